/*
 * Checks the pool, the heaps that take chunks from it, and the fallback to the run-time allocator,
 * by comparing statistics and free-block counts with figures worked out here. The pool is
 * process-wide state, so a test sets it up first, gives every block and heap back, and releases it
 * last. Fixed cases cover rounding, reallocation, exhaustion, heap ids and the message queues. The
 * model test then runs one random sequence against three kinds of heap, keeping its own record of
 * spans, bytes, peak and operations, and compares that record with the heap's statistics as it
 * goes.
 */
#include "core/memory/heap.h"
#include "core/os/queue.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kPoolSize = 0x2000000;
constexpr std::uint32_t kPoolOrder = 19; // 32 MiB = 64 << 19

// Works out the expected block size independently of the heap: the payload plus a 32-byte header,
// rounded up to 64 times a power of two. A payload of 32 needs 64 bytes and gets 64; a payload of
// 33 needs 65 and gets 128.
std::uint64_t block_bytes(std::size_t payload)
{
    std::uint64_t size = 64;
    while (size < payload + 32) {
        size <<= 1;
    }
    return size;
}

TARN_MEMORY_STATS pool_stats()
{
    TARN_MEMORY_STATS stats{};
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    return stats;
}

// True when the heap holds exactly `count` free blocks of `order` and no other free block.
bool only_free_blocks(const TARN_HEAP* heap, std::uint32_t order, std::uint32_t count)
{
    for (std::uint32_t k = 0; k < TARN_HEAP_ORDER_COUNT; ++k) {
        // A count of 0 makes the order irrelevant, so only_free_blocks(heap, 0, 0) asks whether
        // the heap has no free block at all.
        if (memory_heap_count_free(heap, k) != (k == order ? count : 0)) {
            return false;
        }
    }
    return true;
}

// One free block of the top order is possible only when nothing is allocated and all split halves
// have merged, so this finds both leaks and missed merges.
bool pool_is_whole()
{
    return only_free_blocks(memory_pool_get_heap(), kPoolOrder, 1);
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(memory_pool_init(kPoolSize), TARN_S_OK); }
    // The check has to come before the release, while the pool heap can still be inspected. Every
    // test on this fixture must therefore free its blocks and destroy its heaps.
    void TearDown() override
    {
        EXPECT_TRUE(pool_is_whole());
        memory_pool_release();
    }
};

TEST(MemoryOrder, SizeToOrder)
{
    struct Case {
        std::uint64_t size;
        std::uint32_t order;
    };
    // Sizes here already include the header. Order k stands for 64 << k bytes, so 64 is order 0
    // and 65 moves up to order 1. The last two cases need 64-bit arithmetic: 2^37 is 64 << 31, and
    // one byte more gives order 32.
    const Case cases[] = {{1, 0},
                          {64, 0},
                          {65, 1},
                          {128, 1},
                          {129, 2},
                          {0x100000, 14},
                          {std::uint64_t{1} << 31, 25},
                          {(std::uint64_t{1} << 37) + 1, 32}};
    for (const Case& c : cases) {
        EXPECT_EQ(memory_size_to_order(c.size), c.order) << c.size;
    }
    // Capacity is what remains for the payload after the 32-byte header: 64 - 32 = 32 for order 0.
    EXPECT_EQ(memory_order_capacity(0), 32u);
    EXPECT_EQ(memory_order_capacity(14), 1048576u - 32u);
}

TEST_F(PoolTest, RequestTakesBlockOfHeaderPlusPayload)
{
    // The pairs lie on either side of a block boundary: 32 fits a 64-byte block and 33 needs 128,
    // 96 fits 128 and 97 needs 256, 1048544 fits 1 MiB exactly and 1048545 needs 2 MiB.
    const std::size_t sizes[] = {1, 16, 32, 33, 96, 97, 1048544, 1048545};
    for (std::size_t size : sizes) {
        const TARN_MEMORY_STATS before = pool_stats();
        void* p = memory_alloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
        const TARN_MEMORY_STATS after = pool_stats();
        EXPECT_EQ(after.bytes_in_use - before.bytes_in_use, block_bytes(size)) << size;
        EXPECT_EQ(after.operation_count - before.operation_count, 1u);
        memory_free(p);
    }
    EXPECT_EQ(pool_stats().bytes_in_use, 0u);
    EXPECT_EQ(memory_alloc(0), nullptr);
}

