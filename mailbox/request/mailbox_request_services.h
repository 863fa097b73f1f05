// Services of the mailbox request module (module 0x2B): the one road by which the master's
// modules and the application talk to a slave's mailbox. A request owns one mailbox stream
// between the Master endpoint and the slave's endpoint (mailbox/stream/mailbox_stream.h): it
// writes its packet (mailbox header, protocol header, data) into the stream, optionally followed
// by streamed data, and collects the slave's answer from it.
//
// Who calls what: services marked "master+work" are served in master environments (the
// application's requests, whose owner-facing steps run on the request's sync queue, in the thread
// that waits on it) and in WORK executor environments (the requests of the protocol modules, whose
// owner-facing steps run on the WORK executor). "master" services only in master environments,
// "work" only in WORK environments. None of them blocks except SVC_MAILBOX_REQUEST_WAIT and
// SVC_MAILBOX_CHANNEL_WAIT, which run a sync queue in the calling thread.
//
// The mailbox channels (the channel services below) are kept by the same module in the master
// environment: one CoE or SoE operation per channel, written, waited for and read by the
// application. A channel is named by its id (never 0), which stays valid until it is destroyed.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX_REQUEST = 0x2B;

struct TARN_MAILBOX_REQUEST;
struct TARN_MAILBOX_STREAM_END;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;

// Size of a request's packet: the largest mailbox packet of one datagram, header included.
inline constexpr std::uint32_t TARN_MAILBOX_PACKET_MAX = 1486;
inline constexpr std::uint32_t TARN_MAILBOX_HEADER_SIZE = 6;
// Default write and read limits (bytes of outgoing data held at once, size of the answer buffer).
inline constexpr std::uint32_t TARN_MAILBOX_REQUEST_DEFAULT_LIMIT = 512;
// Capacity of the sync queue a request of the master environment makes for itself.
inline constexpr std::uint32_t TARN_MAILBOX_REQUEST_OWN_QUEUE_CAPACITY = 10;
// The smallest request pool of a context ("mailbox.maxrequestcount", and per slave when it is 0).
inline constexpr std::uint32_t TARN_MAILBOX_REQUEST_MIN_POOL = 32;

// Status flags of SVC_MAILBOX_REQUEST_GET_STATUS.
inline constexpr std::uint32_t TARN_MAILBOX_STATUS_ROOM = 0x10;
inline constexpr std::uint32_t TARN_MAILBOX_STATUS_DATA = 0x20;
inline constexpr std::uint32_t TARN_MAILBOX_STATUS_ERROR_DATA = 0x40;
inline constexpr std::uint32_t TARN_MAILBOX_STATUS_FINISHED = 0x80;

// The event raised when a context's request pool is exhausted (parameters: the pool's capacity,
// 1 for the master environment's context or 0 for a WORK one). The mailbox module formats it.
inline constexpr std::uint32_t TARN_EVT_MAILBOX_REQUEST_LIMIT = 0x101F0011u;

// ---- requests (master+work unless noted) -------------------------------------------------------

// (station address, mailbox type, sync queue or null, out request): a request taken from the
// environment's pool; 0x8001 when the pool is exhausted, 0x8015 before the first configuration
// load. In the master environment a request without a queue gets one of its own (capacity 10).
inline constexpr Service<0x2B0000, std::uint16_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS{};
// (slave configuration index, ...): as by address; the index is resolved when the request starts.
inline constexpr Service<0x2B0001, std::uint16_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_MAILBOX_REQUEST_CREATE_BY_INDEX{};
// (request, time-out ms; all ones infinite, 0 the protocol's default).
inline constexpr Service<0x2B0002, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_TIMEOUT{};
// (request, channel): 0x8002 for a channel of 64 or more.
inline constexpr Service<0x2B0003, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_CHANNEL{};
// (request, priority): 0x8002 for a priority above 3.
inline constexpr Service<0x2B0004, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_PRIORITY{};
// (request, packet length in bytes, header included): 0x8002 outside 6..1486.
inline constexpr Service<0x2B0005, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_LENGTH{};
// (request, bit offset, bit count, source / destination): a bit field of the packet, bit 0 the
// lowest bit of the header's first byte; 0x803B when it passes the packet (read: in whole bytes).
inline constexpr Service<0x2B0006, TARN_MAILBOX_REQUEST*, std::uint32_t, std::uint32_t, const void*>
    SVC_MAILBOX_REQUEST_WRITE_BITS{};
