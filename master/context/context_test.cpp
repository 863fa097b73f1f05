// The master-context configuration services: their shared rules, the reset to the built-in
// defaults on the first change, and the threads a configured context starts.
#include "core/log/log_test_support.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/context/context.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_ini.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Checks how a master context's threads are shaped before it starts, and how the polled platform
// runs tasks inside the application's own call. One fixture builds a bare root environment from
// the module list and makes a context on it; its tests change settings through the services, read
// them back from the context and compare the names of the started threads. A table of five calls
// lets the rules on thread index and state be tested alike for each of them. The second fixture
// uses a whole engine with a master, posts tasks that count or report, and drives them with the
// processing call.
const TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {0x47, "threads", threads_context_module_entry},
    {0x0A, "tasks", tasks_module_entry},
    {0x0E, "asynchronous requests", asyncreq_module_entry},
    {0x1A, "synchronous queues", syncqueue_module_entry},
    {0x19, "task queues", taskqueue_module_entry},
};

// A root environment with the task engine's modules and one application context.
class ContextConfig : public ::testing::Test {
protected:
    // Brings the root up in the order the modules rely on: events declared, entries run,
    // recordings installed, then the two broadcasts. No creator exists here, so the fixture
    // declares the creator's events itself, before the entries that may hook them. A thread_count
    // of 0 gives a polled context; the tests pass -1 for one with executor threads.
    void start(std::int32_t thread_count)
    {
        ASSERT_EQ(env_create(nullptr, &root_), TARN_S_OK);
        for (TARN_SERVICE_ID id :
             {SVC_CREATOR_ON_INI_PARSED.id, SVC_CREATOR_ON_MODULES_REGISTERED.id,
              SVC_CREATOR_ON_ENV_CREATED.id, SVC_CREATOR_ON_TEARDOWN.id}) {
            env_declare_service(root_, id);
        }
        ASSERT_EQ(env_run_module_entries(root_, kModules, std::size(kModules)), TARN_S_OK);
        service_call(root_, SVC_REGISTRAR_INSTALL);
        threads_library_block()->thread_count = thread_count;
        ASSERT_EQ(service_broadcast(root_, SVC_CREATOR_ON_INI_PARSED), TARN_S_OK);
        ASSERT_EQ(service_broadcast(root_, SVC_CREATOR_ON_MODULES_REGISTERED), TARN_S_OK);
        std::uint32_t kind = thread_count == 0 ? TARN_PLATFORM_POLLED : TARN_PLATFORM_THREADS;
        ASSERT_EQ(service_call(root_, SVC_THREADS_CONTEXT_CREATE, kind, &context_), TARN_S_OK);
    }
    // The teardown broadcast comes before env_destroy, while the environment its handlers work in
    // still exists. The thread count is put back to -1 because its block is reached without an
    // environment and so is not renewed with the next root.
    void TearDown() override
    {
        if (root_ != nullptr) {
            service_broadcast(root_, SVC_CREATOR_ON_TEARDOWN);
            env_destroy(root_);
        }
        threads_library_block()->thread_count = -1;
    }

    TARN_ENV* root_ = nullptr;
    TARN_MASTER_CONTEXT* context_ = nullptr;
};

// Reduces a service to a call that varies in the thread index alone; the name tells in a failure
// message which entry of the table was running.
struct ThreadCall {
    const char* name;
    std::function<TARN_RESULT(TARN_ENV*, TARN_MASTER_CONTEXT*, std::uint32_t)> call;
};

// The values are ones the services accept, so a refusal in the tests comes from the index, the
// platform or the state of the context and not from the value.
const ThreadCall kThreadCalls[] = {
    {"assign",
     [](TARN_ENV* root, TARN_MASTER_CONTEXT* context, std::uint32_t index) {
         return service_call(root, SVC_THREADS_ASSIGN_EXECUTOR, context, index, TARN_EXECUTOR_SYS);
     }},
    {"priority",
     [](TARN_ENV* root, TARN_MASTER_CONTEXT* context, std::uint32_t index) {
         return service_call(root, SVC_THREADS_SET_PRIORITY, context, index, 3u);
     }},
    {"affinity",
     [](TARN_ENV* root, TARN_MASTER_CONTEXT* context, std::uint32_t index) {
         return service_call(root, SVC_THREADS_SET_AFFINITY, context, index, 1u);
     }},
    {"stack size",
     [](TARN_ENV* root, TARN_MASTER_CONTEXT* context, std::uint32_t index) {
         return service_call(root, SVC_THREADS_SET_STACK_SIZE, context, index, 65536u);
     }},
    {"pool size",
     [](TARN_ENV* root, TARN_MASTER_CONTEXT* context, std::uint32_t index) {
         return service_call(root, SVC_THREADS_SET_THREAD_POOL_SIZE, context, index, 64u);
     }},
};

