// Transition module: the online-state monitor of a redundant master (sub-module 0x1002D). For
// every configured slave a message pool watches the reads of the slave's AL status register
// (0x0130) in the frames that reach the master, and every message sets the slave's online state
// in the slave module. Only with master redundancy on (SVC_REDUNDANCY_IS_ENABLED) are its hooks
// and services registered.
//
// Each slave's pool watches the FPRD of its own station address, so that every pool sees the
// reads of its slave alone (an auto-increment window would match the read of any position), and
// the AL status is taken from the one byte the pool captures: the pool's window, whatever
// register the datagram started at.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/msgpool/msgpool_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/slave/slave_services.h"
#include "topology/transition/transition.h"
#include "transport/redundancy/redundancy_services.h"

#include <iterator>

namespace {

constexpr std::uint8_t kFprd = 4;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint32_t kMessages = 10;
constexpr std::uint32_t kInit = 1;

struct MonitorEntry {
    std::uint16_t fixed_address;
    TARN_MSG_POOL* pool;
};

struct OnlineMonitor {
    TARN_STEP_JOB load_job;
    TARN_STEP_JOB unload_job;
    TARN_SYNC_QUEUE* queue; // the caller's of the running load or unload
    std::uint16_t count;
    std::uint16_t next_unsubscribe;
    MonitorEntry* entries;
    std::uint16_t next_subscribe;
};

TARN_RESULT monitor_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT monitor_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT monitor_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT monitor_load_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT monitor_message(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT monitor_unsubscribe(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
void monitor_state_fini(TARN_ENV* env, void* state);

// What the transition module's entry records: the question whether to register at all.
constexpr TARN_MODULE_REGISTRATION kEntryRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, monitor_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

// What the monitor registers with master redundancy on.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<OnlineMonitor>(TARN_ENV_KIND_MASTER, nullptr, monitor_state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, monitor_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, monitor_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_MONITOR_LOAD_CONTINUE, monitor_load_continue>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRANSITION_MONITOR_MESSAGE, monitor_message>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TRANSITION_MONITOR_UNSUBSCRIBE, monitor_unsubscribe>(
        TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kLoadContinueDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_TRANSITION_MONITOR_LOAD_CONTINUE.id};
constexpr TARN_TASK_DESC kUnsubscribeDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_TRANSITION_MONITOR_UNSUBSCRIBE.id};
constexpr TARN_TASK_DESC kMessageDesc = {TARN_EXECUTOR_WORK, 0x2000, TARN_TASK_PERSISTENT,
                                         SVC_TRANSITION_MONITOR_MESSAGE.id};

OnlineMonitor* monitor_of(void* context)
{
    return static_cast<OnlineMonitor*>(context);
}

TARN_RESULT monitor_on_modules_registered(TARN_ENV* env, void*)
{
    std::uint8_t enabled = 0;
    if (TARN_FAILED(service_call(env, SVC_REDUNDANCY_IS_ENABLED, &enabled)) || enabled == 0) {
        return TARN_S_OK;
    }
    return registrar_record_table(env, TARN_MODULE_TRANSITION_MONITOR, kRegistrations,
                                  std::size(kRegistrations));
}

// ---------------------------------------------------------------------------------------------
// Configuration load: one subscribed pool per configured slave

TarnStep subscribe_next(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    OnlineMonitor* self = monitor_of(context);
    if (self->entries == nullptr) {
        std::uint16_t count = 0;
        TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
        if (TARN_FAILED(result) || count == 0) {
            job->result = result;
            return {};
        }
        self->entries =
            static_cast<MonitorEntry*>(env_alloc_zeroed(env, sizeof(MonitorEntry) * count));
        if (self->entries == nullptr) {
            job->result = TARN_E_NO_MEMORY;
            return {};
        }
        self->count = count;
        self->next_subscribe = 0;
    }
    while (self->next_subscribe < self->count) {
        MonitorEntry* entry = &self->entries[self->next_subscribe++];
        TARN_RESULT result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS,
                                          static_cast<std::uint16_t>(self->next_subscribe - 1),
                                          &entry->fixed_address);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_CREATE, &entry->pool);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_SET_COUNT, entry->pool, kMessages);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_CONFIGURE, entry->pool, kFprd,
                                  std::uint32_t{kAlStatus} << 16 | entry->fixed_address,
                                  std::uint16_t{1});
        }
        TARN_ASYNC_REQUEST* subscribed = nullptr;
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MSGPOOL_SUBSCRIBE, entry->pool, &kMessageDesc,
                                  static_cast<std::uint32_t>(self->next_subscribe - 1u),
                                  self->queue, &subscribed);
        }
        if (result == TARN_S_PENDING) {
            stepjob_await(job, subscribed);
            return {subscribe_next};
        }
        if (TARN_FAILED(result)) {
            // The pools made so far stay until the unload destroys them.
            job->result = result;
            return {};
        }
    }
    return {};
}

