// The router's timing: what a channel's driver can do, negotiated when the channel is attached
// (timed send or its emulation, the sniffer, the hardware send scheduler), the driver's timed send
// paced by transmit-stamp buffers, and the driver's statistics, frame times and link state. The
// router is the only module that issues the driver's numbered control calls for a master; they all
// run in the RT executor environment, serialised by the network driver's lock.
#include "base/byteorder.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "pktdrv/pktdrv.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router.h"

#include <cstdio>
#include <iterator>

namespace {

TARN_RESULT timing_adjust(TARN_ENV* env, void* context, std::uint64_t cycle,
                          std::uint64_t correction);
TARN_RESULT timing_get_sent_timestamp(TARN_ENV* env, void* context, std::uint64_t* stamp);
TARN_RESULT timing_get_driver_statistic(TARN_ENV* env, void* context, const void* selector,
                                        std::uint64_t* value);
TARN_RESULT timing_get_adapter_time_hw(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain,
                                       std::uint64_t* time);
TARN_RESULT timing_get_adapter_time_sw(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain,
                                       std::uint64_t* time);
TARN_RESULT timing_test_link(TARN_ENV* env, void* context, std::uint32_t mask, std::uint8_t* up);
TARN_RESULT timing_on_frame(TARN_ENV* env, void* context, std::uint32_t adapter,
                            TARN_FRAME_BUFFER* frame);
TARN_RESULT timing_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT timing_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT timing_cyclic_start_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT timing_cyclic_stop_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);

constexpr TARN_ENV_KIND_MASK kMasterAndRt = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT;

constexpr TARN_EVENT_CODE kEventControlFailed = 0x10110002;

// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {0x10110001, "Router module: failed to get master control from PI: error 0x%04X"},
    {kEventControlFailed,
     "Router module: failed to execute io ctl call %u on channel %u: error 0x%04X"},
    {0x10110003, "Failed to init Master.Router.AdjustTime PI variable, reason %u"},
    {0x10110004, "Failed to init HwFastSwitchTimeout PI variable, reason %u"},
    {0x10110005, "Router: alien frame recv (%u), go to secondary"},
    {0x10110006, "Router: frame (%u) received too late, it was removed earlier"},
};

// What both builds record for the router's timing: the frame path's services in RT, the transmit
// stamps' event and their receive hook.
constexpr TARN_MODULE_REGISTRATION kTimingRegistrations[] = {
    registrar_implement<SVC_ROUTER_TIMED_SEND_ADJUST, timing_adjust>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_SENT_TIMESTAMP, timing_get_sent_timestamp>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_DRIVER_STATISTIC, timing_get_driver_statistic>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_TEST_LINK, timing_test_link>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_ROUTER_TX_STAMP>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_NETDRV_FRAME_RECEIVED, timing_on_frame>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

// The software-scheduled build's own: the master's cycle time carried to RT.
constexpr TARN_MODULE_REGISTRATION kSoftwareRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, timing_on_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, timing_on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_CYCLIC_START_JOB, timing_cyclic_start_job>(kMasterAndRt),
    registrar_implement<SVC_ROUTER_CYCLIC_STOP_JOB, timing_cyclic_stop_job>(kMasterAndRt),
    registrar_implement<SVC_ROUTER_GET_ADAPTER_TIME, timing_get_adapter_time_sw>(TARN_ENV_KIND_RT),
};

// The hardware-scheduled build's own: a frame's send time comes from the driver.
constexpr TARN_MODULE_REGISTRATION kHardwareRegistrations[] = {
    registrar_implement<SVC_ROUTER_GET_ADAPTER_TIME, timing_get_adapter_time_hw>(TARN_ENV_KIND_RT),
};

constexpr TARN_TASK_DESC kChangeStep = {0xFFFF0000u, 0x2000, 0, SVC_ROUTER_CHANNEL_CHANGE_STEP.id};
constexpr TARN_TASK_DESC kCyclicStartJob = {0xFFFF0000u, 0x2000, 0, SVC_ROUTER_CYCLIC_START_JOB.id};
constexpr TARN_TASK_DESC kCyclicStopJob = {0xFFFF0000u, 0x2000, 0, SVC_ROUTER_CYCLIC_STOP_JOB.id};

