// Services of the mailbox request module (module 0x2B): the one road by which the master's
// modules and the application talk to a slave's mailbox. A request owns one mailbox stream
// between the Master endpoint and the slave's endpoint (mailbox/stream/mailbox_stream.h).
//
// The module itself is still to come: until it is there these slots have no handler (0x8004).
// The lines below are what the mailbox module calls for a packet that a slave sends on its own;
// services marked "master+work" are served in master environments and in WORK executor
// environments. None of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX_REQUEST = 0x2B;

struct TARN_MAILBOX_REQUEST;
struct TARN_MAILBOX_STREAM_END;
struct TARN_SYNC_QUEUE;

// master+work: (station address, mailbox type, sync queue or null, out request): a request taken
// from the environment's pool; 0x8001 when the pool is exhausted.
inline constexpr Service<0x2B0000, std::uint16_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS{};
// master+work: (request, channel): 0x8002 for a channel of 64 or more.
inline constexpr Service<0x2B0003, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_CHANNEL{};
// master+work: (request, priority): 0x8002 for a priority above 3.
inline constexpr Service<0x2B0004, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_PRIORITY{};
// master+work: (request): 0x803F while it is started and not finished.
inline constexpr Service<0x2B0011, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_DESTROY{};
// work: (request, end of an existing stream): the request is started bound to that end; the error
// of preparing or of its first receive step (the request is then finished with it).
inline constexpr Service<0x2B0012, TARN_MAILBOX_REQUEST*, TARN_MAILBOX_STREAM_END*>
    SVC_MAILBOX_REQUEST_START{};

// The request services the protocol modules build their requests with (the CoE module's SDO
// requests and the packets that slaves send on their own); served by the request module.
struct TARN_TASK_DESC;
// master+work: (request, packet length in bytes, header included): 0x8002 outside 6..1486.
inline constexpr Service<0x2B0005, TARN_MAILBOX_REQUEST*, std::uint32_t>
    SVC_MAILBOX_REQUEST_SET_LENGTH{};
// master+work: (request, bit offset from the mailbox header, bit count, source): 0x803B past the
// packet length.
inline constexpr Service<0x2B0006, TARN_MAILBOX_REQUEST*, std::uint32_t, std::uint32_t,
                         const void*>
    SVC_MAILBOX_REQUEST_WRITE_BITS{};
// master+work: (request, bit offset, bit count, destination): 0x803B past the packet length.
inline constexpr Service<0x2B0007, TARN_MAILBOX_REQUEST*, std::uint32_t, std::uint32_t, void*>
    SVC_MAILBOX_REQUEST_READ_BITS{};
// master+work: (request, buffer, size, out bytes read): 9 more answer data may follow; 0 the
// answer is complete and read.
inline constexpr Service<0x2B000B, TARN_MAILBOX_REQUEST*, void*, std::uint32_t, std::uint32_t*>
    SVC_MAILBOX_REQUEST_READ_DATA{};
// master+work: (request, task descriptor, argument): the task posted whenever the request
// reports progress and when it finishes.
inline constexpr Service<0x2B000D, TARN_MAILBOX_REQUEST*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_MAILBOX_REQUEST_SET_COMPLETION{};
// master+work: (request, out flags, out result): flags 0x10 room for data, 0x20 answer data
// waiting, 0x40 answered with error data, 0x80 finished.
inline constexpr Service<0x2B000F, TARN_MAILBOX_REQUEST*, std::uint32_t*, TARN_RESULT*>
    SVC_MAILBOX_REQUEST_GET_STATUS{};
// master+work: (request): ends a started, unfinished request with 0x8041.
inline constexpr Service<0x2B0010, TARN_MAILBOX_REQUEST*> SVC_MAILBOX_REQUEST_ABORT{};
