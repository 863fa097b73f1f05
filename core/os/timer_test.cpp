#include "core/os/os.h"
#include "core/os/queue.h"
#include "core/os/timer.h"
#include "tarn/tarn_result.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// From 1 ms up whole milliseconds; below 1 ms the period itself, so a short cycle keeps its pace.
TEST(TimerArming, PeriodsFromOneMillisecondRoundUpAndShorterOnesStay)
{
    const struct {
        std::uint64_t requested_ns;
        std::uint64_t period_ns;
        std::uint64_t first_due_ns;
    } cases[] = {
        {0, 10000, 10000},
        {9999, 10000, 10000},
        {250000, 250000, 250000},
        {999999, 999900, 999900},
        {1000000, 1000000, 1000000},
        {1000001, 2000000, 1000000},
        {1500099, 2000000, 1500000}, // the first due time keeps 100 ns steps
        {10000000, 10000000, 10000000},
        {3600000000000ull, 3600000000000ull, 3600000000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested_ns);
        const TarnTimerArming arming = TarnTimerComputeArming(c.requested_ns);
        EXPECT_EQ(arming.period_ns, c.period_ns);
        EXPECT_EQ(arming.first_due_ns, c.first_due_ns);
    }
}

// Waits for the next tick on the queue (generous limit) and returns its payload; null on time-out.
void* next_tick_on(TARN_BLOCKING_QUEUE* queue)
{
    TARN_MESSAGE* node = nullptr;
    if (TarnBlockingQueueWait(queue, &node, 10000) != TARN_S_OK) {
        return nullptr;
    }
    void* payload = TarnMessageQueueLFGetPayload(node);
    TarnMessageQueueLFFreeMessage(nullptr, node);
    return payload;
}

void drain(TARN_BLOCKING_QUEUE* queue)
{
    TARN_MESSAGE* node = nullptr;
    while (TarnBlockingQueueWait(queue, &node, 0) == TARN_S_OK) {
        TarnMessageQueueLFFreeMessage(nullptr, node);
    }
}

// A running timer thread, a blocking queue for its ticks, and nothing left after the test.
class TimerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
        ASSERT_EQ(TarnBlockingQueueCreate(16, 0, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnTimerStart(nullptr, &timer_), TARN_S_OK);
    }
    void TearDown() override
    {
        TarnTimerStop(nullptr, timer_);
        drain();
        TarnBlockingQueueDestroy(queue_);
        TarnMessageQueueLFShutdown();
        EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
    }
    void drain() { ::drain(queue_); }
    void* next_tick() { return next_tick_on(queue_); }

    TARN_TIMER* timer_ = nullptr;
    TARN_BLOCKING_QUEUE* queue_ = nullptr;
    int payload_ = 0;
};

TEST_F(TimerTest, TicksArriveWithThePayload)
{
    TARN_TIMER_ENTRY* entry = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 2000000, &entry), TARN_S_OK);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(next_tick(), &payload_) << "tick " << i;
    }
    // Five ticks of 2 ms cannot come sooner than 10 ms after arming.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_S_OK);
    EXPECT_EQ(TarnTimerActiveCount(timer_), 0u);
}

TEST_F(TimerTest, CancelErrors)
{
    int other = 0;
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, nullptr), TARN_E_NO_CONTENT);
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 3600000000000ull, &entry),
              TARN_S_OK);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, reinterpret_cast<TARN_TIMER_ENTRY*>(&other)),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnTimerActiveCount(timer_), 1u);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_S_OK);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_E_NO_CONTENT);
}

TEST_F(TimerTest, The63rdTimerIsRefused)
{
    std::vector<TARN_TIMER_ENTRY*> entries(TARN_TIMER_MAX_TIMERS);
    for (TARN_TIMER_ENTRY*& entry : entries) {
        ASSERT_EQ(
            TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 3600000000000ull, &entry),
            TARN_S_OK);
    }
    TARN_TIMER_ENTRY* refused = nullptr;
    EXPECT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &refused),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(TarnTimerActiveCount(timer_), TARN_TIMER_MAX_TIMERS);
    // One cancelled makes room for one more; the rest go with the stop in TearDown.
    ASSERT_EQ(TarnTimerCancel(nullptr, timer_, entries[30]), TARN_S_OK);
    EXPECT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &refused),
              TARN_S_OK);
    EXPECT_EQ(TarnTimerActiveCount(timer_), TARN_TIMER_MAX_TIMERS);
}

