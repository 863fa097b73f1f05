// The autoconfigurator module on the real task engine with providers of the test's own: the runs'
// pass budgets, the providers' order and the error of one pass, the change stamps that the
// providers test, the step-sequence providers that wait, the choice of the slaves' description
// sources, the objects of a master that goes during a run, and the texts of the module's events.
#include "autoconfig/autoconfig.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/slave_nodes.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/task_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the test's providers do in each pass, and what they saw.
struct Script {
    // Pass numbers (counted by the first fake provider, from 1) up to which it changes the tree.
    std::uint32_t change_until = 0;
    // The pass in which the second fake provider fails, with that error; 0: never.
    std::uint32_t fail_in = 0;
    TARN_RESULT failure = TARN_E_INVALID_ARGUMENTS;
    // The sequence provider: the result its awaited request completes with.
    TARN_RESULT awaited_result = TARN_S_OK;
    std::uint32_t passes = 0;
    std::vector<std::string> log;
    std::vector<std::uint32_t> events;
};

Script g_script;

inline constexpr TaskService<0x6B0070> SVC_TEST_FIRST_STEP{};
inline constexpr TaskService<0x6B0071> SVC_TEST_SECOND_STEP{};
inline constexpr TaskService<0x6B0072> SVC_TEST_SEQUENCE_STEP{};
constexpr TARN_TASK_DESC kFirstStep = autoconf_step_desc(SVC_TEST_FIRST_STEP);
constexpr TARN_TASK_DESC kSecondStep = autoconf_step_desc(SVC_TEST_SECOND_STEP);
constexpr TARN_TASK_DESC kSequenceStep = autoconf_step_desc(SVC_TEST_SEQUENCE_STEP);
constexpr std::uint32_t kEventAwaitFailed = 0x10500077;

struct FirstState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};
struct SecondState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};
struct SequenceState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
};

TARN_RESULT first_pass(TARN_ENV* env, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<FirstState*>(context)->frame.object;
    ++g_script.passes;
    g_script.log.push_back("first");
    if (g_script.passes <= g_script.change_until) {
        return service_call(env, SVC_AUTOCONF_SET_DWORD, object, 0u, "cfg/pass", 0u,
                            g_script.passes, static_cast<std::uint32_t*>(nullptr));
    }
    return TARN_S_OK;
}

TARN_RESULT second_pass(TARN_ENV*, void*)
{
    g_script.log.push_back("second");
    return g_script.passes == g_script.fail_in ? g_script.failure : TARN_S_OK;
}

TARN_RESULT first_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kFirstStep);
}
TARN_RESULT first_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return autoconf_direct_step(env, context, argument, first_pass);
}
TARN_RESULT second_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kSecondStep);
}
TARN_RESULT second_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return autoconf_direct_step(env, context, argument, second_pass);
}

// The sequence provider: waits for a request of its own, completed at once with the script's
// result (its completion still runs through the queue), then logs.
TarnStep sequence_failed(TARN_ENV*, TARN_STEP_JOB*, void*)
{
    g_script.log.push_back("sequence error step");
    return {};
}
TarnStep sequence_done(TARN_ENV*, TARN_STEP_JOB*, void*)
{
    g_script.log.push_back("sequence done");
    return {};
}
TarnStep sequence_wait(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    g_script.log.push_back("sequence waits");
    auto* sequence = static_cast<TARN_AUTOCONF_SEQUENCE_STATE*>(context);
    TARN_SYNC_QUEUE* queue = sequence->queue;
    TARN_ASYNC_REQUEST* request = nullptr;
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request))) {
        job->result = TARN_E_NO_MEMORY;
        return {};
    }
    asyncreq_set_completion(
        request,
        [](TARN_ENV* at, std::uintptr_t self) {
            return service_call(at, SVC_ASYNCREQ_RELEASE,
                                reinterpret_cast<TARN_ASYNC_REQUEST*>(self));
        },
        reinterpret_cast<std::uintptr_t>(request), static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    job->error_step = sequence_failed;
    job->event = kEventAwaitFailed;
    stepjob_await(job, request);
    asyncreq_complete(env, request, g_script.awaited_result);
    return {sequence_done};
}
TARN_RESULT sequence_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_sequence_run_hook(env, context, object, queue, link, sequence_wait,
                                      &kSequenceStep);
}
TARN_RESULT sequence_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    return autoconf_sequence_step(env, context, &kSequenceStep);
}

