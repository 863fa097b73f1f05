// Master redundancy, its per-master part (redundancy_master.h): the role of this master against
// another one on the same segment. A secondary sends nothing (the frame scheduler is held) and
// takes over once no ordinary frame came for the secondary time-out; a primary that hears nothing
// steps down, and one that sends little keeps the segment busy with a one-byte NOP datagram, so
// that a secondary sees it alive. Every change of role goes through the router's
// SVC_ROUTER_SET_ACTIVE_MODE, which tells the drivers and sets bit 31 of the master status.
#include "master/redundancy/redundancy_master.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/msgpool/msgpool_services.h"
#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "master/systime/systime_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_os.h"
#include "transport/commands/commands_services.h"
#include "transport/redundancy/redundancy_rules.h"
#include "transport/router/router_redundancy.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace {

struct RedundancyMaster;

// The registration table below names these functions as template arguments, so they are declared
// before it. Hooks and plain services get the record as their context. Task services also get the
// result they run with and an argument.
TARN_RESULT on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request);
TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request);
TARN_RESULT on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_word,
                              std::uint32_t new_word);
TARN_RESULT on_before_send(TARN_ENV* env, void* context, std::uint32_t* hold);
TARN_RESULT note_frame(TARN_ENV* env, void* context);
TARN_RESULT note_send(TARN_ENV* env, void* context);
TARN_RESULT clear_received(TARN_ENV* env, void* context);
TARN_RESULT on_time_reset(TARN_ENV* env, void* context);
// The first parameter of a task service is the result it is run with. Of the tasks here only
// start_body looks at it; the others take the outcome from a stored request or go on whatever it
// was.
TARN_RESULT restart_silence(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT check_secondary_timeout(TARN_ENV* env, void* context);
TARN_RESULT get_mode_value(TARN_ENV* env, void* context, std::uint32_t* value);
TARN_RESULT is_forced_primary(TARN_ENV* env, void* context, std::uint8_t* forced);
TARN_RESULT tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT keepalive_seen(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT keepalive_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT start_body(TARN_RESULT previous, TARN_ENV* env, void* context,
                       std::uintptr_t argument);
TARN_RESULT resume(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT start_timer(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT attach_link_events(TARN_RESULT, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT link_events_attached(TARN_RESULT, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT link_event_delivered(TARN_RESULT, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT on_link_status(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT stop_body(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT pool_released(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT stop_timer(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT detach_link_events(TARN_RESULT, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT link_events_detached(TARN_RESULT, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);

// The root environment gets just this hook. It runs on_modules_registered, which decides whether
// the larger table is recorded at all.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, on_modules_registered>(TARN_ENV_KIND_ROOT),
};

// What exists only with master redundancy on.
constexpr TARN_ENV_KIND_MASK kMaster = TARN_ENV_KIND_MASTER;
constexpr TARN_ENV_KIND_MASK kRt = TARN_ENV_KIND_RT;
constexpr TARN_ENV_KIND_MASK kWork = TARN_ENV_KIND_WORK;
// The last argument of each row is the kind of environment that serves it. The role, the timer and
// the keep-alive are handled on RT, the event client on WORK, and the first and last parts of
// start and stop in the master environment. Moving a row to another kind would let two threads
// change the same plain fields of the record.
constexpr TARN_MODULE_REGISTRATION kRedundancyRegistrations[] = {
    registrar_state<RedundancyMaster>(kMaster),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(kMaster),
    registrar_hook<SVC_MASTER_EVT_START_STEP, on_start_step>(kMaster),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(kMaster),
    registrar_hook<SVC_MASTERSTATUS_EVT_CHANGED, on_status_changed>(kRt),
    registrar_hook<SVC_SCHEDULER_BEFORE_SEND, on_before_send>(kRt),
    registrar_hook<SVC_SYSTIME_EVT_TIME_RESET, on_time_reset>(kRt),
    registrar_implement<SVC_REDUNDANCY_NOTE_FRAME, note_frame>(kRt),
    registrar_implement<SVC_REDUNDANCY_CLEAR_RECEIVED, clear_received>(kMaster),
    registrar_implement<SVC_REDUNDANCY_NOTE_SEND, note_send>(kRt),
    registrar_implement<SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT, check_secondary_timeout>(kRt),
    registrar_implement<SVC_REDUNDANCY_GET_MODE_VALUE, get_mode_value>(kRt),
    registrar_implement<SVC_REDUNDANCY_IS_FORCED_PRIMARY, is_forced_primary>(kRt),
    registrar_implement<SVC_REDUNDANCY_RESUME, resume>(kMaster),
    registrar_implement<SVC_REDUNDANCY_TICK, tick>(kRt),
    registrar_implement<SVC_REDUNDANCY_START_TIMER, start_timer>(kRt),
    registrar_implement<SVC_REDUNDANCY_RESTART_SILENCE, restart_silence>(kRt),
    registrar_implement<SVC_REDUNDANCY_STOP_TIMER, stop_timer>(kRt),
    registrar_implement<SVC_REDUNDANCY_KEEPALIVE_DONE, keepalive_done>(kRt),
    registrar_implement<SVC_REDUNDANCY_ON_LINK_STATUS, on_link_status>(kRt),
    registrar_implement<SVC_REDUNDANCY_KEEPALIVE_SEEN, keepalive_seen>(kRt),
    registrar_implement<SVC_REDUNDANCY_ATTACH_LINK_EVENTS, attach_link_events>(kWork),
    registrar_implement<SVC_REDUNDANCY_LINK_EVENTS_ATTACHED, link_events_attached>(kWork),
    registrar_implement<SVC_REDUNDANCY_LINK_EVENT_DELIVERED, link_event_delivered>(kWork),
    registrar_implement<SVC_REDUNDANCY_DETACH_LINK_EVENTS, detach_link_events>(kWork),
    registrar_implement<SVC_REDUNDANCY_LINK_EVENTS_DETACHED, link_events_detached>(kWork),
    registrar_implement<SVC_REDUNDANCY_START, start_body>(kMaster),
    registrar_implement<SVC_REDUNDANCY_STOP, stop_body>(kMaster),
    registrar_implement<SVC_REDUNDANCY_POOL_RELEASED, pool_released>(kMaster),
};

constexpr std::uint32_t kPriority = 0x2000;
constexpr TARN_EXECUTOR_MASK kMasterClass = 0x20000000u;
// One node serves every period, so it has to outlive its runs; start_timer creates it and
// stop_timer frees it. A period that ends while the tick is still queued adds no second one.
constexpr TARN_TASK_DESC kTickDesc = {TARN_EXECUTOR_RT, kPriority,
                                      TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                      SVC_REDUNDANCY_TICK.id};
// The descriptors from here on have no flags: each post or request stands for one run, unlike the
// persistent tick.
constexpr TARN_TASK_DESC kRestartSilenceDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                               SVC_REDUNDANCY_RESTART_SILENCE.id};
constexpr TARN_TASK_DESC kStartTimerDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                            SVC_REDUNDANCY_START_TIMER.id};
constexpr TARN_TASK_DESC kStopTimerDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                           SVC_REDUNDANCY_STOP_TIMER.id};
constexpr TARN_TASK_DESC kKeepAliveDoneDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                               SVC_REDUNDANCY_KEEPALIVE_DONE.id};
constexpr TARN_TASK_DESC kKeepAliveSeenDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                               SVC_REDUNDANCY_KEEPALIVE_SEEN.id};
constexpr TARN_TASK_DESC kLinkStatusDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                            SVC_REDUNDANCY_ON_LINK_STATUS.id};
constexpr TARN_TASK_DESC kAttachDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                        SVC_REDUNDANCY_ATTACH_LINK_EVENTS.id};
constexpr TARN_TASK_DESC kAttachedDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                          SVC_REDUNDANCY_LINK_EVENTS_ATTACHED.id};
constexpr TARN_TASK_DESC kDeliveredDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                           SVC_REDUNDANCY_LINK_EVENT_DELIVERED.id};
constexpr TARN_TASK_DESC kDetachDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                        SVC_REDUNDANCY_DETACH_LINK_EVENTS.id};
constexpr TARN_TASK_DESC kDetachedDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                          SVC_REDUNDANCY_LINK_EVENTS_DETACHED.id};
// These four run in the master environment. Start and stop are handed over with the caller's
// queue; the resume and the pool's release are queued behind requests that the message pool made
// for that same queue.
constexpr TARN_TASK_DESC kResumeDesc = {kMasterClass, kPriority, 0, SVC_REDUNDANCY_RESUME.id};
constexpr TARN_TASK_DESC kStartDesc = {kMasterClass, kPriority, 0, SVC_REDUNDANCY_START.id};
constexpr TARN_TASK_DESC kStopDesc = {kMasterClass, kPriority, 0, SVC_REDUNDANCY_STOP.id};
constexpr TARN_TASK_DESC kPoolReleasedDesc = {kMasterClass, kPriority, 0,
                                              SVC_REDUNDANCY_POOL_RELEASED.id};