inline constexpr Service<0x2B0007, TARN_MAILBOX_REQUEST*, std::uint32_t, std::uint32_t, void*>
    SVC_MAILBOX_REQUEST_READ_BITS{};
// (request, bytes): the outgoing data held at once / the answer buffer; set before the first
// write-data.
inline constexpr Service<0x2B0008, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT{};
inline constexpr Service<0x2B0009, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_READ_LIMIT{};
// (request, data, length, last-chunk flag bit 0, out taken): 7; the first call starts the
// request. The request's error once it failed, 0x8623 once finished, 0x8002 after the last chunk.
inline constexpr Service<0x2B000A, TARN_MAILBOX_REQUEST*, const void*, std::uint32_t, std::uint32_t,
                         std::uint32_t*>
    SVC_MAILBOX_REQUEST_WRITE_DATA{};
// (request, buffer, length, out read): 9 more may follow, 0 complete and read; the request's
// error (0x8621 included), 0x8620 before it started.
inline constexpr Service<0x2B000B, TARN_MAILBOX_REQUEST*, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_REQUEST_READ_DATA{};
// As read-data, for the error data of an ERR answer; 0x8622 for any other request.
inline constexpr Service<0x2B000C, TARN_MAILBOX_REQUEST*, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_REQUEST_READ_ERROR_DATA{};
// (request, task descriptor, argument): run at every notification of the owner (room for data,
// first answer data, end). Descriptors are persistent (flag 2).
inline constexpr Service<0x2B000D, TARN_MAILBOX_REQUEST*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_MAILBOX_REQUEST_SET_COMPLETION{};
// master: (request, time-out ms; 0 one pass, all ones forever): runs the request's queue until the
// owner's next notification; 0x8018 at the time-out. Blocks.
inline constexpr Service<0x2B000E, TARN_MAILBOX_REQUEST*, std::uint32_t> SVC_MAILBOX_REQUEST_WAIT{};
// (request, out status flags, out state): 0x8015 for a missing pointer.
inline constexpr Service<0x2B000F, TARN_MAILBOX_REQUEST*, std::uint32_t*, std::uint32_t*>
    SVC_MAILBOX_REQUEST_GET_STATUS{};
// (request): ends a started request with 0x8041; 0x8620 not started, 0x8623 finished.
inline constexpr Service<0x2B0010, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_ABORT{};
// (request): 0x803F while it is started and not finished.
inline constexpr Service<0x2B0011, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_DESTROY{};
// work: (request, end of an existing stream): the request is started bound to that end; the error
// of preparing or of its first receive step (the request is then finished with it).
inline constexpr Service<0x2B0012, TARN_MAILBOX_REQUEST*, TARN_MAILBOX_STREAM_END*>
    SVC_MAILBOX_REQUEST_START{};

// The request's steps (task services, priority 0x2000; argument: the request). WORK ones touch the
// stream; the master+work ones report to the owner.
inline constexpr TaskService<0x2B0014> SVC_MAILBOX_REQUEST_JOB_START{};
inline constexpr TaskService<0x2B0015> SVC_MAILBOX_REQUEST_JOB_SEND_DONE{};
inline constexpr TaskService<0x2B0016> SVC_MAILBOX_REQUEST_JOB_RECEIVE{};
inline constexpr TaskService<0x2B0017> SVC_MAILBOX_REQUEST_JOB_READ_DONE{};
inline constexpr TaskService<0x2B0018> SVC_MAILBOX_REQUEST_JOB_CLOSE{};
inline constexpr TaskService<0x2B0019> SVC_MAILBOX_REQUEST_JOB_FINISHED{};
inline constexpr TaskService<0x2B002F> SVC_MAILBOX_REQUEST_JOB_SEND_STAMP{};
inline constexpr TaskService<0x2B0030> SVC_MAILBOX_REQUEST_JOB_RECEIVE_STAMP{};
inline constexpr TaskService<0x2B0031> SVC_MAILBOX_REQUEST_JOB_APPLY_TIMEOUT{};
inline constexpr TaskService<0x2B0032> SVC_MAILBOX_REQUEST_JOB_TIMEOUT_STAMP{};
// (argument: the pool's capacity) makes the WORK context's pool at a configuration load.
inline constexpr TaskService<0x2B0033> SVC_MAILBOX_REQUEST_JOB_CREATE_POOL{};

