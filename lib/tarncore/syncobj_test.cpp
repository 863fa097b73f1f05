// Wait events and cycle sync objects on a master of the whole library: arming, signalling and
// waiting with and without a time-out, destruction under a waiting thread, the master lock left
// during a wait at any depth, and cycle sync objects woken by the finished updates of the cycles
// that the master's RT executor runs (the process-image update's "done" event, raised here by a
// handler of the cycle event in the update's place).
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/sync/syncobj.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Task service of the test's own module number, served in the RT environment.
inline constexpr TaskService<0x7B0001> kRunOnRt{};

std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<TARN_ENV*> g_rt{nullptr};
std::atomic<std::uint32_t> g_update{0};

// What the process-image update does at the end of every cycle: its "done" event of cyclic 0.
TARN_RESULT update_done(TARN_ENV* env, void*, std::uint64_t)
{
    return service_call(env, SVC_EVENTHANDLER_RAISE, 0x48160003u, g_update.fetch_add(1) + 1, 0u,
                        0u);
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                          std::uint32_t)
{
    if ((classes & TARN_EXECUTOR_RT) != 0) {
        g_rt.store(executor);
        TARN_RESULT result = env_implement(executor, kRunOnRt, executor_call_run, nullptr);
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(executor, SVC_MASTER_EVT_CYCLE, update_done, nullptr,
                                          TARN_PRIORITY_NORMAL);
        }
        return result;
    }
    return TARN_S_OK;
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    if (g_master.load() == nullptr) {
        g_master.store(master);
        // Behind the registrar's installation (62), which declares the cycle event.
        return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor,
                                    nullptr, 50);
    }
    return TARN_S_OK;
}

class SyncObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_master.store(nullptr);
        g_rt.store(nullptr);
        whole_.start("SyncM", note_master);
        ASSERT_NE(g_rt.load(), nullptr);
        master_ = g_master.load();
    }
    void TearDown() override { whole_.stop(); }

    // Runs body(RT environment) on the RT executor and returns once it has.
    void on_rt(std::function<void(TARN_ENV*)> body)
    {
        ASSERT_EQ(run_on_executor(master_, kRunOnRt, TARN_EXECUTOR_RT, std::move(body)), TARN_S_OK);
    }

    void cycles(int count)
    {
        on_rt([count](TARN_ENV* rt) {
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000}),
                          TARN_S_OK);
            }
        });
    }

    // Arms the event on a queue of its own in the master, as a module does for work it starts.
    TARN_ASYNC_REQUEST* arm(TARN_WAIT_EVENT_HANDLE event)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        TARN_SYNC_QUEUE* queue = nullptr;
        EXPECT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT, event, &queue), TARN_S_OK);
        EXPECT_NE(queue, nullptr);
        request = event->request;
        EXPECT_NE(request, nullptr);
        return request;
    }

    void signal(TARN_WAIT_EVENT_HANDLE event)
    {
        ASSERT_EQ(service_call(master_, SVC_SYNC_SIGNAL_EVENT, event), TARN_S_OK);
    }

    // The threads waiting on the event.
    static std::uint32_t waiters(TARN_WAIT_EVENT_HANDLE event)
    {
        return std::atomic_ref<std::uint32_t>(event->waiters).load();
    }

    static std::int64_t ms_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
};

TEST_F(SyncObjects, AnEventNeverArmedTimesOutAtOnceAndCannotBeDestroyed)
{
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnWaitEvent(event, 0), TARN_E_CALL_TIMEOUT) << "0 is no limit, but nothing armed";
    EXPECT_LT(ms_since(start), 5000);
    EXPECT_EQ(TarnDestroyEvent(event), TARN_E_BUSY);
    int not_an_event = 0;
    auto* stray = reinterpret_cast<TARN_WAIT_EVENT_HANDLE>(&not_an_event);
    EXPECT_EQ(TarnWaitEvent(stray, 10), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnDestroyEvent(stray), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnDestroyEvent(nullptr), TARN_E_BAD_OBJECT);
    // Armed and signalled, it goes.
    arm(event);
    signal(event);
    EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
    EXPECT_EQ(TarnDestroyEvent(event), TARN_E_BAD_OBJECT);
}

TEST_F(SyncObjects, ASignalledEventWakesItsWaiterWithAndWithoutTimeOut)
{
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    arm(event);
    TARN_SYNC_QUEUE* again = nullptr;
    const TARN_SYNC_QUEUE* stored = event->queue;
    ASSERT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT, event, &again), TARN_S_OK);
    EXPECT_EQ(again, stored) << "an armed event keeps its queue";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnWaitEvent(event, 60), TARN_E_CALL_TIMEOUT);
    EXPECT_GE(ms_since(start), 50);

    // Signalled from another thread while the wait has no limit.
    start = std::chrono::steady_clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        signal(event);
    });
    EXPECT_EQ(TarnWaitEvent(event, 0), TARN_S_OK);
    signaller.join();
    EXPECT_GE(ms_since(start), 20);
    EXPECT_EQ(TarnWaitEvent(event, 10), TARN_S_OK) << "signalled stays signalled";

    // Armed again, signalled first and waited for with a limit: the wait runs the completion.
    arm(event);
    EXPECT_EQ(TarnWaitEvent(event, 1), TARN_E_CALL_TIMEOUT);
    signal(event);
    EXPECT_EQ(TarnWaitEvent(event, 5000), TARN_S_OK);
    EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
}