// The event client's filter: "Link status updated", whatever its severity bits.
constexpr std::uint32_t kLinkStatusMask = 0x07FFFFFFu;
// Mode values of SVC_REDUNDANCY_GET_MODE_VALUE.
constexpr std::uint32_t kModeKeepAliveSeen = 64;
constexpr std::uint32_t kModeNotSeen = 16;
// Messages given to the pool before it is subscribed.
constexpr std::uint32_t kPoolMessages = 10;

// One record per master, used from three environments. The steps of start and stop pass it along
// by posting the next task, so each part sees what the part before it wrote. Outside the steps the
// role fields belong to RT; other environments post a task there instead of writing them, except
// for frame_received, which is atomic for that reason.
struct RedundancyMaster {
    // First: the delivery node's argument is the address of this field, which the event handler
    // fills, and so also the record's.
    TARN_EVENT link_event;
    // Filled when the step is handed over and emptied by master_step_finish before it completes
    // the request, so a step is answered once at most.
    TARN_ASYNC_REQUEST* step_request; // the start's or stop's own request
    TARN_SYNC_QUEUE* queue;           // the caller's queue of the start or stop, which it runs
    // Null again as soon as its task has taken it. stop_body unsubscribes the pool only while this
    // is null.
    TARN_ASYNC_REQUEST* pool_request; // the pool's subscription or release under way
    TARN_ASYNC_REQUEST* walk_request; // the event client's attach or detach under way
    TARN_MSG_POOL* pool;              // recognises another primary's keep-alive datagrams
    TARN_EVENT_CLIENT* client;        // receives "Link status updated"
    // Null means that no node waits at the client, and arm_delivery then makes one. Once handed
    // over the node is the client's, so the record never frees it.
    TARN_TASK_NODE* delivery_node;    // handed to the client for the next event
    TARN_SYSTIME_TIMER* timer;        // posts the periodic check
    TARN_TASK_NODE* periodic_node;
    TARN_COMMAND* keep_alive;
    // While this is set the tick is told that a keep-alive is pending, and stop_timer leaves the
    // command alone.
    TARN_ASYNC_REQUEST* keep_alive_request; // while the keep-alive transfer is queued
    // Cleared in the master environment when an adapter opens, set on RT.
    std::atomic<std::uint8_t> frame_received;
    // Counted by note_send and set back by the tick, so it tells how much this master sent since
    // the last tick that acted on its inputs.
    std::uint32_t frames_sent;
    // Worked out once per start from the two settings below and a random draw. It is both the
    // silence a secondary tolerates and the period of its checks.
    std::uint64_t timeout; // the secondary time-out, ns
    std::uint32_t timeout_base;
    std::uint32_t timeout_factor;
    std::uint8_t forced_primary;
    // Set by another primary's keep-alive, cleared by the next ordinary frame. get_mode_value
    // reports it.
    std::uint8_t keep_alive_seen;
    // Set by a successful take-over and cleared by the first keep-alive heard as a secondary
    // afterwards, which sets the timer anew.
    std::uint8_t took_over;
    std::uint32_t link_status;
    // The moment the silence is counted from. Besides frames, a time reset, an adapter opening, a
    // take-over attempt and a step-down move it, so it is not simply the time of the last frame.
    std::uint64_t last_activity; // master local time, ns
};
static_assert(offsetof(RedundancyMaster, link_event) == 0);

