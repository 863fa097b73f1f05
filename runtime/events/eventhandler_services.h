// Services of the event handler (module 6): raising and generating events, consumers' delivery
// nodes, the delivery tasks, the event cache and the hook chain of message texts.
//
// A state of the module is read and changed only by the thread that runs its environment, so no
// handler takes a lock; raising allocates nothing and never blocks.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_events.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EVENTHANDLER = 0x06;

// Event code: severity bits 28-31, cache bit 27, module number bits 16-26, index bits 0-15
// (eventhandler.h).
using TARN_EVENT_CODE = std::uint32_t;

struct TARN_EVENT_CACHE_ENTRY;
struct TARN_EVENT_CLIENT;
struct TARN_TASK_NODE;

// (code, p1, p2, p3): raises an event in the calling environment (master and executor
// environments); 0, or 0x8002 for code 0. Called on the thread that runs the environment; never
// blocks, allocates nothing.
inline constexpr Service<0x60005, TARN_EVENT_CODE, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_RAISE{};
// (code, p1, p2, p3): as RAISE for codes of module 0x6FF, else 0x8002. Master environments.
inline constexpr Service<0x6000D, TARN_EVENT_CODE, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_GENERATE{};
// (client, task node): hands a consumer's own delivery node to a client; a closed client becomes
// direct (mode 3) and is opened. 0; 0x8002 for a client open in mode 1 or 2; 0x8001 when no store
// entry is free; errors of opening. Consumers call it once per node before attaching and again
// from their delivery task after each event.
inline constexpr Service<0x60003, TARN_EVENT_CLIENT*, TARN_TASK_NODE*>
    SVC_EVENTHANDLER_ADD_DELIVERY_NODE{};
// Delivery task of the module's own nodes (argument: TARN_EVENT_DELIVERY*): records the event as
// the client's last, reports the client on its sync queue and re-arms the node. Runs in the
// thread that runs the client's sync queue.
inline constexpr TaskService<0x60011> SVC_EVENTHANDLER_DELIVER{};
inline constexpr TaskService<0x60012> SVC_EVENTHANDLER_DELIVER_POLLED{};
// (code, out entry): the cache entry of the code in this environment, or null; 0x8015 without
// an out argument. The entry belongs to the state and stays valid until the cache next changes.
inline constexpr Service<0x60023, TARN_EVENT_CODE, const TARN_EVENT_CACHE_ENTRY**>
    SVC_EVENTHANDLER_GET_CACHE_ENTRY{};
// (event, buffer, size, out length): hook chain of message texts, declared in the root and master
// environments without a handler of its own. Every module with event texts hooks it at priority
// 127 and formats only codes of its own module number: at most size characters into the buffer,
// and the text's length into the out length; for any other code it leaves both alone. Every
// handler returns 0. Callers set the length to 0 and run the whole chain (service_call_or_chain
// in the nearest environment that declares it); a length still 0 means no module knows the code.
inline constexpr Service<0x60015, const TARN_EVENT*, char*, std::uint32_t, std::uint32_t*>
    SVC_EVENTHANDLER_FORMAT_MESSAGE{};
// Task of the cache-clearing walk at a configuration unload (argument: the walk's record): clears
// the cache of the environment it runs in and posts itself on to the next executor class that
// has an environment, in the order RT, WORK, SYNQ, SYS; the last one completes the walk's
// request. Master and executor environments.
inline constexpr TaskService<0x6000E> SVC_EVENTHANDLER_STEP_CLEAR_CACHE{};

// The client side: consumers that receive the events of an environment. These slots are served by
// the clients' implementation; until an environment has it, a call answers 0x8004.
struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;
// (creation parameter: a sync queue or 0, out client).
inline constexpr Service<0x60000, std::uintptr_t, TARN_EVENT_CLIENT**>
    SVC_EVENTHANDLER_CREATE_CLIENT{};
// (client, capacity): deliveries that may wait; 0x8049 unless idle, 0x8002 for 0.
inline constexpr Service<0x60001, TARN_EVENT_CLIENT*, std::uint32_t>
    SVC_EVENTHANDLER_SET_CAPACITY{};
// (client, code, mask): the events whose code equals code in the bits of mask, severities being
// any of code's severity bits; 0x8049 unless idle.
inline constexpr Service<0x60002, TARN_EVENT_CLIENT*, TARN_EVENT_CODE, std::uint32_t>
    SVC_EVENTHANDLER_ADD_FILTER{};
inline constexpr Service<0x6000B, TARN_EVENT_CLIENT*> SVC_EVENTHANDLER_DESTROY_CLIENT{};
// (client, out event): the event delivered last.
inline constexpr Service<0x6000C, TARN_EVENT_CLIENT*, TARN_EVENT*>
    SVC_EVENTHANDLER_GET_LAST_EVENT{};
// (reference to the client, queue or null, in/out request): 7 and the request that completes the
// attach or detach; errors.
inline constexpr Service<0x60020, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EVENTHANDLER_ATTACH_ASYNC{};
inline constexpr Service<0x60021, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EVENTHANDLER_DETACH_ASYNC{};
