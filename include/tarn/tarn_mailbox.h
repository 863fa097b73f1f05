/* Mailbox requests and mailbox channels: raw mailbox conversations with a slave. Pure C.
 *
 * A mailbox request (handle) comes from a protocol's request-create function, made on a sync
 * queue of the application's (TarnSyncQueueCreate). Write its outgoing data with
 * TarnMailboxRequestWrite (none for a request that carries all in its packet, the last chunk
 * marked by bit 0 of last_chunk): the first write starts it and every function answers at once
 * (7 while the send is under way). Run the queue with TarnSyncQueueWait: the request reports
 * there when there is room for more data, when the first answer data came and when it ended.
 * TarnMailboxRequestGetStatus then gives the status flags (below) and a state: 9 more to come,
 * 0 the answer is complete and read, or the error that ended the request. Read the answer with
 * TarnMailboxRequestRead (9 while more may follow, 0 when it is complete and read), or, after an
 * ERR answer (flag 0x40, state 0x8621), its error data with TarnMailboxRequestReadErrorData.
 * Destroy it once it has finished (0x803F before); TarnMailboxRequestAbort ends a running request
 * with 0x8041. Channel, priority and time-out are set before the first write (0x803F after).
 *
 * A mailbox channel (an id, never 0) comes from a protocol's channel-create function and carries
 * one operation: TarnMailboxWrite starts it (7 while it runs); TarnMailboxWait blocks until that
 * channel's operation (channel given) or any channel's (*channel == 0, the channel is written
 * back) has completed, or the time-out (ms) passes (0x8018), and gives the operation's result;
 * TarnMailboxRead copies the answer (9 while more remains). At most 1000 operations wait to be
 * collected (0x803B). A channel destroyed while its operation runs goes when it completes.
 *
 * A slave is named here by its station address (the ENI's PhysAddr, TarnGetSlaveFixAddress of
 * tarn/tarn_slaves.h gives it for a configuration index), not by its configuration index, which
 * the CoE objects of tarn/tarn_coe.h, the dictionaries of tarn/tarn_coe_od.h and the states of
 * tarn/tarn_states.h take.
 *
 * No function returns a buffer the library owns: every buffer is the caller's. */
#ifndef TARN_MAILBOX_H
#define TARN_MAILBOX_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status flags of TarnMailboxRequestGetStatus. */
#define TARN_MAILBOX_REQUEST_ROOM 0x10u       /* more outgoing data can be written */
#define TARN_MAILBOX_REQUEST_DATA 0x20u       /* answer data are waiting */
#define TARN_MAILBOX_REQUEST_ERROR_DATA 0x40u /* answered with an ERR packet: read its data */
#define TARN_MAILBOX_REQUEST_FINISHED 0x80u   /* the request has ended */

/* Infinite time-out of TarnMailboxRequestSetTimeout. */
#define TARN_MAILBOX_NO_TIMEOUT 0xFFFFFFFFu

TARN_API TARN_RESULT TarnMailboxRequestAbort(TARN_HANDLE request);
TARN_API TARN_RESULT TarnMailboxRequestDestroy(TARN_HANDLE request);
TARN_API TARN_RESULT TarnMailboxRequestGetStatus(TARN_HANDLE request, uint32_t* flags,
                                                 uint32_t* state);
TARN_API TARN_RESULT TarnMailboxRequestRead(TARN_HANDLE request, void* buffer, uint32_t length,
                                            uint32_t* read);
TARN_API TARN_RESULT TarnMailboxRequestReadErrorData(TARN_HANDLE request, void* buffer,
                                                     uint32_t length, uint32_t* read);
/* Channel 0 to 63 (0x8002 otherwise), priority 0 to 3 (0x8002 otherwise). */
TARN_API TARN_RESULT TarnMailboxRequestSetChannel(TARN_HANDLE request, uint8_t channel);
TARN_API TARN_RESULT TarnMailboxRequestSetPriority(TARN_HANDLE request, uint8_t priority);
/* Milliseconds; TARN_MAILBOX_NO_TIMEOUT none, 0 the protocol's default. */
TARN_API TARN_RESULT TarnMailboxRequestSetTimeout(TARN_HANDLE request, uint32_t timeout);
TARN_API TARN_RESULT TarnMailboxRequestWrite(TARN_HANDLE request, const void* data, uint32_t length,
                                             uint32_t last_chunk, uint32_t* taken);

