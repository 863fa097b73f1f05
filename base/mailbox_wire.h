// The mailbox packet as it crosses the SyncManager mailboxes (ETG.1000.6, mailbox header): a
// 6-byte header of Length, Address, Channel and Priority, Type and Counter, then Length bytes of
// the protocol's data; and the mailbox error reply (Type 0) with its Detail codes. The master's
// mailbox transport lays its packets out with it.
//
// Header only and free of logic beyond reading and writing single fields, so that every layer may
// use it; every multi-byte field goes through byteorder.h.
#pragma once

#include "base/byteorder.h"

#include <cstddef>
#include <cstdint>

namespace tarn::base {

inline constexpr std::size_t MAILBOX_HEADER_SIZE = 6;
// The largest packet that one datagram of the system carries (1500 bytes of frame less the
// EtherCAT header, one datagram header and its working counter).
inline constexpr std::size_t MAILBOX_PACKET_LIMIT = 1486;

// Offsets inside the header.
inline constexpr std::size_t MAILBOX_LENGTH_OFFSET = 0;  // Length, data bytes after the header
inline constexpr std::size_t MAILBOX_ADDRESS_OFFSET = 2; // Address, a station address
inline constexpr std::size_t MAILBOX_CHANNEL_OFFSET = 4; // Channel (bits 0-5), Priority (6-7)
inline constexpr std::size_t MAILBOX_TYPE_OFFSET = 5;    // Type (bits 0-3), Cnt (4-6), reserved (7)

// The mailbox types (Type).
inline constexpr std::uint8_t MAILBOX_TYPE_ERROR = 0;
inline constexpr std::uint8_t MAILBOX_TYPE_AOE = 1;
inline constexpr std::uint8_t MAILBOX_TYPE_EOE = 2;
inline constexpr std::uint8_t MAILBOX_TYPE_COE = 3;
inline constexpr std::uint8_t MAILBOX_TYPE_FOE = 4;
inline constexpr std::uint8_t MAILBOX_TYPE_SOE = 5;
inline constexpr std::uint8_t MAILBOX_TYPE_VOE = 15;

constexpr std::uint16_t mailbox_length(const std::uint8_t* header)
{
    return load_u16(header + MAILBOX_LENGTH_OFFSET);
}
constexpr void mailbox_set_length(std::uint8_t* header, std::uint16_t length)
{
    store_u16(header + MAILBOX_LENGTH_OFFSET, length);
}
constexpr std::uint16_t mailbox_address(const std::uint8_t* header)
{
    return load_u16(header + MAILBOX_ADDRESS_OFFSET);
}
constexpr void mailbox_set_address(std::uint8_t* header, std::uint16_t address)
{
    store_u16(header + MAILBOX_ADDRESS_OFFSET, address);
}
constexpr std::uint8_t mailbox_channel(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(header[MAILBOX_CHANNEL_OFFSET] & 0x3F);
}
constexpr void mailbox_set_channel(std::uint8_t* header, std::uint8_t channel)
{
    header[MAILBOX_CHANNEL_OFFSET] =
        static_cast<std::uint8_t>((header[MAILBOX_CHANNEL_OFFSET] & 0xC0) | (channel & 0x3F));
}
constexpr std::uint8_t mailbox_priority(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(header[MAILBOX_CHANNEL_OFFSET] >> 6);
}
constexpr void mailbox_set_priority(std::uint8_t* header, std::uint8_t priority)
{
    header[MAILBOX_CHANNEL_OFFSET] =
        static_cast<std::uint8_t>((header[MAILBOX_CHANNEL_OFFSET] & 0x3F) | (priority & 0x03) << 6);
}
constexpr std::uint8_t mailbox_type(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(header[MAILBOX_TYPE_OFFSET] & 0x0F);
}
constexpr void mailbox_set_type(std::uint8_t* header, std::uint8_t type)
{
    header[MAILBOX_TYPE_OFFSET] =
        static_cast<std::uint8_t>((header[MAILBOX_TYPE_OFFSET] & 0xF0) | (type & 0x0F));
}
// Cnt, the service counter: 1 to 7, 0 while none is kept.
constexpr std::uint8_t mailbox_counter(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>((header[MAILBOX_TYPE_OFFSET] >> 4) & 0x07);
}
// Sets Cnt and leaves Type and the reserved bit 7 as they are.
constexpr void mailbox_set_counter(std::uint8_t* header, std::uint8_t counter)
{
    header[MAILBOX_TYPE_OFFSET] =
        static_cast<std::uint8_t>((header[MAILBOX_TYPE_OFFSET] & 0x8F) | (counter & 0x07) << 4);
}
// The counter that follows: 1, 2, ..., 7, 1 (0, none yet, is followed by 1).
constexpr std::uint8_t mailbox_next_counter(std::uint8_t counter)
{
    return static_cast<std::uint8_t>(counter % 7 + 1);
}

// The mailbox error reply: after the header, Type (1: mailbox error) and Detail, 16 bits each.
inline constexpr std::size_t MAILBOX_ERROR_REPLY_SIZE = MAILBOX_HEADER_SIZE + 4;
inline constexpr std::size_t MAILBOX_ERROR_TYPE_OFFSET = MAILBOX_HEADER_SIZE;
inline constexpr std::size_t MAILBOX_ERROR_DETAIL_OFFSET = MAILBOX_HEADER_SIZE + 2;
inline constexpr std::uint16_t MAILBOX_ERROR_SERVICE = 1;
// Detail codes.
inline constexpr std::uint16_t MAILBOX_ERROR_SYNTAX = 1;
inline constexpr std::uint16_t MAILBOX_ERROR_UNSUPPORTED_PROTOCOL = 2;
inline constexpr std::uint16_t MAILBOX_ERROR_INVALID_CHANNEL = 3;
inline constexpr std::uint16_t MAILBOX_ERROR_SERVICE_NOT_SUPPORTED = 4;
inline constexpr std::uint16_t MAILBOX_ERROR_INVALID_HEADER = 5;
inline constexpr std::uint16_t MAILBOX_ERROR_SIZE_TOO_SHORT = 6;
inline constexpr std::uint16_t MAILBOX_ERROR_NO_MORE_MEMORY = 7;
inline constexpr std::uint16_t MAILBOX_ERROR_INVALID_SIZE = 8;

constexpr std::uint16_t mailbox_error_type(const std::uint8_t* packet)
{
    return load_u16(packet + MAILBOX_ERROR_TYPE_OFFSET);
}
constexpr std::uint16_t mailbox_error_detail(const std::uint8_t* packet)
{
    return load_u16(packet + MAILBOX_ERROR_DETAIL_OFFSET);
}

} // namespace tarn::base
