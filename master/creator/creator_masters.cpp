// The master life cycle of the creator: creating and starting a master in a child environment
// of the creator's, and freeing it again through a teardown job on the master's queue.
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "master/creator/creator.h"
#include "master/instance/master.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"

#include <cstdint>

namespace {

const TARN_TASK_DESC kTeardownDesc = {TARN_EXECUTOR_ANY, 0, 0, SVC_CREATOR_TEARDOWN_TASK.id};
const TARN_TASK_DESC kStartDoneDesc = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                       SVC_CREATOR_START_DONE_TASK.id};
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// The job of one master's teardown, from the creator environment's heap.
struct TeardownJob {
    TARN_ENV* master_env;
    TARN_HANDLE master;          // the word the last step reports on the queue
    TARN_ASYNC_REQUEST* request; // the master's teardown request
    TARN_SYNC_QUEUE* queue;
    TARN_TASK_NODE* node; // the second run's node until the first run posts it
};

// One creation's start, from the master environment's heap, so that it lasts as long as the
// master whatever becomes of the start. The creator serves every creation with one record, and a
// caller that runs its own queue may create a second master before the first one's start has
// ended: where the start-done task reports, and what, belongs to the creation.
struct CreatorStart {
    TARN_ASYNC_REQUEST* request; // the master's start request
    TARN_SYNC_QUEUE* queue;      // the queue that hears of the start's end
    TARN_HANDLE master;          // the word the report carries
    TARN_RESULT result;          // the start's result, once done
    std::uint8_t done;
    // The creation waits for the start in its own thread and frees this record itself; otherwise
    // the start-done task frees it once it has reported.
    std::uint8_t awaited;
};

// The word that reports a master on a queue: its handle, which is what the caller holds of it.
std::uintptr_t master_word(TARN_HANDLE master)
{
    return static_cast<std::uintptr_t>(master);
}

// Runs the master's queue in this thread until the teardown reports the master.
TARN_RESULT wait_for_word(TARN_ENV* creator_env, TARN_SYNC_QUEUE* queue, std::uintptr_t awaited)
{
    for (;;) {
        std::uintptr_t word = 0;
        const TARN_RESULT result =
            service_call(creator_env, SVC_SYNCQUEUE_WAIT_HANDLE, queue, kForever, &word);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (word == awaited) {
            return TARN_S_OK;
        }
    }
}

TARN_RESULT creator_post_master_teardown(TARN_ENV* creator_env, TARN_ENV* master_env,
                                         TARN_HANDLE handle, TARN_SYNC_QUEUE* queue)
{
    auto* job = static_cast<TeardownJob*>(env_alloc_zeroed(creator_env, sizeof(TeardownJob)));
    if (job == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    TARN_SYNC_QUEUE* const own_queue = master != nullptr ? master->message_queue : nullptr;
    const bool destroy_queue = master != nullptr && master->owns_message_queue != 0;
    TARN_SYNC_QUEUE* run_queue = queue;
    TARN_SYNC_QUEUE* previous_redirect = nullptr;
    if (run_queue == nullptr) {
        run_queue = own_queue;
        service_call(master_env, SVC_TASK_SWAP_SYNCQUEUE, run_queue, &previous_redirect);
    }
    job->master_env = master_env;
    job->master = handle;
    job->queue = run_queue;
    TARN_RESULT result = master_begin_teardown(master_env, run_queue, &job->request);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master_env, SVC_SYNCQUEUE_ALLOC_NODE, run_queue, &kTeardownDesc,
                              reinterpret_cast<std::uintptr_t>(job), &job->node);
    }
    if (TARN_FAILED(result)) {
        if (queue == nullptr) {
            service_call(master_env, SVC_TASK_SWAP_SYNCQUEUE, previous_redirect,
                         static_cast<TARN_SYNC_QUEUE**>(nullptr));
        }
        env_free(creator_env, job);
        return result;
    }
    job->node->env = creator_env;
    result = service_call(master_env, SVC_ASYNCREQ_RUN_TASK, run_queue, &job->request,
                          &kTeardownDesc, reinterpret_cast<std::uintptr_t>(job),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (queue != nullptr) {
        return TARN_FAILED(result) ? result : TARN_S_PENDING;
    }
    if (TARN_SUCCEEDED(result)) {
        result = wait_for_word(creator_env, run_queue, master_word(handle));
    }
    // The redirect queue must not outlive the queue it names.
    service_call(creator_env, SVC_TASK_SWAP_SYNCQUEUE, previous_redirect,
                 static_cast<TARN_SYNC_QUEUE**>(nullptr));
    // A queue the application gave stays the application's.
    if (TARN_SUCCEEDED(result) && destroy_queue) {
        service_call(creator_env, SVC_SYNCQUEUE_DESTROY_HANDLE, own_queue);
    }
    return result;
}

