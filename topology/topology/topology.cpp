// Topology module (module 0x28): its record, settings, event texts and life cycle, and what it
// registers. The scan is topology_scan.cpp, the matching topology_match.cpp, the queries
// topology_query.cpp, the process-image variables and the network state topology_pi.cpp.
//
// Life cycle. The record is made with the master. A configuration load counts the configured
// slaves and sizes both slave buffers for them on the work executor; an unload forgets the scan
// results and frees the buffers there; the cyclic start and stop tell the scan whether cyclic
// operation runs; the shutdown releases the trigger of the control variable and the tables. A
// job of the master's events that would touch the tables while a scan runs asks the scan to stop
// and runs once it has ended.
#include "topology/topology/topology.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/autorecovery/autorecovery_services.h"
#include "master/ready/master_step.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_count.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_ini.h"

#include <cstdio>
#include <iterator>

namespace tarn::topology {
namespace {

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_ASYNC_REQUEST** request);
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT on_executor_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT set_cyclic(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT load_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT alloc_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT unload_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT free_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT shutdown_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT release_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT scan_bus(TARN_ENV* env, void* context, std::uint16_t* count, TARN_SYNC_QUEUE* queue,
                     TARN_ASYNC_REQUEST** request);
TARN_RESULT scan_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT scan_bus_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);

// ---------------------------------------------------------------------------------------------
// Event texts

int corrected_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Topology: update DL loop control for slave %u (adapter %u), old value: "
                         "0x%02X, new value 0x%02X",
                         static_cast<unsigned>(event.p2), static_cast<unsigned>(event.p1),
                         static_cast<unsigned>(event.p3 & 0xFFFFu),
                         static_cast<unsigned>(event.p3 >> 16));
}

int station_changed_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Topology: slave %u (adapter %u) reports station address %u, not %u as at "
                         "the last scan",
                         static_cast<unsigned>(event.p2), static_cast<unsigned>(event.p1),
                         static_cast<unsigned>(event.p3 & 0xFFFFu),
                         static_cast<unsigned>(event.p3 >> 16));
}

// Parameters named by position where a text takes them in another order.
constexpr TarnEventText kTexts[] = {
    {kEventAllFailed, "Topology: scan bus failed. Got %2$u slaves on %1$u network adapters"},
    {kEventInvalid, "Topology: invalid configuration on bus. Couldn't recognize %3$u slaves. Got "
                    "%2$u slaves on %1$u network adapters"},
    {kEventAlStatusFailed, "Topology: failed to get online state from slave %2$u (adapter %1$u), "
                           "return code 0x%3$04X"},
    {kEventStationFailed, "Topology: failed to get fixed address from slave %2$u (adapter %1$u), "
                          "return code 0x%3$04X"},
    {kEventBroadcastFailed, "Topology: failed to set DL Control to slaves on adapter %u (0x%04X)"},
    {kEventNoBuffer, "Topology: failed to allocate slaves for topology scan"},
    {kEventUnknownSlave, "Topology: unknown extra slave on bus on adapter %u position %u"},
    {kEventVariableFailed, "Topology: failed to create PI variable, error code 0x%04X"},
    {kEventRoutingFailed, "Topology: failed to create default routing: error code 0x%04X"},
    {kEventAdapterRouteFailed,
     "Topology: failed to create temporary routing for autorecovery, error 0x%04X"},
    {kEventCountFailed, "Topology: failed to get slaves count on adapter %u, error 0x%04X"},
    {kEventDlStatusFailed, "Topology: failed to get DL status from slave %2$u (adapter %1$u), "
                           "return code 0x%3$04X"},
    {kEventSiiFailed, "Topology: failed to get EEPROM from slave %2$u (adapter %1$u), return code "
                      "0x%3$04X"},
    {kEventDlControlFailed, "Topology: failed to get DL control from slave %2$u (adapter %1$u), "
                            "return code 0x%3$04X"},
    {kEventDlWriteFailed, "Topology: failed to update DL control for slave %2$u (adapter %1$u), "
                          "return code 0x%3$04X"},
    {kEventDifferences, "Topology: the bus differs from the configuration: %2$u configured "
                        "slaves are not on the bus (the first: slave %1$u), %3$u slaves of the bus "
                        "match none of the configured slaves"},
    {kEventAborted, "Topology: scan bus aborted with code 0x%04X"},
    {kEventNoSlaves, "Topology: no slaves on bus. Available network adapters count: %u"},
    {kEventSucceeded,
     "Topology: scan bus succeeded. Got %2$u slaves (%3$u hotplug) on %1$u network adapters"},
    {kEventDlCorrected, nullptr, corrected_text},
    {kEventStationChanged, nullptr, station_changed_text},
};

