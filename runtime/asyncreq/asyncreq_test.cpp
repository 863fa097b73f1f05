/*
 * Drives asynchronous requests through a real task engine and checks who runs a request's list,
 * when it runs and which result comes out. Most tests arm a queue-bound request of the master
 * environment, hang tasks on it, complete it and then run its queue in the test thread with
 * SVC_ASYNCREQ_WAIT; up to that call the completion is merely queued. Other tests post scripts to
 * executor threads to complete a request from outside or to create thread-bound ones. Scripts,
 * latches and counters are locals passed by address, so a test waits for its posted scripts before
 * it returns.
 */
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/task_test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

inline constexpr TaskService<0x7E0000> SVC_TEST_LIST{};
inline constexpr TaskService<0x7E0002> SVC_TEST_SCRIPT{};

using namespace task_script;

// The descriptor is shared by all scripts: the task argument carries the address of the script to
// run, so a single service serves every lambda in the tests.
const TARN_TASK_DESC kScript = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                SVC_TEST_SCRIPT.id};

// Neither tasks nor callbacks take ownership of what the address points to; the object has to
// outlive the task or callback that receives it.
std::uintptr_t arg(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// The master lock as the master module will serve it: a recursive mutex; the test sees when a
// waiter leaves it.
struct MasterLock {
    std::recursive_mutex mutex;
    // Guards the counter separately from the lock under test, so a worker can sleep on the
    // condition variable without touching the master lock.
    std::mutex state_mutex;
    std::condition_variable changed;
    // Counts departures and is not reset; a value above 0 says the lock has been left at least
    // once.
    int released = 0;
};

TARN_RESULT lock_enter(TARN_ENV*, void* context)
{
    static_cast<MasterLock*>(context)->mutex.lock();
    return TARN_S_OK;
}

TARN_RESULT lock_leave(TARN_ENV*, void* context)
{
    auto* lock = static_cast<MasterLock*>(context);
    // Unlocked before the count goes up: a worker that sees the new count can then expect to find
    // the mutex free. The other order would let its try_lock fail although the lock was being
    // left.
    lock->mutex.unlock();
    std::lock_guard<std::mutex> guard(lock->state_mutex);
    ++lock->released;
    lock->changed.notify_all();
    return TARN_S_OK;
}

// The context is the address of an atomic counter, and the answer 0 is what
// asyncreq_fire_completion passes back to its caller.
TARN_RESULT count_callback(TARN_ENV*, std::uintptr_t context)
{
    reinterpret_cast<std::atomic<int>*>(context)->fetch_add(1);
    return TARN_S_OK;
}

class AsyncreqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp makes the test framework skip the test body, so no test runs
        // on an engine that failed to start.
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        // Scripts run on RT and WORK executor threads as well as in the master environment, so the
        // service has to exist in each of them.
        engine.implement_everywhere(SVC_TEST_SCRIPT, script_task, nullptr);
    }

    // The mask selects the executor class that runs the script. The call does not wait for it; a
    // test that needs the outcome uses a latch.
    TARN_RESULT post(const Script* task, TARN_EXECUTOR_MASK mask)
    {
        return service_call(engine.master, SVC_TASK_POST, &kScript, arg(task), mask);
    }

    // A queue-bound request of the master environment, pending.
    TARN_ASYNC_REQUEST* make_request(TarnAsyncCallback callback = nullptr,
                                     std::uintptr_t context = 0)
    {
        // A null queue on entry has the request make its own queue, which is then released
        // together with it.
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_ASYNC_REQUEST* record = nullptr;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record),
                  TARN_S_OK);
        TARN_ASYNC_REQUEST* handle = nullptr;
        // This marks the request pending and yields the handle. Record and handle are the same
        // object, which is why tests complete a request through either.
        asyncreq_set_completion(record, callback, context, &handle);
        return handle;
    }

    // As a fixture member it is destroyed after the locals of the test body. A script still queued
    // at that point would find its captures gone.
    TaskEngine engine;
};

