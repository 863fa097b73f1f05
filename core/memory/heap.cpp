// Buddy heap primitives and environment heaps.
//
// Buddies are found by the split depth kept in each header, never by address alignment, so a chunk
// need not be aligned to its size: a block with split depth d > 0 is a lower half and has its buddy
// directly above it; a block with depth 0 that is not a chunk root is an upper half with its buddy
// directly below.
//
// Under AddressSanitizer every byte of a heap's memory is poisoned except the requested bytes of
// the blocks handed out (heap.h says what that catches). Headers stay poisoned for good: the
// functions that read and write them are marked TARN_HEAP_BOOKKEEPING and left uninstrumented,
// rather than unpoisoning a header around each access. So the shadow of a header never changes
// while its block exists, which matters across threads: the pool tests the heap id in the header
// of a neighbouring chunk that an environment heap on another thread owns, and flipping that
// header's shadow there would race with the owner's own accesses. Shadow otherwise changes only
// for a block's payload, done by the heap that owns the block under that heap's serialisation
// (the pool's lock, the caller's for an environment heap); blocks start on multiples of 16, so no
// two blocks share a shadow byte. A block is poisoned whole before it goes back, because a chunk
// that goes back to the pool may be taken by another thread at once.
#include "core/memory/heap.h"

#include "core/os/os.h"
#include "core/os/queue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if TARN_MEMORY_ASAN
#include <sanitizer/asan_interface.h>
#define TARN_HEAP_BOOKKEEPING __attribute__((no_sanitize_address))
#else
#define TARN_HEAP_BOOKKEEPING
#endif

