// The frame scheduler's work in the RT executor environment: every cycle time refills a byte
// budget and starts a scheduling run, which packs the queued transfers into frames, highest
// priority first, merges single commands that share a route into one frame, and hands the frames
// to the router; answers are checked and copied back to the commands, transfers that wait too
// long are expired, and the single commands of a merged frame that timed out are sent again as
// long as their retries last.
//
// All of it runs on the RT executor thread, so the queues, the budget and the in-flight list
// need no lock; other environments reach it by posted jobs only.
#include "base/byteorder.h"
#include "base/deadline.h"
#include "base/ethercat_wire.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT set_cycle_time(TARN_ENV* env, void* context, std::uint64_t cycle_time);
TARN_RESULT apply_cycle_time_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT run_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT run_prepared_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT expire_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT fail_all_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                              std::uint32_t new_status);
TARN_RESULT channels_changed(TARN_ENV* env, void* context, std::uint32_t channels);
TARN_RESULT fail_in_flight_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT fail_in_flight_async(TARN_ENV* env, void* context);
TARN_RESULT on_frame_check(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           TARN_FRAME_BUFFER* chain);
TARN_RESULT on_frame_received(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                              TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                              std::uint8_t complete);
TARN_RESULT on_frame_done(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                          TARN_FRAME_BUFFER* chain, std::uint32_t channel, TARN_RESULT result);
TARN_RESULT on_element_text(TARN_ENV* env, void* context);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_cycle(TARN_ENV* env, void* context, std::uint64_t elapsed);
TARN_RESULT set_adjust(TARN_ENV* env, void* context, std::int64_t adjust);
TARN_RESULT on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_ASYNC_REQUEST** request);
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT settings_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT settings_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT propagate(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);

// The keys as the parameter interface lists, reads and describes them, in the order they are
// attached. The values are the master environment's: executor states copy only some of them.
template <std::uint8_t TARN_SCHEDULER_STATE::*Field>
void flag_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", static_cast<const TARN_SCHEDULER_STATE*>(owner)->*Field);
}

template <std::uint32_t TARN_SCHEDULER_STATE::*Field>
void number_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const TARN_SCHEDULER_STATE*>(owner)->*Field);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"scheduler.allatonce", "Sending frames of different priorities per one driver request",
     flag_text<&TARN_SCHEDULER_STATE::all_at_once>},
    {"scheduler.oncepercycle", "Schedule one driver send request per cycle",
     flag_text<&TARN_SCHEDULER_STATE::once_per_cycle>},
    {"scheduler.queueing.timeout.microseconds", "Queuing timeout",
     number_text<&TARN_SCHEDULER_STATE::queueing_microseconds>},
    {"scheduler.queueing.timeout.cycles", "Queuing timeout counted in master cycles",
     number_text<&TARN_SCHEDULER_STATE::queueing_cycles>},
    {"scheduler.transferring.timeout.microseconds", "Transferring timeout",
     number_text<&TARN_SCHEDULER_STATE::transferring_microseconds>},
    {"scheduler.transferring.timeout.cycles", "Transferring timeout counted in master cycles",
     number_text<&TARN_SCHEDULER_STATE::transferring_cycles>},
    {"scheduler.adjust.window.power", "Correcting adjust window",
     number_text<&TARN_SCHEDULER_STATE::adjust_window_power>},
    {"scheduler.adjust.gain.power", "Correcting adjust gain",
     number_text<&TARN_SCHEDULER_STATE::adjust_gain_power>},
    {"sendscheduler.retries", "Count of retries to resend command after timeout",
     number_text<&TARN_SCHEDULER_STATE::retries>},
};

// In a WORK executor environment: the state of the master environment above it.
const void* param_owner(TARN_ENV* env, void*)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (env->parent == nullptr ||
        TARN_FAILED(service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                 TARN_MODULE_SCHEDULER, &context))) {
        return nullptr;
    }
    return scheduler_state_of(env->parent, context);
}

using SchedulerParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kScheduled = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// What the packing side records: the cycle time everywhere, its jobs, the answer hooks, the
// fail-in-flight services and the timed-send correction in RT, the ENI's maximum frame size in the
// master environment, and the settings that cyclic start and stop carry to every executor state.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_SCHEDULER_SET_CYCLE_TIME, set_cycle_time>(kScheduled),
    registrar_declare<SVC_SCHEDULER_BEFORE_SEND>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_APPLY_CYCLE_TIME, apply_cycle_time_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_RUN, run_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_EXPIRE, expire_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_FAIL_IN_FLIGHT, fail_in_flight_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_FAIL_IN_FLIGHT_ASYNC, fail_in_flight_async>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_FAIL_ALL, fail_all_job>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, on_status_changed>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_CHANNELS_CHANGED, channels_changed>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_ROUTER_FRAME_RECEIVED, on_frame_received>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_ROUTER_FRAME_DONE, on_frame_done>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLE, on_cycle>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_SET_ADJUST, set_adjust>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, on_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_SETTINGS_STEP, settings_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_SETTINGS_DONE, settings_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_PROPAGATE, propagate>(TARN_ENV_KIND_ALL),
    registrar_hook<SVC_PARAM_ENUM_NAMES, SchedulerParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, SchedulerParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, SchedulerParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, SchedulerParams::describe>(TARN_ENV_KIND_WORK),
};

// Prepared frames have their own run in the software-scheduled build only.
constexpr TARN_MODULE_REGISTRATION kSoftwareRegistrations[] = {
    registrar_implement<SVC_SCHEDULER_RUN_PREPARED, run_prepared_job>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_ROUTER_FRAME_CHECK, on_frame_check>(TARN_ENV_KIND_RT),
};

constexpr TARN_TASK_DESC kRun = {TARN_EXECUTOR_RT, 0x3F00, 0, SVC_SCHEDULER_RUN.id};
constexpr TARN_TASK_DESC kRunPrepared = {TARN_EXECUTOR_RT, 0x3F00, 0,
                                         SVC_SCHEDULER_RUN_PREPARED.id};
constexpr TARN_TASK_DESC kApplyCycleTime = {TARN_EXECUTOR_RT, 0x2000, 0,
                                            SVC_SCHEDULER_APPLY_CYCLE_TIME.id};
constexpr TARN_TASK_DESC kExpire = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_SCHEDULER_EXPIRE.id};
constexpr TARN_TASK_DESC kFailInFlight = {TARN_EXECUTOR_RT, 0x2000, 0,
                                          SVC_SCHEDULER_FAIL_IN_FLIGHT.id};