// The transmit-stamp record: the software-scheduled build's 32 bytes, the other's 8.
constexpr std::uint32_t kStampRecordSoftware = 32;
constexpr std::uint32_t kStampRecordHardware = 8;

TARN_ROUTER* own(TARN_ENV* env, void* context)
{
    auto* router = static_cast<TARN_ROUTER*>(context);
    return router != nullptr && router->env == env ? router : nullptr;
}

TARN_ROUTER* own_rt(TARN_ENV* env, void* context)
{
    TARN_ROUTER* router = own(env, context);
    return router != nullptr && (router->classes & TARN_EXECUTOR_RT) != 0 ? router : nullptr;
}

// ---- control calls ----------------------------------------------------------------------------

void report(TARN_ENV* env, std::uint32_t code, std::uint32_t adapter, TARN_RESULT error)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, kEventControlFailed, code, adapter,
                 std::uint32_t{error});
}

// A control call with a 32-bit input and no output.
TARN_RESULT control_word(TARN_ENV* env, std::uint32_t adapter, std::uint32_t code,
                         std::uint32_t value)
{
    std::uint8_t input[4];
    tarn::base::store_u32(input, value);
    std::uint32_t output_size = 0;
    return service_call(env, SVC_NETDRV_CONTROL6, adapter, code, static_cast<const void*>(input),
                        std::uint32_t{sizeof(input)}, static_cast<void*>(nullptr), &output_size);
}

// As control_word, reported when it fails.
TARN_RESULT control_word_reported(TARN_ENV* env, std::uint32_t adapter, std::uint32_t code,
                                  std::uint32_t value)
{
    const TARN_RESULT result = control_word(env, adapter, code, value);
    if (TARN_FAILED(result)) {
        report(env, code, adapter, result);
    }
    return result;
}

// Control call 50: the capability word, cleared first so that a driver that does not answer the
// call offers nothing.
TARN_RESULT capabilities(TARN_ENV* env, std::uint32_t adapter, std::uint32_t* word)
{
    std::uint8_t output[4] = {};
    std::uint32_t output_size = sizeof(output);
    const TARN_RESULT result =
        service_call(env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_GET_CAPS,
                     static_cast<const void*>(nullptr), std::uint32_t{0},
                     static_cast<void*>(output), &output_size);
    *word = tarn::base::load_u32(output);
    return result;
}

