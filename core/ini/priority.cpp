// The process priority class module: applies "master.priorityclass" once per library start and
// undoes it when the library is destroyed.
#include "core/ini/priority.h"

#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <sys/resource.h>

namespace {

TARN_RESULT priority_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT priority_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT priority_on_modules_registered(TARN_ENV* env, void* context);

// What the module records: three hooks in the root, each with the module's context. The INI and
// start hooks remove themselves once they ran; the teardown hook undoes the class and removes
// whatever is left.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, priority_on_teardown>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_INI_ATTACH, priority_on_ini_attach>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, priority_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
};

// The module's context: the key and the value read for it.
struct PriorityContext {
    char key[TARN_PRIORITY_CLASS_TEXT_SIZE];
    char value[TARN_PRIORITY_CLASS_TEXT_SIZE];
};

// Windows' six priority classes; the nice values keep their order and spread.
constexpr TarnPriorityClass kClasses[] = {
    {"IDLE_PRIORITY_CLASS", 0x40, 19, false},  {"BELOW_NORMAL_PRIORITY_CLASS", 0x4000, 10, false},
    {"NORMAL_PRIORITY_CLASS", 0x20, 0, false}, {"ABOVE_NORMAL_PRIORITY_CLASS", 0x8000, -5, false},
    {"HIGH_PRIORITY_CLASS", 0x80, -10, false}, {"REALTIME_PRIORITY_CLASS", 0x100, -20, true},
};

constexpr char kModuleName[] = "Process priority class module";

// The most threads whose own earlier nice value is kept; threads beyond go back to the value of
// the thread that applied the class.
constexpr std::uint32_t kThreadCapacity = 1024;

// ---------------------------------------------------------------------------------------------
// The real access: every thread of the process as /proc lists it

int list_threads_of_process(std::int32_t* ids, std::uint32_t capacity, std::uint32_t* count)
{
    *count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return errno;
    }
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long thread = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || *count == capacity) {
            continue;
        }
        ids[(*count)++] = static_cast<std::int32_t>(thread);
    }
    closedir(tasks);
    return 0;
}

int get_nice_of_thread(std::int32_t thread, int* nice)
{
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    if (value == -1 && errno != 0) {
        return errno;
    }
    *nice = value;
    return 0;
}

int set_nice_of_thread(std::int32_t thread, int nice)
{
    return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0 ? 0 : errno;
}

// CAP_SYS_NICE among the effective capabilities, as /proc shows them.
bool may_set_any_nice()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), status) != nullptr) {
        found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    }
    std::fclose(status);
    constexpr unsigned kCapSysNice = 23;
    return found && ((effective >> kCapSysNice) & 1u) != 0;
}

int lowest_permitted_nice()
{
    if (may_set_any_nice()) {
        return -20;
    }
    // RLIMIT_NICE n lets a thread go down to nice 20 - n.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == 0) {
        return 20;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40) {
        return -20;
    }
    return 20 - static_cast<int>(limit.rlim_cur);
}

constexpr TarnNiceAccess kProcessAccess = {list_threads_of_process, get_nice_of_thread,
                                           set_nice_of_thread, lowest_permitted_nice};

std::atomic<const TarnNiceAccess*> g_access{&kProcessAccess};

// ---------------------------------------------------------------------------------------------
// What was applied, so that it can be undone. One per process, as the library is; applied and
// undone only by the library start and stop, which are serialised.

struct SavedNice {
    std::int32_t thread;
    int nice;
};

struct AppliedClass {
    bool active;
    const TarnPriorityClass* entry;
    int caller_before; // the applying thread's value before
    std::uint32_t saved_count;
    SavedNice saved[kThreadCapacity];
};
AppliedClass g_applied;

// Whether the process may move a thread from one nice value to another: raising the value is
// always permitted, lowering it only down to the lowest permitted value.
bool may_move(int from, int to, int lowest)
{
    return to >= from || to >= lowest;
}

