// The exports of the segment scanner's EEPROM services (tarn/tarn_slaveaccess.h): thin shells
// over them in the master's environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/segmentscanner/segmentscanner_services.h"
#include "tarn/tarn_slaveaccess.h"

extern "C" {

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

TARN_API TARN_RESULT TarnSSGetSIIContentEnumByPosIndex(TARN_HANDLE master, uint16_t count,
                                                       const uint16_t* positions, void* content)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SEGMENTSCANNER_GET_SII_CONTENT, count, positions,
                       static_cast<std::uint8_t*>(content));
}

} // extern "C"
