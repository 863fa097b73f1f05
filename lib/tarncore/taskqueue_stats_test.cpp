// The task module on a master of the whole library: the task queues' statistics, sampled once a
// second of the master's local time (the test drives the RT cycles), move with the load on a
// thread; and the drain at the teardown waits until a pass of its token found every thread
// quiet, then closes the threads for posting.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Must fit the uintptr_t argument of a posted task: 1,000,000,000 stays below 4,294,967,295, so it
// survives even a 32-bit argument.
constexpr std::uint64_t kSecond = 1000000000;
constexpr std::uint32_t kWork = 1; // index of WORK in the statistics

constexpr TaskService<0x7D0000> kCycleTask{};
constexpr TaskService<0x7D0001> kMarkTask{};
constexpr TaskService<0x7D0002> kBlockTask{};
constexpr TaskService<0x7D0003> kLoadTask{};
constexpr TaskService<0x7D0004> kChainTask{};
const TARN_TASK_DESC kCycleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kCycleTask.id};
// The one descriptor not tied to a single executor: settle() sends the same mark to RT in one
// place and to WORK in another.
const TARN_TASK_DESC kMarkDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, kMarkTask.id};
const TARN_TASK_DESC kBlockDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kBlockTask.id};
const TARN_TASK_DESC kLoadDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kLoadTask.id};
const TARN_TASK_DESC kChainDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kChainTask.id};

// At 300 microseconds a link the chain lasts at least 40 * 0.3 = 12 ms, long enough for a drain
// pass to find WORK busy.
constexpr int kChainLength = 40;

// Shared by the test and the master's threads. The atomics change while both run; the figures of
// the drain are plain because the tests read them only after free_master() has returned.
struct Probe {
    TARN_ENV* master = nullptr;
    std::atomic<int> marks{0};
    std::atomic<bool> release{false};
    std::atomic<int> loads{0};
    std::atomic<int> chain{0};
    // Off by default, so a test that does not ask for the chain must find it at 0 when the drain
    // ends.
    bool inject = false;
    bool hooked = false;
    // Seen when the drain closed the threads.
    int chain_at_drained = -1;
    // The initial 0 fails the checks for at least one or two passes, so a drain handler that did
    // not run is noticed.
    std::uint32_t passes_at_drained = 0;
    TARN_RESULT post_after_drain = 0;
};

// The task handlers are registered with a null context and find the running test's probe here. It
// has to be set before the master starts and stay set until the master has stopped.
Probe* g_probe = nullptr;

// Plays one master cycle on the RT thread: the posted argument goes out as the cycle event's
// value, widened because the event carries 64 bits and uintptr_t may be narrower.
TARN_RESULT cycle_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{argument});
}

// The count rises on the target thread, which tells settle() that this thread has got as far as
// the mark.
TARN_RESULT mark_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_probe->marks.fetch_add(1);
    return TARN_S_OK;
}

// Holds its thread until the test sets release. The limit of 20 seconds ends the hold even if the
// flag is not set.
TARN_RESULT block_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_probe->release.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return TARN_S_OK;
}

TARN_RESULT load_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_probe->loads.fetch_add(1);
    return TARN_S_OK;
}

// Work that keeps its thread busy for a while: it posts itself again until the chain is done.
TARN_RESULT chain_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    // fetch_add returns the old count, so the 40th run computes 39 + 1 = 40 and posts no more. A
    // second head posted to WORK would still run once past that and leave 41, so the exact
    // comparison in the test also shows that one chain was started.
    if (g_probe->chain.fetch_add(1) + 1 < kChainLength) {
        return service_call(env, SVC_TASK_POST_LOCAL, &kChainDesc, 0);
    }
    return TARN_S_OK;
}

// Hands new work to WORK from the master's own executor round, that is, while the teardown is
// already draining. The result of the post is dropped; the chain count shows whether it arrived.
TARN_RESULT inject_on_run(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    if (g_probe->inject) {
        service_call(env, SVC_TASK_POST, &kChainDesc, 0, TARN_EXECUTOR_WORK);
    }
    return TARN_S_OK;
}

