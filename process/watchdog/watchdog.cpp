// The watchdog module: its registration, its record per master, the texts of its events, and the
// services that make, change and give back a watchdog.
#include "process/watchdog/watchdog.h"

#include "core/handles/handles_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <iterator>

namespace {

// Gives the registrar one table that binds the watchdog handlers to their services and events, and
// implements the master-side handlers that create, configure, query and destroy a watchdog. Each
// master has one state block, passed to the handlers as context, whose pool supplies the watchdog
// records. Creation collects a queue, a time-out task and a handle, and hands a half-built record
// to watchdog_destroy when a step fails. The time-out and own defaults can change only while the
// watchdog is neither attaching nor attached. At teardown on_env_destroyed gives back the handles
// first, then state_fini frees the memory.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void state_fini(TARN_ENV* env, void* state);
TARN_RESULT on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT watchdog_create(TARN_ENV* env, void* context, std::uint32_t flags,
                            TARN_SYNC_QUEUE* queue, TARN_WATCHDOG** out);
TARN_RESULT watchdog_set_timeout(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                 std::uint32_t milliseconds);
TARN_RESULT watchdog_set_default(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                 std::uint32_t areas, std::uint32_t bit_offset,
                                 std::uint32_t bit_size, const void* data, const void* mask);
TARN_RESULT watchdog_clear_default(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                   std::uint32_t areas, std::uint32_t bit_offset,
                                   std::uint32_t bit_size);
TARN_RESULT watchdog_reset_default(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                   std::uint32_t areas, std::uint32_t bit_offset,
                                   std::uint32_t bit_size);
TARN_RESULT watchdog_get_status(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                std::uint32_t* state, std::uint32_t* result);

// Each text has three %u, for cyclic, frame and command in that order, so code that raises one of
// these events has to pass its parameters in the same order.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_WATCHDOG_INPUT_OFFSET, "Watchdog module: failed to get command offset in pi "
                                     "inputs, cyclic %u frame %u command %u"},
    {TARN_EVT_WATCHDOG_OUTPUT_OFFSET, "Watchdog module: failed to get command offset in pi "
                                      "outputs, cyclic %u frame %u command %u"},
    {TARN_EVT_WATCHDOG_INPUT_DEFAULTS, "Watchdog module: failed to combine defaut data for pi "
                                       "inputs, cyclic %u frame %u command %u"},
    {TARN_EVT_WATCHDOG_OUTPUT_DEFAULTS, "Watchdog module: failed to combine defaut data for pi "
                                        "outputs, cyclic %u frame %u command %u"},
};

constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;

// The environment kind decides where a handler runs. What touches the list in force, the timers or
// the expired marks is registered for RT, and the services that applications call on a record are
// registered for the master. Completions are registered for all kinds, because they run on the
// caller's queue or the watchdog's own. Reads and writes share watchdog_on_exchange.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<WatchdogState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, watchdog_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, watchdog_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, watchdog_on_config_load>(TARN_ENV_KIND_MASTER, 191),
    registrar_hook<SVC_PI_READ_ATTACHED, watchdog_on_exchange>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_PI_WRITE_ATTACHED, watchdog_on_exchange>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_PI_CLIENT_EVT_DETACHING, watchdog_on_pi_client_detaching>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, watchdog_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(kRootAndMaster),
    registrar_implement<SVC_WATCHDOG_CREATE, watchdog_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_SET_TIMEOUT, watchdog_set_timeout>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog_set_default>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_CLEAR_DEFAULT_VALUE, watchdog_clear_default>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_RESET_DEFAULT_VALUE, watchdog_reset_default>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog_attach_area_client>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_ATTACH_PI_CLIENT, watchdog_attach_pi_client>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_REFRESH, watchdog_refresh>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_EXPIRE, watchdog_expire>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_RESET, watchdog_reset>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_GET_STATUS, watchdog_get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_DETACH, watchdog_detach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_DESTROY, watchdog_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_ATTACH_AREA_CLIENT_ASYNC, watchdog_attach_area_client_async>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_DETACH_ASYNC, watchdog_detach_async>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_WATCHDOG_TASK_ATTACH, watchdog_task_attach>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_ATTACH_DONE, watchdog_task_attach_done>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_WATCHDOG_TASK_REMOVE_ATTACHMENTS, watchdog_task_remove>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_DETACH, watchdog_task_detach>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_DETACH_DONE, watchdog_task_detach_done>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_WATCHDOG_TASK_RESET, watchdog_task_reset>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_RESET_DONE, watchdog_task_reset_done>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_WATCHDOG_TASK_TIMEOUT, watchdog_task_timeout>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_CLEAR_ACTIVE, watchdog_task_clear_active>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_WATCHDOG_TASK_RELEASE_CONFIG, watchdog_task_release>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_WATCHDOG_TASK_REMOVE_DONE, watchdog_task_remove_done>(
        TARN_ENV_KIND_ALL),
};

