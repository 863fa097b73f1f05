// The master-context interface: configuration of an application's context before it starts.
#include "master/context/context.h"

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/log/log.h"
#include "core/registrar/registrar.h"
#include "master/creator/creator.h"
#include "tarn/tarn_ini.h"

#include <iterator>

namespace {

// Declared ahead because the table below takes the services as template arguments. The definitions
// ignore the registration's void* context; what a configuration service changes is target.
TARN_RESULT context_set_pool_size(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                  std::uint32_t size);
TARN_RESULT context_assign_executor(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                    std::uint32_t index, TARN_EXECUTOR_MASK mask);
TARN_RESULT context_set_priority(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                 std::uint32_t index, std::uint32_t value);
TARN_RESULT context_set_affinity(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                 std::uint32_t index, std::uint32_t value);
TARN_RESULT context_set_stack_size(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                   std::uint32_t index, std::uint32_t value);
TARN_RESULT context_set_thread_pool_size(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                         std::uint32_t index, std::uint32_t value);
TARN_RESULT context_create_master(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* target,
                                  const char* name, TARN_HANDLE queue, TARN_HANDLE* master);
TARN_RESULT context_destroy_master(TARN_ENV* env, void* context, TARN_HANDLE master,
                                   TARN_HANDLE queue);

// What the interface records, as part of module 0x47: its eight services, in the root.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_THREADS_SET_CONTEXT_POOL_SIZE, context_set_pool_size>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_ASSIGN_EXECUTOR, context_assign_executor>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_SET_PRIORITY, context_set_priority>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_SET_AFFINITY, context_set_affinity>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_SET_STACK_SIZE, context_set_stack_size>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_SET_THREAD_POOL_SIZE, context_set_thread_pool_size>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_CREATE_MASTER, context_create_master>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_DESTROY_MASTER, context_destroy_master>(TARN_ENV_KIND_ROOT),
};

std::uint32_t platform_kind(TARN_ENV* env)
{
    // The preset stands if the service leaves kind alone; the thread setters then stay open and
    // context_set_pool_size answers that it is not implemented.
    std::uint32_t kind = TARN_PLATFORM_THREADS;
    service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    return kind;
}

// The settings a thread function changes: the context's own once customised, else the built-in
// defaults that its first successful change starts from.
TARN_THREAD_SETTINGS settings_to_change(const TARN_MASTER_CONTEXT* target)
{
    // A copy is returned in both cases, so a caller can still refuse after its own checks without
    // having touched the context.
    if (target->settings.customised != 0) {
        return target->settings;
    }
    TARN_THREAD_SETTINGS fresh{};
    threads_settings_defaults(&fresh, TarnGetINIParamsEx()->memory_pool_size);
    // The commit replaces the whole structure, so verbose is carried over by hand; without this
    // the first change could lose the flag that the priority and affinity services log by.
    fresh.verbose = target->settings.verbose;
    return fresh;
}

void settings_commit(TARN_MASTER_CONTEXT* target, TARN_THREAD_SETTINGS* settings,
                     std::uint32_t index)
{
    // The count grows and is not lowered: from 1, a change to thread 3 makes it 4, and a later
    // change to thread 0 leaves it at 4. Threads 1 and 2 then count as well, with the entries they
    // already have.
    if (settings->thread_count < static_cast<std::int32_t>(index) + 1) {
        settings->thread_count = static_cast<std::int32_t>(index) + 1;
    }
    // Marked before the copy back, so the next change starts from these settings and not from the
    // defaults again. The context changes in this one assignment.
    settings->customised = 1;
    target->settings = *settings;
}

