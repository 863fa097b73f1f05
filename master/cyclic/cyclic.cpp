// Cyclic operation of a master: the synchronous and asynchronous start with its chain of start
// steps, the master cycle timer, the synchronous stop and the asynchronous one (which the
// teardown uses), the queries, the cycle tick and the one-shot updates on RT, and the master's
// own start step that marks it started with cyclic operation stopped.
//
// A start or stop runs as tasks of one sync queue (its own for the synchronous forms, the
// caller's for the asynchronous ones) in the thread that runs that queue; the master's sequence
// claim (cyclic_sequence) admits one of them at a time, also while a blocking form waits outside
// the master lock, so the descriptor's fields of this file are written by one thread at a time. The
// RT executor reads cyclic_started and cycle_time_ns while a start or stop writes them: those two
// go through atomic references.
#include "master/cyclic/cyclic.h"

#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "master/instance/master.h"
#include "master/status/masterstatus_services.h"
#include "master/systime/systime_services.h"
#include "process/update/piupdate_services.h"
#include "transport/commands/commands_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"
#include "transport/commands/commands_services.h"

#include <atomic>
#include <iterator>

namespace {

TARN_RESULT cyclic_start(TARN_ENV* env, void* context, std::uint32_t cycle_time, std::uint32_t,
                         std::uint32_t);
TARN_RESULT cyclic_start_async(TARN_ENV* env, void* context, std::uint32_t cycle_time,
                               std::uint32_t flags, TARN_SYNC_QUEUE* queue);
TARN_RESULT cyclic_stop(TARN_ENV* env, void* context);
TARN_RESULT cyclic_stop_async(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue);
TARN_RESULT cyclic_stop_for_teardown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT cyclic_is_started(TARN_ENV* env, void* context, std::uint8_t* started);
TARN_RESULT cyclic_get_cycle_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT cyclic_get_offline_cycle_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT cyclic_is_external(TARN_ENV* env, void* context, std::uint8_t* external);
TARN_RESULT cyclic_update_pi(TARN_ENV* env, void* context);
TARN_RESULT cyclic_update_pi_cyclic(TARN_ENV* env, void* context, std::uint32_t cyclic);
TARN_RESULT cyclic_update_pi_inputs(TARN_ENV* env, void* context);
TARN_RESULT cyclic_update_pi_outputs(TARN_ENV* env, void* context);
TARN_RESULT cyclic_start_steps(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT cyclic_start_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT cyclic_stop_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT cyclic_stop_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT cyclic_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT cyclic_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                           std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT cyclic_on_close(TARN_ENV* env, void* context);
TARN_RESULT cyclic_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT cyclic_due_tasks(TARN_ENV* env, void* context);
TARN_RESULT cyclic_task(TARN_ENV* env, void* context, std::uint32_t cyclic);
TARN_RESULT cyclic_pi_update_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT cyclic_inputs_update_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT cyclic_outputs_update_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT cyclic_update_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);

constexpr TARN_ENV_KIND_MASK kMasterAndExecutors = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// What cyclic operation records as part of the master module: its services in the master
// environment (the cycle-time queries in every executor environment too), the cycle services on
// RT, the master's start step, the executor and destruction hooks. The context everywhere is the
// master descriptor, module 3's context.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MASTER_START_CYCLIC, cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_START_CYCLIC_ASYNC, cyclic_start_async>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_STOP_CYCLIC, cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_STOP_CYCLIC_ASYNC, cyclic_stop_async>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_STOP_FOR_TEARDOWN, cyclic_stop_for_teardown>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_IS_STARTED, cyclic_is_started>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_GET_CYCLE_TIME, cyclic_get_cycle_time>(kMasterAndExecutors),
    registrar_implement<SVC_MASTER_GET_OFFLINE_CYCLE_TIME, cyclic_get_offline_cycle_time>(
        kMasterAndExecutors),
    registrar_implement<SVC_MASTER_IS_EXTERNAL_CYCLE_TIME, cyclic_is_external>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_UPDATE_PI, cyclic_update_pi>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_UPDATE_PI_INPUTS, cyclic_update_pi_inputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_UPDATE_PI_OUTPUTS, cyclic_update_pi_outputs>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_UPDATE_PI_CYCLIC, cyclic_update_pi_cyclic>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_RUN_CYCLIC_START_STEPS, cyclic_start_steps>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_CYCLIC_START_DONE, cyclic_start_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_CYCLIC_STOP_CONTINUE, cyclic_stop_continue>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_CYCLIC_STOP_DONE, cyclic_stop_done>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_MASTER_EVT_CYCLE>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, cyclic_on_start_step>(TARN_ENV_KIND_MASTER, 95),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, cyclic_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CLOSE, cyclic_on_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_CYCLE_TICK, cyclic_tick>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_CYCLE_DUE_TASKS, cyclic_due_tasks>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_CYCLE_TASK, cyclic_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_PI_UPDATE_TICK, cyclic_pi_update_tick>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_INPUTS_UPDATE_TICK, cyclic_inputs_update_tick>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_OUTPUTS_UPDATE_TICK, cyclic_outputs_update_tick>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_MASTER_CYCLIC_UPDATE_TICK, cyclic_update_tick>(TARN_ENV_KIND_RT),
};