// ---- the application's requests (master) -------------------------------------------------------

// The checked forms behind the TarnMailboxRequest... exports; each raises its trace event
// (0x802B0001 write, 0x802B0002 read, 0x802B0003 read error data, 0x802B0004 status, 0x802B0005
// abort) after the call.
inline constexpr Service<0x2B001E, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_API_SET_TIMEOUT{};
inline constexpr Service<0x2B001F, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_API_SET_CHANNEL{};
inline constexpr Service<0x2B0020, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_API_SET_PRIORITY{};
inline constexpr Service<0x2B0021, TARN_MAILBOX_REQUEST*, const void*, std::uint32_t, std::uint32_t,
                         std::uint32_t*>
    SVC_MAILBOX_REQUEST_API_WRITE{};
inline constexpr Service<0x2B0022, TARN_MAILBOX_REQUEST*, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_REQUEST_API_READ{};
inline constexpr Service<0x2B0023, TARN_MAILBOX_REQUEST*, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_REQUEST_API_READ_ERROR_DATA{};
inline constexpr Service<0x2B0024, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_API_WAIT{};
inline constexpr Service<0x2B0025, TARN_MAILBOX_REQUEST*, std::uint32_t*, std::uint32_t*>
    SVC_MAILBOX_REQUEST_API_GET_STATUS{};
inline constexpr Service<0x2B0026, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_API_ABORT{};
// Destroys the request and unregisters its handle (kind 8).
inline constexpr Service<0x2B0027, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_API_DESTROY{};

// The same checked forms for remote clients of the IO-device server (SYS environment), the
// request named by its object id: (id, time-out u32), (id, channel byte), (id, priority byte),
// (id, data, last-chunk byte) -> bytes taken, (id, length u32) -> a data area of that length and
// the bytes read (answer or error data), (id, time-out u32), (id) -> status flags and state,
// (id), (id). mailbox_request_remote.cpp.
inline constexpr IodevRequest<0x2B001E> SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT{};
inline constexpr IodevRequest<0x2B001F> SVC_MAILBOX_REQUEST_REMOTE_SET_CHANNEL{};
inline constexpr IodevRequest<0x2B0020> SVC_MAILBOX_REQUEST_REMOTE_SET_PRIORITY{};
inline constexpr IodevRequest<0x2B0021> SVC_MAILBOX_REQUEST_REMOTE_WRITE{};
inline constexpr IodevRequest<0x2B0022> SVC_MAILBOX_REQUEST_REMOTE_READ{};
inline constexpr IodevRequest<0x2B0023> SVC_MAILBOX_REQUEST_REMOTE_READ_ERROR_DATA{};
inline constexpr IodevRequest<0x2B0024> SVC_MAILBOX_REQUEST_REMOTE_WAIT{};
inline constexpr IodevRequest<0x2B0025> SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS{};
inline constexpr IodevRequest<0x2B0026> SVC_MAILBOX_REQUEST_REMOTE_ABORT{};
inline constexpr IodevRequest<0x2B0027> SVC_MAILBOX_REQUEST_REMOTE_DESTROY{};

// ---- mailbox channels (master) -----------------------------------------------------------------

// Channels waiting to be collected by a wait, at most; one more write answers 0x803B.
inline constexpr std::uint32_t TARN_MAILBOX_CHANNEL_PENDING_LIMIT = 1000;
inline constexpr std::uint32_t TARN_MAILBOX_CHANNEL_DEFAULT_TIMEOUT_MS = 5000;
// Room a channel keeps for its protocol's part (the protocol's parameters and state).
inline constexpr std::uint32_t TARN_MAILBOX_CHANNEL_PROTOCOL_SIZE = 256;

