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
