// The OS layer on Linux: library entry hooks, operating-system name, clocks and critical sections.
#include "core/os/os.h"

#include "base/deadline.h"
#include "core/log/log.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <pthread.h>
#include <time.h>

// The handle of the shared object (or program) that holds this code, which the C++ run-time
// gives every object.
extern "C" __attribute__((visibility("hidden"))) void* __dso_handle;

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000ull;
constexpr char kOsName[] = "Linux";

std::atomic<TarnDetachHook> g_detach_hook{nullptr};
std::atomic<bool> g_detach_at_exit{false};

void detach_at_exit(void*)
{
    TarnOsProcessDetach();
}

// The counter frequency; the counter counts nanoseconds on Linux, so it is 10^9 once cached.
std::atomic<std::uint64_t> g_frequency{0};

// Calibration of the local wall clock against the counter.
pthread_mutex_t g_calibration_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_calibrated{false};
std::uint64_t g_calibration_offset = 0;  // local time at the calibration, ns since 2000
std::uint64_t g_calibration_counter = 0; // counter time in ns at the calibration

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool read_local_time(TarnLocalTime* local)
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return false;
    }
    tm broken{};
    if (localtime_r(&now.tv_sec, &broken) == nullptr) {
        return false;
    }
    local->year = broken.tm_year + 1900;
    local->month = broken.tm_mon + 1;
    local->day = broken.tm_mday;
    local->hour = broken.tm_hour;
    local->minute = broken.tm_min;
    local->second = broken.tm_sec;
    local->nanosecond = static_cast<std::uint32_t>(now.tv_nsec);
    return true;
}

std::uint64_t counter_ns()
{
    std::uint64_t ns = 0;
    TarnTimerNsGetCurTimeStamp(&ns);
    return ns;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Library entry and teardown

void TarnSetDetachHook(TarnDetachHook hook)
{
    g_detach_hook.store(hook);
}

void TarnOsProcessAttach()
{
    TarnTimerCacheFrequency();
}

void TarnOsProcessDetach()
{
    // Taken out so that a second detach (library unloaded, then process exit) tears down only once.
    const TarnDetachHook hook = g_detach_hook.exchange(nullptr);
    if (hook != nullptr) {
        hook();
    }
}

void TarnOsDetachAtExit()
{
    if (!g_detach_at_exit.exchange(true)) {
        // Registered with the handle of the object that holds this code, so that unloading the
        // library runs the handler and takes it away. atexit does not say which object it
        // registers for: under a sanitizer it is the sanitizer's own, which registers for the
        // process, and after an unload the exit would call into code that is gone.
        abi::__cxa_atexit(detach_at_exit, nullptr, &__dso_handle);
    }
}

namespace {
__attribute__((constructor)) void tarn_os_library_attach()
{
    TarnOsProcessAttach();
}
__attribute__((destructor)) void tarn_os_library_detach()
{
    TarnOsProcessDetach();
}
} // namespace

TARN_RESULT TarnGetOsName(char* buffer, std::uint32_t* size)
{
    constexpr auto length = static_cast<std::uint32_t>(sizeof(kOsName) - 1);
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (*size == 0) {
        *size = length + 1;
        return TARN_S_OK;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (*size < length) {
        return TARN_E_BUFFER_LIMIT;
    }
    // A buffer of exactly the name's length receives the characters without a terminator.
    std::memcpy(buffer, kOsName, *size > length ? length + 1 : length);
    *size = length;
    return TARN_S_OK;
}

const char* TarnGetEnv(const char* name)
{
    return name == nullptr ? nullptr : std::getenv(name);
}

void TarnSleepMs(std::uint32_t ms)
{
    timespec pause{};
    pause.tv_sec = static_cast<time_t>(ms / 1000);
    pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&pause, nullptr);
}

std::uint64_t TarnDivU64(std::uint64_t* value, std::uint64_t divisor)
{
    if (value == nullptr || divisor == 0) {
        return 0;
    }
    const std::uint64_t remainder = *value % divisor;
    *value /= divisor;
    return remainder;
}

// ---------------------------------------------------------------------------------------------
// Clocks

void TarnTimerCacheFrequency()
{
    std::uint64_t expected = 0;
    g_frequency.compare_exchange_strong(expected, kNsPerSecond);
}

std::uint64_t TarnTimerGetFrequency()
{
    std::uint64_t frequency = g_frequency.load(std::memory_order_relaxed);
    if (frequency == 0) {
        TarnTimerCacheFrequency();
        frequency = g_frequency.load(std::memory_order_relaxed);
    }
    return frequency;
}

// CLOCK_MONOTONIC rather than CLOCK_MONOTONIC_RAW: timerfd, condition variables and epoll time-outs
// all run on CLOCK_MONOTONIC, so counter times and the library's waits stay on one clock.
std::uint64_t TarnTimerGetRawTicks()
{
    return tarn::base::monotonic_ns();
}

std::uint64_t TarnTimerTicksToNsAt(std::uint64_t ticks, std::uint64_t frequency)
{
    if (frequency == 0) {
        return 0;
    }
    return (ticks / frequency) * kNsPerSecond + ((ticks % frequency) * kNsPerSecond) / frequency;
}

std::uint64_t TarnTimerNsToTicksAt(std::uint64_t ns, std::uint64_t frequency)
{
    const std::uint64_t seconds = ns / kNsPerSecond;
    return seconds * frequency + ((ns - seconds * kNsPerSecond) * frequency) / kNsPerSecond;
}

std::uint64_t TarnTimerTicksToNs(std::uint64_t ticks)
{
    return TarnTimerTicksToNsAt(ticks, TarnTimerGetFrequency());
}

std::uint64_t TarnTimerNsToTicks(std::uint64_t ns)
{
    return TarnTimerNsToTicksAt(ns, TarnTimerGetFrequency());
}

TARN_RESULT TarnOsAdjustClock(std::int64_t /*correction_ns*/)
{
    return TARN_E_NOT_IMPLEMENTED;
}

bool TarnLocalTimeToNsSince2000(const TarnLocalTime& local, std::uint64_t* ns)
{
    const std::int64_t days = days_from_civil(local.year, static_cast<unsigned>(local.month),
                                              static_cast<unsigned>(local.day)) -
                              days_from_civil(2000, 1, 1);
    const std::int64_t seconds =
        days * 86400 + local.hour * 3600 + local.minute * 60 + local.second;
    if (seconds < 0) {
        *ns = 0;
        return false;
    }
    *ns = static_cast<std::uint64_t>(seconds) * kNsPerSecond + local.nanosecond;
    return true;
}

void TarnSystemTimeResetCalibration()
{
    pthread_mutex_lock(&g_calibration_lock);
    g_calibrated.store(false, std::memory_order_release);
    pthread_mutex_unlock(&g_calibration_lock);
}

extern "C" TARN_API std::uint64_t TarnGetSystemTimeNs(void)
{
    if (!g_calibrated.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_calibration_lock);
        if (!g_calibrated.load(std::memory_order_relaxed)) {
            TarnLocalTime local{};
            std::uint64_t offset = 0;
            // The counter is read again after the wall clock so that T0 lies as close to it as it
            // can.
            const bool read = read_local_time(&local);
            const std::uint64_t counter = counter_ns();
            if (!read || !TarnLocalTimeToNsSince2000(local, &offset)) {
                pthread_mutex_unlock(&g_calibration_lock);
                return 0;
            }
            g_calibration_offset = offset;
            g_calibration_counter = counter;
            g_calibrated.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&g_calibration_lock);
    }
    return g_calibration_offset + (counter_ns() - g_calibration_counter);
}