// The blocking-call pattern: the application thread holds the master lock, waits on the
// request's queue and gets the result the RT executor completed it with; the wait leaves the
// lock while it sleeps.
class BlockingCall : public AsyncreqTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockingCall, WaitReturnsTheResultWhicheverSideFinishesFirst)
{
    const bool completer_first = GetParam();
    MasterLock lock;
    env_implement(engine.master, SVC_MASTER_LOCK, lock_enter, &lock);
    env_implement(engine.master, SVC_MASTER_UNLOCK, lock_leave, &lock);
    std::atomic<int> fired{0};
    TARN_ASYNC_REQUEST* handle = make_request(count_callback, arg(&fired));
    TestLatch completed(1);
    // A plain bool is enough: the worker writes it before it counts the latch down, and the test
    // reads it after waiting on that latch.
    bool lock_was_free = false;
    auto worker = script([&](TARN_ENV* env, TARN_RESULT) {
        // In the waiter-first order the worker holds the completion back until the lock has been
        // left. The test's own unlock comes after SVC_ASYNCREQ_WAIT has returned, so a departure
        // seen before that can come only from inside the wait.
        if (!completer_first) {
            std::unique_lock<std::mutex> guard(lock.state_mutex);
            lock.changed.wait(guard, [&] { return lock.released > 0; });
            guard.unlock();
            // Tried from the worker's thread on purpose: a recursive mutex would let the thread
            // that already owns it in again, so success there would prove nothing.
            lock_was_free = lock.mutex.try_lock();
            if (lock_was_free) {
                // Given back before the completion, since the waiter needs the lock again when it
                // wakes.
                lock.mutex.unlock();
            }
        }
        const TARN_RESULT result = asyncreq_complete(env, handle, 0x1234);
        completed.count_down();
        return result;
    });
    service_call(engine.master, SVC_MASTER_LOCK);
    ASSERT_EQ(post(&worker, TARN_EXECUTOR_RT), TARN_S_OK);
    // Waiting here with the master lock held cannot deadlock, because in this order the worker
    // never touches the lock.
    if (completer_first) {
        completed.wait();
    }
    // The time-out bounds a broken wait: the test then fails instead of hanging, and the unlock
    // further down still releases a worker waiting for a departure.
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kTestHangBoundMs), 0x1234u);
    EXPECT_EQ(asyncreq_fire_completion(engine.master, handle), TARN_S_OK);
    // The first call took the callback and cleared it, so the second finds none, answers 0 and
    // leaves the count at 1.
    EXPECT_EQ(asyncreq_fire_completion(engine.master, handle), TARN_S_OK);
    EXPECT_EQ(fired.load(), 1);
    service_call(engine.master, SVC_MASTER_UNLOCK);
    // The release must not overtake the worker, which may still be inside asyncreq_complete using
    // the handle.
    completed.wait();
    if (!completer_first) {
        EXPECT_TRUE(lock_was_free);
    }
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_RELEASE, handle), TARN_S_OK);
}

// Bool() supplies false and true, so both finishing orders run, each under a readable name.
INSTANTIATE_TEST_SUITE_P(Orders, BlockingCall, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "CompleterFirst" : "WaiterFirst");
                         });

// Once its completion has run, a request reports nothing on its queue any more; a wait then
// returns the stored result at once, on both platforms (the polled platform's queues cannot be
// waited on at all), whatever its time-out.
class WaitOnCompleted : public ::testing::TestWithParam<bool> {
protected:
    TaskEngine engine;
};