// For the tasks of start and stop, whose argument may carry the unawaited bit: 0x5001 names the
// record at 0x5000. A plain cast would give an address one byte too high. Pass the argument itself
// on to the next task, not the cleaned pointer, or the mark is lost.
RedundancyMaster* state_of(std::uintptr_t argument)
{
    return master_step_record<RedundancyMaster>(argument);
}

// A failing call counts as off, so a master without the setting's service runs without redundancy.
bool redundancy_enabled(TARN_ENV* env)
{
    std::uint8_t flag = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_REDUNDANCY_IS_ENABLED, &flag)) && flag != 0;
}

// The call's result is not looked at: if it fails without writing, the time is 0.
std::uint64_t local_time(TARN_ENV* env)
{
    std::uint64_t now = 0;
    service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    return now;
}

// True if the word could be read. The result stored beside the status is fetched because the
// service asks for it, and is then dropped; callers want the role bits even when the master
// reports an error.
bool read_status(TARN_ENV* env, std::uint32_t* status)
{
    TARN_RESULT stored = TARN_S_OK;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_MASTERSTATUS_PEEK, status, &stored));
}

// ---------------------------------------------------------------------------------------------
// Registration and settings

TARN_RESULT on_modules_registered(TARN_ENV* env, void*)
{
    // Success, not an error: a system without redundancy is a normal one, and then neither record
    // nor services of this module come into being.
    if (!redundancy_enabled(env)) {
        return TARN_S_OK;
    }
    return registrar_record_table(env, TARN_MODULE_REDUNDANCY_MASTER, kRedundancyRegistrations,
                                  std::size(kRedundancyRegistrations));
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // The defaults go in before the variables are attached, whose results are ignored: a setting
    // that the call leaves unwritten keeps its default. The start needs these values, since it
    // works out the secondary time-out from base and factor.
    state->timeout_base = tarn::redundancy::kDefaultTimeoutBase;
    state->timeout_factor = tarn::redundancy::kDefaultTimeoutFactor;
    state->forced_primary = 0;
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.secondary.timeoutbase",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&state->timeout_base),
                        std::uint32_t{sizeof(state->timeout_base)});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.secondary.timeoutfactor",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&state->timeout_factor),
                        std::uint32_t{sizeof(state->timeout_factor)});
    // One byte, to match the field: a wider write would run into keep_alive_seen and took_over
    // behind it.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.forcedprimary.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&state->forced_primary),
                        std::uint32_t{1});
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The periodic timer (RT)

