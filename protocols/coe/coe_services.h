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
struct TARN_COE_OD;
struct TARN_COE_OD_INDEXES_CALL;
struct TARN_COE_OD_DESCRIPTION_CALL;
struct TARN_COE_OD_ENTRY_CALL;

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
// value info, sync queue or null, out request): the request whose packet is the OD list, object
// description or entry description request; the engine gathers the answer's fragments and the
// request's answer data are the answer's data behind its headers (read them with the extractors
// below). The list type is checked by the engine when it sends (0x8635 above 5). coe_info.cpp.
inline constexpr Service<0x2C0004, std::uint16_t, std::uint16_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_COE_OD_LIST_REQUEST_CREATE{};
inline constexpr Service<0x2C0005, std::uint16_t, std::uint16_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_COE_OBJ_DESC_REQUEST_CREATE{};
inline constexpr Service<0x2C0006, std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t,
                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_COE_ENTRY_DESC_REQUEST_CREATE{};

// Every extractor (master+work, pure: no state read or changed) takes the answer data of an SDO
// information request, or an aborted request's error data, and their length in bytes, then its
// outputs; null data or a null required output is 0x8015, data too short for the field 0x803B,
// a field that the entry's value info says is absent 0x8055.
// (data, length, out code): the abort or SDO-information error code of error data.
inline constexpr Service<0x2C000A, const void*, std::uint32_t, std::uint32_t*>
    SVC_COE_EXTRACT_ABORT_CODE{};
// (data, length, index buffer or null, its entries, out count or null): length / 2 indexes.
inline constexpr Service<0x2C000B, const void*, std::uint32_t, std::uint16_t*, std::uint32_t,
                         std::uint32_t*>
    SVC_COE_OD_LIST_EXTRACT_INDEXES{};
inline constexpr Service<0x2C000C, const void*, std::uint32_t, std::uint8_t*>
    SVC_COE_OBJ_DESC_EXTRACT_OBJECT_CODE{};
inline constexpr Service<0x2C000D, const void*, std::uint32_t, std::uint16_t*>
    SVC_COE_OBJ_DESC_EXTRACT_DATA_TYPE{};
inline constexpr Service<0x2C000E, const void*, std::uint32_t, std::uint8_t*>
    SVC_COE_OBJ_DESC_EXTRACT_MAX_SUBINDEX{};
// (data, length, text buffer or null, its size, out length with terminator or null).
inline constexpr Service<0x2C000F, const void*, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_COE_OBJ_DESC_EXTRACT_NAME{};
inline constexpr Service<0x2C0010, const void*, std::uint32_t, std::uint8_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_VALUE_INFO{};
inline constexpr Service<0x2C0011, const void*, std::uint32_t, std::uint16_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_DATA_TYPE{};
inline constexpr Service<0x2C0012, const void*, std::uint32_t, std::uint32_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_UNIT_TYPE{};
inline constexpr Service<0x2C0013, const void*, std::uint32_t, std::uint16_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_BIT_LENGTH{};
// (data, length, buffer, buffer size): min(size, n) bytes of the value, n from the bit length.
inline constexpr Service<0x2C0014, const void*, std::uint32_t, void*, std::uint32_t>
    SVC_COE_ENTRY_DESC_EXTRACT_DEF_VALUE{};
inline constexpr Service<0x2C0015, const void*, std::uint32_t, void*, std::uint32_t>
    SVC_COE_ENTRY_DESC_EXTRACT_MIN_VALUE{};
inline constexpr Service<0x2C0016, const void*, std::uint32_t, void*, std::uint32_t>
    SVC_COE_ENTRY_DESC_EXTRACT_MAX_VALUE{};
inline constexpr Service<0x2C0017, const void*, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_DESCRIPTION{};
inline constexpr Service<0x2C0018, const void*, std::uint32_t, std::uint16_t*>
    SVC_COE_ENTRY_DESC_EXTRACT_OBJECT_ACCESS{};

// Slave object dictionaries (master, under the master lock of the calling export; coe_od.cpp).
// The records are those of tarn/tarn_coe_od.h. An OD argument must be one in use in this master
// (0x8002 otherwise, also for one destroyed already); an object is found by its index in the OD's
// index list (0x8002 otherwise). The gets answer 7 and signal the call block's event when done;
// the prepare and complete-access calls block until their transfers have ended (each bounded by
// its request's time-out), running the transfer's queue in the calling thread.
// (slave index, list type, out OD): 0; the mailbox's error for a slave without CoE.
inline constexpr Service<0x2C001F, std::uint16_t, std::uint16_t, TARN_COE_OD**>
    SVC_COE_SLAVE_OD_CREATE_OBJECT{};
// (OD): 0; frees the OD and every record in it.
inline constexpr Service<0x2C0020, TARN_COE_OD*> SVC_COE_SLAVE_OD_DESTROY_OBJECT{};
inline constexpr Service<0x2C0021, std::uint16_t, TARN_COE_OD_INDEXES_CALL*>
    SVC_COE_SLAVE_OD_GET_OBJECT_INDEXES{};
