// Asynchronous requests: records from per-environment pools, completion hand-over, task lists.
#include "runtime/asyncreq/asyncreq.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

// The registration table below takes these functions as template arguments, so they are declared
// ahead of it and defined further down.
struct AsyncState;

TARN_RESULT asyncreq_create(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** record);
TARN_RESULT asyncreq_create_on_queue(TARN_ENV* env, void* context, TARN_SYNC_QUEUE** queue,
                                     TARN_ASYNC_REQUEST** record);
TARN_RESULT asyncreq_release(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* record);
TARN_RESULT asyncreq_svc_set_completion(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* record,
                                        TarnAsyncCallback callback, std::uintptr_t callback_context,
                                        TARN_ASYNC_REQUEST** handle);
TARN_RESULT asyncreq_fire(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle);
TARN_RESULT asyncreq_close_handle(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle);
TARN_RESULT asyncreq_svc_complete(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* record,
                                  TARN_RESULT result);
TARN_RESULT asyncreq_add_task(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                              const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT asyncreq_wait(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                          std::uint32_t timeout);
TARN_RESULT asyncreq_prepare_completion(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* record);
TARN_RESULT asyncreq_run_task(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** handle, const TARN_TASK_DESC* desc,
                              std::uintptr_t argument, TARN_ASYNC_REQUEST** new_record);
TARN_RESULT asyncreq_svc_get_result(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                    TARN_RESULT* result);
TARN_RESULT asyncreq_get_result_checked(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                        TARN_RESULT* result);
TARN_RESULT asyncreq_svc_set_user_data(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                       std::uintptr_t value);
TARN_RESULT asyncreq_svc_get_user_data(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                       std::uintptr_t* value);
TARN_RESULT asyncreq_svc_set_tag(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                 std::uint32_t value);
TARN_RESULT asyncreq_svc_get_tag(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                 std::uint32_t* value);
TARN_RESULT asyncreq_run_tasks(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT asyncreq_create_node(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                 const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                 TARN_TASK_NODE** node);
TARN_RESULT asyncreq_add_node(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                              TARN_TASK_NODE* node);
TARN_RESULT asyncreq_post_completion(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle);
TARN_RESULT asyncreq_fire_completion_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                          std::uintptr_t argument);
TARN_RESULT asyncreq_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT asyncreq_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                             std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT asyncreq_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT asyncreq_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);

// What the module records: most services in every environment, the waits and checked results in
// master environments, the completion tasks of thread-bound requests in executor environments; the
// hooks that make and drop each environment's pool of records.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_ASYNCREQ_CREATE, asyncreq_create>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_CREATE_ON_QUEUE, asyncreq_create_on_queue>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_RELEASE, asyncreq_release>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_SET_COMPLETION, asyncreq_svc_set_completion>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_FIRE, asyncreq_fire>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_CLOSE_HANDLE, asyncreq_close_handle>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ASYNCREQ_COMPLETE, asyncreq_svc_complete>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_ADD_TASK, asyncreq_add_task>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_WAIT, asyncreq_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ASYNCREQ_PREPARE_COMPLETION, asyncreq_prepare_completion>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_RUN_TASK, asyncreq_run_task>(TARN_ENV_KIND_ROOT |
                                                                  TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ASYNCREQ_GET_RESULT, asyncreq_svc_get_result>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_GET_RESULT_CHECKED, asyncreq_get_result_checked>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ASYNCREQ_SET_USER_DATA, asyncreq_svc_set_user_data>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_GET_USER_DATA, asyncreq_svc_get_user_data>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_SET_TAG, asyncreq_svc_set_tag>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_GET_TAG, asyncreq_svc_get_tag>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_RUN_TASKS, asyncreq_run_tasks>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_CREATE_NODE, asyncreq_create_node>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_ADD_NODE, asyncreq_add_node>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_ASYNCREQ_POST_COMPLETION, asyncreq_post_completion>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_ASYNCREQ_FIRE_COMPLETION, asyncreq_fire_completion_task>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, asyncreq_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, asyncreq_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, asyncreq_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, asyncreq_on_executor_env_destroyed>(
        TARN_ENV_KIND_EXECUTORS, 95),
};

