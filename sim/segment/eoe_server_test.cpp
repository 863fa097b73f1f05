// The simulated slaves' EoE server as a master's EoE side meets it: Set IP Parameter with its
// response, a ping and a UDP datagram put together from fragments and answered in fragments of
// whole blocks that fit the send mailbox, ARP for its address, a time request, and hostile
// fragments that drop the frame being put together.
#include "base/eoe_wire.h"
#include "sim/segment/eoe_server.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace tarn::sim::test {
namespace {

using namespace tarn::base;
using Bytes = std::vector<std::uint8_t>;

// Stands in for the slave around the server: it records each packet and error the server hands
// over, and answers state, address and time with constants so the tests can compare exact bytes.
class FakeContext final : public MailboxContext {
public:
    explicit FakeContext(const SlaveDescription& slave) : slave_(slave) {}
    void send(std::uint8_t type, std::span<const std::uint8_t> data, std::uint8_t,
              std::uint8_t) override
    {
        EXPECT_EQ(type, MAILBOX_TYPE_EOE);
        // The 6 bytes are the mailbox header, which shares the send mailbox with the data.
        EXPECT_LE(data.size() + 6, slave_.mailbox.tx_size);
        sent.emplace_back(data.begin(), data.end());
    }
    void send_error(std::uint16_t detail) override { errors.push_back(detail); }
    const SlaveDescription& slave() const override { return slave_; }
    AlState al_state() const override { return AlState::PreOp; }
    std::uint16_t station_address() const override { return 1002; }
    // The value fits in 32 bits, so the 32-bit stamp in the time request test can be compared with
    // it whole.
    std::uint64_t now_ns() const override { return 0x11223344; }
    const std::vector<Fault>& faults() const override { return faults_; }
    std::uint64_t frame() const override { return 1; }

    std::vector<Bytes> sent;
    std::vector<std::uint16_t> errors;

private:
    // Held by reference, so the description must outlive the context.
    const SlaveDescription& slave_;
    std::vector<Fault> faults_;
};

constexpr std::uint32_t kIp = 0xC0A80A0B; // 192.168.10.11
const Bytes kMac = {0x02, 0x00, 0x00, 0x00, 0x03, 0xEA};
const Bytes kHostMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Writes MAC, address and mask whatever `which` says; only the flags tell the server which of them
// to take. The field offsets count from the end of the 4-byte EoE header, hence the 4 added to
// each.
Bytes set_ip_packet(std::uint32_t which, std::uint32_t ip)
{
    Bytes p(EOE_HEADER_SIZE + EOE_SET_IP_BODY_SIZE);
    eoe_set_type_port(p.data(), EOE_TYPE_SET_IP_REQUEST, 0);
    p[1] = EOE_LAST_FRAGMENT;
    store_u32(p.data() + 4, which);
    std::copy(kMac.begin(), kMac.end(), p.begin() + 4 + EOE_IP_MAC_OFFSET);
    for (int b = 0; b < 4; ++b) {
        // Most significant byte first: 0xC0A80A0B goes out as 192, 168, 10, 11.
        p[4 + EOE_IP_ADDRESS_OFFSET + b] = static_cast<std::uint8_t>(ip >> (24 - 8 * b));
        p[4 + EOE_IP_MASK_OFFSET + b] = b < 3 ? 0xFF : 0x00;
    }
    return p;
}

// The fragments a master sends for a frame, max_data bytes each.
std::vector<Bytes> fragments(const Bytes& frame, std::size_t max_data, std::uint8_t number,
                             std::uint8_t flags = 0)
{
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (std::uint8_t n = 0;; ++n) {
        const std::size_t len = std::min(max_data, frame.size() - at);
        // Only a fragment shorter than max_data ends the frame, so a length that is an exact
        // multiple closes with an empty fragment: 64 bytes at 32 each give 32, 32 and 0. A
        // max_data of 0 would never end.
        const bool last = len < max_data;
        Bytes p(EOE_HEADER_SIZE);
        p[1] = last ? static_cast<std::uint8_t>(EOE_LAST_FRAGMENT | flags) : 0;
        // Fragment 0 has no use for an offset, so the field carries the whole frame's size in
        // 32-byte blocks there. Later fragments carry their offset in blocks, which is exact only
        // while max_data is a multiple of 32.
        eoe_set_fragment(
            p.data(), n,
            n == 0 ? static_cast<std::uint8_t>(eoe_blocks(static_cast<std::uint32_t>(frame.size())))
                   : static_cast<std::uint8_t>(at / 32),
            number);
        p.insert(p.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                 frame.begin() + static_cast<std::ptrdiff_t>(at + len));
        out.push_back(p);
        at += len;
        if (last) {
            return out;
        }
    }
}

// The slave's fragments put together, each checked as a receiver checks it.
Bytes assemble(const std::vector<Bytes>& packets, std::size_t max_data)
{
    Bytes frame;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. Callers therefore check the size of the result before they index it.
        EXPECT_EQ(eoe_frame_type(p.data()), EOE_TYPE_FRAGMENT);
        EXPECT_EQ(eoe_fragment_number(p.data()), i);
        EXPECT_EQ((p[1] & EOE_LAST_FRAGMENT) != 0, i + 1 == packets.size());
        if (i > 0) {
            // The offset must equal the data joined so far, so a gap or an overlap between
            // fragments shows here.
            EXPECT_EQ(eoe_offset(p.data()) * 32u, frame.size());
        }
        if (i + 1 < packets.size()) {
            EXPECT_EQ(p.size() - 4, max_data);
        }
        frame.insert(frame.end(), p.begin() + 4, p.end());
    }
    // The size announced by fragment 0 can be checked only once everything is joined. With no
    // packets the result is an empty frame.
    if (!packets.empty()) {
        EXPECT_EQ(eoe_offset(packets[0].data()),
                  eoe_blocks(static_cast<std::uint32_t>(frame.size())));
    }
    return frame;
}