constexpr TARN_TASK_DESC kFailAll = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_SCHEDULER_FAIL_ALL.id};
// Master status: at least one of the master's channels is open (the connection's bit).
constexpr std::uint32_t kLinkOpen = 0x10;
constexpr TARN_TASK_DESC kSettingsStep = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                          SVC_SCHEDULER_SETTINGS_STEP.id};
constexpr TARN_TASK_DESC kSettingsDone = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                          SVC_SCHEDULER_SETTINGS_DONE.id};
constexpr TARN_TASK_DESC kPropagate = {TARN_EXECUTOR_ANY, 0x2000, 0, SVC_SCHEDULER_PROPAGATE.id};
// The order in which the propagation visits the executor classes.
constexpr TARN_EXECUTOR_MASK kPropagationOrder[] = {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK,
                                                    TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS};

// Events of the master module raised here.
constexpr std::uint32_t kEventParseError = 0x1003000Au;
constexpr std::uint32_t kEventSendError = 0x10030011u;
constexpr std::uint32_t kEventReceiveError = 0x10030012u;
constexpr std::uint32_t kEventRetry = 0x20030018u;

constexpr TARN_RESULT kNothingToSend = 2;
constexpr char kMaxFrameSizePath[] = "EtherCATConfig/Config/Master/MaxFrameSize";

// The scheduler's errors follow from what the wire did to a frame: counted, so that a broken
// segment does not raise one a frame (the retries are raised each, their count says which).
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1)
{
    tarn_event_raise_counted(env, code, p1, 0u, 0u);
}

TARN_SCHEDULER_STATE* rt_state(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    return state != nullptr && (state->executor_classes & TARN_EXECUTOR_RT) != 0 ? state : nullptr;
}

std::uint64_t deadline_after(std::uint64_t start, std::uint64_t timeout)
{
    const std::uint64_t sum = start + timeout;
    return sum < start ? TARN_TRANSFER_NO_TIMEOUT : sum;
}

// The start of the current cycle for deadlines: now, or the next timed send when it is later.
std::uint64_t cycle_start(const TARN_SCHEDULER_STATE* state, std::uint64_t now)
{
    return now > state->next_cycle_start ? now : state->next_cycle_start;
}

void append(TARN_TRANSFER_LIST& list, TARN_TRANSFER* transfer)
{
    transfer->link = nullptr;
    (list.tail == nullptr ? list.head : list.tail->link) = transfer;
    list.tail = transfer;
}

TARN_TRANSFER* pop(TARN_TRANSFER_LIST& list)
{
    TARN_TRANSFER* head = list.head;
    if (head != nullptr) {
        list.head = head->link;
        if (list.head == nullptr) {
            list.tail = nullptr;
        }
        head->link = nullptr;
    }
    return head;
}

bool carries_list(const TARN_TRANSFER* transfer)
{
    return transfer->carried != nullptr &&
           static_cast<const TARN_COMMAND*>(transfer->carried)->kind == TARN_COMMAND_KIND_LIST;
}

std::uint32_t default_route_entries(TARN_ENV* env)
{
    TARN_ROUTE* route = nullptr;
    service_call(env, SVC_ROUTER_GET_DEFAULT_ROUTE, &route);
    return route != nullptr ? route->entry_count : 0;
}

// ---- cycle time ---------------------------------------------------------------------------------

void apply_cycle_time(TARN_ENV* env, TARN_SCHEDULER_STATE* state, std::uint64_t cycle_time)
{
    state->budget = scheduler_budget_of(cycle_time);
    // "No cycle" has no send time to move on to.
    state->timed_send_cycle = cycle_time == TARN_TRANSFER_NO_TIMEOUT ? 0 : cycle_time;
    if (state->run_posted == 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kRun, std::uintptr_t{0}))) {
        state->run_posted = 1;
    }
}

TARN_RESULT set_cycle_time(TARN_ENV* env, void* context, std::uint64_t cycle_time)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    state->requested_cycle_time = cycle_time;
    if ((state->executor_classes & TARN_EXECUTOR_RT) != 0) {
        apply_cycle_time(env, state, cycle_time);
        return TARN_S_OK;
    }
    // The value itself travels with the job: the RT thread never reads another thread's state.
    return service_call(env, SVC_TASK_POST, &kApplyCycleTime,
                        static_cast<std::uintptr_t>(cycle_time), TARN_EXECUTOR_RT);
}

TARN_RESULT apply_cycle_time_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    apply_cycle_time(env, state, static_cast<std::uint64_t>(argument));
    return TARN_S_OK;
}

// ---- sending ------------------------------------------------------------------------------------

TARN_RESULT send_transfer(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* transfer)
{
    const bool prepared = transfer->frame_buffer != nullptr;
    service_call(env, SVC_FRAMELOGGER_ON_SENT, transfer);
    const TARN_RESULT result = commands_build_frame(env, transfer);
    if (TARN_FAILED(result)) {
        raise(env, kEventSendError, TARN_E_FRAME_PREPARE_SEND);
        scheduler_transfer_complete(env, state, transfer, TARN_E_FRAME_PREPARE_SEND);
        return result;
    }
    if (prepared && state->hardware == 0) {
        // The driver owns a prepared frame once it has left.
        transfer->frame_buffer = nullptr;
    }
    append(state->waiting, transfer);
    return TARN_S_OK;
}

TARN_RESULT send_group(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* chain)
{
    std::uint64_t longest = 0;
    while (chain != nullptr) {
        TARN_TRANSFER* merged = chain;
        chain = chain->link;
        merged->link = nullptr;
        const auto* list = static_cast<const TARN_COMMAND_LIST*>(merged->carried);
        for (const TARN_TRANSFER* member = list->members; member != nullptr;
             member = member->link) {
            longest =
                member->transferring_timeout > longest ? member->transferring_timeout : longest;
        }
        // A merged frame is dispatched only here, when it is built.
        service_call(env, SVC_FRAMELOGGER_ON_DISPATCH, merged);
        service_call(env, SVC_FRAMELOGGER_ON_SENT, merged);
        if (TARN_FAILED(commands_build_frame(env, merged))) {
            for (TARN_TRANSFER* failed = merged; failed != nullptr;) {
                TARN_TRANSFER* next = failed == merged ? chain : failed->link;
                failed->link = nullptr;
                raise(env, kEventSendError, TARN_E_FRAME_PREPARE_SEND);
                scheduler_transfer_complete(env, state, failed, TARN_E_FRAME_PREPARE_SEND);
                failed = next;
            }
            return TARN_E_FRAME_SEND;
        }
        merged->transferring_timeout = longest;
        append(state->waiting, merged);
    }
    return TARN_S_OK;
}

// ---- merging single commands --------------------------------------------------------------------

bool same_route(TARN_ENV* env, const TARN_TRANSFER* merged, TARN_TRANSFER* single)
{
    if (merged->route_kind != 0 || single->route_kind != 0) {
        return merged->route_kind == single->route_kind && single->route_kind != 0;
    }
    if (merged->route == nullptr && single->route == nullptr) {
        return true;
    }
    std::uint8_t descends = 0;
    service_call(env, SVC_ROUTER_ROUTE_IS_COPY_OF, single->route, merged->route, &descends);
    return descends != 0;
}

