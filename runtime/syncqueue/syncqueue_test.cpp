/*
 * Exercises the sync queues in process, through the module's services and the exported handle
 * calls. Most tasks are scripts: a node is allocated from a queue with the script's address as
 * argument and posted, and the script runs in whatever thread then makes a pass on that queue.
 * Scripts talk back by setting the queue's word, which ends a wait for that word. The fixtures
 * start an engine and a master first, and test queues come from the master environment or, for
 * application queues, from the exports. The last parts check the polled platform, a master
 * destroyed from inside a wait, and the exports without a started library.
 */
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/task_test_support.h"
#include "tarn/tarn_sync.h"

#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>

namespace {

// The task argument is the address of a Script, which script_task runs; the fixtures bind the two
// in SetUp.
inline constexpr TaskService<0x7E0002> SVC_TEST_SCRIPT{};

using namespace task_script;

const TARN_TASK_DESC kScript = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                SVC_TEST_SCRIPT.id};
// Differs from kScript only in its third field; allocating a node of a sync queue with this
// description is refused.
const TARN_TASK_DESC kPersistent = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 2,
                                    SVC_TEST_SCRIPT.id};

// Only the address travels with the task, so the script and what it captures by reference must
// live until the task has run or its node is freed.
std::uintptr_t arg(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// All ones means no limit. On the thread platform such a wait returns only when its word arrives,
// so a test must make sure that something reports it.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// Common ground for the tests on the engine's default thread settings. Each test gets its own
// engine and master, so cached queues and counters do not carry over between tests.
class SyncqueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        engine.implement_everywhere(SVC_TEST_SCRIPT, script_task, nullptr);
        // The root environment gets the handler in a step of its own; SyncqueuePlatform, whose
        // tests use no application queue, does without it.
        env_implement(engine.root, SVC_TEST_SCRIPT, script_task, nullptr);
    }

    // A failed create is recorded but does not stop the test; the caller then gets null.
    TARN_SYNC_QUEUE* create(std::uint32_t capacity)
    {
        TARN_SYNC_QUEUE* queue = nullptr;
        EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_CREATE, capacity, &queue), TARN_S_OK);
        return queue;
    }

    // Posts a node of the queue that runs the script in the waiting thread.
    void post(TARN_SYNC_QUEUE* queue, const Script* task)
    {
        // Posting gives the node up, so it is not freed here. A failing ASSERT leaves only this
        // helper, and the calling test goes on.
        TARN_TASK_NODE* node = nullptr;
        ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kScript, arg(task),
                               &node),
                  TARN_S_OK);
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    }

    TaskEngine engine;
};

// Covers the argument checks of create, then the cache: a released queue is kept and serves a
// later create whose capacity it can hold.
TEST_F(SyncqueueTest, CreateChecksArgumentsAndReusesReleasedQueues)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_CREATE, 0u, &queue),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_CREATE, 64u,
                           static_cast<TARN_SYNC_QUEUE**>(nullptr)),
              TARN_E_INVALID_POINTER);
    TARN_SYNC_QUEUE* first = create(64);
    TARN_SYNC_QUEUE* other = create(100);
    // The larger queue goes back first, so handing out queues in the order of their release would
    // give the wrong one to the next create.
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, other);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, first);
    // The smallest cached queue that fits is handed out again.
    EXPECT_EQ(create(64), first);
    // The 64-entry queue is taken now, so the one with capacity 100 serves the second request for
    // 64; a cached queue need not match the capacity exactly.
    EXPECT_EQ(create(64), other);
    TARN_TASK_NODE* node = nullptr;
    // The refusal hands out no node, so there is nothing to free before the queue is released
    // below.
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, first, &kPersistent, 0, &node),
              TARN_E_INVALID_ARGUMENTS);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, first);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, other);
}

// The task releases the queue whose pass is running it. The wait still has to read the queue's
// word after the task returns, so the destruction has to be put off until then.
TEST_F(SyncqueueTest, ReleaseFromInsideItsOwnTaskDestroysAfterTheTask)
{
    TARN_SYNC_QUEUE* queue = create(200); // not cacheable: destroyed
    auto task = script([&](TARN_ENV* env) {
        // The word comes before the release, as the wait looks for 5 once the task is over.
        service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{5});
        return service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    });
    post(queue, &task);
    // Success shows that the word was still readable after the release. The queue is not touched
    // again, since the task has already given it up.
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, kForever, std::uintptr_t{5},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
}

