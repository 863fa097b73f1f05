// Walks the datagrams of any byte string as a received frame, the way the segment and the answer
// check do: every datagram that the reader accepts must lie wholly inside the frame, and the walk
// must end.
#include "base/ethercat_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    using namespace tarn::base;
    if (!is_ethercat_frame(bytes, length)) {
        return 0;
    }
    DatagramSpan span{};
    std::size_t offset = FRAME_HEADER_SIZE;
    unsigned sum = 0;
    while (read_datagram(bytes, length, offset, &span)) {
        const std::size_t end = span.offset + DATAGRAM_OVERHEAD + span.data_length;
        if (span.offset != offset || end > length || end <= offset) {
            std::abort();
        }
        // Touch the first and last byte that the datagram claims, so that ASan sees a reach
        // beyond the input.
        sum += bytes[span.offset] + bytes[end - 1];
        offset = end;
        if (!span.more_follows) {
            break;
        }
    }
    return static_cast<int>(sum & 0);
}
