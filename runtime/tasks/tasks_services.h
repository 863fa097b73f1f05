// Services of the task module (module 0x0A): posting, creating, running and freeing task nodes,
// continuations, follow-ups and the join of a task with an asynchronous request.
//
// Every service may be called from any thread, except that the local ones need the calling thread
// to be an executor thread running a task (else 0x8002), and RUN_NODE, WAIT_NEXT belong to the
// queue's owner. None of them blocks except WAIT_NEXT.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TASKS = 0x0A;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// Services (arguments after environment and handler context).
inline constexpr Service<0xA0000, const TARN_TASK_DESC*, std::uintptr_t> SVC_TASK_POST_LOCAL{};
inline constexpr Service<0xA0001, const TARN_TASK_DESC*, std::uintptr_t, TARN_EXECUTOR_MASK>
    SVC_TASK_POST{};
inline constexpr Service<0xA0002, const TARN_TASK_DESC*, std::uintptr_t, TARN_TASK_NODE**>
    SVC_TASK_CREATE_LOCAL{};
inline constexpr Service<0xA0003, const TARN_TASK_DESC*, std::uintptr_t, TARN_TASK_NODE**,
                         TARN_EXECUTOR_MASK>
    SVC_TASK_CREATE{};
inline constexpr Service<0xA0004, TARN_TASK_NODE*> SVC_TASK_POST_NODE{};
inline constexpr Service<0xA0005, TARN_TASK_NODE**, std::uint32_t> SVC_TASK_WAIT_NEXT{};
inline constexpr Service<0xA0006, TARN_TASK_NODE*> SVC_TASK_FREE_NODE{};
inline constexpr Service<0xA0008, TARN_SYNC_QUEUE*, TARN_SYNC_QUEUE**> SVC_TASK_SWAP_SYNCQUEUE{};
inline constexpr Service<0xA0009, TARN_EXECUTOR_MASK, std::uint32_t*>
    SVC_TASK_QUERY_EXECUTOR_QUEUE{};
inline constexpr Service<0xA000A, std::uint32_t*> SVC_TASK_GET_BASE_PRIORITY{};
inline constexpr Service<0xA000B, TARN_TASK_NODE*> SVC_TASK_RUN_NODE{};
inline constexpr Service<0xA000C, std::uint32_t*> SVC_TASK_GET_THREAD_FLAGS{};
inline constexpr Service<0xA000D, TARN_TASK_NODE**> SVC_TASK_TAKE_CONTINUATIONS{};
inline constexpr Service<0xA0013, TARN_TASK_NODE*> SVC_TASK_SET_FOLLOW_UP{};
inline constexpr Service<0xA0014, const TARN_TASK_DESC*, std::uintptr_t> SVC_TASK_CONTINUE_LOCAL{};
inline constexpr Service<0xA0015, const TARN_TASK_DESC*, std::uintptr_t, TARN_EXECUTOR_MASK>
    SVC_TASK_CONTINUE{};
inline constexpr Service<0xA0016, TARN_ASYNC_REQUEST*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_TASK_POST_AFTER_REQUEST{};
inline constexpr TaskService<0xA0017> SVC_TASK_NOOP{};

// The drain of a master's executor threads before its executor environments go, and the
// statistics of their task queues.
// Task services: the drain's start (master environment, on the drain's queue), the token that
// visits one executor class after another, the end of a pass (on the drain's queue); the
// statistics' start and stop on RT and the tick that samples the queues (RT, once a second).
inline constexpr TaskService<0xA000F> SVC_TASK_DRAIN_START{};
inline constexpr TaskService<0xA0010> SVC_TASK_DRAIN_TOKEN{};
inline constexpr TaskService<0xA0011> SVC_TASK_DRAIN_END{};
inline constexpr TaskService<0xA0019> SVC_TASK_QUEUE_STATS_TICK{};
inline constexpr TaskService<0xA001A> SVC_TASK_STATS_START{};
inline constexpr TaskService<0xA001B> SVC_TASK_STATS_STOP{};
inline constexpr TaskService<0xA001C> SVC_TASK_STATS_SHUTDOWN{};
// Event of the master environment, broadcast without arguments once the drain has closed every
// executor thread of the master for posting (SVC_TASK_POST answers 0x8002 from then on).
inline constexpr Service<0xA0012> SVC_TASK_EVT_DRAINED{};