// Every task of a start or stop runs for any class at this priority.
constexpr std::uint32_t kSequencePriority = 0x2000;
const TARN_TASK_DESC kStartStepsDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                        SVC_MASTER_RUN_CYCLIC_START_STEPS.id};
const TARN_TASK_DESC kStartDoneDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                       SVC_MASTER_CYCLIC_START_DONE.id};
const TARN_TASK_DESC kStopContinueDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                          SVC_MASTER_CYCLIC_STOP_CONTINUE.id};
const TARN_TASK_DESC kStopDoneDesc = {TARN_EXECUTOR_ANY, kSequencePriority, 0,
                                      SVC_MASTER_CYCLIC_STOP_DONE.id};
// The cycle timer's node is persistent and skipped while a copy waits, so a late RT executor
// loses ticks instead of piling them up.
const TARN_TASK_DESC kTickDesc = {TARN_EXECUTOR_RT, kSequencePriority,
                                  TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                  SVC_MASTER_CYCLE_TICK.id};
// One-shot updates: every request queues its own task.
constexpr std::uint32_t kUpdatePriority = 0x4100;
const TARN_TASK_DESC kPiUpdateDesc = {TARN_EXECUTOR_RT, kUpdatePriority, 0,
                                      SVC_MASTER_PI_UPDATE_TICK.id};
const TARN_TASK_DESC kInputsUpdateDesc = {TARN_EXECUTOR_RT, kUpdatePriority, 0,
                                          SVC_MASTER_INPUTS_UPDATE_TICK.id};
const TARN_TASK_DESC kOutputsUpdateDesc = {TARN_EXECUTOR_RT, kUpdatePriority, 0,
                                           SVC_MASTER_OUTPUTS_UPDATE_TICK.id};
const TARN_TASK_DESC kCyclicUpdateDesc = {TARN_EXECUTOR_RT, kUpdatePriority, 0,
                                          SVC_MASTER_CYCLIC_UPDATE_TICK.id};

// Events of module 3 raised here.
constexpr TARN_EVENT_CODE kEventStartAccepted = 0x4003001B;
constexpr TARN_EVENT_CODE kEventStartDone = 0x4003001C;
constexpr TARN_EVENT_CODE kEventStartFailed = 0x40030010;
constexpr TARN_EVENT_CODE kEventStopBegins = 0x40030019;
constexpr TARN_EVENT_CODE kEventStopFinished = 0x4003000B;
constexpr TARN_EVENT_CODE kEventAsyncStopDone = 0x4003001A;

constexpr std::uint32_t kQueueCapacity = 50;
constexpr std::uint32_t kForever = ~std::uint32_t{0};
constexpr std::uint32_t kCycleAll = TARN_CYCLIC_STATUS_STARTING | TARN_CYCLIC_STATUS_RUNNING |
                                    TARN_CYCLIC_STATUS_STOPPING | TARN_CYCLIC_STATUS_STOPPED;
constexpr std::uint32_t kInProgress = TARN_CYCLIC_STATUS_STARTING | TARN_CYCLIC_STATUS_STOPPING;
// The master's own start step: started up (0x2), no channel open yet (0x40), cyclic operation
// stopped (0x1000), no longer only created (0x1).
constexpr std::uint32_t kStartedBits =
    TARN_MASTERSTATUS_STARTED | TARN_LINK_NO_CHANNEL | TARN_CYCLIC_STATUS_STOPPED;
constexpr std::uint32_t kStartedMask = kStartedBits | TARN_MASTERSTATUS_CREATED;

TARN_MASTER_DESCRIPTOR* master_of(void* context)
{
    return static_cast<TARN_MASTER_DESCRIPTOR*>(context);
}

std::uint8_t started_of(TARN_MASTER_DESCRIPTOR* master)
{
    return std::atomic_ref<std::uint8_t>(master->cyclic_started).load(std::memory_order_acquire);
}

void set_started(TARN_MASTER_DESCRIPTOR* master, std::uint8_t value)
{
    std::atomic_ref<std::uint8_t>(master->cyclic_started).store(value, std::memory_order_release);
}

std::uint64_t cycle_time_of(TARN_MASTER_DESCRIPTOR* master)
{
    return std::atomic_ref<std::uint64_t>(master->cycle_time_ns).load(std::memory_order_acquire);
}

bool has_handler(TARN_ENV* env, TARN_SERVICE_ID id)
{
    std::uint8_t is_free = 1;
    env_service_is_free(env, id, &is_free);
    return is_free == 0;
}

void raise(TARN_ENV* env, TARN_EVENT_CODE code, std::uint32_t p1)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, 0u, 0u);
}

TARN_RESULT peek_status(TARN_ENV* env, std::uint32_t* status)
{
    TARN_RESULT stored = TARN_S_OK;
    return service_call(env, SVC_MASTERSTATUS_PEEK, status, &stored);
}