inline constexpr Service<0x2C0022, std::uint16_t, TARN_COE_OD*, TARN_COE_OD_DESCRIPTION_CALL*>
    SVC_COE_SLAVE_OD_GET_DESCRIPTION{};
// 0 (and the record in the block) when the entry is known already, else 7 as above.
inline constexpr Service<0x2C0023, std::uint16_t, TARN_COE_OD*, TARN_COE_OD_ENTRY_CALL*>
    SVC_COE_SLAVE_OD_GET_ENTRY_DESCRIPTION{};
// (OD, index, out max subindex): reads what complete access needs and lays out the images.
inline constexpr Service<0x2C0024, TARN_COE_OD*, std::uint16_t, std::uint8_t*>
    SVC_COE_MASTER_OD_PREPARE_OBJECT{};
inline constexpr Service<0x2C0025, TARN_COE_OD*, std::uint16_t> SVC_COE_MASTER_OD_CA_UPLOAD{};
inline constexpr Service<0x2C0026, TARN_COE_OD*, std::uint16_t> SVC_COE_MASTER_OD_CA_DOWNLOAD{};
// (OD, index, subindex, buffer, in/out size in bytes) from the upload image.
inline constexpr Service<0x2C0027, TARN_COE_OD*, std::uint16_t, std::uint8_t, void*, std::uint32_t*>
    SVC_COE_MASTER_OD_CA_GET_VALUE{};
// (OD, index, subindex, data) into the download image.
inline constexpr Service<0x2C0028, TARN_COE_OD*, std::uint16_t, std::uint8_t, const void*>
    SVC_COE_MASTER_OD_CA_SET_VALUE{};
// master, a task (argument: the dictionary's transfer record): runs on the transfer's queue
// whenever its request reports progress, and ends the dictionary call when the request ends.
inline constexpr TaskService<0x2C0040> SVC_COE_OD_TRANSFER_COMPLETE{};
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
// the master; 0x8047 for a handle that is no sync queue, 0x8015 for a null out request; a request
// whose handle cannot be made is destroyed again and the registration's error returned.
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
// master: the API forms of 0x2C0004 to 0x2C0006, in the same shape: (station address, list type
// / index / index, subindex, value info, sync-queue handle, out request, out handle).
inline constexpr Service<0x2C002F, std::uint16_t, std::uint16_t, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_COE_API_OD_LIST_REQUEST_CREATE{};
inline constexpr Service<0x2C0030, std::uint16_t, std::uint16_t, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_COE_API_OBJ_DESC_REQUEST_CREATE{};
inline constexpr Service<0x2C0031, std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t,
                         TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_COE_API_ENTRY_DESC_REQUEST_CREATE{};

// The same for remote clients of the IO-device server (SYS environment), a sync queue and a
// request named by their object ids: (slave u16, index u16, subindex u8, sync-queue id) and
// (slave, index, subindex, size u32, sync-queue id) -> the new request's object id, entered in the
// server's object table (the mailbox request's remote functions then drive and destroy it);
// (request id) -> nothing. A reply buffer of fewer than 20 bytes is 0x8027 and no reply.
// coe_remote.cpp.
inline constexpr IodevRequest<0x2C002D> SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C002E> SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C0003> SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS{};
// The SDO information requests likewise: (slave u16, list type u16, sync-queue id), (slave,
// index u16, sync-queue id), (slave, index, subindex u8, value info u8, sync-queue id) -> the new
// request's object id.
inline constexpr IodevRequest<0x2C002F> SVC_COE_REMOTE_OD_LIST_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C0030> SVC_COE_REMOTE_OBJ_DESC_REQUEST_CREATE{};
inline constexpr IodevRequest<0x2C0031> SVC_COE_REMOTE_ENTRY_DESC_REQUEST_CREATE{};

// Trace events of the API forms: p1 the slave, p2 index | subindex << 16, p3 the result.
inline constexpr std::uint32_t TARN_EVT_COE_API_UPLOAD_CREATE = 0x802C000B;
inline constexpr std::uint32_t TARN_EVT_COE_API_DOWNLOAD_CREATE = 0x802C000C;
// p1 the station address, p2 index | subindex << 16 | flags << 24, p3 the result.
inline constexpr std::uint32_t TARN_EVT_COE_API_REQUEST_CREATE = 0x802C0010;
// p1 the slave, p2 the list type / the index / index | subindex << 16 | value info << 24.
inline constexpr std::uint32_t TARN_EVT_COE_API_OD_LIST_CREATE = 0x802C000D;
inline constexpr std::uint32_t TARN_EVT_COE_API_OBJ_DESC_CREATE = 0x802C000E;
inline constexpr std::uint32_t TARN_EVT_COE_API_ENTRY_DESC_CREATE = 0x802C000F;
