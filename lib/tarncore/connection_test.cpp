// The master's connection on a master of the whole library, on the simulated segment: the cycle
// event of the offline cycle (its time, its counter, its pace), the offline timer's control for
// cyclic operation, the cycle paced by transmit stamps, a configuration load once connected, and
// a disconnect while frames are in flight.
#include "master/creator/creator.h"
#include "master/connection/connection_services.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "tests/master_test_support.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_test::eventually;

// The status bit of cyclic operation's module saying that no cyclic operation runs, which loads
// ask for; that module stands in for itself where these tests set it.
constexpr std::uint32_t kCyclicStopped = 0x1000;

// One cycle event as the RT environment saw it.
struct Seen {
    std::uint64_t time;
    std::uint32_t counter;
};

struct CycleProbe {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<std::size_t> count{0};
};
CycleProbe* g_cycles = nullptr;

TARN_RESULT note_cycle(TARN_ENV* env, void*, std::uint64_t time)
{
    std::uint32_t counter = 0;
    service_call(env, SVC_MASTER_GET_CYCLE_COUNTER, &counter);
    const std::lock_guard<std::mutex> lock(g_cycles->mutex);
    if (g_cycles->seen.size() < 100000) {
        g_cycles->seen.push_back({time, counter});
    }
    g_cycles->count.store(g_cycles->seen.size());
    return TARN_S_OK;
}

// The end of one transfer of the test, on RT: its result noted, its request fired.
constexpr TaskService<0x7C0010> kTransferEnded{};
struct Transfers {
    std::atomic<int> ended{0};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
};
Transfers* g_transfers = nullptr;

TARN_RESULT transfer_ended(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    ++(TARN_FAILED(result) ? g_transfers->failed : g_transfers->answered);
    ++g_transfers->ended;
    asyncreq_fire_completion(env, request);
    return TARN_S_OK;
}

class ConnectionOnAMaster : public ::testing::Test {
protected:
    void SetUp() override { start(""); }

    void start(const std::string& master_section)
    {
        g_cycles = &cycles_;
        g_transfers = &transfers_;
        folder_ = fs::path(::testing::TempDir()) / ("tarn_link_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        fs::copy_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "DefaultFolder=" + (folder_ / "files").string() + "\n[Link]\n" + master_section));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(master_.create("Link"), TARN_S_OK);
        ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
            env_register_handler(rt, SVC_MASTER_EVT_CYCLE, note_cycle, nullptr, 40);
            env_implement(rt, kTransferEnded, transfer_ended, nullptr);
        }),
                  TARN_S_OK);
    }
    void TearDown() override
    {
        master_.free();
        TarnVoveDestroy();
        fs::remove_all(folder_);
        g_cycles = nullptr;
        g_transfers = nullptr;
    }

    std::u16string adapter() const
    {
        const std::string name = "sim:" + (folder_ / "basic.xml").string();
        return std::u16string(name.begin(), name.end());
    }
    TARN_RESULT connect()
    {
        const std::u16string name = adapter();
        return TarnConnectMaster(master_.handle(), 0, name.c_str(), nullptr, 0);
    }

    std::vector<Seen> seen()
    {
        const std::lock_guard<std::mutex> lock(cycles_.mutex);
        return cycles_.seen;
    }
    std::size_t cycle_count() const { return cycles_.count.load(); }
    // Whether the cycle events keep coming: more than a few within a generous bound.
    bool cycles_come()
    {
        const std::size_t start = cycle_count();
        return eventually([&] { return cycle_count() >= start + 5; });
    }
    // Whether they have stopped: none for 30 ms once the last one on its way has come.
    bool cycles_stopped()
    {
        std::this_thread::sleep_for(20ms);
        const std::size_t start = cycle_count();
        std::this_thread::sleep_for(30ms);
        return cycle_count() == start;
    }

    template <typename Call> TARN_RESULT locked(Call call)
    {
        const TarnMasterLockGuard lock(master_.master_env());
        return call(master_.master_env());
    }
    TARN_RESULT set_status(std::uint32_t bits, std::uint32_t mask)
    {
        return locked([&](TARN_ENV* env) {
            TARN_ASYNC_REQUEST* request = nullptr;
            TARN_RESULT result = service_call(env, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK,
                                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
            if (result == TARN_S_PENDING) {
                result = service_call(env, SVC_ASYNCREQ_WAIT, request, 10000u);
                asyncreq_fire_completion(env, request);
            }
            return result;
        });
    }
    std::uint32_t status()
    {
        std::uint32_t word = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(TarnMasterGetStatus(master_.handle(), &word, &stored), TARN_S_OK);
        return word;
    }
    bool timer_exists()
    {
        bool exists = false;
        locked([&](TARN_ENV* env) {
            exists = master_descriptor(env)->offline_timer != nullptr;
            return TARN_S_OK;
        });
        return exists;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    transport_test::RtMaster master_;
    CycleProbe cycles_;
    Transfers transfers_;
};

// Connected, every offline cycle raises one cycle event of 1 ms, its counter one more than the
// last; the OS timer never ticks faster than its period.
TEST_F(ConnectionOnAMaster, EveryOfflineCycleRaisesOneCycleEventOfOneMillisecond)
{
    EXPECT_TRUE(cycles_stopped()) << "cycle events before the master is connected";
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return cycle_count() >= 40; }));
    const auto took = std::chrono::steady_clock::now() - begun;
    const std::vector<Seen> events = seen();
    ASSERT_GE(events.size(), 40u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].time, 1'000'000u) << i;
        if (i > 0) {
            EXPECT_EQ(events[i].counter, events[i - 1].counter + 1) << i;
        }
    }
    // Forty 1 ms periods take 40 ms at least, the first tick one period after the start.
    EXPECT_GE(took, 39ms);
}

