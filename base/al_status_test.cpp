/*
 * Checks the AL status table and its lookup. Strictly ascending codes rule out duplicates, so the
 * lookup's first match is the sole one, and sampled codes cover listed, unassigned and vendor
 * texts.
 */
#include "base/al_status.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(AlStatusCodes, TheTableHoldsEachCodeOnceInOrder)
{
    for (std::size_t i = 1; i < std::size(tarn::kAlStatusCodes); ++i) {
        EXPECT_LT(tarn::kAlStatusCodes[i - 1].code, tarn::kAlStatusCodes[i].code) << i;
    }
}

TEST(AlStatusCodes, EachCodeHasItsStandardText)
{
    struct Case {
        std::uint16_t code;
        const char* text;
    };
    // 0x0004 falls in a gap of the table; 0x7FFF and 0x8000 lie on either side of the limit where
    // the fallback text changes.
    const Case cases[] = {
        {0x0000, "No error"},
        {0x0011, "Invalid requested state change"},
        {0x0012, "Unknown requested state"},
        {0x0016, "Invalid mailbox configuration (PREOP)"},
        {0x001B, "Sync manager watchdog"},
        {0x001D, "Invalid output configuration"},
        {0x001E, "Invalid input configuration"},
        {0x002C, "Fatal sync error"},
        {0x0051, "EEPROM error"},
        {0x00F0, "Application controller available"},
        {0x0004, "Unknown AL status code"},
        {0x7FFF, "Unknown AL status code"},
        {0x8000, "Vendor specific error"},
        {0xFFFF, "Vendor specific error"},
    };
    for (const Case& c : cases) {
        // The std::string makes this compare characters, not pointers.
        EXPECT_EQ(std::string(tarn::al_status_code_text(c.code)), c.text) << std::hex << c.code;
    }
}

} // namespace
