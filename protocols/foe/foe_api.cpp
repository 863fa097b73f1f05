// The FoE exports of the application interface (tarn/tarn_foe.h). Each resolves the master's
// handle and calls one FoE service in the master environment under the master lock; 0x8044 while
// the library is not started, the lookup's error for a handle that does not resolve.
//
// The file functions hold the master lock only while the service runs, never while they wait for
// the wire: a service that would wait hands out the file's request, on which the export waits
// outside the lock (running the request's own queue in the calling thread, as an application does
// with its sync queue, each task under the lock) before it calls the service again. The master's
// handle stays pinned meanwhile, so that the master cannot go under the waiting caller.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/foe/foe_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn_foe.h"
#include "tarn/tarn_result.h"

namespace {

constexpr std::uint32_t kWaitPassMs = 1000;

// call(env, &wait) runs the service under the lock; while it answers 7 with a request to wait
// on, the request is waited for outside the lock and the service called again.
template <typename Call> TARN_RESULT blocking_call(TARN_HANDLE master, Call call)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnHandlePinGuard pin(root, master, TARN_HANDLE_KIND_MASTER);
    if (TARN_FAILED(pin.result())) {
        return pin.result();
    }
    TARN_MAILBOX_REQUEST* wait = nullptr;
    for (;;) {
        TARN_RESULT result = TARN_S_OK;
        {
            const TarnObjectLockGuard lock(root, pin.env());
            result = pin.check();
            if (TARN_SUCCEEDED(result)) {
                result = call(pin.env(), &wait);
            }
        }
        if (result != TARN_S_PENDING || wait == nullptr) {
            return result;
        }
        // Until the request's next report (room, data or its end), running the request's own
        // queue here as an application runs its sync queue: each task under the master lock, the
        // wait itself without it. The request ends by its time-out; the pass is bounded anyway.
        std::uintptr_t word = 0;
        (void)service_call(root, SVC_SYNCQUEUE_WAIT_HANDLE, wait->queue, kWaitPassMs, &word);
    }
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnFoEOpen(TARN_HANDLE master, uint16_t slave, const char* name,
                                 uint32_t password, uint32_t flags)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_FOE_OPEN, slave,
                       name, password, flags);
}

TARN_API TARN_RESULT TarnFoERead(TARN_HANDLE master, uint16_t slave, void* buffer, uint32_t* length)
{
    if (length == nullptr) {
        return blocking_call(master, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** wait) {
            return service_call(env, SVC_FOE_READ, slave, buffer, length, wait);
        });
    }
    const std::uint32_t size = *length;
    return blocking_call(master, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** wait) {
        *length = size;
        return service_call(env, SVC_FOE_READ, slave, buffer, length, wait);
    });
}

TARN_API TARN_RESULT TarnFoEWrite(TARN_HANDLE master, uint16_t slave, const void* buffer,
                                  uint32_t* length)
{
    if (length == nullptr) {
        return blocking_call(master, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** wait) {
            return service_call(env, SVC_FOE_WRITE, slave, buffer, length, wait);
        });
    }
    const std::uint32_t size = *length;
    return blocking_call(master, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** wait) {
        *length = size;
        return service_call(env, SVC_FOE_WRITE, slave, buffer, length, wait);
    });
}

TARN_API TARN_RESULT TarnFoEClose(TARN_HANDLE master, uint16_t slave)
{
    return blocking_call(master, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** wait) {
        return service_call(env, SVC_FOE_CLOSE, slave, wait);
    });
}

TARN_API TARN_RESULT TarnMailboxFoEReadRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                     uint32_t password, const char* name,
                                                     TARN_HANDLE queue, TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_FOE_API_READ_REQUEST_CREATE, station_address, password,
                                name, queue, made, out);
        });
}

TARN_API TARN_RESULT TarnMailboxFoEWriteRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint32_t password, const char* name,
                                                      TARN_HANDLE queue, TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_FOE_API_WRITE_REQUEST_CREATE, station_address, password,
                                name, queue, made, out);
        });
}

TARN_API TARN_RESULT TarnMailboxFoEResponseExtractErrorCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint32_t* code)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_FOE_RESPONSE_EXTRACT_ERROR_CODE, data, length, code);
}

} // extern "C"
