// Services of the AoE module (module 0x45): AoE requests built for callers (Read, Write,
// WriteControl, ReadWrite), the extractors of their answers, and the asynchronous commands of a
// caller's record. The engine that carries a queued AoE request to its slave is attached through
// SVC_AOE_TRANSFER_ATTACH, declared with the mailbox module's services, below which it stands.
//
// "master+work" services are served in a master environment and in the master's WORK executor
// environments; none of them blocks. Invoke ids count per environment: the master environment's
// from 1, a WORK environment's from its executor class mask + 1.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "mailbox/machine/mailbox_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "tarn/tarn_aoe.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_AOE = 0x45;

struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;

// The addresses of a command: the slave's AoE server and the place its answer goes to.
struct TARN_AOE_ROUTE {
    TARN_AOE_NETID target_netid;
    std::uint16_t target_port;
    TARN_AOE_NETID source_netid;
    std::uint16_t source_port;
};

// master+work: (station address, route, index group, index offset, read length, sync queue or
// null, out request): a Read request; the errors of the mailbox request services (a request made
// is destroyed again), 0x8015 for a null route or out.
inline constexpr Service<0x450003, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_AOE_READ_REQUEST_CREATE{};
// (..., index group, index offset, write length, ...): a Write request.
inline constexpr Service<0x450004, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_AOE_WRITE_REQUEST_CREATE{};
// (..., AoE state, device state, write length, ...): a WriteControl request.
inline constexpr Service<0x450005, std::uint16_t, const TARN_AOE_ROUTE*, std::uint16_t,
                         std::uint16_t, std::uint32_t, TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**>
    SVC_AOE_WRITECONTROL_REQUEST_CREATE{};
// (..., index group, index offset, read length, write length, ...): a ReadWrite request.
inline constexpr Service<0x450006, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_MAILBOX_REQUEST**>
    SVC_AOE_READWRITE_REQUEST_CREATE{};
// master: (answer, length, out result): 0x8015 null data or out, 0x803B under 4 bytes.
inline constexpr Service<0x450007, const void*, std::uint32_t, std::uint32_t*>
    SVC_AOE_RESPONSE_EXTRACT_RESULT{};
// master: (answer, length, buffer or null, size, out length or null): 0x8015 null data, 0x803B
// under 8 bytes.
inline constexpr Service<0x450008, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*>
    SVC_AOE_READ_RESPONSE_EXTRACT_DATA_INFO{};
// master: (slave configuration index, the caller's record): 7, the command runs on the sync
// queue of the record's event.
inline constexpr Service<0x45001E, std::uint16_t, TARN_AOE_COMMAND*> SVC_AOE_COMMAND_ADD{};
// master: the API forms of 0x450003 to 0x450006: the sync-queue handle in place of the queue and
// an out handle after the request (the request becomes an API handle of kind 8). 0x8047 for a
// handle that is no sync queue, 0x8015 for a null out.
inline constexpr Service<0x450021, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, TARN_HANDLE, TARN_MAILBOX_REQUEST**,
                         TARN_HANDLE*>
    SVC_AOE_API_READ_REQUEST_CREATE{};
inline constexpr Service<0x450022, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, TARN_HANDLE, TARN_MAILBOX_REQUEST**,
                         TARN_HANDLE*>
    SVC_AOE_API_WRITE_REQUEST_CREATE{};
inline constexpr Service<0x450023, std::uint16_t, const TARN_AOE_ROUTE*, std::uint16_t,
                         std::uint16_t, std::uint32_t, TARN_HANDLE, TARN_MAILBOX_REQUEST**,
                         TARN_HANDLE*>
    SVC_AOE_API_WRITECONTROL_REQUEST_CREATE{};
inline constexpr Service<0x450024, std::uint16_t, const TARN_AOE_ROUTE*, std::uint32_t,
                         std::uint32_t, std::uint32_t, std::uint32_t, TARN_HANDLE,
                         TARN_MAILBOX_REQUEST**, TARN_HANDLE*>
    SVC_AOE_API_READWRITE_REQUEST_CREATE{};

// Task (the command's queue, argument: the running command): the command's request reported.
inline constexpr TaskService<0x45001D> SVC_AOE_COMMAND_COMPLETE{};
