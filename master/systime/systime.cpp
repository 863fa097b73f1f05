// The system-time module (module 0x0D): local and monotonic time on the RT executor environment,
// timers scanned after every cycle, deadlines, the master's operating-system timers and the
// master time. See systime.h.
//
// Everything that the time and the running timers are made of is touched by RT tasks only; the
// other environments hand their requests to RT as tasks, so no lock is needed. Each environment
// keeps its own pool of timer records: RT's holds a fixed 100, made when the environment is, so
// that starting a timer on RT never allocates; the others grow on demand from their own heap.
#include "master/systime/systime.h"

#include "core/os/os.h"
#include "core/os/timer.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "process/image/pi_bits.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_os.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Keeps a master's local and monotonic time and runs timers and deadlines against them. The cycle
// hook on RT adds the elapsed time, publishes both times and posts a scan when a timer may be due;
// the scan posts the tasks of the timers that are. Other environments reach RT through posted
// tasks, and a stop or a time query answers through an async request whose completion cleans up
// the record. A reset task sets both times to the wall clock when the master starts and when
// cyclic operation starts or stops. The root's record must exist first, then the master's, then
// the executors', as each is built from the one before.
struct SystimeLibrary {
    TARN_TIMER* timer;
};

// Declared ahead because the registration table takes the handlers as template arguments before
// their bodies appear.
TARN_RESULT systime_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT systime_on_set_cycle_time(TARN_ENV* env, void* context, std::uint64_t cycle);
TARN_RESULT systime_on_tx_stamp(TARN_ENV* env, void* context);
TARN_RESULT systime_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT systime_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT systime_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                            std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT systime_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT systime_on_master_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT systime_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_on_cycle(TARN_ENV* env, void* context, std::uint64_t elapsed);
TARN_RESULT systime_os_timer_create(TARN_ENV* env, void* context, TARN_BLOCKING_QUEUE* queue,
                                    void* payload, std::uint64_t period,
                                    TARN_SYSTIME_OS_TIMER** timer);
TARN_RESULT systime_os_timer_delete(TARN_ENV* env, void* context, TARN_SYSTIME_OS_TIMER* timer);
TARN_RESULT systime_timer_start(TARN_ENV* env, void* context, TARN_TASK_NODE* task,
                                std::uint64_t delay, std::uint64_t period,
                                TARN_SYSTIME_TIMER** timer);
TARN_RESULT systime_timer_stop(TARN_ENV* env, void* context, TARN_SYSTIME_TIMER* timer,
                               TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_timer_free(TARN_ENV* env, void* context, TARN_SYSTIME_TIMER* timer);
TARN_RESULT systime_timer_set_deadline(TARN_ENV* env, void* context, TARN_SYSTIME_TIMER* timer,
                                       std::uint64_t delay, std::uint64_t period);
TARN_RESULT systime_rearm_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT systime_set_deadline(TARN_ENV* env, void* context, TARN_DEADLINE* deadline,
                                 std::uint64_t timeout, std::uint32_t word_a, std::uint32_t word_b);
TARN_RESULT systime_get_local_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT systime_query_local_time(TARN_ENV* env, void* context, std::uint64_t* time,
                                     TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_get_master_time(TARN_ENV* env, void* context, std::uint64_t* time,
                                    std::uint16_t* size);
TARN_RESULT systime_get_system_time(TARN_ENV* env, void* context, std::uint64_t* time);
TARN_RESULT systime_get_local_time_async(TARN_ENV* env, void* context, TARN_LOCAL_TIME_READ* read);
TARN_RESULT systime_insert_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT systime_remove_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT systime_scan_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT systime_fill_deadline_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT systime_reset_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT systime_query_step_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT systime_copy_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT systime_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT systime_close_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);

// Handlers offered in both kinds look at state->rt to choose between acting at once and posting to
// RT.
constexpr TARN_ENV_KIND_MASK kMasterAndExecutors = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// Handlers that touch RT's times or its running list directly are registered for RT alone, which
// is what lets them do without a lock. Starting, stopping and re-arming timers and setting
// deadlines is offered more widely, and those handlers branch inside. A handler that is given a
// wider mask here has to be checked for direct use of RT's fields first.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_SYSTIME_OS_TIMER_CREATE, systime_os_timer_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYSTIME_OS_TIMER_DELETE, systime_os_timer_delete>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYSTIME_TIMER_START, systime_timer_start>(kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_TIMER_STOP, systime_timer_stop>(kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_TIMER_FREE, systime_timer_free>(kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_SET_DEADLINE, systime_set_deadline>(kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_TIMER_SET_DEADLINE, systime_timer_set_deadline>(
        kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_REARM_TIMER, systime_rearm_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_GET_LOCAL_TIME, systime_get_local_time>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_QUERY_LOCAL_TIME, systime_query_local_time>(
        kMasterAndExecutors),
    registrar_implement<SVC_SYSTIME_GET_MASTER_TIME, systime_get_master_time>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYSTIME_GET_SYSTEM_TIME, systime_get_system_time>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, systime_get_local_time_async>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_SYSTIME_INSERT_TIMER, systime_insert_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_REMOVE_TIMER, systime_remove_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_SCAN_TIMERS, systime_scan_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_FILL_DEADLINE, systime_fill_deadline_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_RESET_TIME, systime_reset_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_QUERY_STEP, systime_query_step_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SYSTIME_COPY_LOCAL_TIME, systime_copy_task>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, systime_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, systime_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, systime_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, systime_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EXECUTOR_ON_ENV_DESTROYED, systime_on_executor_env_destroyed>(
        TARN_ENV_KIND_EXECUTORS),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, systime_on_master_env_destroyed>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, systime_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLE, systime_on_cycle>(TARN_ENV_KIND_RT),
    // Behind the frame scheduler's own handler, which stays the head of the chain.
    registrar_hook<SVC_SCHEDULER_SET_CYCLE_TIME, systime_on_set_cycle_time>(kMasterAndExecutors,
                                                                            95),
    registrar_hook<SVC_ROUTER_TX_STAMP, systime_on_tx_stamp>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, systime_on_cyclic_start>(TARN_ENV_KIND_MASTER, 159),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, systime_on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, systime_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SYSTIME_CLOSE_TIME_WRITER, systime_close_task>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_SYSTIME_EVT_TIME_RESET>(TARN_ENV_KIND_RT),
};

