// The rules of a secondary's synchronisation window, case by case and as sequences of frames.
#include "process/update/sync_window_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace tarn::syncwindow;

TEST(SyncWindowRules, AlControlByteIsReadOnlyInsideTheCapturedPayload)
{
    const std::uint8_t payload[] = {0x11, 0x22, 0x33, 0x44};
    struct Case {
        std::uint16_t offset;
        std::uint32_t length;
        bool found;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {0x0120, 2, true, 0x11},  // the write begins at AL Control
        {0x011E, 4, true, 0x33},  // two bytes below it
        {0x011D, 4, true, 0x44},  // its last byte
        {0x011C, 4, false, 0},    // ends below AL Control: nothing read behind the payload
        {0x0000, 4, false, 0},
        {0x0121, 4, false, 0},    // begins above it: the payload holds no AL Control byte
        {0x0120, 0, false, 0},    // no payload
    };
    for (const Case& c : cases) {
        std::uint8_t byte = 0xEE;
        EXPECT_EQ(al_control_byte(c.offset, payload, c.length, &byte), c.found) << c.offset;
        EXPECT_EQ(byte, c.found ? c.byte : 0xEE) << c.offset;
    }
    std::uint8_t byte = 0;
    EXPECT_FALSE(al_control_byte(0x0120, nullptr, 2, &byte));
}

TEST(SyncWindowRules, DataOffsetsFollowTheFrameLayout)
{
    EXPECT_EQ(kFirstDataOffset, 26u);
    EXPECT_EQ(next_data_offset(kFirstDataOffset, 2), 40u);
    EXPECT_EQ(next_data_offset(40, 0), 52u);
}

TEST(SyncWindowRules, CorrectionLocksTheStampDelayAfterThePrimarysFrame)
{
    constexpr std::uint64_t kCycle = 1000000;
    struct Case {
        std::uint64_t capture, sent;
        std::uint32_t delay;
        std::int64_t correction;
    };
    const Case cases[] = {
        {10000000, 10100000, 100000, 0},       // the stamp lies delay after the frame
        {10000000, 10000000, 100000, -100000}, // the stamp at the frame: later by the delay
        {10000000, 10150000, 100000, 50000},
        // More than half a cycle after the stamp: the frame belongs to the cycle before.
        {10600000, 10000000, 100000, 300000},
        {10500000, 10000000, 100000, -600000}, // exactly half a cycle: not brought back
        // Far before the stamp: no correction in that direction.
        {10000000, 12000000, 0, 2000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send_correction(c.capture, c.sent, kCycle, c.delay), c.correction)
            << c.capture << " " << c.sent;
    }
}

TEST(SyncWindowRules, CorrectionOfStampsFarApartWrapsInsteadOfOverflowing)
{
    // Evaluated as constants, so that an overflow on the way would not compile.
    constexpr std::uint64_t kHalf = 0x8000000000000000ull;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t opposite = send_correction(kHalf, 0, 1000000, 0);
    constexpr std::int64_t with_delay = send_correction(kHalf - 1, 0, 0, 1);
    constexpr std::int64_t huge_cycle = send_correction(kHalf - 1, 0, kHalf + 2, 0);
    EXPECT_EQ(opposite, kMin);
    EXPECT_EQ(with_delay, kMin);
    EXPECT_EQ(huge_cycle, 3);
}

TEST(SyncWindowRules, WindowIsTheSettingOrHalfTheDelay)
{
    EXPECT_EQ(window_of(2000, 100000), 2000u);
    EXPECT_EQ(window_of(0, 100000), 50000u);
    EXPECT_EQ(window_of(0, 3), 1u);
    EXPECT_EQ(error_of(-5), 5u);
    EXPECT_EQ(error_of(std::numeric_limits<std::int64_t>::min()), 0x8000000000000000ull);
    EXPECT_EQ(fast_switch_timeout(0xFFFFFFFFu), 0x1FFFFFFFEull); // no 32-bit wrap
}

// One cyclic's frames with these corrections in a window of 100: the calls made, each confirmed
// as succeeded.
std::vector<FastSwitchCall> run(SyncLock& lock, std::uint32_t& count,
                                const std::vector<std::int64_t>& corrections)
{
    std::vector<FastSwitchCall> calls;
    for (std::int64_t correction : corrections) {
        const FastSwitchCall call = lock.on_frame(&count, correction, 100);
        lock.confirm(call, true, &count, 1, &count);
        calls.push_back(call);
    }
    return calls;
}

TEST(SyncWindowRules, TheTenthLockedFrameArmsAndAnErrorOutsideDisarms)
{
    using C = FastSwitchCall;
    SyncLock lock;
    std::uint32_t count = 0;
    // Nine locked frames, one outside (which keeps the count), then the tenth locked one; a
    // correction exactly the window's size counts as locked.
    const std::vector<C> armed =
        run(lock, count, {0, 100, -100, 5, 5, 5, 5, 5, 5, 101, -100});
    const std::vector<C> expected = {C::none, C::none, C::none, C::none, C::none, C::none,
                                     C::none, C::none, C::none, C::none, C::arm};
    EXPECT_EQ(armed, expected);
    EXPECT_TRUE(lock.armed);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(run(lock, count, {100, -101}), (std::vector<C>{C::none, C::disarm}));
    EXPECT_FALSE(lock.armed);
}