// A queue released while a node of it is still out is neither destroyed under that node nor
// handed out again with it. Once the node has come back, freed or posted (a request's completion
// that arrives after its caller gave up), the queue is retired: a cacheable one goes to the cache,
// and what was posted to it never runs.
struct NodeComesBack {
    const char* name;
    std::uint32_t capacity;
    bool posted; // else freed
};

class SyncqueueReleasedWithANodeOut : public SyncqueueTest,
                                      public ::testing::WithParamInterface<NodeComesBack> {};

// Takes a node, releases its queue, lets the node come back in the way the case names, and then
// creates two queues of the same capacity to see what became of the first one.
TEST_P(SyncqueueReleasedWithANodeOut, IsRetiredWhenTheNodeComesBack)
{
    const NodeComesBack& c = GetParam();
    // Worked out from the module's own limits, so the expectation follows them if they change.
    const bool cacheable =
        c.capacity >= TARN_SYNCQUEUE_CACHE_MIN && c.capacity <= TARN_SYNCQUEUE_CACHE_MAX;
    TARN_SYNC_QUEUE* released = create(c.capacity);
    // Counts runs of the late task; it must stay 0 even in the cases that post the node.
    int stale = 0;
    auto late = script([&](TARN_ENV*) {
        ++stale;
        return TARN_S_OK;
    });
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, released, &kScript, arg(&late),
                           &node),
              TARN_S_OK);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, released);
    // Same capacity as the released queue, so a queue cached too early would be picked here.
    TARN_SYNC_QUEUE* other = create(c.capacity);
    ASSERT_NE(other, released) << "handed out again while its node is out";
    if (c.posted) {
        // Posting to a released queue still succeeds for the poster; the task is dropped instead
        // of run.
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    } else {
        ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_FREE_NODE, released, node), TARN_S_OK);
    }
    // From here both queues should be retired. With capacity 64 that puts two entries in the
    // cache, and the next two creates must find exactly these.
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, other);
    TARN_SYNC_QUEUE* first = create(c.capacity);
    TARN_SYNC_QUEUE* second = create(c.capacity);
    // Either order is accepted because the capacities are equal. For capacity 200 the pointers are
    // not compared: the queues are destroyed, and a new one may or may not get the same address.
    if (cacheable) {
        EXPECT_TRUE((first == released && second == other) ||
                    (first == other && second == released))
            << "both queues came back from the cache";
    }
    for (TARN_SYNC_QUEUE* queue : {first, second}) {
        std::uintptr_t word = 0;
        // A pass with time-out 0 would run a task left over from the earlier use, so the time-out
        // shows that the queue was handed out empty.
        EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_PROCESS, queue, 0u, &word,
                               static_cast<std::uint32_t*>(nullptr)),
                  TARN_E_CALL_TIMEOUT);
    }
    EXPECT_EQ(stale, 0) << "the task of a released queue ran";
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, first);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, second);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncqueueReleasedWithANodeOut,
                         ::testing::Values(NodeComesBack{"CacheableNodeFreed", 64, false},
                                           NodeComesBack{"CacheableNodePosted", 64, true},
                                           NodeComesBack{"UncachedNodeFreed", 200, false},
                                           NodeComesBack{"UncachedNodePosted", 200, true}),
                         [](const ::testing::TestParamInfo<NodeComesBack>& param) {
                             return std::string(param.param.name);
                         });

struct WaitCase {
    const char* name;
    std::uint32_t timeout;
    std::uintptr_t awaited;
    TARN_RESULT expected;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const WaitCase& test, std::ostream* out)
{
    *out << test.name;
}

class SyncqueueWait : public SyncqueueTest, public ::testing::WithParamInterface<WaitCase> {};

// Nothing is posted, so the result depends only on the time-out and the awaited word.
TEST_P(SyncqueueWait, OnAnEmptyQueue)
{
    TARN_SYNC_QUEUE* queue = create(32);
    std::uint32_t elapsed = 0;
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, GetParam().timeout,
                           GetParam().awaited, &elapsed),
              GetParam().expected);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, queue);
}