// A merged transfer for a first single command, which it carries as the first member of a new
// list; null when no record is left.
TARN_TRANSFER* start_merged(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* single)
{
    void* element = nullptr;
    if (TARN_FAILED(elempool_get(env, state->transfer_pool, &element, nullptr))) {
        return nullptr;
    }
    auto* merged = static_cast<TARN_TRANSFER*>(element);
    scheduler_transfer_reset(merged);
    merged->request_record = nullptr;
    merged->request_handle = nullptr;
    merged->merged = 1;
    merged->request_owned = 0;
    merged->queueing_timeout = state->default_queueing_timeout;
    merged->transferring_timeout = state->default_transferring_timeout;
    merged->priority = single->priority;
    TARN_COMMAND_LIST* list = nullptr;
    if (TARN_FAILED(service_call(env, SVC_SCHEDULER_LIST_CREATE, &list))) {
        elempool_put(env, state->transfer_pool, merged);
        return nullptr;
    }
    merged->carried = list;
    if (single->route_kind != 0) {
        merged->route_kind = single->route_kind;
        merged->route = nullptr;
    } else {
        merged->route_kind = 0;
        merged->route = nullptr;
        if (single->route != nullptr &&
            TARN_FAILED(service_call(env, SVC_ROUTER_ROUTE_COPY, single->route, &merged->route))) {
            elempool_put(env, state->list_pool, list);
            elempool_put(env, state->transfer_pool, merged);
            return nullptr;
        }
        // The scheduler made the copy: it frees it with the merged transfer.
        merged->route_given = 0;
    }
    return merged;
}

void add_member(TARN_TRANSFER* merged, TARN_TRANSFER* single)
{
    auto* list = static_cast<TARN_COMMAND_LIST*>(merged->carried);
    single->link = nullptr;
    TARN_TRANSFER** tail = &list->members;
    while (*tail != nullptr) {
        tail = &(*tail)->link;
    }
    *tail = single;
    list->size += static_cast<const TARN_COMMAND*>(single->carried)->size;
}

// Takes single commands off the head of the queue into merged transfers, as long as they fit one
// maximum frame together and the budget; the chain of merged transfers, or null.
TARN_TRANSFER* merge(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER_LIST& queue,
                     std::uint32_t& budget)
{
    const std::uint64_t entries = default_route_entries(env);
    TARN_TRANSFER* chain = nullptr;
    TARN_TRANSFER* chain_tail = nullptr;
    std::uint64_t total = 0;
    bool over_budget = false;
    while (TARN_TRANSFER* single = queue.head) {
        if (carries_list(single)) {
            break;
        }
        TARN_TRANSFER* match = nullptr;
        for (TARN_TRANSFER* at = chain; at != nullptr && match == nullptr; at = at->link) {
            match = same_route(env, at, single) ? at : nullptr;
        }
        const std::uint64_t size = static_cast<const TARN_COMMAND*>(single->carried)->size +
                                   (match == nullptr ? TARN_FRAME_HEADER_BYTES : 0);
        if ((total + size + TARN_FRAME_HEADER_BYTES) * entries > budget) {
            budget = 0;
            over_budget = true;
            break;
        }
        if (total + size > state->max_frame_size) {
            break;
        }
        if (match == nullptr) {
            match = start_merged(env, state, single);
            if (match == nullptr) {
                break;
            }
            match->link = nullptr;
            (chain_tail == nullptr ? chain : chain_tail->link) = match;
            chain_tail = match;
        }
        total += size;
        pop(queue);
        add_member(match, single);
    }
    if (!over_budget) {
        const std::uint64_t cost = entries * (total + TARN_FRAME_HEADER_BYTES);
        budget = cost >= budget ? 0 : budget - static_cast<std::uint32_t>(cost);
    }
    for (TARN_TRANSFER* at = chain; at != nullptr; at = at->link) {
        at->use_count = 0;
        auto* list = static_cast<TARN_COMMAND_LIST*>(at->carried);
        ++at->use_count;
        ++list->use_count;
        for (TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
            ++member->use_count;
            ++static_cast<TARN_COMMAND*>(member->carried)->use_count;
        }
    }
    return chain;
}

// ---- packing ------------------------------------------------------------------------------------

TARN_RESULT pack_frames(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER_LIST* queues)
{
    TARN_RESULT result = kNothingToSend;
    int level = TARN_TRANSFER_PRIORITIES - 1;
    for (;;) {
        while (level >= 0 && queues[level].head == nullptr) {
            --level;
        }
        if (level < 0) {
            return result;
        }
        TARN_TRANSFER_LIST& queue = queues[level];
        result = TARN_E_BUILD_FRAME;
        while (state->budget > TARN_SCHEDULER_FRAME_COST && queue.head != nullptr) {
            TARN_TRANSFER* head = queue.head;
            if (carries_list(head) || head->carried == nullptr) {
                const std::uint32_t entries =
                    head->route != nullptr ? head->route->entry_count : default_route_entries(env);
                const std::uint32_t size =
                    head->carried != nullptr
                        ? static_cast<const TARN_COMMAND_LIST*>(head->carried)->size
                        : (head->frame_buffer != nullptr ? head->frame_buffer->length : 0);
                const std::uint64_t cost = scheduler_frame_cost(entries, size);
                if (cost > state->budget) {
                    break;
                }
                pop(queue);
                state->budget -= static_cast<std::uint32_t>(cost);
                result = send_transfer(env, state, head);
            } else {
                std::uint32_t working = state->budget;
                TARN_TRANSFER* chain = merge(env, state, queue, working);
                if (chain == nullptr) {
                    break;
                }
                result = send_group(env, state, chain);
                if (TARN_SUCCEEDED(result)) {
                    state->budget = working;
                }
            }
            if (TARN_FAILED(result)) {
                break;
            }
        }
        if (TARN_FAILED(result) || state->all_at_once == 0 || level == 0) {
            return result;
        }
        --level;
    }
}

// The frames of a packing round have left: their transfers are in flight. The driver's send
// scheduler reports a frame that got no answer itself, so the hardware-scheduled build keeps
// no transferring deadline.
void move_in_flight(TARN_SCHEDULER_STATE* state, std::uint64_t start)
{
    while (TARN_TRANSFER* sent = pop(state->waiting)) {
        sent->transferring_deadline = state->hardware != 0
                                          ? TARN_TRANSFER_NO_TIMEOUT
                                          : deadline_after(start, sent->transferring_timeout);
        append(state->in_flight, sent);
    }
}

