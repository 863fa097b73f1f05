// Sync queues (module 0x1A): task queues that belong to no executor thread. Nodes are posted to
// them like to any task queue, but they run only when a thread waits on the queue, and then in
// that thread. Every blocking call waits this way: it binds its requests to a sync queue and runs
// the queue's tasks in its own thread until the awaited request reports itself.
//
// Only one thread may wait on a queue at a time; any thread may post to it. The waits block (up
// to their time-out) and refuse to run on an executor thread, where sleeping would stall the
// master: 0x8045 there. On the polled platform nothing can reach a queue while its one thread
// waits (the master's work runs only in the application's processing call), so the waits run
// what is queued and end at once on an empty queue. SVC_SYNCQUEUE_WAIT takes no lock (its callers
// hold what they need; the task queue's wait leaves the master lock while it sleeps);
// SVC_SYNCQUEUE_WAIT_HANDLE runs each task inside the master lock of the task's environment; a task
// that destroys that environment (a master's teardown) has the lock left while the environment
// still exists, and the wait does not reach the environment again.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SYNCQUEUE = 0x1A;
inline constexpr std::uint32_t TARN_SYNCQUEUE_CACHE_ENTRIES = 32;
inline constexpr std::uint32_t TARN_SYNCQUEUE_CACHE_MIN = 32;
inline constexpr std::uint32_t TARN_SYNCQUEUE_CACHE_MAX = 127;

struct TARN_SYNC_QUEUE {
    TARN_TASK_QUEUE* task_queue;
    std::uint32_t capacity;
    std::uint32_t outstanding; // nodes allocated and not yet run or freed (atomic access)
    std::uintptr_t word;       // reported by the task that ran last
    std::uint8_t running;
    std::uint8_t release_pending;
    std::uint32_t handle; // API handle id of a queue created through the API, else 0
    void* state;          // module state whose pool holds the record
};

// Services (arguments after environment and handler context).
inline constexpr Service<0x1A0000, std::uint32_t, TARN_SYNC_QUEUE**> SVC_SYNCQUEUE_CREATE{};
inline constexpr Service<0x1A0001, TARN_SYNC_QUEUE*, const TARN_TASK_DESC*, std::uintptr_t,
                         TARN_TASK_NODE**>
    SVC_SYNCQUEUE_ALLOC_NODE{};
inline constexpr Service<0x1A0002, TARN_SYNC_QUEUE*, TARN_TASK_NODE*> SVC_SYNCQUEUE_FREE_NODE{};
// (queue, time-out ms, out word or null, out elapsed ms or null): at most one task.
inline constexpr Service<0x1A0003, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t*, std::uint32_t*>
    SVC_SYNCQUEUE_PROCESS{};
// (queue, time-out ms, awaited word, out elapsed ms or null): 0 or 0x8018.
inline constexpr Service<0x1A0004, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t, std::uint32_t*>
    SVC_SYNCQUEUE_WAIT{};
// (queue, time-out ms, out word): until one task reports a word; then 0x000A.
inline constexpr Service<0x1A0005, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t*>
    SVC_SYNCQUEUE_WAIT_HANDLE{};
inline constexpr Service<0x1A0006, TARN_SYNC_QUEUE*, std::uintptr_t> SVC_SYNCQUEUE_SET_WORD{};
inline constexpr Service<0x1A0007, TARN_SYNC_QUEUE*> SVC_SYNCQUEUE_RELEASE{};
inline constexpr Service<0x1A0008, TARN_SYNC_QUEUE*> SVC_SYNCQUEUE_DESTROY_HANDLE{};
inline constexpr Service<0x1A0009, TARN_SYNC_QUEUE*, std::uint32_t*> SVC_SYNCQUEUE_GET_CAPACITY{};
inline constexpr Service<0x1A000A, std::uint32_t, TARN_SYNC_QUEUE**> SVC_SYNCQUEUE_CREATE_HANDLE{};

TARN_RESULT syncqueue_module_entry(TARN_ENV* env, void* module_context);
