// The life-cycle events of the library, its masters and their executor environments.
//
// The registrar hooks them to open, fill and close every environment, and nearly every module
// hooks them to set up and free its state; so they are declared here, at the lowest layer that
// hooks them, and not by the modules that raise them. Their ids keep the numbers of the modules
// that raise and declare them in the environments:
//   SVC_CREATOR_ON_*    the master creator (module 1), in the root environment;
//   SVC_MASTER_EVT_*    the master module (module 3), in every master environment (the cycle
//                       event in the RT executor environment);
//   SVC_EXECUTOR_ON_*   the executor environments (module 0x0C).
// Events run every handler (first error, else the last handler's result).
#pragma once

#include "core/env/env.h"

#include <cstdint>

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// ---------------------------------------------------------------------------------------------
// The library (root environment), broadcast on the thread that starts or stops the library or
// creates the master.

// Event while the library INI file is loaded: handlers attach their INI variables with
// SVC_INI_ATTACH_VARIABLE.
inline constexpr Service<0x10001> SVC_CREATOR_ON_INI_ATTACH{};
// Event after the library INI file was parsed.
inline constexpr Service<0x10002> SVC_CREATOR_ON_INI_PARSED{};
// Every module has recorded its registrations. Broadcast once at start-up; the registrar installs
// the root's registrations at its start (priority 192) and again at its end (62).
inline constexpr Service<0x10003> SVC_CREATOR_ON_MODULES_REGISTERED{};
// A master environment was made (argument: the new master environment); every module sets up its
// per-master state. Broadcast on the thread that creates the master; the registrar opens the
// environment at priority 192 and installs into it at 62.
inline constexpr Service<0x10005, TARN_ENV*> SVC_CREATOR_ON_ENV_CREATED{};
// Event when the creator is destroyed, after every master was freed.
inline constexpr Service<0x10006> SVC_CREATOR_ON_STOPPING{};
// Modules free their library-level state. Broadcast once when the creator is destroyed.
inline constexpr Service<0x10007> SVC_CREATOR_ON_TEARDOWN{};

// ---------------------------------------------------------------------------------------------
// A master (its master environment), declared by master_create_instance.

// While the master's INI section loads: handlers attach their keys (SVC_INI_ATTACH_VARIABLE).
inline constexpr Service<0x30001> SVC_MASTER_EVT_READ_PARAMETERS{};
// After the section was parsed: handlers check and apply their values.
inline constexpr Service<0x30002> SVC_MASTER_EVT_PARAMETERS_READ{};
// First and second start phase, on the creating thread under the master lock.
inline constexpr Service<0x30003> SVC_MASTER_EVT_OPEN{};
inline constexpr Service<0x30004> SVC_MASTER_EVT_OPEN_LATE{};
// First destruction phase.
inline constexpr Service<0x30005> SVC_MASTER_EVT_CLOSE{};
// The master environment is about to be destroyed; every module frees its state there (the
// registrar removes what it installed at priority 62).
inline constexpr Service<0x30006> SVC_MASTER_EVT_ENV_DESTROYED{};
// An executor environment was made (executor environment, its class mask, thread key); the
// registrar opens it at priority 192 and installs into it at 62.
inline constexpr Service<0x30008, TARN_ENV*, std::uint32_t, std::uint32_t>
    SVC_MASTER_EVT_EXECUTOR_ENV_CREATED{};
// Step chain (sync queue, out request): called one handler at a time, in chain order; a handler
// answering 7 leaves its request and suspends the start until that request completes.
inline constexpr Service<0x30009, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_START_STEP{};
// (sync queue, out request): teardown; a handler that must wait hands its request back.
inline constexpr Service<0x3000A, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> SVC_MASTER_EVT_SHUTDOWN{};
// Cyclic operation starts and stops (sync queue, out request), as the start and teardown chains.
inline constexpr Service<0x3000D, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CYCLIC_START{};
inline constexpr Service<0x3000E, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CYCLIC_STOP{};
// The cycle event of the RT executor environment (time elapsed since the previous cycle, ns):
// declared by the master module in RT environments; whoever paces the master's cycles raises it.
inline constexpr Service<0x3001A, std::uint64_t> SVC_MASTER_EVT_CYCLE{};
// Modules drop the previous configuration / build their run-time state from the ENI.
inline constexpr Service<0x30013, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CONFIG_UNLOAD{};
inline constexpr Service<0x30019, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CONFIG_LOAD{};

// ---------------------------------------------------------------------------------------------
// The executor environments of a master. The master-environment events run on the thread that
// starts or tears down the master; the step on each executor thread in turn.

// Executor environment, broadcast once right after it was made and announced to the master;
// modules set up their per-executor-environment state. Start thread.
inline constexpr Service<0xC0000> SVC_EXECUTOR_ON_ENV_CREATED{};
// Master environment: every executor environment exists. Start thread.
inline constexpr Service<0xC0001> SVC_EXECUTOR_ON_STARTED{};
// Master environment, from the round queue once the round has passed every executor thread:
// (round queue, &request slot). A handler that stops its work asynchronously leaves its request
// in the slot; the environments are destroyed after that request has completed.
inline constexpr Service<0xC0002, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> SVC_EXECUTOR_ON_RUN{};
// Executor environment, on its own executor thread, each time the round passes it.
inline constexpr Service<0xC0004> SVC_EXECUTOR_ON_STEP{};
// Executor environment, about to be destroyed (argument: the master environment); every module
// frees its state there (the registrar removes what it installed at priority 62).
inline constexpr Service<0xC0005, TARN_ENV*> SVC_EXECUTOR_ON_ENV_DESTROYED{};
