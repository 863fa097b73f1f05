/* Process-image clients and explorers of a master. Pure C.
 *
 * A process-image client works on a private copy (its image) of chosen ranges of the master's
 * process image: the application maps ranges of the inputs area (area flags 4) and the outputs
 * area (8) into it, attaches it, and then reads and writes the mapped values in its image.
 * Nothing reaches the process image, and nothing is read from it, until a delivery runs on the
 * master's real-time thread: a writer client's image (flag 1) is copied into its mapped ranges,
 * a reader client's image (flag 2) is refreshed from them. A delivery starts with
 * TarnPIClientUpdate, for a reader also whenever data reaches a bit it listens to
 * (TarnPIClientListenPI) or the master raises an event one of its filters matches
 * (TarnPIClientAddListenEvent, before the attach). A writer's mapped bits are held against every
 * writer of lower priority: the application's accesses through TarnSetOutputs write at 10, the
 * master's modules at 70.
 *
 * Creation flags: exactly one of 1 (writer) and 2 (reader); 0x10 custom mapping
 * (TarnPIClientMapCustom places every range, inputs and outputs sharing the image from its start);
 * 0x40 a writer whose deliveries end on the real-time thread without a completion. Otherwise the
 * image holds the inputs ranges in image order, then the outputs ranges.
 *
 * Every client has the application's sync queue (TarnSyncQueueCreate): attach, detach and a
 * delivery return 7 while they are under way and finish as tasks of that queue, which the
 * application runs (TarnSyncQueueWait); each reports the client's handle there. The status
 * (TarnPIClientGetStatus) tells what has finished since the last read: 0x2 attached, 0x4
 * detaching, 0x8 detached (a new client), 0x1 attach deferred; the events 0x20 a map completed,
 * 0x40 a map failed (0x80 stays once one succeeded), 0x200 / 0x400 a stop-listen completed /
 * failed (0x100 while one is pending), 0x1000 a delivery completed, 0x80000000 the status changed
 * are cleared by the read, as is the last result it gives.
 *
 * A client holds its pool of delivery buffers (4 by default, TarnPIClientSetPoolSize before the
 * first map): at most that many deliveries are under way at once; one more update answers 0x803F,
 * and a reader's listened or filtered delivery is skipped until the application has run the
 * completions. Results besides the ones named: 0x8044 without a started library, 0x8047 for a
 * handle that names no such object, 0x8015 for a null pointer, 0x8002 for area flags other than 4
 * or 8, 0x8049 for a call the client's state does not allow (a map while attached, an update or
 * a variable while not attached, a destroy while attached). */
#ifndef TARN_PICLIENT_H
#define TARN_PICLIENT_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A detached client of the master on the sync queue (required: 0x8002 without); its handle goes
 * to *client. 0x8002 for bad flags. */
TARN_API TARN_RESULT TarnPIClientCreate(TARN_HANDLE master, uint32_t flags, TARN_HANDLE sync_queue,
                                        TARN_HANDLE* client);
/* Frees a client that is neither attached nor attach-deferred (0x8049), with its handle. */
TARN_API TARN_RESULT TarnPIClientDestroy(TARN_HANDLE client);
/* Makes its delivery buffers and attaches it; 0x803F when attached already, 0x8049 with nothing
 * mapped; 7 while its event filters are being attached. */
TARN_API TARN_RESULT TarnPIClientAttach(TARN_HANDLE client);
/* Takes it out of the image: 0 when that ended in the call, 7 while deliveries, listened reads or
 * its event filters are still under way on the real-time thread (the end is reported on the
 * queue, the status then reads 0x8). */
TARN_API TARN_RESULT TarnPIClientDetach(TARN_HANDLE client);
/* Maps bit_size bits from bit_offset of the area; 0x850A for a range outside the area's blocks,
 * 0x850B when a writer of the same priority maps it. The status keeps the outcome. */
TARN_API TARN_RESULT TarnPIClientMap(TARN_HANDLE client, uint32_t area_flags, uint32_t bit_offset,
                                     uint32_t bit_size);
/* The same at an explicit bit of the image (clients made with 0x10; 0x8002 otherwise). */
TARN_API TARN_RESULT TarnPIClientMapCustom(TARN_HANDLE client, uint32_t area_flags,
                                           uint32_t bit_offset, uint32_t bit_size,
                                           uint32_t destination_bit_offset);
/* Writes / reads a value of bit_size bits at a mapped process-image bit offset in the client's
 * image (bit 0 of data first). */
