/* Synchronous accesses to a list of slaves: the same access on every slave of the list, the call
 * returning once every slave has answered. Pure C.
 *
 * A list holds count positions (0 = the first slave) or station addresses; the buffer holds
 * count * length bytes, the slave at list index i owning the bytes from i * length. A position
 * 0xFFFF is skipped: nothing is sent for it and its bytes stay as they were. Result: the first
 * slave's error in list order other than 0x801A, else 0x801A when some slave did not answer
 * (working counter 0), else 0; check it before using a slave's bytes. 0x8008 when the master is
 * not connected; 0x8004 on the polled platform, where the application's own thread runs the
 * master's work and could not wait. Every function answers 0x8044 while the library is not
 * started and 0x8047 for a handle that names no master. */
#ifndef TARN_SEGMENTSCANNER_H
#define TARN_SEGMENTSCANNER_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#endif /* TARN_SEGMENTSCANNER_H */
