// Tasks (module 0x0A): posting, creating, running and freeing task nodes on the executor threads
// of a master; continuations that receive a finished task's result, follow-up nodes and the join
// of a task with an asynchronous request.
//
// A task runs at priority class + descriptor priority: posted for a mask M it gets M + the
// descriptor's priority, so RT work precedes WORK, WORK precedes SYNQ and SYNQ precedes SYS on a
// thread that serves several classes; posted locally it inherits the class of the running task.
// Equal priorities run first in, first out. After an RT task, the RT executor runs the node its
// next take would run at once, without the take, a few in a row at most (task_run_node): the order
// is the same, only the look at timers and frames between them waits.
//
// Which thread is "current" is a property of the calling OS thread: an executor thread while it
// runs a node, every other thread (application threads running a synchronous queue, timer
// threads) has a thread-local stand-in without a queue. So local operations only ever touch the
// queue of the thread that calls them, and continuations, follow-ups and the redirect queue of an
// application thread are its own. The handler context of the services is the module's thread
// object of the environment (the pseudo-thread in a master environment); it supplies the
// master's thread table for choosing a target.
//
// Every service may be called from any thread, except that the local ones need the calling thread
// to be an executor thread running a task (else 0x8002), and RUN_NODE, WAIT_NEXT belong to the
// queue's owner. None of them blocks except WAIT_NEXT.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <cstdint>

inline constexpr std::uint32_t TARN_TASK_MAX_THREADS = 4;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;
struct TARN_TASK_MASTER_STATE;

// Diagnostics flags of a thread object, from the master's "task.<n>." keys: the events of task
// reception, start and end it would report, and whether its statistics are enabled.
inline constexpr std::uint32_t TARN_TASK_DIAG_ON_DONE = 1;
inline constexpr std::uint32_t TARN_TASK_DIAG_ON_START = 2;
inline constexpr std::uint32_t TARN_TASK_DIAG_ON_RECEIVE = 4;
inline constexpr std::uint32_t TARN_TASK_DIAG_STATISTICS = 8;
// The five statistics names of a thread (min, max, avr, count, maxlocalpoolsize).
inline constexpr std::uint32_t TARN_TASK_STATS_NAMES = 5;
inline constexpr std::uint32_t TARN_TASK_STATS_NAME_SIZE = 128;

// The task module's keys of one thread index as the master's INI section fills them.
struct TARN_TASK_THREAD_CONFIG {
    std::uint8_t all;
    std::uint8_t on_receive;
    std::uint8_t on_start;
    std::uint8_t on_done;
    char statistics[TARN_TASK_STATS_NAMES][TARN_TASK_STATS_NAME_SIZE];
    std::uint8_t statistics_enabled;
};

// The task module's keys of a master: read while its section loads, taken by the thread objects
// as they are made, dropped at the master's first start step.
struct TARN_TASK_CONFIG {
    std::uint8_t all;
    std::uint8_t on_receive;
    std::uint8_t on_start;
    std::uint8_t on_done;
    TARN_TASK_THREAD_CONFIG threads[TARN_TASK_MAX_THREADS];
};

// A thread's diagnostics flags from the keys of its index.
std::uint32_t task_diagnostics_flags(const TARN_TASK_THREAD_CONFIG& config);