int saved_nice(std::int32_t thread, int otherwise)
{
    for (std::uint32_t i = 0; i < g_applied.saved_count; ++i) {
        if (g_applied.saved[i].thread == thread) {
            return g_applied.saved[i].nice;
        }
    }
    return otherwise;
}

// The threads of the process; the calling thread alone when they cannot be listed.
void list_or_self(const TarnNiceAccess* access, std::int32_t* ids, std::uint32_t* count)
{
    if (access->list_threads(ids, kThreadCapacity, count) != 0 || *count == 0) {
        ids[0] = 0;
        *count = 1;
    }
}

void say_not_permitted(const TarnPriorityClass* entry, int error)
{
    tarn_log(TARN_LOG_WARNING, "%s: %s is not applied: nice %d is not permitted (%s)%s",
             kModuleName, entry->name, entry->nice, std::strerror(error),
             entry->real_time ? "; the process is not switched to real-time scheduling" : "");
}

// ---------------------------------------------------------------------------------------------
// Hooks

void remove_hooks(TARN_ENV* env, void* context)
{
    env_unregister_handler(env, SVC_CREATOR_ON_INI_ATTACH, priority_on_ini_attach, context);
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, priority_on_modules_registered,
                           context);
    env_unregister_handler(env, SVC_CREATOR_ON_TEARDOWN, priority_on_teardown, context);
}

TARN_RESULT priority_on_teardown(TARN_ENV* env, void* context)
{
    // The library goes: the process gets back the priority it had. The other two hooks are gone
    // unless the start ended early; they must not outlive the context.
    priority_class_restore();
    remove_hooks(env, context);
    env_free(env, context);
    return TARN_S_OK;
}

TARN_RESULT priority_on_ini_attach(TARN_ENV* env, void* context)
{
    env_unregister_handler(env, SVC_CREATOR_ON_INI_ATTACH, priority_on_ini_attach, context);
    auto* priority = static_cast<PriorityContext*>(context);
    std::strcpy(priority->key, TARN_PRIORITY_CLASS_KEY);
    // Without the key nothing is applied (see priority.h): the default is the empty value.
    priority->value[0] = '\0';
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, priority->key,
                               TARN_INI_TYPE_STRING, priority->value,
                               TARN_PRIORITY_CLASS_TEXT_SIZE);
}

TARN_RESULT priority_on_modules_registered(TARN_ENV* env, void* context)
{
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, priority_on_modules_registered,
                           context);
    // A class that cannot be applied has been reported; the library starts all the same.
    priority_class_apply(static_cast<PriorityContext*>(context)->value);
    return TARN_S_OK;
}

} // namespace

