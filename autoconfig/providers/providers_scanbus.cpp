// Provider 0x0F: the bus scan and the slave list. Touching cfg/ScanBusToggle asks for a scan,
// which counts the slaves into cfg/SlaveCount; a changed cfg/SlaveCount rebuilds cfg/slave, one
// node per slave with its bus position. So a scan takes two passes: the first scans, the second
// makes the slave nodes, whose new positionindex the other providers start from.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/tree_access.h"
#include "autoconfig/slave_nodes.h"
#include "core/registrar/registrar.h"
#include "topology/topology/topology_services.h"

#include <iterator>

namespace {

namespace ac = tarn::autoconf;

struct ScanState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
    std::uint16_t count; // written by the scan when it is over
};

TARN_RESULT scanbus_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT scanbus_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TarnStep scanbus_decide(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep scanbus_scan(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep scanbus_failed(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep scanbus_store(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep scanbus_rebuild(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ScanState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, scanbus_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SCANBUS_STEP, scanbus_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_SCANBUS_STEP);

ScanState* state_of(void* context)
{
    return static_cast<ScanState*>(context);
}

TarnStep scanbus_decide(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_AUTOCONF_OBJECT* object = state_of(context)->frame.object;
    if (ac::tree_changed(env, object, 0, ac::kScanBusToggle)) {
        return {scanbus_scan};
    }
    if (ac::tree_changed(env, object, 0, ac::kSlaveCount)) {
        return {scanbus_rebuild};
    }
    return {};
}

TarnStep scanbus_scan(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    ScanState* state = state_of(context);
    state->count = 0;
    // One touch of the toggle, one scan.
    ac::tree_remove(env, state->frame.object, 0, ac::kScanBusToggle);
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_TOPOLOGY_SCAN_BUS, &state->count, state->frame.queue, &request);
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    job->error_step = scanbus_failed;
    stepjob_await(job, request);
    return {scanbus_store};
}

TarnStep scanbus_failed(TARN_ENV*, TARN_STEP_JOB* job, void*)
{
    job->result = TARN_E_READ_SLAVE_STATES;
    return {};
}

TarnStep scanbus_store(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    ScanState* state = state_of(context);
    // A number set is always a change: the next pass rebuilds the list even for the same count.
    job->result = ac::tree_set_dword(env, state->frame.object, 0, ac::kSlaveCount, state->count);
    return {};
}

TarnStep scanbus_rebuild(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_AUTOCONF_OBJECT* object = state_of(context)->frame.object;
    std::uint32_t count = 0;
    if (TARN_FAILED(ac::tree_get_dword(env, object, 0, ac::kSlaveCount, &count))) {
        return {};
    }
    for (std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves); slave != 0;
         slave = ac::tree_find(env, object, 0, ac::kSlaves)) {
        if (TARN_FAILED(service_call(env, SVC_AUTOCONF_REMOVE, object, slave))) {
            break;
        }
    }
    // Bus positions are 16-bit: a count set by hand beyond them makes no more nodes than there
    // can be slaves. What could not be made is left out: the list holds the slaves made so far.
    for (std::uint32_t i = 0; i < count && i <= 0xFFFFu; ++i) {
        std::uint32_t slave = 0;
        if (TARN_FAILED(ac::tree_add(env, object, 0, ac::kSlaves, &slave)) ||
            TARN_FAILED(ac::tree_set_dword(env, object, slave, ac::kPositionIndex, i))) {
            break;
        }
    }
    return {};
}

TARN_RESULT scanbus_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_sequence_run_hook(env, context, object, queue, link, scanbus_decide, &kStep);
}

TARN_RESULT scanbus_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    return autoconf_sequence_step(env, context, &kStep);
}

} // namespace

TARN_RESULT autoconf_scanbus_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_SCANBUS),
                                  kRegistrations, std::size(kRegistrations));
}
