// Master time and timers on a master of the whole library. The test drives the RT environment's
// cycles itself with the elapsed times it chooses, so the timer table is exact: which local times
// each timer fires at, late timers included. Then stopping timers from RT and from elsewhere,
// deadlines, the local time read from another executor class, the master time export and the
// operating-system timers.
#include "core/handles/library.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/systime/systime.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kMs = 1000000;

// Test tasks: on RT, one cycle with the elapsed time of the argument, a marker, a timer's task
// that notes the local time it runs at, and a closure; on WORK the end of a local-time read.
constexpr TaskService<0x7D0000> kCycleTask{};
constexpr TaskService<0x7D0001> kMarkTask{};
constexpr TaskService<0x7D0002> kFireTask{};
constexpr TaskService<0x7D0003> kRunTask{};
constexpr TaskService<0x7D0004> kReadDoneTask{};
const TARN_TASK_DESC kCycleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kCycleTask.id};
const TARN_TASK_DESC kMarkDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kMarkTask.id};
const TARN_TASK_DESC kFireDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, TARN_TASK_PERSISTENT,
                                  kFireTask.id};
const TARN_TASK_DESC kOnceDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kFireTask.id};
const TARN_TASK_DESC kRunDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, kRunTask.id};
const TARN_TASK_DESC kReadDoneDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      kReadDoneTask.id};

struct Fires {
    std::mutex mutex;
    std::vector<std::uint64_t> at; // local times
};

// Runs a function on the thread of the class it is posted to.
struct Closure {
    std::function<void(TARN_ENV*)> run;
    std::atomic<bool> done{false};
};

struct Probe {
    TARN_ENV* master = nullptr;
    TARN_ENV* rt = nullptr;
    TARN_ENV* work = nullptr;
    std::atomic<int> marks{0};
    std::atomic<bool> read_done{false};
};

Probe* g_probe = nullptr;

TARN_RESULT cycle_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{argument});
}

TARN_RESULT mark_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_probe->marks.fetch_add(1);
    return TARN_S_OK;
}

TARN_RESULT fire_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* fires = reinterpret_cast<Fires*>(argument);
    std::uint64_t now = 0;
    service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    const std::lock_guard<std::mutex> lock(fires->mutex);
    fires->at.push_back(now);
    return TARN_S_OK;
}

TARN_RESULT run_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* closure = reinterpret_cast<Closure*>(argument);
    closure->run(env);
    closure->done.store(true);
    return TARN_S_OK;
}

TARN_RESULT read_done_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_probe->read_done.store(true);
    return TARN_S_OK;
}

TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        g_probe->rt = executor;
    } else if ((class_mask & TARN_EXECUTOR_WORK) != 0) {
        g_probe->work = executor;
    }
    for (TARN_SERVICE_ID id :
         {kCycleTask.id, kMarkTask.id, kFireTask.id, kRunTask.id, kReadDoneTask.id}) {
        env_declare_service(executor, id);
    }
    env_register_handler(executor, kCycleTask, cycle_task, nullptr, 127);
    env_register_handler(executor, kMarkTask, mark_task, nullptr, 127);
    env_register_handler(executor, kFireTask, fire_task, nullptr, 127);
    env_register_handler(executor, kRunTask, run_task, nullptr, 127);
    env_register_handler(executor, kReadDoneTask, read_done_task, nullptr, 127);
    return TARN_S_OK;
}

TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    return TARN_S_OK;
}

class MasterTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        ASSERT_NO_FATAL_FAILURE(whole_.start("Time", probe_on_env_created));
        handle_ = whole_.handle();
        ASSERT_NE(probe_.rt, nullptr);
        ASSERT_NE(probe_.work, nullptr);
        ASSERT_EQ(service_call(probe_.master, SVC_SYNCQUEUE_CREATE, 64u, &queue_), TARN_S_OK);
    }

    void TearDown() override
    {
        service_call(probe_.master, SVC_SYNCQUEUE_RELEASE, queue_);
        whole_.stop();
        g_probe = nullptr;
    }

    template <typename Done> static bool wait_for(Done done) { return WholeMaster::wait_for(done); }

    // Everything RT had queued, and what that posted in turn, has run.
    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            const int before = probe_.marks.load();
            ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kMarkDesc, 0, TARN_EXECUTOR_RT),
                      TARN_S_OK);
            ASSERT_TRUE(wait_for([&] { return probe_.marks.load() > before; }));
        }
    }

    void cycle(std::uint64_t elapsed)
    {
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kCycleDesc,
                               static_cast<std::uintptr_t>(elapsed), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        settle();
    }

    // Runs fn on the thread of the class.
    void on(TARN_EXECUTOR_MASK target, std::function<void(TARN_ENV*)> fn)
    {
        Closure closure;
        closure.run = std::move(fn);
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kRunDesc,
                               reinterpret_cast<std::uintptr_t>(&closure), target),
                  TARN_S_OK);
        ASSERT_TRUE(wait_for([&] { return closure.done.load(); }));
    }

    std::uint64_t local_time()
    {
        std::uint64_t now = 0;
        on(TARN_EXECUTOR_RT,
           [&](TARN_ENV* env) { service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now); });
        return now;
    }

    TARN_SYSTIME_STATE* state_in(TARN_ENV* env)
    {
        TARN_MODULE_CONTEXT context = nullptr;
        service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SYSTIME, &context);
        return static_cast<TARN_SYSTIME_STATE*>(context);
    }

    // Stops a timer from the master environment and gives it back to its pool.
    TARN_RESULT stop_from_master(TARN_SYSTIME_TIMER* timer)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT stop =
            service_call(probe_.master, SVC_SYSTIME_TIMER_STOP, timer, &queue_, &request);
        if (stop != TARN_S_PENDING) {
            return stop;
        }
        return WholeMaster::await(probe_.master, request);
    }

    Probe probe_;
    WholeMaster whole_;
    TARN_HANDLE handle_ = 0;
    TARN_SYNC_QUEUE* queue_ = nullptr;
};

struct TimerCase {
    const char* name;
    std::uint64_t delay;
    std::uint64_t period;
    std::vector<std::uint64_t> cycles; // elapsed time of each cycle
    std::vector<std::uint64_t> fires;  // local times of the fires, from the insertion
};

void PrintTo(const TimerCase& c, std::ostream* os)
{
    *os << c.name;
}

const TimerCase kTimerCases[] = {
    {"OnceAtTheFirstScan", 0, 0, {kMs, kMs, kMs}, {kMs}},
    {"DelayOfNeverNeverFires", TARN_TIME_NEVER, kMs, {kMs, kMs, kMs}, {}},
    {"PeriodicAfterItsDelay",
     2 * kMs,
     kMs,
     {kMs, kMs, kMs, kMs, kMs},
     {2 * kMs, 3 * kMs, 4 * kMs, 5 * kMs}},
    {"LateTimerDoesNotCatchUp",
     kMs,
     kMs,
     {kMs, 4 * kMs, kMs, kMs},
     {kMs, 5 * kMs, 6 * kMs, 7 * kMs}},
    {"OncePerCycleBelowTheCycleTime", 0, kMs / 4, {kMs, kMs, kMs}, {kMs, 2 * kMs, 3 * kMs}},
    {"LongerPeriodSkipsCycles",
     0,
     3 * kMs,
     {kMs, kMs, kMs, kMs, kMs, kMs, kMs},
     {kMs, 4 * kMs, 7 * kMs}},
};

class TimerTable : public MasterTime, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerTable, FiresAtTheScansThatFindItDue)
{
    const TimerCase& c = GetParam();
    Fires fires;
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_CREATE, &kFireDesc,
                           reinterpret_cast<std::uintptr_t>(&fires), &node, TARN_EXECUTOR_RT),
              TARN_S_OK);
    TARN_SYSTIME_TIMER* timer = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_SYSTIME_TIMER_START, node, c.delay, c.period, &timer),
              TARN_S_OK);
    settle();
    const std::uint64_t start = local_time(); // the insertion ran before
    for (std::uint64_t elapsed : c.cycles) {
        ASSERT_NO_FATAL_FAILURE(cycle(elapsed));
    }
    EXPECT_EQ(stop_from_master(timer), TARN_S_OK);
    settle();
    std::vector<std::uint64_t> offsets;
    {
        const std::lock_guard<std::mutex> lock(fires.mutex);
        for (std::uint64_t at : fires.at) {
            offsets.push_back(at - start);
        }
    }
    EXPECT_EQ(offsets, c.fires);
    EXPECT_EQ(service_call(probe_.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerTable, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase>& param) {
                             return std::string(param.param.name);
                         });

