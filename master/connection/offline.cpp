// The offline cycle: while the master is connected and not in cyclic operation its cycle event
// comes from here, every "scheduler.offlinecycle.nanoseconds" (1 ms when 0). An operating-system
// timer posts the tick to the RT executor, unless the adapters pace sending by transmit stamps
// (status bit 0x40000000): then every stamp that comes back is the tick. Here too: the shutdown's
// detach of every channel and drop of the configuration, and the external cycle time.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection.h"
#include "master/instance/master.h"
#include "master/status/masterstatus_services.h"
#include "master/systime/systime_services.h"
#include "process/update/piupdate_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <iterator>

namespace {

TARN_RESULT offline_tick_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT get_cycle_counter(TARN_ENV* env, void* context, std::uint32_t* counter);
TARN_RESULT on_tx_stamp(TARN_ENV* env, void* context);
TARN_RESULT on_status_change(TARN_ENV* env, void* context, std::uint32_t old_status,
                             std::uint32_t new_status);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT shutdown_unload(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT shutdown_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT on_close(TARN_ENV* env, void* context);
TARN_RESULT set_external_cycle_time(TARN_ENV* env, void* context, std::uint64_t time);
TARN_RESULT timer_stop_service(TARN_ENV* env, void* context);
TARN_RESULT timer_update_service(TARN_ENV* env, void* context);
TARN_RESULT timer_start_service(TARN_ENV* env, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MASTER_OFFLINE_TICK, offline_tick_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_GET_CYCLE_COUNTER, get_cycle_counter>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_ROUTER_TX_STAMP, on_tx_stamp>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, on_status_change>(TARN_ENV_KIND_RT),
    // Before the modules' own shutdown handlers: the channels go while they all still stand.
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER, 191),
    registrar_implement<SVC_MASTER_SHUTDOWN_UNLOAD, shutdown_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_SHUTDOWN_DONE, shutdown_done>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CLOSE, on_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_SET_EXTERNAL_CYCLE_TIME, set_external_cycle_time>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_OFFLINE_TIMER_STOP, timer_stop_service>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_OFFLINE_TIMER_UPDATE, timer_update_service>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_OFFLINE_TIMER_START, timer_start_service>(TARN_ENV_KIND_MASTER),
};

// Persistent, and dropped while a copy still waits: a late RT executor loses ticks rather than
// piling them up.
constexpr TARN_TASK_DESC kTickDesc = {TARN_EXECUTOR_RT, 0x4100,
                                      TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                      SVC_MASTER_OFFLINE_TICK.id};
constexpr TARN_TASK_DESC kDetachAllStepDesc = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                               SVC_MASTER_DETACH_ALL_STEP.id};
constexpr TARN_TASK_DESC kShutdownUnloadDesc = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                                SVC_MASTER_SHUTDOWN_UNLOAD.id};
constexpr TARN_TASK_DESC kShutdownDoneDesc = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                              SVC_MASTER_SHUTDOWN_DONE.id};

constexpr std::uint64_t kDefaultOfflineCycleNs = 1000000;

TARN_MASTER_DESCRIPTOR* descriptor_of(void* context)
{
    return static_cast<TARN_MASTER_DESCRIPTOR*>(context);
}

std::uint64_t offline_cycle_ns(const TARN_MASTER_DESCRIPTOR* master)
{
    return master->offline_cycle_ns != 0 ? master->offline_cycle_ns : kDefaultOfflineCycleNs;
}

// The counter grows on RT; the other environments of the master read it.
std::uint32_t next_cycle(TARN_MASTER_DESCRIPTOR* master)
{
    return std::atomic_ref<std::uint32_t>(master->cycle_counter)
               .fetch_add(1, std::memory_order_relaxed) +
           1;
}

TARN_RESULT offline_tick(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    const std::uint64_t cycle = offline_cycle_ns(master);
    // The scheduler's budget per cycle follows the offline cycle.
    service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, cycle);
    next_cycle(master);
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, cycle);
}

