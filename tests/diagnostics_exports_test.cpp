// The diagnostic words of a master and its slaves through TarnGetDiagnostics and
// TarnGetSlaveDiagnosticStates, on the simulated segment "basic": the records against the ENI's
// identities and the variables they are read from, a slave missing from the bus and the invalid
// configuration it makes, the latched bits cleared before a call returns, the kinds of failed init
// commands, and the ESC error counters the segment's faults make count.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

constexpr std::uint16_t kSlaves = 5;
constexpr std::uint16_t kDigitalIn = 1;
constexpr std::uint16_t kAnalogIn = 3;
constexpr std::uint16_t kDrive = 4;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kPreop = 2;
constexpr std::uint8_t kSafeop = 4;
constexpr std::uint16_t kAll[kSlaves] = {0, 1, 2, 3, 4};

class DiagnosticsExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_diag_" + std::to_string(::getpid()));
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        const fs::path segment = folder_ / "basic.xml";
        std::string text = segment_text(tarn_test::read_file(segment));
        std::ofstream(segment, std::ios::trunc) << text;
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "[Diag]\n" + master_section()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Diag", &master_), TARN_S_OK);
    }

    // The segment as the test wants it, from the example's text.
    virtual std::string segment_text(const std::string& text) const { return text; }
    virtual std::string master_section() const { return ""; }

    void TearDown() override
    {
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            TarnDisconnectMaster(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    void connect_and_configure()
    {
        const std::u16string name(adapter_.begin(), adapter_.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnLoadConfigFromFileA(
                master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
    }

    void run()
    {
        ASSERT_NO_FATAL_FAILURE(connect_and_configure());
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    }

    std::uint32_t slave_word(std::uint16_t index)
    {
        TARN_SLAVE_DIAGNOSTICS record{};
        EXPECT_EQ(TarnGetDiagnostics(master_, nullptr, 1, &index, &record), TARN_S_OK);
        return record.diagnostics;
    }

    std::uint32_t variable_u32(const std::string& name)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name.c_str(), &id), TARN_S_OK) << name;
        TARN_HANDLE request = 0;
        std::uint32_t value = 0;
        EXPECT_EQ(TarnPIRequestVariableReadCreate(master_, 0, id, 0, &request), TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, &value, nullptr, sizeof(value), &copied),
                  TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return value;
    }

    tarn::resmgr::Server resource_manager_;
    fs::path folder_;
    std::string adapter_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST_F(DiagnosticsExports, CallsThatMustFail)
{
    TARN_MASTER_DIAGNOSTICS master{};
    TARN_SLAVE_DIAGNOSTICS records[2];
    std::uint16_t indexes[2] = {0, 1};
    std::uint32_t states[2] = {};
    TARN_SLAVE_IDENTITY identities[2] = {};
    EXPECT_EQ(TarnGetDiagnostics(master_, &master, 2, nullptr, records), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetDiagnostics(master_, &master, 2, indexes, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetSlaveDiagnosticStates(master_, nullptr, 2, indexes, states, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetDiagnostics(master_ + 0x1000, &master, 0, nullptr, nullptr), 0x8047u);
    // Without a configuration every slave index names no slave.
    std::memset(records, 0xA5, sizeof(records));
    EXPECT_EQ(TarnGetDiagnostics(master_, &master, 2, indexes, records), TARN_E_NOT_CONFIGURED);
    for (const TARN_SLAVE_DIAGNOSTICS& record : records) {
        EXPECT_EQ(record.diagnostics, TARN_SLAVE_DIAG_NOT_CONFIGURED);
        EXPECT_EQ(record.identity.vendor_id, 0u);
    }
    EXPECT_EQ(TarnGetSlaveDiagnosticStates(master_, nullptr, 2, indexes, states, identities),
              TARN_E_NOT_CONFIGURED);
    // A count of 0 and no master record.
    ASSERT_NO_FATAL_FAILURE(connect_and_configure());
    EXPECT_EQ(TarnGetDiagnostics(master_, nullptr, 0, nullptr, nullptr), TARN_S_OK);
}

TEST_F(DiagnosticsExports, TheRecordsOfAllSlavesOnOneLine)
{
    ASSERT_NO_FATAL_FAILURE(connect_and_configure());
    // Before the first pass every slave shows "not found".
    EXPECT_EQ(variable_u32("drive (TN-SD5001).InfoData.Diagnostics"), TARN_SLAVE_DIAG_NOT_FOUND);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    EXPECT_TRUE(eventually([&] {
        for (std::uint16_t s = 0; s < kSlaves; ++s) {
            if (slave_word(s) != 0) {
                return false;
            }
        }
        return true;
    }));
    TARN_MASTER_DIAGNOSTICS master;
    std::memset(&master, 0xA5, sizeof(master));
    std::uint16_t indexes[kSlaves + 1] = {0, 1, 2, 3, 4, kSlaves};
    TARN_SLAVE_DIAGNOSTICS records[kSlaves + 1];
    std::memset(records, 0xA5, sizeof(records));
    ASSERT_EQ(TarnGetDiagnostics(master_, &master, kSlaves + 1, indexes, records), TARN_S_OK);
    // One adapter: line state 0, every slave on its line.
    EXPECT_EQ(master.line_state, 0);
    EXPECT_EQ(master.line_slaves[0], kSlaves);
    EXPECT_EQ(master.line_slaves[1], 0);
    for (std::uint8_t byte : master.reserved) {
        EXPECT_EQ(byte, 0);
    }
    // The identities as the ENI gives them.
    std::uint32_t states[kSlaves] = {};
    TARN_SLAVE_IDENTITY identities[kSlaves] = {};
    ASSERT_EQ(TarnGetSlaveDiagnosticStates(master_, nullptr, kSlaves, kAll, states, identities),
              TARN_S_OK);
    for (std::uint16_t s = 0; s < kSlaves; ++s) {
        std::uint16_t address = 0;
        ASSERT_EQ(TarnGetSlaveFixAddress(master_, s, &address), TARN_S_OK) << s;
        TARN_SLAVE_IDENTITY eni{};
        ASSERT_EQ(TarnMasterGetSlaveSIIContent(master_, address, &eni), TARN_S_OK) << s;
        EXPECT_NE(eni.vendor_id, 0u) << s;
        EXPECT_EQ(records[s].diagnostics, 0u) << s;
        EXPECT_EQ(std::memcmp(&records[s].identity, &eni, sizeof(eni)), 0) << s;
        EXPECT_EQ(std::memcmp(&identities[s], &eni, sizeof(eni)), 0) << s;
        EXPECT_EQ(states[s], 0u) << s;
        // Without the counters setting the counter bytes are 0.
        for (const auto& port : records[s].ports) {
            EXPECT_EQ(port[0] | port[1] | port[2], 0) << s;
        }
    }
    // The index past the slaves: word 4 and zeros; the other export leaves its entries alone.
    EXPECT_EQ(records[kSlaves].diagnostics, TARN_SLAVE_DIAG_NOT_CONFIGURED);
    EXPECT_EQ(records[kSlaves].identity.serial_no, 0u);
    std::uint32_t untouched = 0x12345678;
    TARN_SLAVE_IDENTITY untouched_identity{1, 2, 3, 4};
    const std::uint16_t past = kSlaves;
    ASSERT_EQ(
        TarnGetSlaveDiagnosticStates(master_, nullptr, 1, &past, &untouched, &untouched_identity),
        TARN_S_OK);
    EXPECT_EQ(untouched, 0x12345678u);
    EXPECT_EQ(untouched_identity.serial_no, 4u);
}

// The drive is missing from the bus: the configuration is not valid.
class MissingDrive : public DiagnosticsExports {
protected:
    std::string segment_text(const std::string& text) const override
    {
        const std::size_t at = text.find("  <Slave Name=\"drive\"");
        const std::size_t end = text.find("/>", at);
        std::string shorter = text;
        shorter.erase(at, end + 3 - at);
        return shorter;
    }
};

TEST_F(MissingDrive, TheMissingSlaveAndTheLatchedBitsClearedBeforeTheCallReturns)
{
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_TRUE(eventually([&] {
        std::uint32_t word = 0;
        return TarnGetSlaveDiagnosticStates(master_, &word, 0, nullptr, nullptr, nullptr) ==
                   TARN_S_OK &&
               (word & TARN_MASTER_DIAG_INVALID_CONFIG) != 0;
    }));
    EXPECT_TRUE(eventually([&] { return slave_word(kDrive) == TARN_SLAVE_DIAG_NOT_FOUND; }));
    EXPECT_EQ(slave_word(kAnalogIn), 0u);
    // Each call returns what the word holds, and the image holds it without the latched bits
    // once the call has returned; the next call sees no change.
    TARN_MASTER_DIAGNOSTICS master{};
    ASSERT_EQ(TarnGetDiagnostics(master_, &master, 0, nullptr, nullptr), TARN_S_OK);
    EXPECT_NE(master.diagnostics & TARN_MASTER_DIAG_INVALID_CONFIG, 0u);
    EXPECT_EQ(variable_u32("Master.InfoData.Diagnostics") & 0x7u, 0u);
    ASSERT_EQ(TarnGetDiagnostics(master_, &master, 0, nullptr, nullptr), TARN_S_OK);
    EXPECT_EQ(master.diagnostics & 0x7u, 0u);
    EXPECT_NE(master.diagnostics & TARN_MASTER_DIAG_INVALID_CONFIG, 0u);
}

// A slave refuses PRE-OP, another aborts its first init SDO.
class FailedInitCommands : public DiagnosticsExports {
protected:
    std::string segment_text(const std::string& text) const override
    {
        return tarn_test::replaced(
            text, "</Segment>",
            "  <Faults>\n"
            "    <SdoAbort Slave=\"drive\" Index=\"0x1C12\" Subindex=\"0\" Code=\"0x06010002\"/>\n"
            "  </Faults>\n</Segment>");
    }
};

TEST_F(FailedInitCommands, TheSlaveWordTellsTheKindOfTheLastFailedInitCommand)
{
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_EQ(TarnRequestMasterState(master_, kSafeop), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return slave_word(kDrive) == TARN_SLAVE_DIAG_MAILBOX_INITCMD; }));
    EXPECT_EQ(slave_word(kDigitalIn), 0u);
    // Back to INIT: the drive changes its state and the failure goes at the next pass.
    ASSERT_EQ(TarnRequestMasterState(master_, kInit), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return slave_word(kDrive) == 0; }));
}