// One block per master or executor environment, installed as the module context of that
// environment. Every record made from it keeps a pointer back in pool_state, so the block and its
// pool must outlive the records.
struct AsyncState {
    TARN_ENV* env;
    // Zero in a master environment, the executor class mask in an executor environment. create
    // copies it into thread_binding, which decides for the whole life of a record whether its
    // nodes are local task nodes or come from a sync queue.
    std::uint32_t class_bits;
    TARN_ELEMENT_POOL* pool;
};

// Swaps the node pointer for null in one atomic step, so that when a completion and a destruction
// meet, one of them gets the node and the other sees null. Whoever gets it must post it or free
// it.
TARN_TASK_NODE* take_completion_node(TARN_ASYNC_REQUEST* record)
{
    return std::atomic_ref<TARN_TASK_NODE*>(record->completion_node)
        .exchange(nullptr, std::memory_order_acq_rel);
}

// Arms a record: builds the node that will run asyncreq_run_tasks with the record's address as its
// argument. thread_binding and, for a queue-bound record, sync_queue must be set before the call.
// On failure the record stays unarmed, with completed and carried as they were.
TARN_RESULT make_completion_node(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    TARN_TASK_NODE* node = nullptr;
    const auto argument = reinterpret_cast<std::uintptr_t>(record);
    const TARN_RESULT result =
        record->thread_binding != 0
            ? service_call(env, SVC_TASK_CREATE_LOCAL, &TARN_ASYNCREQ_RUN_TASKS_DESC, argument,
                           &node)
            : service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, record->sync_queue,
                                  &TARN_ASYNCREQ_RUN_TASKS_DESC, argument, &node);
    if (TARN_SUCCEEDED(result)) {
        // Armed (again): a failure carried into its last completion is not this one's.
        record->completed = 0;
        record->carried = TARN_S_OK;
        // The node is published last, with release order, so a thread that takes it through the
        // acquiring exchange also sees completed and carried already reset.
        std::atomic_ref<TARN_TASK_NODE*>(record->completion_node)
            .store(node, std::memory_order_release);
    }
    return result;
}

// Gives back the node of a request that was never completed. Once asyncreq_complete has taken the
// node there is nothing to free here. The test on thread_binding mirrors make_completion_node,
// because a node has to return to the allocator it came from.
void free_completion_node(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    TARN_TASK_NODE* node = take_completion_node(record);
    if (node == nullptr) {
        return;
    }
    if (record->thread_binding != 0) {
        service_call(env, SVC_TASK_FREE_NODE, node);
    } else {
        service_call_upward(env, SVC_SYNCQUEUE_FREE_NODE, record->sync_queue, node);
    }
}

// The tasks of a request whose completion never ran (it went to a private queue that nobody
// runs, and the caller polled) go with the request: their nodes back to where they came from,
// so that the queue they were taken from can go, and their continuations told that they did
// not run.
void free_tasks(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    TARN_TASK_NODE* node = record->task_head;
    record->task_head = nullptr;
    record->task_tail = nullptr;
    while (node != nullptr) {
        // Both links are read and cleared before the node is freed, since the node must not be
        // touched afterwards; the continuation chain is finished separately.
        TARN_TASK_NODE* const next = node->next;
        TARN_TASK_NODE* const chain = node->continuation;
        node->next = nullptr;
        node->continuation = nullptr;
        if (record->thread_binding != 0) {
            service_call(env, SVC_TASK_FREE_NODE, node);
        } else {
            service_call_upward(env, SVC_SYNCQUEUE_FREE_NODE, record->sync_queue, node);
        }
        task_finish_chain(env, chain, TARN_E_ABORTED);
        node = next;
    }
}