// One executor thread of a master as the task module sees it, or the master's pseudo-thread.
struct TARN_TASK_THREAD {
    TARN_TASK_MASTER_STATE* owner;
    std::uint32_t diagnostics_flags;
    std::uint32_t key; // executor mask | thread index; 0 closes the thread for posting
    std::uint32_t env_count;
    TARN_ENV* envs[TARN_TASK_MAX_THREADS];
    std::uint32_t env_masks[TARN_TASK_MAX_THREADS];
    std::uint32_t base_priority; // class part of the running task's priority
    std::uint32_t classes;
    TARN_TASK_QUEUE* queue; // none for the pseudo-thread
    TARN_SYNC_QUEUE* redirect;
    std::uint32_t thread_count;
    TARN_TASK_THREAD* table[TARN_TASK_MAX_THREADS];
    std::uint32_t activity;         // OR of descriptor priorities run
    std::uint32_t posted_elsewhere; // OR of descriptor priorities posted to other threads
    TARN_TASK_NODE* follow_up;
    TARN_TASK_NODE* chain; // continuations registered by the running task
    // A local post of the running task held back for a run at once after it (task_run_node),
    // whether the running task may hold one, and how many tasks in a row ran so. Only the thread
    // that runs this object's tasks touches them, and it queues a held node before every take, so
    // a borrower, which only gets the queue while the executor sleeps in a take, finds none held;
    // it holds none itself, even while the task that sleeps in a wait may hold one.
    TARN_TASK_NODE* held;
    std::uint8_t may_hold;
    std::uint8_t direct_runs;
    // The statistics names of the thread's index, kept when its statistics are enabled.
    char statistics[TARN_TASK_STATS_NAMES][TARN_TASK_STATS_NAME_SIZE];
};

// The task queues' statistics of a master, by class (RT, WORK, SYNC, SYS): the highest number of
// nodes in use seen on a thread serving the class, and the number at the last sample. Written
// once a second by an RT task while the master runs; readable from any thread.
inline constexpr std::uint32_t TARN_TASK_CLASS_COUNT = 4;
struct TARN_TASK_QUEUE_STATS {
    std::atomic<std::uint32_t> maximum[TARN_TASK_CLASS_COUNT];
    std::atomic<std::uint32_t> current[TARN_TASK_CLASS_COUNT];
    std::atomic<std::uint32_t> samples;
};

// The drain of the executor threads at the master's teardown.
struct TARN_TASK_DRAIN {
    std::uint32_t all;       // class bits of every executor thread of the master
    std::uint32_t remaining; // classes the token has still to visit in this pass
    std::uint32_t active;    // classes whose thread ran work since the token's previous visit
    std::uint32_t passes;    // passes begun, for observers
    TARN_SYNC_QUEUE* queue;
    TARN_ASYNC_REQUEST* earlier; // the request that was in the caller's slot
    TARN_ASYNC_REQUEST* request; // the drain's own, completed once the threads are closed
    TARN_TASK_NODE* end;
    std::uint8_t started; // the drain runs once
};

struct TARN_PI_AREA_CLIENT;

struct TARN_TASK_MASTER_STATE {
    TARN_TASK_THREAD pseudo;
    TARN_TASK_QUEUE_STATS stats;
    // The "TaskQueue.*" variables' writer in the process image (null without one).
    std::atomic<TARN_PI_AREA_CLIENT*> stats_writer;
    void* stats_timer; // RT's timer of the statistics tick
    TARN_TASK_NODE* stats_node;
    TARN_ASYNC_REQUEST* stats_request; // the shutdown's, while the statistics stop
    TARN_TASK_DRAIN drain;
    TARN_TASK_CONFIG* config; // until the first start step
};

// The task queues' statistics of the master of an environment; null when it has none.
const TARN_TASK_QUEUE_STATS* task_queue_stats(TARN_ENV* master_env);

// The thread object of an executor environment; null when it has none.
const TARN_TASK_THREAD* task_thread_of(TARN_ENV* executor_env);

// The descriptor of SVC_TASK_NOOP.
extern const TARN_TASK_DESC TARN_TASK_NOOP_DESC;

// Hands a finished task's result to the continuation chain that followed it: the chain's first
// node is counted down when other finishers are still due (the last finisher posts it), else it
// receives the result as its previous result and is posted with SVC_TASK_POST_NODE in env. The
// rest of the chain stays linked behind it. Every runner of nodes (executor threads, synchronous
// queues, request lists) ends a task through this, so a join works whichever thread finishes
// last.
void task_finish_chain(TARN_ENV* env, TARN_TASK_NODE* chain, TARN_RESULT result);

// The executor thread object of the calling OS thread while it runs a task; null elsewhere.
TARN_TASK_THREAD* task_current_executor();

TARN_RESULT tasks_module_entry(TARN_ENV* env, void* module_context);
