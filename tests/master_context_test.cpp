// Black-box tests of master contexts through the C API: their kinds on both platforms, the
// thread functions' rules, masters created and destroyed on a context with the context's destroy
// rule, and the polled platform, where every task runs inside TarnMasterContextProcessTasks.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::kNoLimit;
using tarn_test::library_section;

// Checks the result codes that context calls give in each state, and that masters come and go with
// their contexts. The fixture runs a resource manager inside the test and, through start(), the
// library and one sync queue; a test calls start() first, because queue_ is 0 until then. Progress
// is driven either by process_all, which runs a polled context's tasks, or by run_queue_until,
// which waits on the queue while executor threads work. Both collect the reported words in words_.
// Two derived fixtures run one test body each over a table of cases.
class MasterContexts : public ::testing::Test {
protected:
    // The queue goes before the library that it was created in. If start() failed early, queue_ is
    // still 0 and only the library's stop is tried, whose result does not matter here.
    void TearDown() override
    {
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        TarnVoveDestroy();
    }

    // The library started from an INI file whose library section holds the lines.
    void start(const std::string& lines)
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint(), lines));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(150, &queue_), TARN_S_OK);
    }

    // Passing words_ records what the queue reports here too, so a test can look for a master's
    // handle in the same place on both platforms.
    void process_all(TARN_HANDLE context) { tarn_test::process_all(context, queue_, &words_); }

    // Runs the queue in this thread until the condition holds; the master's executor threads do
    // their part meanwhile. Every task that reports a word (a request completing on the queue,
    // the creator's last step) ends one wait.
    template <typename Condition> bool run_queue_until(Condition done)
    {
        // The bound turns a hang into a failure: 200 rounds of at most 50 ms make about 10 seconds
        // when nothing is reported, and less when words arrive, since each word ends its round
        // early.
        for (int round = 0; round < 200; ++round) {
            if (done()) {
                return true;
            }
            std::uintptr_t word = 0;
            const TARN_RESULT result = TarnSyncQueueWait(queue_, 50, &word);
            if (result == TARN_S_STATE_CHANGED) {
                words_.push_back(word);
            }
            // A timeout is normal, because the condition may come true through the executor
            // threads without a word on the queue. Another result fails the test but does not end
            // the loop.
            EXPECT_TRUE(result == TARN_S_STATE_CHANGED || result == TARN_E_CALL_TIMEOUT)
                << std::hex << result;
        }
        // The last wait may have made the condition true after its round had tested it, so it is
        // tested once more.
        return done();
    }

    // Looks from both sides: the library no longer knows the name, and the resource manager holds
    // no channel. The count covers every master, so this can be true only when no other master is
    // alive.
    bool master_gone(const char* name)
    {
        TARN_HANDLE found = 0;
        return TarnLookUpMasterHandleByConfigurationName(name, &found) ==
                   TARN_E_MASTER_NAME_NOT_FOUND &&
               resource_manager_.channel_count() == 0;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    // 0 stands for no queue yet, which TearDown relies on.
    TARN_HANDLE queue_ = 0;
    // Every word reported on the queue while the helpers above ran it.
    std::vector<std::uintptr_t> words_;
};

TEST_F(MasterContexts, KindsFollowThePlatform)
{
    start("");
    TARN_HANDLE context = 0;
    // The INI file has no threads.count line, so the library runs executor threads and refuses the
    // polled kind. The polled test below expects the mirror image, TARN_E_MULTI_THREAD_INIT for
    // the threads kind.
    EXPECT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context),
              TARN_E_SINGLE_THREAD_INIT);
    EXPECT_EQ(TarnMasterContextCreate(1, &context), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_THREADS, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_THREADS, &context), TARN_S_OK);
    EXPECT_EQ(TarnMasterContextSetTaskPoolSize(context, 64), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnMasterContextThreadAssignExecutor(context, 0, 0x00000001u),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterContextThreadAssignExecutor(context, 0, TARN_EXECUTOR_CLASS_RT), TARN_S_OK);
    // Thread 0 already has the RT class, and a class belongs to one thread only. Index 1 itself is
    // valid, as the next test shows by giving it other classes.
    EXPECT_EQ(TarnMasterContextThreadAssignExecutor(context, 1, TARN_EXECUTOR_CLASS_RT),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterContextThreadSetPriority(context, 4, 1), TARN_E_INVALID_ARGUMENTS);
    // A sync queue's handle is not a context handle.
    EXPECT_EQ(TarnMasterContextInitialize(queue_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
    // The first destroy ended the handle, so the second finds no object.
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_E_BAD_OBJECT);
}