// Nodes go back first, because they were taken from the queue that is released next. A queue
// passed in by the caller has own_queue 0 and is left alone. The record returns to the pool it
// came from through pool_state, whichever environment the call arrives in.
void destroy(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    free_completion_node(env, record);
    free_tasks(env, record);
    if (record->thread_binding == 0 && record->own_queue != 0) {
        service_call_upward(env, SVC_SYNCQUEUE_RELEASE, record->sync_queue);
    }
    auto* state = static_cast<AsyncState*>(record->pool_state);
    elempool_put(state->env, state->pool, record);
}

// Makes an armed record. With a null queue pointer, or one that points to null, a queue-bound
// record gets a private queue; in the second case that queue is also written back to the caller,
// yet the record still owns it and releases it in destroy. A thread-bound record makes no queue.
// Nothing is written to out or queue on failure.
TARN_RESULT create(TARN_ENV* env, AsyncState* state, TARN_SYNC_QUEUE** queue,
                   TARN_ASYNC_REQUEST** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    void* payload = nullptr;
    TARN_RESULT result = elempool_get(state->env, state->pool, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* record = static_cast<TARN_ASYNC_REQUEST*>(payload);
    // Pool elements are reused, so whatever an earlier request left behind is wiped. The zeros
    // matter: pending 0 means that tasks added before asyncreq_set_completion run at once, and
    // own_queue 0 keeps the failure path below from releasing a queue that was never made.
    std::memset(record, 0, sizeof(TARN_ASYNC_REQUEST));
    record->thread_binding = state->class_bits;
    record->env = state->env;
    record->pool_state = state;
    record->sync_queue = queue != nullptr ? *queue : nullptr;
    if (record->thread_binding == 0 && record->sync_queue == nullptr) {
        result = service_call_upward(env, SVC_SYNCQUEUE_CREATE, TARN_ASYNCREQ_QUEUE_CAPACITY,
                                     &record->sync_queue);
        record->own_queue = TARN_SUCCEEDED(result) ? 1 : 0;
    }
    if (TARN_SUCCEEDED(result)) {
        result = make_completion_node(env, record);
    }
    // No completion node exists on this path, so undoing needs just the private queue, if one was
    // made, and the pool element.
    if (TARN_FAILED(result)) {
        if (record->own_queue != 0) {
            service_call_upward(env, SVC_SYNCQUEUE_RELEASE, record->sync_queue);
        }
        elempool_put(state->env, state->pool, record);
        return result;
    }
    if (queue != nullptr) {
        *queue = record->sync_queue;
    }
    *out = record;
    return TARN_S_OK;
}

// A request that SVC_ASYNCREQ_RUN_TASK handed over is fired once its tasks have run (the task
// handed over among them): a request an earlier hook of a chain made releases itself so.
void fire_handed_over(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    if (record->handed_over != 0) {
        // The mark is cleared before the callback runs, so the request is not fired a second time
        // for the same hand-over. The callback may release the record, which is why nothing
        // touches it after the call.
        record->handed_over = 0;
        asyncreq_fire_completion(env, record);
    }
}

// The request that took the place of a handed-over one takes over its failure before the tasks
// behind it run (one of them completes that request).
void carry_failure(TARN_ASYNC_REQUEST* record)
{
    TARN_ASYNC_REQUEST* const successor = record->successor;
    record->successor = nullptr;
    if (record->handed_over == 0 || successor == nullptr) {
        return;
    }
    const TARN_RESULT result =
        std::atomic_ref<TARN_RESULT>(record->result).load(std::memory_order_relaxed);
    // The first failure wins. Say the old request ended with TARN_E_ABORTED and the successor
    // carries TARN_S_OK: carried becomes TARN_E_ABORTED, and a later asyncreq_complete of the
    // successor with TARN_S_OK stores TARN_E_ABORTED instead. A successor that already carries a
    // failure keeps it.
    if (TARN_FAILED(result) && !TARN_FAILED(successor->carried)) {
        successor->carried = result;
    }
}

// Runs or posts the tasks collected on a request. It is reached from the completion node, and from
// asyncreq_add_node when the request is no longer pending. The record may have been destroyed by
// the time it returns, so callers must not use it afterwards.
void run_tasks(TARN_ENV* env, TARN_ASYNC_REQUEST* record)
{
    // From here on a task added to this request is run at once instead of waiting in the list. The
    // list itself is detached before anything runs, so such a nested call sees just the new node.
    record->pending = 0;
    carry_failure(record);
    TARN_TASK_NODE* node = record->task_head;
    record->task_head = nullptr;
    record->task_tail = nullptr;
    // Tasks of a thread-bound request are posted as separate tasks rather than called here, so no
    // result passes from one to the next in this loop.
    if (record->thread_binding != 0) {
        while (node != nullptr) {
            TARN_TASK_NODE* next = node->next;
            node->next = nullptr;
            if (TARN_FAILED(service_call(env, SVC_TASK_POST_NODE, node))) {
                service_call(env, SVC_TASK_FREE_NODE, node);
            }
            node = next;
        }
        fire_handed_over(env, record);
        return;
    }
    // While running is set, asyncreq_release merely marks the record with destroy_pending. A task
    // or callback may therefore release its own request without pulling the record and its queue
    // away from the loop.
    record->running = 1;
    // The word is the record's address, the same value that asyncreq_wait hands to its wait on
    // this queue.
    service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, record->sync_queue,
                        reinterpret_cast<std::uintptr_t>(record));
    TARN_RESULT result = TARN_S_OK;
    // Each task receives the result of the one before it, and the first receives TARN_S_OK, not
    // the request's own result. With tasks A, B and C where B returns TARN_E_ABORTED, C is called
    // with TARN_E_ABORTED as its previous result. The result of the last task goes to its
    // continuation, if it has one, and is then dropped.
    while (node != nullptr) {
        TARN_TASK_NODE* next = node->next;
        const TARN_TASK_DESC* desc = node->desc;
        const std::uintptr_t argument = node->argument;
        TARN_ENV* run_env = node->env != nullptr ? node->env : env;
        TARN_TASK_NODE* chain = node->continuation;
        node->continuation = nullptr;
        // The node is returned before its task runs, so everything needed from it has been copied
        // to locals above. Its queue slot is thus free again while the task executes.
        service_call_upward(env, SVC_SYNCQUEUE_FREE_NODE, record->sync_queue, node);
        result = service_call_task(run_env, desc->service, result, argument);
        // A node's own continuation (a join's barrier) still receives its result.
        task_finish_chain(env, chain, result);
        node = next;
    }
    // This must come before running is cleared. If the callback is release_callback, the release
    // it causes finds running set and marks destroy_pending, and the record is then destroyed just
    // below, after its last use.
    fire_handed_over(env, record);
    record->running = 0;
    if (record->destroy_pending != 0) {
        destroy(env, record);
    }
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT asyncreq_create(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** record)
{
    return create(env, static_cast<AsyncState*>(context), nullptr, record);
}

TARN_RESULT asyncreq_create_on_queue(TARN_ENV* env, void* context, TARN_SYNC_QUEUE** queue,
                                     TARN_ASYNC_REQUEST** record)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return create(env, static_cast<AsyncState*>(context), queue, record);
}

