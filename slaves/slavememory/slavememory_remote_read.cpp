// The reader of the remote requests (slavememory_remote.h): nothing but the checked message
// format, so that its fuzz harness builds it alone.
#include "slaves/slavememory/slavememory_remote.h"

#include "runtime/iodev/iodev_message.h"
#include "tarn/tarn_result.h"

// Clears args before reading, so that values missing from the message stay 0 and the data pointer
// null.
TARN_RESULT slavememory_remote_read(const std::uint8_t* request, std::uint32_t capacity,
                                    const std::uint8_t* widths, std::uint32_t count,
                                    TARN_SLAVEMEMORY_REMOTE_ARGS* args)
{
    if (args == nullptr || (count != 0 && widths == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    *args = TARN_SLAVEMEMORY_REMOTE_ARGS{};
    // args has room for four numbers.
    if (count > 4) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    // Surplus values are refused, while a shorter message merely ends the loop early.
    if (TARN_SUCCEEDED(result) && view.count > count) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count && i < view.count; ++i) {
        const std::uint8_t* value = nullptr;
        std::uint32_t size = 0;
        result = iodev_message_value(&view, i, &value, &size);
        if (TARN_FAILED(result)) {
            break;
        }
        const std::uint8_t width = widths[i];
        if (width == 0) {
            // The byte value stands last.
            if (i + 1 != count) {
                result = TARN_E_INVALID_ARGUMENTS;
                break;
            }
            // Points into the request, so it holds only as long as that buffer is unchanged. An
            // empty value gives null and size 0.
            args->data = size != 0 ? value : nullptr;
            args->data_size = size;
            continue;
        }
        if (size != width || (width != 1 && width != 2 && width != 4 && width != 8)) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        // Little-endian: the bytes 34 12 give 0x1234. Each byte is widened to 64 bits first, as
        // shifts go up to 56.
        std::uint64_t number = 0;
        for (std::uint32_t k = 0; k < width; ++k) {
            number |= std::uint64_t{value[k]} << (8 * k);
        }
        args->values[i] = number;
    }
    // Values read before the failing one must not reach the caller.
    if (TARN_FAILED(result)) {
        *args = TARN_SLAVEMEMORY_REMOTE_ARGS{};
    }
    return result;
}
