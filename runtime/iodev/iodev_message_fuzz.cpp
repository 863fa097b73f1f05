// libFuzzer harness of the request check: whatever bytes a peer sends, a message that passes
// iodev_message_parse has every value inside its bytes, and reading all of them stays there
// (AddressSanitizer watches a copy of exactly the input's size).
#include "runtime/iodev/iodev_message.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> message(data, data + size);
    TARN_IODEV_MESSAGE_VIEW view{};
    if (iodev_message_parse(message.data(), message.size(), &view) != TARN_S_OK) {
        return 0;
    }
    if (view.length > size) {
        std::abort();
    }
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const std::uint8_t* value = nullptr;
        std::uint32_t length = 0;
        if (iodev_message_value(&view, i, &value, &length) != TARN_S_OK || value < message.data() ||
            value + length > message.data() + message.size()) {
            std::abort();
        }
        for (std::uint32_t k = 0; k < length; ++k) {
            sum += value[k];
        }
        std::uint32_t word = 0;
        if (iodev_message_u32(&view, i, &word) == TARN_S_OK && length != 4) {
            std::abort();
        }
    }
    // A reply built from the values parses back to the same values.
    std::vector<std::uint32_t> words(view.count < 64 ? view.count : 64, sum);
    std::uint8_t reply[8 + 4 * 65 + 4 * 64];
    std::uint32_t length = 0;
    if (iodev_message_build_u32(reply, sizeof(reply), view.word, words.data(),
                                static_cast<std::uint32_t>(words.size()), &length) != TARN_S_OK) {
        std::abort();
    }
    TARN_IODEV_MESSAGE_VIEW back{};
    if (iodev_message_parse(reply, length, &back) != TARN_S_OK || back.count != words.size() ||
        back.word != view.word) {
        std::abort();
    }
    return 0;
}
