// Readers of the remote handlers' request values (pivars_remote.h). They read a peer's bytes and
// use nothing but the checked message format, so that their fuzz harness builds them alone.
#include "process/vars/pivars_remote.h"
#include "process/vars/pivars_services.h"
#include "runtime/iodev/iodev_message.h"

#include <cstring>

// Succeeds only when the message parses, holds exactly count values and each passes its inclusive
// bound. A failure part way leaves the earlier entries of values written, so use them only on
// success.
TARN_RESULT pivars_remote_read_values(const std::uint8_t* request, std::uint32_t capacity,
                                      const std::uint32_t* bounds, std::uint32_t count,
                                      std::uint32_t* values)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count != count) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    // Ends at the first value that cannot be read or exceeds its bound.
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        result = iodev_message_u32(&view, i, &values[i]);
        if (TARN_SUCCEEDED(result) && values[i] > bounds[i]) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
    }
    return result;
}

// On failure name stays untouched; an empty value succeeds as an empty string.
TARN_RESULT pivars_remote_read_name(const std::uint8_t* request, std::uint32_t capacity, char* name)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count != 1) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        result = iodev_message_value(&view, 0, &bytes, &size);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // Drops one terminator only: after "In.A" with two, the one left counts as inside and is
    // refused.
    if (size > 0 && bytes[size - 1] == 0) {
        --size;
    }
    // Tested before the copy, so the text and its terminator need at most 256 bytes.
    if (size > TARN_PI_VARIABLE_NAME_MAX) {
        return TARN_E_BUFFER_LIMIT;
    }
    if (size > 0 && std::memchr(bytes, 0, size) != nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // memcpy needs a valid pointer even for zero bytes, hence the guard.
    if (size > 0) {
        std::memcpy(name, bytes, size);
    }
    name[size] = '\0';
    return TARN_S_OK;
}
