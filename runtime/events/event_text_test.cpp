// Event texts from a module's table: which line a code finds, the parameters in its format or
// its writer, and the two ways a text is cut to the caller's buffer.
#include "runtime/events/event_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

int named_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "state %s", event.p1 != 0 ? "on" : "off");
}

constexpr TarnEventText kTexts[] = {
    {0x10600001, "first %u, second 0x%04X, third %u"},
    {0x40600002, nullptr, named_text},
    {0x00600003, "any severity", nullptr, 0x0FFFFFFFu},
    {0x10600100, "a range of indices", nullptr, 0xFFFFFF00u},
    {0x10600105, "never reached: the range above comes first"},
};

struct Formatted {
    bool matched;
    std::string text;
    std::uint32_t length;
};

Formatted format(std::uint32_t code, std::uint32_t size,
                 TarnEventTextFit fit = TarnEventTextFit::kTerminated)
{
    const TARN_EVENT event = {code, 7, 0xAB, 9};
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    std::uint32_t length = 0;
    const bool matched =
        event_text_format(&event, kTexts, std::size(kTexts), buffer, size, &length, fit);
    return {matched, std::string(buffer, buffer + length), length};
}

TEST(EventText, ACodeFindsItsLineAndItsParameters)
{
    struct Case {
        std::uint32_t code;
        const char* text; // null: no line
    };
    const Case cases[] = {
        {0x10600001, "first 7, second 0x00AB, third 9"},
        {0x40600002, "state on"},
        {0x20600003, "any severity"},
        {0x80600003, "any severity"},
        {0x10600105, "a range of indices"},
        {0x106001FF, "a range of indices"},
        {0x20600001, nullptr}, // another severity of a line that compares all bits
        {0x10610001, nullptr}, // another module's code
        {0x10600200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        const Formatted got = format(c.code, 64);
        EXPECT_EQ(got.matched, c.text != nullptr);
        EXPECT_EQ(got.text, c.text != nullptr ? c.text : "");
    }
}

TEST(EventText, TextsAreCutToTheBufferOneOfTwoWays)
{
    // Terminated: at most size - 1 characters and the terminator.
    const TARN_EVENT event = {0x40600002, 1, 0, 0};
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    std::uint32_t length = 0;
    ASSERT_TRUE(event_text_format(&event, kTexts, std::size(kTexts), buffer, 5, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(buffer, "stat");
    EXPECT_EQ(buffer[5], '#');
    // Filled: at most size characters, terminated only when there is room.
    std::memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(event_text_format(&event, kTexts, std::size(kTexts), buffer, 5, &length,
                                  TarnEventTextFit::kFilled));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(buffer, 6), "state#");
    std::memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(event_text_format(&event, kTexts, std::size(kTexts), buffer, 8, &length,
                                  TarnEventTextFit::kFilled));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(buffer, 8), "state on");
    // A size of 0 writes nothing when terminated; filled, it tells a length of 0.
    length = 3;
    EXPECT_FALSE(event_text_format(&event, kTexts, std::size(kTexts), buffer, 0, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_TRUE(event_text_format(&event, kTexts, std::size(kTexts), buffer, 0, &length,
                                  TarnEventTextFit::kFilled));
    EXPECT_EQ(length, 0u);
}

TEST(EventText, TheHookAnswersZeroAndLeavesUnknownCodesAlone)
{
    const TARN_EVENT known = {0x10600001, 1, 2, 3};
    const TARN_EVENT unknown = {0x10600002, 1, 2, 3};
    char buffer[64] = {};
    std::uint32_t length = 0;
    EXPECT_EQ((event_text_hook<kTexts>(nullptr, nullptr, &unknown, buffer, 64, &length)),
              TARN_S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ((event_text_hook<kTexts>(nullptr, nullptr, &known, buffer, 64, &length)), TARN_S_OK);
    EXPECT_STREQ(buffer, "first 1, second 0x0002, third 3");
    EXPECT_EQ(length, std::strlen(buffer));
    EXPECT_EQ((event_text_hook<kTexts>(nullptr, nullptr, nullptr, buffer, 64, &length)), TARN_S_OK);
}

} // namespace
