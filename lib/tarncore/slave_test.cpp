// The slave module on a master of the whole library, connected to the simulated segment: the
// start-up delay on the system time's real timers (it ends by itself, and a master freed while it
// runs goes without waiting for it), the set services of the work executor beside the exports of
// an application thread, and the slave names that the process-image variables compose.
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/lock/master_lock.h"
#include "process/vars/pivars_services.h"
#include "slaves/slave/slave_services.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

inline constexpr TaskService<0x7B0031> kRunHere{};
// Every executor runs the test's code; the test raises the state machine's query, which the
// work executor declares, in the state machine's place.
using Noted = NotedMaster<kRunHere.id>;

using tarn_test::read_file;

class SlavesOnAMaster : public ::testing::Test {
protected:
    void start(const std::string& master_lines)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_slavem_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("SlaveM", Noted::note_master, "[SlaveM]\n" + master_lines);
        master_ = Noted::master.load();
        ASSERT_NE(master_, nullptr);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        whole_.stop();
        fs::remove_all(folder_);
    }

    void on_work(std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, TARN_EXECUTOR_WORK, std::move(body)),
                  TARN_S_OK);
    }

    // The lock flags the slave module answers for a slave on its way from INIT to PRE-OP.
    std::uint8_t flags(std::uint16_t address)
    {
        std::uint8_t flags = 0;
        on_work([&](TARN_ENV* work) {
            EXPECT_EQ(service_broadcast(work, SVC_TRANSITION_QUERY_SLAVE_FLAGS, address,
                                        std::uint32_t{1}, std::uint32_t{2}, &flags),
                      TARN_S_OK);
        });
        return flags;
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
};

TEST_F(SlavesOnAMaster, TheStartupDelayEndsOnItsTimer)
{
    ASSERT_NO_FATAL_FAILURE(start("transition.StartupDelayMs=20\n"));
    EXPECT_EQ(flags(1001), 0);
    on_work([](TARN_ENV* work) {
        EXPECT_EQ(service_call(work, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x01u),
                  TARN_S_OK);
    });
    EXPECT_EQ(flags(1001), TARN_SLAVE_LOCK_STARTUP_DELAY);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return flags(1001) == 0; }));
    // Falling back to INIT from PRE-OP starts it again, and again it ends.
    on_work([](TARN_ENV* work) {
        EXPECT_EQ(service_call(work, SVC_SLAVE_SET_CURRENT_STATE, std::uint16_t{1001}, 2u),
                  TARN_S_OK);
        EXPECT_EQ(service_call(work, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x02u),
                  TARN_S_OK);
        EXPECT_EQ(service_call(work, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x01u),
                  TARN_S_OK);
    });
    EXPECT_EQ(flags(1001), TARN_SLAVE_LOCK_STARTUP_DELAY);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return flags(1001) == 0; }));
}

TEST_F(SlavesOnAMaster, AMasterFreedWhileTheDelayRunsStopsItsTimer)
{
    ASSERT_NO_FATAL_FAILURE(start("transition.StartupDelayMs=600000\n"));
    on_work([](TARN_ENV* work) {
        for (std::uint16_t address = 1001; address <= 1005; ++address) {
            EXPECT_EQ(service_call(work, SVC_SLAVE_SET_ONLINE_STATE, address, 0x01u), TARN_S_OK);
        }
    });
    EXPECT_EQ(flags(1003), TARN_SLAVE_LOCK_STARTUP_DELAY);
    // The timer of ten minutes is stopped by the shutdown; the free does not wait for it.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
}

TEST_F(SlavesOnAMaster, WorkExecutorReportsAndApplicationReadsGoTogether)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    std::atomic<bool> done{false};
    std::thread reports([&] {
        for (int round = 0; round < 200; ++round) {
            on_work([round](TARN_ENV* work) {
                const auto position = static_cast<std::int16_t>(round % 5);
                for (std::uint16_t index = 0; index < 5; ++index) {
                    service_call(work, SVC_SLAVE_SET_POSITION, index, position, std::int16_t{0},
                                 position);
                    service_call(work, SVC_SLAVE_SET_CURRENT_STATE,
                                 static_cast<std::uint16_t>(1001 + index),
                                 static_cast<std::uint32_t>(1 + round % 2));
                }
            });
        }
        done.store(true);
    });
    const std::uint16_t indexes[] = {0, 1, 2, 3, 4};
    int reads = 0;
    while (!done.load() || reads == 0) {
        std::uint16_t positions[5] = {};
        ASSERT_EQ(TarnGetSlaveActivePosIndex(whole_.handle(), 5, indexes, positions), TARN_S_OK);
        for (std::uint16_t position : positions) {
            EXPECT_TRUE(position < 5 || position == 0xFFFF) << position;
        }
        std::uint16_t count = 0;
        ASSERT_EQ(TarnGetSlaveCount(whole_.handle(), &count), TARN_S_OK);
        EXPECT_EQ(count, 5u);
        ++reads;
    }
    reports.join();
    std::uint16_t positions[5] = {};
    ASSERT_EQ(TarnGetSlaveActivePosIndex(whole_.handle(), 5, indexes, positions), TARN_S_OK);
    EXPECT_EQ(positions[2], 199 % 5);
}

TEST_F(SlavesOnAMaster, SlaveVariableNamesComeFromTheTable)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    const TarnMasterLockGuard lock(master_);
    char name[64] = {};
    ASSERT_EQ(service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{1002}, name,
                           std::uint32_t{sizeof(name)}, ".InfoData.State"),
              TARN_S_OK);
    EXPECT_STREQ(name, "di (TN-DI2008).InfoData.State");
    EXPECT_EQ(service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{1002}, name,
                           std::uint32_t{20}, ".InfoData.State"),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{999}, name,
                           std::uint32_t{sizeof(name)}, ".InfoData.State"),
              TARN_E_INVALID_ARGUMENTS);
}

} // namespace
