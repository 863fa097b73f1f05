// Services of the master-context interface of the threads module (module 0x47): shaping a
// context's executor threads before it starts, and creating and destroying masters on it.
//
// Declared and implemented in the root environment (priority 127), called by the exports on the
// application's thread. The configuration services never block; CREATE_MASTER and
// DESTROY_MASTER answer 7 and go on in the given sync queue. context.h states the rules the
// configuration services share.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue_services.h"
#include "runtime/threads/threads_services.h"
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
