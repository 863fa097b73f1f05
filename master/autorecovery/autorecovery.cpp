// Auto-recovery (module 0x59): the beat, the run, the time-out variable (autorecovery.h).
#include "master/autorecovery/autorecovery.h"

#include "base/byteorder.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/ready/master_step.h"
#include "process/image/pi_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdio>
#include <iterator>

namespace {

// Declared ahead because the shutdown record points to the context, while the context holds that
// record by value.
struct RecoveryContext;

// The shutdown's own step record: a cyclic stop still waiting for its beat keeps the context's
// step request, which the shutdown's must not overwrite.
struct RecoveryShutdownStep {
    // Leads the release steps back to the context, since their argument carries this record and
    // not the context. Set once in recovery_state_init.
    RecoveryContext* context;
    TARN_ASYNC_REQUEST* step_request;
};

// One record serves the master, RT and WORK. No lock guards it here: each executor keeps to its
// own fields, and what one prepares for another (the period, the step request) is written before
// the task that uses it is posted.
struct RecoveryContext {
    TARN_ENV* master;
    TARN_PI_AREA_CLIENT* writer; // over the variable's 4 bytes; null before the master's start
    // While this is null, a cyclic start does not read the variable and takes the default
    // time-out.
    TARN_PI_AREA_CLIENT* reader;
    std::uint32_t timeout;     // ms, as read at the last cyclic start
    std::uint64_t period;      // ns
    TARN_TASK_NODE* tick_node; // RT's
    TARN_SYSTIME_TIMER* timer; // RT's; null when stopped
    // The request of the cyclic start or stop under way. If a stop has to wait for beats,
    // recovery_stop_check moves it to stop_request.
    TARN_ASYNC_REQUEST* step_request;
    // WORK's.
    TARN_ASYNC_REQUEST* run_request;
    // Beats counted by recovery_tick whose recovery_tick_end has not run yet; between 0 and 2.
    std::uint32_t ticks_in_progress;
    // Set only while a cyclic stop waits for beats. The recovery_tick_end that brings the count to
    // 0 completes it.
    TARN_ASYNC_REQUEST* stop_request;
    RecoveryShutdownStep shutdown;
};

// The functions are declared ahead because the registration table takes them as template arguments
// before their definitions.
TARN_RESULT recovery_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT recovery_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT recovery_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT recovery_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT recovery_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT recovery_set_timeout(TARN_ENV* env, void* context, std::uint32_t timeout);
TARN_RESULT recovery_abort(TARN_ENV* env, void* context);
TARN_RESULT recovery_read_timeout_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT recovery_timer_start_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT recovery_timer_stop_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT recovery_stop_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT recovery_stop_check(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT recovery_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT recovery_tick_end(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT recovery_run_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT recovery_release_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT recovery_rt_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);

// The texts of the module's events, whatever their severity.
constexpr std::uint32_t kWithoutSeverity = 0x0FFFFFFFu;
// Only the low 16 bits of p1 are printed, as four upper-case hex digits: a p1 of 0x8040 ends the
// text with "0x8040", a p1 of 0 with "0x0000".
int recovery_done_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Autorecovery done with result 0x%04X.",
                         static_cast<unsigned>(event.p1 & 0xFFFFu));
}
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_AUTORECOVERY_START, "Autorecovery start.", nullptr, kWithoutSeverity},
    {TARN_EVT_AUTORECOVERY_DONE, nullptr, recovery_done_text, kWithoutSeverity},
};

// The cyclic stop is heard before most, so that the beat is gone before the bus work stops.
constexpr std::uint8_t kCyclicStopPriority = 159;