TEST_F(TimerTest, StartWhileRunningIsBusyAndRestartWorks)
{
    TARN_TIMER* second = nullptr;
    EXPECT_EQ(TarnTimerStart(nullptr, &second), TARN_E_BUSY);
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    TarnTimerStop(nullptr, timer_);
    EXPECT_EQ(TarnTimerActiveCount(timer_), 0u);
    EXPECT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry),
              TARN_E_INVALID_ARGUMENTS)
        << "no thread to take the timer over";
    drain();
    ASSERT_EQ(TarnTimerStart(nullptr, &timer_), TARN_S_OK);
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    EXPECT_EQ(next_tick(), &payload_);
}

TEST_F(TimerTest, TicksWithoutAFreeNodeAreDroppedAndTheThreadGoesOn)
{
    // Take every free node so that the timer finds none.
    std::vector<TARN_MESSAGE*> held;
    while (TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, nullptr)) {
        held.push_back(node);
    }
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    TARN_MESSAGE* node = nullptr;
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &node, 30), TARN_E_CALL_TIMEOUT);
    for (TARN_MESSAGE* free_node : held) {
        TarnMessageQueueLFFreeMessage(nullptr, free_node);
    }
    EXPECT_EQ(next_tick(), &payload_) << "ticks come again once nodes are free";
}

// Entries come from the registered allocator, in the environment that added them; environments
// are only names here, counted per name.
std::map<TARN_ENV*, int> g_entries_alive;
void* counting_alloc(TARN_ENV* environment, std::size_t size)
{
    ++g_entries_alive[environment];
    return std::malloc(size);
}
void counting_free(TARN_ENV* environment, void* memory)
{
    --g_entries_alive[environment];
    std::free(memory);
}

TEST_F(TimerTest, EntriesGoBackToTheEnvironmentThatAddedThem)
{
    auto* const adder = reinterpret_cast<TARN_ENV*>(&payload_);
    auto* const other = reinterpret_cast<TARN_ENV*>(&queue_);
    EXPECT_EQ(TarnTimerSetEntryAllocator(counting_alloc, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnTimerSetEntryAllocator(counting_alloc, counting_free), TARN_S_OK);
    TARN_TIMER_ENTRY* a = nullptr;
    TARN_TIMER_ENTRY* b = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(adder, timer_, queue_, &payload_, 3600000000000ull, &a),
              TARN_S_OK);
    ASSERT_EQ(TarnTimerAddPeriodic(adder, timer_, queue_, &payload_, 3600000000000ull, &b),
              TARN_S_OK);
    EXPECT_EQ(g_entries_alive[adder], 2);
    // Entries made with these functions must go back through them.
    EXPECT_EQ(TarnTimerSetEntryAllocator(nullptr, nullptr), TARN_E_BUSY);
    EXPECT_EQ(TarnTimerCancel(other, timer_, a), TARN_S_OK);
    EXPECT_EQ(g_entries_alive[adder], 1);
    TarnTimerStop(other, timer_);
    EXPECT_EQ(g_entries_alive[adder], 0);
    EXPECT_EQ(g_entries_alive[other], 0);
    EXPECT_EQ(TarnTimerSetEntryAllocator(nullptr, nullptr), TARN_S_OK);
}

// Holds the timer thread inside one wake-up once armed, until opened.
struct WakeHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool held = false;
    bool open = false;
};
WakeHold g_hold;

void hold_on_wake()
{
    std::unique_lock<std::mutex> lock(g_hold.mutex);
    if (!g_hold.armed) {
        return;
    }
    g_hold.armed = false;
    g_hold.held = true;
    g_hold.changed.notify_all();
    g_hold.changed.wait(lock, [] { return g_hold.open; });
}

int open_descriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count - 1; // the directory's own
}

using tarn_test::eventually;

