// Test stand-in for the creator, the master and the executor environments: makes and destroys
// environments and sends their creation and destruction events the way those modules do, so that
// the registrar and the modules it installs can be tested without the rest of the library.
#pragma once

#include "core/env/env.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A master environment made as the creator makes it: the two events its sub-environments' records
// hang on declared, then announced to the root's modules.
inline TARN_RESULT harness_create_master(TARN_ENV* root, TARN_ENV** master)
{
    const TARN_RESULT result = env_create(root, master);
    if (TARN_FAILED(result)) {
        return result;
    }
    env_declare_service(*master, SVC_MASTER_EVT_ENV_DESTROYED.id);
    env_declare_service(*master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
    return service_broadcast(root, SVC_CREATOR_ON_ENV_CREATED, *master);
}

// Announces the master environment's end, then destroys it.
inline TARN_RESULT harness_destroy_master(TARN_ENV* master)
{
    const TARN_RESULT result = service_broadcast(master, SVC_MASTER_EVT_ENV_DESTROYED);
    env_destroy(master);
    return result;
}

class RegistrarHarness {
public:
    RegistrarHarness() = default;
    RegistrarHarness(const RegistrarHarness&) = delete;
    RegistrarHarness& operator=(const RegistrarHarness&) = delete;
    ~RegistrarHarness() { stop(); }

    // Root environment with the creator's events; runs the entries, installs, and broadcasts
    // SVC_CREATOR_ON_MODULES_REGISTERED. Returns the first failure.
    TARN_RESULT start(const TARN_MODULE_LIST_ENTRY* entries, std::size_t count)
    {
        TARN_RESULT result = env_create(nullptr, &root);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The creator's events: INI attach and parsed, modules registered, master created,
        // stopping, teardown.
        for (TARN_SERVICE_ID id :
             {SVC_CREATOR_ON_INI_ATTACH.id, SVC_CREATOR_ON_INI_PARSED.id,
              SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
              SVC_CREATOR_ON_STOPPING.id, SVC_CREATOR_ON_TEARDOWN.id}) {
            env_declare_service(root, id);
        }
        result = env_run_module_entries(root, entries, count);
        if (TARN_FAILED(result)) {
            return result;
        }
        service_call(root, SVC_REGISTRAR_INSTALL);
        return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
    }

    TARN_RESULT create_master(TARN_ENV** master) { return harness_create_master(root, master); }

    TARN_RESULT create_executor(TARN_ENV* master, std::uint32_t class_mask, TARN_ENV** executor)
    {
        TARN_RESULT result = env_create(master, executor);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_declare_service(*executor, SVC_EXECUTOR_ON_ENV_DESTROYED.id);
        return service_broadcast(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, *executor, class_mask,
                                 class_mask);
    }

    TARN_RESULT destroy_executor(TARN_ENV* executor)
    {
        const TARN_RESULT result =
            service_broadcast(executor, SVC_EXECUTOR_ON_ENV_DESTROYED, executor->parent);
        env_destroy(executor);
        return result;
    }

    TARN_RESULT destroy_master(TARN_ENV* master) { return harness_destroy_master(master); }

    // Broadcasts SVC_CREATOR_ON_TEARDOWN; the root itself stays until stop().
    TARN_RESULT teardown()
    {
        torn_down_ = true;
        return service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
    }

    void stop()
    {
        if (root == nullptr) {
            return;
        }
        if (!torn_down_) {
            teardown();
        }
        env_destroy(root);
        root = nullptr;
    }

    TARN_ENV* root = nullptr;

private:
    bool torn_down_ = false;
};

// Bytes in use of an environment's heap.
inline std::uint64_t env_bytes_in_use(TARN_ENV* env)
{
    TARN_MEMORY_STATS stats{};
    memory_heap_get_stats(env->heap, &stats);
    return stats.bytes_in_use;
}

// 1 when the service is declared in env, 2 when it also has a handler, 0 otherwise.
inline int env_service_state(TARN_ENV* env, TARN_SERVICE_ID id)
{
    std::uint8_t declared = 0;
    std::uint8_t is_free = 1;
    env_service_is_declared(env, id, &declared);
    env_service_is_free(env, id, &is_free);
    return declared == 0 ? 0 : (is_free != 0 ? 1 : 2);
}