constexpr TARN_MODULE_REGISTRATION kFirst[] = {
    registrar_state<FirstState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, first_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TEST_FIRST_STEP, first_step>(TARN_ENV_KIND_MASTER),
};
constexpr TARN_MODULE_REGISTRATION kSequence[] = {
    registrar_state<SequenceState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, sequence_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TEST_SEQUENCE_STEP, sequence_step>(TARN_ENV_KIND_MASTER),
};
constexpr TARN_MODULE_REGISTRATION kSecond[] = {
    registrar_state<SecondState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, second_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TEST_SECOND_STEP, second_step>(TARN_ENV_KIND_MASTER),
};

// The test's providers after the module's own, in this order: first, sequence, second.
TARN_RESULT fake_providers_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record_table(env, autoconf_provider_module(0x17), kFirst, std::size(kFirst));
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, autoconf_provider_module(0x18), kSequence,
                                        std::size(kSequence));
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, autoconf_provider_module(0x19), kSecond,
                                        std::size(kSecond));
    }
    return result;
}

TARN_RESULT note_event(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t, std::uint32_t,
                       std::uint32_t)
{
    g_script.events.push_back(code);
    return TARN_S_OK;
}

class Autoconfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_script = Script{};
        engine.extra_modules = {
            {TARN_MODULE_AUTOCONF, "autoconfigurator", autoconfig_module_entry},
            {0x7D, "test providers", fake_providers_entry},
        };
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        env_implement(engine.master, SVC_EVENTHANDLER_RAISE, note_event, nullptr);
        ASSERT_EQ(create(0, &object_), TARN_S_OK);
    }

    TARN_RESULT create(TARN_HANDLE queue, TARN_AUTOCONF_OBJECT** object)
    {
        TARN_HANDLE handle = 0;
        const TARN_RESULT result = service_call(engine.master, SVC_AUTOCONF_CREATE, queue, &handle);
        if (TARN_FAILED(result)) {
            return result;
        }
        void* record = nullptr;
        service_call(engine.root, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_AUTOCONFIGURATOR,
                     static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
        *object = static_cast<TARN_AUTOCONF_OBJECT*>(record);
        return *object != nullptr ? TARN_S_OK : TARN_E_BAD_OBJECT;
    }

    TARN_RESULT run(std::int32_t passes)
    {
        return service_call(engine.master, SVC_AUTOCONF_RUN, object_, passes);
    }

    std::uint32_t status()
    {
        std::uint32_t flags = 0;
        std::uint32_t value = 0;
        EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_GET_STATUS, object_, &flags, &value),
                  TARN_S_OK);
        flags_ = flags;
        return value;
    }

    bool changed(std::uint32_t base, const char* path, bool subtree = false)
    {
        std::uint8_t flag = 0xFF;
        const TARN_RESULT result =
            subtree ? service_call(engine.master, SVC_AUTOCONF_SUBTREE_CHANGED, object_, base, path,
                                   0u, &flag, static_cast<std::uint32_t*>(nullptr))
                    : service_call(engine.master, SVC_AUTOCONF_NODE_CHANGED, object_, base, path,
                                   0u, &flag, static_cast<std::uint32_t*>(nullptr));
        EXPECT_EQ(result, TARN_S_OK) << path;
        return flag == 1;
    }

    std::uint32_t set_dword(std::uint32_t base, const char* path, std::uint32_t value,
                            std::uint32_t index = 0)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_SET_DWORD, object_, base, path, index,
                               value, &id),
                  TARN_S_OK)
            << path;
        return id;
    }

    void set_string(std::uint32_t base, const char* path, const char* text)
    {
        EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_SET_STRING, object_, base, path, 0u,
                               text, static_cast<std::uint32_t*>(nullptr)),
                  TARN_S_OK)
            << path;
    }

    std::string get_string(std::uint32_t base, const char* path)
    {
        const char* text = nullptr;
        if (service_call(engine.master, SVC_AUTOCONF_GET_STRING_PTR, object_, base, path, 0u, &text,
                         static_cast<std::uint32_t*>(nullptr)) != TARN_S_OK) {
            return "<none>";
        }
        return text;
    }

    TaskEngine engine;
    TARN_AUTOCONF_OBJECT* object_ = nullptr;
    std::uint32_t flags_ = 0;
};

