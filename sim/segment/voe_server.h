// The VoE mailbox server of a simulated slave, as a vendor's firmware serves its own packets: it
// keeps every packet the master writes (vendor id, vendor type, data) and answers the vendor
// types of the commands below with packets it sends on its own, as a slave reports events. The
// packets it sends are sized by the slave's send mailbox: what does not fit is cut there.
#pragma once

#include "sim/segment/segment.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarn::sim {

// Vendor types of the server's commands (any vendor id but 0).
enum VoeCommand : std::uint16_t {
    // The packet comes back as it is, as a packet of the slave's own.
    VOE_COMMAND_ECHO = 0xEC00,
    // The data's first two bytes (little-endian) say how many packets the slave sends of its own,
    // each of vendor type 0xEC02, the data its 16-bit number counted from 1 followed by the
    // rest of the command's data.
    VOE_COMMAND_STORM = 0xEC01,
    VOE_STORM_PACKET = 0xEC02,
    // The slave sends a packet of type 15 of five bytes: shorter than a VoE header.
    VOE_COMMAND_SHORT = 0xEC03,
};

struct VoePacket {
    std::uint32_t vendor_id = 0;
    std::uint16_t vendor_type = 0;
    std::vector<std::uint8_t> data;
};

class VoeServer final : public MailboxServer {
public:
    explicit VoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;

    // What the master wrote, in order (tests look into it); packets shorter than the VoE header
    // are not kept.
    const std::vector<VoePacket>& received() const { return received_; }
    // Packets shorter than the VoE header that the master wrote.
    std::uint32_t short_packets() const { return short_packets_; }

private:
    void send(MailboxContext& context, std::uint32_t vendor_id, std::uint16_t vendor_type,
              std::span<const std::uint8_t> data);

    std::vector<VoePacket> received_;
    std::uint32_t short_packets_ = 0;
};

} // namespace tarn::sim
