// The list position of a parameters-channel request, as its text gives it, walked through a
// table of keys: any text names a key or none, and counting down past every key never overflows.
#include "runtime/params/param_keys.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>

namespace {

void number_text(const void*, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", 1u);
}

constexpr TARN_PARAM_KEY kKeys[] = {
    {"a.first", nullptr, number_text},
    {"a.second", nullptr, number_text},
    {"a.third", nullptr, number_text},
};

TEST(ParamRequestPosition, AnyTextNamesAKeyOrNoneWithoutOverflow)
{
    constexpr std::int32_t kLargest = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* text;
        std::int32_t position;
        const char* key; // listed at that position; null: none
    };
    const Case cases[] = {
        {"2", 2, "a.third"},
        {"  +1x", 1, "a.second"},
        {"", 0, "a.first"},
        {"3", 3, nullptr},
        {"2147483647", kLargest, nullptr},
        {"2147483648", kLargest, nullptr},          // one past the largest
        {"4652582518778757120", kLargest, nullptr}, // far beyond 32 bits
        {"-1", kLargest, nullptr},                  // the conversion wraps a sign around
        {"-2147483648", kLargest, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t position = param_request_position(c.text);
        EXPECT_EQ(position, c.position);
        char name[16] = {};
        TARN_RESULT result = TARN_S_NO_MORE_ITEMS;
        param_keys_enum(kKeys, std::size(kKeys), &position, name, sizeof(name), &result);
        EXPECT_EQ(result, c.key != nullptr ? TARN_S_OK : TARN_S_NO_MORE_ITEMS);
        EXPECT_EQ(std::string(name), c.key != nullptr ? c.key : "");
    }
}

} // namespace