TEST_F(ContextConfig, ThreadFunctionsShareTheirRules)
{
    start(-1);
    // Index 4 is refused and index 3 accepted, so a context has at most four threads. Naming
    // thread 3 makes the count 3 + 1 = 4, and the later entries of the table leave it there.
    for (const ThreadCall& c : kThreadCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(root_, context_, 4), TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(c.call(root_, context_, 3), TARN_S_OK);
        EXPECT_EQ(context_->settings.thread_count, 4);
    }
    EXPECT_EQ(service_call(root_, SVC_THREADS_SET_CONTEXT_POOL_SIZE, context_, 64u),
              TARN_E_NOT_IMPLEMENTED);
    // Four threads of which only the last serves a class cannot start.
    EXPECT_EQ(service_call(root_, SVC_THREADS_CONTEXT_INITIALIZE, context_),
              TARN_E_BAD_INI_CONTENT);
}

TEST_F(ContextConfig, ThreadFunctionsAreRefusedOnceStarted)
{
    start(-1);
    ASSERT_EQ(service_call(root_, SVC_THREADS_CONTEXT_INITIALIZE, context_), TARN_S_OK);
    // Index 0 is valid, so the answer can come only from the context having been initialised.
    for (const ThreadCall& c : kThreadCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(root_, context_, 0), TARN_E_ALREADY_INITIALIZED);
    }
}

TEST_F(ContextConfig, ThreadFunctionsDoNothingOnThePolledPlatform)
{
    start(0);
    for (const ThreadCall& c : kThreadCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(root_, context_, 0), TARN_E_NOT_IMPLEMENTED);
    }
    // The refused calls must not even have begun a configuration: the reset to the defaults would
    // have set this mark.
    EXPECT_EQ(context_->settings.customised, 0);
    // The polled platform takes the capacity of its single queue instead, but no longer once the
    // context is initialised, as the second attempt with 128 shows.
    EXPECT_EQ(service_call(root_, SVC_THREADS_SET_CONTEXT_POOL_SIZE, context_, 64u), TARN_S_OK);
    EXPECT_EQ(context_->settings.base_task_pool_size, 64u);
    ASSERT_EQ(service_call(root_, SVC_THREADS_CONTEXT_INITIALIZE, context_), TARN_S_OK);
    EXPECT_EQ(service_call(root_, SVC_THREADS_SET_CONTEXT_POOL_SIZE, context_, 128u),
              TARN_E_ALREADY_INITIALIZED);
    EXPECT_TRUE(executor_thread_names().empty());
}

TEST_F(ContextConfig, TheFirstChangeStartsFromTheBuiltInDefaults)
{
    // Set before the first change, since that is when the defaults are taken; with this pool size
    // the base task pool is expected to be 16384.
    TarnGetINIParamsEx()->memory_pool_size = 0x10000000; // 256 MiB
    start(-1);
    ASSERT_EQ(service_call(root_, SVC_THREADS_SET_PRIORITY, context_, 1u, 9u), TARN_S_OK);
    // Lowered to 32 MiB before the checks, which therefore see what the context took at its first
    // change and not the present parameter.
    TarnGetINIParamsEx()->memory_pool_size = 0x2000000;
    const TARN_THREAD_SETTINGS& settings = context_->settings;
    EXPECT_EQ(settings.customised, 1);
    // The count follows from the highest index named, 1 + 1 = 2, and not from the number of
    // threads an unconfigured context would start.
    EXPECT_EQ(settings.thread_count, 2);
    EXPECT_EQ(settings.base_task_pool_size, 16384u);
    EXPECT_EQ(settings.threads[1].priority, 9u);
    // After the reset no thread serves a class, so a configured context has to assign its classes
    // itself before it can start.
    for (const TARN_THREAD_ENTRY_SETTINGS& entry : settings.threads) {
        EXPECT_EQ(entry.executor_mask, 0u);
        EXPECT_EQ(entry.stack_size, 4096u);
        EXPECT_EQ(entry.task_pool_size, 4096u);
    }
    EXPECT_EQ(settings.threads[0].priority, 2u);
    // Later changes keep what the earlier ones set.
    ASSERT_EQ(service_call(root_, SVC_THREADS_SET_AFFINITY, context_, 0u, 4u), TARN_S_OK);
    EXPECT_EQ(settings.threads[1].priority, 9u);
    EXPECT_EQ(settings.threads[0].affinity, 4u);
}

