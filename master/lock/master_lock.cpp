// The master lock: its record per master environment, the parameter and phase hooks that decide
// whether the lock exists, and the two handlers of the lock services.
#include "master/lock/master_lock.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/services/critsect.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/master_name.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_ini.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

struct MasterLockRecord;

TARN_RESULT master_lock_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT master_lock_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT master_lock_check_parameters(TARN_ENV* env, void* context);
TARN_RESULT master_lock_on_open(TARN_ENV* env, void* context);
TARN_RESULT master_lock_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT master_lock_enter(TARN_ENV* env, void* context);
TARN_RESULT master_lock_leave(TARN_ENV* env, void* context);
TARN_RESULT master_lock_leave_all(TARN_ENV* env, void* context, std::uint32_t keep,
                                  std::uint32_t* left);
TARN_RESULT master_lock_enter_again(TARN_ENV* env, void* context, std::uint32_t depth);
TARN_RESULT master_lock_enter_object(TARN_ENV* env, void* context, TARN_ENV* object);
TARN_RESULT master_lock_leave_object(TARN_ENV* env, void* context, TARN_ENV* object);

// What the lock records, as part of module 3: the hook that sets up each new master environment,
// and in the root the object-lock contract of the handle registry, which the export helpers enter
// for a master environment. Everything else it registers in each master directly, with the
// master's own lock record as context.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, master_lock_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_HANDLE_OBJECT_LOCK, master_lock_enter_object>(TARN_ENV_KIND_ROOT),
    registrar_implement<SVC_HANDLE_OBJECT_UNLOCK, master_lock_leave_object>(TARN_ENV_KIND_ROOT),
};

// "lock.enable" before the INI file has set it.
constexpr std::uint8_t kLockEnableUnset = 127;
constexpr char kLockName[] = "TARN_MASTER_CS";

// The section and who holds it how often. The section stands first: the handlers' context is
// this part of the record. Only the holder changes the depth; others read the owner only to see
// that they are not it.
struct MasterLockHold {
    TARN_CRITICAL_SECTION* section;
    std::atomic<const void*> owner;
    std::uint32_t depth;
};

struct MasterLockRecord {
    char key[260];
    std::uint8_t lock_enable;
    MasterLockHold hold;
};

// The calling thread's identity for the holder's field.
const void* this_thread_mark()
{
    static thread_local const char mark = 0;
    return &mark;
}

void unregister_phase_handlers(TARN_ENV* master, MasterLockRecord* record)
{
    env_unregister_handler(master, SVC_MASTER_EVT_OPEN, master_lock_on_open, record);
    env_unregister_handler(master, SVC_MASTER_EVT_READ_PARAMETERS, master_lock_read_parameters,
                           record);
    env_unregister_handler(master, SVC_MASTER_EVT_PARAMETERS_READ, master_lock_check_parameters,
                           record);
    env_unregister_handler(master, SVC_MASTER_EVT_ENV_DESTROYED, master_lock_on_env_destroyed,
                           record);
}

void unregister_lock_handlers(TARN_ENV* master, MasterLockRecord* record)
{
    env_unregister_handler(master, SVC_MASTER_LOCK, master_lock_enter, &record->hold);
    env_unregister_handler(master, SVC_MASTER_UNLOCK, master_lock_leave, &record->hold);
    env_unregister_handler(master, SVC_MASTER_LOCK_LEAVE_ALL, master_lock_leave_all, &record->hold);
    env_unregister_handler(master, SVC_MASTER_LOCK_ENTER_AGAIN, master_lock_enter_again,
                           &record->hold);
}