// Frees a master whose creation failed after its handle was registered, waiting here on the
// master's message queue.
void creator_undo_master(TARN_ENV* creator_env, TARN_ENV* master_env, TARN_HANDLE handle)
{
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    if (master != nullptr && master->message_queue != nullptr &&
        TARN_SUCCEEDED(creator_post_master_teardown(creator_env, master_env, handle, nullptr))) {
        return;
    }
    // No queue to run the teardown on: remove the handle and destroy the master directly.
    service_call(creator_env, SVC_HANDLE_UNREGISTER, static_cast<void*>(master_env),
                 TARN_HANDLE_KIND_MASTER);
    TARN_SYNC_QUEUE* const queue = master != nullptr ? master->message_queue : nullptr;
    const bool owned = master != nullptr && master->owns_message_queue != 0;
    master_destroy_instance(master_env);
    if (queue != nullptr && owned) {
        service_call(creator_env, SVC_SYNCQUEUE_DESTROY_HANDLE, queue);
    }
}

// Hangs the start-done task behind a start that a step suspended. With a queue of the caller's
// (wait false) the result is 7: the caller runs that queue, where the task reports. Otherwise the
// creation waits here, running the master's queue, until the start has ended, and gives its
// result.
TARN_RESULT creator_follow_start(TARN_ENV* creator_env, TARN_ENV* master_env, TARN_HANDLE handle,
                                 TARN_SYNC_QUEUE* queue, bool wait, TARN_ASYNC_REQUEST* request)
{
    auto* start = static_cast<CreatorStart*>(env_alloc_zeroed(master_env, sizeof(CreatorStart)));
    if (start == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    start->request = request;
    start->queue = queue;
    start->master = handle;
    start->awaited = wait ? 1 : 0;
    const TARN_RESULT added =
        service_call(master_env, SVC_ASYNCREQ_ADD_TASK, request, &kStartDoneDesc,
                     reinterpret_cast<std::uintptr_t>(start));
    if (TARN_FAILED(added)) {
        env_free(master_env, start);
        return added;
    }
    if (!wait) {
        return TARN_S_PENDING;
    }
    TARN_RESULT status_result = TARN_S_OK;
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        std::uintptr_t word = 0;
        const TARN_RESULT waited =
            service_call(creator_env, SVC_SYNCQUEUE_WAIT_HANDLE, queue, kForever, &word);
        if (TARN_FAILED(waited)) {
            result = status_result;
            break;
        }
        if (word == master_word(handle)) {
            std::uint32_t status = 0;
            if (TARN_SUCCEEDED(
                    service_call(master_env, SVC_MASTERSTATUS_GET, &status, &status_result)) &&
                ((status & TARN_MASTERSTATUS_STARTED) != 0 || TARN_FAILED(status_result))) {
                result = status_result;
                break;
            }
        }
        if (start->done != 0) {
            result = start->result;
            break;
        }
    }
    // A start-done task that has not run yet still writes into the record; the master
    // environment's heap takes it back with the master.
    if (start->done != 0) {
        env_free(master_env, start);
    }
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Task services

// First run (from the master's teardown request, in the master environment): posts the node
// that runs it again in the creator environment. Second run (in the thread that runs the
// master's queue, outside every master lock): removes the master handle, reports the master and
// destroys it.
TARN_RESULT creator_teardown_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<TeardownJob*>(argument);
    if (job->node != nullptr) {
        TARN_TASK_NODE* node = job->node;
        job->node = nullptr;
        return service_call(env, SVC_TASK_POST_NODE, node);
    }
    // The handle goes first, so that nobody reaches the master any more once it is destroyed.
    creator_lock(env);
    service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(job->master_env),
                 TARN_HANDLE_KIND_MASTER);
    creator_unlock(env);
    if (job->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, job->queue, master_word(job->master));
    }
    master_destroy_instance(job->master_env);
    env_free(env, job);
    return TARN_S_OK;
}

