// The memory statistics module (module 0x54). See memstats.h.
//
// A pass hops from thread to thread because an executor environment's heap is touched only by
// the thread that runs it: SYNC starts it, each thread samples the classes it serves and posts
// the rest to the first class left in the order SYNC, SYS, WORK, RT, and RT, which owns the
// writer of the block, publishes. The shutdown's flush task takes the same road behind the last
// pass and, like a pass, ends on RT, so when it is there no pass is left that could still write.
#include "master/memstats/memstats.h"

#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/lock/master_lock.h"
#include "process/image/pi_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_ini.h"

#include <cstdio>
#include <iterator>

namespace {

TARN_RESULT memstats_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT memstats_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT memstats_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT memstats_start_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT memstats_stop_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT memstats_sample_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT memstats_tick_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT memstats_flush_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT memstats_publish_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT memstats_shutdown_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                   std::uintptr_t argument);
TARN_RESULT memstats_close_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);

// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {TARN_MEMSTATS_EVENT_LOW_MEMORY, "Memory Manager: Less than 25%% of free memory space left, "
                                     "current memory pool size = %u bytes"},
};

constexpr TARN_ENV_KIND_MASK kExecutors = TARN_ENV_KIND_EXECUTORS;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MEMSTATS_CONTEXT>(TARN_ENV_KIND_MASTER, memstats_state_init),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, memstats_on_shutdown>(TARN_ENV_KIND_MASTER, 63),
    registrar_hook<SVC_MASTER_EVT_START_STEP, memstats_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MEMSTATS_START, memstats_start_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MEMSTATS_STOP, memstats_stop_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MEMSTATS_SAMPLE, memstats_sample_task>(kExecutors),
    registrar_implement<SVC_MEMSTATS_TICK, memstats_tick_task>(kExecutors),
    registrar_implement<SVC_MEMSTATS_FLUSH, memstats_flush_task>(kExecutors),
    registrar_implement<SVC_MEMSTATS_PUBLISH, memstats_publish_task>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MEMSTATS_SHUTDOWN, memstats_shutdown_task>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MEMSTATS_CLOSE, memstats_close_task>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

constexpr std::uint64_t kPeriodNs = 1000000000;
constexpr TARN_EXECUTOR_MASK kAllClasses =
    TARN_EXECUTOR_RT | TARN_EXECUTOR_WORK | TARN_EXECUTOR_SYNQ | TARN_EXECUTOR_SYS;
// The road of a pass and of the flush.
constexpr TARN_EXECUTOR_MASK kRoad[] = {TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS, TARN_EXECUTOR_WORK,
                                        TARN_EXECUTOR_RT};

const TARN_TASK_DESC kStartDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_MEMSTATS_START.id};
const TARN_TASK_DESC kStopDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_MEMSTATS_STOP.id};
const TARN_TASK_DESC kSampleDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_MEMSTATS_SAMPLE.id};
// Persistent and not queued twice: a pass that waits keeps a second one from piling up.
const TARN_TASK_DESC kTickDesc = {TARN_EXECUTOR_SYNQ, TARN_TASK_PRIORITY_NORMAL,
                                  TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                  SVC_MEMSTATS_TICK.id};
const TARN_TASK_DESC kFlushDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_MEMSTATS_FLUSH.id};
const TARN_TASK_DESC kPublishDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_MEMSTATS_PUBLISH.id};
const TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_MEMSTATS_SHUTDOWN.id};
const TARN_TASK_DESC kCloseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_MEMSTATS_CLOSE.id};

// "Memory." + scope + suffix, 32-bit unsigned, the three of scope i at bit offsets 96 i,
// 96 i + 32 and 96 i + 64 of the block; the failure events 0x10540100 + i for the use and the
// operations, 0x10540200 + i for the peak.
constexpr TARN_DATA_TYPE kUdint = 10;
#define TARN_MEMSTATS_SCOPE_VARIABLES(scope, i)                                                    \
    {"Memory." scope ".Alloc", kUdint, 32, 96 * (i), 0x10540100u + (i)},                           \
        {"Memory." scope ".MaxAlloc", kUdint, 32, 96 * (i) + 32, 0x10540200u + (i)},               \
    {                                                                                              \
        "Memory." scope ".OperationsPerSecond", kUdint, 32, 96 * (i) + 64, 0x10540100u + (i)       \
    }