// The order of the tests decides the answer when several apply: a started context on the polled
// platform gets the already-initialised code, not the not-implemented one. The null test must stay
// first because target is read further down, and the index bound is what lets the callers
// subscript threads.
TARN_RESULT thread_call_check(TARN_ENV* env, const TARN_MASTER_CONTEXT* target, std::uint32_t index)
{
    if (target == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (index >= TARN_THREADS_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (target->initialised != 0) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    if (platform_kind(env) != TARN_PLATFORM_THREADS) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    return TARN_S_OK;
}

// Sets one field of a thread's entry through the common rules.
template <typename Set>
TARN_RESULT set_thread_value(TARN_ENV* env, TARN_MASTER_CONTEXT* target, std::uint32_t index,
                             Set set)
{
    const TARN_RESULT result = thread_call_check(env, target, index);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_THREAD_SETTINGS settings = settings_to_change(target);
    set(settings.threads[index]);
    settings_commit(target, &settings, index);
    return TARN_S_OK;
}

TARN_RESULT context_set_pool_size(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                  std::uint32_t size)
{
    if (target == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The platform is asked before the started state, the reverse of thread_call_check, so on the
    // threads platform a started context answers that this is not implemented.
    if (platform_kind(env) != TARN_PLATFORM_POLLED) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (target->initialised != 0) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    // Written straight into the context: customised and the thread count stay as they are, so the
    // thread settings do not count as changed.
    target->settings.base_task_pool_size = size;
    return TARN_S_OK;
}

TARN_RESULT context_assign_executor(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                    std::uint32_t index, TARN_EXECUTOR_MASK mask)
{
    TARN_RESULT result = thread_call_check(env, target, index);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((mask & ~TARN_EXECUTOR_ALL) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_THREAD_SETTINGS settings = settings_to_change(target);
    // Refuses a mask that shares an executor with another counted thread. The thread's own old
    // mask is passed over because it is about to be replaced, and entries at or beyond
    // thread_count are not looked at. With thread 0 holding 0x3, giving 0x2 to thread 1 is refused
    // until thread 0 has been cut to 0x1. A mask of 0 overlaps nothing and passes.
    for (std::uint32_t i = 0; i < TARN_THREADS_MAX; ++i) {
        if (i != index && static_cast<std::int32_t>(i) < settings.thread_count &&
            (settings.threads[i].executor_mask & mask) != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    settings.threads[index].executor_mask = mask;
    settings_commit(target, &settings, index);
    return TARN_S_OK;
}

TARN_RESULT context_set_priority(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                 std::uint32_t index, std::uint32_t value)
{
    const TARN_RESULT result = set_thread_value(
        env, target, index, [value](TARN_THREAD_ENTRY_SETTINGS& entry) { entry.priority = value; });
    // The result is tested first because target may be null after a failure. verbose is read from
    // the committed settings, which kept the context's own flag.
    if (TARN_SUCCEEDED(result) && target->settings.verbose != 0) {
        tarn_log(TARN_LOG_INFO, "Set priority %u for thread %u", value, index);
    }
    return result;
}

TARN_RESULT context_set_affinity(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                 std::uint32_t index, std::uint32_t value)
{
    const TARN_RESULT result = set_thread_value(
        env, target, index, [value](TARN_THREAD_ENTRY_SETTINGS& entry) { entry.affinity = value; });
    if (TARN_SUCCEEDED(result) && target->settings.verbose != 0) {
        tarn_log(TARN_LOG_INFO, "Set affinity %u for thread %u", value, index);
    }
    return result;
}

// Stored as given: no range is tested here, and unlike priority and affinity nothing is logged.
TARN_RESULT context_set_stack_size(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                   std::uint32_t index, std::uint32_t value)
{
    return set_thread_value(env, target, index, [value](TARN_THREAD_ENTRY_SETTINGS& entry) {
        entry.stack_size = value;
    });
}

// Sets the pool size in one thread's entry; the context-wide base_task_pool_size belongs to
// context_set_pool_size.
TARN_RESULT context_set_thread_pool_size(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                         std::uint32_t index, std::uint32_t value)
{
    return set_thread_value(env, target, index, [value](TARN_THREAD_ENTRY_SETTINGS& entry) {
        entry.task_pool_size = value;
    });
}

// The sync queue of an API handle (kind 2).
TARN_RESULT lookup_queue(TARN_ENV* env, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue)
{
    void* record = nullptr;
    const TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    *queue = static_cast<TARN_SYNC_QUEUE*>(record);
    return result;
}

TARN_RESULT context_create_master(TARN_ENV* env, void*, TARN_MASTER_CONTEXT* target,
                                  const char* name, TARN_HANDLE queue, TARN_HANDLE* master)
{
    if (target == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (master == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The setters refuse a started context; a master needs one, so here the test is the other way
    // round.
    if (target->initialised == 0) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_SYNC_QUEUE* record = nullptr;
    const TARN_RESULT result = lookup_queue(env, queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    *master = 0;
    // *master was cleared only after the checks, so a refused call leaves the caller's variable as
    // it was.
    return creator_create_master(nullptr, target, name, record, master);
}

TARN_RESULT context_destroy_master(TARN_ENV* env, void*, TARN_HANDLE master, TARN_HANDLE queue)
{
    // The lookup is made for its answer alone: it proves that the handle is a master's, and the
    // record is not fetched because the creator takes the master by handle.
    TARN_RESULT result = service_call_upward(env, SVC_HANDLE_LOOKUP, master,
                                             TARN_HANDLE_KIND_MASTER, static_cast<void**>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYNC_QUEUE* record = nullptr;
    result = lookup_queue(env, queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    return creator_free_master(nullptr, master, record);
}

} // namespace

TARN_RESULT threads_context_module_entry(TARN_ENV* env, void* module_context)
{
    // The threads module's own entry comes first, and if it fails none of this interface's
    // services are recorded.
    const TARN_RESULT result = threads_module_entry(env, module_context);
    if (TARN_FAILED(result)) {
        return result;
    }
    return registrar_record_table(env, TARN_MODULE_THREADS, kRegistrations,
                                  std::size(kRegistrations));
}
