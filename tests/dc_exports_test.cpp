// Distributed clocks through the C API, on the simulated example segment "basic" (its drive is the
// one DC slave, station 1005): what an ENI must say for a configuration with DC slaves to load,
// and a configuration that loads takes the drive to OP with SYNC0 running at a start time in the
// drive's future, its system time that of the reference clock.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDrive = 1005;

// The example ENI with one change: `from` (which must stand in it once) replaced by `to`.
std::string example_eni(const std::string& from = "", const std::string& to = "")
{
    std::string eni = tarn_test::read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    if (!from.empty()) {
        const std::size_t at = eni.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        EXPECT_EQ(eni.find(from, at + 1), std::string::npos) << from << " twice";
        if (at != std::string::npos) {
            eni.replace(at, from.size(), to);
        }
    }
    return eni;
}

// The example ENI without the drive's DC element: no DC slave.
std::string without_dc_slaves()
{
    std::string eni = example_eni();
    const std::size_t begin = eni.find("<DC>");
    const std::size_t end = eni.find("</DC>");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return eni.erase(begin, end + 5 - begin);
}

// The example ENI with the master's DC element saying that a slave is the reference clock.
std::string slave_reference(std::string eni)
{
    const std::size_t master = eni.find("<Master>");
    EXPECT_NE(master, std::string::npos);
    return eni.insert(master + 8, "<DC><ReferenceClock>false</ReferenceClock></DC>");
}

// The cyclic ARMW of the example, as it stands there.
const std::string kArmw = "<Cmd>13</Cmd>\n          <Adp>65532</Adp>\n          <Ado>2320</Ado>";

class DcExports : public ::testing::Test {
protected:
    void start(const std::string& master_lines = "")
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_dc_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()) + "[Clocks]\n" + master_lines);
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Clocks", &master_), TARN_S_OK);
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
    }

    void TearDown() override
    {
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_RESULT load(const std::string& document)
    {
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(
            master_, document.data(), static_cast<std::uint32_t>(document.size()), 1, &identifier);
    }

    bool in_state(std::uint8_t wanted)
    {
        return tarn_test::eventually([&] {
            std::uint8_t state = 0;
            return TarnGetMasterState(master_, &state) == TARN_S_OK && state == wanted;
        });
    }

    // Registers of the drive (offset, length), read in one frame of the test's own.
    std::vector<std::uint64_t>
    drive_registers(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& registers)
    {
        std::vector<TARN_HANDLE> commands;
        for (const auto& [ado, length] : registers) {
            TARN_HANDLE command = 0;
            EXPECT_EQ(TarnMasterCommandCreate(master_, std::uint32_t{ado} << 16 | kDrive, 4, length,
                                              TARN_MCMD_FLAG_RECEIVE_BUFFER, &command),
                      TARN_S_OK);
            commands.push_back(command);
        }
        EXPECT_EQ(TarnMasterCommandsSend(master_, commands.data(),
                                         static_cast<std::uint16_t>(commands.size())),
                  TARN_S_OK);
        std::vector<std::uint64_t> values;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            std::uint8_t bytes[8] = {};
            std::uint32_t size = registers[i].second;
            EXPECT_EQ(TarnMasterCommandGetData(master_, commands[i], bytes, &size,
                                               TARN_MCMD_RECEIVED | TARN_MCMD_DATA),
                      TARN_S_OK);
            TarnMasterCommandDestroy(master_, commands[i]);
            std::uint64_t value = 0;
            for (int b = registers[i].second - 1; b >= 0; --b) {
                value = value << 8 | bytes[b];
            }
            values.push_back(value);
        }
        return values;
    }

    fs::path folder_;
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

// What the ENI says of distributed clocks decides whether it loads.
TEST_F(DcExports, AnEniWithDcSlavesLoadsOnlyWithATimeDistribution)
{
    struct Case {
        const char* name;
        std::string eni;
        std::string master_lines;
        TARN_RESULT expected;
    };
    const std::string potential = "<PotentialReferenceClock>true</PotentialReferenceClock>";
    const Case cases[] = {
        {"the example: an ARMW to 0x0910", example_eni(), "", TARN_S_OK},
        {"a BWR to 0x0910: the master distributes its time",
         example_eni(kArmw, "<Cmd>8</Cmd>\n          <Adp>0</Adp>\n          <Ado>2320</Ado>"), "",
         TARN_S_OK},
        {"no command to 0x0910", example_eni(kArmw, "<Cmd>13</Cmd><Adp>65532</Adp><Ado>2304</Ado>"),
         "", TARN_E_XML_CONTENT},
        {"a read of 0x0910 distributes nothing",
         example_eni(kArmw, "<Cmd>4</Cmd><Adp>1005</Adp><Ado>2320</Ado>"), "", TARN_E_XML_CONTENT},
        {"no command to 0x0910, the check skipped",
         example_eni(kArmw, "<Cmd>13</Cmd><Adp>65532</Adp><Ado>2304</Ado>"),
         "dc.skipCyclicCmdVerification=1\n", TARN_S_OK},
        {"a slave reference clock, and no slave may be one",
         slave_reference(
             example_eni(potential, "<PotentialReferenceClock>false</PotentialReferenceClock>")),
         "", TARN_E_CONFIG_VERIFICATION},
        {"a slave reference clock, and the drive may be one", slave_reference(example_eni()), "",
         TARN_S_OK},
        {"no DC slave: no time distribution needed", without_dc_slaves(), "", TARN_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start(c.master_lines));
        EXPECT_EQ(load(c.eni), c.expected);
        TearDown();
        master_ = 0;
    }
}

// The example to OP: the drive's SYNC0 start time, written on the way to SAFE-OP, is its system
// time then plus 100 cycles (1 ms each; shift and user shift 0): ahead of its system time at OP by
// less than that. Its cyclic unit runs, and once the start has passed it pulses every cycle from
// the start time on, as the drive's own registers show.
TEST_F(DcExports, TheExampleDriveRunsSync0InOp)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(load(example_eni()), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(master_, 8), TARN_S_OK);
    ASSERT_TRUE(in_state(8));
    constexpr std::uint64_t kCycle = 1000000;
    // System time, next pulse (the start time until it passes), activation, activation status.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> registers = {
        {0x0910, 8}, {0x0990, 8}, {0x0981, 1}, {0x0984, 1}};
    const std::vector<std::uint64_t> at_op = drive_registers(registers);
    const std::uint64_t start_time = at_op[1];
    EXPECT_EQ(at_op[2] & 0x03, 0x03u) << "cyclic unit and SYNC0 activated";
    EXPECT_EQ(at_op[3] & 0x01, 0x01u) << "SYNC0 runs";
    EXPECT_LE(start_time, at_op[0] + 100 * kCycle) << "at most 100 cycles ahead";
    std::vector<std::uint64_t> later;
    EXPECT_TRUE(tarn_test::eventually([&] {
        later = drive_registers(registers);
        return later[1] > start_time;
    })) << "the start time passed";
    EXPECT_EQ((later[1] - start_time) % kCycle, 0u) << "pulses on the grid of the start time";
    EXPECT_LE(later[1] - later[0], kCycle) << "the next pulse within a cycle";
    ASSERT_EQ(TarnRequestMasterState(master_, 1), TARN_S_OK);
    EXPECT_TRUE(in_state(1));
}

} // namespace
