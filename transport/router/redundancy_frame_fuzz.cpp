// Reads any received bytes as the redundancy extension does: another master's IRQ word of the
// first datagram, cut into up to three buffers at places the input chooses (each buffer a copy
// of its own length, so that a read beyond it is seen by ASan), compared with the same word read
// from one contiguous copy; and the filter's outcome of a role note with the frame's first byte.
#include "base/byteorder.h"
#include "pktdrv/pktdrv.h"
#include "transport/commands/fuzz_chain.h"
#include "transport/router/router_redundancy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 4) {
        return 0;
    }
    const std::uint16_t mask = tarn::base::load_u16(bytes + 2);
    const std::uint8_t* data = bytes + 4;
    const std::size_t size = length - 4;
    FuzzChain frame(data, size, bytes[0], static_cast<std::size_t>(bytes[0]) + bytes[1]);
    const std::uint16_t request = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8) & mask;
    const bool alien = tarn::router::is_alien_frame(frame.chain(), mask, request);
    const bool expected =
        size >= 26 && (tarn::base::load_u16(data + 24) & mask) != request;
    if (alien != expected) {
        std::abort();
    }
    const tarn::router::FilterOutcome outcome = tarn::router::filter_outcome(
        TARN_FRAME_FLAG_ROLE_NOTE, size > 0 ? data[0] : 0xFF, (bytes[0] & 1) != 0);
    if (outcome.result != TARN_S_OK) {
        std::abort();
    }
    return 0;
}
