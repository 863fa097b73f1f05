// Executor threads (module 0x47): the master contexts whose up to four executor threads run the
// tasks of a master, each serving some of the classes RT, WORK, SYNQ and SYS with its own task
// queue; and the platform kind of the library: executor threads (0) or polled (3), where the
// application runs the tasks of a context's single queue itself.
//
// Contexts are set up and torn down on the thread that creates or frees the master; the executor
// threads touch only their own record and queue.
#pragma once

#include "core/env/env.h"
#include "core/os/os.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/threads/threads_services.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_PLATFORM_THREADS = 0;
inline constexpr std::uint32_t TARN_PLATFORM_POLLED = 3;
inline constexpr std::uint32_t TARN_THREADS_MAX = 4;
// How long stopping an executor thread waits for its end.
inline constexpr std::uint32_t TARN_THREADS_STOP_MS = 10000;

struct TARN_THREAD_ENTRY_SETTINGS {
    std::uint32_t task_pool_size; // 0: base size times the number of classes served
    char executors[TARN_THREAD_LAYOUT_EXECUTORS_TEXT];
    std::uint32_t executor_mask;
    std::uint32_t priority;
    std::uint32_t affinity; // CPU mask, 0 = none
    std::uint32_t stack_size;
};

struct TARN_THREAD_SETTINGS {
    TARN_THREAD_ENTRY_SETTINGS threads[TARN_THREADS_MAX];
    std::int32_t thread_count; // -1: not configured
    std::uint32_t base_task_pool_size;
    std::int32_t base_task_priority;
    std::uint8_t customised;
    std::int32_t verbose;
};

struct TARN_MASTER_CONTEXT;
struct TARN_SYNC_QUEUE;

struct TARN_EXECUTOR_THREAD {
    TARN_ENV* env; // where the context was started
    TARN_EXECUTOR_MASK mask;
    TARN_TASK_QUEUE* queue;
    std::uint8_t stop; // written and read only by the thread itself (its stop task)
    TARN_TASK_NODE* stop_node;
    TARN_THREAD* thread;
    std::uint32_t index;
    std::uint32_t pool_size;
};

struct TARN_CONTEXT_BINDING {
    TARN_MASTER_CONTEXT* context;
    TARN_ENV* env;
    TARN_CONTEXT_BINDING* next;
};

struct TARN_MASTER_CONTEXT {
    void* owner;
    TARN_THREAD_SETTINGS settings;
    TARN_EXECUTOR_THREAD* threads[TARN_THREADS_MAX];
    TARN_TASK_QUEUE* queue; // polled platform
    std::uint8_t initialised;
    std::uint8_t internal;
    TARN_CONTEXT_BINDING* bindings;
    TARN_MASTER_CONTEXT* next;
    TARN_ENV* env; // environment whose heap holds the context
};

// Built-in defaults of a block; base pool size from the library's "MemoryPoolSize".
void threads_settings_defaults(TARN_THREAD_SETTINGS* block, std::uint64_t memory_pool_size);
// Parses the executors texts of the threads below the count ("rt", "work", "sync", "sys",
// separated by commas or blanks, case-sensitive, unknown words ignored) and validates: 0x8046.
// With a buffer for the reason, a refusal says there which key and what is allowed, for the INI
// reader's log line (the master-context interface sets the same fields without an INI file).
TARN_RESULT threads_parse_executors(TARN_THREAD_SETTINGS* block, char* why = nullptr,
                                    std::size_t why_size = 0);
TARN_RESULT threads_validate(const TARN_THREAD_SETTINGS* block, char* why = nullptr,
                             std::size_t why_size = 0);
// Thread name for a mask: "E_" and R, W, S, O for the classes served.
void threads_name_for_mask(TARN_EXECUTOR_MASK mask, char* name, std::uint32_t size);

// The library block: what the library INI's thread keys fill before the module starts. The
// module reads it once, when the library INI has been parsed.
TARN_THREAD_SETTINGS* threads_library_block();

TARN_RESULT threads_module_entry(TARN_ENV* env, void* module_context);
