// Under AddressSanitizer the heaps poison every byte that no caller owns (heap.h). These tests
// check the shadow the heaps leave behind, byte by byte, and misuse pool and environment-heap
// blocks on purpose to see ASan report it. Other builds skip them, saying why.
#include "core/memory/heap.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>

#if TARN_MEMORY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr std::size_t kPoolSize = 0x2000000;
constexpr std::size_t kChunkSize = 1048576;

#if TARN_MEMORY_ASAN
#define SKIP_WITHOUT_ASAN()
#else
#define SKIP_WITHOUT_ASAN()                                                                        \
    GTEST_SKIP() << "the heaps poison their memory only when built with AddressSanitizer, "        \
                    "and this build is not"
#endif

bool poisoned(const void* address)
{
#if TARN_MEMORY_ASAN
    return __asan_address_is_poisoned(address) != 0;
#else
    static_cast<void>(address);
    return false;
#endif
}

// How many bytes from p + begin on are poisoned as expected, up to p + end.
std::size_t first_mismatch(const unsigned char* p, std::ptrdiff_t begin, std::ptrdiff_t end,
                           bool expected)
{
    for (std::ptrdiff_t i = begin; i < end; ++i) {
        if (poisoned(p + i) != expected) {
            return static_cast<std::size_t>(i - begin);
        }
    }
    return static_cast<std::size_t>(end - begin);
}

// Payload bytes of the block a request of size takes.
std::size_t capacity_for(std::size_t size)
{
    return memory_order_capacity(memory_size_to_order(size + TARN_HEAP_HEADER_SIZE));
}

unsigned char read_byte(const unsigned char* p)
{
    return *static_cast<const volatile unsigned char*>(p);
}

void write_byte(unsigned char* p, unsigned char value)
{
    *static_cast<volatile unsigned char*>(p) = value;
}

enum class Target { Pool, EnvHeapOnPool, EnvHeapOnMalloc };

const char* target_text(Target target)
{
    switch (target) {
    case Target::Pool:
        return "Pool";
    case Target::EnvHeapOnPool:
        return "EnvHeapOnPool";
    default:
        return "EnvHeapOnMalloc";
    }
}

// The test's name and its printed parameter both name the heap.
void PrintTo(Target target, std::ostream* out)
{
    *out << target_text(target);
}

std::string target_name(const ::testing::TestParamInfo<Target>& param)
{
    return target_text(param.param);
}

// Every header byte in front of p and every slack byte from size up to the block's end is
// poisoned, every byte below size is not.
void expect_exposed(const unsigned char* p, std::size_t size)
{
    const auto header = static_cast<std::ptrdiff_t>(TARN_HEAP_HEADER_SIZE);
    const auto requested = static_cast<std::ptrdiff_t>(size);
    const auto capacity = static_cast<std::ptrdiff_t>(capacity_for(size));
    EXPECT_EQ(first_mismatch(p, -header, 0, true), TARN_HEAP_HEADER_SIZE) << "header " << size;
    EXPECT_EQ(first_mismatch(p, 0, requested, false), size) << "payload " << size;
    EXPECT_EQ(first_mismatch(p, requested, capacity, true), capacity_for(size) - size)
        << "slack " << size;
}

// The whole block of a request of size, header included, is poisoned.
void expect_hidden(const unsigned char* p, std::size_t size)
{
    const auto header = static_cast<std::ptrdiff_t>(TARN_HEAP_HEADER_SIZE);
    const std::size_t capacity = capacity_for(size);
    EXPECT_EQ(first_mismatch(p, -header, static_cast<std::ptrdiff_t>(capacity), true),
              TARN_HEAP_HEADER_SIZE + capacity)
        << size;
}

// What becomes of a block's memory after the misuse's last legitimate step.
enum class Fate {
    StaysWithTheHeap,
    ChunkGoesBack, // the block filled its own chunk, which the heap gives back on its free
    HeapDestroyed, // the heap goes away with the block still in use
};