// One scheduling run over a set of queues: packing rounds with a flush after each, the sent
// transfers moved in flight with their transferring deadlines.
// `now` is the clock as the run began, read once by its job.
TARN_RESULT run(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER_LIST* queues,
                std::uint8_t& posted, const TARN_TASK_DESC& again, std::uint64_t now)
{
    posted = 0;
    const std::uint64_t start = cycle_start(state, now);
    std::uint32_t hold = 0;
    const TARN_RESULT asked = service_broadcast(env, SVC_SCHEDULER_BEFORE_SEND, &hold);
    if (!TARN_FAILED(asked) && hold != 0) {
        return TARN_S_OK;
    }
    TARN_RESULT packed = pack_frames(env, state, queues);
    while (packed == TARN_S_OK) {
        // In flight before the flush: a list the driver refuses ends its frames at once.
        move_in_flight(state, start);
        service_call(env, SVC_ROUTER_FLUSH);
        if (state->once_per_cycle == 0 && state->budget > TARN_SCHEDULER_FRAME_COST &&
            TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &again, std::uintptr_t{0}))) {
            posted = 1;
            return TARN_S_OK;
        }
        packed = pack_frames(env, state, queues);
    }
    // Frames of a failed round that did leave are in flight all the same.
    if (state->waiting.head != nullptr) {
        move_in_flight(state, start);
        service_call(env, SVC_ROUTER_FLUSH);
    }
    return TARN_S_OK;
}

bool timed_send_active(TARN_ENV* env)
{
    std::uint32_t status = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                       static_cast<TARN_RESULT*>(nullptr))) &&
           (status & TARN_MASTERSTATUS_TIMED_SEND) != 0;
}

// Once per cycle time given while timed send runs: the driver's send time moves on by the cycle
// less the correction, the collected adjust shifted down by the gain power and held within the
// cycle shifted down by the window power. The next cycle starts a cycle from now.
void correct_timed_send(TARN_ENV* env, TARN_SCHEDULER_STATE* state, std::uint64_t now)
{
    const std::uint64_t cycle = state->timed_send_cycle;
    if (cycle == 0 || !timed_send_active(env)) {
        return;
    }
    state->next_cycle_start = deadline_after(now, cycle);
    const std::int64_t correction = scheduler_timed_send_correction(
        cycle, state->adjust, state->adjust_window_power, state->adjust_gain_power);
    state->adjust = 0;
    const auto negated = static_cast<std::uint64_t>(-correction);
    // The hardware-scheduled driver moves its send time by the cycle alone.
    const std::uint64_t passed =
        state->hardware != 0 ? cycle - static_cast<std::uint64_t>(correction) : cycle;
    service_call(env, SVC_ROUTER_TIMED_SEND_ADJUST, passed, negated);
    state->timed_send_cycle = 0;
}

TARN_RESULT run_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint64_t now = tarn::base::monotonic_ns();
    const TARN_RESULT result =
        run(env, state, state->priority_queues, state->run_posted, kRun, now);
    // A run that posted itself again leaves the correction to that later run.
    if (state->run_posted == 0) {
        correct_timed_send(env, state, now);
    }
    return result;
}

TARN_RESULT set_adjust(TARN_ENV* env, void* context, std::int64_t adjust)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (timed_send_active(env)) {
        state->adjust = adjust;
    }
    // Without the router's extension the value is nobody's to show.
    service_call(env, SVC_ROUTER_PUBLISH_ADJUST, static_cast<std::uint64_t>(adjust));
    return TARN_S_OK;
}

TARN_RESULT run_prepared_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return run(env, state, state->prepared_queues, state->prepared_posted, kRunPrepared,
               tarn::base::monotonic_ns());
}

// ---- answers ------------------------------------------------------------------------------------

// The answer against what the transfer sent, datagram by datagram, before the router lets any
// of it count (software-scheduled build: its transfers are lists).
TARN_RESULT on_frame_check(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                           TARN_FRAME_BUFFER* chain)
{
    if (rt_state(env, context) == nullptr || transfer == nullptr || !carries_list(transfer)) {
        return TARN_S_OK;
    }
    return scheduler_check_answer(static_cast<const TARN_COMMAND_LIST*>(transfer->carried), chain);
}

TARN_RESULT on_frame_received(TARN_ENV* env, void* context, TARN_TRANSFER* transfer,
                              TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                              std::uint8_t complete)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state != nullptr && state->hardware != 0 && transfer != nullptr) {
        return scheduler_hw_frame_received(env, state, transfer, chain, channel, complete);
    }
    if (state == nullptr || transfer == nullptr || !carries_list(transfer)) {
        return TARN_S_OK;
    }
    const auto* list = static_cast<const TARN_COMMAND_LIST*>(transfer->carried);
    service_call(env, SVC_FRAMELOGGER_ON_RECEIVED, transfer, list->size, channel);
    // The router raises the receipt only for an answer that passed the frame check of this very
    // chain (on_frame_check, the same list): it is not checked a second time.
    const TARN_RESULT result = scheduler_copy_checked_answer(env, list, chain, channel, complete);
    if (TARN_FAILED(result)) {
        raise(env, kEventParseError, result);
        return result;
    }
    service_call(env, SVC_FRAMELOGGER_ON_ANSWER_COPIED, transfer);
    return result;
}

TARN_RESULT on_frame_done(TARN_ENV* env, void* context, TARN_TRANSFER* transfer, TARN_FRAME_BUFFER*,
                          std::uint32_t, TARN_RESULT result)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr || transfer == nullptr) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventReceiveError, result);
    }
    TARN_TRANSFER_LIST& in_flight = state->in_flight;
    TARN_TRANSFER* previous = nullptr;
    for (TARN_TRANSFER* at = in_flight.head; at != nullptr; previous = at, at = at->link) {
        if (at == transfer) {
            (previous == nullptr ? in_flight.head : previous->link) = at->link;
            if (in_flight.tail == at) {
                in_flight.tail = previous;
            }
            at->link = nullptr;
            scheduler_transfer_complete(env, state, at, result);
            break;
        }
    }
    return TARN_S_OK;
}

// ---- expiry -------------------------------------------------------------------------------------

// Takes out of a list, in order, every transfer whose deadline (read by the accessor) is before
// the time; they are linked through link.
template <typename Deadline>
TARN_TRANSFER* take_expired(TARN_TRANSFER_LIST& list, std::uint64_t now, Deadline deadline)
{
    // Most runs find nothing expired: the list is left as it stands then.
    const TARN_TRANSFER* first = list.head;
    while (first != nullptr && !(deadline(first) < now)) {
        first = first->link;
    }
    if (first == nullptr) {
        return nullptr;
    }
    TARN_TRANSFER_LIST expired{};
    TARN_TRANSFER_LIST kept{};
    while (TARN_TRANSFER* at = pop(list)) {
        append(deadline(at) < now ? expired : kept, at);
    }
    list = kept;
    return expired.head;
}

// The event is raised for each transfer unless there is none to raise (0).
void complete_chain(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* chain,
                    std::uint32_t event, TARN_RESULT result)
{
    while (chain != nullptr) {
        TARN_TRANSFER* next = chain->link;
        chain->link = nullptr;
        if (event != 0) {
            raise(env, event, result);
        }
        scheduler_transfer_complete(env, state, chain, result);
        chain = next;
    }
}

