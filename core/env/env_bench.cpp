// Cost of one service call in each calling form, against a plain indirect call.
#include "core/env/env.h"

#include <benchmark/benchmark.h>

namespace {

inline constexpr Service<0x6A0001, int> SVC_BENCH{};

TARN_RESULT count_handler(TARN_ENV*, void* context, int argument)
{
    *static_cast<int*>(context) += argument;
    return TARN_S_OK;
}

// Environments for one benchmark: a root, a child of it, and `handlers` handlers on SVC_BENCH in
// the root.
class Fixture {
public:
    explicit Fixture(int handlers)
    {
        // The static makes the first Fixture set up the pool for the whole process; later ones
        // reuse it.
        static const bool pool_ready = memory_pool_init(0x2000000) == TARN_S_OK;
        benchmark::DoNotOptimize(pool_ready);
        env_create(nullptr, &root_);
        env_create(root_, &child_);
        env_declare_service(root_, SVC_BENCH.id);
        for (int i = 0; i < handlers; ++i) {
            // Each handler gets a counter of its own as context, since a repeat of function,
            // context and priority is refused. `handlers` must stay within the 8 elements of
            // counters_.
            env_register_handler(root_, SVC_BENCH, &count_handler, &counters_[i], 127);
        }
    }
    ~Fixture()
    {
        env_destroy(child_);
        env_destroy(root_);
    }
    // A copy would destroy the same two environments a second time, and the registered contexts
    // point into this object's counters_.
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
    TARN_ENV* root() const { return root_; }
    TARN_ENV* child() const { return child_; }

private:
    TARN_ENV* root_ = nullptr;
    TARN_ENV* child_ = nullptr;
    int counters_[8] = {};
};

void BM_IndirectCall(benchmark::State& state)
{
    int counter = 0;
    // The volatile pointer is loaded again for every call, which keeps the compiler from inlining
    // count_handler into the loop.
    TARN_RESULT (*volatile handler)(TARN_ENV*, void*, int) = &count_handler;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler(nullptr, &counter, 1));
    }
}
BENCHMARK(BM_IndirectCall);

void BM_ServiceCall(benchmark::State& state)
{
    Fixture fixture(1);
    TARN_ENV* env = fixture.root();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service_call(env, SVC_BENCH, 1));
    }
}
BENCHMARK(BM_ServiceCall);

void BM_Broadcast(benchmark::State& state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    TARN_ENV* env = fixture.root();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service_broadcast(env, SVC_BENCH, 1));
    }
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(4);

void BM_UpwardFromChild(benchmark::State& state)
{
    Fixture fixture(1);
    // SVC_BENCH is declared in the root alone, so each call from the child has to climb one level.
    TARN_ENV* env = fixture.child();
    for (auto _ : state) {
        benchmark::DoNotOptimize(service_call_upward(env, SVC_BENCH, 1));
    }
}
BENCHMARK(BM_UpwardFromChild);

void BM_OrChain(benchmark::State& state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    TARN_ENV* env = fixture.root();
    for (auto _ : state) {
        // count_handler returns TARN_S_OK, so no error ends the chain early and all four handlers
        // run.
        benchmark::DoNotOptimize(service_call_or_chain(env, SVC_BENCH, 1));
    }
}
BENCHMARK(BM_OrChain)->Arg(4);

} // namespace
