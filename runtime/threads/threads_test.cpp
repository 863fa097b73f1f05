/*
 * Follows a master's executor threads from their settings to their stop. The table cases run the
 * parser on a bare settings block, while the later tests start a TaskEngine, create a master and
 * compare the context's settings, the names of the running threads and the pool sizes the services
 * report. Settings come in through a callback on the library block, a callback on the master's
 * settings, or embedded INI texts placed on the engine before it starts. Tests that run tasks
 * register a handler with a latch, counter or gate as its context, post to an executor class and
 * wait on that object.
 */
#include "core/log/log_test_support.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_ini.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// Members a case leaves out are null texts and zero masks. A null text is copied as an empty one,
// and the masks count only where success is expected.
struct ParseCase {
    const char* name;
    std::int32_t count;
    const char* executors[4];
    TARN_RESULT expected;
    std::uint32_t masks[4];
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const ParseCase& test, std::ostream* out)
{
    *out << test.name;
}

class ParseExecutors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseExecutors, Table)
{
    const ParseCase& c = GetParam();
    TARN_THREAD_SETTINGS block{};
    threads_settings_defaults(&block, 0);
    block.thread_count = c.count;
    block.threads[0].executor_mask = 0x11; // a previous mask that unknown words keep
    for (int i = 0; i < 4; ++i) {
        // The copy has no length check, so a new case's text must fit
        // TARN_THREAD_LAYOUT_EXECUTORS_TEXT with its terminator.
        std::strcpy(block.threads[i].executors, c.executors[i] != nullptr ? c.executors[i] : "");
    }
    EXPECT_EQ(threads_parse_executors(&block), c.expected);
    // The expected result is part of the loop condition, so the masks of a refused block are left
    // unchecked.
    for (int i = 0; i < 4 && c.expected == TARN_S_OK; ++i) {
        EXPECT_EQ(block.threads[i].executor_mask, c.masks[i]) << "thread " << i;
    }
}

constexpr std::uint32_t RT = TARN_EXECUTOR_RT;
constexpr std::uint32_t WORK = TARN_EXECUTOR_WORK;
constexpr std::uint32_t SYNQ = TARN_EXECUTOR_SYNQ;
constexpr std::uint32_t SYS = TARN_EXECUTOR_SYS;