std::uint16_t be16(const Bytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// An Ethernet frame of the host to the slave: IPv4 from 192.168.10.1 with a payload.
Bytes ipv4(std::uint8_t protocol, const Bytes& payload)
{
    Bytes f(kMac);
    f.insert(f.end(), kHostMac.begin(), kHostMac.end());
    f.push_back(0x08);
    f.push_back(0x00);
    // The length covers the IP header and payload but not the 14 Ethernet bytes: a 12-byte UDP
    // datagram gives 32.
    const std::size_t total = 20 + payload.size();
    // The header checksum, bytes 10 and 11, stays zero and the tests still expect answers, so a
    // server that verified it would fail them.
    Bytes ip = {0x45,
                0,
                static_cast<std::uint8_t>(total >> 8),
                static_cast<std::uint8_t>(total),
                0,
                0,
                0x40,
                0,
                64,
                protocol,
                0,
                0,
                192,
                168,
                10,
                1,
                192,
                168,
                10,
                11};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Sums the 16-bit big-endian words with the stored checksum included, which gives 0xFFFF when that
// checksum is right. An odd last byte counts as the high half of a word, and carries are folded
// back in: 0x1FFFE becomes 0xFFFF.
bool checksum_ok(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if ((n & 1) != 0) {
        sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

// The parameter is the size of both mailboxes. Each test gets a new server without an address, so
// the tests call configure() first.
class EoeServerTest : public ::testing::TestWithParam<std::uint16_t> {
protected:
    static SlaveDescription with_mailbox(std::uint16_t size)
    {
        SlaveDescription slave;
        slave.mailbox.rx_size = size;
        slave.mailbox.tx_size = size;
        slave.mailbox.protocols = MBX_EOE;
        return slave;
    }
    void request(const Bytes& packet) { server_.on_request(context_, MailboxHeader{}, packet); }
    void send_frame(const Bytes& frame, std::uint8_t number, std::uint8_t flags = 0)
    {
        for (const Bytes& p : fragments(frame, max_data(), number, flags)) {
            request(p);
        }
    }
    // Takes off 6 bytes of mailbox header and 4 of EoE header, then rounds down to whole blocks:
    // 48 gives 32, 128 gives 96 and 1486 gives 1472. A size below 42 leaves no whole block.
    std::size_t max_data() const { return (GetParam() - 10u) / 32u * 32u; }
    void configure()
    {
        request(set_ip_packet(EOE_IP_HAS_MAC | EOE_IP_HAS_ADDRESS | EOE_IP_HAS_MASK, kIp));
        // A failed ASSERT leaves only configure(); the calling test goes on.
        ASSERT_EQ(context_.sent.size(), 1u);
        EXPECT_EQ(context_.sent[0], (Bytes{0x03, 0x01, 0x00, 0x00}));
        context_.sent.clear();
    }

    // Must stay declared before the context and the server, as members are built in this order and
    // both take it.
    SlaveDescription slave_ = with_mailbox(GetParam());
    FakeContext context_{slave_};
    EoeServer server_{slave_};
};

TEST_P(EoeServerTest, SetIpParameterTakesTheAddressesAndAnswersSuccess)
{
    configure();
    EXPECT_EQ(server_.ip(), kIp);
    EXPECT_EQ(server_.mask(), 0xFFFFFF00u);
    EXPECT_EQ(Bytes(server_.mac().begin(), server_.mac().end()), kMac);
    // A body too short for its addresses is refused with its result.
    request({0x02, 0x01, 0x00, 0x00, 0x02, 0x00});
    // The request had 2 bytes after its header, fewer than the flags word alone needs. It must
    // still be answered, with result 1 in the last two bytes.
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(context_.sent[0], (Bytes{0x03, 0x01, 0x01, 0x00}));
}

TEST_P(EoeServerTest, AnswersAPingOfEverySizeInFragmentsThatFitItsMailbox)
{
    configure();
    // With 42 bytes of headers these make frames of 42, 60 and 1514 bytes. The largest takes 48
    // fragments through the 48-byte mailbox and two through the 1486-byte one.
    for (std::size_t size : {std::size_t{0}, std::size_t{18}, std::size_t{1472}}) {
        SCOPED_TRACE(size);
        context_.sent.clear();
        Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
        for (std::size_t i = 0; i < size; ++i) {
            icmp.push_back(static_cast<std::uint8_t>(i));
        }
        const Bytes ping = ipv4(1, icmp);
        send_frame(ping, 3);
        const Bytes reply = assemble(context_.sent, max_data());
        ASSERT_EQ(reply.size(), ping.size());
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), kHostMac);
        EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), kMac);
        EXPECT_EQ(reply[14 + 20], 0); // echo reply
        EXPECT_TRUE(checksum_ok(reply.data() + 14, 20));
        EXPECT_TRUE(checksum_ok(reply.data() + 34, reply.size() - 34));
        // Byte 38 is past the ICMP type, code and checksum, the part that differs in a reply;
        // identifier, sequence number and data must come back unchanged.
        EXPECT_EQ(Bytes(reply.begin() + 38, reply.end()), Bytes(ping.begin() + 38, ping.end()));
        EXPECT_EQ(Bytes(reply.begin() + 26, reply.begin() + 30), (Bytes{192, 168, 10, 11}));
        EXPECT_EQ(Bytes(reply.begin() + 30, reply.begin() + 34), (Bytes{192, 168, 10, 1}));
    }
}

