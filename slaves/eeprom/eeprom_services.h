// Services of the EEPROM module (module 0x49): reads and writes of a slave's SII EEPROM through
// the EEPROM interface of its ESC (registers 0x0500 to 0x050F), and the update of the SII
// checksum (word 7).
//
// Every access is an EEPROM request (TARN_EEPROM_REQUEST): the caller creates it, may set its
// time-out, flags and route, executes it, waits for its completion, reads its result (and, for a
// read with a buffer of its own, its data) and destroys it. One engine per master runs every
// executed request on the master's work executor: requests to the same slave (the same
// addressing, by position or by station address, and the same address) run one after the other
// in the order they reached the engine; requests to other slaves run side by side, as many as
// "ss.eeprom.maxrequests" at a time. The engine takes the EEPROM from the PDI when the PDI holds
// it and gives it back before the request completes, resends a datagram lost on the wire
// ("ss.eeprom.read_retries" or "ss.eeprom.write_retries" times), and is paced by one 1 ms timer
// that runs only while requests are there: a step that waits for the ESC (busy, acknowledge
// error, the PDI) runs again at the second pass after it began to wait.
//
// Who calls what. "M" services are served in the master environment: the exports call them in
// the application's thread under the master lock, and a request made there is an API request
// (an API handle of kind 13 besides the record) whose completion comes on the caller's sync
// queue. "X" services are served in the work, sync and sys executor environments, where the
// modules (the bus scan, the identification of devices) call them from their executor's tasks;
// a request made there comes from that environment's pool and completes as a task of that
// executor thread. "M X" services are served in both; a request must be used only in the
// environment that created it. None of the services blocks and none may be called from another
// thread than the one that runs the environment.
//
// Addresses: by position (kind bit 0x1000) the bus position 0, 1, 2, ... (sent as the negated
// auto-increment address); by station address (0x2000) the configured station address. Offsets
// and lengths are EEPROM bytes; the word address sent to the slave is offset / 2, so offsets are
// even. A read moves 8 bytes per command where the ESC offers it (0x0502 bit 6), else 4; a write
// moves one word per command and needs a positive even length.
//
// Results of a request, as its completion and SVC_EEPROM_GET_REQUEST_STATUS give them: 0;
// 0x000B (success, but the request went on past an error it was told to ignore: a PDI that kept
// the EEPROM, a checksum error or a loading error of the ESC); 0x8018 when its time-out passed or
// the ESC stayed busy for more than 250 waits; 0x8031 (reads) or 0x8039 (writes and checksum
// updates) when the ESC reported an error (checksum or loading error not ignored, write-enable
// error, more than 250 acknowledge errors of one command in a row) or read back another EEPROM
// address; 0x803E when the PDI kept the EEPROM for more than "ss.eeprom.pdi_retries" attempts (or
// 250 waits); 0x801A (working counter 0) and the frame transport's errors (0x8029, 0x8602 to
// 0x8606) for a datagram lost on the wire after its resends; 0x8900 while the master is the
// secondary of a redundant pair; 0x8041 when the master shuts down under it. No wait of the
// engine lasts for ever, also with the time-out all ones: each wait is one to two passes, and a
// request waits at most 250 times in a row at one step (about half a second) before it ends.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_eeprom.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EEPROM = 0x49;

struct TARN_ASYNC_REQUEST;
struct TARN_ROUTE;
struct TARN_SYNC_QUEUE;

// One request; a record of the module, named by pointer (and, for API requests, by its handle).
struct TARN_EEPROM_REQUEST;

// ---- kind words (TARN_REQUEST_FLAGS) ----------------------------------------------------------

inline constexpr std::uint32_t TARN_REQUEST_READ = 0x100;
inline constexpr std::uint32_t TARN_REQUEST_WRITE = 0x200;
inline constexpr std::uint32_t TARN_REQUEST_LOCK = 0x400;
inline constexpr std::uint32_t TARN_REQUEST_BY_POSITION = 0x1000;
inline constexpr std::uint32_t TARN_REQUEST_BY_STATION = 0x2000;
inline constexpr std::uint32_t TARN_REQUEST_CHECKSUM = 0x100000;
inline constexpr std::uint32_t TARN_REQUEST_EEPROM = 0x20000000;