TARN_RESULT master_lock_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    void* block = env_alloc_zeroed(master, sizeof(MasterLockRecord));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* record = static_cast<MasterLockRecord*>(block);
    std::memcpy(record->key, TARN_MASTER_LOCK_KEY, sizeof(TARN_MASTER_LOCK_KEY));
    record->lock_enable = kLockEnableUnset;

    TARN_RESULT result = env_register_handler(master, SVC_MASTER_EVT_OPEN, master_lock_on_open,
                                              record, TARN_PRIORITY_NORMAL);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(master, SVC_MASTER_EVT_READ_PARAMETERS,
                                      master_lock_read_parameters, record, TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(master, SVC_MASTER_EVT_PARAMETERS_READ,
                                      master_lock_check_parameters, record, TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(master, SVC_MASTER_EVT_ENV_DESTROYED,
                                      master_lock_on_env_destroyed, record, TARN_PRIORITY_NORMAL);
    }
    constexpr TARN_SERVICE_ID kLockServices[] = {SVC_MASTER_LOCK.id, SVC_MASTER_UNLOCK.id,
                                                 SVC_MASTER_LOCK_LEAVE_ALL.id,
                                                 SVC_MASTER_LOCK_ENTER_AGAIN.id};
    std::size_t declared = 0;
    while (TARN_SUCCEEDED(result) && declared < std::size(kLockServices)) {
        result = env_declare_service(master, kLockServices[declared]);
        if (TARN_SUCCEEDED(result)) {
            ++declared;
        }
    }
    if (TARN_FAILED(result)) {
        unregister_phase_handlers(master, record);
        unregister_lock_handlers(master, record);
        // Only what this record declared is withdrawn: a lock service declared by someone else
        // (the refusal of a second declaration) stays theirs.
        for (std::size_t i = 0; i < declared; ++i) {
            env_undeclare_service(master, kLockServices[i]);
        }
        env_free(master, block);
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

TARN_RESULT master_lock_read_parameters(TARN_ENV* env, void* context)
{
    auto* record = static_cast<MasterLockRecord*>(context);
    env_unregister_handler(env, SVC_MASTER_EVT_READ_PARAMETERS, master_lock_read_parameters,
                           record);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, record->key, TARN_INI_TYPE_BYTE,
                        &record->lock_enable, 1u);
    return TARN_S_OK;
}

TARN_RESULT master_lock_check_parameters(TARN_ENV* env, void* context)
{
    auto* record = static_cast<MasterLockRecord*>(context);
    env_unregister_handler(env, SVC_MASTER_EVT_PARAMETERS_READ, master_lock_check_parameters,
                           record);
    std::uint32_t kind = TARN_PLATFORM_THREADS;
    const TARN_RESULT result = service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (kind != TARN_PLATFORM_THREADS) {
        return TARN_S_OK;
    }
    // Executor threads call into the master concurrently with the application: the lock cannot
    // be switched off there.
    if (record->lock_enable == 0) {
        ini_log_refused(env, master_name_for_log(env).text,
                        "lock.enable=0 is refused: with executor threads every master has its "
                        "lock; leave the key out, or set it to 1");
        return TARN_E_BAD_INI_CONTENT;
    }
    record->lock_enable = 1;
    return TARN_S_OK;
}

TARN_RESULT master_lock_on_open(TARN_ENV* env, void* context)
{
    auto* record = static_cast<MasterLockRecord*>(context);
    TARN_RESULT result = TARN_S_OK;
    if (record->lock_enable == 1) {
        result = service_call_upward(env, SVC_CRITSECT_CREATE, kLockName, &record->hold.section);
        if (TARN_FAILED(result)) {
            record->hold.section = nullptr;
            record->lock_enable = 0;
        } else {
            result = env_register_handler(env, SVC_MASTER_LOCK, master_lock_enter, &record->hold,
                                          TARN_PRIORITY_NORMAL);
            if (TARN_SUCCEEDED(result)) {
                result = env_register_handler(env, SVC_MASTER_UNLOCK, master_lock_leave,
                                              &record->hold, TARN_PRIORITY_NORMAL);
            }
            if (TARN_SUCCEEDED(result)) {
                result = env_register_handler(env, SVC_MASTER_LOCK_LEAVE_ALL, master_lock_leave_all,
                                              &record->hold, TARN_PRIORITY_NORMAL);
            }
            if (TARN_SUCCEEDED(result)) {
                result =
                    env_register_handler(env, SVC_MASTER_LOCK_ENTER_AGAIN, master_lock_enter_again,
                                         &record->hold, TARN_PRIORITY_NORMAL);
            }
            if (TARN_FAILED(result)) {
                // Half a lock would be entered and never left: the master runs without it and
                // its start fails with this result.
                unregister_lock_handlers(env, record);
                service_call_upward(env, SVC_CRITSECT_DELETE, record->hold.section);
                record->hold.section = nullptr;
                record->lock_enable = 0;
            }
        }
    } else {
        record->lock_enable = 0;
    }
    // The start entered the lock before it existed (which did nothing) and leaves it at its end:
    // this entry balances that leave.
    service_call(env, SVC_MASTER_LOCK);
    return result;
}

TARN_RESULT master_lock_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* record = static_cast<MasterLockRecord*>(context);
    unregister_phase_handlers(env, record);
    // Leaves the lock that the destruction took.
    service_call(env, SVC_MASTER_UNLOCK);
    if (record->lock_enable != 0) {
        unregister_lock_handlers(env, record);
    }
    env_undeclare_service(env, SVC_MASTER_LOCK.id);
    env_undeclare_service(env, SVC_MASTER_UNLOCK.id);
    env_undeclare_service(env, SVC_MASTER_LOCK_LEAVE_ALL.id);
    env_undeclare_service(env, SVC_MASTER_LOCK_ENTER_AGAIN.id);
    if (record->hold.section != nullptr) {
        service_call_upward(env, SVC_CRITSECT_DELETE, record->hold.section);
        record->hold.section = nullptr;
    }
    env_free(env, static_cast<void*>(record));
    return TARN_S_OK;
}

