// The OS layer: library entry hooks, operating-system name, clocks, critical sections and threads.
// Everything above this layer stays platform-neutral and reaches the operating system only through
// these plain functions, which are called directly (never through services).
#pragma once

#include "tarn/tarn_os.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Library entry and teardown

// Called when libtarncore.so is unloaded and at process exit (see TarnOsDetachAtExit). The library
// start-up registers the function that tears down the creator, every master and the root
// environment; until it does, unloading tears nothing down. Passing null clears the registration.
using TarnDetachHook = void (*)();
void TarnSetDetachHook(TarnDetachHook hook);

// The attach and detach work of the library entry point; run by the shared library's constructor
// and destructor, exposed so that tests can run them.
void TarnOsProcessAttach();
void TarnOsProcessDetach();

// Makes the detach run at process exit from an exit handler registered now, instead of from the
// destructor at the very end: exit handlers run in the reverse order of their registration, so
// the detach then comes before the destruction of every static object made until now, those of
// the libraries loaded until now among them (the packet driver's), which the destructor would
// only see after they are gone. The first call registers; later calls do nothing. Unloading the
// library runs the handler too, so the detach still runs once either way.
void TarnOsDetachAtExit();

// Operating-system name into a caller's buffer. *size 0: *size becomes the size needed (terminator
// included) and 0 is returned. Otherwise the name is written limited to *size characters: 0x8027
// when it does not fit even without its terminator, else *size = the characters written (without
// terminator) and 0. Null size or buffer: 0x8015.
TARN_RESULT TarnGetOsName(char* buffer, std::uint32_t* size);

// getenv; the returned text belongs to the process environment.
const char* TarnGetEnv(const char* name);

// Sleeps the calling thread for about ms milliseconds (a signal may end it early).
void TarnSleepMs(std::uint32_t ms);

// 64-bit unsigned division: *value becomes the quotient, the remainder is returned. A divisor of 0
// leaves *value unchanged and returns 0.
std::uint64_t TarnDivU64(std::uint64_t* value, std::uint64_t divisor);

// ---------------------------------------------------------------------------------------------
// Clocks. "Ticks" are counts of the monotonic counter; its frequency is 10^9 on Linux.

void TarnTimerCacheFrequency();
std::uint64_t TarnTimerGetFrequency();
std::uint64_t TarnTimerGetRawTicks();
std::uint64_t TarnTimerTicksToNs(std::uint64_t ticks);
std::uint64_t TarnTimerNsToTicks(std::uint64_t ns);

// The conversions for an explicit frequency (the two above use the cached one). Both split the
// value into whole seconds and the rest so that the products stay within 64 bits.
std::uint64_t TarnTimerTicksToNsAt(std::uint64_t ticks, std::uint64_t frequency);
std::uint64_t TarnTimerNsToTicksAt(std::uint64_t ns, std::uint64_t frequency);

// Applying a correction to the operating-system clock is not offered: always 0x8004.
TARN_RESULT TarnOsAdjustClock(std::int64_t correction_ns);

// A broken-down local time, as the wall clock is read for calibrating TarnGetSystemTimeNs.
struct TarnLocalTime {
    int year;  // full year, e.g. 2026
    int month; // 1..12
    int day;   // 1..31
    int hour;
    int minute;
    int second;
    std::uint32_t nanosecond;
};
// ns from 2000-01-01 00:00:00 to the given local time; false (and *ns 0) when it lies before.
bool TarnLocalTimeToNsSince2000(const TarnLocalTime& local, std::uint64_t* ns);
// Forget the calibration so that the next TarnGetSystemTimeNs calibrates again (tests only).
void TarnSystemTimeResetCalibration();

// ---------------------------------------------------------------------------------------------
// Critical sections: recursive locks. Every function tolerates a null section by printing a message
// to standard output and doing nothing else.

struct TARN_CRITICAL_SECTION;

// *section receives a new section; callers test the pointer afterwards (null: no memory). A section
// that is already set is kept and a message printed. The name is kept with the section (not
// copied): it must outlive it.
void TarnInitializeCriticalSection(TARN_CRITICAL_SECTION** section, const char* name);
void TarnEnterCriticalSection(TARN_CRITICAL_SECTION* section);
// Succeeds only when nobody holds or waits for the section, not even the calling thread itself.
bool TarnTryEnterCriticalSection(TARN_CRITICAL_SECTION* section);
void TarnLeaveCriticalSection(TARN_CRITICAL_SECTION* section);
void TarnDeleteCriticalSection(TARN_CRITICAL_SECTION* section);
// The name given at creation; null for a null section.
const char* TarnCriticalSectionName(const TARN_CRITICAL_SECTION* section);