const TarnPriorityClass* priority_class_find(const char* value)
{
    if (value == nullptr) {
        return nullptr;
    }
    for (const TarnPriorityClass& entry : kClasses) {
        if (std::strcmp(entry.name, value) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

void priority_class_set_nice_access(const TarnNiceAccess* access)
{
    g_access.store(access != nullptr ? access : &kProcessAccess);
}

TARN_RESULT priority_class_apply(const char* value)
{
    if (value == nullptr || value[0] == '\0') {
        return TARN_S_OK;
    }
    const TarnPriorityClass* entry = priority_class_find(value);
    if (entry == nullptr) {
        tarn_log(TARN_LOG_WARNING,
                 "%s: \"%s\" (%s) names no priority class; the process priority is left as it "
                 "is. The classes: IDLE_PRIORITY_CLASS, BELOW_NORMAL_PRIORITY_CLASS, "
                 "NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS, "
                 "REALTIME_PRIORITY_CLASS",
                 kModuleName, value, TARN_PRIORITY_CLASS_KEY);
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A class still applied from before is undone first, so that the values kept are the
    // process's own.
    priority_class_restore();
    const TarnNiceAccess* access = g_access.load();
    int before = 0;
    const int unreadable = access->get_nice(0, &before);
    if (unreadable != 0) {
        tarn_log(TARN_LOG_WARNING, "%s: %s is not applied: the nice value cannot be read (%s)",
                 kModuleName, entry->name, std::strerror(unreadable));
        return TARN_E_SYSTEM_CALL;
    }
    const int lowest = access->lowest_permitted();
    if (!may_move(before, entry->nice, lowest)) {
        say_not_permitted(entry, EACCES);
        return TARN_E_NOT_PERMITTED;
    }
    // What cannot be undone is not done: the caller's process would keep it after the library.
    if (!may_move(entry->nice, before, lowest)) {
        tarn_log(TARN_LOG_WARNING,
                 "%s: %s is not applied: nice %d could not be undone when the library is "
                 "destroyed (going back to nice %d is not permitted)",
                 kModuleName, entry->name, entry->nice, before);
        return TARN_E_NOT_PERMITTED;
    }

    std::int32_t threads[kThreadCapacity];
    std::uint32_t count = 0;
    list_or_self(access, threads, &count);
    g_applied.entry = entry;
    g_applied.caller_before = before;
    g_applied.saved_count = 0;
    g_applied.active = true;
    int refused = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int old = 0;
        if (access->get_nice(threads[i], &old) != 0) {
            continue; // ended meanwhile
        }
        const int error = access->set_nice(threads[i], entry->nice);
        if (error == 0) {
            g_applied.saved[g_applied.saved_count++] = SavedNice{threads[i], old};
        } else if (error != ESRCH && refused == 0) {
            refused = error;
        }
    }
    if (refused != 0) {
        priority_class_restore();
        say_not_permitted(entry, refused);
        return TARN_E_NOT_PERMITTED;
    }
    if (entry->real_time) {
        tarn_log(TARN_LOG_INFO,
                 "%s: %s is applied as nice %d; the process is not switched to real-time "
                 "scheduling",
                 kModuleName, entry->name, entry->nice);
    }
    tarn_log(TARN_LOG_DEBUG,
             "%s: %s is applied as nice %d to %u threads (it was %d); the library's destruction "
             "undoes it",
             kModuleName, entry->name, entry->nice, g_applied.saved_count, before);
    return TARN_S_OK;
}

void priority_class_restore()
{
    if (!g_applied.active) {
        return;
    }
    g_applied.active = false;
    const TarnNiceAccess* access = g_access.load();
    const int applied = g_applied.entry->nice;
    std::int32_t threads[kThreadCapacity];
    std::uint32_t count = 0;
    list_or_self(access, threads, &count);
    int refused = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int now = 0;
        if (access->get_nice(threads[i], &now) != 0 || now != applied) {
            continue; // ended, or given another value since: not the library's to change
        }
        const int target = saved_nice(threads[i], g_applied.caller_before);
        if (target == now) {
            continue;
        }
        const int error = access->set_nice(threads[i], target);
        if (error != 0 && error != ESRCH && refused == 0) {
            refused = error;
        }
    }
    if (refused != 0) {
        tarn_log(TARN_LOG_WARNING,
                 "%s: what %s changed could not be undone for every thread: nice %d is left (%s)",
                 kModuleName, g_applied.entry->name, applied, std::strerror(refused));
    }
}

TARN_RESULT priority_class_module_entry(TARN_ENV* env, void*)
{
    void* block = env_alloc_zeroed(env, sizeof(PriorityContext));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_PRIORITY_CLASS_RECORD_ID, block);
    if (!TARN_FAILED(result)) {
        result = registrar_record_table(env, TARN_PRIORITY_CLASS_RECORD_ID, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        // Nothing is installed before the module list has run: only the context goes.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_PRIORITY_CLASS_RECORD_ID,
                     TARN_MODULE_CONTEXT{nullptr});
        env_free(env, block);
    }
    return result;
}
