// The master's ready request on a master of the whole library: at once outside cyclic operation,
// shared and held back from a cyclic start until cyclic task 0 starts its next update, and
// released by a cyclic stop. The test runs the master's cyclic start (with the cycles timed from
// outside, so no update runs on its own) and stop, and raises the update's start events on the RT
// executor in the update's place.
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/lock/master_lock.h"
#include "master/ready/master_ready_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace {

inline constexpr TaskService<0x7B0011> kRunHere{};
inline constexpr TaskService<0x7B0012> kCountBehind{};

std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<int> g_behind{0};
std::atomic<TARN_RESULT> g_behind_result{0};

// What a module queues behind the ready request.
TARN_RESULT count_behind(TARN_RESULT previous, TARN_ENV*, void*, std::uintptr_t)
{
    g_behind_result.store(previous);
    g_behind.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    TARN_RESULT result = env_implement(executor, kRunHere, executor_call_run, nullptr);
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(executor, kCountBehind, count_behind, nullptr);
    }
    return result;
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

class ReadyRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_behind.store(0);
        whole_.start("ReadyM", note_master);
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
    }
    void TearDown() override { whole_.stop(); }

    void on(TARN_EXECUTOR_MASK executor, std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunHere, executor, std::move(body)), TARN_S_OK);
    }

    // Asks for the ready request on WORK and queues the counting task behind it.
    TARN_ASYNC_REQUEST* ask()
    {
        static constexpr TARN_TASK_DESC kBehind = {TARN_EXECUTOR_WORK, 0x2000, 0, kCountBehind.id};
        TARN_ASYNC_REQUEST* handle = nullptr;
        on(TARN_EXECUTOR_WORK, [&](TARN_ENV* work) {
            EXPECT_EQ(service_call(work, SVC_MASTER_READY_REQUEST, &handle), TARN_S_OK);
            EXPECT_EQ(
                service_call(work, SVC_ASYNCREQ_ADD_TASK, handle, &kBehind, std::uintptr_t{0}),
                TARN_S_OK);
        });
        return handle;
    }

    void start_cyclic() { ASSERT_EQ(whole_.start_cyclic_timed_by_test(master_, 1000), TARN_S_OK); }

    void stop_cyclic() { ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK); }

    void raise_update_start(std::uint32_t cyclic)
    {
        on(TARN_EXECUTOR_RT, [cyclic](TARN_ENV* rt) {
            EXPECT_EQ(
                service_call(rt, SVC_EVENTHANDLER_RAISE, 0x48160002u | (cyclic << 8), 1u, 0u, 0u),
                TARN_S_OK);
        });
    }

    // Every task the WORK executor had been handed before has run.
    void work_round()
    {
        on(TARN_EXECUTOR_WORK, [](TARN_ENV*) {});
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
};

TEST_F(ReadyRequest, OutsideCyclicOperationItCompletesAtOnce)
{
    ask();
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 1; }));
    EXPECT_EQ(g_behind_result.load(), TARN_S_OK);
    ask();
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 2; }));
}

TEST_F(ReadyRequest, FromACyclicStartItWaitsForTheNextUpdateStartOfCyclicZero)
{
    start_cyclic();
    TARN_ASYNC_REQUEST* first = ask();
    TARN_ASYNC_REQUEST* second = ask();
    EXPECT_EQ(first, second) << "callers share one request until it completes";
    work_round();
    EXPECT_EQ(g_behind.load(), 0);
    // The master's start ended only once the tracker's client was attached in every executor
    // environment, so the first update start on RT is heard.
    raise_update_start(0);
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 2; }));
    EXPECT_EQ(g_behind_result.load(), TARN_S_OK);
    // The next call waits for the next update start again, which another cyclic task's update
    // start is not.
    ask();
    raise_update_start(1);
    work_round();
    EXPECT_EQ(g_behind.load(), 2);
    raise_update_start(0);
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 3; }));
    stop_cyclic();
}

TEST_F(ReadyRequest, ACyclicStopReleasesAPendingRequestAndItIsImmediateAgain)
{
    start_cyclic();
    ask();
    work_round();
    EXPECT_EQ(g_behind.load(), 0);
    stop_cyclic();
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 1; }));
    ask();
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_behind.load() == 2; }));
}

} // namespace