// One channel. The protocol modules fill protocol_part when they create it and read and write
// the fields marked "protocol" while its operation runs.
struct TARN_MAILBOX_CHANNEL {
    std::uint32_t protocol_type; // 3 CoE, 5 SoE
    std::uint32_t data_length;   // protocol
    std::uint32_t read_position; // protocol
    std::uint8_t* data;          // protocol: the bytes written, later the answer
    std::uint8_t ready;          // no operation running
    std::uint8_t delete_later;   // destroyed while its operation ran
    void* event;                 // protocol: its own record of the operation, if any
    std::uint32_t timeout_ms;    // protocol
    std::uint16_t station_address;
    std::uint16_t slave_index;
    TARN_RESULT result; // protocol: the operation's result
    void* operation;    // protocol: the operation's request (TARN_ASYNC_REQUEST), completed by the
                        // protocol when the operation ends
    std::uint32_t id;   // the channel's id, never 0
    alignas(16) std::uint8_t protocol_part[TARN_MAILBOX_CHANNEL_PROTOCOL_SIZE];
};

// The protocol part that the SoE channel-create export of tarn/tarn_mailbox.h fills, read by the
// SoE operation of the channel (a CoE channel's part is the CoE module's: protocols/coe).
struct TARN_MAILBOX_SOE_CHANNEL_PART {
    std::uint8_t drive_number;
    std::uint8_t type; // 0 to 5
    std::uint8_t element_flags;
    std::uint16_t idn;
    std::uint16_t value; // the abort's value (type 3)
    std::uint32_t data_length;
    std::uint32_t timeout_ms;
};
static_assert(sizeof(TARN_MAILBOX_SOE_CHANNEL_PART) <= TARN_MAILBOX_CHANNEL_PROTOCOL_SIZE);

// (station address, protocol type, out channel): 0 and a ready channel (time-out 5000 ms) whose
// protocol part the creating protocol module fills and whose id it hands to the application; the
// error of SVC_SLAVE_GET_INDEX; the pool's.
inline constexpr Service<0x2B0028, std::uint16_t, std::uint32_t, TARN_MAILBOX_CHANNEL**>
    SVC_MAILBOX_CHANNEL_CREATE{};
// (channel, time-out ms): 0x8047 not a live channel, 0x803F after its operation started.
inline constexpr Service<0x2B0029, std::uint32_t, std::uint32_t> SVC_MAILBOX_CHANNEL_SET_TIMEOUT{};
// (channel, buffer, length, out read): 9 more remain, 0 all read.
inline constexpr Service<0x2B002A, std::uint32_t, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_CHANNEL_READ{};
// (channel, data, length, out written): 7 while the operation runs, or its immediate result.
inline constexpr Service<0x2B002B, std::uint32_t, const void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_CHANNEL_WRITE{};
// (in/out channel id, 0 = any; time-out ms; out result): blocks until the operation completed.
inline constexpr Service<0x2B002C, std::uint32_t*, std::uint32_t, TARN_RESULT*>
    SVC_MAILBOX_CHANNEL_WAIT{};
// (channel): 0; 0x8047 not a live channel. A running channel goes when its operation completes.
inline constexpr Service<0x2B002D, std::uint32_t> SVC_MAILBOX_CHANNEL_DESTROY{};
// Task of a channel's operation request (any executor; argument: the channel id).
inline constexpr TaskService<0x2B002E> SVC_MAILBOX_CHANNEL_JOB_DONE{};

// The protocol side of a channel, which the CoE and SoE modules hand over when the library is
// loaded (mailbox_channel_set_protocol). Write starts the channel's operation (7 while it runs,
// completing the channel's operation request when it ends); read moves an upload's data into the
// channel's data buffer. A channel of a protocol that handed nothing over answers 0x8004.
using TarnMailboxChannelWrite = TARN_RESULT (*)(TARN_ENV* env, TARN_MAILBOX_CHANNEL* channel,
                                                const void* data, std::uint32_t length,
                                                std::uint32_t* written);
using TarnMailboxChannelRead = TARN_RESULT (*)(TARN_ENV* env, TARN_MAILBOX_CHANNEL* channel);
