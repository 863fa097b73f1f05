// EEPROM requests on the wire: the master's one channel is an AF_PACKET adapter on a veth pair
// whose other end tarn-sim serves with two slaves, one whose ESC reads 8 bytes at a time and one
// that reads 4, each end in a network namespace of its own. tshark captures the exchange of
// reads, writes, a checksum update and a list read; it must decode every datagram of the
// EEPROM interface, sent and returned, without a malformed frame or an expert warning, and the
// capture must show the commands the requests wrote. Skipped where veth or tshark are missing.
#include "lib/tarncore/eeprom_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using eeprom_test::Bytes;

// One datagram as tshark decoded it.
struct Decoded {
    unsigned command = 0;
    unsigned adp = 0;
    unsigned ado = 0;
    unsigned length = 0;
    unsigned wkc = 0;
};

unsigned number(const std::string& field)
{
    return field.empty() ? 0u : static_cast<unsigned>(std::stoul(field, nullptr, 0));
}

std::vector<Decoded> decode(const std::string& capture)
{
    std::string output;
    tarn::pktdrv::test::run_command(
        "tshark -n -r " + capture +
            " -Y ecat -T fields -E separator=/t -E occurrence=a -E aggregator=, -e ecat.cmd "
            "-e ecat.adp -e ecat.ado -e ecat.subframe.length -e ecat.cnt 2>/dev/null",
        &output);
    std::vector<Decoded> seen;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::vector<std::string>> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            std::vector<std::string> values;
            std::istringstream each(field);
            for (std::string value; std::getline(each, value, ',');) {
                values.push_back(value);
            }
            fields.push_back(values);
        }
        fields.resize(5);
        for (std::size_t i = 0; i < fields[0].size(); ++i) {
            const auto at = [&](std::size_t f) {
                return i < fields[f].size() ? number(fields[f][i]) : 0u;
            };
            seen.push_back({at(0), at(1), at(2), at(3), at(4)});
        }
    }
    return seen;
}

using EepromOnTheWire = wire_test::OnTheWire<eeprom_test::EepromMaster>;

TEST_F(EepromOnTheWire, TsharkDecodesEveryEepromDatagram)
{
    start(R"(<Slave Name="eight" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001">
               <Esc EepromRead="8" EepromBusyFrames="0"/></Slave>
             <Slave Name="four" Esi="tarn-digital-io.xml" Device="TN-DI2008" Serial="2001">
               <Esc EepromRead="4" EepromBusyFrames="0"/></Slave>)");
    if (IsSkipped()) {
        return;
    }
    ASSERT_FALSE(HasFatalFailure());
    const auto eight = read(0, 0, 20);
    const auto four = read(1, 0, 20);
    ASSERT_EQ(eight.result, TARN_S_OK);
    ASSERT_EQ(four.result, TARN_S_OK);
    ASSERT_EQ(write(1, 8, {0x22, 0x11}), TARN_S_OK);
    TARN_HANDLE checksum = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(handle(), 1, &checksum), TARN_S_OK);
    EXPECT_EQ(run(checksum), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(checksum), TARN_S_OK);
    const std::uint16_t positions[] = {0, 1};
    std::vector<std::uint8_t> words(2 * 16);
    ASSERT_EQ(TarnReadEEPROMByPosIndex(handle(), 2, positions, 0, 16, words.data()), TARN_S_OK);
    EXPECT_EQ(Bytes(words.begin(), words.begin() + 16),
              Bytes(eight.data.begin(), eight.data.begin() + 16));
    EXPECT_EQ(words[16 + 8], 0x22);
    EXPECT_EQ(words[16 + 14], eeprom_test::crc8(words.data() + 16, 14));

    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
    std::vector<Decoded> eeprom;
    for (const Decoded& d : decode(wire_.capture())) {
        if (d.ado >= 0x0500 && d.ado < 0x0510) {
            eeprom.push_back(d);
        }
    }
    // Each datagram twice: as it left (working counter 0) and as it came back, answered by its
    // slave (1; the position's address counted on by every slave on the way).
    ASSERT_FALSE(eeprom.empty());
    std::map<std::tuple<unsigned, unsigned, unsigned>, int> balance;
    for (const Decoded& d : eeprom) {
        ASSERT_LE(d.wkc, 1u);
        balance[{d.command, d.ado, d.length}] += d.wkc == 0 ? 1 : -1;
    }
    for (const auto& [datagram, count] : balance) {
        EXPECT_EQ(count, 0) << "command " << std::get<0>(datagram) << " at 0x" << std::hex
                            << std::get<1>(datagram);
    }
    // The reads' commands at 0x0502 (4 bytes to 8 bytes long) and the polls: at least the parts
    // of the two 20-byte reads.
    std::size_t commands = 0;
    for (const Decoded& d : eeprom) {
        commands += d.wkc == 0 && d.ado == 0x0502 && (d.length == 6 || d.length == 8) ? 1 : 0;
    }
    EXPECT_GE(commands, 3u + 5u);
    EXPECT_EQ(wire_.flagged_frames(), "") << "frames with a malformed part or an expert warning";
}

} // namespace