// Word 0 needs no task: a wait for it succeeds with no limit and with 5 ms. Time-out 0 is the
// exception, where the single pass finds nothing and its failure is the result even for word 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncqueueWait,
    ::testing::Values(WaitCase{"ForeverForWordZeroReturnsAtOnce", kForever, 0, TARN_S_OK},
                      WaitCase{"NoWaitTimesOut", 0, 9, TARN_E_CALL_TIMEOUT},
                      WaitCase{"NoWaitForWordZeroStillFailsThePass", 0, 0, TARN_E_CALL_TIMEOUT},
                      WaitCase{"FiniteForWordZeroSucceeds", 5, 0, TARN_S_OK},
                      WaitCase{"FiniteForAWordTimesOut", 5, 9, TARN_E_CALL_TIMEOUT}),
    [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// The work crosses threads twice: the RT executor runs the poster, the poster queues a second task
// on the sync queue, and the waiting thread runs that one.
TEST_F(SyncqueueTest, TasksPostedFromExecutorsRunInTheWaitingThread)
{
    TARN_SYNC_QUEUE* queue = create(32);
    const std::thread::id waiter = std::this_thread::get_id();
    std::thread::id ran_in;
    auto on_queue = script([&](TARN_ENV* env) {
        ran_in = std::this_thread::get_id();
        return service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{77});
    });
    auto poster = script([&](TARN_ENV* env) {
        TARN_TASK_NODE* node = nullptr;
        // The poster runs on an executor, so it calls upward for the queue's services, while the
        // finished node is posted from its own environment.
        const TARN_RESULT result = service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, queue,
                                                       &kScript, arg(&on_queue), &node);
        return TARN_FAILED(result) ? result : service_call(env, SVC_TASK_POST_NODE, node);
    });
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kScript, arg(&poster), TARN_EXECUTOR_RT),
              TARN_S_OK);
    // Returns only after the queued task has set 77, so ran_in is written by the time it is
    // compared.
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, kForever, std::uintptr_t{77},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_TRUE(ran_in == waiter);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, queue);
}

// On an executor thread a pass that would sleep is refused; one that does not wait runs there.
struct ExecutorPassCase {
    const char* name;
    bool process; // SVC_SYNCQUEUE_PROCESS, else SVC_SYNCQUEUE_WAIT
    std::uint32_t timeout;
    // Used only by the SVC_SYNCQUEUE_WAIT cases.
    std::uintptr_t awaited;
    TARN_RESULT expected;
    // Whether the task queued beforehand runs during the executor's own pass.
    bool runs;
};

class SyncqueueOnAnExecutor : public SyncqueueTest,
                              public ::testing::WithParamInterface<ExecutorPassCase> {};

// One task is queued before the executor makes its pass, so a refused call can be told from a pass
// that ran: the refused one leaves the counter at 0.
TEST_P(SyncqueueOnAnExecutor, OnlyAPassThatWouldSleepIsRefused)
{
    const ExecutorPassCase& c = GetParam();
    TARN_SYNC_QUEUE* queue = create(32);
    int ran = 0;
    auto report = script([&](TARN_ENV* env) {
        ++ran;
        return service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{7});
    });
    post(queue, &report);
    // The result, the word and the counter are written on the executor thread; the test reads them
    // only after the latch has opened.
    TestLatch done(1);
    TARN_RESULT result = 0;
    std::uintptr_t word = 0;
    auto task = script([&](TARN_ENV* env) {
        result = c.process ? service_call_upward(env, SVC_SYNCQUEUE_PROCESS, queue, c.timeout,
                                                 &word, static_cast<std::uint32_t*>(nullptr))
                           : service_call_upward(env, SVC_SYNCQUEUE_WAIT, queue, c.timeout,
                                                 c.awaited, static_cast<std::uint32_t*>(nullptr));
        done.count_down();
        return TARN_S_OK;
    });
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kScript, arg(&task), TARN_EXECUTOR_WORK),
              TARN_S_OK);
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(ran, c.runs ? 1 : 0);
    if (c.process && c.runs) {
        EXPECT_EQ(word, 7u);
    }
    // What the executor thread left queued runs here.
    service_call(engine.master, SVC_SYNCQUEUE_PROCESS, queue, 0u, &word,
                 static_cast<std::uint32_t*>(nullptr));
    // The total is 1 in either case. After a refusal the pass above runs the task (0, then 1); if
    // the executor already ran it, that pass finds the queue empty.
    EXPECT_EQ(ran, 1);
    service_call(engine.master, SVC_SYNCQUEUE_RELEASE, queue);
}

