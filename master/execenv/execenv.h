// Executor environments (module 0x0C): one child environment of the master environment per
// executor-class group, so that a task always runs in an environment of the class that serves it
// and modules can keep class-specific services and state there.
//
// The groups come from the master's executor threads when the master opens: every thread gives
// one group, except that a thread serving RT together with other classes gives two (RT always has
// an environment of its own); there are never more than four. The environments are made in the
// "start executors" phase and announced by events; at teardown the executor round passes a token
// task once through every executor thread, lets the modules stop their executor work and then
// destroys the environments.
//
// Who calls what: the master-environment hooks run on the thread that starts or tears down the
// master, while no task of the executor classes runs. The round's step task runs on each executor
// thread in turn (one at a time: the token moves by task posting); the start, the run broadcast
// and the destruction run from the round queue in the thread that waits on it. No handler of the
// module blocks.
#pragma once

#include "core/env/env.h"
#include "master/execenv/execenv_services.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_EXECENV_MAX_ENTRIES = 4;
// Thread key and class mask of the only group of a master context without threads.
inline constexpr std::uint32_t TARN_EXECENV_NO_THREADS_KEY = 0x88880000u;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// One executor-class group; an executor environment's user object is its entry.
struct TARN_EXECUTOR_ENTRY {
    std::uint32_t thread_key;      // thread index | the thread's full executor mask
    TARN_EXECUTOR_MASK class_mask; // the classes of this environment
    TARN_ENV* env;                 // null until created
};

// Module 12's context in a master environment; zeroed when created.
struct TARN_EXECUTOR_STATE {
    std::uint32_t entry_count;
    TARN_EXECUTOR_ENTRY entries[TARN_EXECENV_MAX_ENTRIES];
    std::uint32_t round_mask;           // classes the running round still has to pass
    TARN_SYNC_QUEUE* round_queue;       // where the round's start, broadcast and end run
    TARN_ASYNC_REQUEST* caller_request; // the caller's request when the round started
    TARN_TASK_NODE* broadcast_node;     // SVC_EXECUTOR_BROADCAST_RUN, posted by the last step
    TARN_ASYNC_REQUEST* on_run_request; // left by a handler of SVC_EXECUTOR_ON_RUN
    TARN_ASYNC_REQUEST* round_request;  // completes when the round has finished
    TARN_ENV* master_env;               // the environment whose heap holds the state
};

extern const TARN_TASK_DESC TARN_EXECUTOR_START_ROUND_DESC;
extern const TARN_TASK_DESC TARN_EXECUTOR_STEP_DESC;
extern const TARN_TASK_DESC TARN_EXECUTOR_BROADCAST_RUN_DESC;
extern const TARN_TASK_DESC TARN_EXECUTOR_DESTROY_ENVS_DESC;

// The class the round visits first (RT, WORK, SYNQ, SYS) and the class a step hands the token to
// (RT, SYS, SYNQ, WORK); 0 when the mask holds no class.
TARN_EXECUTOR_MASK execenv_first_class(std::uint32_t mask);
TARN_EXECUTOR_MASK execenv_next_class(std::uint32_t mask);

TARN_RESULT execenv_module_entry(TARN_ENV* env, void* module_context);
