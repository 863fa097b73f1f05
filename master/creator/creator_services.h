// Services of the master creator (module 1): the creator's services and lock, and the task
// services of a master's start and teardown. The library's events that the creator raises
// (SVC_CREATOR_ON_*) are declared with the other life-cycle events in
// core/registrar/lifecycle_services.h.
//
// All are declared in the root by the creator (the two task services also in every master
// environment). SVC_CREATOR_LOCK waits while another thread holds the creator lock; no other
// handler of the creator blocks.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CREATOR = 0x01;

// (out environment): creates an environment whose parent is the calling environment.
inline constexpr Service<0x10004, TARN_ENV**> SVC_CREATOR_CREATE_ENV{};
// (name, out handle): the first registered master whose ENI master name equals the name
// (case-sensitive); 0x8203 when there is none.
inline constexpr Service<0x1000A, const char*, TARN_HANDLE*> SVC_CREATOR_FIND_MASTER_BY_NAME{};
// (configuration name, out handle): the same by instance name.
inline constexpr Service<0x1000B, const char*, TARN_HANDLE*>
    SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION{};
// (block): clears its first 8 bytes and gives it back to the global pool; null is ignored.
inline constexpr Service<0x1000D, void*> SVC_CREATOR_FREE_BLOCK{};
// SVC_CREATOR_LOCK and SVC_CREATOR_UNLOCK, the creator's lock, are declared by the handle
// registry (core/handles/handles_services.h), which takes it; SVC_CREATOR_GET_INI_PATH by the
// INI module (core/ini/ini_services.h). The creator implements them.
// Task services, declared also in every master environment (argument: the teardown job, or the
// master's start request).
inline constexpr TaskService<0x10014> SVC_CREATOR_TEARDOWN_TASK{};
inline constexpr TaskService<0x10015> SVC_CREATOR_START_DONE_TASK{};
// (buffer, in/out length): length 0: writes the path's length; else 0x8015 for a null buffer, or
// copies at most length characters of the path (no terminator added) and writes its length.
inline constexpr Service<0x10016, char*, std::uint32_t*> SVC_CREATOR_COPY_INI_PATH{};
