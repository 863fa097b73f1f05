// The memory statistics module on a master of the whole library: the passes run once a second of
// the master's local time (the test drives the RT cycles), the "Memory.*" variables follow the
// memory taken and given back in each scope, and the warning comes while the pool's peak lies
// above three quarters of the configured pool size.
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/memstats/memstats.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Local time is counted in nanoseconds here: one posted cycle that carries this value moves it on
// by a whole second, which makes exactly one pass due.
constexpr std::uint64_t kSecond = 1000000000;
// 32 MiB, or 33554432 bytes. The literal 25165824 in the tests below is three quarters of this, so
// both must change together.
constexpr std::uint32_t kPoolSize = 32u << 20;

constexpr TaskService<0x7D0000> kCycleTask{};
constexpr TaskService<0x7D0001> kTakeTask{};
constexpr TaskService<0x7D0002> kGiveTask{};
// Each descriptor ties a task id to the executor class that runs it. Cycles go to RT, while take
// and give go to WORK so that they use that executor's own heap.
const TARN_TASK_DESC kCycleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kCycleTask.id};
const TARN_TASK_DESC kTakeDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kTakeTask.id};
const TARN_TASK_DESC kGiveDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kGiveTask.id};

// Shared between the test thread and the executor threads. The counters are atomic because
// handlers raise them while the test polls. The plain work_block is written before work_done is
// raised, so a test that has seen the new count may read it.
struct Probe {
    TARN_ENV* master = nullptr;
    void* work_block = nullptr;
    std::atomic<int> work_done{0};
    std::atomic<int> raised{0};
    std::atomic<std::uint32_t> raised_p1{0};
};

// The handlers are registered with a null context, so this pointer is their only way to the
// running test's probe. It must be set before the master starts and stay set until the master has
// stopped.
Probe* g_probe = nullptr;

TARN_RESULT cycle_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The argument of the posted task becomes the time value of the cycle event, so whoever posts
    // the task decides how far local time moves.
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{argument});
}

// Memory of the WORK executor environment, taken and given back on its own thread.
TARN_RESULT take_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The argument is the number of bytes. There is one slot for the block, so a second take
    // without a give in between would lose the first block.
    g_probe->work_block = env_alloc_zeroed(env, argument);
    g_probe->work_done.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT give_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    env_free(env, g_probe->work_block);
    g_probe->work_block = nullptr;
    // Counted last, after the pointer is cleared, so a waiting test never sees the count without
    // the finished free.
    g_probe->work_done.fetch_add(1);
    return TARN_S_OK;
}

// Stands in front of the event handler on RT and keeps what the module raises.
TARN_RESULT raise_on_rt(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                        std::uint32_t)
{
    if (code == TARN_MEMSTATS_EVENT_LOW_MEMORY) {
        // The parameter is stored before the counter goes up, so a reader that sees the new count
        // also finds the matching value.
        g_probe->raised_p1.store(p1);
        g_probe->raised.fetch_add(1);
    }
    return TARN_S_OK;
}

// Runs for each executor environment and installs all three tasks there, whatever its class. The
// executor in the task descriptor decides where a task runs, not this registration.
TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    const std::pair<TARN_SERVICE_ID, TARN_SERVICE_HANDLER> tasks[] = {
        {kCycleTask.id, env_generic_handler(kCycleTask, cycle_task)},
        {kTakeTask.id, env_generic_handler(kTakeTask, take_task)},
        {kGiveTask.id, env_generic_handler(kGiveTask, give_task)},
    };
    for (const auto& [id, handler] : tasks) {
        env_declare_service(executor, id);
        env_register_handler(executor, id, handler, nullptr, 127);
    }
    // One environment may serve several classes, as in the one-thread layout, so the RT bit is
    // tested on its own instead of comparing the whole mask.
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        env_register_handler(executor, SVC_EVENTHANDLER_RAISE, raise_on_rt, nullptr, 250);
    }
    return TARN_S_OK;
}

// Keeps the master's environment for the tests and hooks the executor notification at this early
// point, so that the executor environments created afterwards pass through observe_executor.
TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    return TARN_S_OK;
}