// Cycles in which no timer is due skip the scan: a timer started after such cycles, and a second
// one due before the first, still fire at the first cycle that finds them due.
TEST_F(MasterTime, TimersStartedBetweenIdleCyclesFireWhenDue)
{
    ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    Fires slow;
    Fires fast;
    TARN_TASK_NODE* nodes[2] = {};
    TARN_SYSTIME_TIMER* timers[2] = {};
    Fires* fires[2] = {&slow, &fast};
    const std::uint64_t delays[2] = {4 * kMs, kMs};
    std::uint64_t start = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(service_call(probe_.master, SVC_TASK_CREATE, &kFireDesc,
                               reinterpret_cast<std::uintptr_t>(fires[i]), &nodes[i],
                               TARN_EXECUTOR_RT),
                  TARN_S_OK);
        ASSERT_EQ(service_call(probe_.master, SVC_SYSTIME_TIMER_START, nodes[i], delays[i],
                               std::uint64_t{0}, &timers[i]),
                  TARN_S_OK);
        settle();
        if (i == 0) {
            start = local_time();
            ASSERT_NO_FATAL_FAILURE(cycle(kMs)); // the slow one is not due: no scan after it
        }
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stop_from_master(timers[i]), TARN_S_OK);
    }
    settle();
    const std::lock_guard<std::mutex> lock_slow(slow.mutex);
    const std::lock_guard<std::mutex> lock_fast(fast.mutex);
    ASSERT_EQ(slow.at.size(), 1u);
    ASSERT_EQ(fast.at.size(), 1u);
    EXPECT_EQ(slow.at[0] - start, 4 * kMs);
    EXPECT_EQ(fast.at[0] - start, 2 * kMs);
    for (TARN_TASK_NODE* node : nodes) {
        EXPECT_EQ(service_call(probe_.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
    }
}

TEST_F(MasterTime, StartNeedsAPersistentNode)
{
    Fires fires;
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_CREATE, &kOnceDesc,
                           reinterpret_cast<std::uintptr_t>(&fires), &node, TARN_EXECUTOR_RT),
              TARN_S_OK);
    TARN_SYSTIME_TIMER* timer = nullptr;
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_TIMER_START, node, 0, kMs, &timer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(service_call(probe_.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
}

TEST_F(MasterTime, StoppedTimersGoBackToTheirPools)
{
    Fires fires;
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_CREATE, &kFireDesc,
                           reinterpret_cast<std::uintptr_t>(&fires), &node, TARN_EXECUTOR_RT),
              TARN_S_OK);
    // On RT: out at once, the record back in RT's fixed pool.
    TARN_SYSTIME_STATE* rt = state_in(probe_.rt);
    ASSERT_NE(rt, nullptr);
    std::uint32_t free_before = 0;
    std::uint32_t free_running = 0;
    TARN_RESULT stopped = TARN_E_GENERAL;
    TARN_RESULT again = TARN_E_GENERAL;
    on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        free_before = rt->free_count;
        TARN_SYSTIME_TIMER* timer = nullptr;
        service_call(env, SVC_SYSTIME_TIMER_START, node, kMs, kMs, &timer);
        free_running = rt->free_count;
        stopped = service_call(env, SVC_SYSTIME_TIMER_STOP, timer,
                               static_cast<TARN_SYNC_QUEUE**>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        again = service_call(env, SVC_SYSTIME_TIMER_STOP, timer,
                             static_cast<TARN_SYNC_QUEUE**>(nullptr),
                             static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    });
    // The fixed pool, less what the master's own modules keep running (the task statistics).
    EXPECT_LE(free_before, TARN_SYSTIME_RT_TIMERS);
    EXPECT_GE(free_before, TARN_SYSTIME_RT_TIMERS - 4);
    EXPECT_EQ(free_running, free_before - 1);
    EXPECT_EQ(stopped, TARN_S_OK);
    EXPECT_EQ(again, TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(rt->free_count, free_before);

    // From the master environment: 7, the request completes with 0 and the record is back in the
    // master environment's pool.
    TARN_SYSTIME_STATE* master = state_in(probe_.master);
    ASSERT_NE(master, nullptr);
    TARN_SYSTIME_TIMER* timer = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_SYSTIME_TIMER_START, node, kMs, kMs, &timer),
              TARN_S_OK);
    const std::uint32_t master_free = master->free_count;
    EXPECT_EQ(stop_from_master(timer), TARN_S_OK);
    EXPECT_EQ(master->free_count, master_free + 1);
    // The timer is gone from RT: cycles do not fire it.
    ASSERT_NO_FATAL_FAILURE(cycle(5 * kMs));
    EXPECT_TRUE(fires.at.empty());
    EXPECT_EQ(service_call(probe_.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
}

// A timer that waits for a deadline (started with a delay of never) fires once its owner sets
// one, from a WORK environment as the mailbox's poll timer does, then with the new period; a
// deadline of never parks it again, and the latest of two quick changes holds.
TEST_F(MasterTime, ATimerReArmedFromWorkFiresFromTheLocalTimeOfTheChange)
{
    Fires fires;
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_TASK_CREATE, &kFireDesc,
                           reinterpret_cast<std::uintptr_t>(&fires), &node, TARN_EXECUTOR_RT),
              TARN_S_OK);
    TARN_SYSTIME_TIMER* timer = nullptr;
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_SYSTIME_TIMER_START, node, TARN_TIME_NEVER, 0, &timer),
                  TARN_S_OK);
    });
    settle();
    ASSERT_NO_FATAL_FAILURE(cycle(3 * kMs));
    EXPECT_TRUE(fires.at.empty()) << "no deadline yet";
    const std::uint64_t armed = local_time();
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, timer, 5 * kMs, 0), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, timer, 2 * kMs, kMs),
                  TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE,
                               static_cast<TARN_SYSTIME_TIMER*>(nullptr), kMs, 0),
                  TARN_E_INVALID_ARGUMENTS);
    });
    settle();
    for (int i = 0; i < 4; ++i) {
        ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    }
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, timer, TARN_TIME_NEVER, 0),
                  TARN_S_OK);
    });
    settle();
    ASSERT_NO_FATAL_FAILURE(cycle(5 * kMs));
    std::vector<std::uint64_t> offsets;
    {
        const std::lock_guard<std::mutex> lock(fires.mutex);
        for (std::uint64_t at : fires.at) {
            offsets.push_back(at - armed);
        }
    }
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2 * kMs, 3 * kMs, 4 * kMs}));
    // Stopped where it was started: the request is the WORK thread's, fired there once RT has
    // taken the timer out.
    TARN_RESULT stopped = TARN_E_GENERAL;
    TARN_ASYNC_REQUEST* request = nullptr;
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        TARN_SYNC_QUEUE* none = nullptr;
        stopped = service_call(env, SVC_SYSTIME_TIMER_STOP, timer, &none, &request);
    });
    ASSERT_EQ(stopped, TARN_S_PENDING);
    settle();
    TARN_RESULT removed = TARN_E_GENERAL;
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        asyncreq_get_result(request, &removed);
        asyncreq_fire_completion(env, request);
    });
    EXPECT_EQ(removed, TARN_S_OK);
    EXPECT_EQ(service_call(probe_.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
}

TEST_F(MasterTime, DeadlinesExpireInLocalTime)
{
    TARN_DEADLINE deadline{};
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_SET_DEADLINE,
                           static_cast<TARN_DEADLINE*>(nullptr), kMs, 1u, 2u),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(service_call(probe_.master, SVC_SYSTIME_SET_DEADLINE, &deadline, 3 * kMs, 7u, 9u),
              TARN_S_OK);
    settle();
    const std::uint64_t now = local_time();
    EXPECT_EQ(deadline.expiry, now + 3 * kMs);
    EXPECT_EQ(deadline.timeout, 3 * kMs);
    EXPECT_EQ(deadline.word_a, 7u);
    EXPECT_EQ(deadline.word_b, 9u);
    TARN_DEADLINE forever{};
    on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        service_call(env, SVC_SYSTIME_SET_DEADLINE, &forever, TARN_TIME_NEVER, 0u, 0u);
    });
    EXPECT_EQ(forever.expiry, TARN_TIME_NEVER);
}

