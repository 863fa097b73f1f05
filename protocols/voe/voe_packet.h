// The VoE packet as it stands in the mailbox data of a type-15 mailbox frame: the 6-byte VoE
// header (vendor id, 32-bit, and vendor type, 16-bit, both little-endian) and at most 1474 data
// bytes (a frame of 1486 bytes less the mailbox header and the VoE header).
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t VOE_HEADER_SIZE = 6;
inline constexpr std::uint32_t VOE_DATA_MAX = 1474;
inline constexpr std::uint32_t VOE_PACKET_MAX = VOE_HEADER_SIZE + VOE_DATA_MAX;

struct TARN_VOE_PACKET_VIEW {
    std::uint32_t vendor_id;
    std::uint16_t vendor_type;
    const std::uint8_t* data; // inside the parsed bytes
    std::uint32_t length;     // data bytes after the header
};

// The packet of the bytes: 0x8636 when they are shorter than the VoE header, 0x8638 when the data
// are longer than 1474 bytes, 0x8015 for a null view (or null bytes with a length).
TARN_RESULT voe_packet_parse(const std::uint8_t* bytes, std::uint32_t length,
                             TARN_VOE_PACKET_VIEW* view);
// Writes the VoE header into the first 6 bytes of header.
void voe_header_store(std::uint8_t* header, std::uint32_t vendor_id, std::uint16_t vendor_type);
