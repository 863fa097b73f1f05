// The EtherCAT frame as it crosses the wire: its EtherType, the sizes of its headers and the
// datagram commands. Header only, so that tests outside the segment can build frames with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::sim {

inline constexpr std::uint16_t ETHERTYPE_ETHERCAT = 0x88A4;
inline constexpr std::size_t FRAME_HEADER_SIZE = 16; // Ethernet header and EtherCAT header
inline constexpr std::size_t DATAGRAM_OVERHEAD = 12; // datagram header and working counter

// Command byte of a datagram.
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

} // namespace tarn::sim
