/*
 * Checks how result codes turn into text, both through TarnGetErrorMessage, which copies into a
 * caller's buffer, and through return_code_text, and how TARN_FAILED splits successes from errors.
 * A table of code and text pairs drives one parameterised test that compares both routes. The
 * separate tests pin the edges of the copy: a buffer that is too short, a length nobody asked for,
 * and no usable buffer.
 */
#include "core/result/result.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

std::string message_of(TARN_RESULT code)
{
    // The zeroed buffer and the byte held back from the size keep the result terminated, since a
    // cut copy gets no terminator from the call.
    char buffer[512] = {};
    uint32_t length = 0;
    EXPECT_EQ(TarnGetErrorMessage(code, buffer, sizeof buffer - 1, &length), TARN_S_OK);
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

struct TextCase {
    TARN_RESULT code;
    const char* text;
};

// Printed and named by its code.
void PrintTo(const TextCase& test, std::ostream* out)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(test.code));
    *out << code << " \"" << test.text << '"';
}

std::string case_name(const ::testing::TestParamInfo<TextCase>& param_info)
{
    // Test names may hold only letters, digits and underscores. The longest here,
    // "Code_0x12345678", takes 15 characters and a terminator.
    char name[24];
    std::snprintf(name, sizeof name, "Code_0x%04X", static_cast<unsigned>(param_info.param.code));
    return name;
}

class ResultTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ResultTextTest, GivesTheDocumentedText)
{
    EXPECT_EQ(message_of(GetParam().code), GetParam().text);
    EXPECT_STREQ(return_code_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultTextTest,
    ::testing::Values(
        TextCase{TARN_S_OK, "No error"},
        TextCase{TARN_S_PENDING, "Call need synchronization (internal)"},
        TextCase{TARN_S_PI_ACCESS_TOO_FAST,
                 "PI access is to fast, no bus data change since last access"},
        TextCase{TARN_E_NO_MEMORY, "Memory limit(usually can not allocate new memory)"},
        TextCase{TARN_E_NOT_IMPLEMENTED, "Function not implemented"},
        TextCase{0x8044, "Bad context"}, TextCase{0x8C10, "AC: can't link all safety connections "},
        TextCase{0x1234, "Unknown"}, TextCase{0xFFFF, "Unknown"}, TextCase{0x12345678, "Unknown"}),
    case_name);

TEST(TarnGetErrorMessage, CutsTheCopyButReportsTheFullLength)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    uint32_t length = 0;
    // "Bad context" has 11 characters. Five bytes of room give "Bad c", while the length still
    // reports 11, so a caller can detect the cut.
    ASSERT_EQ(TarnGetErrorMessage(0x8044, buffer, 5, &length), TARN_S_OK);
    EXPECT_EQ(std::string(buffer, 5), "Bad c");
    EXPECT_EQ(buffer[5], '#') << "no terminator is written";
    EXPECT_EQ(length, 11u);
}

TEST(TarnGetErrorMessage, LengthIsOptional)
{
    char buffer[16] = {};
    ASSERT_EQ(TarnGetErrorMessage(0x1234, buffer, sizeof buffer, nullptr), TARN_S_OK);
    EXPECT_STREQ(buffer, "Unknown");
}

TEST(TarnGetErrorMessage, RejectsMissingBufferAndWritesNothing)
{
    char buffer[4] = {'a', 'b', 'c', 'd'};
    uint32_t length = 99;
    // A zero size and a null buffer are each refused before the length is written, so it keeps its
    // 99.
    EXPECT_EQ(TarnGetErrorMessage(TARN_S_OK, buffer, 0, &length), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetErrorMessage(TARN_S_OK, nullptr, 4, &length), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(ReturnCodes, ErrorsHaveBit15AndSuccessCodesDoNot)
{
    EXPECT_TRUE(TARN_FAILED(TARN_E_GENERAL));
    EXPECT_FALSE(TARN_FAILED(TARN_S_PENDING));
    EXPECT_FALSE(TARN_FAILED(TARN_S_PI_ACCESS_TOO_LATE));
}

} // namespace
