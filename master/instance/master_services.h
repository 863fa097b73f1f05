// Services of the master module (module 3): the life-cycle services of a master environment, the
// instance services bound to the master descriptor and the task services of the start and
// teardown sequences. The master's life-cycle events (SVC_MASTER_EVT_*), which the master module
// declares in its environments and raises, are declared in core/registrar/lifecycle_services.h.
//
// Who calls what: the master creator starts and frees the master on its own thread; the start
// continuation and the teardown steps run as tasks from the master's message queue in the thread
// that runs or waits on that queue. None of the handlers the master itself registers blocks.
#pragma once

#include "core/env/env.h"
#include "master/execenv/execenv_services.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cstdint>

// TARN_MODULE_MASTER, the module's number, stands in runtime/tasks/master_hooks_services.h,
// with the services of the master that the layers beneath it call; the master lock (master/lock)
// records its registrations under it too.

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Life-cycle services of the master environment, declared by master_create_instance (without a
// handler unless said). SVC_MASTER_LOCK and SVC_MASTER_UNLOCK belong to the master lock
// (runtime/tasks/master_hooks_services.h).

// SVC_MASTER_CREATE_EXECUTOR_ENV, SVC_MASTER_START_EXECUTORS and SVC_MASTER_EXECUTOR_ROUND, which
// the executor environments serve, are declared in master/execenv/execenv_services.h.
// SVC_MASTER_GET_CYCLE_TIME, served by cyclic operation, and SVC_MASTER_GET_NAME and
// SVC_MASTER_GET_CONFIG_NAME below, and the master lock, are declared where the layers beneath
// the master call them: runtime/tasks/master_hooks_services.h.
// (sync queue, out request or null): stops cyclic operation for the teardown; served by the
// cyclic-operation services once they exist.
inline constexpr Service<0x3004F, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MASTER_STOP_FOR_TEARDOWN{};

// Instance services bound to the descriptor.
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
