/* Synchronous access to a list of slaves: the same EEPROM (SII) range of every listed slave read,
 * written or its checksum updated in one call that waits until every slave has answered. Pure C.
 *
 * The slaves are given by bus position (0 = the first slave) or by station address, count of
 * them; the data of slave i lie at i x length in the buffer, for reads and writes alike. Offsets
 * and lengths are bytes of the EEPROM (offsets even; write lengths positive and even). Each slave
 * is one EEPROM request of tarn/tarn_eeprom.h with the flags of the library's own modules: a PDI
 * that keeps the EEPROM, and an ESC that reports its EEPROM content corrupt (checksum error or
 * not loaded), fail the slave. All slaves are worked on at once; requests to the same slave in
 * the order given.
 *
 * Result: 0x8008 when the master is not connected (nothing is sent); 0x8001 without memory; the
 * first error among the slaves in list order (the codes of tarn/tarn_eeprom.h: 0x801A for a
 * slave that is not there, 0x8018 for one whose request timed out, ...), else 0. The part of a
 * slave that failed holds what it held before or a partial read. The calls block the calling
 * thread (they must not be called from a callback of the library) with no time-out of their own
 * (each slave's request has its time-out of 5 s); on the polled platform the four list functions answer 0x8004. All
 * answer 0x8044 without library and 0x8047 for a handle that names no master. */
#ifndef TARN_SLAVEACCESS_H
#define TARN_SLAVEACCESS_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads length bytes at the byte offset of every slave given by position into data. 0x8002 for
 * count 0, then 0x8015 for a null list or buffer. */
TARN_API TARN_RESULT TarnReadEEPROMByPosIndex(TARN_HANDLE master, uint16_t count,
                                              const uint16_t* positions, uint16_t offset,
                                              uint16_t length, void* data);
/* The same by station address; 0x8015 for a null list or buffer, then 0x8002 for count 0. */
TARN_API TARN_RESULT TarnReadEEPROMByFixAddress(TARN_HANDLE master, uint16_t count,
                                                const uint16_t* station_addresses,
                                                uint16_t offset, uint16_t length, void* data);
/* Writes length bytes of data (slave i's at i x length) at the byte offset of every slave.
 * 0x8015 for a null list or data, then 0x8002 for count 0; an odd length or 0 fails every
 * slave with 0x8002 and writes nothing. */
TARN_API TARN_RESULT TarnWriteEEPROMByPosIndex(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* positions, uint16_t offset,
                                               uint16_t length, const void* data);
TARN_API TARN_RESULT TarnWriteEEPROMByFixAddress(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* station_addresses,
                                                 uint16_t offset, uint16_t length,
                                                 const void* data);
/* Recalculates and writes the SII checksum (word 7, over bytes 0 to 13) of every slave given by
 * position. 0x8002 for count 0 or a null list. */
TARN_API TARN_RESULT TarnUpdateEEPROMChecksumByPosIndex(TARN_HANDLE master, uint16_t count,
                                                        const uint16_t* positions);
/* The first 128 bytes (words 0 to 63) of the SII of every slave given by position, 128 bytes
 * per slave in content. 0x8015 for a null list or buffer, 0x8002 for count 0. */
TARN_API TARN_RESULT TarnSSGetSIIContentEnumByPosIndex(TARN_HANDLE master, uint16_t count,
                                                       const uint16_t* positions, void* content);

/* ESC memory and registers of a list of slaves: one datagram per slave, all sent together. A
 * position 0xFFFF is skipped: nothing is sent for it and its bytes stay as they were. Result: the
 * first slave's error in list order other than 0x801A, else 0x801A when some slave did not
 * answer (working counter 0), else 0; 0x8008 when the master is not connected; 0x8004 on the
 * polled platform. */
/* Reads length bytes (at most 1486, else 0x8002) of ESC memory from offset on every slave.
 * 0x8002 for count 0, then 0x8015 for a null list or buffer. */
TARN_API TARN_RESULT TarnReadMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                              const uint16_t* positions, uint16_t offset,
                                              uint16_t length, void* buffer);
/* Writes each slave's length bytes of the buffer to its ESC memory at offset. 0x8015 for a null
 * list or buffer, then 0x8002 for count 0. */
TARN_API TARN_RESULT TarnWriteMemoryByPosIndex(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* positions, uint16_t offset,
                                               uint16_t length, const void* buffer);
/* The DL status register 0x0110 (2 bytes per slave), by position or by station address. 0x8002
 * for count 0, then 0x8015 for a null list or buffer. */
TARN_API TARN_RESULT TarnGetDLStatus(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                     void* buffer);
TARN_API TARN_RESULT TarnGetDLStatusByFixAddress(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* addresses, void* buffer);
/* The ESC information registers 0x0000-0x0009 (10 bytes per slave): type, revision, build, FMMU
 * and SyncManager counts, RAM size, port descriptor and features. */
TARN_API TARN_RESULT TarnGetDLInfo(TARN_HANDLE master, uint16_t count, const uint16_t* positions,
                                   void* buffer);
TARN_API TARN_RESULT TarnGetDLInfoByFixAddress(TARN_HANDLE master, uint16_t count,
                                               const uint16_t* addresses, void* buffer);
/* The number of slaves the last bus scan found on every chain of the master; 0x8015 for a null
 * count. Without the topology's variables, 0x8002. */
TARN_API TARN_RESULT TarnSSGetSlaveCount(TARN_HANDLE master, uint16_t* count);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SLAVEACCESS_H */