TEST(SyncWindowRules, APositionAddressedWriteDisarmsAndSuspendsUntilAStationAddressedOne)
{
    using C = FastSwitchCall;
    SyncLock lock;
    std::uint32_t count = 0;
    run(lock, count, std::vector<std::int64_t>(10, 0));
    ASSERT_TRUE(lock.armed);
    C call = lock.on_state_write(true);
    EXPECT_EQ(call, C::disarm);
    lock.confirm(call, true, &count, 1, nullptr);
    EXPECT_FALSE(lock.armed);
    // Suspended: locked frames count nothing.
    EXPECT_EQ(run(lock, count, std::vector<std::int64_t>(12, 0)), std::vector<C>(12, C::none));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(lock.on_state_write(false), C::none);
    EXPECT_EQ(run(lock, count, std::vector<std::int64_t>(10, 0)).back(), C::arm);
}

TEST(SyncWindowRules, FailedCallsLeaveTheStateAndStopAndRoleChangeDisarm)
{
    using C = FastSwitchCall;
    SyncLock lock;
    std::uint32_t counts[2] = {9, 4};
    // A failed arm leaves it disarmed; after its wait a locked frame tries again.
    C call = lock.on_frame(&counts[0], 0, 100);
    EXPECT_EQ(call, C::arm);
    lock.confirm(call, false, counts, 2, &counts[0]);
    EXPECT_FALSE(lock.armed);
    lock.retry_wait = 0;
    call = lock.on_frame(&counts[0], 0, 100);
    EXPECT_EQ(call, C::arm);
    lock.confirm(call, true, counts, 2, &counts[0]);
    EXPECT_TRUE(lock.armed);
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 4u);
    // A failed disarm keeps the counts and the switch armed.
    call = lock.on_role_change();
    EXPECT_EQ(call, C::disarm);
    lock.confirm(call, false, counts, 2, nullptr);
    EXPECT_TRUE(lock.armed);
    EXPECT_EQ(counts[1], 4u);
    // Cyclic stop disarms; a disarm clears every cyclic's count.
    call = lock.on_cyclic(true, counts, 2);
    EXPECT_EQ(call, C::disarm);
    lock.confirm(call, true, counts, 2, nullptr);
    EXPECT_FALSE(lock.armed);
    EXPECT_EQ(counts[1], 0u);
    EXPECT_EQ(lock.on_frame(&counts[0], 0, 100), C::none) << "stopped";
    counts[1] = 7;
    EXPECT_EQ(lock.on_cyclic(false, counts, 2), C::none);
    EXPECT_EQ(counts[1], 0u) << "a start clears the counts";
    EXPECT_EQ(lock.on_role_change(), C::none) << "nothing to disarm";
}

// Locked frames of one cyclic (of count), every arm refused: the frames that armed.
std::vector<std::uint32_t> arms_refused(SyncLock& lock, std::uint32_t& count, std::uint32_t frames)
{
    std::vector<std::uint32_t> armed;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const FastSwitchCall call = lock.on_frame(&count, 0, 100);
        if (call == FastSwitchCall::arm) {
            armed.push_back(i);
        }
        lock.confirm(call, false, &count, 1, &count);
    }
    return armed;
}

TEST(SyncWindowRules, ARefusedArmIsTriedAgainAfterLockedFramesThatDoubleUpToTheLimit)
{
    SyncLock lock;
    std::uint32_t count = 0;
    // The tenth frame arms; then waits of 16, 32, ... 1024 locked frames, then 1024 again.
    EXPECT_EQ(arms_refused(lock, count, 3100),
              (std::vector<std::uint32_t>{9, 26, 59, 124, 253, 510, 1023, 2048, 3073}));
    // Frames outside the window and a suspension do not shorten the wait.
    SyncLock held;
    count = 0;
    ASSERT_EQ(arms_refused(held, count, 10).size(), 1u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(held.on_frame(&count, 101, 100), FastSwitchCall::none);
    }
    held.on_state_write(true);
    EXPECT_EQ(arms_refused(held, count, 40).size(), 0u);
    held.on_state_write(false);
    EXPECT_EQ(arms_refused(held, count, 17), std::vector<std::uint32_t>{16});
}

TEST(SyncWindowRules, TheWaitOfARefusedArmEndsWithARoleChangeACyclicStartOrStopOrAnArm)
{
    struct Case {
        const char* name;
        void (*between)(SyncLock&, std::uint32_t*);
    };
    const Case cases[] = {
        {"a change of role", [](SyncLock& l, std::uint32_t*) { l.on_role_change(); }},
        {"cyclic stop and start",
         [](SyncLock& l, std::uint32_t* c) {
             l.on_cyclic(true, c, 1);
             l.on_cyclic(false, c, 1);
         }},
        {"an arm that succeeded, then an error outside the window",
         [](SyncLock& l, std::uint32_t* c) {
             l.retry_wait = 0;
             FastSwitchCall call = l.on_frame(c, 0, 100);
             l.confirm(call, true, c, 1, c);
             call = l.on_frame(c, 101, 100);
             l.confirm(call, true, c, 1, c);
         }},
    };
    for (const Case& c : cases) {
        SyncLock lock;
        std::uint32_t count = 0;
        // Two refusals: the wait has doubled to 32.
        ASSERT_EQ(arms_refused(lock, count, 27).size(), 2u) << c.name;
        ASSERT_EQ(lock.retry_wait, 2 * kFirstArmRetryWait) << c.name;
        c.between(lock, &count);
        EXPECT_EQ(lock.retry_wait, 0u) << c.name;
        // The next arm comes once the count allows it, and its refusal waits 16 again.
        const std::vector<std::uint32_t> armed = arms_refused(lock, count, 40);
        ASSERT_GE(armed.size(), 2u) << c.name;
        EXPECT_EQ(armed[1] - armed[0], kFirstArmRetryWait + 1) << c.name;
    }
}

} // namespace
