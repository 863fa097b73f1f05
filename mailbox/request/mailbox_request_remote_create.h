// The remote form of a protocol's request-create function (CoE, SoE) for clients of the
// IO-device server: the handler reads its numbers by width, turns the sync queue's object id into
// its handle, calls the API form in the master environment under the master's lock and enters the
// new request in the server's object table (as its API handle, kind 8), so that the mailbox
// request's own remote functions (write, read, wait, destroy) reach it by that id. It replies
// {result, object id}. A request whose id cannot be made or sent is destroyed again: its client
// could never reach it.
#pragma once

#include "mailbox/request/mailbox_request_services.h"
#include "runtime/iodev/iodev_requests.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>

namespace tarn::mailbox_remote {

using namespace tarn::iodev_requests;

// Reads the numbers of a request by their widths, in order, as the server's reader does but for
// more than its four: a value the request lacks counts as 0; a value of another width, a
// malformed message or more values than asked for is 0x8002.
template <std::size_t Count>
inline TARN_RESULT read_numbers(const std::uint8_t* request, std::uint32_t capacity,
                                const std::uint8_t (&widths)[Count],
                                std::uint64_t (&numbers)[Count])
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count > Count) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < Count; ++i) {
        numbers[i] = 0;
        if (i >= view.count) {
            continue;
        }
        const std::uint8_t* value = nullptr;
        std::uint32_t size = 0;
        result = iodev_message_value(&view, i, &value, &size);
        if (TARN_SUCCEEDED(result) && size != widths[i]) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
        for (std::uint32_t k = 0; TARN_SUCCEEDED(result) && k < size; ++k) {
            numbers[i] |= std::uint64_t{value[k]} << (8 * k);
        }
    }
    return result;
}

// Runs make(master, queue handle, out request, out handle) under the master's lock with the
// handle of the sync queue that the object id queue_id names, enters the new request in the
// object table and replies {result, object id}. A request whose id cannot be made or sent is
// destroyed again: its client could never reach it.
template <typename Make>
TARN_RESULT create_request(TARN_ENV* env, std::uint32_t header, std::uint64_t queue_id, Make make)
{
    Envs envs;
    TARN_RESULT result = envs_of(env, &envs);
    TARN_SYNC_QUEUE* queue = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = remote_queue(env, envs, queue_id, &queue);
    }
    TARN_HANDLE queue_handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result = handle_find(envs.root, TARN_HANDLE_KIND_SYNC_QUEUE, static_cast<void*>(queue),
                             envs.master, &queue_handle);
    }
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        const TarnObjectLockGuard lock(envs.root, envs.master);
        result = make(envs.master, queue_handle, &request, &handle);
        if (TARN_SUCCEEDED(result) && handle == 0) {
            // Without its handle the request is nothing a client can name.
            service_call(envs.master, SVC_MAILBOX_REQUEST_DESTROY, request);
            request = nullptr;
            result = TARN_E_NO_MEMORY;
        }
    }
    std::uint32_t id = 0;
    if (TARN_FAILED(result) || request == nullptr) {
        return iodev_reply_u32(env, header, result, &id, 1);
    }
    const TARN_RESULT kept = service_call(env, SVC_IODEV_REGISTER_OBJECT, entry_of(handle), &id);
    if (TARN_FAILED(kept)) {
        {
            const TarnObjectLockGuard lock(envs.root, envs.master);
            service_call(envs.master, SVC_MAILBOX_REQUEST_API_DESTROY, request);
        }
        id = 0;
        return iodev_reply_u32(env, header, kept, &id, 1);
    }
    const TARN_RESULT sent = iodev_reply_u32(env, header, result, &id, 1);
    if (TARN_FAILED(sent)) {
        service_call(env, SVC_IODEV_UNREGISTER_OBJECT, entry_of(handle));
        const TarnObjectLockGuard lock(envs.root, envs.master);
        service_call(envs.master, SVC_MAILBOX_REQUEST_API_DESTROY, request);
    }
    return sent;
}

// A request's creation: its numbers by width, the last the sync-queue id; call(master, numbers,
// queue handle, out request, out handle) makes it, and the reply is {result, object id}.
template <std::size_t Count, typename Call>
TARN_RESULT remote_create(TARN_ENV* env, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity, const std::uint8_t (&widths)[Count], Call call)
{
    if (capacity < kValueReplySize) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint64_t args[Count] = {};
    const TARN_RESULT result = read_numbers(request, capacity, widths, args);
    if (TARN_FAILED(result)) {
        return result;
    }
    return create_request(
        env, header, args[Count - 1],
        [&](TARN_ENV* master, TARN_HANDLE queue, TARN_MAILBOX_REQUEST** out, TARN_HANDLE* handle) {
            return call(master, args, queue, out, handle);
        });
}

} // namespace tarn::mailbox_remote