void stop_periodic_timer(TARN_ENV* env, RedundancyMaster* state)
{
    // May be called with no timer running. The null queue and request mean that nobody waits for
    // the end of the stop.
    if (state->timer != nullptr) {
        service_call(env, SVC_SYSTIME_TIMER_STOP, state->timer,
                     static_cast<TARN_SYNC_QUEUE**>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        state->timer = nullptr;
    }
}

// Starts the periodic check anew with delay = period; without a node the module runs without it.
void arm_periodic_timer(TARN_ENV* env, RedundancyMaster* state, std::uint64_t period)
{
    if (state->periodic_node == nullptr) {
        return;
    }
    // The old timer goes first: starting overwrites the only handle to it, and a timer without a
    // handle would go on posting the tick.
    stop_periodic_timer(env, state);
    // The same value serves as delay and period, so the first check comes a full period after
    // arming. A failure leaves timer null, which is how start_timer learns of it.
    if (TARN_FAILED(service_call(env, SVC_SYSTIME_TIMER_START, state->periodic_node, period,
                                 period, &state->timer))) {
        state->timer = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Notes of the network driver

TARN_RESULT note_frame(TARN_ENV* env, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        // Ordinary traffic ends the keep-alive state: the mode value falls from 64 back to 16.
        state->keep_alive_seen = 0;
        // Relaxed is enough, because the flag stands for itself and no other data is read on the
        // strength of it.
        state->frame_received.store(1, std::memory_order_relaxed);
        state->last_activity = local_time(env);
    }
    return TARN_S_OK;
}

// Counts frames of this master only. It leaves last_activity alone, since own sending says nothing
// about whether another station is heard.
TARN_RESULT note_send(TARN_ENV*, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        ++state->frames_sent;
    }
    return TARN_S_OK;
}

// Runs in the master environment, so it writes just the atomic flag itself and leaves
// last_activity to a task on RT.
TARN_RESULT clear_received(TARN_ENV* env, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        state->frame_received.store(0, std::memory_order_relaxed);
        // The silence before the adapter was there says nothing about the segment: RT counts it
        // from now on.
        service_call(env, SVC_TASK_POST, &kRestartSilenceDesc,
                     reinterpret_cast<std::uintptr_t>(state), TARN_EXECUTOR_RT);
    }
    return TARN_S_OK;
}

// Cyclic operation starts and stops on the wall clock: the master's time jumps there from where its
// cycles had brought it, and a silence measured across the jump would be as long as the jump. It
// counts anew from the new time, in the task that set it: a check between the two, which its
// timer's due time in the old time would bring at once, would take over or step down.
TARN_RESULT on_time_reset(TARN_ENV* env, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        state->last_activity = local_time(env);
    }
    return TARN_S_OK;
}

// The argument is the record's plain address, as clear_received posted it; no step is involved and
// no bit has to be masked off.
TARN_RESULT restart_silence(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<RedundancyMaster*>(argument);
    state->last_activity = local_time(env);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The role (RT)

TARN_RESULT takeover_check(TARN_ENV* env, RedundancyMaster* state)
{
    const std::uint64_t now = local_time(env);
    // Returns success without doing anything, so a caller cannot tell "not yet due" from a
    // take-over by the result.
    if (!tarn::redundancy::silence_exceeds(now, state->last_activity, state->timeout)) {
        return TARN_S_OK;
    }
    // Mode 0 asks for the primary role, mode 1 for the secondary one. With a time-out of 5 ms and
    // a failed attempt at 106 ms, last_activity becomes 106 ms, and the next attempt has to wait
    // until about 111 ms instead of following with the next send.
    const TARN_RESULT result = service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, 0u);
    if (TARN_SUCCEEDED(result)) {
        state->took_over = 1;
    }
    // Also after a failure: the next attempt waits a full secondary time-out.
    state->last_activity = now;
    return result;
}

// The check on demand, without waiting for the timer. Unlike the hooks, which ignore a missing
// record, it reports one, since its caller expects an answer.
TARN_RESULT check_secondary_timeout(TARN_ENV* env, void* context)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return takeover_check(env, state);
}

// Without a record the answer is still a success with 16, the value for "no keep-alive seen".
TARN_RESULT get_mode_value(TARN_ENV*, void* context, std::uint32_t* value)
{
    const auto* state = static_cast<const RedundancyMaster*>(context);
    if (value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *value = state != nullptr && state->keep_alive_seen != 0 ? kModeKeepAliveSeen : kModeNotSeen;
    return TARN_S_OK;
}

// Without a record the answer is 0, not forced.
TARN_RESULT is_forced_primary(TARN_ENV*, void* context, std::uint8_t* forced)
{
    const auto* state = static_cast<const RedundancyMaster*>(context);
    if (forced == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *forced = state != nullptr ? state->forced_primary : 0;
    return TARN_S_OK;
}

// Expects a command and no transfer under way; the tick hands both conditions to tick_action.
// Failures are not reported, as a later tick can try again.
void queue_keep_alive(TARN_ENV* env, RedundancyMaster* state)
{
    // The same command is used for every keep-alive, so it is set up afresh each time before it is
    // queued.
    if (TARN_FAILED(service_call(env, SVC_SCHEDULER_COMMAND_INIT, state->keep_alive, 0u,
                                 TARN_COMMAND_TYPE{0}, 1u))) {
        return;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT queued = service_call(env, SVC_SCHEDULER_QUEUE,
                                            static_cast<void*>(state->keep_alive), &request);
    // Without a request there is no end to hear of, and the transfer is not marked as pending.
    if (TARN_FAILED(queued) || request == nullptr) {
        return;
    }
    state->keep_alive_request = request;
    // The task's argument is the request, not the record: keepalive_done has to fire that request
    // and compares it with the stored one. It is stored before the task is added, so that the task
    // finds it.
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kKeepAliveDoneDesc,
                                 reinterpret_cast<std::uintptr_t>(request)))) {
        // The transfer goes on alone; its request releases itself once fired.
        state->keep_alive_request = nullptr;
        asyncreq_fire_completion(env, request);
    }
}

