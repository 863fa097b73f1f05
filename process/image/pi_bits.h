// Bit-field routines of the process image, called directly (no environment).
//
// A bit offset b addresses bit b & 7 of byte b >> 3, bit 0 being the least significant; values
// are little-endian: bit 0 of a value lies in bit 0 of its first byte. Every routine touches only
// the bytes the addressed bits lie in, and in them only those bits; a value whose bits run past
// an eighth byte (b & 7 plus the count above 64) spans nine image bytes.
#pragma once

#include "tarn/tarn_result.h"

#include <cstdint>

// Copies count bits of the image, from bit offset on, into the buffer from its bit 0 on; the
// buffer's bits beyond the count keep their value. 0x8015 for a null image or buffer, 0x8002 for
// a count of 0.
TARN_RESULT pi_read_bits(const void* image, void* buffer, std::uint32_t count,
                         std::uint32_t bit_offset);
// Writes count bits of the data (from its bit 0 on) into the image at the bit offset. 0x8015 for
// null pointers, 0x8002 for a count of 0.
TARN_RESULT pi_write_bits(void* image, const void* data, std::uint32_t count,
                          std::uint32_t bit_offset);
// Reads a value of 1 to 64 bits into the value buffer (as many bytes as the count needs; only
// the value's bits change). 0x8002 for another count, 0x8015 for null pointers.
TARN_RESULT pi_bits_read_value(const void* image, void* value, std::uint32_t count,
                               std::uint32_t bit_offset);
// Writes the low count (1 to 64) bits of the value into the image at the bit offset.
TARN_RESULT pi_bits_write_value(void* image, std::uint64_t value, std::uint32_t count,
                                std::uint32_t bit_offset);