TEST_F(SyncObjects, ArmingOnAQueueReplacesTheRequestAndRefusesStrangers)
{
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SYNCQUEUE_CREATE, 32u, &queue), TARN_S_OK);
    TARN_ASYNC_REQUEST* first = nullptr;
    TARN_ASYNC_REQUEST* second = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT_ON_QUEUE, event, queue, &first), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT_ON_QUEUE, event, queue, &second), TARN_S_OK);
    EXPECT_EQ(event->request, second) << "the new request replaced the old one";
    EXPECT_EQ(event->queue, queue);
    signal(event);
    EXPECT_EQ(TarnWaitEvent(event, 5000), TARN_S_OK);
    EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
    TARN_SYNC_QUEUE* none = nullptr;
    EXPECT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT, event, &none), TARN_E_BAD_OBJECT);
    EXPECT_EQ(service_call(master_, SVC_SYNC_ARM_EVENT_ON_QUEUE, event, queue, &first),
              TARN_E_BAD_OBJECT);
    service_call(master_, SVC_SYNCQUEUE_RELEASE, queue);
}

TEST_F(SyncObjects, DestroyingAnEventWakesItsWaiterWithAnError)
{
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    arm(event);
    std::atomic<bool> waiting{false};
    TARN_RESULT waited = TARN_S_OK;
    std::thread waiter([&] {
        waiting.store(true);
        waited = TarnWaitEvent(event, 0);
    });
    ASSERT_TRUE(WholeMaster::wait_for([&] { return waiting.load(); }));
    ASSERT_TRUE(WholeMaster::wait_for([&] { return waiters(event) == 1; }));
    EXPECT_EQ(TarnWaitEvent(event, 10), TARN_E_BUSY) << "one waiter at a time";
    EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
    waiter.join();
    EXPECT_EQ(waited, TARN_E_ABORTED);
    EXPECT_EQ(TarnWaitEvent(event, 10), TARN_E_BAD_OBJECT) << "gone once the waiter left";
}

// A wait entered with the master lock held twice leaves it whole: another thread's export of the
// master runs during the wait and is what ends it.
TEST_F(SyncObjects, WaitsLeaveTheMasterLockAtAnyDepth)
{
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    arm(event);
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    void* found = nullptr;
    ASSERT_EQ(service_call(library_root_env(), SVC_HANDLE_LOOKUP_EX, sync,
                           TARN_HANDLE_KIND_SYNC_OBJECT, static_cast<void**>(nullptr),
                           static_cast<std::uint32_t*>(nullptr), &found),
              TARN_S_OK);
    auto* record = static_cast<TARN_CYCLE_SYNC*>(found);
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> export_done{false};
        std::thread other([&] {
            std::uint32_t status = 0;
            TARN_RESULT last = 0;
            // Both exports take the master lock the waiter held twice when it began to wait.
            EXPECT_EQ(TarnMasterGetStatus(whole_.handle(), &status, &last), TARN_S_OK);
            export_done.store(true);
            if (round == 0) {
                signal(event);
            } else {
                cycles(1);
            }
        });
        ASSERT_EQ(service_call(master_, SVC_MASTER_LOCK), TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_MASTER_LOCK), TARN_S_OK);
        // An export pins its handle under the creator lock, which a thread holding the master
        // lock must not take: the object's own service stands in for TarnSyncWait here.
        const TARN_RESULT waited =
            round == 0 ? TarnWaitEvent(event, 10000)
                       : service_call(master_, SVC_SYNC_WAIT, record, 10000000000ull);
        service_call(master_, SVC_MASTER_UNLOCK);
        service_call(master_, SVC_MASTER_UNLOCK);
        other.join();
        EXPECT_EQ(waited, TARN_S_OK) << "round " << round;
        EXPECT_TRUE(export_done.load());
    }
    EXPECT_EQ(TarnDestroyEvent(event), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
}

