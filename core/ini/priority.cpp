// The process priority class module: applies "master.priorityclass" once per library start.
#include "core/ini/priority.h"

#include "core/ini/ini.h"
#include "core/registrar/registrar.h"
#include "master/creator/creator_services.h"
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
// start hooks remove themselves once they ran; the teardown hook removes whatever is left.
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

// Every thread of the process, as /proc lists them; the calling thread alone when it cannot be
// listed.
int set_nice_of_every_thread(int nice)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : errno;
    }
    int refused = 0;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long thread = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) != 0 && errno != ESRCH &&
            refused == 0) {
            refused = errno;
        }
    }
    closedir(tasks);
    return refused;
}

std::atomic<TarnNiceSetter> g_setter{set_nice_of_every_thread};

void remove_hooks(TARN_ENV* env, void* context)
{
    env_unregister_handler(env, SVC_CREATOR_ON_INI_ATTACH, priority_on_ini_attach, context);
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, priority_on_modules_registered,
                           context);
    env_unregister_handler(env, SVC_CREATOR_ON_TEARDOWN, priority_on_teardown, context);
}

TARN_RESULT priority_on_teardown(TARN_ENV* env, void* context)
{
    // The other two hooks are gone unless the start ended early; they must not outlive the
    // context.
    remove_hooks(env, context);
    env_free(env, context);
    return TARN_S_OK;
}

TARN_RESULT priority_on_ini_attach(TARN_ENV* env, void* context)
{
    env_unregister_handler(env, SVC_CREATOR_ON_INI_ATTACH, priority_on_ini_attach, context);
    auto* priority = static_cast<PriorityContext*>(context);
    std::strcpy(priority->key, TARN_PRIORITY_CLASS_KEY);
    std::strcpy(priority->value, TARN_PRIORITY_CLASS_DEFAULT);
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

void priority_class_set_nice_setter(TarnNiceSetter setter)
{
    g_setter.store(setter != nullptr ? setter : set_nice_of_every_thread);
}

TARN_RESULT priority_class_apply(const char* value)
{
    const TarnPriorityClass* entry = priority_class_find(value);
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    const int refused = g_setter.load()(entry->nice);
    if (refused != 0) {
        std::printf("%s: %s is not applied: nice %d is not permitted (%s)%s\n", kModuleName,
                    entry->name, entry->nice, std::strerror(refused),
                    entry->real_time ? "; the process is not switched to real-time scheduling"
                                     : "");
        return TARN_E_NOT_PERMITTED;
    }
    if (entry->real_time) {
        std::printf("%s: %s is applied as nice %d; the process is not switched to real-time "
                    "scheduling\n",
                    kModuleName, entry->name, entry->nice);
    }
    return TARN_S_OK;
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