void set_status(TARN_ENV* env, std::uint32_t bits, std::uint32_t mask)
{
    // Without the master status module the bit is nobody's to keep: nothing to do.
    service_call_upward(env, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK,
                        static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}

// Switches the driver's timed send to the mode and reads its time as the first send time.
TARN_RESULT switch_timed_send_on(TARN_ENV* env, TARN_ROUTER* router, std::uint32_t adapter,
                                 std::uint32_t mode)
{
    TARN_RESULT result = control_word_reported(env, adapter, TARN_PKTDRV_CONTROL_TIMED_SEND, mode);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t output[8] = {};
    std::uint32_t output_size = sizeof(output);
    result = service_call(env, SVC_NETDRV_CONTROL6, adapter, TARN_PKTDRV_CONTROL_GET_TIME,
                          static_cast<const void*>(nullptr), std::uint32_t{0},
                          static_cast<void*>(output), &output_size);
    if (TARN_FAILED(result)) {
        report(env, TARN_PKTDRV_CONTROL_GET_TIME, adapter, result);
        return result;
    }
    router->timing.send_time = tarn::base::load_u64(output);
    set_status(env, TARN_MASTERSTATUS_TIMED_SEND, TARN_MASTERSTATUS_TIMED_SEND);
    return TARN_S_OK;
}

// ---- transmit stamps --------------------------------------------------------------------------

TARN_RESULT timing_adjust(TARN_ENV* env, void* context, std::uint64_t cycle,
                          std::uint64_t correction)
{
    TARN_ROUTER* router = own_rt(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A detach of the last channel waits for the stamps on their way: another one would keep it
    // waiting for ever.
    if (router->count == 0 || router->timing.last_detach != 0) {
        return TARN_S_OK;
    }
    TARN_ROUTER_TIMING& timing = router->timing;
    const bool hw = timing.hw_scheduler != 0;
    // Unsigned: a negative correction travels as its two's complement and wraps back.
    timing.send_time += hw ? cycle : cycle + correction;
    const std::uint32_t adapter = router->channels[0].adapter;
    TARN_FRAME_BUFFER* buffer = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_NETDRV_GET_BUFFER, adapter, &buffer,
                     std::uint32_t{TARN_FRAME_FLAG_TX_STAMP | TARN_FRAME_FLAG_END_OF_FRAME});
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t size = hw ? kStampRecordHardware : kStampRecordSoftware;
    if (buffer->data != nullptr && buffer->capacity >= size) {
        tarn::base::store_u64(buffer->data, timing.send_time);
        if (!hw) {
            tarn::base::store_u64(buffer->data + 8, correction);
            tarn::base::store_u64(buffer->data + 16, cycle);
            tarn::base::store_u64(buffer->data + 24,
                                  timing.cycle_time != 0 ? timing.cycle_time : cycle);
        }
        buffer->length = size;
    }
    ++timing.outstanding;
    if (TARN_FAILED(service_broadcast(env, SVC_NETDRV_SEND, adapter, buffer))) {
        --timing.outstanding;
        service_call(env, SVC_NETDRV_RELEASE_BUFFERS, adapter, buffer);
    }
    return TARN_S_OK;
}

// A transmit stamp back from the driver: the time its frames left, and the pace of whatever waits
// for it. Every other frame is the receive path's.
TARN_RESULT timing_on_frame(TARN_ENV* env, void* context, std::uint32_t, TARN_FRAME_BUFFER* frame)
{
    TARN_ROUTER* router = own_rt(env, context);
    if (router == nullptr || frame == nullptr || (frame->flags & TARN_FRAME_FLAG_TX_STAMP) == 0) {
        return TARN_S_OK;
    }
    TARN_ROUTER_TIMING& timing = router->timing;
    if (timing.outstanding != 0) {
        --timing.outstanding;
    }
    router_stamp_of(frame, &timing.last_stamp);
    service_broadcast(env, SVC_ROUTER_TX_STAMP);
    if (timing.parked != nullptr && timing.outstanding == 0) {
        TARN_ROUTER_CHANNEL_REQUEST* parked = timing.parked;
        timing.parked = nullptr;
        service_call(env, SVC_TASK_POST_LOCAL, &kChangeStep,
                     reinterpret_cast<std::uintptr_t>(parked));
    }
    return TARN_S_OK;
}

TARN_RESULT timing_get_sent_timestamp(TARN_ENV* env, void* context, std::uint64_t* stamp)
{
    TARN_ROUTER* router = own_rt(env, context);
    if (router == nullptr || stamp == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *stamp = router->timing.last_stamp;
    return TARN_S_OK;
}

// ---- driver queries ---------------------------------------------------------------------------

// One 8-byte answer of a driver-wide control call. The network driver answers 0 whatever the driver
// did; a driver that wrote no 8-byte value has no value to give, and saying 0 would hand the caller
// whatever its buffer held.
TARN_RESULT driver_value(TARN_ENV* env, std::uint32_t code, const void* input, std::uint64_t* value)
{
    std::uint8_t output[8] = {};
    std::uint32_t output_size = sizeof(output);
    const TARN_RESULT result =
        service_call(env, SVC_NETDRV_CONTROL6, std::uint32_t{0}, code, input, std::uint32_t{4},
                     static_cast<void*>(output), &output_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (output_size != sizeof(output)) {
        return TARN_E_INVALID_TIME;
    }
    *value = tarn::base::load_u64(output);
    return TARN_S_OK;
}

TARN_RESULT timing_get_driver_statistic(TARN_ENV* env, void*, const void* selector,
                                        std::uint64_t* value)
{
    if (selector == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return driver_value(env, TARN_PKTDRV_CONTROL_STATISTIC, selector, value);
}

TARN_RESULT timing_get_adapter_time_hw(TARN_ENV* env, void*, TARN_FRAME_BUFFER* chain,
                                       std::uint64_t* time)
{
    if (chain == nullptr || time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return driver_value(env, TARN_PKTDRV_CONTROL_FRAME_TIME, chain, time);
}

// The send time its frame left with, from the frame's record while its number is in use.
TARN_RESULT timing_get_adapter_time_sw(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain,
                                       std::uint64_t* time)
{
    TARN_ROUTER* router = own_rt(env, context);
    if (router == nullptr || chain == nullptr || time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_SENT_FRAME* record = router_sent_frame_of(router, chain);
    if (record == nullptr || record->send_time == ~std::uint64_t{0}) {
        return TARN_E_INVALID_TIME;
    }
    *time = record->send_time;
    return TARN_S_OK;
}

TARN_RESULT timing_test_link(TARN_ENV* env, void* context, std::uint32_t mask, std::uint8_t* up)
{
    TARN_ROUTER* router = own_rt(env, context);
    if (router == nullptr || up == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (mask == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *up = 0;
    for (std::uint32_t i = 0; i < router->count; ++i) {
        std::uint32_t word = 0;
        if (TARN_SUCCEEDED(capabilities(env, router->channels[i].adapter, &word)) &&
            (word & mask) == mask) {
            *up = 1;
            break;
        }
    }
    return TARN_S_OK;
}

// ---- the master's cycle time ------------------------------------------------------------------

// Runs the job under the caller's request; the job carries the cycle time to RT and completes its
// own request there. The request is stored before the job can run.
TARN_RESULT run_cyclic_job(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request, const TARN_TASK_DESC* job,
                           std::uint64_t cycle_time)
{
    TARN_ROUTER* master = own(env, context);
    if (master == nullptr || master->classes != 0) {
        return TARN_S_OK;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    master->timing.cycle_time = cycle_time;
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, job,
                        reinterpret_cast<std::uintptr_t>(master), &master->timing.cyclic_request);
}

TARN_RESULT timing_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    std::uint64_t cycle_time = 0;
    if (TARN_FAILED(service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle_time))) {
        cycle_time = 0;
    }
    const TARN_RESULT result =
        run_cyclic_job(env, context, queue, request, &kCyclicStartJob, cycle_time);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT timing_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    return run_cyclic_job(env, context, queue, request, &kCyclicStopJob, 0);
}

// In the master: after the caller's request, on to RT. In RT: the cycle time is the RT context's.
TARN_RESULT cyclic_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument,
                       const TARN_TASK_DESC* job)
{
    auto* master = reinterpret_cast<TARN_ROUTER*>(argument);
    TARN_ASYNC_REQUEST* const request = master->timing.cyclic_request;
    if (TARN_ROUTER* rt = own_rt(env, context)) {
        rt->timing.cycle_time = master->timing.cycle_time;
        service_call(env, SVC_ASYNCREQ_COMPLETE, request, TARN_RESULT{TARN_S_OK});
        return TARN_S_OK;
    }
    TARN_RESULT result = previous;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, job, argument, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_COMPLETE, request, result);
    }
    return TARN_S_OK;
}

TARN_RESULT timing_cyclic_start_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    return cyclic_job(previous, env, context, argument, &kCyclicStartJob);
}

TARN_RESULT timing_cyclic_stop_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument)
{
    return cyclic_job(previous, env, context, argument, &kCyclicStopJob);
}

// ---- event texts ------------------------------------------------------------------------------

} // namespace

