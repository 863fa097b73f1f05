// libFuzzer harness of the remote handlers' request readers: whatever bytes a peer sends, a name
// that is read is terminated within the longest name and holds no terminator before its end, and
// values that are read are within the bounds asked for (AddressSanitizer watches a copy of exactly
// the input's size). The first input byte chooses how many values to read and their bounds.
#include "process/vars/pivars_remote.h"
#include "process/vars/pivars_services.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::vector<std::uint8_t> request(data + 1, data + size);
    const auto capacity = static_cast<std::uint32_t>(request.size());

    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
    std::memset(name, 0x5A, sizeof(name));
    if (pivars_remote_read_name(request.data(), capacity, name) == TARN_S_OK &&
        std::memchr(name, 0, sizeof(name)) == nullptr) {
        std::abort();
    }

    constexpr std::uint32_t kBounds[4] = {1, 0xFFFF, 0xFF, 0xFFFFFFFFu};
    const std::uint32_t count = choice % 5;
    std::uint32_t values[4] = {};
    if (pivars_remote_read_values(request.data(), capacity, kBounds, count, values) == TARN_S_OK) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (values[i] > kBounds[i]) {
                std::abort();
            }
        }
    }
    return 0;
}