namespace {

void list_init(TARN_BLOCK_HEADER* head, std::uint32_t heap_id, std::uint32_t word);
void list_unlink(TARN_BLOCK_HEADER* block);
void list_push(TARN_BLOCK_HEADER* head, TARN_BLOCK_HEADER* block);
TARN_BLOCK_HEADER* block_at(TARN_BLOCK_HEADER* block, std::ptrdiff_t offset);
bool buddy_is_free(const TARN_HEAP* heap, const TARN_BLOCK_HEADER* buddy, std::uint32_t order);
TARN_BLOCK_HEADER* take_block_grow(TARN_HEAP* heap, std::uint32_t order);
std::uint32_t order_for_payload(std::size_t size);
void count_allocation(TARN_HEAP* heap, std::uint32_t order);
void free_block(TARN_HEAP* heap, TARN_BLOCK_HEADER* block);
void release_blocks_in_use(TARN_HEAP* heap);
void poison(const void* start, std::size_t length);
void unpoison(const void* start, std::size_t length);
void expose_payload(TARN_BLOCK_HEADER* block, std::size_t size);
void hide_payload(TARN_BLOCK_HEADER* block, std::uint32_t order);
void* resize(TARN_HEAP* heap, void* payload, std::size_t size, bool grow);

// Orders 31 and above would overflow the 5-bit order field when merged; no such block exists.
constexpr std::uint32_t kMaxMergeOrder = TARN_HEAP_ORDER_COUNT - 1;
// Adding this to an order/flags word halves the block and counts one more split in one step.
constexpr std::uint32_t kSplitStep = TARN_BLOCK_SPLIT_ONE - 1;

std::atomic<std::uint32_t> g_heap_id_counter{TARN_HEAP_POOL_ID};

TARN_HEAP_BOOKKEEPING std::uint32_t order_of(const TARN_BLOCK_HEADER* block)
{
    return block->order_flags & TARN_BLOCK_ORDER_MASK;
}

TARN_HEAP_BOOKKEEPING std::uint32_t split_depth_of(const TARN_BLOCK_HEADER* block)
{
    return (block->order_flags & TARN_BLOCK_SPLIT_MASK) >> 8;
}

std::size_t block_size(std::uint32_t order)
{
    return std::size_t{1} << (order + TARN_HEAP_BLOCK_SHIFT);
}

TARN_BLOCK_HEADER* header_of(void* payload)
{
    return reinterpret_cast<TARN_BLOCK_HEADER*>(static_cast<std::byte*>(payload) -
                                                TARN_HEAP_HEADER_SIZE);
}

void* payload_of(TARN_BLOCK_HEADER* block)
{
    return reinterpret_cast<std::byte*>(block) + TARN_HEAP_HEADER_SIZE;
}

void poison([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t length)
{
#if TARN_MEMORY_ASAN
    __asan_poison_memory_region(start, length);
#endif
}

void unpoison([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t length)
{
#if TARN_MEMORY_ASAN
    __asan_unpoison_memory_region(start, length);
#endif
}

// The block was poisoned whole: only its first size payload bytes become addressable.
void expose_payload(TARN_BLOCK_HEADER* block, std::size_t size)
{
    unpoison(payload_of(block), size);
}

void hide_payload(TARN_BLOCK_HEADER* block, std::uint32_t order)
{
    poison(payload_of(block), memory_order_capacity(order));
}

TARN_HEAP_BOOKKEEPING void list_init(TARN_BLOCK_HEADER* head, std::uint32_t heap_id,
                                     std::uint32_t word)
{
    head->heap_id = heap_id;
    head->order_flags = word;
    head->next = head;
    head->previous = head;
    head->reserved = 0;
}

TARN_HEAP_BOOKKEEPING void list_unlink(TARN_BLOCK_HEADER* block)
{
    block->previous->next = block->next;
    block->next->previous = block->previous;
    block->next = block;
    block->previous = block;
}

TARN_HEAP_BOOKKEEPING void list_push(TARN_BLOCK_HEADER* head, TARN_BLOCK_HEADER* block)
{
    block->next = head->next;
    block->previous = head;
    head->next->previous = block;
    head->next = block;
}

TARN_BLOCK_HEADER* block_at(TARN_BLOCK_HEADER* block, std::ptrdiff_t offset)
{
    return reinterpret_cast<TARN_BLOCK_HEADER*>(reinterpret_cast<std::byte*>(block) + offset);
}

// The heap id is tested first: a chunk lent to an environment heap carries that heap's id from
// the moment the pool hands it out, so the pool never merges with it nor reads the rest of a
// header that another thread may be writing.
TARN_HEAP_BOOKKEEPING bool buddy_is_free(const TARN_HEAP* heap, const TARN_BLOCK_HEADER* buddy,
                                         std::uint32_t order)
{
    return buddy->heap_id == heap->heap_id && order_of(buddy) == order &&
           (buddy->order_flags & TARN_BLOCK_IN_USE) == 0;
}

std::uint32_t order_for_payload(std::size_t size)
{
    if (size > (std::size_t{1} << 48)) {
        return TARN_HEAP_ORDER_COUNT;
    }
    return memory_size_to_order(std::uint64_t{size} + TARN_HEAP_HEADER_SIZE);
}

// The counters change only where the heap's owner (or the pool's lock) serialises the changes,
// but the memory statistics read them from other threads at any time: every access is a relaxed
// atomic one, so a reader sees each counter whole, if not all three from the same instant.
template <typename T>
T counter_load(const T& counter)
{
    return std::atomic_ref<T>(const_cast<T&>(counter)).load(std::memory_order_relaxed);
}

template <typename T>
void counter_store(T& counter, T value)
{
    std::atomic_ref<T>(counter).store(value, std::memory_order_relaxed);
}

void count_operation(TARN_HEAP* heap, std::int64_t bytes)
{
    const std::uint64_t in_use =
        counter_load(heap->bytes_in_use) + static_cast<std::uint64_t>(bytes);
    counter_store(heap->bytes_in_use, in_use);
    if (in_use > counter_load(heap->peak_bytes_in_use)) {
        counter_store(heap->peak_bytes_in_use, in_use);
    }
    counter_store(heap->operation_count, counter_load(heap->operation_count) + 1);
}

void count_allocation(TARN_HEAP* heap, std::uint32_t order)
{
    count_operation(heap, static_cast<std::int64_t>(block_size(order)));
}

TARN_HEAP_BOOKKEEPING void free_block(TARN_HEAP* heap, TARN_BLOCK_HEADER* block)
{
    const std::uint32_t order = order_of(block);
    count_operation(heap, -static_cast<std::int64_t>(block_size(order)));
    hide_payload(block, order);
    block->order_flags &= ~TARN_BLOCK_IN_USE;
    list_unlink(block);
    memory_release_block(heap, block);
}

// Destruction of a heap: the blocks still handed out go back without being counted.
TARN_HEAP_BOOKKEEPING void release_blocks_in_use(TARN_HEAP* heap)
{
    while (heap->in_use.next != &heap->in_use) {
        TARN_BLOCK_HEADER* block = heap->in_use.next;
        hide_payload(block, order_of(block));
        block->order_flags &= ~TARN_BLOCK_IN_USE;
        list_unlink(block);
        memory_release_block(heap, block);
    }
}

TARN_BLOCK_HEADER* take_block_grow(TARN_HEAP* heap, std::uint32_t order)
{
    TARN_BLOCK_HEADER* block = memory_take_block(heap, order);
    if (block != nullptr || order >= TARN_HEAP_ORDER_COUNT) {
        return block;
    }
    const std::uint32_t chunk_order = std::max(heap->chunk_order, order);
    TARN_BLOCK_HEADER* chunk = memory_pool_take_chunk(chunk_order, heap->heap_id);
    if (chunk == nullptr) {
        return nullptr;
    }
    list_push(&heap->free_lists[chunk_order], chunk);
    return memory_take_block(heap, order);
}

void* resize(TARN_HEAP* heap, void* payload, std::size_t size, bool grow)
{
    if (payload == nullptr) {
        return grow ? memory_heap_alloc_grow(heap, size) : memory_heap_alloc(heap, size);
    }
    if (size == 0) {
        memory_heap_free(heap, payload);
        return nullptr;
    }
    TARN_BLOCK_HEADER* old_block = header_of(payload);
    const std::uint32_t old_order = order_of(old_block);
    const std::uint32_t order = order_for_payload(size);
    if (order == old_order) {
        // The block stays; only the part of it that is addressable follows the new size.
        hide_payload(old_block, old_order);
        expose_payload(old_block, size);
        return payload;
    }
    TARN_BLOCK_HEADER* block = grow ? take_block_grow(heap, order) : memory_take_block(heap, order);
    if (block == nullptr) {
        return nullptr;
    }
    count_allocation(heap, order);
    const std::size_t old_capacity = memory_order_capacity(old_order);
    const std::size_t copied =
        grow ? std::min(old_capacity, size) : std::min(old_capacity, memory_order_capacity(order));
    // The copy may reach past either requested size into the poisoned slack.
    unpoison(payload, copied);
    unpoison(payload_of(block), copied);
    std::memcpy(payload_of(block), payload, copied);
    hide_payload(block, order);
    expose_payload(block, size);
    free_block(heap, old_block);
    return payload_of(block);
}

} // namespace

std::uint32_t memory_size_to_order(std::uint64_t size)
{
    std::uint32_t power = 0;
    while (power < 64 && (std::uint64_t{1} << power) < size) {
        ++power;
    }
    return power > TARN_HEAP_BLOCK_SHIFT ? power - TARN_HEAP_BLOCK_SHIFT : 0;
}

TARN_HEAP_BOOKKEEPING TARN_BLOCK_HEADER* memory_take_block(TARN_HEAP* heap, std::uint32_t order)
{
    if (order >= TARN_HEAP_ORDER_COUNT) {
        return nullptr;
    }
    TARN_BLOCK_HEADER* head = &heap->free_lists[order];
    if (head->next != head) {
        TARN_BLOCK_HEADER* block = head->next;
        list_unlink(block);
        block->order_flags |= TARN_BLOCK_IN_USE;
        list_push(&heap->in_use, block);
        return block;
    }
    TARN_BLOCK_HEADER* block = memory_take_block(heap, order + 1);
    if (block == nullptr) {
        return nullptr;
    }
    block->order_flags += kSplitStep;
    TARN_BLOCK_HEADER* upper = block_at(block, static_cast<std::ptrdiff_t>(block_size(order)));
    list_init(upper, heap->heap_id, order);
    memory_release_block(heap, upper);
    return block;
}

TARN_HEAP_BOOKKEEPING void memory_release_block(TARN_HEAP* heap, TARN_BLOCK_HEADER* block)
{
    for (;;) {
        const std::uint32_t order = order_of(block);
        if (order >= kMaxMergeOrder) {
            break;
        }
        const std::uint32_t depth = split_depth_of(block);
        const auto offset = static_cast<std::ptrdiff_t>(block_size(order));
        if (depth != 0) {
            // The pool's area starts with split depth 1: merged whole it would look for a buddy
            // beyond its own end, so the search stops at the area itself.
            if (depth == 1 && (block->order_flags & TARN_BLOCK_CHUNK_ROOT) != 0 &&
                static_cast<void*>(block) == heap->area) {
                break;
            }
            TARN_BLOCK_HEADER* buddy = block_at(block, offset);
            if (!buddy_is_free(heap, buddy, order)) {
                break;
            }
            list_unlink(buddy);
            block->order_flags -= kSplitStep;
        } else if ((block->order_flags & TARN_BLOCK_CHUNK_ROOT) != 0) {
            block->next = block;
            block->previous = block;
            memory_pool_return_chunk(block);
            return;
        } else {
            TARN_BLOCK_HEADER* buddy = block_at(block, -offset);
            if (!buddy_is_free(heap, buddy, order)) {
                break;
            }
            list_unlink(buddy);
            buddy->order_flags -= kSplitStep;
            block = buddy;
        }
    }
    list_push(&heap->free_lists[order_of(block)], block);
}

void* memory_heap_alloc(TARN_HEAP* heap, std::size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    const std::uint32_t order = order_for_payload(size);
    TARN_BLOCK_HEADER* block = memory_take_block(heap, order);
    if (block == nullptr) {
        return nullptr;
    }
    count_allocation(heap, order);
    expose_payload(block, size);
    return payload_of(block);
}

void* memory_heap_alloc_grow(TARN_HEAP* heap, std::size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    const std::uint32_t order = order_for_payload(size);
    TARN_BLOCK_HEADER* block = take_block_grow(heap, order);
    if (block == nullptr) {
        return nullptr;
    }
    count_allocation(heap, order);
    expose_payload(block, size);
    return payload_of(block);
}

TARN_HEAP_BOOKKEEPING void memory_heap_free(TARN_HEAP* heap, void* payload)
{
    if (payload == nullptr) {
        return;
    }
    TARN_BLOCK_HEADER* block = header_of(payload);
    if ((block->order_flags & TARN_BLOCK_IN_USE) == 0) {
        return;
    }
    free_block(heap, block);
}

void* memory_heap_realloc(TARN_HEAP* heap, void* payload, std::size_t size)
{
    return resize(heap, payload, size, false);
}

void* memory_heap_realloc_grow(TARN_HEAP* heap, void* payload, std::size_t size)
{
    return resize(heap, payload, size, true);
}

TARN_RESULT memory_heap_get_stats(const TARN_HEAP* heap, TARN_MEMORY_STATS* stats)
{
    if (heap == nullptr || stats == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    stats->bytes_in_use = counter_load(heap->bytes_in_use);
    stats->peak_bytes_in_use = counter_load(heap->peak_bytes_in_use);
    stats->operation_count = counter_load(heap->operation_count);
    return TARN_S_OK;
}

std::uint32_t memory_heap_next_id(std::uint32_t counter)
{
    const std::uint32_t id = counter + 1;
    return id == TARN_HEAP_POOL_ID ? TARN_HEAP_POOL_ID + 1 : id;
}

namespace {

void memory_heap_init_record(TARN_HEAP* heap, std::uint32_t heap_id, std::uint32_t chunk_order)
{
    std::memset(static_cast<void*>(heap), 0, sizeof(*heap));
    heap->heap_id = heap_id;
    heap->chunk_order = chunk_order;
    list_init(&heap->in_use, heap_id, 0);
    for (std::uint32_t order = 0; order < TARN_HEAP_ORDER_COUNT; ++order) {
        list_init(&heap->free_lists[order], heap_id, order);
    }
}

} // namespace

TARN_RESULT memory_heap_create(std::size_t size, TARN_HEAP** heap)
{
    if (heap == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* record = static_cast<TARN_HEAP*>(memory_alloc(sizeof(TARN_HEAP)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t counter = g_heap_id_counter.load(std::memory_order_relaxed);
    std::uint32_t heap_id = memory_heap_next_id(counter);
    while (!g_heap_id_counter.compare_exchange_weak(counter, heap_id, std::memory_order_relaxed)) {
        heap_id = memory_heap_next_id(counter);
    }
    memory_heap_init_record(record, heap_id, memory_size_to_order(size));
    *heap = record;
    return TARN_S_OK;
}

TARN_RESULT memory_heap_destroy(TARN_HEAP* heap)
{
    if (heap == nullptr) {
        return TARN_S_OK;
    }
    release_blocks_in_use(heap);
    memory_free(heap);
    return TARN_S_OK;
}

TARN_HEAP_BOOKKEEPING std::uint32_t memory_heap_count_free(const TARN_HEAP* heap,
                                                           std::uint32_t order)
{
    std::uint32_t count = 0;
    const TARN_BLOCK_HEADER* head = &heap->free_lists[order];
    for (const TARN_BLOCK_HEADER* block = head->next; block != head; block = block->next) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// The global pool

namespace {

TARN_HEAP g_pool_record;
// Published once the pool is complete; the global functions fall back to the run-time library's
// allocator while it is null.
std::atomic<TARN_HEAP*> g_pool{nullptr};

TARN_HEAP* pool()
{
    return g_pool.load(std::memory_order_acquire);
}

} // namespace

TARN_RESULT memory_pool_init(std::size_t size)
{
    if (size == 0 || pool() != nullptr) {
        return TARN_S_OK;
    }
    const std::uint32_t order = memory_size_to_order(size);
    if (order >= kMaxMergeOrder) {
        return TARN_E_MEMORY_POOL_ALLOC;
    }
    TARN_HEAP* heap = &g_pool_record;
    memory_heap_init_record(heap, TARN_HEAP_POOL_ID, order);
    void* area = std::malloc(block_size(order));
    if (area == nullptr) {
        return TARN_E_MEMORY_POOL_ALLOC;
    }
    // Payloads lie 32 bytes past multiples of 64 from the area's start: a 16-byte aligned area
    // keeps every payload 16-byte aligned.
    if ((reinterpret_cast<std::uintptr_t>(area) & 15u) != 0) {
        std::free(area);
        return TARN_E_MEMORY_POOL_ALIGN;
    }
    TarnInitializeCriticalSection(&heap->lock, nullptr);
    if (heap->lock == nullptr) {
        std::free(area);
        return TARN_E_NO_MEMORY;
    }
    // The message queues' records and node blocks come from the pool too, so that its statistics
    // and its size cover them. The queues can be pointed at it only while none of their memory
    // exists: a pool set up after the first queue would leave that queue's blocks to be freed into
    // the wrong heap, so it is not set up at all.
    const TARN_RESULT queues = TarnMessageQueueSetAllocator(memory_alloc, memory_free);
    if (TARN_FAILED(queues)) {
        TarnDeleteCriticalSection(heap->lock);
        heap->lock = nullptr;
        std::free(area);
        return queues;
    }
    heap->area = area;
    poison(area, block_size(order));
    auto* block = static_cast<TARN_BLOCK_HEADER*>(area);
    list_init(block, TARN_HEAP_POOL_ID, order | TARN_BLOCK_CHUNK_ROOT | TARN_BLOCK_SPLIT_ONE);
    memory_release_block(heap, block);
    g_pool.store(heap, std::memory_order_release);
    return TARN_S_OK;
}

TARN_RESULT memory_pool_release()
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        return TARN_S_OK;
    }
    // Queue memory that still exists lives in the area: the pool stays, and a later start finds
    // it again.
    const TARN_RESULT queues = TarnMessageQueueSetAllocator(nullptr, nullptr);
    if (TARN_FAILED(queues)) {
        return queues;
    }
    g_pool.store(nullptr, std::memory_order_release);
    TarnDeleteCriticalSection(heap->lock);
    heap->lock = nullptr;
    release_blocks_in_use(heap);
    unpoison(heap->area, block_size(heap->chunk_order));
    std::free(heap->area);
    heap->area = nullptr;
    return TARN_S_OK;
}

void* memory_alloc(std::size_t size)
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        return std::malloc(size);
    }
    TarnCriticalSectionGuard guard(heap->lock);
    return memory_heap_alloc(heap, size);
}

void memory_free(void* pointer)
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        std::free(pointer);
        return;
    }
    TarnCriticalSectionGuard guard(heap->lock);
    memory_heap_free(heap, pointer);
}

void* memory_realloc(void* pointer, std::size_t size)
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        return std::realloc(pointer, size);
    }
    TarnCriticalSectionGuard guard(heap->lock);
    return memory_heap_realloc(heap, pointer, size);
}

