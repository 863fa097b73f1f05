// Services of the frame scheduler (module 0x10) for commands and command lists: a module
// describes each EtherCAT datagram as a command, gathers the datagrams of one frame in a list,
// and hands them to the scheduler's queue.
//
// Every master and executor environment has them, each with pools of its own, so a command or a
// list is created and freed in the same environment. They run on whichever thread runs that
// environment (the master's caller, or the executor thread) and never block. The setters store
// their value without a check and return 0. Commands and lists are plain records without locks:
// from dispatch to completion the RT executor reads them.
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SCHEDULER = 0x10;

struct TARN_COMMAND;
struct TARN_COMMAND_LIST;
struct TARN_TRANSFER;
struct TARN_FRAME_BUFFER;
struct TARN_ROUTE;
struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// The command codes of the EtherCAT standard (Cmd), stored in the datagram's first byte:
// 0 NOP, 1 APRD, 2 APWR, 3 APRW, 4 FPRD, 5 FPWR, 6 FPRW, 7 BRD, 8 BWR, 9 BRW, 10 LRD, 11 LWR,
// 12 LRW, 13 ARMW, 14 FRMW. The scheduler stores the code and never checks it.
using TARN_COMMAND_TYPE = std::uint8_t;

// A command's prepare and completion callback: (environment, context, the datagram's data area in
// the frame, channel index, 0 for prepare or the route-complete byte for completion).
using TARN_COMMAND_CALLBACK = void (*)(TARN_ENV* env, void* context, std::uint8_t* data,
                                       std::uint32_t channel, std::uint32_t flag);
// A list's frame and answer callback: (environment, context, the frame's first buffer, channel
// index, 0 for the frame callback or the route-complete byte for the answer).
using TARN_FRAME_CALLBACK = void (*)(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* buffer,
                                     std::uint32_t channel, std::uint32_t flag);

// Services (arguments after environment and handler context).

// address, command type, data length, out command: a zeroed command of the pool, initialised.
inline constexpr Service<0x100010, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t, TARN_COMMAND**>
    SVC_SCHEDULER_COMMAND_CREATE{};
// command, address, command type, data length: data length above 1486 gives 0x8002.
inline constexpr Service<0x100011, TARN_COMMAND*, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t>
    SVC_SCHEDULER_COMMAND_INIT{};
inline constexpr Service<0x100012, TARN_COMMAND*, std::uint8_t*>
    SVC_SCHEDULER_COMMAND_SET_HEADER_BUFFER{};
inline constexpr Service<0x100013, TARN_COMMAND*, std::uint8_t*>
    SVC_SCHEDULER_COMMAND_SET_READ_BUFFER{};
inline constexpr Service<0x100014, TARN_COMMAND*, std::uint16_t*>
    SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER{};
inline constexpr Service<0x100015, TARN_COMMAND*, TARN_COMMAND_CALLBACK, void*>
    SVC_SCHEDULER_COMMAND_SET_COMPLETION{};
inline constexpr Service<0x100016, TARN_COMMAND*, const std::uint8_t*>
    SVC_SCHEDULER_COMMAND_SET_HEADER_SOURCE{};
inline constexpr Service<0x100017, TARN_COMMAND*, const std::uint8_t*>
    SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER{};
inline constexpr Service<0x100018, TARN_COMMAND*, const std::uint16_t*>
    SVC_SCHEDULER_COMMAND_SET_WKC_SOURCE{};
inline constexpr Service<0x100019, TARN_COMMAND*, TARN_COMMAND_CALLBACK, void*>
    SVC_SCHEDULER_COMMAND_SET_PREPARE{};
// command, retry count ("sendscheduler.retries" of the modules that set it).
inline constexpr Service<0x10003F, TARN_COMMAND*, std::uint32_t> SVC_SCHEDULER_COMMAND_SET_MODE{};
inline constexpr Service<0x10001A, TARN_COMMAND*> SVC_SCHEDULER_COMMAND_FREE{};

inline constexpr Service<0x10001B, TARN_COMMAND_LIST**> SVC_SCHEDULER_LIST_CREATE{};
inline constexpr Service<0x10001C, TARN_COMMAND_LIST*> SVC_SCHEDULER_LIST_FREE{};
inline constexpr Service<0x10001D, TARN_COMMAND_LIST*, TARN_COMMAND*> SVC_SCHEDULER_LIST_ADD{};
// list, array of commands, count: 0x8609 when the commands of this call exceed a frame.
inline constexpr Service<0x10001E, TARN_COMMAND_LIST*, TARN_COMMAND* const*, std::uint32_t>
    SVC_SCHEDULER_LIST_ADD_ARRAY{};
