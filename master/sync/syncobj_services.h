// Services of the sync-object module (module 0x4E): wait events, one-shot completion signals that
// live at library level, and cycle sync objects, through which an application thread waits for
// the next finished cyclic update of a master.
//
// Who calls what: the event services run in the calling thread under the creator lock, except the
// waits, which take it only to find the event and sleep outside it. The cycle-sync services run
// in the master environment under the master lock (the exports enter it); SVC_SYNC_WAIT and the
// creation and destruction wait on the object's own sync queue and leave the master lock while
// they sleep, whatever depth of it the caller holds. SVC_SYNC_SIGNAL_EVENT may be called from any
// environment and thread and never blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SYNCOBJ = 0x4E;

struct TARN_WAIT_EVENT;
struct TARN_CYCLE_SYNC;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Root: (out event) → 0; 0x8001 when the pool gives no element, 0x8015 for a null out.
inline constexpr Service<0x4E0000, TARN_WAIT_EVENT**> SVC_SYNC_CREATE_EVENT{};
// Master: (event, in/out queue) arms the event on a request bound to the queue (a new queue when
// *queue is null, written back). An armed event gives its stored queue back unchanged. 0x8047 for
// an invalid event.
inline constexpr Service<0x4E0001, TARN_WAIT_EVENT*, TARN_SYNC_QUEUE**> SVC_SYNC_ARM_EVENT{};
// Master: (event, queue, out request) as ARM_EVENT with the queue by value; an armed event is
// armed again on a new request. The request is the one the work completes (SIGNAL does it).
inline constexpr Service<0x4E0002, TARN_WAIT_EVENT*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_SYNC_ARM_EVENT_ON_QUEUE{};
// Root: (event, time-out ms; all ones = no limit) → 0, 0x8018 (time-out, or an event never
// armed), 0x8047 (invalid event), 0x8049 (event without environment), 0x8041 (the event was
// destroyed while the wait slept).
inline constexpr Service<0x4E0003, TARN_WAIT_EVENT*, std::uint32_t> SVC_SYNC_WAIT_EVENT{};
// Every environment: (event) completes the armed request with 0; 0x8047 for an invalid event.
inline constexpr Service<0x4E0004, TARN_WAIT_EVENT*> SVC_SYNC_SIGNAL_EVENT{};
// Root: (event) → 0; 0x803F for an event that is not signalled and that no thread waits on;
// 0x8047 for an invalid event. Waiters are woken with 0x8041 and the event goes when the last has
// left.
inline constexpr Service<0x4E0005, TARN_WAIT_EVENT*> SVC_SYNC_DESTROY_EVENT{};
// Task of an armed event's request (argument: the event): releases the request, marks the event
// signalled.
inline constexpr TaskService<0x4E0006> SVC_SYNC_DISARM_EVENT{};
// Master: (reserved word, out sync) → 0 and the object, registered as API handle kind 17; 0x8015
// for a null out; errors of the queue and the event-handler client (nothing is left behind).
inline constexpr Service<0x4E0007, std::uint32_t, TARN_CYCLE_SYNC**> SVC_SYNC_CREATE{};
// Master: (sync handle) → 0; 0x8047 for a handle that names no sync object, 0x8002 for one of
// another master. A thread waiting on the object is woken with 0x8041.
inline constexpr Service<0x4E0008, std::uint32_t> SVC_SYNC_DESTROY{};
// Master: (sync, time-out ns; all ones = no limit, below 1 ms one pass) → 0 when the next
// "done" event of a cyclic update was delivered, 0x8018 on time-out, 0x803F while another thread
// waits on the object, 0x8041 when the object was destroyed meanwhile.
inline constexpr Service<0x4E0009, TARN_CYCLE_SYNC*, std::uint64_t> SVC_SYNC_WAIT{};
// Master: (sync) consumes the events already delivered → 0.
inline constexpr Service<0x4E000A, TARN_CYCLE_SYNC*> SVC_SYNC_RESET{};
// Root: (event, time-out ms) as SVC_SYNC_WAIT_EVENT without the master lock.
inline constexpr Service<0x4E000B, TARN_WAIT_EVENT*, std::uint32_t> SVC_SYNC_WAIT_ARMED{};
// Task on a cycle sync object's queue (argument: the object): wakes the thread that waits on it
// once the object is being destroyed.
inline constexpr TaskService<0x4E000C> SVC_SYNC_WAKE{};
