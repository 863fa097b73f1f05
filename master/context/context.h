// The master-context interface of the threads module (module 0x47): what an application uses to
// shape the executor threads of a master context before it starts it, and to create and destroy
// masters on it (include/tarn/tarn_context.h exports these).
//
// The services are declared and implemented in the root environment (priority 127). They are
// called by the exports on the application's thread; the configuration services only change the
// context's settings and never block. SVC_THREADS_CREATE_MASTER and SVC_THREADS_DESTROY_MASTER
// hand the master to the creator, which returns 7 and lets the caller run the given sync queue
// until the start or the teardown has completed.
//
// The configuration services share these rules: thread index 0 to 3 (else 0x8002); a context
// already initialised answers 0x8509; on the polled platform they answer 0x8004; the first
// successful call resets the context's settings to the built-in defaults (base task pool size
// from "MemoryPoolSize") and marks the context customised, so that the library's thread settings
// are no longer merged in when it starts; every call raises the thread count to at least
// index + 1.
#pragma once

#include "core/env/env.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// (context, base task pool size): polled platform: the capacity of the context's single queue;
// 0x8509 once initialised; thread platform: 0x8004.
inline constexpr Service<0x470001, TARN_MASTER_CONTEXT*, std::uint32_t>
    SVC_THREADS_SET_CONTEXT_POOL_SIZE{};
// (context, thread index, executor mask): only the four class bits (else 0x8002), and no class
// that another thread of the context serves (0x8002).
inline constexpr Service<0x470002, TARN_MASTER_CONTEXT*, std::uint32_t, TARN_EXECUTOR_MASK>
    SVC_THREADS_ASSIGN_EXECUTOR{};
// (context, thread index, value): priority, affinity mask, stack size, task pool size.
inline constexpr Service<0x470003, TARN_MASTER_CONTEXT*, std::uint32_t, std::uint32_t>
    SVC_THREADS_SET_PRIORITY{};
inline constexpr Service<0x470004, TARN_MASTER_CONTEXT*, std::uint32_t, std::uint32_t>
    SVC_THREADS_SET_AFFINITY{};
inline constexpr Service<0x470005, TARN_MASTER_CONTEXT*, std::uint32_t, std::uint32_t>
    SVC_THREADS_SET_STACK_SIZE{};
inline constexpr Service<0x470006, TARN_MASTER_CONTEXT*, std::uint32_t, std::uint32_t>
    SVC_THREADS_SET_THREAD_POOL_SIZE{};

// (context, name or null, sync-queue handle, out master handle): creates the master on the
// initialised context (0x8044 otherwise) through the master creator, which answers 7 and goes on
// in the given queue (its handle must name a sync queue: the look-up's error otherwise).
inline constexpr Service<0x470011, TARN_MASTER_CONTEXT*, const char*, TARN_HANDLE, TARN_HANDLE*>
    SVC_THREADS_CREATE_MASTER{};
// (master handle, sync-queue handle): hands both to the master teardown, which answers 7 and goes
// on in the queue; the look-up's error for either handle.
inline constexpr Service<0x470012, TARN_HANDLE, TARN_HANDLE> SVC_THREADS_DESTROY_MASTER{};

// The threads module's entry followed by the master-context interface's records; the module
// list's entry of module 0x47.
TARN_RESULT threads_context_module_entry(TARN_ENV* env, void* module_context);
