// The EtherCAT frame as it crosses the wire (ETG.1000.4): the Ethernet header with EtherType
// 0x88A4 and the EtherCAT header, then datagrams of a 10-byte header, data and a working counter,
// one after another. The one description of these formats for the whole tree: the master lays
// its frames out with it, the packet driver and the simulated segment read and answer them.
//
// Header only and free of logic beyond reading and writing single fields, so that every layer may
// use it; every multi-byte field goes through byteorder.h.
#pragma once

#include "base/byteorder.h"

#include <cstddef>
#include <cstdint>

namespace tarn::base {

inline constexpr std::uint16_t ETHERTYPE_ETHERCAT = 0x88A4;
inline constexpr std::size_t ETHERNET_HEADER_SIZE = 14; // destination, source, EtherType
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;    // Ethernet header and EtherCAT header
inline constexpr std::size_t DATAGRAM_HEADER_SIZE = 10; // Cmd, Idx, Address, Len, IRQ
inline constexpr std::size_t WORKING_COUNTER_SIZE = 2;
inline constexpr std::size_t DATAGRAM_OVERHEAD = DATAGRAM_HEADER_SIZE + WORKING_COUNTER_SIZE;

// EtherCAT header: Length (bits 0-10), reserved (bit 11), Type (bits 12-15); type 1 carries
// datagrams.
inline constexpr std::uint16_t ECAT_HEADER_LENGTH_MASK = 0x07FF;
inline constexpr std::uint16_t ECAT_TYPE_DATAGRAMS = 1;
inline constexpr unsigned ECAT_HEADER_TYPE_SHIFT = 12;

// Offsets inside a datagram header.
inline constexpr std::size_t DATAGRAM_CMD_OFFSET = 0;
inline constexpr std::size_t DATAGRAM_INDEX_OFFSET = 1;
inline constexpr std::size_t DATAGRAM_ADDRESS_OFFSET = 2; // ADP (2 bytes), ADO (2 bytes)
inline constexpr std::size_t DATAGRAM_LENGTH_OFFSET = 6;  // Len, C, M
inline constexpr std::size_t DATAGRAM_IRQ_OFFSET = 8;

// The length word of a datagram: Len (bits 0-10), reserved (11-13), C circulating (14), M more
// datagrams follow (15).
inline constexpr std::uint16_t DATAGRAM_LENGTH_MASK = 0x07FF;
inline constexpr std::uint16_t DATAGRAM_CIRCULATING = 0x4000;
inline constexpr std::uint16_t DATAGRAM_MORE_FOLLOWS = 0x8000;

// The largest data of one datagram: the Len field's reach within a 1514-byte frame less the frame
// header and one datagram's overhead.
inline constexpr std::size_t DATAGRAM_MAX_DATA = 1486;

// Command byte of a datagram (Cmd).
enum Command : std::uint8_t {
    NOP = 0,
    APRD = 1,
    APWR = 2,
    APRW = 3,
    FPRD = 4,
    FPWR = 5,
    FPRW = 6,
    BRD = 7,
    BWR = 8,
    BRW = 9,
    LRD = 10,
    LWR = 11,
    LRW = 12,
    ARMW = 13,
    FRMW = 14,
};

// Writes the 16-byte frame header as the master sends it: broadcast destination, a source of six
// zero bytes (the driver's adapter is the sender), EtherType high byte first, then the EtherCAT
// header with the datagrams' length and type 1.
constexpr void write_frame_header(std::uint8_t* frame, std::uint16_t datagrams_length)
{
    for (std::size_t i = 0; i < 6; ++i) {
        frame[i] = 0xFF;
        frame[6 + i] = 0x00;
    }
    frame[12] = static_cast<std::uint8_t>(ETHERTYPE_ETHERCAT >> 8);
    frame[13] = static_cast<std::uint8_t>(ETHERTYPE_ETHERCAT & 0xFF);
    store_u16(frame + ETHERNET_HEADER_SIZE,
              static_cast<std::uint16_t>((datagrams_length & ECAT_HEADER_LENGTH_MASK) |
                                         ECAT_TYPE_DATAGRAMS << ECAT_HEADER_TYPE_SHIFT));
}

// True for a frame that carries EtherCAT datagrams: long enough for the frame header, EtherType
// 0x88A4 (high byte first) and EtherCAT type 1.
constexpr bool is_ethercat_frame(const std::uint8_t* frame, std::size_t length)
{
    return length >= FRAME_HEADER_SIZE &&
           (static_cast<unsigned>(frame[12]) << 8 | frame[13]) == ETHERTYPE_ETHERCAT &&
           (frame[15] >> 4) == ECAT_TYPE_DATAGRAMS;
}

// Writes a datagram header: Cmd, the 32-bit address (ADP low half, ADO high half, or a logical
// address), Len with M when another datagram follows, IRQ 0. The index byte is left as it is:
// whoever sends the frame numbers it.
constexpr void write_datagram_header(std::uint8_t* datagram, std::uint8_t command,
                                     std::uint32_t address, std::uint16_t data_length,
                                     bool more_follows)
{
    datagram[DATAGRAM_CMD_OFFSET] = command;
    store_u32(datagram + DATAGRAM_ADDRESS_OFFSET, address);
    store_u16(datagram + DATAGRAM_LENGTH_OFFSET,
              static_cast<std::uint16_t>((data_length & DATAGRAM_LENGTH_MASK) |
                                         (more_follows ? DATAGRAM_MORE_FOLLOWS : 0)));
    store_u16(datagram + DATAGRAM_IRQ_OFFSET, 0);
}

// One datagram found in a received frame.
struct DatagramSpan {
    std::size_t offset;      // of its header, from the start of the frame
    std::size_t data_length; // Len
    bool more_follows;       // M
};

// Reads the datagram whose header starts at `offset` of a frame of `length` bytes. False when the
// rest of the frame cannot hold the header, the data and the working counter that Len announces:
// a truncated datagram, where reading stops. The next datagram, when `more_follows`, starts at
// offset + DATAGRAM_OVERHEAD + data_length.
constexpr bool read_datagram(const std::uint8_t* frame, std::size_t length, std::size_t offset,
                             DatagramSpan* span)
{
    if (offset > length || length - offset < DATAGRAM_OVERHEAD) {
        return false;
    }
    const std::uint16_t field = load_u16(frame + offset + DATAGRAM_LENGTH_OFFSET);
    const std::size_t data_length = field & DATAGRAM_LENGTH_MASK;
    if (length - offset - DATAGRAM_OVERHEAD < data_length) {
        return false;
    }
    *span = DatagramSpan{offset, data_length, (field & DATAGRAM_MORE_FOLLOWS) != 0};
    return true;
}

} // namespace tarn::base
