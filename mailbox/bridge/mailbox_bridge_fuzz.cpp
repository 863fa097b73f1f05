// The bridge's reading of a gateway's packet: any bytes with any claimed length. A packet the
// check lets through must hold its header and exactly its header's Length of data, and the header
// built from it must keep the caller's channel, type and Length; copying an answer of any length
// into a buffer of any size must stay within both.
#include "mailbox/bridge/mailbox_bridge.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    // The first two bytes claim the packet's length, the third is the priority, the fourth the
    // caller's buffer size for the answer; the rest is the packet, held in a block of its own size
    // so that a read past it is caught.
    const std::uint32_t claimed = data[0] | std::uint32_t{data[1]} << 8;
    const std::uint8_t priority = data[2];
    const std::uint32_t buffer_size = data[3] * 8u;
    std::vector<std::uint8_t> packet(data + 4, data + size);
    const std::uint32_t held = static_cast<std::uint32_t>(packet.size());
    const std::uint32_t length = claimed <= held ? claimed : held;
    const TARN_RESULT checked =
        mailbox_bridge_check_packet(packet.empty() ? nullptr : packet.data(), length);
    if (TARN_SUCCEEDED(checked)) {
        if (length < 6 || length > 1486 ||
            (std::uint32_t{packet[0]} | std::uint32_t{packet[1]} << 8) + 6u != length) {
            std::abort();
        }
        std::uint8_t header[6];
        mailbox_bridge_header(packet.data(), priority, header);
        if (header[0] != packet[0] || header[1] != packet[1] ||
            (header[4] & 0x3F) != (packet[4] & 0x3F) || (header[5] & 0x0F) != (packet[5] & 0x0F) ||
            (header[5] & 0x70) != 0x10 || (header[4] >> 6) != (priority & 3)) {
            std::abort();
        }
    }
    // An answer of the packet's bytes.
    std::vector<std::uint8_t> buffer(buffer_size);
    const std::uint32_t copied = mailbox_bridge_copy_answer(
        packet.data(), held, buffer.empty() ? nullptr : buffer.data(), buffer_size);
    if (copied > buffer_size || copied > held) {
        std::abort();
    }
    return 0;
}
