// The master-context exports: resolve the context handle (kind 10), hold it busy while it is
// configured or started, and call one service of the threads module in the root environment.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "master/context/context.h"
#include "master/creator/creator.h"
#include "tarn/tarn_context.h"

namespace {

// The lookup names the context kind, which is what the cast below relies on. *context is written
// even on failure, so the result has to be read first.
TARN_RESULT lookup_context(TARN_ENV* root, TARN_HANDLE handle, TARN_MASTER_CONTEXT** context)
{
    void* record = nullptr;
    const TARN_RESULT result =
        service_call(root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_MASTER_CONTEXT,
                     static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    *context = static_cast<TARN_MASTER_CONTEXT*>(record);
    return result;
}

// The root environment and the record of a context handle.
TARN_RESULT resolve_context(TARN_HANDLE handle, TARN_ENV** root, TARN_MASTER_CONTEXT** context)
{
    // This path does not initialise the library; TarnMasterContextCreate does that.
    const TARN_RESULT result = library_get_default_env(root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return lookup_context(*root, handle, context);
}

// Calls the service with the context's record while the handle is marked busy, so that two
// calls never change one context at the same time.
template <std::uint32_t Id, typename... Args>
TARN_RESULT context_call(TARN_HANDLE handle, Service<Id, TARN_MASTER_CONTEXT*, Args...> service,
                         std::type_identity_t<Args>... args)
{
    // Args is taken from the service alone; type_identity_t keeps the passed values out of the
    // deduction, so they convert to the types the service declares.
    TARN_ENV* root = nullptr;
    TARN_MASTER_CONTEXT* context = nullptr;
    TARN_RESULT result = resolve_context(handle, &root, &context);
    if (TARN_FAILED(result)) {
        return result;
    }
    // If the mark cannot be had, the call ends without a release, since there is nothing to give
    // back.
    result = service_call(root, SVC_HANDLE_ACQUIRE, static_cast<void*>(context),
                          TARN_HANDLE_KIND_MASTER_CONTEXT);
    if (TARN_FAILED(result)) {
        return result;
    }
    // No return may come between the service and the release, or the handle would stay busy. The
    // release's own result is dropped so that the caller gets the service's.
    result = service_call(root, service, context, args...);
    service_call(root, SVC_HANDLE_RELEASE, static_cast<void*>(context),
                 TARN_HANDLE_KIND_MASTER_CONTEXT);
    return result;
}

// What SVC_THREADS_PROCESS_TASKS refuses before it runs anything, in its order: the platform,
// the context's start, the mask, the place for the reported word. The service takes the queue's
// record, so the export resolves the queue's handle; these come first, so that a call the service
// refuses gets the service's answer whatever queue handle it carries.
TARN_RESULT process_tasks_refusal(TARN_ENV* root, const TARN_MASTER_CONTEXT* context,
                                  TARN_EXECUTOR_MASK mask, TARN_HANDLE queue,
                                  const std::uintptr_t* reported)
{
    // The preset makes a query that leaves kind alone end in the not-implemented answer.
    std::uint32_t kind = TARN_PLATFORM_THREADS;
    service_call(root, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    if (kind != TARN_PLATFORM_POLLED) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (context->initialised == 0) {
        return TARN_E_BAD_CONTEXT;
    }
    if ((mask & ~TARN_EXECUTOR_ALL) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The place for the reported word matters only with a queue: queue 0 and a null pointer pass,
    // a queue and a null pointer do not.
    if (queue != 0 && reported == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return TARN_S_OK;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnMasterContextCreate(uint32_t kind, TARN_HANDLE* context)
{
    if (context == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The first context brings the library up; for later ones the already-initialised answer is
    // the normal case and not an error.
    TARN_RESULT result = library_init_once(nullptr);
    if (TARN_FAILED(result) && result != TARN_E_ALREADY_INITIALIZED) {
        return result;
    }
    TARN_ENV* root = nullptr;
    result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_MASTER_CONTEXT* created = nullptr;
    result = service_call(root, SVC_THREADS_CONTEXT_CREATE, kind, &created);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE handle = 0;
    result = service_call(root, SVC_HANDLE_REGISTER, static_cast<void*>(created),
                          TARN_HANDLE_KIND_MASTER_CONTEXT, static_cast<void*>(root), 0u, &handle);
    if (TARN_FAILED(result)) {
        // The caller has no handle to the new context and could not end it later, so it is
        // destroyed here to avoid a leak. *context is still untouched.
        service_call(root, SVC_THREADS_CONTEXT_DESTROY, created);
        return result;
    }
    *context = handle;
    return TARN_S_OK;
}

TARN_API TARN_RESULT TarnMasterContextDestroy(TARN_HANDLE context)
{
    TARN_ENV* root = nullptr;
    TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Under the creator's lock nobody can look the handle up between the context's end and the
    // handle's removal, nor bind a master to the context meanwhile.
    service_call_upward(root, SVC_CREATOR_LOCK);
    TARN_MASTER_CONTEXT* record = nullptr;
    result = lookup_context(root, context, &record);
    if (TARN_SUCCEEDED(result)) {
        // The creator's lock does not keep out context_call, which takes just the busy mark, so
        // the mark is needed here too before the context is ended.
        result = service_call(root, SVC_HANDLE_ACQUIRE, static_cast<void*>(record),
                              TARN_HANDLE_KIND_MASTER_CONTEXT);
    }
    if (TARN_SUCCEEDED(result)) {
        // If the context is gone its handle is removed, and record then serves as the key to that
        // handle. If the service refuses, the mark is given back so that the context can be used
        // again.
        result = service_call(root, SVC_THREADS_CONTEXT_DESTROY, record);
        if (TARN_SUCCEEDED(result)) {
            service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(record),
                         TARN_HANDLE_KIND_MASTER_CONTEXT);
        } else {
            service_call(root, SVC_HANDLE_RELEASE, static_cast<void*>(record),
                         TARN_HANDLE_KIND_MASTER_CONTEXT);
        }
    }
    // Reached on each path after the lock was taken, which is why the steps above are nested and
    // do not return early.
    service_call_upward(root, SVC_CREATOR_UNLOCK);
    return result;
}

TARN_API TARN_RESULT TarnMasterContextInitialize(TARN_HANDLE context)
{
    // Runs under the same busy mark as the setters, so a setter and the start cannot overlap.
    return context_call(context, SVC_THREADS_CONTEXT_INITIALIZE);
}

TARN_API TARN_RESULT TarnMasterContextSetTaskPoolSize(TARN_HANDLE context, uint32_t size)
{
    // For the polled platform, whereas the thread setters below are for the threads platform; the
    // service answers not implemented elsewhere.
    return context_call(context, SVC_THREADS_SET_CONTEXT_POOL_SIZE, size);
}

TARN_API TARN_RESULT TarnMasterContextThreadAssignExecutor(TARN_HANDLE context, uint32_t thread,
                                                           uint32_t executor_mask)
{
    // Moving an executor takes two calls, first one that removes its bit from the old thread, then
    // one that gives it to the new; the other order is refused as an overlap.
    return context_call(context, SVC_THREADS_ASSIGN_EXECUTOR, thread, executor_mask);
}

TARN_API TARN_RESULT TarnMasterContextThreadSetPriority(TARN_HANDLE context, uint32_t thread,
                                                        uint32_t priority)
{
    // Index, platform and start are checked by the service; the export adds the busy mark.
    return context_call(context, SVC_THREADS_SET_PRIORITY, thread, priority);
}

TARN_API TARN_RESULT TarnMasterContextThreadSetAffinity(TARN_HANDLE context, uint32_t thread,
                                                        uint32_t affinity_mask)
{
    return context_call(context, SVC_THREADS_SET_AFFINITY, thread, affinity_mask);
}

TARN_API TARN_RESULT TarnMasterContextThreadSetStackSize(TARN_HANDLE context, uint32_t thread,
                                                         uint32_t stack_size)
{
    return context_call(context, SVC_THREADS_SET_STACK_SIZE, thread, stack_size);
}

TARN_API TARN_RESULT TarnMasterContextThreadSetTaskPoolSize(TARN_HANDLE context, uint32_t thread,
                                                            uint32_t task_pool_size)
{
    return context_call(context, SVC_THREADS_SET_THREAD_POOL_SIZE, thread, task_pool_size);
}

TARN_API TARN_RESULT TarnMasterContextProcessTasks(TARN_HANDLE context, uint32_t executor_mask,
                                                   uint32_t maximum, uint64_t timeout_ns,
                                                   uint32_t* run, TARN_HANDLE queue,
                                                   uintptr_t* reported)
{
    TARN_ENV* root = nullptr;
    TARN_MASTER_CONTEXT* record = nullptr;
    // context_call is not used, so the handle is not marked busy while tasks run and a long call
    // does not shut out others on the same context.
    TARN_RESULT result = resolve_context(context, &root, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = process_tasks_refusal(root, record, executor_mask, queue, reported);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYNC_QUEUE* sync_queue = nullptr;
    // A queue of 0 means that none is given, and the service gets a null record.
    if (queue != 0) {
        void* queue_record = nullptr;
        result = service_call(root, SVC_HANDLE_LOOKUP_EX, queue, TARN_HANDLE_KIND_SYNC_QUEUE,
                              static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr),
                              &queue_record);
        if (TARN_FAILED(result)) {
            return result;
        }
        sync_queue = static_cast<TARN_SYNC_QUEUE*>(queue_record);
    }
    return service_call(root, SVC_THREADS_PROCESS_TASKS, record, executor_mask, maximum, timeout_ns,
                        run, sync_queue, reported);
}

TARN_API TARN_RESULT TarnMasterCreateMaster(TARN_HANDLE context, const char* name,
                                            TARN_HANDLE queue, TARN_HANDLE* master)
{
    TARN_ENV* root = nullptr;
    TARN_MASTER_CONTEXT* record = nullptr;
    TARN_RESULT result = resolve_context(context, &root, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The queue goes on as a handle, which context_create_master resolves itself; it also tests
    // the context's start and the master pointer.
    return service_call(root, SVC_THREADS_CREATE_MASTER, record, name, queue, master);
}

TARN_API TARN_RESULT TarnMasterDestroyMaster(TARN_HANDLE master, TARN_HANDLE queue)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // No context handle is asked for; the root environment is enough, and the service looks up
    // both handles.
    return service_call(root, SVC_THREADS_DESTROY_MASTER, master, queue);
}

} // extern "C"