// A timer thread held inside a wake-up does not end within the stop's limit. It keeps what it
// uses: a new start runs beside it undisturbed, the held thread posts nothing once it goes on,
// and when it ends it has closed its descriptors and freed its run.
TEST(TimerStop, AThreadLeftRunningKeepsItsOwnRun)
{
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
    TARN_BLOCKING_QUEUE* old_ticks = nullptr;
    TARN_BLOCKING_QUEUE* new_ticks = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(16, 0, &old_ticks), TARN_S_OK);
    ASSERT_EQ(TarnBlockingQueueCreate(16, 0, &new_ticks), TARN_S_OK);
    const int descriptors = open_descriptors();
    const std::int32_t threads = TarnThreadRecordsAlive();
    TarnTimerSetWakeObserver(hold_on_wake);
    TarnTimerSetStopLimit(50);
    int old_payload = 0;
    int new_payload = 0;

    TARN_TIMER* timer = nullptr;
    ASSERT_EQ(TarnTimerStart(nullptr, &timer), TARN_S_OK);
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer, old_ticks, &old_payload, 1000000, &entry),
              TARN_S_OK);
    {
        std::unique_lock<std::mutex> lock(g_hold.mutex);
        g_hold.armed = true;
        ASSERT_TRUE(
            g_hold.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_hold.held; }));
    }
    TarnTimerStop(nullptr, timer);
    EXPECT_EQ(TarnTimerRunsAlive(), 1) << "the held thread keeps its run";
    EXPECT_EQ(TarnTimerActiveCount(timer), 0u);
    drain(old_ticks);

    ASSERT_EQ(TarnTimerStart(nullptr, &timer), TARN_S_OK);
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer, new_ticks, &new_payload, 1000000, &entry),
              TARN_S_OK);
    EXPECT_EQ(next_tick_on(new_ticks), &new_payload);
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.open = true;
        g_hold.changed.notify_all();
    }
    EXPECT_TRUE(eventually([] { return TarnTimerRunsAlive() == 1; }))
        << "the thread left running never ended";
    EXPECT_TRUE(eventually([&] { return TarnThreadRecordsAlive() == threads + 1; }));
    drain(new_ticks);
    EXPECT_EQ(next_tick_on(new_ticks), &new_payload) << "the new thread goes on serving";
    TarnTimerStop(nullptr, timer);
    EXPECT_EQ(TarnTimerRunsAlive(), 0);
    EXPECT_EQ(TarnThreadRecordsAlive(), threads);
    EXPECT_EQ(open_descriptors(), descriptors);
    TARN_MESSAGE* node = nullptr;
    EXPECT_EQ(TarnBlockingQueueWait(old_ticks, &node, 0), TARN_E_CALL_TIMEOUT)
        << "the thread left running posted a tick after its stop";

    TarnTimerSetWakeObserver(nullptr);
    TarnTimerSetStopLimit(10000);
    drain(old_ticks);
    drain(new_ticks);
    TarnBlockingQueueDestroy(old_ticks);
    TarnBlockingQueueDestroy(new_ticks);
    TarnMessageQueueLFShutdown();
    EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
}

TEST(Timer, ArgumentErrors)
{
    EXPECT_EQ(TarnTimerStart(nullptr, nullptr), TARN_E_INVALID_POINTER);
    TARN_TIMER_ENTRY* entry = nullptr;
    EXPECT_EQ(TarnTimerAddPeriodic(nullptr, nullptr, nullptr, nullptr, 1, &entry),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnTimerCancel(nullptr, nullptr, nullptr), TARN_E_INVALID_POINTER);
    TarnTimerStop(nullptr, nullptr);
}

} // namespace

// A queue with watches: its consumer waits for the timer itself, the timer thread serves nothing.
class WatchedTimerTest : public TimerTest {
protected:
    void SetUp() override
    {
        TimerTest::SetUp();
        ASSERT_EQ(TarnBlockingQueueEnableWatches(queue_), TARN_S_OK);
    }
};

TEST_F(WatchedTimerTest, TicksComeFromTheConsumersOwnWaitUntilCancelled)
{
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    EXPECT_EQ(TarnTimerActiveCount(timer_), 0u) << "the timer thread does not serve it";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(next_tick(), &payload_) << "tick " << i;
    }
    ASSERT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_S_OK);
    drain();
    TARN_MESSAGE* node = nullptr;
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &node, 20), TARN_E_CALL_TIMEOUT) << "cancelled";
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_E_NO_CONTENT);
}

TEST_F(WatchedTimerTest, PeriodsALateConsumerMissedAreCountedNotDroppedSilently)
{
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    ASSERT_EQ(next_tick(), &payload_);
    const std::uint64_t before = TarnTimerMissedTicks(entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(next_tick(), &payload_) << "one tick for the wake-up";
    // At least 29 periods passed while nobody waited; all but the one posted are counted.
    EXPECT_GE(TarnTimerMissedTicks(entry), before + 20u);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_S_OK);
}

