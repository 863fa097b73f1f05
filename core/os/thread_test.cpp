/*
 * Checks the pthread-based threads and the default thread layout against a real kernel, using
 * entries that run on the created threads and report back what they see. An entry fills a probe
 * owned by the test, and the test reads it only after a gate has opened or the thread has ended,
 * which orders those plain writes before the reads. Record counts, captured log text and kernel
 * queries then show whether creation, stopping, affinity, scheduling, stack size and naming took
 * effect. The counter of live records and the flag behind the scheduling warning belong to the
 * whole process, so a thread or warning from one test can be seen by the next.
 */
#include "base/deadline.h"
#include "core/log/log_test_support.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// A gate the test opens; threads under test wait on it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;

    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        // Notifying under the lock keeps a waiter from returning from await, and perhaps
        // destroying the gate, before notify_all is done.
        changed.notify_all();
    }
    void await()
    {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers both a gate opened before the wait began, which returns at once,
        // and spurious wake-ups.
        changed.wait(hold, [&] { return open; });
    }
};

struct Cooperative {
    std::atomic<int> rounds{0};
    char name[16] = {};
    Gate started;
};

void cooperative_entry(void* argument)
{
    auto* state = static_cast<Cooperative*>(argument);
    pthread_getname_np(pthread_self(), state->name, sizeof(state->name));
    // Opened only after the name is stored, so the test may read the plain array once await
    // returns.
    state->started.release();
    // Reads the flag in this thread's own record, which TarnStopThread sets before it starts to
    // wait; this is the only way out of the loop.
    while (!TarnThreadStopRequested()) {
        state->rounds.fetch_add(1);
        std::this_thread::yield();
    }
}

TEST(Thread, CooperativeThreadStopsWhenAsked)
{
    // The test's own thread has no record, so the answer is false without any flag being read.
    EXPECT_FALSE(TarnThreadStopRequested()) << "not a thread of ours";
    Cooperative state;
    TARN_THREAD* thread = nullptr;
    // A stack size of 0 keeps the default stack and an affinity of 0 leaves the processors alone.
    // The name has 26 characters, so it must be cut.
    ASSERT_EQ(TarnCreateThread("tarn_cooperative_long_name", 0, TARN_THREAD_PRIORITY_NORMAL, 0,
                               cooperative_entry, &state, &thread),
              TARN_S_OK);
    ASSERT_NE(thread, nullptr);
    state.started.await();
    // The creator names the thread before releasing it from its start, so the entry already sees
    // the final name.
    EXPECT_STREQ(state.name, "tarn_cooperativ") << "Linux keeps 15 characters";
    EXPECT_EQ(TarnStopThread(thread, 10000), TARN_S_OK);
    // A stop that succeeds joins the thread and frees its record. Zero also requires that no
    // earlier test left a thread behind.
    EXPECT_EQ(TarnThreadRecordsAlive(), 0);
}

// Lives on the test's stack while its thread outlasts the failed stop, so the test has to see the
// thread end before it returns.
struct Stuck {
    Gate started;
    Gate release;
    std::atomic<bool> finished{false};
};

void stuck_entry(void* argument)
{
    auto* state = static_cast<Stuck*>(argument);
    state->started.release();
    state->release.await(); // ignores the stop request
    // Set before the entry returns, and the record is freed only after that, so a record count of
    // zero implies this is true.
    state->finished = true;
}

TEST(Thread, StuckThreadIsReportedNotKilled)
{
    Stuck state;
    TARN_THREAD* thread = nullptr;
    ASSERT_EQ(TarnCreateThread("tarn_stuck", 0, TARN_THREAD_PRIORITY_NORMAL, 0, stuck_entry, &state,
                               &thread),
              TARN_S_OK);
    state.started.await();
    {
        LogCapture log;
        // The gate is still closed, so the 30 ms run out. The stop then detaches the thread and
        // marks its record abandoned; the handle must not be used afterwards, because the thread
        // may free it at any moment.
        EXPECT_EQ(TarnStopThread(thread, 30), TARN_E_CALL_TIMEOUT);
        EXPECT_EQ(log.text(),
                  "Thread \"tarn_stuck\" did not end within 30 ms; it is left running.\n");
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {"tarn_stuck"}), 1u);
    }
    // Still alive: it finishes its work once released, and frees its own record.
    EXPECT_FALSE(state.finished.load());
    EXPECT_EQ(TarnThreadRecordsAlive(), 1);
    state.release.release();
    const tarn::base::Deadline deadline(std::chrono::seconds(30));
    // A detached thread cannot be joined, so the record counter is the sign that it has ended; the
    // deadline keeps a failure from hanging the test.
    while (TarnThreadRecordsAlive() != 0 && !deadline.passed()) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(state.finished.load());
    EXPECT_EQ(TarnThreadRecordsAlive(), 0);
}