TEST_F(PoolTest, FreeRestoresPoolAndSecondFreeIsIgnored)
{
    void* p = memory_alloc(1);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(pool_is_whole());
    memory_free(p);
    EXPECT_TRUE(pool_is_whole());
    const TARN_MEMORY_STATS stats = pool_stats();
    EXPECT_EQ(stats.bytes_in_use, 0u);
    // The peak stays after the free: one byte plus the header took a 64-byte block. The two
    // operations are the allocation and the free.
    EXPECT_EQ(stats.peak_bytes_in_use, 64u);
    EXPECT_EQ(stats.operation_count, 2u);
    // Neither a repeated free nor a null one may count as an operation or disturb the free blocks.
    memory_free(p);
    memory_free(nullptr);
    EXPECT_EQ(pool_stats().operation_count, 2u);
    EXPECT_TRUE(pool_is_whole());
}

TEST_F(PoolTest, ReallocRules)
{
    auto* p = static_cast<unsigned char*>(memory_realloc(nullptr, 20)); // null: allocates
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 20);
    TARN_MEMORY_STATS before = pool_stats();
    // 20 + 32 and 32 + 32 both round up to 64 bytes, so the block already has room and nothing
    // moves.
    EXPECT_EQ(memory_realloc(p, 32), p); // same order: same block, statistics unchanged
    TARN_MEMORY_STATS after = pool_stats();
    EXPECT_EQ(after.operation_count, before.operation_count);
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);

    auto* q = static_cast<unsigned char*>(memory_realloc(p, 500)); // other order: moves
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    after = pool_stats();
    // A move counts as two operations, taking the new block and freeing the old. Only the new one
    // remains in use: 500 + 32 rounds up to 1024.
    EXPECT_EQ(after.operation_count, before.operation_count + 2);
    EXPECT_EQ(after.bytes_in_use, 1024u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(q[i], 0x5A);
    }
    EXPECT_EQ(memory_realloc(q, 0), nullptr); // size 0 frees
    EXPECT_EQ(pool_stats().bytes_in_use, 0u);
}

TEST_F(PoolTest, ExhaustedPoolFailsWithoutChange)
{
    // With its header this request is exactly the pool size, so it takes the single order 19 block
    // and leaves nothing free.
    void* whole = memory_alloc(kPoolSize - 32);
    ASSERT_NE(whole, nullptr);
    const TARN_MEMORY_STATS before = pool_stats();
    EXPECT_EQ(memory_alloc(1), nullptr);
    // A failed reallocation leaves the old block with the caller, which is why whole is still
    // freed below. Failed calls do not raise the operation count.
    EXPECT_EQ(memory_realloc(whole, kPoolSize), nullptr);
    EXPECT_EQ(pool_stats().operation_count, before.operation_count);
    memory_free(whole);
}

TEST_F(PoolTest, LargeRequestTakesExactChunkAndGivesItBackAtOnce)
{
    TARN_HEAP* heap = nullptr;
    ASSERT_EQ(memory_heap_create(1048576, &heap), TARN_S_OK);
    EXPECT_EQ(heap->chunk_order, 14u);
    const std::uint64_t base = pool_stats().bytes_in_use; // the heap record
    // 1572864 + 32 bytes rounds up to 2 MiB, more than the heap's regular 1 MiB chunk, so the heap
    // asks the pool for one chunk of order 15.
    void* big = memory_heap_alloc_grow(heap, 1536 * 1024);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool_stats().bytes_in_use - base, 2u * 1048576); // order 15, not twice order 14
    EXPECT_EQ(memory_heap_alloc(heap, 1), nullptr);            // no growth without _grow
    void* small = memory_heap_alloc_grow(heap, 1);             // takes a regular 1 MiB chunk
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(pool_stats().bytes_in_use - base, 3u * 1048576);
    memory_heap_free(heap, big);
    EXPECT_EQ(pool_stats().bytes_in_use - base, 1048576u);
    memory_heap_free(heap, small);
    EXPECT_EQ(pool_stats().bytes_in_use, base);
    EXPECT_TRUE(only_free_blocks(heap, 0, 0));
    TARN_MEMORY_STATS stats{};
    ASSERT_EQ(memory_heap_get_stats(heap, &stats), TARN_S_OK);
    EXPECT_EQ(stats.bytes_in_use, 0u);
    // The heap's own statistics count blocks handed out, not chunks borrowed: 2 MiB for big plus
    // 64 bytes for small, both held at once. The refused request is missing from the four
    // operations.
    EXPECT_EQ(stats.peak_bytes_in_use, 2u * 1048576 + 64);
    EXPECT_EQ(stats.operation_count, 4u);
    memory_heap_destroy(heap);
}

