// What the tests and benchmarks of the transport share: a started master of the whole library whose
// RT executor environment runs the caller's code, where the frame path runs, and transfers carrying
// command lists of a given owner.
#pragma once

#include "core/handles/handles.h"
#include "master/creator/creator.h"
#include "master/creator/creator_services.h"
#include "master/instance/master_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "transport/commands/commands.h"

#include <cstdint>
#include <functional>
#include <future>
#include <vector>

namespace transport_test {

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

// The RT executor environments of the masters made while it is installed.
inline std::vector<TARN_ENV*>* g_rt_envs = nullptr;

inline TARN_RESULT note_executor_env(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                                     std::uint32_t)
{
    if (g_rt_envs != nullptr && (classes & TARN_EXECUTOR_RT) != 0) {
        g_rt_envs->push_back(executor);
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
        g_rt_envs = &rt_envs_;
        result =
            env_register_handler(root, SVC_CREATOR_ON_ENV_CREATED, note_master_env, nullptr, 100);
        if (TARN_SUCCEEDED(result)) {
            result = TarnCreateMasterEx(name, &handle_);
        }
        env_unregister_handler(root, SVC_CREATOR_ON_ENV_CREATED, note_master_env, nullptr);
        g_rt_envs = nullptr;
        if (TARN_FAILED(result)) {
            return result;
        }
        void* object = nullptr;
        result = service_call(root, SVC_HANDLE_LOOKUP, handle_, TARN_HANDLE_KIND_MASTER, &object);
        if (TARN_FAILED(result) || rt_envs_.size() != 1) {
            return TARN_E_GENERAL;
        }
        master_ = static_cast<TARN_ENV*>(object);
        rt_ = rt_envs_.front();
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
            done.wait();
        }
        return result;
    }

    TARN_HANDLE handle() const { return handle_; }
    TARN_ENV* master_env() const { return master_; }
    TARN_ENV* rt_env() const { return rt_; }

private:
    std::vector<TARN_ENV*> rt_envs_;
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
