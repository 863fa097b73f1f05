// API handle registry (module 0x3A).
//
// Applications never see an address: every object they hold (a master, a process-image client, a
// synchronous queue, a request, ...) is a 32-bit TARN_HANDLE that this registry hands out when the
// owning module registers the object. Before an exported function touches an object it resolves
// the handle here with the kind it expects; a handle of another kind, an unknown handle and the
// handle of an entry that has since been unregistered are all refused with 0x8047.
//
// A handle is the index of the registry's node in its low TARN_HANDLE_INDEX_BITS bits and the
// node's generation above them. The generation advances each time a node is given back, so a
// handle kept after its object was unregistered does not reach the next object that gets the
// same node. Generations start at 1: no handle is ever 0. Freed nodes are reused oldest first,
// so a handle value comes back only after its node has been reused TARN_HANDLE_GENERATION_MAX
// times.
//
// Two sides speak to the registry. The owner of an object names its entry by its own record (the
// pointer it registered, for a master its environment): REGISTER, UNREGISTER, ACQUIRE, RELEASE.
// The application's side names it by the handle: LOOKUP, LOOKUP_EX, ENUMERATE. LOOKUP_EX also
// gives the record back, so that an export can pass the owner's record to the owner's service.
// Each entry keeps, besides the record, the object the owner chose (for most kinds the master
// environment in which the record lives), an extra word of the owner and a busy mark.
//
// One set of tables serves the whole process. The services are declared and implemented in the
// root and in every master environment (priority 127), all with the same table set as context,
// from SVC_CREATOR_ON_MODULES_REGISTERED until SVC_CREATOR_ON_TEARDOWN; before and after that they
// answer 0x8004. Any thread, on any executor or none, may call them: each call runs under the
// creator's lock (when the creator has one) and under a lock of the registry itself, which it
// holds only while it reads or changes the tables. A handler waits only while another thread
// holds one of these locks; it never waits for anything else. The registry does not keep an object
// alive: between a look-up and the use of the object, the owner's own locking (the master lock, the
// busy mark) protects it.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "master/creator/creator_services.h"
#include "master/lock/master_lock_services.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_types.h"

#include <cstdint>
#include <type_traits>

// Layout of a handle: node index in the low bits, generation (1 .. TARN_HANDLE_GENERATION_MAX)
// above. Two limits follow from it, for all kinds together:
// - at most TARN_HANDLE_MAX_ENTRIES (262,144) entries exist at a time; registering one more
//   answers 0x8001;
// - a stale handle (kept after its object was unregistered) is refused only until its node has
//   been reused TARN_HANDLE_GENERATION_MAX (16,383) times: then the generation has come round and
//   the old value names whatever object holds that node. Freed nodes are reused oldest first,
//   so that comes the sooner the fewer nodes are free: with one free node, after 16,383
//   registrations.
inline constexpr std::uint32_t TARN_HANDLE_INDEX_BITS = 18;
inline constexpr std::uint32_t TARN_HANDLE_INDEX_MASK = (1u << TARN_HANDLE_INDEX_BITS) - 1;
inline constexpr std::uint32_t TARN_HANDLE_MAX_ENTRIES = 1u << TARN_HANDLE_INDEX_BITS;
inline constexpr std::uint32_t TARN_HANDLE_GENERATION_MAX =
    (1u << (32 - TARN_HANDLE_INDEX_BITS)) - 1;

// Module entry: the module context becomes the root environment; records the hook on
// SVC_CREATOR_ON_MODULES_REGISTERED (root) that makes the tables and records the services.
TARN_RESULT handles_module_entry(TARN_ENV* env, void* module_context);

// ---------------------------------------------------------------------------------------------
// Locks that the registry and the export pattern enter: the creator's lock (SVC_CREATOR_LOCK,
// SVC_CREATOR_UNLOCK of master/creator/creator_services.h), reached upward from any
// environment, and the master lock (SVC_MASTER_LOCK, SVC_MASTER_UNLOCK of
// master/lock/master_lock_services.h); neither has a handler where there is no such lock.

// Holds the master lock of a master environment for one scope. Leaves it only when entering it
// reached a handler, so that a lock that comes into being during the scope is not left without
// having been entered.
class TarnMasterLockGuard {
public:
    explicit TarnMasterLockGuard(TARN_ENV* master)
        : master_(master), entered_(service_call(master, SVC_MASTER_LOCK) != TARN_E_NOT_IMPLEMENTED)
    {
    }
    ~TarnMasterLockGuard()
    {
        if (entered_) {
            service_call(master_, SVC_MASTER_UNLOCK);
        }
    }
    TarnMasterLockGuard(const TarnMasterLockGuard&) = delete;
    TarnMasterLockGuard& operator=(const TarnMasterLockGuard&) = delete;

private:
    TARN_ENV* master_;
    bool entered_;
};

// ---------------------------------------------------------------------------------------------
// The export pattern: an exported function that takes a handle is one call of these helpers.
// They resolve the handle in the root environment with the kind the function expects (its error
// is returned: 0x8047 for an unknown handle), hold the master lock of the environment the handle
// was registered with and call the one service there; the service's result is returned as it
// is. A null root (the library is not started) gives 0x8044. The object registered with the
// handle must be that environment: the master environment for a master handle, and for the
// other kinds the environment in which the owner registered the record.
//
//     TARN_RESULT TarnMasterGetStatus(TARN_HANDLE master, std::uint32_t* status, ...)
//     {
//         return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTERSTATUS_GET,
//                            status, ...);
//     }

template <std::uint32_t Id, typename... Args>
TARN_RESULT handle_call(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                        Service<Id, Args...> service, std::type_identity_t<Args>... args)
{
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    void* object = nullptr;
    const TARN_RESULT result = service_call(root, SVC_HANDLE_LOOKUP, handle, kind, &object);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* env = static_cast<TARN_ENV*>(object);
    const TarnMasterLockGuard lock(env);
    return service_call(env, service, args...);
}

// As handle_call, for a service whose first argument is the owner's record: the record that was
// registered with the handle is passed in front of the remaining arguments.
template <std::uint32_t Id, typename Record, typename... Args>
TARN_RESULT handle_call_record(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                               Service<Id, Record*, Args...> service,
                               std::type_identity_t<Args>... args)
{
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    void* object = nullptr;
    void* record = nullptr;
    const TARN_RESULT result =
        service_call(root, SVC_HANDLE_LOOKUP_EX, handle, kind, &object, nullptr, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* env = static_cast<TARN_ENV*>(object);
    const TarnMasterLockGuard lock(env);
    return service_call(env, service, static_cast<Record*>(record), args...);
}
