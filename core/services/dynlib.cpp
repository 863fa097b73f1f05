// Dynamic libraries as services: dlopen, dlclose and dlsym.
#include "core/services/dynlib.h"

#include "core/registrar/registrar.h"
#include "tarn/tarn_result.h"

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <strings.h>

namespace {

TARN_RESULT dynlib_load(TARN_ENV* env, void* context, const char* name, void** module);
TARN_RESULT dynlib_free(TARN_ENV* env, void* context, void* module);
TARN_RESULT dynlib_get_proc(TARN_ENV* env, void* context, void* module, const char* function,
                            void** address);
TARN_RESULT dynlib_map(TARN_ENV* env, void* context, const char* name, char* buffer,
                       std::size_t size);

// What the module records: the four services, declared and implemented in master environments
// only.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_DYNLIB_LOAD, dynlib_load>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DYNLIB_FREE, dynlib_free>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DYNLIB_GET_PROC, dynlib_get_proc>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_DYNLIB_MAP_FILE_NAME, dynlib_map>(TARN_ENV_KIND_MASTER),
};

TARN_RESULT dynlib_load(TARN_ENV*, void*, const char* name, void** module)
{
    // The out pointer is tested first, so a null module gives TARN_E_INVALID_POINTER even when the
    // name is null too.
    if (module == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // dlopen(NULL) would hand out the main program, which no caller asks for by name.
    if (name == nullptr) {
        return TARN_E_FILE_OPEN;
    }
    // A mapped name that does not fit into PATH_MAX bytes is reported as a failed open, not as
    // TARN_E_BUFFER_LIMIT.
    char file[PATH_MAX];
    if (TARN_FAILED(dynlib_map_file_name(name, file, sizeof(file)))) {
        return TARN_E_FILE_OPEN;
    }
    // RTLD_NOW resolves undefined symbols during the load, so a missing dependency fails here and
    // not at a later call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded
    // afterwards.
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return TARN_E_FILE_OPEN;
    }
    *module = handle;
    return TARN_S_OK;
}

TARN_RESULT dynlib_free(TARN_ENV*, void*, void* module)
{
    if (module != nullptr) {
        dlclose(module);
    }
    return TARN_S_OK;
}

TARN_RESULT dynlib_get_proc(TARN_ENV*, void*, void* module, const char* function, void** address)
{
    if (address == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A null handle would make dlsym search every loaded object (RTLD_DEFAULT).
    if (module == nullptr || function == nullptr) {
        return TARN_E_LIBRARY_INIT;
    }
    void* found = dlsym(module, function);
    // A symbol that exists with a null address counts as not exported as well.
    if (found == nullptr) {
        return TARN_E_LIBRARY_INIT;
    }
    *address = found;
    return TARN_S_OK;
}

TARN_RESULT dynlib_map(TARN_ENV*, void*, const char* name, char* buffer, std::size_t size)
{
    return dynlib_map_file_name(name, buffer, size);
}

} // namespace

TARN_RESULT dynlib_map_file_name(const char* name, char* buffer, std::size_t size)
{
    if (name == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::size_t length = std::strlen(name);
    const char* slash = std::strrchr(name, '/');
    // Just the part after the last slash is examined, so "a.dll/b" is kept as it is. Without a
    // slash the base starts at 0.
    const std::size_t base_start =
        slash != nullptr ? static_cast<std::size_t>(slash - name) + 1 : 0;
    const std::size_t base_length = length - base_start;
    constexpr std::size_t kDllLength = 4; // ".dll"
    // The comparison is strict because a stem must remain: "dir/.dll" has a base of four
    // characters and is kept.
    const bool windows_name =
        base_length > kDllLength && strcasecmp(name + length - kDllLength, ".dll") == 0;
    if (!windows_name) {
        if (length + 1 > size) {
            return TARN_E_BUFFER_LIMIT;
        }
        std::memcpy(buffer, name, length + 1);
        return TARN_S_OK;
    }
    const char* base = name + base_start;
    const std::size_t stem_length = base_length - kDllLength;
    // "lib" counts as a prefix only when more follows it. "libx.dll" has a stem of 4 and stays
    // "libx.so", but "lib.dll" has a stem of 3 and becomes "liblib.so".
    const bool has_prefix = stem_length > 3 && std::strncmp(base, "lib", 3) == 0;
    const char* prefix = has_prefix ? "" : "lib";
    // The 3 is ".so" and the 1 its terminator. "dir/x.dll" needs 4 + 3 + 1 + 3 + 1 = 12 bytes for
    // "dir/libx.so". The size is checked before the first write, so a refusal leaves the buffer
    // untouched.
    const std::size_t needed = base_start + std::strlen(prefix) + stem_length + 3 + 1;
    if (needed > size) {
        return TARN_E_BUFFER_LIMIT;
    }
    char* out = buffer;
    std::memcpy(out, name, base_start);
    out += base_start;
    std::memcpy(out, prefix, std::strlen(prefix));
    out += std::strlen(prefix);
    std::memcpy(out, base, stem_length);
    out += stem_length;
    // Four bytes, because the literal's terminator ends the whole name.
    std::memcpy(out, ".so", 4);
    return TARN_S_OK;
}

TARN_RESULT dynlib_module_entry(TARN_ENV* env, void* module_context)
{
    // The module's context is the value the module list passes.
    const TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_DYNLIB, module_context);
    // When the context cannot be set, the entry stops before it records a service.
    if (TARN_FAILED(result)) {
        return result;
    }
    return registrar_record_table(env, TARN_MODULE_DYNLIB, kRegistrations,
                                  std::size(kRegistrations));
}