// Gathers the state of the last period, lets tick_action decide without side effects on this
// record, and carries the decision out. The rules themselves are in redundancy_rules.h; a change
// of inputs belongs here, a change of behaviour there.
TARN_RESULT tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    tarn::redundancy::TickInputs in{};
    std::uint32_t channels = 0;
    in.has_channels =
        TARN_SUCCEEDED(service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels)) && channels > 0;
    std::uint32_t status = 0;
    // Without channels the status is not read and stays 0, which looks like a primary. status_read
    // tells the two apart, so it must be passed along with secondary.
    in.status_read = in.has_channels && read_status(env, &status);
    in.secondary = (status & TARN_MASTERSTATUS_SECONDARY) != 0;
    in.frame_received = state->frame_received.load(std::memory_order_relaxed) != 0;
    in.frames_sent = state->frames_sent;
    in.now = local_time(env);
    in.last_activity = state->last_activity;
    in.timeout = state->timeout;
    in.keep_alive_command = state->keep_alive != nullptr;
    in.keep_alive_pending = state->keep_alive_request != nullptr;
    switch (tarn::redundancy::tick_action(in)) {
    case tarn::redundancy::TickAction::nothing:
        // Leaves before the counters are cleared: what was counted carries over. Three frames sent
        // before such a tick and two after it appear as five in the next one.
        return TARN_S_OK;
    case tarn::redundancy::TickAction::takeover_check:
        // The result is dropped, because takeover_check has already put off the next attempt.
        takeover_check(env, state);
        break;
    case tarn::redundancy::TickAction::step_down:
        // Set before the role changes: as a secondary this master counts silence from here. With
        // the old value, the same silence that made it step down would make it take over again at
        // the next check.
        state->last_activity = in.now;
        service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, 1u);
        break;
    case tarn::redundancy::TickAction::keep_alive:
        queue_keep_alive(env, state);
        break;
    case tarn::redundancy::TickAction::counters_only:
        break;
    }
    // Each period is judged on its own. Were the flag kept, one frame would make the segment look
    // alive for good.
    state->frame_received.store(0, std::memory_order_relaxed);
    state->frames_sent = 0;
    return TARN_S_OK;
}

TARN_RESULT keepalive_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // The comparison keeps an older request's end from clearing a newer one. Clearing the field
    // lets the tick send again and stop_timer free the command.
    if (state != nullptr && state->keep_alive_request == request) {
        state->keep_alive_request = nullptr;
    }
    // Fired even without a record, since nobody else would release the request.
    asyncreq_fire_completion(env, request);
    return TARN_S_OK;
}

// The pool sees every frame; only a secondary hears another primary's keep-alive in it.
TARN_RESULT keepalive_seen(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    std::uint32_t status = 0;
    // An unreadable status counts as not secondary, and the datagram is ignored. A primary thus
    // does not take keep-alives passing through its own pool for another master's.
    if (state == nullptr || !read_status(env, &status) ||
        (status & TARN_MASTERSTATUS_SECONDARY) == 0) {
        return TARN_S_OK;
    }
    state->keep_alive_seen = 1;
    // Done once per take-over. Arming restarts the delay, so doing it at every keep-alive could
    // put the check off for ever if they came more often than the period.
    if (state->took_over != 0) {
        arm_periodic_timer(env, state, tarn::redundancy::primary_check_period(state->timeout_base));
        state->took_over = 0;
    }
    return TARN_S_OK;
}

// Only a change of the secondary bit matters. Other bits of the word change during operation too,
// and arming at each of those would keep restarting the timer's delay.
TARN_RESULT on_status_changed(TARN_ENV* env, void* context, std::uint32_t old_word,
                              std::uint32_t new_word)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    const bool was_secondary = (old_word & TARN_MASTERSTATUS_SECONDARY) != 0;
    const bool is_secondary = (new_word & TARN_MASTERSTATUS_SECONDARY) != 0;
    if (was_secondary && !is_secondary) {
        // A primary checks at a period derived from the base time alone, without the random part.
        arm_periodic_timer(env, state, tarn::redundancy::primary_check_period(state->timeout_base));
    } else if (!was_secondary && is_secondary) {
        // A secondary checks once per time-out of its own.
        arm_periodic_timer(env, state, state->timeout);
    }
    return TARN_S_OK;
}