// The environment kind given here must agree with the executor in the task descriptor that posts
// the same service. A step posted to RT, for example, is implemented for the RT kind, and one
// posted with kMasterMask for the master kind.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<RecoveryContext>(TARN_ENV_KIND_MASTER, recovery_state_init),
    registrar_hook<SVC_MASTER_EVT_START_STEP, recovery_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, recovery_on_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, recovery_on_cyclic_stop>(TARN_ENV_KIND_MASTER,
                                                                        kCyclicStopPriority),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, recovery_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTORECOVERY_SET_TIMEOUT, recovery_set_timeout>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_AUTORECOVERY_EVT_START>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_AUTORECOVERY_EVT_ABORT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_AUTORECOVERY_EVT_TICK>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_ABORT, recovery_abort>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_TICK, recovery_tick>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_TICK_END, recovery_tick_end>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_RUN_DONE, recovery_run_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_STOP_CHECK, recovery_stop_check>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AUTORECOVERY_READ_TIMEOUT_STEP, recovery_read_timeout_step>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTORECOVERY_TIMER_START_STEP, recovery_timer_start_step>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_AUTORECOVERY_TIMER_STOP_STEP, recovery_timer_stop_step>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTORECOVERY_STOP_STEP, recovery_stop_step>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_AUTORECOVERY_RELEASE_STEP, recovery_release_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTORECOVERY_RT_RELEASE, recovery_rt_release>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

// Takes the executor's place in the descriptors of the steps that are implemented in the master
// environment: the time-out read, the timer stop and the release.
constexpr std::uint32_t kMasterMask = 0x20000000u;
// Persistent and not queued twice: a beat that is late keeps the next from piling up.
constexpr TARN_TASK_DESC kTickDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                      SVC_AUTORECOVERY_TICK.id};
// Queued by recovery_tick itself, once for each beat it counts.
constexpr TARN_TASK_DESC kTickEndDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_AUTORECOVERY_TICK_END.id};
// Posted behind the request that the hooked modules left, so it runs when the recovery run is
// over.
constexpr TARN_TASK_DESC kRunDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_AUTORECOVERY_RUN_DONE.id};
// The check runs on WORK because the count of beats is changed only there.
constexpr TARN_TASK_DESC kStopCheckDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_AUTORECOVERY_STOP_CHECK.id};
constexpr TARN_TASK_DESC kReadTimeoutDesc = {kMasterMask, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_AUTORECOVERY_READ_TIMEOUT_STEP.id};
constexpr TARN_TASK_DESC kTimerStartDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_AUTORECOVERY_TIMER_START_STEP.id};
constexpr TARN_TASK_DESC kTimerStopDesc = {kMasterMask, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_AUTORECOVERY_TIMER_STOP_STEP.id};
constexpr TARN_TASK_DESC kStopStepDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_AUTORECOVERY_STOP_STEP.id};
constexpr TARN_TASK_DESC kReleaseDesc = {kMasterMask, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_AUTORECOVERY_RELEASE_STEP.id};
constexpr TARN_TASK_DESC kRtReleaseDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_AUTORECOVERY_RT_RELEASE.id};

constexpr TARN_DATA_TYPE kUdint = 10;
// One variable of 32 bits at the start of its block. The size must stay in step with
// kVariableBytes, which sizes the block, the buffers and the reader's mapping.
constexpr TARN_PI_PUBLISHED_VARIABLE kVariable[] = {
    {TARN_AUTORECOVERY_VARIABLE, kUdint, 32, 0, 0}, // its failure is the module's own event
};
constexpr std::uint32_t kVariableBytes = 4;

// For the beat and the cyclic steps only; the shutdown's steps carry a RecoveryShutdownStep
// instead. The argument may hold the TARN_MASTER_STEP_UNAWAITED bit beside the pointer, so it must
// be unpacked here and not simply cast.
RecoveryContext* context_of(std::uintptr_t argument)
{
    return master_step_record<RecoveryContext>(argument);
}

// Stores the value with store_u32, the counterpart of the load_u32 in recovery_read_timeout_step.
// It checks neither the range nor the writer; both callers have settled that beforehand.
TARN_RESULT write_timeout(TARN_ENV* env, RecoveryContext* context, std::uint32_t timeout)
{
    std::uint8_t bytes[kVariableBytes];
    tarn::base::store_u32(bytes, timeout);
    return pipublish_write(env, context->writer, bytes);
}

// ---------------------------------------------------------------------------------------------
// Master environment

TARN_RESULT recovery_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state)
{
    auto* context = static_cast<RecoveryContext*>(state);
    // Only these fields are set here. The others must already be zero, because later steps test
    // the writer, the reader, the timer and the requests against null.
    context->master = master;
    context->timeout = TARN_AUTORECOVERY_DEFAULT_MS;
    context->shutdown.context = context;
    return TARN_S_OK;
}

