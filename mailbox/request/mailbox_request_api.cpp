// The application's mailbox requests: the checked forms of the request services (master
// environment), each with its trace event, and the exports of tarn/tarn_mailbox.h, thin shells
// over them and over the channel services.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_result.h"

#include <iterator>

namespace {

// Puts pointer, range and state checks and trace events in front of the mailbox request services,
// and exposes the result as C functions. A call on a request handle goes from an export through
// handle_call_record with an API service id; kRegistrations ties that id to an api_ function in
// the master environment, which then calls the underlying request service. The three setters
// refuse a request that has started, so they belong before the first step that starts it. Channel
// exports take a master handle and name the channel services directly, with no api_ function in
// between.
TARN_RESULT api_set_timeout(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                            std::uint32_t timeout);
TARN_RESULT api_set_channel(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                            std::uint32_t channel);
TARN_RESULT api_set_priority(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                             std::uint32_t priority);
TARN_RESULT api_write(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request, const void* data,
                      std::uint32_t length, std::uint32_t flags, std::uint32_t* taken);
TARN_RESULT api_read(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request, void* buffer,
                     std::uint32_t length, std::uint32_t* read);
TARN_RESULT api_read_error_data(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                                void* buffer, std::uint32_t length, std::uint32_t* read);
TARN_RESULT api_wait(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                     std::uint32_t timeout);
TARN_RESULT api_get_status(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request,
                           std::uint32_t* flags, std::uint32_t* state);
TARN_RESULT api_abort(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request);
TARN_RESULT api_destroy(TARN_ENV* env, void* context, TARN_MAILBOX_REQUEST* request);

// Each function is a template argument here, so the table needs the declarations above it. The id
// and the function of a row must stay paired, because the exports below select the function by id
// alone.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MAILBOX_REQUEST_API_SET_TIMEOUT, api_set_timeout>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_SET_CHANNEL, api_set_channel>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_SET_PRIORITY, api_set_priority>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_WRITE, api_write>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_READ, api_read>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_READ_ERROR_DATA, api_read_error_data>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_WAIT, api_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_GET_STATUS, api_get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_ABORT, api_abort>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_REQUEST_API_DESTROY, api_destroy>(TARN_ENV_KIND_MASTER),
};

// The module number 0x2B sits in bits 16 to 23 and the low part counts the events from 1. Setters,
// wait and destroy raise no event in these functions.
constexpr TARN_EVENT_CODE kEvtWrite = 0x802B0001u;
constexpr TARN_EVENT_CODE kEvtRead = 0x802B0002u;
constexpr TARN_EVENT_CODE kEvtReadError = 0x802B0003u;
constexpr TARN_EVENT_CODE kEvtStatus = 0x802B0004u;
constexpr TARN_EVENT_CODE kEvtAbort = 0x802B0005u;

// Raises the event with the slave and the result, then hands the result back unchanged so that a
// caller can end with it. The outcome of raising the event is dropped, so tracing can't change
// what the application sees. The slave is read from the request, which must therefore still exist
// at this point.
TARN_RESULT traced(TARN_ENV* env, TARN_EVENT_CODE code, const TARN_MAILBOX_REQUEST* request,
                   TARN_RESULT result)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, mailbox_request_slave(request),
                       static_cast<std::uint32_t>(result), 0u);
    return result;
}

TARN_RESULT api_set_timeout(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                            std::uint32_t timeout)
{
    // Once started, the request keeps the timeout it has: the caller gets busy and the service
    // isn't reached.
    if (request->started != 0) {
        return TARN_E_BUSY;
    }
    return service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, request, timeout);
}

TARN_RESULT api_set_channel(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                            std::uint32_t channel)
{
    // Only the low byte is compared: 63 passes, 64 fails, and 0x140 fails too because its low byte
    // is 0x40, which is 64. The service receives the whole value, not the masked one. This test
    // precedes the started test, so a bad channel on a started request reports invalid arguments,
    // not busy.
    if ((channel & 0xFFu) >= 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (request->started != 0) {
        return TARN_E_BUSY;
    }
    return service_call(env, SVC_MAILBOX_REQUEST_SET_CHANNEL, request, channel);
}

TARN_RESULT api_set_priority(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                             std::uint32_t priority)
{
    // The started state is the only condition tested here; the priority goes on to the service as
    // given.
    if (request->started != 0) {
        return TARN_E_BUSY;
    }
    return service_call(env, SVC_MAILBOX_REQUEST_SET_PRIORITY, request, priority);
}

TARN_RESULT api_write(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, const void* data,
                      std::uint32_t length, std::uint32_t flags, std::uint32_t* taken)
{
    // This result stands when the pointer check fails, so a refused write is traced as well.
    TARN_RESULT result = TARN_E_INVALID_POINTER;
    // Null data is accepted with length 0, which lets a call carry flags without any bytes. Null
    // data with length 4 is refused, and a null taken is refused whatever the length.
    if ((data != nullptr || length == 0) && taken != nullptr) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, request, data, length, flags, taken);
    }
    return traced(env, kEvtWrite, request, result);
}

TARN_RESULT api_read(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, void* buffer,
                     std::uint32_t length, std::uint32_t* read)
{
    TARN_RESULT result = TARN_E_INVALID_POINTER;
    // Unlike a write, a read needs its buffer even when length is 0. On refusal neither the buffer
    // nor the count is touched.
    if (buffer != nullptr && read != nullptr) {
        result = service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, request, buffer, length, read);
    }
    return traced(env, kEvtRead, request, result);
}