TEST_F(Autoconfig, APassBudgetRunsAsManyPassesAsItSays)
{
    const struct {
        std::int32_t budget;
        std::uint32_t change_until; // passes that change the tree
        std::uint32_t passes;       // that run
    } cases[] = {
        {0, 5, 1},  // 0: one pass, however much changes
        {1, 5, 1},  // 1: one pass
        {3, 10, 3}, // N: at most N
        {3, 1, 2},  // N: fewer when a pass changes nothing
        {-1, 4, 5}, // no limit: until the first pass that changes nothing
        {-1, 0, 1}, // an unchanged tree: one pass
    };
    for (const auto& c : cases) {
        g_script.passes = 0;
        g_script.change_until = c.change_until;
        ASSERT_EQ(run(c.budget), TARN_S_OK);
        EXPECT_EQ(g_script.passes, c.passes) << "budget " << c.budget;
        EXPECT_EQ(status(), TARN_S_OK);
        EXPECT_EQ(flags_ & TARN_AUTOCONF_FLAG_BUSY, 0u);
        EXPECT_NE(flags_ & TARN_AUTOCONF_FLAG_STARTED, 0u);
    }
}

TEST_F(Autoconfig, TheProvidersStepInTheirOrderAndTheSequenceWaitsInBetween)
{
    g_script.change_until = 1;
    ASSERT_EQ(run(-1), TARN_S_OK);
    const std::vector<std::string> pass = {"first", "sequence waits", "sequence done", "second"};
    std::vector<std::string> expected = pass;
    expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(g_script.log, expected);
    EXPECT_EQ(status(), TARN_S_OK);
}

// An error in pass k: the steps after it in that pass pass it on unworked, the run ends after
// that pass with the error as status, and a blocking run still answers 0.
TEST_F(Autoconfig, AnErrorInAPassEndsTheRunWithItsStatus)
{
    g_script.change_until = 10;
    g_script.fail_in = 2;
    g_script.failure = TARN_E_BUFFER_LIMIT;
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(g_script.passes, 2u);
    EXPECT_EQ(status(), TARN_E_BUFFER_LIMIT);
    // The tree keeps what the failing pass changed.
    std::uint32_t value = 0;
    EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_GET_DWORD, object_, 0u, "cfg/pass", 0u,
                           &value, static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(value, 2u);

    // A failing awaited request of the sequence: its error step and event, and the second
    // provider does not work in that pass.
    g_script = Script{};
    g_script.awaited_result = TARN_E_CALL_TIMEOUT;
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(g_script.log,
              (std::vector<std::string>{"first", "sequence waits", "sequence error step"}));
    EXPECT_EQ(g_script.events, std::vector<std::uint32_t>{kEventAwaitFailed});
    EXPECT_EQ(status(), TARN_E_CALL_TIMEOUT);
}

TEST_F(Autoconfig, ARunOnTheCallersQueueWaitsForThatQueue)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(engine.root, SVC_SYNCQUEUE_CREATE_HANDLE, 64u, &queue), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_DESTROY, object_), TARN_S_OK);
    ASSERT_EQ(create(queue->handle, &object_), TARN_S_OK);
    g_script.change_until = 2;
    ASSERT_EQ(run(-1), TARN_S_PENDING);
    EXPECT_EQ(g_script.passes, 0u) << "nothing runs before the queue is processed";
    EXPECT_EQ(run(-1), TARN_E_BUSY);
    EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_DESTROY, object_), TARN_E_BUSY);
    status();
    EXPECT_NE(flags_ & TARN_AUTOCONF_FLAG_BUSY, 0u);
    for (int pass = 0; pass < 1000 && (flags_ & TARN_AUTOCONF_FLAG_BUSY) != 0; ++pass) {
        service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, 0u,
                     reinterpret_cast<std::uintptr_t>(object_),
                     static_cast<std::uint32_t*>(nullptr));
        status();
    }
    EXPECT_EQ(flags_ & TARN_AUTOCONF_FLAG_BUSY, 0u);
    EXPECT_EQ(g_script.passes, 3u);
    EXPECT_EQ(status(), TARN_S_OK);
    EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_DESTROY, object_), TARN_S_OK);
    object_ = nullptr;
    service_call(engine.root, SVC_SYNCQUEUE_DESTROY_HANDLE, queue);
}

