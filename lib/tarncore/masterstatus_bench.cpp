// Figures of the master's status word and its timers, on a master of the whole library: a status
// change from the master environment until every executor environment has raised its change
// event, against one plain service call in the master environment; and the period of an
// operating-system timer of 1 ms, with the median and the 99th percentile of each tick's error,
// over 8 s of ticks.
#include "core/handles/library.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus.h"
#include "master/systime/systime.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Counts events summed over the executor environments and is not reset, so a measurement compares
// it with a value read beforehand.
std::atomic<std::uint64_t> g_events{0};
TARN_ENV* g_master = nullptr;
std::uint32_t g_executors = 0;

TARN_RESULT count_change(TARN_ENV*, void*, std::uint32_t, std::uint32_t)
{
    // Relaxed order is enough: only the count is read from this, and no other data is handed over
    // with it.
    g_events.fetch_add(1, std::memory_order_relaxed);
    return TARN_S_OK;
}

// Called for each executor environment created. It adds one to the number of events a change must
// produce and hooks that environment's change event, so the two stay in step.
TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t, std::uint32_t)
{
    ++g_executors;
    return env_register_handler(executor, SVC_MASTERSTATUS_EVT_CHANGED, count_change, nullptr, 127);
}

// Stores the master environment while TarnCreateMasterEx runs, and hooks it here so that executor
// environments created afterwards are counted.
TARN_RESULT on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master = master;
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, 50);
}

// One library with one master for the whole run.
class Library {
public:
    Library()
    {
        // The process id keeps the files of runs going on at once apart.
        ini_ = "/tmp/tarn_status_bench_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location=" << server_.endpoint()
                            << "\n";
        // The order matters: the hook must be on the library root before the master is created,
        // because creation sets g_master, which the queue call then uses. The first failure skips
        // the rest and leaves ok_ false.
        ok_ = TarnVoveInit(ini_.c_str()) == TARN_S_OK &&
              env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, on_env_created,
                                   nullptr, 100) == TARN_S_OK &&
              TarnCreateMasterEx("Bench", &handle_) == TARN_S_OK &&
              service_call(g_master, SVC_SYNCQUEUE_CREATE, 64u, &queue_) == TARN_S_OK;
    }
    ~Library()
    {
        // Teardown runs backwards: the queue needs the master environment, and the master needs
        // the library. The resource manager is a member, so it goes only after this body.
        if (queue_ != nullptr) {
            service_call(g_master, SVC_SYNCQUEUE_RELEASE, queue_);
        }
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
        }
        TarnVoveDestroy();
        std::remove(ini_.c_str());
    }
    bool ok() const { return ok_; }
    TARN_SYNC_QUEUE* queue() const { return queue_; }

private:
    tarn::resmgr::Server server_;
    std::string ini_;
    TARN_HANDLE handle_ = 0;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    bool ok_ = false;
};

Library& library()
{
    // Built on the first call, which each benchmark makes ahead of its timed loop, so starting the
    // master is not measured.
    static Library instance;
    return instance;
}

void BM_PlainServiceCall(benchmark::State& state)
{
    if (!library().ok()) {
        state.SkipWithError("no master");
        return;
    }
    std::uint32_t status = 0;
    for (auto _ : state) {
        service_call(g_master, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PlainServiceCall)->MinTime(0.3);

// A change made, its request completed on the caller's queue, and every executor environment's
// event seen.
void BM_StatusChangeBroadcast(benchmark::State& state)
{
    if (!library().ok()) {
        state.SkipWithError("no master");
        return;
    }
    // The word as the last run left it: every change must change it.
    static std::uint32_t bit = 0;
    for (auto _ : state) {
        // Read before the change is made, since events may arrive while the request is still being
        // waited for. With 3 executors and a count of 12, the loop ends at 15.
        const std::uint64_t expected = g_events.load() + g_executors;
        // Flips a single bit, and the mask below covers just that bit, so the rest of the word
        // stays as it is.
        bit ^= 0x1000000;
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT set = service_call(g_master, SVC_MASTERSTATUS_SET, bit, 0x1000000u,
                                             TARN_S_OK, library().queue(), &request);
        if (set != TARN_S_PENDING) {
            state.SkipWithError("the change was refused");
            return;
        }
        service_call(g_master, SVC_ASYNCREQ_WAIT, request, 10000u);
        asyncreq_fire_completion(g_master, request);
        // Spins instead of sleeping, so no wake-up delay is added to the measured time.
        while (g_events.load(std::memory_order_relaxed) < expected) {
        }
    }
    state.counters["environments"] = g_executors;
}
// Real time, because part of the work runs on other threads while this one waits.
BENCHMARK(BM_StatusChangeBroadcast)->MinTime(0.3)->UseRealTime();

// The operating-system timer of 1 ms: the error of each tick's interval.
void BM_OsTimerPeriod1ms(benchmark::State& state)
{
    if (!library().ok()) {
        state.SkipWithError("no master");
        return;
    }
    for (auto _ : state) {
        TARN_BLOCKING_QUEUE* queue = nullptr;
        TarnBlockingQueueCreate(16384, 0, &queue);
        TARN_SYSTIME_OS_TIMER* timer = nullptr;
        int payload = 0;
        if (TARN_FAILED(service_call(g_master, SVC_SYSTIME_OS_TIMER_CREATE, queue,
                                     static_cast<void*>(&payload), std::uint64_t{1000000},
                                     &timer))) {
            state.SkipWithError("no timer");
            return;
        }
        std::vector<double> errors_us;
        // Room for 8 s of 1 ms ticks, so that the vector need not grow while ticks are being
        // timed.
        errors_us.reserve(8000);
        auto last = std::chrono::steady_clock::now();
        bool first = true;
        const auto end = last + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < end) {
            TARN_MESSAGE* message = nullptr;
            // The limited wait lets the loop check its end time even if no tick comes.
            if (TarnBlockingQueueWait(queue, &message, 100) != TARN_S_OK) {
                continue;
            }
            // Taken before the message is freed, so that freeing does not count towards the
            // interval.
            const auto now = std::chrono::steady_clock::now();
            TarnMessageQueueLFFreeMessage(nullptr, message);
            // The first tick has no tick before it, only the loop's start, so it gives no
            // interval.
            if (!first) {
                const double interval_us =
                    std::chrono::duration<double, std::micro>(now - last).count();
                // Early and late count alike: intervals of 1020 and 980 us both give 20. One late
                // tick can therefore show up twice.
                errors_us.push_back(std::abs(interval_us - 1000.0));
            }
            first = false;
            last = now;
        }
        // The timer goes first, then the messages still queued are freed, and only then the queue
        // is destroyed.
        service_call(g_master, SVC_SYSTIME_OS_TIMER_DELETE, timer);
        TARN_MESSAGE* message = nullptr;
        while (TarnBlockingQueueWait(queue, &message, 0) == TARN_S_OK) {
            TarnMessageQueueLFFreeMessage(nullptr, message);
        }
        TarnBlockingQueueDestroy(queue);
        std::sort(errors_us.begin(), errors_us.end());
        if (!errors_us.empty()) {
            // One more than the intervals, as the first tick gave none: 7999 errors mean 8000
            // ticks, with the median at index 3999 and the 99th percentile at 7919.
            state.counters["ticks"] = static_cast<double>(errors_us.size() + 1);
            state.counters["median_error_us"] = errors_us[errors_us.size() / 2];
            state.counters["p99_error_us"] = errors_us[errors_us.size() * 99 / 100];
        }
    }
}
// One iteration, as the body itself already runs for 8 s.
BENCHMARK(BM_OsTimerPeriod1ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
