// Bit-field routines: bytes are read and merged one at a time, so that no routine reads or writes
// a byte outside the addressed bits.
#include "process/image/pi_bits.h"

#include "base/byteorder.h"

namespace {

// Bits lo .. lo + n - 1 of one byte (n from 1 to 8, lo + n at most 8).
constexpr std::uint8_t byte_mask(std::uint32_t lo, std::uint32_t n)
{
    return static_cast<std::uint8_t>((0xFFu >> (8 - n)) << lo);
}

std::uint8_t merge(std::uint8_t old_value, std::uint8_t new_value, std::uint8_t mask)
{
    return static_cast<std::uint8_t>((new_value & mask) | (old_value & ~mask));
}

// The image bits from bit `shift` of byte `byte` on, `bits` of them (at most 8) in the low bits;
// the next byte is read only when they reach into it.
std::uint8_t window(const std::uint8_t* image, std::uint32_t byte, std::uint32_t shift,
                    std::uint32_t bits)
{
    const std::uint32_t word = shift + bits > 8 ? tarn::base::load_u16(image + byte) : image[byte];
    return static_cast<std::uint8_t>(word >> shift);
}

} // namespace

TARN_RESULT pi_read_bits(const void* image, void* buffer, std::uint32_t count,
                         std::uint32_t bit_offset)
{
    if (image == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const auto* in = static_cast<const std::uint8_t*>(image);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t shift = bit_offset & 7;
    const std::uint32_t first = bit_offset >> 3;
    for (std::uint32_t done = 0, i = 0; done < count; done += 8, ++i) {
        const std::uint32_t bits = count - done < 8 ? count - done : 8;
        const std::uint8_t value = window(in, first + i, shift, bits);
        out[i] = merge(out[i], value, byte_mask(0, bits));
    }
    return TARN_S_OK;
}

TARN_RESULT pi_write_bits(void* image, const void* data, std::uint32_t count,
                          std::uint32_t bit_offset)
{
    if (image == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* out = static_cast<std::uint8_t*>(image);
    const auto* in = static_cast<const std::uint8_t*>(data);
    const std::uint32_t shift = bit_offset & 7;
    const std::uint32_t first = bit_offset >> 3;
    for (std::uint32_t done = 0, i = 0; done < count; done += 8, ++i) {
        const std::uint32_t bits = count - done < 8 ? count - done : 8;
        const std::uint32_t value = static_cast<std::uint32_t>(in[i] & byte_mask(0, bits)) << shift;
        const std::uint32_t mask = static_cast<std::uint32_t>(byte_mask(0, bits)) << shift;
        out[first + i] = merge(out[first + i], static_cast<std::uint8_t>(value),
                               static_cast<std::uint8_t>(mask));
        if ((mask >> 8) != 0) {
            out[first + i + 1] = merge(out[first + i + 1], static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(mask >> 8));
        }
    }
    return TARN_S_OK;
}

TARN_RESULT pi_bits_read_value(const void* image, void* value, std::uint32_t count,
                               std::uint32_t bit_offset)
{
    if (count == 0 || count > 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return pi_read_bits(image, value, count, bit_offset);
}

TARN_RESULT pi_bits_write_value(void* image, std::uint64_t value, std::uint32_t count,
                                std::uint32_t bit_offset)
{
    if (count == 0 || count > 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t bytes[8];
    tarn::base::store_u64(bytes, value);
    return pi_write_bits(image, bytes, count, bit_offset);
}
