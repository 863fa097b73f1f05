// Services of the master module (module 3): the life-cycle events and services of a master
// environment, the instance services bound to the master descriptor and the task services of the
// start and teardown sequences.
//
// Who calls what: the master creator starts and frees the master on its own thread; the start
// continuation and the teardown steps run as tasks from the master's message queue in the thread
// that runs or waits on that queue. None of the handlers the master itself registers blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTER = 0x03;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Life-cycle services of the master environment, declared by master_create_instance (without a
// handler unless said). Events run every handler (first error, else the last handler's result).
// SVC_MASTER_LOCK and SVC_MASTER_UNLOCK belong to the master lock (master/lock/
// master_lock_services.h).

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
// (class mask, thread key, out environment): head handler master_create_executor_env.
inline constexpr Service<0x30007, std::uint32_t, std::uint32_t, TARN_ENV**>
    SVC_MASTER_CREATE_EXECUTOR_ENV{};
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
// Head handler only (executor environments): makes the executor environments.
inline constexpr Service<0x3000B> SVC_MASTER_START_EXECUTORS{};
// Head handler only (executor environments): the last executor round of the teardown.
inline constexpr Service<0x3000C, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EXECUTOR_ROUND{};
inline constexpr Service<0x3000D, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CYCLIC_START{};
inline constexpr Service<0x3000E, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CYCLIC_STOP{};
// (out ns): the cycle time of the running cyclic operation; 0x803A while none runs or for a null
// out. Served by the cyclic-operation services once they exist.
inline constexpr Service<0x3001E, std::uint64_t*> SVC_MASTER_GET_CYCLE_TIME{};
// The cycle event of the RT executor environment (time elapsed since the previous cycle, ns):
// declared by the master module in RT environments; whoever paces the master's cycles raises it.
inline constexpr Service<0x3001A, std::uint64_t> SVC_MASTER_EVT_CYCLE{};
// Modules drop the previous configuration / build their run-time state from the ENI.
inline constexpr Service<0x30013, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CONFIG_UNLOAD{};
inline constexpr Service<0x30019, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_EVT_CONFIG_LOAD{};
// (sync queue, out request or null): stops cyclic operation for the teardown; served by the
// cyclic-operation services once they exist.
inline constexpr Service<0x3004F, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_STOP_FOR_TEARDOWN{};

// Instance services bound to the descriptor.
// (buffer, in/out size): the instance name; 0x8027 and *size = the length + 1 when it does not fit.
inline constexpr Service<0x30029, char*, std::uint32_t*> SVC_MASTER_GET_NAME{};
// (buffer, in/out size): the ENI's master name; 0x8007 while none is loaded, else as GET_NAME.
inline constexpr Service<0x30028, char*, std::uint32_t*> SVC_MASTER_GET_CONFIG_NAME{};
// (buffer or null, in/out size): the ENI's CRC text; 0x8047 while none is known, 0x8015 without
// size; a null buffer writes the length + 1; otherwise as GET_NAME, *size = length + 1 on success.
inline constexpr Service<0x3002B, char*, std::uint32_t*> SVC_MASTER_GET_CRC{};
// (buffer or null, in/out length): the folder the master keeps its files in ("DefaultFolder");
// 0x8015 without a length or with a length but no buffer; the copy is always terminated and cut
// to the buffer, *length = the text's length + 1, and 0x8027 when the buffer was shorter.
inline constexpr Service<0x3001F, char*, std::uint16_t*> SVC_MASTER_GET_FOLDER_NAME{};

// Task services of the start and teardown sequences (argument: the request of the previous
// step, or 0).
inline constexpr TaskService<0x30060> SVC_MASTER_TEARDOWN_STOP_CYCLIC{};
inline constexpr TaskService<0x30061> SVC_MASTER_TEARDOWN_SHUTDOWN{};
inline constexpr TaskService<0x30062> SVC_MASTER_TEARDOWN_EXECUTORS{};
inline constexpr TaskService<0x30063> SVC_MASTER_TEARDOWN_FINISH{};
inline constexpr TaskService<0x30064> SVC_MASTER_START_CONTINUE{};