constexpr TARN_PI_PUBLISHED_VARIABLE kVariables[] = {
    TARN_MEMSTATS_SCOPE_VARIABLES("Global", 0), TARN_MEMSTATS_SCOPE_VARIABLES("Creator", 1),
    TARN_MEMSTATS_SCOPE_VARIABLES("Master", 2), TARN_MEMSTATS_SCOPE_VARIABLES("RT", 3),
    TARN_MEMSTATS_SCOPE_VARIABLES("WORK", 4),   TARN_MEMSTATS_SCOPE_VARIABLES("SYNC", 5),
    TARN_MEMSTATS_SCOPE_VARIABLES("SYS", 6),
};
#undef TARN_MEMSTATS_SCOPE_VARIABLES
constexpr std::uint32_t kBlockBytes = sizeof(TARN_MEMSTATS_VALUES) * TARN_MEMSTATS_SCOPE_COUNT;
static_assert(kBlockBytes == 84);
static_assert(std::size(kVariables) == 3 * TARN_MEMSTATS_SCOPE_COUNT);

TARN_MEMSTATS_CONTEXT* context_of(void* context)
{
    return static_cast<TARN_MEMSTATS_CONTEXT*>(context);
}

std::uint32_t clamp32(std::uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

void store(TARN_MEMSTATS_CONTEXT* context, std::uint32_t scope, const TARN_MEMORY_STATS& stats)
{
    TARN_MEMSTATS_VALUES& values = context->values[scope];
    values.alloc = clamp32(stats.bytes_in_use);
    values.max_alloc = clamp32(stats.peak_bytes_in_use);
    values.operations = stats.operation_count - context->previous_operations[scope];
    context->previous_operations[scope] = stats.operation_count;
}

void sample_heap(TARN_MEMSTATS_CONTEXT* context, std::uint32_t scope, TARN_ENV* env)
{
    TARN_HEAP* heap = nullptr;
    TARN_MEMORY_STATS stats{};
    if (TARN_SUCCEEDED(env_get_heap(env, &heap)) &&
        TARN_SUCCEEDED(memory_heap_get_stats(heap, &stats))) {
        store(context, scope, stats);
    }
}

// The scopes that the SYNC thread samples besides its own class.
void sample_shared_scopes(TARN_MEMSTATS_CONTEXT* context)
{
    {
        const TarnMasterLockGuard lock(context->master);
        sample_heap(context, TARN_MEMSTATS_MASTER, context->master);
    }
    sample_heap(context, TARN_MEMSTATS_CREATOR, context->root);
    TARN_MEMORY_STATS pool{};
    // Without a pool the Global values stay 0.
    if (TARN_SUCCEEDED(memory_pool_get_stats(&pool))) {
        store(context, TARN_MEMSTATS_GLOBAL, pool);
    }
}

TARN_EXECUTOR_MASK first_on_road(TARN_EXECUTOR_MASK due)
{
    for (TARN_EXECUTOR_MASK bit : kRoad) {
        if ((due & bit) != 0) {
            return bit;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT memstats_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state)
{
    auto* context = static_cast<TARN_MEMSTATS_CONTEXT*>(state);
    const TARN_INI_PARAMS* params = TarnGetINIParamsEx();
    context->pool_size = params != nullptr ? params->memory_pool_size : 0;
    context->root = master->parent;
    context->master = master;
    return TARN_S_OK;
}

// The variables and their writer, then the periodic node and its timer on RT, whose timers it
// uses. A library without a process image publishes nothing and samples nothing.
TARN_RESULT memstats_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST**)
{
    TARN_MEMSTATS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TARN_RESULT published =
        pipublish_block(env, queue, TARN_PI_AREA_INPUTS, kBlockBytes, kVariables,
                        std::size(kVariables), &self->block_bit_offset, &self->writer);
    if (published == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(published)) {
        return published;
    }
    return service_call(env, SVC_TASK_POST, &kStartDesc, reinterpret_cast<std::uintptr_t>(self),
                        TARN_EXECUTOR_RT);
}

TARN_RESULT memstats_start_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_MEMSTATS_CONTEXT*>(argument);
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kTickDesc, argument, &node, TARN_EXECUTOR_SYNQ);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYSTIME_TIMER* timer = nullptr;
    result = service_call(env, SVC_SYSTIME_TIMER_START, node, kPeriodNs, kPeriodNs, &timer);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node);
        return result;
    }
    self->node = node;
    self->timer = timer;
    return TARN_S_OK;
}

