// Ethernet over EtherCAT as the mailbox carries it (ETG.1000.6, EoE): the 4-byte EoE header
// behind the mailbox header (frame type and port; last fragment, time appended and time request;
// fragment number, offset or size in 32-byte blocks and frame number), the result word of the
// response frame types, and the Set IP Parameter request's body. The master's EoE engine and the
// simulated slaves' EoE endpoint lay their packets out with it.
//
// Header only, fields alone: every multi-byte value goes through byteorder.h.
#pragma once

#include "base/byteorder.h"

#include <cstddef>
#include <cstdint>

namespace tarn::base {

inline constexpr std::uint32_t EOE_HEADER_SIZE = 4;
// Fragment data are counted in blocks of 32 bytes (offset and size fields).
inline constexpr std::uint32_t EOE_BLOCK_SIZE = 32;
// The time stamp appended behind the data of a last fragment.
inline constexpr std::uint32_t EOE_TIMESTAMP_SIZE = 4;
// The longest Ethernet frame EoE carries (no frame check sequence) and the shortest one.
inline constexpr std::uint32_t EOE_FRAME_MAX = 1514;
inline constexpr std::uint32_t EOE_FRAME_MIN = 12;

// The frame types (byte 0 bits 0-3).
inline constexpr std::uint8_t EOE_TYPE_FRAGMENT = 0;
inline constexpr std::uint8_t EOE_TYPE_TIMESTAMP = 1;
inline constexpr std::uint8_t EOE_TYPE_SET_IP_REQUEST = 2;
inline constexpr std::uint8_t EOE_TYPE_SET_IP_RESPONSE = 3;
inline constexpr std::uint8_t EOE_TYPE_SET_FILTER_REQUEST = 4;
inline constexpr std::uint8_t EOE_TYPE_SET_FILTER_RESPONSE = 5;
inline constexpr std::uint8_t EOE_TYPE_GET_IP_REQUEST = 6;
inline constexpr std::uint8_t EOE_TYPE_GET_IP_RESPONSE = 7;
inline constexpr std::uint8_t EOE_TYPE_GET_FILTER_REQUEST = 8;
inline constexpr std::uint8_t EOE_TYPE_GET_FILTER_RESPONSE = 9;

// Byte 1.
inline constexpr std::uint8_t EOE_LAST_FRAGMENT = 0x01;
inline constexpr std::uint8_t EOE_TIME_APPENDED = 0x02;
inline constexpr std::uint8_t EOE_TIME_REQUEST = 0x04;

// Result codes of the responses.
inline constexpr std::uint16_t EOE_RESULT_SUCCESS = 0x0000;
inline constexpr std::uint16_t EOE_RESULT_UNSPECIFIED = 0x0001;
inline constexpr std::uint16_t EOE_RESULT_UNSUPPORTED_TYPE = 0x0002;
inline constexpr std::uint16_t EOE_RESULT_NO_IP_SUPPORT = 0x0201;
inline constexpr std::uint16_t EOE_RESULT_NO_DHCP = 0x0202;
inline constexpr std::uint16_t EOE_RESULT_NO_FILTER_SUPPORT = 0x0401;

// The Set IP Parameter request's body behind the EoE header: a 32-bit word of which parameters
// follow (bit 0 MAC address, 1 IP address, 2 subnet mask, 3 default gateway, 4 DNS server, 5 DNS
// name), then the MAC address (6), IP address, subnet mask, gateway and DNS server (4 each, in
// network order) and the DNS name (32): 58 bytes.
inline constexpr std::uint32_t EOE_SET_IP_BODY_SIZE = 58;
inline constexpr std::uint32_t EOE_IP_HAS_MAC = 0x01;
inline constexpr std::uint32_t EOE_IP_HAS_ADDRESS = 0x02;
inline constexpr std::uint32_t EOE_IP_HAS_MASK = 0x04;
inline constexpr std::uint32_t EOE_IP_HAS_GATEWAY = 0x08;
inline constexpr std::uint32_t EOE_IP_HAS_DNS = 0x10;
inline constexpr std::uint32_t EOE_IP_HAS_NAME = 0x20;
inline constexpr std::size_t EOE_IP_MAC_OFFSET = 4;
inline constexpr std::size_t EOE_IP_ADDRESS_OFFSET = 10;
inline constexpr std::size_t EOE_IP_MASK_OFFSET = 14;
inline constexpr std::size_t EOE_IP_GATEWAY_OFFSET = 18;
inline constexpr std::size_t EOE_IP_DNS_OFFSET = 22;
inline constexpr std::size_t EOE_IP_NAME_OFFSET = 26;

constexpr std::uint8_t eoe_frame_type(const std::uint8_t* header)
{
    return header[0] & 0x0F;
}
constexpr std::uint8_t eoe_port(const std::uint8_t* header)
{
    return header[0] >> 4;
}
constexpr void eoe_set_type_port(std::uint8_t* header, std::uint8_t type, std::uint8_t port)
{
    header[0] = static_cast<std::uint8_t>((type & 0x0F) | (port & 0x0F) << 4);
}
constexpr std::uint8_t eoe_flags(const std::uint8_t* header)
{
    return header[1];
}
// The fragment word of bytes 2-3: fragment number (bits 0-5), offset or size in blocks (6-11),
// frame number (12-15).
constexpr std::uint8_t eoe_fragment_number(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(load_u16(header + 2) & 0x3F);
}
constexpr std::uint8_t eoe_offset(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(load_u16(header + 2) >> 6 & 0x3F);
}
constexpr std::uint8_t eoe_frame_number(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(load_u16(header + 2) >> 12);
}
constexpr void eoe_set_fragment(std::uint8_t* header, std::uint8_t fragment, std::uint8_t offset,
                                std::uint8_t frame)
{
    store_u16(header + 2, static_cast<std::uint16_t>((fragment & 0x3F) | (offset & 0x3F) << 6 |
                                                     (frame & 0x0F) << 12));
}
// The result word of the response types (3, 5, 7, 9).
constexpr std::uint16_t eoe_result(const std::uint8_t* header)
{
    return load_u16(header + 2);
}
constexpr void eoe_set_result(std::uint8_t* header, std::uint16_t result)
{
    store_u16(header + 2, result);
}
// Blocks of 32 bytes that n data bytes take, rounded up.
constexpr std::uint32_t eoe_blocks(std::uint32_t n)
{
    return (n + EOE_BLOCK_SIZE - 1) / EOE_BLOCK_SIZE;
}

} // namespace tarn::base