// The base cycle time of the loaded configuration. A master without the process-image update has
// no configured cycle: its base is 0, so that every cycle time of the range is accepted.
TARN_RESULT base_cycle_time(TARN_ENV* env, std::uint64_t* base)
{
    *base = 0;
    if (!has_handler(env, SVC_PIUPDATE_GET_BASE_CYCLE_TIME.id)) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_PIUPDATE_GET_BASE_CYCLE_TIME, base);
}

// The offline timer belongs to the connection: stopped while cyclic operation runs, started again
// when it has stopped. A master without the connection has neither.
void offline_timer(TARN_ENV* env, Service<SVC_MASTER_OFFLINE_TIMER_STOP.id> control)
{
    if (has_handler(env, control.id)) {
        service_call(env, control);
    }
}
void offline_timer(TARN_ENV* env, Service<SVC_MASTER_OFFLINE_TIMER_UPDATE.id> control)
{
    if (has_handler(env, control.id)) {
        service_call(env, control);
    }
}
void offline_timer(TARN_ENV* env, Service<SVC_MASTER_OFFLINE_TIMER_START.id> control)
{
    if (has_handler(env, control.id)) {
        service_call(env, control);
    }
}

// A blocking start or stop runs its queue in the calling thread, which an executor thread cannot
// do without stalling the classes it serves.
bool on_executor_thread()
{
    return !taskqueue_is_polled() && task_current_executor() != nullptr;
}

// One start or stop at a time: the first to come claims the master's sequence, any other answers
// 0x803F until it has ended. The status bits cannot tell: they reach the master's copy late, and
// the blocking forms leave the master lock while they wait.
bool claim_sequence(TARN_MASTER_DESCRIPTOR* master)
{
    std::uint8_t idle = 0;
    return std::atomic_ref<std::uint8_t>(master->cyclic_sequence)
        .compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
}

void end_sequence(TARN_MASTER_DESCRIPTOR* master)
{
    std::atomic_ref<std::uint8_t>(master->cyclic_sequence).store(0, std::memory_order_release);
}

// The claim of an asynchronous form, which the tasks that end it release.
constexpr std::uint8_t kSequenceOfTasks = 2;

void hand_sequence_to_tasks(TARN_MASTER_DESCRIPTOR* master)
{
    std::atomic_ref<std::uint8_t>(master->cyclic_sequence)
        .store(kSequenceOfTasks, std::memory_order_release);
}

// At the end of the tasks of a start or stop: the claim goes when they hold it, not while a
// blocking form that runs them still does.
void end_sequence_of_tasks(TARN_MASTER_DESCRIPTOR* master)
{
    std::uint8_t held = kSequenceOfTasks;
    std::atomic_ref<std::uint8_t>(master->cyclic_sequence)
        .compare_exchange_strong(held, 0, std::memory_order_acq_rel);
}

// The claim of a start or stop, ended when the call returns unless kept for the tasks that end
// the asynchronous forms.
class Sequence {
public:
    explicit Sequence(TARN_MASTER_DESCRIPTOR* master)
        : master_(master), claimed_(claim_sequence(master))
    {
    }
    ~Sequence()
    {
        if (claimed_) {
            end_sequence(master_);
        }
    }
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;
    bool claimed() const { return claimed_; }
    void keep() { claimed_ = false; }

private:
    TARN_MASTER_DESCRIPTOR* master_;
    bool claimed_;
};

// The checks every start makes before anything changes.
TARN_RESULT check_start(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    std::uint32_t status = 0;
    const TARN_RESULT result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & kInProgress) != 0) {
        return TARN_E_BUSY;
    }
    if ((status & TARN_LINK_CONNECTED) == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    if (started_of(master) != 0) {
        return TARN_E_ALREADY_STARTED;
    }
    if ((status & TARN_LINK_CONFIGURED) == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    return TARN_S_OK;
}

// Sets status bits within the mask on the queue; *request is the update's request when it
// completes later, null when it completed at once.
TARN_RESULT set_status(TARN_ENV* env, std::uint32_t bits, std::uint32_t mask, TARN_RESULT code,
                       TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    *request = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_SET, bits, mask, code, queue, request);
    return result == TARN_S_PENDING ? TARN_S_OK : result;
}

// Takes the result of a request handed to a task and fires its completion; 0 without one.
TARN_RESULT take_request(TARN_ENV* env, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cycle-time check

} // namespace

TARN_RESULT cyclic_check_cycle_time(std::uint32_t requested, std::uint64_t base,
                                    std::uint64_t* cycle_time)
{
    std::uint64_t time = 0;
    if (requested == 0) {
        return TARN_E_INVALID_TIME;
    }
    if (requested == ~std::uint32_t{0}) {
        if (base == 0) {
            return TARN_E_INVALID_TIME;
        }
        time = base;
    } else if (requested == 1) {
        time = base;
    } else {
        time = std::uint64_t{requested} * 1000u;
    }
    // The cycle time must divide the configuration's base cycle time.
    if (base != 0 && (time == 0 || base % time != 0)) {
        return TARN_E_INVALID_TIME;
    }
    if (time < TARN_CYCLE_TIME_MIN_NS || time > TARN_CYCLE_TIME_MAX_NS) {
        return TARN_E_INVALID_TIME;
    }
    *cycle_time = time;
    return TARN_S_OK;
}

