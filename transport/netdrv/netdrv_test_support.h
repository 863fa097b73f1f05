// What the benchmarks of the transport share: the library with the in-process resource manager
// and one master on executor threads, with its RT executor environment found as it is made.
#pragma once

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tarn_bench {

// The function-local static in an inline function gives every includer the same slot. Returning a
// reference lets the handler write it and the constructor clear and read it.
inline TARN_ENV*& made_rt()
{
    static TARN_ENV* rt = nullptr;
    return rt;
}

inline TARN_RESULT on_executor_env(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                                   std::uint32_t)
{
    // The kinds are a bit mask, so an executor that combines RT with other kinds matches too; a
    // later match replaces an earlier one.
    if ((classes & TARN_ENV_KIND_RT) != 0) {
        made_rt() = executor;
    }
    return TARN_S_OK;
}

// Hooks the new master while it is still being created, since the constructor gets its environment
// only after TarnCreateMasterEx returns.
inline TARN_RESULT on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    return env_register_handler(
        master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
        env_generic_handler(SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, on_executor_env), nullptr, 100);
}

class MasterLibrary {
public:
    explicit MasterLibrary(const std::string& name)
    {
        path_ = "/tmp/" + name + "_" + std::to_string(::getpid()) + ".ini";
        // The temporary stream closes at the end of this statement, so the file is fully written
        // before TarnVoveInit reads it.
        std::ofstream(path_) << "[QORMaster]\nResourceManager.Location="
                             << resource_manager_.endpoint() << "\n";
        TARN_ENV* root = nullptr;
        if (TarnVoveInit(path_.c_str()) != TARN_S_OK ||
            library_get_default_env(&root) != TARN_S_OK) {
            error_ = "library did not start";
            return;
        }
        initialised_ = true;
        env_register_handler(root, SVC_CREATOR_ON_ENV_CREATED.id,
                             env_generic_handler(SVC_CREATOR_ON_ENV_CREATED, on_env_created),
                             nullptr, 100);
        // Drops the pointer left by an earlier instance, so the null check below speaks for this
        // master alone.
        made_rt() = nullptr;
        void* object = nullptr;
        if (TarnCreateMasterEx("Bench", &handle_) != TARN_S_OK ||
            service_call(root, SVC_HANDLE_LOOKUP, handle_, TARN_HANDLE_KIND_MASTER, &object) !=
                TARN_S_OK ||
            made_rt() == nullptr) {
            error_ = "master not created";
            return;
        }
        master_ = static_cast<TARN_ENV*>(object);
        rt_ = made_rt();
    }
    // Undoes only the steps that succeeded, master before library, because the constructor may
    // have returned early.
    ~MasterLibrary()
    {
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
        }
        if (initialised_) {
            TarnVoveDestroy();
        }
        std::remove(path_.c_str());
    }
    MasterLibrary(const MasterLibrary&) = delete;
    MasterLibrary& operator=(const MasterLibrary&) = delete;

    // Empty after a successful start. Check it before using master() or rt(), which stay null on
    // failure.
    const std::string& error() const { return error_; }
    void fail(const char* error) { error_ = error; }
    TARN_ENV* master() const { return master_; }
    TARN_ENV* rt() const { return rt_; }

private:
    // Being a member, it is destroyed after the destructor body, so it outlasts the library's
    // shutdown.
    tarn::resmgr::Server resource_manager_;
    std::string path_;
    std::string error_;
    bool initialised_ = false;
    TARN_HANDLE handle_ = 0;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
};

} // namespace tarn_bench
