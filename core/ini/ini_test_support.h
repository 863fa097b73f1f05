// Test stand-in for the library start around the INI module: a root environment with the
// creator's events, the registrar, the INI module and the modules under test, and the creator's
// library INI load (SVC_INI_LOAD with the INI events forwarded to the creator's events).
#pragma once

#include "core/env/env.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"

#include <cstddef>
#include <string>
#include <vector>

class IniStartHarness {
public:
    IniStartHarness() = default;
    IniStartHarness(const IniStartHarness&) = delete;
    IniStartHarness& operator=(const IniStartHarness&) = delete;
    ~IniStartHarness() { stop(); }

    // Root with the creator's events, then the registrar, the INI module and the given entries,
    // then the installation, as the creator does before it loads the INI file.
    TARN_RESULT start(const std::vector<TarnModuleEntry>& modules)
    {
        TARN_RESULT result = env_create(nullptr, &root);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID event : {SVC_CREATOR_ON_INI_ATTACH.id, SVC_CREATOR_ON_INI_PARSED.id,
                                      SVC_CREATOR_ON_MODULES_REGISTERED.id,
                                      SVC_CREATOR_ON_ENV_CREATED.id, SVC_CREATOR_ON_TEARDOWN.id}) {
            env_declare_service(root, event);
        }
        entries_.push_back({TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry});
        entries_.push_back({TARN_MODULE_INI, "INI access", ini_module_entry});
        for (TarnModuleEntry entry : modules) {
            entries_.push_back({TARN_MODULE_NONE, "under test", entry});
        }
        result = env_run_module_entries(root, entries_.data(), entries_.size());
        if (TARN_FAILED(result)) {
            return result;
        }
        return service_call(root, SVC_REGISTRAR_INSTALL);
    }

    // The creator's library INI load and the end of the start.
    TARN_RESULT load_library_ini(const std::string& source)
    {
        env_register_handler(root, SVC_INI_ON_ATTACH, forward_attach, root, TARN_PRIORITY_NORMAL);
        env_register_handler(root, SVC_INI_ON_PARSED, forward_parsed, root, TARN_PRIORITY_NORMAL);
        const TARN_RESULT result =
            service_call_upward(root, SVC_INI_LOAD, source.c_str(), "QORMaster");
        env_unregister_handler(root, SVC_INI_ON_ATTACH, forward_attach, root);
        env_unregister_handler(root, SVC_INI_ON_PARSED, forward_parsed, root);
        return result;
    }

    TARN_RESULT modules_registered()
    {
        return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
    }

    // A master environment made as the creator makes it, after modules_registered().
    TARN_RESULT create_master(TARN_ENV** master) { return harness_create_master(root, master); }

    void destroy_master(TARN_ENV* master) { harness_destroy_master(master); }

    void stop()
    {
        if (root == nullptr) {
            return;
        }
        service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
        env_destroy(root);
        root = nullptr;
    }

    TARN_ENV* root = nullptr;

private:
    static TARN_RESULT forward_attach(TARN_ENV* env, void*)
    {
        return service_broadcast(env, SVC_CREATOR_ON_INI_ATTACH);
    }
    static TARN_RESULT forward_parsed(TARN_ENV* env, void*)
    {
        return service_broadcast(env, SVC_CREATOR_ON_INI_PARSED);
    }

    std::vector<TARN_MODULE_LIST_ENTRY> entries_;
};
