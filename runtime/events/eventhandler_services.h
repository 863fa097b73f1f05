// Services of the event handler (module 6): raising and generating events, consumers' delivery
// nodes, the delivery tasks, the event cache and the hook chain of message texts.
//
// A state of the module is read and changed only by the thread that runs its environment, so no
// handler takes a lock; raising allocates nothing and never blocks.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_events.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EVENTHANDLER = 0x06;

// Event code: severity bits 28-31, cache bit 27, module number bits 16-26, index bits 0-15
// (eventhandler.h).
using TARN_EVENT_CODE = std::uint32_t;

struct TARN_EVENT_CACHE_ENTRY;
struct TARN_EVENT_PROVIDER;
struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;
struct TARN_EVENT_CLIENT;
struct TARN_TASK_NODE;
struct TARN_TASK_DESC;

// (code, p1, p2, p3): raises an event in the calling environment (master and executor
// environments); 0, or 0x8002 for code 0. Called on the thread that runs the environment; never
// blocks, allocates nothing.
inline constexpr Service<0x60005, TARN_EVENT_CODE, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_RAISE{};
// (code, p1, p2, p3): as RAISE, for an event that a broken or hostile segment can make come at
// every frame, cycle or slave: the first of the code in an interval of 1 s is raised, the others
// of the interval are counted, and their number is raised as the master's event 0x00030020 (with
// the code's severity; p1 the code, p2 the count, p3 the interval in ms) once the interval is over
// (runtime/events/event_count.h). The environments and callers of RAISE; never blocks,
// allocates nothing.
inline constexpr Service<0x60024, TARN_EVENT_CODE, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_RAISE_COUNTED{};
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

// Life cycle of clients. Each runs in the environment whose state holds the client (master and
// executor environments unless noted); in a master environment callers hold the master lock.
//
// (creation parameter: a sync queue or null, out client): a closed, idle client (state 8) with
// capacity 128 and no filters; pool errors (0x8001 when a bounded pool is full).
inline constexpr Service<0x60000, TARN_SYNC_QUEUE*, TARN_EVENT_CLIENT**>
    SVC_EVENTHANDLER_CREATE_CLIENT{};
// (client, capacity): delivery nodes made at the next attach; 0x8049 unless idle, 0x8002 for 0.
inline constexpr Service<0x60001, TARN_EVENT_CLIENT*, std::uint32_t>
    SVC_EVENTHANDLER_SET_CAPACITY{};
// (client, code, mask): a filter at the head of the client's list, unless the same stored code and
// mask are there already; 0x8049 unless idle, pool errors.
inline constexpr Service<0x60002, TARN_EVENT_CLIENT*, TARN_EVENT_CODE, std::uint32_t>
    SVC_EVENTHANDLER_ADD_FILTER{};
// (client): the client receives the events of this environment at once (state 2) and those of
// the executor environments as the walk reaches them; 7, and the walk's end reports the client
// on its sync queue with the result in the status. 0x803F unless idle; 0x8044 in an executor
// environment for a client that brings no nodes of its own; errors of opening; the error of a
// walk that cannot be posted (the client stays idle).
inline constexpr Service<0x60004, TARN_EVENT_CLIENT*> SVC_EVENTHANDLER_ATTACH{};
// (client, time-out ms): runs the client's own queue until the client is reported; master
// environments; 0x8044 for a closed client or one on its creator's queue.
inline constexpr Service<0x60006, TARN_EVENT_CLIENT*, std::uint32_t> SVC_EVENTHANDLER_WAIT{};
// (client, out state word, out result of the last attach or detach): then clears bit 0x10 and
// the result; 0x8015 for a missing out argument.
inline constexpr Service<0x60007, TARN_EVENT_CLIENT*, std::uint32_t*, TARN_RESULT*>
    SVC_EVENTHANDLER_GET_STATUS{};
