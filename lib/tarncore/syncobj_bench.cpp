// The wake-up latency of a cycle sync object on a master of the whole library: from the cycle
// event raised on the RT executor (whose finished update raises the "done" event, here a handler
// standing in for the process-image update) until TarnSyncWait has returned in the waiting
// thread; against a bare condition variable notified by one thread and waited on by another.
// Each reports the median and the 99th percentile over its wake-ups.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Both sides of the post use this id: observe_executor implements it on the RT executor, and the
// task descriptor in BM_CycleToSyncWait names it.
inline constexpr TaskService<0x7B0002> kRaiseCycle{};

TARN_ENV* g_master = nullptr;
// Steady-clock ticks of the latest raise, written on the RT executor and read by the waiter
// thread, hence atomic.
std::atomic<Clock::rep> g_raised{0};

TARN_RESULT update_done(TARN_ENV* env, void*, std::uint64_t)
{
    return service_call(env, SVC_EVENTHANDLER_RAISE, 0x48160003u, 1u, 0u, 0u);
}

TARN_RESULT raise_cycle(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // Stamped before the broadcast, so the latency includes running the cycle event's handlers,
    // update_done among them.
    g_raised.store(Clock::now().time_since_epoch().count());
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000});
}

TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                             std::uint32_t)
{
    // The classes are a bit mask; an executor without the RT bit gets neither the task service nor
    // the handler.
    if ((classes & TARN_EXECUTOR_RT) == 0) {
        return TARN_S_OK;
    }
    TARN_RESULT result = env_implement(executor, kRaiseCycle, raise_cycle, nullptr);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(executor, SVC_MASTER_EVT_CYCLE, update_done, nullptr, 127);
    }
    return result;
}

TARN_RESULT on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master = master;
    // Priority 50 runs this behind the registrar's own installation at 62, which declares the
    // cycle event that observe_executor registers for.
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, 50);
}

class Library {
public:
    Library()
    {
        ini_ = "/tmp/tarn_syncobj_bench_" + std::to_string(::getpid()) + ".ini";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before TarnVoveInit reads it.
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location=" << server_.endpoint()
                            << "\n";
        // The chain stops at the first failure and leaves the later handles 0, which the
        // destructor tests. The creation handler must be registered before TarnCreateMasterEx, or
        // g_master would stay null and no executor would serve kRaiseCycle.
        ok_ = TarnVoveInit(ini_.c_str()) == TARN_S_OK &&
              env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, on_env_created,
                                   nullptr, 100) == TARN_S_OK &&
              TarnCreateMasterEx("SyncBench", &handle_) == TARN_S_OK &&
              TarnSyncCreate(handle_, 0, &sync_) == TARN_S_OK;
    }
    ~Library()
    {
        if (sync_ != 0) {
            TarnSyncDestroy(handle_, sync_);
        }
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
        }
        TarnVoveDestroy();
        std::remove(ini_.c_str());
    }
    bool ok() const { return ok_; }
    TARN_HANDLE sync() const { return sync_; }

private:
    // Members are destroyed after the destructor's body, so the server outlives the master and the
    // library shutdown.
    tarn::resmgr::Server server_;
    std::string ini_;
    TARN_HANDLE handle_ = 0;
    TARN_HANDLE sync_ = 0;
    bool ok_ = false;
};

void report(benchmark::State& state, std::vector<double>& latencies_us)
{
    if (latencies_us.empty()) {
        state.SkipWithError("no wake-ups");
        return;
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["wakeups"] = static_cast<double>(latencies_us.size());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    // Multiplying before dividing keeps the integer index exact: 2000 samples give 1980, and the
    // index stays below the size for every non-empty vector.
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}

double us_since(Clock::rep start)
{
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() -
                                                     Clock::duration(start))
        .count();
}

void BM_CycleToSyncWait(benchmark::State& state)
{
    Library library;
    if (!library.ok()) {
        state.SkipWithError("the library did not start");
        return;
    }
    static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_RT, 0x2000, 0, kRaiseCycle.id};
    std::vector<double> latencies_us;
    for (auto _ : state) {
        TARN_RESULT waited = TARN_S_OK;
        std::atomic<bool> ready{false};
        double latency = 0;
        std::thread waiter([&] {
            ready.store(true);
            // The limit is in nanoseconds, so a lost wake-up ends as an error after 5 s instead of
            // hanging the benchmark.
            waited = TarnSyncWait(library.sync(), 5000000000ull);
            latency = us_since(g_raised.load());
        });
        while (!ready.load()) {
            std::this_thread::yield();
        }
        // Let the waiter reach its sleep before the cycle comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        service_call(g_master, SVC_TASK_POST, &kTask, std::uintptr_t{0}, TARN_EXECUTOR_RT);
        // The join makes the plain variables waited and latency readable here, and must come
        // before the iteration's locals, captured by reference, go out of scope.
        waiter.join();
        // After a failed wait g_raised may still hold an earlier iteration's stamp, so the latency
        // is dropped.
        if (waited != TARN_S_OK) {
            state.SkipWithError("a wait failed");
            return;
        }
        latencies_us.push_back(latency);
    }
    report(state, latencies_us);
}
// The time per iteration also covers thread creation and the 1 ms sleep; only the counters give
// the wake-up latency.
BENCHMARK(BM_CycleToSyncWait)->Iterations(2000)->UseRealTime();

void BM_ConditionVariableWakeUp(benchmark::State& state)
{
    std::vector<double> latencies_us;
    std::mutex mutex;
    std::condition_variable condition;
    for (auto _ : state) {
        bool signalled = false;
        std::atomic<bool> ready{false};
        Clock::rep notified = 0;
        double latency = 0;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // Set with the mutex held: the notifier cannot lock it until the wait has released it,
            // so the signal never precedes the wait.
            ready.store(true);
            condition.wait(lock, [&] { return signalled; });
            // The wait has taken the mutex again by now, so that cost is counted and notified is
            // read under the lock.
            latency = us_since(notified);
        });
        while (!ready.load()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            const std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
            notified = Clock::now().time_since_epoch().count();
        }
        // Notified after the unlock, so the woken thread need not block on a mutex this thread
        // still holds.
        condition.notify_one();
        waiter.join();
        latencies_us.push_back(latency);
    }
    report(state, latencies_us);
}
BENCHMARK(BM_ConditionVariableWakeUp)->Iterations(2000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