// A secondary sends nothing, unless the driver's fast switch is armed: then the switch-over is
// the driver's.
TARN_RESULT on_before_send(TARN_ENV* env, void* context, std::uint32_t* hold)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    std::uint32_t status = 0;
    // With an unreadable status nothing is held back, so the scheduler sends as it would without
    // redundancy.
    if (state == nullptr || hold == nullptr || !read_status(env, &status)) {
        return TARN_S_OK;
    }
    if ((status & TARN_MASTERSTATUS_SECONDARY) != 0 &&
        (status & TARN_MASTERSTATUS_FAST_SWITCH) == 0) {
        // Checked at every send attempt, so a take-over need not wait for the tick. The status was
        // read before this, so the present send is held even if the take-over succeeds; a later
        // one passes once the status no longer shows a secondary. The hold is or-ed in to keep
        // bits set by others.
        takeover_check(env, state);
        *hold |= 1u;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Link-status events

TARN_RESULT arm_delivery(TARN_ENV* env, RedundancyMaster* state)
{
    if (state->delivery_node != nullptr) {
        return TARN_S_OK;
    }
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE_LOCAL, &kDeliveredDesc,
                                      reinterpret_cast<std::uintptr_t>(state), &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, state->client, node);
    if (TARN_FAILED(result)) {
        // The client did not take the node, so it is still ours to free. The field is filled only
        // after the hand-over has worked, and so never names a freed node.
        service_call(env, SVC_TASK_FREE_NODE, node);
        return result;
    }
    state->delivery_node = node;
    return TARN_S_OK;
}

// WORK: the client holds the event; it gets a node for the next one, and RT judges this one.
TARN_RESULT link_event_delivered(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // This run has used the node up. Without clearing the field, arm_delivery would believe that
    // one is still waiting, and no further event would arrive.
    state->delivery_node = nullptr;
    // Read before the client gets its next node, because the next event is written to the same
    // place.
    const std::uint32_t parameter = state->link_event.p1;
    if (state->client != nullptr) {
        arm_delivery(env, state);
    }
    // The value travels as the argument itself. RT never reads link_event, which WORK may be
    // filling again by then.
    service_call(env, SVC_TASK_POST, &kLinkStatusDesc, std::uintptr_t{parameter},
                 TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

// RT: slaves gone while primary: this master steps down.
TARN_RESULT on_link_status(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    const auto parameter = static_cast<std::uint32_t>(argument);
    std::uint32_t status = 0;
    // A parameter other than 0 is just stored. A secondary has nothing to give up, and with an
    // unreadable status the role is left as it is.
    if (parameter == 0 && read_status(env, &status) &&
        (status & TARN_MASTERSTATUS_SECONDARY) == 0) {
        service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, 1u);
    }
    state->link_status = parameter;
    return TARN_S_OK;
}

// Starts the client's attach (or detach) through every environment and queues then behind it.
template <typename Walk>
TARN_RESULT walk_then(TARN_ENV* env, RedundancyMaster* state, Walk walk, std::uintptr_t argument,
                      const TARN_TASK_DESC& then)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, walk, &state->client, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    // Only a pending walk with a request has an end to queue behind. A walk that answers 0 at once
    // is therefore turned into a general error, while a failure keeps its own code.
    if (result != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_GENERAL;
    }
    // Stored before the task is added, since that task takes its request from this field.
    state->walk_request = request;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &then, argument);
    if (TARN_FAILED(result)) {
        // On failure the request is let go here and the field is empty again; what happens to the
        // client is up to the caller. On success the step stays open until the queued task ends
        // it.
        state->walk_request = nullptr;
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// Empties the slot and gives the request's result. The result is read before firing, because a
// fired request releases itself. An empty slot counts as success.
TARN_RESULT take_request(TARN_ENV* env, TARN_ASYNC_REQUEST** slot)
{
    TARN_ASYNC_REQUEST* request = *slot;
    *slot = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// Does nothing without a client. The waiting node goes with the client and is only forgotten here;
// freeing it as well would free it twice.
void destroy_client(TARN_ENV* env, RedundancyMaster* state)
{
    if (state->client != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, state->client);
        state->client = nullptr;
        state->delivery_node = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Start: message pool (master), timer and keep-alive command (RT), event client (WORK)

TARN_RESULT on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_ASYNC_REQUEST** request)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        // Stored before the hand-over: without a queue the body runs inside that call, and it
        // tells from this field that nobody waits.
        state->queue = queue;
    }
    return master_step_hand_over(env, state, queue, request, kStartDesc);
}

void resume_after_pool(TARN_ENV* env, std::uintptr_t argument);

// For a pool without a subscription, as after a failed start. A subscribed pool goes through the
// unsubscribing call in stop_body instead.
void destroy_pool(TARN_ENV* env, RedundancyMaster* state)
{
    if (state->pool != nullptr) {
        service_call(env, SVC_MSGPOOL_DESTROY, state->pool);
        state->pool = nullptr;
    }
}

