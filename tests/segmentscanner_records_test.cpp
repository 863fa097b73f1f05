// The segment scanner's request records in the process image, through the C API on the simulated
// segment "basic" (five slaves) with a cyclic ENI loaded: the variables' places and what MaxCount
// and MaxDataLength hold, a batch of memory and EEPROM records answered like the list exports
// answer them, the refusals (a size above D, command words the records are not for, a missing
// slave), a RecordsCount above N that runs only the N records there are, and a batch still on
// its way when the configuration goes.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kAprdByPosition = 0x10000000u | 0x1000 | 0x100 | 1;
constexpr std::uint32_t kEepromReadByPosition = 0x20000000u | 0x1000 | 0x100;

struct Record {
    std::uint32_t operation;
    std::uint16_t slave;
    std::uint32_t offset;
    std::uint32_t size;
};

class ScannerRecords : public ::testing::Test {
protected:
    // faults: a <Faults> list the segment gets before its end.
    void start(const std::string& master_keys = "", const std::string& faults = "")
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_ssrecords_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        if (!faults.empty()) {
            const fs::path segment = folder_ / "basic.xml";
            std::stringstream text;
            text << std::ifstream(segment).rdbuf();
            std::string description = text.str();
            const std::size_t end = description.rfind("</Segment>");
            ASSERT_NE(end, std::string::npos);
            description.insert(end, faults);
            std::ofstream(segment, std::ios::trunc) << description;
        }
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(),
                                       "DefaultFolder=" + (folder_ / "files").string() + "\n") +
            "[Records]\n" + master_keys);
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Records", &master_), TARN_S_OK);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_NO_FATAL_FAILURE(load());
    }

    void load()
    {
        std::ifstream file(TARN_CYCLIC_ENI);
        std::stringstream text;
        text << file.rdbuf();
        const std::string eni = text.str();
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_PI_VARIABLE_INFO_EX info(const std::string& name)
    {
        std::uint32_t id = 0;
        TARN_PI_VARIABLE_INFO_EX record{};
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name.c_str(), &id), TARN_S_OK) << name;
        EXPECT_EQ(TarnMasterPiVariableGetInfoEx(id, &record), TARN_S_OK) << name;
        return record;
    }
    static std::string record(std::uint32_t n, const char* part)
    {
        return "SegmentScanner.Record" + std::to_string(n) + "." + part;
    }

    void put(const std::string& name, const void* data, std::uint32_t bytes)
    {
        const TARN_PI_VARIABLE_INFO_EX v = info(name);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnPIRequestWriteCreate(master_, 8, bytes, v.bit_offset / 8, data, nullptr, 0,
                                           &request),
                  TARN_S_OK);
        TARN_RESULT result = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(TarnPIRequestGetStatus(request, &status, &result), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK) << name;
        TarnPIRequestDestroy(request);
    }
    void put32(const std::string& name, std::uint32_t value) { put(name, &value, 4); }

    std::vector<std::uint8_t> get(const std::string& name, std::uint32_t bytes)
    {
        const TARN_PI_VARIABLE_INFO_EX v = info(name);
        std::vector<std::uint8_t> data(bytes);
        TARN_HANDLE request = 0;
        EXPECT_EQ(TarnPIRequestReadCreate(master_, 4, bytes, v.bit_offset / 8, 0, &request),
                  TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, data.data(), nullptr, bytes, &copied), TARN_S_OK);
        TarnPIRequestDestroy(request);
        return data;
    }
    std::uint32_t get32(const std::string& name)
    {
        const std::vector<std::uint8_t> data = get(name, 4);
        std::uint32_t value = 0;
        std::memcpy(&value, data.data(), 4);
        return value;
    }

    // Writes the records and their count, then a new trigger.
    void start_batch(const std::vector<Record>& records, std::uint32_t count, std::uint32_t trigger)
    {
        for (std::uint32_t n = 0; n < records.size(); ++n) {
            put32(record(n, "Operation"), records[n].operation);
            put(record(n, "SlaveAddress"), &records[n].slave, 2);
            put32(record(n, "MemoryOffset"), records[n].offset);
            put32(record(n, "MemorySize"), records[n].size);
        }
        put32("SegmentScanner.RecordsCount", count);
        put32("SegmentScanner.OutputsTrigger", trigger);
    }

    // start_batch, then waits until the inputs trigger has taken the trigger's value.
    void run_batch(const std::vector<Record>& records, std::uint32_t count, std::uint32_t trigger)
    {
        ASSERT_NO_FATAL_FAILURE(start_batch(records, count, trigger));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (get32("SegmentScanner.InputsTrigger") != trigger) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the batch never finished";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
};

