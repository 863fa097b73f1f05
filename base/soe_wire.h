// Servo drive profile over EtherCAT as the mailbox carries it (ETG.1000.6 and IEC 61800-7-304,
// SoE): the 4-byte SoE header (OpCode, InComplete, Error, DriveNo, Elements, IDN or
// FragmentsLeft), the element flags, the error codes a drive answers with and the layout of an
// IDN's attribute. The master's SoE engine lays its packets out with it and the simulated drive
// reads them.
//
// Header only, fields alone: every multi-byte value goes through byteorder.h.
#pragma once

#include "base/byteorder.h"

#include <cstddef>
#include <cstdint>

namespace tarn::base {

// The SoE header: byte 0 OpCode (bits 0-2), InComplete (3), Error (4), DriveNo (5-7); byte 1
// Elements; bytes 2-3 the IDN, or FragmentsLeft in a fragment with InComplete set.
inline constexpr std::uint32_t SOE_HEADER_SIZE = 4;
inline constexpr std::uint32_t SOE_ELEMENTS_OFFSET = 1;
inline constexpr std::uint32_t SOE_IDN_OFFSET = 2;
// An error answer: the header and the 2-byte error code.
inline constexpr std::uint32_t SOE_ERROR_ANSWER_SIZE = 6;
// A notification: the header and the 2-byte data state.
inline constexpr std::uint32_t SOE_NOTIFICATION_SIZE = 6;

// OpCode.
inline constexpr std::uint8_t SOE_OPCODE_READ_REQUEST = 1;
inline constexpr std::uint8_t SOE_OPCODE_READ_RESPONSE = 2;
inline constexpr std::uint8_t SOE_OPCODE_WRITE_REQUEST = 3;
inline constexpr std::uint8_t SOE_OPCODE_WRITE_RESPONSE = 4;
inline constexpr std::uint8_t SOE_OPCODE_NOTIFICATION = 5;
inline constexpr std::uint8_t SOE_OPCODE_SLAVE_INFO = 6;

inline constexpr std::uint8_t SOE_OPCODE_MASK = 0x07;
inline constexpr std::uint8_t SOE_INCOMPLETE = 0x08;
inline constexpr std::uint8_t SOE_ERROR = 0x10;
inline constexpr std::uint32_t SOE_DRIVE_SHIFT = 5;
inline constexpr std::uint8_t SOE_DRIVE_MAX = 7;

// Elements: which parts of an IDN a request addresses.
inline constexpr std::uint8_t SOE_ELEMENT_DATA_STATE = 0x01;
inline constexpr std::uint8_t SOE_ELEMENT_NAME = 0x02;
inline constexpr std::uint8_t SOE_ELEMENT_ATTRIBUTE = 0x04;
inline constexpr std::uint8_t SOE_ELEMENT_UNIT = 0x08;
inline constexpr std::uint8_t SOE_ELEMENT_MINIMUM = 0x10;
inline constexpr std::uint8_t SOE_ELEMENT_MAXIMUM = 0x20;
inline constexpr std::uint8_t SOE_ELEMENT_VALUE = 0x40;
inline constexpr std::uint8_t SOE_ELEMENT_DEFAULT = 0x80;

// The IDN: bit 15 S (0, standard) or P (1, product-specific), bits 12-14 the parameter set,
// bits 0-11 the data block number.
inline constexpr std::uint16_t SOE_IDN_PRODUCT = 0x8000;

// Error codes of an error answer.
inline constexpr std::uint16_t SOE_ERROR_NO_IDN = 0x1001;
inline constexpr std::uint16_t SOE_ERROR_NO_NAME = 0x2001;
inline constexpr std::uint16_t SOE_ERROR_NAME_READ_ONLY = 0x2004;
inline constexpr std::uint16_t SOE_ERROR_ATTRIBUTE_READ_ONLY = 0x3004;
inline constexpr std::uint16_t SOE_ERROR_NO_UNIT = 0x4001;
inline constexpr std::uint16_t SOE_ERROR_UNIT_READ_ONLY = 0x4004;
inline constexpr std::uint16_t SOE_ERROR_NO_MINIMUM = 0x5001;
inline constexpr std::uint16_t SOE_ERROR_MINIMUM_READ_ONLY = 0x5004;
inline constexpr std::uint16_t SOE_ERROR_NO_MAXIMUM = 0x6001;
inline constexpr std::uint16_t SOE_ERROR_MAXIMUM_READ_ONLY = 0x6004;
inline constexpr std::uint16_t SOE_ERROR_DATA_TOO_SHORT = 0x7002;
inline constexpr std::uint16_t SOE_ERROR_DATA_TOO_LONG = 0x7003;
inline constexpr std::uint16_t SOE_ERROR_DATA_READ_ONLY = 0x7004;
inline constexpr std::uint16_t SOE_ERROR_DATA_WRITE_PROTECTED = 0x7005;
inline constexpr std::uint16_t SOE_ERROR_DATA_BELOW_MINIMUM = 0x7006;
inline constexpr std::uint16_t SOE_ERROR_DATA_ABOVE_MAXIMUM = 0x7007;
inline constexpr std::uint16_t SOE_ERROR_INVALID_DATA = 0x7008;
inline constexpr std::uint16_t SOE_ERROR_NO_DEFAULT = 0x8001;
inline constexpr std::uint16_t SOE_ERROR_DEFAULT_READ_ONLY = 0x8004;
inline constexpr std::uint16_t SOE_ERROR_INVALID_DRIVE = 0x800A;
inline constexpr std::uint16_t SOE_ERROR_GENERAL = 0x800B;
inline constexpr std::uint16_t SOE_ERROR_NO_ELEMENT = 0x800C;

// The attribute (element 3): bits 16-18 the data length (1 two bytes, 2 four, 3 eight, 4 to 7
// a variable-length list of 1-, 2-, 4- or 8-byte items), bit 19 a procedure command, bits 28-29
// write protected in CP2, CP3 and CP4.
inline constexpr std::uint32_t SOE_ATTRIBUTE_LENGTH_SHIFT = 16;
inline constexpr std::uint32_t SOE_ATTRIBUTE_LENGTH_MASK = 0x7;
inline constexpr std::uint32_t SOE_ATTRIBUTE_LENGTH_2 = 1;
inline constexpr std::uint32_t SOE_ATTRIBUTE_LENGTH_4 = 2;
inline constexpr std::uint32_t SOE_ATTRIBUTE_LENGTH_8 = 3;
inline constexpr std::uint32_t SOE_ATTRIBUTE_LIST_1 = 4;
inline constexpr std::uint32_t SOE_ATTRIBUTE_COMMAND = 0x00080000;
// A variable-length value: the current length and the maximum length in bytes, then the items.
inline constexpr std::uint32_t SOE_LIST_HEADER_SIZE = 4;

constexpr std::uint8_t soe_opcode(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(header[0] & SOE_OPCODE_MASK);
}
constexpr bool soe_incomplete(const std::uint8_t* header)
{
    return (header[0] & SOE_INCOMPLETE) != 0;
}
constexpr bool soe_error(const std::uint8_t* header)
{
    return (header[0] & SOE_ERROR) != 0;
}
constexpr std::uint8_t soe_drive(const std::uint8_t* header)
{
    return static_cast<std::uint8_t>(header[0] >> SOE_DRIVE_SHIFT);
}
constexpr std::uint8_t soe_elements(const std::uint8_t* header)
{
    return header[SOE_ELEMENTS_OFFSET];
}
// The IDN, or FragmentsLeft while InComplete is set.
constexpr std::uint16_t soe_idn(const std::uint8_t* header)
{
    return load_u16(header + SOE_IDN_OFFSET);
}
// Byte 0 of a header: only the low three bits of the drive number have a place in it.
constexpr std::uint8_t soe_header_byte(std::uint8_t opcode, std::uint8_t drive, bool error = false,
                                       bool incomplete = false)
{
    return static_cast<std::uint8_t>((opcode & SOE_OPCODE_MASK) |
                                     (incomplete ? SOE_INCOMPLETE : 0) | (error ? SOE_ERROR : 0) |
                                     (drive & SOE_DRIVE_MAX) << SOE_DRIVE_SHIFT);
}
constexpr void soe_set_header(std::uint8_t* header, std::uint8_t byte0, std::uint8_t elements,
                              std::uint16_t idn)
{
    header[0] = byte0;
    header[SOE_ELEMENTS_OFFSET] = elements;
    store_u16(header + SOE_IDN_OFFSET, idn);
}

} // namespace tarn::base
