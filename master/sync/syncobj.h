// Sync objects (module 0x4E): wait events and cycle sync objects.
//
// A wait event is a one-shot completion signal at library level. A module that will complete some
// work arms it on a request bound to a sync queue (SVC_SYNC_ARM_EVENT[_ON_QUEUE], in the master
// environment of that work) and signals it when the work is done (SVC_SYNC_SIGNAL_EVENT, from any
// thread); whoever holds the event waits (TarnWaitEvent), which runs the request's queue in the
// waiting thread until the request's completion ran. The events of every master live in one pool
// of the root, guarded by the creator lock; a waiting thread holds that lock only to find the
// event and to leave it again, and the master lock only while it runs the queue's tasks, so the
// other exports of the master go on while it sleeps, whatever depth of the master lock its caller
// held. One thread waits on an event at a time (a second gets 0x803F). Destroying an event while a
// thread waits on it wakes that thread with 0x8041, and the event goes back to the pool when the
// wait has left it.
//
// A cycle sync object lets an application thread wait for the next finished cyclic update of a
// master: it is an event-handler client that receives the process-image update's "Done update
// cyclic" events (module 0x16, index 3, of every severity class and cyclic task) as tasks on a
// sync queue of its own; a wait runs that queue until the next one was delivered. Its API handle
// is of kind 17 with the master environment as object. One thread waits on an object at a time (a
// second gets 0x803F); destroying an object that a thread waits on wakes that thread with 0x8041,
// and that thread takes the object apart once it has woken. The master's shutdown takes apart the
// objects the application left, and their handles go with them.
#pragma once

#include "core/env/env.h"
#include "master/sync/syncobj_services.h"

#include <cstdint>

struct TARN_EVENT_CLIENT;

// Filter of the cycle sync objects' clients: event 3 of module 0x16 in every severity class and
// for every cyclic task (bits 8-15 of the code).
inline constexpr std::uint32_t TARN_SYNC_DONE_EVENT_CODE = 0xF0160003u;
inline constexpr std::uint32_t TARN_SYNC_DONE_EVENT_MASK = 0xF7FF00FFu;
inline constexpr std::uint32_t TARN_SYNC_QUEUE_CAPACITY = 256;

struct TARN_WAIT_EVENT {
    // The root environment after creation, the arming master environment once armed, null once
    // that master has gone.
    TARN_ENV* environment;
    TARN_ASYNC_REQUEST* request; // completed by the signal; null when not armed (atomic access)
    TARN_SYNC_QUEUE* queue;      // the queue the request is bound to
    std::uint8_t signalled;      // the request completed and its task ran (atomic access)
    // Under the creator lock.
    std::uint8_t destroyed; // destroyed while a thread waited; goes when the wait has left
    std::uint32_t waiters;
};

struct TARN_CYCLE_SYNC {
    TARN_SYNC_QUEUE* queue;
    TARN_EVENT_CLIENT* client;
    void* state;          // the master state whose pool holds the record
    std::uint32_t handle; // API handle, kind 17
    std::uint8_t waiting; // a thread runs the queue in SVC_SYNC_WAIT or SVC_SYNC_RESET
    std::uint8_t closing; // destroyed while waited on: the waiter takes it apart
    std::uint8_t registered;
};

TARN_RESULT syncobj_module_entry(TARN_ENV* env, void* module_context);