// Takes a snapshot inside the drained event and leaves the comparing to the tests, which do it
// once the teardown is over.
TARN_RESULT on_drained(TARN_ENV* env, void*)
{
    g_probe->chain_at_drained = g_probe->chain.load();
    TARN_MODULE_CONTEXT context = nullptr;
    // The master's own context is a TARN_TASK_THREAD as well; its owner keeps the drain's pass
    // count, which has to be copied here while the master still exists.
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_TASKS, &context);
    g_probe->passes_at_drained = static_cast<TARN_TASK_THREAD*>(context)->owner->drain.passes;
    // Posting from within the event checks that the threads are closed by the time it is raised,
    // not merely some time later.
    g_probe->post_after_drain = service_call(env, SVC_TASK_POST, &kLoadDesc, 0, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// Runs for every executor environment of the master and gives each one handlers for all five test
// tasks, so a posted task finds its handler on whichever thread it lands.
TARN_RESULT observe_executor(TARN_ENV* master, void*, TARN_ENV* executor, std::uint32_t,
                             std::uint32_t)
{
    // The master's registrations are installed by now: its events can take handlers.
    if (!g_probe->hooked) {
        // The event comes once per executor environment but the two hooks belong to the one
        // master; a second registration of inject_on_run would start a second chain.
        g_probe->hooked = true;
        // After the task module's own hook of the round (127).
        env_register_handler(master, SVC_EXECUTOR_ON_RUN, inject_on_run, nullptr, 100);
        env_register_handler(master, SVC_TASK_EVT_DRAINED, on_drained, nullptr, 127);
    }
    // Every TaskService is a type of its own, so the entries are reduced to an id and a generic
    // handler to fit one array.
    const std::pair<TARN_SERVICE_ID, TARN_SERVICE_HANDLER> tasks[] = {
        {kCycleTask.id, env_generic_handler(kCycleTask, cycle_task)},
        {kMarkTask.id, env_generic_handler(kMarkTask, mark_task)},
        {kBlockTask.id, env_generic_handler(kBlockTask, block_task)},
        {kLoadTask.id, env_generic_handler(kLoadTask, load_task)},
        {kChainTask.id, env_generic_handler(kChainTask, chain_task)},
    };
    for (const auto& [id, handler] : tasks) {
        env_declare_service(executor, id);
        env_register_handler(executor, id, handler, nullptr, 127);
    }
    return TARN_S_OK;
}

// The hook given to whole_.start(): it gets the master's environment before the executor
// environments are made, early enough for observe_executor to see them.
TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    return TARN_S_OK;
}

class TaskModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before start(), since the hooks that run during the start already go through
        // g_probe.
        g_probe = &probe_;
        ASSERT_NO_FATAL_FAILURE(whole_.start("Tasks", probe_on_env_created));
        // The pointer leads to live counters of the master, so the tests that free the master look
        // only at probe_ afterwards.
        stats_ = task_queue_stats(probe_.master);
        ASSERT_NE(stats_, nullptr);
    }

    void TearDown() override
    {
        // Release comes first: a WORK thread still inside block_task would hold up the stop.
        // g_probe is cleared last because handlers may use it until the master has stopped.
        probe_.release.store(true);
        whole_.stop();
        g_probe = nullptr;
    }

    template <typename Done> static bool wait_for(Done done) { return WholeMaster::wait_for(done); }

    // Each round waits for its mark before the next is posted, so the target thread has taken up
    // and run three tasks one after another when this returns.
    void settle(TARN_EXECUTOR_MASK target)
    {
        for (int round = 0; round < 3; ++round) {
            // Read before the post; a mark that ran at once would otherwise already be in the
            // number, and the wait would never end well.
            const int before = probe_.marks.load();
            ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kMarkDesc, 0, target), TARN_S_OK);
            ASSERT_TRUE(wait_for([&] { return probe_.marks.load() > before; }));
        }
    }

    // One second of local time on RT, and the statistics tick it makes due.
    void second()
    {
        // Taken before the cycle is posted, for the same reason as in settle(): a quick sample
        // must count as new.
        const std::uint32_t samples = stats_->samples.load();
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kCycleDesc,
                               static_cast<std::uintptr_t>(kSecond), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        // Without this wait the caller would compare the figures of the previous sample.
        ASSERT_TRUE(wait_for([&] { return stats_->samples.load() > samples; }));
    }

    // Declared before whole_, so it is destroyed after it.
    Probe probe_;
    WholeMaster whole_;
    const TARN_TASK_QUEUE_STATS* stats_ = nullptr;
};

