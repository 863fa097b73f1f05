/* Events of a master: generating the application's own events and the texts of event codes.
 * Pure C. */
#ifndef TARN_EVENTS_H
#define TARN_EVENTS_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An event: its code (severity bits 28-31, cache bit 27, module number bits 16-26, message index
 * bits 0-15) and three parameters. */
typedef struct TARN_EVENT {
    uint32_t code;
    uint32_t p1;
    uint32_t p2;
    uint32_t p3;
} TARN_EVENT;

/* Raises an application event on the master: its module number (bits 16-26) must be 0x6FF, else
 * 0x8002. 0x8047 for a handle that names no master, 0x8044 while the library is not started. */
TARN_API TARN_RESULT TarnMasterEventGenerate(TARN_HANDLE master, uint32_t code, uint32_t p1,
                                             uint32_t p2, uint32_t p3);

/* Event handlers: an application receives the master's events on a sync queue of its own.
 * Create a handler on the queue, add filters, attach, then run the queue (TarnSyncQueueWait): each
 * delivered event runs a task there, after which TarnMasterEventHandlerGetStatus shows 0x10 and
 * TarnMasterEventHandlerGetLastEvent returns the event. The queue must outlive the handler.
 *
 * An event code matches a filter (code, mask) when the bits 0-26 of the event code, masked, equal
 * those of the filter's code masked likewise, and the severity bits (28-31) of both intersect; a
 * handler receives one copy of an event whatever the number of its matching filters. At most
 * `capacity` events (default 128) wait for the queue to run; further ones are lost for this
 * handler.
 *
 * Errors common to all: 0x8047 for a handle that names no handler (or no master), 0x8044 while
 * the library is not started. */

/* Makes a handler that delivers on the sync queue; 0x8002 for queue 0, 0x8015 for a null out.
 * Its attach takes `capacity` nodes of the queue for its deliveries, kept until the detach, and two
 * more for the attach's own completion: a queue made (TarnSyncQueueCreate) for fewer nodes than
 * the capacity + 2, less what the application holds of it at the time, makes the attach answer
 * 0x8070 (a handler of capacity 4096 needs a queue of at least 4098). */
TARN_API TARN_RESULT TarnMasterEventHandlerCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                                  TARN_HANDLE* handler);
/* Adds a filter; the same filter twice is kept once. 0x8049 unless the handler is idle. */
TARN_API TARN_RESULT TarnMasterEventHandlerAddFilter(TARN_HANDLE handler, uint32_t code,
                                                     uint32_t mask);
/* Events that may wait for the queue, from the next attach; 0x8002 for 0, 0x8049 unless idle. */
TARN_API TARN_RESULT TarnMasterEventHandlerSetCapacity(TARN_HANDLE handler, uint32_t capacity);
/* Starts receiving: 7, the state reads 2 at once and the attach completes when the queue runs.
 * 0x803F unless idle; 0x8070 when the queue has no room for the handler's nodes (see
 * TarnMasterEventHandlerCreate); an error of the executors (the handler stays idle). */
TARN_API TARN_RESULT TarnMasterEventHandlerAttach(TARN_HANDLE handler);
/* State word (8 idle, 2 attached, 6 detaching, | 0x10 when an event was delivered since the last
 * call) and the result of the last completed attach or detach; both are then cleared of news.
 * 0x8015 for a null out. */
TARN_API TARN_RESULT TarnMasterEventHandlerGetStatus(TARN_HANDLE handler, uint32_t* state,
                                                     TARN_RESULT* result);
/* The last event delivered; 0x8015 for a null out. */
TARN_API TARN_RESULT TarnMasterEventHandlerGetLastEvent(TARN_HANDLE handler, TARN_EVENT* event);
/* Stops receiving: 0 for an idle handler, else 7 and the handler is idle once the queue has run
 * the detach's end; 0x803F while a detach is under way; an error of the executors (the handler
 * stays attached). */
TARN_API TARN_RESULT TarnMasterEventHandlerDetach(TARN_HANDLE handler);
/* Frees the handler and its handle; an attached one is freed once its detach has completed. */
TARN_API TARN_RESULT TarnMasterEventHandlerDestroy(TARN_HANDLE handler);

/* Makes an event provider of the master: *provider is its handle, *module_number the module number
 * its events carry, the smallest from 94 (0x5E) that no other live provider of the master holds.
 * 0x8015 for a null out pointer; errors of the master handle as above. The provider belongs to
 * the caller until TarnMasterEventProviderDestroy or until the master is freed. */
TARN_API TARN_RESULT TarnMasterEventProviderCreate(TARN_HANDLE master, TARN_HANDLE* provider,
                                                   uint32_t* module_number);
/* Destroys the provider; its module number is free again. 0x8047 for a handle that names none. */
TARN_API TARN_RESULT TarnMasterEventProviderDestroy(TARN_HANDLE provider);
/* Raises an event of the provider on its master: the code's module number must be the
 * provider's, else 0x8002. 0x8047 for a handle that names no provider. */
TARN_API TARN_RESULT TarnMasterEventProviderGenerateEvent(TARN_HANDLE provider, uint32_t code,
                                                          uint32_t p1, uint32_t p2, uint32_t p3);

/* Writes the text of the event, at most size characters (terminated when there is room), into
 * the buffer and its length into *length. The master argument is not used: the texts are the
 * library's. 0x8015 for a null length, 0x8002 when no module knows the code, 0x8044 while the
 * library is not started. */
TARN_API TARN_RESULT TarnMasterEventGetEventDescription(TARN_HANDLE master, const TARN_EVENT* event,
                                                        char* buffer, uint32_t size,
                                                        uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TARN_EVENTS_H */
