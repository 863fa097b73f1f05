// The SoE channel-create function of tarn/tarn_mailbox.h in the form the mailbox transport needs
// of it: a channel whose protocol part holds the operation's parameters. The channels'
// operations themselves are the protocol modules' (mailbox_channel_set_protocol); the CoE
// request and channel functions are the CoE module's (protocols/coe/coe_api.cpp).
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_internal.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_result.h"

#include <cstring>

namespace {

constexpr std::uint32_t kSoe = 5;
constexpr std::uint8_t kSoeLastType = 5;
constexpr std::uint8_t kSoeRead = 0;
constexpr std::uint8_t kSoeLastDrive = 7;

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

TARN_API TARN_RESULT TarnMailboxSoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint8_t drive_number, uint8_t type,
                                                 uint8_t element_flags, uint16_t idn,
                                                 uint16_t value, uint32_t data_length,
                                                 const void* reserved, uint32_t* channel)
{
    (void)reserved;
    // Only the low three bits of the drive number have a place in the SoE header: drive 9 is
    // refused rather than sent to drive 1.
    if (type > kSoeLastType || (type == kSoeRead && data_length == 0) ||
        drive_number > kSoeLastDrive) {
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
