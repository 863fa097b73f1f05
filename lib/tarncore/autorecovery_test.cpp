// Auto-recovery on a master of the whole library: the time-out variable and its export, the
// check at cyclic start, and the beat while cyclic operation runs, with runs that end at once and
// runs that stay open; on a redundant master, the synchronisation window's part in every run. The
// test runs the master's cyclic start (with the cycles timed from outside) and stop, and drives the
// master's local time through cycle events raised on the RT executor (1 ms each).
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/autorecovery/autorecovery.h"
#include "master/lock/master_lock.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace {

inline constexpr TaskService<0x7B0021> kRunHere{};
inline constexpr TaskService<0x7B0022> kReleaseHeld{};

std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<int> g_starts{0};
std::atomic<int> g_ticks{0};
std::atomic<int> g_aborts{0};
std::atomic<bool> g_keep_open{false};
std::atomic<TARN_ASYNC_REQUEST*> g_open{nullptr};
std::atomic<TARN_ASYNC_REQUEST*> g_seen{nullptr}; // the run's request as the part at 127 finds it
// The redundant master's test: a part of the run ahead of the synchronisation window, and the
// results of the runs that ended.
std::atomic<bool> g_redundant{false};
std::atomic<bool> g_first_open{false};
std::atomic<TARN_ASYNC_REQUEST*> g_first{nullptr};
std::atomic<int> g_done{0};
std::atomic<std::uint32_t> g_done_result{0xFFFFFFFFu};

// A module's recovery part: ends at once, or leaves a request open until the test completes it.
TARN_RESULT on_recovery_start(TARN_ENV* env, void*, TARN_ASYNC_REQUEST** run)
{
    g_starts.fetch_add(1);
    g_seen.store(*run);
    if (!g_keep_open.load()) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_SUCCEEDED(result)) {
        result = asyncreq_set_completion(record, nullptr, 0, run);
    }
    g_open.store(record);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT on_recovery_tick(TARN_ENV*, void*)
{
    g_ticks.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT on_recovery_abort(TARN_ENV*, void*)
{
    g_aborts.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT release_held(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
}
constexpr TARN_TASK_DESC kReleaseHeldDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                             kReleaseHeld.id};

// Between the bus scan (159) and the synchronisation window (127): the scan's request is let go of
// when it ends and taken out of the run, which then holds nothing or a request of the test's.
TARN_RESULT on_recovery_first(TARN_ENV* env, void*, TARN_ASYNC_REQUEST** run)
{
    if (*run != nullptr) {
        TARN_ASYNC_REQUEST* scan = *run;
        *run = nullptr;
        EXPECT_EQ(service_call(env, SVC_ASYNCREQ_ADD_TASK, scan, &kReleaseHeldDesc,
                               reinterpret_cast<std::uintptr_t>(scan)),
                  TARN_S_OK);
    }
    if (!g_first_open.load()) {
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
    if (TARN_SUCCEEDED(result)) {
        result = asyncreq_set_completion(record, nullptr, 0, run);
    }
    g_first.store(record);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT on_recovery_event(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1,
                              std::uint32_t, std::uint32_t)
{
    if (code == TARN_EVT_AUTORECOVERY_DONE) {
        g_done_result.store(p1);
        g_done.fetch_add(1);
    }
    return TARN_S_OK;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                          std::uint32_t)
{
    TARN_RESULT result = env_implement(executor, kRunHere, executor_call_run, nullptr);
    if (TARN_SUCCEEDED(result) && g_redundant.load() && (classes & TARN_EXECUTOR_WORK) != 0) {
        result = env_implement(executor, kReleaseHeld, release_held, nullptr);
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(executor, SVC_AUTORECOVERY_EVT_START,
                                          on_recovery_first, nullptr, 140);
        }
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(executor, SVC_EVENTHANDLER_RAISE, on_recovery_event,
                                          nullptr, 200);
        }
    }
    if (TARN_SUCCEEDED(result) && (classes & TARN_EXECUTOR_WORK) != 0) {
        result = env_register_handler(executor, SVC_AUTORECOVERY_EVT_START, on_recovery_start,
                                      nullptr, 127);
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(executor, SVC_AUTORECOVERY_EVT_TICK, on_recovery_tick,
                                          nullptr, 127);
        }
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(executor, SVC_AUTORECOVERY_EVT_ABORT, on_recovery_abort,
                                          nullptr, 127);
        }
    }
    return result;
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    // Behind the registrar's installation (62), which declares the events.
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

class AutoRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_starts.store(0);
        g_ticks.store(0);
        g_aborts.store(0);
        g_keep_open.store(false);
        g_open.store(nullptr);
        g_seen.store(nullptr);
        g_first_open.store(false);
        g_first.store(nullptr);
        g_done.store(0);
        g_done_result.store(0xFFFFFFFFu);
        g_redundant.store(redundant());
        whole_.start("RecoveryM", note_master,
                     redundant() ? "master.redundancy.enable=1\n" : "");
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
        const TarnMasterLockGuard lock(master_);
        ASSERT_EQ(variable_.open(master_, TARN_AUTORECOVERY_VARIABLE), TARN_S_OK);
    }
    void TearDown() override
    {
        variable_.close(); // before its master goes
        whole_.stop();
    }
    virtual bool redundant() const { return false; }

    std::uint32_t variable()
    {
        const TarnMasterLockGuard lock(master_);
        return variable_.read(master_);
    }

    void on(TARN_EXECUTOR_MASK executor, std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, executor, std::move(body)), TARN_S_OK);
    }

    TARN_RESULT start_cyclic() { return whole_.start_cyclic_timed_by_test(master_, 1000); }

    // Cycles of 1 ms each on RT, each followed by a round of WORK, so that the beat it made has
    // run before the next cycle (a beat still queued takes no second one).
    void milliseconds(int count)
    {
        for (int i = 0; i < count; ++i) {
            on(TARN_EXECUTOR_RT, [](TARN_ENV* rt) {
                service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000});
            });
            on(TARN_EXECUTOR_WORK, [](TARN_ENV*) {});
        }
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    ImageWord variable_;
};

TEST_F(AutoRecovery, TheTimeOutVariableStartsAt100AndTakesOnlyTenToTwoThousand)
{
    EXPECT_EQ(variable(), 100u);
    struct Case {
        std::uint32_t timeout;
        TARN_RESULT result;
        std::uint32_t stored;
    };
    const Case cases[] = {{9, TARN_E_INVALID_TIME, 100},  {10, TARN_S_OK, 10},
                          {2000, TARN_S_OK, 2000},        {2001, TARN_E_INVALID_TIME, 2000},
                          {0, TARN_E_INVALID_TIME, 2000}, {250, TARN_S_OK, 250}};
    for (const Case& c : cases) {
        EXPECT_EQ(TarnSetAutoRecoveryTimeout(whole_.handle(), c.timeout), c.result) << c.timeout;
        EXPECT_EQ(variable(), c.stored) << c.timeout;
    }
    EXPECT_EQ(TarnSetAutoRecoveryTimeout(0, 100), TARN_E_BAD_OBJECT);
}

TEST_F(AutoRecovery, ACyclicStartWithATimeOutOutOfRangeFails)
{
    // The application writes the variable through the process image itself.
    TARN_PI_AREA_CLIENT* writer = nullptr;
    {
        const TarnMasterLockGuard lock(master_);
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &writer,
                               TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, 100u),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, writer, variable_.info.bit_offset,
                               32u, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        std::uint32_t five = 5;
        ASSERT_EQ(service_call(master_, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(&five)),
                  TARN_S_OK);
    }
    ASSERT_EQ(variable(), 5u);
    EXPECT_EQ(start_cyclic(), TARN_E_INVALID_TIME);
    milliseconds(300);
    EXPECT_EQ(g_starts.load(), 0) << "no beat without a cyclic start";
}