// Whether any queue holds a transfer: one look at every head, without walking a list (most
// expiry runs find every queue empty, their transfers sent or none there).
bool any_queued(const TARN_SCHEDULER_STATE* state)
{
    std::uintptr_t heads = 0;
    for (std::uint32_t p = 0; p < TARN_TRANSFER_PRIORITIES; ++p) {
        heads |= reinterpret_cast<std::uintptr_t>(state->priority_queues[p].head) |
                 reinterpret_cast<std::uintptr_t>(state->prepared_queues[p].head);
    }
    return heads != 0;
}

TARN_RESULT expire_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // With nothing in flight or queued nothing can expire, and the clock is not read.
    const bool queued = any_queued(state);
    if (state->in_flight.head == nullptr && !queued) {
        return TARN_S_OK;
    }
    const std::uint64_t now = tarn::base::monotonic_ns();
    TARN_TRANSFER* lost = take_expired(
        state->in_flight, now, [](const TARN_TRANSFER* t) { return t->transferring_deadline; });
    // The queues are judged by the clock after the lost frames' completions; without any, the
    // first reading stands for them.
    std::uint64_t local = now;
    if (lost != nullptr) {
        complete_chain(env, state, lost, kEventReceiveError, TARN_E_FRAME_WAIT_TIMEOUT);
        local = tarn::base::monotonic_ns();
    }
    // The lost frames' completions may have queued transfers: only then are the heads looked at
    // again.
    if (lost != nullptr ? !any_queued(state) : !queued) {
        return TARN_S_OK;
    }
    // A secondary master sends nothing: its transfers expire in their queues without a word. The
    // status is looked at only for a transfer that did expire.
    int secondary = -1;
    for (TARN_TRANSFER_LIST* queues : {state->priority_queues, state->prepared_queues}) {
        for (std::uint32_t p = 0; p < TARN_TRANSFER_PRIORITIES; ++p) {
            TARN_TRANSFER* expired = take_expired(
                queues[p], local, [](const TARN_TRANSFER* t) { return t->queueing_deadline; });
            if (expired == nullptr) {
                continue;
            }
            if (secondary < 0) {
                std::uint32_t status = 0;
                secondary = TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                                        static_cast<TARN_RESULT*>(nullptr))) &&
                                    (status & TARN_MASTERSTATUS_SECONDARY) != 0
                                ? 1
                                : 0;
            }
            complete_chain(env, state, expired, secondary != 0 ? 0u : kEventSendError,
                           TARN_E_FRAME_SEND_TIMEOUT);
        }
    }
    return TARN_S_OK;
}

// Every cycle of the master looks once for transfers that waited too long, after what the
// cycle's own handlers do.
TARN_RESULT on_cycle(TARN_ENV* env, void*, std::uint64_t)
{
    return service_call(env, SVC_TASK_POST_LOCAL, &kExpire, std::uintptr_t{0});
}

TARN_RESULT fail_in_flight_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TRANSFER* chain = state->in_flight.head;
    state->in_flight = TARN_TRANSFER_LIST{};
    while (chain != nullptr) {
        TARN_TRANSFER* next = chain->link;
        chain->link = nullptr;
        scheduler_transfer_complete(env, state, chain, TARN_E_FRAME_WAIT_TIMEOUT);
        chain = next;
    }
    return TARN_S_OK;
}

// The master's last channel has closed: the offline cycle stops with it, and nothing would send
// or expire what waits here. Every transfer queued or in flight ends now, and so does every one
// handed over until a channel opens again.
TARN_RESULT fail_all_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state->link_lost == 0) {
        return TARN_S_OK; // open again before this ran
    }
    TARN_TRANSFER* in_flight = state->in_flight.head;
    state->in_flight = TARN_TRANSFER_LIST{};
    complete_chain(env, state, in_flight, 0, TARN_E_NOT_CONNECTED);
    for (TARN_TRANSFER_LIST* queues : {state->priority_queues, state->prepared_queues}) {
        for (std::uint32_t p = 0; p < TARN_TRANSFER_PRIORITIES; ++p) {
            TARN_TRANSFER* queued = queues[p].head;
            queues[p] = TARN_TRANSFER_LIST{};
            complete_chain(env, state, queued, 0, TARN_E_NOT_CONNECTED);
        }
    }
    return TARN_S_OK;
}

// The router's word on the RT table of channels. It comes whatever the status word does: the
// shutdown's detach of the last channel changes only the master's copy of the word, and a
// transfer left queued then would never end.
TARN_RESULT channels_changed(TARN_ENV* env, void* context, std::uint32_t channels)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (channels != 0) {
        state->link_lost = 0;
        return TARN_S_OK;
    }
    state->link_lost = 1;
    return fail_all_job(TARN_S_OK, env, context, 0);
}

TARN_RESULT on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                              std::uint32_t new_status)
{
    TARN_SCHEDULER_STATE* state = rt_state(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    const bool was_open = (old_status & kLinkOpen) != 0;
    const bool open = (new_status & kLinkOpen) != 0;
    if (open) {
        state->link_lost = 0;
    } else if (was_open) {
        state->link_lost = 1;
        service_call(env, SVC_TASK_POST, &kFailAll, std::uintptr_t{0}, TARN_EXECUTOR_RT);
    }
    return TARN_S_OK;
}

TARN_RESULT fail_in_flight_async(TARN_ENV* env, void*)
{
    service_call(env, SVC_TASK_POST, &kFailInFlight, std::uintptr_t{0}, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

// ---- configuration ------------------------------------------------------------------------------

// The settings of the master's section, into the master environment's state; executor states
// copy them when they are made. A key that cannot be attached keeps its default.
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    const auto attach = [env](const char* key, std::uint32_t type, void* field,
                              std::uint32_t size) {
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, key, type, field, size);
    };
    attach("scheduler.allatonce", TARN_INI_TYPE_FLAG, &state->all_at_once, 1);
    attach("scheduler.oncepercycle", TARN_INI_TYPE_FLAG, &state->once_per_cycle, 1);
    attach("scheduler.queueing.timeout.microseconds", TARN_INI_TYPE_INT32,
           &state->queueing_microseconds, 4);
    attach("scheduler.queueing.timeout.cycles", TARN_INI_TYPE_INT32, &state->queueing_cycles, 4);
    attach("scheduler.transferring.timeout.microseconds", TARN_INI_TYPE_INT32,
           &state->transferring_microseconds, 4);
    attach("scheduler.transferring.timeout.cycles", TARN_INI_TYPE_INT32,
           &state->transferring_cycles, 4);
    attach("scheduler.adjust.window.power", TARN_INI_TYPE_INT32, &state->adjust_window_power, 4);
    attach("scheduler.adjust.gain.power", TARN_INI_TYPE_INT32, &state->adjust_gain_power, 4);
    attach("sendscheduler.retries", TARN_INI_TYPE_INT32, &state->retries, 4);
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    if (TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context)) {
        state->max_frame_size = TARN_FRAME_DEFAULT_MAX_SIZE;
    }
    return TARN_S_OK;
}