TEST_P(EoeServerTest, EchoesUdpOnItsEchoPortOnly)
{
    configure();
    // Source port 12345, destination port 7, length 12, and a zero checksum, which in IPv4 means
    // none was computed.
    const Bytes udp = {0x30, 0x39, 0x00, 0x07, 0x00, 0x0C, 0x00, 0x00, 'p', 'i', 'n', 'g'};
    send_frame(ipv4(17, udp), 1);
    const Bytes reply = assemble(context_.sent, max_data());
    ASSERT_EQ(reply.size(), 14u + 20 + 12);
    EXPECT_EQ(be16(reply, 34), 7);
    EXPECT_EQ(be16(reply, 36), 0x3039);
    EXPECT_EQ(Bytes(reply.end() - 4, reply.end()), (Bytes{'p', 'i', 'n', 'g'}));
    context_.sent.clear();
    Bytes other = udp;
    // The low byte of the destination port, now 9: the same datagram must get no answer.
    other[3] = 9;
    send_frame(ipv4(17, other), 2);
    EXPECT_TRUE(context_.sent.empty());
}

TEST_P(EoeServerTest, AnswersArpForItsAddressAlone)
{
    configure();
    const auto arp = [](std::uint8_t last) {
        Bytes f(6, 0xFF);
        f.insert(f.end(), kHostMac.begin(), kHostMac.end());
        Bytes body = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
        f.insert(f.end(), body.begin(), body.end());
        f.insert(f.end(), kHostMac.begin(), kHostMac.end());
        Bytes rest = {192, 168, 10, 1, 0, 0, 0, 0, 0, 0, 192, 168, 10, last};
        f.insert(f.end(), rest.begin(), rest.end());
        // Pads the 42 bytes of Ethernet header and ARP to the shortest Ethernet frame without its
        // check sequence.
        f.resize(60);
        return f;
    };
    send_frame(arp(11), 4);
    const Bytes reply = assemble(context_.sent, max_data());
    // Only the 42 bytes that carry ARP are required, so a reply with or without padding passes.
    ASSERT_GE(reply.size(), 42u);
    EXPECT_EQ(be16(reply, 20), 2);
    EXPECT_EQ(Bytes(reply.begin() + 22, reply.begin() + 28), kMac);
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), (Bytes{192, 168, 10, 11}));
    EXPECT_EQ(Bytes(reply.begin() + 32, reply.begin() + 38), kHostMac);
    context_.sent.clear();
    send_frame(arp(12), 5);
    EXPECT_TRUE(context_.sent.empty());
}

