// The statistics exports through the C API on the simulated segment: the record against the
// "Statistics." variables it is made of, the timing of a 1 ms cycle, the adapters' counts, the
// switch through "Statistics.Control" echoed in "Statistics.Status", the reset, and the calls
// that must fail.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

// The record's layout is the one the remote protocol carries as one block.
static_assert(sizeof(TARN_STATISTICS) == 104);
static_assert(offsetof(TARN_STATISTICS, RxPackets) == 4);
static_assert(offsetof(TARN_STATISTICS, Collisions) == 40);
static_assert(offsetof(TARN_STATISTICS, CycleAvg) == 44);
static_assert(offsetof(TARN_STATISTICS, CycleMax) == 56);
static_assert(offsetof(TARN_STATISTICS, SendErrors) == 76);
static_assert(offsetof(TARN_STATISTICS, ParseErrors) == 88);
static_assert(offsetof(TARN_STATISTICS, BusLoad) == 96);
static_assert(offsetof(TARN_STATISTICS, ResponseAvg) == 100);

class StatisticsExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ =
            fs::path(::testing::TempDir()) / ("tarn_statistics_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "DefaultFolder=" + (folder_ / "files").string() + "\n[Stats]\n" + master_section()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Stats", &master_), TARN_S_OK);
    }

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

    // A variable of the process image, read through a request: its bytes.
    std::string read_variable(const char* name, std::uint32_t bytes)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name, &id), TARN_S_OK) << name;
        TARN_HANDLE request = 0;
        std::string value(bytes, '\0');
        EXPECT_EQ(TarnPIRequestVariableReadCreate(master_, 0, id, 0, &request), TARN_S_OK) << name;
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, value.data(), nullptr, bytes, &copied), TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return value;
    }

    std::uint32_t read_u32(const char* name)
    {
        const std::string bytes = read_variable(name, 4);
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data(), 4);
        return value;
    }

    std::uint64_t read_u64(const char* name)
    {
        const std::string bytes = read_variable(name, 8);
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data(), 8);
        return value;
    }

    void write_control(std::uint32_t value)
    {
        std::uint32_t id = 0;
        ASSERT_EQ(TarnMasterPiVariableFind(master_, "Statistics.Control", &id), TARN_S_OK);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnPIRequestVariableWriteCreate(master_, 0, id, 4, &value, 0, &request),
                  TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
    }

    TARN_STATISTICS statistics()
    {
        TARN_STATISTICS record;
        std::memset(&record, 0xA5, sizeof(record));
        EXPECT_EQ(TarnGetStatistics(master_, &record), TARN_S_OK);
        return record;
    }

    tarn::resmgr::Server resource_manager_;
    fs::path folder_;
    std::string adapter_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST_F(StatisticsExports, CallsThatMustFail)
{
    TARN_STATISTICS record{};
    struct Case {
        const char* what;
        TARN_HANDLE master;
        TARN_STATISTICS* record;
    };
    const Case cases[] = {
        {"null record", master_, nullptr},
        {"a handle that names no master", master_ + 0x1000, &record},
        {"no configuration: no variables", master_, &record},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(TARN_FAILED(TarnGetStatistics(c.master, c.record))) << c.what;
    }
    EXPECT_EQ(TarnGetStatistics(master_, nullptr), TARN_E_INVALID_POINTER);
    // Without the variables the reset has nothing to switch.
    EXPECT_EQ(TarnResetStatistics(master_), TARN_S_OK);
    EXPECT_TRUE(TARN_FAILED(TarnResetStatistics(master_ + 0x1000)));
}

TEST_F(StatisticsExports, VariablesOfTheConfiguration)
{
    connect_and_configure();
    // Every block and its parts, the single values and Control with its two bits.
    std::uint32_t id = 0;
    for (const char* name :
         {"Statistics.Control", "Statistics.CollectRt", "Statistics.CollectDriver",
          "Statistics.Status", "Statistics.SendErrors", "Statistics.RecvErrors",
          "Statistics.ParseErrors", "Statistics.BusLoad", "Statistics.CPUUsage",
          "Statistics.Cyclic.0.All", "Statistics.Cyclic.0.Min", "Statistics.Cyclic.0.WrongWKC",
          "Statistics.Adapter.0.All", "Statistics.Adapter.9.All",
          "Statistics.Adapter.9.Collisions"}) {
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name, &id), TARN_S_OK) << name;
    }
    // Ten adapter slots by default.
    EXPECT_NE(TarnMasterPiVariableFind(master_, "Statistics.Adapter.10.All", &id), TARN_S_OK);
    // Both parts are on: Control and Status say so.
    EXPECT_EQ(read_u32("Statistics.Control"), 3u);
    EXPECT_EQ(read_u32("Statistics.Status"), 3u);
}

