// Reads the frame number of any received bytes, cut into up to three buffers at places the input
// chooses: each buffer is a copy of its own length, so a read beyond it is seen by ASan. A number
// is only ever found where the frame holds the first datagram's index and length, below 256 with
// one table and below 65536 with two.
#include "transport/commands/fuzz_chain.h"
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
    const std::uint8_t* data = bytes + 3;
    const std::size_t size = length - 3;
    FuzzChain frame(data, size, bytes[1], static_cast<std::size_t>(bytes[1]) + bytes[2]);
    std::uint32_t number = 0xFFFFFFFFu;
    if (!router_frame_number(frames, frame.chain(), &number)) {
        return 0;
    }
    if (size < 24 || number > (frames.table_count == 1 ? 0xFFu : 0xFFFFu) ||
        (number & 0xFF) != data[17]) {
        std::abort();
    }
    return 0;
}
