// Services of the API handle registry (module 0x3A) and the handle kinds their arguments carry.
//
// The services are declared and implemented in the root and in every master environment
// (priority 127) from SVC_CREATOR_ON_MODULES_REGISTERED until SVC_CREATOR_ON_TEARDOWN; before and
// after that they answer 0x8004. Any thread may call them; a handler waits only while another
// thread holds the creator's lock or the registry's own (handles.h tells the whole story).
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_HANDLES = 0x3A;

// The creator's lock (a recursive critical section), which guards the handle tables: reached by
// upward call from any environment. Declared here, where the registry takes it, and implemented
// by the master creator (module 1); no handler when the creator has none (the polled platform).
inline constexpr Service<0x1000E> SVC_CREATOR_LOCK{};
inline constexpr Service<0x1000F> SVC_CREATOR_UNLOCK{};

// What a handle stands for; the registry keeps one ordered table per kind.
enum TARN_HANDLE_KIND : std::uint32_t {
    TARN_HANDLE_KIND_MASTER = 0, // the object is the master environment
    TARN_HANDLE_KIND_PI_CLIENT = 1,
    TARN_HANDLE_KIND_SYNC_QUEUE = 2,
    TARN_HANDLE_KIND_EVENT_CLIENT = 3,
    TARN_HANDLE_KIND_EVENT_PROVIDER = 4,
    TARN_HANDLE_KIND_WATCHDOG = 5,
    TARN_HANDLE_KIND_PI_LOGGER = 6,
    TARN_HANDLE_KIND_PI_VARIABLE = 7,
    TARN_HANDLE_KIND_MAILBOX_REQUEST = 8,
    TARN_HANDLE_KIND_ASYNC_REQUEST = 9,
    TARN_HANDLE_KIND_MASTER_CONTEXT = 10,
    TARN_HANDLE_KIND_CONFIGURATOR = 11,
    TARN_HANDLE_KIND_PI_REQUEST = 12,
    TARN_HANDLE_KIND_EEPROM_REQUEST = 13,
    TARN_HANDLE_KIND_SLAVE_MEMORY_REQUEST = 14,
    TARN_HANDLE_KIND_MASTER_COMMAND = 15,
    TARN_HANDLE_KIND_AUTOCONFIGURATOR = 16,
    TARN_HANDLE_KIND_SYNC_OBJECT = 17,
};
// A kind of this value or more is refused with 0x8002 before any table is touched.
inline constexpr std::uint32_t TARN_HANDLE_KIND_COUNT = 18;

// Services. Results common to all of them: 0x8002 for a kind of 18 or more; 0x8047 for a null
// record, for handle 0 and for a handle or record that no entry of that kind holds.

// (record, kind, object, extra, out handle or null): appends an entry (busy clear) to the kind's
// table and writes its new handle; 0x8001 when the table cannot grow (nothing changed). The same
// record may be registered more than once; each registration has a handle of its own, and the
// record-named services act on the oldest entry.
inline constexpr Service<0x3A0000, void*, TARN_HANDLE_KIND, void*, std::uint32_t, TARN_HANDLE*>
    SVC_HANDLE_REGISTER{};
// (record, kind): removes the oldest entry with that record, busy or not; its handle is invalid
// from now on. While other threads hold the entry pinned it waits until they have dropped their
// pins (see "Pins" in handles.h).
inline constexpr Service<0x3A0001, void*, TARN_HANDLE_KIND> SVC_HANDLE_UNREGISTER{};
// (handle, kind, out object or null): the object registered with the handle. The busy mark is not
// consulted.
inline constexpr Service<0x3A0002, TARN_HANDLE, TARN_HANDLE_KIND, void**> SVC_HANDLE_LOOKUP{};
// (record, kind): sets the busy mark of the oldest entry with that record; 0x803F when it is
// already set.
inline constexpr Service<0x3A0003, void*, TARN_HANDLE_KIND> SVC_HANDLE_ACQUIRE{};
// (record, kind): clears the busy mark.
inline constexpr Service<0x3A0004, void*, TARN_HANDLE_KIND> SVC_HANDLE_RELEASE{};
// (kind, position, out handle): the handle of the entry at that position of the kind's table,
// 0 = the oldest; 0x8015 for a null out, 0x8002 past the end.
inline constexpr Service<0x3A0005, TARN_HANDLE_KIND, std::uint32_t, TARN_HANDLE*>
    SVC_HANDLE_ENUMERATE{};
// (handle, kind, out object or null, out extra or null, out record or null): as
// SVC_HANDLE_LOOKUP, also giving the extra word and the owner's record.
inline constexpr Service<0x3A0006, TARN_HANDLE, TARN_HANDLE_KIND, void**, std::uint32_t*, void**>
    SVC_HANDLE_LOOKUP_EX{};

// (record, kind, out handle): the handle of the oldest entry with that record; 0x8015 for a null
// out, nothing written when it fails. For objects whose callers know the record and not the
// handle (a process-image variable's id is its record).
inline constexpr Service<0x3A000D, void*, TARN_HANDLE_KIND, TARN_HANDLE*> SVC_HANDLE_FIND_RECORD{};

// Pins (handles.h tells the whole story): the caller's record of one pin.
struct TARN_HANDLE_PIN;

// (handle, kind, pin): as SVC_HANDLE_LOOKUP_EX into pin->object and pin->record, and pins the
// entry; 0x8015 for a null pin. Nothing is pinned when it fails.
inline constexpr Service<0x3A0007, TARN_HANDLE, TARN_HANDLE_KIND, TARN_HANDLE_PIN*>
    SVC_HANDLE_PIN{};
// (pin): drops a pin that SVC_HANDLE_PIN gave, on the thread that took it; 0x8015 for a null pin.
// Takes only the registry's lock, never the creator's, so that a pinned export can always finish
// while a free waits for it.
inline constexpr Service<0x3A0008, TARN_HANDLE_PIN*> SVC_HANDLE_UNPIN{};
// (pin): 0 while the pinned entry, and the master entry pinned with it, are registered; 0x8047
// once an unregistration of either has begun; 0x8015 for a null pin. Takes the registry's lock
// only when some entry was unregistered while pinned since the pin was given.
inline constexpr Service<0x3A0009, const TARN_HANDLE_PIN*> SVC_HANDLE_PIN_CHECK{};
// (handle): 0x803F while the calling thread holds a pin of the handle's entry, including the pin
// a master's entry gets with an entry of the master's objects (the thread runs inside an export on
// what the handle names, which must outlive the export), else 0. Takes no lock: it reads only the
// calling thread's own pins, so a free may ask it before it takes any lock.
inline constexpr Service<0x3A000A, TARN_HANDLE> SVC_HANDLE_CHECK_FREE{};

// The object lock: what the export helpers need of the lock that guards an object environment.
// The registry does not know what that lock is; whoever owns it (the master lock, for master
// environments) declares and implements these two services in the root. (object environment):
// SVC_HANDLE_OBJECT_LOCK enters the object's lock and answers 0x8004 when the object has none,
// SVC_HANDLE_OBJECT_UNLOCK leaves it. Without a handler nothing is entered. Any thread may call
// them; entering waits while another thread holds the lock, and a thread that holds it may enter
// it again.
inline constexpr Service<0x3A000B, TARN_ENV*> SVC_HANDLE_OBJECT_LOCK{};
inline constexpr Service<0x3A000C, TARN_ENV*> SVC_HANDLE_OBJECT_UNLOCK{};
