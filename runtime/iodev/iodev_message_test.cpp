/*
 * Checks the message format from both sides: replies from the builder are compared byte for byte
 * with expected words, and hand-made requests go through the parser and the value readers. The
 * helpers words and request_of lay out bytes without the code under test, so a mistake shared by
 * writer and reader would still show. Malformed inputs sit in tables of named cases, and the name
 * is traced when an expectation fails. The tests share no state and need no server.
 */
#include "runtime/iodev/iodev_message.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Spells out little-endian order by shifting, whatever the host's byte order: 0x8047 becomes 47 80
// 00 00.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t value : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    return out;
}

TEST(IodevMessage, RepliesAreLaidOutAsTheFormatSays)
{
    std::uint8_t buffer[64];
    std::uint32_t length = 0;
    ASSERT_EQ(iodev_message_build_u32(buffer, sizeof(buffer), 0x8047, nullptr, 0, &length),
              TARN_S_OK);
    // Without values the table still has one offset, 12, which is also the message's length.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + length), words({0x8047, 0, 12}));
    const std::uint32_t value = 0xA1B2C3D4;
    ASSERT_EQ(iodev_message_build_u32(buffer, sizeof(buffer), 0, &value, 1, &length), TARN_S_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + length), words({0, 1, 16, 20, value}));
    // One value needs 20 bytes, so 19 is the largest capacity that must be refused.
    EXPECT_EQ(iodev_message_build_u32(buffer, 19, 0, &value, 1, &length), TARN_E_BUFFER_LIMIT);
}

struct ParseCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    TARN_RESULT result;
    std::uint32_t count;
};

TEST(IodevMessage, ParsingChecksEveryCountAndOffset)
{
    // Two values put the first at 8 + 4 * 3 = 20. The word fills 20 to 24 and the text 24 to 27,
    // so the length is no multiple of four.
    std::vector<std::uint8_t> text = words({0x7E0001, 2, 20, 24, 27});
    text.insert(text.end(), {1, 0, 0, 0, 'a', 'b', 'c'});
    // The refused cases meet different checks: 8 bytes are below the minimum of 12; n = 3 needs 24
    // bytes where 20 are given; one value must start at 16, not 12; an end of 24 lies past 20
    // bytes; and 18 falls below the 20 before it.
    const ParseCase cases[] = {
        {"no values", words({0x7E0001, 0, 12}), TARN_S_OK, 0},
        {"a word and a text", text, TARN_S_OK, 2},
        {"trailing bytes are allowed", words({5, 0, 12, 99}), TARN_S_OK, 0},
        {"too short", words({5, 0}), TARN_E_INVALID_ARGUMENTS, 0},
        {"n past the end", words({5, 3, 24, 24, 24}), TARN_E_INVALID_ARGUMENTS, 0},
        {"n that wraps", words({5, 0xFFFFFFFF, 12}), TARN_E_INVALID_ARGUMENTS, 0},
        {"wrong first offset", words({5, 1, 12, 20, 1}), TARN_E_INVALID_ARGUMENTS, 0},
        {"offset past the end", words({5, 1, 16, 24, 1}), TARN_E_INVALID_ARGUMENTS, 0},
        {"offsets going down", words({5, 2, 20, 18, 24, 1, 2}), TARN_E_INVALID_ARGUMENTS, 0},
    };
    for (const ParseCase& test : cases) {
        SCOPED_TRACE(test.name);
        TARN_IODEV_MESSAGE_VIEW view{};
        EXPECT_EQ(iodev_message_parse(test.bytes.data(), test.bytes.size(), &view), test.result);
        // The parser leaves the view alone on failure, so count means something only after
        // success.
        if (test.result == TARN_S_OK) {
            EXPECT_EQ(view.count, test.count);
        }
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    ASSERT_EQ(iodev_message_parse(text.data(), text.size(), &view), TARN_S_OK);
    std::uint32_t word = 0;
    EXPECT_EQ(iodev_message_u32(&view, 0, &word), TARN_S_OK);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(iodev_message_u32(&view, 1, &word), TARN_E_INVALID_ARGUMENTS) << "three bytes";
    const std::uint8_t* value = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(iodev_message_value(&view, 1, &value, &size), TARN_S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), "abc");
    // Index 2 equals n, the first index past the end.
    EXPECT_EQ(iodev_message_value(&view, 2, &value, &size), TARN_E_INVALID_ARGUMENTS);
}