// Where threads are configured, a layout passes only if each of the four classes is served exactly
// once: "rt" and "work" alone leave SYNQ and SYS to nobody, and "sys" on both threads serves it
// twice. Counts of 5 and -2 are out of range. With -1 no thread lies below the count, so "bogus"
// is not read and thread 0 keeps its 0x11.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseExecutors,
    ::testing::Values(
        ParseCase{"Unconfigured", -1, {"bogus"}, TARN_S_OK, {0x11}},
        ParseCase{"TwoThreads", 2, {"rt,work", "sync sys"}, TARN_S_OK, {RT | WORK, SYNQ | SYS}},
        ParseCase{
            "FourThreads", 4, {"rt", "work", "sync", "sys"}, TARN_S_OK, {RT, WORK, SYNQ, SYS}},
        ParseCase{"UnservedClasses", 2, {"rt", "work"}, TARN_E_BAD_INI_CONTENT, {}},
        ParseCase{"ClassTwice", 2, {"rt,work,sync,sys", "sys"}, TARN_E_BAD_INI_CONTENT, {}},
        ParseCase{"CapitalsAreUnknown", 2, {"RT", "work sync,sys"}, TARN_E_BAD_INI_CONTENT, {}},
        ParseCase{"UnknownWordsIgnored",
                  1,
                  {"rt, nonsense ,work,sync,sys"},
                  TARN_S_OK,
                  {RT | WORK | SYNQ | SYS}},
        ParseCase{"TooMany", 5, {"rt"}, TARN_E_BAD_INI_CONTENT, {}},
        ParseCase{"Negative", -2, {"rt"}, TARN_E_BAD_INI_CONTENT, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

// Letters of classes that are not served are left out, not padded, so SYNQ | SYS gives "E_SO". The
// second call reuses the buffer, so its shorter name must bring its own terminator.
TEST(Threads, NamesTellTheClassesServed)
{
    char name[16];
    threads_name_for_mask(RT | WORK | SYNQ | SYS, name, sizeof(name));
    EXPECT_STREQ(name, "E_RWSO");
    threads_name_for_mask(SYNQ | SYS, name, sizeof(name));
    EXPECT_STREQ(name, "E_SO");
}

TEST(Threads, DefaultLayoutRunsThreeExecutorThreads)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    // This refers into the context, which goes down with the master, so it is read only before
    // destroy_master.
    const TARN_THREAD_SETTINGS& settings = engine.context->settings;
    ASSERT_EQ(settings.thread_count, 3);
    const std::uint32_t base = settings.base_task_pool_size;
    EXPECT_EQ(base, 4096u);
    // One row per thread. The third serves two classes and so gets twice the base pool, 2 * 4096 =
    // 8192 nodes.
    const struct {
        std::uint32_t mask, priority, affinity, pool;
    } expected[] = {{RT, 15, 2, base}, {WORK, 2, 0, base}, {SYNQ | SYS, 15, 0, 2 * base}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(settings.threads[i].executor_mask, expected[i].mask);
        EXPECT_EQ(settings.threads[i].priority, expected[i].priority);
        EXPECT_EQ(settings.threads[i].affinity, expected[i].affinity);
        TARN_TASK_QUEUE* queue = nullptr;
        std::uint32_t pool = 0;
        ASSERT_EQ(service_call(engine.master, SVC_THREADS_GET_THREAD_INFO, i, &queue, &pool),
                  TARN_S_OK);
        EXPECT_EQ(pool, expected[i].pool);
    }
    // The names are expected in alphabetical order, not in thread order: thread 1 is "E_W" but
    // stands last.
    EXPECT_EQ(executor_thread_names(), (std::vector<std::string>{"E_R", "E_SO", "E_W"}));
    EXPECT_EQ(engine.executors.size(), 3u);
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
    EXPECT_TRUE(executor_thread_names().empty());
}

// The library's "MemoryPoolSize" sets the base task pool size of a master's own context, and so
// the pools of its default threads: below 64 MiB 4096 nodes, below 256 MiB 8192, else 16384.
TEST(Threads, MemoryPoolSizeSetsTheBaseTaskPoolOfAMastersThreads)
{
    constexpr std::uint32_t mib = 1024 * 1024;
    // The cases sit on both sides of each limit: one byte below 64 MiB still gives 4096, and 64
    // MiB itself gives 8192. The largest, 1024 MiB, is 2^30 bytes and fits the 32-bit parameter.
    const struct {
        std::uint32_t memory_pool_size;
        std::uint32_t base;
    } cases[] = {
        {32 * mib, 4096},  {64 * mib - 1, 4096}, {64 * mib, 8192},
        {255 * mib, 8192}, {256 * mib, 16384},   {1024 * mib, 16384},
    };
    TARN_INI_PARAMS* parameters = TarnGetINIParamsEx();
    // The parameters outlive the engines made in the loop, so the former value is kept and put
    // back afterwards for the tests that follow.
    const std::uint32_t kept = parameters->memory_pool_size;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory_pool_size);
        // The size must be in place before the engine starts, because the module reads its library
        // block once. For the same reason every case gets an engine of its own.
        parameters->memory_pool_size = c.memory_pool_size;
        TaskEngine engine;
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        EXPECT_EQ(engine.context->settings.base_task_pool_size, c.base);
        // Thread 2 serves SYNQ and SYS, so its pool is doubled: a base of 8192 gives 8192, 8192
        // and 16384.
        const std::uint32_t expected[] = {c.base, c.base, 2 * c.base};
        for (std::uint32_t i = 0; i < 3; ++i) {
            TARN_TASK_QUEUE* queue = nullptr;
            std::uint32_t pool = 0;
            ASSERT_EQ(service_call(engine.master, SVC_THREADS_GET_THREAD_INFO, i, &queue, &pool),
                      TARN_S_OK);
            EXPECT_EQ(pool, expected[i]) << "thread " << i;
        }
    }
    parameters->memory_pool_size = kept;
}

// A negative base lowers the default priorities: 15 - 1 = 14 for the RT thread and 2 - 1 = 1 for
// the WORK thread.
TEST(Threads, BaseTaskPriorityIsAddedToEveryThread)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start([](TARN_THREAD_SETTINGS* block) { block->base_task_priority = -1; }),
              TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    EXPECT_EQ(engine.context->settings.threads[0].priority, 14u);
    EXPECT_EQ(engine.context->settings.threads[1].priority, 1u);
}

