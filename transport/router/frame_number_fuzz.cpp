// Reads the frame number of any received bytes, cut into up to three buffers at places the input
// chooses: each buffer is a copy of its own length, so a read beyond it is seen by ASan. A number
// is only ever found inside the frame, below 256 with one table and below 65536 with two.
#include "pktdrv/pktdrv.h"
#include "transport/router/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 3) {
        return 0;
    }
    TARN_ROUTER_FRAMES frames{};
    frames.table_count = (bytes[0] & 1) != 0 ? 2 : 1;
    const std::size_t cuts[2] = {bytes[1], static_cast<std::size_t>(bytes[1]) + bytes[2]};
    const std::uint8_t* data = bytes + 3;
    const std::size_t size = length - 3;
    std::vector<std::vector<std::uint8_t>> parts;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        const std::size_t to = cut < size ? cut : size;
        if (to > from) {
            parts.emplace_back(data + from, data + to);
            from = to;
        }
    }
    parts.emplace_back(data + from, data + size);
    std::vector<TARN_FRAME_BUFFER> buffers(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        buffers[i].data = parts[i].data();
        buffers[i].length = static_cast<std::uint32_t>(parts[i].size());
        buffers[i].capacity = buffers[i].length;
        buffers[i].next = i + 1 < parts.size() ? &buffers[i + 1] : nullptr;
    }
    buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;
    std::uint32_t number = 0xFFFFFFFFu;
    if (!router_frame_number(frames, buffers.data(), &number)) {
        return 0;
    }
    if (size < 26 || number > (frames.table_count == 1 ? 0xFFu : 0xFFFFu) ||
        (number & 0xFF) != data[17]) {
        std::abort();
    }
    return 0;
}
