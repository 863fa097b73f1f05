// Monotonic time limits: limits that never end, limits that have ended, the conversions for the
// waits of POSIX and of the standard library. Bounds on elapsed time are generous: they catch a
// wrong unit, not a slow machine.
#include "base/deadline.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, LimitsThatNeverEnd)
{
    // 2^63 is one more than the largest signed 64-bit nanosecond count, so it exceeds the span
    // from now to the clock's end and end_after clamps it to time_point::max().
    const std::uint64_t never_ending[] = {
        Deadline::NO_LIMIT,
        Deadline::NO_LIMIT - 1, // beyond the range of the clock
        std::uint64_t{1} << 63,
    };
    for (const std::uint64_t limit : never_ending) {
        const Deadline deadline(limit);
        EXPECT_TRUE(deadline.unlimited()) << limit;
        EXPECT_FALSE(deadline.passed()) << limit;
        EXPECT_EQ(deadline.remaining_ns(), Deadline::NO_LIMIT) << limit;
        // NO_LIMIT must pass through undivided; divided by 1000000 it would look like a finite
        // 18446744073709 ms.
        EXPECT_EQ(deadline.remaining_ms(), Deadline::NO_LIMIT) << limit;
        EXPECT_EQ(deadline.end(), Deadline::Clock::time_point::max()) << limit;
    }
}

TEST(Deadline, LimitsThatHaveEnded)
{
    // The end equals the moment of construction, and passed() compares with >=, so this holds even
    // if the clock has not advanced since.
    const Deadline zero(std::uint64_t{0});
    EXPECT_FALSE(zero.unlimited());
    EXPECT_TRUE(zero.passed());
    EXPECT_EQ(zero.remaining_ns(), 0u);
    EXPECT_EQ(zero.remaining_ms(), 0u);

    // The duration constructor turns counts of zero or less into 0 before the cast to unsigned; a
    // cast -5000000 ns would become a huge value and never end.
    const Deadline negative(-5ms);
    EXPECT_TRUE(negative.passed()) << "a negative duration has ended already";
    EXPECT_EQ(negative.remaining_ns(), 0u);

    const Deadline short_one(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(short_one.passed());
    EXPECT_EQ(short_one.remaining_ns(), 0u);
}

TEST(Deadline, RemainingTimeCountsDown)
{
    const Deadline in_ns(std::uint64_t{60} * NS_PER_SECOND);
    const Deadline in_duration(60s);
    for (const Deadline* deadline : {&in_ns, &in_duration}) {
        EXPECT_FALSE(deadline->unlimited());
        EXPECT_FALSE(deadline->passed());
        const std::uint64_t first = deadline->remaining_ns();
        EXPECT_LE(first, 60 * NS_PER_SECOND);
        EXPECT_GT(first, 30 * NS_PER_SECOND);
        EXPECT_LE(deadline->remaining_ns(), first) << "time only runs forward";
        const std::uint64_t ms = deadline->remaining_ms();
        EXPECT_LE(ms, 60000u);
        EXPECT_GT(ms, 30000u);
    }
    // in_ns reads the clock first, so its end cannot be the later one.
    const auto distance = in_duration.end() - in_ns.end();
    EXPECT_GE(distance, 0ns);
    EXPECT_LT(distance, 10s) << "both forms of the limit end together";
}

// The steady clock and monotonic_ns read the same clock: a deadline at a monotonic time ends
// where a steady_clock deadline of the same distance does.
TEST(Deadline, MonotonicTimesAndTheSteadyClockAgree)
{
    const std::uint64_t before = monotonic_ns();
    const auto steady = Deadline::Clock::now();
    const std::uint64_t after = monotonic_ns();
    EXPECT_LE(before, after);
    // The steady reading was taken between the two monotonic ones, so its count since the epoch
    // must fall between them, give or take 1 ms.
    const auto steady_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch()).count());
    EXPECT_LE(before, steady_ns + 1000000u);
    EXPECT_LE(steady_ns, after + 1000000u);

    const Deadline past = Deadline::at_monotonic_ns(before);
    EXPECT_TRUE(past.passed());
    // at_monotonic_ns takes an absolute time, unlike the constructors, hence the current time is
    // added.
    const Deadline ahead = Deadline::at_monotonic_ns(monotonic_ns() + 60 * NS_PER_SECOND);
    EXPECT_FALSE(ahead.passed());
    EXPECT_GT(ahead.remaining_ns(), 30 * NS_PER_SECOND);
    EXPECT_LE(ahead.remaining_ns(), 60 * NS_PER_SECOND);
}

TEST(Deadline, TimespecForTimedWaits)
{
    // 0 and 1000 leave no millisecond remainder, so they never carry. 1500 adds 1 s and 500000000
    // ns: with the clock at 700000000 ns the sum of 1200000000 carries, leaving 200000000.
    const std::uint32_t limits_ms[] = {0, 1, 999, 1000, 1500, 60000};
    for (const std::uint32_t limit : limits_ms) {
        const std::uint64_t before = monotonic_ns();
        const timespec end = monotonic_after_ms(limit);
        const std::uint64_t after = monotonic_ns();
        EXPECT_GE(end.tv_nsec, 0) << limit;
        EXPECT_LT(end.tv_nsec, 1000000000L) << limit << " ms: nanoseconds carried into seconds";
        const std::uint64_t end_ns = static_cast<std::uint64_t>(end.tv_sec) * NS_PER_SECOND +
                                     static_cast<std::uint64_t>(end.tv_nsec);
        // The limit is widened first because 60000 * 1000000 does not fit in 32 bits.
        EXPECT_GE(end_ns, before + std::uint64_t{limit} * 1000000u) << limit;
        EXPECT_LE(end_ns, after + std::uint64_t{limit} * 1000000u) << limit;
    }
}

} // namespace
} // namespace tarn::base
