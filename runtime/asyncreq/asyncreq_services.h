// Services of the asynchronous requests (module 0x0E).
//
// Completion (SVC_ASYNCREQ_COMPLETE) may come from any thread; everything else happens in the
// owning thread of the request (the creating executor thread, or the one thread that runs the
// request's synchronous queue). None of the services blocks except SVC_ASYNCREQ_WAIT, which runs
// the request's queue in the calling thread.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_ASYNCREQ = 0x0E;

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;
struct TARN_TASK_NODE;

// Completion callback: (environment, context) as a rule.
using TarnAsyncCallback = TARN_RESULT (*)(TARN_ENV* env, std::uintptr_t context);

// Services (arguments after environment and handler context).
inline constexpr Service<0xE0000, TARN_ASYNC_REQUEST**> SVC_ASYNCREQ_CREATE{};
inline constexpr Service<0xE0001, TARN_SYNC_QUEUE**, TARN_ASYNC_REQUEST**>
    SVC_ASYNCREQ_CREATE_ON_QUEUE{};
inline constexpr Service<0xE0002, TARN_ASYNC_REQUEST*> SVC_ASYNCREQ_RELEASE{};
inline constexpr Service<0xE0003, TARN_ASYNC_REQUEST*, TarnAsyncCallback, std::uintptr_t,
                         TARN_ASYNC_REQUEST**>
    SVC_ASYNCREQ_SET_COMPLETION{};
inline constexpr Service<0xE0004, TARN_ASYNC_REQUEST*> SVC_ASYNCREQ_FIRE{};
inline constexpr Service<0xE0005, TARN_ASYNC_REQUEST*> SVC_ASYNCREQ_CLOSE_HANDLE{};
inline constexpr Service<0xE0006, TARN_ASYNC_REQUEST*, TARN_RESULT> SVC_ASYNCREQ_COMPLETE{};
inline constexpr Service<0xE0007, TARN_ASYNC_REQUEST*, const TARN_TASK_DESC*, std::uintptr_t>
    SVC_ASYNCREQ_ADD_TASK{};
// (handle, time-out ms): master environment; runs the request's queue until it completed.
inline constexpr Service<0xE0008, TARN_ASYNC_REQUEST*, std::uint32_t> SVC_ASYNCREQ_WAIT{};
inline constexpr Service<0xE0009, TARN_ASYNC_REQUEST*> SVC_ASYNCREQ_PREPARE_COMPLETION{};
inline constexpr Service<0xE000A, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**, const TARN_TASK_DESC*,
                         std::uintptr_t, TARN_ASYNC_REQUEST**>
    SVC_ASYNCREQ_RUN_TASK{};
inline constexpr Service<0xE000B, TARN_ASYNC_REQUEST*, TARN_RESULT*> SVC_ASYNCREQ_GET_RESULT{};
inline constexpr Service<0xE000C, TARN_ASYNC_REQUEST*, TARN_RESULT*>
    SVC_ASYNCREQ_GET_RESULT_CHECKED{};
inline constexpr Service<0xE000D, TARN_ASYNC_REQUEST*, std::uintptr_t> SVC_ASYNCREQ_SET_USER_DATA{};
inline constexpr Service<0xE000E, TARN_ASYNC_REQUEST*, std::uintptr_t*>
    SVC_ASYNCREQ_GET_USER_DATA{};
inline constexpr Service<0xE000F, TARN_ASYNC_REQUEST*, std::uint32_t> SVC_ASYNCREQ_SET_TAG{};
inline constexpr Service<0xE0010, TARN_ASYNC_REQUEST*, std::uint32_t*> SVC_ASYNCREQ_GET_TAG{};
inline constexpr TaskService<0xE0011> SVC_ASYNCREQ_RUN_TASKS{};
inline constexpr Service<0xE0012, TARN_ASYNC_REQUEST*, const TARN_TASK_DESC*, std::uintptr_t,
                         TARN_TASK_NODE**>
    SVC_ASYNCREQ_CREATE_NODE{};
inline constexpr Service<0xE0013, TARN_ASYNC_REQUEST*, TARN_TASK_NODE*> SVC_ASYNCREQ_ADD_NODE{};
inline constexpr Service<0xE0014, TARN_ASYNC_REQUEST*> SVC_ASYNCREQ_POST_COMPLETION{};
inline constexpr TaskService<0xE0015> SVC_ASYNCREQ_FIRE_COMPLETION{};
