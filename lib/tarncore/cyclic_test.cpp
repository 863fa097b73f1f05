// Cyclic operation on a master of the whole library: the cycle-time check, the start checks, the
// start-step chain, the master cycle timer's cycle events, the stops and the teardown of a master
// in cyclic operation. Connection and configuration are stood in for by setting their status bits
// (0x10 connected, 0x100 configured) from the master environment.
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/cyclic/cyclic.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr std::uint32_t kConnected = 0x10;
constexpr std::uint32_t kConfigured = 0x100;
constexpr std::uint32_t kCyclicBits = 0x1E00;

// What one start step of the test does when the chain reaches it.
enum class StepMode { pass, fail, not_implemented, pending };

struct Probe {
    TARN_ENV* master = nullptr;
    std::atomic<std::uint32_t> cycles{0};
    std::atomic<std::uint64_t> last_time{0};
    std::atomic<std::uint32_t> offline_cycles{0}; // cycles of the offline cycle time, 1 ms
    StepMode step = StepMode::pass;
    std::atomic<int> steps_run{0};
    std::atomic<int> later_steps_run{0};
    TARN_ASYNC_REQUEST* pending = nullptr; // the request a pending step handed back
    std::mutex mutex;
    std::vector<std::pair<TARN_EVENT_CODE, std::uint32_t>> events;
    // At "Start master cycle done": whether the start's queue already held its end's word.
    std::atomic<int> reported_before_done{-1};
};

Probe* g_probe = nullptr;

// A task that keeps the RT executor busy until it is let go: status changes made meanwhile do not
// reach the master's copy of the status.
constexpr TaskService<0x7E0000> kHoldTask{};
constexpr TARN_TASK_DESC kHoldDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kHoldTask.id};

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

TARN_RESULT hold_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* hold = reinterpret_cast<Hold*>(argument);
    std::unique_lock<std::mutex> lock(hold->mutex);
    hold->held = true;
    hold->changed.notify_all();
    hold->changed.wait(lock, [hold] { return hold->released; });
    return TARN_S_OK;
}

TARN_RESULT count_cycle(TARN_ENV*, void*, std::uint64_t time)
{
    g_probe->cycles.fetch_add(1);
    g_probe->last_time.store(time);
    if (time == 1000000) {
        g_probe->offline_cycles.fetch_add(1);
    }
    return TARN_S_OK;
}

TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        env_register_handler(executor, SVC_MASTER_EVT_CYCLE, count_cycle, nullptr, 50);
        env_implement(executor, kHoldTask, hold_task, nullptr);
    }
    return TARN_S_OK;
}

TARN_RESULT test_step(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    g_probe->steps_run.fetch_add(1);
    switch (g_probe->step) {
    case StepMode::fail:
        return TARN_E_GENERAL;
    case StepMode::not_implemented:
        return TARN_E_NOT_IMPLEMENTED;
    case StepMode::pending: {
        TARN_SYNC_QUEUE* on = queue;
        TARN_ASYNC_REQUEST* record = nullptr;
        EXPECT_EQ(service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &record), TARN_S_OK);
        asyncreq_set_completion(record, nullptr, 0, request);
        g_probe->pending = record;
        return TARN_S_PENDING;
    }
    case StepMode::pass:
        break;
    }
    return TARN_S_OK;
}

// A step behind the test's own: it runs only when the chain goes on past it.
TARN_RESULT later_step(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    g_probe->later_steps_run.fetch_add(1);
    return TARN_S_OK;
}

// Ahead of the event handler in the master environment: the events of module 3, kept.
TARN_RESULT record_event(TARN_ENV* env, void*, TARN_EVENT_CODE code, std::uint32_t p1,
                         std::uint32_t, std::uint32_t)
{
    if (((code >> 16) & 0x7FFu) == 3) {
        const std::lock_guard<std::mutex> lock(g_probe->mutex);
        g_probe->events.emplace_back(code, p1);
    }
    if (code == 0x4003001C) {
        const TARN_MASTER_DESCRIPTOR* master = master_descriptor(env);
        g_probe->reported_before_done.store(master != nullptr && master->cyclic_queue != nullptr &&
                                                    master->cyclic_queue->word ==
                                                        reinterpret_cast<std::uintptr_t>(env)
                                                ? 1
                                                : 0);
    }
    return TARN_S_OK;
}

TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    env_register_handler(master, SVC_MASTER_EVT_CYCLIC_START, test_step, nullptr, 250);
    env_register_handler(master, SVC_MASTER_EVT_CYCLIC_START, later_step, nullptr, 1);
    return TARN_S_OK;
}