// ---------------------------------------------------------------------------------------------
// Settings and the parameter interface (the first three keys)

template <std::uint32_t Settings::*Field>
void unsigned_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<unsigned>(static_cast<const TopologyState*>(owner)->settings.*Field));
}
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"master.maxadapters",
     "maximum count of adapters that are presented in diagnostics PI "
     "varialbes",
     unsigned_text<&Settings::max_adapters>},
    {"topology.forcefullvalidation", "Force full validation.",
     unsigned_text<&Settings::force_full_validation>},
    {"topology.maxconcurrentcmds", "Max concurrent commands.",
     unsigned_text<&Settings::max_concurrent>},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// The cyclic start is heard early, so that the scan knows before auto-recovery's first beat.
constexpr std::uint8_t kCyclicStartPriority = 159;
// The cyclic stop is heard before auto-recovery's (159), whose stop waits for the run under way:
// a scan of that run is called off first, so that the wait ends.
constexpr std::uint8_t kCyclicStopPriority = 191;
// The configuration load is heard after the slave module's, so that the slaves are there.
constexpr std::uint8_t kConfigLoadPriority = 95;
constexpr std::uint8_t kAutorecoveryStartPriority = 159;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TopologyState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MASTER_EVT_START_STEP, topology_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, on_cyclic_start>(TARN_ENV_KIND_MASTER,
                                                                 kCyclicStartPriority),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, on_cyclic_stop>(TARN_ENV_KIND_MASTER,
                                                               kCyclicStopPriority),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER,
                                                               kConfigLoadPriority),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, on_executor_destroyed>(TARN_ENV_KIND_WORK, 140),
    registrar_hook<SVC_AUTORECOVERY_EVT_START, topology_on_autorecovery_start>(
        TARN_ENV_KIND_WORK, kAutorecoveryStartPriority),
    registrar_hook<SVC_AUTORECOVERY_EVT_ABORT, topology_on_autorecovery_abort>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_AUTORECOVERY_EVT_TICK, topology_on_autorecovery_check>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_QUERY_SLAVE_FLAGS, topology_query_slave_flags>(
        TARN_ENV_KIND_WORK),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    // The events of the scan.
    registrar_declare<SVC_TOPOLOGY_EVT_IDENTIFY>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TOPOLOGY_EVT_SCAN_START>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TOPOLOGY_EVT_SCAN_END>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_TOPOLOGY_EVT_ABORT>(TARN_ENV_KIND_WORK),
    // The network state, the active slaves and the scan for other modules.
    registrar_implement<SVC_TOPOLOGY_GET_NETWORK_STATE, topology_get_network_state>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TOPOLOGY_GET_ACTIVE_SLAVE_COUNT, topology_get_active_slave_count>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TOPOLOGY_SCAN_BUS, scan_bus>(kMasterAndWork),
    // Tasks.
    registrar_implement<SVC_TOPOLOGY_RUN_STEP, topology_run_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_START_SCAN, topology_start_scan>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_DONE, topology_scan_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_JOB, scan_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SCAN_BUS_DONE, scan_bus_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SET_CYCLIC, set_cyclic>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_LOAD_JOB, load_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TOPOLOGY_ALLOC_JOB, alloc_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_UNLOAD_JOB, unload_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TOPOLOGY_FREE_JOB, free_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_SHUTDOWN_JOB, shutdown_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TOPOLOGY_RELEASE_JOB, release_job>(TARN_ENV_KIND_WORK),
    // The adapter-order matching.
    registrar_hook<SVC_TOPOLOGY_EVT_IDENTIFY, topology_on_identify>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_MATCH_JOB, topology_match_job>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_MATCH_NEXT, topology_match_next>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_MATCH_VERIFIED, topology_match_verified>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_COUNT_DONE, topology_count_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TOPOLOGY_RECOUNT_CHECK, topology_recount_check>(TARN_ENV_KIND_WORK),
};

