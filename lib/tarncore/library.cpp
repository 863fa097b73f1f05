// Library start-up: the library state, its start and stop, the hooks it gives the lower layers
// when the library is loaded, and the exports TarnVoveInit and TarnVoveDestroy.
#include "lib/tarncore/library.h"

#include "core/ini/ini.h"
#include "core/ini/ini_parser.h"
#include "core/ini/settings.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/os/timer.h"
#include "core/result/result.h"
#include "lib/tarncore/module_list.h"
#include "master/creator/creator.h"
#include "runtime/syncqueue/syncqueue.h"
#include "tarn/tarn_master.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

TARN_RESULT library_start_once(const char* ini_path);
TARN_RESULT library_start_for_good(const char* ini_path);
TARN_ENV* library_root();
void library_detach();

// What the master layer reaches the library by.
constexpr TARN_LIBRARY_HOOKS kLibraryHooks = {library_start_once, library_start_for_good,
                                              library_root};

// Library state. Start and stop are serialised by the start lock; exports read the root
// environment without it.
std::atomic<TARN_ENV*> g_root{nullptr};
std::atomic<bool> g_explicit_start{false};

std::recursive_mutex& start_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

TARN_RESULT library_start_once(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    if (g_explicit_start.load()) {
        return TARN_E_NOT_INITIALIZED;
    }
    return library_start(ini_path);
}

TARN_RESULT library_start_for_good(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    g_explicit_start.store(true);
    return library_start(ini_path);
}

TARN_ENV* library_root()
{
    return g_root.load();
}

// The stop when the process ends, or the library is unloaded, while the library runs. It runs on a
// thread of its own and is waited for at most this long: a stop that waits for what never comes
// (a master lock an application thread holds, exit called on one of the library's own threads)
// must not keep the process from ending. After the bound the process ends without it.
constexpr std::uint32_t kDetachStopLimitMs = 10000;

void detach_stop(void*)
{
    library_stop();
}

void library_detach()
{
    if (g_root.load() == nullptr) {
        return;
    }
    TARN_THREAD* thread = nullptr;
    if (TARN_FAILED(TarnCreateThread("tarn_stop", 0, TARN_THREAD_PRIORITY_NORMAL, 0, detach_stop,
                                     nullptr, &thread))) {
        library_stop();
        return;
    }
    if (TARN_FAILED(TarnStopThread(thread, kDetachStopLimitMs))) {
        tarn_log(TARN_LOG_ERROR,
                 "The library has not stopped within %u ms while the process ends; the process "
                 "ends without waiting for it",
                 static_cast<unsigned>(kDetachStopLimitMs));
    }
}

// Timer entries live in the heap of the environment that adds the timer.
void* timer_entry_alloc(TARN_ENV* env, std::size_t size)
{
    return env != nullptr ? env_alloc(env, size) : nullptr;
}

void timer_entry_free(TARN_ENV* env, void* memory)
{
    env_free(env, memory);
}

// The INI parser's and the sync queue's create exports and the master layer's exports start the
// library through these hooks, the INI module finds the library's INI file through the creator,
// the timer thread takes its entries from the callers' environments, and unloading the library
// tears it down; all are set when the library is loaded, before any timer exists.
__attribute__((constructor)) void library_register_hooks()
{
    ini_set_library_start_hook(library_start_once);
    syncqueue_set_library_start_hook(library_start_once);
    ini_set_path_source(creator_ini_path_source);
    library_set_hooks(&kLibraryHooks);
    TarnTimerSetEntryAllocator(timer_entry_alloc, timer_entry_free);
    TarnSetDetachHook(library_detach);
}

} // namespace

TARN_RESULT library_create_root_env(TARN_INI_PARAMS* parameters, TARN_ENV** env)
{
    if (parameters == nullptr || env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (g_root.load() != nullptr) {
        *env = g_root.load();
        return TARN_S_OK;
    }
    TARN_RESULT result = library_settings_check_pool_size(parameters);
    if (TARN_FAILED(result)) {
        tarn_log(TARN_LOG_ERROR,
                 "The library setting MemoryPoolSize=%u is neither 0 (no pool) nor at least %u",
                 parameters->memory_pool_size, 0x2000000u);
        return result;
    }
    result = memory_pool_init(parameters->memory_pool_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* root = nullptr;
    result = env_create(nullptr, &root);
    if (TARN_FAILED(result)) {
        memory_pool_release();
        return result;
    }
    g_root.store(root);
    *env = root;
    return TARN_S_OK;
}

TARN_RESULT library_destroy_root_env(TARN_ENV* env)
{
    if (env != nullptr) {
        env_destroy(env);
    }
    g_root.store(nullptr);
    memory_pool_release();
    return TARN_S_OK;
}

TARN_RESULT creator_setup(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                          TARN_INI_PARAMS* parameters)
{
    std::size_t count = 0;
    const TARN_MODULE_LIST_ENTRY* modules = env_module_list(&count);
    return creator_setup_with_modules(env, out, ini_path, parameters, modules, count);
}

namespace {

// The last line of a start that failed. The lines before it (the INI file that could not be
// read, the resource manager that did not answer, the registration that was refused) say why.
TARN_RESULT start_failed(TARN_RESULT result)
{
    tarn_log(TARN_LOG_ERROR, "The library does not start: 0x%04X (%s)",
             static_cast<unsigned>(result), return_code_text(result));
    return result;
}

} // namespace

TARN_RESULT library_start(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    TARN_INI_PARAMS* parameters = TarnGetINIParamsEx();
    TarnIniPathOrigin origin = TarnIniPathOrigin::given;
    const char* path = library_ini_path(ini_path, &origin);
    ini_unread_keys_begin(path);
    TarnIniReadOutcome read{};
    TARN_RESULT result = library_settings_read(path, &read);
    if (TARN_FAILED(result)) {
        return start_failed(result);
    }
    // An INI file that cannot be read fails the start later, when the INI module loads it; it is
    // said now, before whatever else its missing settings lead to.
    library_ini_report(path, origin, read);
    TARN_ENV* root = nullptr;
    result = library_create_root_env(parameters, &root);
    if (TARN_FAILED(result)) {
        return start_failed(result);
    }
    result = creator_setup(root, nullptr, path, parameters);
    if (TARN_FAILED(result)) {
        library_destroy_root_env(root);
        return start_failed(result);
    }
    // From now on the process's exit stops the library before the static objects of the
    // libraries it has loaded (the packet driver) are destroyed.
    TarnOsDetachAtExit();
    // An embedded source is its text: only its first line is shown.
    const std::size_t shown = std::strcspn(path, "\r\n");
    tarn_log(TARN_LOG_DEBUG, "The library has started with the INI source \"%.*s\"",
             static_cast<int>(shown < 160 ? shown : 160), path);
    return TARN_S_OK;
}

TARN_RESULT library_stop()
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    TARN_ENV* root = g_root.load();
    if (root == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    creator_destroy(nullptr);
    library_destroy_root_env(root);
    return TARN_S_OK;
}

extern "C" {

TARN_API TARN_RESULT TarnVoveInit(const char* ini_path)
{
    return library_start_for_good(ini_path);
}

TARN_API TARN_RESULT TarnVoveDestroy(void)
{
    return library_stop();
}

} // extern "C"
