// The owner's side of the requests that a module hands to an engine of its own on the work
// executor (the EEPROM requests, the slave memory requests): a request's result word, whether the
// engine still has it, its completion bound to the caller's queue, the services every such
// module serves alike (the status, destruction, the hold of requests executed together, the
// report of a request on its queue) and the handles that a master leaves behind.
//
// A request record has the fields
//
//     State* owner;                   // its pool: owner->requests
//     std::uint8_t* own_buffer;       // freed with the request
//     TARN_HANDLE handle;             // 0 without one
//     TARN_SYNC_QUEUE* queue;         // the queue of its last execution
//     TARN_ASYNC_REQUEST* completion; // the completion of its last execution
//     std::uint32_t status;           // 7 until it completed; the engine stores it last
//
// and a module's state the fields `TARN_ELEMENT_POOL* requests` and `std::uint8_t hold`.
#pragma once

#include "core/handles/handles_services.h"
#include "master/connection/connection_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace tarn::requestkit {

// The result word (atomic access).
template <typename Request> std::atomic_ref<std::uint32_t> status_word(Request* request)
{
    return std::atomic_ref<std::uint32_t>(request->status);
}

// Whether the engine (or the owner's pending list) still has the request. The engine's last act
// is the store of the result, right after it completed the request's completion: once that
// completion has run, the store is a few instructions away, and is waited for.
template <typename Request> bool executing(Request* request)
{
    if (request->completion == nullptr) {
        return false;
    }
    const std::atomic_ref<std::uint32_t> status = status_word(request);
    if (status.load(std::memory_order_acquire) != TARN_S_PENDING) {
        return false;
    }
    if (request->completion->completed == 0) {
        return true;
    }
    while (status.load(std::memory_order_acquire) == TARN_S_PENDING) {
        std::this_thread::yield();
    }
    return false;
}

// Whether the completion of the last execution is off every queue: it ran, or it sits on a
// private queue that goes with the request.
template <typename Request> bool completion_taken(const Request* request)
{
    const TARN_ASYNC_REQUEST* completion = request->completion;
    return completion == nullptr || completion->completed != 0 ||
           (completion->thread_binding == 0 && completion->own_queue != 0);
}

inline TARN_RESULT connected(TARN_ENV* env)
{
    std::uint8_t is = 0;
    const TARN_RESULT result = service_call(env, SVC_MASTER_IS_CONNECTED, &is);
    return TARN_SUCCEEDED(result) && is != 0 ? TARN_S_OK : TARN_E_NOT_CONNECTED;
}

// Gives back the completion of the last execution.
template <typename Request> void unbind(TARN_ENV* env, Request* request)
{
    if (request->completion != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request->completion);
        request->completion = nullptr;
    }
}

// A new asynchronous request on the queue (null in the master environment: a private one) for
// the request's completion, with the callback and its context; the one of an earlier execution
// goes. The caller sets the rest of the request up for the run and stores 7 into its word.
template <typename Request>
TARN_RESULT bind_completion(TARN_ENV* env, Request* request, TARN_SYNC_QUEUE* queue,
                            TarnAsyncCallback callback, std::uintptr_t context)
{
    unbind(env, request);
    TARN_SYNC_QUEUE* used = queue;
    TARN_ASYNC_REQUEST* record = nullptr;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &used, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(record, callback, context, &request->completion);
    request->queue = used;
    return TARN_S_OK;
}

// A zeroed record of the state's pool, its owner set, its word 7; null when the pool has none.
template <typename Request, typename State> Request* new_record(TARN_ENV* env, State* state)
{
    void* element = nullptr;
    if (TARN_FAILED(elempool_get(env, state->requests, &element, nullptr))) {
        return nullptr;
    }
    auto* request = static_cast<Request*>(element);
    std::memset(request, 0, sizeof(*request));
    request->owner = state;
    request->status = TARN_S_PENDING;
    return request;
}

