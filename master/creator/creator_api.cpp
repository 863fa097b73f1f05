// The exports of the master creator: creating, freeing and finding masters, the configuration
// names and single keys of the library's INI file. Each starts the library first where the
// interface says so (TarnVoveInit and TarnVoveDestroy are the library start-up's).
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "master/creator/creator.h"
#include "tarn/tarn_master.h"

namespace {

// Starts the library unless it runs; "already started" is no error here.
TARN_RESULT ensure_started(TARN_RESULT started)
{
    // Only this one code is turned into success; every other result passes through unchanged, so a
    // real start failure still reaches the caller.
    return started == TARN_E_ALREADY_INITIALIZED ? TARN_S_OK : started;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnCreateMaster(TARN_HANDLE* master)
{
    // The null name is replaced by TARN_MASTER_DEFAULT_NAME in creator_create_master, as an empty
    // one is.
    return TarnCreateMasterEx(nullptr, master);
}

TARN_API TARN_RESULT TarnCreateMasterEx(const char* configuration_name, TARN_HANDLE* master)
{
    // Checked before the start, so a call with nowhere to put the handle does not start the
    // library.
    if (master == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT started = ensure_started(library_init_once(nullptr));
    if (TARN_FAILED(started)) {
        return started;
    }
    *master = 0;
    // With neither context nor queue given, the master gets an internal context and a queue of its
    // own, and this thread runs that queue until the start has ended. If the start fails, the
    // master is freed again and *master is 0.
    return creator_create_master(nullptr, nullptr, configuration_name, nullptr, master);
}

// Does not start the library: handle 0 gives TARN_E_INVALID_ARGUMENTS, and a missing default
// creator TARN_E_BAD_CONTEXT. The null queue makes the call wait until the teardown has reported
// the master.
TARN_API TARN_RESULT TarnFreeMaster(TARN_HANDLE master)
{
    return creator_free_master(nullptr, master, nullptr);
}

TARN_API TARN_RESULT TarnGetMasterVersion(uint32_t* version, uint32_t* build)
{
    // The version is required, the build optional; neither needs a running library.
    if (version == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *version = TARN_MASTER_VERSION;
    if (build != nullptr) {
        *build = TARN_MASTER_BUILD;
    }
    return TARN_S_OK;
}

TARN_API TARN_RESULT TarnLookUpMasterHandleByName(const char* name, TARN_HANDLE* master)
{
    if (name == nullptr || master == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ENV* root = nullptr;
    // Whatever the reason for the missing root, the caller sees TARN_E_BAD_CONTEXT; a look-up
    // never starts the library.
    if (TARN_FAILED(library_get_default_env(&root))) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call(root, SVC_CREATOR_FIND_MASTER_BY_NAME, name, master);
}

TARN_API TARN_RESULT TarnLookUpMasterHandleByConfigurationName(const char* configuration_name,
                                                               TARN_HANDLE* master)
{
    if (configuration_name == nullptr || master == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ENV* root = nullptr;
    if (TARN_FAILED(library_get_default_env(&root))) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call(root, SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION, configuration_name, master);
}

TARN_API TARN_RESULT TarnMasterGetConfigurationsCount(uint32_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT started = ensure_started(library_start_explicit(nullptr));
    if (TARN_FAILED(started)) {
        return started;
    }
    return creator_get_configurations_count(nullptr, count);
}

TARN_API TARN_RESULT TarnMasterGetConfigurationName(uint32_t index, char* buffer, uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The start comes first because the null creator environment below stands for the default
    // creator, which exists only once the library is set up.
    const TARN_RESULT started = ensure_started(library_start_explicit(nullptr));
    if (TARN_FAILED(started)) {
        return started;
    }
    return creator_get_configuration_name(nullptr, index, buffer, length);
}

TARN_API TARN_RESULT TarnMasterGetInitParameter(void* reserved, const char* section,
                                                const char* key, TARN_INI_TYPE type, void* storage,
                                                uint32_t size)
{
    TARN_ENV* root = nullptr;
    // A running library is used as it is; only a missing root leads to a start.
    if (TARN_FAILED(library_get_default_env(&root))) {
        const TARN_RESULT started = ensure_started(library_init_once(nullptr));
        if (TARN_FAILED(started)) {
            return started;
        }
        // The start hands back only a result, so the root has to be fetched again before the INI
        // service can be called on it.
        if (TARN_FAILED(library_get_default_env(&root))) {
            return TARN_E_BAD_CONTEXT;
        }
    }
    return service_call_upward(root, SVC_INI_LOOKUP, reserved, section, key, type, storage, size);
}

TARN_API TARN_RESULT TarnMasterGetInitString(void* reserved, char* buffer, uint32_t* length)
{
    // Here reserved must be null, while TarnMasterGetInitParameter passes its own on to the INI
    // service.
    if (reserved != nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ENV* root = nullptr;
    if (TARN_FAILED(library_get_default_env(&root))) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call_upward(root, SVC_CREATOR_COPY_INI_PATH, buffer, length);
}

} // extern "C"
