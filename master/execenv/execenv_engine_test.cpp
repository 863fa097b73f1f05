// Executor environments on the real task engine: the master's executor threads (or the polled
// platform's single queue) carry the round's token from environment to environment.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "master/execenv/engine_test_support.h"
#include "master/execenv/execenv.h"
#include "master/execenv/execenv_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the executor round on real engine threads, or in one polled loop, and checks the order in
// which the environments are visited, which thread each step ran on and how many environments were
// destroyed. An observer module hooks the step and destruction events and records them in globals
// under one mutex. The fixture starts the library, builds a master environment with the case's
// thread layout and drives the round from the test's thread. The order is fixed: library, master,
// open event, executor start, round; the records are read once the round is over.
constexpr std::uint32_t RT = TARN_EXECUTOR_RT;
constexpr std::uint32_t WORK = TARN_EXECUTOR_WORK;
constexpr std::uint32_t SYNQ = TARN_EXECUTOR_SYNQ;
constexpr std::uint32_t SYS = TARN_EXECUTOR_SYS;
constexpr std::uint32_t ALL = TARN_EXECUTOR_ALL;

constexpr std::uint32_t kObserver = 0x7D;

struct Step {
    std::uint32_t classes;
    std::uint32_t key;
    std::thread::id thread;
};

// Steps are recorded on executor threads and destructions in the thread that waits on the round
// queue, so both lists share this lock.
std::mutex g_mutex;
std::vector<Step> g_steps;
std::vector<std::uint32_t> g_destroyed;

// The user object is the entry that prepare_env sets before the environment's first event.
// dismantle raises the destruction event before env_destroy, so the lookup still works there.
const TARN_EXECUTOR_ENTRY* entry_of(TARN_ENV* env)
{
    void* object = nullptr;
    env_get_user_object(env, &object);
    return static_cast<const TARN_EXECUTOR_ENTRY*>(object);
}

// Called from the broadcast in execenv_step, before the token is handed on, so the order of
// g_steps is the order of the visits.
TARN_RESULT observe_step(TARN_ENV* env, void*)
{
    const TARN_EXECUTOR_ENTRY* entry = entry_of(env);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_steps.push_back({entry->class_mask, entry->thread_key, std::this_thread::get_id()});
    return TARN_S_OK;
}

TARN_RESULT observe_destroyed(TARN_ENV* env, void*, TARN_ENV*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_destroyed.push_back(entry_of(env)->class_mask);
    return TARN_S_OK;
}

TARN_RESULT observer_entry(TARN_ENV* env, void*)
{
    const TARN_MODULE_REGISTRATION table[] = {
        registrar_line(TARN_REGISTRATION_HOOK, TARN_ENV_KIND_EXECUTORS, SVC_EXECUTOR_ON_STEP,
                       observe_step),
        registrar_line(TARN_REGISTRATION_HOOK, TARN_ENV_KIND_EXECUTORS,
                       SVC_EXECUTOR_ON_ENV_DESTROYED, observe_destroyed),
    };
    return registrar_record_table(env, kObserver, table, std::size(table));
}

// The task engine's modules and the executor module in module-list order.
const TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {0x47, "threads", threads_module_entry},
    {0x0C, "executor environments", execenv_module_entry},
    {0x0A, "tasks", tasks_module_entry},
    {0x0E, "asynchronous requests", asyncreq_module_entry},
    {0x1A, "synchronous queues", syncqueue_module_entry},
    {0x19, "task queues", taskqueue_module_entry},
    {kObserver, "observer", observer_entry},
};

struct EngineCase {
    const char* name;
    std::int32_t library_threads;       // -1: the platform's default layout; 0: polled
    std::vector<std::uint32_t> threads; // the master's own layout when not empty
    // For threads serving RT, SYNQ | SYS and WORK, the round starts at RT, then picks SYS from the
    // step order; that visit clears SYNQ too, which leaves WORK.
    std::vector<std::uint32_t> visits;  // environments in the order the round passes them
};

