// Environment heaps growing and shrinking on several threads while the same threads allocate from
// the pool: chunks lent to a heap sit beside pool blocks that other threads free and merge.
#include "core/memory/heap.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace {

// The mark sits in the first and last payload byte, the two that an overrun from a neighbouring
// block reaches first.
struct Block {
    unsigned char* payload;
    std::size_t size;
    unsigned char mark;
};

bool marked(const Block& block)
{
    return block.payload[0] == block.mark && block.payload[block.size - 1] == block.mark;
}

// Each thread has its own heap but shares the pool. The result is written only at the end, so an
// early return leaves the caller's false in place.
void churn(unsigned seed, bool* ok)
{
    TARN_HEAP* heap = nullptr;
    if (memory_heap_create(1048576, &heap) != TARN_S_OK) {
        return;
    }
    std::minstd_rand random(seed);
    std::vector<Block> env_blocks;
    std::vector<Block> pool_blocks;
    bool good = true;
    for (int step = 0; step < 4000 && good; ++step) {
        const bool on_pool = random() % 2 == 0;
        std::vector<Block>& blocks = on_pool ? pool_blocks : env_blocks;
        if (blocks.size() < 40 && random() % 3 != 0) {
            // One request in twenty is 600000 to 1599999 bytes, so some exceed the 1 MiB chunk
            // size; the rest are 1 to 3000 bytes.
            const std::size_t size =
                random() % 20 == 0 ? 600000 + random() % 1000000 : 1 + random() % 3000;
            void* p = on_pool ? memory_alloc(size) : memory_heap_alloc_grow(heap, size);
            // The threads compete for one 64 MiB pool, so a failed request is skipped and not
            // counted as an error.
            if (p == nullptr) {
                continue;
            }
            Block block{static_cast<unsigned char*>(p), size, static_cast<unsigned char>(random())};
            block.payload[0] = block.mark;
            block.payload[size - 1] = block.mark;
            blocks.push_back(block);
        } else if (!blocks.empty()) {
            const std::size_t index = random() % blocks.size();
            // The marks must be read before the free, because another thread may get the memory
            // straight afterwards.
            good = marked(blocks[index]);
            on_pool ? memory_free(blocks[index].payload)
                    : memory_heap_free(heap, blocks[index].payload);
            blocks[index] = blocks.back();
            blocks.pop_back();
        }
    }
    for (const Block& block : pool_blocks) {
        good = good && marked(block);
        memory_free(block.payload);
    }
    for (const Block& block : env_blocks) {
        good = good && marked(block);
        memory_heap_free(heap, block.payload);
    }
    TARN_MEMORY_STATS stats{};
    // Read after the last free and before the heap is destroyed: a block lost or counted twice
    // shows as a nonzero total.
    memory_heap_get_stats(heap, &stats);
    *ok = good && stats.bytes_in_use == 0;
    memory_heap_destroy(heap);
}

TEST(HeapStress, HeapsAndPoolOnSeveralThreads)
{
    ASSERT_EQ(memory_pool_init(0x4000000), TARN_S_OK);
    constexpr int kThreads = 4;
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(churn, 1000u + static_cast<unsigned>(i), &ok[i]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (bool thread_ok : ok) {
        EXPECT_TRUE(thread_ok);
    }
    TARN_MEMORY_STATS stats{};
    ASSERT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    EXPECT_EQ(stats.bytes_in_use, 0u);
    // 64 << 20 is 64 MiB, so one free block of order 20 means that every split was merged again.
    const TARN_HEAP* pool = memory_pool_get_heap();
    for (std::uint32_t order = 0; order < TARN_HEAP_ORDER_COUNT; ++order) {
        EXPECT_EQ(memory_heap_count_free(pool, order), order == 20 ? 1u : 0u) << order;
    }
    memory_pool_release();
}

} // namespace
