/* Master contexts: the executor threads of masters that the application shapes itself, or, on the
 * polled platform (library INI "threads.count" = 0), the single task queue whose tasks the
 * application runs in its own thread. Pure C.
 *
 * Life of a context: TarnMasterContextCreate, optionally the thread functions (thread platform)
 * or TarnMasterContextSetTaskPoolSize (polled platform), TarnMasterContextInitialize, then any
 * number of TarnMasterCreateMaster, a TarnMasterDestroyMaster for each, TarnMasterContextDestroy.
 * A context that the application never configured takes the library's thread settings (by
 * default three threads: RT; WORK; SYNQ and SYS).
 *
 * Every function returns 0x8044 while the library is not started (TarnMasterContextCreate starts
 * it) and the handle look-up's 0x8047 for a handle that names no context (kind 10), master or
 * sync queue. The configuration functions and the initialisation answer 0x803F while another call
 * works on the same context. The master lock is not taken.
 *
 * On the polled platform nothing runs on its own: every task of the context's masters runs inside
 * TarnMasterContextProcessTasks, called from one thread at a time; all calls that post tasks must
 * come from that same thread. */
#ifndef TARN_CONTEXT_H
#define TARN_CONTEXT_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Context kinds: executor threads, or polled (the application runs the tasks). */
#define TARN_CONTEXT_KIND_THREADS 0u
#define TARN_CONTEXT_KIND_POLLED 3u

/* Executor classes, for TarnMasterContextThreadAssignExecutor and TarnMasterContextProcessTasks. */
#define TARN_EXECUTOR_CLASS_RT 0x80000000u
#define TARN_EXECUTOR_CLASS_WORK 0x08000000u
#define TARN_EXECUTOR_CLASS_SYNQ 0x00800000u
#define TARN_EXECUTOR_CLASS_SYS 0x00080000u
#define TARN_EXECUTOR_CLASS_ALL 0x88880000u

/* Starts the library when needed and creates a context of the kind, which must be the library's
 * platform kind. 0x8015 for a null out pointer; 0x8002 for a kind other than 0 and 3; 0x8701 for
 * kind 3 on the thread platform, 0x8702 for kind 0 on the polled platform; 0x8001 without memory.
 * The context belongs to the caller until TarnMasterContextDestroy. */
TARN_API TARN_RESULT TarnMasterContextCreate(uint32_t kind, TARN_HANDLE* context);

/* Stops the context's threads and frees it. 0x803F while a master still runs on it. */
TARN_API TARN_RESULT TarnMasterContextDestroy(TARN_HANDLE context);

/* Starts the context: its executor threads, or its task queue on the polled platform. 0x8509 when
 * already started; 0x8046 when its threads do not serve every class exactly once. */
TARN_API TARN_RESULT TarnMasterContextInitialize(TARN_HANDLE context);

/* Polled platform: the capacity of the context's task queue. 0x8509 once initialised; 0x8004 on
 * the thread platform. */
TARN_API TARN_RESULT TarnMasterContextSetTaskPoolSize(TARN_HANDLE context, uint32_t size);

/* Thread functions (thread platform): thread index 0 to 3, else 0x8002; 0x8509 once initialised;
 * 0x8004 on the polled platform. The first successful call starts the context from the built-in
 * thread defaults instead of the library's settings; each raises the context's thread count to at
 * least index + 1. The executor mask may hold only the four classes, none of them served by
 * another thread of the context (else 0x8002). */
TARN_API TARN_RESULT TarnMasterContextThreadAssignExecutor(TARN_HANDLE context, uint32_t thread,
                                                           uint32_t executor_mask);
TARN_API TARN_RESULT TarnMasterContextThreadSetPriority(TARN_HANDLE context, uint32_t thread,
                                                        uint32_t priority);
TARN_API TARN_RESULT TarnMasterContextThreadSetAffinity(TARN_HANDLE context, uint32_t thread,
                                                        uint32_t affinity_mask);
TARN_API TARN_RESULT TarnMasterContextThreadSetStackSize(TARN_HANDLE context, uint32_t thread,
                                                         uint32_t stack_size);
TARN_API TARN_RESULT TarnMasterContextThreadSetTaskPoolSize(TARN_HANDLE context, uint32_t thread,
                                                            uint32_t task_pool_size);

/* Polled platform: runs queued tasks of the classes in executor_mask in the calling thread, at
 * most maximum of them and, unless timeout_ns is all ones, while the clock has not passed the
 * time-out (the first task always runs). With a sync queue (not 0), the tasks queued on it run
 * first, before every further task; when one of them reports a word the call ends with 0x000A
 * and the word in *reported (every request that completes on the queue reports one, and the last
 * step of a master's start or teardown reports the master's handle). Results: 0 when maximum
 * tasks ran; 2 when nothing matching is queued; 0x8018 when the time-out passed (or the maximum
 * was reached while a queue was polled); a task's error. *run (when not null) receives the number
 * of tasks run. The call is checked in this order, the first refusal answering: 0x8004 on the
 * thread platform, 0x8044 before TarnMasterContextInitialize, 0x8002 for a mask with other bits,
 * 0x8015 for a queue without a place for the reported word, then the queue's handle (0x8047 when
 * it names no sync queue). */
TARN_API TARN_RESULT TarnMasterContextProcessTasks(TARN_HANDLE context, uint32_t executor_mask,
                                                   uint32_t maximum, uint64_t timeout_ns,
                                                   uint32_t* run, TARN_HANDLE queue,
                                                   uintptr_t* reported);

/* Creates the master of the given name (null or empty: "QORMaster") on the initialised context
 * (0x8044 otherwise) and writes its handle. The sync queue is required. 0 when the start has
 * completed at once; 7 when it goes on in the queue: the caller then runs the queue
 * (TarnSyncQueueWait, or on the polled platform TarnMasterContextProcessTasks with the queue)
 * until the start's last step has reported the master's handle on it. */
TARN_API TARN_RESULT TarnMasterCreateMaster(TARN_HANDLE context, const char* name,
                                            TARN_HANDLE queue, TARN_HANDLE* master);

/* Frees a master of a context: answers 7, and the teardown goes on in the sync queue (required),
 * which the caller runs until the teardown's last step has reported the master's handle on it;
 * the handle no longer names the master from then on. */
TARN_API TARN_RESULT TarnMasterDestroyMaster(TARN_HANDLE master, TARN_HANDLE queue);

#ifdef __cplusplus
}
#endif

#endif /* TARN_CONTEXT_H */
