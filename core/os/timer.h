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

// Entries are allocated in the heap of the environment that adds the timer, and go back there
// whoever cancels or stops it. The OS layer cannot call services, so the library start-up
// registers the two functions that reach an environment's memory when the library is loaded;
// without them (nulls) entries come from malloc and free. An entry goes back through the functions
// that made it: 0x803F while entries exist, 0x8015 when only one function is given.
using TarnTimerAllocFn = void* (*)(TARN_ENV* environment, std::size_t size);
using TarnTimerFreeFn = void (*)(TARN_ENV* environment, void* memory);
TARN_RESULT TarnTimerSetEntryAllocator(TarnTimerAllocFn alloc, TarnTimerFreeFn release);

// Starts the timer thread (priority 15, no affinity). 0x803F when it runs already; 0x8806 when its
// events could not be created, 0x8001 without memory; the thread's creation error otherwise.
TARN_RESULT TarnTimerStart(TARN_ENV* environment, TARN_TIMER** timer);
// Stops the thread, cancels and frees every timer. The timer may be started again afterwards.
// The stop waits 10,000 ms for the thread. A thread that has not ended by then cannot be killed
// safely and is left running with what it uses of its own (its events, epoll descriptor and timer
// descriptors): it posts no more ticks and frees all of it when it ends. The entries go back to
// their environments at once, and a new start shares nothing with the thread left behind.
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

// The arming of a timer for a requested period. From 1 ms up the repeat period is the period
// rounded up to whole milliseconds and the first due time the period cut to 100 ns. Below 1 ms
// both are the period itself (at least TARN_TIMER_MIN_PERIOD_NS, cut to 100 ns): a timerfd repeats
// at any period, so a cycle of 250 us runs at 250 us instead of being stretched to 1 ms.
inline constexpr std::uint64_t TARN_TIMER_MIN_PERIOD_NS = 10000;
struct TarnTimerArming {
    std::uint64_t period_ns;
    std::uint64_t first_due_ns;
};
TarnTimerArming TarnTimerComputeArming(std::uint64_t period_ns);

// A timer whose queue has watches (an executor's task queue, see queue.h) is not served by the
// thread: the queue's consumer waits for it in its own wait. Ticks it could not take in time are
// not dropped silently: periods that passed whole while the consumer was late, and ticks that
// found no free message node, are counted here (0 for a timer the thread serves).
std::uint64_t TarnTimerMissedTicks(TARN_TIMER_ENTRY* entry);

// Timers the thread serves, for tests.
std::uint32_t TarnTimerActiveCount(TARN_TIMER* timer);

// For tests of a thread that does not stop in time: the stop's limit in ms (10,000 unless changed),
// a function the thread calls each time it wakes, before it looks at what woke it (null: none),
// and the runs not yet freed (a run left to its thread is freed when that thread ends).
using TarnTimerWakeObserver = void (*)();
void TarnTimerSetStopLimit(std::uint32_t limit_ms);
void TarnTimerSetWakeObserver(TarnTimerWakeObserver observer);
std::int32_t TarnTimerRunsAlive();