TARN_RESULT start_body(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // An error handed in ends the step before anything has been created.
    if (TARN_FAILED(previous)) {
        master_step_finish<RedundancyMaster>(env, argument, previous);
        return TARN_S_OK;
    }
    if (state->queue == nullptr) {
        // A start that nobody waits for cannot hear the subscription's end: the module runs
        // without recognising another primary's keep-alive.
        resume_after_pool(env, argument);
        return TARN_S_OK;
    }
    // From here each call runs only if the one before it worked, and the first error falls through
    // to the common clean-up at the end.
    TARN_RESULT result = service_call(env, SVC_MSGPOOL_CREATE, &state->pool);
    if (TARN_FAILED(result)) {
        state->pool = nullptr;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MSGPOOL_SET_COUNT, state->pool, kPoolMessages);
    }
    if (TARN_SUCCEEDED(result)) {
        // A NOP datagram at address 0 without payload: another primary's keep-alive.
        result = service_call(env, SVC_MSGPOOL_CONFIGURE, state->pool, std::uint8_t{0}, 0u,
                              std::uint16_t{0});
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // The subscription's end is heard on the caller's queue, which the master runs while it
        // waits for the start.
        result = service_call(env, SVC_MSGPOOL_SUBSCRIBE, state->pool, &kKeepAliveSeenDesc, 0u,
                              state->queue, &request);
        if (result == TARN_S_PENDING && request != nullptr) {
            state->pool_request = request;
            // With the task queued the start is still open: resume carries it on, on the caller's
            // queue. The request is stored first because resume takes it from the record.
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kResumeDesc, argument);
            if (TARN_SUCCEEDED(result)) {
                return TARN_S_OK;
            }
            // The pool cannot go while its subscription is under way: the stop releases it.
            state->pool_request = nullptr;
            asyncreq_fire_completion(env, request);
            master_step_finish<RedundancyMaster>(env, argument, result);
            return TARN_S_OK;
        }
        if (TARN_SUCCEEDED(result)) {
            result = TARN_E_GENERAL; // a subscription that does not say its end
        }
    }
    // Reached only with no subscription under way, so the pool can be destroyed directly;
    // destroy_pool skips one that was never created.
    destroy_pool(env, state);
    master_step_finish<RedundancyMaster>(env, argument, result);
    return TARN_S_OK;
}

// Master: the pool is subscribed.
TARN_RESULT resume(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // If the subscription failed, the start ends with its error. The pool stays in the record with
    // no request pending, the state in which stop_body releases it.
    const TARN_RESULT result = take_request(env, &state->pool_request);
    if (TARN_FAILED(result)) {
        master_step_finish<RedundancyMaster>(env, argument, result);
        return TARN_S_OK;
    }
    resume_after_pool(env, argument);
    return TARN_S_OK;
}

// The secondary time-out is drawn and RT starts the timer.
void resume_after_pool(TARN_ENV* env, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // Unseeded, std::rand gives the same sequence in every run, and two masters with equal
    // settings would draw equal time-outs and take over at the same moment. The low 32 bits of the
    // time change fastest.
    std::srand(static_cast<unsigned>(TarnGetSystemTimeNs() & 0xFFFFFFFFu));
    // Keeps the draw within 0 to 32767 whatever the library's RAND_MAX: 40000 becomes 7232.
    const auto draw = static_cast<std::uint32_t>(std::rand() % 32768);
    state->timeout =
        tarn::redundancy::secondary_timeout(state->timeout_base, state->timeout_factor, draw);
    // Posted after the time-out is written, because start_timer arms with it.
    master_step_post<RedundancyMaster>(env, argument, kStartTimerDesc, TARN_EXECUTOR_RT);
}

TARN_RESULT start_timer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // A node left from before is used again. Failing to create one is no error of the start:
    // arming then does nothing.
    if (state->periodic_node == nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_CREATE, &kTickDesc,
                                 reinterpret_cast<std::uintptr_t>(state), &state->periodic_node,
                                 TARN_EXECUTOR_RT))) {
        state->periodic_node = nullptr;
    }
    // Every master begins with the period of a secondary; on_status_changed sets another one when
    // the role changes.
    arm_periodic_timer(env, state, state->timeout);
    if (state->timer == nullptr && state->periodic_node != nullptr) {
        // Without the timer the module runs without periodic checks.
        service_call(env, SVC_TASK_FREE_NODE, state->periodic_node);
        state->periodic_node = nullptr;
    }
    state->frame_received.store(0, std::memory_order_relaxed);
    // A secondary that has just started waits a whole time-out for a primary's frames before
    // it takes over.
    state->last_activity = local_time(env);
    TARN_RESULT result = TARN_S_OK;
    // A command may still be here if the last stop found its transfer under way; it is then taken
    // over instead of being replaced.
    if (state->keep_alive == nullptr) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{0}, 1u,
                              &state->keep_alive);
        if (TARN_FAILED(result)) {
            state->keep_alive = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        master_step_finish<RedundancyMaster>(env, argument, result);
    } else {
        // The event client belongs to WORK, so the step goes on there and remains open.
        master_step_post<RedundancyMaster>(env, argument, kAttachDesc, TARN_EXECUTOR_WORK);
    }
    return TARN_S_OK;
}

