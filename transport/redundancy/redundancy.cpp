// Master redundancy (module 0x57), its library-level part: the flag "master.redundancy.enable",
// read with the library's INI file, which every module that matters only with redundancy asks
// when the modules have registered.
#include "transport/redundancy/redundancy.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/params/param_keys.h"

#include <cstdio>
#include <iterator>

namespace {

// The handlers are declared here because the registration table names them as template arguments
// ahead of their bodies. They share one byte, the enable flag: the module entry allocates it and
// sets it as the module's context, the INI hook attaches it, the query reads it and the teardown
// frees it.
TARN_RESULT redundancy_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT redundancy_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT redundancy_is_enabled(TARN_ENV* env, void* context, std::uint8_t* enabled);

// The owner is the flag byte that param_owner returns. It is widened to unsigned to match %u, so
// the flag is printed as a number and not as a character.
void enabled_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", unsigned{*static_cast<const std::uint8_t*>(owner)});
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"master.redundancy.enable", "Master Redundancy feature enabled flag.", enabled_text},
};

// The WORK environments see the library's flag as the module's context.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, redundancy_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, redundancy_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_REDUNDANCY_IS_ENABLED, redundancy_is_enabled>(TARN_ENV_KIND_ROOT),
};

TARN_RESULT redundancy_on_ini_attach(TARN_ENV* env, void* context)
{
    auto* flag = static_cast<std::uint8_t*>(context);
    if (flag == nullptr) {
        return TARN_S_OK;
    }
    *flag = 0;
    // The INI service gets the address of the flag, not its value, so the byte must not move
    // afterwards. It was cleared just before, so redundancy is off unless a value gets stored
    // there.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "master.redundancy.enable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(flag), std::uint32_t{1});
    return TARN_S_OK;
}

TARN_RESULT redundancy_on_teardown(TARN_ENV* env, void* context)
{
    if (context != nullptr) {
        // The context is cleared before the byte is freed, so that it does not point at released
        // memory.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_REDUNDANCY,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, context);
    }
    return TARN_S_OK;
}

TARN_RESULT redundancy_is_enabled(TARN_ENV*, void* context, std::uint8_t* enabled)
{
    if (enabled == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Without a context the answer is 0, and any non-zero flag is given as exactly 1.
    const auto* flag = static_cast<const std::uint8_t*>(context);
    *enabled = flag != nullptr && *flag != 0 ? 1 : 0;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT redundancy_module_entry(TARN_ENV* env, void*)
{
    // The module owns this byte: the failure path below frees it, or after a successful start the
    // teardown hook does.
    auto* flag = static_cast<std::uint8_t*>(env_alloc_zeroed(env, 1));
    if (flag == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_REDUNDANCY,
                                      TARN_MODULE_CONTEXT{flag});
    // The table is recorded only once the flag stands as the context its handlers work on.
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_REDUNDANCY, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        // Nothing is installed before the module list has run: only the context goes.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_REDUNDANCY,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, flag);
    }
    // The caller gets the failure that led to the clean-up; the result of the clean-up call itself
    // is not kept.
    return result;
}