TEST_F(MasterContexts, MastersOnAnApplicationContextOfThreads)
{
    start("");
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_THREADS, &context), TARN_S_OK);
    // These two calls spread four classes over two threads without overlap: RT and WORK on thread
    // 0, SYNQ and SYS on thread 1.
    ASSERT_EQ(TarnMasterContextThreadAssignExecutor(
                  context, 0, TARN_EXECUTOR_CLASS_RT | TARN_EXECUTOR_CLASS_WORK),
              TARN_S_OK);
    ASSERT_EQ(TarnMasterContextThreadAssignExecutor(
                  context, 1, TARN_EXECUTOR_CLASS_SYNQ | TARN_EXECUTOR_CLASS_SYS),
              TARN_S_OK);
    TARN_HANDLE master = 0;
    // The context exists but is not initialised, so it takes no master yet.
    EXPECT_EQ(TarnMasterCreateMaster(context, "Line1", queue_, &master), TARN_E_BAD_CONTEXT);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    EXPECT_EQ(TarnMasterContextInitialize(context), TARN_E_ALREADY_INITIALIZED);
    // Initialising freezes the setup: thread settings can be changed only before it.
    EXPECT_EQ(TarnMasterContextThreadSetAffinity(context, 0, 1), TARN_E_ALREADY_INITIALIZED);
    EXPECT_EQ(
        TarnMasterContextProcessTasks(context, TARN_EXECUTOR_CLASS_ALL, 1, 0, nullptr, 0, nullptr),
        TARN_E_NOT_IMPLEMENTED);
    // The queue is required.
    EXPECT_EQ(TarnMasterCreateMaster(context, "Line1", 0, &master), TARN_E_BAD_OBJECT);

    TARN_RESULT created = TarnMasterCreateMaster(context, "Line1", queue_, &master);
    // Both results are a success. TARN_S_OK means the master is ready, TARN_S_PENDING that its
    // creation ends later with a word on the queue; the handle is set in either case.
    ASSERT_TRUE(created == TARN_S_OK || created == TARN_S_PENDING) << std::hex << created;
    ASSERT_NE(master, 0u);
    if (created == TARN_S_PENDING) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue_, 10000, &word), TARN_S_STATE_CHANGED);
    }
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Line1", &found), TARN_S_OK);
    EXPECT_EQ(found, master);
    // A context keeps its masters: it cannot go while one runs on it.
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_E_BUSY);

    // The refusal for the missing queue must leave the master alive, since the next call destroys
    // the same handle.
    EXPECT_EQ(TarnMasterDestroyMaster(master, 0), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue_), TARN_S_PENDING);
    // Pending means that the teardown still needs this queue to be run. The context is destroyed
    // only afterwards, as it would answer TARN_E_BUSY before.
    EXPECT_TRUE(run_queue_until([&] { return master_gone("Line1"); }));
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

