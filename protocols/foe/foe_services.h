// Services of the FoE module (module 0x3C): FoE read and write requests built for callers, the
// file functions that keep one open file per slave, FoE error codes and their texts. The engine
// that carries a queued FoE request to its slave is attached through SVC_FOE_TRANSFER_ATTACH,
// declared with the mailbox module's services, below which it stands.
//
// "master+work" services are served in a master environment and in the master's WORK executor
// environments; none of them blocks. The file services run in the master environment under the
// master lock and never wait there: where an operation has to wait for the wire, they hand the
// request to wait on to the caller, which waits outside the lock and calls again.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "mailbox/machine/mailbox_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_FOE = 0x3C;

struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;

// Open flags of the file functions.
inline constexpr std::uint32_t TARN_FOE_OPEN_READ = 0x1;
inline constexpr std::uint32_t TARN_FOE_OPEN_WRITE = 0x2;
inline constexpr std::uint32_t TARN_FOE_OPEN_NONBLOCKING = 0x4;

// master+work: (station address, password, file name, sync queue or null, out request): an FoE
// read (write) request whose packet after the mailbox header is the FoE header (opcode, 0,
// password) and the name with its NUL; 0x8002 for a name that does not fit into a request, 0x8015
// for a null name or out; the errors of the mailbox request services (a request made is destroyed
// again). The answer of a read is the file; a write takes the file as the request's data.
inline constexpr Service<0x3C0001, std::uint16_t, std::uint32_t, const char*, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_FOE_READ_REQUEST_CREATE{};
inline constexpr Service<0x3C0002, std::uint16_t, std::uint32_t, const char*, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_FOE_WRITE_REQUEST_CREATE{};
// Every environment: (FoE error code, buffer or null, buffer size, out length or null): the code's
// text, cut to the buffer and terminated; the out length is the full length with the terminator.
inline constexpr Service<0x3C0003, std::uint32_t, char*, std::uint32_t, std::uint32_t*>
    SVC_FOE_ERROR_TEXT{};
// master+work: (error data, length, out code): the FoE error code of a request that ended with
// 0x8621; 0x8015 for null data or out, 0x803B for fewer than 4 bytes.
inline constexpr Service<0x3C0004, const void*, std::uint32_t, std::uint32_t*>
    SVC_FOE_RESPONSE_EXTRACT_ERROR_CODE{};

// The file functions (master, under the master lock). A file is known by the slave's
// configuration index, one per slave. Read and write: (slave, buffer, in/out length, out request
// to wait on or null). When the operation would have to wait, a blocking file (wait place given)
// answers 7 with the request in *wait: the caller waits on it outside the lock
// (SVC_MAILBOX_REQUEST_WAIT) and calls again with *wait as it was handed out, which ends the
// wait; a non-blocking file answers 9. Close: (slave, out request to wait on or null), the same.
// (slave, name, password, flags).
inline constexpr Service<0x3C0005, std::uint16_t, const char*, std::uint32_t, std::uint32_t>
    SVC_FOE_OPEN{};
inline constexpr Service<0x3C0006, std::uint16_t, void*, std::uint32_t*, TARN_MAILBOX_REQUEST**>
    SVC_FOE_READ{};
inline constexpr Service<0x3C0007, std::uint16_t, const void*, std::uint32_t*,
                         TARN_MAILBOX_REQUEST**>
    SVC_FOE_WRITE{};
inline constexpr Service<0x3C0008, std::uint16_t, TARN_MAILBOX_REQUEST**> SVC_FOE_CLOSE{};

// master: the API forms of 0x3C0001 and 0x3C0002: (station address, password, name, sync-queue
// handle, out request, out handle). The request becomes an API handle of kind 8 of the master;
// 0x8015 for a null name, 0x8047 for a handle that is no sync queue, 0x8015 for a null out.
inline constexpr Service<0x3C0009, std::uint16_t, std::uint32_t, const char*, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_FOE_API_READ_REQUEST_CREATE{};
inline constexpr Service<0x3C000A, std::uint16_t, std::uint32_t, const char*, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_FOE_API_WRITE_REQUEST_CREATE{};
