// Services of the slave memory module (module 0x4A): reads and writes of a single slave's ESC
// memory (registers and process RAM) by bus position or station address, and the count of the
// slaves on the bus by a broadcast read.
//
// Every access is a memory request (TARN_SLAVE_MEMORY_REQUEST) carrying exactly one datagram: APRD
// or APWR by position (0 = the first slave, sent as the negated auto-increment address), FPRD or
// FPWR by station address, or the slave count's BRD of 2 bytes at ESC offset 0 (its working
// counter is the number of slaves that took it). The caller creates a request, may set its
// time-out, resend limit, requirements and flags, executes it, waits for its completion, reads its
// result and, for a read, its data, and destroys it. One engine per master runs every executed
// request on the master's work executor, paced by a 1 ms timer that runs only while it has
// requests: at most "slavememory.simult_requests" datagrams are on the way at a time, the rest
// wait in the engine's list in their order.
//
// Groups. A request executed between SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START and _DONE joins the
// group of the request executed before it; the members of a group run strictly one after the other,
// each datagram sent only once the one before has finished. Separate groups run side by side.
//
// Who calls what. The services are served in the master environment only: the exports and the
// remote forms call them in their thread under the master lock. Every request is an API request
// (an API handle of kind 14 besides the record); a read made by a create service keeps its data in
// a buffer of its own, one made by READ_BY_POSITION or READ_BY_PHYSICAL_ADDRESS reads into the
// caller's. No module calls them from an executor's tasks, so they are not declared in the
// executor environments: each declared service there would take slots of every master's
// environments. Only SVC_SLAVEMEMORY_EXECUTE without a queue blocks; none of the others does.
//
// Results of a request (its completion, SVC_SLAVEMEMORY_GET_STATUS): 7 until it has completed
// (also before it was executed); 0; 0x801A when the datagram came back with working counter 0 (no
// slave took it); 0x8018 when its time-out passed before it was sent (or before a resend); 0x8900
// the same while the master is the secondary of a redundant pair (the engine sends nothing then);
// 0x8041 when the master shuts down under it; the frame transport's errors for a datagram that
// was lost or could not be queued. A failed datagram is sent again while the resend limit
// (default 0: never) and the deadline allow.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_slavememory.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SLAVEMEMORY = 0x4A;

struct TARN_ASYNC_REQUEST;
struct TARN_ROUTE;
struct TARN_SYNC_QUEUE;

// One request; a record of the module, named by pointer (and, for API requests, by its handle).
struct TARN_SLAVE_MEMORY_REQUEST;

// The longest datagram data a request carries.
inline constexpr std::uint32_t TARN_SLAVEMEMORY_MAX_LENGTH = 1486;
// Default time-out of a request: 5 s; TARN_SLAVEMEMORY_NO_TIMEOUT (all ones): none.
inline constexpr std::uint64_t TARN_SLAVEMEMORY_DEFAULT_TIMEOUT_NS = 5000000000u;

// ---- creating requests ---------------------------------------------------------------------
//
// Every create service writes the request to the out request and, in the master environment, its
// API handle to the out handle, each when it is not null; 0x8015 when both are null. 0x8002 for a
// read of length 0; 0x8027 for a length above 1486; 0x8015 for a write without data; 0x8001 without
// memory. The new request has the default time-out, no resends, no requirements, no route and no
// flags.

// (position or station address, ESC offset, length, buffer, out request, out handle or null): a
// read into the caller's buffer, which must stay valid until the request has completed; 0x8015
// for a null buffer.
inline constexpr Service<0x4A0000, std::uint16_t, std::uint16_t, std::uint32_t, std::uint8_t*,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_READ_BY_POSITION{};
inline constexpr Service<0x4A0001, std::uint16_t, std::uint16_t, std::uint32_t, std::uint8_t*,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS{};
// (position or station address, ESC offset, length, out request, out handle or null): a read
// with a buffer of its own (SVC_SLAVEMEMORY_GET_DATA).
inline constexpr Service<0x4A0002, std::uint16_t, std::uint16_t, std::uint32_t,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_READ_BY_POSITION_CREATE{};
inline constexpr Service<0x4A0003, std::uint16_t, std::uint16_t, std::uint32_t,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_READ_BY_PHYSICAL_ADDRESS_CREATE{};
// (position or station address, ESC offset, length, data, out request, out handle or null): the
// data are read when the datagram is built, so they must stay valid until the request has
// completed.
inline constexpr Service<0x4A0004, std::uint16_t, std::uint16_t, std::uint32_t, const void*,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_WRITE_BY_POSITION_CREATE{};
inline constexpr Service<0x4A0005, std::uint16_t, std::uint16_t, std::uint32_t, const void*,
                         TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_WRITE_BY_PHYSICAL_ADDRESS_CREATE{};