inline constexpr std::uint32_t TARN_EEPROM_READ_BY_POSITION = 0x20001100;
inline constexpr std::uint32_t TARN_EEPROM_READ_BY_STATION = 0x20002100;
inline constexpr std::uint32_t TARN_EEPROM_WRITE_BY_POSITION = 0x20001200;
inline constexpr std::uint32_t TARN_EEPROM_WRITE_BY_STATION = 0x20002200;
// Reads words 0 to 6 (14 bytes), then writes their SII checksum as word 7.
inline constexpr std::uint32_t TARN_EEPROM_CHECKSUM_BY_POSITION = 0x20101300;
inline constexpr std::uint32_t TARN_EEPROM_CHECKSUM_BY_STATION = 0x20102300;
inline constexpr std::uint32_t TARN_EEPROM_LOCK_BY_POSITION = 0x20001400;
inline constexpr std::uint32_t TARN_EEPROM_LOCK_BY_STATION = 0x20002400;

// ---- request flags (SVC_EEPROM_SET_FLAGS) -------------------------------------------------------
//
// Module forms start with 0. API forms start with TARN_EEPROM_API_READ_FLAGS for reads and
// TARN_EEPROM_API_WRITE_FLAGS for writes and checksum updates: a read through the API is not
// answered with success when the ESC says its EEPROM content is corrupt (checksum error or not
// loaded: 0x8031); a write or checksum update, which may be what repairs it, goes on (0x000B).

// The bits are those of tarn/tarn_eeprom.h: TARN_EEPROM_IGNORE_PDI (go on, without taking the
// EEPROM, when the PDI keeps it past "ss.eeprom.pdi_retries" attempts), TARN_EEPROM_IGNORE_CHECKSUM
// and TARN_EEPROM_IGNORE_LOADING (the ESC's checksum error, 0x0502 bit 11, and loading error,
// bit 12, are warnings only), TARN_EEPROM_SECONDARY_FAILS (0x8900 at once, instead of waiting,
// while the master is the secondary of a redundant pair).
inline constexpr std::uint32_t TARN_EEPROM_API_READ_FLAGS = TARN_EEPROM_IGNORE_PDI;
inline constexpr std::uint32_t TARN_EEPROM_API_WRITE_FLAGS =
    TARN_EEPROM_IGNORE_PDI | TARN_EEPROM_IGNORE_CHECKSUM | TARN_EEPROM_IGNORE_LOADING;

// Default time-out of a request: 5 s. TARN_EEPROM_NO_TIMEOUT (all ones): none (the engine's own
// bounds still hold).
inline constexpr std::uint64_t TARN_EEPROM_DEFAULT_TIMEOUT_NS = 5000000000u;

// ---- events (p1 the request's address, p2 its kind word, p3 its byte offset) --------------------

inline constexpr std::uint32_t TARN_EVT_EEPROM_SEND_FAILED = 0x10490001;
inline constexpr std::uint32_t TARN_EVT_EEPROM_RESEND = 0x10490002;
inline constexpr std::uint32_t TARN_EVT_EEPROM_ACCESS_TAKEN = 0x40490003;
inline constexpr std::uint32_t TARN_EVT_EEPROM_ACCESS_RETURNED = 0x40490004;
inline constexpr std::uint32_t TARN_EVT_EEPROM_ACCESS_NOT_RETURNED = 0x40490005;
inline constexpr std::uint32_t TARN_EVT_EEPROM_CHECKSUM_ERROR = 0x10490006;
inline constexpr std::uint32_t TARN_EVT_EEPROM_ACK_ERROR = 0x10490007;
inline constexpr std::uint32_t TARN_EVT_EEPROM_WRITE_ENABLE_ERROR = 0x10490008;
inline constexpr std::uint32_t TARN_EVT_EEPROM_UNKNOWN_ERROR = 0x10490009;
inline constexpr std::uint32_t TARN_EVT_EEPROM_CHECKSUM_WARNING = 0x2049000A;
inline constexpr std::uint32_t TARN_EVT_EEPROM_LOADING_WARNING = 0x2049000B;
inline constexpr std::uint32_t TARN_EVT_EEPROM_LOADING_ERROR = 0x1049000C;

// ---- creating requests ---------------------------------------------------------------------------
//
// Every create service: 0x8015 for a null out pointer (below: the API forms); 0x8001 without
// memory. A read reads
// length bytes from the byte offset; a write writes length bytes (a positive even number, else
// 0x8002) from the caller's data, which must stay valid until the request has completed (it is
// read while the request runs). The new request has the default time-out, no route and the
// flags of its form.

