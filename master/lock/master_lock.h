// The master lock (part of the master module, module 3).
//
// Every exported function that works on a master enters the master lock, calls one service of the
// master environment and leaves the lock again (handle_call in core/handles/handles.h). The lock
// is one recursive critical section per master, made while the master opens when "lock.enable"
// asks for it, and reached through SVC_MASTER_LOCK and SVC_MASTER_UNLOCK of the master
// environment. The export helpers reach it through the handle registry's object-lock contract
// (SVC_HANDLE_OBJECT_LOCK and SVC_HANDLE_OBJECT_UNLOCK), which this lock implements in the root
// by passing the call on to the object environment's SVC_MASTER_LOCK and SVC_MASTER_UNLOCK. While
// those services have no handler, entering and leaving do nothing, so callers never look at the
// setting themselves:
//   - executor-thread platform: every master has the lock; "lock.enable" = 0 is refused with
//     0x8046 when the master's INI section has been read, and the master does not start;
//   - polled platform: the lock exists only when the master's section sets "lock.enable" to 1.
//
// The master's start enters the lock before the master opens (when it still does nothing), and the
// open phase enters the lock it has just made, so that the start's leave at its end is balanced.
// The master's destruction enters the lock and never leaves it itself: the lock's own
// SVC_MASTER_EVT_ENV_DESTROYED handler leaves and deletes it.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "runtime/tasks/master_hooks_services.h"

// The INI key of the master's own section that asks for the lock (one-byte value).
inline constexpr char TARN_MASTER_LOCK_KEY[] = "lock.enable";

// Called by the master module's entry at its end, with the environment the entry runs in (the
// root): records the lock's SVC_CREATOR_ON_ENV_CREATED hook (root, priority 127) as part of the
// master module, behind the master's own hooks, and the object-lock contract
// (SVC_HANDLE_OBJECT_LOCK, SVC_HANDLE_OBJECT_UNLOCK) in the root. The creation handler sets up
// each new master environment: the lock record, its phase and parameter hooks
// (SVC_MASTER_EVT_OPEN, _READ_PARAMETERS, _PARAMETERS_READ, _ENV_DESTROYED, which the master
// declares before the creation event) and the declaration of the two lock services; 0x8700 when
// that fails (the master is not created).
TARN_RESULT master_lock_register(TARN_ENV* env);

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

// For a wait of the calling thread that lets the other threads of its master in: holds exactly
// one level of the master lock for the scope, whatever the thread held before (entering once,
// then leaving the levels above it, so that the lock is never free in between), so that the task
// queues' wait, which leaves one level while it sleeps, leaves the lock whole; at the end of the
// scope the levels are entered again and the one is left. Without a lock nothing is done.
class TarnMasterLockOneLevel {
public:
    explicit TarnMasterLockOneLevel(TARN_ENV* master) : master_(master)
    {
        held_ = service_call(master_, SVC_MASTER_LOCK) != TARN_E_NOT_IMPLEMENTED;
        if (held_) {
            service_call(master_, SVC_MASTER_LOCK_LEAVE_ALL, 1u, &depth_);
        }
    }
    ~TarnMasterLockOneLevel()
    {
        if (held_) {
            service_call(master_, SVC_MASTER_LOCK_ENTER_AGAIN, depth_);
            service_call(master_, SVC_MASTER_UNLOCK);
        }
    }
    TarnMasterLockOneLevel(const TarnMasterLockOneLevel&) = delete;
    TarnMasterLockOneLevel& operator=(const TarnMasterLockOneLevel&) = delete;

private:
    TARN_ENV* master_;
    std::uint32_t depth_ = 0;
    bool held_ = false;
};