TEST_F(StatisticsExports, OneMillisecondCycleOnTheSimulatedSegment)
{
    connect_and_configure();
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    // Published once a second; the rates need two refreshes.
    TARN_STATISTICS s{};
    ASSERT_TRUE(eventually([&] {
        s = statistics();
        return s.CycleAvg != 0 && s.BusLoad != 0 && s.FramesPerSecond != 0;
    }));
    // Generous bounds: the machine is loaded.
    EXPECT_GE(s.CycleAvg, 500u);
    EXPECT_LE(s.CycleAvg, 2000u);
    EXPECT_LE(s.CycleMin, s.CycleAvg);
    EXPECT_GE(s.CycleMax, s.CycleAvg);
    EXPECT_EQ(s.CycleAvgDeviation, static_cast<std::int32_t>(s.CycleAvg) - 1000);
    EXPECT_LT(s.ResponseAvg, 1000u);
    EXPECT_GT(s.TxPackets, 0u);
    // Every frame came back on the simulated segment; each counts at least 60 bytes sent.
    EXPECT_GE(s.TxBytes, 60u * s.TxPackets);
    EXPECT_LE(s.RxPackets, s.TxPackets);
    EXPECT_GE(s.RxPackets + 10, s.TxPackets);
    // At least the cyclic frame every millisecond.
    EXPECT_GE(s.FramesPerSecond, 500u);
    EXPECT_GE(s.BusLoad, 60u * 500u);
    for (std::uint32_t reserved : s.reserved1) {
        EXPECT_EQ(reserved, 0u);
    }
    EXPECT_EQ(s.reserved0, 0u);
    EXPECT_EQ(s.RxErrors + s.TxErrors + s.RxDropped + s.TxDropped + s.Multicast + s.Collisions, 0u);

    // The record is made of the variables: stop the publication and compare.
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    const TARN_STATISTICS after = statistics();
    EXPECT_EQ(after.CycleAvg, read_u64("Statistics.Cyclic.0.Avg") / 1000);
    EXPECT_EQ(after.CycleMin, read_u64("Statistics.Cyclic.0.Min") / 1000);
    EXPECT_EQ(after.CycleMax, read_u64("Statistics.Cyclic.0.Max") / 1000);
    EXPECT_EQ(after.ResponseAvg, read_u64("Statistics.Cyclic.0.ResponseAvg") / 1000);
    EXPECT_EQ(after.WrongWKC, read_u32("Statistics.Cyclic.0.WrongWKC"));
    EXPECT_EQ(after.TxPackets, read_u32("Statistics.Adapter.0.TxPackets"));
    EXPECT_EQ(after.RxBytes, read_u32("Statistics.Adapter.0.RxBytes"));
    EXPECT_EQ(after.BusLoad, read_u32("Statistics.BusLoad"));
    EXPECT_EQ(after.SendErrors, read_u32("Statistics.SendErrors"));
    // Against the cycle time of the last start.
    EXPECT_EQ(after.CycleAvgDeviation, static_cast<std::int32_t>(after.CycleAvg) - 1000);
    // The two publications stopped with the timer: the values stay.
    EXPECT_EQ(statistics().TxPackets, after.TxPackets);
}

TEST_F(StatisticsExports, ControlSwitchesThePartsAndStatusFollows)
{
    connect_and_configure();
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return statistics().TxPackets != 0; }));

    // The RT part alone: the driver part's counts are cleared and stay 0.
    write_control(1);
    ASSERT_TRUE(eventually([&] { return read_u32("Statistics.Status") == 1; }));
    ASSERT_TRUE(eventually([&] { return statistics().CycleAvg != 0; }));
    TARN_STATISTICS s = statistics();
    EXPECT_EQ(s.TxPackets, 0u);
    EXPECT_EQ(s.BusLoad, 0u);

    // Both off: nothing is published any more, the cycle fields read 0.
    write_control(0);
    ASSERT_TRUE(eventually([&] { return read_u32("Statistics.Status") == 0; }));
    s = statistics();
    EXPECT_EQ(s.CycleAvg, 0u);
    EXPECT_EQ(s.TxPackets, 0u);

    // A word with other bits too is taken whole once bit 0 or 1 changes.
    write_control(0x10003);
    ASSERT_TRUE(eventually([&] { return read_u32("Statistics.Status") == 0x10003u; }));
    ASSERT_TRUE(eventually([&] {
        const TARN_STATISTICS now = statistics();
        return now.TxPackets != 0 && now.CycleAvg != 0;
    }));
}

TEST_F(StatisticsExports, ResetClearsTheCounters)
{
    connect_and_configure();
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return statistics().TxPackets > 2000; }));
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    const std::uint32_t before = statistics().TxPackets;
    ASSERT_GT(before, 2000u);
    ASSERT_EQ(TarnResetStatistics(master_), TARN_S_OK);
    // Cleared and published at once; without cyclic operation nothing counts it up again soon.
    const TARN_STATISTICS s = statistics();
    EXPECT_LT(s.TxPackets, 1000u);
    EXPECT_EQ(s.CycleAvg, 0u);
    EXPECT_EQ(s.CycleMax, 0u);
    EXPECT_EQ(read_u32("Statistics.Status"), read_u32("Statistics.Control"));
    EXPECT_EQ(read_u32("Statistics.Status"), 3u);
}

class StatisticsSettings : public StatisticsExports {
protected:
    std::string master_section() const override
    {
        return "tarnstatistics.collect=0\ntarnstatistics.collect_rt=1\n"
               "tarnstatistics.max_cards_count=2\n";
    }
};

TEST_F(StatisticsSettings, CollectOffSwitchesBothPartsOff)
{
    connect_and_configure();
    EXPECT_EQ(read_u32("Statistics.Control"), 0u);
    EXPECT_EQ(read_u32("Statistics.Status"), 0u);
    std::uint32_t id = 0;
    EXPECT_EQ(TarnMasterPiVariableFind(master_, "Statistics.Adapter.1.All", &id), TARN_S_OK);
    EXPECT_NE(TarnMasterPiVariableFind(master_, "Statistics.Adapter.2.All", &id), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    // Nothing counts: the reset succeeds at once, with Status equal to Control.
    EXPECT_EQ(TarnResetStatistics(master_), TARN_S_OK);
    const TARN_STATISTICS s = statistics();
    EXPECT_EQ(s.TxPackets, 0u);
    EXPECT_EQ(s.CycleAvg, 0u);
}

} // namespace
