// Services of the process-image delivery module (module 0x13): process-image clients, through
// which a module or an application works on a private copy of chosen ranges of the process image.
// A client owns one area client of the inputs and one of the outputs (process/image); its owner
// maps ranges into it, attaches it, and then reads and writes the mapped values in the client's
// own image. Nothing reaches the process image, and nothing is read from it, until a delivery
// runs: a writer's image is copied into the mapped ranges, a reader's image refreshed from them.
// Every delivery touches the image in a task of the RT executor; the owner's side takes the
// result over in a completion task.
//
// Who calls what. The client services run in the master environment (the application's thread
// under the master lock, with the client's completions on its working queue, which the caller
// runs) and in the WORK, SYNQ and SYS executor environments (completions on the thread that serves
// the call). A client stays in the environment that made it: only that environment's thread calls
// its services. No client service blocks.
//
// Status word (GET_STATUS): 0x2 attached, 0x4 detaching, 0x8 detached (after creation), 0x10 maps
// pending, 0x1 attach deferred; the event bits 0x20 map completed, 0x40 map failed, 0x200/0x400
// stop-listen completed/failed, 0x1000 a delivery completed, 0x80000000 the status changed are
// cleared by every status read; 0x80 (a map succeeded) is kept.
#pragma once

#include "core/env/env.h"
#include "process/vars/pivars_services.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PIDELIVERY = 0x13;

struct TARN_PI_CLIENT;
struct TARN_PI_AREA_CLIENT;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;
struct TARN_TASK_DESC;
struct TARN_TASK_NODE;

// Creation flags: exactly one of writer and reader; writer without completion (no completion sets
// 0x1000) not with reader; custom mapping places every range itself, inputs and outputs sharing
// the image from its start.
inline constexpr std::uint32_t TARN_PI_CLIENT_FLAG_WRITER = 0x1;
inline constexpr std::uint32_t TARN_PI_CLIENT_FLAG_READER = 0x2;
inline constexpr std::uint32_t TARN_PI_CLIENT_FLAG_CUSTOM = 0x10;
inline constexpr std::uint32_t TARN_PI_CLIENT_FLAG_NO_COMPLETION = 0x40;

inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_ATTACH_DEFERRED = 0x1;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_ATTACHED = 0x2;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_DETACHING = 0x4;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_DETACHED = 0x8;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_MAPS_PENDING = 0x10;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_MAP_DONE = 0x20;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_MAP_FAILED = 0x40;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_MAPPED = 0x80;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_DELIVERED = 0x1000;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_CHANGED = 0x80000000u;
// The bits a status read keeps.
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_KEPT = 0x7FFFE99Fu;

inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_UNLISTEN_PENDING = 0x100;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_UNLISTEN_DONE = 0x200;
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_UNLISTEN_FAILED = 0x400;

// The delivery buffers besides the image, by default.
inline constexpr std::uint32_t TARN_PI_CLIENT_DEFAULT_POOL = 4;
// The priorities a client's own delivery task may have (SET_PRIORITY); the default descriptor's
// 0x2000 is not one of them.
inline constexpr std::uint32_t TARN_PI_CLIENT_PRIORITIES[] = {
    0x0F00, 0x1000, 0x1100, 0x1F00, 0x2100, 0x3F00, 0x4000, 0x4100, 0x7F00, 0x8000, 0x8100};
// The event filters' delivery nodes of a client: "tarnpidelivery.eh_capacity", by default.
inline constexpr std::uint32_t TARN_PI_CLIENT_DEFAULT_EH_CAPACITY = 64;

