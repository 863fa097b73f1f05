// Services of the autoconfigurator module (module 0x50): the per-master autoconfigurator object,
// its configuration tree, the runs of its providers and the XML dump and load of the tree.
//
// Declared and implemented in master environments. The exports of tarn/tarn_autoconfig.h call
// them under the master lock in the caller's thread; providers call the tree services from their
// steps, which run in the thread that processes the object's sync queue. Every service that takes
// an object answers 0x8047 unless it is the master's object (SVC_AUTOCONF_GET_INDEX excepted).
// Only SVC_AUTOCONF_RUN blocks: without a caller queue it runs the object's queue until the run
// has ended.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_autoconfig.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_AUTOCONF = 0x50;

// A provider's registrar module id: its number in the high half, the module's in the low.
constexpr std::uint32_t autoconf_provider_module(std::uint32_t provider)
{
    return (provider << 16) | TARN_MODULE_AUTOCONF;
}

struct TARN_AUTOCONF_OBJECT;
struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// The longest path segment, in characters.
inline constexpr std::uint32_t TARN_AUTOCONF_SEGMENT_MAX = 127;

// Event codes of the module.
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_INVALID_TYPE = 0x10500001u;
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_INVALID_ATTRIBUTE = 0x10500002u;
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_NAME_TOO_LONG = 0x10500003u;
// (slave, bytes expected, bytes read): an EEPROM read brought less than it asked for.
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_EEPROM_SHORT = 0x1050000Cu;
// (bus position): the SII header failed its checksum.
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_SII_CRC = 0x1050000Du;
// (bus position, category type, word address of its header): the SII holds a category, string
// or PDO entry that runs past its bounds, or no end marker; what lies past it is not used.
inline constexpr std::uint32_t TARN_AUTOCONF_EVENT_SII_MALFORMED = 0x10500020u;

// Life and runs.
// (caller queue handle or 0, out handle).
inline constexpr Service<0x500000, TARN_HANDLE, TARN_HANDLE*> SVC_AUTOCONF_CREATE{};
inline constexpr Service<0x500001, TARN_AUTOCONF_OBJECT*> SVC_AUTOCONF_DESTROY{};
inline constexpr Service<0x50000B, TARN_AUTOCONF_OBJECT*> SVC_AUTOCONF_NEW_GENERATION{};
// (object, passes: 0 or 1 one, N at most N, -1 no limit).
inline constexpr Service<0x50000F, TARN_AUTOCONF_OBJECT*, std::int32_t> SVC_AUTOCONF_RUN{};
// (object, out flags, out status).
inline constexpr Service<0x500013, TARN_AUTOCONF_OBJECT*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_STATUS{};
// Event of every pass start, declared for the providers' run hooks: (object, sync queue, in/out
// link). A hook chains its step behind the request the link holds and leaves its own request
// there; it answers 7 when it did, else its error.
inline constexpr Service<0x50000E, TARN_AUTOCONF_OBJECT*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_AUTOCONF_ON_RUN{};
// Tasks on the object's sync queue: the end of a pass (argument: the last provider's request),
// the end of a run (argument: the object).
inline constexpr TaskService<0x50001D> SVC_AUTOCONF_PASS_DONE{};
inline constexpr TaskService<0x50001E> SVC_AUTOCONF_RUN_DONE{};

// The tree. Arguments (object, base id, path, index, ...); an &id argument may be null.
inline constexpr Service<0x50000C, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t*>
    SVC_AUTOCONF_FIND_BY_PATH{};
inline constexpr Service<0x500011, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t*>
    SVC_AUTOCONF_GET_ID{};
// (object, base id, path, out id): a new last node of the path's name, without value.
inline constexpr Service<0x500010, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*,
                         std::uint32_t*>
    SVC_AUTOCONF_ADD_NODE{};
inline constexpr Service<0x50000D, TARN_AUTOCONF_OBJECT*, std::uint32_t> SVC_AUTOCONF_REMOVE{};
inline constexpr Service<0x500012, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t>
    SVC_AUTOCONF_REMOVE_BY_PATH{};
// (..., out changed, out id): changed in the previous pass (the node; the node or below it).
inline constexpr Service<0x50000A, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint8_t*, std::uint32_t*>
    SVC_AUTOCONF_NODE_CHANGED{};
inline constexpr Service<0x500009, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint8_t*, std::uint32_t*>
    SVC_AUTOCONF_SUBTREE_CHANGED{};
// (object, node id, out index among the equally named siblings of the same type).
inline constexpr Service<0x500046, TARN_AUTOCONF_OBJECT*, std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_GET_INDEX{};

// Setters.
inline constexpr Service<0x500008, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t*>
    SVC_AUTOCONF_SET_NONE{};
inline constexpr Service<0x500003, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_SET_DWORD{};
inline constexpr Service<0x500020, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::int32_t, std::uint32_t*>
    SVC_AUTOCONF_SET_SDWORD{};
inline constexpr Service<0x500025, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_SET_DWORD_REF{};
inline constexpr Service<0x500005, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const char*, std::uint32_t*>
    SVC_AUTOCONF_SET_STRING{};
inline constexpr Service<0x500023, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const char*, std::uint32_t*>
    SVC_AUTOCONF_SET_ATTRIBUTE{};
