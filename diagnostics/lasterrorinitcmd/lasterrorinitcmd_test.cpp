// The error type a failed mailbox init command is recorded with, and the unload's result when
// several of its steps fail.
#include "diagnostics/diagevents/diag_events.h"
#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd.h"

#include <gtest/gtest.h>

namespace {

TEST(LastErrorInitCmd, MailboxErrorTypes)
{
    struct Case {
        std::uint8_t protocol;
        TARN_RESULT result;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {3, 0x8018, 2}, {3, 0x803D, 2}, {3, 0x8605, 2}, {5, 0x8606, 2}, // time-outs
        {3, 0x801A, 3}, {3, 0x8621, 3}, {4, 0x8622, 3},                 // wrong or no answer
        {3, 0x8014, 5}, {2, 0x8019, 5},                                 // refused transition
        {3, 0x8019, 1}, {5, 0x8019, 1}, {3, 0x8001, 1}, {3, 0x0000, 1}, // anything else
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lasterrorinitcmd_mailbox_error_type(c.protocol, c.result), c.expected)
            << int{c.protocol} << " 0x" << std::hex << c.result;
    }
}

TEST(LastErrorInitCmd, TheFirstFailureOfTheStepsIsTheResult)
{
    // Two failures whose bits OR-ed together would name a third code.
    EXPECT_EQ(diag_keep_first(diag_keep_first(TARN_S_OK, 0x8004), 0x850A), 0x8004);
    EXPECT_EQ(diag_keep_first(diag_keep_first(TARN_S_OK, TARN_S_OK), 0x850A), 0x850A);
    EXPECT_EQ(diag_keep_first(TARN_S_OK, TARN_S_PENDING), TARN_S_OK);
}

} // namespace
