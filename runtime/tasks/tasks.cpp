// Tasks: thread objects of a master, posting and running nodes, continuations and joins.
#include "runtime/tasks/tasks.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_ini.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT task_post_local(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                            std::uintptr_t argument);
TARN_RESULT task_post(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                      std::uintptr_t argument, TARN_EXECUTOR_MASK mask);
TARN_RESULT task_create_local(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                              std::uintptr_t argument, TARN_TASK_NODE** node);
TARN_RESULT task_create(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                        std::uintptr_t argument, TARN_TASK_NODE** node, TARN_EXECUTOR_MASK mask);
TARN_RESULT task_post_node(TARN_ENV* env, void* context, TARN_TASK_NODE* node);
TARN_RESULT task_wait_next(TARN_ENV* env, void* context, TARN_TASK_NODE** node,
                           std::uint32_t timeout);
TARN_RESULT task_free_node(TARN_ENV* env, void* context, TARN_TASK_NODE* node);
TARN_RESULT task_swap_syncqueue(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_SYNC_QUEUE** previous);
TARN_RESULT task_query_executor_queue(TARN_ENV* env, void* context, TARN_EXECUTOR_MASK mask,
                                      std::uint32_t* flags);
TARN_RESULT task_get_base_priority(TARN_ENV* env, void* context, std::uint32_t* priority);
TARN_RESULT task_run_node(TARN_ENV* env, void* context, TARN_TASK_NODE* node);
TARN_RESULT task_get_thread_flags(TARN_ENV* env, void* context, std::uint32_t* classes);
TARN_RESULT task_take_continuations(TARN_ENV* env, void* context, TARN_TASK_NODE** chain);
TARN_RESULT task_set_follow_up(TARN_ENV* env, void* context, TARN_TASK_NODE* node);
TARN_RESULT task_continue_local(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                                std::uintptr_t argument);
TARN_RESULT task_continue(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                          std::uintptr_t argument, TARN_EXECUTOR_MASK mask);
TARN_RESULT task_post_after_request(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* request,
                                    const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT task_noop(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT tasks_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT tasks_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT tasks_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT tasks_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT tasks_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT tasks_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT tasks_on_executor_run(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT task_stats_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT task_stats_tick(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT task_stats_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT task_stats_stop(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT task_drain_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT task_drain_token(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT task_drain_end(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);

// The module's keys are read from the master's INI section only: the parameter interface lists
// none of them, so its handlers answer from an empty table.
const void* no_param_owner(TARN_ENV*, void*)
{
    return nullptr;
}
using TasksParams = TarnParamHandlers<nullptr, 0, no_param_owner>;

// The texts of the module's events: four of a task, and the failed statistics variables of an
// executor class (its index in the message's low byte).
const char* stats_class_name(const TARN_EVENT& event)
{
    static constexpr const char* kClassNames[] = {"RT", "WORK", "SYNQ", "SYS"};
    const std::uint32_t low = event.code & 0xFFu;
    return low < std::size(kClassNames) ? kClassNames[low] : "UNKNOWN";
}
int stats_init_text(const TARN_EVENT& event, char* text, std::size_t size, const char* which)
{
    return std::snprintf(text, size,
                         "Memory Manager: failed to init TaskQueue.%s.%s with error 0x%04X",
                         stats_class_name(event), which, event.p1);
}
int stats_max_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return stats_init_text(event, text, size, "Max");
}
int stats_current_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return stats_init_text(event, text, size, "Current");
}
constexpr TarnEventText kTexts[] = {
    {0x100A0004, "Error in task module: thread %u, task ID %u, task priority %u"},
    {0x400A0001, "New task received: thread %u, task ID %u, task priority %u"},
    {0x400A0002, "Start of task processing: thread %u, task ID %u, task priority %u"},
    {0x400A0003, "End of task processing: thread %u, task ID %u, task priority %u"},
    {0x100A0100, nullptr, stats_max_text, 0xFFFFFF00u},
    {0x100A0200, nullptr, stats_current_text, 0xFFFFFF00u},
};

// What the module records: the services in every environment, except that only the root and
// master environments run nodes and swap sync queues; the hooks that make and drop the thread
// objects of a master and of its executor environments.
constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_TASK_POST_LOCAL, task_post_local>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_POST, task_post>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_CREATE_LOCAL, task_create_local>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_CREATE, task_create>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_POST_NODE, task_post_node>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_FREE_NODE, task_free_node>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_CONTINUE_LOCAL, task_continue_local>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_CONTINUE, task_continue>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_RUN_NODE, task_run_node>(kRootAndMaster),
    registrar_implement<SVC_TASK_SWAP_SYNCQUEUE, task_swap_syncqueue>(kRootAndMaster),
    registrar_implement<SVC_TASK_TAKE_CONTINUATIONS, task_take_continuations>(kRootAndMaster),
    registrar_implement<SVC_TASK_WAIT_NEXT, task_wait_next>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_QUERY_EXECUTOR_QUEUE, task_query_executor_queue>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_GET_BASE_PRIORITY, task_get_base_priority>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_GET_THREAD_FLAGS, task_get_thread_flags>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_SET_FOLLOW_UP, task_set_follow_up>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_POST_AFTER_REQUEST, task_post_after_request>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_TASK_NOOP, task_noop>(TARN_ENV_KIND_ALL),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, tasks_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, tasks_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, tasks_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, tasks_on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, tasks_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, tasks_on_shutdown>(TARN_ENV_KIND_MASTER, 63),
    registrar_hook<SVC_EXECUTOR_ON_RUN, tasks_on_executor_run>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_TASK_EVT_DRAINED>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, TasksParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, TasksParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, TasksParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, TasksParams::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TASK_STATS_START, task_stats_start>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_TASK_QUEUE_STATS_TICK, task_stats_tick>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_TASK_STATS_SHUTDOWN, task_stats_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TASK_STATS_STOP, task_stats_stop>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_TASK_DRAIN_START, task_drain_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TASK_DRAIN_TOKEN, task_drain_token>(TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_TASK_DRAIN_END, task_drain_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

// The statistics tick: once a second on RT, a persistent node that is not queued twice.
constexpr std::uint64_t kStatsPeriodNs = 1000000000;
const TARN_TASK_DESC kStatsStartDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TASK_STATS_START.id};
const TARN_TASK_DESC kStatsTickDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                       TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                       SVC_TASK_QUEUE_STATS_TICK.id};
const TARN_TASK_DESC kStatsShutdownDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TASK_STATS_SHUTDOWN.id};
const TARN_TASK_DESC kStatsStopDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_TASK_STATS_STOP.id};
// The drain's token and end have priority 0: they neither count as work nor overtake it.
const TARN_TASK_DESC kDrainStartDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TASK_DRAIN_START.id};
const TARN_TASK_DESC kDrainTokenDesc = {TARN_EXECUTOR_ALL, 0, 0, SVC_TASK_DRAIN_TOKEN.id};
const TARN_TASK_DESC kDrainEndDesc = {TARN_EXECUTOR_ANY, 0, 0, SVC_TASK_DRAIN_END.id};

