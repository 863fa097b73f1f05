// Services of the message-pool module (module 0x55): a module watches one datagram window of the
// frames its master receives. Every datagram that covers the window is copied, with its header,
// working counter and receive time, into a message of the pool's FIFO on the RT executor, and the
// subscriber's task is posted for it to the executor class it chose.
//
// The pool's configuration and subscription happen in the caller's environment (master or
// executor); the subscriber list is changed only by RT tasks and read only by the RT dispatch.
// The FIFO is shared by the RT thread, which fills messages, and the subscriber's thread, which
// peeks and releases them, through lock-free queues. No service blocks.
//
// Capture does not depend on the master's role: master status bit 0x80000000 means "the master is
// secondary", and most users of the pools (state, mailbox and clock monitors) watch the frames of
// a primary master. The users that act only while secondary check that bit themselves, and may
// tell their pools to capture nothing else (SVC_MSGPOOL_SET_STATUS_FILTER).
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MSGPOOL = 0x55;

struct TARN_MSG_POOL;
struct TARN_TASK_DESC;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;
struct TARN_FRAME_BUFFER;

// (out pool): an unconfigured pool; 0x8015 null out; 0x8001 memory.
inline constexpr Service<0x550000, TARN_MSG_POOL**> SVC_MSGPOOL_CREATE{};
// (pool): frees the FIFO and the pool; 0x8015 null pool. The pool must not be subscribed.
inline constexpr Service<0x550001, TARN_MSG_POOL*> SVC_MSGPOOL_DESTROY{};
// (pool, count): the number of messages; 0x8509 once configured.
inline constexpr Service<0x550002, TARN_MSG_POOL*, std::uint32_t> SVC_MSGPOOL_SET_COUNT{};
// (pool, command, address, size): configures the pool once; 0x8509 the second time.
inline constexpr Service<0x550003, TARN_MSG_POOL*, std::uint8_t, std::uint32_t, std::uint16_t>
    SVC_MSGPOOL_CONFIGURE{};
// (pool, task descriptor, argument, sync queue, in/out request): 7; the subscription is made by
// an RT task, and the request completes with 0, or 0x8509 when the pool was subscribed already.
// 0x8015 null pool or request pointer; 0x8002 for a mask of no or more than one bit or 0x20000000.
inline constexpr Service<0x550004, TARN_MSG_POOL*, const TARN_TASK_DESC*, std::uint32_t,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MSGPOOL_SUBSCRIBE{};
// (pool, sync queue, in/out request): 7; completes with 0, or 0x8002 when not subscribed. It
// completes once the subscriber's task has run for every message dispatched before the pool left
// the list, so that the pool may be destroyed then.
inline constexpr Service<0x550005, TARN_MSG_POOL*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MSGPOOL_UNSUBSCRIBE{};
// (pool, out payload, out working counter, out header, out receive time; each may be null): the
// current message; 0x8015 null pool; 0x850C not configured; 0x803F no message.
inline constexpr Service<0x550006, TARN_MSG_POOL*, const std::uint8_t**, std::uint16_t*,
                         const std::uint8_t**, std::uint64_t*>
    SVC_MSGPOOL_PEEK_MESSAGE{};
// Tasks, argument: the pool.
inline constexpr TaskService<0x550007> SVC_MSGPOOL_RUN_SUBSCRIBER{};
inline constexpr TaskService<0x550008> SVC_MSGPOOL_INSERT_SUBSCRIBER{};
inline constexpr TaskService<0x550009> SVC_MSGPOOL_REMOVE_SUBSCRIBER{};
inline constexpr TaskService<0x55000A> SVC_MSGPOOL_SUBSCRIBE_AFTER{};
inline constexpr TaskService<0x55000B> SVC_MSGPOOL_UNSUBSCRIBE_AFTER{};
// RT: (received chain) scans one frame for every subscribed pool; 0 or the receive time's error.
inline constexpr Service<0x55000C, const TARN_FRAME_BUFFER*> SVC_MSGPOOL_DISPATCH{};
// (pool, sync queue, in/out request): 7; the pool is destroyed once it has left the list.
inline constexpr Service<0x55000E, TARN_MSG_POOL*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_MSGPOOL_UNSUBSCRIBE_THEN_DESTROY{};
inline constexpr TaskService<0x55000F> SVC_MSGPOOL_DESTROY_TASK{};
// Task on the subscriber's executor, argument: the unsubscribe request it completes with 0.
inline constexpr TaskService<0x550010> SVC_MSGPOOL_DRAIN_SUBSCRIBER{};
// (pool, mask, value): the pool captures a datagram only while the master status word, as the RT
// executor sees it, has (status & mask) == value; mask 0, the default, captures always. For a
// subscriber that acts only in one role of the master: what it would drop takes neither a message
// nor a task. 0x8015 null pool; 0x8509 once the pool has a subscriber.
inline constexpr Service<0x550011, TARN_MSG_POOL*, std::uint32_t, std::uint32_t>
    SVC_MSGPOOL_SET_STATUS_FILTER{};
