// Services of the task queues (module 0x19), and the classes of work their arguments name.
//
// ALLOC_REMOTE, POST_REMOTE and FREE_REMOTE may be called on any thread; everything else only by
// the queue's owner (the one thread that takes from the queue). TAKE_NEXT and WAIT_NEXT block up
// to their time-out; all others never block.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TASKQUEUE = 0x19;

// Classes of work, one bit each; an executor environment carries the same bits in its kind.
using TARN_EXECUTOR_MASK = std::uint32_t;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_RT = 0x80000000u;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_WORK = 0x08000000u;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_SYNQ = 0x00800000u;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_SYS = 0x00080000u;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_ALL = 0x88880000u;
inline constexpr TARN_EXECUTOR_MASK TARN_EXECUTOR_ANY = 0xFFFF0000u;

struct TARN_TASK_DESC;
struct TARN_TASK_NODE;
struct TARN_TASK_QUEUE;

// Services (arguments after environment and handler context).
inline constexpr Service<0x190000, std::uint32_t, std::uint32_t, TARN_TASK_QUEUE**>
    SVC_TASKQUEUE_CREATE{};
inline constexpr Service<0x190001, TARN_TASK_QUEUE*, const TARN_TASK_DESC*, std::uintptr_t,
                         TARN_TASK_NODE**>
    SVC_TASKQUEUE_ALLOC_REMOTE{};
inline constexpr Service<0x190002, TARN_TASK_QUEUE*, TARN_TASK_NODE*> SVC_TASKQUEUE_POST_REMOTE{};
// (queue, out node, time-out ms): as TAKE_NEXT, waiting through the environment's wait function
// (master environments leave the master lock while they wait).
inline constexpr Service<0x190003, TARN_TASK_QUEUE*, TARN_TASK_NODE**, std::uint32_t>
    SVC_TASKQUEUE_WAIT_NEXT{};
inline constexpr Service<0x190004, TARN_TASK_QUEUE*, TARN_TASK_NODE**, std::uint32_t>
    SVC_TASKQUEUE_TAKE_NEXT{};
inline constexpr Service<0x190005, TARN_TASK_QUEUE*, TARN_TASK_NODE**, std::uint32_t>
    SVC_TASKQUEUE_TAKE_MATCHING{};
inline constexpr Service<0x190006, TARN_TASK_QUEUE*, TARN_TASK_NODE*> SVC_TASKQUEUE_FREE_REMOTE{};
inline constexpr Service<0x190007, TARN_TASK_QUEUE*> SVC_TASKQUEUE_DESTROY{};
inline constexpr Service<0x190008, TARN_TASK_QUEUE*, std::uint32_t*> SVC_TASKQUEUE_GET_COUNT{};
inline constexpr Service<0x190009, TARN_TASK_QUEUE*, std::uint32_t*> SVC_TASKQUEUE_GET_FLAGS{};
inline constexpr Service<0x19000A, TARN_TASK_QUEUE*, TARN_TASK_NODE*> SVC_TASKQUEUE_POST_LOCAL{};
inline constexpr Service<0x19000B, TARN_TASK_QUEUE*, std::uint32_t> SVC_TASKQUEUE_SET_CACHE_SIZE{};
inline constexpr Service<0x19000C, TARN_TASK_QUEUE*, const TARN_TASK_DESC*, std::uintptr_t,
                         TARN_TASK_NODE**>
    SVC_TASKQUEUE_ALLOC_LOCAL{};
inline constexpr Service<0x19000D, TARN_TASK_QUEUE*, TARN_TASK_NODE*> SVC_TASKQUEUE_FREE_LOCAL{};
inline constexpr Service<0x19000E, TARN_TASK_QUEUE*, std::uint32_t*, std::uint32_t*>
    SVC_TASKQUEUE_GET_USAGE{};