TEST_F(AutoRecovery, TheBeatStartsARunEveryPeriodWhileCyclicOperationRuns)
{
    ASSERT_EQ(TarnSetAutoRecoveryTimeout(whole_.handle(), 20), TARN_S_OK);
    milliseconds(100);
    EXPECT_EQ(g_starts.load(), 0) << "no beat before the cyclic start";
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    milliseconds(200);
    // 200 ms of local time at a period of 20 ms: about ten beats, each a run that ends at once.
    const int beats = g_starts.load();
    EXPECT_GE(beats, 8);
    EXPECT_LE(beats, 12);
    EXPECT_EQ(g_ticks.load(), 0);

    // A run kept open: the following beats only watch it.
    g_keep_open.store(true);
    ASSERT_TRUE(WholeMaster::wait_for([&] {
        milliseconds(20);
        return g_open.load() != nullptr;
    }));
    g_keep_open.store(false);
    const int starts_open = g_starts.load();
    milliseconds(100);
    EXPECT_EQ(g_starts.load(), starts_open);
    EXPECT_GE(g_ticks.load(), 3);
    // The run ends with its request; the next beat starts a new one.
    asyncreq_complete(master_, g_open.load(), TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] {
        milliseconds(20);
        return g_starts.load() > starts_open;
    }));

    ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
    const int stopped = g_starts.load();
    milliseconds(200);
    EXPECT_EQ(g_starts.load(), stopped) << "no beat after the cyclic stop";
}

// The stop waits for the beats in progress, not for a run that stays open: a run that needs
// the bus (and so cycles, which the stop has ended) would otherwise hold the stop for ever.
TEST_F(AutoRecovery, ACyclicStopDoesNotWaitForARunThatStaysOpen)
{
    ASSERT_EQ(TarnSetAutoRecoveryTimeout(whole_.handle(), 20), TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    g_keep_open.store(true);
    ASSERT_TRUE(WholeMaster::wait_for([&] {
        milliseconds(20);
        return g_open.load() != nullptr;
    }));
    auto stop =
        std::async(std::launch::async, [&] { return TarnStopCyclicOperation(whole_.handle()); });
    const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The run ends afterwards all the same (and frees a stop that waited for it).
    asyncreq_complete(master_, g_open.load(), TARN_S_OK);
    ASSERT_TRUE(stopped) << "the stop waited for the open run";
    EXPECT_EQ(stop.get(), TARN_S_OK);
    const int starts = g_starts.load();
    milliseconds(100);
    EXPECT_EQ(g_starts.load(), starts) << "no beat after the cyclic stop";
}

// A redundant master's synchronisation window takes part in every run: its request stands in the
// run's place whatever came before it, and ends the run with the failure of the part before it,
// or with 0.
class AutoRecoveryOfARedundantMaster : public AutoRecovery {
protected:
    bool redundant() const override { return true; }

    // Beats until a run has ended (the count of ended runs above before).
    bool run_ended(int before)
    {
        return WholeMaster::wait_for([&] {
            milliseconds(5);
            return g_done.load() > before;
        });
    }
};

TEST_F(AutoRecoveryOfARedundantMaster, TheSyncWindowJoinsEveryRunAndEndsItAfterThePartBefore)
{
    ASSERT_EQ(TarnSetAutoRecoveryTimeout(whole_.handle(), 20), TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    // Nothing before the window: the run is its request alone, which ends at once.
    ASSERT_TRUE(run_ended(0));
    EXPECT_NE(g_seen.load(), nullptr);
    EXPECT_EQ(g_done_result.load(), TARN_S_OK);

    struct Case {
        TARN_RESULT before; // what the part before the window ends with
        TARN_RESULT run;    // what the run then ends with
    };
    const Case cases[] = {{TARN_E_ABORTED, TARN_E_ABORTED},
                          {TARN_S_STATE_CHANGED, TARN_S_OK},
                          {TARN_S_OK, TARN_S_OK}};
    for (const Case& c : cases) {
        // Let the run under way end, then have the next one hold a request of the test's.
        g_first.store(nullptr);
        g_first_open.store(true);
        ASSERT_TRUE(WholeMaster::wait_for([&] {
            milliseconds(5);
            return g_first.load() != nullptr;
        })) << c.before;
        g_first_open.store(false);
        TARN_ASYNC_REQUEST* first = g_first.load();
        EXPECT_NE(g_seen.load(), nullptr) << c.before;
        EXPECT_NE(g_seen.load(), first) << "the window's request took its place";
        // The run stays open while the part before the window does.
        const int starts = g_starts.load();
        const int done = g_done.load();
        milliseconds(60);
        EXPECT_EQ(g_starts.load(), starts) << c.before;
        EXPECT_EQ(g_done.load(), done) << c.before;
        asyncreq_complete(master_, first, c.before);
        ASSERT_TRUE(run_ended(done)) << c.before;
        EXPECT_EQ(g_done_result.load(), c.run) << c.before;
    }
    ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
}

} // namespace