class Cyclic : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        ASSERT_NO_FATAL_FAILURE(whole_.start("Cyclic", probe_on_env_created));
        handle_ = whole_.handle();
        ASSERT_NE(probe_.master, nullptr);
        ASSERT_EQ(
            env_register_handler(probe_.master, SVC_EVENTHANDLER_RAISE, record_event, nullptr, 250),
            TARN_S_OK);
        ASSERT_EQ(service_call(probe_.master, SVC_SYNCQUEUE_CREATE, 64u, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(16, &app_queue_), TARN_S_OK);
    }

    void TearDown() override
    {
        release_rt();
        if (queue_ != nullptr) {
            service_call(probe_.master, SVC_SYNCQUEUE_RELEASE, queue_);
        }
        TarnSyncQueueDestroy(app_queue_);
        whole_.stop();
        g_probe = nullptr;
    }

    // The stand-in for the connection and the configurator: status bits set from the master.
    void set_bits(std::uint32_t bits, std::uint32_t mask)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT set = service_call(probe_.master, SVC_MASTERSTATUS_SET, bits, mask,
                                             TARN_RESULT{0}, queue_, &request);
        if (set == TARN_S_PENDING) {
            WholeMaster::await(probe_.master, request);
        }
    }

    std::uint32_t status()
    {
        std::uint32_t word = 0;
        TARN_RESULT result = 0;
        EXPECT_EQ(TarnMasterGetStatus(handle_, &word, &result), TARN_S_OK);
        return word;
    }

    std::uint8_t started()
    {
        std::uint8_t value = 0xFF;
        EXPECT_EQ(TarnIsMasterStarted(handle_, &value), TARN_S_OK);
        return value;
    }

    TARN_RESULT cycle_time(std::uint64_t* time)
    {
        const TarnMasterLockGuard lock(probe_.master);
        return service_call(probe_.master, SVC_MASTER_GET_CYCLE_TIME, time);
    }

    // Runs the application's queue until the word of the master environment comes.
    void await_master_word()
    {
        for (int i = 0; i < 100; ++i) {
            std::uintptr_t word = 0;
            const TARN_RESULT result = TarnSyncQueueWait(app_queue_, 10000, &word);
            ASSERT_EQ(result, TARN_S_STATE_CHANGED);
            if (word == reinterpret_cast<std::uintptr_t>(probe_.master)) {
                return;
            }
        }
        FAIL() << "the master environment never reported on the queue";
    }

    // Keeps RT busy until release_rt.
    void hold_rt()
    {
        hold_ = std::make_unique<Hold>();
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kHoldDesc,
                               reinterpret_cast<std::uintptr_t>(hold_.get()), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        std::unique_lock<std::mutex> lock(hold_->mutex);
        ASSERT_TRUE(hold_->changed.wait_for(lock, std::chrono::seconds(20),
                                            [this] { return hold_->held; }));
    }
    void release_rt()
    {
        if (hold_ != nullptr) {
            const std::lock_guard<std::mutex> lock(hold_->mutex);
            hold_->released = true;
            hold_->changed.notify_all();
        }
    }

    bool has_event(TARN_EVENT_CODE code, std::uint32_t p1)
    {
        const std::lock_guard<std::mutex> lock(probe_.mutex);
        for (const auto& [c, p] : probe_.events) {
            if (c == code && p == p1) {
                return true;
            }
        }
        return false;
    }

    Probe probe_;
    WholeMaster whole_;
    TARN_HANDLE handle_ = 0;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    TARN_HANDLE app_queue_ = 0;
    std::unique_ptr<Hold> hold_;
};

struct CycleTimeCase {
    const char* what;
    std::uint32_t requested_us;
    std::uint64_t base_ns;
    TARN_RESULT result;
    std::uint64_t cycle_ns;
};

constexpr std::uint64_t kMs = 1000000;

