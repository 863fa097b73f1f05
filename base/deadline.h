// Monotonic time and time limits, shared by every layer. Every wait and every time limit runs on
// CLOCK_MONOTONIC, so that a change of the wall clock never shortens or stretches it. On Linux
// std::chrono::steady_clock reads the same clock, so a time taken here and a steady_clock time
// point can be compared and a condition variable's wait_until ends at the same moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <time.h>

namespace tarn::base {

inline constexpr std::uint64_t NS_PER_SECOND = 1000000000u;

// The CLOCK_MONOTONIC time now, in nanoseconds.
inline std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * NS_PER_SECOND +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The CLOCK_MONOTONIC time limit_ms milliseconds from now, as the absolute time that
// pthread_cond_timedwait takes on a condition variable set to CLOCK_MONOTONIC.
inline timespec monotonic_after_ms(std::uint32_t limit_ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(limit_ms / 1000);
    deadline.tv_nsec += static_cast<long>(limit_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A time limit turned into the moment it ends. A limit of all ones, or one beyond the clock's
// range, never ends.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t NO_LIMIT = ~std::uint64_t{0};

    explicit Deadline(std::uint64_t time_limit_ns) : end_(end_after(Clock::now(), time_limit_ns)) {}
    // A limit given as a duration; one of zero or less has ended already.
    template <typename Rep, typename Period>
    explicit Deadline(std::chrono::duration<Rep, Period> limit)
        : Deadline(limit.count() <= 0
                       ? std::uint64_t{0}
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()))
    {
    }
    // The moment the monotonic clock reads `monotonic_time_ns` (a time of monotonic_ns()).
    static Deadline at_monotonic_ns(std::uint64_t monotonic_time_ns)
    {
        return Deadline(Clock::time_point(std::chrono::nanoseconds(monotonic_time_ns)));
    }

    bool unlimited() const { return end_ == Clock::time_point::max(); }
    // Nanoseconds left: NO_LIMIT for a limit that never ends, 0 once it has ended.
    std::uint64_t remaining_ns() const
    {
        if (unlimited()) {
            return NO_LIMIT;
        }
        const Clock::time_point now = Clock::now();
        return now >= end_
                   ? 0
                   : static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(end_ - now).count());
    }
    // Whole milliseconds left (a started millisecond does not count): NO_LIMIT for a limit that
    // never ends, 0 in its last millisecond.
    std::uint64_t remaining_ms() const
    {
        const std::uint64_t left = remaining_ns();
        return left == NO_LIMIT ? NO_LIMIT : left / 1000000u;
    }
    bool passed() const { return !unlimited() && Clock::now() >= end_; }
    // For the waits of the standard library (wait_until).
    Clock::time_point end() const { return end_; }

private:
    explicit Deadline(Clock::time_point end) : end_(end) {}

    static Clock::time_point end_after(Clock::time_point now, std::uint64_t time_limit_ns)
    {
        if (time_limit_ns == NO_LIMIT ||
            time_limit_ns > static_cast<std::uint64_t>((Clock::time_point::max() - now).count())) {
            return Clock::time_point::max();
        }
        return now + std::chrono::nanoseconds(time_limit_ns);
    }

    Clock::time_point end_;
};

} // namespace tarn::base
