// The reader of the remote request handlers' values (pi_request_remote.h). It reads a peer's bytes
// and uses nothing but the checked message format, so that its fuzz harness builds it alone.
#include "process/image/pi_request_remote.h"
#include "runtime/iodev/iodev_message.h"

TARN_RESULT pi_request_remote_read(const std::uint8_t* request, std::uint32_t capacity,
                                   std::uint32_t words, std::uint32_t blobs,
                                   TARN_PI_REMOTE_ARGS* args)
{
    if (args == nullptr || words > 3 || blobs > 2) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *args = TARN_PI_REMOTE_ARGS{};
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count != words + blobs) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < words; ++i) {
        result = iodev_message_u32(&view, i, &args->words[i]);
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < blobs; ++i) {
        result = iodev_message_value(&view, words + i, &args->blobs[i], &args->blob_sizes[i]);
        if (TARN_SUCCEEDED(result) && args->blob_sizes[i] == 0) {
            args->blobs[i] = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        *args = TARN_PI_REMOTE_ARGS{};
    }
    return result;
}