// (client): 0 for an idle client; 7 while the walk takes the client out of every environment
// (state 6), the last being this one; 0x803F while a detach is under way; the error of a walk
// that cannot be posted (the client stays attached).
inline constexpr Service<0x60008, TARN_EVENT_CLIENT*> SVC_EVENTHANDLER_DETACH{};
// (client): detaches and runs the client's queue until it is idle; master environments; 0x8045
// for a client on its creator's queue (that queue is its creator's to run).
inline constexpr Service<0x60009, TARN_EVENT_CLIENT*> SVC_EVENTHANDLER_DETACH_WAIT{};
// (client): frees an idle client; one that is busy or (on its creator's queue, or in an executor
// environment) attached is freed when its detach completes; 0x803F for any other attached client.
inline constexpr Service<0x6000B, TARN_EVENT_CLIENT*> SVC_EVENTHANDLER_DESTROY_CLIENT{};
// (client, out event): the last event delivered to the client; 0x8015 without out argument.
// Master environments.
inline constexpr Service<0x6000C, TARN_EVENT_CLIENT*, TARN_EVENT*>
    SVC_EVENTHANDLER_GET_LAST_EVENT{};
// (the application's sync queue, out client): as CREATE_CLIENT, for a client that an API handle
// will name; 0x8002 for no queue, 0x8015 without out argument. Master environments. The caller
// registers the handle (kind 3, object the master environment) after it has left the master lock
// (the registry takes the creator's lock, which is entered before a master's lock elsewhere).
inline constexpr Service<0x60014, TARN_SYNC_QUEUE*, TARN_EVENT_CLIENT**>
    SVC_EVENTHANDLER_CREATE_HANDLE{};
// Tasks of the attach and detach walk (argument: the walk's record): the step that visits the
// executor environments one class after the other, and the end, which runs where the client's
// queue is run.
inline constexpr TaskService<0x6000F> SVC_EVENTHANDLER_STEP_WALK{};
inline constexpr TaskService<0x60010> SVC_EVENTHANDLER_STEP_DONE{};

// Event providers, master environments (callers hold the master lock).
// (out provider, out module number): a provider with the smallest module number from 94 that no
// live provider of the master holds; 0x8015 for a missing out argument. The caller registers its
// handle (kind 4, object the master environment) outside the master lock, as for clients.
inline constexpr Service<0x60016, TARN_EVENT_PROVIDER**, std::uint32_t*>
    SVC_EVENTHANDLER_PROVIDER_CREATE{};
// (provider): frees it, its number is free again; 0x8015 for none.
inline constexpr Service<0x60017, TARN_EVENT_PROVIDER*> SVC_EVENTHANDLER_PROVIDER_DESTROY{};
// (provider, code, p1, p2, p3): raises the event when the code's module number is the
// provider's (0x8002 otherwise); 0x8015 for no provider.
inline constexpr Service<0x60018, TARN_EVENT_PROVIDER*, TARN_EVENT_CODE, std::uint32_t,
                         std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_PROVIDER_GENERATE{};
// (client, task descriptor or null, argument): what the end of the client's detach tells. In the
// master's state the descriptor and argument are kept, and the end of a detach calls the
// descriptor's service at once, in the environment of the state, with the argument; in an
// executor environment's state a task node is made at once (any earlier one is freed) and the end
// of a detach posts it. A null descriptor drops the notification. 0; 0x8015 for no client; errors
// of SVC_TASK_CREATE_LOCAL.
inline constexpr Service<0x6000A, TARN_EVENT_CLIENT*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_EVENTHANDLER_SET_DETACH_NOTIFY{};
// Attach and detach for callers that follow requests: (reference to the client, queue or null,
// in/out request). The in/out request holds the caller's request on the way in, or null, and the
// new request that completes when the attach (detach) has gone through every environment on the
// way out; the new request lives on the queue (a null queue gets a queue of its own), carries the
// walk's result, and releases itself when its completion is fired.
// - Without a caller's request the attach (detach) starts at once.
// - With one, it starts once the caller's request has completed, and only when that request's
//   result is not an error; otherwise the new request completes with that result. The
//   reference is read then, so it must stay valid until the caller's request has completed.
// 7; anything else is the failure of the call (the in/out request is given back as it came):
// 0x8015 for a missing reference or request, and the results of SVC_EVENTHANDLER_ATTACH
// (SVC_EVENTHANDLER_DETACH: 0 for an idle client) and of making the request.
inline constexpr Service<0x60020, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EVENTHANDLER_ATTACH_ASYNC{};
inline constexpr Service<0x60021, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EVENTHANDLER_DETACH_ASYNC{};
// Task that starts an attach or detach of the request-aware forms once the caller's request has
// completed (argument: its record). Master and executor environments.
inline constexpr TaskService<0x60022> SVC_EVENTHANDLER_STEP_ASYNC{};

