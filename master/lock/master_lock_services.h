// Services of the master lock (part of the master module, module 3).
//
// Declared in every master environment when it is created, by the lock itself; they have
// handlers only while the master has a lock (master_lock.h says when). With a handler they return
// the critical-section service's result (0, or 0x8004 when that service has none); without one,
// 0x8004, and callers treat that as "no lock to enter". Any thread may call them; SVC_MASTER_LOCK
// waits without limit while another thread holds the lock, and a thread that holds it may enter
// it again.
#pragma once

#include "core/env/env.h"
#include "master/instance/master_services.h"

#include <cstdint>

inline constexpr Service<0x30020> SVC_MASTER_LOCK{};
inline constexpr Service<0x30021> SVC_MASTER_UNLOCK{};
// (keep, out count): leaves the lock as often as the calling thread has entered it, down to keep
// levels, and writes how often it left (0 when the thread holds no more than keep levels, and
// then nothing is left). A thread that must wait for other threads of its master, whatever its
// callers have entered, leaves the lock this way and enters it again with
// SVC_MASTER_LOCK_ENTER_AGAIN. 0x8015 for a null out.
inline constexpr Service<0x3002C, std::uint32_t, std::uint32_t*> SVC_MASTER_LOCK_LEAVE_ALL{};
inline constexpr Service<0x3002D, std::uint32_t> SVC_MASTER_LOCK_ENTER_AGAIN{};
