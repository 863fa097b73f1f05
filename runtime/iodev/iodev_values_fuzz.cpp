// libFuzzer harness of the reader of request values by their widths, which the request handlers
// of the slave access modules read their peers' requests with: whatever bytes a peer sends, a
// request that is read has its numbers within their widths and its byte value inside the request
// (AddressSanitizer watches a copy of exactly the input's size). The first input byte chooses one
// of the request layouts the handlers read.
#include "runtime/iodev/iodev_message.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

struct Layout {
    std::uint8_t widths[4];
    std::uint32_t count;
};

// The layouts of the handlers: create a read, create a write, execute or get data, set the
// time-out, set the requirements, one id or one address, and those without values.
constexpr Layout kLayouts[] = {
    {{2, 4, 4, 0}, 3}, {{2, 4, 4, 0}, 4}, {{4, 4, 0, 0}, 2}, {{4, 8, 0, 0}, 2},
    {{4, 1, 1, 0}, 3}, {{4, 0, 0, 0}, 1}, {{2, 0, 0, 0}, 1}, {{0, 0, 0, 0}, 0},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const Layout& layout = kLayouts[data[0] % std::size(kLayouts)];
    const std::vector<std::uint8_t> request(data + 1, data + size);
    TARN_IODEV_VALUES args{};
    if (iodev_message_read_values(request.data(), request.size(), layout.widths, layout.count,
                                  &args) != TARN_S_OK) {
        return 0;
    }
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        const std::uint8_t width = layout.widths[i];
        if (width != 0 && width < 8 && args.numbers[i] >> (8 * width) != 0) {
            std::abort();
        }
    }
    const std::uint8_t* begin = request.data();
    const std::uint8_t* end = begin + request.size();
    if ((args.data == nullptr) != (args.data_size == 0) ||
        (args.data != nullptr && (args.data < begin || args.data + args.data_size > end))) {
        std::abort();
    }
    volatile std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < args.data_size; ++k) {
        sum = sum + args.data[k];
    }
    return 0;
}