// Destroys the record at once, or leaves that to the code that is running its tasks. In both cases
// the caller must treat the record as gone. Tasks still in the list are not run; their
// continuations get TARN_E_ABORTED.
TARN_RESULT asyncreq_release(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* record)
{
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (record->running != 0) {
        record->destroy_pending = 1;
        return TARN_S_OK;
    }
    destroy(env, record);
    return TARN_S_OK;
}

TARN_RESULT asyncreq_svc_set_completion(TARN_ENV*, void*, TARN_ASYNC_REQUEST* record,
                                        TarnAsyncCallback callback, std::uintptr_t callback_context,
                                        TARN_ASYNC_REQUEST** handle)
{
    return asyncreq_set_completion(record, callback, callback_context, handle);
}

TARN_RESULT asyncreq_fire(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle)
{
    return asyncreq_fire_completion(env, handle);
}

// Refuses with TARN_E_BUSY until the completion has run and cleared pending. Then it fires the
// callback, and the handle is unregistered if that succeeded. The callback may already have
// released the record, so afterwards the handle serves as a key and is not dereferenced.
TARN_RESULT asyncreq_close_handle(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (handle->pending != 0) {
        return TARN_E_BUSY;
    }
    const TARN_RESULT result = asyncreq_fire_completion(env, handle);
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(handle),
                     TARN_HANDLE_KIND_ASYNC_REQUEST);
    }
    return result;
}

