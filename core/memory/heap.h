// Buddy heaps and the global memory pool.
//
// Every byte of dynamic memory of the library comes from a buddy heap with power-of-two blocks.
// The global pool is one heap over one large area obtained once from the run-time library; every
// service environment owns a heap of its own that starts empty and grows by whole chunks taken
// from the pool. Without a pool (size 0) the global functions are the run-time library's
// allocator and environment heaps take their chunks from malloc.
//
// Block layout on 64-bit: a block of order k occupies 64 << k bytes, the 32-byte header included,
// and carries (64 << k) - 32 payload bytes. Blocks sit at multiples of their size from a 16-byte
// aligned chunk start, so every payload is 16-byte aligned.
//
// Under AddressSanitizer the heaps poison every byte of their memory that no caller owns: the
// headers, the free blocks, and the slack between a payload's requested size and its block's end.
// A handed-out block is unpoisoned for exactly the requested size; ASan's shadow says "the first k
// bytes of this 8-byte granule are addressable", and since headers, payload starts and block ends
// all lie on multiples of 16, the payload's end is the only boundary off a granule and it has just
// that form. So ASan reports, as for malloc:
// - any access from the first byte past the requested size to the end of the block, and into the
//   next block's header (32 bytes behind an exactly filled block), and any access to the block's
//   own header in front of the payload;
// - any access to a block after it was freed or moved by a reallocation, until the heap hands the
//   same bytes out again. There is no quarantine: a free block is the first one taken for the next
//   request of its size, so a stale pointer into a block given out anew goes unseen, as does a
//   stray access that lands in another live block's requested bytes.
// ASan names such an access a "use-after-poison"; behind the last block of the pool's area or of
// a chunk from malloc lies malloc's redzone, and the report is a "heap-buffer-overflow". A second
// free of a block stays silently ignored, as in every build.
#pragma once

#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>

// 1 when built with AddressSanitizer (GCC's __SANITIZE_ADDRESS__ or Clang's feature test).
#if defined(__SANITIZE_ADDRESS__)
#define TARN_MEMORY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_MEMORY_ASAN 1
#endif
#endif
#ifndef TARN_MEMORY_ASAN
#define TARN_MEMORY_ASAN 0
#endif

struct TARN_CRITICAL_SECTION;

// The smallest block is 64 bytes: order k is 64 << k bytes.
inline constexpr std::uint32_t TARN_HEAP_BLOCK_SHIFT = 6;
inline constexpr std::size_t TARN_HEAP_HEADER_SIZE = 32;
inline constexpr std::uint32_t TARN_HEAP_ORDER_COUNT = 32;
inline constexpr std::uint32_t TARN_HEAP_POOL_ID = 0xA6680000u;

// Bits of the order/flags word of a block header.
inline constexpr std::uint32_t TARN_BLOCK_ORDER_MASK = 0x1Fu;
inline constexpr std::uint32_t TARN_BLOCK_IN_USE = 0x20u;
// A block obtained whole from outside the heap: the pool's area or a chunk taken from the pool.
inline constexpr std::uint32_t TARN_BLOCK_CHUNK_ROOT = 0x40u;
// How many times the block was halved while keeping its address (it is the lower half of a pair).
inline constexpr std::uint32_t TARN_BLOCK_SPLIT_MASK = 0x1F00u;
inline constexpr std::uint32_t TARN_BLOCK_SPLIT_ONE = 0x100u;

// The header in front of every block; the payload follows 32 bytes after its start.
struct TARN_BLOCK_HEADER {
    std::uint32_t heap_id;
    // Bits 0-4 order, 0x20 in use, 0x40 chunk root, bits 8-12 split depth; for a chunk root bits
    // 16-31 keep the low 16 bits of the word the chunk had as a block of the global pool.
    std::uint32_t order_flags;
    TARN_BLOCK_HEADER* next;
    TARN_BLOCK_HEADER* previous;
    std::uint64_t reserved; // pads the header to 32 bytes so that payloads stay 16-byte aligned
};
static_assert(sizeof(TARN_BLOCK_HEADER) == TARN_HEAP_HEADER_SIZE);

struct TARN_MEMORY_STATS {
    std::uint64_t bytes_in_use; // sizes (64 << order) of the blocks handed out, headers included
    std::uint64_t peak_bytes_in_use;
    std::uint32_t operation_count; // one per allocation and one per free
};