TEST_F(TaskModule, QueueStatisticsFollowTheLoad)
{
    settle(TARN_EXECUTOR_RT);
    ASSERT_NO_FATAL_FAILURE(second());
    // A baseline rather than an assumed zero, because the thread may hold nodes without having any
    // work queued.
    const std::uint32_t idle = stats_->current[kWork].load();
    for (std::uint32_t c = 0; c < TARN_TASK_CLASS_COUNT; ++c) {
        EXPECT_GE(stats_->maximum[c].load(), stats_->current[c].load()) << c;
    }

    // WORK's thread held up, with a backlog queued behind it.
    constexpr int kBacklog = 60;
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kBlockDesc, 0, TARN_EXECUTOR_WORK),
              TARN_S_OK);
    for (int i = 0; i < kBacklog; ++i) {
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kLoadDesc, 0, TARN_EXECUTOR_WORK),
                  TARN_S_OK);
    }
    // The cycle task runs on RT, so a new sample has to arrive although WORK is still blocked.
    ASSERT_NO_FATAL_FAILURE(second());
    const std::uint32_t loaded = stats_->current[kWork].load();
    // A lower bound only, as the blocking task may be counted too: with 3 nodes when idle, the
    // sample has to show at least 63.
    EXPECT_GE(loaded, idle + kBacklog);
    EXPECT_GE(stats_->maximum[kWork].load(), loaded);
    // The same figures in the process image.
    ImageWord current;
    ImageWord maximum;
    ASSERT_EQ(current.open(probe_.master, "TaskQueue.WORK.Current"), TARN_S_OK);
    ASSERT_EQ(maximum.open(probe_.master, "TaskQueue.WORK.Max"), TARN_S_OK);
    // Can be compared exactly because the test drives the cycles and posts none between the sample
    // and this read.
    EXPECT_EQ(current.read(probe_.master), loaded);
    EXPECT_EQ(maximum.read(probe_.master), stats_->maximum[kWork].load());
    // The load of the other queues is not under the test's control, so only the presence and form
    // of their variables are checked, not their values.
    for (const char* name :
         {"TaskQueue.RT.Max", "TaskQueue.RT.Current", "TaskQueue.SYNC.Max",
          "TaskQueue.SYNC.Current", "TaskQueue.SYS.Max", "TaskQueue.SYS.Current"}) {
        ImageWord other;
        EXPECT_EQ(other.open(probe_.master, name), TARN_S_OK) << name;
        EXPECT_EQ(other.info.bit_size, 32u) << name;
        EXPECT_EQ(other.info.data_type, 10u) << name;
    }

    probe_.release.store(true);
    ASSERT_TRUE(wait_for([&] { return probe_.loads.load() == kBacklog; }));
    // A load task counts itself while it is still running, so the count reaches 60 before the last
    // task has returned. The marks let WORK finish it before the next sample.
    settle(TARN_EXECUTOR_WORK);
    ASSERT_NO_FATAL_FAILURE(second());
    // The nodes went back (some of them to the thread's local free list, which still counts).
    EXPECT_LT(stats_->current[kWork].load(), loaded);
    // The highest value stays while the master runs.
    EXPECT_GE(stats_->maximum[kWork].load(), loaded);
}

