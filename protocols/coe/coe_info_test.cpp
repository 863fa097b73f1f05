// The SDO-information packets and the extractors over answer data as the engine delivers them.
#include "protocols/coe/coe_info.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks request packets byte for byte and runs the extractors over small hand-built answers,
// mostly at the lengths where an answer turns from refused to accepted. packet_of runs a packet
// maker and trims the result to the length it returns, while entry assembles an entry description
// from its fixed fields, values and text. Buffers are often filled with a marker beforehand, so
// that bytes written or left alone can be told apart. The tests share no state and can run in any
// order.
Bytes packet_of(std::uint32_t (*make)(std::uint8_t*))
{
    // The 0xEE filling exposes a header byte the maker forgets to clear. Ten bytes are the longest
    // packet, so makers must not write more.
    Bytes packet(10, 0xEE);
    // Cuts to the returned length, so the comparison covers the length as well as the content.
    packet.resize(make(packet.data()));
    return packet;
}

TEST(CoeInfo, RequestPacketsCarryTheirOpcodeAndArguments)
{
    // Service 8 appears as 0x00 0x80, opcode 1 follows, then the zeros of the header, and the list
    // type comes low byte first.
    EXPECT_EQ(packet_of([](std::uint8_t* p) { return coe_info_od_list_packet(p, 0x0102); }),
              (Bytes{0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01}));
    EXPECT_EQ(packet_of([](std::uint8_t* p) { return coe_info_object_packet(p, 0x1018); }),
              (Bytes{0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x18, 0x10}));
    // The only packet of 10 bytes: 0x6040 becomes 0x40 0x60, then come the subindex and the value
    // info.
    EXPECT_EQ(packet_of([](std::uint8_t* p) { return coe_info_entry_packet(p, 0x6040, 2, 0x78); }),
              (Bytes{0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x40, 0x60, 0x02, 0x78}));
}

// An entry description: value info, data type, bit length, access, then the values and the text.
Bytes entry(std::uint8_t info, std::uint16_t bits, const Bytes& values, const std::string& text)
{
    // Seven fixed bytes with data type 0x0007 and access 0x003F; the bit length is split low byte
    // first, so 16 becomes 0x10 0x00. The caller must supply values that match info and bits, as
    // nothing here checks them.
    Bytes d = {info,
               0x07,
               0x00,
               static_cast<std::uint8_t>(bits),
               static_cast<std::uint8_t>(bits >> 8),
               0x3F,
               0x00};
    d.reserve(d.size() + values.size() + text.size());
    for (const std::uint8_t v : values) {
        d.push_back(v);
    }
    for (const char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
    }
    return d;
}

TEST(CoeInfo, FixedFieldsNeedTheirBytes)
{
    // Data type 0x0009, highest subindex 4, object code 7, then the name.
    const Bytes object = {0x09, 0x00, 0x04, 0x07, 'I', 'd'};
    // Its bytes begin 00 07 00 20 00 3F 00; the abort code case reads the first four of them as
    // one number.
    const Bytes description = entry(0x00, 32, {}, "Vendor");
    // Each reader widens its result to 32 bits, so that fields of 8, 16 and 32 bits go through the
    // same loop.
    struct Case {
        const char* name;
        TARN_RESULT (*read)(const Bytes&, std::uint32_t, std::uint32_t*);
        const Bytes* data;
        std::uint32_t least; // shortest length that answers
        std::uint32_t value;
    };
    const Case cases[] = {
        {"abort code",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             return coe_extract_abort_code(d.data(), n, v);
         },
         &description, 4, 0x20000700u}, // the first four bytes, little endian
        {"object data type",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint16_t w = 0;
             const TARN_RESULT r = coe_extract_obj_data_type(d.data(), n, &w);
             *v = w;
             return r;
         },
         &object, 2, 0x0009},
        {"max subindex",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint8_t b = 0;
             const TARN_RESULT r = coe_extract_obj_max_subindex(d.data(), n, &b);
             *v = b;
             return r;
         },
         &object, 3, 4},
        {"object code",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint8_t b = 0;
             const TARN_RESULT r = coe_extract_obj_code(d.data(), n, &b);
             *v = b;
             return r;
         },
         &object, 4, 7},
        {"value info",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             // Starts at 0xFF because the expected value is 0; a field never written would
             // otherwise look right.
             std::uint8_t b = 0xFF;
             const TARN_RESULT r = coe_extract_entry_value_info(d.data(), n, &b);
             *v = b;
             return r;
         },
         &description, 1, 0},
        {"entry data type",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint16_t w = 0;
             const TARN_RESULT r = coe_extract_entry_data_type(d.data(), n, &w);
             *v = w;
             return r;
         },
         &description, 3, 7},
        {"bit length",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint16_t w = 0;
             const TARN_RESULT r = coe_extract_entry_bit_length(d.data(), n, &w);
             *v = w;
             return r;
         },
         &description, 5, 32},
        {"object access",
         [](const Bytes& d, std::uint32_t n, std::uint32_t* v) {
             std::uint16_t w = 0;
             const TARN_RESULT r = coe_extract_entry_access(d.data(), n, &w);
             *v = w;
             return r;
         },
         &description, 7, 0x3F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t value = 0;
        // One byte less than the shortest length must fail. For the value info this means a length
        // of 0 with a valid pointer.
        EXPECT_EQ(c.read(*c.data, c.least - 1, &value), TARN_E_ARRAY_BOUNDS);
        // ASSERT ends the test here on failure, so the value is compared only after a successful
        // read.
        ASSERT_EQ(c.read(*c.data, c.least, &value), TARN_S_OK);
        EXPECT_EQ(value, c.value);
    }
    std::uint32_t code = 0;
    // Null data and a null output are refused alike, even though the length would do.
    EXPECT_EQ(coe_extract_abort_code(nullptr, 4, &code), TARN_E_INVALID_POINTER);
    EXPECT_EQ(coe_extract_abort_code(description.data(), 4, nullptr), TARN_E_INVALID_POINTER);
}

