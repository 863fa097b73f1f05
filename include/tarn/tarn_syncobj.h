/* Wait events and cycle sync objects. Pure C.
 *
 * A wait event is a one-shot completion signal: an exported function that accepts a completion
 * event arms it for the work it starts and signals it when that work is done; the holder waits
 * with TarnWaitEvent. A cycle sync object lets a thread wait for the next finished cyclic update
 * of the master's process image.
 *
 * Every wait leaves the master lock while it sleeps, also when the caller holds it more than once,
 * so the master's other functions go on meanwhile; it enters the lock again before it returns.
 * One thread waits on an event or a sync object at a time: a second gets 0x803F. Destroying an
 * event or a sync object that a thread waits on wakes that thread with 0x8041. */
#ifndef TARN_SYNCOBJ_H
#define TARN_SYNCOBJ_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A wait event of the library; the library checks every value it is given against its events
 * before it uses it. */
typedef struct TARN_WAIT_EVENT* TARN_WAIT_EVENT_HANDLE;

/* Makes a wait event, starting the library first when it is not started (as TarnCreateMaster
 * does). Returns the event, or null when the library cannot start or memory runs out. The event
 * belongs to the caller until TarnDestroyEvent. */
TARN_API TARN_WAIT_EVENT_HANDLE TarnCreateEvent(void);

/* Destroys the event: 0; 0x803F for an event that is not signalled (one that was never armed
 * included) while no thread waits on it; 0x8047 for a value that names no event; 0x8044 while the
 * library is not started. A thread waiting on the event is woken with 0x8041. */
TARN_API TARN_RESULT TarnDestroyEvent(TARN_WAIT_EVENT_HANDLE event);

/* Waits until the event's work is done: 0 once it is signalled (at once when it was already);
 * 0x8018 when the time-out (ms; 0 = no limit) passes, and at once for an event that was never
 * armed; 0x8049 for an event whose master has gone; 0x8041 when the event was destroyed during the
 * wait; 0x8047 for a value that names no event; 0x8044 while the library is not started. */
TARN_API TARN_RESULT TarnWaitEvent(TARN_WAIT_EVENT_HANDLE event, uint32_t timeout_ms);

/* Makes a cycle sync object of the master and writes its handle; the reserved word is not used.
 * 0x8015 for a null out; 0x8047 for a handle that names no master. The object belongs to the
 * caller until TarnSyncDestroy or until the master is freed. */
TARN_API TARN_RESULT TarnSyncCreate(TARN_HANDLE master, uint32_t reserved, TARN_HANDLE* sync);

/* Destroys the master's sync object: 0; 0x8002 for a sync object of another master; 0x8047 for a
 * handle that names none. A thread waiting on the object is woken with 0x8041. */
TARN_API TARN_RESULT TarnSyncDestroy(TARN_HANDLE master, TARN_HANDLE sync);

/* Forgets the updates finished so far, so that the next TarnSyncWait waits for a fresh one. */
TARN_API TARN_RESULT TarnSyncReset(TARN_HANDLE sync);

/* Waits for the next finished cyclic update: 0, or 0x8018 when the time-out passes (ns; all ones
 * = no limit; it counts in whole ms, so below 1 ms only what has already come is taken). Updates
 * that finished since the last wait or reset count, up to 128 of them. 0x8047 for a handle that
 * names no sync object; 0x8041 when the object was destroyed during the wait. */
TARN_API TARN_RESULT TarnSyncWait(TARN_HANDLE sync, uint64_t timeout_ns);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SYNCOBJ_H */