// The time-out task of a watchdog: on RT, persistent, skipped while a copy is queued.
const TARN_TASK_DESC kTimeoutDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL,
                                     TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                     SVC_WATCHDOG_TASK_TIMEOUT.id};
// Used when the creator passes no queue and the watchdog gets one of its own.
constexpr std::uint32_t kOwnQueueCapacity = 2;
// Either bit blocks a change of time-out or defaults. Attachments copy the defaults when they are
// made, so a later change would not reach them.
constexpr std::uint32_t kBusyStates = TARN_WATCHDOG_STATE_ATTACHING | TARN_WATCHDOG_STATE_ATTACHED;

WatchdogState* state_of(void* context)
{
    return static_cast<WatchdogState*>(context);
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    WatchdogState* self = state_of(state);
    self->env = env;
    // The outcome is read from the pointer: a lock that is still null afterwards counts as out of
    // memory, and no pool is created.
    TarnInitializeCriticalSection(&self->lock, "TARN_WATCHDOG");
    if (self->lock == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Holds the watchdog records themselves. Tasks and attachments keep plain pointers to them,
    // which works because pool records stay in their places.
    TARN_RESULT result = elempool_create(env, &self->watchdogs, TARN_ELEMENT_POOL_NO_LIMIT,
                                         sizeof(TARN_WATCHDOG), 0);
    if (TARN_SUCCEEDED(result)) {
        result = elempool_create(env, &self->jobs, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(TARN_WATCHDOG_JOB), 0);
    }
    return result;
}

// The handles of the watchdogs a master still has (attached ones survive a release) go with it,
// before its environment does.
TARN_RESULT on_env_destroyed(TARN_ENV* env, void* context)
{
    // Clearing the handle after giving it back keeps a later watchdog_destroy from unregistering
    // the same record twice, since it skips a handle of 0.
    watchdog_for_each(state_of(context), [env](TARN_WATCHDOG* watchdog) {
        if (watchdog->handle != 0) {
            service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(watchdog),
                         TARN_HANDLE_KIND_WATCHDOG);
            watchdog->handle = 0;
        }
    });
    return TARN_S_OK;
}

// What a master leaves behind: its watchdogs' memory (the nodes and queues went with their
// executors and the master's teardown), the ENI's records and the pools.
void state_fini(TARN_ENV* env, void* state)
{
    WatchdogState* self = state_of(state);
    // This walk has to come before the next one: attachments in force also hang on their
    // watchdogs' lists, and once those are freed active_next would be read from released memory.
    for (TARN_WATCHDOG_ATTACHMENT* a = self->active; a != nullptr;) {
        TARN_WATCHDOG_ATTACHMENT* next = a->active_next;
        a->watchdog = nullptr;
        a = next;
    }
    // Walks the pool's own table, so it must run while the watchdogs pool still exists. The
    // module's lock is not taken here.
    watchdog_for_each(self, [env](TARN_WATCHDOG* watchdog) {
        for (TARN_WATCHDOG_ATTACHMENT* a = watchdog->attachments; a != nullptr;) {
            // The link is read before the free, because it lies in the attachment being freed.
            TARN_WATCHDOG_ATTACHMENT* next = a->watchdog_next;
            watchdog_free_attachment(env, a);
            a = next;
        }
        watchdog_defaults_free(env, &watchdog->own[kWatchdogInputs]);
        watchdog_defaults_free(env, &watchdog->own[kWatchdogOutputs]);
    });
    watchdog_free_eni(env, self);
    // The pools go after everything their records point to, as the records hold the last pointers
    // to the default lists and attachments.
    elempool_destroy(env, &self->watchdogs);
    elempool_destroy(env, &self->jobs);
    TarnDeleteCriticalSection(self->lock);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

TARN_RESULT watchdog_create(TARN_ENV* env, void* context, std::uint32_t flags,
                            TARN_SYNC_QUEUE* queue, TARN_WATCHDOG** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    WatchdogState* self = state_of(context);
    void* element = nullptr;
    TARN_RESULT result = TARN_S_OK;
    {
        // The lock covers just the pool access. The service calls further down run without it.
        TarnCriticalSectionGuard guard(self->lock);
        result = elempool_get(env, self->watchdogs, &element, nullptr);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* watchdog = static_cast<TARN_WATCHDOG*>(element);
    watchdog->context = self;
    // Kept beside queue so that watchdog_destroy can tell whose queue it is: equal pointers mean
    // the caller's, different ones mean a queue made here that has to be released.
    watchdog->caller_queue = queue;
    // Set before any step that can fail, because watchdog_destroy answers busy for a record
    // without this bit and the failure path below would then leak it.
    watchdog_state(watchdog).store(TARN_WATCHDOG_STATE_DETACHED);
    watchdog->flags = flags;
    watchdog->queue = queue;
    if (queue == nullptr) {
        result =
            service_call_upward(env, SVC_SYNCQUEUE_CREATE, kOwnQueueCapacity, &watchdog->queue);
    }
    // The task carries the record's address as its argument, so it has to be freed before the
    // record returns to the pool.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE, &kTimeoutDesc,
                              reinterpret_cast<std::uintptr_t>(watchdog), &watchdog->timeout_task,
                              TARN_EXECUTOR_RT);
    }
    // A watchdog that applications cannot name is not made: its handle is part of it.
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(watchdog),
                         TARN_HANDLE_KIND_WATCHDOG, static_cast<void*>(env), 0u, &watchdog->handle);
        // A failed registration must leave 0 here, or the clean-up below would unregister a handle
        // that was not registered.
        if (TARN_FAILED(result)) {
            watchdog->handle = 0;
        }
    }
    // Failures of the queue, the task and the handle all end here. The first error is returned,
    // and out is left unwritten.
    if (TARN_FAILED(result)) {
        watchdog_destroy(env, context, watchdog);
        return result;
    }
    *out = watchdog;
    return TARN_S_OK;
}

