// The timing rules of master redundancy, case by case.
#include "transport/redundancy/redundancy_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace tarn::redundancy;

// The largest draw, 32767, is below the default factor of 5000000, so the modulo leaves it whole:
// 50000000 + 32767 = 50032767. With a factor of 1000 only 767 of it remains. In the last row
// 0xFFFFFFFF + 0x7FFF gives 0x100007FFE, which needs the 64-bit sum.
TEST(RedundancyRules, SecondaryTimeoutIsBasePlusTheDrawModuloTheFactor)
{
    struct Case {
        std::uint32_t base, factor, draw;
        std::uint64_t timeout;
    };
    const Case cases[] = {
        {kDefaultTimeoutBase, kDefaultTimeoutFactor, 0, 50000000u},
        {kDefaultTimeoutBase, kDefaultTimeoutFactor, 32767, 50032767u},
        {kDefaultTimeoutBase, 1000, 32767, 50000767u},
        {1000, 0, 32767, 1000},                             // a factor of 0 adds nothing
        {0xFFFFFFFFu, 0xFFFFFFFFu, 32767, 0x100007FFEull},  // the sum does not wrap in 32 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(secondary_timeout(c.base, c.factor, c.draw), c.timeout)
            << c.base << " " << c.factor << " " << c.draw;
    }
}

TEST(RedundancyRules, OnlyASilenceLongerThanTheTimeoutCounts)
{
    struct Case {
        std::uint64_t now, last, timeout;
        bool exceeds;
    };
    // In the last two rows the elapsed time is 0x10000000A - 0xFFFFFFF0 = 26, which is longer than
    // 20 but only equal to 26.
    const Case cases[] = {
        {1000, 0, 1000, false}, // exactly equal: not yet
        {1001, 0, 1000, true},  // one tick more
        {5000, 4500, 1000, false},
        {0x100000000ull + 10, 0xFFFFFFF0ull, 20, true}, // across 32 bits: 64-bit arithmetic
        {0x100000000ull + 10, 0xFFFFFFF0ull, 26, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(silence_exceeds(c.now, c.last, c.timeout), c.exceeds)
            << c.now << " - " << c.last << " vs " << c.timeout;
    }
    // The period is the base shifted right by one bit, so an odd base rounds down: 0xFFFFFFFF
    // gives 0x7FFFFFFF.
    EXPECT_EQ(primary_check_period(kDefaultTimeoutBase), 25000000u);
    EXPECT_EQ(primary_check_period(0xFFFFFFFFu), 0x7FFFFFFFu);
}

TEST(RedundancyRules, PeriodicCheckDecidesByRoleSilenceAndTraffic)
{
    // Measured from the last activity at 9500 below, the silence is 500 when now is 10000, reaches
    // this time-out at 10500 and exceeds it at 10501.
    constexpr std::uint64_t kTimeout = 1000;
    // Primary, a frame seen, busy enough: nothing but the counters.
    const TickInputs busy{true, true, false, true, 5, 10000, 9500, kTimeout, true, false};
    struct Case {
        const char* name;
        TickInputs in;
        TickAction action;
    };
    // Copies the busy primary and changes only the fields a row is about, so the outcome follows
    // from that change. The parameter is auto because each lambda has a type of its own.
    auto with = [&](auto change) {
        TickInputs in = busy;
        change(in);
        return in;
    };
    // After the busy primary the rows follow the order of the decisions: missing channel or
    // status, then the role, the silence and at last the keep-alive. A received frame outranks the
    // clock, even with 90000 - 9500 = 80500 of silence. For a secondary the time-out plays no part
    // here: no frame since the last check is enough for the takeover check.
    const Case cases[] = {
        {"busy primary", busy, TickAction::counters_only},
        {"no channel", with([](TickInputs& i) { i.has_channels = false; }), TickAction::nothing},
        {"no status", with([](TickInputs& i) { i.status_read = false; }), TickAction::nothing},
        {"secondary with frames",
         with([](TickInputs& i) { i.secondary = true; }), TickAction::counters_only},
        {"secondary without frames",
         with([](TickInputs& i) { i.secondary = true; i.frame_received = false; }),
         TickAction::takeover_check},
        {"silent primary, exactly the timeout",
         with([](TickInputs& i) { i.frame_received = false; i.now = 10500; }),
         TickAction::counters_only},
        {"silent primary, one tick longer",
         with([](TickInputs& i) { i.frame_received = false; i.now = 10501; }),
         TickAction::step_down},
        {"silent for long but a frame came",
         with([](TickInputs& i) { i.now = 90000; }), TickAction::counters_only},
        {"one frame sent", with([](TickInputs& i) { i.frames_sent = 1; }), TickAction::keep_alive},
        {"none sent", with([](TickInputs& i) { i.frames_sent = 0; }), TickAction::keep_alive},
        {"two sent", with([](TickInputs& i) { i.frames_sent = 2; }), TickAction::counters_only},
        {"keep-alive still pending",
         with([](TickInputs& i) { i.frames_sent = 0; i.keep_alive_pending = true; }),
         TickAction::counters_only},
        {"no keep-alive command",
         with([](TickInputs& i) { i.frames_sent = 0; i.keep_alive_command = false; }),
         TickAction::counters_only},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tick_action(c.in), c.action) << c.name;
    }
}

} // namespace