TARN_RESULT on_element_text(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    std::uint8_t is = 0;
    if (state == nullptr ||
        TARN_FAILED(service_call(env, SVC_XML_PATH_IS, kMaxFrameSizePath, &is)) || is == 0) {
        return TARN_S_OK;
    }
    std::uint32_t size = 0;
    const TARN_RESULT read = service_call(env, SVC_XML_GET_UINT32, &size);
    if (TARN_FAILED(read)) {
        return read;
    }
    return scheduler_set_max_frame_size(state, size);
}

// ---- settings of cyclic operation ------------------------------------------------------------

// The master state, which alone starts a propagation.
TARN_SCHEDULER_STATE* master_state(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    return state != nullptr && state->executor_classes == 0 ? state : nullptr;
}

// What a propagation carries from executor to executor. It belongs to the master environment,
// which frees it when the propagation's request completes; each executor writes only its own
// state from it, and only visited, the one field that changes, before it hands the record on.
// Its settings carry the names of the state's fields they are copied from and into.
struct SettingsRecord {
    TARN_ENV* owner;
    std::uint32_t max_frame_size;
    std::uint32_t queueing_cycles;
    std::uint32_t queueing_microseconds;
    std::uint64_t default_queueing_timeout;
    std::uint32_t transferring_cycles;
    std::uint32_t transferring_microseconds;
    std::uint64_t default_transferring_timeout;
    TARN_EXECUTOR_MASK visited;
    TARN_ASYNC_REQUEST* request;
};

template <typename To, typename From> void copy_cyclic_settings(To& to, const From& from)
{
    to.max_frame_size = from.max_frame_size;
    to.queueing_cycles = from.queueing_cycles;
    to.queueing_microseconds = from.queueing_microseconds;
    to.default_queueing_timeout = from.default_queueing_timeout;
    to.transferring_cycles = from.transferring_cycles;
    to.transferring_microseconds = from.transferring_microseconds;
    to.default_transferring_timeout = from.default_transferring_timeout;
}

TARN_RESULT free_record(TARN_ENV*, std::uintptr_t context)
{
    auto* record = reinterpret_cast<SettingsRecord*>(context);
    env_free(record->owner, record);
    return TARN_S_OK;
}

// Takes a finished request's result and ends it; its completion does what its maker asked (a
// request of the asynchronous requests' own task runs releases itself).
TARN_RESULT take_request(TARN_ENV* env, TARN_ASYNC_REQUEST* request)
{
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    return result;
}

// Runs the settings step under the caller's request: the step after the work the request stands
// for, and the caller's chain after the child request the step completes once every executor
// state has the settings. The queue is kept first: the step runs at once when the caller's
// request has already finished.
//
// Everything of the chain must end on one queue: the step waits behind the caller's request, and
// whoever waits for the child runs the child's queue only. A caller without a queue whose request
// came from an earlier step (one that answered 0 and left its request in the slot) therefore has
// the child made on that request's queue; on a queue of its own it would never see the earlier
// request complete.
TARN_RESULT run_settings_step(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* const before = *request;
    if (queue == nullptr && before != nullptr && before->thread_binding == 0) {
        queue = before->sync_queue;
    }
    state->settings_queue = queue;
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kSettingsStep,
                     reinterpret_cast<std::uintptr_t>(before), &state->settings_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                            TARN_ASYNC_REQUEST** request)
{
    TARN_SCHEDULER_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t cycle_time = 0;
    const TARN_RESULT read = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle_time);
    if (TARN_FAILED(read)) {
        return read;
    }
    state->max_frame_size_in_effect = state->max_frame_size;
    state->default_queueing_timeout = scheduler_cyclic_queueing_timeout(state, cycle_time);
    state->default_transferring_timeout = scheduler_cyclic_transferring_timeout(state, cycle_time);
    return run_settings_step(env, state, queue, request);
}

// Back to the time-outs of a master without cyclic operation: an answer may take two offline
// cycles, never less than 50 ms. A master that cannot tell its offline cycle time gets the floor.
// The maximum frame size stays the one the last cyclic start took.
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    TARN_SCHEDULER_STATE* state = master_state(env, context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t offline_cycle_time = 0;
    if (TARN_FAILED(service_call(env, SVC_MASTER_GET_OFFLINE_CYCLE_TIME, &offline_cycle_time))) {
        offline_cycle_time = 0;
    }
    state->default_queueing_timeout = TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS;
    state->default_transferring_timeout =
        scheduler_offline_transferring_timeout(offline_cycle_time);
    return run_settings_step(env, state, queue, request);
}

// Starts the propagation: 7 when its end comes as a task on the queue, else its result once it
// has been waited for.
TARN_RESULT start_propagation(TARN_ENV* env, TARN_SCHEDULER_STATE* state)
{
    auto* record = static_cast<SettingsRecord*>(env_alloc_zeroed(env, sizeof(SettingsRecord)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    copy_cyclic_settings(*record, *state);
    record->owner = env;
    // The master's own size is the ENI's; the executors take the one cyclic start took.
    record->max_frame_size = state->max_frame_size_in_effect;
    TARN_SYNC_QUEUE* queue = state->settings_queue;
    TARN_RESULT result =
        queue != nullptr ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record->request)
                         : service_call(env, SVC_ASYNCREQ_CREATE, &record->request);
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    TARN_ASYNC_REQUEST* const request = record->request;
    asyncreq_set_completion(request, free_record, reinterpret_cast<std::uintptr_t>(record),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (state->settings_queue != nullptr) {
        // The end is in place before the propagation can finish.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kSettingsDone,
                              reinterpret_cast<std::uintptr_t>(request));
        if (TARN_FAILED(result)) {
            asyncreq_fire_completion(env, request);
            service_call(env, SVC_ASYNCREQ_RELEASE, request);
            return result;
        }
    }
    result = service_call(env, SVC_TASK_POST, &kPropagate, reinterpret_cast<std::uintptr_t>(record),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // The end runs all the same and hands the error on.
        asyncreq_complete(env, request, result);
    }
    if (state->settings_queue != nullptr) {
        return TARN_S_PENDING;
    }
    result = service_call(env, SVC_ASYNCREQ_WAIT, request, 0xFFFFFFFFu);
    asyncreq_fire_completion(env, request);
    service_call(env, SVC_ASYNCREQ_RELEASE, request);
    return result;
}

TARN_RESULT settings_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SCHEDULER_STATE* state = master_state(env, context);
    if (state == nullptr || state->settings_request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = TARN_S_OK;
    if (auto* before = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument)) {
        result = take_request(env, before);
    }
    if (TARN_SUCCEEDED(result)) {
        result = start_propagation(env, state);
    }
    if (result != TARN_S_PENDING) {
        TARN_ASYNC_REQUEST* const child = state->settings_request;
        state->settings_request = nullptr;
        asyncreq_complete(env, child, TARN_FAILED(result) ? result : TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT settings_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SCHEDULER_STATE* state = master_state(env, context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    const TARN_RESULT result = take_request(env, request);
    service_call(env, SVC_ASYNCREQ_RELEASE, request);
    if (state == nullptr || state->settings_request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* const child = state->settings_request;
    state->settings_request = nullptr;
    asyncreq_complete(env, child, result);
    return TARN_S_OK;
}

// In each executor environment in turn: the settings into its own state, then on to the first
// class not yet visited; after the last, the propagation's request completes. A class that takes
// no post (no executor of it) is passed over.
TARN_RESULT propagate(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<SettingsRecord*>(argument);
    if (TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context)) {
        copy_cyclic_settings(*state, *record);
        record->visited |= state->executor_classes;
    }
    for (const TARN_EXECUTOR_MASK next : kPropagationOrder) {
        if ((record->visited & next) != 0) {
            continue;
        }
        record->visited |= next;
        if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kPropagate, argument, next))) {
            return TARN_S_OK;
        }
    }
    asyncreq_complete(env, record->request, TARN_S_OK);
    return TARN_S_OK;
}

} // namespace