// X: module reads into the caller's buffer (length bytes; it must stay valid until completion).
// (position, byte offset, length, buffer, out request); 0x8015 for a null buffer.
inline constexpr Service<0x490000, std::uint16_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                         TARN_EEPROM_REQUEST**>
    SVC_EEPROM_READ_BY_POSITION{};
// (station address, byte offset, length, buffer, out request).
inline constexpr Service<0x490001, std::uint16_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                         TARN_EEPROM_REQUEST**>
    SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS{};
// X: module writes. (position or station address, byte offset, length, data, out request);
// 0x8015 for null data.
inline constexpr Service<0x490002, std::uint16_t, std::uint32_t, std::uint32_t,
                         const std::uint8_t*, TARN_EEPROM_REQUEST**>
    SVC_EEPROM_MODULE_WRITE_BY_POSITION{};
inline constexpr Service<0x490003, std::uint16_t, std::uint32_t, std::uint32_t,
                         const std::uint8_t*, TARN_EEPROM_REQUEST**>
    SVC_EEPROM_MODULE_WRITE_BY_PHYSICAL_ADDRESS{};
// X: module checksum updates. (position or station address, out request).
inline constexpr Service<0x490004, std::uint16_t, TARN_EEPROM_REQUEST**>
    SVC_EEPROM_MODULE_UPDATE_CRC_BY_POSITION{};
inline constexpr Service<0x490005, std::uint16_t, TARN_EEPROM_REQUEST**>
    SVC_EEPROM_MODULE_UPDATE_CRC_BY_PHYSICAL_ADDRESS{};

// M: API forms. A read keeps its data in a buffer of its own (SVC_EEPROM_GET_DATA). The request
// is registered as an API handle of kind 13 whose object is the master environment. The request
// goes to the out request, its handle to the out handle, each when it is not null; 0x8015 when
// both are null.
// (position or station address, byte offset, length, out request, out handle or null).
inline constexpr Service<0x490027, std::uint16_t, std::uint32_t, std::uint32_t,
                         TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_READ_BY_POSITION_CREATE{};
inline constexpr Service<0x490028, std::uint16_t, std::uint32_t, std::uint32_t,
                         TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_READ_BY_PHYSICAL_ADDRESS_CREATE{};
// (position or station address, byte offset, length, data, out request, out handle or null).
inline constexpr Service<0x49002A, std::uint16_t, std::uint32_t, std::uint32_t, const void*,
                         TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_WRITE_BY_POSITION_CREATE{};
inline constexpr Service<0x49002B, std::uint16_t, std::uint32_t, std::uint32_t, const void*,
                         TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_WRITE_BY_PHYSICAL_ADDRESS{};
// (position or station address, out request, out handle or null).
inline constexpr Service<0x49002C, std::uint16_t, TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_UPDATE_CRC_BY_POSITION_CREATE{};
inline constexpr Service<0x49002D, std::uint16_t, TARN_EEPROM_REQUEST**, TARN_HANDLE*>
    SVC_EEPROM_UPDATE_CRC_BY_PHYSICAL_ADDRESS{};

// ---- settings of a request (M X; before it is executed or after it has completed) --------------
//
// All three: 0x8015 for a null request; 0x803F while the request executes.

// (request, route): every datagram of the request goes on that router route (null: the master's
// default route). In the master environment 0x8008 while the master is not connected.
inline constexpr Service<0x490006, TARN_EEPROM_REQUEST*, TARN_ROUTE*> SVC_EEPROM_SET_ROUTE{};
// (request, time-out low 32 bits, high 32 bits) in ns from the first engine pass after the
// request reached the engine; all ones: none. 0x8002 for a lock marker.
inline constexpr Service<0x490007, TARN_EEPROM_REQUEST*, std::uint32_t, std::uint32_t>
    SVC_EEPROM_SET_TIMEOUT_NS{};
// (request, flags): the TARN_EEPROM_ flag bits of tarn/tarn_eeprom.h. 0x8002 for a lock marker.
inline constexpr Service<0x490029, TARN_EEPROM_REQUEST*, std::uint32_t> SVC_EEPROM_SET_FLAGS{};

// ---- executing ------------------------------------------------------------------------------------
//
// A request runs once per execution; executing it again after it has completed runs it again
// (the data of a read are read anew). 0x803F while it executes.

