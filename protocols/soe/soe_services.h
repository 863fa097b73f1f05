// Services of the SoE module (module 0x43): SoE read, write and abort requests built for callers
// as mailbox requests, the extractors of their answers, and the engine that carries a queued SoE
// request to its slave (its attach service, SVC_SOE_TRANSFER_ATTACH, is declared with the mailbox
// module's services, below which it stands, as is SVC_SOE_ACCEPT_UNSOLICITED for the packets
// that slaves send on their own).
//
// "master+work" services are served in a master environment (under the master lock of the
// calling export) and in the master's WORK executor environments; none of them blocks.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "mailbox/machine/mailbox_services.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_soe.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SOE = 0x43;

struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;

// A write's declared total length of TARN_SOE_STREAMED_LENGTH (tarn/tarn_soe.h) leaves the length
// open: the engine streams the value.

// master+work: (station address, drive number, element flags, IDN, sync queue or null, out
// request): a request whose packet is the SoE read request; its answer data are the answer's
// element flags byte followed by the value (of every fragment), its error data the drive's 2-byte
// error code (state 0x8621). Only the low three bits of the drive number reach the header: the
// API forms below refuse a number above 7. The errors of the mailbox request services (a request
// already made is destroyed again).
inline constexpr Service<0x430002, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_SOE_READ_REQUEST_CREATE{};
// master+work: (station address, drive number, element flags, IDN, total length, sync queue or
// null, out request): the SoE write request; the caller then writes exactly total bytes as the
// request's data, the last chunk marked, and the engine sends them in as many fragments as the
// slave's mailbox needs. A total of 0xFFFF leaves the length open: the engine streams whatever is
// written until the last chunk. Answer data: the answer's element flags byte.
inline constexpr Service<0x430003, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         std::uint16_t, TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_SOE_WRITE_REQUEST_CREATE{};
// master+work: as the read: the write request with the Error bit set, which ends a fragmented
// write that the drive holds; the data the caller writes (normally none) go with it.
inline constexpr Service<0x430004, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_SOE_ABORT_REQUEST_CREATE{};

// Every environment, pure (no state read or changed): the extractors of an answer (element flags
// byte, then the value) or of error data.
// (data, length, out flags): the first byte; 0x8015 for a null pointer, 0x803B for no byte.
inline constexpr Service<0x430005, const void*, std::uint32_t, std::uint8_t*>
    SVC_SOE_EXTRACT_ELEMENT_FLAGS{};
// (data, length, buffer or null, its size, out length or null): the value, the length - 1 bytes
// behind the flags, of which min(length - 1, size) are copied; 0x8015 for null data, 0x803B for
// an answer without its flags byte.
inline constexpr Service<0x430006, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*>
    SVC_SOE_EXTRACT_DATA{};
// (error data, length, out code): the little-endian code; 0x8015 for a null pointer, 0x803B for
// fewer than 2 bytes.
inline constexpr Service<0x430007, const void*, std::uint32_t, std::uint16_t*>
    SVC_SOE_EXTRACT_ERROR_CODE{};

// master: the API forms of 0x430002 to 0x430004: (station address, drive number, element flags,
// IDN[, total length], sync-queue handle, out request, out handle). 0x8002 for a drive number
// above 7 (nothing made), 0x8047 for a handle that is no sync queue, 0x8015 for a null out
// request; the request becomes an API handle of kind 8 of the master (one whose handle cannot be
// made is destroyed again and the registration's error returned). Trace events below.
inline constexpr Service<0x43000A, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_SOE_API_READ_REQUEST_CREATE{};
inline constexpr Service<0x43000B, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         std::uint16_t, TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_SOE_API_WRITE_REQUEST_CREATE{};
inline constexpr Service<0x43000C, std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t,
                         TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_SOE_API_ABORT_REQUEST_CREATE{};

// The same for remote clients of the IO-device server (SYS environment), the sync queue named by
// its object id: (station u16, drive u8, element flags u8, IDN u16, sync-queue id u32), for the
// write with the total length (u32, at most 0xFFFF) before the queue's id -> the new request's
// object id, entered in the server's object table (the mailbox request's remote functions then
// drive and destroy it). A reply buffer of fewer than 20 bytes is 0x8027 and no reply.
// soe_remote.cpp.
inline constexpr IodevRequest<0x43000A> SVC_SOE_REMOTE_READ_REQUEST_CREATE{};
inline constexpr IodevRequest<0x43000B> SVC_SOE_REMOTE_WRITE_REQUEST_CREATE{};
inline constexpr IodevRequest<0x43000C> SVC_SOE_REMOTE_ABORT_REQUEST_CREATE{};

// Trace events of the API forms: p1 the station address, p2 IDN | element flags << 16 | drive
// number << 24, p3 the result.
inline constexpr std::uint32_t TARN_EVT_SOE_API_READ_CREATE = 0x8043000E;
inline constexpr std::uint32_t TARN_EVT_SOE_API_WRITE_CREATE = 0x8043000F;
inline constexpr std::uint32_t TARN_EVT_SOE_API_ABORT_CREATE = 0x80430010;