// A heap destroyed while its blocks are still handed out gives the pool back every chunk it
// took: the first, the ones it grew by, and the one a block larger than a chunk needed.
TEST_F(PoolTest, DestroyGivesBackBlocksStillInUse)
{
    const std::uint64_t before = pool_stats().bytes_in_use;
    TARN_HEAP* heap = nullptr;
    ASSERT_EQ(memory_heap_create(1048576, &heap), TARN_S_OK);
    for (int i = 0; i < 100; ++i) {
        // Payloads run from 1 to 98704 bytes and come to almost 5 MB together, so the heap has to
        // grow by several 1 MiB chunks.
        ASSERT_NE(memory_heap_alloc_grow(heap, static_cast<std::size_t>(i) * 997 + 1), nullptr);
    }
    ASSERT_NE(memory_heap_alloc_grow(heap, 3000000), nullptr);
    // This is a lower bound: at least one regular chunk, plus the 4 MiB block that 3000000 bytes
    // round up to.
    EXPECT_GE(pool_stats().bytes_in_use, before + 1048576 + block_bytes(3000000))
        << "the heap's chunks and its large block come from the pool";
    EXPECT_FALSE(pool_is_whole());
    EXPECT_EQ(memory_heap_destroy(heap), TARN_S_OK);
    EXPECT_EQ(pool_stats().bytes_in_use, before);
    EXPECT_TRUE(pool_is_whole());
}

TEST_F(PoolTest, HeapIdsCountUpAndSkipThePoolId)
{
    TARN_HEAP* a = nullptr;
    TARN_HEAP* b = nullptr;
    ASSERT_EQ(memory_heap_create(1048576, &a), TARN_S_OK);
    ASSERT_EQ(memory_heap_create(1048576, &b), TARN_S_OK);
    // Holds only while no other heap is created between the two calls.
    EXPECT_EQ(b->heap_id, a->heap_id + 1);
    EXPECT_NE(a->heap_id, TARN_HEAP_POOL_ID);
    EXPECT_EQ(memory_pool_get_heap()->heap_id, TARN_HEAP_POOL_ID);
    memory_heap_destroy(a);
    memory_heap_destroy(b);
    EXPECT_EQ(memory_heap_next_id(TARN_HEAP_POOL_ID), 0xA6680001u);
    // Plain counting would give 0xA6680000 here; that value is passed over. Beyond the largest
    // 32-bit id the count wraps to 0.
    EXPECT_EQ(memory_heap_next_id(0xA667FFFFu), 0xA6680001u);
    EXPECT_EQ(memory_heap_next_id(0xFFFFFFFFu), 0u);
}

TEST(MemoryPool, AreaIsSizeRoundedUpToPowerOfTwo)
{
    // One byte over 32 MiB doubles the area to 64 MiB, which is 64 << 20 and so a single block of
    // order 20.
    ASSERT_EQ(memory_pool_init(0x2000001), TARN_S_OK);
    EXPECT_TRUE(only_free_blocks(memory_pool_get_heap(), 20, 1)); // 64 MiB
    // 40 MiB would not fit a 32 MiB area, so success shows that the rounded-up part can really be
    // used.
    void* p = memory_alloc(40 * 1024 * 1024);
    EXPECT_NE(p, nullptr);
    memory_free(p);
    memory_pool_release();
    EXPECT_EQ(memory_pool_get_heap(), nullptr);
}