namespace {

TARN_RESULT apply_cycle_time(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, std::uint32_t requested)
{
    std::uint64_t base = 0;
    TARN_RESULT result = base_cycle_time(env, &base);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint64_t time = 0;
    result = cyclic_check_cycle_time(requested, base, &time);
    if (TARN_SUCCEEDED(result)) {
        std::atomic_ref<std::uint64_t>(master->cycle_time_ns)
            .store(time, std::memory_order_release);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Starts

// Sets the status to starting on the queue and hands the start steps over behind that update.
TARN_RESULT begin_start_steps(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, TARN_SYNC_QUEUE* queue)
{
    master->cyclic_start_step = 0;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = set_status(env, TARN_CYCLIC_STATUS_STARTING,
                                    TARN_CYCLIC_STATUS_STARTING | TARN_CYCLIC_STATUS_RUNNING,
                                    TARN_S_OK, queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, &request, &kStartStepsDesc,
                          reinterpret_cast<std::uintptr_t>(request),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    return result;
}

// A start that failed before its steps had ended; the end of the steps logs their failure.
TARN_RESULT start_failed(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, TARN_RESULT error,
                         bool steps_ended = false)
{
    set_started(master, 0);
    raise(env, kEventStartFailed, error);
    if (!steps_ended) {
        tarn_log(TARN_LOG_WARNING, "master \"%s\": cyclic operation did not start (0x%04X)",
                 master->name, static_cast<unsigned>(error));
    }
    return error;
}

TARN_RESULT cyclic_start(TARN_ENV* env, void* context, std::uint32_t cycle_time, std::uint32_t,
                         std::uint32_t)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (on_executor_thread()) {
        return TARN_E_NOT_PERMITTED;
    }
    const Sequence sequence(master);
    if (!sequence.claimed()) {
        return TARN_E_BUSY;
    }
    TARN_RESULT result = check_start(env, master);
    if (TARN_FAILED(result)) {
        return result;
    }
    raise(env, kEventStartAccepted, 0);
    master->external_timing = 0;
    const std::uint64_t external = master->external_cycle_time_ns;
    if (external != 0 && external != ~std::uint64_t{0} && cycle_time == 0) {
        cycle_time = static_cast<std::uint32_t>(external / 1000u);
        master->external_timing = 1;
    }
    result = apply_cycle_time(env, master, cycle_time);
    if (TARN_FAILED(result)) {
        return result;
    }
    set_started(master, 1);
    master->last_result = TARN_S_OK;
    TARN_SYNC_QUEUE* queue = nullptr;
    result = service_call(env, SVC_SYNCQUEUE_CREATE, kQueueCapacity, &queue);
    if (TARN_FAILED(result)) {
        return start_failed(env, master, result);
    }
    master->cyclic_queue = queue;
    result = begin_start_steps(env, master, queue);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SYNCQUEUE_WAIT, queue, kForever,
                              reinterpret_cast<std::uintptr_t>(env),
                              static_cast<std::uint32_t*>(nullptr));
    }
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    master->cyclic_queue = nullptr;
    if (TARN_FAILED(result)) {
        return start_failed(env, master, result);
    }
    if (TARN_FAILED(master->last_result)) {
        return start_failed(env, master, master->last_result, true);
    }
    return TARN_S_OK;
}

TARN_RESULT cyclic_start_async(TARN_ENV* env, void* context, std::uint32_t cycle_time,
                               std::uint32_t flags, TARN_SYNC_QUEUE* queue)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Sequence sequence(master);
    if (!sequence.claimed()) {
        return TARN_E_BUSY;
    }
    TARN_RESULT result = check_start(env, master);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = apply_cycle_time(env, master, cycle_time);
    if (TARN_FAILED(result)) {
        return result;
    }
    master->external_timing = (flags & 1u) != 0 ? 1 : 0;
    set_started(master, 1);
    master->last_result = TARN_S_OK;
    master->cyclic_queue = queue;
    result = begin_start_steps(env, master, queue);
    if (TARN_FAILED(result)) {
        master->cyclic_queue = nullptr;
        return start_failed(env, master, result);
    }
    // The start's end releases the claim.
    sequence.keep();
    hand_sequence_to_tasks(master);
    return TARN_S_PENDING;
}

// The RT executor's task queue: the queue of the thread that serves the RT class.
TARN_RESULT rt_task_queue(TARN_ENV* env, TARN_TASK_QUEUE** queue)
{
    std::uint32_t count = 0;
    TARN_RESULT result = service_call(env, SVC_THREADS_GET_THREAD_COUNT, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        TARN_EXECUTOR_MASK mask = 0;
        if (TARN_SUCCEEDED(service_call(env, SVC_THREADS_GET_EXECUTORS, i, &mask)) &&
            (mask & TARN_EXECUTOR_RT) != 0) {
            return service_call(env, SVC_THREADS_GET_THREAD_INFO, i, queue,
                                static_cast<std::uint32_t*>(nullptr));
        }
    }
    return TARN_E_NOT_IMPLEMENTED;
}