TEST_F(TaskModule, TeardownWaitsForAQuietPass)
{
    // Set only now, after the start, so that the chain falls into the teardown.
    probe_.inject = true;
    ASSERT_EQ(whole_.free_master(), TARN_S_OK);
    // Every link of the work handed to WORK during the drain ran before the threads closed, and
    // the pass that saw it was not the last.
    EXPECT_EQ(probe_.chain_at_drained, kChainLength);
    EXPECT_GE(probe_.passes_at_drained, 2u);
    EXPECT_EQ(probe_.post_after_drain, TARN_E_INVALID_ARGUMENTS);
}

TEST_F(TaskModule, QuietTeardownClosesTheThreads)
{
    ASSERT_EQ(whole_.free_master(), TARN_S_OK);
    // 0 and not the initial -1: the drained handler did run, and it found no chain.
    EXPECT_EQ(probe_.chain_at_drained, 0);
    EXPECT_GE(probe_.passes_at_drained, 1u);
    EXPECT_EQ(probe_.post_after_drain, TARN_E_INVALID_ARGUMENTS);
}

} // namespace

namespace {

TEST_F(TaskModule, EventTextsOfTheTaskModule)
{
    struct Text {
        TARN_EVENT event;
        const char* text;
    };
    // In the codes of the failed variables the last byte picks the queue and the one before it the
    // figure: 0x0102 gives SYNQ.Max, 0x0203 SYS.Current, and queue 7 has no name and becomes
    // UNKNOWN. The error is padded to four hex digits, so 0x12 reads 0x0012.
    const Text cases[] = {
        {{0x100A0004, 1, 2, 3}, "Error in task module: thread 1, task ID 2, task priority 3"},
        {{0x400A0001, 0, 7, 8192}, "New task received: thread 0, task ID 7, task priority 8192"},
        {{0x400A0002, 2, 3, 4}, "Start of task processing: thread 2, task ID 3, task priority 4"},
        {{0x400A0003, 3, 4, 5}, "End of task processing: thread 3, task ID 4, task priority 5"},
        {{0x100A0100, 0x8001, 0, 0},
         "Memory Manager: failed to init TaskQueue.RT.Max with error 0x8001"},
        {{0x100A0102, 0x8004, 0, 0},
         "Memory Manager: failed to init TaskQueue.SYNQ.Max with error 0x8004"},
        {{0x100A0203, 0x12, 0, 0},
         "Memory Manager: failed to init TaskQueue.SYS.Current with error 0x0012"},
        {{0x100A0207, 0x8001, 0, 0},
         "Memory Manager: failed to init TaskQueue.UNKNOWN.Current with error 0x8001"},
        {{0x100A0005, 0, 0, 0}, ""},
        {{0x100B0004, 1, 2, 3}, ""}, // another module
    };
    for (const Text& t : cases) {
        // The text has to be the same whether it is asked for at the library's root or at a
        // master.
        for (TARN_ENV* env : {library_root_env(), probe_.master}) {
            char buffer[160] = {};
            // Starts at 0, so an event that no handler formats compares equal to the empty text.
            std::uint32_t length = 0;
            service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &t.event, buffer,
                                  static_cast<std::uint32_t>(sizeof(buffer)), &length);
            EXPECT_EQ(std::string(buffer, length), t.text) << std::hex << t.event.code;
        }
    }
}

// The thread objects of a master whose section sets the task module's keys.
struct ConfigProbe {
    // One entry per executor environment, not per thread; the test below removes the repeats.
    std::vector<TARN_ENV*> executors;
};
ConfigProbe* g_config = nullptr;

TARN_RESULT collect_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    g_config->executors.push_back(executor);
    return TARN_S_OK;
}

TARN_RESULT config_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, collect_executor, nullptr,
                         50);
    return TARN_S_OK;
}

