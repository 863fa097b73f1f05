// Mailbox traffic on the wire: the master's one channel is an AF_PACKET adapter on a veth pair
// whose other end tarn-sim serves with a drive, each end in a network namespace of its own.
// tshark captures CoE requests of both sizes that fill the mailbox, one of a protocol the drive
// lacks (its error reply) and the empty reads between them; it must decode every mailbox datagram,
// sent and returned, without a malformed frame or an expert warning, but for the reads of a
// packet's header alone. Skipped where veth or tshark are missing.
#include "lib/tarncore/mailbox_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

namespace {

using mailbox_test::Bytes;
using mailbox_test::Request;
using mailbox_test::SlaveMailbox;

constexpr SlaveMailbox kDrive = {0, 1002, 0x1000, 128, 0x1080, 128};

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="wire">
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="128" In="128" OutStart="0x1000" InStart="0x1080"/>
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="112"/>
  </Slave>
</Segment>
)";

const char kEni[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master><Info><Name>Mailbox</Name></Info></Master>
    <Slave>
      <Info><Name>drive</Name><PhysAddr>1002</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>4096</Start><Length>128</Length></Send>
        <Recv><Start>4224</Start><Length>128</Length><PollTime>10</PollTime></Recv>
        <Protocol>CoE</Protocol><Protocol>SoE</Protocol>
      </Mailbox>
    </Slave>
  </Config>
</EtherCATConfig>
)";

// The lines of tshark's reading of the capture with the filter.
std::size_t decoded(const std::string& capture, const std::string& filter)
{
    std::string output;
    tarn::pktdrv::test::run_command("tshark -n -r " + capture + " -Y '" + filter + "' 2>/dev/null",
                                    &output);
    std::size_t lines = 0;
    std::istringstream text(output);
    for (std::string line; std::getline(text, line);) {
        lines += line.empty() ? 0 : 1;
    }
    return lines;
}

class MailboxOnTheWire : public ::testing::Test, protected mailbox_test::MailboxRig {
protected:
    void TearDown() override
    {
        close();
        wire_.stop();
    }

    TARN_RESULT exchange(std::uint8_t type, const Bytes& data)
    {
        Request request;
        const TARN_RESULT sent = send(request, kDrive.station, type, data);
        return TARN_FAILED(sent) ? sent : finish(request);
    }

    wire_test::WireCapture wire_;
};

TEST_F(MailboxOnTheWire, TsharkDecodesEveryMailboxDatagram)
{
    const std::string skip = wire_.start(folder_, prepare(kSegment));
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    ASSERT_EQ(open(kSegment, "", wire_.master_interface()), TARN_S_OK);
    ASSERT_EQ(load_eni(kEni), TARN_S_OK);
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    announce(kDrive.station, 1, 2);
    // An answer that fills the send mailbox, a request that fills the receive mailbox, and a
    // protocol the drive does not serve.
    EXPECT_EQ(exchange(3, {0x00, 0x20, 0x40, 0x00, 0x20, 0x00, 0, 0, 0, 0}), TARN_S_OK);
    Bytes download = {0x00, 0x20, 0x21, 0x00, 0x20, 0x00, 102, 0, 0, 0};
    download.resize(10 + 102, 0x5A);
    EXPECT_EQ(exchange(3, download), TARN_S_OK);
    EXPECT_EQ(exchange(5, {0x01, 0x00, 0x00, 0x00}), TARN_E_MAILBOX_NOT_SUPPORTED);

    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
    // Each written packet and each read one is a mailbox datagram tshark takes apart: the three
    // requests and the three answers at least, both ways.
    EXPECT_GE(decoded(wire_.capture(), "ecat_mailbox"), 6u);
    EXPECT_GE(decoded(wire_.capture(), "ecat_mailbox.coe"), 4u);
    // The reads of a packet's header alone (6 bytes, before the packet) are the one thing tshark
    // flags: it misses the data that the header's Length announces. Everything else decodes
    // cleanly.
    EXPECT_GE(decoded(wire_.capture(), "ecat_mailbox && ecat.subframe.length == 6"), 2u);
    EXPECT_EQ(
        decoded(wire_.capture(), "(_ws.malformed || _ws.expert) && !(ecat.subframe.length == 6)"),
        0u)
        << "frames with a malformed part or an expert warning";
}

} // namespace