// The last case returns success without making a pass, as word 0 with no limit is met at once, so
// the queued task stays behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncqueueOnAnExecutor,
    ::testing::Values(
        ExecutorPassCase{"ProcessWithoutWaitRuns", true, 0, 0, TARN_S_STATE_CHANGED, true},
        ExecutorPassCase{"WaitWithoutWaitRuns", false, 0, 7, TARN_S_OK, true},
        ExecutorPassCase{"ProcessThatMaySleepIsRefused", true, 5, 0, TARN_E_NOT_PERMITTED, false},
        ExecutorPassCase{"FiniteWaitIsRefused", false, 5, 7, TARN_E_NOT_PERMITTED, false},
        ExecutorPassCase{"WaitWithoutLimitIsRefused", false, kForever, 7, TARN_E_NOT_PERMITTED,
                         false},
        ExecutorPassCase{"WaitWithoutLimitForWordZeroRunsNothing", false, kForever, 0, TARN_S_OK,
                         false}),
    [](const ::testing::TestParamInfo<ExecutorPassCase>& param) {
        return std::string(param.param.name);
    });

// Follows an application queue from create to destroy, with bad arguments and bad handles tried on
// the way.
TEST_F(SyncqueueTest, ApplicationQueueThroughTheExports)
{
    TARN_HANDLE handle = 0;
    EXPECT_EQ(TarnSyncQueueCreate(0, &handle), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSyncQueueCreate(8, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnSyncQueueCreate(8, &handle), TARN_S_OK);
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(handle, 5, &word), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(TarnSyncQueueWait(handle + 1, 5, &word), TARN_E_BAD_OBJECT);
    TARN_SYNC_QUEUE* queue = nullptr;
    void* record = nullptr;
    // The exports take the handle, while the node and word services take the queue itself; the
    // lookup's record is that queue.
    ASSERT_EQ(service_call(engine.root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
                           static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr),
                           &record),
              TARN_S_OK);
    queue = static_cast<TARN_SYNC_QUEUE*>(record);
    // An executor thread reports a word on the application's queue; the wait runs the task
    // in the waiting thread and returns the word.
    auto on_queue = script([&](TARN_ENV* env) {
        return service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{0xABC});
    });
    auto poster = script([&](TARN_ENV* env) {
        TARN_TASK_NODE* node = nullptr;
        const TARN_RESULT result = service_call_upward(env, SVC_SYNCQUEUE_ALLOC_NODE, queue,
                                                       &kScript, arg(&on_queue), &node);
        return TARN_FAILED(result) ? result : service_call(env, SVC_TASK_POST_NODE, node);
    });
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kScript, arg(&poster), TARN_EXECUTOR_SYS),
              TARN_S_OK);
    // Unlike SVC_SYNCQUEUE_WAIT, this wait takes whichever word is reported and hands it out,
    // hence TARN_S_STATE_CHANGED instead of TARN_S_OK.
    EXPECT_EQ(TarnSyncQueueWait(handle, kForever, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, 0xABCu);
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kScript, arg(&on_queue),
                           &node),
              TARN_S_OK);
    // A node that is still out blocks the destroy and leaves the handle valid. Once the node is
    // freed the same call succeeds, and a third one no longer finds the handle.
    EXPECT_EQ(TarnSyncQueueDestroy(handle), TARN_E_BUSY);
    service_call(engine.master, SVC_SYNCQUEUE_FREE_NODE, queue, node);
    EXPECT_EQ(TarnSyncQueueDestroy(handle), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(handle), TARN_E_BAD_OBJECT);
}

// A sync queue's tasks run in the thread that waits on it, on both platforms. On the polled
// platform nothing can reach the queue while that thread waits (the master's work runs only in
// the application's processing call), so a wait runs what is queued and ends at once when the
// queue is empty, whatever its time-out.
class SyncqueuePlatform : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The parameter true selects the polled platform by a thread count of 0; false passes -1
        // and gives the thread platform.
        ASSERT_EQ(engine.start([&](TARN_THREAD_SETTINGS* block) {
            block->thread_count = GetParam() ? 0 : -1;
        }),
                  TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        engine.implement_everywhere(SVC_TEST_SCRIPT, script_task, nullptr);
        ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_CREATE, 32u, &queue), TARN_S_OK);
    }
    // Runs before the engine member is destroyed, so the queue goes back while its master still
    // exists.
    void TearDown() override { service_call(engine.master, SVC_SYNCQUEUE_RELEASE, queue); }

    void post(const Script* task)
    {
        TARN_TASK_NODE* node = nullptr;
        ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kScript, arg(task),
                               &node),
                  TARN_S_OK);
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    }

    TaskEngine engine;
    TARN_SYNC_QUEUE* queue = nullptr;
};