struct AffinityProbe {
    Gate done;
    cpu_set_t seen;
};

void affinity_entry(void* argument)
{
    auto* probe = static_cast<AffinityProbe*>(argument);
    CPU_ZERO(&probe->seen);
    pthread_getaffinity_np(pthread_self(), sizeof(probe->seen), &probe->seen);
    probe->done.release();
}

TEST(Thread, AffinityOutsideTheProcessIsPrintedOnceAndIgnored)
{
    cpu_set_t process;
    CPU_ZERO(&process);
    ASSERT_EQ(sched_getaffinity(0, sizeof(process), &process), 0);
    int outside = -1;
    // Affinity is passed as a 64-bit mask, so only processors 0 to 63 can be named. For a process
    // confined to processors 0 to 7 this picks 63, and the requested mask becomes
    // 0x8000000000000000, which shares no bit with the process's mask.
    for (int cpu = 63; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &process)) {
            outside = cpu;
            break;
        }
    }
    if (outside < 0) {
        GTEST_SKIP() << "the process may run on all 64 processors";
    }
    const std::uint64_t requested = std::uint64_t{1} << outside;
    AffinityProbe probe;
    TARN_THREAD* thread = nullptr;
    LogCapture log;
    ASSERT_EQ(TarnCreateThread("tarn_affinity", 0, TARN_THREAD_PRIORITY_NORMAL, requested,
                               affinity_entry, &probe, &thread),
              TARN_S_OK);
    probe.done.await();
    EXPECT_EQ(TarnStopThread(thread, 10000), TARN_S_OK);
    const std::string printed = log.text();
    EXPECT_EQ(log.count(TARN_LOG_WARNING, {"Invalid affinity"}), 1u);
    const std::string expected_start = "Invalid affinity value(" + [&] {
        char hex[32];
        std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(requested));
        return std::string(hex);
    }() + ") was specified for Master thread. Process affinity is ";
    // Searching backwards from position 0 can match only at the start, so this also proves that
    // nothing was logged before the warning.
    EXPECT_EQ(printed.rfind(expected_start, 0), 0u) << printed;
    EXPECT_EQ(printed.find("Invalid affinity"), printed.rfind("Invalid affinity")) << "once";
    EXPECT_NE(printed.find(". System affinity is "), std::string::npos);
    // The thread ran with the process's own affinity.
    EXPECT_TRUE(CPU_EQUAL(&probe.seen, &process));
}

TEST(Thread, AllowedAffinityIsApplied)
{
    cpu_set_t process;
    CPU_ZERO(&process);
    ASSERT_EQ(sched_getaffinity(0, sizeof(process), &process), 0);
    int allowed = -1;
    for (int cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &process)) {
            allowed = cpu;
            break;
        }
    }
    ASSERT_GE(allowed, 0);
    AffinityProbe probe;
    TARN_THREAD* thread = nullptr;
    // The mask is applied while the thread is still held at its start, so the entry cannot observe
    // the wider, inherited set.
    ASSERT_EQ(TarnCreateThread("tarn_pinned", 0, TARN_THREAD_PRIORITY_NORMAL,
                               std::uint64_t{1} << allowed, affinity_entry, &probe, &thread),
              TARN_S_OK);
    probe.done.await();
    EXPECT_EQ(TarnStopThread(thread, 10000), TARN_S_OK);
    EXPECT_EQ(CPU_COUNT(&probe.seen), 1);
    EXPECT_TRUE(CPU_ISSET(allowed, &probe.seen));
}

struct PolicyProbe {
    Gate done;
    // Neither SCHED_OTHER nor SCHED_FIFO is -1, so a probe that was never filled in fails the
    // checks.
    int policy = -1;
    int priority = -1;
};

void policy_entry(void* argument)
{
    auto* probe = static_cast<PolicyProbe*>(argument);
    sched_param parameter{};
    pthread_getschedparam(pthread_self(), &probe->policy, &parameter);
    probe->priority = parameter.sched_priority;
    probe->done.release();
}