TARN_HEAP_BOOKKEEPING TARN_BLOCK_HEADER* memory_pool_take_chunk(std::uint32_t order,
                                                                std::uint32_t owner_id)
{
    if (order >= TARN_HEAP_ORDER_COUNT) {
        return nullptr;
    }
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        auto* chunk = static_cast<TARN_BLOCK_HEADER*>(std::calloc(1, block_size(order)));
        if (chunk != nullptr) {
            list_init(chunk, owner_id, order | TARN_BLOCK_CHUNK_ROOT);
            poison(chunk, block_size(order)); // whole, as a chunk from the pool already is
        }
        return chunk;
    }
    TarnCriticalSectionGuard guard(heap->lock);
    TARN_BLOCK_HEADER* chunk = memory_take_block(heap, order);
    if (chunk == nullptr) {
        return nullptr;
    }
    // The chunk now belongs to an environment heap; in the pool it stays marked in use. Its header
    // takes the owner's id under the lock: from here on the pool sees another heap's id there and
    // neither merges with it nor reads the rest of the header, which the owner changes freely.
    list_unlink(chunk);
    count_allocation(heap, order);
    const std::uint32_t pool_word = chunk->order_flags & 0xFFFFu;
    list_init(chunk, owner_id, order | TARN_BLOCK_CHUNK_ROOT | (pool_word << 16));
    return chunk;
}

TARN_HEAP_BOOKKEEPING void memory_pool_return_chunk(TARN_BLOCK_HEADER* chunk)
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        unpoison(chunk, block_size(order_of(chunk)));
        std::free(chunk);
        return;
    }
    TarnCriticalSectionGuard guard(heap->lock);
    chunk->order_flags >>= 16;
    chunk->heap_id = TARN_HEAP_POOL_ID;
    count_operation(heap, -static_cast<std::int64_t>(block_size(order_of(chunk))));
    if ((chunk->order_flags & TARN_BLOCK_IN_USE) != 0) {
        chunk->order_flags &= ~TARN_BLOCK_IN_USE;
        memory_release_block(heap, chunk);
    }
}

TARN_RESULT memory_pool_get_stats(TARN_MEMORY_STATS* stats)
{
    TARN_HEAP* heap = pool();
    if (heap == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    if (stats == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(heap->lock);
    return memory_heap_get_stats(heap, stats);
}

const TARN_HEAP* memory_pool_get_heap()
{
    return pool();
}
