// Services of the CoE module (module 0x2C): SDO requests built for callers, complete access,
// abort-code texts, the engine that carries a queued CoE request to its slave (its attach service,
// SVC_COE_TRANSFER_ATTACH, is declared with the mailbox module's services, below which it stands),
// and packets that slaves send on their own (SVC_COE_ACCEPT_UNSOLICITED, declared there too).
//
// "master+work" services are served in a master environment (under the master lock of the
// calling export) and in the master's WORK executor environments; none of them blocks.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "mailbox/machine/mailbox_services.h"
#include "runtime/iodev/iodev_services.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_COE = 0x2C;

struct TARN_COE_OBJECT;
struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;

// master+work: (station address, index, subindex, sync queue or null, out request): a CoE request
// whose packet is the SDO initiate upload; the errors of the mailbox request services (a request
// already made is destroyed again).
inline constexpr Service<0x2C0001, std::uint16_t, std::uint16_t, std::uint8_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_COE_SDO_UPLOAD_REQUEST_CREATE{};
// master+work: (station address, index, subindex, data size, sync queue or null, out request):
// the SDO initiate download, expedited up to 4 bytes; 0x8002 for size 0. The caller then writes
// exactly size bytes as the request's data, the last chunk marked.
inline constexpr Service<0x2C0002, std::uint16_t, std::uint16_t, std::uint8_t, std::uint32_t,
                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_COE_SDO_DOWNLOAD_REQUEST_CREATE{};
// master+work: (request): the SDO initiate request of subindex 0 or 1 becomes a complete access;
// 0x8002 for any other request.
inline constexpr Service<0x2C0003, TARN_MAILBOX_REQUEST*> SVC_COE_SDO_ENABLE_COMPLETE_ACCESS{};
// master+work: SDO information requests (station address, list type / index / index, subindex,
// value info, sync queue or null, out request). Not served yet: 0x8004.
inline constexpr Service<0x2C0004, std::uint16_t, std::uint16_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_COE_OD_LIST_REQUEST_CREATE{};
inline constexpr Service<0x2C0005, std::uint16_t, std::uint16_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_COE_OBJ_DESC_REQUEST_CREATE{};
inline constexpr Service<0x2C0006, std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t,
                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_COE_ENTRY_DESC_REQUEST_CREATE{};
// Every environment: (abort code, buffer or null, buffer size, out length or null): the code's
// text, cut to the buffer and terminated; the out length is the full length with the terminator.
// Always 0.
inline constexpr Service<0x2C0007, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_COE_ABORT_CODE_TEXT{};
// master+work, a task (argument: the object-transfer record): runs whenever the record's request
// reports progress (coe_object.h).
inline constexpr TaskService<0x2C001D> SVC_COE_OBJECT_COMPLETE{};
// master: (block): starts the asynchronous transfer of the caller's block (tarn/tarn_coe.h) on the
// sync queue of its event: 7, the block's result 7 until its event is signalled; 0x8002 for a bad
// block, the protocol check's error (0x8033, 0x800A); the errors of the request services, then
// also in the block with its event signalled.
inline constexpr Service<0x2C001E, TARN_COE_OBJECT*> SVC_COE_ADD_OBJECT{};
// master: the API forms of 0x2C0001 and 0x2C0002: (station address, index, subindex[, size],
// sync-queue handle, out request, out handle). The request becomes an API handle of kind 8 of
// the master; 0x8047 for a handle that is no sync queue, 0x8015 for a null out request.
inline constexpr Service<0x2C002D, std::uint16_t, std::uint16_t, std::uint8_t, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_COE_API_SDO_UPLOAD_REQUEST_CREATE{};
inline constexpr Service<0x2C002E, std::uint16_t, std::uint16_t, std::uint8_t, std::uint32_t,
                         TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_COE_API_SDO_DOWNLOAD_REQUEST_CREATE{};
// master: (station address, index, subindex, flags, reserved (must be null), out channel id): a
// mailbox channel of CoE whose operation is the object transfer of (index, subindex, flags) that
// TarnMailboxWrite starts; 0x8002 for a reserved pointer, 0x8015 for a null out, the errors of
// SVC_MAILBOX_CHANNEL_CREATE. Trace event 0x802C0010.
inline constexpr Service<0x2C0032, std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t,
                         const void*, std::uint32_t*>
    SVC_COE_API_REQUEST_CREATE{};

// The same for remote clients of the IO-device server (SYS environment), a sync queue and a
// request named by their object ids: (slave u16, index u16, subindex u8, sync-queue id) and
// (slave, index, subindex, size u32, sync-queue id) -> the new request's object id, entered in the
// server's object table (the mailbox request's remote functions then drive and destroy it);
// (request id) -> nothing. A reply buffer of fewer than 20 bytes is 0x8027 and no reply.
// coe_remote.cpp.
inline constexpr IodevRequest<0x2C002D> SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C002E> SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C0003> SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS{};

// Trace events of the API forms: p1 the slave, p2 index | subindex << 16, p3 the result.
inline constexpr std::uint32_t TARN_EVT_COE_API_UPLOAD_CREATE = 0x802C000B;
inline constexpr std::uint32_t TARN_EVT_COE_API_DOWNLOAD_CREATE = 0x802C000C;
// p1 the station address, p2 index | subindex << 16 | flags << 24, p3 the result.
inline constexpr std::uint32_t TARN_EVT_COE_API_REQUEST_CREATE = 0x802C0010;
