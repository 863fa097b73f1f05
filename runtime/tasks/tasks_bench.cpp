// Task engine figures: post-to-run latency across threads (median and 99th percentile), tasks
// per second on one executor, one blocking round trip through a sync queue, and the task queue's
// own node allocation: one node and a burst of nodes taken and given back by one or several
// threads, and a queue created and destroyed.
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <thread>
#include <vector>

namespace {

inline constexpr TaskService<0x7E0040> SVC_BENCH_STAMP{};
inline constexpr TaskService<0x7E0041> SVC_BENCH_CHAIN{};
inline constexpr TaskService<0x7E0042> SVC_BENCH_COMPLETE{};
inline constexpr TaskService<0x7E0043> SVC_BENCH_FORWARD{};

struct Shared {
    std::atomic<std::uint64_t> ran_at{0};
    std::atomic<bool> done{false};
    std::uint64_t chain_left = 0;
};

const TARN_TASK_DESC kStamp = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_BENCH_STAMP.id};
const TARN_TASK_DESC kChain = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_BENCH_CHAIN.id};
const TARN_TASK_DESC kComplete = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_BENCH_COMPLETE.id};
const TARN_TASK_DESC kForward = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                 SVC_BENCH_FORWARD.id};

TARN_RESULT stamp_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    auto* shared = static_cast<Shared*>(context);
    shared->ran_at.store(TarnTimerGetRawTicks(), std::memory_order_relaxed);
    shared->done.store(true, std::memory_order_release);
    return TARN_S_OK;
}

// On RT: stamps the time and posts the stamping task to WORK (executor to executor).
TARN_RESULT forward_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* posted_at = reinterpret_cast<std::atomic<std::uint64_t>*>(argument);
    posted_at->store(TarnTimerGetRawTicks(), std::memory_order_relaxed);
    return service_call(env, SVC_TASK_POST, &kStamp, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
}

TARN_RESULT chain_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    auto* shared = static_cast<Shared*>(context);
    if (--shared->chain_left == 0) {
        shared->done.store(true, std::memory_order_release);
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASK_POST_LOCAL, &kChain, std::uintptr_t{0});
}

TARN_RESULT complete_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), 0x55);
}

struct Engine {
    Engine()
    {
        engine.start();
        engine.create_master();
        engine.implement_everywhere(SVC_BENCH_STAMP, stamp_task, &shared);
        engine.implement_everywhere(SVC_BENCH_CHAIN, chain_task, &shared);
        engine.implement_everywhere(SVC_BENCH_COMPLETE, complete_task, nullptr);
        engine.implement_everywhere(SVC_BENCH_FORWARD, forward_task, &shared);
    }
    void wait_done()
    {
        while (!shared.done.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        shared.done.store(false, std::memory_order_relaxed);
    }
    TaskEngine engine;
    Shared shared;
};

void report_percentiles(benchmark::State& state, std::vector<std::uint64_t>& ns)
{
    if (ns.empty()) {
        return;
    }
    std::sort(ns.begin(), ns.end());
    state.counters["median_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
}

// An application thread posts to the RT executor, which sleeps in its queue's wait.
void BM_PostToRunLatencyApplicationToRt(benchmark::State& state)
{
    Engine bench;
    std::vector<std::uint64_t> ns;
    ns.reserve(1 << 20);
    for (auto _ : state) {
        const std::uint64_t posted = TarnTimerGetRawTicks();
        service_call(bench.engine.master, SVC_TASK_POST, &kStamp, std::uintptr_t{0},
                     TARN_EXECUTOR_RT);
        bench.wait_done();
        ns.push_back(TarnTimerTicksToNs(bench.shared.ran_at.load() - posted));
    }
    report_percentiles(state, ns);
}
BENCHMARK(BM_PostToRunLatencyApplicationToRt)->UseRealTime();

// The RT executor posts to the WORK executor.
void BM_PostToRunLatencyRtToWork(benchmark::State& state)
{
    Engine bench;
    std::vector<std::uint64_t> ns;
    ns.reserve(1 << 20);
    std::atomic<std::uint64_t> posted{0};
    for (auto _ : state) {
        service_call(bench.engine.master, SVC_TASK_POST, &kForward,
                     reinterpret_cast<std::uintptr_t>(&posted), TARN_EXECUTOR_RT);
        bench.wait_done();
        ns.push_back(TarnTimerTicksToNs(bench.shared.ran_at.load() - posted.load()));
    }
    report_percentiles(state, ns);
}
BENCHMARK(BM_PostToRunLatencyRtToWork)->UseRealTime();

// Tasks per second on one executor: a task that posts its successor to its own thread.
void BM_TasksPerSecondOneExecutor(benchmark::State& state)
{
    Engine bench;
    constexpr std::uint64_t kChainLength = 100000;
    for (auto _ : state) {
        bench.shared.chain_left = kChainLength;
        service_call(bench.engine.master, SVC_TASK_POST, &kChain, std::uintptr_t{0},
                     TARN_EXECUTOR_WORK);
        bench.wait_done();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChainLength));
}
BENCHMARK(BM_TasksPerSecondOneExecutor)->UseRealTime()->Unit(benchmark::kMillisecond);

// One blocking call: request on a sync queue, completed by the RT executor, waited for by the
// application thread, released (its queue returns to the master's cache).
void BM_BlockingRoundTrip(benchmark::State& state)
{
    Engine bench;
    TARN_ENV* master = bench.engine.master;
    for (auto _ : state) {
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_ASYNC_REQUEST* request = nullptr;
        service_call(master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request);
        TARN_ASYNC_REQUEST* handle = nullptr;
        asyncreq_set_completion(request, nullptr, 0, &handle);
        service_call(master, SVC_TASK_POST, &kComplete, reinterpret_cast<std::uintptr_t>(request),
                     TARN_EXECUTOR_RT);
        benchmark::DoNotOptimize(service_call(master, SVC_ASYNCREQ_WAIT, handle, 0xFFFFFFFFu));
        service_call(master, SVC_ASYNCREQ_RELEASE, request);
    }
}
BENCHMARK(BM_BlockingRoundTrip)->UseRealTime();

constexpr std::uint32_t kBenchQueueCapacity = 4096;

// One queue shared by the benchmark's threads; thread 0 creates it before the timed loop and
// destroys it after, the loop's start and end hold every thread.
struct SharedQueue {
    Engine bench;
    TARN_TASK_QUEUE* queue = nullptr;
};
SharedQueue* g_shared_queue = nullptr;

void shared_queue_set_up(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_shared_queue = new SharedQueue;
        service_call(g_shared_queue->bench.engine.master, SVC_TASKQUEUE_CREATE, kBenchQueueCapacity,
                     0x10001u, &g_shared_queue->queue);
    }
}