// The variable with its first value, and a reader of it for the cyclic starts.
TARN_RESULT recovery_on_start_step(TARN_ENV* env, void* context_word, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST**)
{
    auto* context = static_cast<RecoveryContext*>(context_word);
    // A writer that is already there means the variable has been made, so a repeated start step
    // does not publish it twice.
    if (context == nullptr || context->writer != nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t block_bit_offset = 0;
    TARN_RESULT result =
        pipublish_block(env, queue, TARN_PI_AREA_OUTPUTS, kVariableBytes, kVariable,
                        std::size(kVariable), &block_bit_offset, &context->writer);
    // Without a process image the start still succeeds, only without the variable.
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(result)) {
        // Cleared so that recovery_set_timeout and the release step do not take a failed client
        // for a usable one.
        context->writer = nullptr;
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_AUTORECOVERY_NO_ROOM,
                     static_cast<std::uint32_t>(result), 0u, 0u);
        return result;
    }
    // The first value is written before any cyclic start can read it. A variable left at 0, for
    // example, would fall below the minimum of 10 and fail that start.
    result = write_timeout(env, context, TARN_AUTORECOVERY_DEFAULT_MS);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &context->reader,
                              TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_PI_AREA_CLIENT_MAP, context->reader, block_bit_offset,
                         kVariableBytes * 8, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    return result;
}

// Only hands the work over. The start then runs as a chain: the time-out is read in the master
// environment, the timer is started on RT, and that last step finishes the request.
TARN_RESULT recovery_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<RecoveryContext*>(context), queue, request,
                                 kReadTimeoutDesc);
}

TARN_RESULT recovery_read_timeout_step(TARN_RESULT previous, TARN_ENV* env, void*,
                                       std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    // An earlier failure in the queue ends the chain here, and no timer is started. The failure
    // travels through the step's request, which is why the task itself returns TARN_S_OK.
    if (TARN_FAILED(previous)) {
        master_step_finish<RecoveryContext>(env, argument, previous);
        return TARN_S_OK;
    }
    if (context->reader == nullptr) {
        // No process image: the beat runs with the default.
        context->timeout = TARN_AUTORECOVERY_DEFAULT_MS;
    } else {
        std::uint8_t bytes[kVariableBytes] = {};
        // Whatever the service's name suggests, the bytes move from the image into the buffer
        // here: load_u32 takes the time-out from it right after.
        const TARN_RESULT read =
            service_call(env, SVC_PI_WRITE_ATTACHED, context->reader, static_cast<void*>(bytes));
        if (TARN_FAILED(read)) {
            master_step_finish<RecoveryContext>(env, argument, read);
            return TARN_S_OK;
        }
        context->timeout = tarn::base::load_u32(bytes);
    }
    // Checked again although recovery_set_timeout checks too, because the application can write
    // the variable directly. Both bounds are allowed: 10 and 2000 pass, 9 and 2001 fail the start
    // before the timer is touched.
    if (context->timeout < TARN_AUTORECOVERY_MIN_MS ||
        context->timeout > TARN_AUTORECOVERY_MAX_MS) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_AUTORECOVERY_BAD_TIMEOUT,
                     static_cast<std::uint32_t>(TARN_E_INVALID_TIME), 0u, 0u);
        master_step_finish<RecoveryContext>(env, argument, TARN_E_INVALID_TIME);
        return TARN_S_OK;
    }
    // Milliseconds to nanoseconds: the default of 100 gives 100,000,000. It must be set before the
    // post, since the RT step reads it.
    context->period = std::uint64_t{context->timeout} * 1000000u;
    master_step_post<RecoveryContext>(env, argument, kTimerStartDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

// The stop passes through three executors: from the master to RT, which owns the timer, and on to
// WORK, which knows whether a beat is still under way.
TARN_RESULT recovery_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<RecoveryContext*>(context), queue, request,
                                 kTimerStopDesc);
}

TARN_RESULT recovery_timer_stop_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The stop goes on whatever came before: a beat left running would outlive the cycle.
    master_step_post<RecoveryContext>(env, argument, kStopStepDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT recovery_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request)
{
    auto* recovery = static_cast<RecoveryContext*>(context);
    // The shutdown's own record is handed over and not the context, so the steps behind it must
    // use the RecoveryShutdownStep forms of the master_step helpers.
    return master_step_hand_over(env, recovery != nullptr ? &recovery->shutdown : nullptr, queue,
                                 request, kReleaseDesc);
}

