// The data logger's slot writer on whatever frames the wire brings: the input's first two bytes
// choose the ring's size beyond the smallest a start takes, the third how many buffers the frame
// is split into; the rest is the frame. Nothing may be written past the ring.
#include "diagnostics/datalogger/datalogger.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_datalogger.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::uint32_t ring_size =
        TARN_DATALOGGER_MIN_BUFFER + (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) % 8192;
    const std::size_t pieces = 1 + data[2] % 8;
    std::vector<std::uint8_t> frame(data + 3, data + size);
    std::vector<std::uint8_t> ring(ring_size + 16, 0xEE);
    TARN_DATALOGGER_RECORD record{0, ring.data(), ring_size, 0, 0};
    std::vector<TARN_FRAME_BUFFER> buffers(pieces);
    std::size_t at = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t len = p + 1 == pieces ? frame.size() - at : frame.size() / pieces;
        buffers[p] = TARN_FRAME_BUFFER{static_cast<std::uint32_t>(len),
                                       static_cast<std::uint32_t>(len),
                                       0,
                                       p + 1 < pieces ? &buffers[p + 1] : nullptr,
                                       nullptr,
                                       nullptr,
                                       frame.data() + at};
        at += len;
    }
    for (int i = 0; i < 5; ++i) {
        datalogger_write_slot(&record, &buffers[0], static_cast<std::uint8_t>(i & 1), 0, 1);
    }
    for (std::size_t i = ring_size; i < ring.size(); ++i) {
        if (ring[i] != 0xEE) {
            std::abort();
        }
    }
    return 0;
}