TARN_RESULT watchdog_set_timeout(TARN_ENV*, void*, TARN_WATCHDOG* watchdog,
                                 std::uint32_t milliseconds)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if ((watchdog_state(watchdog).load() & kBusyStates) != 0) {
        return TARN_E_BUSY;
    }
    // Milliseconds become nanoseconds, widened to 64 bits before the multiplication: 5000 ms gives
    // 5,000,000,000, which no longer fits 32 bits. A value of 0 stays 0 and means no timer.
    watchdog->timeout = std::uint64_t{milliseconds} * 1000000u;
    return TARN_S_OK;
}

// The checks every change of the own defaults makes.
TARN_RESULT default_change_allowed(TARN_WATCHDOG* watchdog, std::uint32_t areas,
                                   std::uint32_t bit_size)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // One of the two area bits is enough, and other bits in areas are ignored. An empty range is
    // an error rather than a change without effect.
    if (bit_size == 0 || (areas & (TARN_WATCHDOG_AREA_INPUTS | TARN_WATCHDOG_AREA_OUTPUTS)) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The test and the change that follows are not one atomic step. They rely on the master lock,
    // under which the master services run, to keep an attach from starting in between.
    if ((watchdog_state(watchdog).load() & kBusyStates) != 0) {
        return TARN_E_BUSY;
    }
    return TARN_S_OK;
}

