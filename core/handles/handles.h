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
// The application's side names it by the handle: LOOKUP, LOOKUP_EX, ENUMERATE, PIN. LOOKUP_EX also
// gives the record back, so that an export can pass the owner's record to the owner's service.
// Each entry keeps, besides the record, the object the owner chose (for most kinds the master
// environment in which the record lives), an extra word of the owner and a busy mark.
//
// An export keeps what it resolved alive until it returns: PIN looks the handle up and pins the
// entry in one step, and UNREGISTER waits until the pins of other threads have dropped (see
// "Pins" below). So an owner that has unregistered an entry may free its record and object.
//
// One set of tables serves the whole process. The services are declared and implemented in the
// root and in every master environment (priority 127), all with the same table set as context,
// from SVC_CREATOR_ON_MODULES_REGISTERED until SVC_CREATOR_ON_TEARDOWN; before and after that they
// answer 0x8004. Any thread, on any executor or none, may call them. PIN alone runs under the
// creator's lock (when the creator has one): exports pin on entry, before any lock of their
// object. The others must not take it: modules register, look up and unregister handles while
// they hold their master's lock, which the creator takes inside its own. Every service runs under
// a lock of the registry itself, a leaf lock held only while it reads or changes the tables. A
// handler waits only while another thread holds one of these locks, except UNREGISTER, which also
// waits for the pins of an entry.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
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

// The services and the pin record are declared in handles_services.h.

// ---------------------------------------------------------------------------------------------
// Pins. An export that has resolved a handle keeps the entry, and with it the record and the
// object, from going away until it returns. SVC_HANDLE_PIN looks the handle up and pins the entry
// in one step under the registry's lock; SVC_HANDLE_UNPIN drops the pin. SVC_HANDLE_UNREGISTER of
// a pinned entry takes it out at once (look-ups and pins of its handle answer 0x8047 from then on,
// as for any stale handle) and then waits until the pins of other threads have dropped, so that
// the owner may free what the entry names once it returns. No new pin is given while it waits, so
// the wait lasts only as long as the exports already under way. It waits holding whatever its
// caller holds (the master's free holds the creator's lock): a service called under a pin must
// not wait for a lock that a thread freeing the same object may hold.
//
// An entry whose object is a master environment (the object of a master entry) pins that
// master's entry as well, so that freeing a master waits also for the exports that came in
// through the handles of its objects, before anything of the master is torn down; once the
// master's unregistration has begun, those handles cannot be pinned either.
//
// A thread that unregisters an entry while it holds a pin on the entry's object (a service that
// removes an object from inside an export on the same object) does not wait: it may hold the
// object's lock, for which the other pinned exports are waiting. The entry's node is reused once
// the last pin has dropped, and an export that finds its entry unregistered once it holds the
// object's lock (SVC_HANDLE_PIN_CHECK) returns 0x8047 without calling its service. Freeing the
// object itself from inside an export on it cannot be made safe that way: the free asks
// SVC_HANDLE_CHECK_FREE first and is refused.

struct TARN_HANDLE_TABLE_SET;

// One pin: the caller's storage (the export helpers keep it on the stack), filled by
// SVC_HANDLE_PIN and owned by the thread that took it until SVC_HANDLE_UNPIN.
struct TARN_HANDLE_PIN {
    void* object; // what SVC_HANDLE_LOOKUP_EX gives for the handle
    void* record;
    // The registry's own.
    TARN_HANDLE_TABLE_SET* set; // the tables the pin was taken in
    TARN_HANDLE handle;         // the pinned entry
    TARN_HANDLE master;         // the master entry pinned with it, or 0
    std::uint32_t retirements;  // the tables' count of retired entries when it was given
    TARN_HANDLE_PIN* next;      // the pin this thread took before, still held
};

// Module entry: the module context becomes the root environment; records the hook on
// SVC_CREATOR_ON_MODULES_REGISTERED (root) that makes the tables and records the services.
TARN_RESULT handles_module_entry(TARN_ENV* env, void* module_context);

// ---------------------------------------------------------------------------------------------
// Locks that the registry and the export pattern enter: the creator's lock (SVC_CREATOR_LOCK,
// SVC_CREATOR_UNLOCK of master/creator/creator_services.h), reached upward from any environment,
// and the object lock (SVC_HANDLE_OBJECT_LOCK, SVC_HANDLE_OBJECT_UNLOCK of handles_services.h),
// which the owner of an object's lock implements (the master lock, for master environments).