TEST(Thread, TimeCriticalRunsFifoWherePermittedElseNormalWithOneWarning)
{
    // Whether SCHED_FIFO is permitted depends on the host; each outcome is checked for what it must
    // look like.
    std::string printed;
    PolicyProbe probes[2];
    LogCapture log;
    // Two threads are needed to show that the second one does not repeat the warning.
    for (PolicyProbe& probe : probes) {
        TARN_THREAD* thread = nullptr;
        ASSERT_EQ(TarnCreateThread("tarn_rt", 0, TARN_THREAD_PRIORITY_TIME_CRITICAL, 0,
                                   policy_entry, &probe, &thread),
                  TARN_S_OK);
        probe.done.await();
        EXPECT_EQ(TarnStopThread(thread, 10000), TARN_S_OK);
    }
    printed = log.text();
    for (const PolicyProbe& probe : probes) {
        if (probe.policy == SCHED_FIFO) {
            EXPECT_EQ(probe.priority, 80);
        } else {
            EXPECT_EQ(probe.policy, SCHED_OTHER);
        }
    }
    if (probes[0].policy == SCHED_FIFO) {
        EXPECT_EQ(printed, "");
    } else {
        // Equality also holds when neither search finds anything, as happens if an earlier thread
        // in this process has already used up the single warning.
        EXPECT_EQ(printed.find("Warning: real-time scheduling"),
                  printed.rfind("Warning: real-time scheduling"))
            << "at most once per process";
    }
}

