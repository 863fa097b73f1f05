// CoE SDO transfers on the wire: the master's channel is an AF_PACKET adapter on a veth pair whose
// other end tarn-sim serves; tshark captures the exchange and its ecat_mailbox dissector decodes
// every mailbox packet the master wrote: no malformed packet or warning, and each packet's CoE
// fields (service, command, index, subindex, size, segment data) as the engine meant them.
// Skipped where veth or tshark are missing.
#include "lib/tarncore/coe_test_support.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"
#include "protocols/coe/coe_services.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mailbox_test::Bytes;
namespace pk = tarn::pktdrv::test;

constexpr mailbox_test::SlaveMailbox kDrive = {1, 1002, 0x1000, 128, 0x1200, 128};

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="coe">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="128" In="128" OutStart="0x1000" InStart="0x1200"/>
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="300"/>
    <Object Index="0x2001" Type="UDINT"/>
    <Object Index="0x2002" Type="OCTET_STRING" Bytes="40" Entries="2"/>
  </Slave>
  <Faults><SdoAbort Slave="drive" Index="0x2000" Code="0x06010002" Segment="2" Direction="Download"/></Faults>
</Segment>
)";

const std::string kEni = mailbox_test::coupler_and_drive_eni(
    "CoE", kDrive, "<PollTime>1</PollTime>", "<Protocol>CoE</Protocol>");

std::vector<std::vector<std::string>> fields_of(const std::string& capture,
                                                const std::string& filter,
                                                const std::vector<std::string>& fields)
{
    std::string command = "tshark -n -r " + capture + " -Y '" + filter +
                          "' -T fields -E separator=/t -E occurrence=f";
    for (const std::string& field : fields) {
        command += " -e " + field;
    }
    std::string output;
    pk::run_command(command + " 2>/dev/null", &output);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            row.push_back(field);
        }
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

class CoeOnTheWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        veth_ = pk::VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        if (pk::run_command("command -v tshark") != 0) {
            GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
        }
        ASSERT_EQ(pk::run_command("ip -n " + veth_->master_namespace() + " link set lo up"), 0);
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
        // The master's threads are made in its namespace; it starts on the in-process segment of
        // the same description and moves to the interface.
        ASSERT_EQ(rig_.open(kSegment, ""), TARN_S_OK);
        capture_ = (rig_.folder_ / "wire.pcapng").string();
        std::vector<std::string> argv = veth_->in_namespace(veth_->master_namespace());
        argv.insert(argv.end(), {"tshark", "-n", "-i", veth_->master_interface(), "-f",
                                 "ether proto 0x88a4", "-w", capture_});
        std::string error;
        ASSERT_TRUE(tshark_.start(argv, error)) << error;
        ASSERT_TRUE(tshark_.wait_for_output("Capture started", pk::kPatience)) << tshark_.output();
        argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(), {TARN_SIM_PATH, veth_->sim_interface(),
                                 (rig_.folder_ / "segment.xml").string()});
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", pk::kPatience)) << sim_.output();
        ASSERT_EQ(TarnDisconnectMaster(rig_.master_.handle()), TARN_S_OK);
        ASSERT_EQ(rig_.attach(veth_->master_interface()), TARN_S_OK);
        coe_test::serve_coe_by_module(rig_);
        ASSERT_EQ(rig_.load_eni(kEni), TARN_S_OK);
        ASSERT_EQ(rig_.bring_to(kDrive, 2), TARN_S_OK);
        rig_.announce(kDrive.station, 1, 2);
    }
    void TearDown() override
    {
        rig_.close();
        if (tshark_.running()) {
            tshark_.stop(SIGKILL);
        }
        if (veth_) {
            veth_->leave();
        }
        if (sim_.running()) {
            sim_.stop(SIGKILL);
        }
        veth_.reset();
    }

    mailbox_test::MailboxRig rig_;
    std::unique_ptr<pk::VethPair> veth_;
    pk::ChildProcess sim_;
    pk::ChildProcess tshark_;
    std::string capture_;
};