constexpr std::uint32_t kClassPart = 0xFFFF0000u;
constexpr std::uint32_t kPseudoClasses = 0x20000000u;

// The executor thread object running a node on this OS thread, and the stand-in of every other
// thread (no queue; its own redirect queue, continuations and follow-up).
thread_local TARN_TASK_THREAD* tl_executor = nullptr;
thread_local TARN_TASK_THREAD tl_foreign{};
// Set while an application thread runs an executor thread's nodes on its loan (run_on_poster).
thread_local bool tl_borrowing = false;

// After an RT task run by its executor thread's own loop, the next node runs at once, without a
// take and its look at the inbox's watches, when it is the one that take would run anyway: an RT
// node the task held back instead of posting it, or else the RT head of the queue, with the inbox
// empty (task_run_node). The watches are looked at between tasks only every 50 us in any case; RT
// tasks are short, and at most this many run so in a row: a look that is due waits at most for
// them, as it would for a longer task.
constexpr std::uint8_t kDirectRunsInARow = 4;

TARN_TASK_THREAD* current()
{
    return tl_executor != nullptr ? tl_executor : &tl_foreign;
}

// The first thread of the master whose key meets the mask and that serves an environment of
// the mask's classes; on the polled platform the single thread, RT environment first.
bool choose_thread(const TARN_TASK_THREAD* context, TARN_EXECUTOR_MASK mask,
                   TARN_TASK_THREAD** thread, TARN_ENV** env)
{
    if (context == nullptr) {
        return false;
    }
    if (taskqueue_is_polled()) {
        TARN_TASK_THREAD* only = context->thread_count > 0 ? context->table[0] : nullptr;
        if (only == nullptr || only->env_count == 0) {
            return false;
        }
        const std::uint32_t which = (mask & TARN_EXECUTOR_RT) != 0 || only->env_count < 2 ? 0 : 1;
        *thread = only;
        *env = only->envs[which];
        return true;
    }
    for (std::uint32_t i = 0; i < context->thread_count; ++i) {
        TARN_TASK_THREAD* candidate = context->table[i];
        if (candidate == nullptr || (candidate->key & mask) == 0) {
            continue;
        }
        for (std::uint32_t e = 0; e < candidate->env_count; ++e) {
            if ((candidate->env_masks[e] & mask) != 0) {
                *thread = candidate;
                *env = candidate->envs[e];
                return true;
            }
        }
    }
    return false;
}

// A node for the target thread: from its own queue's local list when that is the calling
// thread's, else from the free list.
TARN_RESULT alloc_for(TARN_ENV* env, TARN_TASK_THREAD* target, const TARN_TASK_DESC* desc,
                      std::uintptr_t argument, TARN_TASK_NODE** node)
{
    if (target == current()) {
        return service_call(env, SVC_TASKQUEUE_ALLOC_LOCAL, target->queue, desc, argument, node);
    }
    return service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, target->queue, desc, argument, node);
}

// An application thread's post of a task that may run on it, while the executor thread sleeps:
// the poster takes the thread's queue and runs the node and everything it posts to its own
// thread, in order, until none is left or the executor thread woke (a cycle, a frame) and wants
// its queue back; what is left the thread runs then, after what woke it if that comes first by
// priority. Executor threads never borrow (their own queue waits meanwhile), nor does anybody
// on the polled platform.
bool runs_on_poster(const TARN_TASK_NODE* node)
{
    return node->desc != nullptr && (node->desc->flags & TARN_TASK_RUN_ON_POSTER) != 0 &&
           tl_executor == nullptr && node->thread != nullptr && !taskqueue_is_polled();
}

TARN_RESULT run_on_poster(TARN_ENV* env, TARN_TASK_NODE* node)
{
    TARN_TASK_QUEUE* queue = node->owner_queue;
    const TARN_RESULT result = service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, node);
    // The loan's tasks hold no posts: the executor may want its queue back after any of them.
    tl_borrowing = true;
    while (TARN_SUCCEEDED(result) && !taskqueue_loan_wanted(queue)) {
        TARN_TASK_NODE* next = taskqueue_take_queued(queue);
        if (next == nullptr) {
            break;
        }
        task_run_node(env, nullptr, next);
    }
    tl_borrowing = false;
    taskqueue_give_back(queue);
    return result;
}