TEST_F(MasterContexts, OnThePolledPlatformTasksRunOnlyInsideProcessTasks)
{
    start("threads.count=0\n");
    // Without executor threads a master needs the application's context.
    TARN_HANDLE master = 0;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_MULTI_THREAD_INIT);
    EXPECT_EQ(resource_manager_.channel_count(), 0u);

    TARN_HANDLE context = 0;
    EXPECT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_THREADS, &context),
              TARN_E_MULTI_THREAD_INIT);
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    EXPECT_EQ(TarnMasterContextThreadSetPriority(context, 0, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnMasterContextSetTaskPoolSize(context, 512), TARN_S_OK);
    // 99 is a value that no call here should report, so the 0 expected after the empty run proves
    // that the count was really written.
    std::uint32_t run = 99;
    EXPECT_EQ(
        TarnMasterContextProcessTasks(context, TARN_EXECUTOR_CLASS_ALL, 1, 0, &run, 0, nullptr),
        TARN_E_BAD_CONTEXT);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    // The size 512 was accepted before the start; after it the pool can no longer be changed,
    // whatever the size.
    EXPECT_EQ(TarnMasterContextSetTaskPoolSize(context, 64), TARN_E_ALREADY_INITIALIZED);
    // Nothing queued yet.
    EXPECT_EQ(TarnMasterContextProcessTasks(context, TARN_EXECUTOR_CLASS_ALL, 8, kNoLimit, &run, 0,
                                            nullptr),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(run, 0u);
    EXPECT_EQ(TarnMasterContextProcessTasks(context, 0x00000001u, 8, kNoLimit, &run, 0, nullptr),
              TARN_E_INVALID_ARGUMENTS);
    // A queue is named but there is no place for its reported word, which is refused before any
    // task runs.
    EXPECT_EQ(TarnMasterContextProcessTasks(context, TARN_EXECUTOR_CLASS_ALL, 8, kNoLimit, &run,
                                            queue_, nullptr),
              TARN_E_INVALID_POINTER);

    const TARN_RESULT created = TarnMasterCreateMaster(context, "Polled", queue_, &master);
    ASSERT_TRUE(created == TARN_S_OK || created == TARN_S_PENDING) << std::hex << created;
    ASSERT_NE(master, 0u);
    // Finishes whatever creation left queued, so that the later checks see only the teardown's
    // work.
    process_all(context);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_E_BUSY);

    // The teardown waits in the queue until the application runs it.
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue_), TARN_S_PENDING);
    TARN_HANDLE found = 0;
    // The name and the channel are both still there although the destroy was accepted, which shows
    // that no hidden thread did the work. The next process_all removes them.
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Polled", &found), TARN_S_OK);
    EXPECT_EQ(found, master);
    EXPECT_EQ(resource_manager_.channel_count(), 1u);
    process_all(context);
    EXPECT_TRUE(master_gone("Polled"));
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

// What the application hears on its queue when a master of its context is freed: the master's
// handle, the only thing it holds of the master, on both platforms.
struct ReportCase {
    const char* name;
    // Extra lines for the library's INI section; they choose the platform, and kind must fit them
    // or the context is refused.
    const char* library_lines;
    std::uint32_t kind;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReportCase kReportCases[] = {
    {"Threads", "", TARN_CONTEXT_KIND_THREADS},
    {"Polled", "threads.count=0\n", TARN_CONTEXT_KIND_POLLED},
};

// MasterContexts supplies start() and the helpers, WithParamInterface supplies GetParam().
class MasterReports : public MasterContexts, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(MasterReports, TheTeardownReportsTheMastersHandle)
{
    const ReportCase& c = GetParam();
    start(c.library_lines);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(c.kind, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    const bool polled = c.kind == TARN_CONTEXT_KIND_POLLED;
    TARN_HANDLE master = 0;
    const TARN_RESULT created = TarnMasterCreateMaster(context, "Reported", queue_, &master);
    ASSERT_TRUE(created == TARN_S_OK || created == TARN_S_PENDING) << std::hex << created;
    ASSERT_NE(master, 0u);
    // Creation may report the handle as well, so its word has to be off the queue before words_ is
    // cleared; otherwise it would be counted as the teardown's. With threads and TARN_S_OK there
    // is no word to wait for.
    if (polled) {
        process_all(context);
    } else if (created == TARN_S_PENDING) {
        EXPECT_TRUE(run_queue_until(
            [&] { return std::find(words_.begin(), words_.end(), master) != words_.end(); }));
    }
    words_.clear();
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue_), TARN_S_PENDING);
    if (polled) {
        process_all(context);
    }
    // On the polled platform process_all has already finished the teardown, so the condition holds
    // at the first test and nothing is waited for.
    EXPECT_TRUE(run_queue_until([&] { return master_gone("Reported"); }));
    // Exactly one report: 0 would mean that the application never hears of the end, 2 that it
    // hears of it twice.
    EXPECT_EQ(std::count(words_.begin(), words_.end(), master), 1);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Platforms, MasterReports, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& param) {
                             // The name becomes the last part of the test's name, as in
                             // Platforms/MasterReports.TheTeardownReportsTheMastersHandle/Polled,
                             // so it must be unique and made of letters and digits.
                             return std::string(param.param.name);
                         });