// Runs a change on the inputs list, then on the outputs list, as the flags name them; an error on
// the inputs is returned before the outputs are touched.
template <typename Change>
TARN_RESULT on_own_lists(TARN_WATCHDOG* watchdog, std::uint32_t areas, Change change)
{
    // There is no rollback: with both areas named, a failure on the outputs leaves the finished
    // change of the inputs in place.
    if ((areas & TARN_WATCHDOG_AREA_INPUTS) != 0) {
        const TARN_RESULT result = change(&watchdog->own[kWatchdogInputs]);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    if ((areas & TARN_WATCHDOG_AREA_OUTPUTS) != 0) {
        return change(&watchdog->own[kWatchdogOutputs]);
    }
    return TARN_S_OK;
}

TARN_RESULT watchdog_set_default(TARN_ENV* env, void*, TARN_WATCHDOG* watchdog, std::uint32_t areas,
                                 std::uint32_t bit_offset, std::uint32_t bit_size, const void* data,
                                 const void* mask)
{
    // Stricter than watchdog_defaults_set, which takes a null mask as all 0. A caller who wants
    // the value forced has to pass a mask of zeros.
    if (data == nullptr || mask == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT allowed = default_change_allowed(watchdog, areas, bit_size);
    if (TARN_FAILED(allowed)) {
        return allowed;
    }
    // The same data and mask go to each named list. With bit_offset 12 and bit_size 4, bits 0 to 3
    // of the first data byte become the defaults of image bits 12 to 15.
    return on_own_lists(watchdog, areas, [&](TARN_WATCHDOG_DEFAULT_SEGMENT** list) {
        return watchdog_defaults_set(env, list, bit_offset, bit_size,
                                     static_cast<const std::uint8_t*>(data),
                                     static_cast<const std::uint8_t*>(mask));
    });
}

TARN_RESULT watchdog_clear_default(TARN_ENV*, void*, TARN_WATCHDOG* watchdog, std::uint32_t areas,
                                   std::uint32_t bit_offset, std::uint32_t bit_size)
{
    const TARN_RESULT allowed = default_change_allowed(watchdog, areas, bit_size);
    if (TARN_FAILED(allowed)) {
        return allowed;
    }
    // Takes the list by value because no segment is added or removed, just cover bits cleared.
    // This cannot fail, so with both areas named the outputs are reached too.
    return on_own_lists(watchdog, areas, [&](TARN_WATCHDOG_DEFAULT_SEGMENT** list) {
        watchdog_defaults_clear(*list, bit_offset, bit_size);
        return TARN_S_OK;
    });
}

TARN_RESULT watchdog_reset_default(TARN_ENV* env, void*, TARN_WATCHDOG* watchdog,
                                   std::uint32_t areas, std::uint32_t bit_offset,
                                   std::uint32_t bit_size)
{
    const TARN_RESULT allowed = default_change_allowed(watchdog, areas, bit_size);
    if (TARN_FAILED(allowed)) {
        return allowed;
    }
    // Passes the address of the list head, since trimming may replace or remove the first segment.
    // An out-of-memory error can come back although the bits are already cleared, and on the
    // inputs it keeps the outputs from being reset.
    return on_own_lists(watchdog, areas, [&](TARN_WATCHDOG_DEFAULT_SEGMENT** list) {
        return watchdog_defaults_reset(env, list, bit_offset, bit_size);
    });
}

// Reading the state also acknowledges a finished reset: fetch_and returns the old word and clears
// RESET_DONE in one step, so no concurrent change by a completion is lost. A word of ATTACHED with
// RESET_DONE is reported whole once, and the next call sees ATTACHED alone unless another reset
// has finished. The result is loaded separately, so the two values are not one snapshot.
TARN_RESULT watchdog_get_status(TARN_ENV*, void*, TARN_WATCHDOG* watchdog, std::uint32_t* state,
                                std::uint32_t* result)
{
    if (watchdog == nullptr || state == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *state = watchdog_state(watchdog).fetch_and(~TARN_WATCHDOG_STATE_RESET_DONE);
    *result = watchdog_result(watchdog).load();
    return TARN_S_OK;
}

} // namespace

// Undoes watchdog_create part by part and tests each part for presence, so it also serves records
// whose creation stopped halfway. After success the pointer is invalid, as the pool may hand the
// record out again.
TARN_RESULT watchdog_destroy(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog)
{
    if (watchdog == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Tests for the detached bit itself rather than for the busy bits, so any state without it is
    // refused.
    if ((watchdog_state(watchdog).load() & TARN_WATCHDOG_STATE_DETACHED) == 0) {
        return TARN_E_BUSY;
    }
    WatchdogState* self = state_of(context);
    watchdog_defaults_free(env, &watchdog->own[kWatchdogInputs]);
    watchdog_defaults_free(env, &watchdog->own[kWatchdogOutputs]);
    if (watchdog->timeout_task != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, watchdog->timeout_task);
    }
    // A queue supplied by the caller stays with the caller; just one made in watchdog_create is
    // released.
    if (watchdog->queue != nullptr && watchdog->queue != watchdog->caller_queue) {
        service_call_upward(env, SVC_SYNCQUEUE_RELEASE, watchdog->queue);
    }
    // The handle goes before the record does, so that it cannot lead to a record already reused
    // for another watchdog.
    if (watchdog->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(watchdog),
                     TARN_HANDLE_KIND_WATCHDOG);
    }
    TarnCriticalSectionGuard guard(self->lock);
    elempool_put(env, self->watchdogs, watchdog);
    return TARN_S_OK;
}

// Falls back to the record's address when the handle is 0, as it is once on_env_destroyed has
// given it back.
std::uintptr_t watchdog_word(const TARN_WATCHDOG* watchdog)
{
    return watchdog->handle != 0 ? watchdog->handle : reinterpret_cast<std::uintptr_t>(watchdog);
}

// Records the table and creates nothing itself; locks and pools come with state_init, for each
// master.
TARN_RESULT watchdog_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_WATCHDOG, kRegistrations,
                                  std::size(kRegistrations));
}