TEST_P(EoeServerTest, AnswersATimeRequestWithItsStamp)
{
    configure();
    // Port 9 gets no echo, so the stamp doesn't depend on a reply. The flag travels on the last
    // fragment only.
    send_frame(ipv4(17, {0, 1, 0, 9, 0, 8, 0, 0}), 6, EOE_TIME_REQUEST);
    ASSERT_FALSE(context_.sent.empty());
    const Bytes& stamp = context_.sent[0];
    ASSERT_EQ(stamp.size(), 8u);
    EXPECT_EQ(eoe_frame_type(stamp.data()), EOE_TYPE_TIMESTAMP);
    EXPECT_NE(stamp[1] & EOE_TIME_APPENDED, 0);
    EXPECT_EQ(eoe_frame_number(stamp.data()), 6);
    EXPECT_EQ(load_u32(stamp.data() + 4), 0x11223344u);
}

TEST_P(EoeServerTest, HostileFragmentsDropTheFrameAndTheNextFrameIsTaken)
{
    configure();
    Bytes icmp = {8, 0, 0, 0, 0, 1, 0, 1};
    icmp.resize(200, 0x5A);
    const Bytes ping = ipv4(1, icmp);
    // Always 32 bytes each, whatever the mailbox: the 234-byte ping makes seven full fragments and
    // one of 10 bytes.
    std::vector<Bytes> packets = fragments(ping, 32, 7);
    ASSERT_GE(packets.size(), 3u);
    struct Spoil {
        const char* name;
        std::vector<Bytes> sequence;
    };
    std::vector<Bytes> out_of_order = {packets[0], packets[2]};
    Bytes past = packets[1];
    // Offset 5 means byte 160, while only 32 bytes have arrived.
    eoe_set_fragment(past.data(), 1, 5, 7); // offset beyond the data so far
    std::vector<Bytes> offset = {packets[0], past};
    Bytes small = packets[0];
    // One block is 32 bytes, which this fragment fills itself, so the next one exceeds the
    // announced size.
    eoe_set_fragment(small.data(), 0, 1, 7); // announces one block
    std::vector<Bytes> size = {small, packets[1]};
    for (const Spoil& s : {Spoil{"out of order", out_of_order}, Spoil{"offset", offset},
                           Spoil{"announced size", size}}) {
        SCOPED_TRACE(s.name);
        const std::uint64_t dropped = server_.dropped();
        context_.sent.clear();
        for (const Bytes& p : s.sequence) {
            request(p);
        }
        for (std::size_t i = 2; i < packets.size(); ++i) {
            request(packets[i]); // the rest of the frame finds nothing to join
        }
        // Exactly one more: the leftover fragments must not be counted as further drops.
        EXPECT_EQ(server_.dropped(), dropped + 1);
        EXPECT_TRUE(context_.sent.empty());
    }
    const std::uint64_t frames = server_.frames();
    // The intact frame reuses frame number 7, so nothing kept from the dropped ones may stand in
    // its way.
    for (const Bytes& p : packets) {
        request(p);
    }
    EXPECT_EQ(server_.frames(), frames + 1);
    EXPECT_EQ(assemble(context_.sent, max_data()).size(), ping.size());
}

// One block, three blocks and 46 blocks per fragment.
INSTANTIATE_TEST_SUITE_P(Mailboxes, EoeServerTest, ::testing::Values(48, 128, 1486));

} // namespace
} // namespace tarn::sim::test
