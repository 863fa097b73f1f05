// The four bit-field routines against a bit-by-bit reference over random offsets and widths,
// and the edges of their ranges.
#include "process/image/pi_bits.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace {

// The reference moves one bit at a time, so it shares no cross-byte shifting or masking with the
// routines it judges. Bit 11, for example, is bit 3 of byte 1.
bool bit_of(const std::uint8_t* bytes, std::uint32_t bit)
{
    return ((bytes[bit >> 3] >> (bit & 7)) & 1) != 0;
}

// Changes one bit and keeps the other seven of its byte, which lets the expected buffers show
// where a routine disturbs a neighbouring bit.
void set_bit(std::uint8_t* bytes, std::uint32_t bit, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1u << (bit & 7));
    bytes[bit >> 3] =
        static_cast<std::uint8_t>(on ? bytes[bit >> 3] | mask : bytes[bit >> 3] & ~mask);
}

constexpr std::uint32_t kImage = 48;
constexpr std::uint32_t kGuard = 8; // bytes around the buffers that nothing may touch

// Copying this struct copies both arrays with their guard bytes, so one comparison of whole arrays
// also finds a write just outside the 48 bytes.
struct Buffers {
    std::array<std::uint8_t, kImage + 2 * kGuard> image;
    std::array<std::uint8_t, kImage + 2 * kGuard> buffer;
    std::uint8_t* image_at() { return image.data() + kGuard; }
    std::uint8_t* buffer_at() { return buffer.data() + kGuard; }
};

template <typename Random> void fill(Random& random, Buffers& b)
{
    for (auto& byte : b.image) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (auto& byte : b.buffer) {
        byte = static_cast<std::uint8_t>(random());
    }
}

TEST(PiBitsTest, EveryRoutineMatchesABitByBitCopyOverRandomOffsetsAndWidths)
{
    std::mt19937 engine(20261226);
    auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    for (int round = 0; round < 4000; ++round) {
        // The two low bits of the round pick the routine: 0 reads bits, 1 writes bits, 2 reads a
        // value, 3 writes a value, 1000 rounds each.
        const bool value_routine = (round & 2) != 0;
        // Plain counts reach (48 - 10) * 8 = 304 bits. The offset's modulus is then 384 - 304 - 8
        // = 72, so it stays above zero, and the last addressed bit stays inside the image for
        // every count.
        const std::uint32_t count =
            value_routine ? 1 + random() % 64 : 1 + random() % ((kImage - 10) * 8);
        const std::uint32_t offset = random() % ((kImage * 8) - count - 8);
        Buffers actual;
        fill(random, actual);
        // Taken before the call, so both sides start from the same random bytes.
        Buffers expected = actual;
        const bool read = (round & 1) == 0;
        SCOPED_TRACE(::testing::Message()
                     << (value_routine ? "value " : "bits ") << (read ? "read" : "write")
                     << " count " << count << " offset " << offset);
        if (read) {
            for (std::uint32_t i = 0; i < count; ++i) {
                set_bit(expected.buffer_at(), i, bit_of(expected.image_at(), offset + i));
            }
            const TARN_RESULT result =
                value_routine
                    ? pi_bits_read_value(actual.image_at(), actual.buffer_at(), count, offset)
                    : pi_read_bits(actual.image_at(), actual.buffer_at(), count, offset);
            ASSERT_EQ(result, TARN_S_OK);
        } else {
            for (std::uint32_t i = 0; i < count; ++i) {
                set_bit(expected.image_at(), offset + i, bit_of(expected.buffer_at(), i));
            }
            TARN_RESULT result = TARN_S_OK;
            if (value_routine) {
                std::uint64_t value = 0;
                // Takes all eight bytes whatever the count, so random bits above the count reach
                // the routine, which must ignore them.
                std::memcpy(&value, actual.buffer_at(), sizeof(value));
                result = pi_bits_write_value(actual.image_at(), value, count, offset);
            } else {
                result = pi_write_bits(actual.image_at(), actual.buffer_at(), count, offset);
            }
            ASSERT_EQ(result, TARN_S_OK);
        }
        // Both arrays are compared after either direction, so a change to the source fails too.
        ASSERT_EQ(actual.image, expected.image);
        ASSERT_EQ(actual.buffer, expected.buffer);
    }
}

TEST(PiBitsTest, EdgesOfTheRanges)
{
    // 4 bits at offset 6: bits 6-7 of byte 0 and 0-1 of byte 1; bits 4-7 of the output stay.
    const std::uint8_t image[2] = {0b1100'0000, 0b0000'0010};
    std::uint8_t out = 0xA0;
    ASSERT_EQ(pi_read_bits(image, &out, 4, 6), TARN_S_OK);
    // Bits 6 and 7 of byte 0 are 1 and 1, bits 0 and 1 of byte 1 are 0 and 1, which gives 0b1011
    // from the lowest bit up.
    EXPECT_EQ(out, 0xA0 | 0b1011);

    // 64 bits at offset 3 change nine bytes, keeping bits 0-2 of the first and 3-7 of the ninth.
    std::uint8_t wide[10];
    std::memset(wide, 0x55, sizeof(wide));
    ASSERT_EQ(pi_bits_write_value(wide, ~0ull, 64, 3), TARN_S_OK);
    // The 64 bits split into 5 here, 56 in the next seven bytes and 3 in the ninth: 0x55 becomes
    // 0xFD here and 0x57 there.
    EXPECT_EQ(wide[0], (0x55 & 0x07) | 0xF8);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(wide[i], 0xFF) << i;
    }
    EXPECT_EQ(wide[8], (0x55 & 0xF8) | 0x07);
    EXPECT_EQ(wide[9], 0x55);

    struct Refused {
        std::uint32_t count;
        TARN_RESULT result;
    };
    // The counts just outside 1 to 64. The buffers have nine bytes because 65 bits would reach
    // into a ninth, and a refused call must leave them all at 0x3C.
    for (const Refused& r :
         {Refused{0, TARN_E_INVALID_ARGUMENTS}, Refused{65, TARN_E_INVALID_ARGUMENTS}}) {
        std::uint8_t value[9];
        std::memset(value, 0x3C, sizeof(value));
        std::uint8_t target[9];
        std::memset(target, 0x3C, sizeof(target));
        EXPECT_EQ(pi_bits_read_value(wide, value, r.count, 0), r.result) << r.count;
        EXPECT_EQ(pi_bits_write_value(target, 0, r.count, 0), r.result) << r.count;
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(value[i], 0x3C);
            EXPECT_EQ(target[i], 0x3C);
        }
    }
    // Each of these calls has a single fault, so the test does not settle which result wins when a
    // null pointer meets a count of 0.
    EXPECT_EQ(pi_read_bits(nullptr, &out, 1, 0), TARN_E_INVALID_POINTER);
    EXPECT_EQ(pi_read_bits(image, &out, 0, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(pi_write_bits(wide, nullptr, 1, 0), TARN_E_INVALID_POINTER);
    EXPECT_EQ(pi_write_bits(wide, image, 0, 0), TARN_E_INVALID_ARGUMENTS);
}

} // namespace
