/*
 * Tests a doubly linked list of key and value words, and the slot pool that supplies its nodes.
 * The list tests start from the fresh list of the KeyedList fixture, and
 * OperationsKeepOrderAndLinks walks it from front to back after every step, checking both link
 * directions on the way. Other tests read the pool's counters through the list to see when memory
 * grows and when slots are reused. The NodePool tests drive such a pool directly, without a list.
 */
#include "core/list/list.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Uses EXPECT throughout because gtest's ASSERT macros return no value and so cannot stand in a
// function that returns a vector. For an empty list the loop is skipped, and the last checks then
// want a null last node and a count of 0.
std::vector<std::uintptr_t> keys_front_to_back(TARN_KEYED_LIST* list)
{
    std::vector<std::uintptr_t> keys;
    TARN_KEYED_LIST_NODE* node = nullptr;
    EXPECT_EQ(keylist_first(list, &node), TARN_S_OK);
    TARN_KEYED_LIST_NODE* previous = nullptr;
    while (node != nullptr) {
        TARN_KEYED_LIST_NODE* back = nullptr;
        EXPECT_EQ(keylist_node_prev(node, &back), TARN_S_OK);
        EXPECT_EQ(back, previous) << "backward link broken";
        std::uintptr_t key = 0;
        EXPECT_EQ(keylist_node_key(node, &key), TARN_S_OK);
        keys.push_back(key);
        previous = node;
        EXPECT_EQ(keylist_node_next(node, &node), TARN_S_OK);
    }
    EXPECT_EQ(list->last, previous);
    EXPECT_EQ(keys.size(), list->count);
    return keys;
}

class KeyedList : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(keylist_create(&list_), TARN_S_OK); }
    void TearDown() override { keylist_destroy(list_); }
    // Starts null because gtest runs TearDown even when SetUp fails, and keylist_destroy accepts
    // null.
    TARN_KEYED_LIST* list_ = nullptr;
};

enum class Op { Insert, Remove, Find };

struct ListStep {
    Op op;
    std::uintptr_t key;
    std::uintptr_t value; // Insert: stored value; Find: expected value
    TARN_RESULT result;
    // Compared after failing steps too, so a refused remove or find must leave the order
    // untouched.
    std::vector<std::uintptr_t> order; // keys front to back afterwards
};

// The steps share one list, so each row depends on the rows above it: inserting 1 again turns 1,
// 2, 3 into 2, 3, 1, which is why removing 3 then takes a middle node.
TEST_F(KeyedList, OperationsKeepOrderAndLinks)
{
    const ListStep steps[] = {
        {Op::Find, 1, 0, TARN_E_NO_CONTENT, {}}, // empty list
        {Op::Remove, 1, 0, TARN_E_NO_CONTENT, {}},
        {Op::Insert, 1, 100, TARN_S_OK, {1}},
        {Op::Insert, 2, 200, TARN_S_OK, {1, 2}},
        {Op::Insert, 3, 300, TARN_S_OK, {1, 2, 3}},
        {Op::Find, 2, 200, TARN_S_OK, {1, 2, 3}},
        {Op::Insert, 1, 111, TARN_S_OK, {2, 3, 1}}, // present key: replaced and moved to the end
        {Op::Find, 1, 111, TARN_S_OK, {2, 3, 1}},
        {Op::Remove, 3, 0, TARN_S_OK, {2, 1}}, // middle
        {Op::Remove, 2, 0, TARN_S_OK, {1}},    // first
        {Op::Insert, 4, 400, TARN_S_OK, {1, 4}},
        {Op::Remove, 4, 0, TARN_S_OK, {1}}, // last
        {Op::Remove, 4, 0, TARN_E_NO_CONTENT, {1}},
        {Op::Remove, 1, 0, TARN_S_OK, {}},
        {Op::Find, 1, 0, TARN_E_NO_CONTENT, {}},
    };
    int index = 0;
    for (const ListStep& step : steps) {
        SCOPED_TRACE(index++);
        // Reset for each step: if a find unexpectedly yields no node, keylist_node_value gets null
        // and its ASSERT ends the test before a stale value is compared.
        TARN_KEYED_LIST_NODE* node = nullptr;
        switch (step.op) {
        case Op::Insert:
            EXPECT_EQ(keylist_insert(list_, step.key, step.value), step.result);
            break;
        case Op::Remove:
            EXPECT_EQ(keylist_remove(list_, step.key), step.result);
            break;
        case Op::Find:
            EXPECT_EQ(keylist_find(list_, step.key, &node), step.result);
            if (step.result == TARN_S_OK) {
                std::uintptr_t value = 0;
                ASSERT_EQ(keylist_node_value(node, &value), TARN_S_OK);
                EXPECT_EQ(value, step.value);
            }
            break;
        }
        EXPECT_EQ(keys_front_to_back(list_), step.order);
    }
}