// The shutdown waits for whatever the caller's request waits for, then stops the passes; once
// the flush is through, the writer goes on the master's queue, in the master lock, since its
// records lie in the master environment's heap.
TARN_RESULT memstats_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request)
{
    TARN_MEMSTATS_CONTEXT* self = context_of(context);
    if (self == nullptr || self->writer == nullptr) {
        return TARN_S_OK;
    }
    const auto argument = reinterpret_cast<std::uintptr_t>(self);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kShutdownDesc, argument, &self->shutdown_request);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kCloseDesc, argument,
                        &self->close_request);
}

TARN_RESULT memstats_close_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_MEMSTATS_CONTEXT*>(argument);
    pipublish_close(env, nullptr, self->writer);
    self->writer = nullptr;
    return self->close_request != nullptr ? asyncreq_complete(env, self->close_request, TARN_S_OK)
                                          : TARN_S_OK;
}

TARN_RESULT memstats_shutdown_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_MEMSTATS_CONTEXT*>(argument);
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kStopDesc, argument, TARN_EXECUTOR_RT);
    if (TARN_FAILED(posted) && self->shutdown_request != nullptr) {
        asyncreq_complete(env, self->shutdown_request, posted);
    }
    return TARN_S_OK;
}

void free_pass_node(TARN_ENV* env, TARN_MEMSTATS_CONTEXT* self)
{
    if (self->node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, self->node);
        self->node = nullptr;
    }
}

// On RT: no new pass from here on; the flush then follows the last one through every thread.
TARN_RESULT memstats_stop_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_MEMSTATS_CONTEXT*>(argument);
    if (self->timer != nullptr) {
        service_call(env, SVC_SYSTIME_TIMER_STOP, static_cast<TARN_SYSTIME_TIMER*>(self->timer),
                     static_cast<TARN_SYNC_QUEUE**>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        self->timer = nullptr;
    }
    // The pass's node may still be queued or running on SYNC: it is freed where the flush ends,
    // behind every pass.
    const TARN_RESULT posted = service_call(env, SVC_TASK_POST, &kFlushDesc,
                                            std::uintptr_t{kAllClasses}, TARN_EXECUTOR_SYNQ);
    if (TARN_FAILED(posted)) {
        // No thread takes the flush: nothing of a pass can follow either.
        free_pass_node(env, self);
        return self->shutdown_request != nullptr
                   ? asyncreq_complete(env, self->shutdown_request, TARN_S_OK)
                   : TARN_S_OK;
    }
    return TARN_S_OK;
}

