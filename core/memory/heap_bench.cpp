// Buddy allocation against the run-time library's malloc: the pool's global functions (which take
// the pool's lock), an environment heap (no lock), and glibc.
#include "core/memory/heap.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

namespace {

enum Allocator { kPool = 0, kEnvHeap = 1, kMalloc = 2 };

class Target {
public:
    explicit Target(Allocator allocator) : allocator_(allocator)
    {
        static const bool pool_ready = memory_pool_init(0x4000000) == TARN_S_OK;
        benchmark::DoNotOptimize(pool_ready);
        if (allocator_ == kEnvHeap) {
            memory_heap_create(1048576, &heap_);
        }
    }
    ~Target() { memory_heap_destroy(heap_); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    void* alloc(std::size_t size)
    {
        switch (allocator_) {
        case kPool:
            return memory_alloc(size);
        case kEnvHeap:
            return memory_heap_alloc_grow(heap_, size);
        default:
            return std::malloc(size);
        }
    }
    void free(void* p)
    {
        switch (allocator_) {
        case kPool:
            memory_free(p);
            break;
        case kEnvHeap:
            memory_heap_free(heap_, p);
            break;
        default:
            std::free(p);
        }
    }

private:
    Allocator allocator_;
    TARN_HEAP* heap_ = nullptr;
};

void BM_AllocFree(benchmark::State& state)
{
    Target target(static_cast<Allocator>(state.range(0)));
    const auto size = static_cast<std::size_t>(state.range(1));
    // One block stays live so that an environment heap keeps its chunk between iterations.
    void* keep = target.alloc(16);
    for (auto _ : state) {
        void* p = target.alloc(size);
        benchmark::DoNotOptimize(std::as_const(p));
        target.free(p);
    }
    target.free(keep);
}
BENCHMARK(BM_AllocFree)
    ->ArgNames({"allocator", "size"})
    ->ArgsProduct({{kPool, kEnvHeap, kMalloc}, {16, 256, 4096, 65536}});

// DoNotOptimize takes only const lvalues here: with GCC its "+m,r" form for modifiable lvalues
// has been seen to lose the stored pointer.

// A window of 256 live blocks of mixed sizes: each step frees the oldest and allocates anew.
void BM_Mixed(benchmark::State& state)
{
    Target target(static_cast<Allocator>(state.range(0)));
    std::minstd_rand random(7);
    std::vector<std::size_t> sizes(4096);
    for (std::size_t& size : sizes) {
        const auto kind = random() % 100;
        size = kind < 70   ? 1 + random() % 256
               : kind < 95 ? 257 + random() % 8192
                           : 8192 + random() % 65536;
    }
    std::vector<void*> live(256, nullptr);
    std::size_t step = 0;
    for (auto _ : state) {
        void*& slot = live[step % live.size()];
        target.free(slot);
        slot = target.alloc(sizes[step % sizes.size()]);
        benchmark::DoNotOptimize(std::as_const(slot));
        ++step;
    }
    for (void* p : live) {
        target.free(p);
    }
}
BENCHMARK(BM_Mixed)->ArgName("allocator")->Arg(kPool)->Arg(kEnvHeap)->Arg(kMalloc);

} // namespace