class MemoryStatistics : public ::testing::Test {
protected:
    // Called by each test instead of SetUp, because the tests need different configuration
    // sections. A failed ASSERT only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void start(const std::string& sections = "")
    {
        // Must come before the start, since probe_on_env_created writes through this pointer while
        // the master is being made.
        g_probe = &probe_;
        ASSERT_NO_FATAL_FAILURE(whole_.start("Memstats", probe_on_env_created, sections));
        stats_ = memstats_context(probe_.master);
        ASSERT_NE(stats_, nullptr);
    }

    void TearDown() override
    {
        // The master stops first because its handlers dereference g_probe on their own threads
        // until then.
        whole_.stop();
        g_probe = nullptr;
    }

    template <typename Done> static bool wait_for(Done done) { return WholeMaster::wait_for(done); }

    // One second of local time on RT, and the pass it makes due.
    void second()
    {
        // Read before the post: if the pass finished before this value was taken, the wait below
        // would look for a further pass that nobody makes due.
        const std::uint32_t passes = stats_->passes.load(std::memory_order_acquire);
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kCycleDesc,
                               static_cast<std::uintptr_t>(kSecond), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        ASSERT_TRUE(
            wait_for([&] { return stats_->passes.load(std::memory_order_acquire) > passes; }));
    }

    // Opens the variable afresh for each reading. If that fails, the test is marked as failed and
    // the result is 0, so callers go on without a null reader.
    std::uint32_t image(const std::string& name)
    {
        ImageWord word;
        EXPECT_EQ(word.open(probe_.master, name.c_str()), TARN_S_OK) << name;
        return word.reader != nullptr ? word.read(probe_.master) : 0;
    }

    // Declared before whole_, so it is destroyed after it and outlives the master that the
    // handlers serve.
    Probe probe_;
    WholeMaster whole_;
    const TARN_MEMSTATS_CONTEXT* stats_ = nullptr;
};

// The order is part of the test: scope by scope, with three suffixes each, gives 7 * 3 = 21
// variables in the order of their offsets.
const char* const kScopes[] = {"Global", "Creator", "Master", "RT", "WORK", "SYNC", "SYS"};
const char* const kSuffixes[] = {".Alloc", ".MaxAlloc", ".OperationsPerSecond"};

TEST_F(MemoryStatistics, TwentyOneVariablesSideBySide)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint32_t base = 0;
    std::uint32_t index = 0;
    for (const char* scope : kScopes) {
        for (const char* suffix : kSuffixes) {
            const std::string name = std::string("Memory.") + scope + suffix;
            ImageWord word;
            ASSERT_EQ(word.open(probe_.master, name.c_str()), TARN_S_OK) << name;
            EXPECT_EQ(word.info.bit_size, 32u) << name;
            EXPECT_EQ(word.info.data_type, 10u) << name;
            EXPECT_EQ(word.info.direction, TARN_PI_VARIABLE_INPUT) << name;
            // The first variable sets the base, so the test fixes only the distances and not where
            // the block begins in the image.
            if (index == 0) {
                base = word.info.bit_offset;
            }
            // For example, Memory.Master.Alloc has index 6 and must lie 192 bits after the base;
            // the last variable has index 20 and lies 640 bits after it.
            EXPECT_EQ(word.info.bit_offset, base + 32 * index) << name;
            ++index;
        }
    }
}

// Memory of one scope, taken and given back where that scope's heap is used.
struct ScopeCase {
    const char* scope;
    void (*take)(MemoryStatistics* test, std::size_t bytes);
    void (*give)(MemoryStatistics* test);
};

// Holds the block of the Master and Global cases; the WORK case keeps its block in the probe. Each
// give clears its slot, so a pointer that is set belongs to the case now running.
void* g_block = nullptr;

