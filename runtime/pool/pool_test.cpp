#include "core/env/env.h"
#include "runtime/pool/pool.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// An environment whose allocations can be made to fail: a handler above the environment's own
// memory service counts the allocations and answers null once the budget is spent.
struct AllocBudget {
    int remaining = -1; // negative: no limit
};

TARN_RESULT alloc_with_budget(TARN_ENV* env, void* context, std::size_t size, void** out)
{
    auto* budget = static_cast<AllocBudget*>(context);
    if (budget->remaining == 0) {
        *out = nullptr;
        return TARN_S_OK;
    }
    if (budget->remaining > 0) {
        --budget->remaining;
    }
    return env->alloc(env, env->heap, size, out);
}

TARN_RESULT realloc_with_budget(TARN_ENV* env, void* context, std::size_t size, void** in_out)
{
    auto* budget = static_cast<AllocBudget*>(context);
    if (budget->remaining == 0) {
        *in_out = nullptr;
        return TARN_S_OK;
    }
    if (budget->remaining > 0) {
        --budget->remaining;
    }
    return env->realloc(env, env->heap, size, in_out);
}

class ElementPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env_create(nullptr, &env_), TARN_S_OK);
        ASSERT_EQ(env_register_handler(env_, SVC_MEMORY_ALLOC, alloc_with_budget, &budget_, 200),
                  TARN_S_OK);
        ASSERT_EQ(
            env_register_handler(env_, SVC_MEMORY_REALLOC, realloc_with_budget, &budget_, 200),
            TARN_S_OK);
        baseline_ = bytes_in_use();
    }
    void TearDown() override { env_destroy(env_); }

    std::uint64_t bytes_in_use()
    {
        TARN_MEMORY_STATS stats{};
        memory_heap_get_stats(env_->heap, &stats);
        return stats.bytes_in_use;
    }
    std::uint32_t operations()
    {
        TARN_MEMORY_STATS stats{};
        memory_heap_get_stats(env_->heap, &stats);
        return stats.operation_count;
    }

    TARN_ENV* env_ = nullptr;
    AllocBudget budget_;
    std::uint64_t baseline_ = 0;
    TARN_ELEMENT_POOL* pool_ = nullptr;
};

TEST_F(ElementPool, GrowsGeometricallyUpToTheMaximum)
{
    ASSERT_EQ(elempool_create(env_, &pool_, 100, 24, 0), TARN_S_OK);
    EXPECT_EQ(pool_->count, 0u);
    std::vector<std::uint32_t> sizes_seen;
    for (std::uint32_t i = 0; i < 100; ++i) {
        void* payload = nullptr;
        std::uint32_t number = 0xFFFF;
        ASSERT_EQ(elempool_get(env_, pool_, &payload, &number), TARN_S_OK);
        EXPECT_EQ(number, i);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(payload) % 16, 0u);
        if (sizes_seen.empty() || sizes_seen.back() != pool_->count) {
            sizes_seen.push_back(pool_->count);
        }
    }
    EXPECT_EQ(sizes_seen, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32, 64, 100}));
    void* payload = nullptr;
    EXPECT_EQ(elempool_get(env_, pool_, &payload, nullptr), TARN_E_NO_MEMORY);
    EXPECT_EQ(pool_->count, 100u);
    ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
    EXPECT_EQ(pool_, nullptr);
    EXPECT_EQ(bytes_in_use(), baseline_);
}

struct ReuseCase {
    const char* name;
    std::uint32_t flags;
    std::vector<std::uint32_t> taken_again; // numbers taken after returning 0, 1, 2 in order
    bool payload_kept;
    friend void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }
};

