// Services of the auto-recovery module (module 0x59): the common beat of the modules that can
// repair a disturbed bus while cyclic operation runs.
//
// Who calls what: SVC_AUTORECOVERY_SET_TIMEOUT runs in the master environment under the master
// lock (TarnSetAutoRecoveryTimeout) and never blocks. The three events are raised on the WORK
// executor by the beat; their handlers must not block. The task services run where their table
// in autorecovery.cpp says.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_AUTORECOVERY = 0x59;

struct TARN_ASYNC_REQUEST;

// Master: (time-out ms) written into "Master.msAutorecoveryTimeout"; 0x8040 outside 10 ... 2000;
// 0x8007 before the variable exists (the master's start makes it).
inline constexpr Service<0x590000, std::uint32_t> SVC_AUTORECOVERY_SET_TIMEOUT{};
// Request handler of remote IO-device clients (SYS executor environments), under the same id:
// the request holds no value (the time-out reads as 0) or one of four bytes, the time-out; the
// reply is the result of SVC_AUTORECOVERY_SET_TIMEOUT alone. Any other request is answered 0x8002.
inline constexpr IodevRequest<0x590000> SVC_AUTORECOVERY_IODEV_SET_TIMEOUT{};
// Event, WORK: (in/out run request) every hooked module starts its recovery part; one that has
// work left puts a request of its own into the field (chaining the one an earlier module left
// there) and returns 7; the run ends when the request left in the field completes.
inline constexpr Service<0x590001, TARN_ASYNC_REQUEST**> SVC_AUTORECOVERY_EVT_START{};
// Event, WORK: hooked modules set their abort flag and end their running parts.
inline constexpr Service<0x590002> SVC_AUTORECOVERY_EVT_ABORT{};
// Event, WORK: raised by a beat while a run is in progress.
inline constexpr Service<0x59000F> SVC_AUTORECOVERY_EVT_TICK{};
// WORK: raises SVC_AUTORECOVERY_EVT_ABORT and returns its result.
inline constexpr Service<0x590010> SVC_AUTORECOVERY_ABORT{};
// Task services (argument: the module's context).
inline constexpr TaskService<0x590003> SVC_AUTORECOVERY_TICK{};
inline constexpr TaskService<0x590004> SVC_AUTORECOVERY_TICK_END{};
inline constexpr TaskService<0x590005> SVC_AUTORECOVERY_STOP_CHECK{};
inline constexpr TaskService<0x59000B> SVC_AUTORECOVERY_TIMER_START_STEP{};
inline constexpr TaskService<0x59000C> SVC_AUTORECOVERY_TIMER_STOP_STEP{};
inline constexpr TaskService<0x59000D> SVC_AUTORECOVERY_STOP_STEP{};
inline constexpr TaskService<0x590009> SVC_AUTORECOVERY_RELEASE_STEP{};
inline constexpr TaskService<0x590011> SVC_AUTORECOVERY_RUN_DONE{};
// The master-environment body of the cyclic start: reads and checks the time-out.
inline constexpr TaskService<0x59000A> SVC_AUTORECOVERY_READ_TIMEOUT_STEP{};
// On RT: the release of the beat's timer and node at the shutdown.
inline constexpr TaskService<0x590012> SVC_AUTORECOVERY_RT_RELEASE{};
