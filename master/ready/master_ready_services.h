// Services of the master's ready tracker (part of the master module, module 3, registered under
// its own registrar id): the ready request behind which modules queue acyclic bus work, so that
// it does not start while cyclic operation is starting.
//
// Who calls what: SVC_MASTER_READY_REQUEST is served in the WORK executor environment and called
// from there (by tasks of the modules that queue their work behind it); it never blocks. The
// task services run on the WORK executor, except the bodies of the life-cycle steps, which run
// where the master's step chains run them.
#pragma once

#include "core/env/env.h"

inline constexpr std::uint32_t TARN_MASTER_READY_MODULE_ID = 0x20003;

struct TARN_ASYNC_REQUEST;

// (out handle): the shared ready request; 0, or the error of making it or of arming the delivery
// of the next update start. Callers add their tasks behind the handle (SVC_ASYNCREQ_ADD_TASK) and
// never release it. It completes with 0 at once while cyclic operation is neither starting nor
// running, else when the process-image update of cyclic task 0 starts its next update, and at the
// latest when cyclic operation stops.
inline constexpr Service<0x30037, TARN_ASYNC_REQUEST**> SVC_MASTER_READY_REQUEST{};
// Task services (argument: the tracker's record).
inline constexpr TaskService<0x30038> SVC_MASTER_READY_EVENT{};
inline constexpr TaskService<0x30039> SVC_MASTER_READY_SUBSCRIBE{};
inline constexpr TaskService<0x3003A> SVC_MASTER_READY_RELEASE{};
inline constexpr TaskService<0x3004E> SVC_MASTER_READY_START_STEP{};
inline constexpr TaskService<0x30058> SVC_MASTER_READY_CYCLIC_START{};
inline constexpr TaskService<0x30059> SVC_MASTER_READY_CYCLIC_STOP{};
inline constexpr TaskService<0x3005A> SVC_MASTER_READY_CLEAR{};
inline constexpr TaskService<0x3005B> SVC_MASTER_READY_SET{};
inline constexpr TaskService<0x3005D> SVC_MASTER_READY_SHUTDOWN{};
inline constexpr TaskService<0x3005E> SVC_MASTER_READY_UNSUBSCRIBE{};
inline constexpr TaskService<0x3005F> SVC_MASTER_READY_UNSUBSCRIBED{};
inline constexpr TaskService<0x30068> SVC_MASTER_READY_SUBSCRIBED{};