TARN_RESULT master_lock_enter(TARN_ENV* env, void* context)
{
    auto* hold = static_cast<MasterLockHold*>(context);
    const TARN_RESULT result = service_call_upward(env, SVC_CRITSECT_ENTER, hold->section);
    if (TARN_SUCCEEDED(result)) {
        if (hold->depth++ == 0) {
            hold->owner.store(this_thread_mark(), std::memory_order_relaxed);
        }
    }
    return result;
}

TARN_RESULT master_lock_leave(TARN_ENV* env, void* context)
{
    auto* hold = static_cast<MasterLockHold*>(context);
    // A leave by a thread that does not hold the lock changes no count of the holder's.
    if (hold->owner.load(std::memory_order_relaxed) == this_thread_mark() && hold->depth > 0) {
        if (--hold->depth == 0) {
            hold->owner.store(nullptr, std::memory_order_relaxed);
        }
    }
    return service_call_upward(env, SVC_CRITSECT_LEAVE, hold->section);
}

TARN_RESULT master_lock_leave_all(TARN_ENV* env, void* context, std::uint32_t keep,
                                  std::uint32_t* left)
{
    if (left == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* hold = static_cast<MasterLockHold*>(context);
    *left = 0;
    if (hold->owner.load(std::memory_order_relaxed) != this_thread_mark() || hold->depth <= keep) {
        return TARN_S_OK;
    }
    const std::uint32_t count = hold->depth - keep;
    for (std::uint32_t i = 0; i < count; ++i) {
        master_lock_leave(env, context);
    }
    *left = count;
    return TARN_S_OK;
}

TARN_RESULT master_lock_enter_again(TARN_ENV* env, void* context, std::uint32_t depth)
{
    for (std::uint32_t i = 0; i < depth; ++i) {
        const TARN_RESULT result = master_lock_enter(env, context);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// The object-lock contract in the root: the lock of a master environment is its master lock. An
// object that is no master environment (the root, for the objects registered there) declares no
// SVC_MASTER_LOCK, so nothing is entered for it.
TARN_RESULT master_lock_enter_object(TARN_ENV*, void*, TARN_ENV* object)
{
    return service_call(object, SVC_MASTER_LOCK);
}

TARN_RESULT master_lock_leave_object(TARN_ENV*, void*, TARN_ENV* object)
{
    return service_call(object, SVC_MASTER_UNLOCK);
}

} // namespace

TARN_RESULT master_lock_register(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}
