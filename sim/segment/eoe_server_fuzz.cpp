// The EoE server driven by any packets of a master: the first byte chooses the mailbox size, the
// next whether the slave has an address yet; every further chunk (a length byte, then that many
// bytes) is one EoE packet. Whatever the packets say of fragments, offsets, sizes and addresses,
// every packet the server sends must fit its send mailbox and carry an EoE header.
#include "base/eoe_wire.h"
#include "sim/segment/eoe_server.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace tarn::sim;

class FuzzContext final : public MailboxContext {
public:
    explicit FuzzContext(const SlaveDescription& slave) : slave_(slave) {}
    void send(std::uint8_t type, std::span<const std::uint8_t> data, std::uint8_t,
              std::uint8_t) override
    {
        if (type != MAILBOX_TYPE_EOE || data.size() < tarn::base::EOE_HEADER_SIZE ||
            data.size() + 6 > slave_.mailbox.tx_size) {
            std::abort();
        }
    }
    void send_error(std::uint16_t) override {}
    const SlaveDescription& slave() const override { return slave_; }
    AlState al_state() const override { return AlState::PreOp; }
    std::uint16_t station_address() const override { return 1001; }
    std::uint64_t now_ns() const override { return 0; }
    const std::vector<Fault>& faults() const override { return faults_; }
    std::uint64_t frame() const override { return 1; }

private:
    const SlaveDescription& slave_;
    std::vector<Fault> faults_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    SlaveDescription slave;
    slave.mailbox.rx_size = static_cast<std::uint16_t>(16 + data[0] * 6);
    slave.mailbox.tx_size = slave.mailbox.rx_size;
    FuzzContext context(slave);
    EoeServer server(slave);
    if ((data[1] & 1) != 0) {
        // Set IP first: the endpoint answers what follows.
        std::vector<std::uint8_t> set_ip(tarn::base::EOE_HEADER_SIZE +
                                         tarn::base::EOE_SET_IP_BODY_SIZE);
        set_ip[0] = tarn::base::EOE_TYPE_SET_IP_REQUEST;
        set_ip[4] = 0x07;
        set_ip[4 + tarn::base::EOE_IP_ADDRESS_OFFSET] = 10;
        set_ip[4 + tarn::base::EOE_IP_ADDRESS_OFFSET + 3] = 5;
        server.on_request(context, MailboxHeader{}, set_ip);
    }
    std::size_t at = 2;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(
            {data[at] * 6u, size - at - 1, std::size_t{slave.mailbox.rx_size} - 6});
        ++at;
        server.on_request(context, MailboxHeader{}, std::span<const std::uint8_t>(data + at, n));
        at += n;
    }
    return 0;
}