inline constexpr Service<0x500007, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const void*, std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_SET_BLOB{};
// Portions: (..., offset, text or data[, length], out id).
inline constexpr Service<0x50003E, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, const char*, std::uint32_t*>
    SVC_AUTOCONF_SET_STRING_EX{};
inline constexpr Service<0x500040, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, const char*, std::uint32_t*>
    SVC_AUTOCONF_SET_ATTRIBUTE_EX{};
inline constexpr Service<0x500042, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, const void*, std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_SET_BLOB_EX{};

// Getters of numbers: (..., out value, out id).
inline constexpr Service<0x500002, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_DWORD{};
inline constexpr Service<0x50001F, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::int32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_SDWORD{};
inline constexpr Service<0x500024, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_DWORD_REF{};
// In place: (..., out text, out id) and (..., out data, out length, out id).
inline constexpr Service<0x500004, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const char**, std::uint32_t*>
    SVC_AUTOCONF_GET_STRING_PTR{};
inline constexpr Service<0x500022, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const char**, std::uint32_t*>
    SVC_AUTOCONF_GET_ATTRIBUTE_PTR{};
inline constexpr Service<0x500006, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         const void**, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_BLOB_PTR{};
// Copies: (..., buffer, in/out size, out id).
inline constexpr Service<0x500038, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         char*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_STRING{};
inline constexpr Service<0x50003C, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         char*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_ATTRIBUTE{};
inline constexpr Service<0x500039, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         void*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_BLOB{};
// Copies from an offset: (..., offset, buffer, in/out size, out id).
inline constexpr Service<0x50003D, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, char*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_STRING_EX{};
inline constexpr Service<0x50003F, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, char*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_ATTRIBUTE_EX{};
inline constexpr Service<0x500041, TARN_AUTOCONF_OBJECT*, std::uint32_t, const char*, std::uint32_t,
                         std::uint32_t, void*, std::uint32_t*, std::uint32_t*>
    SVC_AUTOCONF_GET_BLOB_EX{};

// The dump and the load.
// (object, reserved): a dump of the root's first child with its subtree.
inline constexpr Service<0x500014, TARN_AUTOCONF_OBJECT*, std::uint32_t>
    SVC_AUTOCONF_SERIALIZATION_START{};
// (object, option: bit 0 allows it while the object is busy, base id, path, index).
inline constexpr Service<0x500021, TARN_AUTOCONF_OBJECT*, std::uint32_t, std::uint32_t, const char*,
                         std::uint32_t>
    SVC_AUTOCONF_SERIALIZE_SUBTREE_START{};
// (object, buffer, size, out written): 9 while more follows, 0 at the end.
inline constexpr Service<0x500016, TARN_AUTOCONF_OBJECT*, char*, std::uint32_t, std::uint32_t*>
    SVC_AUTOCONF_SERIALIZE{};
inline constexpr Service<0x500015, TARN_AUTOCONF_OBJECT*> SVC_AUTOCONF_SERIALIZATION_TERMINATE{};
inline constexpr Service<0x500017, TARN_AUTOCONF_OBJECT*, std::uint32_t> SVC_AUTOCONF_LOAD_START{};
inline constexpr Service<0x500019, TARN_AUTOCONF_OBJECT*, const char*, std::uint32_t>
    SVC_AUTOCONF_LOAD_DATA{};
inline constexpr Service<0x500018, TARN_AUTOCONF_OBJECT*> SVC_AUTOCONF_LOAD_DONE{};

// The providers' step services (tasks on the object's sync queue).
// Provider 0x09: the choice of each slave's description source.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_SOURCES = 0x09;
inline constexpr TaskService<0x50002E> SVC_AUTOCONF_PROVIDERS_STEP{};
// Provider 0x0F: the bus scan and the slave list.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_SCANBUS = 0x0F;
inline constexpr TaskService<0x500034> SVC_AUTOCONF_SCANBUS_STEP{};
// Provider 0x05: the station addresses and their init commands.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_PHYSADDR = 0x05;
inline constexpr TaskService<0x50002A> SVC_AUTOCONF_PHYSADDR_STEP{};
// Provider 0x08: each slave's identity from its SII header. With a read's record as argument:
// that read has completed; without: the provider's sequence goes on.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_SII = 0x08;
inline constexpr TaskService<0x50002D> SVC_AUTOCONF_SII_STEP{};
// Provider 0x0A: a slave's description from its whole SII.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_BUSEEPROM = 0x0A;
inline constexpr TaskService<0x50002F> SVC_AUTOCONF_BUSEEPROM_STEP{};
// Provider 0x07: the state-change init commands.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_STATEINIT = 0x07;
inline constexpr TaskService<0x50002C> SVC_AUTOCONF_STATEINIT_STEP{};
// Provider 0x11: the EEPROM assignment init commands.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_EEASSIGN = 0x11;
inline constexpr TaskService<0x500036> SVC_AUTOCONF_EEASSIGN_STEP{};
// Provider 0x0D: the master's init commands.
inline constexpr std::uint32_t TARN_AUTOCONF_PROVIDER_MASTERINIT = 0x0D;
inline constexpr TaskService<0x500032> SVC_AUTOCONF_MASTERINIT_STEP{};