// A post to the calling thread's own queue. While the running task may hold a node and holds
// none, a node that would stand ahead of every node of its priority posted after it (none of its
// priority or above is queued) is held instead: task_run_node runs it once the task has ended
// when it is the next node to run then, or queues it where it would have stood. Persistent nodes
// are always queued, as their post makes a copy. A loan's posts are never held: the executor's
// task may be asleep in a wait (task_wait_next) with may_hold set, and what the loan posts for
// it, in a continuation or a follow-up, would stay in its held slot until the task ends.
TARN_RESULT post_own(TARN_ENV* env, TARN_TASK_THREAD* self, TARN_TASK_NODE* node)
{
    if (self->may_hold != 0 && !tl_borrowing && self->held == nullptr && node->desc != nullptr &&
        (node->desc->flags & TARN_TASK_PERSISTENT) == 0 && node->thread == self &&
        (node->priority & kClassPart) == TARN_EXECUTOR_RT &&
        taskqueue_holdable(self->queue, node->priority)) {
        node->next = nullptr;
        self->held = node;
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASKQUEUE_POST_LOCAL, self->queue, node);
}

// The held node goes into the queue where it would have stood.
void queue_held(TARN_TASK_THREAD* self)
{
    TARN_TASK_NODE* const held = self->held;
    if (held != nullptr) {
        self->held = nullptr;
        taskqueue_post_ahead(self->queue, held);
    }
}

TARN_RESULT post_node(TARN_ENV* env, TARN_TASK_NODE* node)
{
    TARN_TASK_THREAD* self = current();
    if (self->queue != nullptr && node->owner_queue == self->queue) {
        return post_own(env, self, node);
    }
    if (node->desc != nullptr) {
        self->posted_elsewhere |= node->desc->priority;
    }
    if (runs_on_poster(node) && taskqueue_borrow(node->owner_queue)) {
        return run_on_poster(env, node);
    }
    return service_call(env, SVC_TASKQUEUE_POST_REMOTE, node->owner_queue, node);
}

TARN_RESULT free_node(TARN_ENV* env, TARN_TASK_NODE* node)
{
    TARN_TASK_THREAD* self = current();
    if (self->queue != nullptr && node->owner_queue == self->queue) {
        return service_call(env, SVC_TASKQUEUE_FREE_LOCAL, self->queue, node);
    }
    return service_call(env, SVC_TASKQUEUE_FREE_REMOTE, node->owner_queue, node);
}

void chain_append(TARN_TASK_NODE** chain, TARN_TASK_NODE* node)
{
    if (*chain == nullptr) {
        *chain = node;
        return;
    }
    TARN_TASK_NODE* last = *chain;
    while (last->continuation != nullptr) {
        last = last->continuation;
    }
    last->continuation = node;
}