inline constexpr Service<0x10000E, TARN_COMMAND_LIST*, std::uint32_t>
    SVC_SCHEDULER_LIST_SET_OWNER{};
// transfer record, out owner tag of the list it carries; 0x8015 for a null pointer.
inline constexpr Service<0x10000F, const TARN_TRANSFER*, std::uint32_t*>
    SVC_SCHEDULER_TRANSFER_GET_OWNER{};
inline constexpr Service<0x10001F, TARN_COMMAND_LIST*, std::uint8_t*>
    SVC_SCHEDULER_LIST_SET_HEADER_BUFFER{};
inline constexpr Service<0x100020, TARN_COMMAND_LIST*, TARN_FRAME_CALLBACK, void*>
    SVC_SCHEDULER_LIST_SET_ANSWER_CALLBACK{};
inline constexpr Service<0x100021, TARN_COMMAND_LIST*, const std::uint8_t*>
    SVC_SCHEDULER_LIST_SET_HEADER_SOURCE{};
inline constexpr Service<0x100022, TARN_COMMAND_LIST*, TARN_FRAME_CALLBACK, void*>
    SVC_SCHEDULER_LIST_SET_FRAME_CALLBACK{};
// out maximum frame size or null, out largest data length of a datagram alone in a frame or null.
inline constexpr Service<0x10003E, std::uint32_t*, std::uint32_t*> SVC_SCHEDULER_GET_FRAME_LIMITS{};

// ---- transfers and the queue ------------------------------------------------------------------
//
// A queued command or list becomes a transfer, which every environment hands over to the RT
// executor, where it is sent and answered. The caller holds the transfer's request handle. A
// request out that holds a handle queues that transfer again; a null request out blocks until
// the transfer has completed and returns its result (master environment only: 0x8015 in an
// executor).

// object (command or list), request out: 0x8037 for an object of 1499 bytes or more.
inline constexpr Service<0x100000, void*, TARN_ASYNC_REQUEST**> SVC_SCHEDULER_QUEUE{};
// object, sync queue of a new request, request out (master).
inline constexpr Service<0x100001, void*, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_SCHEDULER_QUEUE_EX{};
// object, request out: 0x8035 for an object larger than the maximum frame size.
inline constexpr Service<0x100002, void*, TARN_ASYNC_REQUEST**> SVC_SCHEDULER_QUEUE_CHECKED{};
inline constexpr Service<0x100003, void*, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_SCHEDULER_QUEUE_CHECKED_EX{};
// object (WORK, SYNQ, SYS): queued with a request that releases the transfer once it completed.
inline constexpr Service<0x10003D, void*> SVC_SCHEDULER_QUEUE_DETACHED{};

// out handle: a new transfer with the environment's default timeouts.
inline constexpr Service<0x100023, TARN_ASYNC_REQUEST**> SVC_SCHEDULER_TRANSFER_CREATE{};
inline constexpr Service<0x100024, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_SCHEDULER_TRANSFER_CREATE_EX{};
// timeout (ns), priority, buffer flags, out handle, out buffer (RT): a transfer with a frame
// buffer taken through its route at once.
inline constexpr Service<0x100004, std::uint64_t, std::uint32_t, std::uint32_t,
                         TARN_ASYNC_REQUEST**, TARN_FRAME_BUFFER**>
    SVC_SCHEDULER_TRANSFER_CREATE_TIMED{};
// handle, priority: 0x8003 above 15.
inline constexpr Service<0x100025, TARN_ASYNC_REQUEST*, std::uint32_t>
    SVC_SCHEDULER_TRANSFER_SET_PRIORITY{};
// handle, route: 0x8003 when the transfer has both a route kind and a route.
inline constexpr Service<0x100026, TARN_ASYNC_REQUEST*, TARN_ROUTE*>
    SVC_SCHEDULER_TRANSFER_SET_ROUTE{};
// handle, route kind: 0x8003 when the transfer has a route.
inline constexpr Service<0x100027, TARN_ASYNC_REQUEST*, std::uint32_t>
    SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND{};
inline constexpr Service<0x100028, TARN_ASYNC_REQUEST*, TARN_FRAME_BUFFER*>
    SVC_SCHEDULER_TRANSFER_SET_BUFFER{};
inline constexpr Service<0x10002A, TARN_ASYNC_REQUEST*, std::uint64_t>
    SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT{};
inline constexpr Service<0x10002B, TARN_ASYNC_REQUEST*, std::uint64_t>
    SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT{};
// handle, flags, out buffer (RT): 0x803F while the transfer is busy.
inline constexpr Service<0x100009, TARN_ASYNC_REQUEST*, std::uint32_t, TARN_FRAME_BUFFER**>
    SVC_SCHEDULER_TRANSFER_GET_BUFFER{};