TEST(CoeInfo, IndexListsIgnoreAnOddByteAndCopyWhatFits)
{
    // Three indexes, 0x1000, 0x1018 and 0x6000, and one byte too many.
    const Bytes list = {0x00, 0x10, 0x18, 0x10, 0x00, 0x60, 0x77};
    std::uint16_t indexes[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    std::uint32_t count = 0;
    // Room for 2 of the 3 indexes: the call succeeds, count still says 3, and the marker in
    // indexes[2] must survive.
    ASSERT_EQ(coe_extract_indexes(list.data(), 7, indexes, 2, &count), TARN_S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(indexes[0], 0x1000);
    EXPECT_EQ(indexes[1], 0x1018);
    EXPECT_EQ(indexes[2], 0xAAAA);
    // Without an array the call only counts.
    ASSERT_EQ(coe_extract_indexes(list.data(), 7, nullptr, 0, &count), TARN_S_OK);
    EXPECT_EQ(count, 3u);
}

TEST(CoeInfo, TextsAreCutToTheBufferAndCountTheirTerminator)
{
    // The name starts at 4 and has 5 characters, so each case with it expects a length of 6,
    // whatever the buffer size.
    const Bytes named = {0x09, 0x00, 0x04, 0x09, 'I', 'd', 'e', 'n', 't'};
    struct Case {
        Bytes data;
        std::uint32_t size;
        std::string copied;
        std::uint32_t length;
    };
    const Case cases[] = {
        {named, 64, "Ident", 6},
        {named, 3, "Id", 6},
        {named, 1, "", 6},
        {{0x09, 0x00, 0x04, 0x09}, 8, "", 1}, // no name: a single zero
    };
    for (const Case& c : cases) {
        char buffer[64];
        // With no zero in the buffer beforehand, the string below ends properly only if the
        // extractor wrote the terminator.
        std::memset(buffer, 'x', sizeof(buffer));
        std::uint32_t length = 0;
        ASSERT_EQ(coe_extract_obj_name(c.data.data(), static_cast<std::uint32_t>(c.data.size()),
                                       buffer, c.size, &length),
                  TARN_S_OK);
        EXPECT_EQ(std::string(buffer), c.copied);
        EXPECT_EQ(length, c.length);
    }
    char buffer[8];
    // Three bytes end before the name can start. The null length output is allowed and plays no
    // part in the error.
    EXPECT_EQ(coe_extract_obj_name(named.data(), 3, buffer, 8, nullptr), TARN_E_ARRAY_BOUNDS);
}

TEST(CoeInfo, ValuesAndTheDescriptionFollowTheValueInfo)
{
    // Unit type and default value of 16 bits: the unit type at 7, the default at 11, the text
    // from 13.
    const Bytes d = entry(0x18, 16, {0x01, 0x02, 0x03, 0x04, 0x34, 0x12}, "Speed");
    std::uint32_t unit = 0;
    ASSERT_EQ(coe_extract_entry_unit_type(d.data(), static_cast<std::uint32_t>(d.size()), &unit),
              TARN_S_OK);
    // The bytes 01 02 03 04 read low byte first.
    EXPECT_EQ(unit, 0x04030201u);
    std::uint8_t value[2] = {};
    ASSERT_EQ(coe_extract_entry_value(d.data(), static_cast<std::uint32_t>(d.size()),
                                      TARN_COE_VALUE_INFO_DEFAULT, value, 2),
              TARN_S_OK);
    // Values are copied as they lie in the data, not converted: 0x1234 arrives as 0x34, 0x12.
    EXPECT_EQ(value[0], 0x34);
    EXPECT_EQ(value[1], 0x12);
    char text[16] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(coe_extract_entry_description(d.data(), static_cast<std::uint32_t>(d.size()), text,
                                            sizeof(text), &length),
              TARN_S_OK);
    EXPECT_STREQ(text, "Speed");
    // Five characters and the terminator.
    EXPECT_EQ(length, 6u);
    // A minimum the value info does not announce is absent, however long the data.
    EXPECT_EQ(coe_extract_entry_value(d.data(), static_cast<std::uint32_t>(d.size()),
                                      TARN_COE_VALUE_INFO_MINIMUM, value, 2),
              TARN_E_DECODE);

    // Default, minimum and maximum of 8 bits each; the maximum is the third byte.
    const Bytes three = entry(0x70, 8, {0x05, 0x01, 0x09}, "");
    std::uint8_t max = 0;
    // Default at 7, minimum at 8, maximum at 9, so all 10 bytes are needed.
    ASSERT_EQ(coe_extract_entry_value(three.data(), static_cast<std::uint32_t>(three.size()),
                                      TARN_COE_VALUE_INFO_MAXIMUM, &max, 1),
              TARN_S_OK);
    EXPECT_EQ(max, 0x09);
    // Cut before the maximum.
    EXPECT_EQ(coe_extract_entry_value(three.data(), 9, TARN_COE_VALUE_INFO_MAXIMUM, &max, 1),
              TARN_E_ARRAY_BOUNDS);
    // The text would start at 10, behind the 9 bytes given, so even an empty text is refused.
    EXPECT_EQ(coe_extract_entry_description(three.data(), 9, text, sizeof(text), &length),
              TARN_E_ARRAY_BOUNDS);

    // A bit length of 0 gives values of no bytes.
    const Bytes empty = entry(0x10, 0, {}, "x");
    std::uint8_t untouched = 0x5A;
    // The value has no bytes, so the call succeeds without writing, although the buffer has room
    // for one.
    EXPECT_EQ(coe_extract_entry_value(empty.data(), static_cast<std::uint32_t>(empty.size()),
                                      TARN_COE_VALUE_INFO_DEFAULT, &untouched, 1),
              TARN_S_OK);
    EXPECT_EQ(untouched, 0x5A);
}

// The unit type needs all its four bytes: data that end inside it are refused, not read past.
TEST(CoeInfo, AUnitTypeCutShortIsRefused)
{
    const Bytes d = entry(0x08, 16, {0x01, 0x02, 0x03, 0x04}, "");
    std::uint32_t unit = 0;
    // At 7 no byte of the unit type is there, at 10 the last one is missing; 11 is the first
    // length that answers.
    for (std::uint32_t length = 7; length < 11; ++length) {
        const Bytes cut(d.begin(), d.begin() + length); // exactly as long as the data
        EXPECT_EQ(coe_extract_entry_unit_type(cut.data(), length, &unit), TARN_E_ARRAY_BOUNDS)
            << length;
    }
    EXPECT_EQ(coe_extract_entry_unit_type(d.data(), 11, &unit), TARN_S_OK);
    const Bytes without = entry(0x00, 16, {0, 0, 0, 0}, "");
    // Four bytes do lie at offset 7, but the value info does not announce a unit type, so they are
    // not taken for one.
    EXPECT_EQ(coe_extract_entry_unit_type(without.data(), 11, &unit), TARN_E_DECODE);
}

} // namespace