extern "C" TARN_API std::uint64_t TarnGetTimeForSynchronization(void)
{
    return TarnGetSystemTimeNs();
}

extern "C" TARN_API void TarnAdjustSystemTimeClock(void) {}

extern "C" TARN_API bool TarnTimerNsGetCurTimeStamp(std::uint64_t* time_ns)
{
    if (time_ns == nullptr) {
        return false;
    }
    *time_ns = TarnTimerTicksToNs(TarnTimerGetRawTicks());
    return true;
}

extern "C" TARN_API bool TarnTimerGetMinClockResolution(std::uint64_t* resolution)
{
    if (resolution == nullptr) {
        return false;
    }
    *resolution = 10000;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Critical sections

struct TARN_CRITICAL_SECTION {
    pthread_mutex_t mutex;
    // Incremented by every enter before it waits and decremented by every leave, so that a try
    // succeeds only when nobody holds or waits for the section.
    std::atomic<std::int32_t> entry_count;
    const char* name;
};

void TarnInitializeCriticalSection(TARN_CRITICAL_SECTION** section, const char* name)
{
    if (section == nullptr) {
        tarn_log(TARN_LOG_ERROR, "%s() error: Pointer to pointer to critical section is NULL!",
                 __func__);
        return;
    }
    if (*section != nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "%s() error: Attempt to reinitialize while it is already initialized!", __func__);
        return;
    }
    void* memory = std::malloc(sizeof(TARN_CRITICAL_SECTION));
    if (memory == nullptr) {
        tarn_log(TARN_LOG_ERROR, "%s() error: Can't allocate memory!", __func__);
        return;
    }
    auto* created = new (memory) TARN_CRITICAL_SECTION{};
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int error = pthread_mutex_init(&created->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        created->~TARN_CRITICAL_SECTION();
        std::free(memory);
        tarn_log(TARN_LOG_ERROR, "%s() error: Can't allocate memory!", __func__);
        return;
    }
    created->entry_count.store(0);
    created->name = name;
    *section = created;
}

void TarnEnterCriticalSection(TARN_CRITICAL_SECTION* section)
{
    if (section == nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "%s() error: Not initialized - pointer to critical section is NULL!", __func__);
        return;
    }
    section->entry_count.fetch_add(1);
    pthread_mutex_lock(&section->mutex);
}

bool TarnTryEnterCriticalSection(TARN_CRITICAL_SECTION* section)
{
    if (section == nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "%s() error: Not initialized - pointer to critical section is NULL!", __func__);
        return false;
    }
    std::int32_t expected = 0;
    if (!section->entry_count.compare_exchange_strong(expected, 1)) {
        return false;
    }
    if (pthread_mutex_trylock(&section->mutex) != 0) {
        section->entry_count.fetch_sub(1);
        return false;
    }
    return true;
}

void TarnLeaveCriticalSection(TARN_CRITICAL_SECTION* section)
{
    if (section == nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "%s() error: Not initialized - pointer to critical section is NULL!", __func__);
        return;
    }
    // A leave by a thread that does not hold the section releases nothing and so counts nothing.
    if (pthread_mutex_unlock(&section->mutex) == 0) {
        section->entry_count.fetch_sub(1);
    }
}

void TarnDeleteCriticalSection(TARN_CRITICAL_SECTION* section)
{
    if (section == nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "%s() error: Not initialized - pointer to critical section is NULL!", __func__);
        return;
    }
    pthread_mutex_destroy(&section->mutex);
    section->name = nullptr;
    section->~TARN_CRITICAL_SECTION();
    std::free(section);
}

const char* TarnCriticalSectionName(const TARN_CRITICAL_SECTION* section)
{
    return section == nullptr ? nullptr : section->name;
}

std::int32_t TarnCriticalSectionEntryCount(const TARN_CRITICAL_SECTION* section)
{
    return section == nullptr ? 0 : section->entry_count.load();
}