// The master goes while a run waits on the application's queue: its object goes with it, and
// the queue, run afterwards, runs none of the run's work.
TEST_F(Autoconfig, AMasterThatGoesDuringARunTakesItsObjectAndItsWork)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(engine.root, SVC_SYNCQUEUE_CREATE_HANDLE, 64u, &queue), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_DESTROY, object_), TARN_S_OK);
    ASSERT_EQ(create(queue->handle, &object_), TARN_S_OK);
    g_script.change_until = 5;
    ASSERT_EQ(run(-1), TARN_S_PENDING);
    // One pass runs, then the master goes with the next pass's work queued.
    while (g_script.passes == 0) {
        service_call(engine.master, SVC_SYNCQUEUE_WAIT, queue, 0u, std::uintptr_t{1},
                     static_cast<std::uint32_t*>(nullptr));
    }
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
    const std::uint32_t seen = g_script.passes;
    std::uintptr_t word = 0;
    EXPECT_NE(service_call(engine.root, SVC_SYNCQUEUE_WAIT_HANDLE, queue, 0u, &word), TARN_S_OK);
    EXPECT_EQ(g_script.passes, seen);
    object_ = nullptr;
    EXPECT_EQ(service_call(engine.root, SVC_SYNCQUEUE_DESTROY_HANDLE, queue), TARN_S_OK);
}

// A blocking run called on an executor thread, where its wait is refused: the run stays under
// way on the object's own queue, and the master's end runs it to its end before the object goes.
inline constexpr TaskService<0x6B0073> SVC_TEST_RUN_ON_EXECUTOR{};
constexpr TARN_TASK_DESC kRunOnExecutor = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TEST_RUN_ON_EXECUTOR.id};
struct ExecutorRun {
    TARN_ENV* master;
    TARN_AUTOCONF_OBJECT* object;
    std::atomic<std::uint32_t> result{0xFFFFFFFFu};
};

TARN_RESULT run_on_executor(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    auto* run = static_cast<ExecutorRun*>(context);
    run->result = service_call(run->master, SVC_AUTOCONF_RUN, run->object, -1);
    return TARN_S_OK;
}

TEST_F(Autoconfig, AMasterThatGoesFinishesARunLeftOnTheObjectsQueue)
{
    ExecutorRun run{engine.master, object_};
    engine.implement_everywhere(SVC_TEST_RUN_ON_EXECUTOR, run_on_executor, &run);
    g_script.change_until = 2;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kRunOnExecutor, std::uintptr_t{0},
                           TARN_EXECUTOR_WORK),
              TARN_S_OK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.result == 0xFFFFFFFFu && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(run.result, TARN_E_NOT_PERMITTED) << "the wait is refused on an executor thread";
    EXPECT_EQ(g_script.passes, 0u);
    status();
    EXPECT_NE(flags_ & TARN_AUTOCONF_FLAG_BUSY, 0u);
    ASSERT_EQ(engine.destroy_master(), TARN_S_OK);
    object_ = nullptr;
    EXPECT_EQ(g_script.passes, 3u) << "the run went to its end";
}

TEST_F(Autoconfig, StampsTellWhatChangedInThePreviousPass)
{
    const std::uint32_t a = set_dword(0, "cfg/a", 1);
    set_string(0, "cfg/b", "x");
    // Changes between runs are seen in the first pass that follows.
    EXPECT_FALSE(changed(0, "cfg/a"));
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    EXPECT_TRUE(changed(0, "cfg/a"));
    EXPECT_TRUE(changed(a, ""));
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    EXPECT_FALSE(changed(0, "cfg", true));
    status();
    EXPECT_EQ(flags_ & TARN_AUTOCONF_FLAG_MODIFIED, 0u);

    // An equal text is no change; an equal number is.
    set_string(0, "cfg/b", "x");
    status();
    EXPECT_EQ(flags_ & TARN_AUTOCONF_FLAG_MODIFIED, 0u);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    EXPECT_FALSE(changed(0, "cfg/b"));
    set_dword(0, "cfg/a", 1);
    status();
    EXPECT_NE(flags_ & TARN_AUTOCONF_FLAG_MODIFIED, 0u);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    EXPECT_TRUE(changed(0, "cfg/a"));
    EXPECT_FALSE(changed(0, "cfg"));
    EXPECT_TRUE(changed(0, "cfg", true));

    // A portion stamps without the modified flag; a removal stamps the parent.
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_SET_STRING_EX, object_, 0u, "cfg/b", 0u, 1u,
                           "yz", static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    status();
    EXPECT_EQ(flags_ & TARN_AUTOCONF_FLAG_MODIFIED, 0u);
    EXPECT_EQ(get_string(0, "cfg/b"), "xyz");
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_REMOVE, object_, a), TARN_S_OK);
    status();
    EXPECT_NE(flags_ & TARN_AUTOCONF_FLAG_MODIFIED, 0u);
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_NEW_GENERATION, object_), TARN_S_OK);
    EXPECT_TRUE(changed(0, "cfg/b"));
    EXPECT_TRUE(changed(0, "cfg"));
}

