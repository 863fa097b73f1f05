// Element pool: a growable set of equal-size records (requests, jobs, clients, queue records).
//
// Elements come from the environment's heap through its memory services and are never given back
// before the pool is destroyed: after the pool has grown, taking and returning an element is a
// constant-time ring operation. A pool that grows to its maximum at creation takes its elements in
// runs, each run one heap block filled with as many elements as it holds; every other pool takes
// one block per element. A pool belongs to one environment and is used only from the
// thread that runs it; it takes no lock. The functions are called directly.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// Grow to the maximum when the pool is created, so that it never allocates afterwards.
inline constexpr std::uint32_t TARN_ELEMENT_POOL_PREALLOCATE = 1;
// Leave a taken payload as it was when it was returned instead of zeroing it.
inline constexpr std::uint32_t TARN_ELEMENT_POOL_NO_ZERO = 2;
// Reuse elements in the order they were returned; without it the last one returned is taken first.
inline constexpr std::uint32_t TARN_ELEMENT_POOL_PUT_TAIL = 4;

inline constexpr std::uint32_t TARN_ELEMENT_POOL_NO_LIMIT = 0xFFFFFFFFu;

// The header in front of each payload; callers see only the payload.
struct TARN_ELEMENT_HEADER {
    TARN_ELEMENT_HEADER* next;
    TARN_ELEMENT_HEADER* previous;
    std::uint32_t number; // index in the element table, stable for the pool's life
    std::uint8_t free;    // 1 on the free ring, 0 in use
    std::uint8_t run;     // 1 when the element starts the heap block it lies in
};
// Payloads start this far behind their header, keeping the heap's 16-byte alignment.
inline constexpr std::size_t TARN_ELEMENT_HEADER_SIZE = 32;
static_assert(sizeof(TARN_ELEMENT_HEADER) <= TARN_ELEMENT_HEADER_SIZE);

struct TARN_ELEMENT_POOL;
using TarnElementPut = void (*)(TARN_ELEMENT_POOL* pool, TARN_ELEMENT_HEADER* element);

struct TARN_ELEMENT_POOL {
    TARN_ELEMENT_HEADER in_use;    // head of the circular ring of elements in use
    TARN_ELEMENT_HEADER free_ring; // head of the circular ring of free elements
    TarnElementPut put;            // inserts a returned element into the free ring
    std::uint32_t flags;
    TARN_ELEMENT_HEADER** table; // every element ever allocated, by number
    std::uint32_t maximum;       // TARN_ELEMENT_POOL_NO_LIMIT for no limit
    std::uint32_t count;         // elements allocated so far
    std::uint32_t payload_size;
};

// Allocates the pool record from the environment and initialises it; 0x8015 for a null out
// pointer, 0x8001 when memory is short (nothing is kept).
TARN_RESULT elempool_create(TARN_ENV* env, TARN_ELEMENT_POOL** pool, std::uint32_t maximum,
                            std::uint32_t payload_size, std::uint32_t flags);
// Initialises a pool record that was allocated from the environment (elempool_destroy frees it);
// with TARN_ELEMENT_POOL_PREALLOCATE it grows to the maximum (0x8001 when that fails).
TARN_RESULT elempool_init(TARN_ENV* env, TARN_ELEMENT_POOL* pool, std::uint32_t maximum,
                          std::uint32_t payload_size, std::uint32_t flags);
// Takes an element, growing geometrically (1, 2, 4, ... up to the maximum) when none is free.
// 0x8015 for a null pool or out pointer, 0x8001 when the maximum is reached or memory is short.
TARN_RESULT elempool_get(TARN_ENV* env, TARN_ELEMENT_POOL* pool, void** payload,
                         std::uint32_t* number);
// Returns an element to the free ring. 0x8015 for a null pool or payload; 0x8047 for a payload
// that is not an element of this pool in use (returning one twice would hand it out twice).
TARN_RESULT elempool_put(TARN_ENV* env, TARN_ELEMENT_POOL* pool, void* payload);
// Grows the pool to n elements; 0x8001 when memory is short (elements made so far stay).
TARN_RESULT elempool_grow(TARN_ENV* env, TARN_ELEMENT_POOL* pool, std::uint32_t n);
// Frees every element, the table and the pool record and clears *pool; 0x8002 for a null pool.
TARN_RESULT elempool_destroy(TARN_ENV* env, TARN_ELEMENT_POOL** pool);
