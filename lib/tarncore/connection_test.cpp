// The master's connection on a master of the whole library, on the simulated segment: the cycle
// event of the offline cycle (its time, its counter, its pace), the offline timer's control for
// cyclic operation, the cycle paced by transmit stamps, a configuration load once connected, and
// a disconnect while frames are in flight.
#include "lib/tarncore/connection_test_support.h"
#include "process/update/piupdate_services.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

namespace {

using namespace connection_testing;

// The status bit of cyclic operation's module saying that no cyclic operation runs, which loads
// ask for; the test stands in for that module.
constexpr std::uint32_t kCyclicStopped = 0x1000;

using ConnectionOnAMaster = LinkedMaster;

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

// One offline tick posted on its own raises exactly one cycle, whether the timer runs or not.
TEST_F(ConnectionOnAMaster, APostedTickRaisesExactlyOneCycle)
{
    static constexpr TARN_TASK_DESC kOnce = {TARN_EXECUTOR_RT, 0x4100, 0,
                                             SVC_MASTER_OFFLINE_TICK.id};
    const std::size_t before = cycle_count();
    ASSERT_EQ(locked([](TARN_ENV* env) {
                  return service_call(env, SVC_TASK_POST, &kOnce, std::uintptr_t{0},
                                      TARN_EXECUTOR_RT);
              }),
              TARN_S_OK);
    ASSERT_TRUE(eventually([&] { return cycle_count() == before + 1; }));
    EXPECT_TRUE(cycles_stopped());
    EXPECT_EQ(cycle_count(), before + 1);
    EXPECT_EQ(seen().back().time, 1'000'000u);
}

// The offline timer's control that cyclic operation uses: stopped, it raises nothing; updated, it
// follows the status (not while cyclic operation runs); disconnected, it is gone.
TEST_F(ConnectionOnAMaster, TheOfflineTimerStopsForCyclicOperationAndComesBackAfter)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(cycles_come());
    EXPECT_TRUE(timer_exists());
    ASSERT_EQ(
        locked([](TARN_ENV* env) { return service_call(env, SVC_MASTER_OFFLINE_TIMER_STOP); }),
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
    // The master's own start step has marked cyclic operation stopped, which a load needs too.
    EXPECT_NE(status() & kCyclicStopped, 0u);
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
    std::vector<std::uint16_t> wkcs;
    ASSERT_NO_FATAL_FAILURE(queue_broadcast_reads(kTransfers, &commands, &wkcs));
    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    EXPECT_EQ(status() & (TARN_LINK_CONNECTED | TARN_LINK_NO_CHANNEL), TARN_LINK_NO_CHANNEL);
    // Those still queued expire on no cycle: the master's next connection sends them.
    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return transfers_.ended.load() == kTransfers; }))
        << transfers_.ended.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transfers_.ended.load(), kTransfers);
    EXPECT_EQ(transfers_.answered.load() + transfers_.failed.load(), kTransfers);
    // The basic segment's five slaves answer a broadcast read.
    for (std::uint16_t wkc : wkcs) {
        if (wkc != 0xFFFF) {
            EXPECT_EQ(wkc, 5u);
        }
    }
    free_commands(commands);
}

// The master's status word as the shutdown's detach of a channel found it; the hook then leaves
// the slot to the router's own handler and calls it.
struct DetachSeen {
    int calls = 0;
    std::uint32_t status = 0;
};
DetachSeen* g_detach_seen = nullptr;
TARN_RESULT see_detach(TARN_ENV* env, void*, std::uint32_t index, TARN_SYNC_QUEUE* queue,
                       TARN_ASYNC_REQUEST** request)
{
    ++g_detach_seen->calls;
    TARN_RESULT stored = 0;
    service_call(env, SVC_MASTERSTATUS_PEEK, &g_detach_seen->status, &stored);
    env_unregister_handler(env, SVC_ROUTER_DETACH_CHANNEL, see_detach, nullptr);
    return service_call(env, SVC_ROUTER_DETACH_CHANNEL, index, queue, request);
}

// Freeing a connected master detaches its channel as a disconnect does: the status word says a
// detach is under way (0x20) and no longer that no channel is open (0x40).
TEST_F(ConnectionOnAMaster, TheShutdownsDetachMarksTheStatusWord)
{
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_TRUE(cycles_come());
    DetachSeen seen;
    g_detach_seen = &seen;
    ASSERT_EQ(locked([](TARN_ENV* env) {
                  return env_register_handler(env, SVC_ROUTER_DETACH_CHANNEL, see_detach, nullptr,
                                              255);
              }),
              TARN_S_OK);
    master_.free();
    g_detach_seen = nullptr;
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status & (TARN_LINK_CONNECTED | TARN_LINK_DETACH_PENDING | TARN_LINK_NO_CHANNEL),
              TARN_LINK_CONNECTED | TARN_LINK_DETACH_PENDING)
        << std::hex << seen.status;
}

