// What the protocols' request-create functions share (CoE, SoE): the application's sync queue
// named by its handle, the new request registered as an API handle of kind 8 of the master, and
// the export's shell that pins the queue's handle outside the master lock while the API form runs
// under it. Header only, on the handle registry's services.
#pragma once

#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_services.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

// The queue is the record of its handle (the object is the environment that registered it):
// 0x8047 for a handle that names no sync queue, and the registry's errors.
inline TARN_RESULT mailbox_request_queue_of(TARN_ENV* env, TARN_HANDLE handle,
                                            TARN_SYNC_QUEUE** queue)
{
    void* record = nullptr;
    const TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    *queue = static_cast<TARN_SYNC_QUEUE*>(record);
    if (TARN_SUCCEEDED(result) && record == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    return result;
}

// The request as an API handle of kind 8 of the master whose environment env is; a request whose
// handle cannot be made is destroyed again (no caller could name or free it) and the
// registration's error returned.
inline TARN_RESULT mailbox_request_register(TARN_ENV* env, TARN_MAILBOX_REQUEST* request,
                                            TARN_HANDLE* handle)
{
    const TARN_RESULT result = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(request),
                                            TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                            static_cast<void*>(env), std::uint32_t{0}, handle);
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    return result;
}

// The end of an API form: a request made is registered when handle is not null (the request
// forgotten when that fails), and the form's trace event (station, p2, result) is raised whatever
// the creation answered.
inline TARN_RESULT mailbox_request_api_finish(TARN_ENV* env, TARN_RESULT result,
                                              TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle,
                                              std::uint32_t event, std::uint16_t station,
                                              std::uint32_t p2)
{
    if (TARN_SUCCEEDED(result) && handle != nullptr) {
        result = mailbox_request_register(env, *request, handle);
        if (TARN_FAILED(result)) {
            *request = nullptr;
        }
    }
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, event, std::uint32_t{station}, p2,
                       std::uint32_t{result});
    return result;
}

// An export's shell: runs make(master environment, request place, handle place) under the
// master's lock with the queue's handle pinned; 0x8044 while the library is not started, 0x8015
// for a null out (checked first), the handles' lookup errors.
template <typename Make>
TARN_RESULT mailbox_request_create_on_queue(TARN_HANDLE master, TARN_HANDLE queue,
                                            TARN_HANDLE* request, Make make)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    return handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        TARN_MAILBOX_REQUEST* made = nullptr;
        return make(env, &made, request);
    });
}
