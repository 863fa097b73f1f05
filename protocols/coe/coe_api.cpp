// The CoE exports of the application interface that create SDO requests and channels and start
// object transfers (tarn/tarn_mailbox.h, tarn/tarn_coe.h). Each resolves its handle, takes the
// master's lock through the export helpers and calls one CoE service in the master environment
// (a request's handle resolves to the request and its master). A handle that does not resolve
// returns the lookup's error without the lock; 0x8044 while the library is not started.
//
// The request-create functions hold the sync queue's handle outside the master lock, as every
// export that takes a queue does (tarn/tarn_sync.h), and check their out pointer first.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/coe/coe_services.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_result.h"

extern "C" {

TARN_API TARN_RESULT TarnMailboxCoESDOUploadRequestCreate(TARN_HANDLE master,
                                                          uint16_t station_address, uint16_t index,
                                                          uint8_t subindex, TARN_HANDLE queue,
                                                          TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request,
        [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
            return service_call(env, SVC_COE_API_SDO_UPLOAD_REQUEST_CREATE, station_address, index,
                                subindex, queue, made, handle);
        });
}

TARN_API TARN_RESULT TarnMailboxCoESDODownloadRequestCreate(TARN_HANDLE master,
                                                            uint16_t station_address,
                                                            uint16_t index, uint8_t subindex,
                                                            uint32_t size, TARN_HANDLE queue,
                                                            TARN_HANDLE* request)
{
    return mailbox_request_create_on_queue(
        master, queue, request,
        [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* handle) {
            return service_call(env, SVC_COE_API_SDO_DOWNLOAD_REQUEST_CREATE, station_address,
                                index, subindex, size, queue, made, handle);
        });
}

TARN_API TARN_RESULT TarnMailboxCoESDORequestEnableCompleteAccess(TARN_HANDLE request)
{
    return handle_call_record(library_root_env(), request, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                              SVC_COE_SDO_ENABLE_COMPLETE_ACCESS);
}

TARN_API TARN_RESULT TarnMailboxCoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint16_t index, uint8_t subindex, uint8_t flags,
                                                 const void* reserved, uint32_t* channel)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_COE_API_REQUEST_CREATE, station_address, index, subindex, flags,
                       reserved, channel);
}

TARN_API TARN_RESULT TarnAddCoEObject(TARN_HANDLE master, TARN_COE_OBJECT* object)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_COE_ADD_OBJECT,
                       object);
}

} // extern "C"