TARN_RESULT memstats_flush_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MEMSTATS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t served = 0;
    auto due = static_cast<TARN_EXECUTOR_MASK>(argument);
    if (TARN_SUCCEEDED(service_call(env, SVC_TASK_GET_THREAD_FLAGS, &served))) {
        due &= ~served;
    } else {
        due = 0;
    }
    TARN_EXECUTOR_MASK next = first_on_road(due);
    if (next == 0 && (served & TARN_EXECUTOR_RT) == 0) {
        // A pass ends on RT, which may lie behind this thread on the road: the flush ends there
        // too, behind the publish of a pass that was still under way.
        next = TARN_EXECUTOR_RT;
    }
    if (next != 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kFlushDesc, std::uintptr_t{due}, next))) {
        return TARN_S_OK;
    }
    // Every pass has finished: nobody runs the pass's node or writes through the writer any more.
    free_pass_node(env, self);
    if (self->shutdown_request != nullptr) {
        asyncreq_complete(env, self->shutdown_request, TARN_S_OK);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// A pass

TARN_RESULT memstats_tick_task(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MEMSTATS_CONTEXT* self = context_of(context);
    if (self == nullptr || self->in_pass.exchange(true, std::memory_order_acquire)) {
        return TARN_S_OK; // the pass before is still under way: this second is left out
    }
    return memstats_sample_task(previous, env, context, std::uintptr_t{kAllClasses});
}

TARN_RESULT memstats_sample_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MEMSTATS_CONTEXT* self = context_of(context);
    if (self == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t served = 0;
    if (TARN_FAILED(service_call(env, SVC_TASK_GET_THREAD_FLAGS, &served))) {
        self->in_pass.store(false, std::memory_order_release);
        return TARN_S_OK; // the pass ends; nothing is reported for it
    }
    auto due = static_cast<TARN_EXECUTOR_MASK>(argument);
    const TARN_EXECUTOR_MASK here = due & served;
    // The classes of one thread share one executor environment: one heap for all of them.
    struct ClassScope {
        TARN_EXECUTOR_MASK bit;
        std::uint32_t scope;
    };
    static constexpr ClassScope kClassScopes[] = {{TARN_EXECUTOR_RT, TARN_MEMSTATS_RT},
                                                  {TARN_EXECUTOR_WORK, TARN_MEMSTATS_WORK},
                                                  {TARN_EXECUTOR_SYNQ, TARN_MEMSTATS_SYNC},
                                                  {TARN_EXECUTOR_SYS, TARN_MEMSTATS_SYS}};
    for (const ClassScope& entry : kClassScopes) {
        if ((here & entry.bit) != 0) {
            sample_heap(self, entry.scope, env);
        }
    }
    if ((here & TARN_EXECUTOR_SYNQ) != 0) {
        sample_shared_scopes(self);
    }
    due &= ~here;
    TARN_RESULT handed = TARN_S_OK;
    if (due != 0) {
        handed =
            service_call(env, SVC_TASK_POST, &kSampleDesc, std::uintptr_t{due}, first_on_road(due));
    } else if ((served & TARN_EXECUTOR_RT) != 0) {
        handed = service_call(env, SVC_TASK_CONTINUE, &kPublishDesc,
                              reinterpret_cast<std::uintptr_t>(self), TARN_EXECUTOR_RT);
    } else {
        handed =
            service_call(env, SVC_TASK_POST, &kSampleDesc, std::uintptr_t{0}, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(handed)) {
        self->in_pass.store(false, std::memory_order_release); // no thread carries the pass on
    }
    return TARN_S_OK;
}

TARN_RESULT memstats_publish_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_MEMSTATS_CONTEXT*>(argument);
    if (self->writer != nullptr) {
        (void)pipublish_write(env, self->writer, static_cast<void*>(self->values));
    }
    if (memstats_pool_warning_due(self->pool_size, self->values[TARN_MEMSTATS_GLOBAL].max_alloc)) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_MEMSTATS_EVENT_LOW_MEMORY, self->pool_size,
                     0u, 0u);
        self->warnings.fetch_add(1, std::memory_order_relaxed);
    }
    self->passes.fetch_add(1, std::memory_order_release);
    self->in_pass.store(false, std::memory_order_release);
    return TARN_S_OK;
}

} // namespace

bool memstats_pool_warning_due(std::uint32_t size, std::uint64_t peak)
{
    // Less than a quarter left; a peak beyond the configured size has less than none left.
    return size != 0 && peak > std::uint64_t{size} - size / 4;
}

const TARN_MEMSTATS_CONTEXT* memstats_context(TARN_ENV* master)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (master == nullptr || TARN_FAILED(service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                                                      TARN_MODULE_MEMSTATS, &context))) {
        return nullptr;
    }
    return static_cast<const TARN_MEMSTATS_CONTEXT*>(context);
}

TARN_RESULT memstats_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MEMSTATS, kRegistrations,
                                  std::size(kRegistrations));
}
