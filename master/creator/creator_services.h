// Services of the master creator (module 1): the library's events, the creator's services and
// lock, and the task services of a master's start and teardown.
//
// All are declared in the root by the creator (the two task services also in every master
// environment); events are broadcast there on the thread that starts or stops the library or
// creates the master. SVC_CREATOR_LOCK waits while another thread holds the creator lock; no other
// handler of the creator blocks.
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
// Every module has recorded its registrations. Broadcast once at start-up; the registrar installs
// the root's registrations at its start (priority 192) and again at its end (62).
inline constexpr Service<0x10003> SVC_CREATOR_ON_MODULES_REGISTERED{};
// (out environment): creates an environment whose parent is the calling environment.
inline constexpr Service<0x10004, TARN_ENV**> SVC_CREATOR_CREATE_ENV{};
// A master environment was made (argument: the new master environment); every module sets up its
// per-master state. Broadcast on the thread that creates the master; the registrar opens the
// environment at priority 192 and installs into it at 62.
inline constexpr Service<0x10005, TARN_ENV*> SVC_CREATOR_ON_ENV_CREATED{};
// Event when the creator is destroyed, after every master was freed.
inline constexpr Service<0x10006> SVC_CREATOR_ON_STOPPING{};
// Modules free their library-level state. Broadcast once when the creator is destroyed.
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
// Reached by upward call from any environment: the creator's lock (a recursive critical
// section); no handler when the creator has none (the polled platform).
inline constexpr Service<0x1000E> SVC_CREATOR_LOCK{};
inline constexpr Service<0x1000F> SVC_CREATOR_UNLOCK{};
// Task services, declared also in every master environment (argument: the teardown job, or the
// master's start request).
inline constexpr TaskService<0x10014> SVC_CREATOR_TEARDOWN_TASK{};
inline constexpr TaskService<0x10015> SVC_CREATOR_START_DONE_TASK{};
// (buffer, in/out length): length 0: writes the path's length; else 0x8015 for a null buffer, or
// copies at most length characters of the path (no terminator added) and writes its length.
inline constexpr Service<0x10016, char*, std::uint32_t*> SVC_CREATOR_COPY_INI_PATH{};