// The offline timer's control that cyclic operation uses: stopped, it raises nothing; updated, it
// follows the status (not while cyclic operation runs); disconnected, it is gone.
TEST_F(ConnectionOnAMaster, TheOfflineTimerStopsForCyclicOperationAndComesBackAfter)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(cycles_come());
    EXPECT_TRUE(timer_exists());
    ASSERT_EQ(locked([](TARN_ENV* env) { return service_call(env, SVC_MASTER_OFFLINE_TIMER_STOP); }),
              TARN_S_OK);
    EXPECT_FALSE(timer_exists());
    EXPECT_TRUE(cycles_stopped());

    // While cyclic operation runs, the update keeps it stopped.
    ASSERT_EQ(set_status(TARN_LINK_CYCLIC, TARN_LINK_CYCLIC), TARN_S_OK);
    ASSERT_EQ(
        locked([](TARN_ENV* env) { return service_call(env, SVC_MASTER_OFFLINE_TIMER_UPDATE); }),
        TARN_S_OK);
    EXPECT_FALSE(timer_exists());
    EXPECT_TRUE(cycles_stopped());
    EXPECT_EQ(TarnDisconnectMaster(master_.handle()), TARN_E_ALREADY_STARTED);

    // Stopped again, the update brings the offline cycle back.
    ASSERT_EQ(set_status(0, TARN_LINK_CYCLIC), TARN_S_OK);
    ASSERT_EQ(
        locked([](TARN_ENV* env) { return service_call(env, SVC_MASTER_OFFLINE_TIMER_UPDATE); }),
        TARN_S_OK);
    EXPECT_TRUE(timer_exists());
    EXPECT_TRUE(cycles_come());

    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    EXPECT_FALSE(timer_exists());
    EXPECT_TRUE(cycles_stopped());
    // Not connected, an update starts nothing.
    ASSERT_EQ(
        locked([](TARN_ENV* env) { return service_call(env, SVC_MASTER_OFFLINE_TIMER_UPDATE); }),
        TARN_S_OK);
    EXPECT_FALSE(timer_exists());
}

// A configuration load needs the master connected.
TEST_F(ConnectionOnAMaster, AConfigurationLoadsOnceConnected)
{
    ASSERT_EQ(set_status(kCyclicStopped, kCyclicStopped), TARN_S_OK);
    std::ifstream file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    std::stringstream text;
    text << file.rdbuf();
    const std::string eni = text.str();
    const auto length = static_cast<std::uint32_t>(eni.size());
    std::uint32_t load = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_.handle(), eni.data(), length, 1, &load),
              TARN_E_NOT_CONNECTED);
    ASSERT_EQ(connect(), TARN_S_OK);
    load = 0;
    EXPECT_EQ(TarnLoadConfigFromString(master_.handle(), eni.data(), length, 1, &load), TARN_S_OK);
    EXPECT_NE(status() & TARN_LINK_CONFIGURED, 0u);
    std::uint8_t configured = 0;
    EXPECT_EQ(locked([&](TARN_ENV* env) {
        return service_call(env, SVC_MASTER_IS_CONFIGURED, &configured);
    }),
              TARN_S_OK);
    EXPECT_EQ(configured, 1);
}