// The master cycle timer: every cycle the operating-system timer posts the tick node to the RT
// executor's queue. None on the polled platform, with external timing or with stamp pacing.
TARN_RESULT start_cycle_timer(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    TARN_RESULT result = service_call(env, SVC_MASTERSTATUS_GET, &status, &stored);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (master->external_timing != 0 || (status & TARN_LINK_TIMED_SEND) != 0) {
        return TARN_S_OK;
    }
    std::uint32_t platform = 0;
    result = service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &platform);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (platform != 0) {
        return TARN_S_OK;
    }
    if (master->cyclic_timer_node == nullptr) {
        result =
            service_call(env, SVC_TASK_CREATE, &kTickDesc, reinterpret_cast<std::uintptr_t>(master),
                         &master->cyclic_timer_node, TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    TARN_TASK_QUEUE* rt = nullptr;
    result = rt_task_queue(env, &rt);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_BLOCKING_QUEUE* inbox = taskqueue_inbox(rt);
    if (inbox == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    return service_call(env, SVC_SYSTIME_OS_TIMER_CREATE, inbox,
                        static_cast<void*>(master->cyclic_timer_node), cycle_time_of(master),
                        &master->cyclic_timer);
}

void delete_cycle_timer(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    if (master->cyclic_timer != nullptr) {
        service_call(env, SVC_SYSTIME_OS_TIMER_DELETE, master->cyclic_timer);
        master->cyclic_timer = nullptr;
    }
}

// The end of the chain: the offline cycle gives way to the master cycle timer, and the status
// says how the start ended.
void finish_start(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, TARN_RESULT outcome)
{
    if (TARN_SUCCEEDED(outcome)) {
        offline_timer(env, SVC_MASTER_OFFLINE_TIMER_STOP);
        outcome = start_cycle_timer(env, master);
        if (TARN_FAILED(outcome)) {
            delete_cycle_timer(env, master);
            offline_timer(env, SVC_MASTER_OFFLINE_TIMER_UPDATE);
        }
    }
    master->last_result = outcome;
    TARN_ASYNC_REQUEST* request = nullptr;
    if (TARN_SUCCEEDED(outcome)) {
        set_status(env, TARN_CYCLIC_STATUS_RUNNING, kCycleAll, TARN_S_OK, master->cyclic_queue,
                   &request);
    } else {
        set_status(env, TARN_CYCLIC_STATUS_STOPPED, kCycleAll, outcome, master->cyclic_queue,
                   &request);
    }
    master_run_after(env, request, kStartDoneDesc);
}

TARN_RESULT cyclic_start_steps(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    // The request the steps waited for has completed: its result decides, and it is done with.
    TARN_RESULT outcome = take_request(env, argument);
    while (TARN_SUCCEEDED(outcome)) {
        TARN_ASYNC_REQUEST* request = nullptr;
        bool ran = false;
        const TARN_RESULT result =
            master_run_chain_step(env, SVC_MASTER_EVT_CYCLIC_START.id, master->cyclic_start_step++,
                                  master->cyclic_queue, &request, &ran);
        if (!ran) {
            break; // the chain's end
        }
        if (result == TARN_E_NOT_IMPLEMENTED) {
            // A step whose own part is missing (a service it asks for has no handler yet) skips
            // only itself: the steps after it still run.
            continue;
        }
        if (TARN_FAILED(result)) {
            outcome = result;
            break;
        }
        if (result == TARN_S_PENDING && request != nullptr) {
            outcome = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kStartStepsDesc,
                                   reinterpret_cast<std::uintptr_t>(request));
            if (TARN_SUCCEEDED(outcome)) {
                return TARN_S_OK;
            }
        }
    }
    finish_start(env, master, outcome);
    return TARN_S_OK;
}

TARN_RESULT cyclic_start_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    take_request(env, argument);
    TARN_SYNC_QUEUE* queue = master->cyclic_queue;
    // A start that failed leaves the master not started, whichever form ran it: the status says
    // stopped with the error, and so do the event and the log.
    if (TARN_FAILED(master->last_result)) {
        set_started(master, 0);
        tarn_log(TARN_LOG_WARNING,
                 "master \"%s\": the start steps of cyclic operation failed (0x%04X)", master->name,
                 static_cast<unsigned>(master->last_result));
    }
    end_sequence_of_tasks(master);
    // The start's caller hears of its end before the event is raised.
    service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, reinterpret_cast<std::uintptr_t>(env));
    raise(env, kEventStartDone, master->last_result);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Stops

