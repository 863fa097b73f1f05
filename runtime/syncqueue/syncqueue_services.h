// Services of the sync queues (module 0x1A): task queues that run only in a thread that waits on
// them.
//
// Only one thread may wait on a queue at a time; any thread may post to it. The waits block (up to
// their time-out); on an executor thread only those with time-out 0 run, the others answer 0x8045.
// syncqueue.h tells which locks they take.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SYNCQUEUE = 0x1A;

struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;
struct TARN_TASK_NODE;

// Services (arguments after environment and handler context).
inline constexpr Service<0x1A0000, std::uint32_t, TARN_SYNC_QUEUE**> SVC_SYNCQUEUE_CREATE{};
inline constexpr Service<0x1A0001, TARN_SYNC_QUEUE*, const TARN_TASK_DESC*, std::uintptr_t,
                         TARN_TASK_NODE**>
    SVC_SYNCQUEUE_ALLOC_NODE{};
inline constexpr Service<0x1A0002, TARN_SYNC_QUEUE*, TARN_TASK_NODE*> SVC_SYNCQUEUE_FREE_NODE{};
// (queue, time-out ms, out word or null, out elapsed ms or null): at most one task.
inline constexpr Service<0x1A0003, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t*, std::uint32_t*>
    SVC_SYNCQUEUE_PROCESS{};
// (queue, time-out ms, awaited word, out elapsed ms or null): 0 or 0x8018.
inline constexpr Service<0x1A0004, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t, std::uint32_t*>
    SVC_SYNCQUEUE_WAIT{};
// (queue, time-out ms, out word): until one task reports a word; then 0x000A.
inline constexpr Service<0x1A0005, TARN_SYNC_QUEUE*, std::uint32_t, std::uintptr_t*>
    SVC_SYNCQUEUE_WAIT_HANDLE{};
inline constexpr Service<0x1A0006, TARN_SYNC_QUEUE*, std::uintptr_t> SVC_SYNCQUEUE_SET_WORD{};
inline constexpr Service<0x1A0007, TARN_SYNC_QUEUE*> SVC_SYNCQUEUE_RELEASE{};
inline constexpr Service<0x1A0008, TARN_SYNC_QUEUE*> SVC_SYNCQUEUE_DESTROY_HANDLE{};
inline constexpr Service<0x1A0009, TARN_SYNC_QUEUE*, std::uint32_t*> SVC_SYNCQUEUE_GET_CAPACITY{};
inline constexpr Service<0x1A000A, std::uint32_t, TARN_SYNC_QUEUE**> SVC_SYNCQUEUE_CREATE_HANDLE{};

// Request handlers for remote IO-device clients, in the SYS executor environment, where these
// ids are served this way instead (the queues live in the master environment; every call there
// is made under the master lock). Create: the request's value is the capacity; the reply holds
// the result and the queue's object id. Destroy: the value is the object id; the reply holds the
// result. Wait: the values are the object id and, when present, a time-out in ms (all ones: no
// limit); the reply (result, object id of the reported word or 0) comes from the poll once a
// task reports a word, the time-out passes or a pass fails.
//
// What remote clients may ask of one master, checked before anything is made: a queue of at most
// TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY entries (a larger one, or 0, is refused with 0x8002), at most
// TARN_SYNCQUEUE_REMOTE_MAX_QUEUES queues made for them at a time and at most
// TARN_SYNCQUEUE_REMOTE_MAX_WAITS waits pending at a time (one more is refused with 0x8027). Each
// poll runs every pending wait's queue once under the master lock, so these bound its work.
inline constexpr std::uint32_t TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY = 1024;
inline constexpr std::uint32_t TARN_SYNCQUEUE_REMOTE_MAX_QUEUES = 64;
inline constexpr std::uint32_t TARN_SYNCQUEUE_REMOTE_MAX_WAITS = 64;
inline constexpr IodevRequest<0x1A000A> SVC_SYNCQUEUE_REMOTE_CREATE{};
inline constexpr IodevRequest<0x1A0008> SVC_SYNCQUEUE_REMOTE_DESTROY{};
inline constexpr IodevRequest<0x1A0005> SVC_SYNCQUEUE_REMOTE_WAIT{};