// A slave with its description sources, of the priorities given (0: an entry without one).
std::uint32_t add_slave(Autoconfig* test, TARN_AUTOCONF_OBJECT* object, TARN_ENV* master,
                        std::vector<std::pair<const char*, std::uint32_t>> sources)
{
    std::uint32_t slave = 0;
    EXPECT_EQ(service_call(master, SVC_AUTOCONF_ADD_NODE, object, 0u, "cfg/slave", &slave),
              TARN_S_OK);
    for (std::uint32_t j = 0; j < sources.size(); ++j) {
        std::uint32_t entry = 0;
        EXPECT_EQ(
            service_call(master, SVC_AUTOCONF_ADD_NODE, object, slave, "providers/config", &entry),
            TARN_S_OK);
        EXPECT_EQ(service_call(master, SVC_AUTOCONF_SET_STRING, object, entry, "name", 0u,
                               sources[j].first, static_cast<std::uint32_t*>(nullptr)),
                  TARN_S_OK);
        if (sources[j].second != 0) {
            EXPECT_EQ(service_call(master, SVC_AUTOCONF_SET_DWORD, object, entry, "priority", 0u,
                                   sources[j].second, static_cast<std::uint32_t*>(nullptr)),
                      TARN_S_OK);
        }
    }
    (void)test;
    return slave;
}

// The sources are names no describing provider acts on, so that only the choice changes the tree.
TEST_F(Autoconfig, EachSlaveTakesTheSourceOfTheHighestPriority)
{
    namespace ac = tarn::autoconf;
    const std::uint32_t ties = add_slave(this, object_, engine.master, {{"A", 5}, {"B", 5}});
    const std::uint32_t best = add_slave(this, object_, engine.master,
                                         {{"Manual", 90}, {"uESI:/x.xml:0", 95}, {"C", 0}});
    const std::uint32_t none = add_slave(this, object_, engine.master, {});
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(status(), TARN_S_OK);
    EXPECT_EQ(get_string(ties, ac::kChosenSource), "A");
    EXPECT_EQ(get_string(best, ac::kChosenSource), "uESI:/x.xml:0");
    std::uint32_t priority = 0;
    EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_GET_DWORD, object_, best,
                           ac::kChosenPriority, 0u, &priority,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(priority, 95u);
    EXPECT_EQ(get_string(none, ac::kChosenSource), "<none>");

    // An unchanged list rewrites nothing, even a choice edited meanwhile: the next run's single
    // pass finds nothing to do.
    set_string(best, ac::kChosenSource, "edited");
    g_script.passes = 0;
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(get_string(best, ac::kChosenSource), "edited");

    // A changed list is chosen anew; a choice that stays is not written again, so the run ends
    // after the pass that follows.
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_SET_DWORD, object_, best,
                           "providers/config/priority", 0u, 99u,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    g_script.passes = 0;
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(get_string(best, ac::kChosenSource), "Manual");
    EXPECT_EQ(g_script.passes, 2u);
    // A priority that changes and leaves the choice as it was: nothing is written, one pass.
    std::uint32_t second = 0;
    ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_FIND_BY_PATH, object_, best,
                           "providers/config", 1u, &second),
              TARN_S_OK);
    set_dword(second, "priority", 96);
    g_script.passes = 0;
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(get_string(best, ac::kChosenSource), "Manual");
    EXPECT_EQ(g_script.passes, 1u);
}

TEST_F(Autoconfig, ASlaveWhoseSourcesHaveNoPriorityFailsThePass)
{
    add_slave(this, object_, engine.master, {{"A", 0}, {"B", 0}});
    ASSERT_EQ(run(-1), TARN_S_OK);
    EXPECT_EQ(status(), TARN_E_INVALID_ARGUMENTS);
    // The choice steps first: every provider after it passes the error on unworked.
    EXPECT_TRUE(g_script.log.empty());
}

