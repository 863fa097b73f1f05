// Services of the VoE module (module 0x32): vendor-specific mailbox packets (mailbox type 15),
// made as bare requests for callers, written on behalf of the application with the outcome
// reported to a callback per slave, and taken from slaves that send them on their own, published
// in the process image and handed to that callback. The engine that carries a queued VoE request
// and the service that takes a slave's own packet (SVC_VOE_TRANSFER_ATTACH,
// SVC_VOE_ACCEPT_UNSOLICITED) are declared with the mailbox module's services, below which they
// stand.
//
// The master services run in the master environment under the master lock; a queued write waits
// only until the WORK executor has taken it over. Its report and the delivery of received packets
// run on the SYNQ executor, which calls the callbacks without any lock of the module held.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "mailbox/machine/mailbox_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "tarn/tarn_voe.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_VOE = 0x32;

struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;

// master+work: (station address, vendor id, vendor type, sync queue or null, out request): a
// type-15 request whose packet after the mailbox header is the VoE header; the caller adds the
// data. 0x8002 for station address or vendor id 0, 0x8015 for a null out; the errors of the
// mailbox request services (a request made is destroyed again).
inline constexpr Service<0x320001, std::uint16_t, std::uint32_t, std::uint16_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_VOE_REQUEST_INIT{};
// master: (station address, callback or null): the slave's callback for reports of writes and
// received packets; null takes it away. 0x8002 for address 0, the slave's protocol check
// (0x8150 without VoE, 0x800A for no such slave).
inline constexpr Service<0x320014, std::uint16_t, TARN_VOE_CALLBACK_HANDLER>
    SVC_VOE_SET_CALLBACK_HANDLER{};
// master: (station address, vendor id, vendor type, user value, data length, data, time-out in
// ms): queues one packet for the slave; 7 when the slave has a callback, which gets the outcome,
// else 0. 0x8002 for address or vendor id 0, null data with a length, more than 1474 bytes; the
// slave's protocol check.
inline constexpr Service<0x320015, std::uint16_t, std::uint32_t, std::uint16_t, std::uint32_t,
                         std::uint16_t, const void*, std::uint32_t>
    SVC_VOE_ADD_WRITE_DATA{};
// master: the API form of SVC_VOE_REQUEST_INIT: (station address, vendor id, vendor type,
// sync-queue handle, out request, out handle); the request becomes an API handle of kind 8.
// 0x8047 for a handle that is no sync queue, 0x8015 for a null out.
inline constexpr Service<0x320016, std::uint16_t, std::uint32_t, std::uint16_t, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_VOE_REQUEST_CREATE{};

// Task services (argument: the module's packet record, or the caller's order).
// WORK: takes a queued write into a packet record of the WORK executor and starts it; the
// caller's request completes with 7 or 0 (with or without a callback) or the error.
inline constexpr TaskService<0x32000B> SVC_VOE_QUEUE_WRITE{};
// WORK, persistent: the write request's progress and end.
inline constexpr TaskService<0x32000D> SVC_VOE_ON_WRITE_DONE{};
// SYNQ: the finished write's report to the callback.
inline constexpr TaskService<0x32000E> SVC_VOE_REPORT_WRITE{};
// WORK, persistent: the progress and end of a packet a slave sent on its own.
inline constexpr TaskService<0x320010> SVC_VOE_ON_PACKET{};
// SYNQ: hands a received packet to the callback.
inline constexpr TaskService<0x320011> SVC_VOE_DELIVER_PACKET{};
// WORK: a record that SYNQ has reported goes back to the heap it came from.
inline constexpr TaskService<0x320012> SVC_VOE_FREE_RECORD{};

// Events of the module.
inline constexpr std::uint32_t TARN_EVT_VOE_INVALID_VARIABLE = 0x10320001;
inline constexpr std::uint32_t TARN_EVT_VOE_PI_ALLOCATION = 0x10320002;
inline constexpr std::uint32_t TARN_EVT_VOE_START_FAILED = 0x10320003;
inline constexpr std::uint32_t TARN_EVT_VOE_ADD_VARIABLE = 0x10320004;
inline constexpr std::uint32_t TARN_EVT_VOE_TOO_SHORT = 0x10320005;