void scheduler_copy_settings(TARN_SCHEDULER_STATE* to, const TARN_SCHEDULER_STATE* from)
{
    to->once_per_cycle = from->once_per_cycle;
    to->all_at_once = from->all_at_once;
    to->adjust_window_power = from->adjust_window_power;
    to->adjust_gain_power = from->adjust_gain_power;
    to->retries = from->retries;
}

std::uint32_t scheduler_budget_of(std::uint64_t cycle_time)
{
    if (cycle_time == ~std::uint64_t{0}) {
        return TARN_SCHEDULER_NO_BUDGET_LIMIT;
    }
    const auto low = static_cast<std::uint32_t>(cycle_time);
    return low / 1000 * TARN_SCHEDULER_BYTES_PER_MICROSECOND;
}

std::uint64_t scheduler_frame_cost(std::uint32_t entries, std::uint32_t list_size)
{
    return static_cast<std::uint64_t>(entries) * (list_size + TARN_SCHEDULER_FRAME_COST);
}

std::uint64_t scheduler_cyclic_queueing_timeout(const TARN_SCHEDULER_STATE* state,
                                                std::uint64_t cycle_time)
{
    if (state->queueing_microseconds != 0) {
        return std::uint64_t{state->queueing_microseconds} * 1000;
    }
    return std::uint64_t{state->queueing_cycles} * cycle_time;
}

std::uint64_t scheduler_cyclic_transferring_timeout(const TARN_SCHEDULER_STATE* state,
                                                    std::uint64_t cycle_time)
{
    if (state->transferring_microseconds != 0) {
        return std::uint64_t{state->transferring_microseconds} * 1000;
    }
    const std::uint64_t counted = std::uint64_t{state->transferring_cycles} * cycle_time;
    return counted < TARN_SCHEDULER_MIN_TRANSFERRING_TIMEOUT_NS
               ? TARN_SCHEDULER_MIN_TRANSFERRING_TIMEOUT_NS
               : counted;
}

std::uint64_t scheduler_offline_transferring_timeout(std::uint64_t offline_cycle_time)
{
    // Twice an offline cycle of more than half the range of 64 bits saturates.
    const std::uint64_t twice =
        offline_cycle_time > ~std::uint64_t{0} / 2 ? ~std::uint64_t{0} : offline_cycle_time * 2;
    return std::max(twice, TARN_SCHEDULER_MIN_TRANSFERRING_TIMEOUT_NS);
}

TARN_RESULT scheduler_set_max_frame_size(TARN_SCHEDULER_STATE* state, std::uint32_t size)
{
    if (size < TARN_FRAME_SMALLEST_MAX_SIZE || size > TARN_FRAME_LARGEST_MAX_SIZE) {
        tarn_log(TARN_LOG_ERROR, "scheduler: maximum frame size %u is outside %u to %u, keeping %u",
                 size, TARN_FRAME_SMALLEST_MAX_SIZE, TARN_FRAME_LARGEST_MAX_SIZE,
                 state->max_frame_size);
        return TARN_E_INVALID_ARGUMENTS;
    }
    state->max_frame_size = size;
    return TARN_S_OK;
}

