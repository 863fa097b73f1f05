// Executor threads: thread settings, master contexts, the executor thread loop and its stop.
#include "runtime/threads/threads.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/params/param_keys.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_name.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_ini.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct ThreadsState;

TARN_RESULT threads_get_thread_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT threads_get_executors(TARN_ENV* env, void* context, std::uint32_t index,
                                  TARN_EXECUTOR_MASK* mask);
TARN_RESULT threads_get_thread_info(TARN_ENV* env, void* context, std::uint32_t index,
                                    TARN_TASK_QUEUE** queue, std::uint32_t* pool_size);
TARN_RESULT threads_context_create_internal(TARN_ENV* env, void* context, TARN_ENV* master_env,
                                            TARN_MASTER_CONTEXT** out);
TARN_RESULT threads_get_context(TARN_ENV* env, void* context, TARN_CONTEXT_BINDING** binding);
TARN_RESULT threads_get_platform_kind(TARN_ENV* env, void* context, std::uint32_t* kind);
TARN_RESULT threads_bind_context(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* master_context,
                                 TARN_ENV* target);
TARN_RESULT threads_stop_thread(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT threads_context_create(TARN_ENV* env, void* context, std::uint32_t kind,
                                   TARN_MASTER_CONTEXT** out);
TARN_RESULT threads_context_initialize(TARN_ENV* env, void* context,
                                       TARN_MASTER_CONTEXT* master_context);
TARN_RESULT threads_context_destroy(TARN_ENV* env, void* context,
                                    TARN_MASTER_CONTEXT* master_context);
TARN_RESULT threads_process_tasks(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* master_context,
                                  TARN_EXECUTOR_MASK mask, std::uint32_t maximum,
                                  std::uint64_t timeout_ns, std::uint32_t* run,
                                  TARN_SYNC_QUEUE* queue, std::uintptr_t* word);
TARN_RESULT threads_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT threads_on_ini_parsed(TARN_ENV* env, void* context);
TARN_RESULT threads_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT threads_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT threads_on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT threads_on_bound_env_destroyed(TARN_ENV* env, void* context);

// What the module records: the thread queries in master environments, the contexts and the
// platform kind in the root, the stop task everywhere, and the hooks on the library INI file and
// the teardown. The hooks on a master's INI section and its destruction, and
// SVC_THREADS_GET_CONTEXT, are registered per bound master, with its master context or its
// binding as handler context.
// The thread settings as the parameter interface lists them: the block of the context the
// master runs on.
const TARN_THREAD_SETTINGS& settings_of(const void* owner)
{
    // The owner is the address param_owner hands out, which is the settings block itself and not
    // the master context around it; passing anything else here would misread memory.
    return *static_cast<const TARN_THREAD_SETTINGS*>(owner);
}

void verbose_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", settings_of(owner).verbose);
}

void count_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", settings_of(owner).thread_count);
}

// The thread index and the field are template arguments because a text callback receives only the
// owner and a buffer. entry_text<2, &Entry::priority> is thus a function of its own that prints
// threads[2].priority.
template <std::uint32_t Index, std::uint32_t TARN_THREAD_ENTRY_SETTINGS::*Field>
void entry_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", settings_of(owner).threads[Index].*Field);
}

// The classes of a mask as the words of the INI key "threads.<n>.executors", joined by ",";
// cut to the size, always terminated.
void class_words(std::uint32_t mask, char* text, std::size_t size)
{
    // These are the words threads_parse_executors accepts, so the text shown for a thread can go
    // back into an INI file. The table order sets the output order: a mask with sys and rt gives
    // "rt,sys".
    static constexpr struct {
        std::uint32_t mask;
        const char* word;
    } kWords[] = {{TARN_EXECUTOR_RT, "rt"},
                  {TARN_EXECUTOR_WORK, "work"},
                  {TARN_EXECUTOR_SYNQ, "sync"},
                  {TARN_EXECUTOR_SYS, "sys"}};
    // With no room at all, even the terminator written next would land outside the buffer.
    if (size == 0) {
        return;
    }
    text[0] = '\0';
    std::size_t at = 0;
    for (const auto& word : kWords) {
        if ((mask & word.mask) == 0) {
            continue;
        }
        const int written =
            std::snprintf(text + at, size - at, "%s%s", at == 0 ? "" : ",", word.word);
        // snprintf returns the length it wanted to write, so reaching the remaining room means the
        // text was cut, and it is terminated already. With size 8 and the classes rt, work and
        // sync, "rt,work" takes 7 characters; ",sync" then finds room for the terminator only, 7 +
        // 5 is not below 8, and the result stays "rt,work".
        if (written < 0 || at + static_cast<std::size_t>(written) >= size) {
            return;
        }
        at += static_cast<std::size_t>(written);
    }
}

// The classes of the thread's mask as the words of its INI key.
template <std::uint32_t Index>
void executors_text(const void* owner, char* buffer, std::uint32_t size)
{
    class_words(settings_of(owner).threads[Index].executor_mask, buffer, size);
}

constexpr const char* kPoolSizeText = "Thread's queue pool size.";
constexpr const char* kExecutorsText = "Thread's executors. Possible values: rt,work,sync,sys";
constexpr const char* kPriorityText = "Thread's priority.";
constexpr const char* kAffinityText = "Thread's affinity.";
constexpr const char* kStackSizeText = "Thread's stack size.";
using Entry = TARN_THREAD_ENTRY_SETTINGS;

// The number in a key and the template index beside it are written separately and must agree, or a
// parameter shows another thread's value. These entries only produce texts; loading the same keys
// from an INI file goes through kThreadKeys and settings_attach, so a new key has to be added in
// both places.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"threads.verbose", nullptr, verbose_text},
    {"threads.count", "Threads count.", count_text},
    {"threads.0.task.poolsize", kPoolSizeText, entry_text<0, &Entry::task_pool_size>},
    {"threads.0.executors", kExecutorsText, executors_text<0>},
    {"threads.0.priority", kPriorityText, entry_text<0, &Entry::priority>},
    {"threads.0.affinity", kAffinityText, entry_text<0, &Entry::affinity>},
    {"threads.0.stacksize", kStackSizeText, entry_text<0, &Entry::stack_size>},
    {"threads.1.task.poolsize", kPoolSizeText, entry_text<1, &Entry::task_pool_size>},
    {"threads.1.executors", kExecutorsText, executors_text<1>},
    {"threads.1.priority", kPriorityText, entry_text<1, &Entry::priority>},
    {"threads.1.affinity", kAffinityText, entry_text<1, &Entry::affinity>},
    {"threads.1.stacksize", kStackSizeText, entry_text<1, &Entry::stack_size>},
    {"threads.2.task.poolsize", kPoolSizeText, entry_text<2, &Entry::task_pool_size>},
    {"threads.2.executors", kExecutorsText, executors_text<2>},
    {"threads.2.priority", kPriorityText, entry_text<2, &Entry::priority>},
    {"threads.2.affinity", kAffinityText, entry_text<2, &Entry::affinity>},
    {"threads.2.stacksize", kStackSizeText, entry_text<2, &Entry::stack_size>},
    {"threads.3.task.poolsize", kPoolSizeText, entry_text<3, &Entry::task_pool_size>},
    {"threads.3.executors", kExecutorsText, executors_text<3>},
    {"threads.3.priority", kPriorityText, entry_text<3, &Entry::priority>},
    {"threads.3.affinity", kAffinityText, entry_text<3, &Entry::affinity>},
    {"threads.3.stacksize", kStackSizeText, entry_text<3, &Entry::stack_size>},
};

