// Little-endian values in byte buffers: the byte order of the EtherCAT wire, of the SII EEPROM, of
// the ESC's registers and of the stream transport's records. Every layer reads and writes its
// fields through these, so that a field is never put together from shifted bytes by hand.
//
// The values are assembled from single bytes, so that any address is fine (no alignment, no
// aliasing rules) and every function can run at compile time; the compilers turn them into one
// load or store.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::base {

constexpr std::uint8_t load_u8(const std::uint8_t* bytes)
{
    return bytes[0];
}

constexpr std::uint16_t load_u16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | static_cast<unsigned>(bytes[1]) << 8);
}

constexpr std::uint32_t load_u32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr std::uint64_t load_u64(const std::uint8_t* bytes)
{
    return static_cast<std::uint64_t>(load_u32(bytes)) |
           static_cast<std::uint64_t>(load_u32(bytes + 4)) << 32;
}

constexpr void store_u8(std::uint8_t* bytes, std::uint8_t value)
{
    bytes[0] = value;
}

constexpr void store_u16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void store_u32(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr void store_u64(std::uint8_t* bytes, std::uint64_t value)
{
    store_u32(bytes, static_cast<std::uint32_t>(value));
    store_u32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

// A field whose width is known only at run time (an INI variable's storage, a CoE default value,
// a test's count of input bytes): the low `count` bytes of the value, low byte first. Bytes past
// the eighth hold zero when stored and are ignored when loaded.
constexpr void store_le_bytes(std::uint8_t* bytes, std::uint64_t value, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : std::uint8_t{0};
    }
}

constexpr std::uint64_t load_le_bytes(const std::uint8_t* bytes, std::size_t count)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count && i < 8; ++i) {
        value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

} // namespace tarn::base