TEST_F(KeyedList, EleventhNodeGrowsSecondChunkAndRemovedSlotsAreReused)
{
    for (std::uintptr_t key = 1; key <= 10; ++key) {
        ASSERT_EQ(keylist_insert(list_, key, key), TARN_S_OK);
    }
    EXPECT_EQ(list_->pool->chunk_count, 1u);
    // A pool starts with 4-byte items, as the NodePool tests show, so this holds only if the list
    // has set its own item size.
    EXPECT_EQ(list_->pool->item_size, sizeof(TARN_KEYED_LIST_NODE));
    ASSERT_EQ(keylist_insert(list_, 11, 11), TARN_S_OK);
    EXPECT_EQ(list_->pool->chunk_count, 2u);
    EXPECT_EQ(list_->pool->slot_count, 20u);

    // Replacing a key and removing and inserting again reuse slots instead of growing.
    ASSERT_EQ(keylist_insert(list_, 5, 55), TARN_S_OK);
    ASSERT_EQ(keylist_remove(list_, 2), TARN_S_OK);
    ASSERT_EQ(keylist_insert(list_, 12, 12), TARN_S_OK);
    // Replacing 5 keeps 11 nodes, removing 2 leaves 10 and inserting 12 makes 11 again, so 9 of
    // the 20 slots are free here.
    EXPECT_EQ(list_->count, 11u);
    EXPECT_EQ(list_->pool->slot_count, 20u);

    // The new growth applies to later chunks only: of the ten inserts below, nine fill the free
    // slots up to 20 and the tenth adds a chunk of 3, where the old growth would have given 30.
    ASSERT_EQ(keylist_set_pool_growth(list_, 3), TARN_S_OK);
    for (std::uintptr_t key = 13; key <= 22; ++key) {
        ASSERT_EQ(keylist_insert(list_, key, key), TARN_S_OK);
    }
    EXPECT_EQ(list_->pool->slot_count, 23u); // 21 nodes: one chunk of 3 more
}

int compare_low_byte(std::uintptr_t node_key, std::uintptr_t searched_key)
{
    return (node_key & 0xFF) == (searched_key & 0xFF) ? 0 : 1;
}