TEST_P(WaitOnCompleted, ReturnsTheResultWithoutWaiting)
{
    // The engine is started in the test and not in SetUp because the parameter has to reach the
    // start settings: a thread_count of 0 for the polled case, -1 for the threaded one.
    const bool polled = GetParam();
    ASSERT_EQ(
        engine.start([&](TARN_THREAD_SETTINGS* block) { block->thread_count = polled ? 0 : -1; }),
        TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_ASYNC_REQUEST* record = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(record, nullptr, 0, &handle);
    if (!polled) {
        // Still pending: the wait does wait, and the request stays valid.
        EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, 0u), TARN_E_CALL_TIMEOUT);
    }
    // This only queues the completion node. The request does not count as completed until
    // something runs the queue.
    ASSERT_EQ(asyncreq_complete(engine.master, record, 0x1234), TARN_S_OK);
    // The application's thread runs the queue (as the polled platform's task loop does) until
    // the completion has reported itself.
    std::uintptr_t word = 0;
    // A time-out of 0 suffices because the node is already queued. Running it sets the completed
    // mark and reports the request, whose address comes back in the word.
    ASSERT_EQ(service_call(engine.root, SVC_SYNCQUEUE_WAIT_HANDLE, queue, 0u, &word),
              TARN_S_STATE_CHANGED);
    ASSERT_EQ(word, reinterpret_cast<std::uintptr_t>(handle));
    // 0 is no wait at all, 20 a short one and 0xFFFFFFFF one without limit; a completed request
    // has to answer the same to each.
    for (std::uint32_t timeout : {0u, 20u, 0xFFFFFFFFu}) {
        // Stops at the first failure: a wait without limit would otherwise never return.
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, timeout), 0x1234u)
            << "time-out " << timeout;
    }
    // Armed again, it is pending once more and a wait waits.
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_PREPARE_COMPLETION, record), TARN_S_OK);
    asyncreq_set_completion(record, nullptr, 0, &handle);
    if (!polled) {
        EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, 0u), TARN_E_CALL_TIMEOUT);
    }
    // Released while pending and never completed the second time, which the service accepts.
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_RELEASE, record), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Platforms, WaitOnCompleted, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "polled" : "threads");
                         });

// The two vectors run in parallel: entry i of each belongs to the i-th task run. They need no
// lock, because the list service is implemented in the master environment alone and these lists
// run in the test's thread.
struct ListRun {
    std::vector<std::uintptr_t> ids;
    std::vector<TARN_RESULT> previous;
};

// The answer encodes the argument, so the next task's previous result shows which task ran before
// it: after argument 1 the next one sees 0x201.
TARN_RESULT list_task(TARN_RESULT previous, TARN_ENV*, void* context, std::uintptr_t argument)
{
    auto* run = static_cast<ListRun*>(context);
    run->ids.push_back(argument);
    run->previous.push_back(previous);
    return static_cast<TARN_RESULT>(0x200 + argument);
}

const TARN_TASK_DESC kList = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_LIST.id};

TEST_F(AsyncreqTest, TasksAddedBeforeCompletionRunInOrderAndAfterCompletionAtOnce)
{
    ListRun run;
    env_implement(engine.master, SVC_TEST_LIST, list_task, &run);
    TARN_ASYNC_REQUEST* handle = make_request();
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, handle, &kList, 1), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, handle, &kList, 2), TARN_S_OK);
    EXPECT_TRUE(run.ids.empty());
    TARN_RESULT checked = 0;
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_GET_RESULT_CHECKED, handle, &checked),
              TARN_E_BUSY);
    // A pending request refuses to have its handle closed, just as it refuses the checked result.
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_CLOSE_HANDLE, handle), TARN_E_BUSY);
    // Completing runs nothing yet, so the second call still finds the request waiting on its
    // queue. It replaces 0x8001 with 0x8002 but adds no second node, and the list runs once.
    ASSERT_EQ(asyncreq_complete(engine.master, handle, 0x8001), TARN_S_OK);
    EXPECT_EQ(asyncreq_complete(engine.master, handle, 0x8002), TARN_S_OK); // posts nothing
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kTestHangBoundMs), 0x8002u);
    EXPECT_EQ(run.ids, (std::vector<std::uintptr_t>{1, 2}));
    // The first task receives 0 and not the request's result 0x8002; from there each task receives
    // the answer of the one before it.
    EXPECT_EQ(run.previous, (std::vector<TARN_RESULT>{0, 0x201}));
    // The task runs within this call, yet the call answers 0 and not the task's 0x203.
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, handle, &kList, 3), TARN_S_OK);
    EXPECT_EQ(run.ids, (std::vector<std::uintptr_t>{1, 2, 3}));
    // The call's own answer and the request's result are separate: the query succeeds although the
    // result it delivers is a failure.
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_GET_RESULT_CHECKED, handle, &checked),
              TARN_S_OK);
    EXPECT_EQ(checked, 0x8002u);
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, handle);
}