// (out request, out handle or null): the slave count, a BRD of 2 bytes at ESC offset 0.
inline constexpr Service<0x4A0006, TARN_SLAVE_MEMORY_REQUEST**, TARN_HANDLE*>
    SVC_SLAVEMEMORY_SCAN_SLAVES_COUNT_CREATE{};

// ---- settings of a request (before it is executed or after it has completed) ------------------
//
// All: 0x8015 for a null request; 0x803F while it executes (the flags excepted).

// (request, route): its datagram goes on that router route (null: the master's default route).
// 0x8008 while the master is not connected.
inline constexpr Service<0x4A0008, TARN_SLAVE_MEMORY_REQUEST*, TARN_ROUTE*>
    SVC_SLAVEMEMORY_SET_ROUTE{};
// (request, time-out low 32 bits, high 32 bits) in ns from the first engine pass that meets the
// request; all ones: none.
inline constexpr Service<0x4A0009, TARN_SLAVE_MEMORY_REQUEST*, std::uint32_t, std::uint32_t>
    SVC_SLAVEMEMORY_SET_TIMEOUT_NS{};
// (request, resend limit): how often a failed datagram is sent at most in all (0 and 1: once).
inline constexpr Service<0x4A000A, TARN_SLAVE_MEMORY_REQUEST*, std::uint32_t>
    SVC_SLAVEMEMORY_SET_RETRIES{};
// (request, requires the master ready, send in a list): the datagram waits for the master's ready
// request (not while cyclic operation starts), or travels in a command list of its own whose size
// is checked against the frame; both set: 0x8002 and nothing changes.
inline constexpr Service<0x4A000B, TARN_SLAVE_MEMORY_REQUEST*, std::uint8_t, std::uint8_t>
    SVC_SLAVEMEMORY_SET_REQUIRES{};
// (request, flags): the TARN_SLAVEMEMORY_FLAG_ bits of tarn/tarn_slavememory.h.
inline constexpr Service<0x4A001D, TARN_SLAVE_MEMORY_REQUEST*, std::uint32_t>
    SVC_SLAVEMEMORY_SET_FLAGS{};

// ---- executing
// -------------------------------------------------------------------------------------
//
// A request runs once per execution and may be executed again once it has completed. 0x803F while
// it executes; 0x8015 for a null request.

// (request, sync queue or null, out completion): binds the request to a new asynchronous request
// on the queue (null makes a private queue), hands it to the engine and writes the completion,
// which completes with the request's result. 0; 0x8015 for a null out; 0x8008 while the master is
// not connected.
inline constexpr Service<0x4A000D, TARN_SLAVE_MEMORY_REQUEST*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_SLAVEMEMORY_EXECUTE_REQUEST{};
// The API execute. (request, sync queue or null). With a queue: 7; when the request completes,
// its API handle becomes the word of the queue (what TarnSyncQueueWait reports). Without: runs the
// request's private queue in the calling thread until the request has completed and answers the
// wait's result (0); the request's own result is then its status. 0x8008 while the master is not
// connected. Without a queue nothing is started on the polled platform, where nothing would run
// the engine while the caller waits (0x8004), nor on an executor thread, which must not wait
// (0x8045).
inline constexpr Service<0x4A0012, TARN_SLAVE_MEMORY_REQUEST*, TARN_SYNC_QUEUE*>
    SVC_SLAVEMEMORY_EXECUTE{};
// Requests executed between START and DONE form one group (see above); DONE hands it over.
inline constexpr Service<0x4A000F> SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_START{};
inline constexpr Service<0x4A0010> SVC_SLAVEMEMORY_MULTIPLE_REQUESTS_DONE{};

// ---- results, data and destruction -----------------------------------------------------------

// (request, out result): 7 until the request has completed, then its result. 0; 0x8015 for a
// null argument.
inline constexpr Service<0x4A001E, TARN_SLAVE_MEMORY_REQUEST*, std::uint32_t*>
    SVC_SLAVEMEMORY_GET_STATUS{};
// (request, buffer, in/out length): a finished read copies min(length, its length) bytes and
// writes the count back; 1 when the length was shorter than the read's. The slave count writes
// its 16-bit count (little-endian) and length 2; 0x8002 for a length below 2 there. 0x8015 for a
// null argument; 0x8002 for length 0; 0x8016 for a write; 0x803F while it executes.
inline constexpr Service<0x4A001C, TARN_SLAVE_MEMORY_REQUEST*, void*, std::uint32_t*>
    SVC_SLAVEMEMORY_GET_DATA{};
// (request): releases the request, its asynchronous request, its buffer and its handle. 0x803F
// while it executes, and while the completion of a request executed on a queue of the caller's
// has not been taken from that queue yet; 0x8015 for null.
inline constexpr Service<0x4A000E, TARN_SLAVE_MEMORY_REQUEST*> SVC_SLAVEMEMORY_DESTROY{};