// Bits of the master status word that the times follow: timed send paces the master, and a
// detach is under way.
constexpr std::uint32_t kTimedSend = 0x40000000u;
constexpr std::uint32_t kDetachPending = 0x20u;

// The two times in one block: the local time at bit 0, the monotonic time at bit 64.
constexpr TARN_PI_PUBLISHED_VARIABLE kTimeVariables[] = {
    {"Master.InfoData.LocalTime", 34, 64, 0, 0x100D0002},
    {"Master.Runtime.LocalTimeMonotonic", 35, 64, 64, 0x100D0006},
};
// Two variables of 64 bits at bit 0 and bit 64 end at bit 128, which makes 16 bytes. The table
// above, this size and the block in publish_times describe one layout and have to change together.
constexpr std::uint32_t kTimeBlockBytes = 16;
// The distributed clocks' system time, which the master time is once it is published.
constexpr char kSystemTimeVariable[] = "Master.DC.SystemTime";

constexpr std::uint32_t kPriority = TARN_TASK_PRIORITY_NORMAL;
// The insert, remove and re-arm tasks carry the timer record as their argument, the fill task
// carries the deadline, and the reset task the master environment's state.
const TARN_TASK_DESC kInsertDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_INSERT_TIMER.id};
const TARN_TASK_DESC kRemoveDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_REMOVE_TIMER.id};
const TARN_TASK_DESC kRearmDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_REARM_TIMER.id};
const TARN_TASK_DESC kScanDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_SCAN_TIMERS.id};
const TARN_TASK_DESC kFillDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_FILL_DEADLINE.id};
const TARN_TASK_DESC kResetDesc = {TARN_EXECUTOR_RT, kPriority, 0, SVC_SYSTIME_RESET_TIME.id};
// This descriptor and kCopyDesc name a wider executor class than the others, yet both are posted
// to RT, and their services are registered for RT alone because they read its local_time.
const TARN_TASK_DESC kQueryDesc = {TARN_EXECUTOR_ANY, kPriority, 0, SVC_SYSTIME_QUERY_STEP.id};
const TARN_TASK_DESC kCloseDesc = {TARN_EXECUTOR_RT, kPriority, 0,
                                   SVC_SYSTIME_CLOSE_TIME_WRITER.id};
const TARN_TASK_DESC kCopyDesc = {TARN_EXECUTOR_ALL, kPriority, 0, SVC_SYSTIME_COPY_LOCAL_TIME.id};

// Holds for the master and executor environments, where the module context is a
// TARN_SYSTIME_STATE. In the root it is a SystimeLibrary, so the root's hooks do their own cast
// and must not use this.
TARN_SYSTIME_STATE* state_of(void* context)
{
    return static_cast<TARN_SYSTIME_STATE*>(context);
}

// Adds with saturation and keeps TARN_TIME_NEVER free to mean no due time. With now = 1000 a delay
// of 500 gives 1500. With now 100 below TARN_TIME_NEVER a delay of 99 just fits, and a delay of
// 200 is held at the same value, one below TARN_TIME_NEVER.
std::uint64_t after(std::uint64_t now, std::uint64_t delay)
{
    if (delay == TARN_TIME_NEVER) {
        return TARN_TIME_NEVER;
    }
    // A due time past the end of the count would wrap round to the past.
    return delay > TARN_TIME_NEVER - 1 - now ? TARN_TIME_NEVER - 1 : now + delay;
}

// ---------------------------------------------------------------------------------------------
// Timer pools

TARN_RESULT take_timer(TARN_SYSTIME_STATE* state, TARN_SYSTIME_TIMER** out)
{
    // Free records are chained through next, the field that also links the running timers on RT,
    // so a record can be in one of the two lists at a time.
    TARN_SYSTIME_TIMER* timer = state->free_timers;
    if (timer != nullptr) {
        state->free_timers = timer->next;
        --state->free_count;
    } else if (state->rt) {
        // An RT pool that has run dry refuses the start. A record allocated singly here would also
        // be missed by free_pool, which for RT frees nothing but the one block.
        return TARN_E_NO_MEMORY;
    } else {
        timer = static_cast<TARN_SYSTIME_TIMER*>(
            env_alloc_zeroed(state->env, sizeof(TARN_SYSTIME_TIMER)));
        if (timer == nullptr) {
            return TARN_E_NO_MEMORY;
        }
    }
    // A recycled record still holds the task, times and stop request of its last timer. All of it
    // is cleared before the owner is set, which give_back needs to find the pool again.
    std::memset(timer, 0, sizeof(*timer));
    timer->owner = state;
    *out = timer;
    return TARN_S_OK;
}

// Pushes the record on the free list of the pool it came from, whatever environment the caller
// works in. The list has no lock, which is why RT's remove task does not call this for another
// environment's timer but completes the stop request instead.
void give_back(TARN_SYSTIME_TIMER* timer)
{
    TARN_SYSTIME_STATE* owner = timer->owner;
    timer->next = owner->free_timers;
    owner->free_timers = timer;
    ++owner->free_count;
}