// Keeps the RT executor busy from a thread of its own until let go: changes of the channels and
// of the status wait meanwhile, so that calls made then overlap.
class RtHold {
public:
    explicit RtHold(transport_test::RtMaster& master)
        : thread_([this, &master] {
              master.rt([this](TARN_ENV*) {
                  std::unique_lock<std::mutex> lock(mutex_);
                  held_ = true;
                  changed_.notify_all();
                  changed_.wait(lock, [this] { return released_; });
              });
          })
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~RtHold()
    {
        release();
        thread_.join();
    }
    RtHold(const RtHold&) = delete;
    RtHold& operator=(const RtHold&) = delete;
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

// Runs the application's queue until the word comes, within a generous bound.
bool word_comes(TARN_HANDLE queue, std::uintptr_t expected)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        std::uintptr_t word = 0;
        if (TarnSyncQueueWait(queue, 100, &word) == TARN_S_STATE_CHANGED && word == expected) {
            return true;
        }
    }
    return false;
}

// Attaches, detaches and a connect that overlap each hear of their own end: a connect that waits
// on its own queue while an attach on the application's queue is under way, and two detaches on
// two queues, each of one port of the basic segment.
TEST_F(ConnectionOnAMaster, OverlappingLinkChangesEachReportTheirOwnEnd)
{
    const std::string port0 = adapter();
    const std::string port1 = adapter() + "#1";
    TARN_HANDLE first = 0;
    TARN_HANDLE second = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &first), TARN_S_OK);
    ASSERT_EQ(TarnSyncQueueCreate(50, &second), TARN_S_OK);
    const auto master_word = reinterpret_cast<std::uintptr_t>(master_.master_env());

    std::future<TARN_RESULT> connected;
    {
        RtHold hold(master_);
        connected = std::async(std::launch::async, [&] { return connect(); });
        // The count is the master's, kept under its lock.
        ASSERT_TRUE(eventually([&] {
            std::uint32_t pending = 0;
            locked([&](TARN_ENV* env) {
                pending = master_descriptor(env)->pending_attaches;
                return TARN_S_OK;
            });
            return pending == 1;
        }));
        ASSERT_EQ(TarnAttachMaster(master_.handle(), port1.c_str(), first), TARN_S_PENDING);
    }
    ASSERT_EQ(connected.wait_for(20s), std::future_status::ready) << "the connect never heard";
    EXPECT_EQ(connected.get(), TARN_S_OK);
    // Both asked the router for the channel index the table had then: the attach that came
    // second is refused there, and hears of it on its own queue.
    EXPECT_TRUE(word_comes(first, master_word)) << "the attach never reported";
    EXPECT_EQ(status() & (TARN_LINK_ATTACH_PENDING | TARN_LINK_CONNECTED), TARN_LINK_CONNECTED);
    std::uint32_t channels = 0;
    ASSERT_EQ(locked([&](TARN_ENV* env) {
                  return service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
              }),
              TARN_S_OK);
    if (channels == 1) {
        ASSERT_EQ(TarnAttachMaster(master_.handle(), port1.c_str(), first), TARN_S_PENDING);
        ASSERT_TRUE(word_comes(first, master_word));
    }

    {
        RtHold hold(master_);
        ASSERT_EQ(TarnDetachMaster(master_.handle(), port1.c_str(), first), TARN_S_PENDING);
        ASSERT_EQ(TarnDetachMaster(master_.handle(), port0.c_str(), second), TARN_S_PENDING);
    }
    EXPECT_TRUE(word_comes(first, master_word)) << "the first detach never reported";
    EXPECT_TRUE(word_comes(second, master_word)) << "the second detach never reported";
    EXPECT_TRUE(eventually([&] {
        return (status() & (TARN_LINK_DETACH_PENDING | TARN_LINK_NO_CHANNEL)) ==
               TARN_LINK_NO_CHANNEL;
    }));
    EXPECT_EQ(TarnSyncQueueDestroy(first), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(second), TARN_S_OK);
}

// The base cycle time of the configuration, as the process-image update says it for the tasks of
// a loaded ENI: the test's handler goes in front of the update's own.
std::atomic<std::uint64_t> g_base_cycle{0};

TARN_RESULT stand_in_base_cycle(TARN_ENV*, void*, std::uint64_t* time)
{
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = g_base_cycle.load();
    return TARN_S_OK;
}