// The global functions on a pool, or an environment heap on a pool or on malloc.
class HeapPoisonFixture : public ::testing::TestWithParam<Target> {
public:
    void SetUp() override
    {
        SKIP_WITHOUT_ASAN();
        ASSERT_EQ(memory_pool_init(GetParam() == Target::EnvHeapOnMalloc ? 0 : kPoolSize),
                  TARN_S_OK);
        if (GetParam() != Target::Pool) {
            ASSERT_EQ(memory_heap_create(kChunkSize, &heap_), TARN_S_OK);
        }
    }
    void TearDown() override
    {
        memory_heap_destroy(heap_);
        memory_pool_release();
    }

    unsigned char* alloc(std::size_t size)
    {
        void* p = heap_ != nullptr ? memory_heap_alloc_grow(heap_, size) : memory_alloc(size);
        return static_cast<unsigned char*>(p);
    }
    void free(void* p) { heap_ != nullptr ? memory_heap_free(heap_, p) : memory_free(p); }
    unsigned char* realloc(void* p, std::size_t size)
    {
        void* q =
            heap_ != nullptr ? memory_heap_realloc_grow(heap_, p, size) : memory_realloc(p, size);
        return static_cast<unsigned char*>(q);
    }
    // The environment heap, or the pool itself.
    void destroy()
    {
        memory_heap_destroy(heap_);
        heap_ = nullptr;
        if (GetParam() == Target::Pool) {
            memory_pool_release();
        }
    }

    // Memory that stays in a heap or goes back to a pool is poisoned by the heaps; memory handed
    // back to malloc is malloc's, whose own check then reports the access.
    const char* report_after(Fate fate) const
    {
        const bool to_malloc =
            (fate == Fate::ChunkGoesBack && GetParam() == Target::EnvHeapOnMalloc) ||
            (fate == Fate::HeapDestroyed && GetParam() != Target::EnvHeapOnPool);
        return to_malloc ? "AddressSanitizer: heap-use-after-free"
                         : "AddressSanitizer: use-after-poison";
    }

private:
    TARN_HEAP* heap_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The shadow, byte by byte

using HeapPoisonShadow = HeapPoisonFixture;

TEST_P(HeapPoisonShadow, BlockIsAddressableForExactlyTheRequestedSize)
{
    // Around the 8-byte granules of the shadow, around the capacities of orders 0 to 2 (32, 96,
    // 224) and one block of several chunks.
    const std::size_t sizes[] = {1,  7,  8,  9,  13, 15,  16,  17,
                                 31, 32, 33, 95, 96, 100, 224, 3 * kChunkSize / 2};
    unsigned char* keeper = alloc(1); // keeps the chunk of the small blocks in the heap
    for (std::size_t size : sizes) {
        unsigned char* p = alloc(size);
        ASSERT_NE(p, nullptr) << size;
        expect_exposed(p, size);
        std::memset(p, 0xA5, size); // the requested bytes are the caller's
        free(p);
        if (size < kChunkSize || GetParam() != Target::EnvHeapOnMalloc) {
            expect_hidden(p, size);
        }
    }
    free(keeper);
}

TEST_P(HeapPoisonShadow, ReallocationMovesTheAddressableBytesWithTheSize)
{
    std::size_t size = 200;
    unsigned char* p = alloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x3C, size);
    struct Step {
        std::size_t size;
        bool in_place; // the same order as the block before
    };
    // 200, 100 and 224 take a 256-byte block, 20 and 32 a 64-byte one.
    const Step steps[] = {{100, true}, {224, true}, {5000, false}, {20, false}, {32, true}};
    for (const Step& step : steps) {
        unsigned char* q = realloc(p, step.size);
        ASSERT_NE(q, nullptr) << step.size;
        ASSERT_EQ(q == p, step.in_place) << step.size;
        const std::size_t kept = std::min(size, step.size);
        for (std::size_t i = 0; i < kept; ++i) {
            ASSERT_EQ(q[i], 0x3C) << step.size << " at " << i;
        }
        expect_exposed(q, step.size);
        if (!step.in_place) {
            // The new block was taken while the old one was still held: it never lies on it.
            expect_hidden(p, size);
        }
        std::memset(q, 0x3C, step.size);
        size = step.size;
        p = q;
    }
    free(p);
}