TARN_RESULT recovery_release_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = master_step_record<RecoveryShutdownStep>(argument)->context;
    // The writer is closed here, in the master environment where it was made. From then on
    // recovery_set_timeout answers TARN_E_NOT_CONFIGURED.
    if (context->writer != nullptr) {
        pipublish_close(env, nullptr, context->writer);
        context->writer = nullptr;
    }
    // The timer and the tick node belong to RT, so the rest of the release, and the finish of the
    // request, happen there.
    master_step_post<RecoveryShutdownStep>(env, argument, kRtReleaseDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT recovery_set_timeout(TARN_ENV* env, void* context_word, std::uint32_t timeout)
{
    auto* context = static_cast<RecoveryContext*>(context_word);
    // The range is checked before the state, so a value such as 5 gives TARN_E_INVALID_TIME even
    // when there is no variable.
    if (timeout < TARN_AUTORECOVERY_MIN_MS || timeout > TARN_AUTORECOVERY_MAX_MS) {
        return TARN_E_INVALID_TIME;
    }
    if (context == nullptr || context->writer == nullptr) {
        return TARN_E_NOT_CONFIGURED;
    }
    // Only the variable changes. A beat already running keeps its period until the next cyclic
    // start reads the new value.
    return write_timeout(env, context, timeout);
}

// ---------------------------------------------------------------------------------------------
// RT executor: the beat's timer

void stop_timer(TARN_ENV* env, RecoveryContext* context)
{
    // The null check lets the start, the stop and the release all call this, whether or not a
    // timer is running.
    if (context->timer != nullptr) {
        // No request is asked for, so nothing here waits for a beat already posted to WORK. That
        // wait is the task of recovery_stop_check.
        service_call(env, SVC_SYSTIME_TIMER_STOP, context->timer,
                     static_cast<TARN_SYNC_QUEUE**>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        context->timer = nullptr;
    }
}

TARN_RESULT recovery_timer_start_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    TARN_RESULT result = TARN_S_OK;
    // The node is made at the first cyclic start, reused by later ones and freed only in
    // recovery_rt_release. Its argument is the plain context pointer, which every beat receives.
    if (context->tick_node == nullptr) {
        result = service_call(env, SVC_TASK_CREATE, &kTickDesc,
                              reinterpret_cast<std::uintptr_t>(context), &context->tick_node,
                              TARN_EXECUTOR_WORK);
        if (TARN_FAILED(result)) {
            // Left null so that the next cyclic start tries again.
            context->tick_node = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // A timer left from an earlier start is stopped before its pointer is overwritten;
        // otherwise two timers would drive the same node.
        stop_timer(env, context);
        result = service_call(env, SVC_SYSTIME_TIMER_START, context->tick_node, std::uint64_t{0},
                              context->period, &context->timer);
        if (TARN_FAILED(result)) {
            context->timer = nullptr;
        }
    }
    // The last step of the start chain: a failure to create the node or start the timer reaches
    // the waiting start through this request.
    master_step_finish<RecoveryContext>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT recovery_stop_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    // The timer goes first, so that no new beats are posted once the check on WORK looks at the
    // count.
    stop_timer(env, context);
    master_step_post<RecoveryContext>(env, argument, kStopCheckDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

TARN_RESULT recovery_rt_release(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = master_step_record<RecoveryShutdownStep>(argument)->context;
    // The order matters: the timer posts the tick node, so it must be stopped before the node is
    // freed.
    stop_timer(env, context);
    if (context->tick_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, context->tick_node);
        context->tick_node = nullptr;
    }
    master_step_finish<RecoveryShutdownStep>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// WORK executor: the beat and the run

TARN_RESULT recovery_tick(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    // At most two beats count at once; a third is dropped. It returns before the count is raised,
    // so it owes no recovery_tick_end.
    if (context->ticks_in_progress >= 2) {
        return TARN_S_OK;
    }
    // The tick's end goes into this thread's chain first: a run's end joined behind it would
    // otherwise hold it back until the run is over, and a cyclic stop, which waits for the ticks
    // and not for the run, would wait for the run all the same. Nothing sees the count before
    // the tick returns, so it may be taken here.
    ++context->ticks_in_progress;
    const TARN_RESULT continued =
        service_call(env, SVC_TASK_CONTINUE_LOCAL, &kTickEndDesc, argument);
    // Without a queued end nobody would lower the count again, and a later cyclic stop would wait
    // for ever, so it is taken back here.
    if (TARN_FAILED(continued)) {
        --context->ticks_in_progress;
    }
    TARN_RESULT result = TARN_S_OK;
    // No run is in progress, so this beat starts one. The hooked modules may leave a request in
    // run; if none does, run_request stays null and the next beat raises the start again.
    if (context->run_request == nullptr) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_AUTORECOVERY_START, 0u, 0u, 0u);
        TARN_ASYNC_REQUEST* run = nullptr;
        service_broadcast(env, SVC_AUTORECOVERY_EVT_START, &run);
        if (run != nullptr) {
            // From here until recovery_run_done clears it, beats raise the tick event instead of
            // starting a second run.
            context->run_request = run;
            result = service_call(env, SVC_TASK_POST_AFTER_REQUEST, run, &kRunDoneDesc, argument);
        }
    } else {
        // A run is still in progress, so its modules only hear that another beat has passed.
        service_broadcast(env, SVC_AUTORECOVERY_EVT_TICK);
    }
    return result;
}

TARN_RESULT recovery_tick_end(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    // The count is unsigned: lowering it from 0 would wrap to 4294967295 and leave a stop waiting.
    if (context->ticks_in_progress > 0) {
        --context->ticks_in_progress;
    }
    // The last beat out releases the waiting stop. With two beats counted, the first end leaves 1
    // and does nothing more; the second reaches 0 and completes the request. A recovery run may
    // still be open then.
    if (context->ticks_in_progress == 0 && context->stop_request != nullptr) {
        TARN_ASYNC_REQUEST* stop = context->stop_request;
        // Taken out of the context before it is completed, so that no later tick end completes it
        // a second time.
        context->stop_request = nullptr;
        asyncreq_complete(env, stop, TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT recovery_run_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    TARN_ASYNC_REQUEST* run = context->run_request;
    // Cleared so that the next beat can start a new run.
    context->run_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (run != nullptr) {
        // The result must be read before the request is released. It then goes into the event, and
        // from there into its text.
        asyncreq_get_result(run, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, run);
    }
    service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_AUTORECOVERY_DONE,
                 static_cast<std::uint32_t>(result), 0u, 0u);
    return result;
}

TARN_RESULT recovery_stop_check(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    RecoveryContext* context = context_of(argument);
    // The timer is already stopped, so with no beat under way the stop can finish at once.
    if (context->ticks_in_progress == 0) {
        master_step_finish<RecoveryContext>(env, argument, TARN_S_OK);
        return TARN_S_OK;
    }
    // An unawaited stop has no one to answer, so there is no request to keep. Otherwise the
    // request moves to stop_request, and recovery_tick_end completes it in place of
    // master_step_finish.
    if ((argument & TARN_MASTER_STEP_UNAWAITED) == 0) {
        context->stop_request = context->step_request;
        context->step_request = nullptr;
    }
    // Tells the hooked modules to break off, while the stop itself waits only for the counted
    // beats.
    service_broadcast(env, SVC_AUTORECOVERY_EVT_ABORT);
    return TARN_S_OK;
}

// Only passes the abort on to the hooked modules. The run stays recorded until its request
// completes and recovery_run_done clears it.
TARN_RESULT recovery_abort(TARN_ENV* env, void*)
{
    return service_broadcast(env, SVC_AUTORECOVERY_EVT_ABORT);
}

// ---------------------------------------------------------------------------------------------
// Texts

} // namespace

TARN_RESULT autorecovery_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_AUTORECOVERY, kRegistrations,
                                                      std::size(kRegistrations));
    // The remote handler is recorded only after the module's own table, whose time-out service it
    // calls; the first failure is returned.
    return TARN_FAILED(result) ? result : autorecovery_remote_register(env);
}
