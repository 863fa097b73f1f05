// Asynchronous requests (module 0x0E): a service that cannot finish at once answers 7 and
// finishes later through a request. The request carries the eventual result, a completion
// callback for the party that started the operation, and a list of tasks that run when it
// completes.
//
// A request created in an executor environment is thread-bound: its list runs as tasks of the
// creating thread. Elsewhere it is queue-bound: its list runs in whichever thread waits on its
// synchronous queue, and running it reports the request on that queue. Completion
// (asyncreq_complete) may come from any thread and only hands the prepared completion node over;
// everything else happens in the owning thread (the creating executor thread, or the one thread
// that runs the request's synchronous queue). None of the services blocks except
// SVC_ASYNCREQ_WAIT, which runs the request's queue in the calling thread.
#pragma once

#include "core/env/env.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

// Records an RT executor environment keeps ready; it never allocates more at run time.
inline constexpr std::uint32_t TARN_ASYNCREQ_RT_POOL = 1024;
inline constexpr std::uint32_t TARN_ASYNCREQ_QUEUE_CAPACITY = 32;

struct TARN_SYNC_QUEUE;

// A request. The record (what its creator and completer use) and the handle (what everybody else
// is given) are the same object, so they convert without look-up.
struct TARN_ASYNC_REQUEST {
    // Owner part.
    TARN_SYNC_QUEUE* sync_queue;     // queue-bound requests complete on it
    std::uint8_t own_queue;          // 1: the request made the queue and releases it
    TARN_TASK_NODE* completion_node; // runs SVC_ASYNCREQ_RUN_TASKS; null once handed over
    std::uint32_t thread_binding;    // class bits of the creating environment; 0: queue-bound
    TARN_ENV* env;                   // environment whose pool the record came from
    void* pool_state;
    // Handle part.
    std::uint32_t tag;
    std::uintptr_t user_data;
    TARN_TASK_NODE* task_head;
    TARN_TASK_NODE* task_tail;
    TarnAsyncCallback callback;
    std::uintptr_t context; // carries records: pointer-sized
    TARN_RESULT result;
    std::uint32_t pending; // set from asyncreq_set_completion until the completion node ran
    std::uint8_t running;
    std::uint8_t destroy_pending;
    std::uint8_t completed; // the completion node ran; cleared when it is prepared again
    // SVC_ASYNCREQ_RUN_TASK put a request of its own in its place in the caller's handle
    // variable: nobody else fires this one, so it fires itself once its tasks have run.
    std::uint8_t handed_over;
    // The request put in this one's place; a failure of this one becomes its result, so that a
    // chain does not lose an earlier hook's failure behind a later hook's success.
    TARN_ASYNC_REQUEST* successor;
    TARN_RESULT carried; // the failure of the request this one took the place of; 0 none
};

// Direct helpers.
TARN_RESULT asyncreq_set_completion(TARN_ASYNC_REQUEST* record, TarnAsyncCallback callback,
                                    std::uintptr_t context, TARN_ASYNC_REQUEST** handle);
// Any thread: stores the result and hands the completion node to the owner. A second completion
// finds no node and posts nothing (its result overwrites the first). A request that took the place
// of a failed one (SVC_ASYNCREQ_RUN_TASK) keeps that failure when it completes without one.
TARN_RESULT asyncreq_complete(TARN_ENV* env, TARN_ASYNC_REQUEST* record, TARN_RESULT result);
// Takes and clears callback and context and calls callback(env, context); 0 without callback.
TARN_RESULT asyncreq_fire_completion(TARN_ENV* env, TARN_ASYNC_REQUEST* handle);
TARN_RESULT asyncreq_get_result(TARN_ASYNC_REQUEST* handle, TARN_RESULT* result);
TARN_RESULT asyncreq_get_user_data(TARN_ASYNC_REQUEST* handle, std::uintptr_t* value);
TARN_RESULT asyncreq_set_user_data(TARN_ASYNC_REQUEST* handle, std::uintptr_t value);
TARN_RESULT asyncreq_set_tag(TARN_ASYNC_REQUEST* handle, std::uint32_t value);

extern const TARN_TASK_DESC TARN_ASYNCREQ_RUN_TASKS_DESC;
extern const TARN_TASK_DESC TARN_ASYNCREQ_FIRE_COMPLETION_DESC;

TARN_RESULT asyncreq_module_entry(TARN_ENV* env, void* module_context);
