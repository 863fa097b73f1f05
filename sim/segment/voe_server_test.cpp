// The VoE server as a master meets it: packets kept as written, echoes and storms of packets of
// the slave's own, cut to the send mailbox, and packets shorter than the VoE header.
#include "base/byteorder.h"
#include "sim/segment/mailbox_server_test_support.h"
#include "sim/segment/voe_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <span>
#include <vector>

namespace tarn::sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds hand-built packets straight into the server's on_request and compares what it keeps and
// what it sends. The fixture gives the server an empty mailbox header each time, so vendor id,
// type and data come from the packet built here, and the answers collect in a recording context.
// Expected answers are built with the same helper as the requests, which lets a test compare whole
// packets instead of single fields.
Bytes voe(std::uint32_t vendor, std::uint16_t type, const Bytes& data)
{
    Bytes b(6 + data.size());
    base::store_u32(b.data(), vendor);
    base::store_u16(b.data() + 4, type);
    std::copy(data.begin(), data.end(), b.begin() + 6);
    return b;
}

// Since 13 is odd, any 256 bytes in a row are all different, so a lost or shifted byte shows in a
// comparison. The bytes run 5, 18, 31 and wrap at 256: index 20 gives 265, stored as 9.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return b;
}

class VoeServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A mailbox of 1486 bytes leaves 1474 for VoE data, after 6 bytes of mailbox header and 6
        // of VoE header; the tests use that number as the largest packet.
        slave_.mailbox = {0x1000, 1486, 0x2000, 1486, 0, 0, 0, 0, MBX_VOE};
        server_ = std::make_unique<VoeServer>(slave_);
    }
    void take(const Bytes& packet) { server_->on_request(context_, MailboxHeader{}, packet); }

    // Declared before context_, which is constructed from it.
    SlaveDescription slave_;
    RecordingContext context_{slave_, MAILBOX_TYPE_VOE};
    std::unique_ptr<VoeServer> server_;
};

TEST_F(VoeServerTest, KeepsWhatTheMasterWroteAndSendsNothingForOtherTypes)
{
    take(voe(0x00ABCDEF, 0x1234, pattern(1474)));
    take(voe(0x00ABCDEF, 0x0001, {}));
    ASSERT_EQ(server_->received().size(), 2u);
    EXPECT_EQ(server_->received()[0].vendor_id, 0x00ABCDEFu);
    EXPECT_EQ(server_->received()[0].vendor_type, 0x1234u);
    EXPECT_EQ(server_->received()[0].data, pattern(1474));
    EXPECT_TRUE(server_->received()[1].data.empty());
    EXPECT_TRUE(context_.sent.empty());
    EXPECT_TRUE(context_.errors.empty());
}

TEST_F(VoeServerTest, EchoesComeBackWholeUpToTheSendMailbox)
{
    take(voe(7, VOE_COMMAND_ECHO, pattern(1474)));
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(context_.sent[0], voe(7, VOE_COMMAND_ECHO, pattern(1474)));

    slave_.mailbox.tx_size = 128;
    // With 128 bytes of mailbox the echo keeps 128 - 12 = 116 of the 300 data bytes.
    take(voe(7, VOE_COMMAND_ECHO, pattern(300)));
    ASSERT_EQ(context_.sent.size(), 2u);
    EXPECT_EQ(context_.sent[1], voe(7, VOE_COMMAND_ECHO, pattern(128 - 12)));
}

TEST_F(VoeServerTest, AStormSendsTheCountOfNumberedPackets)
{
    Bytes command(2);
    // 300 needs both count bytes (0x2C, 0x01); a server that read just the first would send 44
    // packets.
    base::store_u16(command.data(), 300);
    command.push_back(0xAA);
    take(voe(9, VOE_COMMAND_STORM, command));
    ASSERT_EQ(context_.sent.size(), 300u);
    for (std::uint16_t i = 0; i < 300; ++i) {
        const Bytes& p = context_.sent[i];
        // Six header bytes, two for the number and the one byte left of the command's data.
        ASSERT_EQ(p.size(), 9u);
        EXPECT_EQ(base::load_u32(p.data()), 9u);
        EXPECT_EQ(base::load_u16(p.data() + 4), VOE_STORM_PACKET);
        EXPECT_EQ(base::load_u16(p.data() + 6), i + 1);
        EXPECT_EQ(p[8], 0xAA);
    }
}

TEST_F(VoeServerTest, ShortPacketsAndVendorZeroAreKeptQuiet)
{
    // One byte less than a VoE header, so it is counted but not kept.
    take(Bytes{1, 2, 3, 4, 5});
    take(voe(0, VOE_COMMAND_ECHO, pattern(4)));
    EXPECT_EQ(server_->short_packets(), 1u);
    ASSERT_EQ(server_->received().size(), 1u);
    EXPECT_TRUE(context_.sent.empty());
    // On command, the slave sends a packet shorter than a header itself.
    take(voe(3, VOE_COMMAND_SHORT, {}));
    ASSERT_EQ(context_.sent.size(), 1u);
    EXPECT_EQ(context_.sent[0], (Bytes{1, 2, 3, 4, 5}));
}

} // namespace
} // namespace tarn::sim::test