constexpr CycleTimeCase kCycleTimes[] = {
    {"0 refused", 0, 0, TARN_E_INVALID_TIME, 0},
    {"all ones without a base", 0xFFFFFFFF, 0, TARN_E_INVALID_TIME, 0},
    {"all ones takes the base", 0xFFFFFFFF, kMs, TARN_S_OK, kMs},
    {"1 takes the base", 1, 2 * kMs, TARN_S_OK, 2 * kMs},
    {"1 without a base", 1, 0, TARN_E_INVALID_TIME, 0},
    {"1000 µs divides 1 ms", 1000, kMs, TARN_S_OK, kMs},
    {"250 µs divides 1 ms", 250, kMs, TARN_S_OK, 250000},
    {"500 µs divides 1 ms", 500, kMs, TARN_S_OK, 500000},
    {"300 µs does not divide 1 ms", 300, kMs, TARN_E_INVALID_TIME, 0},
    {"2000 µs does not divide 1 ms", 2000, kMs, TARN_E_INVALID_TIME, 0},
    {"3000 µs does not divide 1 ms", 3000, kMs, TARN_E_INVALID_TIME, 0},
    {"10 µs, no base", 10, 0, TARN_S_OK, 10000},
    {"100000 µs, no base", 100000, 0, TARN_S_OK, 100 * kMs},
    {"9 µs too short", 9, 0, TARN_E_INVALID_TIME, 0},
    {"100001 µs too long", 100001, 0, TARN_E_INVALID_TIME, 0},
    {"a base too long for the range", 1, 200 * kMs, TARN_E_INVALID_TIME, 0},
    {"large values in 64 bits", 0xFFFFFFFE, 0, TARN_E_INVALID_TIME, 0},
};

TEST(CycleTimeCheck, AcceptsDivisorsOfTheBaseWithinTheRange)
{
    for (const CycleTimeCase& c : kCycleTimes) {
        SCOPED_TRACE(c.what);
        std::uint64_t time = 7;
        EXPECT_EQ(cyclic_check_cycle_time(c.requested_us, c.base_ns, &time), c.result);
        EXPECT_EQ(time, c.result == TARN_S_OK ? c.cycle_ns : 7u);
    }
}

TEST_F(Cyclic, StartChecksTheStatusBeforeAnythingChanges)
{
    EXPECT_EQ(status() & kCyclicBits, 0x1000u);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_E_NOT_CONNECTED);
    set_bits(kConnected, kConnected);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_E_NOT_CONFIGURED);
    set_bits(kConfigured, kConfigured);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 0, 0, 0), TARN_E_INVALID_TIME);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 9, 0, 0), TARN_E_INVALID_TIME);
    EXPECT_EQ(probe_.steps_run.load(), 0);
    EXPECT_EQ(started(), 0);
    std::uint64_t time = 0;
    EXPECT_EQ(cycle_time(&time), TARN_E_NOT_STARTED);
    EXPECT_EQ(cycle_time(nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnIsMasterStarted(handle_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnIsMasterStarted(handle_ + 1, nullptr), TARN_E_BAD_OBJECT);
}

TEST_F(Cyclic, RunsTheCycleEveryCycleTimeUntilTheStop)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    ASSERT_EQ(TarnStartCyclicOperation(handle_, 2000, 0, 0), TARN_S_OK);
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(status() & kCyclicBits, 0x400u);
    EXPECT_EQ(probe_.steps_run.load(), 1);
    EXPECT_EQ(probe_.later_steps_run.load(), 1);
    std::uint64_t time = 0;
    EXPECT_EQ(cycle_time(&time), TARN_S_OK);
    EXPECT_EQ(time, 2 * kMs);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 2000, 0, 0), TARN_E_ALREADY_STARTED);
    // Generous: 20 cycles of 2 ms within the bound of the wait.
    ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.cycles.load() >= 20; }));
    EXPECT_EQ(probe_.last_time.load(), 2 * kMs);
    EXPECT_TRUE(has_event(0x4003001B, 0));
    EXPECT_TRUE(has_event(0x4003001C, 0));
    // The start's caller is told of the end before the event says so.
    EXPECT_EQ(probe_.reported_before_done.load(), 1);
    // No offline cycle runs while cyclic operation does.
    EXPECT_EQ(probe_.offline_cycles.load(), 0u);

    ASSERT_EQ(TarnStopCyclicOperation(handle_), TARN_S_OK);
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(status() & kCyclicBits, 0x1000u);
    EXPECT_EQ(cycle_time(&time), TARN_E_NOT_STARTED);
    EXPECT_TRUE(has_event(0x40030019, 0));
    EXPECT_TRUE(has_event(0x4003000B, 0));
    // After the stop the offline cycle of the connected master comes back (1 ms) in place of
    // the 2 ms cycles.
    ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.offline_cycles.load() >= 10; }));
    EXPECT_EQ(probe_.last_time.load(), kMs);
    // Stopping again is nothing to do.
    EXPECT_EQ(TarnStopCyclicOperation(handle_), TARN_S_OK);
}

