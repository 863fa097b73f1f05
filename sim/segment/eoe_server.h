// The EoE mailbox server of a simulated slave, as a standard EoE slave behaves: it puts the
// fragments of the master's frames together (fragment numbers in order, offsets at the data so
// far, the size of fragment 0 kept), answers Set IP Parameter with its result (and Get IP
// Parameter with what it holds; address filters it does not support), answers a time request, and
// behind them runs a small IPv4 endpoint on its own MAC and IP address: ARP requests for its
// address, ICMP echo requests and UDP datagrams to its echo port (7) are answered. Its answers go
// out in fragments of whole 32-byte blocks that fit its send mailbox.
//
// A fragment out of order, an offset other than the data so far or data past the announced size
// drops the frame being put together (counted in dropped()); the next fragment 0 starts anew.
#pragma once

#include "sim/segment/segment.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarn::sim {

class EoeServer final : public MailboxServer {
public:
    explicit EoeServer(const SlaveDescription& slave);

    void on_request(MailboxContext& context, const MailboxHeader& header,
                    std::span<const std::uint8_t> data) override;

    // What the master set (the MAC address starts as 02:00:00:00 and the station address).
    const std::array<std::uint8_t, 6>& mac() const { return mac_; }
    std::uint32_t ip() const { return ip_; } // 0: none yet
    std::uint32_t mask() const { return mask_; }
    std::uint32_t gateway() const { return gateway_; }
    std::uint64_t frames() const { return frames_; }   // frames put together
    std::uint64_t dropped() const { return dropped_; } // frames dropped while put together

    static constexpr std::uint16_t kEchoPort = 7;

private:
    void fragment(MailboxContext& context, std::span<const std::uint8_t> packet);
    void set_ip(MailboxContext& context, std::span<const std::uint8_t> packet);
    void respond(MailboxContext& context, std::uint8_t type, std::uint16_t result,
                 std::span<const std::uint8_t> body = {});
    void frame(MailboxContext& context, std::span<const std::uint8_t> frame);
    void send_frame(MailboxContext& context, const std::vector<std::uint8_t>& frame);

    std::uint16_t tx_size_;
    bool mac_set_ = false;
    std::array<std::uint8_t, 6> mac_{};
    std::uint32_t ip_ = 0;
    std::uint32_t mask_ = 0;
    std::uint32_t gateway_ = 0;
    // The frame being put together.
    bool assembling_ = false;
    std::uint8_t frame_number_ = 0;
    std::uint8_t next_fragment_ = 0;
    std::uint8_t total_blocks_ = 0;
    std::uint8_t port_ = 0;
    std::vector<std::uint8_t> assembled_;
    std::uint8_t send_number_ = 0; // frame number of the slave's next frame
    std::uint64_t frames_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace tarn::sim
