// The library's hooks for the exports. See library.h.
#include "core/handles/library.h"

#include "tarn/tarn_result.h"

#include <atomic>

namespace {

std::atomic<const TARN_LIBRARY_HOOKS*> g_library{nullptr};

} // namespace

void library_set_hooks(const TARN_LIBRARY_HOOKS* hooks)
{
    g_library.store(hooks);
}

TARN_RESULT library_init_once(const char* ini_path)
{
    const TARN_LIBRARY_HOOKS* library = g_library.load();
    return library != nullptr ? library->init_once(ini_path) : TARN_E_BAD_CONTEXT;
}

TARN_RESULT library_start_explicit(const char* ini_path)
{
    const TARN_LIBRARY_HOOKS* library = g_library.load();
    return library != nullptr ? library->start_explicit(ini_path) : TARN_E_BAD_CONTEXT;
}

TARN_ENV* library_root_env()
{
    const TARN_LIBRARY_HOOKS* library = g_library.load();
    return library != nullptr ? library->root_env() : nullptr;
}

TARN_RESULT library_get_default_env(TARN_ENV** env)
{
    TARN_ENV* root = library_root_env();
    if (env != nullptr) {
        *env = root;
    }
    return root != nullptr ? TARN_S_OK : TARN_E_BAD_CONTEXT;
}
