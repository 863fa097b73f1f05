// Services of the executor environments (module 0x0C): their events and the task services of
// the executor round.
//
// The master-environment events run on the thread that starts or tears down the master; the
// round's step runs on each executor thread in turn. No handler of the module blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EXECENV = 0x0C;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// Executor environment, broadcast once right after it was made and announced to the master;
// modules set up their per-executor-environment state. Start thread.
inline constexpr Service<0xC0000> SVC_EXECUTOR_ON_ENV_CREATED{};
// Master environment: every executor environment exists. Start thread.
inline constexpr Service<0xC0001> SVC_EXECUTOR_ON_STARTED{};
// Master environment, from the round queue once the round has passed every executor thread:
// (round queue, &request slot). A handler that stops its work asynchronously leaves its request
// in the slot; the environments are destroyed after that request has completed.
inline constexpr Service<0xC0002, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> SVC_EXECUTOR_ON_RUN{};
// Executor environment, on its own executor thread, each time the round passes it.
inline constexpr Service<0xC0004> SVC_EXECUTOR_ON_STEP{};
// Executor environment, about to be destroyed (argument: the master environment); every module
// frees its state there (the registrar removes what it installed at priority 62).
inline constexpr Service<0xC0005, TARN_ENV*> SVC_EXECUTOR_ON_ENV_DESTROYED{};

// Task services of the round; each takes the executor state as its argument.
inline constexpr TaskService<0xC000A> SVC_EXECUTOR_START_ROUND{};
inline constexpr TaskService<0xC000B> SVC_EXECUTOR_STEP{};
inline constexpr TaskService<0xC000C> SVC_EXECUTOR_BROADCAST_RUN{};
inline constexpr TaskService<0xC000D> SVC_EXECUTOR_DESTROY_ENVS{};