// The checks both stops share; *started tells whether there is anything to stop.
TARN_RESULT check_stop(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, bool need_connection,
                       bool* started)
{
    std::uint32_t status = 0;
    const TARN_RESULT result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((status & kInProgress) != 0 || master->cyclic_stopping != 0) {
        return TARN_E_BUSY;
    }
    *started = started_of(master) != 0;
    // A master whose adapters were detached while it ran is stopped all the same: refusing the
    // stop would leave it in cyclic operation with no way out but a new connection.
    if (need_connection && !*started && (status & TARN_LINK_CONNECTED) == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    return TARN_S_OK;
}

// Runs the request's queue until the request has completed (at once when it has) and fires its
// completion; its result.
TARN_RESULT wait_for(TARN_ENV* env, TARN_ASYNC_REQUEST* request)
{
    if (request == nullptr) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_WAIT, request, kForever);
    asyncreq_fire_completion(env, request);
    return result;
}

// The synchronous stop on its own queue: stopping, the stop handlers behind a request of the
// stop's own, stopped. It ends when the handlers' last request and the final status update have
// reported themselves, so the master's copy of the status says stopped when the stop returns.
TARN_RESULT run_stop_on(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    TARN_SYNC_QUEUE* on = queue;
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT outcome = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &record);
    if (TARN_FAILED(outcome)) {
        return outcome;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(record, nullptr, 0, &handle);
    TARN_ASYNC_REQUEST* stopping = nullptr;
    TARN_RESULT updated = set_status(env, TARN_CYCLIC_STATUS_STOPPING,
                                     TARN_CYCLIC_STATUS_STOPPING | TARN_CYCLIC_STATUS_STOPPED,
                                     TARN_S_OK, queue, &stopping);
    TARN_ASYNC_REQUEST* chained = handle;
    service_broadcast(env, SVC_MASTER_EVT_CYCLIC_STOP, queue, &chained);
    asyncreq_complete(env, record, TARN_S_OK);
    // The handlers' work hangs behind the stop's request; the last request of that chain ends it.
    if (chained != handle && chained != nullptr) {
        wait_for(env, handle);
    }
    outcome = wait_for(env, chained != nullptr ? chained : handle);
    service_call(env, SVC_ASYNCREQ_RELEASE, handle);
    TARN_ASYNC_REQUEST* halted = nullptr;
    if (TARN_SUCCEEDED(updated)) {
        updated = set_status(env, TARN_CYCLIC_STATUS_STOPPED, kCycleAll, TARN_S_OK, queue, &halted);
    }
    if (TARN_SUCCEEDED(updated)) {
        updated = wait_for(env, halted);
    }
    if (stopping != nullptr) {
        wait_for(env, stopping);
    }
    return TARN_FAILED(updated) ? updated : outcome;
}

