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
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        fs::copy_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        adapter_ = "sim:" + (folder_ / "basic.xml").string();
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Cycle", &master_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(50, &queue_), TARN_S_OK);
    }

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
    ASSERT_EQ(configure(), TARN_S_OK);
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

} // namespace