class RefusedPreop : public DiagnosticsExports {
protected:
    std::string segment_text(const std::string& text) const override
    {
        return tarn_test::replaced(
            text, "</Segment>",
            "  <Faults>\n"
            "    <RefuseTransition Slave=\"ai\" From=\"INIT\" To=\"PREOP\" Code=\"0x0011\"/>\n"
            "  </Faults>\n</Segment>");
    }
};

TEST_F(RefusedPreop, ARefusedStateIsAFailedRegisterInitCommand)
{
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_EQ(TarnRequestMasterState(master_, kPreop), TARN_S_OK);
    EXPECT_TRUE(eventually(
        [&] { return (slave_word(kAnalogIn) & TARN_SLAVE_DIAG_REGISTER_INITCMD) != 0; }));
    EXPECT_EQ(slave_word(kAnalogIn) & TARN_SLAVE_DIAG_MAILBOX_INITCMD, 0u);
}

// The counters setting, frames the segment corrupts on their way into "di" and a link that breaks
// for a while.
class ErrorCounters : public DiagnosticsExports {
protected:
    std::string master_section() const override
    {
        return "diagnostics.slaveerrorcounters.enable=1\n";
    }
    std::string segment_text(const std::string& text) const override
    {
        return tarn_test::replaced(text, "</Segment>",
                                   "  <Faults>\n"
                                   "    <CorruptFrame Frame=\"300\" Slave=\"di\"/>\n"
                                   "    <CorruptFrame Frame=\"301\" Slave=\"di\"/>\n"
                                   "    <CorruptFrame Frame=\"302\" Slave=\"di\"/>\n"
                                   "    <LinkBreak Slave=\"do\" Peer=\"ai\" Frame=\"400\" "
                                   "Heal=\"420\"/>\n"
                                   "  </Faults>\n</Segment>");
    }
};

