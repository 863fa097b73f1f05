// libFuzzer harness of the remote request handlers' reader: whatever bytes a peer sends, a request
// that is read has exactly the values asked for, and every byte value lies inside the request
// (AddressSanitizer watches a copy of exactly the input's size). The first input byte chooses how
// many u32 and byte values to read.
#include "process/image/pi_request_remote.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint32_t words = data[0] % 4;
    const std::uint32_t blobs = (data[0] >> 2) % 3;
    const std::vector<std::uint8_t> request(data + 1, data + size);
    const auto capacity = static_cast<std::uint32_t>(request.size());
    TARN_PI_REMOTE_ARGS args{};
    if (pi_request_remote_read(request.data(), capacity, words, blobs, &args) != TARN_S_OK) {
        return 0;
    }
    const std::uint8_t* begin = request.data();
    const std::uint8_t* end = begin + request.size();
    volatile std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < blobs; ++i) {
        const std::uint8_t* blob = args.blobs[i];
        const std::uint32_t n = args.blob_sizes[i];
        if ((blob == nullptr) != (n == 0) ||
            (blob != nullptr && (blob < begin || blob + n > end))) {
            std::abort();
        }
        for (std::uint32_t k = 0; k < n; ++k) {
            sum = sum + blob[k];
        }
    }
    return 0;
}