// Request handlers of the IO-device server (SYS executor environments) that serve clients and
// providers to remote clients. Each reads its request values as u32s (exactly the number named
// here, each four bytes long; anything else is answered with 0x8002), turns object ids into
// objects through the server's object table (an id that names no client, provider or sync queue
// of this master gives 0x8047), calls the local service in the master environment under the
// master lock and replies with the service's result followed by the values named, or with
// 0x8027 when they do not fit the reply buffer.
//
// What remote clients may ask of one master, checked before anything is made: a client's
// capacity of at most TARN_EVENTHANDLER_REMOTE_MAX_CAPACITY (0x8002 beyond: its delivery nodes are
// made at the attach, under the master lock, from its sync queue, which a remote client makes of
// at most TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY entries), at most TARN_EVENTHANDLER_REMOTE_MAX_FILTERS
// filters on one client, and at most TARN_EVENTHANDLER_REMOTE_MAX_CLIENTS clients and
// TARN_EVENTHANDLER_REMOTE_MAX_PROVIDERS providers made for them at a time (0x8027 beyond), so
// that an event raised runs over a bounded list.
inline constexpr std::uint32_t TARN_EVENTHANDLER_REMOTE_MAX_CAPACITY = 512;
inline constexpr std::uint32_t TARN_EVENTHANDLER_REMOTE_MAX_FILTERS = 64;
inline constexpr std::uint32_t TARN_EVENTHANDLER_REMOTE_MAX_CLIENTS = 256;
inline constexpr std::uint32_t TARN_EVENTHANDLER_REMOTE_MAX_PROVIDERS = 64;
// (client id, capacity) -> ()
inline constexpr IodevRequest<0x60019> SVC_EVENTHANDLER_REMOTE_SET_CAPACITY{};
// (client id, code, mask) -> ()
inline constexpr IodevRequest<0x6001A> SVC_EVENTHANDLER_REMOTE_ADD_FILTER{};
// (client id) -> (); the walk ends where the client's sync queue is run (a remote wait on it).
inline constexpr IodevRequest<0x6001B> SVC_EVENTHANDLER_REMOTE_ATTACH{};
// (client id) -> (state word, result of the last attach or detach)
inline constexpr IodevRequest<0x6001C> SVC_EVENTHANDLER_REMOTE_GET_STATUS{};
// (client id) -> ()
inline constexpr IodevRequest<0x6001D> SVC_EVENTHANDLER_REMOTE_DETACH{};
// (client id) -> (): 0x8045. Remote clients run their creator's queue; and a detach that waited on
// the SYS thread would wait for a walk that needs the SYS thread.
inline constexpr IodevRequest<0x6001E> SVC_EVENTHANDLER_REMOTE_DETACH_WAIT{};
// (client id) -> (); on success the id leaves the object table.
inline constexpr IodevRequest<0x6001F> SVC_EVENTHANDLER_REMOTE_DESTROY{};
// (sync queue id) -> (client id): a client on that queue, entered in the object table.
inline constexpr IodevRequest<0x60014> SVC_EVENTHANDLER_REMOTE_CREATE{};
// () -> (provider id, module number)
inline constexpr IodevRequest<0x60016> SVC_EVENTHANDLER_REMOTE_PROVIDER_CREATE{};
// (provider id) -> (); on success the id leaves the object table.
inline constexpr IodevRequest<0x60017> SVC_EVENTHANDLER_REMOTE_PROVIDER_DESTROY{};
// (provider id, code, p1, p2, p3) -> ()
inline constexpr IodevRequest<0x60018> SVC_EVENTHANDLER_REMOTE_PROVIDER_GENERATE{};
// (client id) -> (code, p1, p2, p3)
inline constexpr IodevRequest<0x6000C> SVC_EVENTHANDLER_REMOTE_GET_LAST_EVENT{};
// (code, p1, p2, p3) -> ()
inline constexpr IodevRequest<0x6000D> SVC_EVENTHANDLER_REMOTE_GENERATE{};