TARN_RESULT cyclic_stop(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (on_executor_thread()) {
        return TARN_E_NOT_PERMITTED;
    }
    const Sequence sequence(master);
    if (!sequence.claimed()) {
        return TARN_E_BUSY;
    }
    bool started = false;
    TARN_RESULT result = check_stop(env, master, true, &started);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (!started) {
        master->last_result = TARN_S_OK;
        return TARN_S_OK;
    }
    raise(env, kEventStopBegins, 0);
    delete_cycle_timer(env, master);
    std::uint32_t status = 0;
    result = peek_status(env, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The offline cycle keeps cycle events coming while the modules stop.
    if ((status & TARN_LINK_TIMED_SEND) == 0) {
        offline_timer(env, SVC_MASTER_OFFLINE_TIMER_START);
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    result = service_call(env, SVC_SYNCQUEUE_CREATE, kQueueCapacity, &queue);
    master->last_result = result;
    if (TARN_FAILED(result)) {
        return result;
    }
    master->cyclic_queue = queue;
    const TARN_RESULT outcome = run_stop_on(env, queue);
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    master->cyclic_queue = nullptr;
    raise(env, kEventStopFinished, 0);
    master->last_result = outcome;
    set_started(master, 0);
    if (TARN_FAILED(outcome)) {
        return outcome;
    }
    offline_timer(env, SVC_MASTER_OFFLINE_TIMER_UPDATE);
    master->last_result = TARN_S_OK;
    return TARN_S_OK;
}

TARN_RESULT release_itself(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

TARN_RESULT cyclic_stop_for_teardown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Sequence sequence(master);
    if (!sequence.claimed()) {
        return TARN_E_BUSY;
    }
    bool started = false;
    TARN_RESULT result = check_stop(env, master, false, &started);
    if (TARN_FAILED(result) || !started) {
        return result;
    }
    delete_cycle_timer(env, master);
    master->cyclic_stopping = 1;
    master->cyclic_queue = queue;
    master->cyclic_stop_request = nullptr;
    if (request != nullptr) {
        TARN_SYNC_QUEUE* on = queue;
        TARN_ASYNC_REQUEST* record = nullptr;
        result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &record);
        if (TARN_FAILED(result)) {
            master->cyclic_stopping = 0;
            master->cyclic_queue = nullptr;
            return result;
        }
        TARN_ASYNC_REQUEST* handle = nullptr;
        asyncreq_set_completion(record, release_itself, reinterpret_cast<std::uintptr_t>(record),
                                &handle);
        master->cyclic_stop_request = record;
        *request = handle;
    }
    // The stop handlers chain their work behind the status update and may hand back a request
    // of their own in its place; the continuation fires both.
    TARN_ASYNC_REQUEST* update = nullptr;
    set_status(env, TARN_CYCLIC_STATUS_STOPPING,
               TARN_CYCLIC_STATUS_STOPPING | TARN_CYCLIC_STATUS_STOPPED, TARN_S_OK, queue, &update);
    master->cyclic_status_request = update;
    service_broadcast(env, SVC_MASTER_EVT_CYCLIC_STOP, queue, &update);
    // The stop's end releases the claim.
    sequence.keep();
    hand_sequence_to_tasks(master);
    master_run_after(env, update, kStopContinueDesc);
    return TARN_S_PENDING;
}

TARN_RESULT cyclic_stop_async(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue)
{
    return cyclic_stop_for_teardown(env, context, queue, nullptr);
}

TARN_RESULT cyclic_stop_continue(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    const TARN_RESULT outcome = take_request(env, argument);
    // The status update ran before the handlers' work behind it: it has completed by now.
    TARN_ASYNC_REQUEST* status = master->cyclic_status_request;
    master->cyclic_status_request = nullptr;
    if (status != nullptr && reinterpret_cast<std::uintptr_t>(status) != argument) {
        asyncreq_fire_completion(env, status);
    }
    set_started(master, 0);
    master->last_result = outcome;
    TARN_ASYNC_REQUEST* update = nullptr;
    if (TARN_SUCCEEDED(outcome)) {
        set_status(env, TARN_CYCLIC_STATUS_STOPPED, kCycleAll, TARN_S_OK, master->cyclic_queue,
                   &update);
    } else {
        set_status(env, 0, TARN_CYCLIC_STATUS_STOPPING | TARN_CYCLIC_STATUS_STOPPED, outcome,
                   master->cyclic_queue, &update);
    }
    master_run_after(env, update, kStopDoneDesc);
    return TARN_S_OK;
}

TARN_RESULT cyclic_stop_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    take_request(env, argument);
    master->cyclic_stopping = 0;
    end_sequence_of_tasks(master);
    TARN_ASYNC_REQUEST* request = master->cyclic_stop_request;
    master->cyclic_stop_request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, master->last_result);
    } else {
        service_call(env, SVC_SYNCQUEUE_SET_WORD, master->cyclic_queue,
                     reinterpret_cast<std::uintptr_t>(env));
    }
    offline_timer(env, SVC_MASTER_OFFLINE_TIMER_UPDATE);
    raise(env, kEventAsyncStopDone, 0);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Queries

TARN_RESULT cyclic_is_started(TARN_ENV*, void* context, std::uint8_t* started)
{
    if (started == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *started = started_of(master_of(context));
    return TARN_S_OK;
}

TARN_RESULT cyclic_get_cycle_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (started_of(master) == 0) {
        return TARN_E_NOT_STARTED;
    }
    *time = cycle_time_of(master);
    return TARN_S_OK;
}

TARN_RESULT cyclic_get_offline_cycle_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = master_of(context)->offline_cycle_ns;
    return TARN_S_OK;
}