TARN_RESULT monitor_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    OnlineMonitor* self = monitor_of(context);
    self->queue = queue;
    self->next_unsubscribe = 0;
    TARN_RESULT started = TARN_S_OK;
    TARN_ASYNC_REQUEST* waits = stepjob_start(env, &self->load_job, subscribe_next, self, queue,
                                              request, nullptr, &started);
    if (TARN_FAILED(started)) {
        return started;
    }
    if (waits == nullptr) {
        return self->load_job.result;
    }
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, &kLoadContinueDesc,
                                           reinterpret_cast<std::uintptr_t>(self));
    return TARN_FAILED(added) ? added : TARN_S_PENDING;
}

TARN_RESULT monitor_load_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<OnlineMonitor*>(argument);
    stepjob_continue(env, &self->load_job, self, &kLoadContinueDesc, argument);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// A message

TARN_RESULT monitor_message(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    const OnlineMonitor* self = monitor_of(context);
    if (self == nullptr || self->entries == nullptr || argument >= self->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const MonitorEntry& entry = self->entries[argument];
    const std::uint8_t* payload = nullptr;
    std::uint16_t working_counter = 0;
    if (entry.pool == nullptr ||
        TARN_FAILED(service_call(env, SVC_MSGPOOL_PEEK_MESSAGE, entry.pool, &payload,
                                 &working_counter, static_cast<const std::uint8_t**>(nullptr),
                                 static_cast<std::uint64_t*>(nullptr))) ||
        payload == nullptr) {
        return TARN_S_OK; // nothing to read
    }
    if (entry.fixed_address == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The pool captures its window alone: the AL status byte, wherever the datagram began. A
    // read that no slave answered leaves the slave INIT.
    const std::uint32_t state = working_counter == 0 ? kInit : (payload[0] & 0x0Fu);
    return service_call(env, SVC_SLAVE_SET_ONLINE_STATE, entry.fixed_address, state);
}

// ---------------------------------------------------------------------------------------------
// Configuration unload: the pools unsubscribed one after the other, then destroyed

void release_pools(TARN_ENV* env, OnlineMonitor* self)
{
    for (std::uint16_t i = 0; self->entries != nullptr && i < self->count; ++i) {
        if (self->entries[i].pool != nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_MSGPOOL_DESTROY, self->entries[i].pool))) {
            self->entries[i].pool = nullptr;
        }
    }
    env_free(env, self->entries);
    self->entries = nullptr;
    self->count = 0;
}

TarnStep unsubscribe_next(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    OnlineMonitor* self = monitor_of(context);
    while (self->entries != nullptr && self->next_unsubscribe < self->count) {
        MonitorEntry& entry = self->entries[self->next_unsubscribe++];
        if (entry.pool == nullptr) {
            continue;
        }
        TARN_ASYNC_REQUEST* done = nullptr;
        const TARN_RESULT result =
            service_call(env, SVC_MSGPOOL_UNSUBSCRIBE, entry.pool, self->queue, &done);
        if (result == TARN_S_PENDING) {
            stepjob_await(job, done);
            return {unsubscribe_next};
        }
        if (TARN_FAILED(result) && result != TARN_E_INVALID_ARGUMENTS) {
            // Pools not yet unsubscribed are left.
            job->result = result;
            return {};
        }
    }
    release_pools(env, self);
    return {};
}

TARN_RESULT monitor_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request)
{
    OnlineMonitor* self = monitor_of(context);
    self->queue = queue;
    self->next_unsubscribe = 0;
    TARN_RESULT started = TARN_S_OK;
    TARN_ASYNC_REQUEST* waits = stepjob_start(env, &self->unload_job, unsubscribe_next, self, queue,
                                              request, nullptr, &started);
    if (TARN_FAILED(started)) {
        return started;
    }
    if (waits == nullptr) {
        return self->unload_job.result;
    }
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, &kUnsubscribeDesc,
                                           reinterpret_cast<std::uintptr_t>(self));
    return TARN_FAILED(added) ? added : TARN_S_PENDING;
}

TARN_RESULT monitor_unsubscribe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<OnlineMonitor*>(argument);
    stepjob_continue(env, &self->unload_job, self, &kUnsubscribeDesc, argument);
    return TARN_S_OK;
}

void monitor_state_fini(TARN_ENV* env, void* state)
{
    // Pools still subscribed at this point belong to a master that is going: the message-pool
    // module drops its subscriber list with the master; what is left here is freed.
    OnlineMonitor* self = monitor_of(state);
    env_free(env, self->entries);
    self->entries = nullptr;
}

} // namespace

TARN_RESULT transition_monitor_entry(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_TRANSITION_MONITOR, kEntryRegistrations,
                                  std::size(kEntryRegistrations));
}