TEST_P(SyncqueuePlatform, WaitAndProcessRunTheQueuedTasks)
{
    int ran = 0;
    auto report = script([&](TARN_ENV* env) {
        ++ran;
        return service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{5});
    });
    auto quiet = script([&](TARN_ENV*) {
        ++ran;
        return TARN_S_OK;
    });
    // Reports no word, so the wait has to carry on past it to the second task; that is why two
    // runs are expected afterwards.
    post(&quiet);
    post(&report);
    // Stops at the first failure: a wait without limit could otherwise never return.
    ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, kForever, std::uintptr_t{5},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(ran, 2);
    post(&report);
    std::uintptr_t word = 0;
    // Takes one task and returns the word it set, bringing the count to 3. The same call again
    // finds the queue empty and times out.
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_PROCESS, queue, 0u, &word,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_PROCESS, queue, 0u, &word,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(ran, 3);
}

// On the thread platform an executor thread may still post, so the waits wait there.
class SyncqueuePolled : public SyncqueuePlatform {};

TEST_P(SyncqueuePolled, WaitOnAnEmptyQueueEndsAtOnce)
{
    // Even a wait with no limit ends with a time-out here, as nothing could post to the queue in
    // the meantime.
    EXPECT_EQ(service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, kForever, std::uintptr_t{9},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_CALL_TIMEOUT);
    // Starts at the largest value, so a wait that never wrote it would fail the check against
    // 30000.
    std::uint32_t elapsed = 0xFFFFFFFFu;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, 60000u, std::uintptr_t{9}, &elapsed),
        TARN_E_CALL_TIMEOUT);
    // Far below the time-out: the wait did not spin through it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_LT(elapsed, 30000u);
    // A request completed by the master's work reports itself on the queue; the blocking call's
    // wait then runs its completion and returns its result.
    TARN_ASYNC_REQUEST* record = nullptr;
    // The request is tied to the test's queue, so its completion arrives there. Two pointers come
    // out of this: the wait takes the handle from asyncreq_set_completion, the release takes the
    // record.
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(record, nullptr, 0, &handle);
    ASSERT_EQ(asyncreq_complete(engine.master, record, 0x1234), TARN_S_OK);
    // The wait returns the request's own result, 0x1234, not a status of the wait.
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kForever), 0x1234u);
    EXPECT_EQ(service_call(engine.master, SVC_ASYNCREQ_RELEASE, record), TARN_S_OK);
}

// The polled platform's passes never sleep, so a task run by the application may wait there.
TEST_P(SyncqueuePolled, ATaskMayWaitSinceNothingSleeps)
{
    int ran = 0;
    auto report = script([&](TARN_ENV* env) {
        ++ran;
        return service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{5});
    });
    post(&report);
    // A value the wait should not give, so a task that never ran is noticed.
    TARN_RESULT waited = TARN_E_BUSY;
    auto task = script([&](TARN_ENV* env) {
        waited = service_call_upward(env, SVC_SYNCQUEUE_WAIT, queue, kForever, std::uintptr_t{5},
                                     static_cast<std::uint32_t*>(nullptr));
        return TARN_S_OK;
    });
    // Only queued at this point; with no executor threads it runs inside the processing call
    // below.
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kScript, arg(&task), TARN_EXECUTOR_WORK),
              TARN_S_OK);
    std::uint32_t tasks = 0;
    std::uintptr_t word = 0;
    EXPECT_EQ(service_call(engine.root, SVC_THREADS_PROCESS_TASKS, engine.context,
                           TARN_EXECUTOR_ALL, 1u, ~std::uint64_t{0}, &tasks,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &word),
              TARN_S_OK);
    // One task is counted although two scripts ran: the report ran inside the first task's wait
    // and is not counted.
    EXPECT_EQ(tasks, 1u);
    EXPECT_EQ(waited, TARN_S_OK);
    EXPECT_EQ(ran, 1);
}

INSTANTIATE_TEST_SUITE_P(Platforms, SyncqueuePlatform, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "polled" : "threads");
                         });
// Only true is passed, so these tests run on the polled platform alone.
INSTANTIATE_TEST_SUITE_P(Platforms, SyncqueuePolled, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) {
                             return std::string("polled");
                         });

// The master lock as a master has it: recursive; the master's destruction enters it and never
// leaves it itself, its own destruction handler leaves that entry and deletes it.
struct TestMasterLock {
    // Entries minus leaves. It only counts and keeps no thread out, which is enough to check the
    // balance.
    int depth = 0;
    bool deleted_while_held = false;
    // Once set it stays set, so a single late enter or leave is still visible at the end of the
    // test.
    bool used_after_delete = false;
    bool deleted = false;
};