TEST_F(WatchedTimerTest, StopClosesTheWatchedTimersOfAQueueThatStays)
{
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &entry), TARN_S_OK);
    ASSERT_EQ(next_tick(), &payload_);
    TarnTimerStop(nullptr, timer_);
    drain();
    TARN_MESSAGE* node = nullptr;
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &node, 20), TARN_E_CALL_TIMEOUT) << "stopped";
    ASSERT_EQ(TarnTimerStart(nullptr, &timer_), TARN_S_OK) << "for the fixture's stop";
}

// A consumer asleep without a timer due gets the ticks of a timer added meanwhile in their period;
// it does not wait out its own limit first.
TEST_F(WatchedTimerTest, ATimerAddedWhileTheConsumerSleepsTicksInItsPeriod)
{
    void* tick = nullptr;
    std::chrono::steady_clock::duration waited{};
    std::thread consumer([&] {
        const auto start = std::chrono::steady_clock::now();
        tick = next_tick(); // sleeps up to 10 s
        waited = std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TARN_TIMER_ENTRY* entry = nullptr;
    // Not asserted: the consumer is joined first either way (its wait is bounded).
    EXPECT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 2000000, &entry), TARN_S_OK);
    consumer.join();
    EXPECT_EQ(tick, &payload_);
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the consumer slept on past the first tick";
    if (entry != nullptr) {
        EXPECT_EQ(TarnTimerCancel(nullptr, timer_, entry), TARN_S_OK);
    }
}

// The consumer sleeps to the earliest of its timers, whichever was added first, and each keeps its
// own period.
TEST_F(WatchedTimerTest, TheConsumerWakesForTheEarliestOfItsTimers)
{
    int slow_payload = 0;
    TARN_TIMER_ENTRY* slow = nullptr;
    TARN_TIMER_ENTRY* fast = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &slow_payload, 200000000, &slow),
              TARN_S_OK);
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 1000000, &fast), TARN_S_OK);
    int fast_ticks = 0;
    void* tick = nullptr;
    while ((tick = next_tick()) == &payload_) {
        ++fast_ticks;
    }
    EXPECT_EQ(tick, &slow_payload);
    // 200 periods of the fast timer passed; a loaded machine may miss many, never most.
    EXPECT_GE(fast_ticks, 20);
    EXPECT_LE(fast_ticks, 200);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, fast), TARN_S_OK);
    EXPECT_EQ(TarnTimerCancel(nullptr, timer_, slow), TARN_S_OK);
}

// The stop gives the queue's slot of each watched timer back: a queue that stays while the timer
// thread stops and starts again many times (more than its slots) gets a timer after every start.
TEST_F(WatchedTimerTest, StopsGiveTheWatchedTimersSlotsBackToTheQueueThatStays)
{
    for (std::uint32_t round = 0; round < TARN_BLOCKING_QUEUE_MAX_WATCHES + 4; ++round) {
        TARN_TIMER_ENTRY* entry = nullptr;
        ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, queue_, &payload_, 3600000000000ull,
                                       &entry),
                  TARN_S_OK)
            << "after " << round << " stops";
        TarnTimerStop(nullptr, timer_);
        ASSERT_EQ(TarnTimerStart(nullptr, &timer_), TARN_S_OK);
    }
}

// A queue destroyed before the timer stops: the stop lets go of its timers without touching it.
TEST_F(WatchedTimerTest, AQueueGoneBeforeTheStopLeavesNothingBehind)
{
    TARN_BLOCKING_QUEUE* other = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(16, 0, &other), TARN_S_OK);
    ASSERT_EQ(TarnBlockingQueueEnableWatches(other), TARN_S_OK);
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(nullptr, timer_, other, &payload_, 1000000, &entry), TARN_S_OK);
    ASSERT_EQ(next_tick_on(other), &payload_);
    ::drain(other);
    TarnBlockingQueueDestroy(other);
    TarnTimerStop(nullptr, timer_); // the fixture's node count and the sanitizers check the rest
    ASSERT_EQ(TarnTimerStart(nullptr, &timer_), TARN_S_OK) << "for the fixture's stop";
}
