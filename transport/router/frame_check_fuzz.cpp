// Checks any received bytes as the router checks a frame before delivering it, cut into up to
// three buffers at places the input chooses: each buffer is a copy of its own length, so a read
// beyond it is seen by ASan. A frame the check accepts is one that the datagram reader of the
// wire format walks from the first datagram to the last, each inside the EtherCAT length, the
// last ending exactly there; one it refuses is not.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "transport/commands/fuzz_chain.h"
#include "transport/router/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// The same question answered on one contiguous copy with the wire format's own reader.
bool walks_to_the_end(const std::uint8_t* frame, std::size_t size)
{
    using namespace tarn::base;
    if (!is_ethercat_frame(frame, size)) {
        return false;
    }
    const std::size_t end =
        FRAME_HEADER_SIZE + (load_u16(frame + ETHERNET_HEADER_SIZE) & ECAT_HEADER_LENGTH_MASK);
    if (end > size) {
        return false;
    }
    std::size_t offset = FRAME_HEADER_SIZE;
    DatagramSpan span{};
    while (read_datagram(frame, end, offset, &span)) {
        offset += DATAGRAM_OVERHEAD + span.data_length;
        if (!span.more_follows) {
            return offset == end;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    const std::uint8_t* data = bytes + 2;
    const std::size_t size = length - 2;
    FuzzChain frame(data, size, bytes[0], static_cast<std::size_t>(bytes[0]) + bytes[1]);
    const TarnFrameRefusal refusal = router_check_frame(frame.chain());
    if ((refusal == TarnFrameRefusal::none) != walks_to_the_end(data, size)) {
        std::abort();
    }
    return 0;
}
