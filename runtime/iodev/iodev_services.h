// Services of the IO-device server (module 0x52): the server side of the stream transport for one
// master, the dispatch of a client's request to the remote request that a module declared under
// the request's id for the master's SYS executor environment, the replies, and the object table
// that turns local objects into 32-bit ids for remote clients.
//
// Everything that touches the server, its buffers and the object table runs on the master's SYS
// executor thread; none of these handlers waits on a peer: a reply leaves as far as the peer's
// socket takes it at once, the rest with the following polls, and a peer that does not take it
// within the stall limit (2 s) is dropped.
#pragma once

#include "core/env/env.h"
#include "core/registrar/registrar_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_IODEV = 0x52;

struct TARN_IODEV_CONTEXT;

// Request handlers: the remote requests that the modules declare in their tables for the SYS
// executor environments (registrar_remote, core/registrar/registrar.h), called as (environment,
// handler context, header word, request buffer, buffer capacity); the request is a checked
// TARN_IODEV_MESSAGE whose first u32 is the request's id. The server calls only these: an id
// that no module declared is answered with the error reply 0x8004, whatever the SYS environment
// serves under it. A handler answers with SVC_IODEV_SEND_REPLY (iodev_reply.h) using the
// request's header word and returns 0; any other result is answered with the error reply for it.
using TarnIodevRequestHandler = TarnRemoteRequestHandler;
template <std::uint32_t Id> using IodevRequest = RemoteRequest<Id>;

// SYS: (header word, result): sends the 12-byte reply {result, 0, 12} to that client; 0x850C
// without a server.
inline constexpr Service<0x520001, std::uint32_t, TARN_RESULT> SVC_IODEV_ERROR_REPLY{};
// SYS: (header word, message, length): sends the message as a data record with that header word.
// 0x8002 for length 0 or one above the transaction size, 0x8015 for a null message, 0x850C
// without a server, 0x8027 for a message longer than one record carries (8,184 bytes: the
// record limit of every receiver), 0x8041 when the peer failed or still holds so much of its
// earlier replies that this one finds no room (it is dropped).
inline constexpr Service<0x520002, std::uint32_t, const void*, std::uint32_t>
    SVC_IODEV_SEND_REPLY{};
// SYS, an event: serves one poll, at most one request; always 0 unless a buffer or the server
// is missing (0x8001, 0x850C). The sync-queue module hooks it to poll its remote waits.
inline constexpr Service<0x520003> SVC_IODEV_POLL{};
// SYS task service of the poll timer: runs the handlers of SVC_IODEV_POLL as an event.
inline constexpr TaskService<0x520006> SVC_IODEV_POLL_TICK{};
// Master: (out size): the transaction size.
inline constexpr Service<0x520007, std::uint32_t*> SVC_IODEV_GET_TRANSACTION_SIZE{};
// SYS remote request 0x520007: answers with one u32, the master's transaction size; 0x8027
// when the reply buffer holds fewer than 20 bytes.
inline constexpr IodevRequest<0x520007> SVC_IODEV_TRANSACTION_SIZE_REQUEST{};
// SYS: (out context): the module context (request buffer, reply buffer, transaction size).
inline constexpr Service<0x520008, TARN_IODEV_CONTEXT**> SVC_IODEV_GET_CONTEXT{};
// SYS: (id, out object): 0x8015 null out, 0x850C not running, 0x8002 when no entry has the id.
inline constexpr Service<0x520009, std::uint32_t, void**> SVC_IODEV_LOOKUP_OBJECT{};
// SYS: (object, out id): a fresh id; 0x8002 null object, 0x850C not running, 0x8015 null out,
// 0x8027 when the table holds TARN_IODEV_MAX_OBJECTS (16,384) entries.
inline constexpr Service<0x52000A, void*, std::uint32_t*> SVC_IODEV_REGISTER_OBJECT{};
// SYS: (object): removes its entry; 0x8002 when null or not in the table, 0x850C not running.
inline constexpr Service<0x52000C, void*> SVC_IODEV_UNREGISTER_OBJECT{};
// SYS: (object): sets its entry's pending flag; errors as UNREGISTER.
inline constexpr Service<0x52000D, void*> SVC_IODEV_MARK_OBJECT{};
// SYS: (object, out id, optional out flag): 0x8015 null out, 0x850C not running, 0x8047 when
// not in the table.
inline constexpr Service<0x52000F, void*, std::uint32_t*, std::uint8_t*> SVC_IODEV_FIND_OBJECT_ID{};
// SYS task services: create the object table, the buffers and the server on the endpoint, and
// destroy them again. Their result is the task's result.
inline constexpr TaskService<0x520010> SVC_IODEV_SERVER_START{};
inline constexpr TaskService<0x520011> SVC_IODEV_SERVER_STOP{};
// Master task services of the master's start step and shutdown: arm the poll timer and start the
// server on the SYS thread (nothing with an empty endpoint; the start does not wait for the
// server), and stop the timer, then the server; the shutdown waits for the stop.
inline constexpr TaskService<0x520012> SVC_IODEV_START{};
inline constexpr TaskService<0x520013> SVC_IODEV_STOP{};