TARN_RESULT attach_link_events(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &state->client);
    if (TARN_FAILED(result)) {
        state->client = nullptr;
    }
    if (TARN_SUCCEEDED(result)) {
        // One event is enough: the record has room for a single one, and a new node is handed over
        // after each delivery.
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, state->client, 1u);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, state->client,
                              TARN_EVT_LINK_STATUS_UPDATED, kLinkStatusMask);
    }
    if (TARN_SUCCEEDED(result)) {
        // The node is in place before the client is attached, so the first event can be delivered.
        result = arm_delivery(env, state);
    }
    if (TARN_SUCCEEDED(result)) {
        result = walk_then(env, state, SVC_EVENTHANDLER_ATTACH_ASYNC, argument, kAttachedDesc);
        if (TARN_SUCCEEDED(result)) {
            // The step stays open; link_events_attached ends it when the walk is through.
            return TARN_S_OK;
        }
    }
    destroy_client(env, state);
    master_step_finish<RedundancyMaster>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT link_events_attached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // The last part of the start: the result of the walk is the answer to the whole step. After an
    // error the client stays in the record, and detach_link_events deals with it at the stop.
    master_step_finish<RedundancyMaster>(env, argument, take_request(env, &state->walk_request));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Stop: message pool (master), timer and keep-alive command (RT), event client (WORK). The client
// is detached and destroyed here, so that no event reaches a record that is gone.

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_ASYNC_REQUEST** request)
{
    auto* state = static_cast<RedundancyMaster*>(context);
    if (state != nullptr) {
        // The stop may come with another queue than the start, so the old one is replaced before
        // the body can use it.
        state->queue = queue;
    }
    return master_step_hand_over(env, state, queue, request, kStopDesc);
}

// The result handed in is ignored: resources have to go whatever happened before. The parts follow
// each other as master, RT, WORK, and only the last one ends the step.
TARN_RESULT stop_body(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // The stop runs after the start has ended, so no subscription is under way here.
    if (state->pool != nullptr && state->pool_request == nullptr && state->queue != nullptr) {
        TARN_ASYNC_REQUEST* request = nullptr;
        // One call both ends the subscription and destroys the pool, so no message can reach a
        // pool that is gone. Its end is heard on the caller's queue, which is why a queue is
        // required above.
        const TARN_RESULT result = service_call(env, SVC_MSGPOOL_UNSUBSCRIBE_THEN_DESTROY,
                                                state->pool, state->queue, &request);
        if (result == TARN_S_PENDING && request != nullptr) {
            state->pool_request = request;
            if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, request,
                                            &kPoolReleasedDesc, argument))) {
                return TARN_S_OK;
            }
            state->pool_request = nullptr;
            asyncreq_fire_completion(env, request);
        }
        // The pool leaves on its own or stays with its subscription; it is not ours any more.
        state->pool = nullptr;
    }
    master_step_post<RedundancyMaster>(env, argument, kStopTimerDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT pool_released(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // The result is dropped and only the request released; an error here must not keep the timer
    // and the event client from being stopped.
    take_request(env, &state->pool_request);
    // Only forgotten, as the call has destroyed it; destroy_pool would destroy it a second time.
    state->pool = nullptr;
    master_step_post<RedundancyMaster>(env, argument, kStopTimerDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT stop_timer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // The timer is stopped before its node is freed, as it posts that node at every period.
    stop_periodic_timer(env, state);
    if (state->periodic_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, state->periodic_node);
        state->periodic_node = nullptr;
    }
    // A command whose transfer is still queued is in use by the scheduler and stays in the record,
    // where a later start finds it again.
    if (state->keep_alive != nullptr && state->keep_alive_request == nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, state->keep_alive);
        state->keep_alive = nullptr;
    }
    master_step_post<RedundancyMaster>(env, argument, kDetachDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT detach_link_events(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    // Without a client, as after a start that failed early, the stop ends here with success.
    TARN_RESULT result = TARN_S_OK;
    if (state->client != nullptr) {
        std::uint32_t client_state = 0;
        TARN_RESULT last = TARN_S_OK;
        result = service_call(env, SVC_EVENTHANDLER_GET_STATUS, state->client, &client_state,
                              &last);
        if (TARN_SUCCEEDED(result) && (client_state & 0x08u) == 0) {
            // An attached client is destroyed once its detach has gone through the environments.
            result = walk_then(env, state, SVC_EVENTHANDLER_DETACH_ASYNC, argument, kDetachedDesc);
            if (TARN_SUCCEEDED(result)) {
                // The client has to live until the walk has left every environment;
                // link_events_detached destroys it then and ends the step.
                return TARN_S_OK;
            }
        }
        // Reached when no walk is under way: the status could not be read, its bit is set, or the
        // detach could not be started.
        destroy_client(env, state);
    }
    master_step_finish<RedundancyMaster>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT link_events_detached(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RedundancyMaster* state = state_of(argument);
    const TARN_RESULT result = take_request(env, &state->walk_request);
    // Destroyed even if the detach failed, and before the step is completed: once the stop is
    // answered, the record may go, and no event may be written to it after that.
    destroy_client(env, state);
    master_step_finish<RedundancyMaster>(env, argument, result);
    return TARN_S_OK;
}

} // namespace

// Records only the root hook. Whether redundancy is on is asked later, when that hook runs after
// all modules have registered.
TARN_RESULT redundancy_master_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_REDUNDANCY_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}
