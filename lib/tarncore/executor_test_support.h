// What the tests of one master share to run their code on one of its executor threads: a task
// service of the test's own, implemented with executor_call_run in the executor environments the
// test notes, and run_on_executor, which posts the code there and returns once it has run.
#pragma once

#include "core/registrar/lifecycle_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

struct ExecutorCall {
    std::function<void(TARN_ENV*)> body;
    std::promise<void> done;
};

inline TARN_RESULT executor_call_run(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<ExecutorCall*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

// Posts body(executor environment) with the task service to the executor class of the master and
// waits until it has run; the post's result (the body has not run when it failed).
template <std::uint32_t Id>
TARN_RESULT run_on_executor(TARN_ENV* master, TaskService<Id>, TARN_EXECUTOR_MASK executor,
                            std::function<void(TARN_ENV*)> body)
{
    static constexpr TARN_TASK_DESC kTask = {0, TARN_TASK_PRIORITY_NORMAL, 0, Id};
    ExecutorCall call{std::move(body), {}};
    std::future<void> done = call.done.get_future();
    const TARN_RESULT result = service_call(master, SVC_TASK_POST, &kTask,
                                            reinterpret_cast<std::uintptr_t>(&call), executor);
    // Beyond 60 s the executor is taken for hung: the body still refers to this frame, so the
    // program ends with a message instead of returning early or waiting for ever.
    if (TARN_SUCCEEDED(result) &&
        done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "hung: a body posted to executor 0x%x did not run within 60 s\n",
                     static_cast<unsigned>(executor));
        std::fflush(nullptr);
        std::abort();
    }
    return result;
}

// The master that the test's library makes, noted by note_master (the test's hook of the
// creator's SVC_CREATOR_ON_ENV_CREATED), and each of its executor environments given the task
// service of the id, implemented with executor_call_run, so that run_on_executor reaches them.
template <std::uint32_t Id> struct NotedMaster {
    static inline std::atomic<TARN_ENV*> master{nullptr};

    static TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t,
                                     std::uint32_t)
    {
        return env_implement(executor, TaskService<Id>{}, executor_call_run, nullptr);
    }

    static TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* made)
    {
        master.store(made);
        return env_register_handler(made, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor,
                                    nullptr, 100);
    }
};
