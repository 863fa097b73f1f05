// The exports of the segment scanner's EEPROM and memory services (tarn/tarn_slaveaccess.h): thin shells
// over them in the master's environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/segmentscanner/segmentscanner_services.h"
#include "tarn/tarn_slaveaccess.h"

namespace {

// Turns each exported call into one service call on the environment behind a master handle and
// hands back the service's result. The shells check nothing themselves: null pointers and zero
// counts are answered by the services. The EEPROM exports call handle_call directly and cast their
// void pointers to the byte pointers those services take, while the rest go through on_master.
// There the type_identity_t lets only the service decide the argument types, so the caller's
// arguments convert to them instead of conflicting in deduction.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

// data must hold count * length bytes, in list order: 3 slaves with length 16 need 48, and the
// last one's bytes start at 32.
TARN_API TARN_RESULT TarnReadEEPROMByPosIndex(TARN_HANDLE master, uint16_t count,
                                              const uint16_t* positions, uint16_t offset,
                                              uint16_t length, void* data)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION, count, positions, offset,
                       length, static_cast<std::uint8_t*>(data));
}

TARN_API TARN_RESULT TarnReadEEPROMByFixAddress(TARN_HANDLE master, uint16_t count,
                                                const uint16_t* station_addresses,
                                                uint16_t offset, uint16_t length, void* data)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_READ_EEPROM_BY_FIXED_ADDRESS, count, station_addresses,
                       offset, length, static_cast<std::uint8_t*>(data));
}

// Each slave is written from its own slice of data, so sending the same bytes to several slaves
// means repeating them for each.
TARN_API TARN_RESULT TarnWriteEEPROMByPosIndex(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* positions, uint16_t offset,
                                               uint16_t length, const void* data)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_POSITION, count, positions, offset,
                       length, static_cast<const std::uint8_t*>(data));
}

TARN_API TARN_RESULT TarnWriteEEPROMByFixAddress(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* station_addresses,
                                                 uint16_t offset, uint16_t length,
                                                 const void* data)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_FIXED_ADDRESS, count, station_addresses,
                       offset, length, static_cast<const std::uint8_t*>(data));
}

TARN_API TARN_RESULT TarnUpdateEEPROMChecksumByPosIndex(TARN_HANDLE master, uint16_t count,
                                                        const uint16_t* positions)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_UPDATE_EEPROM_CHECKSUM, count, positions);
}

// The length is fixed at 128 bytes per slave from offset 0, so content must hold count * 128
// bytes.
TARN_API TARN_RESULT TarnSSGetSIIContentEnumByPosIndex(TARN_HANDLE master, uint16_t count,
                                                       const uint16_t* positions, void* content)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_GET_SII_CONTENT, count, positions,
                       static_cast<std::uint8_t*>(content));
}

// Positions are sent negated, so position 3 goes out as 0xFFFD; an entry of 0xFFFF is skipped. A
// slave that does not answer leaves its slice of buffer unchanged, and a length above 1486 is
// refused for each slave addressed.
TARN_API TARN_RESULT TarnReadMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                              const uint16_t* positions, uint16_t offset,
                                              uint16_t length, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_READ_MEMORY_BY_POSITION, count, positions, offset,
                     length, buffer);
}

TARN_API TARN_RESULT TarnWriteMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* positions, uint16_t offset,
                                               uint16_t length, const void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_WRITE_MEMORY_BY_POSITION, count, positions, offset,
                     length, buffer);
}

// Reads 2 bytes per slave from register 0x0110, so 5 slaves need a buffer of 10 bytes.
TARN_API TARN_RESULT TarnGetDLStatus(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                     void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_STATUS, count, positions, buffer);
}

// The addresses are sent as given; the skipping of 0xFFFF applies only to lists of positions.
TARN_API TARN_RESULT TarnGetDLStatusByFixAddress(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* addresses, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_STATUS_BY_FIXED_ADDRESS, count, addresses,
                     buffer);
}

// Reads 10 bytes per slave from register 0x0000, so 5 slaves need 50 bytes.
TARN_API TARN_RESULT TarnGetDLInfo(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                   void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_INFO, count, positions, buffer);
}

TARN_API TARN_RESULT TarnGetDLInfoByFixAddress(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* addresses, void* buffer)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_DL_INFO_BY_FIXED_ADDRESS, count, addresses,
                     buffer);
}

// The count is the sum over all channels, cut to 16 bits. It is set to 0 once the master's status
// is fresh, so a later failure leaves 0, while an earlier one leaves the caller's value. When the
// count has been read, the return value is the topology's scan result, so it can report an error
// although count is filled in.
TARN_API TARN_RESULT TarnSSGetSlaveCount(TARN_HANDLE master, uint16_t* count)
{
    return on_master(master, SVC_SEGMENTSCANNER_GET_SLAVE_COUNT, count);
}

} // extern "C"
