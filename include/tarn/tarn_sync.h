/* Sync queues of the application: queues on which an application thread runs the work that the
 * library completes for it. Pure C.
 *
 * An export that takes a master handle and a sync-queue handle (TarnAttachMaster,
 * TarnStartCyclicOperationAsync, TarnMasterCommandsSendAsync, TarnPIRequestReadCreate and the
 * others) holds the queue before it resolves the master: the queue's handle is pinned outside the
 * master lock. With both handles wrong the answer is the queue's lookup error (0x8047 either
 * way); a request export checks its out pointer (0x8015) before either handle. */
#ifndef TARN_SYNC_H
#define TARN_SYNC_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a sync queue for capacity task nodes and writes its handle. Starts the library first
 * when it is not started, as TarnCreateMaster does, and fails with the start's error (0x850C once
 * TarnVoveInit was used and the library destroyed again). 0x8015 for a null handle pointer,
 * 0x8002 for capacity 0, 0x8001 without memory. The queue belongs to the caller until
 * TarnSyncQueueDestroy. */
TARN_API TARN_RESULT TarnSyncQueueCreate(uint32_t capacity, TARN_HANDLE* queue);

/* Destroys the queue. 0x803F while task nodes of the queue are outstanding (allocated and not yet
 * run); 0x8047 for a handle that names no queue; 0x8044 while the library is not started. No
 * thread may be waiting on the queue. Freeing a master (TarnFreeMaster) takes the master's work
 * out of the queue unrun and gives back what the master held of it, provided no thread waits on
 * the queue meanwhile. */
TARN_API TARN_RESULT TarnSyncQueueDestroy(TARN_HANDLE queue);

/* Runs the queue's tasks in the calling thread until one of them reports a word: then 0x000A and
 * the word in *word. Each task taken restarts the time-out (ms; 0 = do not wait, 0xFFFFFFFF = no
 * limit); 0x8018 when nothing arrives in time. 0x8015 for a null word pointer, 0x8047 for a bad
 * handle, 0x8044 while the library is not started. On an executor thread of the library (inside a
 * task) only time-out 0 runs; any other is refused with 0x8045. Only one thread may wait on a
 * queue at a time. */
TARN_API TARN_RESULT TarnSyncQueueWait(TARN_HANDLE queue, uint32_t timeout_ms, uintptr_t* word);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SYNC_H */