constexpr TARN_EXECUTOR_MASK kMasterClass = 0x20000000u;
constexpr TARN_TASK_DESC kSetCyclicDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TOPOLOGY_SET_CYCLIC.id};
constexpr TARN_TASK_DESC kLoadDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TOPOLOGY_LOAD_JOB.id};
constexpr TARN_TASK_DESC kAllocDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_TOPOLOGY_ALLOC_JOB.id};
constexpr TARN_TASK_DESC kUnloadDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TOPOLOGY_UNLOAD_JOB.id};
constexpr TARN_TASK_DESC kFreeDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TOPOLOGY_FREE_JOB.id};
constexpr TARN_TASK_DESC kShutdownDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_TOPOLOGY_SHUTDOWN_JOB.id};
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_TOPOLOGY_RELEASE_JOB.id};
constexpr TARN_TASK_DESC kScanJobDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_TOPOLOGY_SCAN_JOB.id};
constexpr TARN_TASK_DESC kScanBusDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_TOPOLOGY_SCAN_BUS_DONE.id};

TopologyState* record_of(std::uintptr_t argument)
{
    return master_step_record<LifeStep>(argument)->state;
}

// A job of the work executor that must not touch the tables while a scan runs: the scan is asked
// to stop, and the job runs again once its request has completed. True when the job waits.
bool after_scan(TARN_ENV* env, TopologyState* state, const TARN_TASK_DESC& job,
                std::uintptr_t argument)
{
    if (!scan_running(state)) {
        return false;
    }
    state->abort = 1;
    const bool waits = TARN_SUCCEEDED(
        service_call(env, SVC_ASYNCREQ_ADD_TASK, scan_end_request(state), &job, argument));
    // Its frames may never leave again (the cycles that sent them have stopped).
    call_off_scan(env, state);
    return waits;
}

// ---------------------------------------------------------------------------------------------
// The record

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* block)
{
    auto* state = static_cast<TopologyState*>(block);
    state->master = env;
    state->settings = {2, 0, 1024, 3, 0};
    state->scan = &state->tables[0];
    state->active = &state->tables[1];
    state->tables[0].first = -1;
    state->tables[1].first = -1;
    for (LifeStep* step : {&state->load_step, &state->unload_step, &state->shutdown_step}) {
        step->state = state;
    }
    return TARN_S_OK;
}

void state_fini(TARN_ENV* env, void* block)
{
    auto* state = static_cast<TopologyState*>(block);
    env_free(env, state->block);
    state->block = nullptr;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    state->settings = {2, 0, 1024, 3, 0};
    Settings& settings = state->settings;
    TARN_RESULT result = service_call_upward(
        env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr), "master.maxadapters",
        TARN_INI_TYPE_INT32, static_cast<void*>(&settings.max_adapters), 4u);
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                "topology.forcefullvalidation", TARN_INI_TYPE_INT32,
                                static_cast<void*>(&settings.force_full_validation), 4u);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                "topology.maxconcurrentcmds", TARN_INI_TYPE_INT32,
                                static_cast<void*>(&settings.max_concurrent), 4u);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                "sendscheduler.retries", TARN_INI_TYPE_INT32,
                                static_cast<void*>(&settings.retries), 4u);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // Its attachment's failure leaves the lock on.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                        "transition.disableInvalidConfigurationLock", TARN_INI_TYPE_FLAG,
                        static_cast<void*>(&settings.disable_invalid_lock), 1u);
    return TARN_S_OK;
}

const void* param_owner(TARN_ENV*, void* context)
{
    return state_of(context);
}

// ---------------------------------------------------------------------------------------------
// Cyclic operation