TEST_F(AsyncreqTest, ReleaseFromInsideItsOwnTaskWaitsForTheListToEnd)
{
    TARN_ASYNC_REQUEST* handle = make_request();
    std::vector<int> order;
    auto releasing = script([&](TARN_ENV* env, TARN_RESULT) {
        order.push_back(1);
        return service_call(env, SVC_ASYNCREQ_RELEASE, handle);
    });
    auto after = script([&](TARN_ENV*, TARN_RESULT previous) {
        order.push_back(2);
        // Reading the record here is itself part of the test: the release made by the first task
        // is only noted, and the memory has to last until the list ends.
        EXPECT_EQ(handle->destroy_pending, 1u);
        return previous;
    });
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, handle, &kScript, arg(&releasing)),
              TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_ADD_TASK, handle, &kScript, arg(&after)),
              TARN_S_OK);
    ASSERT_EQ(asyncreq_complete(engine.master, handle, 0), TARN_S_OK);
    // The request is gone once its list has run; the queue it owned went with it.
    TARN_SYNC_QUEUE* queue = handle->sync_queue;
    // The queue pointer is fetched before the queue runs, as the handle is dead afterwards. The
    // queue is processed directly, without a wait on a request that disappears during the call.
    std::uintptr_t word = 0;
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_PROCESS, queue, 0xFFFFFFFFu, &word,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_STATE_CHANGED);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(AsyncreqTest, RtEnvironmentHolds1024RequestsAndNeverGrows)
{
    TestLatch done(1);
    std::vector<TARN_RESULT> results;
    auto task = script([&](TARN_ENV* env, TARN_RESULT) {
        std::vector<TARN_ASYNC_REQUEST*> made;
        // One more than the pool of 1024 records, so that exactly the last creation has to fail.
        for (int i = 0; i < 1025; ++i) {
            TARN_ASYNC_REQUEST* record = nullptr;
            const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
            results.push_back(result);
            if (TARN_SUCCEEDED(result)) {
                // A request created in an executor environment carries that environment's class
                // bits; 0 would mean it is queue-bound.
                EXPECT_NE(record->thread_binding, 0u);
                made.push_back(record);
            }
        }
        // Released by the script itself, in the thread that owns the records; the failed creation
        // left nothing to release.
        for (TARN_ASYNC_REQUEST* record : made) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record);
        }
        done.count_down();
        return TARN_S_OK;
    });
    ASSERT_EQ(post(&task, TARN_EXECUTOR_RT), TARN_S_OK);
    done.wait();
    ASSERT_EQ(results.size(), 1025u);
    // Index 1023 is the 1024th request, the last that fits; index 1024 is the first one too many.
    EXPECT_EQ(results[1023], TARN_S_OK);
    EXPECT_EQ(results[1024], TARN_E_NO_MEMORY);
}

