// The SoE exports of the application interface (tarn/tarn_soe.h). Each resolves the master's
// handle, takes its lock through the export helpers and calls one SoE service in the master
// environment; 0x8044 while the library is not started. The request-create functions hold the
// sync queue's handle outside the master lock, as every export that takes a queue does
// (tarn/tarn_sync.h), and check their out pointer first.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/soe/soe_services.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_soe.h"

extern "C" {

// Turns C calls for SoE requests and answers into service calls on the master. The three creates
// share one path: mailbox_request_create_on_queue gets the master, queue and out handle and passes
// the lambda an environment, a place for the raw request and one for its handle, which go on to
// the API service. The three extracts need no queue and go straight through handle_call, working
// on bytes the caller supplies. The functions keep no state of their own between calls.
TARN_API TARN_RESULT TarnMailboxSoEReadRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                     uint8_t drive_number, uint8_t element_flags,
                                                     uint16_t idn, TARN_HANDLE queue,
                                                     TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request,
        [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
            // The queue goes on as a handle, since the API form looks it up itself, after the
            // drive check: drive 8 with a bad queue handle gives 0x8002, not 0x8047. Drive number
            // and element flags are both 8 bits wide, so swapping them would still compile.
            return service_call(env, SVC_SOE_API_READ_REQUEST_CREATE, station_address, drive_number,
                                element_flags, idn, queue, made, handle);
        });
}

// Takes the value's length but none of its bytes; total_length ends up in the Length field of the
// request's own mailbox header. The parameter has 16 bits, so the range test that the remote form
// makes on its 32-bit total has no counterpart here.
TARN_API TARN_RESULT TarnMailboxSoEWriteRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint8_t drive_number, uint8_t element_flags,
                                                      uint16_t idn, uint16_t total_length,
                                                      TARN_HANDLE queue, TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request,
        [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
            // IDN and total length are neighbours of the same type, so their order must follow the
            // service's.
            return service_call(env, SVC_SOE_API_WRITE_REQUEST_CREATE, station_address,
                                drive_number, element_flags, idn, total_length, queue, made,
                                handle);
        });
}

TARN_API TARN_RESULT TarnMailboxSoEAbortRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint8_t drive_number, uint8_t element_flags,
                                                      uint16_t idn, TARN_HANDLE queue,
                                                      TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request,
        [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
            return service_call(env, SVC_SOE_API_ABORT_REQUEST_CREATE, station_address,
                                drive_number, element_flags, idn, queue, made, handle);
        });
}

// The master handle serves to reach the service's environment; the answer itself is just data and
// length, with no request handle involved.
TARN_API TARN_RESULT TarnMailboxSoEResponseExtractData(TARN_HANDLE master, const void* data,
                                                       uint32_t length, void* buffer, uint32_t size,
                                                       uint32_t* value_length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_SOE_EXTRACT_DATA,
                       data, length, buffer, size, value_length);
}

TARN_API TARN_RESULT TarnMailboxSoEResponseExtractElementFlags(TARN_HANDLE master, const void* data,
                                                               uint32_t length,
                                                               uint8_t* element_flags)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SOE_EXTRACT_ELEMENT_FLAGS, data, length, element_flags);
}

TARN_API TARN_RESULT TarnMailboxSoEResponseExtractErrorCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint16_t* error_code)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_SOE_EXTRACT_ERROR_CODE, data, length, error_code);
}

} // extern "C"