TEST(TaskModuleConfiguration, ThreadObjectsTakeTheKeysOfTheirIndex)
{
    // Declared before whole, so it is destroyed later even when a failed ASSERT leaves the test
    // early.
    ConfigProbe probe;
    g_config = &probe;
    WholeMaster whole;
    // The number after "task." is the thread's index. For thread 0, "all" is set and "ondone"
    // cleared, yet the flags expected below still contain ON_DONE: "all" wins over the single key.
    // It does not bring in the statistics flag.
    ASSERT_NO_FATAL_FAILURE(whole.start("TaskKeys", config_on_env_created,
                                        "[TaskKeys]\n"
                                        "task.diagnostics.all=1\n"
                                        "task.0.diagnostics.all=1\n"
                                        "task.0.diagnostics.ondone=0\n"
                                        "task.1.diagnostics.onreceive=1\n"
                                        "task.1.diagnostics.ondone=1\n"
                                        "task.1.statistics.enabled=1\n"
                                        "task.1.statistics.min=Work.Min\n"
                                        "task.1.statistics.maxlocalpoolsize=Work.Pool\n"
                                        "task.2.diagnostics.onstart=1\n"
                                        "task.2.statistics.max=Sync.Max\n"
                                        "task.3.diagnostics.all=1\n"));
    // The names sit in fixed slots: "min" is slot 0 and "maxlocalpoolsize" slot 4, and a slot
    // without a key holds an empty string.
    struct Case {
        std::uint32_t index;
        std::uint32_t flags;
        const char* names[TARN_TASK_STATS_NAMES];
    };
    // The library's layout: "rt", "work", "sync sys"; no thread 3, so its keys go unused.
    const Case cases[] = {
        {0,
         TARN_TASK_DIAG_ON_DONE | TARN_TASK_DIAG_ON_START | TARN_TASK_DIAG_ON_RECEIVE,
         {"", "", "", "", ""}},
        {1,
         TARN_TASK_DIAG_ON_RECEIVE | TARN_TASK_DIAG_ON_DONE | TARN_TASK_DIAG_STATISTICS,
         {"Work.Min", "", "", "", "Work.Pool"}},
        // Names without "enabled" are not kept.
        {2, TARN_TASK_DIAG_ON_START, {"", "", "", "", ""}},
    };
    std::vector<const TARN_TASK_THREAD*> threads;
    for (TARN_ENV* executor : probe.executors) {
        const TARN_TASK_THREAD* thread = task_thread_of(executor);
        ASSERT_NE(thread, nullptr);
        // SYNC and SYS share a thread and so yield the same object; without this check the count
        // would not match the three cases.
        if (std::find(threads.begin(), threads.end(), thread) == threads.end()) {
            threads.push_back(thread);
        }
    }
    ASSERT_EQ(threads.size(), std::size(cases));
    for (const Case& c : cases) {
        const auto found = std::find_if(threads.begin(), threads.end(), [&](const auto* thread) {
            // Only the low 16 bits of the key are the thread's index; the rest is masked off.
            return (thread->key & 0xFFFFu) == c.index;
        });
        ASSERT_NE(found, threads.end()) << c.index;
        EXPECT_EQ((*found)->diagnostics_flags, c.flags) << c.index;
        for (std::uint32_t n = 0; n < TARN_TASK_STATS_NAMES; ++n) {
            EXPECT_STREQ((*found)->statistics[n], c.names[n]) << c.index << " " << n;
        }
    }
    // The master's own object takes no keys, and the block is gone once the master started.
    TARN_MODULE_CONTEXT context = nullptr;
    // The executor environments are children of the master's, so the parent of any of them leads
    // to the master's own task object.
    ASSERT_EQ(service_call(probe.executors.front()->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT,
                           TARN_MODULE_TASKS, &context),
              TARN_S_OK);
    const auto* pseudo = static_cast<const TARN_TASK_THREAD*>(context);
    EXPECT_EQ(pseudo->diagnostics_flags, 0u);
    EXPECT_EQ(pseudo->owner->config, nullptr);
    // The master stops before g_config is cleared, as collect_executor goes through that pointer.
    whole.stop();
    g_config = nullptr;
}

} // namespace
