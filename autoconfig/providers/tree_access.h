// The tree services as the providers call them: one line per look-up, test or set, with the
// arguments a provider never varies filled in. Every helper answers what the service answers;
// the look-ups that a provider only tests answer a plain bool or 0 for "not there".
#pragma once

#include "autoconfig/autoconfig_services.h"
#include "core/env/env.h"

#include <cstdint>

namespace tarn::autoconf {

// The id of the node at the path below base (index among its equally named siblings), or 0.
inline std::uint32_t tree_find(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                               const char* path, std::uint32_t index = 0)
{
    std::uint32_t id = 0;
    const TARN_RESULT result =
        service_call(env, SVC_AUTOCONF_FIND_BY_PATH, object, base, path, index, &id);
    return TARN_SUCCEEDED(result) ? id : 0;
}

// Whether the node changed in the previous pass; false when it is not there or the test fails.
inline bool tree_changed(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                         const char* path, std::uint32_t index = 0, std::uint32_t* id = nullptr)
{
    std::uint8_t flag = 0;
    const TARN_RESULT result =
        service_call(env, SVC_AUTOCONF_NODE_CHANGED, object, base, path, index, &flag, id);
    return TARN_SUCCEEDED(result) && flag != 0;
}

inline TARN_RESULT tree_get_dword(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                  const char* path, std::uint32_t* value, std::uint32_t index = 0)
{
    return service_call(env, SVC_AUTOCONF_GET_DWORD, object, base, path, index, value,
                        static_cast<std::uint32_t*>(nullptr));
}

inline TARN_RESULT tree_set_dword(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                  const char* path, std::uint32_t value, std::uint32_t index = 0)
{
    return service_call(env, SVC_AUTOCONF_SET_DWORD, object, base, path, index, value,
                        static_cast<std::uint32_t*>(nullptr));
}

// Sets a number only when it is missing or differs: a set number always counts as a change, and
// a provider that writes what is there already would make every run take one more pass.
inline TARN_RESULT tree_update_dword(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object,
                                     std::uint32_t base, const char* path, std::uint32_t value)
{
    std::uint32_t current = 0;
    if (TARN_SUCCEEDED(tree_get_dword(env, object, base, path, &current)) && current == value) {
        return TARN_S_OK;
    }
    return tree_set_dword(env, object, base, path, value);
}

inline TARN_RESULT tree_set_string(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                   const char* path, const char* text, std::uint32_t index = 0)
{
    return service_call(env, SVC_AUTOCONF_SET_STRING, object, base, path, index, text,
                        static_cast<std::uint32_t*>(nullptr));
}

inline TARN_RESULT tree_get_string(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                   const char* path, const char** text, std::uint32_t index = 0)
{
    return service_call(env, SVC_AUTOCONF_GET_STRING_PTR, object, base, path, index, text,
                        static_cast<std::uint32_t*>(nullptr));
}

inline TARN_RESULT tree_set_blob(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                 const char* path, const void* data, std::uint32_t length)
{
    return service_call(env, SVC_AUTOCONF_SET_BLOB, object, base, path, 0u, data, length,
                        static_cast<std::uint32_t*>(nullptr));
}

inline TARN_RESULT tree_get_blob(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                                 const char* path, const void** data, std::uint32_t* length)
{
    return service_call(env, SVC_AUTOCONF_GET_BLOB_PTR, object, base, path, 0u, data, length,
                        static_cast<std::uint32_t*>(nullptr));
}

inline TARN_RESULT tree_add(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                            const char* path, std::uint32_t* id)
{
    return service_call(env, SVC_AUTOCONF_ADD_NODE, object, base, path, id);
}

// Removes the node at the path (with its subtree and what its references own).
inline TARN_RESULT tree_remove(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                               const char* path, std::uint32_t index = 0)
{
    return service_call(env, SVC_AUTOCONF_REMOVE_BY_PATH, object, base, path, index);
}

} // namespace tarn::autoconf