// Transfers in flight when the master disconnects each end once: answered with the segment's
// working counter, or failed; none is left waiting, and the master connects again.
TEST_F(ConnectionOnAMaster, ADisconnectWithFramesInFlightEndsEveryTransferOnce)
{
    constexpr int kTransfers = 24;
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(cycles_come());
    std::vector<TARN_COMMAND*> commands;
    std::vector<std::uint16_t> wkcs(kTransfers, 0xFFFF);
    ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
        for (int i = 0; i < kTransfers; ++i) {
            TARN_COMMAND* command = nullptr;
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                                   TARN_COMMAND_TYPE{7}, 2u, &command),
                      TARN_S_OK);
            commands.push_back(command);
            service_call(rt, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkcs[i]);
            TARN_ASYNC_REQUEST* request = nullptr;
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request),
                      TARN_S_OK);
            static constexpr TARN_TASK_DESC kEnded = {TARN_EXECUTOR_RT, 0x2000, 0,
                                                      kTransferEnded.id};
            ASSERT_EQ(service_call(rt, SVC_ASYNCREQ_ADD_TASK, request, &kEnded,
                                   reinterpret_cast<std::uintptr_t>(request)),
                      TARN_S_OK);
        }
    }),
              TARN_S_OK);
    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    EXPECT_EQ(status() & (TARN_LINK_CONNECTED | TARN_LINK_NO_CHANNEL), TARN_LINK_NO_CHANNEL);
    // Those still queued expire on no cycle: the master's next connection sends them.
    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return transfers_.ended.load() == kTransfers; }))
        << transfers_.ended.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transfers_.ended.load(), kTransfers);
    EXPECT_EQ(transfers_.answered.load() + transfers_.failed.load(), kTransfers);
    master_.rt([&](TARN_ENV* rt) {
        for (int i = 0; i < kTransfers; ++i) {
            SCOPED_TRACE(i);
            // The basic segment's five slaves answer a broadcast read.
            if (wkcs[i] != 0xFFFF) {
                EXPECT_EQ(wkcs[i], 5u);
            }
            service_call(rt, SVC_SCHEDULER_COMMAND_FREE, commands[i]);
        }
    });
}

// With the driver's timed-send emulation the cycle is paced by transmit stamps: no offline
// timer runs, and every stamp that comes back raises a cycle.
class StampPaced : public ConnectionOnAMaster {
protected:
    void SetUp() override { start("master.timedsend.emulation.enable=1\n"); }
};

TEST_F(StampPaced, EveryTransmitStampIsAnOfflineCycle)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_NE(status() & TARN_LINK_TIMED_SEND, 0u);
    EXPECT_FALSE(timer_exists());
    const std::size_t before = cycle_count();
    constexpr std::size_t kStamps = 5;
    ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
        for (std::size_t i = 0; i < kStamps; ++i) {
            service_broadcast(rt, SVC_ROUTER_TX_STAMP);
        }
    }),
              TARN_S_OK);
    EXPECT_GE(cycle_count(), before + kStamps);
    for (const Seen& event : seen()) {
        EXPECT_EQ(event.time, 1'000'000u);
    }
    // While a detach is under way, a stamp raises nothing.
    ASSERT_EQ(set_status(TARN_LINK_DETACH_PENDING, TARN_LINK_DETACH_PENDING), TARN_S_OK);
    std::size_t during = 0;
    std::size_t after = 0;
    ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
        during = cycle_count();
        service_broadcast(rt, SVC_ROUTER_TX_STAMP);
        after = cycle_count();
    }),
              TARN_S_OK);
    EXPECT_EQ(after, during);
    ASSERT_EQ(set_status(0, TARN_LINK_DETACH_PENDING), TARN_S_OK);
    EXPECT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
}

} // namespace