TEST_F(ErrorCounters, TheCountersTheSegmentInjectsReachTheRecordsAndThePortsVariable)
{
    ASSERT_NO_FATAL_FAILURE(run());
    TARN_SLAVE_DIAGNOSTICS record{};
    const std::uint16_t di = kDigitalIn;
    EXPECT_TRUE(eventually([&] {
        return TarnGetDiagnostics(master_, nullptr, 1, &di, &record) == TARN_S_OK &&
               (record.ports[0][0] != 0 || record.ports[0][1] != 0);
    })) << int{record.ports[0][0]}
        << " " << int{record.ports[0][1]};
    // The slaves before it forwarded the frames unharmed; the coupler counts nothing.
    const std::uint16_t coupler = 0;
    TARN_SLAVE_DIAGNOSTICS first{};
    ASSERT_EQ(TarnGetDiagnostics(master_, nullptr, 1, &coupler, &first), TARN_S_OK);
    EXPECT_EQ(first.ports[0][0] | first.ports[0][1], 0);
    // The variable holds the registers as read: invalid frame and RX error of port 0 first.
    std::uint32_t id = 0;
    ASSERT_EQ(TarnMasterPiVariableFind(master_, "di (TN-DI2008).InfoData.Ports", &id), TARN_S_OK);
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_EQ(TarnMasterPiVariableGetInfoEx(id, &info), TARN_S_OK);
    EXPECT_EQ(info.bit_size, 160u);
    std::uint8_t registers[20] = {};
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnPIRequestVariableReadCreate(master_, 0, id, 0, &request), TARN_S_OK);
    std::uint32_t copied = 0;
    EXPECT_EQ(TarnPIRequestGetData(request, registers, nullptr, sizeof(registers), &copied),
              TARN_S_OK);
    EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
    ASSERT_EQ(TarnGetDiagnostics(master_, nullptr, 1, &di, &record), TARN_S_OK);
    EXPECT_EQ(record.ports[0][1], registers[0]);
    EXPECT_EQ(record.ports[0][0], registers[1]);
    EXPECT_EQ(record.ports[0][2], registers[0x10]);
    // The link between "do" and "ai" broke and came back: port 1 of "do" counts a lost link.
    const std::uint16_t output = 2;
    EXPECT_TRUE(eventually([&] {
        return TarnGetDiagnostics(master_, nullptr, 1, &output, &record) == TARN_S_OK &&
               record.ports[1][2] != 0;
    })) << int{record.ports[1][2]};
}

TEST(DiagnosticsExportsPolled, TheExportsAreNotThereOnThePolledPlatform)
{
    tarn_test::PolledMaster polled;
    ASSERT_NO_FATAL_FAILURE(polled.start("Polled"));
    std::uint32_t word = 0;
    EXPECT_EQ(TarnGetDiagnostics(polled.master, nullptr, 0, nullptr, nullptr),
              TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnGetSlaveDiagnosticStates(polled.master, &word, 0, nullptr, nullptr, nullptr),
              TARN_E_NOT_IMPLEMENTED);
    ASSERT_NO_FATAL_FAILURE(polled.finish());
}

} // namespace
