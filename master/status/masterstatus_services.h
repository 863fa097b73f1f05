// Services of the master status module (module 0x56): every master's 32-bit status word, owned by
// the master's RT executor environment, with one copy in the master environment and in each
// executor environment.
//
// Who calls what: modules read their own environment's copy with PEEK (every kind of
// environment) or GET (master) and change the word with SET from the master or the RT
// environment; REFRESH brings the master's copy up to date with the RT word. Every change of the
// RT word raises SVC_MASTERSTATUS_EVT_CHANGED once in the RT environment and once in each other
// executor environment of the master, in the order of the changes; the master environment's copy
// follows when the change (or a refresh) completes on the caller's queue, but for bits 29 to 31,
// which RT writes into it at once (so that the master's copy shows the role after a take-over).
// None of the handlers blocks.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTERSTATUS = 0x56;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

// Bits of the status word, each owned by the module that sets it.
inline constexpr std::uint32_t TARN_MASTERSTATUS_CREATED = 0x1; // start not finished (initial)
inline constexpr std::uint32_t TARN_MASTERSTATUS_STARTED = 0x2; // the master has started
// Bits 29 to 31 belong to the RT environment and change there directly; bits 0 to 28 change from
// the master environment through an update task.
inline constexpr std::uint32_t TARN_MASTERSTATUS_RT_BITS = 0xE0000000u;
inline constexpr std::uint32_t TARN_MASTERSTATUS_MASTER_BITS = 0x1FFFFFFFu;

// Master environment: (bits, mask, result code, queue, in/out request) stores the result code and
// asks RT to make the word (bits & mask) | (word & ~mask) for mask & 0x1FFFFFFF; 7, and the
// request written to *request (when not null) completes on the queue once the master's copy has
// taken the new word (the caller fires its completion, which releases it). After shutdown began
// the master's copy changes at once (0). RT environment: applies mask & 0xE0000000 at once; 2 when
// the word stays as it was. 0x8044 in any other environment.
inline constexpr Service<0x560001, std::uint32_t, std::uint32_t, TARN_RESULT, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_MASTERSTATUS_SET{};
// Every environment of a master: (out status, out result or null) this environment's copy and the
// result stored with the last change made here; 0x8015 for a null status pointer.
inline constexpr Service<0x560002, std::uint32_t*, TARN_RESULT*> SVC_MASTERSTATUS_PEEK{};
// Master environment: (out status word, out stored result) the master's copy and the stored
// result, which is cleared (a second call gives 0); 0x8015 unless both pointers are given.
inline constexpr Service<0x560003, std::uint32_t*, TARN_RESULT*> SVC_MASTERSTATUS_GET{};
// SYS executor: the same id as a request of a remote client of the IO-device server: the master
// environment's SVC_MASTERSTATUS_GET, answered with the read's result and two u32 values, the
// status word and the stored result.
inline constexpr IodevRequest<0x560003> SVC_MASTERSTATUS_GET_REQUEST{};
// Master environment: (queue) copies the RT word into the master's copy on that queue and then
// reports the master environment as the queue's word; 7.
inline constexpr Service<0x560007, TARN_SYNC_QUEUE*> SVC_MASTERSTATUS_REFRESH{};
// Event of the executor environments: (old status, new status), broadcast in the environment
// whose copy changed.
inline constexpr Service<0x56000A, std::uint32_t, std::uint32_t> SVC_MASTERSTATUS_EVT_CHANGED{};

// Task services (argument: the update node, or the new word for PROPAGATE).
inline constexpr TaskService<0x560000> SVC_MASTERSTATUS_APPLY{};
inline constexpr TaskService<0x560006> SVC_MASTERSTATUS_SET_DONE{};
inline constexpr TaskService<0x560008> SVC_MASTERSTATUS_READ_RT{};
inline constexpr TaskService<0x560009> SVC_MASTERSTATUS_PROPAGATE{};
inline constexpr TaskService<0x56000B> SVC_MASTERSTATUS_REFRESH_DONE{};
// Master: a change that waited behind the request its caller's slot held goes on to RT.
inline constexpr TaskService<0x56000C> SVC_MASTERSTATUS_APPLY_AFTER{};
