// The protocols' create functions of tarn/tarn_mailbox.h in the form the mailbox transport needs
// of them: an SDO upload request made on the application's sync queue and registered as a
// request handle, and CoE and SoE channels whose protocol part holds the operation's parameters.
// The channels' operations themselves are the protocol modules' (mailbox_channel_set_protocol).
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_result.h"

#include <cstring>

namespace {

constexpr std::uint32_t kCoe = 3;
constexpr std::uint32_t kSoe = 5;
// The mailbox header and the CoE SDO initiate upload: CoE header (service 2, SDO request),
// command 0x40, index, subindex and four bytes of no data.
constexpr std::uint32_t kSdoUploadLength = 16;
constexpr std::uint8_t kSoeLastType = 5;
constexpr std::uint8_t kSoeRead = 0;

TARN_RESULT sdo_upload_create(TARN_ENV* env, std::uint16_t station, std::uint16_t index,
                              std::uint8_t subindex, TARN_SYNC_QUEUE* queue, TARN_HANDLE* out)
{
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station, kCoe, queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint8_t sdo[10] = {0x00,
                                  0x20,
                                  0x40,
                                  static_cast<std::uint8_t>(index),
                                  static_cast<std::uint8_t>(index >> 8),
                                  subindex,
                                  0,
                                  0,
                                  0,
                                  0};
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, kSdoUploadLength);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 48u,
                              static_cast<std::uint32_t>(sizeof(sdo) * 8),
                              static_cast<const void*>(sdo));
    }
    TARN_HANDLE handle = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(request),
                         TARN_HANDLE_KIND_MAILBOX_REQUEST, static_cast<void*>(env), 0u, &handle);
    }
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
        return result;
    }
    *out = handle;
    return TARN_S_OK;
}

template <typename Fill>
TARN_RESULT channel_create(TARN_ENV* env, std::uint16_t station, std::uint32_t type,
                           std::uint32_t* out, Fill fill)
{
    TARN_MAILBOX_CHANNEL* channel = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_MAILBOX_CHANNEL_CREATE, station, type, &channel);
    if (TARN_FAILED(result)) {
        return result;
    }
    fill(channel);
    *out = channel->id;
    return TARN_S_OK;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnMailboxCoESDOUploadRequestCreate(TARN_HANDLE master,
                                                          uint16_t station_address, uint16_t index,
                                                          uint8_t subindex, TARN_HANDLE queue,
                                                          TARN_HANDLE* request)
{
    TARN_ENV* root = library_root_env();
    if (root == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The queue stays pinned while the request is made on it.
    const TarnHandlePinGuard pinned(root, queue, TARN_HANDLE_KIND_SYNC_QUEUE);
    if (TARN_FAILED(pinned.result())) {
        return pinned.result();
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* sync_queue = static_cast<TARN_SYNC_QUEUE*>(pinned.record());
    return handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        return sdo_upload_create(env, station_address, index, subindex, sync_queue, request);
    });
}

TARN_API TARN_RESULT TarnMailboxCoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint16_t index, uint8_t subindex, uint8_t flags,
                                                 const void* reserved, uint32_t* channel)
{
    if (reserved != nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (channel == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return handle_call_pinned(
        library_root_env(), master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
            return channel_create(env, station_address, kCoe, channel,
                                  [&](TARN_MAILBOX_CHANNEL* made) {
                                      TARN_MAILBOX_COE_CHANNEL_PART part{};
                                      part.slave_index = made->slave_index;
                                      part.index = index;
                                      part.subindex = subindex;
                                      part.flags = flags;
                                      part.timeout_ms = made->timeout_ms;
                                      std::memcpy(made->protocol_part, &part, sizeof(part));
                                  });
        });
}

TARN_API TARN_RESULT TarnMailboxSoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint8_t drive_number, uint8_t type,
                                                 uint8_t element_flags, uint16_t idn,
                                                 uint16_t value, uint32_t data_length,
                                                 const void* reserved, uint32_t* channel)
{
    (void)reserved;
    if (type > kSoeLastType || (type == kSoeRead && data_length == 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (channel == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return handle_call_pinned(
        library_root_env(), master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
            return channel_create(env, station_address, kSoe, channel,
                                  [&](TARN_MAILBOX_CHANNEL* made) {
                                      TARN_MAILBOX_SOE_CHANNEL_PART part{};
                                      part.drive_number = drive_number;
                                      part.type = type;
                                      part.element_flags = element_flags;
                                      part.idn = idn;
                                      part.value = value;
                                      part.data_length = data_length;
                                      part.timeout_ms = made->timeout_ms;
                                      std::memcpy(made->protocol_part, &part, sizeof(part));
                                  });
        });
}

} // extern "C"
