// The cyclic-operation exports through the C API on the simulated segment: each export in each
// state of the master (not connected, connected, configured, started), the offline cycle giving
// way to the cycle of cyclic operation and coming back after the stop, and a detach while cyclic
// operation runs.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

constexpr std::uint64_t kMs = 1000000;

class CyclicExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_cyclic_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        adapter_ = "sim:" + (folder_ / "basic.xml").string();
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "DefaultFolder=" + (folder_ / "files").string() + "\n[Cycle]\n" + master_section()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Cycle", &master_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(50, &queue_), TARN_S_OK);
    }

    // The lines of the master's own section.
    virtual std::string master_section() const { return ""; }

    void TearDown() override
    {
        TarnSyncQueueDestroy(queue_);
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_RESULT connect()
    {
        const std::u16string name(adapter_.begin(), adapter_.end());
        return TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0);
    }

    TARN_RESULT configure()
    {
        return TarnLoadConfigFromFileA(
            master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str());
    }

    // A configuration without cyclic frames, so without a base cycle time that any cycle time
    // must divide.
    TARN_RESULT configure_without_cycle()
    {
        static constexpr char kEni[] =
            "<EtherCATConfig><Config><Master><Info><Name>plain</Name></Info></Master>"
            "</Config></EtherCATConfig>";
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(master_, kEni, sizeof(kEni) - 1, 1, &identifier);
    }

    std::uint32_t status()
    {
        std::uint32_t word = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(TarnMasterGetStatus(master_, &word, &stored), TARN_S_OK);
        return word;
    }

    std::uint8_t started()
    {
        std::uint8_t value = 0xFF;
        EXPECT_EQ(TarnIsMasterStarted(master_, &value), TARN_S_OK);
        return value;
    }

    // The master time: it moves only with the master's cycles, by each cycle's time.
    std::uint64_t master_time()
    {
        std::uint64_t time = 0;
        std::uint16_t size = sizeof(time);
        EXPECT_EQ(TarnGetMasterTime(master_, &time, &size), TARN_S_OK);
        return time;
    }

    // A 64-bit input variable of the process image, read through a request.
    std::uint64_t input_u64(const char* name)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name, &id), TARN_S_OK) << name;
        TARN_HANDLE request = 0;
        std::uint64_t value = 0;
        EXPECT_EQ(TarnPIRequestVariableReadCreate(master_, 0, id, 0, &request), TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, &value, nullptr, sizeof(value), &copied),
                  TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return value;
    }

    // A broadcast read of one station-address register: every slave of the segment answers.
    // The frame's outcome and the working counter.
    void send_broadcast_read(TARN_RESULT* outcome, std::uint16_t* wkc)
    {
        TARN_HANDLE command = 0;
        ASSERT_EQ(TarnMasterCommandCreate(master_, 0x00100000u, 7, 2, 0, &command), TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandsSend(master_, &command, 1), TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandGetResult(master_, command, outcome), TARN_S_OK);
        std::uint32_t length = sizeof(*wkc);
        ASSERT_EQ(TarnMasterCommandGetData(master_, command, wkc, &length,
                                           TARN_MCMD_RECEIVED | TARN_MCMD_WKC),
                  TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandDestroy(master_, command), TARN_S_OK);
    }

    // Runs the queue until the cyclic bits of the status are the expected ones: an asynchronous
    // start or stop has ended on it.
    void settle(std::uint32_t cyclic_bits)
    {
        for (int i = 0; i < 400 && (status() & 0x1E00u) != cyclic_bits; ++i) {
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue_, 50, &word);
        }
        ASSERT_EQ(status() & 0x1E00u, cyclic_bits);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    std::string adapter_;
    TARN_HANDLE master_ = 0;
    TARN_HANDLE queue_ = 0;
};