// N = D = 20: the blocks of 492 and 688 bytes, the places of the last record's variables, and
// MaxCount and MaxDataLength holding N and D.
TEST_F(ScannerRecords, TheVariablesStandWhereTheLayoutPutsThem)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const TARN_PI_VARIABLE_INFO_EX inputs = info("SegmentScanner.MaxCount");
    const TARN_PI_VARIABLE_INFO_EX outputs = info("SegmentScanner.RecordsCount");
    EXPECT_EQ(inputs.bit_offset % 8, 0u);
    const struct {
        std::string name;
        std::uint32_t base;
        std::uint32_t offset;
        std::uint32_t bits;
    } places[] = {
        {"SegmentScanner.ConfigurationResult", inputs.bit_offset, 64, 492 * 8 - 64},
        {"SegmentScanner.Configuration", outputs.bit_offset, 0, 688 * 8},
        {record(19, "Result"), inputs.bit_offset, 96 + 19 * 192, 32},
        {record(19, "InputData"), inputs.bit_offset, 128 + 19 * 192, 160},
        {record(19, "OutputData"), outputs.bit_offset, 176 + 19 * 272, 160},
        {"SegmentScanner.OutputsTrigger", outputs.bit_offset, 32, 32},
    };
    for (const auto& p : places) {
        const TARN_PI_VARIABLE_INFO_EX v = info(p.name);
        EXPECT_EQ(v.bit_offset - p.base, p.offset) << p.name;
        EXPECT_EQ(v.bit_size, p.bits) << p.name;
    }
    EXPECT_EQ(get32("SegmentScanner.MaxCount"), 20u);
    EXPECT_EQ(get32("SegmentScanner.MaxDataLength"), 20u);
}

// One batch: each record's Result and read data as the list exports give them for the same
// access, the refused records (and one that cannot start) with their codes, and the inputs
// trigger once all are done.
TEST_F(ScannerRecords, ABatchAnswersEveryRecord)
{
    ASSERT_NO_FATAL_FAILURE(start("ss.eeprom.maxdatalength=8\nss.eeprom.maxrecordscount=8\n"));
    EXPECT_EQ(get32("SegmentScanner.MaxDataLength"), 8u);
    const std::uint16_t first[] = {1};
    std::uint8_t esc[8] = {};
    ASSERT_EQ(TarnReadMemoryByPosIndex(master_, 1, first, 0x0000, 8, esc), TARN_S_OK);
    std::uint8_t sii[8] = {};
    ASSERT_EQ(TarnReadEEPROMByPosIndex(master_, 1, first, 16, 8, sii), TARN_S_OK);

    const std::vector<Record> records = {
        {kAprdByPosition, 1, 0x0000, 8},                 // the ESC registers of slave 1
        {kEepromReadByPosition, 1, 16, 8},               // its SII from byte 16
        {kAprdByPosition, 1, 0x0000, 9},                 // more than D bytes
        {0x10000000u | 0x1000 | 0x200 | 8, 0, 0x0120, 2}, // a broadcast write (BWR)
        {0x10000000u | 0x1000 | 0x200 | 1, 0, 0x0120, 2}, // an APRD with the write flag
        {0x10000000u | 0x2000 | 0x100 | 1, 0, 0x0000, 2}, // an APRD by station address
        {kAprdByPosition, 9, 0x0000, 8},                 // no slave at position 9
        {0x00000100u, 1, 0x0000, 2},                     // neither memory nor EEPROM
    };
    ASSERT_NO_FATAL_FAILURE(run_batch(records, static_cast<std::uint32_t>(records.size()), 41));
    EXPECT_EQ(get32(record(0, "Result")), TARN_S_OK);
    EXPECT_EQ(get(record(0, "InputData"), 8), std::vector<std::uint8_t>(esc, esc + 8));
    EXPECT_EQ(get32(record(1, "Result")), TARN_S_OK);
    EXPECT_EQ(get(record(1, "InputData"), 8), std::vector<std::uint8_t>(sii, sii + 8));
    EXPECT_EQ(get32(record(2, "Result")), TARN_E_BUFFER_LIMIT);
    for (std::uint32_t n : {3u, 4u, 5u}) {
        EXPECT_EQ(get32(record(n, "Result")), TARN_E_INVALID_COMMAND_TYPE) << n;
    }
    EXPECT_EQ(get32(record(6, "Result")), TARN_E_INVALID_WKC);
    EXPECT_EQ(get(record(6, "InputData"), 8), std::vector<std::uint8_t>(8, 0))
        << "nobody answered: zeros, not an earlier frame's bytes";
    EXPECT_EQ(get32(record(7, "Result")), TARN_E_INVALID_ARGUMENTS) << "a record that cannot start";

    // The next batch: RecordsCount 0 finishes at once with the new trigger.
    ASSERT_NO_FATAL_FAILURE(run_batch({}, 0, 42));
}