// Declared ahead of its definition because the handler template below takes it as an argument,
// while its body needs bound_context.
const void* param_owner(TARN_ENV* env, void* context);
using ThreadsParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The handlers in this table that use their context cast it to ThreadsState, which works because
// threads_module_entry sets the state as the module context before it records the table.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_THREADS_GET_THREAD_COUNT, threads_get_thread_count>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_THREADS_GET_EXECUTORS, threads_get_executors>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_THREADS_GET_THREAD_INFO, threads_get_thread_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_THREADS_CONTEXT_CREATE_INTERNAL, threads_context_create_internal>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_GET_PLATFORM_KIND, threads_get_platform_kind>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_BIND_CONTEXT, threads_bind_context>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_CONTEXT_CREATE, threads_context_create>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_CONTEXT_INITIALIZE, threads_context_initialize>(
        TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_CONTEXT_DESTROY, threads_context_destroy>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_PROCESS_TASKS, threads_process_tasks>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_THREADS_STOP_THREAD, threads_stop_thread>(TARN_ENV_KIND_ALL),
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, threads_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_PARAM_ENUM_NAMES, ThreadsParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, ThreadsParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, ThreadsParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, ThreadsParams::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_CREATOR_ON_INI_PARSED, threads_on_ini_parsed>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, threads_on_teardown>(TARN_ENV_KIND_ROOT, 100),
};

// The thread keys of the INI files, per thread index.
constexpr const char* kThreadKeys[TARN_THREADS_MAX][5] = {
    {"threads.0.task.poolsize", "threads.0.executors", "threads.0.priority", "threads.0.affinity",
     "threads.0.stacksize"},
    {"threads.1.task.poolsize", "threads.1.executors", "threads.1.priority", "threads.1.affinity",
     "threads.1.stacksize"},
    {"threads.2.task.poolsize", "threads.2.executors", "threads.2.priority", "threads.2.affinity",
     "threads.2.stacksize"},
    {"threads.3.task.poolsize", "threads.3.executors", "threads.3.priority", "threads.3.affinity",
     "threads.3.stacksize"},
};

// The stop task runs at priority 0, behind every queued task.
const TARN_TASK_DESC kStopDesc = {TARN_EXECUTOR_ANY, 0, 0, SVC_THREADS_STOP_THREAD.id};

constexpr std::uint8_t kBoundDestroyPriority = 160;

// The module's state, one per root environment: threads_module_entry allocates it,
// threads_on_ini_parsed fills the settings and the kind, the contexts copy from it, and
// threads_on_teardown frees it. The settings are layered: defaults complete the library block, and
// the library block completes the blocks of the contexts.
struct ThreadsState {
    TARN_ENV* root;
    // Follows from the completed library thread count: 0 gives TARN_PLATFORM_POLLED, other counts
    // give TARN_PLATFORM_THREADS. context_make refuses a context of the other kind, so the two do
    // not mix under one root.
    std::uint32_t kind;
    TARN_THREAD_SETTINGS defaults;
    // The parsed copy of g_library_block, completed from the defaults. Its base priority is
    // already added to the thread priorities, so a context that takes its threads from here gets
    // it included.
    TARN_THREAD_SETTINGS library;
    // Head of a singly linked list, newest first, joined through TARN_MASTER_CONTEXT::next.
    // context_make links a context in and context_destroy takes it out.
    TARN_MASTER_CONTEXT* contexts;
};

// The storage the library INI load is attached to, so its address must stay valid for the whole
// load. threads_on_ini_parsed works on a copy, so the values here stay as loaded, with -1 or 0
// where nothing was configured.
TARN_THREAD_SETTINGS g_library_block{};

// The fields a thread's settings and the platform's default layout share, either way round.
template <typename From, typename To> void copy_thread_entry(const From& from, To& to)
{
    // The two sides are different types and the copy length is taken from the target, so unequal
    // text buffers would make the copy read past the source.
    static_assert(sizeof(to.executors) == sizeof(from.executors));
    to.task_pool_size = from.task_pool_size;
    std::memcpy(to.executors, from.executors, sizeof(to.executors));
    to.executor_mask = from.executor_mask;
    to.priority = from.priority;
    to.affinity = from.affinity;
    to.stack_size = from.stack_size;
}

// Completes a block from another: an unconfigured thread count takes the threads and the count,
// a zero pool size or base priority takes the other's.
void settings_complete(TARN_THREAD_SETTINGS* block, const TARN_THREAD_SETTINGS& from)
{
    // The threads are taken as a whole or not at all. With a count of -1 the entire array is
    // replaced, including entries the INI set; with an explicit count, 0 included, the block keeps
    // its own entries even where one has a zero pool size.
    if (block->thread_count == -1) {
        std::memcpy(block->threads, from.threads, sizeof(block->threads));
        block->thread_count = from.thread_count;
    }
    if (block->base_task_pool_size == 0) {
        block->base_task_pool_size = from.base_task_pool_size;
    }
    // Zero stands for "not set" here, so a block cannot use 0 to override a nonzero base priority
    // of the other block.
    if (block->base_task_priority == 0) {
        block->base_task_priority = from.base_task_priority;
    }
}

// Shifts the priority of all entries, including those past the thread count. The sum is made in
// signed arithmetic so that a negative offset works: 2 with -1 gives 1. It adds in place, so a
// second call adds a second time.
void settings_add_priority(TARN_THREAD_SETTINGS* block, std::int32_t priority)
{
    for (TARN_THREAD_ENTRY_SETTINGS& entry : block->threads) {
        entry.priority =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.priority) + priority);
    }
}

