// The little-endian fields: byte order, every offset of a buffer, the run-time widths and their
// use in constant expressions.
#include "base/byteorder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <gtest/gtest.h>

namespace tarn::base {
namespace {

// Runs at compile time: a field written and read back within a constant expression.
constexpr std::uint64_t round_trip_at_compile_time()
{
    std::array<std::uint8_t, 8> bytes{};
    store_u64(bytes.data(), 0x0102030405060708u);
    return load_u64(bytes.data());
}
static_assert(round_trip_at_compile_time() == 0x0102030405060708u);
static_assert(load_u16(std::array<std::uint8_t, 2>{0x34, 0x12}.data()) == 0x1234);

TEST(ByteOrder, FieldsLieLowByteFirst)
{
    const std::uint8_t wire[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(load_u8(wire), 0x88u);
    EXPECT_EQ(load_u16(wire), 0x7788u);
    EXPECT_EQ(load_u32(wire), 0x55667788u);
    EXPECT_EQ(load_u64(wire), 0x1122334455667788u);

    std::uint8_t out[8] = {};
    store_u64(out, 0x1122334455667788u);
    EXPECT_EQ(std::to_array(out), std::to_array(wire));
    store_u32(out, 0xA1B2C3D4u);
    EXPECT_EQ((std::array<std::uint8_t, 4>{out[0], out[1], out[2], out[3]}),
              (std::array<std::uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(out[4], 0x44) << "a 32-bit store leaves the bytes after it alone";
    store_u16(out, 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
    EXPECT_EQ(out[2], 0xB2) << "a 16-bit store leaves the bytes after it alone";
    store_u8(out, 0x5A);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[1], 0xBE);
}

// Fields start anywhere in a datagram: every offset of a buffer, high bits set in each byte so
// that a lost cast or a sign extension shows.
TEST(ByteOrder, EveryOffsetRoundTrips)
{
    constexpr std::uint64_t value = 0xF1E2D3C4B5A69788u;
    for (std::size_t offset = 0; offset < 8; ++offset) {
        std::array<std::uint8_t, 24> buffer{};
        buffer.fill(0x5A);
        store_u64(buffer.data() + offset, value);
        EXPECT_EQ(load_u64(buffer.data() + offset), value) << "offset " << offset;
        EXPECT_EQ(load_u32(buffer.data() + offset), 0xB5A69788u) << "offset " << offset;
        EXPECT_EQ(load_u16(buffer.data() + offset + 6), 0xF1E2u) << "offset " << offset;
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (i < offset || i >= offset + 8) {
                EXPECT_EQ(buffer[i], 0x5A)
                    << "byte " << i << " outside the field, offset " << offset;
            }
        }
        store_u32(buffer.data() + offset + 9, 0x80FF7F01u);
        EXPECT_EQ(load_u32(buffer.data() + offset + 9), 0x80FF7F01u) << "offset " << offset;
        store_u16(buffer.data() + offset + 13, 0x8001u);
        EXPECT_EQ(load_u16(buffer.data() + offset + 13), 0x8001u) << "offset " << offset;
    }
}

TEST(ByteOrder, RunTimeWidths)
{
    struct Case {
        std::size_t count;
        std::array<std::uint8_t, 10> stored; // 0xEE where the store must not reach
        std::uint64_t loaded;
    };
    constexpr std::uint64_t value = 0x8877665544332211u;
    const Case cases[] = {
        {0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0},
        {1, {0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0x11},
        {3, {0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0x332211},
        {4, {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 0x44332211},
        {8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xEE, 0xEE}, value},
        // past the eighth byte a store writes zeros and a load ignores what is there
        {10, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00}, value},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 10> bytes{};
        bytes.fill(0xEE);
        store_le_bytes(bytes.data(), value, c.count);
        EXPECT_EQ(bytes, c.stored) << c.count << " bytes";
        bytes.fill(0xEE);
        std::copy_n(c.stored.begin(), c.count, bytes.begin());
        EXPECT_EQ(load_le_bytes(bytes.data(), c.count), c.loaded) << c.count << " bytes";
    }
    std::uint8_t four[4] = {};
    store_le_bytes(four, 0xCAFEF00Du, 4);
    EXPECT_EQ(load_u32(four), 0xCAFEF00Du) << "a run-time width agrees with the fixed one";
}

} // namespace
} // namespace tarn::base
