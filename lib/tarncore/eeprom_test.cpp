// EEPROM requests through the exports on a master of the whole library connected to a simulated
// segment: the datagrams of a read with 8- and 4-byte ESCs, the checksum update, writes, resends
// of lost datagrams, the PDI's hold of the EEPROM, corrupt SII content, the bounds of every wait,
// the order of requests to one slave and the side-by-side run of requests to others.
#include "lib/tarncore/eeprom_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using eeprom_test::Bytes;
using eeprom_test::Datagram;
using eeprom_test::EepromMaster;
using eeprom_test::is_command;
using eeprom_test::word_address;

constexpr std::uint32_t kVendor = 0x00000E7A;

std::string coupler(const std::string& esc, const std::string& name = "coupler",
                    const std::string& extra = "")
{
    return "<Slave Name=\"" + name +
           "\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" Serial=\"1001\" " + extra + ">" +
           esc + "</Slave>";
}

class Eeprom : public EepromMaster {};

// A 20-byte read moves 8, 8 and 4 bytes on an ESC that reads 8 bytes at a time, five times 4 on
// one that reads 4; each command is written once and polled until the ESC is done, and the data
// are the device's SII: vendor id in words 8-9.
struct ReadCase {
    const char* read; // the ESC's EepromRead
    std::size_t commands;
};

class EepromRead : public EepromMaster, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EepromRead, TakesOneCommandPerEightOrFourBytes)
{
    const ReadCase& c = GetParam();
    const std::uint32_t step = static_cast<std::uint32_t>(std::stoul(c.read));
    start(coupler(std::string("<Esc EepromRead=\"") + c.read + "\" EepromBusyFrames=\"0\"/>"));
    eeprom_datagrams();
    const auto outcome = read(0, 0, 20);
    ASSERT_EQ(outcome.result, TARN_S_OK);
    EXPECT_EQ(tarn::base::load_u32(&outcome.data[16]), kVendor);
    const std::vector<Datagram> sent = eeprom_datagrams();
    std::vector<std::uint32_t> words;
    for (const Datagram& d : sent) {
        if (is_command(d, 1)) {
            words.push_back(word_address(d));
        }
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t offset = 0; offset < 20; offset += step) {
        expected.push_back(offset / 2);
    }
    EXPECT_EQ(words.size(), c.commands);
    EXPECT_EQ(words, expected);
    // One look at the interface, then a command and a poll for each part.
    EXPECT_EQ(sent.size(), 1 + 2 * c.commands);
    for (const Datagram& d : sent) {
        EXPECT_EQ(d.adp, 0) << "by position 0";
    }
}

INSTANTIATE_TEST_SUITE_P(Esc, EepromRead,
                         ::testing::Values(ReadCase{"8", 3}, ReadCase{"4", 5}),
                         [](const ::testing::TestParamInfo<ReadCase>& param_info) {
                             return std::string("Read") + param_info.param.read + "Bytes";
                         });

} // namespace