// Holds the lock of an object environment for one scope. Leaves it only when entering it reached
// a lock, so that a lock that comes into being during the scope is not left without having been
// entered.
class TarnObjectLockGuard {
public:
    TarnObjectLockGuard(TARN_ENV* root, TARN_ENV* object)
        : root_(root), object_(object),
          entered_(service_call_upward(root, SVC_HANDLE_OBJECT_LOCK, object) !=
                   TARN_E_NOT_IMPLEMENTED)
    {
    }
    ~TarnObjectLockGuard()
    {
        if (entered_) {
            service_call_upward(root_, SVC_HANDLE_OBJECT_UNLOCK, object_);
        }
    }
    TarnObjectLockGuard(const TarnObjectLockGuard&) = delete;
    TarnObjectLockGuard& operator=(const TarnObjectLockGuard&) = delete;

private:
    TARN_ENV* root_;
    TARN_ENV* object_;
    bool entered_;
};

// Holds a pin of a handle's entry for one scope; result() is SVC_HANDLE_PIN's, and only a pin
// that was given is dropped.
class TarnHandlePinGuard {
public:
    TarnHandlePinGuard(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind)
        : root_(root), result_(service_call(root, SVC_HANDLE_PIN, handle, kind, &pin_))
    {
    }
    ~TarnHandlePinGuard()
    {
        if (TARN_SUCCEEDED(result_)) {
            service_call(root_, SVC_HANDLE_UNPIN, &pin_);
        }
    }
    TarnHandlePinGuard(const TarnHandlePinGuard&) = delete;
    TarnHandlePinGuard& operator=(const TarnHandlePinGuard&) = delete;

    TARN_RESULT result() const { return result_; }
    TARN_ENV* env() const { return static_cast<TARN_ENV*>(pin_.object); }
    void* record() const { return pin_.record; }
    // 0 while the entry is still registered (SVC_HANDLE_PIN_CHECK).
    TARN_RESULT check() const { return service_call(root_, SVC_HANDLE_PIN_CHECK, &pin_); }

private:
    TARN_ENV* root_;
    TARN_HANDLE_PIN pin_{}; // before result_, which the pin fills
    TARN_RESULT result_;
};

// ---------------------------------------------------------------------------------------------
// The export pattern: an exported function that takes a handle is one call of these helpers.
// They pin the handle's entry in the root environment with the kind the function expects (its
// error is returned: 0x8047 for an unknown handle), hold the object lock of the environment the
// handle was registered with, and call the one service there once they know the entry is still
// registered (0x8047 when it was unregistered while they waited for the lock); the service's
// result is returned as it is. The pin is held until the service has returned and the lock is
// left. A null root (the library is not started) gives 0x8044. The object registered with the
// handle must be that environment: the master environment for a master handle, and for the
// other kinds the environment in which the owner registered the record.
//
//     TARN_RESULT TarnMasterGetStatus(TARN_HANDLE master, std::uint32_t* status, ...)
//     {
//         return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTERSTATUS_GET,
//                            status, ...);
//     }

// The steps common to both helpers; call(env, record) calls the service.
template <typename Call>
TARN_RESULT handle_call_pinned(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind, Call call)
{
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pin(root, handle, kind);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    const TarnObjectLockGuard lock(root, pin.env());
    const TARN_RESULT registered = pin.check();
    if (TARN_FAILED(registered)) {
        return registered;
    }
    return call(pin.env(), pin.record());
}

template <std::uint32_t Id, typename... Args>
TARN_RESULT handle_call(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                        Service<Id, Args...> service, std::type_identity_t<Args>... args)
{
    return handle_call_pinned(root, handle, kind, [&](TARN_ENV* env, void*) {
        return service_call(env, service, args...);
    });
}

// As handle_call, for a service whose first argument is the owner's record: the record that was
// registered with the handle is passed in front of the remaining arguments.
template <std::uint32_t Id, typename Record, typename... Args>
TARN_RESULT handle_call_record(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                               Service<Id, Record*, Args...> service,
                               std::type_identity_t<Args>... args)
{
    return handle_call_pinned(root, handle, kind, [&](TARN_ENV* env, void* record) {
        return service_call(env, service, static_cast<Record*>(record), args...);
    });
}

// The handle of the kind whose entry holds the record and the object, found by walking the
// kind's table; 0x8047 when no entry holds both. For what a peer names by something other than a
// handle (an object id of the IO-device server): only an entry of the registry is taken as one.
inline TARN_RESULT handle_find(TARN_ENV* root, TARN_HANDLE_KIND kind, const void* record,
                               const void* object, TARN_HANDLE* handle)
{
    for (std::uint32_t position = 0;; ++position) {
        TARN_HANDLE candidate = 0;
        if (TARN_FAILED(service_call(root, SVC_HANDLE_ENUMERATE, kind, position, &candidate))) {
            return TARN_E_BAD_OBJECT;
        }
        void* owner = nullptr;
        void* found = nullptr;
        const TARN_RESULT result = service_call(root, SVC_HANDLE_LOOKUP_EX, candidate, kind, &owner,
                                                static_cast<std::uint32_t*>(nullptr), &found);
        if (TARN_SUCCEEDED(result) && found == record && owner == object) {
            *handle = candidate;
            return TARN_S_OK;
        }
    }
}