// Each export in each state: the checks answer before anything changes, in the Parts' order.
TEST_F(CyclicExports, TheExportsInEachStateOfTheMaster)
{
    // Not connected.
    EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnStartCyclicOperationAsync(master_, 1000, 0, queue_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnStopCyclicOperation(master_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnStopCyclicOperationAsync(master_, queue_), TARN_S_OK);
    EXPECT_EQ(TarnUpdateProcessImage(master_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnUpdateProcessImageCyclic(master_, 0), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(status() & 0x1E00u, 0x1000u);

    // Connected, no configuration.
    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnStartCyclicOperationAsync(master_, 1000, 0, queue_), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    EXPECT_EQ(TarnUpdateProcessImage(master_), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(TarnUpdateProcessImageCyclic(master_, 0), TARN_E_NOT_STARTED);
    EXPECT_EQ(TarnUpdateProcessImageInputs(master_), TARN_E_NOT_STARTED);

    // Configured: the cycle-time check, then the start.
    ASSERT_EQ(configure(), TARN_S_OK);
    EXPECT_EQ(TarnStartCyclicOperation(master_, 0, 0, 0), TARN_E_INVALID_TIME);
    EXPECT_EQ(TarnStartCyclicOperation(master_, 100001, 0, 0), TARN_E_INVALID_TIME);
    EXPECT_EQ(TarnStartCyclicOperationAsync(master_, 9, 0, queue_), TARN_E_INVALID_TIME);
    EXPECT_EQ(TarnStartCyclicOperationAsync(master_, 1000, 0, master_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(started(), 0);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);

    // Started.
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(status() & 0x1E00u, 0x400u);
    EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_E_ALREADY_STARTED);
    EXPECT_EQ(TarnStartCyclicOperationAsync(master_, 1000, 0, queue_), TARN_E_ALREADY_STARTED);
    EXPECT_EQ(TarnDisconnectMaster(master_), TARN_E_ALREADY_STARTED);
    EXPECT_EQ(TarnUpdateProcessImage(master_), TARN_S_OK);
    EXPECT_EQ(TarnUpdateProcessImageCyclic(master_, 0), TARN_S_OK);
    EXPECT_EQ(TarnUpdateProcessImageInputs(master_), TARN_E_CONFIG_VERIFICATION);
    ASSERT_EQ(TarnStopCyclicOperationAsync(master_, queue_), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(settle(0x1000u));
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(status() & 0x1E00u, 0x1000u);
    // And again through the asynchronous start.
    ASSERT_EQ(TarnStartCyclicOperationAsync(master_, 1000, 0, queue_), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(settle(0x400u));
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    EXPECT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
}

// At a cycle time of 100 ms the master time moves in whole steps of 100 ms: an offline tick in
// between would add 1 ms. After the stop the offline cycle moves it on again.
TEST_F(CyclicExports, NoOfflineTicksWhileCyclicAndTheyComeBackAfterTheStop)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_EQ(configure_without_cycle(), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 100000, 0, 0), TARN_S_OK);
    // A tick that was already queued when the offline timer went may still come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t begin = master_time();
    ASSERT_TRUE(eventually([&] { return master_time() - begin >= 300 * kMs; }));
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t before = master_time();
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        EXPECT_EQ((master_time() - before) % (100 * kMs), 0u) << "an offline tick while cyclic";
    }
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    // Offline ticks of 1 ms: the time moves on well before a 100 ms cycle could have come.
    const std::uint64_t stopped = master_time();
    ASSERT_TRUE(eventually([&] { return master_time() - stopped >= 5 * kMs; }));
    EXPECT_NE((master_time() - stopped) % (100 * kMs), 0u);
}

// The master's adapter detached while cyclic operation runs: the master stays started without a
// connection, the synchronous stop still ends cyclic operation, and no cycle runs then.
TEST_F(CyclicExports, DetachWhileCyclic)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_EQ(configure(), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnDetachMaster(master_, adapter_.c_str(), queue_), TARN_S_PENDING);
    for (int i = 0; i < 400 && (status() & 0x10u) != 0; ++i) {
        std::uintptr_t word = 0;
        TarnSyncQueueWait(queue_, 50, &word);
    }
    ASSERT_EQ(status() & 0x10u, 0u);
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(TarnUpdateProcessImage(master_), TARN_E_NOT_CONNECTED);
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(status() & 0x1E00u, 0x1000u);
    // Not connected: no offline cycle either.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t after = master_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(master_time(), after);
    // Connected again, it starts again.
    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
}

// Freeing a master in cyclic operation stops it on the way.
TEST_F(CyclicExports, FreeWhileCyclic)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_EQ(configure(), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
}

// Master commands leave in every state of the master that has a channel: offline, and in
// cyclic operation, whose cycle gives the scheduler its run. Without a channel the blocking send
// refuses at once instead of waiting for a cycle that never comes.
TEST_F(CyclicExports, MasterCommandsLeaveOfflineAndInCyclicOperation)
{
    TARN_HANDLE command = 0;
    ASSERT_EQ(TarnMasterCommandCreate(master_, 0x00100000u, 7, 2, 0, &command), TARN_S_OK);
    EXPECT_EQ(TarnMasterCommandsSend(master_, &command, 1), TARN_E_NOT_CONNECTED);
    ASSERT_EQ(TarnMasterCommandDestroy(master_, command), TARN_S_OK);

    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_EQ(configure(), TARN_S_OK);
    TARN_RESULT outcome = TARN_E_GENERAL;
    std::uint16_t wkc = 0;
    ASSERT_NO_FATAL_FAILURE(send_broadcast_read(&outcome, &wkc));
    EXPECT_EQ(outcome, TARN_S_OK);
    EXPECT_EQ(wkc, 5u);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    for (int i = 0; i < 3; ++i) {
        outcome = TARN_E_GENERAL;
        wkc = 0;
        ASSERT_NO_FATAL_FAILURE(send_broadcast_read(&outcome, &wkc));
        EXPECT_EQ(outcome, TARN_S_OK) << std::hex << outcome;
        EXPECT_EQ(wkc, 5u);
    }
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(send_broadcast_read(&outcome, &wkc));
    EXPECT_EQ(outcome, TARN_S_OK);
}

// With timed-send emulation the transmit stamps pace the master.
class TimedSendEmulation : public CyclicExports {
protected:
    std::string master_section() const override { return "master.timedsend.emulation.enable=1\n"; }
};

// The monotonic time moves on by the scheduler's cycle time with every stamp, while the local
// time follows the cycle events; cyclic start and stop set both to the wall clock again.
TEST_F(TimedSendEmulation, TheMonotonicTimeFollowsTheStamps)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return (status() & 0x40000000u) != 0; }));
    const std::uint64_t begin = input_u64("Master.Runtime.LocalTimeMonotonic");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(input_u64("Master.Runtime.LocalTimeMonotonic") - begin, 50 * kMs);
    ASSERT_EQ(configure(), TARN_S_OK);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    const std::uint64_t started = input_u64("Master.Runtime.LocalTimeMonotonic");
    ASSERT_TRUE(eventually(
        [&] { return input_u64("Master.Runtime.LocalTimeMonotonic") - started >= 50 * kMs; }));
    ASSERT_EQ(TarnStopCyclicOperation(master_), TARN_S_OK);
}

// A connected master with timed-send emulation is freed without a disconnect first: its last
// channel goes although stamps were on their way when the teardown began.
TEST_F(TimedSendEmulation, FreeWhileConnected)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return (status() & 0x40000000u) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
}

} // namespace