TEST_F(Cyclic, TheStartStepsDecideHowTheStartEnds)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    // An error ends the start with it: stopped, not started, the error in the status and events.
    probe_.step = StepMode::fail;
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_E_GENERAL);
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(probe_.later_steps_run.load(), 0);
    std::uint32_t word = 0;
    TARN_RESULT result = 0;
    ASSERT_EQ(TarnMasterGetStatus(handle_, &word, &result), TARN_S_OK);
    EXPECT_EQ(word & kCyclicBits, 0x1000u);
    EXPECT_EQ(result, TARN_E_GENERAL);
    EXPECT_TRUE(has_event(0x4003001C, TARN_E_GENERAL));
    EXPECT_TRUE(has_event(0x40030010, TARN_E_GENERAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe_.cycles.load(), 0u);

    // A step that answers 0x8004 skips only itself: the steps after it run, and the start ends
    // as a success.
    probe_.step = StepMode::not_implemented;
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_S_OK);
    EXPECT_EQ(probe_.later_steps_run.load(), 1);
    EXPECT_EQ(started(), 1);
    ASSERT_EQ(TarnStopCyclicOperation(handle_), TARN_S_OK);
}

TEST_F(Cyclic, APendingStepHoldsTheChainUntilItsRequestCompletes)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    probe_.step = StepMode::pending;
    ASSERT_EQ(TarnStartCyclicOperationAsync(handle_, 1000, 0, app_queue_), TARN_S_PENDING);
    // The chain stopped at the pending step: the queue's tasks run, nothing later follows.
    for (int i = 0; i < 20 && probe_.pending == nullptr; ++i) {
        std::uintptr_t word = 0;
        TarnSyncQueueWait(app_queue_, 10, &word);
    }
    ASSERT_NE(probe_.pending, nullptr);
    EXPECT_EQ(probe_.later_steps_run.load(), 0);
    // Starting: 0x200 set, 0x400 clear (the start leaves 0x1000 to its end).
    EXPECT_EQ(status() & 0x600u, 0x200u);
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_E_BUSY);
    EXPECT_EQ(TarnStopCyclicOperation(handle_), TARN_E_BUSY);
    asyncreq_complete(probe_.master, probe_.pending, TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(await_master_word());
    EXPECT_EQ(probe_.later_steps_run.load(), 1);
    EXPECT_EQ(started(), 1);
    EXPECT_EQ(status() & kCyclicBits, 0x400u);

    ASSERT_EQ(TarnStopCyclicOperationAsync(handle_, app_queue_), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(await_master_word());
    EXPECT_EQ(started(), 0);
    EXPECT_EQ(status() & kCyclicBits, 0x1000u);
    EXPECT_TRUE(has_event(0x4003001A, 0));
    // A handle that names no sync queue changes nothing.
    EXPECT_EQ(TarnStopCyclicOperationAsync(handle_, handle_), TARN_E_BAD_OBJECT);
}

// One start or stop at a time, also while the status bits that say so have not reached the
// master's copy yet (RT is kept busy, so no status change gets through) and the first call waits
// outside the master lock: the second answers 0x803F at once, the first ends as it would alone.
struct SequenceCase {
    const char* what;
    bool running;                      // cyclic operation runs before the first call
    TARN_RESULT (*first)(TARN_HANDLE); // the call that waits
    TARN_EVENT_CODE first_began;       // the event that says it has begun
    TARN_RESULT (*second)(TARN_HANDLE);
};

TARN_RESULT start_1ms(TARN_HANDLE master)
{
    return TarnStartCyclicOperation(master, 1000, 0, 0);
}

TEST_F(Cyclic, OneStartOrStopAtATimeWhileTheStatusLagsBehind)
{
    const SequenceCase cases[] = {
        {"a stop against a stop", true, TarnStopCyclicOperation, 0x40030019,
         TarnStopCyclicOperation},
        {"a stop against a start", false, start_1ms, 0x4003001B, TarnStopCyclicOperation},
        {"a start against a stop", true, TarnStopCyclicOperation, 0x40030019, start_1ms},
    };
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.running) {
            ASSERT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_S_OK);
        }
        {
            const std::lock_guard<std::mutex> lock(probe_.mutex);
            probe_.events.clear();
        }
        ASSERT_NO_FATAL_FAILURE(hold_rt());
        std::future<TARN_RESULT> first =
            std::async(std::launch::async, [&] { return c.first(handle_); });
        ASSERT_TRUE(WholeMaster::wait_for([&] { return has_event(c.first_began, 0); }));
        std::future<TARN_RESULT> second =
            std::async(std::launch::async, [&] { return c.second(handle_); });
        const bool answered = second.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        release_rt();
        EXPECT_TRUE(answered) << "the second call waited for the first";
        EXPECT_EQ(second.get(), TARN_E_BUSY);
        EXPECT_EQ(first.get(), TARN_S_OK);
        EXPECT_EQ(started(), c.first == start_1ms ? 1 : 0);
        EXPECT_EQ(status() & kCyclicBits, c.first == start_1ms ? 0x400u : 0x1000u);
        ASSERT_EQ(TarnStopCyclicOperation(handle_), TARN_S_OK);
    }
}