TARN_RESULT asyncreq_svc_complete(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* record,
                                  TARN_RESULT result)
{
    return asyncreq_complete(env, record, result);
}

// Creates the node and adds it in one step. If the request is not pending, the task has run or
// been posted before this returns, and the task's own result is not reported.
TARN_RESULT asyncreq_add_task(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                              const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    TARN_TASK_NODE* node = nullptr;
    const TARN_RESULT result = asyncreq_create_node(env, context, handle, desc, argument, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    return asyncreq_add_node(env, context, handle, node);
}

// Waits on the request's queue until the request reports there, then returns the request's own
// result, so a failure code can come from the wait or from the request itself. Thread-bound
// requests are refused, as they are not completed through a sync queue.
TARN_RESULT asyncreq_wait(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle, std::uint32_t timeout)
{
    if (handle == nullptr || handle->thread_binding != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A request whose completion has run reports nothing on its queue any more: waiting would
    // run unrelated tasks and then time out, wait for good, or (polled platform, whose queues
    // cannot be waited on) fail. Its result is there already.
    if (handle->completed == 0) {
        const TARN_RESULT waited =
            service_call(env, SVC_SYNCQUEUE_WAIT, handle->sync_queue, timeout,
                         reinterpret_cast<std::uintptr_t>(handle), nullptr);
        if (TARN_FAILED(waited)) {
            return waited;
        }
    }
    TARN_RESULT result = 0;
    asyncreq_get_result(handle, &result);
    return result;
}

// Arms a record again for another round after its node was taken by a completion. If a node is
// still in place the call changes nothing. It does not set pending; that takes a new
// asyncreq_set_completion.
TARN_RESULT asyncreq_prepare_completion(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* record)
{
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (record->completion_node != nullptr) {
        return TARN_S_OK;
    }
    return make_completion_node(env, record);
}

// The completion callback of requests made by asyncreq_run_task: its context is the request
// itself, so firing such a request releases it.
TARN_RESULT release_callback(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// Runs a task in the order set by the caller's request. Behind a pending request the task joins
// its list; behind a completed one it is called directly; without a request it is posted on its
// own. When new_record is given, a fresh request is made first and replaces the caller's handle,
// so that the next task can be chained behind it.
TARN_RESULT asyncreq_run_task(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** handle, const TARN_TASK_DESC* desc,
                              std::uintptr_t argument, TARN_ASYNC_REQUEST** new_record)
{
    if (handle == nullptr || desc == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* const current = *handle;
    TARN_ASYNC_REQUEST* made = nullptr;
    if (new_record != nullptr) {
        // create writes through the address of the local queue, so if the caller passed no queue,
        // the private queue made here also supplies the node allocated at the end of this
        // function.
        const TARN_RESULT result = create(env, static_cast<AsyncState*>(context), &queue, &made);
        if (TARN_FAILED(result)) {
            return result;
        }
        *new_record = made;
        asyncreq_set_completion(made, release_callback, reinterpret_cast<std::uintptr_t>(made),
                                handle);
    }
    // The node comes from the current request's queue, because run_tasks and free_tasks return it
    // there. If it cannot be had, the new request is destroyed and the handle is put back, so the
    // caller still holds what it came with.
    if (current != nullptr && current->pending != 0) {
        TARN_TASK_NODE* node = nullptr;
        const TARN_RESULT result = service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE,
                                                       current->sync_queue, desc, argument, &node);
        if (TARN_FAILED(result)) {
            *handle = current;
            if (made != nullptr) {
                destroy(env, made);
                *new_record = nullptr;
            }
            return result;
        }
        const TARN_RESULT added = asyncreq_add_node(env, context, current, node);
        if (TARN_SUCCEEDED(added) && made != nullptr) {
            // Marked after the node is in the list, which is harmless because a pending request
            // does not run its list on adding. When the current request completes, run_tasks
            // passes its failure to the new one, runs the tasks and then fires the old request.
            current->handed_over = 1;
            current->successor = made;
        }
        return added;
    }
    // Nothing to wait for and no new request to hand out: the task runs inside this call and its
    // result is the return value.
    if (current != nullptr && made == nullptr) {
        return service_call_task(env, desc->service, TARN_S_OK, argument);
    }
    if (current != nullptr) {
        // The caller's request has completed and its list has run, and the new one has taken its
        // place: as behind a pending request, the new one keeps its failure, and it fires once
        // the task has run (the task may release it meanwhile).
        current->handed_over = 1;
        current->successor = made;
        carry_failure(current);
        // The old value is kept because this call may come from a task that run_tasks is executing
        // for the same request. In that case running was already 1 and the outer loop does the
        // destroying; if it was 0, a release during the task is carried out here.
        const std::uint8_t running = current->running;
        current->running = 1;
        const TARN_RESULT result = service_call_task(env, desc->service, TARN_S_OK, argument);
        fire_handed_over(env, current);
        current->running = running;
        if (running == 0 && current->destroy_pending != 0) {
            destroy(env, current);
        }
        return result;
    }
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, queue, desc, argument, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_TASK_POST_NODE, node);
    // A node that was not accepted still belongs to this call and goes back to its queue.
    if (TARN_FAILED(result)) {
        service_call_upward(env, SVC_SYNCQUEUE_FREE_NODE, queue, node);
        return result;
    }
    return TARN_S_OK;
}

TARN_RESULT asyncreq_svc_get_result(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle,
                                    TARN_RESULT* result)
{
    return asyncreq_get_result(handle, result);
}

// Unlike asyncreq_get_result, which hands out whatever is stored, this reports TARN_E_BUSY while
// the request is pending, so a value left from before the completion is not mistaken for a result.
TARN_RESULT asyncreq_get_result_checked(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle,
                                        TARN_RESULT* result)
{
    if (result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (handle->pending != 0) {
        return TARN_E_BUSY;
    }
    return asyncreq_get_result(handle, result);
}

TARN_RESULT asyncreq_svc_set_user_data(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle,
                                       std::uintptr_t value)
{
    return asyncreq_set_user_data(handle, value);
}

TARN_RESULT asyncreq_svc_get_user_data(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle,
                                       std::uintptr_t* value)
{
    return asyncreq_get_user_data(handle, value);
}

TARN_RESULT asyncreq_svc_set_tag(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle, std::uint32_t value)
{
    return asyncreq_set_tag(handle, value);
}

TARN_RESULT asyncreq_svc_get_tag(TARN_ENV*, void*, TARN_ASYNC_REQUEST* handle, std::uint32_t* value)
{
    if (handle == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *value = handle->tag;
    return TARN_S_OK;
}

TARN_RESULT asyncreq_run_tasks(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // Set before the tasks run, so a task that waits on this very request gets the stored result
    // at once instead of waiting for a completion that is already under way.
    record->completed = 1;
    run_tasks(env, record);
    return TARN_S_OK;
}

// Chooses the allocator by thread_binding, matching the way run_tasks and free_tasks give nodes
// back. A node must therefore be added to the request it was created for, or to one that shares
// its queue.
TARN_RESULT asyncreq_create_node(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle,
                                 const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                 TARN_TASK_NODE** node)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (handle->thread_binding != 0) {
        return service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument, node);
    }
    return service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, handle->sync_queue, desc, argument,
                               node);
}

// Appends at the tail, so tasks run in the order they were added. On a pending request the node
// waits for the completion; otherwise the list is run immediately, and the request may be gone on
// return if a task released it.
TARN_RESULT asyncreq_add_node(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle,
                              TARN_TASK_NODE* node)
{
    if (handle == nullptr || node == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    node->next = nullptr;
    if (handle->task_tail == nullptr) {
        handle->task_head = node;
    } else {
        handle->task_tail->next = node;
    }
    handle->task_tail = node;
    if (handle->pending == 0) {
        run_tasks(env, handle);
    }
    return TARN_S_OK;
}

// Posts a task behind the request that will fire its callback, with the request itself as the
// argument; asyncreq_fire_completion_task is the receiving end.
TARN_RESULT asyncreq_post_completion(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* handle)
{
    return service_call(env, SVC_TASK_POST_AFTER_REQUEST, handle,
                        &TARN_ASYNCREQ_FIRE_COMPLETION_DESC,
                        reinterpret_cast<std::uintptr_t>(handle));
}

TARN_RESULT asyncreq_fire_completion_task(TARN_RESULT, TARN_ENV* env, void*,
                                          std::uintptr_t argument)
{
    auto* handle = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = 0;
    // The result is read before firing, because the callback may release the record. Returning it
    // makes the request's outcome the outcome of this task.
    asyncreq_get_result(handle, &result);
    asyncreq_fire_completion(env, handle);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Per-environment state

TARN_RESULT state_create(TARN_ENV* env, std::uint32_t class_bits)
{
    void* block = env_alloc(env, sizeof(AsyncState));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* state = static_cast<AsyncState*>(block);
    state->env = env;
    state->class_bits = class_bits;
    state->pool = nullptr;
    // For the RT class the pool has a fixed limit and is filled in advance, so creating a request
    // there can fail once TARN_ASYNCREQ_RT_POOL records are in use. The other pools have no limit.
    const bool rt = (class_bits & TARN_EXECUTOR_RT) != 0;
    TARN_RESULT result =
        elempool_create(env, &state->pool, rt ? TARN_ASYNCREQ_RT_POOL : TARN_ELEMENT_POOL_NO_LIMIT,
                        sizeof(TARN_ASYNC_REQUEST), rt ? TARN_ELEMENT_POOL_PREALLOCATE : 0);
    if (TARN_SUCCEEDED(result)) {
        // Until the context is set, the services of this environment have no pool to use. If
        // setting it fails, the pool is taken down again, the block is freed below, and the caller
        // sees TARN_E_MODULE_INIT whatever the original code was.
        result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_ASYNCREQ, state);
        if (TARN_FAILED(result)) {
            elempool_destroy(env, &state->pool);
            result = TARN_E_MODULE_INIT;
        }
    }
    if (TARN_FAILED(result)) {
        env_free(env, block);
    }
    return result;
}

// A null context, or a block that belongs to another environment, is left alone and counts as
// success. The pool goes before the block, since the block holds the pointer to it.
TARN_RESULT state_destroy(TARN_ENV* env, void* context)
{
    auto* state = static_cast<AsyncState*>(context);
    if (state == nullptr || state->env != env) {
        return TARN_S_OK;
    }
    elempool_destroy(env, &state->pool);
    env_free(env, static_cast<void*>(state));
    return TARN_S_OK;
}

// The hook is registered for the root environment, but the state is allocated in, and installed
// on, the new master environment that comes as the last argument.
TARN_RESULT asyncreq_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    return state_create(master_env, 0);
}

// Runs in the master environment for a new executor; the class mask becomes the thread_binding of
// every request made there.
TARN_RESULT asyncreq_on_executor_env_created(TARN_ENV*, void*, TARN_ENV* executor,
                                             std::uint32_t class_mask, std::uint32_t)
{
    return state_create(executor, class_mask);
}

TARN_RESULT asyncreq_on_env_destroyed(TARN_ENV* env, void* context)
{
    return state_destroy(env, context);
}

TARN_RESULT asyncreq_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    return state_destroy(env, context);
}

} // namespace