TEST_F(Autoconfig, TheIndexOfANodeCountsItsEquallyNamedSiblingsOfItsType)
{
    std::vector<std::uint32_t> slaves;
    for (int i = 0; i < 3; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(service_call(engine.master, SVC_AUTOCONF_ADD_NODE, object_, 0u, "cfg/slave", &id),
                  TARN_S_OK);
        slaves.push_back(id);
        // Between them, a node of another name and one of the name with a value.
        set_dword(0, "cfg/other", 1, static_cast<std::uint32_t>(i));
    }
    std::uint32_t valued = set_dword(0, "cfg/slave", 9, 3);
    const struct {
        std::uint32_t id;
        TARN_RESULT result;
        std::uint32_t index;
    } cases[] = {
        {slaves[0], TARN_S_OK, 0}, {slaves[2], TARN_S_OK, 2},           {valued, TARN_S_OK, 0},
        {0, TARN_S_OK, 0},         {9999, TARN_E_INVALID_ARGUMENTS, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t index = 77;
        EXPECT_EQ(service_call(engine.master, SVC_AUTOCONF_GET_INDEX, object_, c.id, &index),
                  c.result)
            << c.id;
        if (c.result == TARN_S_OK) {
            EXPECT_EQ(index, c.index) << c.id;
        }
    }
}

TEST(SlaveNodes, TypeTextsAndTheirCodes)
{
    namespace ac = tarn::autoconf;
    const struct {
        const char* text;
        std::uint32_t fmmu;
        std::uint32_t sm;
    } cases[] = {
        {"Outputs", 1, 1},         {"Inputs", 2, 2},  {"MBoxState", 32, 0},
        {"MBoxOut", 0, 33},        {"MBoxIn", 0, 34}, {"DynamicOutputs", 65, 65},
        {"DynamicInputs", 66, 66}, {"inputs", 0, 0},  {"", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ac::fmmu_type_code(c.text), c.fmmu) << c.text;
        EXPECT_EQ(ac::sm_type_code(c.text), c.sm) << c.text;
        if (c.fmmu != 0) {
            EXPECT_STREQ(ac::fmmu_type_text(c.fmmu), c.text);
        }
        if (c.sm != 0) {
            EXPECT_STREQ(ac::sm_type_text(c.sm), c.text);
        }
    }
    EXPECT_EQ(ac::fmmu_type_code(nullptr), 0u);
    EXPECT_EQ(ac::fmmu_type_text(0), nullptr);
    EXPECT_EQ(ac::sm_type_text(32), nullptr);
    EXPECT_TRUE(ac::sm_is_mailbox(ac::kTypeMailboxIn));
    EXPECT_FALSE(ac::sm_is_mailbox(ac::kTypeDynamicInputs));
    EXPECT_TRUE(ac::sm_is_inputs(ac::kTypeDynamicInputs));
    EXPECT_FALSE(ac::sm_is_inputs(ac::kTypeMailboxOut));
}

TEST_F(Autoconfig, TheModuleWritesTheTextsOfItsOwnEventsOnly)
{
    const struct {
        std::uint32_t code;
        std::uint32_t p1, p2, p3;
        const char* text; // null: no text
    } cases[] = {
        {0x10500003, 128, 128, 0,
         "Autoconfigurator: requested element which name is too long (requested 128, allowed 128)"},
        {0x10500007, 4, 2, 0,
         "Autoconfigurator: missing required field bitsize in Bus IO request 4"},
        {0x10500009, 1, 96, 0x8001,
         "Autoconfigurator: failed to init map request: direction inputs frame bit size 96 error "
         "0x8001"},
        {0x1050001F, 0x20007, 0x31600, 3,
         "Autoconfigurator: unlinked safety conection detected for slave 7, txpdo entry (index = "
         "0x1600, subindex = 3, SafetyConnNumber = 3)"},
        {0x4050001E, 2, 4, 0,
         "Autoconfigurator: automatically use of slave 2 as reference clock with width 4 for DC"},
        {0x10500012, 0, 0, 0, nullptr},
        {0x10140001, 0, 0, 0, nullptr}, // another module's
    };
    for (const auto& c : cases) {
        const TARN_EVENT event{c.code, c.p1, c.p2, c.p3};
        char text[256] = "untouched";
        std::uint32_t length = 0;
        service_broadcast(engine.root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, text,
                          std::uint32_t{sizeof(text)}, &length);
        EXPECT_STREQ(text, c.text != nullptr ? c.text : "untouched") << std::hex << c.code;
    }
}

} // namespace