// ---- negotiation ------------------------------------------------------------------------------

TARN_RESULT router_negotiate(TARN_ENV* env, TARN_ROUTER* router, std::uint32_t adapter)
{
    const TARN_ROUTER_TIMING& timing = router->timing;
    const bool hw = timing.hw_scheduler != 0;
    std::uint8_t redundancy_flag = 0;
    if (TARN_FAILED(service_call(env, SVC_ROUTER_IS_REDUNDANCY_ENABLED, &redundancy_flag))) {
        redundancy_flag = 0;
    }
    const bool redundancy = redundancy_flag != 0;
    const bool timed = timing.timed_send != 0;
    // The hardware-scheduled build cannot do without the driver's scheduler: it takes the
    // emulation's place there and is always wanted.
    const bool emulation = !hw && timing.emulation != 0;
    std::uint32_t word = 0;
    TARN_RESULT result = capabilities(env, adapter, &word);
    if (TARN_FAILED(result)) {
        return !redundancy && !timed && !emulation && !hw ? TARN_S_OK : TARN_E_DRIVER_NOT_SUPPORTED;
    }
    if (redundancy && (word & TARN_PKTDRV_CAP_SNIFFER) == 0) {
        return TARN_E_NO_HW_SNIFFER;
    }
    if (timed && (word & TARN_PKTDRV_CAP_TIMED_SEND) == 0) {
        return TARN_E_NO_TIMED_SEND;
    }
    if (hw) {
        if ((word & TARN_PKTDRV_CAP_SEND_SCHEDULER) == 0) {
            return TARN_E_NO_HW_SEND_SCHEDULER;
        }
    } else {
        // This build packs its own frames: the driver's scheduler would answer in the sent buffers.
        if ((word & TARN_PKTDRV_CAP_SEND_SCHEDULER) != 0) {
            word &= ~TARN_PKTDRV_CAP_SEND_SCHEDULER;
            result = control_word_reported(env, adapter, TARN_PKTDRV_CONTROL_DISABLE_CAPS, word);
        }
        if (emulation && (word & TARN_PKTDRV_CAP_TIMED_EMULATION) == 0) {
            return TARN_E_NO_TIMED_SEND_EMULATION;
        }
    }
    if ((word & TARN_PKTDRV_CAP_SNIFFER) != 0) {
        if (redundancy) {
            result = service_call(env, SVC_ROUTER_SNIFFER_SETUP, adapter);
            if (TARN_FAILED(result)) {
                return result;
            }
            // The master starts as secondary until the extension decides otherwise.
            service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, std::uint32_t{1});
        } else {
            result = control_word_reported(env, adapter, TARN_PKTDRV_CONTROL_DISABLE_CAPS,
                                           word & ~TARN_PKTDRV_CAP_SNIFFER);
            if (TARN_SUCCEEDED(result)) {
                service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, std::uint32_t{0});
            }
        }
    }
    const bool offers_timed = (word & TARN_PKTDRV_CAP_TIMED_SEND) != 0;
    const bool offers_emulation = !hw && (word & TARN_PKTDRV_CAP_TIMED_EMULATION) != 0;
    if (offers_timed && timed) {
        return switch_timed_send_on(env, router, adapter, 1);
    }
    if (offers_emulation && emulation) {
        return switch_timed_send_on(env, router, adapter, 2);
    }
    if (offers_timed || offers_emulation) {
        return control_word_reported(env, adapter, TARN_PKTDRV_CONTROL_TIMED_SEND, 0);
    }
    return result;
}

