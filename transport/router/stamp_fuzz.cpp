// Reads the time of a transmit stamp from any bytes the driver could hand back: a buffer whose data
// area is a copy of its own capacity, with a length and flags the input chooses, so a read beyond
// it is seen by ASan. A stamp is only ever read from a buffer that holds 8 bytes, and then it is
// those bytes.
#include "base/byteorder.h"
#include "pktdrv/pktdrv.h"
#include "transport/router/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 2) {
        return 0;
    }
    std::vector<std::uint8_t> data(bytes + 2, bytes + length);
    TARN_FRAME_BUFFER buffer{};
    buffer.capacity = static_cast<std::uint32_t>(data.size());
    // The length the driver claims, which may say more than the buffer holds.
    buffer.length = (bytes[0] & 0x80) != 0 ? bytes[0] & 0x7Fu : buffer.capacity;
    buffer.flags = TARN_FRAME_FLAG_TX_STAMP | (bytes[1] & 0x3u);
    buffer.data = data.empty() ? nullptr : data.data();
    std::uint64_t stamp = 0x5A5A5A5A5A5A5A5Au;
    const bool read = router_stamp_of(&buffer, &stamp);
    if (read != (buffer.length >= 8 && data.size() >= 8)) {
        std::abort();
    }
    if (read ? stamp != tarn::base::load_u64(data.data()) : stamp != 0x5A5A5A5A5A5A5A5Au) {
        std::abort();
    }
    return 0;
}