// The master's callback gives the classes as text, not as masks, so the texts still have to be
// parsed before the threads are made. One text uses a comma and the other a blank, and both
// separate words.
TEST(Threads, MasterSettingsChooseTwoThreads)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master([](TARN_THREAD_SETTINGS* settings) {
        settings->thread_count = 2;
        std::strcpy(settings->threads[0].executors, "rt,work");
        std::strcpy(settings->threads[1].executors, "sync sys");
    }),
              TARN_S_OK);
    EXPECT_EQ(executor_thread_names(), (std::vector<std::string>{"E_RW", "E_SO"}));
    // RT has an environment of its own even when its thread serves WORK as well.
    EXPECT_EQ(engine.executors.size(), 3u);
}

// No thread serves SYNQ or SYS here, so the layout is refused. The error has to come back through
// create_master, and no executor thread may be left running.
TEST(Threads, InvalidMasterSettingsFailTheStart)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    EXPECT_EQ(engine.create_master([](TARN_THREAD_SETTINGS* settings) {
        settings->thread_count = 2;
        std::strcpy(settings->threads[0].executors, "rt");
        std::strcpy(settings->threads[1].executors, "work");
    }),
              TARN_E_BAD_INI_CONTENT);
    EXPECT_TRUE(executor_thread_names().empty());
}

// A thread count of 0 in the library block selects the polled platform for the whole library, not
// just for one master.
TEST(Threads, PolledPlatformCreatesNoExecutorThread)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start([](TARN_THREAD_SETTINGS* block) { block->thread_count = 0; }),
              TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    EXPECT_TRUE(executor_thread_names().empty());
    // Executor environments exist even without threads: two here, against three in the threaded
    // layouts above.
    EXPECT_EQ(engine.executors.size(), 2u);
    // Kind 0 asks for a context with threads, which the polled platform refuses. The master's own
    // context cannot be destroyed either, because the master's environment is still bound to it.
    TARN_MASTER_CONTEXT* other = nullptr;
    EXPECT_EQ(service_call(engine.root, SVC_THREADS_CONTEXT_CREATE, 0u, &other),
              TARN_E_MULTI_THREAD_INIT);
    EXPECT_EQ(service_call(engine.root, SVC_THREADS_CONTEXT_DESTROY, engine.context), TARN_E_BUSY);
}

TEST(ThreadsIni, LibraryThreadCountZeroSelectsThePolledPlatform)
{
    TaskEngine engine;
    engine.library_ini = "embedded://test/[QORMaster]\nthreads.count=0\n";
    ASSERT_EQ(engine.start(), TARN_S_OK);
    // The kind is asked of the root environment before there is a master, so it must already be
    // settled by the engine's start.
    std::uint32_t kind = 0;
    ASSERT_EQ(service_call(engine.root, SVC_THREADS_GET_PLATFORM_KIND, &kind), TARN_S_OK);
    EXPECT_EQ(kind, TARN_PLATFORM_POLLED);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    EXPECT_TRUE(executor_thread_names().empty());
}

TEST(ThreadsIni, LibraryBaseTaskPriorityAndMasterSectionLayout)
{
    TaskEngine engine;
    engine.library_ini = "embedded://test/[QORMaster]\nBaseTaskPriority=1\ntask.poolsize=64\n";
    engine.master_ini = "embedded://test/[Master]\nthreads.count=2\n"
                        "threads.0.executors=rt,work\nthreads.0.priority=3\n"
                        "threads.1.executors=sync sys\nthreads.1.task.poolsize=0\n";
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    EXPECT_EQ(executor_thread_names(), (std::vector<std::string>{"E_RW", "E_SO"}));
    const TARN_THREAD_SETTINGS& settings = engine.context->settings;
    // The master section sets no base size, so the library's 64 carries over into the master's own
    // settings.
    EXPECT_EQ(settings.base_task_pool_size, 64u);
    // The library's base priority of 1 is not added to a priority that the master section gives
    // itself: 3 stays 3 and does not become 4.
    EXPECT_EQ(settings.threads[0].priority, 3u);
    TARN_TASK_QUEUE* queue = nullptr;
    std::uint32_t pool = 0;
    ASSERT_EQ(service_call(engine.master, SVC_THREADS_GET_THREAD_INFO, 1u, &queue, &pool),
              TARN_S_OK);
    EXPECT_EQ(pool, 128u); // pool size 0: the base size for each of its two classes
}

