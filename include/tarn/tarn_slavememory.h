/* Slave memory requests: reads and writes of one slave's ESC memory (registers and process RAM)
 * and the count of the slaves on the bus, each as a request object that carries one EtherCAT
 * datagram. Pure C.
 *
 * Calling order: create a request (by bus position, 0 = the first slave, or by station address;
 * the ESC offset is the register address in the slave's memory); optionally set its time-out,
 * resend limit, requirements and flags; execute it, either with a sync queue of the
 * application's (TarnSyncQueueCreate; TarnSyncQueueWait reports the request's handle when it has
 * completed) or with 0, which returns once the request has completed; read its result
 * (TarnSlaveMemoryRequestGetStatus) and its data (TarnSlaveMemoryRequestGetData); destroy it. The
 * work is done on the master's work executor while the master is connected; at most
 * "slavememory.simult_requests" datagrams are on the way at a time.
 *
 * Requests executed between TarnSlaveMemoryRequestMultipleRequestsStart and
 * ...MultipleRequestsDone form one group: they run strictly in the order they were executed, each
 * datagram sent only once the request before it has finished. Other requests run side by side.
 *
 * Result of a request (TarnSlaveMemoryRequestGetStatus):
 *   7       not completed yet (also before it was executed);
 *   0       done;
 *   0x801A  the datagram came back with working counter 0: no slave at that address took it;
 *   0x8018  its time-out passed before it was sent;
 *   0x8900  the same while the master is the secondary of a redundant pair, which sends nothing;
 *   0x8041  the master was shut down while the request ran;
 *   0x8602..0x8606, 0x8029, 0x8035, 0x8037  the datagram was lost or could not be sent.
 * A failed datagram is sent again while the resend limit and the time-out allow.
 *
 * Every function answers 0x8044 while the library is not started, 0x8047 for a handle of another
 * kind than it expects or one that names nothing, and 0x8015 for a null pointer it needs. */
#ifndef TARN_SLAVEMEMORY_H
#define TARN_SLAVEMEMORY_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request flags (TarnSlaveMemoryRequestSetFlags). With TARN_SLAVEMEMORY_FLAG_EXPIRED the request
 * is given no deadline: the first engine pass that meets it ends it with 0x8018, unsent. */
#define TARN_SLAVEMEMORY_FLAG_EXPIRED 0x4u

/* No time-out (TarnSlaveMemoryRequestSetTimeoutNs); the default is 5 s. */
#define TARN_SLAVEMEMORY_NO_TIMEOUT UINT64_MAX

/* Create a read of length bytes (1 to 1486) from the ESC offset; the request keeps the data.
 * 0x8002 for length 0, 0x8027 above 1486, 0x8001 without memory. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestReadByPositionCreate(TARN_HANDLE master,
                                                                uint16_t position, uint16_t offset,
                                                                uint32_t length,
                                                                TARN_HANDLE* request);
TARN_API TARN_RESULT TarnSlaveMemoryRequestReadByPhysicalAddressCreate(TARN_HANDLE master,
                                                                       uint16_t station_address,
                                                                       uint16_t offset,
                                                                       uint32_t length,
                                                                       TARN_HANDLE* request);

/* Create a write of length bytes (at most 1486) of data to the ESC offset. The data are read when
 * the datagram is built: keep them until the request has completed. 0x8027 above 1486 bytes. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestWriteByPositionCreate(TARN_HANDLE master,
                                                                 uint16_t position, uint16_t offset,
                                                                 uint32_t length, const void* data,
                                                                 TARN_HANDLE* request);
TARN_API TARN_RESULT TarnSlaveMemoryRequestWriteByPhysicalAddressCreate(
    TARN_HANDLE master, uint16_t station_address, uint16_t offset, uint32_t length,
    const void* data, TARN_HANDLE* request);

/* Create a slave count: a broadcast read of 2 bytes at ESC offset 0, whose working counter is the
 * number of slaves that took it (TarnSlaveMemoryRequestGetData gives it). */
TARN_API TARN_RESULT TarnSlaveMemoryRequestScanSlavesCountCreate(TARN_HANDLE master,
                                                                 TARN_HANDLE* request);

/* Time-out in ns, counted from when the master's engine takes the request up; UINT64_MAX: none.
 * 0x803F while the request executes. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestSetTimeoutNs(TARN_HANDLE request, uint64_t timeout);
/* How often a failed datagram is sent at most in all (0 and 1, the default: once). 0x803F while
 * the request executes. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestSetRetries(TARN_HANDLE request, uint32_t retries);
/* requires_master_ready: the datagram waits while cyclic operation starts; send_in_list: it
 * travels in a list of its own whose size is checked against the frame. Both set: 0x8002 and
 * nothing changes. 0x803F while the request executes. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestSetRequires(TARN_HANDLE request,
                                                       uint8_t requires_master_ready,
                                                       uint8_t send_in_list);
/* The TARN_SLAVEMEMORY_FLAG_ bits above. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestSetFlags(TARN_HANDLE request, uint32_t flags);

/* Requests executed between these two calls form one group, handed over at Done. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestMultipleRequestsStart(TARN_HANDLE master);
TARN_API TARN_RESULT TarnSlaveMemoryRequestMultipleRequestsDone(TARN_HANDLE master);

/* Starts the request. queue: a sync queue handle of the application: 7 (pending). queue 0: the
 * call returns once the request has completed (0; its result is then its status); on the polled
 * platform, where the application's own thread runs the master's work, 0x8004 and nothing is
 * started; from a callback of the library (an executor thread) 0x8045. 0x8008 when the master is
 * not connected; 0x803F while the request executes already. A completed request may be executed
 * again. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestExecute(TARN_HANDLE request, TARN_HANDLE queue);

/* The request's result (see above) in *result; 0. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestGetStatus(TARN_HANDLE request, uint32_t* result);

/* Copies at most *length bytes of a read's data into the buffer and writes the count back: 0, or
 * 1 when *length was shorter than the read. A slave count gives its 16-bit count (little-endian)
 * and *length 2; 0x8002 for *length below 2 there. 0x8002 for *length 0; 0x8016 for a write;
 * 0x803F while the request executes. */
TARN_API TARN_RESULT TarnSlaveMemoryRequestGetData(TARN_HANDLE request, void* buffer,
                                                   uint32_t* length);

/* Destroys the request; its handle is invalid afterwards. 0x803F while it executes, and, for a
 * request executed on a queue of the application's, until its completion has been taken from
 * that queue (TarnSyncQueueWait reported it). */
TARN_API TARN_RESULT TarnSlaveMemoryRequestDestroy(TARN_HANDLE request);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SLAVEMEMORY_H */