TEST_F(KeyedList, CompareFunctionDecidesEquality)
{
    // Keys that differ only above bit 32 are different keys to the default compare.
    const std::uintptr_t high = std::uintptr_t{1} << 40;
    ASSERT_EQ(keylist_insert(list_, 7, 1), TARN_S_OK);
    ASSERT_EQ(keylist_insert(list_, 7 + high, 2), TARN_S_OK);
    EXPECT_EQ(list_->count, 2u);

    EXPECT_EQ(keylist_set_compare(list_, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(keylist_set_compare(list_, compare_low_byte), TARN_S_OK);
    TARN_KEYED_LIST_NODE* node = nullptr;
    ASSERT_EQ(keylist_find(list_, 0x307, &node), TARN_S_OK);
    EXPECT_EQ(node->key, 7u); // the first from the front
    ASSERT_EQ(keylist_insert(list_, 0x107, 3), TARN_S_OK);
    // Both stored keys end in 0x07 and so match 0x107, but an insert replaces a single node;
    // replacing both would leave a count of 1.
    EXPECT_EQ(list_->count, 2u); // replaced the first match
}

TEST_F(KeyedList, NullArgumentsAndBadGrowth)
{
    TARN_KEYED_LIST_NODE* node = nullptr;
    std::uintptr_t word = 0;
    const TARN_RESULT results[] = {
        keylist_create(nullptr),
        keylist_insert(nullptr, 1, 1),
        keylist_find(nullptr, 1, &node),
        keylist_find(list_, 1, nullptr),
        keylist_remove(nullptr, 1),
        keylist_first(nullptr, &node),
        keylist_first(list_, nullptr),
        keylist_node_next(nullptr, &node),
        keylist_node_prev(nullptr, &node),
        keylist_node_key(nullptr, &word),
        keylist_node_value(nullptr, &word),
        keylist_set_compare(nullptr, compare_low_byte),
        keylist_set_pool_growth(nullptr, 1),
    };
    for (TARN_RESULT result : results) {
        EXPECT_EQ(result, TARN_E_INVALID_POINTER);
    }
    EXPECT_EQ(keylist_set_pool_growth(list_, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(keylist_destroy(nullptr), TARN_S_OK);
}

class NodePool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nodepool_create(&pool_), TARN_S_OK); }
    void TearDown() override { nodepool_destroy(pool_); }
    TARN_NODE_POOL* pool_ = nullptr;
};

// The slots are filled with a nonzero pattern so that the zero read from a reused slot proves
// clearing. Slot 3 comes back before slot 6 although 6 was released last, so position decides, not
// the time of release.
TEST_F(NodePool, ReleasedSlotIsHandedOutAgainZeroed)
{
    EXPECT_EQ(pool_->item_size, 4u);
    EXPECT_EQ(pool_->growth, 10u);
    void* items[10] = {};
    for (void*& item : items) {
        ASSERT_EQ(nodepool_take(pool_, &item), TARN_S_OK);
        *static_cast<std::uint32_t*>(item) = 0xDEADBEEF;
    }
    EXPECT_EQ(pool_->chunk_count, 1u);
    // A zero-based slot index: ten slots in use give 9, and the first slot of the second chunk
    // gives 10.
    EXPECT_EQ(pool_->highest_used, 9u);
    ASSERT_EQ(nodepool_release(pool_, items[3]), TARN_S_OK);
    ASSERT_EQ(nodepool_release(pool_, items[6]), TARN_S_OK);
    void* again = nullptr;
    ASSERT_EQ(nodepool_take(pool_, &again), TARN_S_OK);
    EXPECT_EQ(again, items[3]); // the lowest free slot
    EXPECT_EQ(*static_cast<std::uint32_t*>(again), 0u);
    ASSERT_EQ(nodepool_take(pool_, &again), TARN_S_OK);
    EXPECT_EQ(again, items[6]);
    ASSERT_EQ(nodepool_take(pool_, &again), TARN_S_OK); // all ten in use: a second chunk
    EXPECT_EQ(pool_->chunk_count, 2u);
    EXPECT_EQ(pool_->highest_used, 10u);
}

TEST_F(NodePool, ReleaseRefusesItemsNotHandedOut)
{
    void* item = nullptr;
    // The first take from a new pool gives slot 0, which leaves slot 1 as one that exists but is
    // not handed out.
    ASSERT_EQ(nodepool_take(pool_, &item), TARN_S_OK);
    std::uint32_t foreign = 0;
    EXPECT_EQ(nodepool_release(pool_, &foreign), TARN_E_NO_CONTENT);
    // A slot of the pool that was never handed out.
    EXPECT_EQ(nodepool_release(pool_, pool_->slots[1].item), TARN_E_NO_CONTENT);
    ASSERT_EQ(nodepool_release(pool_, item), TARN_S_OK);
    EXPECT_EQ(nodepool_release(pool_, item), TARN_E_NO_CONTENT); // twice
    EXPECT_EQ(nodepool_release(nullptr, item), TARN_E_INVALID_POINTER);
    EXPECT_EQ(nodepool_release(pool_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(nodepool_take(pool_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(nodepool_create(nullptr), TARN_E_INVALID_POINTER);
}

} // namespace