// A request of byte values, as a peer lays it out.
std::vector<std::uint8_t> request_of(const std::vector<std::vector<std::uint8_t>>& values)
{
    std::vector<std::uint32_t> head = {0x7E0002, static_cast<std::uint32_t>(values.size())};
    // Four values start at 8 + 4 * 5 = 28. Sizes 2, 4, 4 and 3 then give the ends 30, 34, 38 and
    // 41.
    std::uint32_t offset = 8 + 4 * (static_cast<std::uint32_t>(values.size()) + 1);
    head.push_back(offset);
    for (const auto& value : values) {
        offset += static_cast<std::uint32_t>(value.size());
        head.push_back(offset);
    }
    std::vector<std::uint8_t> out;
    for (std::uint32_t value : head) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    for (const auto& value : values) {
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

TEST(IodevMessage, ValuesAreReadByTheirWidths)
{
    // Three numbers of 2, 4 and 4 bytes, then the byte value, which width 0 marks.
    const std::uint8_t write[] = {2, 4, 4, 0};
    const std::vector<std::uint8_t> data = {9, 8, 7};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TARN_RESULT result;
        std::uint64_t third; // numbers[2]
        std::uint32_t data_size;
    };
    // The failing cases expect zeros as well, even where the request holds a valid third number,
    // because a failed read clears what it had gathered.
    const Case cases[] = {
        {"every value", request_of({{1, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, data}), TARN_S_OK, 3, 3},
        {"missing values count as 0", request_of({{1, 0}, {2, 0, 0, 0}}), TARN_S_OK, 0, 0},
        {"an empty byte value", request_of({{1, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, {}}), TARN_S_OK,
         3, 0},
        {"a number of another width", request_of({{1, 0, 0, 0}, {2, 0, 0, 0}}),
         TARN_E_INVALID_ARGUMENTS, 0, 0},
        {"more values than asked for",
         request_of({{1, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}, data, {1}}), TARN_E_INVALID_ARGUMENTS, 0,
         0},
        {"a message that does not parse", words({5, 3, 24}), TARN_E_INVALID_ARGUMENTS, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TARN_IODEV_VALUES values{};
        EXPECT_EQ(iodev_message_read_values(test.bytes.data(), test.bytes.size(), write, 4,
                                            &values),
                  test.result);
        EXPECT_EQ(values.numbers[2], test.third);
        EXPECT_EQ(values.data_size, test.data_size);
        // An empty byte value and a missing one look alike to the caller: null data and size 0.
        EXPECT_EQ(values.data != nullptr, test.data_size != 0);
    }
    // A byte value anywhere but last is no layout.
    const std::uint8_t misplaced[] = {0, 4};
    TARN_IODEV_VALUES values{};
    // The message itself is well formed and has as many values as widths, so the refusal comes
    // from the layout: width 0 stands at position 0 of 2.
    const auto data_first = request_of({data, {1, 0, 0, 0}});
    EXPECT_EQ(iodev_message_read_values(data_first.data(), data_first.size(), misplaced, 2,
                                        &values),
              TARN_E_INVALID_ARGUMENTS);
    const std::uint8_t wide[] = {8};
    // The low byte comes first on the wire. The last byte, 0x01, is shifted by 56 bits, which
    // exercises the upper half of the number.
    const auto eight = request_of({{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}});
    ASSERT_EQ(iodev_message_read_values(eight.data(), eight.size(), wide, 1, &values), TARN_S_OK);
    EXPECT_EQ(values.numbers[0], 0x0123456789ABCDEFu);
}

} // namespace
