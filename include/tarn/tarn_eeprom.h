/* Slave EEPROM (SII) requests: reads and writes of a slave's EEPROM and the update of its SII
 * checksum, each as a request object that runs without blocking the caller. Pure C.
 *
 * Calling order: create a request (by bus position, 0 = the first slave, or by station address);
 * optionally set its time-out and flags; execute it with a sync queue of the application's
 * (TarnSyncQueueCreate); wait on that queue (TarnSyncQueueWait): when the request completes, its
 * handle is the word the wait reports; read its result (TarnSlaveEEPROMRequestGetStatus) and, for
 * a read, its data (TarnSlaveEEPROMRequestGetData); destroy it. With queue 0 the request gets a
 * queue of its own that nobody runs: poll TarnSlaveEEPROMRequestGetStatus until it is no longer
 * 7. Every function answers at once; the work is done on the master's work executor while the
 * master is connected. Requests to the same slave run in the order they were executed, requests
 * to other slaves side by side.
 *
 * Offsets and lengths are bytes of the EEPROM; offsets are even (the slave is sent the word
 * address offset / 2). A read delivers length bytes; a write writes length bytes, a positive
 * even number, taken from the caller's memory while the request runs (keep it until it has
 * completed).
 *
 * Result of a request (TarnSlaveEEPROMRequestGetStatus):
 *   7       not completed yet (also before it was executed);
 *   0       done;
 *   0x000B  done, past an error the request's flags said to ignore (see the flags);
 *   0x8018  its time-out passed, or the slave's ESC stayed busy longer than the engine waits
 *           at one step (250 waits of 1 ms to 2 ms each; this bound, and the same one for
 *           acknowledge errors and the PDI, holds also with no time-out);
 *   0x8031  read: the ESC reported an EEPROM error or read back another address;
 *   0x8039  write or checksum update: the same;
 *   0x803E  the slave's PDI kept the EEPROM (without TARN_EEPROM_IGNORE_PDI);
 *   0x801A  a datagram got working counter 0 after its resends (no such slave);
 *   0x8602..0x8606, 0x8029  a datagram was lost after its resends;
 *   0x8900  the master is the secondary of a redundant pair;
 *   0x8041  the master was shut down while the request ran.
 *
 * Flags (TarnSlaveEEPROMRequestSetFlags). What a request starts with:
 *   reads:                    TARN_EEPROM_IGNORE_PDI;
 *   writes, checksum updates: TARN_EEPROM_IGNORE_PDI | TARN_EEPROM_IGNORE_CHECKSUM |
 *                             TARN_EEPROM_IGNORE_LOADING.
 * So a read of a slave whose ESC reports its EEPROM content corrupt (0x0502 bit 11, checksum of
 * the configuration area wrong, or bit 12, not loaded) ends with 0x8031, not with a success code,
 * and its data must not be used; set TARN_EEPROM_IGNORE_CHECKSUM and TARN_EEPROM_IGNORE_LOADING to
 * read such an EEPROM anyway: the request then ends with 0x000B. A write or checksum update of
 * such a slave (what repairs it) goes on and ends with 0x000B.
 *
 * Every function answers 0x8044 while the library is not started, 0x8047 for a handle of another
 * kind than it expects (a master handle where a request is expected, or the other way round) or
 * one that names nothing, and 0x8015 for a null pointer it needs. */
#ifndef TARN_EEPROM_H
#define TARN_EEPROM_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request flags. */
#define TARN_EEPROM_IGNORE_PDI 0x1u      /* go on (without taking it) when the PDI keeps it */
#define TARN_EEPROM_IGNORE_CHECKSUM 0x2u /* the ESC's checksum error is a warning (0x000B) */
#define TARN_EEPROM_IGNORE_LOADING 0x4u  /* the ESC's loading error is a warning (0x000B) */
#define TARN_EEPROM_SECONDARY_FAILS 0x8u /* 0x8900 at once on a secondary master, not waiting */

/* No time-out (TarnSlaveEEPROMRequestSetTimeoutNs); the default is 5 s. */
#define TARN_EEPROM_NO_TIMEOUT UINT64_MAX

/* Create a read of length bytes from the byte offset; the request keeps the data. 0x8001
 * without memory; 0x8002 for an odd offset (nothing is created). */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestReadByPositionCreate(TARN_HANDLE master,
                                                                uint16_t position,
                                                                uint32_t offset, uint32_t length,
                                                                TARN_HANDLE* request);
TARN_API TARN_RESULT TarnSlaveEEPROMRequestReadByPhysicalAddressCreate(TARN_HANDLE master,
                                                                       uint16_t station_address,
                                                                       uint32_t offset,
                                                                       uint32_t length,
                                                                       TARN_HANDLE* request);

/* Create a write of length bytes of data to the byte offset. 0x8002 for a length of 0, an odd
 * length or an odd offset (nothing is created). */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestWriteByPositionCreate(TARN_HANDLE master,
                                                                 uint16_t position,
                                                                 uint32_t offset, uint32_t length,
                                                                 const void* data,
                                                                 TARN_HANDLE* request);
TARN_API TARN_RESULT TarnSlaveEEPROMRequestWriteByPhysicalAddress(TARN_HANDLE master,
                                                                  uint16_t station_address,
                                                                  uint32_t offset, uint32_t length,
                                                                  const void* data,
                                                                  TARN_HANDLE* request);

/* Create a checksum update: reads words 0 to 6 and writes their SII checksum (CRC-8, polynomial
 * 0x07, initial 0xFF) as word 7, the checksum in the low byte and 0 in the high byte. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(TARN_HANDLE master,
                                                                     uint16_t position,
                                                                     TARN_HANDLE* request);
TARN_API TARN_RESULT TarnSlaveEEPROMRequestUpdateCRCByPhysicalAddress(TARN_HANDLE master,
                                                                      uint16_t station_address,
                                                                      TARN_HANDLE* request);

/* Time-out in ns, counted from when the master's engine takes the request up; UINT64_MAX: none.
 * Flags: the TARN_EEPROM_ bits above. Both 0x803F while the request executes. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestSetTimeoutNs(TARN_HANDLE request, uint64_t timeout);
TARN_API TARN_RESULT TarnSlaveEEPROMRequestSetFlags(TARN_HANDLE request, uint32_t flags);

/* Requests executed between these two calls reach the engine together, at Done. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestMultipleRequestsStart(TARN_HANDLE master);
TARN_API TARN_RESULT TarnSlaveEEPROMRequestMultipleRequestsDone(TARN_HANDLE master);

/* Starts the request: 7 (pending). queue: a sync queue handle of the application, or 0. 0x8008
 * when the master is not connected (nothing is started); 0x803F while it executes already. A
 * request that has completed may be executed again. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestExecute(TARN_HANDLE request, TARN_HANDLE queue);

/* The request's result (see above) in *result; 0. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestGetStatus(TARN_HANDLE request, uint32_t* result);

/* Copies at most *length bytes of a read's data into the buffer and writes the count back. 0x8002
 * for *length 0; 0x8016 for a request that is not a read; 0x803F while it executes. */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestGetData(TARN_HANDLE request, void* buffer,
                                                   uint32_t* length);

/* Destroys the request; its handle is invalid afterwards. 0x803F while it executes, and, for a
 * request executed on a queue of the application's, until its completion has been taken from
 * that queue (TarnSyncQueueWait reported it). */
TARN_API TARN_RESULT TarnSlaveEEPROMRequestDestroy(TARN_HANDLE request);

#ifdef __cplusplus
}
#endif

#endif /* TARN_EEPROM_H */