// "threads.verbose" has every thread's creation and stop told, through the log and never on
// the caller's standard output; without it nothing is said.
TEST(ThreadsIni, VerboseTellsCreationAndStopThroughTheLog)
{
    // Both rounds run the same layout and differ only in the verbose key, so any difference in the
    // log comes from that key.
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        LogCapture log(TARN_LOG_INFO);
        testing::internal::CaptureStdout();
        {
            const std::string ini = std::string("embedded://test/[Master]\n") +
                                    (verbose ? "threads.verbose=1\n" : "") +
                                    "threads.count=2\nthreads.0.executors=rt,work\n"
                                    "threads.1.executors=sync,sys\n";
            TaskEngine engine;
            engine.master_ini = ini.c_str();
            ASSERT_EQ(engine.start(), TARN_S_OK);
            ASSERT_EQ(engine.create_master(), TARN_S_OK);
            EXPECT_EQ(engine.destroy_master(), TARN_S_OK);
        }
        // Read after the inner scope has destroyed the engine, so that anything printed during its
        // teardown would be caught as well.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        if (!verbose) {
            EXPECT_EQ(log.count(TARN_LOG_INFO, {"thread"}), 0u) << log.text();
            continue;
        }
        // The pattern stops before the priority's value, so the test does not depend on the
        // default priorities. Exactly one creation and one stop line is expected for each thread.
        EXPECT_EQ(log.count(TARN_LOG_INFO, {"Created thread 0, affinity 0, priority "}), 1u)
            << log.text();
        EXPECT_EQ(log.count(TARN_LOG_INFO, {"Created thread 1, affinity 0, priority "}), 1u);
        EXPECT_EQ(log.count(TARN_LOG_INFO, {"Stopped thread 0 on env destroy."}), 1u);
        EXPECT_EQ(log.count(TARN_LOG_INFO, {"Stopped thread 1 on env destroy."}), 1u);
    }
}

inline constexpr TaskService<0x7E0020> SVC_TEST_COUNT{};
inline constexpr TaskService<0x7E0021> SVC_TEST_HOLD{};
inline constexpr TaskService<0x7E0022> SVC_TEST_STACK{};

// Carries the result from the executor thread to the test. If the attributes cannot be read, size
// stays 0 and the test's comparison fails.
struct StackProbe {
    std::size_t size = 0;
    TestLatch done{1};
};

// Measures the stack of the executor thread that runs it.
TARN_RESULT stack_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    auto* probe = static_cast<StackProbe*>(context);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &probe->size);
        pthread_attr_destroy(&attributes);
    }
    // Counted down last, because the test reads size as soon as the latch lets it go on.
    probe->done.count_down();
    return TARN_S_OK;
}

// A thread's "threads.N.stacksize" reaches the thread it makes.
TEST(ThreadsIni, StackSizeReachesTheExecutorThread)
{
    TaskEngine engine;
    // 67108864 bytes are 64 MiB, well above the usual 8 MiB default on Linux, so a thread made
    // with the default stack would not pass. The single thread serves all four classes, so the
    // task posted to WORK has to run on it.
    engine.master_ini = "embedded://test/[Master]\nthreads.count=1\n"
                        "threads.0.executors=rt,work,sync,sys\nthreads.0.stacksize=67108864\n";
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    EXPECT_EQ(engine.context->settings.threads[0].stack_size, 67108864u);
    StackProbe probe;
    engine.implement_everywhere(SVC_TEST_STACK, stack_task, &probe);
    const TARN_TASK_DESC measure = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_TEST_STACK.id};
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &measure, 0, TARN_EXECUTOR_WORK),
              TARN_S_OK);
    ASSERT_TRUE(probe.done.wait_for(std::chrono::seconds(20)));
    EXPECT_GE(probe.size, 67108864u);
}

TARN_RESULT count_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return TARN_S_OK;
}

// Keeps its executor thread busy until the test opens the gate, so that tasks posted meanwhile
// pile up in the queue.
TARN_RESULT hold_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    static_cast<TestGate*>(context)->hold();
    return TARN_S_OK;
}

