// What the tests and benchmarks of the transport share: a started master of the whole library whose
// RT executor environment runs the caller's code, where the frame path runs, and transfers carrying
// command lists of a given owner.
#pragma once

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "transport/commands/commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <vector>

namespace transport_test {

// Waits until a body posted to an executor has run. Beyond 60 s the executor is taken for hung:
// the body still refers to the caller's frame, so the program ends with a message instead of
// returning early or waiting for ever.
inline void wait_until_ran(std::future<void>& done, const char* executor)
{
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "hung: a body posted to %s did not run within 60 s\n", executor);
        std::fflush(nullptr);
        std::abort();
    }
}

// A task service of the test's own module number, served in the RT environment.
inline constexpr TaskService<0x7C0001> kRunOnRt{};

struct RtCall {
    std::function<void(TARN_ENV*)> body;
    std::promise<void> done;
};

inline TARN_RESULT run_on_rt(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<RtCall*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

// An executor environment of a master and its executor classes.
struct ExecutorEnv {
    TARN_ENV* env;
    std::uint32_t classes;
};

// The executor environments of the masters made while it is installed.
inline std::vector<ExecutorEnv>* g_executor_envs = nullptr;

inline TARN_RESULT note_executor_env(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                                     std::uint32_t)
{
    if (g_executor_envs != nullptr) {
        g_executor_envs->push_back({executor, classes});
    }
    return TARN_S_OK;
}

inline TARN_RESULT note_master_env(TARN_ENV*, void*, TARN_ENV* master)
{
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor_env,
                                nullptr, 100);
}

// A master of the running library with its RT environment, which runs code handed to rt().
class RtMaster {
public:
    // The library must be started; installs its probe, creates the master.
    TARN_RESULT create(const char* name)
    {
        TARN_ENV* root = nullptr;
        TARN_RESULT result = library_get_default_env(&root);
        if (TARN_FAILED(result)) {
            return result;
        }
        executor_envs_.clear();
        g_executor_envs = &executor_envs_;
        result =
            env_register_handler(root, SVC_CREATOR_ON_ENV_CREATED, note_master_env, nullptr, 100);
        if (TARN_SUCCEEDED(result)) {
            result = TarnCreateMasterEx(name, &handle_);
        }
        env_unregister_handler(root, SVC_CREATOR_ON_ENV_CREATED, note_master_env, nullptr);
        g_executor_envs = nullptr;
        if (TARN_FAILED(result)) {
            return result;
        }
        void* object = nullptr;
        result = service_call(root, SVC_HANDLE_LOOKUP, handle_, TARN_HANDLE_KIND_MASTER, &object);
        std::vector<TARN_ENV*> rt_envs;
        for (const ExecutorEnv& executor : executor_envs_) {
            if ((executor.classes & TARN_EXECUTOR_RT) != 0) {
                rt_envs.push_back(executor.env);
            }
        }
        if (TARN_FAILED(result) || rt_envs.size() != 1) {
            return TARN_E_GENERAL;
        }
        master_ = static_cast<TARN_ENV*>(object);
        rt_ = rt_envs.front();
        return env_implement(rt_, kRunOnRt, run_on_rt, nullptr);
    }
    void free()
    {
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
            handle_ = 0;
        }
    }

    // Runs body(RT environment) on the RT executor and returns once it has.
    TARN_RESULT rt(std::function<void(TARN_ENV*)> body)
    {
        static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_RT, 0x2000, 0, kRunOnRt.id};
        RtCall call{std::move(body), {}};
        std::future<void> done = call.done.get_future();
        const TARN_RESULT result =
            service_call(master_, SVC_TASK_POST, &kTask, reinterpret_cast<std::uintptr_t>(&call),
                         TARN_EXECUTOR_RT);
        if (TARN_SUCCEEDED(result)) {
            wait_until_ran(done, "RT");
        }
        return result;
    }

    // Runs a step chain of the master environment (cyclic start or stop) as the master does, on
    // a queue of the caller's: one handler at a time in chain order with the queue and the current
    // request; a handler that answers 7 has its request waited for (this thread runs the queue)
    // before the next one is called with it. The first error, or 0 at the chain's end. Without
    // the queue each handler's requests bring queues of their own.
    template <std::uint32_t Id>
    TARN_RESULT run_step_chain(Service<Id, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>,
                               bool with_queue = true)
    {
        using Handler = typename Service<Id, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>::Handler;
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_RESULT result =
            with_queue ? service_call(master_, SVC_SYNCQUEUE_CREATE, 64u, &queue) : TARN_S_OK;
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_SERVICE_SLOT& slot = master_->slots[env_slot_number(Id)];
        for (const TARN_SERVICE_SLOT* at = slot.handler != nullptr ? &slot : nullptr;
             at != nullptr && TARN_SUCCEEDED(result); at = at->next) {
            result = reinterpret_cast<Handler>(at->handler)(master_, at->context, queue, &request);
            if (result == TARN_S_PENDING && request != nullptr) {
                service_call(master_, SVC_MASTER_LOCK);
                result = service_call(master_, SVC_ASYNCREQ_WAIT, request, 30000u);
                service_call(master_, SVC_MASTER_UNLOCK);
            }
        }
        // The last request of the chain ends it, as it ends the master's own stop, even when its
        // handler answered 0: firing it while pending would free it under the work that still
        // completes it.
        if (request != nullptr && request->pending != 0 && TARN_SUCCEEDED(result)) {
            service_call(master_, SVC_MASTER_LOCK);
            result = service_call(master_, SVC_ASYNCREQ_WAIT, request, 30000u);
            service_call(master_, SVC_MASTER_UNLOCK);
        }
        if (request != nullptr) {
            service_call(master_, SVC_ASYNCREQ_FIRE, request);
        }
        if (queue != nullptr) {
            service_call(master_, SVC_SYNCQUEUE_RELEASE, queue);
        }
        return TARN_FAILED(result) ? result : TARN_S_OK;
    }

    TARN_HANDLE handle() const { return handle_; }
    TARN_ENV* master_env() const { return master_; }
    TARN_ENV* rt_env() const { return rt_; }
    // Every executor environment of the master, in the order they were made.
    const std::vector<ExecutorEnv>& executor_envs() const { return executor_envs_; }

private:
    std::vector<ExecutorEnv> executor_envs_;
    TARN_HANDLE handle_ = 0;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
};

// A transfer carrying a command list of the owner.
struct ListTransfer {
    explicit ListTransfer(std::uint32_t owner)
    {
        list.kind = TARN_COMMAND_KIND_LIST;
        list.owner_tag = owner;
        transfer.carried = &list;
    }
    ListTransfer(const ListTransfer&) = delete;
    ListTransfer& operator=(const ListTransfer&) = delete;
    TARN_COMMAND_LIST list{};
    TARN_TRANSFER transfer{};
};

} // namespace transport_test
