// The master word's bits from the master's events, and the ESC counters spread into a slave's
// record.
#include "diagnostics/diagnostics/diagnostics.h"

#include <cstddef>
#include <gtest/gtest.h>

namespace {

// Pins the record layouts and checks two pure functions of the diagnostics module without a
// master. The asserts fix the offsets the export hands to callers: identity fills bytes 4 to 19,
// the port counters 20 to 31 and the forwarded errors 32 to 35 of a 40-byte record.
static_assert(sizeof(TARN_MASTER_DIAGNOSTICS) == 118);
static_assert(sizeof(TARN_SLAVE_DIAGNOSTICS) == 40);
static_assert(offsetof(TARN_SLAVE_DIAGNOSTICS, identity) == 4);
static_assert(offsetof(TARN_SLAVE_DIAGNOSTICS, ports) == 20);
static_assert(offsetof(TARN_SLAVE_DIAGNOSTICS, forwarded_rx_errors) == 32);

// Each row is independent: the word before is given, so a clearing row starts with its bit set, as
// link up goes from 0x8 to 0.
TEST(DiagnosticsMasterWord, EachEventMovesItsBit)
{
    struct Case {
        const char* what;
        std::uint32_t before;
        TARN_EVENT event;
        std::uint8_t write_only;
        bool applies;
        std::uint32_t after;
    };
    // The two cyclic 0 codes, 0x10160003 and 0x48160003, differ only in their top five bits, yet
    // one sets 0x1000 and the other clears it. The last three rows must leave the word as it was.
    const Case cases[] = {
        {"parse error", 0, {0x1003000Au, 0x8601, 0, 0}, 0, true, 0x4},
        {"link down", 0, {0x40030001u, 0x100, 0, 0}, 0, true, 0x8},
        {"link up", 0x8, {0x40030001u, 1, 0, 0}, 0, true, 0},
        {"configuration invalid", 0, {0x40030002u, 0, 0, 0}, 0, true, 0x10},
        {"configuration valid", 0x10, {0x40030002u, 1, 0, 0}, 0, true, 0},
        {"S2S time-out", 0, {0x40030004u, 1, 0, 0}, 0, true, 0x20},
        {"S2S time-out gone", 0x20, {0x40030004u, 2, 0, 0}, 0, true, 0},
        {"default values", 0, {0x40030007u, 1, 0, 0}, 0, true, 0x40},
        {"watchdog enabled", 0, {0x40030008u, 1, 0, 0}, 0, true, 0x80},
        {"watchdog disabled", 0x80, {0x40030008u, 2, 0, 0}, 0, true, 0},
        {"the severity bits do not count", 0, {0x20030002u, 0, 0, 0}, 0, true, 0x10},
        {"cyclic 0 fails with write-only commands", 0, {0x10160003u, 0, 0, 0}, 1, true, 0x1000},
        {"cyclic 0 done again", 0x1000, {0x48160003u, 0, 0, 0}, 1, true, 0},
        {"cyclic 0 fails without write-only commands", 0, {0x10160003u, 0, 0, 0}, 0, false, 0},
        {"cyclic 1 fails", 0, {0x10160103u, 0, 0, 0}, 1, false, 0},
        {"cyclic frame error", 0x8, {0x10030009u, 1, 2, 0x8601}, 0, false, 0x8},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a function that never writes applies
        // fails the row.
        bool applies = !c.applies;
        EXPECT_EQ(diagnostics_master_word(c.before, c.event, c.write_only, &applies), c.after)
            << c.what;
        EXPECT_EQ(applies, c.applies) << c.what;
    }
}

TEST(DiagnosticsCounters, RegistersAreSpreadByPort)
{
    std::uint8_t registers[20];
    // A byte's value tells which register it came from: port 2 must show 0xA5, 0xA4 and 0xB2, and
    // forwarded error 2 must show 0xAA.
    for (std::uint8_t i = 0; i < 20; ++i) {
        registers[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    TARN_SLAVE_DIAGNOSTICS record{};
    diagnostics_spread_counters(registers, &record);
    for (std::uint32_t n = 0; n < 4; ++n) {
        EXPECT_EQ(record.ports[n][0], 0xA0 + 1 + 2 * n) << n; // RX error 0x0301 + 2n
        EXPECT_EQ(record.ports[n][1], 0xA0 + 2 * n) << n;     // invalid frame 0x0300 + 2n
        EXPECT_EQ(record.ports[n][2], 0xA0 + 0x10 + n) << n;  // lost link 0x0310 + n
        EXPECT_EQ(record.forwarded_rx_errors[n], 0xA0 + 8 + n) << n;
    }
    // The record started zeroed, so a nonzero byte here means that a counter was written past its
    // field.
    for (std::uint8_t byte : record.reserved) {
        EXPECT_EQ(byte, 0);
    }
}

} // namespace