// Every completion node is built from this descriptor in make_completion_node, so posting such a
// node leads to asyncreq_run_tasks with the record as argument.
const TARN_TASK_DESC TARN_ASYNCREQ_RUN_TASKS_DESC = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                                     0, SVC_ASYNCREQ_RUN_TASKS.id};
const TARN_TASK_DESC TARN_ASYNCREQ_FIRE_COMPLETION_DESC = {
    TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_ASYNCREQ_FIRE_COMPLETION.id};

// Makes the request pending, which is what holds back tasks added later until the completion runs.
// It must therefore come before the tasks that are meant to wait. The callback is not called by
// the completion itself but by whoever fires the request.
TARN_RESULT asyncreq_set_completion(TARN_ASYNC_REQUEST* record, TarnAsyncCallback callback,
                                    std::uintptr_t context, TARN_ASYNC_REQUEST** handle)
{
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    record->callback = callback;
    record->context = context;
    record->pending = 1;
    if (handle != nullptr) {
        *handle = record;
    }
    return TARN_S_OK;
}

// Stores the result and posts the completion node, which later runs the task list. A failure taken
// over from a predecessor replaces a success, while a failure of the request's own is kept.
TARN_RESULT asyncreq_complete(TARN_ENV* env, TARN_ASYNC_REQUEST* record, TARN_RESULT result)
{
    if (record == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_FAILED(record->carried) && !TARN_FAILED(result)) {
        result = record->carried;
    }
    // The result is stored before the node is taken and posted, so the tasks behind the request
    // find it in place. After posting, the record must not be touched, as those tasks may release
    // it.
    std::atomic_ref<TARN_RESULT>(record->result).store(result, std::memory_order_relaxed);
    TARN_TASK_NODE* node = take_completion_node(record);
    // Without a node the request has already been completed since it was last armed. The new
    // result stays stored, but nothing is posted, so the task list is not started twice.
    if (node == nullptr) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASK_POST_NODE, node);
}

