// The CoE module (module 0x2C): its entry for the library's module list.
#pragma once

#include "base/coe_wire.h"
#include "core/env/env.h"
#include "protocols/coe/coe_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>

TARN_RESULT coe_module_entry(TARN_ENV* env, void* module_context);
// Records the remote forms for the IO-device server (coe_remote.cpp).
TARN_RESULT coe_remote_record(TARN_ENV* env);
// A CoE request to the station whose packet after the mailbox header is the given bytes; a request
// that cannot be completed is destroyed again.
TARN_RESULT coe_make_request(TARN_ENV* env, std::uint16_t station, TARN_SYNC_QUEUE* queue,
                             const std::uint8_t* packet, std::uint32_t length,
                             TARN_MAILBOX_REQUEST** out);
// The request made by an export registered as a handle of kind 8 of the master; a request whose
// handle cannot be made is destroyed again (no caller could name or free it) and the
// registration's error returned.
TARN_RESULT coe_register_request(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, TARN_HANDLE* handle);
// The SDO initiate request behind the mailbox header (CoE header, command byte, index, subindex
// and, for a normal download, the Complete Size): an upload, or a download of size bytes (1 or
// more; expedited up to 4, whose data and "size indicated" the engine adds), with or without
// complete access. Its length: 6 bytes for an expedited download, else 10.
std::uint32_t coe_sdo_initiate_packet(std::uint8_t (&packet)[tarn::base::COE_SDO_FRAME_SIZE],
                                      bool upload, bool complete_access, std::uint16_t index,
                                      std::uint8_t subindex, std::uint32_t size);
// The API forms of the request creates: the caller's sync queue by its handle (0x8047 and the
// handle registry's errors), then make(queue) with a null request pointer refused (0x8015); a
// request made is registered as a handle (coe_register_request) when handle is not null, and the
// trace event (station, p2, result) is raised whatever make answered.
TARN_RESULT coe_api_queue(TARN_ENV* env, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue);
TARN_RESULT coe_api_finish(TARN_ENV* env, TARN_RESULT result, TARN_MAILBOX_REQUEST** request,
                           TARN_HANDLE* handle, std::uint32_t event, std::uint16_t station,
                           std::uint32_t p2);
template <typename Make>
TARN_RESULT coe_api_create(TARN_ENV* env, TARN_HANDLE queue_handle, TARN_MAILBOX_REQUEST** request,
                           TARN_HANDLE* handle, std::uint32_t event, std::uint16_t station,
                           std::uint32_t p2, Make make)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    const TARN_RESULT found = coe_api_queue(env, queue_handle, &queue);
    if (TARN_FAILED(found)) {
        return found;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return coe_api_finish(env, make(queue), request, handle, event, station, p2);
}
// "CoECompleteAccessTimeoutMs" of the master whose environment (or executor environment) is env.
std::uint32_t coe_complete_access_timeout(TARN_ENV* env);