// The message queues' records and node blocks are pool memory: the pool's statistics count them,
// and the pool neither goes nor comes while they exist.
TEST(MemoryPool, MessageQueuesLiveInThePool)
{
    ASSERT_EQ(memory_pool_init(kPoolSize), TARN_S_OK);
    const std::uint64_t before = pool_stats().bytes_in_use;
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(100, 0, &queue), TARN_S_OK);
    TARN_BLOCKING_QUEUE* blocking = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(10, 0, &blocking), TARN_S_OK);
    // Messages make their nodes: at least the first block of nodes (1024 nodes, more than 16 bytes
    // each), besides the records.
    for (int i = 0; i < 50; ++i) {
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
        ASSERT_NE(node, nullptr);
        TarnMessageQueueLFEnqueue(queue, node);
    }
    EXPECT_GE(pool_stats().bytes_in_use - before, 1024u * 16u);

    EXPECT_EQ(memory_pool_release(), TARN_E_BUSY);
    EXPECT_NE(memory_pool_get_heap(), nullptr) << "the queues' memory lies in the area";

    // The queues go first and the shared node storage last. Only after the shutdown is the node
    // count zero and the pool back at its earlier figure, which lets the release succeed. The 50
    // messages are never dequeued.
    TarnBlockingQueueDestroy(blocking);
    TarnMessageQueueLFDestroy(queue);
    TarnMessageQueueLFShutdown();
    EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
    EXPECT_EQ(pool_stats().bytes_in_use, before);
    EXPECT_EQ(memory_pool_release(), TARN_S_OK);
    EXPECT_EQ(memory_pool_get_heap(), nullptr);

    // Queues made before a pool stay on the run-time heap, so no pool comes while they exist.
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
    EXPECT_EQ(memory_pool_init(kPoolSize), TARN_E_BUSY);
    EXPECT_EQ(memory_pool_get_heap(), nullptr);
    TarnMessageQueueLFShutdown();
    ASSERT_EQ(memory_pool_init(kPoolSize), TARN_S_OK);
    EXPECT_TRUE(pool_is_whole());
    EXPECT_EQ(memory_pool_release(), TARN_S_OK);
}

TEST(MemoryPool, WithoutPoolTheRunTimeAllocatorServes)
{
    // Size 0 is a valid request for no pool: the call succeeds, yet there is no pool heap and no
    // pool statistics.
    ASSERT_EQ(memory_pool_init(0), TARN_S_OK);
    EXPECT_EQ(memory_pool_get_heap(), nullptr);
    TARN_MEMORY_STATS stats{};
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_E_NOT_INITIALIZED);
    auto* p = static_cast<char*>(memory_alloc(10));
    ASSERT_NE(p, nullptr);
    // Ten bytes include the terminating zero, which the string comparison after the move relies
    // on.
    std::memcpy(p, "123456789", 10);
    p = static_cast<char*>(memory_realloc(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "123456789");
    memory_free(p);

    TARN_HEAP* heap = nullptr; // chunks come from malloc, zeroed
    ASSERT_EQ(memory_heap_create(1048576, &heap), TARN_S_OK);
    auto* block = static_cast<unsigned char*>(memory_heap_alloc_grow(heap, 100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    memory_heap_free(heap, block);
    memory_heap_destroy(heap);
}

// ---------------------------------------------------------------------------------------------
// Randomised model test. ASan cannot see inside the heap, so the test checks for itself that no
// two blocks overlap and that every payload keeps its fill pattern.

enum class Target { PoolFunctions, EnvHeapOnPool, EnvHeapOnMalloc };

// The seed, 0 to 255, is the offset in the shared pattern where the block's contents start, so the
// expected bytes need not be stored for each block.
struct LiveBlock {
    unsigned char* payload;
    std::size_t size;
    std::uint8_t seed;
};

// Gives the test one interface to all three targets. A null heap_ selects the pool functions.
// Whether an environment heap draws on the pool or on malloc is settled earlier by the fixture's
// SetUp. The heap is not destroyed here; the test does that through env_heap().
class HeapModel {
public:
    explicit HeapModel(Target target) : target_(target)
    {
        if (target_ != Target::PoolFunctions) {
            EXPECT_EQ(memory_heap_create(1048576, &heap_), TARN_S_OK);
        }
    }

    void* alloc(std::size_t size)
    {
        return heap_ ? memory_heap_alloc_grow(heap_, size) : memory_alloc(size);
    }
    void free(void* p) { heap_ ? memory_heap_free(heap_, p) : memory_free(p); }
    void* realloc(void* p, std::size_t size)
    {
        return heap_ ? memory_heap_realloc_grow(heap_, p, size) : memory_realloc(p, size);
    }
    TARN_MEMORY_STATS stats() const
    {
        TARN_MEMORY_STATS stats{};
        if (heap_) {
            memory_heap_get_stats(heap_, &stats);
        } else {
            memory_pool_get_stats(&stats);
        }
        return stats;
    }
    const TARN_HEAP* heap() const { return heap_ ? heap_ : memory_pool_get_heap(); }
    TARN_HEAP* env_heap() { return heap_; }

private:
    Target target_;
    TARN_HEAP* heap_ = nullptr;
};

class HeapModelTest : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(memory_pool_init(GetParam() == Target::EnvHeapOnMalloc ? 0 : kPoolSize),
                  TARN_S_OK);
    }
    void TearDown() override { memory_pool_release(); }

    // Block contents: the run of the pattern that starts at the block's seed. Filled and checked
    // with memcpy and memcmp, so that large blocks stay cheap under the sanitizers.
    static const std::vector<unsigned char>& pattern()
    {
        static const std::vector<unsigned char> bytes = [] {
            // Must cover the largest block plus the largest seed: 1599999 + 255 bytes, well within
            // 2 MiB + 256.
            std::vector<unsigned char> p(2 * 1048576 + 256);
            for (std::size_t i = 0; i < p.size(); ++i) {
                // i * 31 alone would repeat every 256 bytes; the slowly growing i / 251 breaks
                // that period, so contents shifted by 256 bytes are noticed too.
                p[i] = static_cast<unsigned char>(i * 31 + i / 251);
            }
            return p;
        }();
        return bytes;
    }
    static void fill(const LiveBlock& block)
    {
        std::memcpy(block.payload, pattern().data() + block.seed, block.size);
    }
    // The length is separate from the block's size because after a shrinking reallocation only the
    // shorter part can be compared.
    static bool intact(const LiveBlock& block, std::size_t length)
    {
        return std::memcmp(block.payload, pattern().data() + block.seed, length) == 0;
    }

    // Block spans [header, header + block size) of every live block, keyed by start.
    bool span_is_free(const unsigned char* payload, std::size_t size) const
    {
        const auto start = reinterpret_cast<std::uintptr_t>(payload) - 32;
        const std::uintptr_t end = start + block_bytes(size);
        auto after = spans_.lower_bound(start);
        // The first span starting at or after the new one must not begin before the new one ends.
        if (after != spans_.end() && after->first < end) {
            return false;
        }
        // Recorded spans never overlap, so of those starting earlier only the nearest needs a
        // look. Touching is allowed: a span ending at 0x1040 does not clash with a block starting
        // there.
        return after == spans_.begin() || std::prev(after)->second <= start;
    }
    void add_span(const LiveBlock& block)
    {
        const auto start = reinterpret_cast<std::uintptr_t>(block.payload) - 32;
        spans_[start] = start + block_bytes(block.size);
        bytes_ += block_bytes(block.size);
        peak_ = std::max(peak_, bytes_);
    }
    // Works from the block's recorded payload and size, so it must run before either is changed.
    void remove_span(const LiveBlock& block)
    {
        spans_.erase(reinterpret_cast<std::uintptr_t>(block.payload) - 32);
        bytes_ -= block_bytes(block.size);
    }

    // Maps each live block's start to its end. The counters below are the model's version of the
    // heap's statistics and have to be updated with every successful operation.
    std::map<std::uintptr_t, std::uintptr_t> spans_;
    std::uint64_t bytes_ = 0;
    std::uint64_t peak_ = 0;
    std::uint32_t operations_ = 0;
};

