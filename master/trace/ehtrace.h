// Event trace (module 0x5A): every event of a master whose severity is chosen, written to a text
// file as one line: the time stamp, the code split into its fields, the three parameters and the
// event's message text.
//
// Switched on by naming the file in the master's section ("trace.eh.file"; "trace.eh.severity",
// default 15, the severity bits to trace: 1 error, 2 warning, 4 information, 8 trace;
// "trace.eh.capacity", default 256, events that may wait for the writer). The file is opened as
// given, with mode "wb", once the master's settings are read, so it starts empty for every master;
// a file that cannot be opened leaves the trace off without an error. It grows by one line per
// traced event until the master is shut down, and is closed then; once it holds "trace.eh.limit"
// bytes (default 64 MiB, 0 for no limit) it is renamed to the name with ".1" (an earlier one of
// that name goes) and a new file is begun, so that a master whose segment raises events without end
// (every cycle's information events, a hostile segment's errors) never holds more than twice the
// limit on disk.
//
// The writer is an event-handler client attached in the master environment (so that it has the
// events of the master environment as well as those of the four executors) with delivery nodes of
// its own, tasks on the SYS executor thread: every line is written there, one at a time, so lines
// never interleave, and the file is closed there too. Raising an event costs the raising thread
// one filter match and one post; more than the capacity of events waiting for SYS are not traced,
// and nothing marks the gap. Lines are written through the file's buffer and reach the disk at the
// latest when the file is closed. While the trace runs the master is one of the log feed's takers,
// so the library's log lines are in the file as events of module 0x38.
//
// A line: "%10llu[%X]%s%s%s%s|%2d|%4d:%4X(%5d)|%4X(%5d)|%4X(%5d): " filled with the time stamp in
// nanoseconds of the performance counter, the code in hexadecimal, "E", "W", "I", "T" or a blank
// for each of the severity bits 0x10000000, 0x20000000, 0x40000000 and 0x80000000, the module
// number and the message index in decimal, and p1, p2, p3 each in hexadecimal and in decimal; then
// the message text in the room the prefix leaves of TARN_EHTRACE_LINE_CHARACTERS, and a newline.
#pragma once

#include "core/env/env.h"
#include "master/trace/ehtrace_services.h"
#include "tarn/tarn_events.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_EHTRACE_DEFAULT_SEVERITY = 15;
inline constexpr std::uint32_t TARN_EHTRACE_DEFAULT_CAPACITY = 256;
inline constexpr std::uint32_t TARN_EHTRACE_DEFAULT_LIMIT = 64u << 20;
// Characters of the file name that "trace.eh.file" holds.
inline constexpr std::uint32_t TARN_EHTRACE_FILE_NAME_CHARACTERS = 512;
// Characters of a line before its newline: prefix and text together.
inline constexpr std::uint32_t TARN_EHTRACE_LINE_CHARACTERS = 2048;

// The prefix of the event's line at that time, at most size characters with the NUL; like
// snprintf, the prefix's full length.
int ehtrace_format_prefix(char* buffer, std::size_t size, std::uint64_t time_ns,
                          const TARN_EVENT& event);

TARN_RESULT ehtrace_module_entry(TARN_ENV* env, void* module_context);