// Tags of a client's set-up list (TARN_PI_VARIABLE_SPEC of pivars_services.h) at its top level.
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CLIENT_KIND = 0x2001;     // creation flags
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_EXECUTOR_MASK = 0x2002;   // where the job runs
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_DELIVERY_TASK = 0x2004;   // update task node
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CLIENT_QUEUE = 0x2012;    // sync queue
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_EVENT_FILTER = 0x2013;    // code, mask
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_FIRST_UPDATE = 0x2011;    // no value
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_DELIVERY_PRIORITY = 0x6B; // u32
// Tags of a variable entry (besides the name parts, 0x6C/0x65/0x67/0x68, 0x69, 0x6E and 0x79 of
// pivars_services.h): the range as a pointer to a TARN_PI_VARIABLE_INFO_EX, and the watch on the
// entry's first bit (readers).
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_VARIABLE_INFO = 0x6A;
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_LISTEN = 0x2010;
// Where a job runs: with any of these executor-class bits as tasks of that class, else in the
// caller's context.
inline constexpr std::uint32_t TARN_PI_CLIENT_JOB_EXECUTORS = 0x88880000u;
// Failure events of a set-up job carry the step that failed as their first parameter.
inline constexpr std::uint32_t TARN_PI_CLIENT_STEP_CREATE = 9;
inline constexpr std::uint32_t TARN_PI_CLIENT_STEP_MAP = 16;
inline constexpr std::uint32_t TARN_PI_CLIENT_STEP_ATTACH = 17;
inline constexpr std::uint32_t TARN_PI_CLIENT_STEP_LISTEN = 20;
// The longest variable name a set-up entry may assemble.
inline constexpr std::uint32_t TARN_PI_CLIENT_NAME_MAX = 511;

// Area flags of the variable services: TARN_PI_AREA_INPUTS (4) or TARN_PI_AREA_OUTPUTS (8), else
// 0x8002. A missing client or out pointer gives 0x8015 in every service.

// (creation flags, queue or none, out client): a detached client (status 0x8); 0x8002 for bad
// flags.
inline constexpr Service<0x130000, std::uint32_t, TARN_SYNC_QUEUE*, TARN_PI_CLIENT**>
    SVC_PI_CLIENT_CREATE{};
// (creation flags, area-client priority, queue or none, out client): the same, its area clients
// writing at that priority (a writer's mapped bits are held against every writer below it).
inline constexpr Service<0x13000C, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*, TARN_PI_CLIENT**>
    SVC_PI_CLIENT_CREATE_PRIO{};
// Master environment: (creation flags, the application's queue, out client): as CREATE, and the
// client is registered as an API handle (kind 1, object the master environment); 0x8002 without
// queue.
inline constexpr Service<0x13002C, std::uint32_t, TARN_SYNC_QUEUE*, TARN_PI_CLIENT**>
    SVC_PI_CLIENT_API_CREATE{};
// Master environment: (client): the state check of DESTROY, then the handle goes and the client
// is destroyed; 0.
inline constexpr Service<0x13002D, TARN_PI_CLIENT*> SVC_PI_CLIENT_API_DESTROY{};
// (client, out request): the state check of DESTROY, then a request (on the caller's queue, or of
// its own) that completes with 0 once the client is gone.
inline constexpr Service<0x13000E, TARN_PI_CLIENT*, TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_DESTROY_ASYNC{};
// (client): frees a detached client with its area clients; 0x8049 while attached, attach-deferred
// or detaching.
inline constexpr Service<0x130001, TARN_PI_CLIENT*> SVC_PI_CLIENT_DESTROY{};
// (client, area flags, bit offset, bit size): maps a range of the area; 0x8049 while attached or
// attach-deferred; the area client's error (0x850A outside the blocks, 0x850B a collision) is
// kept as the last result with status 0x40.
inline constexpr Service<0x130002, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_PI_CLIENT_MAP{};
// (client, area flags, bit offset, bit size, destination bit offset in the image): the same for a
// client made with TARN_PI_CLIENT_FLAG_CUSTOM, which places the range itself; 0x8002 for a client
// without it (and MAP refuses one with it).
inline constexpr Service<0x130012, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>
    SVC_PI_CLIENT_MAP_CUSTOM{};
// (client, area flags, bit offset, bit size, source): writes a value into the client's image; in
// an executor environment the first write after a delivery schedules the automatic update, so that
// a burst of writes is published by one delivery. 0x8049 while not attached.
inline constexpr Service<0x130003, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t,
                         const void*>
    SVC_PI_CLIENT_SET_VARIABLE{};
