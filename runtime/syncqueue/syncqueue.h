// Sync queues (module 0x1A): task queues that belong to no executor thread. Nodes are posted to
// them like to any task queue, but they run only when a thread waits on the queue, and then in
// that thread. Every blocking call waits this way: it binds its requests to a sync queue and runs
// the queue's tasks in its own thread until the awaited request reports itself.
//
// Only one thread may wait on a queue at a time; any thread may post to it. The waits block (up
// to their time-out); on an executor thread, where sleeping would stall the master, a wait or pass
// with a time-out other than 0 is refused with 0x8045, while one with time-out 0 runs. On the
// polled platform nothing can reach a queue while its one thread
// waits (the master's work runs only in the application's processing call), so the waits run
// what is queued and end at once on an empty queue. SVC_SYNCQUEUE_WAIT takes no lock (its callers
// hold what they need; the task queue's wait leaves the master lock while it sleeps);
// SVC_SYNCQUEUE_WAIT_HANDLE runs each task inside the master lock of the task's environment; a task
// that destroys that environment (a master's teardown) has the lock left while the environment
// still exists, and the wait does not reach the environment again.
//
// An application's queue (SVC_SYNCQUEUE_CREATE_HANDLE) may outlive the masters that post to it.
// When a master's environment goes, its posted nodes leave every such queue unrun, and the nodes
// it still held there stop counting as outstanding, so that the queue can be run and destroyed
// afterwards. A queue on which a thread is taking at that moment is left as it is.
#pragma once

#include "core/env/env.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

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
    // Released while nodes were out: the next queue on the state's list of such queues.
    TARN_SYNC_QUEUE* retiring_next;
    // Takes under way on an API queue (atomic access; raised under the root state's lock): while
    // one is, no other thread may take the queue's nodes out.
    std::uint32_t takers;
    // 1 from the end of an API queue's creation to the start of its destruction (under the root
    // state's lock): the queue's nodes may then be looked through from another thread.
    std::uint8_t listed;
};

TARN_RESULT syncqueue_module_entry(TARN_ENV* env, void* module_context);

// TarnSyncQueueCreate starts the library first when it is not started, since an application may
// make its queue before its first master. The library start-up registers its start function here
// when the library is loaded (called with a null INI path; 0x8509 means already started); until it
// does, creating a queue without a started library gives 0x8044. Null clears the registration.
using TarnSyncQueueLibraryStart = TARN_RESULT (*)(const char* ini_path);
void syncqueue_set_library_start_hook(TarnSyncQueueLibraryStart start);