TEST_F(MasterTime, LocalTimeReadFromWorkCompletes)
{
    ASSERT_NO_FATAL_FAILURE(cycle(2 * kMs));
    TARN_LOCAL_TIME_READ read{};
    read.done = &kReadDoneDesc;
    TARN_RESULT answer = TARN_E_GENERAL;
    TARN_RESULT without_done = TARN_E_GENERAL;
    on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        TARN_LOCAL_TIME_READ bare{};
        without_done = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &bare);
        answer = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &read);
    });
    EXPECT_EQ(without_done, TARN_E_INVALID_POINTER);
    EXPECT_EQ(answer, TARN_S_PENDING);
    ASSERT_TRUE(wait_for([&] { return probe_.read_done.load(); }));
    EXPECT_EQ(read.time, local_time());
    EXPECT_EQ(read.reply_class, TARN_EXECUTOR_WORK);
}

TEST_F(MasterTime, MasterTimeIsTheRtLocalTime)
{
    std::uint64_t time = 0;
    std::uint16_t size = 4;
    EXPECT_EQ(TarnGetMasterTime(handle_, &time, &size), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(TarnGetMasterTime(handle_, nullptr, &size), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetMasterTime(handle_ + 1, &time, &size), TARN_E_BAD_OBJECT);
    ASSERT_NO_FATAL_FAILURE(cycle(3 * kMs));
    size = 16;
    ASSERT_EQ(TarnGetMasterTime(handle_, &time, &size), TARN_S_OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(time, local_time());
    // Both times are published in the process image, as RT holds them.
    ImageWord local;
    ImageWord monotonic;
    ASSERT_EQ(local.open(probe_.master, "Master.InfoData.LocalTime"), TARN_S_OK);
    ASSERT_EQ(monotonic.open(probe_.master, "Master.Runtime.LocalTimeMonotonic"), TARN_S_OK);
    EXPECT_EQ(local.info.data_type, 34u);
    EXPECT_EQ(monotonic.info.data_type, 35u);
    EXPECT_EQ(local.info.bit_size, 64u);
    EXPECT_EQ(local.read64(probe_.master), time);
    EXPECT_EQ(monotonic.read64(probe_.master), time); // no transmit stamps pace this master
    ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    EXPECT_EQ(local.read64(probe_.master), time + kMs);
    // The start set it from the wall clock: within a day of it.
    const std::uint64_t wall = TarnGetSystemTimeNs();
    EXPECT_LT(time > wall ? time - wall : wall - time, 86400ull * 1000000000ull);
}

// The handler of the system time in a chain of the master environment, called alone with the
// master's queue: the other modules' hooks of a cyclic start or stop stay out of the test.
template <std::uint32_t Id>
TARN_RESULT call_systime_hook(TARN_ENV* master, void* context,
                              Service<Id, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>,
                              TARN_SYNC_QUEUE* queue)
{
    using Handler = typename Service<Id, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>::Handler;
    const TARN_SERVICE_SLOT& slot = master->slots[env_slot_number(Id)];
    for (const TARN_SERVICE_SLOT* at = slot.handler != nullptr ? &slot : nullptr; at != nullptr;
         at = at->next) {
        if (at->context == context) {
            TARN_ASYNC_REQUEST* request = nullptr;
            return reinterpret_cast<Handler>(at->handler)(master, at->context, queue, &request);
        }
    }
    return TARN_E_NOT_IMPLEMENTED;
}

TARN_RESULT two_ms_cycle(TARN_ENV*, void*, std::uint64_t* time)
{
    *time = 2 * kMs;
    return TARN_S_OK;
}

// While timed send paces the master (status bit 0x40000000) the monotonic time moves on by the
// scheduler's cycle time with every transmit stamp, not with the cycles, and stands still while a
// detach is under way (0x20). Cyclic start and stop set both times to the wall clock.
TEST_F(MasterTime, TheMonotonicTimeFollowsTheStampsAndCyclicStartAndStopSetTheWallClock)
{
    ImageWord local;
    ImageWord monotonic;
    ASSERT_EQ(local.open(probe_.master, "Master.InfoData.LocalTime"), TARN_S_OK);
    ASSERT_EQ(monotonic.open(probe_.master, "Master.Runtime.LocalTimeMonotonic"), TARN_S_OK);
    const auto set_rt_status = [&](std::uint32_t bits, std::uint32_t mask) {
        on(TARN_EXECUTOR_RT, [&](TARN_ENV* rt) {
            TARN_ASYNC_REQUEST* request = nullptr;
            service_call(rt, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        });
    };
    const auto stamps = [&](int count) {
        on(TARN_EXECUTOR_RT, [&](TARN_ENV* rt) {
            for (int i = 0; i < count; ++i) {
                service_broadcast(rt, SVC_ROUTER_TX_STAMP);
            }
        });
    };
    set_rt_status(0x40000000u, 0x40000000u);
    on(TARN_EXECUTOR_RT, [](TARN_ENV* rt) {
        service_broadcast(rt, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{250000});
    });
    ASSERT_NO_FATAL_FAILURE(cycle(kMs));
    const std::uint64_t before_local = local.read64(probe_.master);
    const std::uint64_t before = monotonic.read64(probe_.master);
    stamps(4);
    ASSERT_NO_FATAL_FAILURE(cycle(3 * kMs));
    EXPECT_EQ(monotonic.read64(probe_.master), before + kMs);
    EXPECT_EQ(local.read64(probe_.master), before_local + 3 * kMs);
    // A detach under way: the stamps move nothing.
    const auto set_master_status = [&](std::uint32_t bits, std::uint32_t mask) {
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(probe_.master, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK, queue_,
                               &request),
                  TARN_S_PENDING);
        ASSERT_EQ(WholeMaster::await(probe_.master, request), TARN_S_OK);
    };
    ASSERT_NO_FATAL_FAILURE(set_master_status(0x20u, 0x20u));
    stamps(4);
    settle();
    EXPECT_EQ(monotonic.read64(probe_.master), before + kMs);
    ASSERT_NO_FATAL_FAILURE(set_master_status(0, 0x20u));
    set_rt_status(0, 0x40000000u);

    // Ten seconds of cycles take the local time away from the wall clock; a cyclic start and
    // a cyclic stop each bring both times back to it.
    ASSERT_EQ(
        env_register_handler(probe_.master, SVC_MASTER_GET_CYCLE_TIME, two_ms_cycle, nullptr, 250),
        TARN_S_OK);
    void* own = state_in(probe_.master);
    for (const bool start : {true, false}) {
        ASSERT_NO_FATAL_FAILURE(cycle(10000 * kMs));
        const std::uint64_t wall = TarnGetSystemTimeNs();
        ASSERT_GT(local_time(), wall + 5000 * kMs);
        EXPECT_EQ(start ? call_systime_hook(probe_.master, own, SVC_MASTER_EVT_CYCLIC_START, queue_)
                        : call_systime_hook(probe_.master, own, SVC_MASTER_EVT_CYCLIC_STOP, queue_),
                  TARN_S_OK);
        settle();
        const std::uint64_t reset = local_time();
        EXPECT_GE(reset, wall);
        EXPECT_LT(reset, TarnGetSystemTimeNs() + kMs);
        EXPECT_EQ(monotonic.read64(probe_.master), reset);
        EXPECT_EQ(state_in(probe_.rt)->cycle_time, start ? 2 * kMs : 0u);
    }
    env_unregister_handler(probe_.master, SVC_MASTER_GET_CYCLE_TIME, two_ms_cycle, nullptr);
}

// Once the distributed clocks publish their system time in the image, the master time is that
// variable's value, read from the inputs, not the RT local time.
TEST_F(MasterTime, MasterTimeIsTheImagesSystemTimeOnceItIsPublished)
{
    std::uint32_t block = 0;
    ASSERT_EQ(service_call(probe_.master, SVC_PI_BLOCK_ALLOC,
                           TARN_PI_AREA_INPUTS | TARN_PI_BLOCK_STATIC, 0u, 9u, &block, queue_,
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    // At a bit offset that is no byte boundary: the value is taken from its own bits.
    const std::uint32_t bit_offset = block * 8 + 3;
    ASSERT_EQ(service_call(probe_.master, SVC_PIVARS_ADD_B, "Master.DC.SystemTime",
                           TARN_PI_VARIABLE_INPUT, TARN_DATA_TYPE{27}, 64u, bit_offset),
              TARN_S_OK);
    constexpr std::uint64_t kSystemTime = 0x0123456789ABCDEFull;
    std::uint8_t bytes[9] = {};
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<std::uint8_t>(kSystemTime >> (8 * i));
        bytes[i] = static_cast<std::uint8_t>(bytes[i] | (byte << 3));
        bytes[i + 1] = static_cast<std::uint8_t>(byte >> 5);
    }
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_PI_REQUEST_WRITE_CREATE_EX, TARN_PI_AREA_INPUTS, 9u,
                           block, static_cast<const void*>(bytes),
                           static_cast<const void*>(nullptr),
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot),
              TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(cycle(3 * kMs));
    std::uint64_t time = 0;
    std::uint16_t size = 8;
    ASSERT_EQ(TarnGetMasterTime(handle_, &time, &size), TARN_S_OK);
    EXPECT_EQ(time, kSystemTime);
    EXPECT_NE(local_time(), kSystemTime);
}

TEST_F(MasterTime, OsTimersTickAtTheirRoundedPeriods)
{
    TARN_BLOCKING_QUEUE* queue = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(256, 0, &queue), TARN_S_OK);
    TARN_SYSTIME_OS_TIMER* timer = nullptr;
    int payload = 0;
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_OS_TIMER_CREATE, queue, &payload,
                           std::uint64_t{5000}, &timer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_OS_TIMER_CREATE, queue, &payload,
                           std::uint64_t{101 * kMs}, &timer),
              TARN_E_INVALID_ARGUMENTS);
    // 9.5 ms rounds to 10 ms: over a second some 100 ticks; generous bounds for a busy machine.
    ASSERT_EQ(service_call(probe_.master, SVC_SYSTIME_OS_TIMER_CREATE, queue, &payload,
                           std::uint64_t{9500000}, &timer),
              TARN_S_OK);
    const auto begin = std::chrono::steady_clock::now();
    int ticks = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(500)) {
        TARN_MESSAGE* message = nullptr;
        if (TarnBlockingQueueWait(queue, &message, 50) == TARN_S_OK) {
            EXPECT_EQ(TarnMessageQueueLFGetPayload(message), &payload);
            TarnMessageQueueLFFreeMessage(nullptr, message);
            ++ticks;
        }
    }
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - begin)
                                .count();
    EXPECT_GE(ticks, 10);
    EXPECT_LE(ticks, elapsed_ms / 10 + 2); // never faster than the rounded period
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_OS_TIMER_DELETE, timer), TARN_S_OK);
    EXPECT_EQ(service_call(probe_.master, SVC_SYSTIME_OS_TIMER_DELETE, timer),
              TARN_E_INVALID_ARGUMENTS);

    // The library's timer thread serves at most 62.
    std::vector<TARN_SYSTIME_OS_TIMER*> timers;
    TARN_RESULT result = TARN_S_OK;
    while (timers.size() < 70) {
        TARN_SYSTIME_OS_TIMER* made = nullptr;
        result = service_call(probe_.master, SVC_SYSTIME_OS_TIMER_CREATE, queue, &payload,
                              std::uint64_t{100 * kMs}, &made);
        if (TARN_FAILED(result)) {
            break;
        }
        timers.push_back(made);
    }
    EXPECT_EQ(result, TARN_E_NO_MEMORY);
    EXPECT_EQ(timers.size(), 62u);
    // What is left is deleted with the master.
    TARN_MESSAGE* message = nullptr;
    while (TarnBlockingQueueWait(queue, &message, 0) == TARN_S_OK) {
        TarnMessageQueueLFFreeMessage(nullptr, message);
    }
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
    while (TarnBlockingQueueWait(queue, &message, 0) == TARN_S_OK) {
        TarnMessageQueueLFFreeMessage(nullptr, message);
    }
    ASSERT_EQ(whole_.create_again(), TARN_S_OK);
    handle_ = whole_.handle();
    ASSERT_EQ(service_call(probe_.master, SVC_SYNCQUEUE_CREATE, 64u, &queue_), TARN_S_OK);
    EXPECT_EQ(TarnBlockingQueueDestroy(queue), TARN_S_OK);
}

} // namespace