TARN_RESULT offline_tick_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    return master != nullptr ? offline_tick(env, master) : TARN_E_BAD_CONTEXT;
}

TARN_RESULT get_cycle_counter(TARN_ENV*, void* context, std::uint32_t* counter)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (counter == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *counter =
        std::atomic_ref<std::uint32_t>(master->cycle_counter).load(std::memory_order_relaxed);
    return TARN_S_OK;
}

// A transmit stamp paces the cycle: during cyclic operation the due cyclic tasks announce it,
// otherwise it is the offline tick.
TARN_RESULT on_tx_stamp(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t status = 0;
    const TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    // A master that is not connected has no cycle to pace, and none runs while a detach is
    // under way.
    if ((status & TARN_LINK_DETACH_PENDING) != 0 || (status & TARN_LINK_CONNECTED) == 0) {
        return TARN_S_OK;
    }
    if ((status & TARN_LINK_CYCLIC) == 0) {
        return offline_tick(env, master);
    }
    std::uint64_t time = 0;
    // A master without the process-image update has no cyclic tasks: every stamp is a cycle of
    // the master's cycle time, as the update announces it for a configuration without any, and
    // the scheduler gets that time for its next run (whose stamp paces the next cycle), as the
    // update gives it each step's time.
    const TARN_RESULT due = service_call(env, SVC_PIUPDATE_FORCE_DUE_CYCLICS, &time);
    if (due == TARN_E_NOT_IMPLEMENTED) {
        time =
            std::atomic_ref<std::uint64_t>(master->cycle_time_ns).load(std::memory_order_relaxed);
        service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, time);
    } else if (due != TARN_S_OK) {
        return TARN_S_OK;
    }
    if (time == 0) {
        time =
            std::atomic_ref<std::uint64_t>(master->cycle_time_ns).load(std::memory_order_relaxed);
    }
    next_cycle(master);
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, time);
}

// Once stamp-paced adapters are connected, the scheduler gets the offline cycle's budget: that
// first run sends the stamp whose return is the first tick.
TARN_RESULT on_status_change(TARN_ENV* env, void* context, std::uint32_t old_status,
                             std::uint32_t new_status)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master != nullptr && (new_status & TARN_LINK_TIMED_SEND) != 0 &&
        (new_status & TARN_LINK_CONNECTED) != 0 && (old_status & TARN_LINK_CONNECTED) == 0) {
        service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, offline_cycle_ns(master));
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The timer