// With the context's verbose setting, changes of priority and affinity are told in the log.
TEST_F(ContextConfig, VerboseTellsPriorityAndAffinityChanges)
{
    start(-1);
    {
        // The inner scope ends this capture before the second one begins, so the quiet change
        // cannot be counted among the later messages.
        LogCapture log(TARN_LOG_INFO);
        ASSERT_EQ(service_call(root_, SVC_THREADS_SET_PRIORITY, context_, 1u, 9u), TARN_S_OK);
        EXPECT_EQ(log.text(), "") << "quiet without the verbose setting";
    }
    context_->settings.verbose = 1;
    LogCapture log(TARN_LOG_INFO);
    // Standard output is captured as well, to show that the messages go to the log alone.
    testing::internal::CaptureStdout();
    ASSERT_EQ(service_call(root_, SVC_THREADS_SET_PRIORITY, context_, 1u, 7u), TARN_S_OK);
    ASSERT_EQ(service_call(root_, SVC_THREADS_SET_AFFINITY, context_, 0u, 4u), TARN_S_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.count(TARN_LOG_INFO, {"Set priority 7 for thread 1"}), 1u) << log.text();
    EXPECT_EQ(log.count(TARN_LOG_INFO, {"Set affinity 4 for thread 0"}), 1u) << log.text();
}

TEST_F(ContextConfig, AClassBelongsToOneThread)
{
    start(-1);
    // A bit outside the four classes is refused before anything changes: customised stays 0, so
    // the reset to the defaults has not happened either.
    EXPECT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 0u, 0x00000001u),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(context_->settings.customised, 0);
    ASSERT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 0u, TARN_EXECUTOR_RT),
              TARN_S_OK);
    EXPECT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 1u, TARN_EXECUTOR_RT),
              TARN_E_INVALID_ARGUMENTS);
    // One class in common is enough for a refusal: WORK is still free, but RT belongs to thread 0,
    // and the mask is not taken in part.
    EXPECT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 1u,
                           TARN_EXECUTOR_RT | TARN_EXECUTOR_WORK),
              TARN_E_INVALID_ARGUMENTS);
    // A thread may change its own classes.
    EXPECT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 0u,
                           TARN_EXECUTOR_RT | TARN_EXECUTOR_WORK),
              TARN_S_OK);
    // The refused calls for thread 1 have not raised the count to 2.
    EXPECT_EQ(context_->settings.thread_count, 1);
}

TEST_F(ContextConfig, AConfiguredContextRunsItsOwnThreads)
{
    // Between them the two threads serve all four classes. Each name is made from the classes of
    // its thread, so RT with WORK shows as E_RW.
    start(-1);
    ASSERT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 0u,
                           TARN_EXECUTOR_RT | TARN_EXECUTOR_WORK),
              TARN_S_OK);
    ASSERT_EQ(service_call(root_, SVC_THREADS_ASSIGN_EXECUTOR, context_, 1u,
                           TARN_EXECUTOR_SYNQ | TARN_EXECUTOR_SYS),
              TARN_S_OK);
    ASSERT_EQ(service_call(root_, SVC_THREADS_CONTEXT_INITIALIZE, context_), TARN_S_OK);
    EXPECT_EQ(executor_thread_names(), (std::vector<std::string>{"E_RW", "E_SO"}));
    EXPECT_EQ(service_call(root_, SVC_THREADS_CONTEXT_DESTROY, context_), TARN_S_OK);
    // The context is gone, so the fixture must not keep a pointer to it.
    context_ = nullptr;
    EXPECT_TRUE(executor_thread_names().empty());
}

TEST_F(ContextConfig, AnUnconfiguredContextGetsTheLibrarysThreads)
{
    // With nothing configured, the classes joined in E_RW in the test before are split over two
    // threads, which makes three threads in all.
    start(-1);
    ASSERT_EQ(service_call(root_, SVC_THREADS_CONTEXT_INITIALIZE, context_), TARN_S_OK);
    EXPECT_EQ(executor_thread_names(), (std::vector<std::string>{"E_R", "E_SO", "E_W"}));
}

// What the application's processing call does on the polled platform.
inline constexpr TaskService<0x7E0030> kCountTask{};
// Reports through the sync queue whose address it gets as its argument.
inline constexpr TaskService<0x7E0031> kReportTask{};

// The context is the address of the fixture's counter, given when the handler was implemented, so
// a test can tell how many tasks have run without asking the engine.
TARN_RESULT count_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    ++*static_cast<int*>(context);
    return TARN_S_OK;
}