TARN_RESULT on_cyclic_start(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    service_call(env, SVC_TASK_POST, &kSetCyclicDesc, std::uintptr_t{1}, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT on_cyclic_stop(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    service_call(env, SVC_TASK_POST, &kSetCyclicDesc, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT set_cyclic(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    state->cyclic_running = argument != 0 ? 1 : 0;
    if (argument == 0) {
        // The scans asked for from now on only count the slaves, until auto-recovery scans again.
        state->full_scan = 0;
        // A scan of auto-recovery still under way ends now: the stop waits for auto-recovery's
        // run, and the cycles whose budget would send the scan's frames are stopping. SII reads
        // still in flight may only come back once the stop is over.
        call_off_scan_at_stop(env, state);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Configuration load and unload

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint16_t count = 0;
    const TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t mandatory = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t mark = 0;
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_HOTPLUG_FLAG, i, &mark)) || mark == 0) {
            ++mandatory;
        }
    }
    // The work executor takes them over in the allocation job.
    state->loaded_count = count;
    state->loaded_mandatory = mandatory;
    if (count == 0) {
        return TARN_S_OK;
    }
    state->load_step.behind = queue != nullptr && request != nullptr ? *request : nullptr;
    return master_step_hand_over(env, &state->load_step, queue, request, kLoadDesc);
}

TARN_RESULT load_job(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // A module before this one in the load failed: the load ends with its error, not with ours.
    LifeStep* step = master_step_record<LifeStep>(argument);
    if (TARN_SUCCEEDED(previous) && (argument & TARN_MASTER_STEP_UNAWAITED) == 0 &&
        step->behind != nullptr) {
        asyncreq_get_result(step->behind, &previous);
    }
    step->behind = nullptr;
    if (TARN_FAILED(previous)) {
        master_step_finish<LifeStep>(env, argument, previous);
        return TARN_S_OK;
    }
    master_step_post<LifeStep>(env, argument, kAllocDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// Both slave buffers hold a record per configured slave.
TARN_RESULT alloc_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TopologyState* state = record_of(argument);
    if (after_scan(env, state, kAllocDesc, argument)) {
        return TARN_S_OK;
    }
    state->configured_count = state->loaded_count;
    state->mandatory_count = state->loaded_mandatory;
    TARN_RESULT result = TARN_S_OK;
    for (AdapterTable* table : {state->scan, state->active}) {
        for (std::uint32_t a = 0; a < table->count; ++a) {
            table->entries[a].slaves = nullptr;
            table->entries[a].slave_count = 0;
        }
        env_free(env, table->slaves);
        table->slaves = nullptr;
        table->slave_capacity = 0;
        if (TARN_SUCCEEDED(result)) {
            result = grow_slaves(env, table, state->configured_count);
        }
    }
    master_step_finish<LifeStep>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return master_step_hand_over(env, &state->unload_step, queue, request, kUnloadDesc);
}

TARN_RESULT unload_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    master_step_post<LifeStep>(env, argument, kFreeDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// The scan results are forgotten on the work executor, where the scan uses them.
TARN_RESULT free_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TopologyState* state = record_of(argument);
    // SII reads are paced by the master's cycles, which may have ended with its channels: a scan
    // that waits for them is called off as at a cyclic stop, and the unload does not wait.
    call_off_scan_at_stop(env, state);
    if (state->detached != 0) {
        // A scan called off still waits for SII reads that may never come back (the master may
        // be going): its tables stay as they are, for its job, and go with the work executor's
        // heap; the next configuration load waits for the job.
        state->link_status = 0;
        state->verdict = 0;
        state->unchanged_count = 0;
        master_step_finish<LifeStep>(env, argument, TARN_S_OK);
        return TARN_S_OK;
    }
    if (after_scan(env, state, kFreeDesc, argument)) {
        return TARN_S_OK;
    }
    topology_reset_tables(env, state, 0);
    topology_reset_tables(env, state, 1);
    state->link_status = 0;
    state->verdict = 0;
    state->unchanged_count = 0;
    state->configured_count = 0;
    state->mandatory_count = 0;
    for (AdapterTable* table : {state->scan, state->active}) {
        env_free(env, table->slaves);
        table->slaves = nullptr;
        table->slave_capacity = 0;
    }
    master_step_finish<LifeStep>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Shutdown and the end of the work executor

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    TopologyState* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return master_step_hand_over(env, &state->shutdown_step, queue, request, kShutdownDesc);
}

TARN_RESULT shutdown_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TopologyState* state = record_of(argument);
    // No scan starts from the control variable any more.
    release_published(env, state);
    master_step_post<LifeStep>(env, argument, kReleaseDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT release_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TopologyState* state = record_of(argument);
    state->closed = 1;
    // As in the unload: a scan that waits for SII reads is called off, not waited for.
    call_off_scan_at_stop(env, state);
    if (state->detached != 0) {
        // As in the unload: the called-off scan keeps its tables until the executor goes.
        state->writer = nullptr;
        master_step_finish<LifeStep>(env, argument, TARN_S_OK);
        return TARN_S_OK;
    }
    if (after_scan(env, state, kReleaseDesc, argument)) {
        return TARN_S_OK;
    }
    // The writer is the process image's to free with the master; it is no longer written.
    state->writer = nullptr;
    topology_reset_tables(env, state, 0);
    topology_reset_tables(env, state, 1);
    topology_free_tables(env, state);
    master_step_finish<LifeStep>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT on_executor_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    TopologyState* state = state_of(context);
    if (state != nullptr) {
        topology_free_tables(env, state);
        free_recount(env, state);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The scan for other modules

TARN_RESULT release_scan_bus_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

TARN_RESULT scan_bus(TARN_ENV* env, void*, std::uint16_t* count, TARN_SYNC_QUEUE* queue,
                     TARN_ASYNC_REQUEST** request)
{
    if (count == nullptr || queue == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, release_scan_bus_request, reinterpret_cast<std::uintptr_t>(made),
                            &handle);
    // The count's place travels with the request, so that the work executor keeps no field of
    // the caller's.
    asyncreq_set_user_data(made, reinterpret_cast<std::uintptr_t>(count));
    result = service_call(env, SVC_TASK_POST, &kScanJobDesc, reinterpret_cast<std::uintptr_t>(made),
                          TARN_EXECUTOR_WORK);
    if (TARN_FAILED(result)) {
        asyncreq_complete(env, made, result);
        return result;
    }
    *request = handle;
    return TARN_S_OK;
}

TARN_RESULT scan_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_ASYNC_REQUEST* scan = nullptr;
    if (state != nullptr && state->cyclic_running == 0 && !scan_running(state)) {
        topology_start_scan(TARN_S_OK, env, context, reinterpret_cast<std::uintptr_t>(&scan));
    }
    if (scan == nullptr ||
        TARN_FAILED(service_call(env, SVC_ASYNCREQ_ADD_TASK, scan, &kScanBusDoneDesc, argument))) {
        raise(env, kEventAborted, TARN_E_BUSY);
        asyncreq_complete(env, request, TARN_E_ABORTED);
    }
    return TARN_S_OK;
}

TARN_RESULT scan_bus_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TopologyState* state = state_of(context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    std::uintptr_t place = 0;
    asyncreq_get_user_data(request, &place);
    auto* count = reinterpret_cast<std::uint16_t*>(place);
    std::uint32_t total = 0;
    const TARN_RESULT result = state->scan_result;
    if (!TARN_FAILED(result)) {
        for (std::uint32_t a = 0; a < state->active->count; ++a) {
            total += state->active->entries[a].slave_count;
        }
    }
    if (count != nullptr) {
        *count = static_cast<std::uint16_t>(total);
    }
    asyncreq_complete(env, request, result);
    return TARN_S_OK;
}

} // namespace

TopologyState* state_of(void* context)
{
    return static_cast<TopologyState*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

void raise_counted(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2,
                   std::uint32_t p3)
{
    tarn_event_raise_counted(env, code, p1, p2, p3);
}

} // namespace tarn::topology

TARN_RESULT topology_module_entry(TARN_ENV* env, void*)
{
    using namespace tarn::topology;
    TARN_RESULT result = registrar_record_table(env, TARN_MODULE_TOPOLOGY, kRegistrations,
                                                std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_TOPOLOGY, kQueryRegistrations,
                                        kQueryRegistrationCount);
    }
    return result;
}
