// Task queues (module 0x19): the task nodes of one executor thread, one polled master context or
// one synchronous queue.
//
// A queue owns up to its capacity of nodes, made in segments as its use needs them and all freed
// with the queue; an allocation beyond the capacity fails. Free nodes sit in a lock-free free
// list (any thread may take one), nodes handed over by other threads arrive through a blocking
// inbox, and the owner keeps the queued nodes in a priority list that only it touches. On the
// polled platform a queue is single-threaded: no inbox, a plain free pool.
//
// Who calls what: ALLOC_REMOTE, POST_REMOTE and FREE_REMOTE any thread; everything else only the
// owner, that is, the one thread that takes from the queue (an executor thread, the thread that
// runs a polled context, or the one thread that waits on a synchronous queue). TAKE_NEXT and
// WAIT_NEXT block up to their time-out; all others never block.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_result.h"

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

// Descriptor flags.
inline constexpr std::uint32_t TARN_TASK_PERSISTENT = 2;     // posting queues a copy
inline constexpr std::uint32_t TARN_TASK_SKIP_IF_QUEUED = 4; // with 2: drop while a copy waits
inline constexpr std::uint32_t TARN_TASK_PRIORITY_NORMAL = 0x2000;

// Queue creation flag: the queue has a private wrapper cache of 32.
inline constexpr std::uint32_t TARN_TASKQUEUE_PRIVATE_CACHE = 0x10000;
inline constexpr std::uint32_t TARN_TASKQUEUE_CACHE_SIZE = 32;

// Warning raised while a queue's free list runs low (capacity, nodes in use, 0).
inline constexpr std::uint32_t TARN_EVT_TASKQUEUE_LOW = 0x20190001u;

// A static, read-only task descriptor.
struct TARN_TASK_DESC {
    std::uint32_t executor_mask; // classes the task is written for; routing does not read it
    std::uint32_t priority;      // added to the class part of the effective priority
    std::uint32_t flags;         // TARN_TASK_PERSISTENT, TARN_TASK_SKIP_IF_QUEUED
    TARN_SERVICE_ID service;     // the task service run for the node
};

struct TARN_TASK_QUEUE;
struct TARN_TASK_THREAD;

// One queued task. The argument carries records and contexts, so it is pointer-sized.
struct TARN_TASK_NODE {
    TARN_TASK_QUEUE* owner_queue; // set once when the queue is created
    TARN_TASK_THREAD* thread;     // null for nodes of a synchronous queue
    TARN_ENV* env;                // where the service is looked up and called
    const TARN_TASK_DESC* desc;
    std::uintptr_t argument;
    std::uint32_t priority; // effective priority, unsigned; higher runs first
    TARN_RESULT previous;   // result handed to a continuation
    std::uint32_t countdown;
    TARN_TASK_NODE* next;         // priority list and free lists
    TARN_TASK_NODE* copy;         // persistent node <-> its queued copy
    TARN_TASK_NODE* continuation; // next node of a continuation chain
};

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

// Module entry: creates the global free-node queue and records the services and hooks.
TARN_RESULT taskqueue_module_entry(TARN_ENV* env, void* module_context);

// The executor thread that owns queue calls this once when it starts: from then on the remote
// operations of this thread take their message wrappers from the queue's private cache. Threads
// that never call it use the global free-node queue directly, so a cache is only ever touched by
// the one thread that owns it.
void taskqueue_bind_thread_cache(TARN_TASK_QUEUE* queue);

// True when the platform's queues are the single-threaded polled kind.
bool taskqueue_is_polled();