inline constexpr Service<0x10000A, TARN_ASYNC_REQUEST*, TARN_FRAME_BUFFER*>
    SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER{};
// handle, result code: completes the transfer with the code wherever it waits. A handle that
// names no transfer of this environment (one already released) gives 0x8002 and touches nothing.
inline constexpr Service<0x100005, TARN_ASYNC_REQUEST*, TARN_RESULT> SVC_SCHEDULER_TRANSFER_ABORT{};
inline constexpr Service<0x100029, TARN_ASYNC_REQUEST*> SVC_SCHEDULER_TRANSFER_FREE{};
// Master: while held, queued transfers wait; the release hands them over in one job.
inline constexpr Service<0x10000B> SVC_SCHEDULER_HOLD{};
inline constexpr Service<0x10000C> SVC_SCHEDULER_RELEASE{};

// Jobs: the local dispatch of a WORK, SYNQ or SYS thread; the acceptance of a chain in RT (its
// argument the chain); an abort from another environment in RT (its argument the abort record).
inline constexpr TaskService<0x100033> SVC_SCHEDULER_DISPATCH_LOCAL{};
inline constexpr TaskService<0x100034> SVC_SCHEDULER_ACCEPT{};
inline constexpr TaskService<0x100035> SVC_SCHEDULER_ABORT_JOB{};

// ---- packing, answers and time-outs (RT executor environment unless told otherwise) ----------

// SVC_SCHEDULER_SET_CYCLE_TIME (master and executors: the time until the next cycle; in RT it
// becomes the byte budget at once, 12 bytes per whole microsecond, elsewhere it travels there in a
// job) is an event that the system time hooks too: it stands in the system time's services header.
// RT event: (hold word) raised at the start of every packing round; a hook that sets the word
// holds the round.
inline constexpr Service<0x100006, std::uint32_t*> SVC_SCHEDULER_BEFORE_SEND{};
// RT: (correction in ns) the timed-send correction for the next cycles: kept while the master
// status has timed send (0x40000000), else dropped; published either way.
inline constexpr Service<0x10002C, std::int64_t> SVC_SCHEDULER_SET_ADJUST{};
// Master, tasks of the settings that cyclic start and stop carry to every executor state: the
// step run under the caller's request (argument: the request of the step before, or 0) and the
// end of the propagation (argument: its request). Any environment, task: the propagation itself,
// which hops from executor class to executor class (argument: its record).
inline constexpr TaskService<0x10003B> SVC_SCHEDULER_SETTINGS_STEP{};
inline constexpr TaskService<0x10003C> SVC_SCHEDULER_SETTINGS_DONE{};
inline constexpr TaskService<0x10003A> SVC_SCHEDULER_PROPAGATE{};
// RT, task (also run directly): completes every transfer in flight with 0x8605.
inline constexpr TaskService<0x10002D> SVC_SCHEDULER_FAIL_IN_FLIGHT{};
// Master: posts SVC_SCHEDULER_FAIL_IN_FLIGHT to the RT executor.
inline constexpr Service<0x10002E> SVC_SCHEDULER_FAIL_IN_FLIGHT_ASYNC{};
// RT, task: the master's last channel has closed; completes every transfer queued or in flight
// with 0x8008, as it does every one handed over until a channel opens again.
inline constexpr TaskService<0x100041> SVC_SCHEDULER_FAIL_ALL{};
// RT: (channels) the RT executor's table of the master's channels holds this many now (the
// router tells every change). None left: every transfer queued or in flight ends with 0x8008 at
// once, and so does every one handed over until a channel comes again. The status word need not
// follow: during the master's shutdown its changes no longer reach RT.
inline constexpr Service<0x100042, std::uint32_t> SVC_SCHEDULER_CHANNELS_CHANGED{};
// RT jobs: applying a cycle time from another environment (argument: the value), the expiry at
// every master cycle, the scheduling run and, for prepared frames, their own run.
inline constexpr TaskService<0x100036> SVC_SCHEDULER_APPLY_CYCLE_TIME{};
inline constexpr TaskService<0x100037> SVC_SCHEDULER_EXPIRE{};
inline constexpr TaskService<0x100039> SVC_SCHEDULER_RUN{};
inline constexpr TaskService<0x100040> SVC_SCHEDULER_RUN_PREPARED{};
// RT, hardware-scheduled build only: (buffer, out transfer) the transfer in flight whose sent
// buffer this is; the transfer forgets the buffer. None: 0x8805.
inline constexpr Service<0x10002F, TARN_FRAME_BUFFER*, TARN_TRANSFER**> SVC_SCHEDULER_FIND_SENT{};
