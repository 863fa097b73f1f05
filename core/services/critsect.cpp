// Named critical sections as services: thin shells over the OS layer.
#include "core/services/critsect.h"

#include "core/registrar/registrar.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

TARN_RESULT critsect_create(TARN_ENV* env, void* context, const char* name,
                            TARN_CRITICAL_SECTION** section);
TARN_RESULT critsect_try_enter(TARN_ENV* env, void* context, TARN_CRITICAL_SECTION* section);
TARN_RESULT critsect_enter(TARN_ENV* env, void* context, TARN_CRITICAL_SECTION* section);
TARN_RESULT critsect_leave(TARN_ENV* env, void* context, TARN_CRITICAL_SECTION* section);
TARN_RESULT critsect_delete(TARN_ENV* env, void* context, TARN_CRITICAL_SECTION* section);

// What the module records: all five are declared and implemented in root and master
// environments. The module has no context of its own.
constexpr TARN_ENV_KIND_MASK kCritsectEnvironments = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_CRITSECT_CREATE, critsect_create>(kCritsectEnvironments),
    registrar_implement<SVC_CRITSECT_TRY_ENTER, critsect_try_enter>(kCritsectEnvironments),
    registrar_implement<SVC_CRITSECT_ENTER, critsect_enter>(kCritsectEnvironments),
    registrar_implement<SVC_CRITSECT_LEAVE, critsect_leave>(kCritsectEnvironments),
    registrar_implement<SVC_CRITSECT_DELETE, critsect_delete>(kCritsectEnvironments),
};

TARN_RESULT critsect_create(TARN_ENV*, void*, const char* name, TARN_CRITICAL_SECTION** section)
{
    if (section == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The OS layer keeps a section that is already set; the caller's slot may hold anything.
    TARN_CRITICAL_SECTION* created = nullptr;
    TarnInitializeCriticalSection(&created, name);
    if (created == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *section = created;
    return TARN_S_OK;
}

TARN_RESULT critsect_try_enter(TARN_ENV*, void*, TARN_CRITICAL_SECTION* section)
{
    return TarnTryEnterCriticalSection(section) ? TARN_S_OK : TARN_E_BUSY;
}

TARN_RESULT critsect_enter(TARN_ENV*, void*, TARN_CRITICAL_SECTION* section)
{
    TarnEnterCriticalSection(section);
    return TARN_S_OK;
}

TARN_RESULT critsect_leave(TARN_ENV*, void*, TARN_CRITICAL_SECTION* section)
{
    TarnLeaveCriticalSection(section);
    return TARN_S_OK;
}

TARN_RESULT critsect_delete(TARN_ENV*, void*, TARN_CRITICAL_SECTION* section)
{
    TarnDeleteCriticalSection(section);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT critsect_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_CRITSECT, kRegistrations,
                                  std::size(kRegistrations));
}