TEST_P(HeapModelTest, RandomOperationsMatchTheModel)
{
    HeapModel heap(GetParam());
    // The fixed seed gives the same random numbers on each run, so a reported step number helps to
    // find a failure again.
    std::minstd_rand random(20261226);
    std::vector<LiveBlock> live;
    std::uint32_t big_attempts = 0;
    std::uint32_t big_failures = 0;
    // About 70 percent of sizes are 1 to 256 bytes, 27 percent 257 to 8448, and 3 percent 600000
    // to 1599999. Nothing falls between, so the tests against 100000 below separate small from
    // large.
    const auto pick_size = [&random](bool allow_big) -> std::size_t {
        const auto kind = random() % 100;
        if (kind < 70) {
            return 1 + random() % 256;
        }
        if (kind < 97 || !allow_big) {
            return 257 + random() % 8192;
        }
        return 600000 + random() % 1000000;
    };
    const auto check_stats = [&] {
        const TARN_MEMORY_STATS stats = heap.stats();
        ASSERT_EQ(stats.bytes_in_use, bytes_);
        ASSERT_EQ(stats.peak_bytes_in_use, peak_);
        ASSERT_EQ(stats.operation_count, operations_);
    };

    for (int step = 0; step < 12000; ++step) {
        const auto action = random() % 100;
        if (action < 45 || live.empty()) {
            const std::size_t size = pick_size(true);
            auto* p = static_cast<unsigned char*>(heap.alloc(size));
            if (size > 100000) {
                ++big_attempts;
            }
            if (p == nullptr) {
                // Only large requests may run out of room; a small one that fails is an error.
                ASSERT_GT(size, 100000u) << "small allocation failed at step " << step;
                ++big_failures;
            } else {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
                const LiveBlock block{p, size, static_cast<std::uint8_t>(random())};
                ASSERT_TRUE(span_is_free(p, size)) << "overlap at step " << step;
                fill(block);
                add_span(block);
                ++operations_;
                live.push_back(block);
            }
        } else if (action < 75) {
            const std::size_t index = random() % live.size();
            const LiveBlock block = live[index];
            ASSERT_TRUE(intact(block, block.size)) << "corrupted at step " << step;
            heap.free(block.payload);
            remove_span(block);
            ++operations_;
            live[index] = live.back();
            live.pop_back();
        } else {
            const std::size_t index = random() % live.size();
            LiveBlock& block = live[index];
            // A large block is resized only to a small size, so large requests here always start
            // from a small block.
            const std::size_t size = pick_size(block.size < 100000);
            // Must be worked out before block.size is overwritten below.
            const bool same_order = block_bytes(size) == block_bytes(block.size);
            auto* p = static_cast<unsigned char*>(heap.realloc(block.payload, size));
            if (p == nullptr) {
                ASSERT_GT(size, 100000u) << "small reallocation failed at step " << step;
                ASSERT_TRUE(intact(block, block.size)); // the old block stays as it was
                // The model's counters stay untouched, so a later check_stats would notice a
                // failed call that had been counted.
                continue;
            }
            ASSERT_TRUE(intact(LiveBlock{p, block.size, block.seed}, std::min(size, block.size)))
                << "contents lost at step " << step;
            if (same_order) {
                ASSERT_EQ(p, block.payload);
            } else {
                // The new block is taken before the old one is given back: both count at once.
                ASSERT_TRUE(span_is_free(p, size)) << "overlap at step " << step;
                operations_ += 2;
                // Adding before removing lets the peak include both blocks: going from 64 to 128
                // bytes raises the total to 192 for a moment. The removal still needs the old
                // payload and size.
                add_span(LiveBlock{p, size, block.seed});
                remove_span(block);
            }
            block.payload = p;
            block.size = size;
            // Refilling extends the pattern over any bytes gained, so the next check can cover the
            // whole new size.
            fill(block);
        }
        check_stats();
        // Keeps the live set bounded: once it passes 400 blocks, the last 200 in the list are
        // checked and freed.
        if (live.size() > 400) {
            for (std::size_t i = 0; i < 200; ++i) {
                ASSERT_TRUE(intact(live.back(), live.back().size));
                heap.free(live.back().payload);
                remove_span(live.back());
                ++operations_;
                live.pop_back();
            }
        }
    }
    // Allows failures up to a quarter of the large allocations: with 160 attempts, 40 failures
    // pass (160 < 164) and 41 do not. The added 4 keeps the test valid when there were no
    // attempts. Failed reallocations are not counted.
    EXPECT_LT(big_failures * 4, big_attempts + 4);
    for (const LiveBlock& block : live) {
        ASSERT_TRUE(intact(block, block.size));
        heap.free(block.payload);
        ++operations_;
    }
    // The spans are no longer needed, so the byte count is simply cleared; the peak must keep its
    // value through the final frees.
    bytes_ = 0;
    check_stats();
    if (GetParam() == Target::PoolFunctions) {
        EXPECT_TRUE(pool_is_whole());
    } else {
        EXPECT_TRUE(only_free_blocks(heap.heap(), 0, 0)); // every chunk went back at once
        memory_heap_destroy(heap.env_heap());
        if (GetParam() == Target::EnvHeapOnPool) {
            // The pool is whole only after the destroy, because the heap's own record is pool
            // memory too.
            EXPECT_TRUE(pool_is_whole());
            EXPECT_EQ(pool_stats().bytes_in_use, 0u);
        }
    }
}

const char* target_text(Target target)
{
    switch (target) {
    case Target::PoolFunctions:
        return "PoolFunctions";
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

// GoogleTest adds this text to the test name, so it must be unique for each parameter and use only
// letters, digits and underscores.
std::string target_name(const ::testing::TestParamInfo<Target>& param)
{
    return target_text(param.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, HeapModelTest,
                         ::testing::Values(Target::PoolFunctions, Target::EnvHeapOnPool,
                                           Target::EnvHeapOnMalloc),
                         target_name);

} // namespace