// A thread that serves RT with other classes gives two environments under one key, so one_thread
// expects two visits and rt_with_work four from three threads.
const EngineCase kCases[] = {
    {"platform_default", -1, {}, {RT, SYNQ | SYS, WORK}},
    {"polled", 0, {}, {RT, WORK | SYNQ | SYS}},
    {"four_threads", -1, {RT, WORK, SYNQ, SYS}, {RT, SYS, SYNQ, WORK}},
    {"one_thread", -1, {ALL}, {RT, WORK | SYNQ | SYS}},
    {"rt_with_work", -1, {RT | WORK, SYNQ, SYS}, {RT, SYS, SYNQ, WORK}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const EngineCase& c, std::ostream* out)
{
    *out << c.name;
}

class OnTheEngine : public ::testing::TestWithParam<EngineCase>, protected EngineHarness {
protected:
    // The records are globals and outlive a case, so leftovers from the previous one would spoil
    // the comparisons.
    void SetUp() override
    {
        g_steps.clear();
        g_destroyed.clear();
    }

    void TearDown() override { tear_down(); }

    TARN_RESULT start_library(std::int32_t thread_count)
    {
        return EngineHarness::start_library(kModules, std::size(kModules), thread_count);
    }

    // The master environment and its context, as the master creation and the threads module
    // leave them before the master opens.
    TARN_RESULT create_master(const std::vector<std::uint32_t>& layout)
    {
        TARN_RESULT result = create_master_env();
        if (TARN_FAILED(result)) {
            return result;
        }
        // On the polled platform the layout argument is not used: the context is created,
        // initialized and bound to the master by hand.
        std::uint32_t kind = 0;
        service_call(root, SVC_THREADS_GET_PLATFORM_KIND, &kind);
        polled = kind == TARN_PLATFORM_POLLED;
        if (polled) {
            result = service_call(root, SVC_THREADS_CONTEXT_CREATE, kind, &context);
            if (TARN_SUCCEEDED(result)) {
                result = service_call(root, SVC_THREADS_CONTEXT_INITIALIZE, context);
            }
            if (TARN_SUCCEEDED(result)) {
                result = service_call(root, SVC_THREADS_BIND_CONTEXT, context, master);
            }
            return result;
        }
        result = service_call(root, SVC_THREADS_CONTEXT_CREATE_INTERNAL, master, &context);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (!layout.empty()) {
            // The layout has to be in the settings before the broadcast below, whose handlers
            // would otherwise see the default one. An empty layout keeps the default.
            context->settings.thread_count = static_cast<std::int32_t>(layout.size());
            for (std::size_t i = 0; i < layout.size(); ++i) {
                context->settings.threads[i].executor_mask = layout[i];
            }
        }
        return service_broadcast(master, SVC_MASTER_EVT_PARAMETERS_READ);
    }

    // Runs the round from the test's thread as the master teardown does, and waits for it.
    TARN_RESULT run_round()
    {
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_RESULT result = service_call(master, SVC_SYNCQUEUE_CREATE, 32u, &queue);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Starts null, so the round has no caller request to fire; the call leaves here the
        // request to wait on.
        TARN_ASYNC_REQUEST* slot = nullptr;
        TARN_RESULT round_result = TARN_E_GENERAL;
        result = service_call(master, SVC_MASTER_EXECUTOR_ROUND, queue, &slot);
        if (TARN_SUCCEEDED(result) && polled) {
            // The application runs the tasks and the queue in one loop.
            std::uintptr_t word = 0;
            // The word takes the value of the completed request, so the loop ends when it equals
            // slot. The pass limit turns a stuck round into a timeout result instead of a hang.
            for (int pass = 0; pass < 10000 && word != reinterpret_cast<std::uintptr_t>(slot);
                 ++pass) {
                service_call(root, SVC_THREADS_PROCESS_TASKS, context, ALL, 64u, ~std::uint64_t{0},
                             static_cast<std::uint32_t*>(nullptr), queue, &word);
            }
            // The round request has completed: its wait returns the round's result at once.
            result = word == reinterpret_cast<std::uintptr_t>(slot)
                         ? service_call(master, SVC_ASYNCREQ_WAIT, slot, 0u)
                         : TARN_E_CALL_TIMEOUT;
            round_result = result;
        } else if (TARN_SUCCEEDED(result)) {
            // This wait also runs the round's start, run broadcast and destruction, which sit in
            // the queue given to the round.
            result = service_call(master, SVC_ASYNCREQ_WAIT, slot, 60000u);
            round_result = result;
        }
        if (slot != nullptr) {
            service_call(master, SVC_ASYNCREQ_FIRE, slot);
        }
        service_call(master, SVC_SYNCQUEUE_RELEASE, queue);
        return TARN_FAILED(result) ? result : round_result;
    }

    // Set by create_master, which must therefore run before run_round and the thread checks.
    bool polled = false;
};

TEST_P(OnTheEngine, RoundPassesEveryEnvironmentOnItsOwnThread)
{
    const EngineCase& c = GetParam();
    ASSERT_EQ(start_library(c.library_threads), TARN_S_OK);
    ASSERT_EQ(create_master(c.threads), TARN_S_OK);
    ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_OPEN), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_MASTER_START_EXECUTORS), TARN_S_OK);

    ASSERT_EQ(run_round(), TARN_S_OK);

    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::uint32_t> visits;
    for (const Step& step : g_steps) {
        visits.push_back(step.classes);
    }
    // Comparing whole vectors also catches a missing or repeated visit.
    EXPECT_EQ(visits, c.visits);
    // Environments of one thread key ran on one OS thread, different keys on different ones;
    // on the polled platform everything ran in the waiting thread.
    for (const Step& a : g_steps) {
        for (const Step& b : g_steps) {
            if (polled) {
                EXPECT_EQ(a.thread, std::this_thread::get_id());
            } else {
                // Checks both directions: in one_thread the two environments share a key and must
                // share a thread, while in four_threads no two steps may.
                EXPECT_EQ(a.key == b.key, a.thread == b.thread)
                    << std::hex << a.classes << " " << b.classes;
            }
        }
        if (!polled) {
            EXPECT_NE(a.thread, std::this_thread::get_id());
        }
    }
    // Only the count is compared, because dismantle_all goes through the entries in table order,
    // not in the order of the visits.
    EXPECT_EQ(g_destroyed.size(), c.visits.size());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, OnTheEngine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EngineCase>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
