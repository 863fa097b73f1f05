// Test stand-in for the library start and the master creation on the real task engine: a root
// environment that runs a module list, and a master environment with the life-cycle services the
// threads and executor modules hook, torn down again in the order the library uses.
#pragma once

#include "core/env/env.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/execenv/execenv_services.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

struct EngineHarness {
    // The root environment with the modules, the library's thread count set, up to the end of
    // the module registration.
    TARN_RESULT start_library(const TARN_MODULE_LIST_ENTRY* modules, std::size_t count,
                              std::int32_t thread_count)
    {
        saved_library_ = *threads_library_block();
        saved_ = true;
        TARN_RESULT result = env_create(nullptr, &root);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
              SVC_CREATOR_ON_TEARDOWN.id, SVC_CREATOR_ON_INI_PARSED.id}) {
            env_declare_service(root, id);
        }
        result = env_run_module_entries(root, modules, count);
        if (TARN_FAILED(result)) {
            return result;
        }
        service_call(root, SVC_REGISTRAR_INSTALL);
        threads_library_block()->thread_count = thread_count;
        result = service_broadcast(root, SVC_CREATOR_ON_INI_PARSED);
        if (TARN_FAILED(result)) {
            return result;
        }
        return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
    }

    // The master environment with the life-cycle services declared and its executor
    // environments made by env_create, announced to the root's modules.
    TARN_RESULT create_master_env()
    {
        const TARN_RESULT result = env_create(root, &master);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_PARAMETERS_READ.id, SVC_MASTER_EVT_OPEN.id,
              SVC_MASTER_EVT_ENV_DESTROYED.id, SVC_MASTER_CREATE_EXECUTOR_ENV.id,
              SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id, SVC_MASTER_START_EXECUTORS.id,
              SVC_MASTER_EXECUTOR_ROUND.id, SVC_MASTER_EVT_CONFIG_UNLOAD.id}) {
            env_declare_service(master, id);
        }
        env_register_handler(master, SVC_MASTER_CREATE_EXECUTOR_ENV, create_executor_env, nullptr,
                             TARN_PRIORITY_NORMAL);
        return service_broadcast(root, SVC_CREATOR_ON_ENV_CREATED, master);
    }

    void tear_down()
    {
        // An internal context is freed with the master, so whether one is left to destroy here
        // must be read before.
        const bool own_context = context != nullptr && context->internal == 0;
        if (master != nullptr) {
            service_broadcast(master, SVC_MASTER_EVT_ENV_DESTROYED);
            env_destroy(master);
        }
        if (own_context) {
            service_call(root, SVC_THREADS_CONTEXT_DESTROY, context);
        }
        if (root != nullptr) {
            service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
            env_destroy(root);
        }
        if (saved_) {
            *threads_library_block() = saved_library_;
        }
    }

    TARN_ENV* root = nullptr;
    TARN_ENV* master = nullptr;
    TARN_MASTER_CONTEXT* context = nullptr;

private:
    // The master's own handler of SVC_MASTER_CREATE_EXECUTOR_ENV.
    static TARN_RESULT create_executor_env(TARN_ENV* env, void*, std::uint32_t, std::uint32_t,
                                           TARN_ENV** out)
    {
        return env_create(env, out);
    }

    TARN_THREAD_SETTINGS saved_library_{};
    bool saved_ = false;
};