// A RecordsCount above N runs the N records of the table and ends the batch.
TEST_F(ScannerRecords, ACountAboveTheTableRunsTheRecordsThereAre)
{
    ASSERT_NO_FATAL_FAILURE(start("ss.eeprom.maxdatalength=4\nss.eeprom.maxrecordscount=2\n"));
    EXPECT_EQ(get32("SegmentScanner.MaxCount"), 2u);
    const std::vector<Record> records = {{kAprdByPosition, 0, 0x0000, 4},
                                         {kAprdByPosition, 1, 0x0000, 4}};
    ASSERT_NO_FATAL_FAILURE(run_batch(records, 0xFFFFFFFFu, 7));
    EXPECT_EQ(get32(record(0, "Result")), TARN_S_OK);
    EXPECT_EQ(get32(record(1, "Result")), TARN_S_OK);
}

// A batch of EEPROM records still on its way (the EEPROM of the slaves answers busy for a while)
// when the configuration goes, by a new load or by freeing the master: the configuration's end
// waits for the records, whose completions then write through clients and a table that are still
// there, and a batch after a new load runs as the first one did.
// A change of the outputs trigger while a batch runs is ignored: the batch ends with the trigger
// it read at its start, and no other batch follows for the change (one without records would end
// at once). The batch is seen running by its first record, on the coupler, which ends long before
// the second, whose slave keeps its EEPROM busy.
TEST_F(ScannerRecords, ATriggerWhileABatchRunsIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(start("ss.eeprom.maxdatalength=8\nss.eeprom.maxrecordscount=8\n",
                                  R"(<Faults><EepromBusy Slave="di" Polls="200"/></Faults>)"));
    // A first batch leaves an error in the first record's Result.
    ASSERT_NO_FATAL_FAILURE(run_batch({{0xFF, 0, 0, 8}}, 1, 4));
    ASSERT_NE(get32(record(0, "Result")), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(
        start_batch({{kEepromReadByPosition, 0, 0, 8}, {kEepromReadByPosition, 1, 0, 8}}, 2, 5));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (get32(record(0, "Result")) != TARN_S_OK) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the first record never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(get32("SegmentScanner.InputsTrigger"), 4u) << "the second record ended too soon";
    put32("SegmentScanner.RecordsCount", 0);
    put32("SegmentScanner.OutputsTrigger", 6);
    std::uint32_t inputs = 4;
    while ((inputs = get32("SegmentScanner.InputsTrigger")) == 4) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the batch never finished";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(inputs, 5u);
    EXPECT_EQ(get32(record(1, "Result")), TARN_S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(get32("SegmentScanner.InputsTrigger"), 5u) << "the change ran a batch of its own";
}

struct LateCase {
    const char* what;
    bool free_master;
};

class ScannerRecordsInFlight : public ScannerRecords,
                               public ::testing::WithParamInterface<LateCase> {};

TEST_P(ScannerRecordsInFlight, TheConfigurationsEndWaitsForTheBatch)
{
    ASSERT_NO_FATAL_FAILURE(start("ss.eeprom.maxdatalength=8\nss.eeprom.maxrecordscount=8\n",
                                  R"(<Faults><EepromBusy Slave="di" Polls="40"/>)"
                                  R"(<EepromBusy Slave="do" Polls="40"/></Faults>)"));
    std::vector<Record> records;
    for (std::uint32_t n = 0; n < 8; ++n) {
        records.push_back({kEepromReadByPosition, static_cast<std::uint16_t>(1 + n % 2), 8 * n, 8});
    }
    ASSERT_NO_FATAL_FAILURE(start_batch(records, 8, 5));
    // The batch has not ended yet: what follows meets it on its way.
    ASSERT_NE(get32("SegmentScanner.InputsTrigger"), 5u);
    const auto begin = std::chrono::steady_clock::now();
    if (GetParam().free_master) {
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        master_ = 0;
    } else {
        ASSERT_NO_FATAL_FAILURE(load());
        const std::vector<Record> again = {{kEepromReadByPosition, 0, 16, 8}};
        ASSERT_NO_FATAL_FAILURE(run_batch(again, 1, 6));
        EXPECT_EQ(get32(record(0, "Result")), TARN_S_OK);
    }
    // Bounded by the records' own time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(Ends, ScannerRecordsInFlight,
                         ::testing::Values(LateCase{"NewLoad", false}, LateCase{"FreeMaster", true}),
                         [](const ::testing::TestParamInfo<LateCase>& param_info) {
                             return param_info.param.what;
                         });

} // namespace
