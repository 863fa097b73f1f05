// CANopen over EtherCAT as the mailbox carries it (ETG.1000.6, CoE): the 2-byte CoE header
// (Number, Service), the SDO frame (command specifier, Index, Subindex, 4 data bytes or the
// Complete Size), SDO segments, SDO information (OpCode, Incomplete, Fragments Left) and
// emergencies. The master's CoE engine lays its packets out with it.
//
// Header only, fields alone: every multi-byte value goes through byteorder.h.
#pragma once

#include "base/byteorder.h"

#include <cstddef>
#include <cstdint>

namespace tarn::base {

inline constexpr std::uint32_t COE_HEADER_SIZE = 2;
// CoE header, SDO command byte, Index, Subindex and the four bytes of data or Complete Size.
inline constexpr std::uint32_t COE_SDO_FRAME_SIZE = 10;
// CoE header and the SDO command byte: what precedes a segment's data.
inline constexpr std::uint32_t COE_SDO_SEGMENT_HEADER_SIZE = 3;
// Offsets after the mailbox header.
inline constexpr std::uint32_t COE_SDO_COMMAND_OFFSET = 2;
inline constexpr std::uint32_t COE_SDO_INDEX_OFFSET = 3;
inline constexpr std::uint32_t COE_SDO_SUBINDEX_OFFSET = 5;
inline constexpr std::uint32_t COE_SDO_DATA_OFFSET = 6; // expedited data, Complete Size, abort code
// SDO information: OpCode and Incomplete, reserved, Fragments Left, then the service's data.
inline constexpr std::uint32_t COE_INFO_OPCODE_OFFSET = 2;
inline constexpr std::uint32_t COE_INFO_HEADER_SIZE = 6;
inline constexpr std::uint32_t COE_INFO_FRAGMENTS_OFFSET = 4;
// An emergency: the CoE header and 8 bytes of Error Code, Error Register and Data.
inline constexpr std::uint32_t COE_EMERGENCY_SIZE = 10;

// The CoE header's Service (bits 12-15).
inline constexpr std::uint8_t COE_SERVICE_EMERGENCY = 1;
inline constexpr std::uint8_t COE_SERVICE_SDO_REQUEST = 2;
inline constexpr std::uint8_t COE_SERVICE_SDO_RESPONSE = 3;
inline constexpr std::uint8_t COE_SERVICE_SDO_INFORMATION = 8;

// The command specifier (bits 5-7 of the SDO command byte). Requests: 0 download segment,
// 1 initiate download, 2 initiate upload, 3 upload segment, 4 abort. Responses: 0 upload segment,
// 1 download segment, 2 initiate upload, 3 initiate download.
inline constexpr std::uint8_t COE_SDO_DOWNLOAD_SEGMENT_REQUEST = 0;
inline constexpr std::uint8_t COE_SDO_INITIATE_DOWNLOAD_REQUEST = 1;
inline constexpr std::uint8_t COE_SDO_INITIATE_UPLOAD_REQUEST = 2;
inline constexpr std::uint8_t COE_SDO_UPLOAD_SEGMENT_REQUEST = 3;
inline constexpr std::uint8_t COE_SDO_ABORT = 4;
inline constexpr std::uint8_t COE_SDO_UPLOAD_SEGMENT_RESPONSE = 0;
inline constexpr std::uint8_t COE_SDO_DOWNLOAD_SEGMENT_RESPONSE = 1;
inline constexpr std::uint8_t COE_SDO_INITIATE_UPLOAD_RESPONSE = 2;
inline constexpr std::uint8_t COE_SDO_INITIATE_DOWNLOAD_RESPONSE = 3;

// Bits of the SDO command byte.
inline constexpr std::uint8_t COE_SDO_SIZE_INDICATED = 0x01; // initiate: s
inline constexpr std::uint8_t COE_SDO_EXPEDITED = 0x02;      // initiate: e
inline constexpr std::uint8_t COE_SDO_COMPLETE_ACCESS = 0x10;
inline constexpr std::uint8_t COE_SDO_TOGGLE = 0x10;       // segments: t
inline constexpr std::uint8_t COE_SDO_LAST_SEGMENT = 0x01; // segments: c
inline constexpr std::uint8_t COE_SDO_SPECIFIER_MASK = 0xE0;

// SDO information OpCodes (bits 0-6) and Incomplete (bit 7).
inline constexpr std::uint8_t COE_INFO_OD_LIST_REQUEST = 1;
inline constexpr std::uint8_t COE_INFO_OBJECT_DESCRIPTION_REQUEST = 3;
inline constexpr std::uint8_t COE_INFO_ENTRY_DESCRIPTION_REQUEST = 5;
inline constexpr std::uint8_t COE_INFO_ERROR_REQUEST = 7;
inline constexpr std::uint8_t COE_INFO_OPCODE_MASK = 0x7F;
inline constexpr std::uint8_t COE_INFO_INCOMPLETE = 0x80;

constexpr std::uint8_t coe_service(const std::uint8_t* coe)
{
    return static_cast<std::uint8_t>(load_u16(coe) >> 12);
}
constexpr void coe_set_service(std::uint8_t* coe, std::uint8_t service)
{
    store_u16(coe, static_cast<std::uint16_t>((load_u16(coe) & 0x0FFFu) | (service & 0x0Fu) << 12));
}
constexpr std::uint8_t coe_sdo_specifier(std::uint8_t command)
{
    return static_cast<std::uint8_t>(command >> 5);
}
constexpr std::uint8_t coe_sdo_with_specifier(std::uint8_t command, std::uint8_t specifier)
{
    return static_cast<std::uint8_t>((command & 0x1Fu) | (specifier & 0x07u) << 5);
}
// Initiate: n, the unused bytes of the four data bytes (bits 2-3).
constexpr std::uint8_t coe_sdo_initiate_unused(std::uint8_t command)
{
    return static_cast<std::uint8_t>((command >> 2) & 0x03);
}
// Segments: n, the unused bytes of seven data bytes (bits 1-3).
constexpr std::uint8_t coe_sdo_segment_unused(std::uint8_t command)
{
    return static_cast<std::uint8_t>((command >> 1) & 0x07);
}
constexpr std::uint8_t coe_sdo_toggle(std::uint8_t command)
{
    return static_cast<std::uint8_t>((command >> 4) & 0x01);
}
constexpr std::uint16_t coe_sdo_index(const std::uint8_t* coe)
{
    return load_u16(coe + COE_SDO_INDEX_OFFSET);
}
constexpr std::uint8_t coe_sdo_subindex(const std::uint8_t* coe)
{
    return coe[COE_SDO_SUBINDEX_OFFSET];
}
constexpr std::uint8_t coe_info_opcode(const std::uint8_t* coe)
{
    return static_cast<std::uint8_t>(coe[COE_INFO_OPCODE_OFFSET] & COE_INFO_OPCODE_MASK);
}
constexpr bool coe_info_incomplete(const std::uint8_t* coe)
{
    return (coe[COE_INFO_OPCODE_OFFSET] & COE_INFO_INCOMPLETE) != 0;
}
// The fragments that follow this one of an SDO-information answer.
constexpr std::uint16_t coe_info_fragments_left(const std::uint8_t* coe)
{
    return load_u16(coe + COE_INFO_FRAGMENTS_OFFSET);
}

} // namespace tarn::base