TARN_RESULT cyclic_is_external(TARN_ENV*, void* context, std::uint8_t* external)
{
    if (external == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *external = master_of(context)->external_timing;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Update requests

// The status checks of the update requests: connected, no stop in progress and, unless any is
// enough, cyclic operation running.
TARN_RESULT check_update(TARN_ENV* env, bool need_running, std::uint32_t* status)
{
    const TARN_RESULT result = peek_status(env, status);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((*status & TARN_LINK_CONNECTED) == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    if ((*status & TARN_CYCLIC_STATUS_STOPPING) != 0 ||
        (need_running && (*status & TARN_CYCLIC_STATUS_RUNNING) == 0)) {
        return TARN_E_NOT_STARTED;
    }
    return TARN_S_OK;
}

TARN_RESULT cyclic_update_pi(TARN_ENV* env, void* context)
{
    std::uint32_t status = 0;
    const TARN_RESULT result = check_update(env, false, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    service_call(env, SVC_TASK_POST, &kPiUpdateDesc, reinterpret_cast<std::uintptr_t>(context),
                 TARN_EXECUTOR_RT);
    return (status & TARN_CYCLIC_STATUS_RUNNING) != 0 ? TARN_S_OK : TARN_S_NO_MORE_ITEMS;
}

TARN_RESULT cyclic_update_pi_cyclic(TARN_ENV* env, void*, std::uint32_t cyclic)
{
    std::uint32_t status = 0;
    const TARN_RESULT result = check_update(env, true, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    service_call(env, SVC_TASK_POST, &kCyclicUpdateDesc, std::uintptr_t{cyclic}, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT update_half(TARN_ENV* env, void* context, const TARN_TASK_DESC& desc)
{
    std::uint32_t status = 0;
    TARN_RESULT result = check_update(env, true, &status);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t separate = 0;
    result = service_call_upward(env, SVC_PIUPDATE_GET_SEPARATE_IO, &separate);
    if (TARN_FAILED(result) || separate == 0) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    service_call(env, SVC_TASK_POST, &desc, reinterpret_cast<std::uintptr_t>(context),
                 TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT cyclic_update_pi_inputs(TARN_ENV* env, void* context)
{
    return update_half(env, context, kInputsUpdateDesc);
}

TARN_RESULT cyclic_update_pi_outputs(TARN_ENV* env, void* context)
{
    return update_half(env, context, kOutputsUpdateDesc);
}

// ---------------------------------------------------------------------------------------------
// The cycle on RT

// One cycle: the counter grows by one and the cycle event is raised with the time it covers, in
// the nearest environment that declares it.
void run_cycle(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master, std::uint64_t time)
{
    // Other environments read the counter (SVC_MASTER_GET_CYCLE_COUNTER).
    std::atomic_ref<std::uint32_t>(master->cycle_counter).fetch_add(1, std::memory_order_relaxed);
    for (TARN_ENV* owner = env; owner != nullptr; owner = owner->parent) {
        std::uint8_t declared = 0;
        env_service_is_declared(owner, SVC_MASTER_EVT_CYCLE.id, &declared);
        if (declared != 0) {
            service_broadcast(owner, SVC_MASTER_EVT_CYCLE, time);
            return;
        }
    }
}

// The scheduling step over the due cyclic tasks. Without the process-image update a master has
// no cyclic tasks: each step is a cycle of the master's cycle time, as the update makes it for a
// configuration without any, and the frame scheduler gets that time for its run of the cycle, as
// the update gives it each step's time. Without it no queued command would leave.
void due_cycle(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master)
{
    std::uint64_t time = 0;
    if (!has_handler(env, SVC_PIUPDATE_RUN_DUE_CYCLICS.id)) {
        time = cycle_time_of(master);
        service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, time);
        run_cycle(env, master, time);
        return;
    }
    if (service_call(env, SVC_PIUPDATE_RUN_DUE_CYCLICS, std::uint8_t{1}, &time) == TARN_S_OK) {
        run_cycle(env, master, time);
    }
}

TARN_RESULT cyclic_tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    due_cycle(env, master_of(context));
    return TARN_S_OK;
}

TARN_RESULT cyclic_due_tasks(TARN_ENV* env, void* context)
{
    due_cycle(env, master_of(context));
    return TARN_S_OK;
}

TARN_RESULT cyclic_task(TARN_ENV* env, void* context, std::uint32_t cyclic)
{
    std::uint64_t time = 0;
    if (service_call(env, SVC_PIUPDATE_CYCLIC_READY, cyclic, &time) == TARN_S_OK) {
        run_cycle(env, master_of(context), time);
    }
    return TARN_S_OK;
}

TARN_RESULT cyclic_pi_update_tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    std::uint32_t status = 0;
    if (TARN_FAILED(peek_status(env, &status)) || (status & TARN_CYCLIC_STATUS_RUNNING) != 0) {
        due_cycle(env, master_of(context));
        return TARN_S_OK;
    }
    service_call_task(env, SVC_MASTER_OFFLINE_TICK.id, TARN_S_OK,
                      reinterpret_cast<std::uintptr_t>(context));
    return TARN_S_OK;
}

TARN_RESULT cyclic_inputs_update_tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    std::uint64_t time = 0;
    service_call(env, SVC_PIUPDATE_START_INPUTS_UPDATE, &time);
    if (time != 0) {
        run_cycle(env, master_of(context), time);
    }
    return TARN_S_OK;
}

TARN_RESULT cyclic_outputs_update_tick(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    std::uint64_t time = 0;
    service_call(env, SVC_PIUPDATE_START_OUTPUTS_UPDATE, &time);
    run_cycle(env, master_of(context), time);
    return TARN_S_OK;
}

TARN_RESULT cyclic_update_tick(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_call(env, SVC_MASTER_CYCLE_TASK, static_cast<std::uint32_t>(argument));
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT cyclic_on_start_step(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request)
{
    return service_call(env, SVC_MASTERSTATUS_SET, kStartedBits, kStartedMask, TARN_RESULT{0},
                        queue, request);
}

TARN_RESULT cyclic_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV*,
                                           std::uint32_t class_mask, std::uint32_t)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (master != nullptr && (class_mask & TARN_EXECUTOR_RT) != 0) {
        master->cycle_counter = 0;
    }
    return TARN_S_OK;
}

// The tick node is the RT queue's: it goes at the close, while that queue still exists.
TARN_RESULT cyclic_on_close(TARN_ENV* env, void* context)
{
    TARN_MASTER_DESCRIPTOR* master = master_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    delete_cycle_timer(env, master);
    if (master->cyclic_timer_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, master->cyclic_timer_node);
        master->cyclic_timer_node = nullptr;
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT cyclic_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations, std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = cyclic_remote_register(env);
    }
    return result;
}