TARN_RESULT timer_start(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    std::uint32_t kind = 0;
    TARN_RESULT result = service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The polled platform's cycles are the application's own.
    if (kind == TARN_PLATFORM_POLLED || master->offline_timer != nullptr) {
        return TARN_S_OK;
    }
    if (master->offline_tick_node == nullptr) {
        result =
            service_call(env, SVC_TASK_CREATE, &kTickDesc, reinterpret_cast<std::uintptr_t>(master),
                         &master->offline_tick_node, TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            master->offline_tick_node = nullptr;
            return result;
        }
    }
    TARN_BLOCKING_QUEUE* inbox = taskqueue_inbox(master->offline_tick_node->owner_queue);
    if (inbox == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call(env, SVC_SYSTIME_OS_TIMER_CREATE, inbox,
                        static_cast<void*>(master->offline_tick_node), offline_cycle_ns(master),
                        &master->offline_timer);
}

void timer_stop(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    if (master->offline_timer != nullptr) {
        service_call(env, SVC_SYSTIME_OS_TIMER_DELETE, master->offline_timer);
        master->offline_timer = nullptr;
    }
}

TARN_RESULT timer_stop_service(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    timer_stop(env, master);
    return TARN_S_OK;
}

TARN_RESULT timer_update_service(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    return master != nullptr ? connection_update_offline_timer(env, master) : TARN_E_BAD_CONTEXT;
}

TARN_RESULT timer_start_service(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    return master != nullptr ? timer_start(env, master) : TARN_E_BAD_CONTEXT;
}

// ---------------------------------------------------------------------------------------------
// Shutdown and close

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr || request == nullptr) {
        return TARN_S_OK;
    }
    master->shutdown_queue = queue;
    // The channels still open go, the last first, as tasks of the teardown's queue: they run once
    // every module has begun its shutdown. Nothing here changes the status word at once: a change
    // on its way to RT would meet the status module's shutdown, which lets its writer into the
    // process image go. The detach's first step marks it (0x20 set, 0x40 clear) in the master's
    // copy.
    std::uint32_t channels = 0;
    if (TARN_SUCCEEDED(service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels)) &&
        channels > 0) {
        master->detach_all_queue = queue;
        const auto before = reinterpret_cast<std::uintptr_t>(*request);
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kDetachAllStepDesc, before,
                     &master->detach_all_request);
    }
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kShutdownUnloadDesc, incoming,
                     &master->shutdown_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT shutdown_unload(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (auto* incoming = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument)) {
        asyncreq_fire_completion(env, incoming);
    }
    // The modules drop the configuration; a handler that must wait puts its own request in the
    // handle, and the end of the shutdown follows that.
    TARN_SYNC_QUEUE* queue = master->shutdown_queue;
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result)) {
        asyncreq_complete(env, master->shutdown_request, result);
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, nullptr, 0, &handle);
    const TARN_RESULT unloaded =
        service_broadcast(env, SVC_MASTER_EVT_CONFIG_UNLOAD, master->shutdown_queue, &handle);
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, handle, &kShutdownDoneDesc,
                          reinterpret_cast<std::uintptr_t>(handle));
    if (TARN_FAILED(result)) {
        if (handle == made) {
            service_call(env, SVC_ASYNCREQ_RELEASE, made);
        }
        asyncreq_complete(env, master->shutdown_request, result);
        return TARN_S_OK;
    }
    asyncreq_complete(env, made, unloaded);
    return TARN_S_OK;
}

TARN_RESULT shutdown_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    TARN_RESULT result = TARN_S_OK;
    if (auto* unloaded = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument)) {
        asyncreq_get_result(unloaded, &result);
        asyncreq_fire_completion(env, unloaded);
    }
    // The timer goes whatever its delete answers: the teardown must go on.
    timer_stop(env, master);
    TARN_ASYNC_REQUEST* done = master->shutdown_request;
    master->shutdown_request = nullptr;
    asyncreq_complete(env, done, result);
    return TARN_S_OK;
}

TARN_RESULT on_close(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    timer_stop(env, master);
    if (master->offline_tick_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, master->offline_tick_node);
        master->offline_tick_node = nullptr;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// External cycle time

TARN_RESULT set_external_cycle_time(TARN_ENV* env, void* context, std::uint64_t time)
{
    TARN_MASTER_DESCRIPTOR* master = descriptor_of(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint64_t base = 0;
    const TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_BASE_CYCLE_TIME, &base);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (time == ~std::uint64_t{0}) {
        if (base == 0) {
            return TARN_E_INVALID_TIME;
        }
        time = base;
    } else if (base != 0 && (time == 0 || base % time != 0)) {
        // No cycle of 0 ns divides a base cycle.
        return TARN_E_INVALID_TIME;
    }
    master->external_cycle_time_ns = time;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT connection_update_offline_timer(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    std::uint32_t status = 0;
    TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & TARN_LINK_CONNECTED) == 0 || (status & TARN_LINK_CYCLIC) != 0 ||
        (status & TARN_LINK_TIMED_SEND) != 0) {
        timer_stop(env, master);
        return TARN_S_OK;
    }
    result = timer_start(env, master);
    if (TARN_FAILED(result)) {
        master->last_result = result;
    }
    return result;
}

TARN_RESULT connection_record_offline(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}