// The external cycle time must divide the base cycle time; all ones takes the base cycle time;
// without a base cycle time any but 0 and all ones goes. A refused time keeps the one before.
TEST_F(ConnectionOnAMaster, TheExternalCycleTimeDividesTheBaseCycleTime)
{
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    ASSERT_EQ(locked([](TARN_ENV* env) {
                  return env_register_handler(env, SVC_PIUPDATE_GET_BASE_CYCLE_TIME,
                                              stand_in_base_cycle, nullptr, 200);
              }),
              TARN_S_OK);
    const struct {
        std::uint64_t base;
        std::uint64_t asked;
        TARN_RESULT result;
        std::uint64_t kept;
    } cases[] = {
        {1'000'000, 250'000, TARN_S_OK, 250'000},
        {1'000'000, 300'000, TARN_E_INVALID_TIME, 250'000},
        {1'000'000, kAll, TARN_S_OK, 1'000'000},
        {1'000'000, 1'000'000, TARN_S_OK, 1'000'000},
        {1'000'000, 2'000'000, TARN_E_INVALID_TIME, 1'000'000},
        {1'000'000, 0, TARN_E_INVALID_TIME, 1'000'000},
        {0, kAll, TARN_E_INVALID_TIME, 1'000'000},
        {0, 300'000, TARN_S_OK, 300'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " / " + std::to_string(c.asked));
        g_base_cycle = c.base;
        EXPECT_EQ(TarnSetExternalCycleTime(master_.handle(), c.asked), c.result);
        std::uint64_t kept = 0;
        locked([&](TARN_ENV* env) {
            kept = master_descriptor(env)->external_cycle_time_ns;
            return TARN_S_OK;
        });
        EXPECT_EQ(kept, c.kept);
    }
    locked([](TARN_ENV* env) {
        return env_unregister_handler(env, SVC_PIUPDATE_GET_BASE_CYCLE_TIME, stand_in_base_cycle,
                                      nullptr);
    });
}

// With the driver's timed-send emulation the cycle is paced by transmit stamps: no offline
// timer runs, and every stamp that comes back raises a cycle.
class StampPaced : public LinkedMaster {
protected:
    void SetUp() override { start("master.timedsend.emulation.enable=1\n"); }
};

TEST_F(StampPaced, EveryTransmitStampIsAnOfflineCycle)
{
    // Not connected, a stamp paces nothing.
    std::size_t unconnected = 0;
    ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
        service_broadcast(rt, SVC_ROUTER_TX_STAMP);
        unconnected = cycle_count();
    }),
              TARN_S_OK);
    EXPECT_EQ(unconnected, 0u);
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

// Connected, the stamps pace the offline cycle on their own: each tick's scheduler run sends the
// stamp whose return is the next tick, one offline cycle after the last, and the cycles stop with
// the disconnect.
TEST_F(StampPaced, TheStampsOfTheSimulatedAdapterPaceTheOfflineCycle)
{
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_NE(status() & TARN_LINK_TIMED_SEND, 0u);
    ASSERT_TRUE(eventually([&] { return cycle_count() >= 40; })) << cycle_count();
    const auto took = std::chrono::steady_clock::now() - begun;
    const std::vector<Seen> events = seen();
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].time, 1'000'000u) << i;
        if (i > 0) {
            EXPECT_EQ(events[i].counter, events[i - 1].counter + 1) << i;
        }
    }
    // The send time moves on by one cycle per stamp: forty stamps come 40 ms after the link at
    // the earliest.
    EXPECT_GE(took, 39ms);
    EXPECT_FALSE(timer_exists());
    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    EXPECT_TRUE(cycles_stopped());
}

// In cyclic operation the stamps pace the master's cycle of 250 us, and after the stop the
// offline cycle of 1 ms again: no timer of either kind runs.
TEST_F(StampPaced, TheStampsPaceCyclicOperationAndTheOfflineCycleAfterIt)
{
    std::ifstream file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    std::stringstream text;
    text << file.rdbuf();
    // The master cycles at the configuration's base cycle: the example's task is made a 250 us
    // one here.
    std::string eni = text.str();
    const std::string task_cycle = "<CycleTime>1000</CycleTime>";
    ASSERT_NE(eni.find(task_cycle), std::string::npos);
    eni.replace(eni.find(task_cycle), task_cycle.size(), "<CycleTime>250</CycleTime>");
    std::uint32_t load = 0;
    ASSERT_EQ(connect(), TARN_S_OK);
    ASSERT_EQ(TarnLoadConfigFromString(master_.handle(), eni.data(),
                                       static_cast<std::uint32_t>(eni.size()), 1, &load),
              TARN_S_OK);
    const auto cycles_of = [&](std::uint64_t time, std::size_t from) {
        const std::vector<Seen> events = seen();
        std::size_t count = 0;
        for (std::size_t i = from; i < events.size(); ++i) {
            count += events[i].time == time ? 1 : 0;
        }
        return count;
    };
    ASSERT_EQ(TarnStartCyclicOperation(master_.handle(), 250, 0, 0), TARN_S_OK);
    const std::size_t started = cycle_count();
    ASSERT_TRUE(eventually([&] { return cycles_of(250'000, started) >= 40; }))
        << cycles_of(250'000, started);
    EXPECT_FALSE(timer_exists());
    bool cycle_timer = true;
    locked([&](TARN_ENV* env) {
        cycle_timer = master_descriptor(env)->cyclic_timer != nullptr;
        return TARN_S_OK;
    });
    EXPECT_FALSE(cycle_timer);
    ASSERT_EQ(TarnStopCyclicOperation(master_.handle()), TARN_S_OK);
    std::this_thread::sleep_for(5ms);
    const std::size_t stopped = cycle_count();
    ASSERT_TRUE(eventually([&] { return cycles_of(1'000'000, stopped) >= 10; }));
    EXPECT_EQ(cycles_of(250'000, stopped), 0u);
    EXPECT_FALSE(timer_exists());
    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    EXPECT_TRUE(cycles_stopped());
}

} // namespace
