// Element pool: see pool.h.
#include "runtime/pool/pool.h"

#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <cstring>

namespace {

void ring_init(TARN_ELEMENT_HEADER* head)
{
    head->next = head;
    head->previous = head;
}

void ring_unlink(TARN_ELEMENT_HEADER* element)
{
    element->previous->next = element->next;
    element->next->previous = element->previous;
    element->next = element;
    element->previous = element;
}

void ring_insert_after(TARN_ELEMENT_HEADER* position, TARN_ELEMENT_HEADER* element)
{
    element->previous = position;
    element->next = position->next;
    position->next->previous = element;
    position->next = element;
}

// The returned element is the next one taken.
void put_at_head(TARN_ELEMENT_POOL* pool, TARN_ELEMENT_HEADER* element)
{
    ring_insert_after(&pool->free_ring, element);
}

// Elements are reused in the order they were returned.
void put_at_tail(TARN_ELEMENT_POOL* pool, TARN_ELEMENT_HEADER* element)
{
    ring_insert_after(pool->free_ring.previous, element);
}

std::uint8_t* payload_of(TARN_ELEMENT_HEADER* element)
{
    return reinterpret_cast<std::uint8_t*>(element) + TARN_ELEMENT_HEADER_SIZE;
}

// Elements of a run follow each other at this distance, each header on the heap's 16-byte
// alignment as a block of its own would have it.
std::size_t element_stride(const TARN_ELEMENT_POOL* pool)
{
    return (TARN_ELEMENT_HEADER_SIZE + std::size_t{pool->payload_size} + 15) & ~std::size_t{15};
}

// A run fills at most one chunk of the environment's heap.
constexpr std::uint32_t largest_run_order()
{
    std::uint32_t order = 0;
    while ((std::size_t{1} << (order + 1 + TARN_HEAP_BLOCK_SHIFT)) <= TARN_ENV_HEAP_CHUNK_SIZE) {
        ++order;
    }
    return order;
}

// How many of the wanted elements the next run holds: as many as fill the largest block that they
// fill completely, so that a block's unused rest stays below one element.
std::uint32_t run_length(std::size_t stride, std::uint32_t wanted)
{
    for (std::uint32_t order = largest_run_order() + 1; order-- > 0;) {
        const std::size_t fits = memory_order_capacity(order) / stride;
        if (fits >= 1 && fits <= wanted) {
            return static_cast<std::uint32_t>(fits);
        }
    }
    return 1; // an element larger than a chunk: a block of its own
}

} // namespace