TEST_F(SyncObjects, AThousandCyclesGiveAThousandWakeUps)
{
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    constexpr int kCycles = 1000;
    std::atomic<int> woken{0};
    TARN_RESULT extra = TARN_S_OK;
    std::thread waiter([&] {
        while (woken.load() < kCycles) {
            const TARN_RESULT result = TarnSyncWait(sync, 10000000000ull);
            if (result != TARN_S_OK) {
                ADD_FAILURE() << "wait " << woken.load() << " gave " << result;
                return;
            }
            woken.fetch_add(1);
        }
        // No wake-up is left over once every cycle has been counted.
        extra = TarnSyncWait(sync, 200000000ull);
    });
    for (int i = 0; i < kCycles; ++i) {
        // The client keeps 128 deliveries for a waiter that lags: stay well within them.
        ASSERT_TRUE(WholeMaster::wait_for([&] { return i - woken.load() < 32; }));
        cycles(1);
    }
    waiter.join();
    EXPECT_EQ(extra, TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(woken.load(), kCycles);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
}

TEST_F(SyncObjects, WaitTimeOutsAndResetConsumeWhatCame)
{
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    // Below 1 ms a wait makes one pass without waiting.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnSyncWait(sync, 999999), TARN_E_CALL_TIMEOUT);
    EXPECT_LT(ms_since(start), 5000);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnSyncWait(sync, 60000000), TARN_E_CALL_TIMEOUT);
    EXPECT_GE(ms_since(start), 50);
    cycles(1);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return TarnSyncWait(sync, 999999) == TARN_S_OK; }));
    // Several cycles, then a reset: the next wait needs a fresh one.
    cycles(5);
    EXPECT_EQ(TarnSyncReset(sync), TARN_S_OK);
    EXPECT_EQ(TarnSyncWait(sync, 50000000), TARN_E_CALL_TIMEOUT);
    cycles(1);
    EXPECT_EQ(TarnSyncWait(sync, 10000000000ull), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
    EXPECT_EQ(TarnSyncWait(sync, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncReset(sync), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_E_BAD_OBJECT);
}

TEST_F(SyncObjects, HandlesAreCheckedAgainstTheirMaster)
{
    EXPECT_EQ(TarnSyncCreate(whole_.handle(), 0, nullptr), TARN_E_INVALID_POINTER);
    TARN_HANDLE sync = 0;
    EXPECT_EQ(TarnSyncCreate(0, 0, &sync), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncWait(whole_.handle(), 0), TARN_E_BAD_OBJECT) << "a master is no sync object";
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    TARN_HANDLE other = 0;
    ASSERT_EQ(TarnCreateMasterEx("SyncOther", &other), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(other, sync), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSyncWait(sync, 999999), TARN_E_CALL_TIMEOUT) << "still there";
    // A sync object left to the master goes with it.
    TARN_HANDLE left = 0;
    ASSERT_EQ(TarnSyncCreate(other, 0, &left), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(other), TARN_S_OK);
    EXPECT_EQ(TarnSyncWait(left, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
}

TEST_F(SyncObjects, DestroyingASyncObjectWakesItsWaiterWithAnError)
{
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    std::atomic<bool> started{false};
    TARN_RESULT waited = TARN_S_OK;
    std::thread waiter([&] {
        started.store(true);
        waited = TarnSyncWait(sync, ~std::uint64_t{0});
    });
    ASSERT_TRUE(WholeMaster::wait_for([&] { return started.load(); }));
    // The waiter has the object once a second wait is refused.
    ASSERT_TRUE(WholeMaster::wait_for([&] { return TarnSyncWait(sync, 0) == TARN_E_BUSY; }));
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
    waiter.join();
    EXPECT_EQ(waited, TARN_E_ABORTED);
    EXPECT_EQ(TarnSyncWait(sync, 0), TARN_E_BAD_OBJECT);
    // The master goes on: a new object wakes on the next cycle.
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    cycles(1);
    EXPECT_EQ(TarnSyncWait(sync, 10000000000ull), TARN_S_OK);
    EXPECT_EQ(TarnSyncDestroy(whole_.handle(), sync), TARN_S_OK);
}

// Freeing the master wakes the threads that wait on its sync object and on an event armed in it;
// the free ends long before their waits' limits.
TEST_F(SyncObjects, FreeingTheMasterWakesItsWaitersWithAnError)
{
    TARN_HANDLE sync = 0;
    ASSERT_EQ(TarnSyncCreate(whole_.handle(), 0, &sync), TARN_S_OK);
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    ASSERT_NE(event, nullptr);
    arm(event);
    TARN_RESULT sync_waited = TARN_S_OK;
    TARN_RESULT event_waited = TARN_S_OK;
    std::thread sync_waiter([&] { sync_waited = TarnSyncWait(sync, 60000000000ull); });
    std::thread event_waiter([&] { event_waited = TarnWaitEvent(event, 60000); });
    ASSERT_TRUE(WholeMaster::wait_for([&] { return TarnSyncWait(sync, 0) == TARN_E_BUSY; }));
    ASSERT_TRUE(WholeMaster::wait_for([&] { return waiters(event) == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
    sync_waiter.join();
    event_waiter.join();
    EXPECT_LT(ms_since(start), 30000);
    EXPECT_EQ(sync_waited, TARN_E_ABORTED);
    EXPECT_EQ(event_waited, TARN_E_ABORTED);
    // The event outlives its master, unarmed.
    EXPECT_EQ(TarnWaitEvent(event, 10), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(TarnSyncWait(sync, 0), TARN_E_BAD_OBJECT);
}

} // namespace