// Takes real-time scheduling away from this process: no CAP_SYS_NICE, no real-time rlimit.
bool forbid_real_time()
{
    // Version 3 of the capability interface splits the sets over two 32-bit structures;
    // CAP_SYS_NICE falls in the first. The change applies to the calling thread and is inherited
    // by threads it creates later, so this must run before they are made.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    // Dropping the permitted bit as well means the capability cannot simply be raised again, so
    // this belongs in a process that is about to end.
    data[0].permitted &= ~(1u << CAP_SYS_NICE);
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    // Without the capability, a non-zero limit would still permit SCHED_FIFO up to that priority.
    const rlimit none{0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// Runs in the death test's child and never returns: a failed check leaves with its own exit code
// from 2 to 7, which tells the checks apart, and 0 means that all passed.
void expect_normal_scheduling_with_one_warning()
{
    if (!forbid_real_time()) {
        std::_Exit(2);
    }
    PolicyProbe probes[3];
    testing::internal::CaptureStdout();
    LogCapture log;
    for (PolicyProbe& probe : probes) {
        TARN_THREAD* thread = nullptr;
        if (TarnCreateThread("tarn_rt", 0, TARN_THREAD_PRIORITY_TIME_CRITICAL, 0, policy_entry,
                             &probe, &thread) != TARN_S_OK) {
            std::_Exit(3);
        }
        probe.done.await();
        TarnStopThread(thread, 10000);
    }
    std::fflush(stdout);
    if (!testing::internal::GetCapturedStdout().empty()) {
        std::_Exit(6); // the warning belongs in the log, never on the caller's standard output
    }
    const std::string printed = log.text();
    for (const PolicyProbe& probe : probes) {
        if (probe.policy != SCHED_OTHER) {
            std::_Exit(4);
        }
    }
    if (log.count(TARN_LOG_WARNING, {"SCHED_FIFO"}) != 1) {
        std::_Exit(7);
    }
    const std::string warning = "Warning: real-time scheduling (SCHED_FIFO) is not permitted for "
                                "this process; threads run with normal scheduling.\n";
    // Comparing the whole text also rules out any other log line.
    std::_Exit(printed == warning ? 0 : 5);
}

TEST(ThreadDeathTest, WithoutRealTimePermissionThreadsRunNormallyWithOneWarning)
{
    // This style runs the test program afresh for the child, so the warning flag starts out false.
    // A plain fork would copy a flag that earlier tests may already have set, and the expected
    // warning would never appear.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_normal_scheduling_with_one_warning(), testing::ExitedWithCode(0), "");
}

TEST(Thread, PriorityMapping)
{
    // Priority 7 gives 40 + (7 - 2) * 3 = 55 and 31 gives 80 + (31 - 15) = 96. For 100 the sum is
    // 165, which is capped at 96.
    const struct {
        std::int32_t win32;
        int fifo;
    } cases[] = {{TARN_THREAD_PRIORITY_IDLE, 0},
                 {TARN_THREAD_PRIORITY_LOWEST, 0},
                 {TARN_THREAD_PRIORITY_NORMAL, 0},
                 {TARN_THREAD_PRIORITY_ABOVE_NORMAL, 20},
                 {TARN_THREAD_PRIORITY_HIGHEST, 40},
                 {7, 55},
                 {TARN_THREAD_PRIORITY_TIME_CRITICAL, 80},
                 {31, 96},
                 {100, 96}};
    for (const auto& c : cases) {
        EXPECT_EQ(TarnThreadFifoPriority(c.win32), c.fifo) << c.win32;
    }
}

TEST(Thread, ArgumentErrorsAndNullStop)
{
    TARN_THREAD* thread = nullptr;
    // Both pointers are checked before anything is allocated, so neither call makes a record or a
    // thread.
    EXPECT_EQ(TarnCreateThread("x", 0, 0, 0, nullptr, nullptr, &thread), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnCreateThread("x", 0, 0, 0, cooperative_entry, nullptr, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnStopThread(nullptr, 0), TARN_S_OK);
}

void stack_size_entry(void* argument)
{
    pthread_attr_t attributes;
    std::size_t size = 0;
    // Asks for the running thread's actual attributes; on failure the size stays 0 and the test's
    // lower bound catches it.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    *static_cast<std::size_t*>(argument) = size;
}

// A thread's stack has at least the size asked for and never less than the process's default.
TEST(Thread, StackHasAtLeastTheSizeAskedFor)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    std::size_t default_size = 0;
    pthread_attr_getstacksize(&attributes, &default_size);
    pthread_attr_destroy(&attributes);
    ASSERT_GT(default_size, 0u);
    constexpr std::uint32_t mib = 1024 * 1024;
    const auto fits = static_cast<std::uint32_t>(default_size);
    // Requests up to the default keep it, and larger ones are rounded up to whole pages. With
    // 4096-byte pages, 64 MiB + 1 = 67108865 becomes 67112960.
    const std::uint32_t requests[] = {0, 4096, fits / 2, fits, fits + 1, 64 * mib, 64 * mib + 1};
    for (const std::uint32_t request : requests) {
        SCOPED_TRACE(request);
        std::size_t measured = 0;
        TARN_THREAD* thread = nullptr;
        ASSERT_EQ(TarnCreateThread("tarn_stack", request, TARN_THREAD_PRIORITY_NORMAL, 0,
                                   stack_size_entry, &measured, &thread),
                  TARN_S_OK);
        // This limit means waiting without end, so the entry has certainly written its measurement
        // when the call returns.
        ASSERT_EQ(TarnStopThread(thread, 0xFFFFFFFFu), TARN_S_OK);
        EXPECT_GE(measured, std::max<std::size_t>(request, default_size));
        // The extra MiB leaves room for page rounding while still catching a stack far larger than
        // needed.
        EXPECT_LT(measured, std::max<std::size_t>(request, default_size) + mib);
    }
}

void rename_entry(void* argument)
{
    auto* name = static_cast<char*>(argument);
    // A null thread means the caller: both the kernel's name and the copy in its record change.
    TarnSetThreadName(nullptr, "renamed");
    pthread_getname_np(pthread_self(), name, 16);
}

TEST(Thread, ThreadRenamesItself)
{
    char name[16] = {};
    TARN_THREAD* thread = nullptr;
    ASSERT_EQ(TarnCreateThread("first", 0, 0, 0, rename_entry, name, &thread), TARN_S_OK);
    EXPECT_EQ(TarnStopThread(thread, 0xFFFFFFFFu), TARN_S_OK);
    EXPECT_STREQ(name, "renamed");
}

} // namespace

namespace {

TEST(ThreadLayout, DefaultLayoutOverlaysThePreparedRecord)
{
    TarnThreadLayout layout{};
    // The values set here differ from most defaults, so a field the call overwrites can be told
    // from one it must leave alone.
    layout.thread_count = -1;
    layout.base_task_priority = 7;
    for (TarnThreadLayoutEntry& entry : layout.threads) {
        entry.task_pool_size = 4096;
        entry.priority = 2;
        entry.affinity = 8;
        entry.stack_size = 4096;
    }
    threads_default_layout(&layout, 1000);
    EXPECT_EQ(layout.thread_count, 3);
    EXPECT_EQ(layout.base_task_priority, 0u);
    // Pool sizes are 1000 times the factors 1, 1 and 2. Only the first entry has its affinity
    // replaced, and the fourth keeps everything it was prepared with.
    const struct {
        std::uint32_t pool;
        const char* executors;
        std::uint32_t mask;
        std::uint32_t priority;
        std::uint32_t affinity;
    } expected[] = {
        {1000, "rt", 0x80000000u, 15, 2},
        {1000, "work", 0x08000000u, 2, 8},
        {2000, "sync, sys", 0x00880000u, 15, 8},
        {4096, "", 0, 2, 8},
    };
    for (std::uint32_t i = 0; i < TARN_THREAD_LAYOUT_THREADS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout.threads[i].task_pool_size, expected[i].pool);
        EXPECT_STREQ(layout.threads[i].executors, expected[i].executors);
        EXPECT_EQ(layout.threads[i].executor_mask, expected[i].mask);
        EXPECT_EQ(layout.threads[i].priority, expected[i].priority);
        EXPECT_EQ(layout.threads[i].affinity, expected[i].affinity);
        EXPECT_EQ(layout.threads[i].stack_size, 4096u);
    }
}

} // namespace