// Calls the callback at most once for each asyncreq_set_completion. Both fields are copied and
// cleared first, because the callback may release the record and a nested fire must find nothing
// left to call. Firing with no callback succeeds.
TARN_RESULT asyncreq_fire_completion(TARN_ENV* env, TARN_ASYNC_REQUEST* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TarnAsyncCallback callback = handle->callback;
    const std::uintptr_t context = handle->context;
    handle->callback = nullptr;
    handle->context = 0;
    return callback != nullptr ? callback(env, context) : TARN_S_OK;
}

// Gives the stored value without checking whether the request has completed; before that it is the
// zero from create or, on a re-armed record, the previous round's result.
TARN_RESULT asyncreq_get_result(TARN_ASYNC_REQUEST* handle, TARN_RESULT* result)
{
    if (handle == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *result = std::atomic_ref<TARN_RESULT>(handle->result).load(std::memory_order_relaxed);
    return TARN_S_OK;
}

TARN_RESULT asyncreq_get_user_data(TARN_ASYNC_REQUEST* handle, std::uintptr_t* value)
{
    if (handle == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *value = handle->user_data;
    return TARN_S_OK;
}

TARN_RESULT asyncreq_set_user_data(TARN_ASYNC_REQUEST* handle, std::uintptr_t value)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    handle->user_data = value;
    return TARN_S_OK;
}

TARN_RESULT asyncreq_set_tag(TARN_ASYNC_REQUEST* handle, std::uint32_t value)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    handle->tag = value;
    return TARN_S_OK;
}

// Only records the table. The pools appear later, when the environment hooks listed in it run.
TARN_RESULT asyncreq_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_ASYNCREQ, kRegistrations,
                                  std::size(kRegistrations));
}
