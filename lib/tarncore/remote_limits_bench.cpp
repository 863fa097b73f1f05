// The dearest requests that a remote client may send within the limits, each the round trip of
// a loopback client to the IO-device server of a master of the whole library: what one of them
// holds the SYS thread and (inside it) the master lock for at most. A plain request is the floor.
//
//   build/release/benchmarks/remote_limits_bench
#include "lib/tarncore/configurator_remote_test_support.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;

RemoteMaster& remote()
{
    static RemoteMaster* made = [] {
        auto* m = new RemoteMaster("/tmp/tarn_remote_limits_bench_" + std::to_string(::getpid()));
        if (!m->start()) {
            std::abort();
        }
        return m;
    }();
    return *made;
}

std::uint32_t must(std::optional<std::uint32_t> id)
{
    if (!id.has_value()) {
        std::abort();
    }
    return *id;
}

void BM_PlainRequest(benchmark::State& state)
{
    RemoteMaster& r = remote();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.call(SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {}));
    }
}
BENCHMARK(BM_PlainRequest)->Unit(benchmark::kMicrosecond);

// A queue of the largest capacity made and destroyed: two requests.
void BM_LargestQueueMadeAndDestroyed(benchmark::State& state)
{
    RemoteMaster& r = remote();
    for (auto _ : state) {
        const std::uint32_t queue =
            must(r.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY));
        benchmark::DoNotOptimize(r.call(SVC_SYNCQUEUE_REMOTE_DESTROY.id, {queue}));
    }
}
BENCHMARK(BM_LargestQueueMadeAndDestroyed)->Unit(benchmark::kMicrosecond);

// An event client of the largest capacity attached (its delivery nodes made under the master
// lock), detached and destroyed: its attach request alone.
void BM_LargestEventClientAttached(benchmark::State& state)
{
    RemoteMaster& r = remote();
    const std::uint32_t queue =
        must(r.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY));
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint32_t client = must(r.create(SVC_EVENTHANDLER_REMOTE_CREATE.id, queue));
        r.call(SVC_EVENTHANDLER_REMOTE_SET_CAPACITY.id,
               {client, TARN_EVENTHANDLER_REMOTE_MAX_CAPACITY});
        state.ResumeTiming();
        const auto attached = r.call(SVC_EVENTHANDLER_REMOTE_ATTACH.id, {client});
        state.PauseTiming();
        if (!attached.has_value() || attached->result != TARN_S_PENDING) {
            state.SkipWithError("the attach was refused");
            break;
        }
        r.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue, 100});
        r.call(SVC_EVENTHANDLER_REMOTE_DETACH.id, {client});
        r.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue, 100});
        r.call(SVC_EVENTHANDLER_REMOTE_DESTROY.id, {client});
        state.ResumeTiming();
    }
    r.call(SVC_SYNCQUEUE_REMOTE_DESTROY.id, {queue});
}
BENCHMARK(BM_LargestEventClientAttached)->Unit(benchmark::kMicrosecond);

// A plain request behind the most waits that may be pending: each poll runs every waiting queue
// once under the master lock before the request is served.
void BM_RequestBehindTheMostWaits(benchmark::State& state)
{
    RemoteMaster& r = remote();
    // Once for every run of the benchmark: waits without a limit stay until the master goes.
    static const bool waiting = [&r] {
        std::vector<std::uint32_t> queues;
        for (std::uint32_t i = 0; i < TARN_SYNCQUEUE_REMOTE_MAX_QUEUES; ++i) {
            queues.push_back(must(r.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 4)));
        }
        for (std::uint32_t i = 0; i < TARN_SYNCQUEUE_REMOTE_MAX_WAITS; ++i) {
            r.send_only(wire::request(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queues[i % queues.size()]}));
        }
        return true;
    }();
    benchmark::DoNotOptimize(waiting);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.call(SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {}));
    }
}
BENCHMARK(BM_RequestBehindTheMostWaits)->Unit(benchmark::kMicrosecond);

} // namespace