TARN_API TARN_RESULT TarnPIClientSetVariable(TARN_HANDLE client, uint32_t area_flags,
                                             uint32_t bit_offset, uint32_t bit_size,
                                             const void* data);
TARN_API TARN_RESULT TarnPIClientGetVariable(TARN_HANDLE client, uint32_t area_flags,
                                             uint32_t bit_offset, uint32_t bit_size,
                                             void* destination);
/* Starts a delivery; 7. */
TARN_API TARN_RESULT TarnPIClientUpdate(TARN_HANDLE client);
/* A reader is refreshed whenever data reaches that bit of the area (attached readers; 0x8002 for a
 * writer or a second listener on the bit). */
TARN_API TARN_RESULT TarnPIClientListenPI(TARN_HANDLE client, uint32_t area_flags,
                                          uint32_t bit_offset);
/* Removes the listener of that bit (0x8002 when none); 7, the end reported on the queue. */
TARN_API TARN_RESULT TarnPIClientStopListenPI(TARN_HANDLE client, uint32_t bit_offset);
/* A reader is refreshed whenever the master raises an event whose code matches code under mask;
 * before the attach only (0x8049). */
TARN_API TARN_RESULT TarnPIClientAddListenEvent(TARN_HANDLE client, uint32_t event_code,
                                                uint32_t mask);
TARN_API TARN_RESULT TarnPIClientGetStatus(TARN_HANDLE client, uint32_t* status,
                                           uint32_t* last_result);
/* Copies min(length, image size) bytes of the client's image out or in; 0x8002 for length 0,
 * 0x850C while it is not attached. The caller's buffers stay the caller's. */
TARN_API TARN_RESULT TarnPIClientGetDeliveryBuffer(TARN_HANDLE client, void* destination,
                                                   uint32_t length);
TARN_API TARN_RESULT TarnPIClientSetDeliveryBuffer(TARN_HANDLE client, const void* source,
                                                   uint32_t length);
/* The image's size that the mappings make now. */
TARN_API TARN_RESULT TarnPIClientGetDeliveryBufferSize(TARN_HANDLE client, uint32_t* size);
/* The name under which the client is reported as the owner of its ranges (the library copies
 * it). */
TARN_API TARN_RESULT TarnPIClientSetName(TARN_HANDLE client, const char* name);
/* The delivery buffers besides the image (0x8002 for 0); before the first map or event filter
 * (0x8045 after). */
TARN_API TARN_RESULT TarnPIClientSetPoolSize(TARN_HANDLE client, uint32_t pool_size);
/* The priority of the client's deliveries on the real-time thread: one of 0x0F00, 0x1000, 0x1100,
 * 0x1F00, 0x2100, 0x3F00, 0x4000, 0x4100, 0x7F00, 0x8000, 0x8100, else 0x8002. */
TARN_API TARN_RESULT TarnPIClientSetPriority(TARN_HANDLE client, uint32_t priority);

/* An explorer of the master: which writer maps a range of the process image. Made with a sync
 * queue its searches return 7 and finish on the queue, which reports the explorer's handle;
 * TarnPIExplorerGetStatus then gives the search's result. Made without one (0), a search blocks
 * until it has run and returns its result. */
TARN_API TARN_RESULT TarnPIExplorerCreate(TARN_HANDLE master, TARN_HANDLE sync_queue,
                                          TARN_HANDLE* explorer);
/* Frees it; 0x803F while a search is under way. */
TARN_API TARN_RESULT TarnPIExplorerDestroy(TARN_HANDLE explorer);
/* The name of the writer whose mapping begins first in the range (cut to name_size - 1
 * characters and terminated; empty for a writer without name), the first bit of the range it maps
 * and how many bits it maps from there. 0x850A when no writer maps the range (nothing written);
 * 0x8027 for a name size below 2; 0x803F while a search is under way. With a queue the buffer and
 * the outputs are the caller's and must stay valid until the search has come back. */
TARN_API TARN_RESULT TarnPIExplorerFindFirstOwnerClientName(TARN_HANDLE explorer,
                                                            uint32_t area_flags,
                                                            uint32_t bit_offset, uint32_t bit_size,
                                                            uint32_t name_size, char* name,
                                                            uint32_t* found_offset,
                                                            uint32_t* found_size);
/* The result of the last search once it has come back (7 while it runs). */
TARN_API TARN_RESULT TarnPIExplorerGetStatus(TARN_HANDLE explorer, uint32_t* result);

#ifdef __cplusplus
}
#endif

#endif
