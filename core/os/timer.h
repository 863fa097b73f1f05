// Periodic timers served by one thread of the library's own, "tarn_timer". Each timer posts a
// message with its fixed payload to a blocking queue when it expires; whoever waits on that queue
// is woken. There is one timer thread per process.
#pragma once

#include "core/os/queue.h"
#include "tarn/tarn_types.h"

#include <cstdint>

struct TARN_ENV;
struct TARN_TIMER;
struct TARN_TIMER_ENTRY;

// At most this many timers exist at a time.
inline constexpr std::uint32_t TARN_TIMER_MAX_TIMERS = 62;

// Entries are allocated in the caller's environment. The OS layer cannot call services, so the
// module that starts the timer thread registers the two functions that reach the environment's
// memory services; until then (and after passing nulls) entries come from malloc and free.
using TarnTimerAllocFn = void* (*)(TARN_ENV* environment, std::size_t size);
using TarnTimerFreeFn = void (*)(TARN_ENV* environment, void* memory);
void TarnTimerSetEntryAllocator(TarnTimerAllocFn alloc, TarnTimerFreeFn release);

// Starts the timer thread (priority 15, no affinity). 0x803F when it runs already; 0x8806 when its
// events could not be created; the thread's creation error otherwise.
TARN_RESULT TarnTimerStart(TARN_ENV* environment, TARN_TIMER** timer);
// Stops the thread, cancels and frees every timer. The timer may be started again afterwards.
void TarnTimerStop(TARN_ENV* environment, TARN_TIMER* timer);

// Adds a timer that posts payload to queue every period (ns; below 1 ms counts as 1 ms, and the
// period rounds up to whole ms); the first tick comes one period (to 100 ns) after arming.
// Results: 0, 0x8015 (null timer, queue or out pointer), 0x8002 (timer thread not running), 0x8001
// (62 timers exist, or no memory or timer).
TARN_RESULT TarnTimerAddPeriodic(TARN_ENV* environment, TARN_TIMER* timer,
                                 TARN_BLOCKING_QUEUE* queue, void* payload, std::uint64_t period_ns,
                                 TARN_TIMER_ENTRY** entry);
// 0x8805 when no timer exists; 0x8015 for an entry that is null or not one of this timer's.
TARN_RESULT TarnTimerCancel(TARN_ENV* environment, TARN_TIMER* timer, TARN_TIMER_ENTRY* entry);

// The arming of a timer for a requested period: the repeat period in whole ms and the first due
// time in ns (the period clamped to at least 1 ms, cut to 100 ns).
struct TarnTimerArming {
    std::uint32_t period_ms;
    std::uint64_t first_due_ns;
};
TarnTimerArming TarnTimerComputeArming(std::uint64_t period_ns);

// Timers in the thread's list, for tests.
std::uint32_t TarnTimerActiveCount(TARN_TIMER* timer);