INSTANTIATE_TEST_SUITE_P(Targets, HeapPoisonShadow,
                         ::testing::Values(Target::Pool, Target::EnvHeapOnPool,
                                           Target::EnvHeapOnMalloc),
                         target_name);

TEST(HeapPoisonPool, DestroyedEnvironmentHeapLeavesItsChunksPoisonedInThePool)
{
    SKIP_WITHOUT_ASAN();
    ASSERT_EQ(memory_pool_init(kPoolSize), TARN_S_OK);
    TARN_HEAP* heap = nullptr;
    ASSERT_EQ(memory_heap_create(kChunkSize, &heap), TARN_S_OK);
    auto* small = static_cast<unsigned char*>(memory_heap_alloc_grow(heap, 40));
    auto* big = static_cast<unsigned char*>(memory_heap_alloc_grow(heap, 3 * kChunkSize / 2));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    memory_heap_destroy(heap);
    expect_hidden(small, 40);
    expect_hidden(big, 3 * kChunkSize / 2);
    memory_pool_release();
}

// ---------------------------------------------------------------------------------------------
// Misuse on purpose: the child of each death test must end in ASan's report.

using HeapPoisonDeathTest = HeapPoisonFixture;

struct Misuse {
    const char* what;
    Fate fate;
    void (*run)(HeapPoisonFixture& heap);
};

void expect_reports(HeapPoisonFixture& heap, const Misuse* cases, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_DEATH(cases[i].run(heap), heap.report_after(cases[i].fate)) << cases[i].what;
    }
}

TEST_P(HeapPoisonDeathTest, OverrunsAndUnderrunsAreReported)
{
    const Misuse cases[] = {
        {"read one byte past a 13-byte request", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.alloc(13);
             read_byte(p + 12);
             read_byte(p + 13);
         }},
        {"memset one byte longer than a 40-byte request", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) { std::memset(heap.alloc(40), 0, 41); }},
        {"write into the next block's header behind an exactly filled block",
         Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.alloc(memory_order_capacity(0));
             write_byte(p + memory_order_capacity(0) - 1, 1);
             write_byte(p + memory_order_capacity(0), 1);
         }},
        {"write into the block's own header", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) { write_byte(heap.alloc(64) - 1, 1); }},
        {"write past a block shrunk in place", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.realloc(heap.alloc(200), 100);
             write_byte(p + 99, 1);
             write_byte(p + 100, 1);
         }},
    };
    expect_reports(*this, cases, std::size(cases));
}

TEST_P(HeapPoisonDeathTest, UseAfterFreeIsReported)
{
    const Misuse cases[] = {
        {"read a freed block", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) {
             heap.alloc(1); // keeps the chunk in the heap
             unsigned char* p = heap.alloc(100);
             heap.free(p);
             read_byte(p);
         }},
        {"read through the pointer a reallocation moved away from", Fate::StaysWithTheHeap,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.alloc(20);
             unsigned char* q = heap.realloc(p, 5000);
             write_byte(q, 1);
             read_byte(p);
         }},
        {"write the middle of a freed block of its own chunk", Fate::ChunkGoesBack,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.alloc(3 * kChunkSize / 2);
             heap.free(p);
             write_byte(p + kChunkSize, 1);
         }},
        {"read a block that was in use when its heap went", Fate::HeapDestroyed,
         [](HeapPoisonFixture& heap) {
             unsigned char* p = heap.alloc(100);
             heap.destroy();
             read_byte(p);
         }},
    };
    expect_reports(*this, cases, std::size(cases));
}

INSTANTIATE_TEST_SUITE_P(Targets, HeapPoisonDeathTest,
                         ::testing::Values(Target::Pool, Target::EnvHeapOnPool,
                                           Target::EnvHeapOnMalloc),
                         target_name);

} // namespace