// A request made by a task is bound to that task's thread: its list runs there, whichever
// thread completes it.
TEST_F(AsyncreqTest, ThreadBoundRequestRunsItsListOnTheCreatingThread)
{
    TestLatch done(1);
    // Written by the creator before it posts the completer, so the completer reads a finished
    // handle.
    TARN_ASYNC_REQUEST* handle = nullptr;
    std::uint32_t list_thread_key = 0;
    auto list = script([&](TARN_ENV*, TARN_RESULT) {
        list_thread_key = task_current_executor()->key;
        done.count_down();
        return TARN_S_OK;
    });
    auto completer =
        script([&](TARN_ENV* env, TARN_RESULT) { return asyncreq_complete(env, handle, 0); });
    // The order matters: the request is armed and its task added before the completer is posted.
    // Posted earlier, the completer could run on another thread while the handle is still null.
    auto creator = script([&](TARN_ENV* env, TARN_RESULT) {
        TARN_ASYNC_REQUEST* record = nullptr;
        EXPECT_EQ(service_call(env, SVC_ASYNCREQ_CREATE, &record), TARN_S_OK);
        asyncreq_set_completion(record, nullptr, 0, &handle);
        EXPECT_EQ(service_call(env, SVC_ASYNCREQ_ADD_TASK, handle, &kScript, arg(&list)),
                  TARN_S_OK);
        return service_call(env, SVC_TASK_POST, &kScript, arg(&completer), TARN_EXECUTOR_WORK);
    });
    ASSERT_EQ(post(&creator, TARN_EXECUTOR_RT), TARN_S_OK);
    done.wait();
    // The completion came from a WORK thread, so the RT bit in the key shows that the list went
    // back to the creating side.
    EXPECT_NE(list_thread_key & TARN_EXECUTOR_RT, 0u);
    TestLatch released(1);
    // Releasing belongs to the owning thread as well, so it is posted as a script instead of being
    // called from the test thread.
    auto release = script([&](TARN_ENV* env, TARN_RESULT) {
        service_call(env, SVC_ASYNCREQ_RELEASE, handle);
        released.count_down();
        return TARN_S_OK;
    });
    ASSERT_EQ(post(&release, TARN_EXECUTOR_RT), TARN_S_OK);
    released.wait();
}

TEST_F(AsyncreqTest, RunTaskSequencesBehindThePendingRequest)
{
    ListRun run;
    env_implement(engine.master, SVC_TEST_LIST, list_task, &run);
    TARN_ASYNC_REQUEST* current = make_request();
    // This variable goes in holding the current request and comes back holding the new one. The
    // separate copy in current is what still allows the old request to be completed and released.
    TARN_ASYNC_REQUEST* chain = current;
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_SYNC_QUEUE* queue = current->sync_queue;
    // The answer is 0 because the task was only queued behind the pending request.
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_RUN_TASK, queue, &chain, &kList, 7, &made),
              TARN_S_OK);
    EXPECT_EQ(chain, made);
    EXPECT_TRUE(run.ids.empty());
    // Completing the old request is what lets the task run, during the wait on it. The new request
    // stays pending until it is completed in its own right.
    asyncreq_complete(engine.master, current, 0);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, current, kTestHangBoundMs), TARN_S_OK);
    EXPECT_EQ(run.ids, (std::vector<std::uintptr_t>{7}));
    // The new request releases itself when its completion fires.
    asyncreq_complete(engine.master, made, 0);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, made, kTestHangBoundMs), TARN_S_OK);
    // After this call the pointer is dead, so the request is neither touched nor released again;
    // the old one is still the test's to release.
    EXPECT_EQ(asyncreq_fire_completion(engine.master, made), TARN_S_OK);
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, current);
}