struct TARN_HEAP {
    TARN_BLOCK_HEADER in_use;                            // circular list of the blocks handed out
    TARN_BLOCK_HEADER free_lists[TARN_HEAP_ORDER_COUNT]; // circular, one per order
    std::uint32_t chunk_order; // order of the chunks taken when growing; the pool: its area
    std::uint32_t heap_id;
    void* area; // global pool only: the area obtained from malloc
    std::uint64_t bytes_in_use;
    std::uint64_t peak_bytes_in_use;
    std::uint32_t operation_count;
    TARN_CRITICAL_SECTION* lock; // global pool only
};

// Order of a block of n bytes (header included): n rounded up to 2^m gives m - 6, at least 0.
// A value of 32 or more means that no block is that large.
std::uint32_t memory_size_to_order(std::uint64_t size);
// Payload bytes a block of that order carries.
inline constexpr std::size_t memory_order_capacity(std::uint32_t order)
{
    return (std::size_t{1} << (order + TARN_HEAP_BLOCK_SHIFT)) - TARN_HEAP_HEADER_SIZE;
}

// Heap primitives. They take no lock: calls on one heap must not overlap (the pool's global
// functions below hold its lock around them).
TARN_BLOCK_HEADER* memory_take_block(TARN_HEAP* heap, std::uint32_t order);
void memory_release_block(TARN_HEAP* heap, TARN_BLOCK_HEADER* block);
void* memory_heap_alloc(TARN_HEAP* heap, std::size_t size);
void* memory_heap_alloc_grow(TARN_HEAP* heap, std::size_t size);
void memory_heap_free(TARN_HEAP* heap, void* payload);
void* memory_heap_realloc(TARN_HEAP* heap, void* payload, std::size_t size);
void* memory_heap_realloc_grow(TARN_HEAP* heap, void* payload, std::size_t size);
TARN_RESULT memory_heap_get_stats(const TARN_HEAP* heap, TARN_MEMORY_STATS* stats);
// An environment heap whose chunk order is the order of size; 0x8001 without memory for the
// record. The record comes from the global pool (memory_alloc).
TARN_RESULT memory_heap_create(std::size_t size, TARN_HEAP** heap);
// Frees every block still in use, gives every chunk back and frees the record.
TARN_RESULT memory_heap_destroy(TARN_HEAP* heap);
// The id a new environment heap takes when the id counter stands at counter: counter + 1, except
// that the pool's own id is skipped.
std::uint32_t memory_heap_next_id(std::uint32_t counter);
// Number of blocks on the free list of that order (diagnostics and tests).
std::uint32_t memory_heap_count_free(const TARN_HEAP* heap, std::uint32_t order);

// The global pool. Every function below holds the pool's lock while the pool exists.
// size 0 sets up no pool (result 0). Otherwise the area is size rounded up to a power of two;
// 0x8B01 when it cannot be obtained, 0x8B02 when it is not 16-byte aligned. A pool that already
// exists is kept as it is. The message queues of the OS layer take their records and node blocks
// from the pool from then on (TarnMessageQueueSetAllocator), so it must be set up before the first
// queue exists: 0x803F and no pool while queue memory exists.
TARN_RESULT memory_pool_init(std::size_t size);
// Gives the area back and points the message queues at the run-time library's allocator again;
// while queue memory still exists the pool stays as it is (0x803F), since that memory lies in it.
TARN_RESULT memory_pool_release();
void* memory_alloc(std::size_t size);
void memory_free(void* pointer);
void* memory_realloc(void* pointer, std::size_t size);
// A chunk of that order for the environment heap owner_id; its header already carries owner_id.
// Without a pool: a zeroed malloc block. Null when none is left.
TARN_BLOCK_HEADER* memory_pool_take_chunk(std::uint32_t order, std::uint32_t owner_id);
void memory_pool_return_chunk(TARN_BLOCK_HEADER* chunk);
// 0x850C without a pool, nothing written.
TARN_RESULT memory_pool_get_stats(TARN_MEMORY_STATS* stats);
// The pool's heap record, null without a pool (diagnostics and tests; take the pool's lock or
// call it where no other thread allocates).
const TARN_HEAP* memory_pool_get_heap();
