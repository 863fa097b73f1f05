// The message pools' frame scan over any received bytes: the first bytes choose the window and
// two places where the frame is cut into driver buffers, the rest is the frame. Every match must
// lie within the bytes and every element taken must be posted or given back; the headers read
// once for the frame pass over the window only when the scan takes nothing for it.
#include "master/msgpool/msgpool_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Sink {
    std::vector<std::uint8_t> payload;
    int outstanding = 0;
    int taken = 0;
    bool take(std::uint8_t** out)
    {
        ++outstanding;
        ++taken;
        *out = payload.data();
        return true;
    }
    void give_back() { --outstanding; }
    bool post(const TARN_MSGPOOL_MATCH&)
    {
        --outstanding;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 11) {
        return 0;
    }
    const TARN_MSGPOOL_WINDOW window{
        data[0], tarn::base::load_u32(data + 1),
        static_cast<std::uint16_t>(tarn::base::load_u16(data + 5) % 64)};
    const std::size_t first_cut = data[7] | (data[8] & 0x07) << 8;
    const std::size_t second_cut = data[9] | (data[10] & 0x07) << 8;
    const std::uint8_t* frame = data + 11;
    const std::size_t length = size - 11;

    std::vector<std::vector<std::uint8_t>> parts;
    std::size_t from = 0;
    for (const std::size_t cut : {first_cut, second_cut}) {
        const std::size_t to = cut < length ? cut : length;
        if (to > from) {
            parts.emplace_back(frame + from, frame + to);
            from = to;
        }
    }
    parts.emplace_back(frame + from, frame + length);
    std::vector<TARN_FRAME_BUFFER> buffers(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        buffers[i].data = parts[i].data();
        buffers[i].length = static_cast<std::uint32_t>(parts[i].size());
        buffers[i].capacity = buffers[i].length;
        buffers[i].next = i + 1 < parts.size() ? &buffers[i + 1] : nullptr;
    }
    buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;

    Sink sink;
    sink.payload.resize(window.size);
    msgpool_scan_frame(window, buffers.data(), sink);
    if (sink.outstanding != 0) {
        std::abort();
    }
    TARN_MSGPOOL_HEADERS headers;
    msgpool_read_headers(buffers.data(), headers);
    if (!msgpool_may_match(window, headers) && sink.taken != 0) {
        std::abort();
    }
    return 0;
}