class ElementPoolReuse : public ElementPool, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ElementPoolReuse, ReturnedElementsComeBackInPutOrder)
{
    const ReuseCase& c = GetParam();
    ASSERT_EQ(elempool_create(env_, &pool_, TARN_ELEMENT_POOL_NO_LIMIT, 8, c.flags), TARN_S_OK);
    void* payloads[3] = {};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(elempool_get(env_, pool_, &payloads[i], nullptr), TARN_S_OK);
        std::memset(payloads[i], 0xA0 + static_cast<int>(i), 8);
    }
    // A fourth element exists already (growth to 4), free; take it so the free ring is empty.
    void* fourth = nullptr;
    ASSERT_EQ(elempool_get(env_, pool_, &fourth, nullptr), TARN_S_OK);
    for (void* payload : payloads) {
        ASSERT_EQ(elempool_put(env_, pool_, payload), TARN_S_OK);
    }
    for (std::uint32_t expected : c.taken_again) {
        void* payload = nullptr;
        std::uint32_t number = 0;
        ASSERT_EQ(elempool_get(env_, pool_, &payload, &number), TARN_S_OK);
        EXPECT_EQ(number, expected);
        EXPECT_EQ(payload, payloads[expected]); // numbers and addresses are stable
        const auto first = *static_cast<std::uint8_t*>(payload);
        EXPECT_EQ(first, c.payload_kept ? 0xA0 + expected : 0u);
    }
    EXPECT_EQ(pool_->count, 4u);
    ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ElementPoolReuse,
    ::testing::Values(
        ReuseCase{"last_returned_first", 0, {2, 1, 0}, false},
        ReuseCase{"tail_first_returned_first", TARN_ELEMENT_POOL_PUT_TAIL, {0, 1, 2}, false},
        ReuseCase{"no_zero_keeps_payload", TARN_ELEMENT_POOL_NO_ZERO, {2, 1, 0}, true}),
    [](const ::testing::TestParamInfo<ReuseCase>& param_info) { return param_info.param.name; });

TEST_F(ElementPool, PreallocatedPoolNeverAllocatesAfterCreation)
{
    ASSERT_EQ(elempool_create(env_, &pool_, 8, 40, TARN_ELEMENT_POOL_PREALLOCATE), TARN_S_OK);
    EXPECT_EQ(pool_->count, 8u);
    const std::uint32_t before = operations();
    void* payloads[8] = {};
    for (void*& payload : payloads) {
        ASSERT_EQ(elempool_get(env_, pool_, &payload, nullptr), TARN_S_OK);
    }
    for (void* payload : payloads) {
        ASSERT_EQ(elempool_put(env_, pool_, payload), TARN_S_OK);
    }
    EXPECT_EQ(operations(), before);
    ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
}

// A preallocated pool takes its elements in runs that share heap blocks; every element is still
// one of its own: aligned, apart from the others, writable to the end of its payload, with a
// stable number, and everything goes back when the pool is destroyed.
TEST_F(ElementPool, PreallocatedElementsShareBlocksWithoutOverlapping)
{
    struct Case {
        std::uint32_t maximum;
        std::uint32_t payload_size;
        std::uint32_t most_blocks; // the record, the table and the runs
    };
    for (const Case c : {Case{1024, 112, 8}, Case{100, 8, 6}, Case{3, 1, 4}, Case{2, 70000, 4}}) {
        SCOPED_TRACE(c.payload_size);
        const std::uint32_t before = operations();
        ASSERT_EQ(elempool_create(env_, &pool_, c.maximum, c.payload_size,
                                  TARN_ELEMENT_POOL_PREALLOCATE | TARN_ELEMENT_POOL_NO_ZERO),
                  TARN_S_OK);
        EXPECT_LE(operations() - before, c.most_blocks);
        std::vector<std::uint8_t*> payloads(c.maximum);
        for (std::uint32_t i = 0; i < c.maximum; ++i) {
            void* payload = nullptr;
            std::uint32_t number = 0;
            ASSERT_EQ(elempool_get(env_, pool_, &payload, &number), TARN_S_OK);
            EXPECT_EQ(number, i);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(payload) % 16, 0u);
            payloads[i] = static_cast<std::uint8_t*>(payload);
            std::memset(payload, static_cast<int>(i & 0xFF), c.payload_size);
        }
        void* none = nullptr;
        EXPECT_EQ(elempool_get(env_, pool_, &none, nullptr), TARN_E_NO_MEMORY);
        // No element's payload was written over by another's, nor its header: each goes back.
        for (std::uint32_t i = 0; i < c.maximum; ++i) {
            EXPECT_EQ(payloads[i][0], i & 0xFF);
            EXPECT_EQ(payloads[i][c.payload_size - 1], i & 0xFF);
            ASSERT_EQ(elempool_put(env_, pool_, payloads[i]), TARN_S_OK);
        }
        ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
        EXPECT_EQ(bytes_in_use(), baseline_);
    }
}

