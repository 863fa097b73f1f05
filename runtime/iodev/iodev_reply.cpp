// Replies of request handlers. See iodev_reply.h.
#include "runtime/iodev/iodev_reply.h"

#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_services.h"

namespace {

// A message of n u32 values takes 12 + 8 n bytes.
constexpr std::uint32_t kU32ReplyBytes = TARN_IODEV_EMPTY_REPLY_SIZE + 8 * TARN_IODEV_REPLY_U32_MAX;

} // namespace

// The stack buffer has 12 + 8 * 8 = 76 bytes. Nine values would take 84, so the builder refuses
// them and nothing is sent.
TARN_RESULT iodev_reply_u32(TARN_ENV* sys, std::uint32_t header, TARN_RESULT result,
                            const std::uint32_t* values, std::uint32_t count)
{
    std::uint8_t reply[kU32ReplyBytes];
    std::uint32_t length = 0;
    const TARN_RESULT built =
        iodev_message_build_u32(reply, sizeof(reply), result, values, count, &length);
    return TARN_FAILED(built) ? built
                              : service_call(sys, SVC_IODEV_SEND_REPLY, header,
                                             static_cast<const void*>(reply), length);
}

TARN_RESULT iodev_reply_room(TARN_ENV* sys, std::uint32_t capacity, std::uint8_t** buffer,
                             std::uint32_t* room)
{
    TARN_IODEV_CONTEXT* iodev = nullptr;
    const TARN_RESULT result = service_call(sys, SVC_IODEV_GET_CONTEXT, &iodev);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A context can exist without buffers, so both are checked before the outputs are written.
    if (iodev == nullptr || iodev->reply == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    // The least of three limits, taken in two steps: with capacity and transaction size both
    // 1,048,576 the room is 8,184, with both 4,096 it is 4,096. The buffer handed out is the same
    // one on each call, so a second reply laid out before the first is sent overwrites it.
    std::uint32_t limit = capacity < iodev->transaction_size ? capacity : iodev->transaction_size;
    *room = limit < TARN_IODEV_REPLY_PAYLOAD_LIMIT ? limit : TARN_IODEV_REPLY_PAYLOAD_LIMIT;
    *buffer = iodev->reply;
    return TARN_S_OK;
}

// The caller has already put the area's bytes in place and checked the room, as no limit is tested
// here. The stores go around the area: 20 bytes of head before it, the count after it. An area of
// 100 bytes gives the offsets 20, 120 and 124, and the length 124.
TARN_RESULT iodev_reply_area(TARN_ENV* sys, std::uint32_t header, std::uint8_t* buffer,
                             TARN_RESULT result, std::uint32_t area, std::uint32_t count)
{
    using tarn::base::store_u32;
    constexpr std::uint32_t at = TARN_IODEV_AREA_AT;
    store_u32(buffer, result);
    store_u32(buffer + 4, 2);
    store_u32(buffer + 8, at);
    store_u32(buffer + 12, at + area);
    store_u32(buffer + 16, at + area + 4);
    store_u32(buffer + at + area, count);
    return service_call(sys, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(buffer),
                        at + area + 4);
}

// At the full room of 8,184 bytes up to 1,021 values fit (12 + 8 * 1,021 = 8,180). The values must
// come from elsewhere than the reply buffer, which the builder overwrites as it goes.
TARN_RESULT iodev_reply_u32_in_place(TARN_ENV* sys, std::uint32_t header, std::uint32_t capacity,
                                     TARN_RESULT result, const std::uint32_t* values,
                                     std::uint32_t count)
{
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    TARN_RESULT got = iodev_reply_room(sys, capacity, &buffer, &room);
    std::uint32_t length = 0;
    if (TARN_SUCCEEDED(got)) {
        got = iodev_message_build_u32(buffer, room, result, values, count, &length);
    }
    return TARN_FAILED(got) ? got
                            : service_call(sys, SVC_IODEV_SEND_REPLY, header,
                                           static_cast<const void*>(buffer), length);
}

TARN_RESULT iodev_object_handle(TARN_ENV* sys, std::uint32_t id, TARN_HANDLE* handle)
{
    void* entry = nullptr;
    const TARN_RESULT result = service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    const auto value = reinterpret_cast<std::uintptr_t>(entry);
    // The table stores pointers, but a handle is a 32-bit value kept in one. Without this test the
    // cast would drop the upper half, and an entry of 0x100000005 would pass for handle 5.
    if (value > 0xFFFFFFFFu) {
        return TARN_E_BAD_OBJECT;
    }
    *handle = static_cast<TARN_HANDLE>(value);
    return TARN_S_OK;
}