// (client, area flag 4 or 8, bit offset, bit size, out value): reads a value from the image.
inline constexpr Service<0x130004, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t,
                         void*>
    SVC_PI_CLIENT_GET_VARIABLE{};
// (client): starts a delivery; 7 while it runs. 0x8049 while not attached; 0x803F while every
// delivery buffer is under way.
inline constexpr Service<0x130005, TARN_PI_CLIENT*> SVC_PI_CLIENT_UPDATE{};
// (reference to the client, queue, in: parent request or none / out: the new request): an update
// whose request (on the queue) completes with 0 when that delivery has come back, or with the
// error when it cannot start; behind a parent request it starts once the parent has completed
// without error (else the new request takes the parent's error). 7.
inline constexpr Service<0x13005E, TARN_PI_CLIENT**, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_UPDATE_WITH_REQUEST{};
// (client, event code, mask): readers are refreshed on RT whenever an event of the master that
// the filter matches is raised. Filters are taken only before the attach (0x8049 after it): the
// first makes the client's event-handler client with its delivery nodes.
inline constexpr Service<0x130013, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t>
    SVC_PI_CLIENT_ADD_LISTEN_EVENT{};
// (client, area flags, bit offset): readers only (0x8002 for a writer or a second listener on the
// bit), attached only (0x8049): the client is refreshed whenever data reaches that bit.
inline constexpr Service<0x130006, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t>
    SVC_PI_CLIENT_LISTEN{};
// (client, bit offset): removes that listener; 0x8002 when none.
inline constexpr Service<0x130007, TARN_PI_CLIENT*, std::uint32_t> SVC_PI_CLIENT_STOP_LISTEN{};
// (client, task node or none): posted after every completed reader delivery; the client frees it.
inline constexpr Service<0x130008, TARN_PI_CLIENT*, TARN_TASK_NODE*>
    SVC_PI_CLIENT_SET_UPDATE_TASK{};
// (client, task descriptor or none, argument): what runs when an operation of the client ends
// (master environment: called at once with the argument; executor environment: a task node
// posted). None clears it.
inline constexpr Service<0x130009, TARN_PI_CLIENT*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_PI_CLIENT_SET_NOTIFICATION{};
// (client, pool size): 0x8002 for 0; 0x8045 after a map, once the client has its own queue or
// an event filter.
inline constexpr Service<0x13000A, TARN_PI_CLIENT*, std::uint32_t> SVC_PI_CLIENT_SET_POOL_SIZE{};
// (client, priority): the priority of the client's delivery task on RT, one of
// TARN_PI_CLIENT_PRIORITIES, else 0x8002.
inline constexpr Service<0x13000B, TARN_PI_CLIENT*, std::uint32_t> SVC_PI_CLIENT_SET_PRIORITY{};
// (client, name): the name under which both area clients are reported as the owners of their
// ranges (the explorer's search); the first error.
inline constexpr Service<0x130019, TARN_PI_CLIENT*, const char*> SVC_PI_CLIENT_SET_NAME{};
// (client, destination, length) / (client, source, length): copies min(length, image size) bytes
// of the client's image out or in; 0x8002 for length 0, 0x850C while it has no image.
inline constexpr Service<0x130014, TARN_PI_CLIENT*, void*, std::uint32_t>
    SVC_PI_CLIENT_GET_DELIVERY_BUFFER{};
inline constexpr Service<0x130016, TARN_PI_CLIENT*, const void*, std::uint32_t>
    SVC_PI_CLIENT_SET_DELIVERY_BUFFER{};
// (client, out size): the image's size that the mappings make now: for a custom-mapped client the
// larger of the two areas' sizes, else their sum.
inline constexpr Service<0x130015, TARN_PI_CLIENT*, std::uint32_t*>
    SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE{};