TARN_RESULT test_lock_enter(TARN_ENV*, void* context)
{
    auto* lock = static_cast<TestMasterLock*>(context);
    lock->used_after_delete |= lock->deleted;
    ++lock->depth;
    return TARN_S_OK;
}

TARN_RESULT test_lock_leave(TARN_ENV*, void* context)
{
    auto* lock = static_cast<TestMasterLock*>(context);
    lock->used_after_delete |= lock->deleted;
    --lock->depth;
    return TARN_S_OK;
}

TARN_RESULT test_lock_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* lock = static_cast<TestMasterLock*>(context);
    // Gives back the entry made for the destruction. It has to come before the deleted flag is
    // set, or this leave would itself count as use after deletion.
    test_lock_leave(env, context);
    // Anything above 0 here is an entry that somebody else, such as the wait, still holds.
    lock->deleted_while_held = lock->depth != 0;
    lock->deleted = true;
    // With both handlers gone, later lock calls on this environment no longer reach the deleted
    // lock.
    env_unregister_handler(env, SVC_MASTER_LOCK, test_lock_enter, context);
    env_unregister_handler(env, SVC_MASTER_UNLOCK, test_lock_leave, context);
    return TARN_S_OK;
}

// A master's teardown run as a task of an application queue: the wait runs it inside the
// master's lock, and the task destroys the master environment with its lock. The wait must
// leave the lock before the lock goes, and must not reach the environment afterwards.
TEST_F(SyncqueueTest, TaskThatDestroysItsOwnEnvironmentUnderItsLock)
{
    // The expected count is 1 while the wait runs the task and 2 once the task enters for the
    // destruction. The wait's entry must then go, leaving 1, and the destruction handler brings it
    // to 0.
    TestMasterLock lock;
    env_implement(engine.master, SVC_MASTER_LOCK, test_lock_enter, &lock);
    env_implement(engine.master, SVC_MASTER_UNLOCK, test_lock_leave, &lock);
    ASSERT_EQ(env_register_handler(engine.master, SVC_MASTER_EVT_ENV_DESTROYED,
                                   test_lock_on_env_destroyed, &lock, TARN_PRIORITY_NORMAL),
              TARN_S_OK);
    TARN_HANDLE handle = 0;
    ASSERT_EQ(TarnSyncQueueCreate(8, &handle), TARN_S_OK);
    void* record = nullptr;
    ASSERT_EQ(service_call(engine.root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
                           static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr),
                           &record),
              TARN_S_OK);
    auto* queue = static_cast<TARN_SYNC_QUEUE*>(record);
    int depth_in_task = 0;
    auto teardown = script([&](TARN_ENV* env) {
        depth_in_task = lock.depth;
        // Reported before the teardown and through the root environment, which outlives the
        // master; the wait still has to return this word.
        service_call(engine.root, SVC_SYNCQUEUE_SET_WORD, queue, std::uintptr_t{0x77});
        // This is the entry that the destruction handler leaves again.
        service_call(env, SVC_MASTER_LOCK);
        engine.destroy_master();
        return TARN_S_OK;
    });
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kScript, arg(&teardown),
                           &node),
              TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    std::uintptr_t word = 0;
    // Returns normally although the master was destroyed during the call.
    EXPECT_EQ(TarnSyncQueueWait(handle, kForever, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, 0x77u);
    EXPECT_EQ(depth_in_task, 1);
    EXPECT_TRUE(lock.deleted);
    EXPECT_FALSE(lock.deleted_while_held);
    EXPECT_FALSE(lock.used_after_delete);
    EXPECT_EQ(lock.depth, 0);
    // The application queue does not go with the master: its handle is still good and no node is
    // out.
    EXPECT_EQ(TarnSyncQueueDestroy(handle), TARN_S_OK);
}

// Uses no fixture, so no engine is running. The missing library is reported before the handle is
// looked at, hence TARN_E_BAD_CONTEXT and not TARN_E_BAD_OBJECT for handle 1.
TEST(SyncqueueExports, RefuseWhileTheLibraryIsNotStarted)
{
    TARN_HANDLE handle = 0;
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueCreate(8, &handle), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnSyncQueueWait(1, 0, &word), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnSyncQueueDestroy(1), TARN_E_BAD_CONTEXT);
}

} // namespace