TEST_F(CoeOnTheWire, EveryMailboxPacketDecodesAsTheEngineBuiltIt)
{
    const Bytes string300 = coe_test::pattern(300, 5);
    const Bytes udint = {1, 2, 3, 4};
    const Bytes array = coe_test::pattern(80, 9);
    Bytes answer;
    const auto run = [&](bool upload, std::uint16_t index, std::uint8_t subindex, const Bytes& data,
                         bool ca) {
        return coe_test::run_transfer(rig_, kDrive.station,
                                      coe_test::sdo_request(upload, index, subindex, data, ca),
                                      &answer);
    };
    ASSERT_EQ(run(false, 0x2001, 0, udint, false), TARN_S_OK); // expedited download
    ASSERT_EQ(run(true, 0x2001, 0, {}, false), TARN_S_OK);     // expedited upload
    EXPECT_EQ(answer, udint);
    ASSERT_EQ(run(false, 0x2002, 1, array, true), TARN_S_OK); // complete access, segmented
    ASSERT_EQ(run(true, 0x2002, 1, {}, true), TARN_S_OK);
    EXPECT_EQ(answer, array);
    EXPECT_EQ(run(false, 0x2000, 0, string300, false), TARN_E_MBX_ERROR_DATA); // aborted
    EXPECT_EQ(tarn::base::load_u32(answer.data()), 0x06010002u);
    ASSERT_EQ(run(true, 0x2000, 0, {}, false), TARN_S_OK); // normal, then segments
    EXPECT_EQ(answer.size(), 300u);
    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tshark_.stop(SIGINT), 0) << tshark_.output();

    // No CoE packet, of the master's or the slave's, is malformed or warned about. (The
    // transport's reads of a header alone, before the whole packet, are told apart by tshark as
    // mailbox reads shorter than their Length: they carry no CoE.)
    EXPECT_TRUE(fields_of(capture_,
                          "ecat_mailbox.coe && (_ws.malformed || _ws.expert.severity >= warning)",
                          {"frame.number"})
                    .empty());
    // The master's packets as tshark decodes them, each once (the capture sees a frame leave and
    // come back): Length, command specifier, the initiate's command byte or the download
    // segment's, index, subindex, Complete Size, complete access, the upload segment's command.
    std::vector<std::string> sent;
    for (const auto& row : fields_of(
             capture_, "ecat_mailbox.coe.type == 2 && ecat.cmd == 5",
             {"frame.number", "ecat_mailbox.length", "ecat_mailbox.coe.sdoreq",
              "ecat_mailbox.coe.sdoccsid", "ecat_mailbox.coe.sdoccsds", "ecat_mailbox.coe.sdoidx",
              "ecat_mailbox.coe.sdosub", "ecat_mailbox.coe.sdolength",
              "ecat_mailbox.coe.sdoccsid.complete", "ecat_mailbox.coe.sdoccsus"})) {
        std::string line;
        for (std::size_t i = 1; i < row.size(); ++i) {
            line += row[i] + " ";
        }
        if (sent.empty() || sent.back() != line) {
            sent.push_back(line);
        }
    }
    const std::vector<std::string> expected = {
        // 4 bytes expedited: 0x23.
        "10 1 0x23  0x2001 0x00  0  ",
        "10 2   0x2001 0x00  0  ",
        // 80 bytes with complete access from subindex 1, all in the initiate: 0x31.
        "90 1 0x31  0x2002 0x01 0x00000050 1  ",
        "10 2   0x2002 0x01  1  ",
        // 300 bytes: 112 in the initiate, a segment of 119 (toggle 0), the last of 69 (toggle 1),
        // which the slave aborts.
        "122 1 0x21  0x2000 0x00 0x0000012c 0  ",
        "122 0  0x00      ",
        "72 0  0x11      ",
        // The upload: initiate, then two segment requests (toggle 0, 1).
        "10 2   0x2000 0x00  0  ",
        "10 3       0x60 ",
        "10 3       0x70 ",
    };
    EXPECT_EQ(sent, expected);
}

} // namespace
