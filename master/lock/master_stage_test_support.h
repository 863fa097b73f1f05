// Test stand-in for the library start and the master's life cycle around the master lock and the
// master configuration module: a root environment with the registrar, the INI module, named
// critical sections, the threads module and the handle registry plus the modules under test; and
// masters made, started and destroyed the way the creator and the master instance do it (the
// life-cycle services declared, the creation event, the master's INI section loaded under the lock
// with its parameter events, the open phase, the balancing leave; at destruction the lock entered,
// the close and destruction events, the environment destroyed).
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/ini/ini_test_support.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "core/services/critsect.h"
#include "master/lock/master_lock.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/threads/threads.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class MasterStage {
public:
    struct Master {
        TARN_ENV* env = nullptr;
        std::string name;
    };

    MasterStage() = default;
    MasterStage(const MasterStage&) = delete;
    MasterStage& operator=(const MasterStage&) = delete;
    ~MasterStage() { stop(); }

    // thread_count 0 selects the polled platform, -1 the executor-thread platform. The master
    // lock is registered as the master module's entry does it.
    TARN_RESULT start(std::int32_t thread_count, const std::vector<TarnModuleEntry>& modules = {})
    {
        std::vector<TarnModuleEntry> all = {critsect_module_entry, threads_module_entry,
                                            handles_module_entry, lock_entry};
        all.insert(all.end(), modules.begin(), modules.end());
        TARN_RESULT result = harness_.start(all);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The creator's stopping event; its hooks are installed when the modules are registered.
        env_declare_service(root(), SVC_CREATOR_ON_STOPPING.id);
        threads_library_block()->thread_count = thread_count;
        result = harness_.load_library_ini("");
        if (TARN_FAILED(result)) {
            return result;
        }
        return harness_.modules_registered();
    }

    // The master environment and its creation event; the master's name is served by
    // SVC_MASTER_GET_NAME as the master instance serves it.
    TARN_RESULT create(const std::string& name, Master** out)
    {
        auto master = std::make_unique<Master>();
        master->name = name;
        TARN_RESULT result = env_create(root(), &master->env);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_PARAMETERS_READ.id,
              SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_OPEN_LATE.id, SVC_MASTER_EVT_CLOSE.id,
              SVC_MASTER_EVT_ENV_DESTROYED.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id}) {
            env_declare_service(master->env, id);
        }
        env_implement(master->env, SVC_MASTER_GET_NAME, get_name, master.get());
        *out = master.get();
        masters_.push_back(std::move(master));
        return service_broadcast(root(), SVC_CREATOR_ON_ENV_CREATED, (*out)->env);
    }

    // The master's start up to its open phase: the INI section named after the master is read
    // from ini_text (the section's lines), under the lock.
    TARN_RESULT open(Master* master, const std::string& ini_text)
    {
        TARN_ENV* env = master->env;
        service_call(env, SVC_MASTER_LOCK);
        env_register_handler(env, SVC_INI_ON_ATTACH, forward_read, nullptr, TARN_PRIORITY_NORMAL);
        env_register_handler(env, SVC_INI_ON_PARSED, forward_parsed, nullptr, TARN_PRIORITY_NORMAL);
        const std::string source = "embedded://stage/[" + master->name + "]\n" + ini_text;
        TARN_RESULT result =
            service_call_upward(env, SVC_INI_LOAD, source.c_str(), master->name.c_str());
        env_unregister_handler(env, SVC_INI_ON_ATTACH, forward_read, nullptr);
        env_unregister_handler(env, SVC_INI_ON_PARSED, forward_parsed, nullptr);
        if (!TARN_FAILED(result)) {
            result = service_broadcast(env, SVC_MASTER_EVT_OPEN);
        }
        if (!TARN_FAILED(result)) {
            result = service_broadcast(env, SVC_MASTER_EVT_OPEN_LATE);
        }
        service_call(env, SVC_MASTER_UNLOCK);
        return TARN_FAILED(result) ? result : TARN_S_OK;
    }

    TARN_RESULT create_and_open(const std::string& name, const std::string& ini_text, Master** out)
    {
        const TARN_RESULT result = create(name, out);
        return TARN_FAILED(result) ? result : open(*out, ini_text);
    }

    void destroy(Master* master)
    {
        service_call(master->env, SVC_MASTER_LOCK);
        service_broadcast(master->env, SVC_MASTER_EVT_CLOSE);
        service_broadcast(master->env, SVC_MASTER_EVT_ENV_DESTROYED);
        env_destroy(master->env);
        for (auto it = masters_.begin(); it != masters_.end(); ++it) {
            if (it->get() == master) {
                masters_.erase(it);
                break;
            }
        }
    }

    void stop()
    {
        while (!masters_.empty()) {
            destroy(masters_.back().get());
        }
        if (root() != nullptr) {
            service_broadcast(root(), SVC_CREATOR_ON_STOPPING);
        }
        harness_.stop();
    }

    TARN_ENV* root() const { return harness_.root; }

private:
    static TARN_RESULT lock_entry(TARN_ENV* env, void*) { return master_lock_register(env); }
    static TARN_RESULT forward_read(TARN_ENV* env, void*)
    {
        return service_broadcast(env, SVC_MASTER_EVT_READ_PARAMETERS);
    }
    static TARN_RESULT forward_parsed(TARN_ENV* env, void*)
    {
        return service_broadcast(env, SVC_MASTER_EVT_PARAMETERS_READ);
    }
    static TARN_RESULT get_name(TARN_ENV*, void* context, char* buffer, std::uint32_t* size)
    {
        const std::string& name = static_cast<Master*>(context)->name;
        const auto needed = static_cast<std::uint32_t>(name.size() + 1);
        if (*size < needed) {
            *size = needed;
            return TARN_E_BUFFER_LIMIT;
        }
        std::memcpy(buffer, name.c_str(), needed);
        return TARN_S_OK;
    }

    IniStartHarness harness_;
    std::vector<std::unique_ptr<Master>> masters_;
};