void shared_queue_tear_down(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        service_call(g_shared_queue->bench.engine.master, SVC_TASKQUEUE_DESTROY,
                     g_shared_queue->queue);
        delete g_shared_queue;
        g_shared_queue = nullptr;
    }
}

// One node taken from the free list and given back by threads that do not own the queue.
void BM_TaskQueueAllocFreeRemote(benchmark::State& state)
{
    shared_queue_set_up(state);
    for (auto _ : state) {
        TARN_ENV* master = g_shared_queue->bench.engine.master;
        TARN_TASK_QUEUE* queue = g_shared_queue->queue;
        TARN_TASK_NODE* node = nullptr;
        service_call(master, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kStamp, std::uintptr_t{0}, &node);
        benchmark::DoNotOptimize(node);
        if (node != nullptr) {
            service_call(master, SVC_TASKQUEUE_FREE_REMOTE, queue, node);
        }
    }
    state.SetItemsProcessed(state.iterations());
    shared_queue_tear_down(state);
}
BENCHMARK(BM_TaskQueueAllocFreeRemote)->ThreadRange(1, 4)->UseRealTime();

// A burst of a quarter of the queue's nodes taken, then given back, by each thread.
void BM_TaskQueueAllocFreeBurst(benchmark::State& state)
{
    constexpr std::uint32_t kBurst = kBenchQueueCapacity / 4;
    shared_queue_set_up(state);
    std::vector<TARN_TASK_NODE*> nodes(kBurst, nullptr);
    for (auto _ : state) {
        TARN_ENV* master = g_shared_queue->bench.engine.master;
        TARN_TASK_QUEUE* queue = g_shared_queue->queue;
        for (TARN_TASK_NODE*& node : nodes) {
            node = nullptr;
            service_call(master, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kStamp, std::uintptr_t{0},
                         &node);
        }
        for (TARN_TASK_NODE* node : nodes) {
            if (node != nullptr) {
                service_call(master, SVC_TASKQUEUE_FREE_REMOTE, queue, node);
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
    shared_queue_tear_down(state);
}
BENCHMARK(BM_TaskQueueAllocFreeBurst)->ThreadRange(1, 4)->UseRealTime();

// A queue of an executor's size created and destroyed again.
void BM_TaskQueueCreateDestroy(benchmark::State& state)
{
    Engine bench;
    for (auto _ : state) {
        TARN_TASK_QUEUE* queue = nullptr;
        service_call(bench.engine.master, SVC_TASKQUEUE_CREATE, kBenchQueueCapacity, 0x10001u,
                     &queue);
        benchmark::DoNotOptimize(queue);
        service_call(bench.engine.master, SVC_TASKQUEUE_DESTROY, queue);
    }
}
BENCHMARK(BM_TaskQueueCreateDestroy)->UseRealTime();

} // namespace