TARN_RESULT elempool_init(TARN_ENV* env, TARN_ELEMENT_POOL* pool, std::uint32_t maximum,
                          std::uint32_t payload_size, std::uint32_t flags)
{
    if (env == nullptr || pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::memset(pool, 0, sizeof(*pool));
    ring_init(&pool->in_use);
    ring_init(&pool->free_ring);
    pool->put = (flags & TARN_ELEMENT_POOL_PUT_TAIL) != 0 ? put_at_tail : put_at_head;
    pool->flags = flags;
    pool->maximum = maximum;
    pool->payload_size = payload_size;
    if ((flags & TARN_ELEMENT_POOL_PREALLOCATE) != 0) {
        return elempool_grow(env, pool, maximum);
    }
    return TARN_S_OK;
}

TARN_RESULT elempool_create(TARN_ENV* env, TARN_ELEMENT_POOL** pool, std::uint32_t maximum,
                            std::uint32_t payload_size, std::uint32_t flags)
{
    if (env == nullptr || pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* created = static_cast<TARN_ELEMENT_POOL*>(env_alloc(env, sizeof(TARN_ELEMENT_POOL)));
    if (created == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT result = elempool_init(env, created, maximum, payload_size, flags);
    if (TARN_FAILED(result)) {
        elempool_destroy(env, &created);
        return TARN_E_NO_MEMORY;
    }
    *pool = created;
    return TARN_S_OK;
}

TARN_RESULT elempool_grow(TARN_ENV* env, TARN_ELEMENT_POOL* pool, std::uint32_t n)
{
    if (pool == nullptr || env == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (n <= pool->count) {
        return TARN_S_OK;
    }
    // The memory service writes null on failure and keeps the old block, so the old table stays
    // valid until the new one exists.
    void* table = pool->table;
    service_call(env, SVC_MEMORY_REALLOC, sizeof(TARN_ELEMENT_HEADER*) * std::size_t{n}, &table);
    if (table == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    pool->table = static_cast<TARN_ELEMENT_HEADER**>(table);
    const bool runs = (pool->flags & TARN_ELEMENT_POOL_PREALLOCATE) != 0;
    const std::size_t stride = element_stride(pool);
    while (pool->count < n) {
        const std::uint32_t length = runs ? run_length(stride, n - pool->count) : 1;
        const std::size_t size = length == 1 ? TARN_ELEMENT_HEADER_SIZE + pool->payload_size
                                             : stride * length;
        auto* block = static_cast<std::uint8_t*>(env_alloc(env, size));
        if (block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        std::memset(block, 0, size);
        for (std::uint32_t i = 0; i < length; ++i) {
            auto* element = reinterpret_cast<TARN_ELEMENT_HEADER*>(block + i * stride);
            element->number = pool->count;
            element->free = 1;
            element->run = i == 0 ? 1 : 0;
            pool->table[pool->count++] = element;
            put_at_tail(pool, element);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT elempool_get(TARN_ENV* env, TARN_ELEMENT_POOL* pool, void** payload,
                         std::uint32_t* number)
{
    if (env == nullptr || pool == nullptr || payload == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (pool->free_ring.next == &pool->free_ring) {
        if (pool->count >= pool->maximum) {
            return TARN_E_NO_MEMORY;
        }
        std::uint64_t target = pool->count == 0 ? 1 : std::uint64_t{pool->count} * 2;
        if (target > pool->maximum) {
            target = pool->maximum;
        }
        const TARN_RESULT grown = elempool_grow(env, pool, static_cast<std::uint32_t>(target));
        if (TARN_FAILED(grown)) {
            return grown;
        }
    }
    TARN_ELEMENT_HEADER* element = pool->free_ring.next;
    ring_unlink(element);
    element->free = 0;
    ring_insert_after(pool->in_use.previous, element);
    if ((pool->flags & TARN_ELEMENT_POOL_NO_ZERO) == 0) {
        std::memset(payload_of(element), 0, pool->payload_size);
    }
    *payload = payload_of(element);
    if (number != nullptr) {
        *number = element->number;
    }
    return TARN_S_OK;
}

TARN_RESULT elempool_put(TARN_ENV* env, TARN_ELEMENT_POOL* pool, void* payload)
{
    static_cast<void>(env);
    if (pool == nullptr || payload == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* element = reinterpret_cast<TARN_ELEMENT_HEADER*>(static_cast<std::uint8_t*>(payload) -
                                                           TARN_ELEMENT_HEADER_SIZE);
    if (element->number >= pool->count || pool->table[element->number] != element ||
        element->free != 0) {
        return TARN_E_BAD_OBJECT;
    }
    ring_unlink(element);
    element->free = 1;
    pool->put(pool, element);
    return TARN_S_OK;
}

TARN_RESULT elempool_destroy(TARN_ENV* env, TARN_ELEMENT_POOL** pool)
{
    if (env == nullptr || pool == nullptr || *pool == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_ELEMENT_POOL* record = *pool;
    // From the last element down, so that no header is read after its block went back.
    for (std::uint32_t i = record->count; i-- > 0;) {
        if (record->table[i]->run != 0) {
            env_free(env, record->table[i]);
        }
    }
    env_free(env, record->table);
    env_free(env, record);
    *pool = nullptr;
    return TARN_S_OK;
}