// M X: (request, sync queue or null, out completion). Binds the request to a new asynchronous
// request on the queue (in an executor environment: of that thread; in the master environment
// null makes a private queue), hands it to the engine and writes the completion, which completes
// with the request's result; the caller waits on it or adds its tasks to it. 0; 0x8015 for a
// null request or out; 0x8008 in the master environment while the master is not connected.
inline constexpr Service<0x490008, TARN_EEPROM_REQUEST*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EEPROM_EXECUTE_REQUEST{};
// M: the API execute. (request, sync queue or null): as SVC_EEPROM_EXECUTE_REQUEST; when the
// request completes, its API handle becomes the word of the queue (what TarnSyncQueueWait
// reports). 7; 0x8015 for a null request; 0x8008 while the master is not connected.
inline constexpr Service<0x49000F, TARN_EEPROM_REQUEST*, TARN_SYNC_QUEUE*> SVC_EEPROM_EXECUTE{};
// M X: creates, executes and forgets one request. (kind word, address, byte offset, length,
// buffer (the data of a write, the destination of a read; none for a checksum update), sync
// queue or null, out completion). The request is destroyed when its completion is fired
// (asyncreq_fire_completion), which the caller does once it has read the result. 7; 0x8016 for
// a kind word with bit 14 or 15; 0x8015 for a null out; 0x8008 in the master environment while
// the master is not connected; the create's errors.
inline constexpr Service<0x49000E, std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t,
                         std::uint8_t*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_EEPROM_RUN_REQUEST{};
// M: requests executed in the master environment between START and DONE reach the engine
// together at DONE, so that the engine sees the whole batch (requests to the same slave in their
// order, the others side by side).
inline constexpr Service<0x49000C> SVC_EEPROM_MULTIPLE_REQUESTS_START{};
inline constexpr Service<0x49000D> SVC_EEPROM_MULTIPLE_REQUESTS_DONE{};

// ---- results, data and destruction -----------------------------------------------------------------

// M X: (request, out result): 7 until the request has completed, then its result (also for a
// request that was never executed: 7). 0 as the call's result; 0x8015 for a null argument.
inline constexpr Service<0x490023, TARN_EEPROM_REQUEST*, std::uint32_t*>
    SVC_EEPROM_GET_REQUEST_STATUS{};
// M: (request, buffer, in/out length): copies min(length, the request's length) bytes of a read
// with a buffer of its own and writes the count back. 0x8015 for a null argument; 0x8002 for a
// length of 0; 0x8016 for any other request; 0x803F while it executes.
inline constexpr Service<0x490026, TARN_EEPROM_REQUEST*, void*, std::uint32_t*>
    SVC_EEPROM_GET_DATA{};
// M X: (request) releases the request, its asynchronous request, its buffer and its handle.
// 0x803F while it executes, and while the completion of a request executed on a queue of the
// caller's has not been taken from that queue yet (run the queue first); 0x8015 for null.
inline constexpr Service<0x490009, TARN_EEPROM_REQUEST*> SVC_EEPROM_DESTROY_REQUEST{};

// ---- locks of slaves (X; no user in this library yet) ------------------------------------------
//
// (station address count, station addresses, position count, positions, reserved, sync queue,
// out completion): lock markers for the slaves: requests that reach the engine after them for
// the same slave and addressing wait until the lock is released. The lock's key is the
// environment's count of locks made so far (1 for its first) plus its executor classes. The
// completion completes with 0 when the lock is released; the key's markers are destroyed then.
// 7; 0x8002 without any slave; 0x8015 for a null out or list.
inline constexpr Service<0x49000A, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         const std::uint16_t*, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_EEPROM_LOCK_SLAVES{};
// (key): takes the markers of the lock out.
inline constexpr Service<0x49000B, std::uint32_t> SVC_EEPROM_UNLOCK_SLAVES{};