namespace {

// Walks the list's members over the received frame, each member's datagram whole: visit(command,
// datagram, more_follows) sees it where it lies in a buffer, or joined from the buffers it spans.
// The frame must be as long as the list and carry its EtherCAT length (0x8035) and hold every
// member (0x8038); the first failure of visit ends the walk.
template <typename Visit>
TARN_RESULT walk_answer(const TARN_COMMAND_LIST* list, TARN_FRAME_BUFFER* chain, Visit visit)
{
    if (chain == nullptr) {
        return TARN_E_FRAME_SIZE;
    }
    std::uint64_t received = 0;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        received += buffer->length;
        if (buffer->attached != nullptr) {
            received += buffer->attached->length;
        }
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    if (received < list->size || chain->length < TARN_FRAME_HEADER_BYTES) {
        return TARN_E_FRAME_SIZE;
    }
    if (!tarn::base::is_ethercat_frame(chain->data, chain->length)) {
        return TARN_E_FRAME_TYPE;
    }
    const std::uint16_t ecat = tarn::base::load_u16(chain->data + tarn::base::ETHERNET_HEADER_SIZE);
    if ((ecat & tarn::base::ECAT_HEADER_LENGTH_MASK) != list->size - TARN_FRAME_HEADER_BYTES) {
        return TARN_E_FRAME_SIZE;
    }
    TARN_FRAME_BUFFER* buffer = chain;
    std::uint32_t position = TARN_FRAME_HEADER_BYTES;
    for (const TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
        const auto* command = static_cast<const TARN_COMMAND*>(member->carried);
        const bool more = member->link != nullptr;
        if (position < buffer->length && buffer->length - position < command->size) {
            // The datagram goes on in the next buffers of the chain: it is put together for the
            // visit, and the reading goes on behind it.
            std::uint8_t joined[TARN_PKTDRV_BUFFER_CAPACITY];
            if (command->size > sizeof(joined)) {
                return TARN_E_FRAME_INTERNAL_DATA;
            }
            std::uint32_t have = 0;
            while (have < command->size) {
                const std::uint32_t step =
                    std::min(buffer->length - position, command->size - have);
                std::memcpy(joined + have, buffer->data + position, step);
                have += step;
                position += step;
                if (have < command->size) {
                    if (buffer->next == nullptr ||
                        (buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
                        return TARN_E_FRAME_INTERNAL_DATA;
                    }
                    buffer = buffer->next;
                    position = 0;
                }
            }
            const TARN_RESULT visited = visit(command, joined, more);
            if (TARN_FAILED(visited)) {
                return visited;
            }
            continue;
        }
        if (buffer->length < position || buffer->length - position < command->size) {
            if (buffer->next == nullptr || (buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
                return TARN_E_FRAME_INTERNAL_DATA;
            }
            buffer = buffer->next;
            position = 0;
            if (buffer->length < command->size) {
                return TARN_E_FRAME_INTERNAL_DATA;
            }
        }
        const TARN_RESULT visited = visit(command, buffer->data + position, more);
        if (TARN_FAILED(visited)) {
            return visited;
        }
        position += command->size;
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT scheduler_check_datagram(const TARN_COMMAND* command, const std::uint8_t* datagram,
                                     int more_follows)
{
    const std::uint16_t field = tarn::base::load_u16(datagram + tarn::base::DATAGRAM_LENGTH_OFFSET);
    if (datagram[tarn::base::DATAGRAM_CMD_OFFSET] != command->command_type) {
        return TARN_E_INVALID_COMMAND_TYPE;
    }
    if ((field & tarn::base::DATAGRAM_LENGTH_MASK) + TARN_DATAGRAM_OVERHEAD_BYTES !=
        command->size) {
        return TARN_E_COMMAND_LENGTH;
    }
    if (more_follows >= 0 &&
        ((field & tarn::base::DATAGRAM_MORE_FOLLOWS) != 0) != (more_follows != 0)) {
        return TARN_E_FRAME_INTERNAL_DATA;
    }
    return TARN_S_OK;
}

TARN_RESULT scheduler_check_answer(const TARN_COMMAND_LIST* list, TARN_FRAME_BUFFER* chain)
{
    return walk_answer(list, chain,
                       [](const TARN_COMMAND* command, const std::uint8_t* datagram, bool more) {
                           return scheduler_check_datagram(command, datagram, more ? 1 : 0);
                       });
}

TARN_RESULT scheduler_copy_answer(TARN_ENV* env, const TARN_COMMAND_LIST* list,
                                  TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                  std::uint32_t flag)
{
    // The whole frame first: an answer that fails delivers nothing.
    const TARN_RESULT checked = scheduler_check_answer(list, chain);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    return scheduler_copy_checked_answer(env, list, chain, channel, flag);
}

TARN_RESULT scheduler_copy_checked_answer(TARN_ENV* env, const TARN_COMMAND_LIST* list,
                                          TARN_FRAME_BUFFER* chain, std::uint32_t channel,
                                          std::uint32_t flag)
{
    if (list->header_destination != nullptr) {
        std::memcpy(list->header_destination, chain->data, TARN_FRAME_HEADER_BYTES);
    }
    if (list->answer != nullptr) {
        list->answer(env, list->answer_context, chain, channel, flag);
    }
    return walk_answer(list, chain, [&](const TARN_COMMAND* command, std::uint8_t* datagram, bool) {
        return scheduler_copy_datagram(env, command, datagram, channel, flag);
    });
}

TARN_RESULT scheduler_copy_datagram(TARN_ENV* env, const TARN_COMMAND* command,
                                    std::uint8_t* datagram, std::uint32_t channel,
                                    std::uint32_t flag)
{
    const std::uint32_t length =
        tarn::base::load_u16(datagram + tarn::base::DATAGRAM_LENGTH_OFFSET) &
        tarn::base::DATAGRAM_LENGTH_MASK;
    if (length + TARN_DATAGRAM_OVERHEAD_BYTES != command->size) {
        return TARN_E_COMMAND_LENGTH;
    }
    if (command->header_destination != nullptr) {
        std::memcpy(command->header_destination, datagram, tarn::base::DATAGRAM_HEADER_SIZE);
    }
    if (command->read_destination != nullptr) {
        std::memcpy(command->read_destination, datagram + tarn::base::DATAGRAM_HEADER_SIZE, length);
    }
    if (command->wkc_destination != nullptr) {
        *command->wkc_destination =
            tarn::base::load_u16(datagram + command->size - tarn::base::WORKING_COUNTER_SIZE);
    }
    if (command->completion != nullptr) {
        command->completion(env, command->completion_context,
                            datagram + tarn::base::DATAGRAM_HEADER_SIZE, channel, flag);
    }
    return TARN_S_OK;
}

void scheduler_merged_done(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* merged,
                           TARN_RESULT result)
{
    auto* list = static_cast<TARN_COMMAND_LIST*>(merged->carried);
    TARN_TRANSFER* members = list->members;
    list->members = nullptr;
    list->size = TARN_FRAME_HEADER_BYTES;
    list->use_count = 0;
    if (merged->route != nullptr) {
        service_call(env, SVC_ROUTER_ROUTE_FREE, merged->route);
        merged->route = nullptr;
    }
    merged->carried = nullptr;
    merged->merged = 0;
    elempool_put(env, state->list_pool, list);
    elempool_put(env, state->transfer_pool, merged);

    // The clock is read for the first retry only: a frame that came back needs no new deadline.
    std::uint64_t start = 0;
    bool prepared = false;
    while (members != nullptr) {
        TARN_TRANSFER* single = members;
        members = members->link;
        single->link = nullptr;
        // The merged frame's use of the member ends here.
        if (single->use_count > 0) {
            --single->use_count;
        }
        auto* command = static_cast<TARN_COMMAND*>(single->carried);
        if (command->use_count > 0) {
            --command->use_count;
        }
        if (result == TARN_E_FRAME_WAIT_TIMEOUT && single->retry_count != 0) {
            --single->retry_count;
            if (start == 0) {
                start = cycle_start(state, tarn::base::monotonic_ns());
            }
            single->queueing_deadline = deadline_after(start, single->queueing_timeout);
            command->armed = 1;
            const std::uint32_t priority = single->priority % TARN_TRANSFER_PRIORITIES;
            if (single->frame_buffer != nullptr &&
                (single->frame_buffer->flags & TARN_FRAME_FLAG_PREPARED) != 0) {
                append(state->prepared_queues[priority], single);
                prepared = true;
            } else {
                append(state->priority_queues[priority], single);
            }
            // Its count of retries left says which retry this is: raised each time.
            service_call(env, SVC_EVENTHANDLER_RAISE, kEventRetry, single->retry_count, 0u, 0u);
            continue;
        }
        scheduler_transfer_complete(env, state, single, result);
    }
    if (prepared && state->prepared_posted == 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kRunPrepared, std::uintptr_t{0}))) {
        state->prepared_posted = 1;
    }
}

TARN_RESULT scheduler_record(TARN_ENV* env, bool hardware)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_SCHEDULER, kRegistrations,
                                                      std::size(kRegistrations));
    return TARN_FAILED(result) || hardware
               ? result
               : registrar_record_table(env, TARN_MODULE_SCHEDULER, kSoftwareRegistrations,
                                        std::size(kSoftwareRegistrations));
}
