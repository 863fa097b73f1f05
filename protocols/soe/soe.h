// The SoE module (module 0x43): its entry for the library's module list and what its files share.
#pragma once

#include "core/env/env.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/soe/soe_services.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <optional>

TARN_RESULT soe_module_entry(TARN_ENV* env, void* module_context);
// The ENI's SoE init commands (soe_initcmd.cpp), a record of their own beside the module's.
inline constexpr std::uint32_t TARN_MODULE_SOE_INITCMDS = 0x10043;
TARN_RESULT soe_initcmd_record(TARN_ENV* env);
// Records the remote forms for the IO-device server (soe_remote.cpp).
TARN_RESULT soe_remote_record(TARN_ENV* env);
// An SoE request to the station whose packet after the mailbox header is the SoE header (byte 0,
// element flags, IDN); a write also carries its declared total length in the Length field of its
// own mailbox header. A request that cannot be completed is destroyed again.
TARN_RESULT soe_make_request(TARN_ENV* env, std::uint16_t station, std::uint8_t byte0,
                             std::uint8_t elements, std::uint16_t idn,
                             std::optional<std::uint16_t> total, TARN_SYNC_QUEUE* queue,
                             TARN_MAILBOX_REQUEST** out);
// The API forms of the request creates: the drive number checked (0x8002 above 7), the caller's
// sync queue by its handle (0x8047 and the handle registry's errors), then make(queue) with a null
// request pointer refused (0x8015); a request made is registered as a handle of kind 8 of the
// master when handle is not null (destroyed again when that fails), and the trace event (station,
// p2, result) is raised whatever make answered.
template <typename Make>
TARN_RESULT soe_api_create(TARN_ENV* env, std::uint8_t drive, TARN_HANDLE queue_handle,
                           TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle, std::uint32_t event,
                           std::uint16_t station, std::uint32_t p2, Make make)
{
    if (drive > 7) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    const TARN_RESULT found = mailbox_request_queue_of(env, queue_handle, &queue);
    if (TARN_FAILED(found)) {
        return found;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return mailbox_request_api_finish(env, make(queue), request, handle, event, station, p2);
}
