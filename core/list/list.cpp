// Keyed list and node pool: see list.h.
#include "core/list/list.h"

#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <limits>

namespace {

// The result tells equal from different and gives no order. For example 0x100000005 and 0x5 differ
// by 0x100000000, which is 0 once cut to a 32-bit int.
int keylist_compare_identity(std::uintptr_t node_key, std::uintptr_t searched_key)
{
    // Keys are pointer-sized: a subtraction narrowed to int could report two different keys as
    // equal, so only identity is tested.
    return node_key == searched_key ? 0 : 1;
}

// The node must belong to this list. A missing neighbour means that the node is an end, so first
// or last moves instead; for a single node both become null.
void keylist_unlink(TARN_KEYED_LIST* list, TARN_KEYED_LIST_NODE* node)
{
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list->last = node->previous;
    }
    // Has to come after the relinking: the release zeroes the node, and its next and previous
    // would be lost.
    nodepool_release(list->pool, node);
    --list->count;
}

// A walk from the front, so the cost grows with the list and the first match wins. Callers check
// beforehand that compare is not null.
TARN_KEYED_LIST_NODE* keylist_search(TARN_KEYED_LIST* list, std::uintptr_t key)
{
    for (TARN_KEYED_LIST_NODE* node = list->first; node != nullptr; node = node->next) {
        if (list->compare(node->key, key) == 0) {
            return node;
        }
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Node pool

TARN_RESULT nodepool_create(TARN_NODE_POOL** pool)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* created = static_cast<TARN_NODE_POOL*>(memory_alloc(sizeof(TARN_NODE_POOL)));
    if (created == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // With next_free and slot_count both 0 the pool counts as full, so the first take grows it.
    // Until then no chunk exists and the owner can still set item_size.
    std::memset(created, 0, sizeof(*created));
    created->item_size = TARN_NODE_POOL_DEFAULT_ITEM_SIZE;
    created->growth = TARN_NODE_POOL_DEFAULT_GROWTH;
    *pool = created;
    return TARN_S_OK;
}

TARN_RESULT nodepool_destroy(TARN_NODE_POOL* pool)
{
    if (pool == nullptr) {
        return TARN_S_OK;
    }
    // The chunks go before the array that holds their addresses. Items still handed out lie inside
    // the chunks and become invalid here.
    for (std::uint32_t i = 0; i < pool->chunk_count; ++i) {
        memory_free(pool->chunks[i]);
    }
    memory_free(pool->chunks);
    memory_free(pool->slots);
    memory_free(pool);
    return TARN_S_OK;
}

TARN_RESULT nodepool_grow(TARN_NODE_POOL* pool)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint32_t growth = pool->growth;
    // The last test keeps slot_count from wrapping: with a growth of 10 the largest count that may
    // still grow is 0xFFFFFFF5.
    if (growth == 0 || pool->item_size == 0 ||
        pool->slot_count > std::numeric_limits<std::uint32_t>::max() - growth) {
        return TARN_E_NO_MEMORY;
    }
    // Widened before multiplying, so the product is formed in std::size_t and not in 32 bits. The
    // defaults give 4 * 10 = 40 bytes.
    const std::size_t chunk_bytes = std::size_t{pool->item_size} * growth;
    auto* chunk = static_cast<std::uint8_t*>(memory_alloc(chunk_bytes));
    if (chunk == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Each array is replaced only once its new block exists, so a failure leaves the pool usable
    // as it was (a larger chunk array is harmless: only chunk_count entries count).
    void* chunks =
        memory_realloc(pool->chunks, sizeof(void*) * (pool->chunk_count + std::size_t{1}));
    if (chunks == nullptr) {
        memory_free(chunk);
        return TARN_E_NO_MEMORY;
    }
    pool->chunks = static_cast<void**>(chunks);
    void* slots = memory_realloc(pool->slots, sizeof(TARN_NODE_POOL_SLOT) *
                                                  (std::size_t{pool->slot_count} + growth));
    if (slots == nullptr) {
        memory_free(chunk);
        return TARN_E_NO_MEMORY;
    }
    pool->slots = static_cast<TARN_NODE_POOL_SLOT*>(slots);
    // Fresh items must be zero because nodepool_take does not clear them; returned ones are
    // cleared by nodepool_release.
    std::memset(chunk, 0, chunk_bytes);
    // The new slots go behind the existing ones, each with the address of its item: with 32-byte
    // items, slot 3 of the chunk points 96 bytes into it. Handed-out items do not move, since just
    // the slot array is reallocated.
    for (std::uint32_t i = 0; i < growth; ++i) {
        TARN_NODE_POOL_SLOT& slot = pool->slots[pool->slot_count + i];
        slot.free = 1;
        slot.item = chunk + std::size_t{i} * pool->item_size;
    }
    pool->slot_count += growth;
    pool->chunks[pool->chunk_count++] = chunk;
    return TARN_S_OK;
}

TARN_RESULT nodepool_take(TARN_NODE_POOL* pool, void** item)
{
    if (pool == nullptr || item == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // No slot below next_free is free, so reaching slot_count means that the pool is full. After
    // growing, next_free is the index of the first new slot.
    if (pool->next_free >= pool->slot_count) {
        const TARN_RESULT grown = nodepool_grow(pool);
        if (TARN_FAILED(grown)) {
            return grown;
        }
    }
    const std::uint32_t taken = pool->next_free;
    pool->slots[taken].free = 0;
    std::uint32_t next = taken + 1;
    // Moves on to the next free slot to keep that rule. With slots 2 and 5 free, taking 2 leaves
    // next_free at 5; with none left it stops at slot_count.
    while (next < pool->slot_count && pool->slots[next].free == 0) {
        ++next;
    }
    pool->next_free = next;
    // This mark does not fall when items come back; it limits how far nodepool_release has to
    // search.
    if (taken > pool->highest_used) {
        pool->highest_used = taken;
    }
    *item = pool->slots[taken].item;
    return TARN_S_OK;
}

TARN_RESULT nodepool_release(TARN_NODE_POOL* pool, void* item)
{
    if (pool == nullptr || item == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Both limits are needed: highest_used is also 0 in a pool that has no slots yet. The slot is
    // found by comparing addresses, so the cost grows with the highest slot used.
    for (std::uint32_t i = 0; i < pool->slot_count && i <= pool->highest_used; ++i) {
        TARN_NODE_POOL_SLOT& slot = pool->slots[i];
        if (slot.item != item) {
            continue;
        }
        if (slot.free != 0) {
            // Giving back an item twice would hand it out twice later.
            return TARN_E_NO_CONTENT;
        }
        std::memset(item, 0, pool->item_size);
        slot.free = 1;
        // A slot freed below next_free becomes the next one handed out; without this it would stay
        // unused.
        if (pool->next_free > i) {
            pool->next_free = i;
        }
        return TARN_S_OK;
    }
    return TARN_E_NO_CONTENT;
}

// ---------------------------------------------------------------------------------------------
// Keyed list

TARN_RESULT keylist_create(TARN_KEYED_LIST** list)
{
    if (list == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* created = static_cast<TARN_KEYED_LIST*>(memory_alloc(sizeof(TARN_KEYED_LIST)));
    if (created == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(created, 0, sizeof(*created));
    const TARN_RESULT result = nodepool_create(&created->pool);
    if (TARN_FAILED(result)) {
        // The list record is given back when its pool cannot be made, and the caller's pointer
        // stays untouched.
        memory_free(created);
        return result;
    }
    // Must precede the first take, because the chunk is cut into items of this size.
    created->pool->item_size = sizeof(TARN_KEYED_LIST_NODE);
    created->compare = keylist_compare_identity;
    *list = created;
    return TARN_S_OK;
}

TARN_RESULT keylist_destroy(TARN_KEYED_LIST* list)
{
    if (list == nullptr) {
        return TARN_S_OK;
    }
    // The nodes live in the pool's chunks, so no walk over the list is needed. Whatever keys and
    // values point to is not freed.
    nodepool_destroy(list->pool);
    memory_free(list);
    return TARN_S_OK;
}

TARN_RESULT keylist_insert(TARN_KEYED_LIST* list, std::uintptr_t key, std::uintptr_t value)
{
    if (list == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (list->compare == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The replaced node goes back to the pool first, so the take below reuses its slot and
    // cannot fail for want of memory after the old entry is gone.
    if (TARN_KEYED_LIST_NODE* present = keylist_search(list, key)) {
        // A replaced entry loses its place: inserting key 1 into (1, 2) leaves the order (2, 1).
        keylist_unlink(list, present);
    }
    void* item = nullptr;
    const TARN_RESULT taken = nodepool_take(list->pool, &item);
    if (TARN_FAILED(taken)) {
        return taken;
    }
    auto* node = static_cast<TARN_KEYED_LIST_NODE*>(item);
    node->key = key;
    node->value = value;
    // The order of the links matters: the old last node is read here, before list->last is moved
    // on to the new one.
    node->previous = list->last;
    node->next = nullptr;
    if (list->last != nullptr) {
        list->last->next = node;
    } else {
        list->first = node;
    }
    list->last = node;
    ++list->count;
    return TARN_S_OK;
}

// The node found stays in the list and is valid until its entry is removed or replaced or the list
// destroyed. On failure *node is left unchanged.
TARN_RESULT keylist_find(TARN_KEYED_LIST* list, std::uintptr_t key, TARN_KEYED_LIST_NODE** node)
{
    if (list == nullptr || node == nullptr || list->compare == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_KEYED_LIST_NODE* found = keylist_search(list, key);
    if (found == nullptr) {
        return TARN_E_NO_CONTENT;
    }
    *node = found;
    return TARN_S_OK;
}

// Takes out one entry, the first match, even if a changed compare function makes several equal.
TARN_RESULT keylist_remove(TARN_KEYED_LIST* list, std::uintptr_t key)
{
    if (list == nullptr || list->compare == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_KEYED_LIST_NODE* found = keylist_search(list, key);
    if (found == nullptr) {
        return TARN_E_NO_CONTENT;
    }
    keylist_unlink(list, found);
    return TARN_S_OK;
}

// An empty list is a success with a null node, so a walk has to test the node and not just the
// result.
TARN_RESULT keylist_first(TARN_KEYED_LIST* list, TARN_KEYED_LIST_NODE** node)
{
    if (list == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *node = list->first;
    return TARN_S_OK;
}

// Success with null marks the end. To remove nodes during a walk, fetch the next one first: a
// removed node is zeroed, and its next would read as the end of the list.
TARN_RESULT keylist_node_next(TARN_KEYED_LIST_NODE* node, TARN_KEYED_LIST_NODE** next)
{
    if (node == nullptr || next == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *next = node->next;
    return TARN_S_OK;
}

TARN_RESULT keylist_node_prev(TARN_KEYED_LIST_NODE* node, TARN_KEYED_LIST_NODE** previous)
{
    if (node == nullptr || previous == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *previous = node->previous;
    return TARN_S_OK;
}

TARN_RESULT keylist_node_key(TARN_KEYED_LIST_NODE* node, std::uintptr_t* key)
{
    if (node == nullptr || key == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *key = node->key;
    return TARN_S_OK;
}

TARN_RESULT keylist_node_value(TARN_KEYED_LIST_NODE* node, std::uintptr_t* value)
{
    if (node == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *value = node->value;
    return TARN_S_OK;
}

// Existing nodes are not compared again, so entries that the new function holds equal stay side by
// side until they are removed or replaced one at a time.
TARN_RESULT keylist_set_compare(TARN_KEYED_LIST* list, TarnKeyCompare compare)
{
    if (list == nullptr || compare == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    list->compare = compare;
    return TARN_S_OK;
}

TARN_RESULT keylist_set_pool_growth(TARN_KEYED_LIST* list, std::uint32_t items_per_chunk)
{
    if (list == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A growth of 0 would make nodepool_grow report lack of memory later, so it is refused here.
    if (items_per_chunk == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    list->pool->growth = items_per_chunk;
    return TARN_S_OK;
}
