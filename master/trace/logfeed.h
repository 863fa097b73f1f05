// The log feed of the trace module: the library's log lines raised as events of a master.
//
// While a master has takers (the trace, the event trace file), the log sink's writer is ours. It
// keeps every line on standard error as the default writer does, copies it into a ring of the
// last TARN_LOG_FEED_LINES lines and, for every master being fed, posts one pump task to that
// master's SYS executor unless one is already on its way. The writer never waits for a master:
// copying a line and posting a task is all it does on the logging thread, whichever that is. The
// pump raises each new line as an event of module 0x38 in the SYS executor environment, whose
// clients are every client attached to the master. The event carries the line's number; its text
// is read back from the ring when the event is formatted, so a line formatted after the ring has
// gone round once more says that it is no longer held.
//
// Lines logged while somebody else's writer has the sink (a test's capture) are not fed; the next
// first taker tries again. Lines longer than TARN_LOG_LINE_CAPACITY - 1 are cut in the ring.
#pragma once

#include "core/env/env.h"
#include "core/log/log.h"
#include "runtime/events/eventhandler_services.h"

#include <atomic>
#include <cstdint>

// Lines the ring holds, and masters that can be fed at once.
inline constexpr std::uint32_t TARN_LOG_FEED_LINES = 128;
inline constexpr std::uint32_t TARN_LOG_FEED_MASTERS = 32;

// One master's feed. Lives as long as the master environment (after its executors have drained
// no pump is left that could read it).
struct TARN_LOG_FEED {
    TARN_ENV* master = nullptr;
    std::atomic<std::uint32_t> takers{0}; // changed under the feed's registration lock only
    std::atomic<bool> pending{false};     // a pump is posted and has not begun
    std::atomic<std::uint32_t> next{0};   // the first line the pump has not raised yet
};

// The event code of a line of that level (TARN_TRACELOG_EVENT_LOG_LINE with its severity).
TARN_EVENT_CODE logfeed_event_code(TarnLogLevel level);
// One taker more; the first one registers the master and takes the sink over. 0; 0x8001 when
// TARN_LOG_FEED_MASTERS masters are fed already. Any thread.
TARN_RESULT logfeed_acquire(TARN_LOG_FEED* feed);
// One taker less (none: nothing); after the last one no writer posts for the master any more,
// and without any master left the sink goes back to standard error. Any thread.
void logfeed_release(TARN_LOG_FEED* feed);
// Every taker at once, for a master that goes.
void logfeed_stop(TARN_LOG_FEED* feed);
// The pump, on the master's SYS executor: raises the lines logged since its last pass in env.
void logfeed_pump(TARN_ENV* env, TARN_LOG_FEED* feed);
// The text of a line event: the line as logged, cut to size - 1 and terminated; *length is set.
void logfeed_format(const TARN_EVENT* event, char* buffer, std::uint32_t size,
                    std::uint32_t* length);