// Creates a node for mask on the chosen thread with priority mask + descriptor priority.
TARN_RESULT create_for_mask(TARN_ENV* env, const TARN_TASK_THREAD* context,
                            const TARN_TASK_DESC* desc, std::uintptr_t argument,
                            TARN_EXECUTOR_MASK mask, TARN_TASK_NODE** node)
{
    TARN_TASK_THREAD* target = nullptr;
    TARN_ENV* target_env = nullptr;
    if (desc == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!choose_thread(context, mask, &target, &target_env)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TARN_RESULT result = alloc_for(env, target, desc, argument, node);
    if (TARN_FAILED(result)) {
        return result;
    }
    (*node)->thread = target;
    (*node)->env = target_env;
    (*node)->priority = mask + desc->priority;
    return TARN_S_OK;
}

// Creates a node on the calling thread's own queue, inheriting the running task's class.
TARN_RESULT create_local(TARN_ENV* env, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                         TARN_TASK_NODE** node)
{
    TARN_TASK_THREAD* self = current();
    if (desc == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self->queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TARN_RESULT result =
        service_call(env, SVC_TASKQUEUE_ALLOC_LOCAL, self->queue, desc, argument, node);
    if (TARN_FAILED(result)) {
        return result;
    }
    (*node)->thread = self;
    (*node)->env = env;
    (*node)->priority = self->base_priority + desc->priority;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT task_post_local(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                            std::uintptr_t argument)
{
    TARN_TASK_NODE* node = nullptr;
    const TARN_RESULT result = create_local(env, desc, argument, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    post_own(env, current(), node);
    return TARN_S_OK;
}

TARN_RESULT task_post(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                      std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
{
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        create_for_mask(env, static_cast<TARN_TASK_THREAD*>(context), desc, argument, mask, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = post_node(env, node);
    if (TARN_FAILED(result)) {
        free_node(env, node);
    }
    return result;
}

TARN_RESULT task_create_local(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                              std::uintptr_t argument, TARN_TASK_NODE** node)
{
    return create_local(env, desc, argument, node);
}

TARN_RESULT task_create(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                        std::uintptr_t argument, TARN_TASK_NODE** node, TARN_EXECUTOR_MASK mask)
{
    return create_for_mask(env, static_cast<TARN_TASK_THREAD*>(context), desc, argument, mask,
                           node);
}

TARN_RESULT task_post_node(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return post_node(env, node);
}

TARN_RESULT task_wait_next(TARN_ENV* env, void*, TARN_TASK_NODE** node, std::uint32_t timeout)
{
    TARN_TASK_THREAD* self = current();
    if (self->queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A take in the middle of a task sees what the task posted.
    queue_held(self);
    return service_call(env, SVC_TASKQUEUE_WAIT_NEXT, self->queue, node, timeout);
}

TARN_RESULT task_free_node(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return free_node(env, node);
}

TARN_RESULT task_swap_syncqueue(TARN_ENV*, void*, TARN_SYNC_QUEUE* queue,
                                TARN_SYNC_QUEUE** previous)
{
    TARN_TASK_THREAD* self = current();
    if (previous != nullptr) {
        *previous = self->redirect;
    }
    self->redirect = queue;
    return TARN_S_OK;
}

TARN_RESULT task_query_executor_queue(TARN_ENV* env, void* context, TARN_EXECUTOR_MASK mask,
                                      std::uint32_t* flags)
{
    TARN_TASK_THREAD* target = nullptr;
    TARN_ENV* target_env = nullptr;
    if (!choose_thread(static_cast<TARN_TASK_THREAD*>(context), mask, &target, &target_env)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return service_call(env, SVC_TASKQUEUE_GET_FLAGS, target->queue, flags);
}

TARN_RESULT task_get_base_priority(TARN_ENV*, void*, std::uint32_t* priority)
{
    if (priority == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *priority = current()->base_priority;
    return TARN_S_OK;
}

TARN_RESULT task_run_node(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node == nullptr || node->desc == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TASK_THREAD* thread = node->thread;
    if (thread == nullptr) {
        return service_call_task(env, node->desc->service, node->previous, node->argument);
    }
    TARN_TASK_THREAD* const outer = tl_executor;
    // Only a run of the executor thread's own loop holds posts back: not a run nested in a task,
    // not a loan's, not the polled platform's.
    const bool polled = taskqueue_is_polled();
    const bool own_loop = outer == nullptr && !tl_borrowing && thread->queue != nullptr && !polled;
    const std::uint8_t outer_may_hold = thread->may_hold;
    if (own_loop) {
        thread->direct_runs = 0;
    }
    tl_executor = thread;
    TARN_RESULT outcome = TARN_S_OK;
    for (;;) {
        thread->activity |= node->desc->priority;
        thread->base_priority = node->priority & kClassPart;
        if (polled) {
            thread->classes = node->priority & kClassPart;
        }
        const bool rt = (node->priority & kClassPart) == TARN_EXECUTOR_RT;
        thread->may_hold = own_loop && thread->direct_runs < kDirectRunsInARow ? 1 : 0;
        const TARN_RESULT result =
            service_call_task(node->env, node->desc->service, node->previous, node->argument);
        thread->may_hold = outer_may_hold;
        // From here on the node's environment may be gone: a task that has handed its work on
        // (the last token of an executor round, a completion) lets another thread destroy that
        // environment at once. What follows only touches the node, this thread's object and its
        // queue, and reaches the queue services through the environment that runs the queue (the
        // caller's), which outlives every node it runs.
        if (node->continuation != nullptr) {
            chain_append(&thread->chain, node->continuation);
            node->continuation = nullptr;
        }
        TARN_TASK_NODE* const chain = thread->chain;
        thread->chain = nullptr;
        task_finish_chain(env, chain, result);
        const TARN_RESULT freed = service_call(env, SVC_TASKQUEUE_FREE_LOCAL, thread->queue, node);
        if (TARN_FAILED(freed)) {
            outcome = freed;
        }
        if (TARN_SUCCEEDED(freed) && thread->follow_up != nullptr) {
            // The follow-up is the last thing a run does with the thread object: it may hand the
            // master's end on (the drain's last token), after which another thread may free the
            // object while this one still runs. A node held back goes into the queue before it,
            // where it would have stood, and the next node waits for the take.
            TARN_TASK_NODE* const follow_up = thread->follow_up;
            thread->follow_up = nullptr;
            queue_held(thread);
            post_node(env, follow_up);
            break;
        }
        if (!own_loop) {
            break;
        }
        // What the task's continuations posted came after the held node. When nothing queued
        // stands above it and the inbox is empty, the executor's next take would run it: it runs
        // now, on this thread, in the same order.
        TARN_TASK_NODE* next = thread->held;
        if (next != nullptr) {
            if (!taskqueue_runs_next(thread->queue, next->priority)) {
                queue_held(thread);
                break;
            }
            thread->held = nullptr;
        } else if (thread->direct_runs >= kDirectRunsInARow || !rt ||
                   (next = taskqueue_take_head(thread->queue, TARN_EXECUTOR_RT, thread)) ==
                       nullptr) {
            break;
        }
        ++thread->direct_runs;
        node = next;
    }
    tl_executor = outer;
    return outcome;
}

TARN_RESULT task_get_thread_flags(TARN_ENV*, void* context, std::uint32_t* classes)
{
    if (classes == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_TASK_THREAD* self =
        tl_executor != nullptr ? tl_executor : static_cast<const TARN_TASK_THREAD*>(context);
    if (self == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *classes = self->classes;
    return TARN_S_OK;
}

TARN_RESULT task_take_continuations(TARN_ENV*, void*, TARN_TASK_NODE** chain)
{
    if (chain == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TASK_THREAD* self = current();
    *chain = self->chain;
    self->chain = nullptr;
    return TARN_S_OK;
}

TARN_RESULT task_set_follow_up(TARN_ENV*, void*, TARN_TASK_NODE* node)
{
    current()->follow_up = node;
    return TARN_S_OK;
}

TARN_RESULT task_continue_local(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                                std::uintptr_t argument)
{
    TARN_TASK_THREAD* self = current();
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (desc == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (self->redirect != nullptr) {
        result = service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, self->redirect, desc, argument, &node);
        if (TARN_SUCCEEDED(result)) {
            node->priority = self->base_priority + desc->priority;
        }
    } else {
        result = create_local(env, desc, argument, &node);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    chain_append(&self->chain, node);
    return TARN_S_OK;
}

TARN_RESULT task_continue(TARN_ENV* env, void* context, const TARN_TASK_DESC* desc,
                          std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
{
    TARN_TASK_NODE* node = nullptr;
    const TARN_RESULT result =
        create_for_mask(env, static_cast<TARN_TASK_THREAD*>(context), desc, argument, mask, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_TASK_THREAD* self = current();
    self->posted_elsewhere |= desc->priority;
    chain_append(&self->chain, node);
    return TARN_S_OK;
}

TARN_RESULT task_post_after_request(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request,
                                    const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    TARN_TASK_NODE* join = nullptr;
    TARN_RESULT result = create_local(env, desc, argument, &join);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_TASK_NODE* barrier = nullptr;
    result =
        service_call(env, SVC_ASYNCREQ_CREATE_NODE, request, &TARN_TASK_NOOP_DESC, 0, &barrier);
    if (TARN_FAILED(result)) {
        free_node(env, join);
        return result;
    }
    // The join has two finishers, the request's barrier and the no-op after the current task;
    // whichever comes last posts it.
    TARN_TASK_THREAD* self = current();
    barrier->env = env;
    barrier->priority = join->priority;
    barrier->continuation = join;
    std::atomic_ref<std::uint32_t>(join->countdown).fetch_add(1, std::memory_order_relaxed);
    TARN_TASK_NODE* noop = nullptr;
    result = create_local(env, &TARN_TASK_NOOP_DESC, 0, &noop);
    if (TARN_FAILED(result)) {
        barrier->continuation = nullptr;
        if (barrier->thread == nullptr) {
            service_call(env, SVC_SYNCQUEUE_FREE_NODE, request->sync_queue, barrier);
        } else {
            free_node(env, barrier);
        }
        free_node(env, join);
        return result;
    }
    noop->continuation = join;
    chain_append(&self->chain, noop);
    service_call(env, SVC_ASYNCREQ_ADD_NODE, request, barrier);
    return TARN_S_OK;
}

TARN_RESULT task_noop(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Thread objects

TARN_RESULT tasks_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    auto* state = static_cast<TARN_TASK_MASTER_STATE*>(
        env_alloc_zeroed(master_env, sizeof(TARN_TASK_MASTER_STATE)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->pseudo.owner = state;
    state->pseudo.classes = kPseudoClasses;
    const TARN_RESULT result = service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT,
                                            TARN_MODULE_TASKS, &state->pseudo);
    if (TARN_FAILED(result)) {
        env_free(master_env, static_cast<void*>(state));
    }
    return result;
}

TARN_RESULT tasks_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                          std::uint32_t class_mask, std::uint32_t key)
{
    auto* pseudo = static_cast<TARN_TASK_THREAD*>(context);
    if (pseudo == nullptr || executor == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    TARN_TASK_THREAD* thread = nullptr;
    for (std::uint32_t i = 0; i < pseudo->thread_count; ++i) {
        if (pseudo->table[i]->key == key) {
            thread = pseudo->table[i];
        }
    }
    if (thread == nullptr) {
        if (pseudo->thread_count >= TARN_TASK_MAX_THREADS) {
            return TARN_E_MODULE_INIT;
        }
        thread = static_cast<TARN_TASK_THREAD*>(env_alloc_zeroed(env, sizeof(TARN_TASK_THREAD)));
        if (thread == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        thread->owner = pseudo->owner;
        thread->key = key;
        const std::uint32_t index = key & 0xFFFFu;
        const TARN_TASK_CONFIG* config = pseudo->owner->config;
        if (config != nullptr && index < TARN_TASK_MAX_THREADS) {
            const TARN_TASK_THREAD_CONFIG& own = config->threads[index];
            thread->diagnostics_flags = task_diagnostics_flags(own);
            if (own.statistics_enabled != 0) {
                std::memcpy(thread->statistics, own.statistics, sizeof(thread->statistics));
            }
        }
        const TARN_RESULT result =
            service_call(env, SVC_THREADS_GET_THREAD_INFO, key & 0xFFFFu, &thread->queue, nullptr);
        if (TARN_FAILED(result)) {
            env_free(env, static_cast<void*>(thread));
            return result;
        }
        pseudo->table[pseudo->thread_count++] = thread;
        for (std::uint32_t i = 0; i < pseudo->thread_count; ++i) {
            TARN_TASK_THREAD* each = pseudo->table[i];
            std::memcpy(each->table, pseudo->table, sizeof(pseudo->table));
            each->thread_count = pseudo->thread_count;
        }
    }
    if (thread->env_count >= TARN_TASK_MAX_THREADS) {
        return TARN_E_MODULE_INIT;
    }
    thread->classes |= class_mask;
    thread->envs[thread->env_count] = executor;
    thread->env_masks[thread->env_count] = class_mask;
    ++thread->env_count;
    return service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_TASKS, thread);
}

// ---------------------------------------------------------------------------------------------
// Configuration

// The keys of thread index n, in the order of the per-thread fields they fill.
constexpr std::uint32_t kThreadKeyCount = 10;
constexpr const char* kThreadKeys[TARN_TASK_MAX_THREADS][kThreadKeyCount] = {
    {"task.0.diagnostics.all", "task.0.diagnostics.onreceive", "task.0.diagnostics.onstart",
     "task.0.diagnostics.ondone", "task.0.statistics.min", "task.0.statistics.max",
     "task.0.statistics.avr", "task.0.statistics.count", "task.0.statistics.maxlocalpoolsize",
     "task.0.statistics.enabled"},
    {"task.1.diagnostics.all", "task.1.diagnostics.onreceive", "task.1.diagnostics.onstart",
     "task.1.diagnostics.ondone", "task.1.statistics.min", "task.1.statistics.max",
     "task.1.statistics.avr", "task.1.statistics.count", "task.1.statistics.maxlocalpoolsize",
     "task.1.statistics.enabled"},
    {"task.2.diagnostics.all", "task.2.diagnostics.onreceive", "task.2.diagnostics.onstart",
     "task.2.diagnostics.ondone", "task.2.statistics.min", "task.2.statistics.max",
     "task.2.statistics.avr", "task.2.statistics.count", "task.2.statistics.maxlocalpoolsize",
     "task.2.statistics.enabled"},
    {"task.3.diagnostics.all", "task.3.diagnostics.onreceive", "task.3.diagnostics.onstart",
     "task.3.diagnostics.ondone", "task.3.statistics.min", "task.3.statistics.max",
     "task.3.statistics.avr", "task.3.statistics.count", "task.3.statistics.maxlocalpoolsize",
     "task.3.statistics.enabled"},
};

void free_config(TARN_ENV* env, TARN_TASK_MASTER_STATE* state)
{
    if (state != nullptr && state->config != nullptr) {
        env_free(env, static_cast<void*>(state->config));
        state->config = nullptr;
    }
}

// The master's section is about to load: the module's keys, all 0 or empty unless it sets them.
TARN_RESULT tasks_on_read_parameters(TARN_ENV* env, void* context)
{
    auto* pseudo = static_cast<TARN_TASK_THREAD*>(context);
    if (pseudo == nullptr || pseudo->owner == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_TASK_MASTER_STATE* state = pseudo->owner;
    free_config(env, state);
    auto* config = static_cast<TARN_TASK_CONFIG*>(env_alloc_zeroed(env, sizeof(TARN_TASK_CONFIG)));
    if (config == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->config = config;
    const auto attach = [env](const char* key, TARN_INI_TYPE type, void* storage,
                              std::uint32_t size) {
        return service_call(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr), key,
                            type, storage, size);
    };
    // The four global flags are read and kept; nothing acts on them.
    TARN_RESULT result = attach("task.diagnostics.all", TARN_INI_TYPE_FLAG, &config->all, 1);
    if (TARN_SUCCEEDED(result)) {
        result = attach("task.diagnostics.onreceive", TARN_INI_TYPE_FLAG, &config->on_receive, 1);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("task.diagnostics.onstart", TARN_INI_TYPE_FLAG, &config->on_start, 1);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("task.diagnostics.ondone", TARN_INI_TYPE_FLAG, &config->on_done, 1);
    }
    for (std::uint32_t i = 0; i < TARN_TASK_MAX_THREADS && TARN_SUCCEEDED(result); ++i) {
        TARN_TASK_THREAD_CONFIG& own = config->threads[i];
        std::uint8_t* const flags[] = {&own.all, &own.on_receive, &own.on_start, &own.on_done};
        std::uint32_t k = 0;
        for (std::uint8_t* flag : flags) {
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_INI_ATTACH_VARIABLE,
                                      static_cast<const char*>(nullptr), kThreadKeys[i][k],
                                      TARN_INI_TYPE_FLAG, static_cast<void*>(flag), 1u);
            }
            ++k;
        }
        for (char* name : own.statistics) {
            if (TARN_SUCCEEDED(result)) {
                result =
                    service_call(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                 kThreadKeys[i][k], TARN_INI_TYPE_STRING, static_cast<void*>(name),
                                 TARN_TASK_STATS_NAME_SIZE);
            }
            ++k;
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                  kThreadKeys[i][k], TARN_INI_TYPE_FLAG,
                                  static_cast<void*>(&own.statistics_enabled), 1u);
        }
    }
    return result;
}

TARN_RESULT tasks_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* pseudo = static_cast<TARN_TASK_THREAD*>(context);
    if (pseudo == nullptr) {
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < pseudo->thread_count; ++i) {
        env_free(env, static_cast<void*>(pseudo->table[i]));
    }
    free_config(env, pseudo->owner);
    env_free(env, static_cast<void*>(pseudo->owner));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Task-queue statistics

TARN_TASK_MASTER_STATE* master_state_of(void* context)
{
    auto* thread = static_cast<TARN_TASK_THREAD*>(context);
    return thread != nullptr ? thread->owner : nullptr;
}

// Index of a class in the statistics: RT, WORK, SYNC, SYS.
constexpr TARN_EXECUTOR_MASK kStatsClasses[TARN_TASK_CLASS_COUNT] = {
    TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS};

// "TaskQueue." + class + ".Max" and ".Current" (32-bit unsigned), the pair of class i at bit
// offsets 64 i and 64 i + 32 of the block.
constexpr TARN_DATA_TYPE kUdint = 10;
// The failure events name the class by their low byte: 0x100A0100 + class for the maximum,
// 0x100A0200 + class for the current count.
constexpr TARN_PI_PUBLISHED_VARIABLE kStatsVariables[] = {
    {"TaskQueue.RT.Max", kUdint, 32, 0, 0x100A0100},
    {"TaskQueue.RT.Current", kUdint, 32, 32, 0x100A0200},
    {"TaskQueue.WORK.Max", kUdint, 32, 64, 0x100A0101},
    {"TaskQueue.WORK.Current", kUdint, 32, 96, 0x100A0201},
    {"TaskQueue.SYNC.Max", kUdint, 32, 128, 0x100A0102},
    {"TaskQueue.SYNC.Current", kUdint, 32, 160, 0x100A0202},
    {"TaskQueue.SYS.Max", kUdint, 32, 192, 0x100A0103},
    {"TaskQueue.SYS.Current", kUdint, 32, 224, 0x100A0203},
};
constexpr std::uint32_t kStatsBlockBytes = 2 * 4 * TARN_TASK_CLASS_COUNT;

TARN_RESULT tasks_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST**)
{
    TARN_TASK_MASTER_STATE* state = master_state_of(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Every thread object has taken its keys by now.
    free_config(env, state);
    std::uint32_t offset = 0;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    const TARN_RESULT published =
        pipublish_block(env, queue, TARN_PI_AREA_INPUTS, kStatsBlockBytes, kStatsVariables,
                        std::size(kStatsVariables), &offset, &writer);
    if (TARN_FAILED(published) && published != TARN_E_NOT_IMPLEMENTED) {
        return published;
    }
    state->stats_writer.store(writer, std::memory_order_release);
    // The tick is made and started on RT, whose timers and node pools it uses.
    return service_call(env, SVC_TASK_POST, &kStatsStartDesc,
                        reinterpret_cast<std::uintptr_t>(state), TARN_EXECUTOR_RT);
}

TARN_RESULT task_stats_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kStatsTickDesc, argument, &node, TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYSTIME_TIMER* timer = nullptr;
    result =
        service_call(env, SVC_SYSTIME_TIMER_START, node, kStatsPeriodNs, kStatsPeriodNs, &timer);
    if (TARN_FAILED(result)) {
        // Without the system time there is nobody to tick: no statistics.
        service_call(env, SVC_TASK_FREE_NODE, node);
        return result;
    }
    state->stats_node = node;
    state->stats_timer = timer;
    return TARN_S_OK;
}

TARN_RESULT task_stats_tick(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    TARN_TASK_QUEUE_STATS& stats = state->stats;
    for (std::uint32_t i = 0; i < state->pseudo.thread_count; ++i) {
        const TARN_TASK_THREAD* thread = state->pseudo.table[i];
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
        if (thread == nullptr || TARN_FAILED(service_call(env, SVC_TASKQUEUE_GET_USAGE,
                                                          thread->queue, &capacity, &used))) {
            continue;
        }
        for (std::uint32_t c = 0; c < TARN_TASK_CLASS_COUNT; ++c) {
            if ((thread->key & kStatsClasses[c]) == 0) {
                continue;
            }
            stats.current[c].store(used, std::memory_order_relaxed);
            if (used > stats.maximum[c].load(std::memory_order_relaxed)) {
                stats.maximum[c].store(used, std::memory_order_relaxed);
            }
        }
    }
    TARN_PI_AREA_CLIENT* writer = state->stats_writer.load(std::memory_order_acquire);
    if (writer != nullptr) {
        std::uint32_t block[2 * TARN_TASK_CLASS_COUNT];
        for (std::uint32_t c = 0; c < TARN_TASK_CLASS_COUNT; ++c) {
            block[2 * c] = stats.maximum[c].load(std::memory_order_relaxed);
            block[2 * c + 1] = stats.current[c].load(std::memory_order_relaxed);
        }
        (void)pipublish_write(env, writer, block);
    }
    stats.samples.fetch_add(1, std::memory_order_release);
    return TARN_S_OK;
}

// The statistics stop at the shutdown, after whatever the caller's request waits for.
TARN_RESULT tasks_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    TARN_TASK_MASTER_STATE* state = master_state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Whether the tick runs is RT's to know: the stop on RT looks.
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kStatsShutdownDesc,
                        reinterpret_cast<std::uintptr_t>(state), &state->stats_request);
}

TARN_RESULT task_stats_shutdown(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kStatsStopDesc, argument, TARN_EXECUTOR_RT);
    if (TARN_FAILED(posted) && state->stats_request != nullptr) {
        asyncreq_complete(env, state->stats_request, posted);
    }
    return TARN_S_OK;
}

TARN_RESULT task_stats_stop(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    if (state->stats_timer != nullptr) {
        service_call(
            env, SVC_SYSTIME_TIMER_STOP, static_cast<TARN_SYSTIME_TIMER*>(state->stats_timer),
            static_cast<TARN_SYNC_QUEUE**>(nullptr), static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        state->stats_timer = nullptr;
    }
    if (state->stats_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, state->stats_node);
        state->stats_node = nullptr;
    }
    // The tick that writes through it ran on this thread: nobody uses the writer any more. It
    // lives on the master's heap, which this thread must not touch while the application's
    // threads use it; the process image frees it with the master.
    state->stats_writer.store(nullptr);
    return state->stats_request != nullptr ? asyncreq_complete(env, state->stats_request, 0)
                                           : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Executor drain

// The token visits the classes in this order; the threads serve all four between them.
constexpr TARN_EXECUTOR_MASK kDrainOrder[TARN_TASK_CLASS_COUNT] = {
    TARN_EXECUTOR_SYS, TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_WORK, TARN_EXECUTOR_RT};

TARN_EXECUTOR_MASK first_of(std::uint32_t classes)
{
    for (TARN_EXECUTOR_MASK bit : kDrainOrder) {
        if ((classes & bit) != 0) {
            return bit;
        }
    }
    return 0;
}

void drain_fail(TARN_ENV* env, TARN_TASK_DRAIN* drain, TARN_RESULT result)
{
    if (drain->request != nullptr) {
        asyncreq_complete(env, drain->request, result);
    }
}

// A pass: a fresh end node on the drain's queue and the token to the first class. Run in the
// master environment on the drain's queue.
void begin_pass(TARN_ENV* env, TARN_TASK_MASTER_STATE* state)
{
    TARN_TASK_DRAIN* drain = &state->drain;
    ++drain->passes;
    drain->remaining = drain->all;
    drain->active = 0;
    drain->end = nullptr;
    TARN_RESULT result =
        service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, drain->queue, &kDrainEndDesc,
                            reinterpret_cast<std::uintptr_t>(state), &drain->end);
    if (TARN_SUCCEEDED(result)) {
        // What this thread posts from here on is measured against this pass.
        current()->posted_elsewhere = 0;
        result = service_call(env, SVC_TASK_POST, &kDrainTokenDesc,
                              reinterpret_cast<std::uintptr_t>(state), first_of(drain->all));
    }
    if (TARN_FAILED(result)) {
        drain_fail(env, drain, result);
    }
}

// Runs once, from the executor round of the teardown.
TARN_RESULT tasks_on_executor_run(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    TARN_TASK_MASTER_STATE* state = master_state_of(context);
    if (state == nullptr || request == nullptr || state->drain.started != 0) {
        return TARN_S_OK;
    }
    TARN_TASK_DRAIN* drain = &state->drain;
    drain->started = 1;
    drain->all = 0;
    for (std::uint32_t i = 0; i < state->pseudo.thread_count; ++i) {
        drain->all |= state->pseudo.table[i]->key & kClassPart;
    }
    if (drain->all == 0) {
        return TARN_S_OK;
    }
    drain->queue = queue;
    drain->earlier = *request;
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kDrainStartDesc,
                        reinterpret_cast<std::uintptr_t>(state), &drain->request);
}

TARN_RESULT task_drain_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    if (state->drain.earlier != nullptr) {
        TARN_ASYNC_REQUEST* earlier = state->drain.earlier;
        state->drain.earlier = nullptr;
        asyncreq_fire_completion(env, earlier);
    }
    begin_pass(env, state);
    return TARN_S_OK;
}

// On an executor thread: notes whether the thread ran work since the token's last visit and
// hands the token on, or ends the pass.
TARN_RESULT task_drain_token(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    TARN_TASK_DRAIN* drain = &state->drain;
    TARN_TASK_THREAD* thread = current();
    if (thread == nullptr || thread->owner != state) {
        thread = static_cast<TARN_TASK_THREAD*>(context);
    }
    const std::uint32_t classes = thread->key & kClassPart;
    if (thread->activity != 0) {
        drain->active |= classes;
    }
    thread->activity = 0;
    drain->remaining &= ~classes;
    TARN_EXECUTOR_MASK next = first_of(drain->remaining);
    if (next == 0 && drain->active != 0) {
        ++drain->passes;
        drain->active = 0;
        drain->remaining = drain->all;
        next = first_of(drain->all);
    }
    TARN_TASK_NODE* follow = drain->end;
    if (next != 0) {
        const TARN_RESULT made =
            service_call(env, SVC_TASK_CREATE, &kDrainTokenDesc, argument, &follow, next);
        if (TARN_FAILED(made)) {
            drain_fail(env, drain, made);
            return TARN_S_OK;
        }
    }
    return service_call(env, SVC_TASK_SET_FOLLOW_UP, follow);
}

// On the drain's queue after a quiet pass: another pass when the master handed the threads work
// meanwhile, else every thread closed.
TARN_RESULT task_drain_end(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_TASK_MASTER_STATE*>(argument);
    TARN_TASK_THREAD* self = current();
    if (self->posted_elsewhere != 0) {
        self->posted_elsewhere = 0;
        begin_pass(env, state);
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < state->pseudo.thread_count; ++i) {
        state->pseudo.table[i]->key = 0;
    }
    service_broadcast(env, SVC_TASK_EVT_DRAINED);
    return asyncreq_complete(env, state->drain.request, TARN_S_OK);
}

// ---------------------------------------------------------------------------------------------
// Event texts

// The module's thread object in an environment: the pseudo-thread in a master's, the executor
// thread's in an executor environment; null without one.
TARN_TASK_THREAD* thread_object_of(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (env == nullptr || TARN_FAILED(service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                                   TARN_MODULE_TASKS, &context))) {
        return nullptr;
    }
    return static_cast<TARN_TASK_THREAD*>(context);
}

} // namespace

const TARN_TASK_QUEUE_STATS* task_queue_stats(TARN_ENV* master_env)
{
    TARN_TASK_MASTER_STATE* state = master_state_of(thread_object_of(master_env));
    return state != nullptr ? &state->stats : nullptr;
}

const TARN_TASK_THREAD* task_thread_of(TARN_ENV* executor_env)
{
    const TARN_TASK_THREAD* thread = thread_object_of(executor_env);
    return thread != nullptr && thread->queue != nullptr ? thread : nullptr;
}

std::uint32_t task_diagnostics_flags(const TARN_TASK_THREAD_CONFIG& config)
{
    std::uint32_t flags = 0;
    if (config.all != 0) {
        flags = TARN_TASK_DIAG_ON_DONE | TARN_TASK_DIAG_ON_START | TARN_TASK_DIAG_ON_RECEIVE;
    } else {
        flags |= config.on_done != 0 ? TARN_TASK_DIAG_ON_DONE : 0;
        flags |= config.on_start != 0 ? TARN_TASK_DIAG_ON_START : 0;
        flags |= config.on_receive != 0 ? TARN_TASK_DIAG_ON_RECEIVE : 0;
    }
    if (config.statistics_enabled != 0) {
        flags |= TARN_TASK_DIAG_STATISTICS;
    }
    return flags;
}

const TARN_TASK_DESC TARN_TASK_NOOP_DESC = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_TASK_NOOP.id};

void task_finish_chain(TARN_ENV* env, TARN_TASK_NODE* chain, TARN_RESULT result)
{
    if (chain == nullptr) {
        return;
    }
    // The finisher that finds the countdown at zero is the last one; the acquire-release pair
    // makes everything the earlier finishers wrote into the node visible to it.
    const std::uint32_t due =
        std::atomic_ref<std::uint32_t>(chain->countdown).fetch_sub(1, std::memory_order_acq_rel);
    if (due != 0) {
        return;
    }
    chain->countdown = 0;
    chain->previous = result;
    post_node(env, chain);
}

TARN_TASK_THREAD* task_current_executor()
{
    return tl_executor;
}

TARN_RESULT tasks_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_TASKS, kRegistrations,
                                  std::size(kRegistrations));
}