/* A CoE SDO upload of (index, subindex) from the slave at the station address, made on the sync
 * queue of the application's (0x8047 when queue is none; 0x8015 for a null out, checked
 * first); the request then goes as above, its answer the object's data (the slave's abort code
 * as error data, state 0x8621). */
TARN_API TARN_RESULT TarnMailboxCoESDOUploadRequestCreate(TARN_HANDLE master,
                                                          uint16_t station_address, uint16_t index,
                                                          uint8_t subindex, TARN_HANDLE queue,
                                                          TARN_HANDLE* request);
/* The same for a download of size bytes (0x8002 for 0), expedited up to 4 bytes: write exactly
 * size bytes into the request, the last chunk marked. */
TARN_API TARN_RESULT TarnMailboxCoESDODownloadRequestCreate(TARN_HANDLE master,
                                                            uint16_t station_address,
                                                            uint16_t index, uint8_t subindex,
                                                            uint32_t size, TARN_HANDLE queue,
                                                            TARN_HANDLE* request);
/* Makes the SDO request (before its first write) a complete access of its object: 0x8002 unless
 * it is an SDO upload or download request of subindex 0 or 1; 0x8047 for a handle that names no
 * request. */
TARN_API TARN_RESULT TarnMailboxCoESDORequestEnableCompleteAccess(TARN_HANDLE request);
/* A CoE channel of the object (index, subindex, flags as TARN_COE_OBJECT's, tarn/tarn_coe.h);
 * reserved must be null (0x8002), 0x8015 for a null out. TarnMailboxWrite starts its transfer:
 * a download of the bytes written, or, for an upload, a write of no data (0x8015 with data,
 * 0x8002 with a length only); the result comes with TarnMailboxWait and an upload's answer with
 * TarnMailboxRead. One operation per channel. */
TARN_API TARN_RESULT TarnMailboxCoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint16_t index, uint8_t subindex, uint8_t flags,
                                                 const void* reserved, uint32_t* channel);
/* An SoE channel of drive 0 to 7 (0x8002 otherwise): type 0 to 5 (0x8002 otherwise; a read,
 * type 0, needs a data length). */
TARN_API TARN_RESULT TarnMailboxSoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint8_t drive_number, uint8_t type,
                                                 uint8_t element_flags, uint16_t idn,
                                                 uint16_t value, uint32_t data_length,
                                                 const void* reserved, uint32_t* channel);

TARN_API TARN_RESULT TarnMailboxWrite(TARN_HANDLE master, uint32_t channel, const void* data,
                                      uint32_t length, uint32_t* written);
TARN_API TARN_RESULT TarnMailboxWait(TARN_HANDLE master, uint32_t* channel, uint32_t timeout,
                                     TARN_RESULT* result);
TARN_API TARN_RESULT TarnMailboxRead(TARN_HANDLE master, uint32_t channel, void* buffer,
                                     uint32_t length, uint32_t* read);
TARN_API TARN_RESULT TarnMailboxSetTimeout(TARN_HANDLE master, uint32_t channel, uint32_t timeout);
TARN_API TARN_RESULT TarnMailboxDestroy(TARN_HANDLE master, uint32_t channel);

/* The mailbox bridge (the remote gateway's road to a slave's mailbox): one raw CoE mailbox packet
 * per slave at a time, header first. Init sends the packet (length = its header's Length + 6, at
 * most 1486; 0x8002 otherwise) with the priority 0..3 and answers 7; the state then goes 1
 * started, 3 running (get state answers 9), 5 answer ready (0); get data copies the answer packet,
 * its header's Length set (0x8027 when the buffer is too small, *length the answer's size); set
 * state 0 ends the exchange (0x803F, and the request aborted, while it runs). 0x8032 for a slave
 * without CoE. Each call blocks until the master's work executor has done its part. */
TARN_API TARN_RESULT ApiTarnInitSlaveMailBoxBridgeByFixAddr(TARN_HANDLE master,
                                                            uint16_t station_address,
                                                            const void* packet, uint16_t length,
                                                            uint8_t priority);
TARN_API TARN_RESULT ApiTarnGetSlaveMailboxBridgeStateByFixAddr(TARN_HANDLE master,
                                                                uint16_t station_address,
                                                                uint16_t* state);
TARN_API TARN_RESULT ApiTarnSetSlaveMailboxBridgeStateByFixAddr(TARN_HANDLE master,
                                                                uint16_t station_address,
                                                                uint16_t state);
TARN_API TARN_RESULT ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(TARN_HANDLE master,
                                                               uint16_t station_address,
                                                               uint16_t size, void* buffer,
                                                               uint16_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TARN_MAILBOX_H */