TEST_F(Cyclic, AFailedAsynchronousStartLeavesTheMasterNotStarted)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    probe_.step = StepMode::fail;
    ASSERT_EQ(TarnStartCyclicOperationAsync(handle_, 1000, 0, app_queue_), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(await_master_word());
    EXPECT_EQ(started(), 0);
    std::uint32_t word = 0;
    TARN_RESULT result = 0;
    ASSERT_EQ(TarnMasterGetStatus(handle_, &word, &result), TARN_S_OK);
    EXPECT_EQ(word & kCyclicBits, 0x1000u);
    EXPECT_EQ(result, TARN_E_GENERAL);
    EXPECT_TRUE(has_event(0x4003001C, TARN_E_GENERAL));
    // It can be started again at once.
    probe_.step = StepMode::pass;
    EXPECT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_S_OK);
}

TEST_F(Cyclic, ExternalTimingRunsNoTimer)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    ASSERT_EQ(TarnStartCyclicOperationAsync(handle_, 1000, 1, app_queue_), TARN_S_PENDING);
    ASSERT_NO_FATAL_FAILURE(await_master_word());
    EXPECT_EQ(started(), 1);
    std::uint8_t external = 0;
    {
        const TarnMasterLockGuard lock(probe_.master);
        EXPECT_EQ(service_call(probe_.master, SVC_MASTER_IS_EXTERNAL_CYCLE_TIME, &external),
                  TARN_S_OK);
    }
    EXPECT_EQ(external, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe_.cycles.load(), 0u);
}

TEST_F(Cyclic, UpdateRequestsNeedTheConnectionAndARunningCycle)
{
    EXPECT_EQ(TarnUpdateProcessImage(handle_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnUpdateProcessImageCyclic(handle_, 0), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnUpdateProcessImageInputs(handle_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnUpdateProcessImageOutputs(handle_), TARN_E_NOT_CONNECTED);
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    // Not started: one offline cycle per request, and 2 to say so (no offline timer runs for
    // the stand-in connection, so every cycle here is the request's).
    EXPECT_EQ(TarnUpdateProcessImage(handle_), TARN_S_NO_MORE_ITEMS);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.cycles.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe_.cycles.load(), 1u);
    EXPECT_EQ(probe_.offline_cycles.load(), 1u);
    EXPECT_EQ(TarnUpdateProcessImageCyclic(handle_, 0), TARN_E_NOT_STARTED);
    EXPECT_EQ(TarnUpdateProcessImageInputs(handle_), TARN_E_NOT_STARTED);
    ASSERT_EQ(TarnStartCyclicOperation(handle_, 100000, 0, 0), TARN_S_OK);
    // Without the process image's update no configuration asks for separate halves.
    EXPECT_EQ(TarnUpdateProcessImageInputs(handle_), TARN_E_CONFIG_VERIFICATION);
    EXPECT_EQ(TarnUpdateProcessImageOutputs(handle_), TARN_E_CONFIG_VERIFICATION);
    // While running, every update request makes its own cycle (the timer's come every 100 ms).
    const std::uint32_t before = probe_.cycles.load();
    EXPECT_EQ(TarnUpdateProcessImage(handle_), TARN_S_OK);
    EXPECT_EQ(TarnUpdateProcessImage(handle_), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.cycles.load() >= before + 2; }));
    EXPECT_EQ(probe_.last_time.load(), 100 * kMs);
}

TEST_F(Cyclic, FreeingAMasterInCyclicOperationStopsIt)
{
    set_bits(kConnected | kConfigured, kConnected | kConfigured);
    ASSERT_EQ(TarnStartCyclicOperation(handle_, 1000, 0, 0), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.cycles.load() >= 3; }));
    // The test's queue lives in the master environment: it goes first.
    service_call(probe_.master, SVC_SYNCQUEUE_RELEASE, queue_);
    queue_ = nullptr;
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
    EXPECT_TRUE(has_event(0x4003001A, 0));
}

} // namespace