// The records of RT are parts of one block and cannot be freed singly. For the other pools the
// free list is walked, so a record is reached here only if it was given back before.
void free_pool(TARN_SYSTIME_STATE* state)
{
    if (state->rt) {
        env_free(state->env, state->rt_block);
    } else {
        while (state->free_timers != nullptr) {
            // The link is read before the record that holds it is freed.
            TARN_SYSTIME_TIMER* next = state->free_timers->next;
            env_free(state->env, state->free_timers);
            state->free_timers = next;
        }
    }
    state->free_timers = nullptr;
    state->free_count = 0;
}

// RT: links a timer in with its first due time.
void insert(TARN_SYSTIME_STATE* rt, TARN_SYSTIME_TIMER* timer)
{
    // The delay counts from the moment RT links the timer in, so for a timer started elsewhere it
    // begins when the insert task runs. With local_time at 5,000,000 a delay of 2,000,000 makes
    // the timer due at 7,000,000.
    timer->due = after(rt->local_time, timer->delay);
    // systime_on_cycle skips the scan while earliest_due lies ahead, so it must not be later than
    // any due time in the list. Being too early does no harm: after an unlink it may name a timer
    // that is gone, which costs one scan that finds nothing and makes the value exact again.
    rt->earliest_due = std::min(rt->earliest_due, timer->due);
    timer->running = 1;
    timer->next = rt->running;
    rt->running = timer;
}

// RT: unlinks a timer; false when it is not running.
bool unlink(TARN_SYSTIME_STATE* rt, TARN_SYSTIME_TIMER* timer)
{
    // The walk keeps the address of the link and not the record, so that taking out the head and
    // taking out a later timer are the same write.
    for (TARN_SYSTIME_TIMER** link = &rt->running; *link != nullptr; link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            timer->next = nullptr;
            timer->running = 0;
            return true;
        }
    }
    return false;
}