// Master environment: (client, time-out ms): runs the client's own queue until the client is
// reported; 0x8045 for a client with a caller's queue (that queue is the caller's to run),
// 0x8018 when the time passes.
inline constexpr Service<0x130011, TARN_PI_CLIENT*, std::uint32_t> SVC_PI_CLIENT_WAIT{};
// (client): attaches it (its delivery buffers are made); 0x803F while attached or deferred, 0x8049
// with nothing mapped; while maps are pending it is deferred until the last has completed.
inline constexpr Service<0x13000D, TARN_PI_CLIENT*> SVC_PI_CLIENT_ATTACH{};
// (client): detaches it; 0x8049 while detaching or detached. Answers 0 when the detach ended in
// the call, 7 while deliveries are still under way (the end is notified).
inline constexpr Service<0x13000F, TARN_PI_CLIENT*> SVC_PI_CLIENT_DETACH{};
// Event (every environment of the clients): a client attached to the process image is being
// detached, before it leaves the image; the raiser does not use the result.
inline constexpr Service<0x130010, TARN_PI_CLIENT*> SVC_PI_CLIENT_EVT_DETACHING{};
// (client, out inputs area client, out outputs area client): the two area clients through which it
// reads its inputs and writes its outputs.
inline constexpr Service<0x130017, TARN_PI_CLIENT*, TARN_PI_AREA_CLIENT**, TARN_PI_AREA_CLIENT**>
    SVC_PI_CLIENT_GET_AREA_CLIENTS{};
// (client, out status, out last result): the status and the result of the last operation; the
// status's event bits and the last result are cleared.
inline constexpr Service<0x130018, TARN_PI_CLIENT*, std::uint32_t*, std::uint32_t*>
    SVC_PI_CLIENT_GET_STATUS{};
// (client, out state byte): the inputs area client's state, when 0 the outputs area client's.
inline constexpr Service<0x13003B, TARN_PI_CLIENT*, std::uint8_t*> SVC_PI_CLIENT_GET_AREA_STATE{};

// Jobs (master environment). (list, out client, queue or none, in: parent request or none / out:
// the job's request): creates, maps, attaches, writes the initial values, publishes and listens as
// the list says (the set-up list, below), as tasks of the executor class of its 0x2002 item or in
// the caller's context; the client goes to the out pointer and the request completes with 0 once
// it is ready. 7; 0x8002 for a list without 0x2001, 0x2002 or a variable entry, or without out
// pointer (the list stays the caller's), and when in the caller's context the client could not be
// made. From the call on the job owns the list: its items with TARN_PI_SPEC_ALLOCATED are freed
// into the master environment's heap when it ends. A failure after the creation closes the client
// again; the failing step raises the 0x6E event of its entry (map, listen) or of the list (create,
// attach) with the step (TARN_PI_CLIENT_STEP_*) as first parameter.
inline constexpr Service<0x13002E, const TARN_PI_VARIABLE_SPEC*, TARN_PI_CLIENT**, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_CREATE_FROM_LIST{};
// (client, executor class mask, queue or none, request as above): clears the notification,
// detaches the client when attached and destroys it; the request completes with the first error,
// else 0. 7; 0x8002 without client.
inline constexpr Service<0x130032, TARN_PI_CLIENT*, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_CLOSE{};

// Explorers: which writer maps a range of the process image. Master and executor environments.
// Clients and explorers are API handles of one kind (1); an explorer's entry carries this extra
// word, a client's 0.
struct TARN_PI_EXPLORER;
inline constexpr std::uint32_t TARN_PI_EXPLORER_HANDLE_EXTRA = 1;
// (queue or none, out explorer): registered as an API handle (kind 1); without a queue in the
// master environment it gets one of its own, on which the search is waited for.
inline constexpr Service<0x13001A, TARN_SYNC_QUEUE*, TARN_PI_EXPLORER**> SVC_PI_EXPLORER_CREATE{};
// (explorer, area flags, bit offset, bit size, name size, name buffer, out found offset, out found
// size): the name of the writer area client whose mapping begins first in the range (cut to name
// size - 1 characters and terminated), the range's first bit it maps and how many from there;
// the search runs on RT. 7 with a queue (GET_STATUS then tells), else the search's result; 0x850A
// when no writer maps the range (name and outputs unchanged). 0x8002 for area flags other than 4
// or 8; 0x8015 for a missing buffer or output; 0x8027 for a name size below 2. The buffer and
// outputs must stay valid until the search has come back.
inline constexpr Service<0x13001B, TARN_PI_EXPLORER*, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t, char*, std::uint32_t*, std::uint32_t*>
    SVC_PI_EXPLORER_FIND_OWNER{};