// TarnMasterContextProcessTasks refuses a call in this order: the platform, the context's start,
// the mask, the place for the reported word, and only then the queue's handle.
struct RefusalCase {
    const char* name;
    bool polled;
    bool initialise;
    std::uint32_t mask;
    // No queue at all, a handle of another kind of object, or the fixture's real queue.
    enum Queue { kNone, kNotAQueue, kQueue } queue;
    // Whether the call gets an address for the reported word; false passes null.
    bool reported;
    TARN_RESULT expected;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::uint32_t kAll = TARN_EXECUTOR_CLASS_ALL;
// Each refused row is wrong at its own check and, where there are any, at the later ones too, so
// only the right order gives the expected code. MaskBeforeQueue, for example, has a bad mask, no
// place for the word and a false queue, and must answer TARN_E_INVALID_ARGUMENTS. The last two
// rows are valid calls on an empty context; they show that a null place is accepted when no queue
// is given.
const RefusalCase kRefusalCases[] = {
    {"ThreadPlatformBeforeAll", false, true, 0x1u, RefusalCase::kNotAQueue, false,
     TARN_E_NOT_IMPLEMENTED},
    {"NotStartedBeforeMaskAndQueue", true, false, 0x1u, RefusalCase::kNotAQueue, false,
     TARN_E_BAD_CONTEXT},
    {"MaskBeforeQueue", true, true, 0x1u, RefusalCase::kNotAQueue, false, TARN_E_INVALID_ARGUMENTS},
    {"NoPlaceForTheWordBeforeTheQueue", true, true, kAll, RefusalCase::kNotAQueue, false,
     TARN_E_INVALID_POINTER},
    {"QueueLookedUpLast", true, true, kAll, RefusalCase::kNotAQueue, true, TARN_E_BAD_OBJECT},
    {"NothingQueued", true, true, kAll, RefusalCase::kQueue, true, TARN_S_NO_MORE_ITEMS},
    {"NothingQueuedWithoutQueue", true, true, kAll, RefusalCase::kNone, false,
     TARN_S_NO_MORE_ITEMS},
};

class ProcessTasksRefusals : public MasterContexts,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProcessTasksRefusals, ComeInTheirOrder)
{
    const RefusalCase& c = GetParam();
    start(c.polled ? "threads.count=0\n" : "");
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(
                  c.polled ? TARN_CONTEXT_KIND_POLLED : TARN_CONTEXT_KIND_THREADS, &context),
              TARN_S_OK);
    // Left out for the row that expects TARN_E_BAD_CONTEXT; the other rows need a started context
    // to get past that check or, on threads, to show that being started does not help.
    if (c.initialise) {
        ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    }
    // A context's handle names no sync queue.
    const TARN_HANDLE queue = c.queue == RefusalCase::kNone        ? 0
                              : c.queue == RefusalCase::kNotAQueue ? context
                                                                   : queue_;
    std::uintptr_t word = 0;
    // The place for the task count is null in every row, so its absence is not a reason for
    // refusal.
    EXPECT_EQ(TarnMasterContextProcessTasks(context, c.mask, 1, 0, nullptr, queue,
                                            c.reported ? &word : nullptr),
              c.expected);
    // Must succeed for a context that was never initialised too, and shows that a refused call
    // leaves nothing that keeps the context busy.
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessTasksRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
