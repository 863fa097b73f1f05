// The checksum of a slave's SII EEPROM (ETG.1000.6, ETG.2010): the master writes it, the
// simulated ESC checks it when it loads its EEPROM. Header only, constexpr.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::base {

// Words 0 to 6 (14 bytes) of an SII are guarded by word 7: its low byte is their CRC-8 (polynomial
// x^8 + x^2 + x + 1, 0x07; most significant bit first; initial value 0xFF; no final XOR), its
// high byte 0.
inline constexpr std::size_t SII_CHECKSUM_BYTES = 14;
inline constexpr std::size_t SII_CHECKSUM_WORD = 7;
inline constexpr std::uint8_t SII_CHECKSUM_INITIAL = 0xFF;

constexpr std::uint8_t sii_crc8_update(std::uint8_t crc, std::uint8_t byte)
{
    crc = static_cast<std::uint8_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

constexpr std::uint8_t sii_crc8(const std::uint8_t* data, std::size_t size)
{
    std::uint8_t crc = SII_CHECKSUM_INITIAL;
    for (std::size_t i = 0; i < size; ++i) {
        crc = sii_crc8_update(crc, data[i]);
    }
    return crc;
}

} // namespace tarn::base