// ---- remote forms (SYS executor environments, for clients of the IO-device server) -------------
//
// Each reads its values from the peer's message in order (a value the message does not have
// counts as 0; one of another width than the one below is refused with 0x8002), calls the service
// of the same name in the master environment under the master lock and replies with its result
// and the values listed. A request made this way is an API request of the master environment and
// stands in the server's object table as its API handle; an object id that names no slave memory
// request of this master is refused with the look-up's error, and the service is not called.
//   READ_BY_POSITION_CREATE, READ_BY_PHYSICAL_ADDRESS_CREATE
//                      address (u16), ESC offset (u32), length (u32)        -> object id
//   SCAN_SLAVES_COUNT_CREATE                                                -> object id
//   WRITE_BY_POSITION_CREATE, WRITE_BY_PHYSICAL_ADDRESS_CREATE
//                      address (u16), ESC offset (u32), length (u32), data  -> object id
//   EXECUTE            object id, queue object id                           -> (none)
//   MULTIPLE_REQUESTS_START, MULTIPLE_REQUESTS_DONE                         -> (none)
//   GET_STATUS         object id                                            -> result (u32)
//   GET_DATA           object id, length (u32)                              -> data, length (u32)
//   DESTROY            object id                                            -> (none)
//   SET_TIMEOUT_NS     object id, time-out (u64)                            -> (none)
//   SET_RETRIES        object id, count (u32)                               -> (none)
//   SET_REQUIRES       object id, master ready (u8), send in list (u8)      -> (none)
// Bounds, checked before anything is made: an ESC offset above 0xFFFF is 0x8002; a write's data
// must be exactly its length (0x8027 otherwise), so no service reads past the peer's bytes, and
// the request keeps its own copy of them (the server reuses its buffer); a read or a data query
// longer than one reply carries is 0x8027. EXECUTE needs a queue of the client's (a queue object
// id from the sync queues' remote create): the server never waits for the bus.
// At most TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS requests made by remote clients exist at a time per
// master (one more is 0x8027); those the clients destroy count no more.
inline constexpr std::uint32_t TARN_SLAVEMEMORY_REMOTE_MAX_REQUESTS = 256;
inline constexpr IodevRequest<0x4A0002> SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE{};
inline constexpr IodevRequest<0x4A0003> SVC_SLAVEMEMORY_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE{};
inline constexpr IodevRequest<0x4A000F> SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_START{};
inline constexpr IodevRequest<0x4A0010> SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_DONE{};
inline constexpr IodevRequest<0x4A0012> SVC_SLAVEMEMORY_REMOTE_EXECUTE{};
inline constexpr IodevRequest<0x4A0023> SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE{};
inline constexpr IodevRequest<0x4A0024> SVC_SLAVEMEMORY_REMOTE_GET_STATUS{};
inline constexpr IodevRequest<0x4A0025> SVC_SLAVEMEMORY_REMOTE_DESTROY{};
inline constexpr IodevRequest<0x4A0026> SVC_SLAVEMEMORY_REMOTE_GET_DATA{};
inline constexpr IodevRequest<0x4A0027> SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE{};
inline constexpr IodevRequest<0x4A0028> SVC_SLAVEMEMORY_REMOTE_WRITE_BY_PHYSICAL_ADDRESS_CREATE{};
inline constexpr IodevRequest<0x4A0029> SVC_SLAVEMEMORY_REMOTE_SET_TIMEOUT_NS{};
inline constexpr IodevRequest<0x4A002A> SVC_SLAVEMEMORY_REMOTE_SET_RETRIES{};
inline constexpr IodevRequest<0x4A002B> SVC_SLAVEMEMORY_REMOTE_SET_REQUIRES{};

// ---- task services of the module (work executor unless said otherwise) ------------------------
//
// Their ids, and those of GET_DATA and SET_FLAGS, stay below 0x20, so that the module takes one
// group of slots in the master's and in the work executor's environment.

inline constexpr TaskService<0x4A0014> SVC_SLAVEMEMORY_ADMIT_TASK{};    // heads into the engine
inline constexpr TaskService<0x4A0015> SVC_SLAVEMEMORY_TIMER_TASK{};    // persistent: the pace
inline constexpr TaskService<0x4A0016> SVC_SLAVEMEMORY_PASS{};          // one engine pass
inline constexpr TaskService<0x4A0017> SVC_SLAVEMEMORY_SHUTDOWN_TASK{}; // master: hands on
inline constexpr TaskService<0x4A0018> SVC_SLAVEMEMORY_SHUTDOWN_DONE_TASK{}; // the engine stops
inline constexpr TaskService<0x4A0019> SVC_SLAVEMEMORY_SEND_TASK{};     // a started datagram out
inline constexpr TaskService<0x4A001A> SVC_SLAVEMEMORY_TIMER_STOPPED{}; // RT let the timer go
inline constexpr TaskService<0x4A001F> SVC_SLAVEMEMORY_NOTIFY_QUEUE_TASK{}; // caller's queue
inline constexpr TaskService<0x4A001B> SVC_SLAVEMEMORY_TRANSFER_DONE_TASK{};