TARN_RESULT api_read_error_data(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, void* buffer,
                                std::uint32_t length, std::uint32_t* read)
{
    TARN_RESULT result = TARN_E_INVALID_POINTER;
    // Same pointer rule as an ordinary read, but with its own service and event code, so a trace
    // tells the two apart.
    if (buffer != nullptr && read != nullptr) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA, request, buffer, length, read);
    }
    return traced(env, kEvtReadError, request, result);
}

TARN_RESULT api_wait(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, std::uint32_t timeout)
{
    // Waiting is possible only on a request that owns its queue; for others the wait service is
    // never called.
    if (request->owns_queue == 0) {
        return TARN_E_INVALID_POINTER;
    }
    return service_call(env, SVC_MAILBOX_REQUEST_WAIT, request, timeout);
}

TARN_RESULT api_get_status(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request,
                           std::uint32_t* flags, std::uint32_t* state)
{
    // The service runs first so that the event can carry the flags and state it delivered. They
    // take the last two event arguments, where the other events put the result and 0. Either
    // pointer may be null as far as this function goes, and is then traced as 0.
    const TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, request, flags, state);
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, kEvtStatus, mailbox_request_slave(request),
                       flags != nullptr ? *flags : 0u, state != nullptr ? *state : 0u);
    return result;
}

TARN_RESULT api_abort(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    // The abort is an argument, so it completes before traced starts; the event follows the abort
    // and carries its result.
    return traced(env, kEvtAbort, request, service_call(env, SVC_MAILBOX_REQUEST_ABORT, request));
}

TARN_RESULT api_destroy(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request)
{
    const TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    // The handle is given up only after a successful destroy, so a failed one leaves it registered
    // and the application can try again. From here the request pointer serves only as the key to
    // unregister and must not be dereferenced.
    if (TARN_SUCCEEDED(result)) {
        (void)service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(request),
                           TARN_HANDLE_KIND_MAILBOX_REQUEST);
    }
    return result;
}

} // namespace

TARN_RESULT mailbox_request_api_entry(TARN_ENV* env)
{
    // The row count comes from the array itself, so a new row needs no second edit.
    return registrar_record_table(env, TARN_MODULE_MAILBOX_REQUEST, kRegistrations,
                                  std::size(kRegistrations));
}

extern "C" {

// The request exports share this pattern: the handle and its expected kind stand where the api_
// function takes its request pointer, and further arguments follow in that function's order.
TARN_API TARN_RESULT TarnMailboxRequestAbort(TARN_HANDLE request)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_ABORT);
}

// After success the handle is no longer registered, so the application must drop it.
TARN_API TARN_RESULT TarnMailboxRequestDestroy(TARN_HANDLE request)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_DESTROY);
}

TARN_API TARN_RESULT TarnMailboxRequestGetStatus(TARN_HANDLE request, uint32_t* flags,
                                                 uint32_t* state)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_GET_STATUS, flags, state);
}

TARN_API TARN_RESULT TarnMailboxRequestRead(TARN_HANDLE request, void* buffer, uint32_t length,
                                            uint32_t* read)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_READ, buffer, length, read);
}

TARN_API TARN_RESULT TarnMailboxRequestReadErrorData(TARN_HANDLE request, void* buffer,
                                                     uint32_t length, uint32_t* read)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_READ_ERROR_DATA, buffer, length, read);
}

TARN_API TARN_RESULT TarnMailboxRequestSetChannel(TARN_HANDLE request, uint8_t channel)
{
    // The braces widen the byte to the 32-bit parameter of api_set_channel. The upper bits are
    // then zero, so values from 64 to 255 are refused there.
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_SET_CHANNEL, uint32_t{channel});
}

TARN_API TARN_RESULT TarnMailboxRequestSetPriority(TARN_HANDLE request, uint8_t priority)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_SET_PRIORITY, uint32_t{priority});
}

TARN_API TARN_RESULT TarnMailboxRequestSetTimeout(TARN_HANDLE request, uint32_t timeout)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_SET_TIMEOUT, timeout);
}

TARN_API TARN_RESULT TarnMailboxRequestWrite(TARN_HANDLE request, const void* data, uint32_t length,
                                             uint32_t last_chunk, uint32_t* taken)
{
    // last_chunk arrives as the flags of api_write and is passed on whole, not reduced to 0 or 1.
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_MAILBOX_REQUEST_API_WRITE, data, length, last_chunk, taken);
}

TARN_API TARN_RESULT TarnMailboxWrite(TARN_HANDLE master, uint32_t channel, const void* data,
                                      uint32_t length, uint32_t* written)
{
    // The handle names the master, while the channel travels as a plain number for the channel
    // service to resolve.
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_CHANNEL_WRITE, channel, data, length, written);
}

// Here channel is an output: the wait covers the master's channels together and reports which one
// completed. The operation's own outcome goes to result, separate from the returned outcome of the
// wait.
TARN_API TARN_RESULT TarnMailboxWait(TARN_HANDLE master, uint32_t* channel, uint32_t timeout,
                                     TARN_RESULT* result)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_CHANNEL_WAIT, channel, timeout, result);
}

TARN_API TARN_RESULT TarnMailboxRead(TARN_HANDLE master, uint32_t channel, void* buffer,
                                     uint32_t length, uint32_t* read)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_CHANNEL_READ, channel, buffer, length, read);
}

TARN_API TARN_RESULT TarnMailboxSetTimeout(TARN_HANDLE master, uint32_t channel, uint32_t timeout)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_CHANNEL_SET_TIMEOUT, channel, timeout);
}

TARN_API TARN_RESULT TarnMailboxDestroy(TARN_HANDLE master, uint32_t channel)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_MAILBOX_CHANNEL_DESTROY, channel);
}

} // extern "C"