// Ten tasks are queued behind one that blocks the WORK thread, then the master is destroyed
// straight after the gate opens. The stop is a task of the same queue, so all ten must have run by
// the time destroy_master returns.
TEST(Threads, StoppingAThreadRunsTheTasksQueuedBeforeTheStop)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    ASSERT_EQ(engine.create_master(), TARN_S_OK);
    std::atomic<int> ran{0};
    TestGate gate;
    engine.implement_everywhere(SVC_TEST_COUNT, count_task, &ran);
    engine.implement_everywhere(SVC_TEST_HOLD, hold_task, &gate);
    const TARN_TASK_DESC count = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_TEST_COUNT.id};
    const TARN_TASK_DESC hold = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_HOLD.id};
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &hold, 0, TARN_EXECUTOR_WORK), TARN_S_OK);
    // From here on the WORK thread is inside hold_task, so none of the tasks posted next can start
    // early.
    gate.wait_entered();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &count, 0, TARN_EXECUTOR_WORK),
                  TARN_S_OK);
    }
    // The gate must open before the master is destroyed: stopping waits for the thread's end, and
    // a held thread could not reach its stop task.
    gate.open();
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
    EXPECT_EQ(ran.load(), 10);
}


inline constexpr TaskService<0x7E0023> SVC_TEST_ARRIVE{};

TARN_RESULT arrive_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    static_cast<TestLatch*>(context)->count_down();
    return TARN_S_OK;
}

// The executor threads' takes, which wait without a limit: the first `failures` of them fail.
std::atomic<int> g_take_failures{0};

// Stands in front of the real take handler. Only unlimited waits (0xFFFFFFFF) use up a failure,
// since the timeout is tested first. fetch_sub returns the value before the subtraction, so a
// counter of 3 fails the takes that see 3, 2 and 1; later ones go through while the counter runs
// below zero.
TARN_RESULT failing_take(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node,
                         std::uint32_t timeout)
{
    if (timeout == 0xFFFFFFFFu && g_take_failures.fetch_sub(1) > 0) {
        return TARN_E_SYSTEM_CALL;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASKQUEUE_TAKE_NEXT.id)].next;
    using Handler = decltype(SVC_TASKQUEUE_TAKE_NEXT)::Handler;
    // The next handler in the chain must get the context it was registered with, not the one
    // passed to this handler.
    return reinterpret_cast<Handler>(next->handler)(env, next->context, queue, node, timeout);
}

// An executor thread whose take fails tells the log and takes again: every executor class still
// runs what is posted to it, and the master's threads stop.
TEST(Threads, AThreadWhoseTakeFailsTellsTheLogAndGoesOn)
{
    LogCapture log(TARN_LOG_ERROR);
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    // Set before the master is created, because its threads begin to take tasks as soon as they
    // run.
    g_take_failures = 3; // as many as the default layout has threads
    ASSERT_EQ(engine.create_master([&](TARN_THREAD_SETTINGS*) {
        // Registered from the settings callback, on the master's environment and before its
        // threads start, so that even their first takes pass through failing_take.
        ASSERT_EQ(env_register_handler(engine.master, SVC_TASKQUEUE_TAKE_NEXT, failing_take,
                                       nullptr, 250),
                  TARN_S_OK);
    }),
              TARN_S_OK);
    // One count for each executor class. SYNQ and SYS share a thread in the default layout, so
    // that thread has to deliver two of the four.
    TestLatch arrived(4);
    engine.implement_everywhere(SVC_TEST_ARRIVE, arrive_task, &arrived);
    const TARN_TASK_DESC arrive = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_TEST_ARRIVE.id};
    for (std::uint32_t executor :
         {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK, TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS}) {
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &arrive, 0, executor), TARN_S_OK);
    }
    EXPECT_TRUE(arrived.wait_for(std::chrono::seconds(20)))
        << arrived.left() << " executor classes never ran their task";
    // Zero or less shows that all three failures were handed out. They may fall on different
    // threads or repeatedly on one, so the log is only asked for at least one message.
    EXPECT_LE(g_take_failures.load(), 0);
    EXPECT_GE(log.count(TARN_LOG_ERROR, {"taking its next task failed", "tries again"}), 1u);
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
}

} // namespace
