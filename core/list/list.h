// Keyed list and node pool.
//
// A doubly linked list of (key, value) nodes with a replaceable compare function. Its nodes come
// from a node pool that grows in chunks and keeps every chunk until it is destroyed, so taking and
// giving back a node never returns memory to the global pool. All memory comes from the global
// pool (memory_alloc, memory_realloc, memory_free). The functions are called directly, take no
// lock (a list is used by one thread at a time) and return TARN_RESULT: 0x8015 for a null pointer
// argument, 0x8001 when memory runs out.
#pragma once

#include "tarn/tarn_types.h"

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Node pool

struct TARN_NODE_POOL_SLOT {
    std::uint8_t free; // 1 while the item is not handed out
    void* item;
};

struct TARN_NODE_POOL {
    TARN_NODE_POOL_SLOT* slots;
    std::uint32_t slot_count;
    std::uint32_t next_free;    // lowest slot that may be free
    std::uint32_t highest_used; // largest slot index ever handed out
    std::uint32_t item_size;    // bytes per item (4 unless the owner sets another size)
    std::uint32_t growth;       // items added per chunk (10 unless the owner sets another count)
    void** chunks;
    std::uint32_t chunk_count;
};

inline constexpr std::uint32_t TARN_NODE_POOL_DEFAULT_ITEM_SIZE = 4;
inline constexpr std::uint32_t TARN_NODE_POOL_DEFAULT_GROWTH = 10;

// A pool without chunks, item size 4, growth 10. The owner may change item_size and growth before
// the first take.
TARN_RESULT nodepool_create(TARN_NODE_POOL** pool);
// Frees every chunk, the chunk array, the slot array and the pool record; null is ignored.
TARN_RESULT nodepool_destroy(TARN_NODE_POOL* pool);
// Hands out the item of the lowest free slot, zeroed, growing the pool by one chunk when no slot
// is free; 0x8001 when it cannot grow.
TARN_RESULT nodepool_take(TARN_NODE_POOL* pool, void** item);
// Gives an item back (zeroed at once); 0x8805 when it is not an item of this pool that is handed
// out at present.
TARN_RESULT nodepool_release(TARN_NODE_POOL* pool, void* item);
// Adds one chunk of growth items; 0x8001 (pool unchanged) when memory runs out.
TARN_RESULT nodepool_grow(TARN_NODE_POOL* pool);

// ---------------------------------------------------------------------------------------------
// Keyed list

// Keys and values are pointer-sized: callers keep pointers in them.
struct TARN_KEYED_LIST_NODE {
    TARN_KEYED_LIST_NODE* next;
    TARN_KEYED_LIST_NODE* previous;
    std::uintptr_t key;
    std::uintptr_t value;
};

// Compares the key of a node with the key searched: 0 when they are equal.
using TarnKeyCompare = int (*)(std::uintptr_t node_key, std::uintptr_t searched_key);

struct TARN_KEYED_LIST {
    TARN_NODE_POOL* pool;
    TARN_KEYED_LIST_NODE* first;
    TARN_KEYED_LIST_NODE* last;
    TarnKeyCompare compare; // default: identity of the two keys
    std::uint32_t count;
};

TARN_RESULT keylist_create(TARN_KEYED_LIST** list);
// Destroys the list's pool and the list; null is ignored.
TARN_RESULT keylist_destroy(TARN_KEYED_LIST* list);
// Removes a node whose key compares equal, then appends (key, value) at the end.
TARN_RESULT keylist_insert(TARN_KEYED_LIST* list, std::uintptr_t key, std::uintptr_t value);
// The first node from the front whose key compares equal; 0x8805 when there is none.
TARN_RESULT keylist_find(TARN_KEYED_LIST* list, std::uintptr_t key, TARN_KEYED_LIST_NODE** node);
// 0x8805 when no node has the key.
TARN_RESULT keylist_remove(TARN_KEYED_LIST* list, std::uintptr_t key);
// The first node, null for an empty list.
TARN_RESULT keylist_first(TARN_KEYED_LIST* list, TARN_KEYED_LIST_NODE** node);
TARN_RESULT keylist_node_next(TARN_KEYED_LIST_NODE* node, TARN_KEYED_LIST_NODE** next);
TARN_RESULT keylist_node_prev(TARN_KEYED_LIST_NODE* node, TARN_KEYED_LIST_NODE** previous);
TARN_RESULT keylist_node_key(TARN_KEYED_LIST_NODE* node, std::uintptr_t* key);
TARN_RESULT keylist_node_value(TARN_KEYED_LIST_NODE* node, std::uintptr_t* value);
// 0x8015 for a null function.
TARN_RESULT keylist_set_compare(TARN_KEYED_LIST* list, TarnKeyCompare compare);
// Items per chunk of the list's pool from the next growth on; 0x8002 for 0.
TARN_RESULT keylist_set_pool_growth(TARN_KEYED_LIST* list, std::uint32_t items_per_chunk);