// (explorer, out result): the result of the last search, once it has come back; 0.
inline constexpr Service<0x13001C, TARN_PI_EXPLORER*, std::uint32_t*> SVC_PI_EXPLORER_GET_STATUS{};
// (explorer): frees it with its handle; 0.
inline constexpr Service<0x13001D, TARN_PI_EXPLORER*> SVC_PI_EXPLORER_DESTROY{};

// Request handlers of the IO-device server (SYS executor environments) that serve clients and
// explorers to remote clients. Each reads u32 values (exactly the number named, except the
// data and the name named), turns object ids into this master's clients, explorers and sync
// queues (anything else: 0x8047) and calls the service in the master environment under the master
// lock; the reply holds the result and the values named. What a peer may ask is held to limits
// before anything is made: at most TARN_PI_CLIENT_REMOTE_MAX_CLIENTS clients and explorers made
// for remote clients of one master at a time (0x8027 beyond), a pool of at most
// TARN_PI_CLIENT_REMOTE_MAX_POOL buffers (0x8002), at most TARN_PI_CLIENT_REMOTE_MAX_FILTERS
// filters on one client (0x8027), a name of at most TARN_PI_CLIENT_REMOTE_MAX_NAME bytes; data and
// names in replies are bounded by the reply record (0x8027).
inline constexpr std::uint32_t TARN_PI_CLIENT_REMOTE_MAX_CLIENTS = 64;
inline constexpr std::uint32_t TARN_PI_CLIENT_REMOTE_MAX_POOL = 64;
inline constexpr std::uint32_t TARN_PI_CLIENT_REMOTE_MAX_FILTERS = 64;
inline constexpr std::uint32_t TARN_PI_CLIENT_REMOTE_MAX_NAME = 256;
// (flags, queue id) -> (client id)
inline constexpr IodevRequest<0x13002C> SVC_PI_CLIENT_REMOTE_CREATE{};
// (client id) -> (); the id leaves the object table on 0
inline constexpr IodevRequest<0x13002D> SVC_PI_CLIENT_REMOTE_DESTROY{};
// (client id) -> (status, last result)
inline constexpr IodevRequest<0x130040> SVC_PI_CLIENT_REMOTE_GET_STATUS{};
// (client id, area, bit offset, bit size, destination bit offset) -> ()
inline constexpr IodevRequest<0x130041> SVC_PI_CLIENT_REMOTE_MAP_CUSTOM{};
// (client id) -> ()
inline constexpr IodevRequest<0x130042> SVC_PI_CLIENT_REMOTE_ATTACH{};
inline constexpr IodevRequest<0x130043> SVC_PI_CLIENT_REMOTE_DETACH{};
// (client id) -> (size)
inline constexpr IodevRequest<0x130044> SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER_SIZE{};
// (client id, code, mask) -> ()
inline constexpr IodevRequest<0x130045> SVC_PI_CLIENT_REMOTE_ADD_LISTEN_EVENT{};
// (client id, length) -> (the bytes)
inline constexpr IodevRequest<0x130046> SVC_PI_CLIENT_REMOTE_GET_DELIVERY_BUFFER{};
// (client id, the bytes) -> ()
inline constexpr IodevRequest<0x130047> SVC_PI_CLIENT_REMOTE_SET_DELIVERY_BUFFER{};
// (client id) -> ()
inline constexpr IodevRequest<0x130048> SVC_PI_CLIENT_REMOTE_UPDATE{};
// (client id, area, bit offset) -> ()
inline constexpr IodevRequest<0x130049> SVC_PI_CLIENT_REMOTE_LISTEN{};
// (client id, priority) -> ()
inline constexpr IodevRequest<0x13004A> SVC_PI_CLIENT_REMOTE_SET_PRIORITY{};
// (client id, pool size) -> ()
inline constexpr IodevRequest<0x13004B> SVC_PI_CLIENT_REMOTE_SET_POOL_SIZE{};
// (client id, bit offset) -> ()
inline constexpr IodevRequest<0x13004C> SVC_PI_CLIENT_REMOTE_STOP_LISTEN{};
// (client id, area, bit offset, bit size, the value's bytes) -> ()
inline constexpr IodevRequest<0x13004D> SVC_PI_CLIENT_REMOTE_SET_VARIABLE{};
// (client id, area, bit offset, bit size) -> (the value's bytes)
inline constexpr IodevRequest<0x13004E> SVC_PI_CLIENT_REMOTE_GET_VARIABLE{};
// (client id, the name's bytes) -> ()
inline constexpr IodevRequest<0x13004F> SVC_PI_CLIENT_REMOTE_SET_NAME{};
// (queue id) -> (explorer id): a peer's explorer always reports on the peer's queue (a search
// waited for on the SYS thread would wait for RT).
inline constexpr IodevRequest<0x130050> SVC_PI_EXPLORER_REMOTE_CREATE{};
// (explorer id, area, bit offset, bit size, name size of at most TARN_PI_CLIENT_REMOTE_MAX_NAME)
// -> (): 7 while the search runs on RT; the explorer is reported on the peer's queue once it has
// come back.
inline constexpr IodevRequest<0x130051> SVC_PI_EXPLORER_REMOTE_FIND_OWNER{};
// (explorer id) -> (bytes: the last search's result, found offset and found size as u32s, then
// the owner's name in TARN_PI_CLIENT_REMOTE_MAX_NAME bytes, zero-terminated)
inline constexpr IodevRequest<0x130052> SVC_PI_EXPLORER_REMOTE_GET_STATUS{};
// (explorer id) -> (); the id leaves the object table on 0
inline constexpr IodevRequest<0x130053> SVC_PI_EXPLORER_REMOTE_DESTROY{};
// (client id, area, bit offset, bit size) -> ()
inline constexpr IodevRequest<0x130054> SVC_PI_CLIENT_REMOTE_MAP{};