// RT: both times into the process image, when they are published.
void publish_times(TARN_ENV* env, const TARN_SYSTIME_STATE* rt)
{
    // The acquire load pairs with the release store in systime_on_start_step, so RT sees the
    // writer fully set up. A null writer, as before the start and after the close task, means that
    // nothing is written.
    TARN_PI_AREA_CLIENT* writer =
        rt->master != nullptr ? rt->master->time_writer.load(std::memory_order_acquire) : nullptr;
    if (writer != nullptr) {
        // The order follows the bit offsets in kTimeVariables: local time first, monotonic time
        // second.
        std::uint64_t block[2] = {rt->local_time, rt->monotonic_time};
        (void)pipublish_write(env, writer, block);
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT systime_on_modules_registered(TARN_ENV* env, void* context)
{
    auto* library = static_cast<SystimeLibrary*>(context);
    if (library == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    // One timer serves the whole library. Masters copy this pointer when their environment is
    // created, so it has to be in place by then.
    const TARN_RESULT started = TarnTimerStart(env, &library->timer);
    if (TARN_FAILED(started)) {
        // Teardown and the masters take a null pointer to mean that no timer runs, so whatever the
        // failed start left here is wiped.
        library->timer = nullptr;
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

// Undoes both systime_module_entry, which made the record, and systime_on_modules_registered,
// which started the timer. The record may therefore hold no timer yet, and the timer is stopped
// before the record that names it goes.
TARN_RESULT systime_on_teardown(TARN_ENV* env, void* context)
{
    auto* library = static_cast<SystimeLibrary*>(context);
    if (library != nullptr && library->timer != nullptr) {
        TarnTimerStop(env, library->timer);
        library->timer = nullptr;
    }
    env_free(env, library);
    return TARN_S_OK;
}

// Runs in the root, so the context is the library record. One allocation on the master's heap
// holds the part that all of the master's environments share, with the master environment's own
// state embedded as own. The registered context is the address of own, and handlers get from there
// to the shared part through its master pointer.
TARN_RESULT systime_on_env_created(TARN_ENV*, void* context, TARN_ENV* master_env)
{
    const auto* library = static_cast<const SystimeLibrary*>(context);
    if (master_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* master = static_cast<TARN_SYSTIME_MASTER*>(
        env_alloc_zeroed(master_env, sizeof(TARN_SYSTIME_MASTER)));
    if (master == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    // A missing library timer does not stop the master from being created; systime_os_timer_create
    // refuses its calls later instead.
    master->library_timer = library != nullptr ? library->timer : nullptr;
    master->own.env = master_env;
    master->own.master = master;
    if (TARN_FAILED(service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME,
                                 &master->own))) {
        // The context is taken back before the block is freed, so that no handler is given a
        // pointer to freed memory.
        service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, nullptr);
        env_free(master_env, master);
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

// Runs in the master environment, so the context is the master's own state. The new executor state
// lives on the executor's heap but points to the same shared TARN_SYSTIME_MASTER, through which RT
// finds the time writer.
TARN_RESULT systime_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                            std::uint32_t class_mask, std::uint32_t)
{
    TARN_SYSTIME_STATE* master = state_of(context);
    if (master == nullptr || executor == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    auto* state =
        static_cast<TARN_SYSTIME_STATE*>(env_alloc_zeroed(executor, sizeof(TARN_SYSTIME_STATE)));
    if (state == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    state->env = executor;
    state->class_flags = class_mask;
    // A bit test and not a comparison: an executor that serves RT among other classes counts as RT
    // too.
    state->rt = (class_mask & TARN_EXECUTOR_RT) != 0;
    state->master = master->master;
    if (state->rt) {
        state->rt_block = static_cast<TARN_SYSTIME_TIMER*>(
            env_alloc_zeroed(executor, sizeof(TARN_SYSTIME_TIMER) * TARN_SYSTIME_RT_TIMERS));
        if (state->rt_block == nullptr) {
            env_free(executor, state);
            return TARN_E_MODULE_INIT;
        }
        // give_back finds the pool through the owner, so that is set first. Pushing the whole
        // block leaves free_count at TARN_SYSTIME_RT_TIMERS and the last record of the block at
        // the head of the list.
        for (std::uint32_t i = 0; i < TARN_SYSTIME_RT_TIMERS; ++i) {
            state->rt_block[i].owner = state;
            give_back(&state->rt_block[i]);
        }
    }
    if (TARN_FAILED(
            service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, state))) {
        service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, nullptr);
        // Takes back the block of an RT state; for another executor the free list is still empty
        // and this does nothing.
        free_pool(state);
        env_free(executor, state);
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

// Frees what belongs to this executor. The shared master record stays, because it lives on the
// master's heap and goes in systime_on_master_env_destroyed.
TARN_RESULT systime_on_executor_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state != nullptr) {
        free_pool(state);
        env_free(env, state);
    }
    return TARN_S_OK;
}

TARN_RESULT systime_on_master_env_destroyed(TARN_ENV* env, void* context)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    TARN_SYSTIME_MASTER* master = state->master;
    // The delete unlinks the head it is given, so the loop ends with an empty list. It has to come
    // before the master record is freed, since both the list and the library timer needed for
    // cancelling are reached through that record.
    while (master->os_timers != nullptr) {
        systime_os_timer_delete(env, state, master->os_timers);
    }
    free_pool(state);
    // The state is embedded in this record, so one call frees both, and state must not be used or
    // freed after it.
    env_free(env, master);
    return TARN_S_OK;
}

// The master has started: its time begins at the wall clock.
TARN_RESULT systime_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST**)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t offset = 0;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    const TARN_RESULT published =
        pipublish_block(env, queue, TARN_PI_AREA_INPUTS, kTimeBlockBytes, kTimeVariables,
                        std::size(kTimeVariables), &offset, &writer);
    // An image that does not implement publishing is no reason to refuse the start. The writer
    // starts out null, and with a null writer the times run on without being published.
    if (TARN_FAILED(published) && published != TARN_E_NOT_IMPLEMENTED) {
        return published;
    }
    // Stored before the reset is posted, so that the reset task already finds the writer and the
    // image shows the wall clock at once, not only from the next cycle.
    state->master->time_writer.store(writer, std::memory_order_release);
    // No cyclic operation runs yet, and the reset task copies this 0 into RT's state.
    state->cycle_time = 0;
    return service_call(env, SVC_TASK_POST, &kResetDesc, reinterpret_cast<std::uintptr_t>(state),
                        TARN_EXECUTOR_RT);
}

// RT: constant work; the scan runs as a task of its own after the cycle.
TARN_RESULT systime_on_cycle(TARN_ENV* env, void* context, std::uint64_t elapsed)
{
    TARN_SYSTIME_STATE* rt = state_of(context);
    if (rt == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Moves on by the time that really passed and not by a fixed step, unlike the monotonic time
    // under timed send.
    rt->local_time += elapsed;
    std::uint32_t status = 0;
    // Without timed send both times are equal after the cycle. With the bit set, or when the
    // status cannot be read, the monotonic time is left as it is, and systime_on_tx_stamp is what
    // moves it.
    if (TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                    static_cast<TARN_RESULT*>(nullptr))) &&
        (status & kTimedSend) == 0) {
        rt->monotonic_time = rt->local_time;
    }
    publish_times(env, rt);
    // A due time equal to the local time counts as reached, here as in the scan: with earliest_due
    // at 7,000,000 a cycle that ends at 6,000,000 skips the scan and one that ends at 7,000,000
    // posts it. The state begins zeroed, so the first cycle posts a scan in any case, and that
    // scan sets earliest_due from the list.
    if (rt->earliest_due > rt->local_time) {
        return TARN_S_OK; // no timer is due: the scan would find none
    }
    return service_call(env, SVC_TASK_POST_LOCAL, &kScanDesc, reinterpret_cast<std::uintptr_t>(rt));
}

// The scheduler's cycle time is the step by which a transmit stamp moves the monotonic time on.
TARN_RESULT systime_on_set_cycle_time(TARN_ENV*, void* context, std::uint64_t cycle)
{
    // The hook runs in the master and the executor environments, and each keeps the step in its
    // own state. systime_on_tx_stamp reads the one of RT.
    if (TARN_SYSTIME_STATE* state = state_of(context)) {
        state->step = cycle;
    }
    return TARN_S_OK;
}

// RT: while timed send paces the master the monotonic time follows the transmit stamps, one step
// each; it stands still while a detach is under way.
TARN_RESULT systime_on_tx_stamp(TARN_ENV* env, void* context)
{
    TARN_SYSTIME_STATE* rt = state_of(context);
    if (rt == nullptr || !rt->rt) {
        return TARN_S_OK;
    }
    std::uint32_t status = 0;
    // A status that cannot be read is treated like a pending detach and leaves the time alone. A
    // step of TARN_TIME_NEVER is no usable cycle time, and adding it would wrap the count.
    if (TARN_FAILED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                 static_cast<TARN_RESULT*>(nullptr))) ||
        (status & kDetachPending) != 0 || rt->step == TARN_TIME_NEVER) {
        return TARN_S_OK;
    }
    // With a step of 1,000,000 ns, three stamps move the time on by exactly 3,000,000 ns, however
    // unevenly they came.
    rt->monotonic_time += rt->step;
    publish_times(env, rt);
    return TARN_S_OK;
}

// Cyclic operation starts and stops on the wall clock: both times are set to it on RT, with the
// cycle time of the operation that starts (0 once it has stopped).
TARN_RESULT reset_on_rt(TARN_ENV* env, TARN_SYSTIME_STATE* state)
{
    // The task gets the state and not a copy of the cycle time, and reads cycle_time when it runs.
    // The caller therefore has to set the field before it calls this.
    return service_call(env, SVC_TASK_POST, &kResetDesc, reinterpret_cast<std::uintptr_t>(state),
                        TARN_EXECUTOR_RT);
}