void take_master(MemoryStatistics*, std::size_t bytes)
{
    // The test thread uses the master's environment from outside the master's own threads, so
    // taking and giving back each happen under the master lock.
    service_call(g_probe->master, SVC_MASTER_LOCK);
    g_block = env_alloc_zeroed(g_probe->master, bytes);
    service_call(g_probe->master, SVC_MASTER_UNLOCK);
}
void give_master(MemoryStatistics*)
{
    service_call(g_probe->master, SVC_MASTER_LOCK);
    env_free(g_probe->master, g_block);
    service_call(g_probe->master, SVC_MASTER_UNLOCK);
    g_block = nullptr;
}
void take_global(MemoryStatistics*, std::size_t bytes)
{
    // This allocation names no environment, so it counts for the Global scope and needs no master
    // lock.
    g_block = memory_alloc(bytes);
}
void give_global(MemoryStatistics*)
{
    memory_free(g_block);
    g_block = nullptr;
}
// Posts a task to WORK and returns only once it has run. The count is read before the post for the
// same reason as in second().
void work(const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    const int before = g_probe->work_done.load();
    ASSERT_EQ(service_call(g_probe->master, SVC_TASK_POST, desc, argument, TARN_EXECUTOR_WORK),
              TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return g_probe->work_done.load() > before; }));
}
void take_work(MemoryStatistics*, std::size_t bytes)
{
    work(&kTakeDesc, bytes);
}
void give_work(MemoryStatistics*)
{
    work(&kGiveDesc, 0);
}

// Each case takes three passes: one for the idle figures, one after the block is taken and one
// after it is given back. Comparing with the idle figure keeps the test independent of what the
// master itself holds.
TEST_F(MemoryStatistics, FiguresFollowMemoryTakenAndGivenBack)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const ScopeCase cases[] = {
        {"Master", take_master, give_master},
        {"Global", take_global, give_global},
        {"WORK", take_work, give_work},
    };
    constexpr std::size_t kBytes = 256 * 1024;
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.scope);
        const std::string prefix = std::string("Memory.") + c.scope;
        ASSERT_NO_FATAL_FAILURE(second());
        const std::uint32_t idle = image(prefix + ".Alloc");
        EXPECT_GT(idle, 0u);
        EXPECT_GE(image(prefix + ".MaxAlloc"), idle);

        c.take(this, kBytes);
        ASSERT_TRUE(g_block != nullptr || probe_.work_block != nullptr);
        ASSERT_NO_FATAL_FAILURE(second());
        const std::uint32_t taken = image(prefix + ".Alloc");
        // A lower bound, because the heap may need more than the 262144 bytes asked for and other
        // users of the scope may allocate too.
        EXPECT_GE(taken, idle + kBytes);
        const std::uint32_t peak = image(prefix + ".MaxAlloc");
        EXPECT_GE(peak, taken);
        // The allocation falls into this second.
        EXPECT_GE(image(prefix + ".OperationsPerSecond"), 1u);

        c.give(this);
        ASSERT_NO_FATAL_FAILURE(second());
        // The size is added on the left instead of subtracted on the right, so the unsigned values
        // cannot wrap below zero if the earlier check has already failed.
        EXPECT_LE(image(prefix + ".Alloc") + kBytes, taken);
        // The peak stays while the master runs.
        EXPECT_GE(image(prefix + ".MaxAlloc"), peak);
        EXPECT_GE(image(prefix + ".OperationsPerSecond"), 1u);
    }
    // The executor scopes and the root show their heaps too.
    for (const char* scope : {"Creator", "RT", "SYNC", "SYS"}) {
        EXPECT_GT(image(std::string("Memory.") + scope + ".Alloc"), 0u) << scope;
    }
}

TEST_F(MemoryStatistics, OperationsAreCountedPerSecond)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(second());
    // The first pass counts everything since the heap was made, so only the second one shows a
    // single quiet second.
    ASSERT_NO_FATAL_FAILURE(second());
    // A quiet second on WORK's heap: nothing happens there unless the test asks for it.
    const std::uint32_t quiet = image("Memory.WORK.OperationsPerSecond");
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        // Each call waits for its task, so take and give strictly alternate and the single block
        // slot is never overwritten.
        ASSERT_NO_FATAL_FAILURE(take_work(this, 4096));
        ASSERT_NO_FATAL_FAILURE(give_work(this));
    }
    ASSERT_NO_FATAL_FAILURE(second());
    // Ten rounds of one allocation and one free are 20 operations: with a quiet value of 0, at
    // least 20 must show.
    EXPECT_GE(image("Memory.WORK.OperationsPerSecond"), quiet + 2 * kRounds);
    ASSERT_NO_FATAL_FAILURE(second());
    // The figure must fall back in the next second, which a running total would not do.
    EXPECT_LT(image("Memory.WORK.OperationsPerSecond"), quiet + 2 * kRounds);
}