// Enters counted and not yet left (waiters included), for tests.
std::int32_t TarnCriticalSectionEntryCount(const TARN_CRITICAL_SECTION* section);

// Holds a critical section for one scope.
class TarnCriticalSectionGuard {
public:
    explicit TarnCriticalSectionGuard(TARN_CRITICAL_SECTION* section) : section_(section)
    {
        TarnEnterCriticalSection(section_);
    }
    ~TarnCriticalSectionGuard() { TarnLeaveCriticalSection(section_); }
    TarnCriticalSectionGuard(const TarnCriticalSectionGuard&) = delete;
    TarnCriticalSectionGuard& operator=(const TarnCriticalSectionGuard&) = delete;

private:
    TARN_CRITICAL_SECTION* section_;
};

// ---------------------------------------------------------------------------------------------
// Threads

struct TARN_THREAD;
using TarnThreadEntry = void (*)(void* argument);

// Thread priorities in the values the library uses throughout (Win32 scale).
inline constexpr std::int32_t TARN_THREAD_PRIORITY_IDLE = -15;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_LOWEST = -2;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_NORMAL = 0;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_HIGHEST = 2;
inline constexpr std::int32_t TARN_THREAD_PRIORITY_TIME_CRITICAL = 15;

// Creates and starts a thread running entry(argument). Its stack has at least stack_size bytes
// (rounded up to whole pages) and never less than the process's default stack, so 0 or a size
// below the default gives the default. Priorities above normal run the thread with SCHED_FIFO
// where the process may; where it may not, the thread runs with normal scheduling and one warning
// is printed for the process. An affinity mask of 0 leaves the affinity alone; a mask naming a
// processor outside the process's allowed set is printed and ignored. Results: 0, 0x8001 (no
// memory), 0x8030 (thread not created), 0x8806 (affinity could not be set; the thread is discarded
// without running the entry).
TARN_RESULT TarnCreateThread(const char* name, std::uint32_t stack_size, std::int32_t priority,
                             std::uint64_t affinity, TarnThreadEntry entry, void* argument,
                             TARN_THREAD** thread);

// Asks the thread to stop (TarnThreadStopRequested turns true inside it), waits for its entry to
// return, at most time_limit_ms (0xFFFFFFFF: without limit), and frees the record. A thread cannot
// be killed safely: one that has not ended within the limit is reported on standard output and
// left to run detached, its record freed by the thread itself when its entry finally returns;
// the result is then 0x8018. A null record is ignored (0).
TARN_RESULT TarnStopThread(TARN_THREAD* thread, std::uint32_t time_limit_ms);

// True inside a thread created by TarnCreateThread once TarnStopThread has asked it to stop; false
// in any other thread.
bool TarnThreadStopRequested();

// Names the thread (null: the calling thread) for debuggers and tools; Linux keeps 15 characters.
void TarnSetThreadName(TARN_THREAD* thread, const char* name);

// Thread records not yet freed (tests: a thread left running frees its own record when it ends).
std::int32_t TarnThreadRecordsAlive();

// Maps a Win32-scale priority to the SCHED_FIFO priority used for it; 0 means normal scheduling.
int TarnThreadFifoPriority(std::int32_t priority);

// ---------------------------------------------------------------------------------------------
// Default executor-thread layout of the platform

inline constexpr std::uint32_t TARN_THREAD_LAYOUT_THREADS = 4;
inline constexpr std::size_t TARN_THREAD_LAYOUT_EXECUTORS_TEXT = 260;

// The fields of the threads module's settings that the platform's layout fills.
struct TarnThreadLayoutEntry {
    std::uint32_t task_pool_size;
    char executors[TARN_THREAD_LAYOUT_EXECUTORS_TEXT];
    std::uint32_t executor_mask;
    std::uint32_t priority;
    std::uint32_t affinity; // CPU mask, 0 = no affinity
    std::uint32_t stack_size;
};

struct TarnThreadLayout {
    std::int32_t thread_count;
    std::uint32_t base_task_priority;
    TarnThreadLayoutEntry threads[TARN_THREAD_LAYOUT_THREADS];
};

// Overlays the default layout on a prepared record: three threads, "rt" (pool = base, priority 15,
// affinity 2), "work" (pool = base, priority 2) and "sync, sys" (pool = twice the base, priority
// 15), base task priority 0. The affinities of threads 1 and 2, the fourth entry and every stack
// size stay as prepared.
void threads_default_layout(TarnThreadLayout* layout, std::uint32_t base_task_pool_size);