TARN_RESULT systime_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t cycle = 0;
    // When the cycle time cannot be had the start fails here, before the state or RT's times have
    // changed.
    const TARN_RESULT result = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle);
    if (TARN_FAILED(result)) {
        return result;
    }
    state->cycle_time = cycle;
    return reset_on_rt(env, state);
}

TARN_RESULT systime_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                   TARN_ASYNC_REQUEST**)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Set before the reset is posted, so that RT takes over 0 and not the cycle time of the
    // operation that has just ended.
    state->cycle_time = 0;
    reset_on_rt(env, state);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Operating-system timers

TARN_RESULT systime_os_timer_create(TARN_ENV* env, void* context, TARN_BLOCKING_QUEUE* queue,
                                    void* payload, std::uint64_t period,
                                    TARN_SYSTIME_OS_TIMER** timer)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (queue == nullptr || timer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr || state->master->library_timer == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Both limits are themselves allowed periods.
    if (period < TARN_SYSTIME_MIN_PERIOD_NS || period > TARN_SYSTIME_MAX_PERIOD_NS) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* record =
        static_cast<TARN_SYSTIME_OS_TIMER*>(env_alloc_zeroed(env, sizeof(TARN_SYSTIME_OS_TIMER)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT added = TarnTimerAddPeriodic(env, state->master->library_timer, queue,
                                                   payload, period, &record->entry);
    if (TARN_FAILED(added)) {
        env_free(env, record);
        // Whatever the library timer reports, the caller gets the out-of-memory code.
        return TARN_E_NO_MEMORY;
    }
    // Linked in only once the library timer has taken the entry, so each record in the list has an
    // entry that the delete can cancel.
    record->next = state->master->os_timers;
    state->master->os_timers = record;
    *timer = record;
    return TARN_S_OK;
}

TARN_RESULT systime_os_timer_delete(TARN_ENV* env, void* context, TARN_SYSTIME_OS_TIMER* timer)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The pointer is looked up in the list before it is used, so one that is not in it, such as
    // that of a timer already deleted, is refused without being read. The walk needs the address
    // of the link to take the record out.
    for (TARN_SYSTIME_OS_TIMER** link = &state->master->os_timers; *link != nullptr;
         link = &(*link)->next) {
        if (*link == timer) {
            *link = timer->next;
            // Cancelled before the record is freed, because the entry is read from it.
            TarnTimerCancel(env, state->master->library_timer, timer->entry);
            env_free(env, timer);
            return TARN_S_OK;
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// ---------------------------------------------------------------------------------------------
// Timers and deadlines

TARN_RESULT systime_timer_start(TARN_ENV* env, void* context, TARN_TASK_NODE* task,
                                std::uint64_t delay, std::uint64_t period,
                                TARN_SYSTIME_TIMER** timer)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (task == nullptr || timer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The scan posts this same node at every expiry, so a node that is not marked persistent is
    // refused.
    if (task->desc == nullptr || (task->desc->flags & TARN_TASK_PERSISTENT) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_SYSTIME_TIMER* made = nullptr;
    const TARN_RESULT taken = take_timer(state, &made);
    if (TARN_FAILED(taken)) {
        return taken;
    }
    made->task = task;
    made->delay = delay;
    made->period = period;
    if (state->rt) {
        insert(state, made);
    } else {
        // Success from here on means that the insert is on its way and not that the timer runs
        // already; the first due time is worked out when RT handles the task.
        const TARN_RESULT posted =
            service_call(env, SVC_TASK_POST, &kInsertDesc, reinterpret_cast<std::uintptr_t>(made),
                         TARN_EXECUTOR_RT);
        if (TARN_FAILED(posted)) {
            // RT has not seen the record, so it can go straight back to the pool.
            give_back(made);
            return posted;
        }
    }
    *timer = made;
    return TARN_S_OK;
}

// Completion of a stop request, reached after RT's remove task or after a post that failed. It
// goes on to systime_timer_free, which releases the request and returns the record.
TARN_RESULT free_after_stop(TARN_ENV* env, std::uintptr_t context)
{
    auto* timer = reinterpret_cast<TARN_SYSTIME_TIMER*>(context);
    return service_call(env, SVC_SYSTIME_TIMER_FREE, timer);
}

// On RT the timer is unlinked and its record given back before the call returns 0. Elsewhere the
// result is pending: RT unlinks the timer in systime_remove_task and completes the request, whose
// completion frees the record. Until RT has done so the timer may still fire. Once it is stopped
// the caller must not use the timer pointer again, as the record may already serve another timer.
TARN_RESULT systime_timer_stop(TARN_ENV* env, void* context, TARN_SYSTIME_TIMER* timer,
                               TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (timer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->rt) {
        // A timer that is not in the running list is not given back, since a record pushed twice
        // would turn the free list into a loop.
        if (!unlink(state, timer)) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        give_back(timer);
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(made, free_after_stop, reinterpret_cast<std::uintptr_t>(timer),
                            request);
    // Both the completion and this field are set before the post, because RT reads stop_request
    // and completes it as soon as the task runs, which may be before the post returns.
    timer->stop_request = made;
    result = service_call(env, SVC_TASK_POST, &kRemoveDesc, reinterpret_cast<std::uintptr_t>(timer),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // The caller is told of the failure through the request and not by the return value. This
        // way the completion runs as it does after a stop on RT, and the request is released on
        // the same path.
        asyncreq_complete(env, made, result);
    }
    return TARN_S_PENDING;
}

TARN_RESULT systime_timer_free(TARN_ENV* env, void*, TARN_SYSTIME_TIMER* timer)
{
    if (timer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (timer->stop_request != nullptr) {
        TARN_ASYNC_REQUEST* request = timer->stop_request;
        // Taken out of the record before the release, so that a record which stays in use does not
        // keep a request that is gone.
        timer->stop_request = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
    }
    // A timer that RT could not find still runs there: it must not go back to a pool.
    if (timer->running == 0) {
        give_back(timer);
    }
    return TARN_S_OK;
}

// RT: the timer's new delay and period; a running timer is next due the delay from now.
void rearm(TARN_SYSTIME_STATE* rt, TARN_SYSTIME_TIMER* timer, std::uint64_t delay,
           std::uint64_t period)
{
    timer->delay = delay;
    timer->period = period;
    // A timer that is not linked in yet just keeps the new values, and insert works out its due
    // time from them. A one-shot timer that has fired still counts as running, with a due time of
    // TARN_TIME_NEVER, so a new delay sets it going again: at local time 9,000,000 a delay of
    // 1,000,000 makes it due at 10,000,000.
    if (timer->running != 0) {
        timer->due = after(rt->local_time, delay);
        rt->earliest_due = std::min(rt->earliest_due, timer->due);
    }
}

TARN_RESULT systime_timer_set_deadline(TARN_ENV* env, void* context, TARN_SYSTIME_TIMER* timer,
                                       std::uint64_t delay, std::uint64_t period)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (timer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->rt) {
        // Takes effect at once, while every other environment leaves it to the re-arm task.
        rearm(state, timer, delay, period);
        return TARN_S_OK;
    }
    // delay and period are read and written by RT, so the new values wait in fields of their own
    // until the task fetches them. The accesses are atomic because RT may be reading the fields
    // for an earlier call at that moment. When two calls come before RT gets to run, both tasks
    // apply the values of the later one.
    std::atomic_ref<std::uint64_t>(timer->staged_delay).store(delay, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(timer->staged_period).store(period, std::memory_order_relaxed);
    return service_call(env, SVC_TASK_POST, &kRearmDesc, reinterpret_cast<std::uintptr_t>(timer),
                        TARN_EXECUTOR_RT);
}

TARN_RESULT systime_set_deadline(TARN_ENV* env, void* context, TARN_DEADLINE* deadline,
                                 std::uint64_t timeout, std::uint32_t word_a, std::uint32_t word_b)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (deadline == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (state->rt) {
        deadline->timeout = timeout;
        deadline->word_a = word_a;
        deadline->word_b = word_b;
        // Counted from RT's time at this moment; a time-out of TARN_TIME_NEVER gives an expiry
        // that is not reached.
        deadline->expiry = after(state->local_time, timeout);
        return TARN_S_OK;
    }
    // Only the staged fields are written here, as the others belong to RT, which fills them in
    // systime_fill_deadline_task. The task carries the address of the deadline, so the caller has
    // to keep it alive until the task has run.
    deadline->staged_timeout = timeout;
    deadline->staged_word_a = word_a;
    deadline->staged_word_b = word_b;
    return service_call(env, SVC_TASK_POST, &kFillDesc, reinterpret_cast<std::uintptr_t>(deadline),
                        TARN_EXECUTOR_RT);
}

// ---------------------------------------------------------------------------------------------
// Reading the time

// One of RT's two times through the caller's pointer.
TARN_RESULT read_time(const void* context, std::uint64_t TARN_SYSTIME_STATE::*field,
                      std::uint64_t* time)
{
    // The member pointer picks which of the two times is read. There is no lock, which holds
    // because the two services that use this are registered for RT alone.
    const TARN_SYSTIME_STATE* state = static_cast<const TARN_SYSTIME_STATE*>(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    *time = state->*field;
    return TARN_S_OK;
}

TARN_RESULT systime_get_local_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    return read_time(context, &TARN_SYSTIME_STATE::local_time, time);
}

TARN_RESULT systime_get_system_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    return read_time(context, &TARN_SYSTIME_STATE::monotonic_time, time);
}

// One query of the RT local time on its way: the request that reports it and the caller's
// pointer.
struct Query {
    TARN_ASYNC_REQUEST* request;
    // Written by RT, so the memory behind it has to stay valid until the request has completed.
    std::uint64_t* time;
    TARN_ENV* env; // where the record came from
};

// Completion of the query's request, so the time has been written or the query has failed by now.
// The record goes back to the environment that allocated it, which query->env remembers because
// the completion is handed an environment of its own.
TARN_RESULT release_query(TARN_ENV* env, std::uintptr_t context)
{
    auto* query = reinterpret_cast<Query*>(context);
    service_call(env, SVC_ASYNCREQ_RELEASE, query->request);
    env_free(query->env, query);
    return TARN_S_OK;
}

TARN_RESULT systime_query_local_time(TARN_ENV* env, void* context, std::uint64_t* time,
                                     TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (time == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // On RT the time is there at once and the result is 0, with queue and request left untouched.
    // A caller therefore has to check for TARN_S_PENDING before it uses the request.
    if (state->rt) {
        *time = state->local_time;
        return TARN_S_OK;
    }
    auto* query = static_cast<Query*>(env_alloc_zeroed(env, sizeof(Query)));
    if (query == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    query->time = time;
    query->env = env;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, queue, &query->request);
    if (TARN_FAILED(result)) {
        env_free(env, query);
        return TARN_E_NO_MEMORY;
    }
    // Set before the post, since RT may complete the request before the post returns, and without
    // the completion the record and the request would be left over.
    asyncreq_set_completion(query->request, release_query, reinterpret_cast<std::uintptr_t>(query),
                            request);
    result = service_call(env, SVC_TASK_POST, &kQueryDesc, reinterpret_cast<std::uintptr_t>(query),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // Completed with the error, so that release_query frees the record as it does after a
        // query that worked; the caller still gets pending and finds the error in the request.
        asyncreq_complete(env, query->request, result);
    }
    return TARN_S_PENDING;
}

// The bits of an input variable of the process image, read at once; 0x8002 when the master has no
// variable of that name.
TARN_RESULT read_time_variable(TARN_ENV* env, const char* name, std::uint64_t* value)
{
    TARN_PI_VARIABLE_INFO_EX info{};
    TARN_RESULT result = service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The value is returned in 64 bits, so a wider variable is refused, as is one without any
    // bits.
    if (info.bit_size == 0 || info.bit_size > 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A variable of 64 bits that begins inside a byte reaches into a ninth one: with a shift of 7
    // the count below is (7 + 64 - 1) / 8 + 1 = 9.
    std::uint8_t bytes[9] = {};
    const std::uint32_t shift = info.bit_offset % 8;
    // Counts the bytes the variable touches. For 16 bits at bit offset 12 the shift is 4 and the
    // count (4 + 16 - 1) / 8 + 1 = 3, read from byte 1 on: bits 12 to 27 lie in bytes 1, 2 and 3.
    const std::uint32_t count = (shift + info.bit_size - 1) / 8 + 1;
    TARN_ASYNC_REQUEST* request = nullptr;
    result = service_call(env, SVC_PI_REQUEST_READ_CREATE_EX, TARN_PI_AREA_INPUTS, count,
                          info.bit_offset / 8, static_cast<void*>(bytes),
                          static_cast<const void*>(nullptr), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    *value = 0;
    return pi_bits_read_value(bytes, value, info.bit_size, shift);
}

// The master's time as the application sees it: the distributed clocks' system time once they
// publish it, else the local time as the image holds it, else the RT local time.
TARN_RESULT systime_get_master_time(TARN_ENV* env, void* context, std::uint64_t* time,
                                    std::uint16_t* size)
{
    if (time == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // size goes both ways: a caller whose buffer is too small gets the needed 8 bytes back
    // together with the error and can call again.
    if (*size < sizeof(std::uint64_t)) {
        *size = sizeof(std::uint64_t);
        return TARN_E_BUFFER_LIMIT;
    }
    *size = sizeof(std::uint64_t);
    std::uint64_t value = 0;
    // The first of the two names that the image knows decides. If reading that variable then
    // fails, its error is returned and no later source is tried, so the caller is not handed a
    // time from another clock without notice.
    for (const char* name : {kSystemTimeVariable, kTimeVariables[0].name}) {
        TARN_PI_VARIABLE_INFO_EX info{};
        if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &info))) {
            const TARN_RESULT read = read_time_variable(env, name, &value);
            if (TARN_SUCCEEDED(read)) {
                *time = value;
            }
            return read;
        }
    }
    // The image knows neither name, so RT is asked. The request needs a queue to be waited on, and
    // this one lives just for this call.
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_CREATE, 8u, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    result = systime_query_local_time(env, context, &value, &queue, &request);
    if (result == TARN_S_PENDING) {
        // RT writes through the address of value, which lies on this stack, so the function must
        // not return while the query is under way. That is why the largest time-out is given.
        result = service_call(env, SVC_ASYNCREQ_WAIT, request, 0xFFFFFFFFu);
        if (TARN_SUCCEEDED(result)) {
            // The wait's own result only tells that the request completed; the outcome of the
            // query is fetched from the request.
            asyncreq_get_result(request, &result);
        }
        // Runs release_query, which lets go of the request and frees the record. The result
        // therefore has to be read before it, and the queue is released after it.
        asyncreq_fire_completion(env, request);
    }
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    if (TARN_SUCCEEDED(result)) {
        *time = value;
    }
    return result;
}

// Reads the time without an async request: RT writes it into the caller's record and then posts
// the task the caller named in done. The record has to stay valid until that task runs.
TARN_RESULT systime_get_local_time_async(TARN_ENV* env, void* context, TARN_LOCAL_TIME_READ* read)
{
    TARN_SYSTIME_STATE* state = state_of(context);
    if (read == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // On RT the time is filled in at once and the done task is not posted, so the caller goes on
    // by itself when the result is 0.
    if (state->rt) {
        read->time = state->local_time;
        return TARN_S_OK;
    }
    if (read->done == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A reply class of 0 asks for the answer where the question came from, so the class mask of
    // this executor is filled in before RT sees the record.
    if (read->reply_class == 0) {
        read->reply_class = state->class_flags;
    }
    const TARN_RESULT posted = service_call(
        env, SVC_TASK_POST, &kCopyDesc, reinterpret_cast<std::uintptr_t>(read), TARN_EXECUTOR_RT);
    // Turns a successful post into pending, which tells the caller that the time is not there yet
    // and the done task will follow.
    return TARN_FAILED(posted) ? posted : TARN_S_PENDING;
}

// ---------------------------------------------------------------------------------------------
// RT tasks

TARN_RESULT systime_insert_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t argument)
{
    // From here on the record's next field belongs to the running list, until unlink takes the
    // timer out.
    insert(state_of(context), reinterpret_cast<TARN_SYSTIME_TIMER*>(argument));
    return TARN_S_OK;
}

TARN_RESULT systime_remove_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* timer = reinterpret_cast<TARN_SYSTIME_TIMER*>(argument);
    // RT only unlinks the timer. The record belongs to the pool of the environment that started it
    // and is given back by the completion of the request.
    const bool found = unlink(state_of(context), timer);
    // This is the last use of the timer on RT: once the request is complete, its completion may
    // return the record to its pool in another thread.
    return asyncreq_complete(env, timer->stop_request,
                             found ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS);
}

TARN_RESULT systime_rearm_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t argument)
{
    auto* timer = reinterpret_cast<TARN_SYSTIME_TIMER*>(argument);
    // Reads whatever is staged now, which may already be the values of a later call than the one
    // that posted this task.
    rearm(state_of(context), timer,
          std::atomic_ref<std::uint64_t>(timer->staged_delay).load(std::memory_order_relaxed),
          std::atomic_ref<std::uint64_t>(timer->staged_period).load(std::memory_order_relaxed));
    return TARN_S_OK;
}

TARN_RESULT systime_scan_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SYSTIME_STATE* rt = state_of(context);
    // One value for the whole pass, so that all timers are judged against the same time.
    const std::uint64_t now = rt->local_time;
    // Made exact again from the list; a start or re-arm that a post below runs takes itself in.
    rt->earliest_due = TARN_TIME_NEVER;
    for (TARN_SYSTIME_TIMER* timer = rt->running; timer != nullptr; timer = timer->next) {
        if (timer->due > now) {
            rt->earliest_due = std::min(rt->earliest_due, timer->due);
            continue;
        }
        // Not due + period: a timer that fell behind fires once and starts over from now.
        timer->due = timer->period == 0 ? TARN_TIME_NEVER : after(now, timer->period);
        // Due time and earliest_due are settled before the post, so that a re-arm which the post
        // sets off is not overwritten. With a period of 1,000,000, a timer due at 5,000,000 that
        // is first scanned at 7,500,000 has its task posted once and is next due at 8,500,000. A
        // one-shot timer stays in the list with TARN_TIME_NEVER until it is stopped or re-armed.
        rt->earliest_due = std::min(rt->earliest_due, timer->due);
        (void)service_call(env, SVC_TASK_POST_NODE, timer->task);
    }
    return TARN_S_OK;
}

TARN_RESULT systime_fill_deadline_task(TARN_RESULT, TARN_ENV*, void* context,
                                       std::uintptr_t argument)
{
    auto* deadline = reinterpret_cast<TARN_DEADLINE*>(argument);
    const TARN_SYSTIME_STATE* rt = state_of(context);
    // The staged values become the deadline's own here, on RT, so tasks on RT see the old deadline
    // or the new one and no mixture of both.
    deadline->timeout = deadline->staged_timeout;
    deadline->word_a = deadline->staged_word_a;
    deadline->word_b = deadline->staged_word_b;
    // The time-out counts from the moment this task runs and not from the call that staged it:
    // 3,000,000 staged at 10,000,000 and handled at 10,500,000 expires at 13,500,000.
    deadline->expiry = after(rt->local_time, deadline->timeout);
    return TARN_S_OK;
}

TARN_RESULT systime_reset_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SYSTIME_STATE* rt = state_of(context);
    // The argument is the state of the master environment, from which just the cycle time is
    // taken; the times that are set are those of RT.
    const auto* master = reinterpret_cast<const TARN_SYSTIME_STATE*>(argument);
    rt->cycle_time = master->cycle_time;
    rt->local_time = TarnGetSystemTimeNs();
    rt->monotonic_time = rt->local_time;
    publish_times(env, rt);
    // Sent last, so that the handlers of the event already find the new times in the state and in
    // the image.
    service_broadcast(env, SVC_SYSTIME_EVT_TIME_RESET);
    return TARN_S_OK;
}

TARN_RESULT systime_query_step_task(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    auto* query = reinterpret_cast<Query*>(argument);
    *query->time = state_of(context)->local_time;
    return asyncreq_complete(env, query->request, TARN_S_OK);
}

TARN_RESULT systime_copy_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* read = reinterpret_cast<TARN_LOCAL_TIME_READ*>(argument);
    read->time = state_of(context)->local_time;
    // The time has to be in the record before this post, since the done task may run in another
    // thread at once and the record is the caller's again from then on.
    return service_call(env, SVC_TASK_POST, read->done, read->argument, read->reply_class);
}

// The times are no longer published from the shutdown on; RT, which writes them, lets the writer
// go.
TARN_RESULT systime_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    // The closing is posted and not done here, so that it runs between the tasks of RT and does
    // not take the writer away while publish_times is using it.
    TARN_SYSTIME_STATE* state = state_of(context);
    if (state == nullptr || state->master == nullptr) {
        return TARN_S_OK;
    }
    (void)service_call(env, SVC_TASK_POST, &kCloseDesc,
                       reinterpret_cast<std::uintptr_t>(state->master), TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT systime_close_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* master = reinterpret_cast<TARN_SYSTIME_MASTER*>(argument);
    // RT only stops writing: the writer lives on the master's heap, which RT must not touch while
    // the application's threads use it, and the process image frees it with the master.
    master->time_writer.store(nullptr);
    return TARN_S_OK;
}

} // namespace

// Answers for the root environment alone. Under the same module id a master or executor
// environment keeps a TARN_SYSTIME_STATE as its context, which the cast below would misread, so an
// environment with a parent gets null. The result is also null while the library timer has not
// been started.
TARN_TIMER* systime_library_timer(TARN_ENV* root)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (root == nullptr || root->parent != nullptr ||
        TARN_FAILED(
            service_call(root, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, &context)) ||
        context == nullptr) {
        return nullptr;
    }
    return static_cast<SystimeLibrary*>(context)->timer;
}

// Makes the root's record and registers the handlers. The library timer is not started here but in
// systime_on_modules_registered, once that hook is called.
TARN_RESULT systime_module_entry(TARN_ENV* env, void*)
{
    auto* library = static_cast<SystimeLibrary*>(env_alloc_zeroed(env, sizeof(SystimeLibrary)));
    if (library == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Set before the table is recorded, so that the root's hooks find their record as soon as they
    // can be called.
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, library);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_SYSTIME, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        // Either step may have failed, so the context is cleared in both cases before the record
        // it may point to is freed.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, nullptr);
        env_free(env, library);
    }
    return result;
}