bool router_stamp_of(const TARN_FRAME_BUFFER* frame, std::uint64_t* stamp)
{
    constexpr std::uint32_t kStamp = 8;
    if (frame == nullptr || frame->data == nullptr || frame->length < kStamp ||
        frame->capacity < kStamp) {
        return false;
    }
    *stamp = tarn::base::load_u64(frame->data);
    return true;
}

bool router_park_detach(TARN_ROUTER* router, TARN_ROUTER_CHANNEL_REQUEST* change)
{
    if ((router->classes & TARN_EXECUTOR_RT) == 0 || change->kind != 0 || change->failure != 0 ||
        router->count != 1) {
        return false;
    }
    router->timing.last_detach = 1;
    if (router->timing.outstanding == 0) {
        return false;
    }
    router->timing.parked = change;
    return true;
}

void router_timing_last_channel_gone(TARN_ENV* env, TARN_ROUTER*)
{
    set_status(env, 0, TARN_MASTERSTATUS_TIMED_SEND);
}

void router_timing_read_parameters(TARN_ENV* env, TARN_ROUTER* router)
{
    TARN_ROUTER_TIMING& timing = router->timing;
    // Unset keys keep their defaults.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.timedsend.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&timing.timed_send),
                        std::uint32_t{1});
    if (timing.hw_scheduler != 0) {
        return;
    }
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.timedsend.emulation.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&timing.emulation),
                        std::uint32_t{1});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "tarnrouter.fwd.postponed",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&timing.fwd_postponed),
                        std::uint32_t{1});
}

TARN_RESULT router_timing_record(TARN_ENV* root, bool hw_scheduler)
{
    TARN_RESULT result = registrar_record_table(root, TARN_MODULE_ROUTER, kTimingRegistrations,
                                                std::size(kTimingRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = hw_scheduler
                     ? registrar_record_table(root, TARN_MODULE_ROUTER, kHardwareRegistrations,
                                              std::size(kHardwareRegistrations))
                     : registrar_record_table(root, TARN_MODULE_ROUTER, kSoftwareRegistrations,
                                              std::size(kSoftwareRegistrations));
    }
    return result;
}
