// Services of the executor threads (module 0x47): the master contexts with their threads, the
// threads' queues and the platform kind. The master-context interface that applications shape a
// context with is the same module's, implemented in master/context (context_services.h).
//
// Contexts are set up and torn down on the thread that creates or frees the master; PROCESS_TASKS
// runs a polled context's tasks in the calling thread and waits up to its time-out. No other
// handler blocks.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_THREADS = 0x47;

struct TARN_CONTEXT_BINDING;
struct TARN_MASTER_CONTEXT;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_QUEUE;

// Services (arguments after environment and handler context).
inline constexpr Service<0x470007, std::uint32_t*> SVC_THREADS_GET_THREAD_COUNT{};
inline constexpr Service<0x470008, std::uint32_t, TARN_EXECUTOR_MASK*> SVC_THREADS_GET_EXECUTORS{};
inline constexpr Service<0x470009, std::uint32_t, TARN_TASK_QUEUE**, std::uint32_t*>
    SVC_THREADS_GET_THREAD_INFO{};
inline constexpr Service<0x47000B, TARN_ENV*, TARN_MASTER_CONTEXT**>
    SVC_THREADS_CONTEXT_CREATE_INTERNAL{};
inline constexpr Service<0x47000C, TARN_CONTEXT_BINDING**> SVC_THREADS_GET_CONTEXT{};
inline constexpr Service<0x47000D, std::uint32_t*> SVC_THREADS_GET_PLATFORM_KIND{};
inline constexpr Service<0x470010, TARN_MASTER_CONTEXT*, TARN_ENV*> SVC_THREADS_BIND_CONTEXT{};
inline constexpr TaskService<0x470014> SVC_THREADS_STOP_THREAD{};
// Root: (kind 0 or 3, out context) an application context; 0x8701 / 0x8702 for the other kind.
inline constexpr Service<0x470000, std::uint32_t, TARN_MASTER_CONTEXT**>
    SVC_THREADS_CONTEXT_CREATE{};
// Root: starts the context's threads (or makes its polled queue); 0x8509 when already started.
inline constexpr Service<0x47000A, TARN_MASTER_CONTEXT*> SVC_THREADS_CONTEXT_INITIALIZE{};
// Root: 0x803F while an environment is bound; else stops the threads and frees the context.
inline constexpr Service<0x47000F, TARN_MASTER_CONTEXT*> SVC_THREADS_CONTEXT_DESTROY{};
// Root, polled platform: (context, mask, maximum tasks, time-out ns, out tasks run or null, sync
// queue or null, out reported word) runs the context's tasks in the calling thread.
inline constexpr Service<0x47000E, TARN_MASTER_CONTEXT*, TARN_EXECUTOR_MASK, std::uint32_t,
                         std::uint64_t, std::uint32_t*, TARN_SYNC_QUEUE*, std::uintptr_t*>
    SVC_THREADS_PROCESS_TASKS{};
