// Services of the master creator (module 1): the library's events, broadcast in the root on the
// thread that starts or stops the library or creates a master, and what the creator serves
// there and in every master environment.
//
// The creator declares them all in the root before it runs the module list, so that every module
// may hook the events from its entry on; the services it serves are installed with the other
// modules' registrations. SVC_CREATOR_LOCK (0x1000E) and SVC_CREATOR_UNLOCK (0x1000F) stand with
// the handle registry, which enters them around every call.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CREATOR = 0x01;

// Event while the library INI file is loaded: handlers attach their INI variables with
// SVC_INI_ATTACH_VARIABLE.
inline constexpr Service<0x10001> SVC_CREATOR_ON_INI_ATTACH{};
// Event after the library INI file was parsed.
inline constexpr Service<0x10002> SVC_CREATOR_ON_INI_PARSED{};
// Root: every module has recorded its registrations. Broadcast once by the creator at start-up.
inline constexpr Service<0x10003> SVC_CREATOR_ON_MODULES_REGISTERED{};
// (out environment): creates an environment whose parent is the calling environment.
inline constexpr Service<0x10004, TARN_ENV**> SVC_CREATOR_CREATE_ENV{};
// Root: a master environment was made (argument: the new master environment); every module sets
// up its per-master state. Broadcast by the creator on the thread that creates the master.
inline constexpr Service<0x10005, TARN_ENV*> SVC_CREATOR_ON_ENV_CREATED{};
// Event when the creator is destroyed, after every master was freed.
inline constexpr Service<0x10006> SVC_CREATOR_ON_STOPPING{};
// Root: modules free their library-level state. Broadcast once when the creator is destroyed.
inline constexpr Service<0x10007> SVC_CREATOR_ON_TEARDOWN{};
// (out path): the library's INI path, owned by the creator.
inline constexpr Service<0x10009, const char**> SVC_CREATOR_GET_INI_PATH{};
// (name, out handle): the first registered master whose ENI master name equals the name
// (case-sensitive); 0x8203 when there is none.
inline constexpr Service<0x1000A, const char*, TARN_HANDLE*> SVC_CREATOR_FIND_MASTER_BY_NAME{};
// (configuration name, out handle): the same by instance name.
inline constexpr Service<0x1000B, const char*, TARN_HANDLE*>
    SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION{};
// (block): clears its first 8 bytes and gives it back to the global pool; null is ignored.
inline constexpr Service<0x1000D, void*> SVC_CREATOR_FREE_BLOCK{};
// Task services, declared also in every master environment (argument: the teardown job, or the
// master's start request).
inline constexpr TaskService<0x10014> SVC_CREATOR_TEARDOWN_TASK{};
inline constexpr TaskService<0x10015> SVC_CREATOR_START_DONE_TASK{};
// (buffer, in/out length): length 0: writes the path's length; else 0x8015 for a null buffer, or
// copies at most length characters of the path (no terminator added) and writes its length.
inline constexpr Service<0x10016, char*, std::uint32_t*> SVC_CREATOR_COPY_INI_PATH{};