// A pass on thread layouts of one to four threads: every scope sampled and published, the
// classes of one thread showing their one executor environment's heap alike.
struct Layout {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    const char* sections;
    // Groups of scopes served by one thread, so one heap: equal figures.
    std::vector<std::vector<const char*>> shared;
};

class MemoryStatisticsLayout : public MemoryStatistics,
                               public ::testing::WithParamInterface<Layout> {};

TEST_P(MemoryStatisticsLayout, APassSamplesEveryScope)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam().sections));
    ASSERT_NO_FATAL_FAILURE(second());
    for (const char* scope : kScopes) {
        const std::string prefix = std::string("Memory.") + scope;
        const std::uint32_t alloc = image(prefix + ".Alloc");
        EXPECT_GT(alloc, 0u) << scope;
        EXPECT_GE(image(prefix + ".MaxAlloc"), alloc) << scope;
        // The first pass shows the operations since the heap was made.
        EXPECT_GT(image(prefix + ".OperationsPerSecond"), 0u) << scope;
    }
    for (const auto& group : GetParam().shared) {
        // Both figures come from the same pass, so a shared heap must give exactly equal values.
        // An empty group list, as for four threads, checks nothing here.
        const std::uint32_t first = image(std::string("Memory.") + group.front() + ".Alloc");
        for (const char* scope : group) {
            EXPECT_EQ(image(std::string("Memory.") + scope + ".Alloc"), first) << scope;
        }
    }
    // Exactly one: starting the master makes no pass of its own, and one second of local time
    // makes no more than one.
    EXPECT_EQ(stats_->passes.load(), 1u);

    // A pass made due and the master freed at once: the shutdown waits until that pass has
    // published on RT before the writer goes.
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kCycleDesc,
                           static_cast<std::uintptr_t>(kSecond), TARN_EXECUTOR_RT),
              TARN_S_OK);
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MemoryStatisticsLayout,
    ::testing::Values(
        Layout{"Default", "", {{"SYNC", "SYS"}}},
        Layout{"OneThread",
               "threads.count=1\nthreads.0.executors=rt,work,sync,sys\n",
               {{"RT", "WORK", "SYNC", "SYS"}}},
        Layout{"FourThreads",
               "threads.count=4\nthreads.0.executors=rt\nthreads.1.executors=work\n"
               "threads.2.executors=sync\nthreads.3.executors=sys\n",
               {}},
        Layout{"SyncWithRt",
               "threads.count=2\nthreads.0.executors=rt,sync\nthreads.1.executors=work,sys\n",
               {{"RT", "SYNC"}, {"WORK", "SYS"}}}),
    [](const ::testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

// Calls the decision function directly and needs no master. The limit is strict: of 33554432
// bytes, a peak of 25165824 is still quiet and one byte more is due. For 40 MiB the limit is
// 31457280, which a 48 MiB peak passes.
TEST(MemoryStatisticsWarning, DueWhileLessThanAQuarterIsLeft)
{
    struct Case {
        std::uint32_t size;
        std::uint64_t peak;
        bool due;
    };
    const Case cases[] = {
        {kPoolSize, 0, false},
        {kPoolSize, 25165824, false}, // exactly three quarters
        {kPoolSize, 25165825, true},
        {kPoolSize, kPoolSize, true},
        {40u << 20, 48u << 20, true}, // beyond the configured size, inside the rounded-up area
        {0, 0, false},
        {0, 25165825, false}, // no pool configured: never
    };
    for (const Case& c : cases) {
        EXPECT_EQ(memstats_pool_warning_due(c.size, c.peak), c.due) << c.size << " " << c.peak;
    }
}

TEST_F(MemoryStatistics, WarningEverySecondOnceThePeakPassedThreeQuarters)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The literal limits below hold only for this size, so the test stops here if the configured
    // pool differs.
    ASSERT_EQ(stats_->pool_size, kPoolSize);
    ASSERT_NO_FATAL_FAILURE(second());
    TARN_MEMORY_STATS pool{};
    ASSERT_EQ(memory_pool_get_stats(&pool), TARN_S_OK);
    // If start-up alone had passed the limit, the warning would already be due and the check for
    // zero events would prove nothing.
    ASSERT_LE(pool.peak_bytes_in_use, 25165824u) << "the test needs a pool with room";
    EXPECT_EQ(probe_.raised.load(), 0);
    EXPECT_EQ(image("Memory.Global.MaxAlloc"), static_cast<std::uint32_t>(pool.peak_bytes_in_use));

    // Blocks of 8 MiB until the peak lies above three quarters of the pool, then back.
    std::vector<void*> blocks;
    // The statistics are read again after each block, so the loop ends as soon as the peak is high
    // enough. Three blocks hold 25165632 bytes, 192 short of the limit without the memory already
    // in use; four is the upper bound.
    while (pool.peak_bytes_in_use <= 25165824u && blocks.size() < 4) {
        void* block = memory_alloc((8u << 20) - 64);
        ASSERT_NE(block, nullptr);
        blocks.push_back(block);
        ASSERT_EQ(memory_pool_get_stats(&pool), TARN_S_OK);
    }
    // Given back before the next pass, so the warning that follows can come only from the peak and
    // not from the memory then in use.
    for (void* block : blocks) {
        memory_free(block);
    }
    ASSERT_GT(pool.peak_bytes_in_use, 25165824u);

    ASSERT_NO_FATAL_FAILURE(second());
    EXPECT_EQ(probe_.raised.load(), 1);
    EXPECT_EQ(probe_.raised_p1.load(), kPoolSize);
    EXPECT_GT(image("Memory.Global.MaxAlloc"), 25165824u);
    // The peak does not fall: once in every pass from here on.
    ASSERT_NO_FATAL_FAILURE(second());
    EXPECT_EQ(probe_.raised.load(), 2);
    EXPECT_EQ(stats_->warnings.load(), 2u);

    char text[160] = {};
    std::uint32_t length = 0;
    const TARN_EVENT event{TARN_MEMSTATS_EVENT_LOW_MEMORY, kPoolSize, 0, 0};
    // Both the root and the master environment must give the same text. The length is reset each
    // time, so a call that is not answered yields an empty string and fails instead of passing on
    // the previous answer.
    for (TARN_ENV* env : {library_root_env(), probe_.master}) {
        length = 0;
        service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, text,
                              static_cast<std::uint32_t>(sizeof(text)), &length);
        EXPECT_EQ(std::string(text, length),
                  "Memory Manager: Less than 25% of free memory space left, current memory pool "
                  "size = 33554432 bytes");
    }
}

TEST_F(MemoryStatistics, WithoutAPoolGlobalStaysZeroAndNoWarning)
{
    ASSERT_NO_FATAL_FAILURE(start("MemoryPoolSize=0\n"));
    ASSERT_EQ(stats_->pool_size, 0u);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        // Four blocks make 32 MiB, which would pass the limit of the usual pool, so the zeros
        // below are not due to too little memory being taken.
        blocks.push_back(memory_alloc(8u << 20));
    }
    for (void* block : blocks) {
        memory_free(block);
    }
    ASSERT_NO_FATAL_FAILURE(second());
    ASSERT_NO_FATAL_FAILURE(second());
    for (const char* suffix : kSuffixes) {
        EXPECT_EQ(image(std::string("Memory.Global") + suffix), 0u) << suffix;
    }
    // The other scopes do not depend on the pool: the master's heap is still measured.
    EXPECT_GT(image("Memory.Master.Alloc"), 0u);
    EXPECT_EQ(probe_.raised.load(), 0);
}

} // namespace
