// Services of cyclic operation (module 3): starting and stopping it, the queries of the started
// state and the cycle time, the cycle tick of the master cycle timer, the hooks through which the
// process-image update reports due cyclic tasks, the one-shot update requests of the application
// and the request handlers that serve start, stop and updates to remote IO-device clients.
//
// Who calls what:
// - master environment, under the master lock (the exports): the starts, stops, queries and
//   update requests. The synchronous start and stop run a queue of their own in the calling
//   thread until they have finished; the asynchronous forms return 7 and go on as the caller's
//   queue is run. The update requests only post an RT task. SVC_MASTER_STOP_FOR_TEARDOWN stands in
//   master_services.h, SVC_MASTER_GET_CYCLE_TIME and SVC_MASTER_GET_OFFLINE_CYCLE_TIME in
//   runtime/tasks/master_hooks_services.h; they are served here.
// - the sequence tasks (start steps, completions) run on the queue the start or stop runs on.
// - RT executor environment: the cycle tick, the due-task hooks and the one-shot update ticks;
//   the cycle event SVC_MASTER_EVT_CYCLE is raised only there.
// - every executor environment: SVC_MASTER_GET_CYCLE_TIME and SVC_MASTER_GET_OFFLINE_CYCLE_TIME.
// - SYS executor environment: the request handlers of remote clients, which take the master lock
//   around the master's service as the exports do.
// None of the handlers blocks an executor thread.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cstdint>

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Status bits of cyclic operation in the master status word.
inline constexpr std::uint32_t TARN_CYCLIC_STATUS_STARTING = 0x200;
inline constexpr std::uint32_t TARN_CYCLIC_STATUS_RUNNING = 0x400;
inline constexpr std::uint32_t TARN_CYCLIC_STATUS_STOPPING = 0x800;
inline constexpr std::uint32_t TARN_CYCLIC_STATUS_STOPPED = 0x1000;

// Cycle times that a start accepts, in ns (10 µs to 100 ms).
inline constexpr std::uint64_t TARN_CYCLE_TIME_MIN_NS = 10000;
inline constexpr std::uint64_t TARN_CYCLE_TIME_MAX_NS = 100000000;

// Master: (cycle time µs; 0 takes the external cycle time, 1 and all ones the configuration's
// base cycle time; two values passed along) runs the start to its end: 0 when cyclic operation
// runs. 0x803F while a start or stop is in progress, 0x8008 when not connected, 0x802F when
// started already, 0x8007 when not configured, 0x8040 for a cycle time the check refuses, else
// the error of the start steps.
inline constexpr Service<0x3001B, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_MASTER_START_CYCLIC{};
// Master: (cycle time µs, flags (bit 0: the cycles are timed from outside), queue) 7 when the
// start runs on the queue; its end reports the master environment as the queue's word. The
// checks of the synchronous start, with the same codes, answer before anything changes. A start
// that fails on the queue leaves the master not started, with status 0x1000 and the error as its
// last result, and event 0x4003001C carrying the error.
inline constexpr Service<0x30040, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*>
    SVC_MASTER_START_CYCLIC_ASYNC{};
// Master: runs the stop to its end; 0 when stopped or not started (0x8008 then when not
// connected), 0x803F while a start or stop is in progress, else the stop handlers' error.
inline constexpr Service<0x3001C> SVC_MASTER_STOP_CYCLIC{};
// Master: (queue) SVC_MASTER_STOP_FOR_TEARDOWN with that queue and no request: 7 while the stop
// runs there (its end reports the master environment), 0 when not started.
inline constexpr Service<0x30043, TARN_SYNC_QUEUE*> SVC_MASTER_STOP_CYCLIC_ASYNC{};
// Master: (out byte) 1 from the moment a start is accepted until a stop has finished or a start
// has failed; 0x8015 for a null out.
inline constexpr Service<0x3001D, std::uint8_t*> SVC_MASTER_IS_STARTED{};
// Master: SVC_MASTER_IS_EXTERNAL_CYCLE_TIME stands in runtime/tasks/master_hooks_services.h.
// Master and executors: SVC_MASTER_GET_OFFLINE_CYCLE_TIME, beside SVC_MASTER_GET_CYCLE_TIME in
// runtime/tasks/master_hooks_services.h.

// Master: the application's one-shot updates; they post an RT task and return. UPDATE_PI: 0
// while cyclic operation runs, 2 otherwise (the task then makes one offline cycle); 0x8008 when
// not connected, 0x803A while a stop is in progress. The others need cyclic operation running
// (0x803A), and the input and output halves a configuration with separate updates (0x802B).
inline constexpr Service<0x3000F> SVC_MASTER_UPDATE_PI{};
inline constexpr Service<0x30012, std::uint32_t> SVC_MASTER_UPDATE_PI_CYCLIC{};
inline constexpr Service<0x30010> SVC_MASTER_UPDATE_PI_INPUTS{};
inline constexpr Service<0x30011> SVC_MASTER_UPDATE_PI_OUTPUTS{};

// RT: SVC_MASTER_CYCLE_DUE_TASKS and SVC_MASTER_CYCLE_TASK, which the process-image update calls,
// stand in runtime/tasks/master_hooks_services.h.

// Task services. Master (on the queue of the start or stop; argument: the request of the step
// before, or 0): the start steps, the start's end, the stop's continuation and its end. RT: the
// cycle tick of the master cycle timer and the one-shot update ticks (argument: the master
// descriptor, the cyclic number for UPDATE_TICK).
inline constexpr TaskService<0x3003F> SVC_MASTER_RUN_CYCLIC_START_STEPS{};
inline constexpr TaskService<0x30041> SVC_MASTER_CYCLIC_START_DONE{};
inline constexpr TaskService<0x30042> SVC_MASTER_CYCLIC_STOP_CONTINUE{};
inline constexpr TaskService<0x30045> SVC_MASTER_CYCLIC_STOP_DONE{};
inline constexpr TaskService<0x3002F> SVC_MASTER_CYCLE_TICK{};
inline constexpr TaskService<0x30030> SVC_MASTER_PI_UPDATE_TICK{};
inline constexpr TaskService<0x30031> SVC_MASTER_INPUTS_UPDATE_TICK{};
inline constexpr TaskService<0x30032> SVC_MASTER_OUTPUTS_UPDATE_TICK{};
inline constexpr TaskService<0x30033> SVC_MASTER_CYCLIC_UPDATE_TICK{};

// Request handlers of remote IO-device clients (SYS executor environments). Start: cycle time and
// two values; asynchronous start: cycle time, flags, object id of a sync queue; asynchronous
// stop: the queue's object id; the cyclic update: the cyclic number. Every reply is the result
// alone; a queue id that names no sync queue of this master is the result, and nothing runs.
inline constexpr IodevRequest<0x3001B> SVC_MASTER_IODEV_START_CYCLIC{};
inline constexpr IodevRequest<0x30040> SVC_MASTER_IODEV_START_CYCLIC_ASYNC{};
inline constexpr IodevRequest<0x3001C> SVC_MASTER_IODEV_STOP_CYCLIC{};
inline constexpr IodevRequest<0x30043> SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC{};
inline constexpr IodevRequest<0x3000F> SVC_MASTER_IODEV_UPDATE_PI{};
inline constexpr IodevRequest<0x30010> SVC_MASTER_IODEV_UPDATE_PI_INPUTS{};
inline constexpr IodevRequest<0x30011> SVC_MASTER_IODEV_UPDATE_PI_OUTPUTS{};
inline constexpr IodevRequest<0x30012> SVC_MASTER_IODEV_UPDATE_PI_CYCLIC{};