// The argument is the queue's pointer carried as an integer. Setting the word is what makes the
// processing call on that queue end with a changed state.
TARN_RESULT report_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_call_upward(env, SVC_SYNCQUEUE_SET_WORD,
                               reinterpret_cast<TARN_SYNC_QUEUE*>(argument), std::uintptr_t{0x5A});
}

// A polled engine with one master: posted tasks wait until a test calls process.
class PolledProcessing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The count must be 0 when the engine starts, as it decides that no executor threads are
        // made.
        ASSERT_EQ(engine_.start([](TARN_THREAD_SETTINGS* block) { block->thread_count = 0; }),
                  TARN_S_OK);
        ASSERT_EQ(engine_.create_master(), TARN_S_OK);
        engine_.implement_everywhere(kCountTask, count_task, &ran_);
        engine_.implement_everywhere(kReportTask, report_task, nullptr);
    }
    void post_counted(int count)
    {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(service_call(engine_.master, SVC_TASK_POST, &kCount, 0, TARN_EXECUTOR_WORK),
                      TARN_S_OK);
        }
    }
    // Offers all classes to the call, so that which tasks run depends on the maximum, the time-out
    // and the queue alone.
    TARN_RESULT process(std::uint32_t maximum, std::uint64_t timeout_ns, TARN_SYNC_QUEUE* queue,
                        std::uint32_t* run, std::uintptr_t* word)
    {
        return service_call(engine_.root, SVC_THREADS_PROCESS_TASKS, engine_.context,
                            TARN_EXECUTOR_ALL, maximum, timeout_ns, run, queue, word);
    }

    const TARN_TASK_DESC kCount = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, kCountTask.id};
    const TARN_TASK_DESC kReport = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                    kReportTask.id};
    int ran_ = 0;
    // Declared last and therefore destroyed first, while the counter that count_task writes to
    // still exists.
    TaskEngine engine_;
};

TEST_F(PolledProcessing, TasksRunOnlyInsideTheCallAndAtMostTheMaximum)
{
    // Starts at 99 so that the 0 expected below proves the call wrote it.
    std::uint32_t run = 99;
    std::uintptr_t word = 0;
    EXPECT_EQ(process(8, ~std::uint64_t{0}, nullptr, &run, &word), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(run, 0u);
    post_counted(5);
    EXPECT_EQ(ran_, 0);
    // Two of the five tasks remain, so the call ends at its maximum with TARN_S_OK instead of
    // reporting that nothing is left.
    EXPECT_EQ(process(3, ~std::uint64_t{0}, nullptr, &run, &word), TARN_S_OK);
    EXPECT_EQ(run, 3u);
    EXPECT_EQ(ran_, 3);
    // A time-out of 0 still runs the first task.
    const TARN_RESULT timed = process(8, 0, nullptr, &run, &word);
    EXPECT_GE(run, 1u);
    // Two tasks were left. Either the time-out is noticed after the first, or both are done before
    // it is, and then the queue is simply empty.
    EXPECT_TRUE(timed == TARN_E_CALL_TIMEOUT || (timed == TARN_S_NO_MORE_ITEMS && run == 2u))
        << std::hex << timed;
    // Takes whatever the timed call left, none or one, so the sum is 5 in both cases.
    EXPECT_EQ(process(8, ~std::uint64_t{0}, nullptr, &run, &word), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(ran_, 5);
}

TEST_F(PolledProcessing, TheSyncQueueRunsFirstAndEndsTheCallWithItsWord)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(engine_.master, SVC_SYNCQUEUE_CREATE, 16u, &queue), TARN_S_OK);
    post_counted(2);
    TARN_TASK_NODE* node = nullptr;
    // The node comes from the queue itself and carries the queue's address as argument, which is
    // how report_task knows where to set its word.
    ASSERT_EQ(service_call(engine_.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kReport,
                           reinterpret_cast<std::uintptr_t>(queue), &node),
              TARN_S_OK);
    ASSERT_EQ(service_call(engine_.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    std::uint32_t run = 0;
    std::uintptr_t word = 0;
    // A queue needs a place for its word. The refusal comes before any task runs, since the next
    // call still finds the report task.
    EXPECT_EQ(process(8, ~std::uint64_t{0}, queue, &run, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(process(8, ~std::uint64_t{0}, queue, &run, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, 0x5Au);
    // The counted tasks were posted first, yet none has run: the queue goes before them, and its
    // word ends the call.
    EXPECT_EQ(ran_, 0);
    // With nothing left on the queue the context's own tasks run.
    EXPECT_EQ(process(8, ~std::uint64_t{0}, queue, &run, &word), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(ran_, 2);
    service_call(engine_.master, SVC_SYNCQUEUE_RELEASE, queue);
}

} // namespace