// Task services of the module (argument: the client, a delivery record or a job).
inline constexpr TaskService<0x13001E> SVC_PI_DELIVERY_AUTO_UPDATE{};
inline constexpr TaskService<0x13001F> SVC_PI_DELIVERY_WRITE{};
inline constexpr TaskService<0x130020> SVC_PI_DELIVERY_READ{};
inline constexpr TaskService<0x130021> SVC_PI_DELIVERY_EVENT_READ{};
inline constexpr TaskService<0x130022> SVC_PI_DELIVERY_TRIGGER_READ{};
inline constexpr TaskService<0x130023> SVC_PI_DELIVERY_READ_DONE{};
inline constexpr TaskService<0x130024> SVC_PI_DELIVERY_WRITE_DONE{};
// The detach's pass behind the client's trigger reads: out on RT, back on the owner's side.
inline constexpr TaskService<0x130030> SVC_PI_DELIVERY_DETACH_PROBE{};
// The explorer's search on RT, and its report on the explorer's queue.
inline constexpr TaskService<0x130027> SVC_PI_EXPLORER_SEARCH{};
inline constexpr TaskService<0x130028> SVC_PI_EXPLORER_REPORT{};
// The event-handler client of a client has attached, has detached.
inline constexpr TaskService<0x13005F> SVC_PI_CLIENT_EVENTS_ATTACHED{};
inline constexpr TaskService<0x130025> SVC_PI_CLIENT_EVENTS_DETACHED{};
// An update with request behind its parent request.
inline constexpr TaskService<0x13005D> SVC_PI_CLIENT_UPDATE_AFTER_PARENT{};
inline constexpr TaskService<0x130026> SVC_PI_CLIENT_TRIGGERS_REMOVED{};
inline constexpr TaskService<0x13005A> SVC_PI_CLIENT_JOB_SETUP{};
inline constexpr TaskService<0x13005B> SVC_PI_CLIENT_JOB_CLOSE{};
inline constexpr TaskService<0x13002F> SVC_PI_CLIENT_JOB_CONTINUE{};
