// The VoE exports of the application interface (tarn/tarn_voe.h). Each resolves the master's
// handle and calls one VoE service in the master environment under the master lock; 0x8044
// while the library is not started, the lookup's error for a handle that does not resolve.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/voe/voe_services.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_voe.h"

extern "C" {

TARN_API TARN_RESULT TarnMailboxVoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint32_t vendor_id, uint16_t vendor_type,
                                                 TARN_HANDLE queue, TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_VOE_REQUEST_CREATE, station_address, vendor_id,
                                vendor_type, queue, made, out);
        });
}

TARN_API TARN_RESULT TarnMasterVoEAddWriteData(TARN_HANDLE master, uint16_t station_address,
                                               uint32_t vendor_id, uint16_t vendor_type,
                                               uint32_t user_value, uint16_t length,
                                               const void* data, uint32_t timeout_ms)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_VOE_ADD_WRITE_DATA,
                       station_address, vendor_id, vendor_type, user_value, length, data,
                       timeout_ms);
}

TARN_API TARN_RESULT TarnMasterVoESetCallBackHandler(TARN_HANDLE master, uint16_t station_address,
                                                     TARN_VOE_CALLBACK_HANDLER callback)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_VOE_SET_CALLBACK_HANDLER, station_address, callback);
}

} // extern "C"