// The new request registered as an API handle of this environment, the handle into *handle
// when given; a request that cannot be is put back, its own buffer freed.
template <TARN_HANDLE_KIND Kind, typename Request>
TARN_RESULT register_handle(TARN_ENV* env, Request* request, TARN_HANDLE* handle)
{
    const TARN_RESULT registered =
        service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(request), Kind,
                     static_cast<void*>(env), 0u, &request->handle);
    if (TARN_FAILED(registered)) {
        env_free(env, request->own_buffer);
        elempool_put(env, request->owner->requests, request);
        return registered;
    }
    if (handle != nullptr) {
        *handle = request->handle;
    }
    return TARN_S_OK;
}

// The request's completion, handle and own buffer given back and the record put back into its
// owner's pool.
template <TARN_HANDLE_KIND Kind, typename Request> void release(TARN_ENV* env, Request* request)
{
    auto* owner = request->owner;
    unbind(env, request);
    if (request->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(request), Kind);
        request->handle = 0;
    }
    env_free(env, request->own_buffer);
    request->own_buffer = nullptr;
    elempool_put(env, owner->requests, request);
}

// ---------------------------------------------------------------------------------------------
// Handlers that such a module registers as they stand; the context is the module's state.

// The status service: the result word, 7 while the request runs. The engine stores the result
// right after it completed the request's completion, so a caller woken by that completion (the
// word of its queue) may come before the store: once the completion has run, the store is waited
// for, as `executing` does.
template <typename Request>
TARN_RESULT get_status(TARN_ENV*, void*, Request* request, std::uint32_t* result)
{
    if (request == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::atomic_ref<std::uint32_t> status = status_word(request);
    std::uint32_t value = status.load(std::memory_order_acquire);
    if (value == TARN_S_PENDING && request->completion != nullptr &&
        request->completion->completed != 0) {
        while ((value = status.load(std::memory_order_acquire)) == TARN_S_PENDING) {
            std::this_thread::yield();
        }
    }
    *result = value;
    return TARN_S_OK;
}

// The destroy service: refused while the engine has the request or its completion is still on
// a queue.
template <TARN_HANDLE_KIND Kind, typename Request>
TARN_RESULT destroy(TARN_ENV* env, void*, Request* request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (executing(request) || !completion_taken(request)) {
        return TARN_E_BUSY;
    }
    release<Kind>(env, request);
    return TARN_S_OK;
}

// The multiple-requests services: what is executed between the two goes to the engine together,
// by the module's flush.
template <typename State> TARN_RESULT multiple_start(TARN_ENV*, void* context)
{
    if (auto* state = static_cast<State*>(context)) {
        state->hold = 1;
    }
    return TARN_S_OK;
}

template <typename State, void (*Flush)(TARN_ENV*, State*)>
TARN_RESULT multiple_done(TARN_ENV* env, void* context)
{
    if (auto* state = static_cast<State*>(context)) {
        Flush(env, state);
    }
    return TARN_S_OK;
}

// The task on a request's completion of an API execution: the request's handle becomes the
// word of its queue.
template <typename Request>
TARN_RESULT notify_queue_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<Request*>(argument);
    if (request->queue != nullptr) {
        service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, request->queue,
                            static_cast<std::uintptr_t>(request->handle));
    }
    return TARN_S_OK;
}

// The master's destruction: the handles of the requests the application left behind go, and
// their own buffers; the pool goes with the state.
template <TARN_HANDLE_KIND Kind, typename Request, typename State>
TARN_RESULT on_master_destroyed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<State*>(context);
    if (state == nullptr || state->requests == nullptr) {
        return TARN_S_OK;
    }
    TARN_ELEMENT_HEADER* ring = &state->requests->in_use;
    for (TARN_ELEMENT_HEADER* at = ring->next; at != ring; at = at->next) {
        auto* request = reinterpret_cast<Request*>(reinterpret_cast<std::uint8_t*>(at) +
                                                   TARN_ELEMENT_HEADER_SIZE);
        if (request->handle != 0) {
            service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(request), Kind);
            request->handle = 0;
        }
        env_free(env, request->own_buffer);
        request->own_buffer = nullptr;
    }
    return TARN_S_OK;
}

} // namespace tarn::requestkit
