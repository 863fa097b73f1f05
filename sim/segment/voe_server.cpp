/*
 * Answers vendor-specific mailbox packets by the command in their vendor type, after recording
 * each one that has a complete header. Replies go through send, which puts the vendor ID and type
 * in front of the data and cuts the data to the slave's send mailbox. The short reply bypasses it,
 * because it must be smaller than a header.
 */
#include "sim/segment/voe_server.h"

#include "base/byteorder.h"

#include <algorithm>

namespace tarn::sim {

namespace {

constexpr std::size_t kHeader = 6;
constexpr std::size_t kMailboxHeader = 6;

} // namespace

VoeServer::VoeServer(const SlaveDescription&) {}

void VoeServer::send(MailboxContext& context, std::uint32_t vendor_id, std::uint16_t vendor_type,
                     std::span<const std::uint8_t> data)
{
    const std::size_t size = context.slave().mailbox.tx_size;
    // The comparison comes first because the sizes are unsigned: a mailbox of 12 bytes or less
    // gives room 0 instead of a huge wrapped number.
    const std::size_t room = size > kMailboxHeader + kHeader ? size - kMailboxHeader - kHeader : 0;
    const std::size_t n = std::min(room, data.size());
    std::vector<std::uint8_t> p(kHeader + n, 0);
    base::store_u32(p.data(), vendor_id);
    base::store_u16(p.data() + 4, vendor_type);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), p.begin() + kHeader);
    context.send(MAILBOX_TYPE_VOE, p);
}

void VoeServer::on_request(MailboxContext& context, const MailboxHeader&,
                           std::span<const std::uint8_t> data)
{
    if (data.size() < kHeader) {
        ++short_packets_;
        return;
    }
    VoePacket packet;
    packet.vendor_id = base::load_u32(data.data());
    packet.vendor_type = base::load_u16(data.data() + 4);
    packet.data.assign(data.begin() + kHeader, data.end());
    received_.push_back(packet);
    // A packet with vendor ID 0 is recorded but gets no answer.
    if (packet.vendor_id == 0) {
        return;
    }
    if (packet.vendor_type == VOE_COMMAND_ECHO) {
        send(context, packet.vendor_id, packet.vendor_type, packet.data);
    } else if (packet.vendor_type == VOE_COMMAND_STORM && packet.data.size() >= 2) {
        const std::uint16_t count = base::load_u16(packet.data.data());
        // With a count of 0xFFFF the index wraps to 0 after the last packet, and the second
        // condition ends the loop that `i <= count` alone would run forever.
        for (std::uint16_t i = 1; i <= count && i != 0; ++i) {
            std::vector<std::uint8_t> body(2, 0);
            base::store_u16(body.data(), i);
            body.insert(body.end(), packet.data.begin() + 2, packet.data.end());
            send(context, packet.vendor_id, VOE_STORM_PACKET, body);
        }
    } else if (packet.vendor_type == VOE_COMMAND_SHORT) {
        const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
        context.send(MAILBOX_TYPE_VOE, bytes);
    }
}

} // namespace tarn::sim