// Attaches the thread keys of a block to the running INI load of env; the library's block also
// has "task.poolsize". The first failing attach is returned.
TARN_RESULT settings_attach(TARN_ENV* env, TARN_THREAD_SETTINGS* block, bool library)
{
    // Only the address of the storage is handed over and the values are read after the load, so
    // the block must neither move nor be freed in between. The size 4 in the integer attaches is
    // that of the 32-bit fields.
    const auto attach = [env](const char* key, TARN_INI_TYPE type, void* storage,
                              std::uint32_t size) {
        return service_call(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr), key,
                            type, storage, size);
    };
    TARN_RESULT result = TARN_S_OK;
    // A master's section has no such key: its context gets the library's base pool size in
    // context_make, and threads_on_read_parameters carries it over when it resets the block.
    if (library) {
        result = attach("task.poolsize", TARN_INI_TYPE_INT32, &block->base_task_pool_size, 4);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("threads.verbose", TARN_INI_TYPE_INT32, &block->verbose, 4);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("threads.count", TARN_INI_TYPE_INT32, &block->thread_count, 4);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("BaseTaskPriority", TARN_INI_TYPE_INT32, &block->base_task_priority, 4);
    }
    for (std::uint32_t i = 0; i < TARN_THREADS_MAX && TARN_SUCCEEDED(result); ++i) {
        TARN_THREAD_ENTRY_SETTINGS& entry = block->threads[i];
        result = attach(kThreadKeys[i][0], TARN_INI_TYPE_INT32, &entry.task_pool_size, 4);
        if (TARN_SUCCEEDED(result)) {
            // The executors arrive as text and are not usable yet; threads_parse_executors turns
            // them into executor_mask once the load is over.
            result = attach(kThreadKeys[i][1], TARN_INI_TYPE_STRING, entry.executors,
                            TARN_THREAD_LAYOUT_EXECUTORS_TEXT);
        }
        if (TARN_SUCCEEDED(result)) {
            result = attach(kThreadKeys[i][2], TARN_INI_TYPE_INT32, &entry.priority, 4);
        }
        if (TARN_SUCCEEDED(result)) {
            result = attach(kThreadKeys[i][3], TARN_INI_TYPE_INT32, &entry.affinity, 4);
        }
        if (TARN_SUCCEEDED(result)) {
            result = attach(kThreadKeys[i][4], TARN_INI_TYPE_INT32, &entry.stack_size, 4);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Executor threads

// The pause between takes of an executor thread whose take failed.
constexpr std::uint32_t kTakeRetryPauseMs = 10;

// Body of an executor thread. It takes one node after another from its own queue and runs it until
// the stop node comes up: that task calls threads_stop_thread on this same thread, which sets
// record->stop, and the loop ends at its next test. Since the flag changes from within a task,
// work queued ahead of the stop node is done first.
void executor_loop(void* argument)
{
    auto* record = static_cast<TARN_EXECUTOR_THREAD*>(argument);
    taskqueue_bind_thread_cache(record->queue);
    // While the thread sleeps in its wait, a task posted to it that allows so may run on the
    // posting application thread instead of waking this one (tasks.cpp).
    TARN_BLOCKING_QUEUE* inbox = taskqueue_inbox(record->queue);
    // True only if the inbox has watches and the enter call succeeded. The leave call at the end
    // depends on it, so that enter and leave stay paired.
    const bool entered =
        TarnBlockingQueueHasWatches(inbox) && TarnBlockingQueueConsumerEnter(inbox) == TARN_S_OK;
    // A take without a time limit fails only when the queue's wait itself failed. Ending the
    // thread then would leave every task of its executors unrun and whoever waits for them
    // waiting: the failure goes to the log once and the take is tried again after a pause. The
    // stop node is still found, as a take looks at the queue before it waits.
    bool failing = false;
    while (record->stop == 0) {
        TARN_TASK_NODE* node = nullptr;
        TARN_RESULT result =
            service_call(record->env, SVC_TASKQUEUE_TAKE_NEXT, record->queue, &node, 0xFFFFFFFFu);
        if (TARN_FAILED(result)) {
            // The flag limits the log to one line per run of failures; with a pause of 10 ms, a
            // lasting failure would otherwise log up to about 100 lines a second. The pause also
            // keeps the loop from spinning at full speed.
            if (!failing) {
                tarn_log(TARN_LOG_ERROR,
                         "Executor thread %u: taking its next task failed (0x%08X); it tries "
                         "again.",
                         record->index, static_cast<unsigned>(result));
                failing = true;
            }
            TarnSleepMs(kTakeRetryPauseMs);
            continue;
        }
        if (failing) {
            tarn_log(TARN_LOG_ERROR, "Executor thread %u: taking its next task works again.",
                     record->index);
            failing = false;
        }
        result = service_call(record->env, SVC_TASK_RUN_NODE, node);
        if (TARN_FAILED(result)) {
            // A node without a descriptor, or one its queue would not take back: the thread
            // goes on with the next.
            tarn_log(TARN_LOG_ERROR, "Executor thread %u: a task could not be run (0x%08X).",
                     record->index, static_cast<unsigned>(result));
        }
    }
    if (entered) {
        TarnBlockingQueueConsumerLeave(inbox);
    }
    // Takes back the binding made at the start, while the queue still exists: executor_stop
    // destroys it only after the thread has ended.
    taskqueue_bind_thread_cache(nullptr);
}

// Stops the thread after every task queued before the stop node; a thread that does not end in
// time keeps its queue and record, since it may still be using them.
TARN_RESULT executor_stop(TARN_ENV* env, TARN_EXECUTOR_THREAD* record)
{
    // A null thread means executor_create failed before the thread ran. Nothing is posted or
    // waited for then, and the code below releases just the parts that were made.
    if (record->thread != nullptr) {
        const TARN_RESULT posted =
            service_call(env, SVC_TASKQUEUE_POST_REMOTE, record->queue, record->stop_node);
        // Without the stop node in its queue the thread keeps running on this record, so neither
        // the record nor the queue may be freed.
        if (TARN_FAILED(posted)) {
            return posted;
        }
        // The queue owns the node once it is posted. Clearing the pointer keeps the release below
        // from freeing it a second time.
        record->stop_node = nullptr;
        // The stop node waits behind the queued tasks, so this wait covers them too, up to
        // TARN_THREADS_STOP_MS.
        const TARN_RESULT stopped = TarnStopThread(record->thread, TARN_THREADS_STOP_MS);
        record->thread = nullptr;
        if (TARN_FAILED(stopped)) {
            return stopped;
        }
    }
    // Only a node that was never posted is left here. It came from this queue, so it goes back
    // before the queue is destroyed.
    if (record->stop_node != nullptr) {
        service_call(env, SVC_TASKQUEUE_FREE_REMOTE, record->queue, record->stop_node);
    }
    if (record->queue != nullptr) {
        service_call(env, SVC_TASKQUEUE_DESTROY, record->queue);
    }
    // The record was allocated from the context's environment, and both callers pass that one as
    // env.
    env_free(env, record);
    return TARN_S_OK;
}

// Builds one executor thread in the order record, queue, stop node, thread, and puts it in the
// context's slot only when all of them exist. On a failure, executor_stop releases what was made
// so far and the slot stays null.
TARN_RESULT executor_create(TARN_ENV* env, TARN_MASTER_CONTEXT* context, std::uint32_t index)
{
    const TARN_THREAD_SETTINGS& settings = context->settings;
    const TARN_THREAD_ENTRY_SETTINGS& entry = settings.threads[index];
    std::uint32_t pool = entry.task_pool_size;
    // Without a pool size of its own, a thread gets the base size once for each class it serves: a
    // mask with two bits set and a base of 4096 gives 8192.
    if (pool == 0) {
        pool = settings.base_task_pool_size *
               static_cast<std::uint32_t>(std::popcount(entry.executor_mask & TARN_EXECUTOR_ALL));
    }
    auto* record = static_cast<TARN_EXECUTOR_THREAD*>(
        env_alloc_zeroed(context->env, sizeof(TARN_EXECUTOR_THREAD)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The thread calls its services through the environment that started the context, while the
    // record's memory comes from context->env; the two need not be the same.
    record->env = env;
    record->mask = entry.executor_mask;
    record->index = index;
    record->pool_size = pool;
    TARN_RESULT result = service_call(env, SVC_TASKQUEUE_CREATE, pool,
                                      TARN_TASKQUEUE_PRIVATE_CACHE | 1u, &record->queue);
    if (TARN_SUCCEEDED(result)) {
        // A quarter of the pool, but at most 32: a pool of 64 gives 16, and a pool of 4096 would
        // give 1024 and is held to 32. The result is not checked, so a failure here does not stop
        // the creation.
        service_call(env, SVC_TASKQUEUE_SET_CACHE_SIZE, record->queue,
                     pool / 4 < 32 ? pool / 4 : 32u);
        // The thread is its queue's one consumer: it waits for its tasks, its operating-system
        // timers and the descriptors watched on its behalf (received frames) in one wait. Without
        // epoll the queue stays a plain blocking queue, and the timer thread serves its timers.
        TarnBlockingQueueEnableWatches(taskqueue_inbox(record->queue));
        // The stop node is taken now so that stopping the thread later needs no allocation, even
        // with the pool used up. The record's address travels as the task argument, and
        // threads_stop_thread casts it back.
        result = service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, record->queue, &kStopDesc,
                              reinterpret_cast<std::uintptr_t>(record), &record->stop_node);
    }
    if (TARN_SUCCEEDED(result)) {
        char name[16];
        threads_name_for_mask(record->mask, name, sizeof(name));
        // The new thread may enter executor_loop before this call returns, so the queue, the
        // environment and the index the loop reads are set in the record beforehand.
        result = TarnCreateThread(name, entry.stack_size, static_cast<std::int32_t>(entry.priority),
                                  entry.affinity, executor_loop, record, &record->thread);
    }
    if (TARN_FAILED(result)) {
        if (settings.verbose != 0) {
            tarn_log(TARN_LOG_INFO, "Thread %u create error.", index);
        }
        // With the thread null, executor_stop skips posting and waiting, which would need a
        // running thread and a finished queue.
        record->thread = nullptr;
        executor_stop(context->env, record);
        return result;
    }
    if (settings.verbose != 0) {
        tarn_log(TARN_LOG_INFO, "Created thread %u, affinity %u, priority %u.", index,
                 entry.affinity, entry.priority);
    }
    // Filling the slot is what makes the thread visible to threads_get_thread_info and to
    // context_stop_threads.
    context->threads[index] = record;
    return TARN_S_OK;
}

// Stops the threads one after another in index order, each wait ending before the next stop is
// posted, so slow threads add up their waiting times. The flag only selects the wording of the log
// line: context_destroy passes true, and context_start passes false when it undoes a partial
// start.
void context_stop_threads(TARN_MASTER_CONTEXT* context, bool on_destroy)
{
    for (std::uint32_t i = 0; i < TARN_THREADS_MAX; ++i) {
        if (context->threads[i] != nullptr) {
            if (executor_stop(context->env, context->threads[i]) == TARN_S_OK &&
                context->settings.verbose != 0) {
                if (on_destroy) {
                    tarn_log(TARN_LOG_INFO, "Stopped thread %u on env destroy.", i);
                } else {
                    tarn_log(TARN_LOG_INFO, "Stopped thread %u on env initialize.", i);
                }
            }
            // The slot is cleared even if the stop failed. Such a record stays allocated for the
            // thread that may still use it, but the context no longer refers to it.
            context->threads[i] = nullptr;
        }
    }
}

// Brings a context with completed settings to life. The polled kind gets a single queue that the
// application empties through threads_process_tasks; the threaded kind gets one executor thread
// per configured entry. The context counts as initialised only after full success, and a second
// start is refused.
TARN_RESULT context_start(TARN_ENV* env, TARN_MASTER_CONTEXT* context, std::uint32_t kind)
{
    if (context->initialised != 0) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    // Checked here as well because a context made by threads_context_create reaches this point
    // without going through threads_parse_executors.
    TARN_RESULT result = threads_validate(&context->settings);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (kind == TARN_PLATFORM_POLLED) {
        result = service_call(env, SVC_TASKQUEUE_CREATE, context->settings.base_task_pool_size,
                              TARN_TASKQUEUE_PRIVATE_CACHE | 1u, &context->queue);
        if (TARN_FAILED(result)) {
            return result;
        }
    } else {
        for (std::int32_t i = 0; i < context->settings.thread_count; ++i) {
            result = executor_create(env, context, static_cast<std::uint32_t>(i));
            if (TARN_FAILED(result)) {
                // The threads made before the failing one are already running: if index 2 fails,
                // threads 0 and 1 are stopped here and their slots emptied.
                context_stop_threads(context, false);
                return result;
            }
        }
    }
    context->initialised = 1;
    return TARN_S_OK;
}

// Allocates a context from the root environment, gives it starting settings and links it into the
// state. No queue or thread exists yet; context_start makes them. The internal flag decides later
// whether the context goes away together with its bound environment.
TARN_RESULT context_make(ThreadsState* state, std::uint32_t kind, std::uint8_t internal,
                         TARN_MASTER_CONTEXT** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (kind != TARN_PLATFORM_THREADS && kind != TARN_PLATFORM_POLLED) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The kind was fixed when the library INI was parsed. The error names what was asked for:
    // TARN_E_MULTI_THREAD_INIT for a threaded context in a polled setup, TARN_E_SINGLE_THREAD_INIT
    // for the reverse.
    if (kind != state->kind) {
        return kind == TARN_PLATFORM_THREADS ? TARN_E_MULTI_THREAD_INIT : TARN_E_SINGLE_THREAD_INIT;
    }
    auto* context = static_cast<TARN_MASTER_CONTEXT*>(
        env_alloc_zeroed(state->root, sizeof(TARN_MASTER_CONTEXT)));
    if (context == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    context->owner = state;
    context->env = state->root;
    context->internal = internal;
    threads_settings_defaults(&context->settings, 0);
    context->settings.base_task_pool_size = state->library.base_task_pool_size;
    // A polled context is set to 0, a configured count that settings_complete leaves alone. A
    // threaded one is set to -1, which makes settings_complete copy the library's threads unless a
    // count is set before that.
    context->settings.thread_count = kind == TARN_PLATFORM_POLLED ? 0 : -1;
    context->next = state->contexts;
    state->contexts = context;
    *out = context;
    return TARN_S_OK;
}

// Unlinks the context, stops its threads, and only then frees what they could reach. It does not
// ask whether an environment is still bound; threads_context_destroy makes that check before
// calling.
void context_destroy(TARN_MASTER_CONTEXT* context)
{
    auto* state = static_cast<ThreadsState*>(context->owner);
    // Walking the links rather than the contexts lets the head and a later element be removed by
    // the same assignment.
    for (TARN_MASTER_CONTEXT** link = &state->contexts; *link != nullptr; link = &(*link)->next) {
        if (*link == context) {
            *link = context->next;
            break;
        }
    }
    context_stop_threads(context, true);
    if (context->queue != nullptr) {
        service_call(context->env, SVC_TASKQUEUE_DESTROY, context->queue);
    }
    // Releases only the memory of the bindings. Handlers registered with a binding as their
    // context are not removed here; threads_context_create_internal, for one, removes them before
    // it calls this.
    while (context->bindings != nullptr) {
        TARN_CONTEXT_BINDING* binding = context->bindings;
        context->bindings = binding->next;
        env_free(context->env, binding);
    }
    env_free(context->env, context);
}

// Finds the context an environment runs on by calling the service threads_bind_context implemented
// there. An environment where that call fails yields null, which the thread queries report as
// TARN_E_INVALID_ARGUMENTS.
TARN_MASTER_CONTEXT* bound_context(TARN_ENV* env)
{
    TARN_CONTEXT_BINDING* binding = nullptr;
    if (TARN_FAILED(service_call(env, SVC_THREADS_GET_CONTEXT, &binding)) || binding == nullptr) {
        return nullptr;
    }
    return binding->context;
}

// The WORK environment is a child of the master's, which is bound to the context it runs on.
const void* param_owner(TARN_ENV* env, void*)
{
    const TARN_MASTER_CONTEXT* context =
        env != nullptr && env->parent != nullptr ? bound_context(env->parent) : nullptr;
    return context != nullptr ? &context->settings : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT threads_get_thread_count(TARN_ENV* env, void*, std::uint32_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_MASTER_CONTEXT* context = bound_context(env);
    if (context == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The count is signed and may still be -1 before the settings are complete; both -1 and 0 are
    // reported as 0 threads.
    const std::int32_t threads = context->settings.thread_count;
    *count = threads > 0 ? static_cast<std::uint32_t>(threads) : 0;
    return TARN_S_OK;
}

TARN_RESULT threads_get_executors(TARN_ENV* env, void*, std::uint32_t index,
                                  TARN_EXECUTOR_MASK* mask)
{
    if (mask == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_MASTER_CONTEXT* context = bound_context(env);
    if (context == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Without executor threads the application itself acts as one executor, so only index 0 exists
    // and it serves all classes. The test of the count covers a polled context that has no queue
    // yet.
    if (context->queue != nullptr || context->settings.thread_count == 0) {
        if (index != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        *mask = TARN_EXECUTOR_ALL;
        return TARN_S_OK;
    }
    if (static_cast<std::int32_t>(index) >= context->settings.thread_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *mask = context->settings.threads[index].executor_mask;
    return TARN_S_OK;
}

// Reads the running threads, whereas threads_get_executors reads the settings. Before
// context_start has made the threads or the queue, this fails even for an index that the settings
// contain.
TARN_RESULT threads_get_thread_info(TARN_ENV* env, void*, std::uint32_t index,
                                    TARN_TASK_QUEUE** queue, std::uint32_t* pool_size)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_MASTER_CONTEXT* context = bound_context(env);
    if (context == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (context->queue != nullptr) {
        if (index != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        *queue = context->queue;
        if (pool_size != nullptr) {
            *pool_size = context->settings.base_task_pool_size;
        }
        return TARN_S_OK;
    }
    // The range is tested first because the slot is read in the same condition. A null slot means
    // that index has no thread.
    if (index >= TARN_THREADS_MAX || context->threads[index] == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *queue = context->threads[index]->queue;
    if (pool_size != nullptr) {
        *pool_size = context->threads[index]->pool_size;
    }
    return TARN_S_OK;
}

// Makes the context for a master of its own and ties it to that master's environment. Nothing
// starts here: the hooks on the master's events load its thread keys and then start the threads.
// The context is marked internal, so threads_on_bound_env_destroyed destroys it along with the
// environment.
TARN_RESULT threads_context_create_internal(TARN_ENV* env, void* context, TARN_ENV* master_env,
                                            TARN_MASTER_CONTEXT** out)
{
    auto* state = static_cast<ThreadsState*>(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr || master_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_MASTER_CONTEXT* created = nullptr;
    // In a polled setup this fails with TARN_E_MULTI_THREAD_INIT, as it asks for the threaded
    // kind.
    TARN_RESULT result = context_make(state, TARN_PLATFORM_THREADS, 1, &created);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = threads_bind_context(env, context, created, master_env);
    // A master without its own INI section keeps the built-in defaults.
    std::uint8_t has_section = 0;
    env_service_is_declared(master_env, SVC_MASTER_EVT_READ_PARAMETERS.id, &has_section);
    if (TARN_SUCCEEDED(result) && has_section != 0) {
        result = env_register_handler(master_env, SVC_MASTER_EVT_READ_PARAMETERS,
                                      threads_on_read_parameters, created, TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(master_env, SVC_MASTER_EVT_PARAMETERS_READ,
                                      threads_on_parameters_read, created, TARN_PRIORITY_NORMAL);
    }
    // Undoes the whole set whichever step failed. The handlers go first because they carry the
    // context or a binding as their argument and would otherwise point at freed memory. If the
    // binding itself failed, the list is empty and the loop does nothing.
    if (TARN_FAILED(result)) {
        env_unregister_handler(master_env, SVC_MASTER_EVT_READ_PARAMETERS,
                               threads_on_read_parameters, created);
        env_unregister_handler(master_env, SVC_MASTER_EVT_PARAMETERS_READ,
                               threads_on_parameters_read, created);
        for (TARN_CONTEXT_BINDING* binding = created->bindings; binding != nullptr;
             binding = binding->next) {
            env_unregister_handler(binding->env, SVC_MASTER_EVT_ENV_DESTROYED,
                                   threads_on_bound_env_destroyed, binding);
            env_undeclare_service(binding->env, SVC_THREADS_GET_CONTEXT.id);
        }
        context_destroy(created);
        return result;
    }
    *out = created;
    return TARN_S_OK;
}

// The binding is the context this handler was registered with, one registration per bound
// environment, so the answer needs no search.
TARN_RESULT threads_get_context(TARN_ENV*, void* context, TARN_CONTEXT_BINDING** binding)
{
    if (binding == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *binding = static_cast<TARN_CONTEXT_BINDING*>(context);
    return TARN_S_OK;
}

TARN_RESULT threads_get_platform_kind(TARN_ENV*, void* context, std::uint32_t* kind)
{
    if (kind == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto* state = static_cast<const ThreadsState*>(context);
    *kind = state != nullptr ? state->kind : TARN_PLATFORM_THREADS;
    return TARN_S_OK;
}

// Records that an environment runs on a context. One context can have several bindings, each with
// its own destruction hook and its own SVC_THREADS_GET_CONTEXT. The binding is allocated from the
// context's environment, not from the target's, and has to be freed there.
TARN_RESULT threads_bind_context(TARN_ENV*, void*, TARN_MASTER_CONTEXT* master_context,
                                 TARN_ENV* target)
{
    if (master_context == nullptr || target == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* binding = static_cast<TARN_CONTEXT_BINDING*>(
        env_alloc_zeroed(master_context->env, sizeof(TARN_CONTEXT_BINDING)));
    if (binding == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    binding->context = master_context;
    binding->env = target;
    TARN_RESULT result =
        env_register_handler(target, SVC_MASTER_EVT_ENV_DESTROYED, threads_on_bound_env_destroyed,
                             binding, kBoundDestroyPriority);
    if (TARN_SUCCEEDED(result)) {
        // The destruction hook is already in place at this point, so a failure here has to take it
        // back before the binding is freed below.
        result = env_implement(target, SVC_THREADS_GET_CONTEXT, threads_get_context, binding);
        if (TARN_FAILED(result)) {
            env_unregister_handler(target, SVC_MASTER_EVT_ENV_DESTROYED,
                                   threads_on_bound_env_destroyed, binding);
        }
    }
    if (TARN_FAILED(result)) {
        env_free(master_context->env, binding);
        return result;
    }
    // Linked only after both registrations succeeded, so the list holds complete bindings and the
    // clean-up code can undo both for each element.
    binding->next = master_context->bindings;
    master_context->bindings = binding;
    return TARN_S_OK;
}

// Runs as the stop task on the executor thread it stops; the argument is the record that
// executor_create passed when it allocated the stop node.
TARN_RESULT threads_stop_thread(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    reinterpret_cast<TARN_EXECUTOR_THREAD*>(argument)->stop = 1;
    return TARN_S_OK;
}

// Contexts made here are not internal: they outlive the environments bound to them and last until
// threads_context_destroy or the teardown.
TARN_RESULT threads_context_create(TARN_ENV*, void* context, std::uint32_t kind,
                                   TARN_MASTER_CONTEXT** out)
{
    auto* state = static_cast<ThreadsState*>(context);
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return context_make(state, kind, 0, out);
}

TARN_RESULT threads_context_initialize(TARN_ENV* env, void* context,
                                       TARN_MASTER_CONTEXT* master_context)
{
    auto* state = static_cast<ThreadsState*>(context);
    if (state == nullptr || master_context == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A customised block is used as it stands, so nothing from the library INI fills its gaps;
    // context_start then validates it like the others.
    if (master_context->settings.customised == 0) {
        settings_complete(&master_context->settings, state->library);
    }
    return context_start(env, master_context, state->kind);
}

TARN_RESULT threads_context_destroy(TARN_ENV*, void*, TARN_MASTER_CONTEXT* master_context)
{
    if (master_context == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A bound environment still answers SVC_THREADS_GET_CONTEXT with this context, so it must not
    // be freed until its environments are gone.
    if (master_context->bindings != nullptr) {
        return TARN_E_BUSY;
    }
    context_destroy(master_context);
    return TARN_S_OK;
}

// Runs queued tasks on the calling thread of a polled setup. Each round first polls the sync queue
// if one was given, then checks the task limit and the deadline, then takes and runs one task
// whose class is in the mask. The result tells which of these ended the loop, and run receives the
// number of tasks run.
TARN_RESULT threads_process_tasks(TARN_ENV* env, void* context, TARN_MASTER_CONTEXT* master_context,
                                  TARN_EXECUTOR_MASK mask, std::uint32_t maximum,
                                  std::uint64_t timeout_ns, std::uint32_t* run,
                                  TARN_SYNC_QUEUE* queue, std::uintptr_t* word)
{
    const auto* state = static_cast<const ThreadsState*>(context);
    if (state == nullptr || state->kind != TARN_PLATFORM_POLLED) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (master_context == nullptr || master_context->initialised == 0) {
        return TARN_E_BAD_CONTEXT;
    }
    if ((mask & ~TARN_EXECUTOR_ALL) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The word is where the polled sync queue delivers its result, so it is required only together
    // with a queue.
    if (queue != nullptr && word == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A timeout with all bits set means no limit; the clock is then not read at all.
    const bool limited = timeout_ns != ~std::uint64_t{0};
    const std::uint64_t deadline =
        limited ? TarnTimerGetRawTicks() + TarnTimerNsToTicks(timeout_ns) : 0;
    // Starting at 0 keeps the first deadline test from ending the loop, so a timeout of 0 still
    // lets one task run. After that task the clock is read, and the next round ends with
    // TARN_E_CALL_TIMEOUT once the deadline has passed.
    std::uint64_t now = 0;
    std::uint32_t left = maximum;
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        if (queue != nullptr) {
            // A wait of 0 only looks. TARN_E_CALL_TIMEOUT means nothing has arrived yet; any other
            // result, success or failure, ends the loop and is returned. Since the look comes
            // before the limit test, an entry produced by the last permitted task is still picked
            // up.
            result = service_call(env, SVC_SYNCQUEUE_WAIT_HANDLE, queue, 0, word);
            if (result != TARN_E_CALL_TIMEOUT) {
                break;
            }
        }
        // The result is left from the step before: TARN_E_CALL_TIMEOUT with a sync queue, the last
        // task's result without one, and TARN_S_OK if the maximum was 0 from the start.
        if (left == 0) {
            break;
        }
        if (limited && now > deadline) {
            result = TARN_E_CALL_TIMEOUT;
            break;
        }
        TARN_TASK_NODE* node = nullptr;
        if (TARN_FAILED(service_call(env, SVC_TASKQUEUE_TAKE_MATCHING, master_context->queue, &node,
                                     mask))) {
            // Any failed take counts as having no matching task left, and the caller gets this
            // status instead of the take's own.
            result = TARN_S_NO_MORE_ITEMS;
            break;
        }
        result = service_call(env, SVC_TASK_RUN_NODE, node);
        // Counted before the result is looked at, so a failing task is included: with a maximum of
        // 10 and the third task failing, left is 7 and run receives 3.
        --left;
        if (TARN_FAILED(result)) {
            break;
        }
        if (limited) {
            now = TarnTimerGetRawTicks();
        }
    }
    if (run != nullptr) {
        *run = maximum - left;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT threads_on_ini_attach(TARN_ENV* env, void*)
{
    return settings_attach(env, &g_library_block, true);
}

// One-shot: the master's own INI section is loaded; its thread keys start from the built-in
// defaults.
TARN_RESULT threads_on_read_parameters(TARN_ENV* env, void* context)
{
    auto* master_context = static_cast<TARN_MASTER_CONTEXT*>(context);
    env_unregister_handler(env, SVC_MASTER_EVT_READ_PARAMETERS, threads_on_read_parameters,
                           context);
    // The reset below overwrites the base pool size, and a master's section has no key for it, so
    // the library's value is saved and put back.
    const std::uint32_t base = master_context->settings.base_task_pool_size;
    threads_settings_defaults(&master_context->settings, 0);
    master_context->settings.base_task_pool_size = base;
    return settings_attach(env, &master_context->settings, false);
}

TARN_RESULT threads_on_ini_parsed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<ThreadsState*>(context);
    if (state == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    // The base task pool size grows with the library's "MemoryPoolSize", for every context: the
    // internal ones of the masters that TarnCreateMaster makes as much as the applications' own.
    threads_settings_defaults(&state->defaults, TarnGetINIParamsEx()->memory_pool_size);
    state->defaults.base_task_pool_size = g_library_block.base_task_pool_size != 0
                                              ? g_library_block.base_task_pool_size
                                              : state->defaults.base_task_pool_size;
    // The defaults pass through the layout type and back: threads_default_layout fills in the
    // built-in threads for the base pool size, and copy_thread_entry carries the entries both
    // ways. The base pool size has to be settled first because it is an input.
    TarnThreadLayout layout{};
    layout.thread_count = state->defaults.thread_count;
    for (std::uint32_t i = 0; i < TARN_THREADS_MAX; ++i) {
        copy_thread_entry(state->defaults.threads[i], layout.threads[i]);
    }
    threads_default_layout(&layout, state->defaults.base_task_pool_size);
    state->defaults.thread_count = layout.thread_count;
    state->defaults.base_task_priority = static_cast<std::int32_t>(layout.base_task_priority);
    for (std::uint32_t i = 0; i < TARN_THREADS_MAX; ++i) {
        copy_thread_entry(layout.threads[i], state->defaults.threads[i]);
    }
    state->library = g_library_block;
    char why[320];
    // Parsing comes before completion, so it sees only what the INI configured. With a count of -1
    // it does nothing, and the default threads, masks included, are taken below.
    const TARN_RESULT result = threads_parse_executors(&state->library, why, sizeof(why));
    if (TARN_FAILED(result)) {
        ini_log_refused(env, nullptr, "%s", why);
        return result;
    }
    // The order matters: the count is completed first, the kind is derived from the final count,
    // and the base priority is added last so that it also reaches threads taken from the defaults.
    // A base priority of 1 turns a thread priority of 2 into 3.
    settings_complete(&state->library, state->defaults);
    state->kind = state->library.thread_count == 0 ? TARN_PLATFORM_POLLED : TARN_PLATFORM_THREADS;
    if (state->library.base_task_priority != 0) {
        settings_add_priority(&state->library, state->library.base_task_priority);
    }
    return TARN_S_OK;
}

TARN_RESULT threads_on_teardown(TARN_ENV*, void* context)
{
    auto* state = static_cast<ThreadsState*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // context_destroy unlinks the context it is given, so the head moves on with each round until
    // the list is empty. It finds the list through the state, which is why the state is freed
    // afterwards.
    while (state->contexts != nullptr) {
        context_destroy(state->contexts);
    }
    env_free(state->root, state);
    return TARN_S_OK;
}

// One-shot: the master's thread settings are complete; its executor threads start.
TARN_RESULT threads_on_parameters_read(TARN_ENV* env, void* context)
{
    auto* master_context = static_cast<TARN_MASTER_CONTEXT*>(context);
    auto* state = static_cast<ThreadsState*>(master_context->owner);
    env_unregister_handler(env, SVC_MASTER_EVT_PARAMETERS_READ, threads_on_parameters_read,
                           context);
    char why[320];
    // A refused setting ends the start here, before any thread of this master exists; the log line
    // names the master.
    TARN_RESULT result = threads_parse_executors(&master_context->settings, why, sizeof(why));
    if (TARN_FAILED(result)) {
        ini_log_refused(env, master_name_for_log(env).text, "%s", why);
        return result;
    }
    // Read before the completion, which replaces a 0 with the library's base priority; afterwards
    // it could not be told whether the master set one itself.
    const std::int32_t own_priority = master_context->settings.base_task_priority;
    settings_complete(&master_context->settings, state->library);
    if (own_priority != 0 && own_priority != state->library.base_task_priority) {
        settings_add_priority(&master_context->settings, own_priority);
    }
    return context_start(env, master_context, state->kind);
}

// Runs when a bound environment is destroyed and takes back all that was registered there with the
// binding or the context as argument. The two parameter hooks may still be present if the master
// goes away before its parameters were read. The context pointer is read first because the binding
// is freed on the way.
TARN_RESULT threads_on_bound_env_destroyed(TARN_ENV* env, void* context)
{
    auto* binding = static_cast<TARN_CONTEXT_BINDING*>(context);
    TARN_MASTER_CONTEXT* master_context = binding->context;
    env_unregister_handler(env, SVC_MASTER_EVT_ENV_DESTROYED, threads_on_bound_env_destroyed,
                           binding);
    env_unregister_handler(env, SVC_MASTER_EVT_READ_PARAMETERS, threads_on_read_parameters,
                           master_context);
    env_unregister_handler(env, SVC_MASTER_EVT_PARAMETERS_READ, threads_on_parameters_read,
                           master_context);
    env_undeclare_service(env, SVC_THREADS_GET_CONTEXT.id);
    for (TARN_CONTEXT_BINDING** link = &master_context->bindings; *link != nullptr;
         link = &(*link)->next) {
        if (*link == binding) {
            *link = binding->next;
            break;
        }
    }
    env_free(master_context->env, binding);
    // An internal context exists for its master alone and goes with it. An application's own
    // context stays, so that it can be bound again or destroyed by its owner.
    if (master_context->internal != 0) {
        context_destroy(master_context);
    }
    return TARN_S_OK;
}

} // namespace

void threads_settings_defaults(TARN_THREAD_SETTINGS* block, std::uint64_t memory_pool_size)
{
    // The executor masks start at 0, so a thread that is configured by count but names no
    // executors is refused by threads_validate.
    std::memset(block, 0, sizeof(TARN_THREAD_SETTINGS));
    for (TARN_THREAD_ENTRY_SETTINGS& entry : block->threads) {
        entry.task_pool_size = 4096;
        entry.priority = 2;
        entry.stack_size = 4096;
    }
    // Marks the count as not configured, which is what settings_complete and
    // threads_parse_executors test for.
    block->thread_count = -1;
    constexpr std::uint64_t mib = 1024 * 1024;
    // The limits belong to the larger step: below 64 MiB gives 4096, exactly 64 MiB gives 8192,
    // and exactly 256 MiB gives 16384. A size of 0 gives 4096.
    block->base_task_pool_size = memory_pool_size < 64 * mib    ? 4096
                                 : memory_pool_size < 256 * mib ? 8192
                                                                : 16384;
}

namespace {

constexpr char kCountAllowed[] =
    "the allowed values are -1 (the built-in layout), 0 (no threads: the application runs the "
    "tasks) and 1 to 4";

// Writes the reason and returns the one error code, so a check can refuse in a single statement.
// Without a buffer only the code is returned. The format attribute lets the compiler check the
// arguments against the text.
__attribute__((format(printf, 3, 4))) TARN_RESULT refuse(char* why, std::size_t size,
                                                         const char* format, ...)
{
    if (why != nullptr && size != 0) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(why, size, format, arguments);
        va_end(arguments);
    }
    return TARN_E_BAD_INI_CONTENT;
}

} // namespace

// Enforces that each class is served by exactly one thread. Counts of 0 and below pass, as they
// name no threads to check, and entries past the count are not looked at.
TARN_RESULT threads_validate(const TARN_THREAD_SETTINGS* block, char* why, std::size_t why_size)
{
    if (block->thread_count <= 0) {
        return TARN_S_OK;
    }
    if (block->thread_count > static_cast<std::int32_t>(TARN_THREADS_MAX)) {
        return refuse(why, why_size, "threads.count=%d is refused: %s", block->thread_count,
                      kCountAllowed);
    }
    // Collects the classes seen so far. With thread 0 on "rt,work" and thread 1 on "work,sync",
    // the second mask overlaps in work, so threads.1.executors is refused and the message names
    // "work".
    std::uint32_t served = 0;
    for (std::int32_t i = 0; i < block->thread_count; ++i) {
        const std::uint32_t mask = block->threads[i].executor_mask;
        if (mask == 0) {
            return refuse(why, why_size,
                          "threads.%d.executors is refused: it names none of rt, work, sync and "
                          "sys, and each of the threads.count=%d threads serves one or more",
                          i, block->thread_count);
        }
        if ((mask & served) != 0) {
            char twice[32];
            class_words(mask & served, twice, sizeof(twice));
            return refuse(why, why_size,
                          "threads.%d.executors is refused: it names %s, which an earlier thread "
                          "serves already, and each class is served by one thread only",
                          i, twice);
        }
        served |= mask;
    }
    // A class without a thread would leave its tasks with no executor to run them, so the message
    // lists the classes still missing.
    if (served != TARN_EXECUTOR_ALL) {
        char missing[32];
        class_words(TARN_EXECUTOR_ALL & ~served, missing, sizeof(missing));
        return refuse(why, why_size,
                      "the threads.count=%d threads are refused: no threads.<n>.executors names "
                      "%s, and together they serve rt, work, sync and sys",
                      block->thread_count, missing);
    }
    return TARN_S_OK;
}

// Turns the executors text of each configured thread into its mask and then validates the block.
// It splits the text in place, so afterwards the text reads as its first word only; a block is
// therefore to be parsed once, and later readers use the mask.
TARN_RESULT threads_parse_executors(TARN_THREAD_SETTINGS* block, char* why, std::size_t why_size)
{
    if (block->thread_count == -1) {
        return TARN_S_OK;
    }
    if (block->thread_count < 0 ||
        block->thread_count > static_cast<std::int32_t>(TARN_THREADS_MAX)) {
        return refuse(why, why_size, "threads.count=%d is refused: %s", block->thread_count,
                      kCountAllowed);
    }
    static constexpr struct {
        const char* word;
        std::uint32_t mask;
    } kWords[] = {{"rt", TARN_EXECUTOR_RT},
                  {"work", TARN_EXECUTOR_WORK},
                  {"sync", TARN_EXECUTOR_SYNQ},
                  {"sys", TARN_EXECUTOR_SYS}};
    for (std::int32_t i = 0; i < block->thread_count; ++i) {
        char* text = block->threads[i].executors;
        // The text was filled from outside and may use the whole buffer; the forced terminator
        // keeps strlen inside it.
        text[TARN_THREAD_LAYOUT_EXECUTORS_TEXT - 1] = '\0';
        const std::size_t length = std::strlen(text);
        // An empty text keeps the mask the entry already has.
        if (length == 0) {
            continue;
        }
        for (std::size_t c = 0; c < length; ++c) {
            if (text[c] == ',' || text[c] == ' ') {
                text[c] = '\0';
            }
        }
        std::uint32_t mask = 0;
        // Steps through the pieces by the original length, since strlen now stops at the first
        // separator. "rt, work" has length 8: "rt" moves c to 3, the empty piece between comma and
        // space moves it to 4, and "work" moves it to 9, which ends the loop.
        for (std::size_t c = 0; c < length;) {
            const char* word = text + c;
            const std::size_t word_length = std::strlen(word);
            for (const auto& known : kWords) {
                // The comparison is exact and case-sensitive. A word not in the table is skipped
                // without an error of its own.
                if (word_length > 0 && std::strcmp(word, known.word) == 0) {
                    mask |= known.mask;
                }
            }
            c += word_length + 1;
        }
        // A text with only unknown words leaves the previous mask. If that is 0, threads_validate
        // refuses the thread as naming none of the classes.
        if (mask != 0) {
            block->threads[i].executor_mask = mask;
        }
    }
    return threads_validate(block, why, why_size);
}

void threads_name_for_mask(TARN_EXECUTOR_MASK mask, char* name, std::uint32_t size)
{
    // The rest of the array is zero, so the text stays terminated: at most four letters follow the
    // prefix, giving "E_RWSO". A mask with rt and sys gives "E_RO", as 'S' stands for sync.
    char text[8] = {'E', '_'};
    std::size_t at = 2;
    static constexpr struct {
        std::uint32_t mask;
        char letter;
    } kLetters[] = {{TARN_EXECUTOR_RT, 'R'},
                    {TARN_EXECUTOR_WORK, 'W'},
                    {TARN_EXECUTOR_SYNQ, 'S'},
                    {TARN_EXECUTOR_SYS, 'O'}};
    for (const auto& letter : kLetters) {
        if ((mask & letter.mask) != 0) {
            text[at++] = letter.letter;
        }
    }
    std::snprintf(name, size, "%s", text);
}

// Hands out the block as loaded, without the defaults. Changes made after threads_on_ini_parsed
// has copied it do not reach the library settings in use.
TARN_THREAD_SETTINGS* threads_library_block()
{
    return &g_library_block;
}

TARN_RESULT threads_module_entry(TARN_ENV* env, void*)
{
    threads_settings_defaults(&g_library_block, 0);
    // Zero marks the key "task.poolsize" as not set, so threads_on_ini_parsed can tell a
    // configured size from the one derived from the memory pool size.
    g_library_block.base_task_pool_size = 0;
    auto* state = static_cast<ThreadsState*>(env_alloc_zeroed(env, sizeof(ThreadsState)));
    if (state == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    state->root = env;
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_THREADS, state);
    // Nothing else refers to the state until it is the module context, so it is freed here on
    // failure; after that, threads_on_teardown frees it.
    if (TARN_FAILED(result)) {
        env_free(env, state);
        return result;
    }
    return registrar_record_table(env, TARN_MODULE_THREADS, kRegistrations,
                                  std::size(kRegistrations));
}