TEST_F(ElementPool, OutOfMemoryKeepsWhatWasMadeAndLeavesNothingBehind)
{
    // Record, table and one element succeed; the second growth (table + 2nd element) fails.
    budget_.remaining = 3;
    ASSERT_EQ(elempool_create(env_, &pool_, 10, 16, 0), TARN_S_OK);
    void* first = nullptr;
    ASSERT_EQ(elempool_get(env_, pool_, &first, nullptr), TARN_S_OK);
    void* second = nullptr;
    EXPECT_EQ(elempool_get(env_, pool_, &second, nullptr), TARN_E_NO_MEMORY);
    EXPECT_EQ(pool_->count, 1u);
    budget_.remaining = 1; // the table grows, the element does not
    EXPECT_EQ(elempool_grow(env_, pool_, 4), TARN_E_NO_MEMORY);
    EXPECT_EQ(pool_->count, 1u);
    budget_.remaining = -1;
    ASSERT_EQ(elempool_get(env_, pool_, &second, nullptr), TARN_S_OK);
    EXPECT_NE(first, second);
    ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
    EXPECT_EQ(bytes_in_use(), baseline_);

    // Preallocation that runs out of memory: nothing of the partial pool is kept. The record, the
    // table and the first run of elements succeed; 2000 elements need more runs than one.
    budget_.remaining = 3;
    EXPECT_EQ(elempool_create(env_, &pool_, 2000, 16, TARN_ELEMENT_POOL_PREALLOCATE),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(pool_, nullptr);
    EXPECT_EQ(bytes_in_use(), baseline_);
    budget_.remaining = 0;
    EXPECT_EQ(elempool_create(env_, &pool_, 10, 16, 0), TARN_E_NO_MEMORY);
}

TEST_F(ElementPool, RefusesBadArgumentsAndForeignOrFreeElements)
{
    ASSERT_EQ(elempool_create(env_, &pool_, 4, 16, 0), TARN_S_OK);
    void* payload = nullptr;
    ASSERT_EQ(elempool_get(env_, pool_, &payload, nullptr), TARN_S_OK);
    ASSERT_EQ(elempool_put(env_, pool_, payload), TARN_S_OK);
    EXPECT_EQ(elempool_put(env_, pool_, payload), TARN_E_BAD_OBJECT); // twice

    TARN_ELEMENT_POOL* other = nullptr;
    ASSERT_EQ(elempool_create(env_, &other, 4, 16, 0), TARN_S_OK);
    void* foreign = nullptr;
    ASSERT_EQ(elempool_get(env_, other, &foreign, nullptr), TARN_S_OK);
    // Element 0 of the other pool: its number is valid here, its address is not.
    EXPECT_EQ(elempool_put(env_, pool_, foreign), TARN_E_BAD_OBJECT);

    EXPECT_EQ(elempool_get(env_, nullptr, &payload, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(elempool_put(env_, nullptr, payload), TARN_E_INVALID_POINTER);
    EXPECT_EQ(elempool_put(env_, pool_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(elempool_grow(env_, nullptr, 2), TARN_E_INVALID_POINTER);
    TARN_ELEMENT_POOL* none = nullptr;
    EXPECT_EQ(elempool_destroy(env_, &none), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(elempool_destroy(env_, nullptr), TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(elempool_destroy(env_, &other), TARN_S_OK);
    ASSERT_EQ(elempool_destroy(env_, &pool_), TARN_S_OK);
    EXPECT_EQ(bytes_in_use(), baseline_);
}

} // namespace
