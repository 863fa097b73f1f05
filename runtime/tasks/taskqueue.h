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
#include "runtime/tasks/taskqueue_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>

// Descriptor flags.
inline constexpr std::uint32_t TARN_TASK_PERSISTENT = 2;     // posting queues a copy
inline constexpr std::uint32_t TARN_TASK_SKIP_IF_QUEUED = 4; // with 2: drop while a copy waits
// Posted by an application thread while its executor thread sleeps, the task runs at once on the
// posting thread, with what it posts to its own thread, instead of waking the executor: for short
// tasks whose work the poster waits for anyway.
inline constexpr std::uint32_t TARN_TASK_RUN_ON_POSTER = 0x100;
inline constexpr std::uint32_t TARN_TASK_PRIORITY_NORMAL = 0x2000;

// Queue creation flag: the queue has a private wrapper cache of 32.
inline constexpr std::uint32_t TARN_TASKQUEUE_PRIVATE_CACHE = 0x10000;
inline constexpr std::uint32_t TARN_TASKQUEUE_CACHE_SIZE = 32;

// Warning raised when a queue's free nodes fall to an eighth of its capacity (capacity, nodes in
// use, 0): once, by the take that reaches the mark; it is raised again only after a take has found
// more than a quarter of the capacity free.
inline constexpr std::uint32_t TARN_EVT_TASKQUEUE_LOW = 0x20190001u;

// A static, read-only task descriptor.
struct TARN_TASK_DESC {
    std::uint32_t executor_mask; // classes the task is written for; routing does not read it
    std::uint32_t priority;      // added to the class part of the effective priority
    std::uint32_t flags;         // TARN_TASK_PERSISTENT and the other flags above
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

// Module entry: creates the global free-node queue and records the services and hooks.
TARN_RESULT taskqueue_module_entry(TARN_ENV* env, void* module_context);

// The executor thread that owns queue calls this once when it starts: from then on the remote
// operations of this thread take their message wrappers from the queue's private cache. Threads
// that never call it use the global free-node queue directly, so a cache is only ever touched by
// the one thread that owns it.
void taskqueue_bind_thread_cache(TARN_TASK_QUEUE* queue);

// True when the platform's queues are the single-threaded polled kind.
bool taskqueue_is_polled();

// The inbox of a queue of the executor-thread platform (null for a polled queue or none): the
// blocking queue whose messages carry task nodes to the owner. An operating-system timer that
// posts a persistent node there has the owner queue a copy of it, as a remote post would, and
// skip it while a copy waits when its descriptor says so (TARN_TASK_SKIP_IF_QUEUED).
struct TARN_BLOCKING_QUEUE;
TARN_BLOCKING_QUEUE* taskqueue_inbox(TARN_TASK_QUEUE* queue);

// A node that a running task holds back instead of posting (tasks.cpp), for the queue's owner
// only, never on the polled platform (the caller's runs rule it out; these do not look).
// holdable: no queued node stands at the priority or above, so a node posted now would come
// before every node of its priority posted after it.
// runs_next: a node of the priority, held since it was holdable, is the one the owner's next take
// would run: nothing above it in the priority list and nothing in the inbox. post_ahead queues
// a held node where it would have stood: behind the nodes above its priority, ahead of those of
// its own, which were all posted after it.
bool taskqueue_holdable(const TARN_TASK_QUEUE* queue, std::uint32_t priority);
bool taskqueue_runs_next(const TARN_TASK_QUEUE* queue, std::uint32_t priority);
void taskqueue_post_ahead(TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node);
// The head of the priority list when it is what the owner's next take would run (the inbox is
// empty), its priority is at least the given one and it is a node of the given thread object (the
// masters bound to one context of threads each have their own on the same queue); null otherwise.
// Never on the polled platform either.
TARN_TASK_NODE* taskqueue_take_head(TARN_TASK_QUEUE* queue, std::uint32_t lowest,
                                    const TARN_TASK_THREAD* thread);

// Running an executor thread's tasks on another thread while the executor sleeps. borrow makes the
// calling thread the queue's owner when the executor thread is asleep in its wait and nobody else
// borrowed it (false otherwise, never waiting); the borrower then posts and takes locally as the
// owner would, takes queued nodes with take_queued (the priority list only: what is in the inbox
// and what the executor's wait serves stay the executor's) until the list is empty or the
// executor, woken meanwhile, wants its queue back (loan_wanted), and gives the queue back: what
// is still queued the executor then runs first thing, in priority order with what woke it.
bool taskqueue_borrow(TARN_TASK_QUEUE* queue);
TARN_TASK_NODE* taskqueue_take_queued(TARN_TASK_QUEUE* queue);
bool taskqueue_loan_wanted(const TARN_TASK_QUEUE* queue);
void taskqueue_give_back(TARN_TASK_QUEUE* queue);