// Runs in the master environment from the queue of the creation that the argument names: stores
// the start's result, fires the start request's completion and reports the master's handle on
// that creation's queue.
TARN_RESULT creator_start_done_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* start = reinterpret_cast<CreatorStart*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(start->request, &result);
    start->result = result;
    asyncreq_fire_completion(env, start->request);
    start->done = 1;
    service_call(env, SVC_SYNCQUEUE_SET_WORD, start->queue, master_word(start->master));
    if (start->awaited == 0) {
        env_free(env, start);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Creating and freeing masters

TARN_RESULT creator_create_master(TARN_ENV* creator_env, TARN_MASTER_CONTEXT* context,
                                  const char* name, TARN_SYNC_QUEUE* queue, TARN_HANDLE* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *handle = 0;
    creator_env = creator_resolve(creator_env);
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    creator_lock(creator_env);
    if (name == nullptr || name[0] == '\0') {
        name = TARN_MASTER_DEFAULT_NAME;
    }
    TARN_ENV* master_env = nullptr;
    TARN_RESULT result = service_call(creator_env, SVC_CREATOR_CREATE_ENV, &master_env);
    if (TARN_FAILED(result)) {
        creator_unlock(creator_env);
        return result;
    }
    // The creator's task services reach the master environment with the recorded registrations,
    // which the registrar installs there at the end of SVC_CREATOR_ON_ENV_CREATED.
    result = master_create_instance(master_env, name, record->default_folder, record->share_name);
    if (TARN_SUCCEEDED(result)) {
        if (context != nullptr) {
            result = service_call(creator_env, SVC_THREADS_BIND_CONTEXT, context, master_env);
        } else {
            TARN_MASTER_CONTEXT* internal = nullptr;
            result = service_call(creator_env, SVC_THREADS_CONTEXT_CREATE_INTERNAL, master_env,
                                  &internal);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_broadcast(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, master_env);
    }
    TARN_HANDLE registered = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(creator_env, SVC_HANDLE_REGISTER, static_cast<void*>(master_env),
                         TARN_HANDLE_KIND_MASTER, static_cast<void*>(master_env), 0u, &registered);
    }
    if (TARN_FAILED(result)) {
        // Not registered: nothing but the instance and the modules' state exists.
        master_destroy_instance(master_env);
        creator_unlock(creator_env);
        return result;
    }

    TARN_SYNC_QUEUE* master_queue = queue;
    if (master_queue == nullptr) {
        result = service_call(creator_env, SVC_SYNCQUEUE_CREATE_HANDLE, TARN_CREATOR_QUEUE_CAPACITY,
                              &master_queue);
        if (TARN_FAILED(result)) {
            creator_undo_master(creator_env, master_env, registered);
            creator_unlock(creator_env);
            return result;
        }
    }
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    master->message_queue = master_queue;
    master->owns_message_queue = queue == nullptr ? 1 : 0;
    master_env->message_queue = master_queue->handle;
    *handle = registered;

    TARN_ASYNC_REQUEST* start_request = nullptr;
    result = master_start_instance(master_env, master_queue, &start_request);
    if (result == TARN_S_PENDING) {
        result = creator_follow_start(creator_env, master_env, registered, master_queue,
                                      queue == nullptr, start_request);
        if (result == TARN_S_PENDING) {
            // The caller runs its queue; the start-done task reports there.
            creator_unlock(creator_env);
            return TARN_S_PENDING;
        }
    }
    if (TARN_FAILED(result)) {
        // A master that did not start is freed completely, so the caller holds nothing.
        *handle = 0;
        creator_undo_master(creator_env, master_env, registered);
    }
    creator_unlock(creator_env);
    return result;
}

TARN_RESULT creator_free_master(TARN_ENV* creator_env, TARN_HANDLE handle, TARN_SYNC_QUEUE* queue)
{
    if (handle == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    creator_env = creator_resolve(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // From inside an export on this master the master would be gone under the export. Asked
    // before the creator's lock, which a free of the same master holds while it waits for the
    // export.
    if (service_call(creator_env, SVC_HANDLE_CHECK_FREE, handle) == TARN_E_BUSY) {
        return TARN_E_BUSY;
    }
    creator_lock(creator_env);
    void* object = nullptr;
    TARN_RESULT result =
        service_call(creator_env, SVC_HANDLE_LOOKUP, handle, TARN_HANDLE_KIND_MASTER, &object);
    if (TARN_SUCCEEDED(result)) {
        result = creator_post_master_teardown(creator_env, static_cast<TARN_ENV*>(object), handle,
                                              queue);
    }
    creator_unlock(creator_env);
    return result;
}

TARN_RESULT creator_free_all_masters(TARN_ENV* creator_env)
{
    creator_env = creator_resolve(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    creator_lock(creator_env);
    for (;;) {
        TARN_HANDLE handle = 0;
        if (TARN_FAILED(service_call(creator_env, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_MASTER, 0u,
                                     &handle))) {
            break;
        }
        // A master that cannot be freed keeps its handle; stop rather than loop on it.
        if (TARN_FAILED(creator_free_master(creator_env, handle, nullptr))) {
            break;
        }
    }
    creator_unlock(creator_env);
    return TARN_S_OK;
}