// The request put in a pending one's place completes with that one's failure when it has none of
// its own: a chain keeps an earlier hook's failure behind a later hook that succeeds. Armed again,
// it no longer carries that failure.
TEST_F(AsyncreqTest, RunTaskKeepsTheFailureOfTheRequestItTookThePlaceOf)
{
    ListRun run;
    env_implement(engine.master, SVC_TEST_LIST, list_task, &run);
    struct Case {
        TARN_RESULT incoming;
        TARN_RESULT own;
        TARN_RESULT expected;
    };
    // In order: a failure passed on behind a success, the request's own failure winning over the
    // earlier one, its own failure alone, and a plain 7, which is no failure and has to come
    // through unchanged.
    for (const Case c : {Case{TARN_E_NO_MEMORY, TARN_S_OK, TARN_E_NO_MEMORY},
                         Case{TARN_E_NO_MEMORY, TARN_E_ABORTED, TARN_E_ABORTED},
                         Case{TARN_S_OK, TARN_E_ABORTED, TARN_E_ABORTED},
                         Case{TARN_S_OK, TARN_S_PENDING, TARN_S_PENDING}}) {
        TARN_ASYNC_REQUEST* current = make_request();
        TARN_ASYNC_REQUEST* chain = current;
        TARN_ASYNC_REQUEST* made = nullptr;
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_RUN_TASK, current->sync_queue, &chain,
                               &kList, 7, &made),
                  TARN_S_OK);
        // The old request completes first and its queue is run, so that its failure has reached
        // the new request before that one completes.
        asyncreq_complete(engine.master, current, c.incoming);
        service_call(engine.master, SVC_ASYNCREQ_WAIT, current, kTestHangBoundMs);
        asyncreq_complete(engine.master, made, c.own);
        service_call(engine.master, SVC_ASYNCREQ_WAIT, made, kTestHangBoundMs);
        // A value that no case expects, so a result left unwritten would show.
        TARN_RESULT result = 0x1234;
        ASSERT_EQ(asyncreq_get_result(made, &result), TARN_S_OK);
        EXPECT_EQ(result, c.expected) << std::hex << c.incoming << " " << c.own;
        // Armed again, it reports only what it completes with now.
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_PREPARE_COMPLETION, made), TARN_S_OK);
        asyncreq_complete(engine.master, made, TARN_S_OK);
        service_call(engine.master, SVC_ASYNCREQ_WAIT, made, kTestHangBoundMs);
        ASSERT_EQ(asyncreq_get_result(made, &result), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK) << "armed again " << std::hex << c.incoming << " " << c.own;
        // Fired last, because firing releases the request and its result could no longer be read.
        EXPECT_EQ(asyncreq_fire_completion(engine.master, made), TARN_S_OK);
        service_call(engine.master, SVC_ASYNCREQ_RELEASE, current);
    }
    // Four cases with one task each.
    EXPECT_EQ(run.ids.size(), 4u);
}

// Behind a request that has completed and run its list the task runs at once; the new request
// that took the caller's request's place keeps its failure, and the caller's request, which its
// caller no longer holds, fires once.
TEST_F(AsyncreqTest, RunTaskBehindACompletedRequestFiresItAndKeepsItsFailure)
{
    ListRun run;
    env_implement(engine.master, SVC_TEST_LIST, list_task, &run);
    for (const TARN_RESULT incoming : {TARN_S_OK, TARN_E_NO_MEMORY}) {
        std::atomic<int> fired{0};
        TARN_ASYNC_REQUEST* current = make_request(count_callback, arg(&fired));
        asyncreq_complete(engine.master, current, incoming);
        // Running the queue here sets the completed mark; without this step the task would only be
        // queued behind the request.
        service_call(engine.master, SVC_ASYNCREQ_WAIT, current, kTestHangBoundMs);
        TARN_ASYNC_REQUEST* chain = current;
        TARN_ASYNC_REQUEST* made = nullptr;
        // The task's own result: it ran within the call.
        ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_RUN_TASK, current->sync_queue, &chain,
                               &kList, 7, &made),
                  0x207u);
        EXPECT_EQ(chain, made);
        // The service fired the old request itself, because its caller's variable now names the
        // new one.
        EXPECT_EQ(fired.load(), 1) << std::hex << incoming;
        asyncreq_complete(engine.master, made, TARN_S_OK);
        service_call(engine.master, SVC_ASYNCREQ_WAIT, made, kTestHangBoundMs);
        TARN_RESULT result = 0x1234;
        ASSERT_EQ(asyncreq_get_result(made, &result), TARN_S_OK);
        // The new request completed with 0, so a failure seen here can come only from the request
        // it replaced.
        EXPECT_EQ(result, incoming);
        EXPECT_EQ(asyncreq_fire_completion(engine.master, made), TARN_S_OK);
        // The callback was already taken, so this fires nothing and answers 0.
        EXPECT_EQ(asyncreq_fire_completion(engine.master, current), TARN_S_OK);
        EXPECT_EQ(fired.load(), 1) << "once";
        // Firing did not release this request, unlike the one the service made, so the test still
        // has to.
        service_call(engine.master, SVC_ASYNCREQ_RELEASE, current);
    }
}

} // namespace