// ---- remote forms (SYS executor environments, for clients of the IO-device server) -------------
//
// Each reads its values from the peer's message in order (a value the message does not have
// counts as 0; one of another width than the one below is refused with 0x8002), calls the service
// of the same id in the master environment under the master lock and replies with its result and
// the values listed. A request made this way is an API request of the master environment and
// stands in the server's object table as its API handle; an object id that names no EEPROM
// request of this master is refused with the look-up's error, and the service is not called.
//   READ_BY_POSITION_CREATE, READ_BY_PHYSICAL_ADDRESS_CREATE
//                      address (u16), byte offset (u32), length (u32)       -> object id
//   WRITE_BY_POSITION_CREATE, WRITE_BY_PHYSICAL_ADDRESS
//                      address (u16), byte offset (u32), length (u32), data -> object id
//   UPDATE_CRC_BY_POSITION_CREATE, UPDATE_CRC_BY_PHYSICAL_ADDRESS
//                      address (u16)                                        -> object id
//   EXECUTE            object id, queue object id                           -> (none)
//   MULTIPLE_REQUESTS_START, MULTIPLE_REQUESTS_DONE                         -> (none)
//   GET_STATUS         object id                                            -> result (u32)
//   GET_DATA           object id, length (u32)       -> data area of length bytes, copied (u32)
//   SET_TIMEOUT_NS     object id, time-out (u64)                            -> (none)
//   DESTROY            object id                                            -> (none)
// Bounds, checked before anything is made: a write's data must be exactly its length (0x8027
// otherwise), so no service reads past the peer's bytes, and the request keeps its own copy of
// them (the server reuses its buffer); a read, or a data query, longer than one reply carries is
// 0x8027. EXECUTE needs a queue of the client's (a queue object id from the sync queues' remote
// create): the server never waits for the bus.
// At most TARN_EEPROM_REMOTE_MAX_REQUESTS requests made by remote clients exist at a time per
// master (one more is 0x8027); those the clients destroy count no more.
inline constexpr std::uint32_t TARN_EEPROM_REMOTE_MAX_REQUESTS = 256;
inline constexpr IodevRequest<0x49000C> SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_START{};
inline constexpr IodevRequest<0x49000D> SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_DONE{};
inline constexpr IodevRequest<0x49000F> SVC_EEPROM_REMOTE_EXECUTE{};
inline constexpr IodevRequest<0x490026> SVC_EEPROM_REMOTE_GET_DATA{};
inline constexpr IodevRequest<0x490027> SVC_EEPROM_REMOTE_READ_BY_POSITION_CREATE{};
inline constexpr IodevRequest<0x490028> SVC_EEPROM_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE{};
inline constexpr IodevRequest<0x49002A> SVC_EEPROM_REMOTE_WRITE_BY_POSITION_CREATE{};
inline constexpr IodevRequest<0x49002B> SVC_EEPROM_REMOTE_WRITE_BY_PHYSICAL_ADDRESS{};
inline constexpr IodevRequest<0x49002C> SVC_EEPROM_REMOTE_UPDATE_CRC_BY_POSITION_CREATE{};
inline constexpr IodevRequest<0x49002D> SVC_EEPROM_REMOTE_UPDATE_CRC_BY_PHYSICAL_ADDRESS{};
inline constexpr IodevRequest<0x49002E> SVC_EEPROM_REMOTE_SET_TIMEOUT_NS{};
inline constexpr IodevRequest<0x49002F> SVC_EEPROM_REMOTE_DESTROY{};
inline constexpr IodevRequest<0x490030> SVC_EEPROM_REMOTE_GET_STATUS{};

// ---- task services of the module (work executor unless said otherwise) --------------------------

inline constexpr TaskService<0x490010> SVC_EEPROM_FLUSH_TASK{};  // an executor's batch to the engine
inline constexpr TaskService<0x490011> SVC_EEPROM_ADMIT_TASK{};  // a batch into the engine's list
inline constexpr TaskService<0x490012> SVC_EEPROM_UNLOCK_TASK{}; // a lock's markers out
inline constexpr TaskService<0x490013> SVC_EEPROM_LOCK_RELEASED_TASK{}; // any executor
inline constexpr TaskService<0x490015> SVC_EEPROM_STEP_DONE{};   // a datagram of a slot answered
inline constexpr TaskService<0x49001B> SVC_EEPROM_SHUTDOWN_TASK{};
inline constexpr TaskService<0x49001C> SVC_EEPROM_SHUTDOWN_DONE_TASK{};
inline constexpr TaskService<0x49001D> SVC_EEPROM_TIMER_TASK{};  // persistent: the engine's pace
inline constexpr TaskService<0x49001E> SVC_EEPROM_PASS{};        // one engine pass
inline constexpr TaskService<0x49001F> SVC_EEPROM_TIMER_STOPPED{};
inline constexpr TaskService<0x490020> SVC_EEPROM_SHUTDOWN_STEP{}; // master: hands the stop on
inline constexpr TaskService<0x490025> SVC_EEPROM_NOTIFY_QUEUE_TASK{}; // on the caller's queue
