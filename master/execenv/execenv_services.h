// Services of the executor environments (module 0x0C): the task services of the executor round.
// The events the module raises (SVC_EXECUTOR_ON_*) are declared with the other life-cycle events
// in core/registrar/lifecycle_services.h.
//
// The round's step runs on each executor thread in turn. No handler of the module blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EXECENV = 0x0C;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// Services of the master environment between the master module and this one (ids of the master
// module, 3), declared by master_create_instance: the master serves the first, this module the
// other two.
// (class mask, thread key, out environment): head handler master_create_executor_env.
inline constexpr Service<0x30007, std::uint32_t, std::uint32_t, TARN_ENV**>
    SVC_MASTER_CREATE_EXECUTOR_ENV{};
// Head handler only (executor environments): makes the executor environments.
inline constexpr Service<0x3000B> SVC_MASTER_START_EXECUTORS{};
// Head handler only (executor environments): the last executor round of the teardown.
inline constexpr Service<0x3000C, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EXECUTOR_ROUND{};

// Task services of the round; each takes the executor state as its argument.
inline constexpr TaskService<0xC000A> SVC_EXECUTOR_START_ROUND{};
inline constexpr TaskService<0xC000B> SVC_EXECUTOR_STEP{};
inline constexpr TaskService<0xC000C> SVC_EXECUTOR_BROADCAST_RUN{};
inline constexpr TaskService<0xC000D> SVC_EXECUTOR_DESTROY_ENVS{};
