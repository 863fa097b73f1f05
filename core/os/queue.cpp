// Lock-free message queue (a two-lock-free linked queue with a dummy node) over indexed nodes, and
// the blocking queue on top of it.
#include "core/os/queue.h"

#include "base/deadline.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <thread>
#include <time.h>

namespace {

// A link: node index in the low 32 bits (0 = none), tag in the high 32 bits. Every successful
// replacement of a link writes the tag of the value it replaces plus 12.
constexpr std::uint32_t kTagStep = 12;
constexpr std::uint64_t make_link(std::uint32_t index, std::uint32_t tag)
{
    return (static_cast<std::uint64_t>(tag) << 32) | index;
}
constexpr std::uint32_t link_index(std::uint64_t link)
{
    return static_cast<std::uint32_t>(link);
}
constexpr std::uint32_t link_tag(std::uint64_t link)
{
    return static_cast<std::uint32_t>(link >> 32);
}

constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
// How long a consumer withdrawing its registration waits on the semaphore before it looks at the
// waiter count again.
constexpr std::uint32_t kWithdrawRecheckMs = 1;

} // namespace

struct TARN_MESSAGE {
    std::atomic<std::uint64_t> next;
    // Read by a dequeuer that may lose its race while another thread writes it, hence atomic.
    std::atomic<void*> payload;
    std::uint32_t index;
    std::uint32_t store_next; // link of the node store's free list, used under its lock only
};

struct TARN_MESSAGE_QUEUE_LF {
    // Tail and head on separate cache lines: producers and consumers do not share a line.
    std::atomic<std::uint64_t> tail;
    char tail_padding[56];
    std::atomic<std::uint64_t> head;
    char head_padding[56];
    std::atomic<std::uint32_t> enqueue_count;
    std::atomic<std::uint32_t> item_count;
    std::uint32_t contributed;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Allocation of queue records and node blocks

std::atomic<TarnQueueAllocFn> g_alloc{nullptr};
std::atomic<TarnQueueFreeFn> g_free{nullptr};
std::atomic<std::int64_t> g_live_allocations{0};

void* queue_alloc(std::size_t size)
{
    const TarnQueueAllocFn alloc = g_alloc.load();
    void* memory = alloc != nullptr ? alloc(size) : std::malloc(size);
    if (memory != nullptr) {
        std::memset(memory, 0, size);
        g_live_allocations.fetch_add(1);
    }
    return memory;
}

void queue_free(void* memory)
{
    if (memory == nullptr) {
        return;
    }
    const TarnQueueFreeFn release = g_free.load();
    if (release != nullptr) {
        release(memory);
    } else {
        std::free(memory);
    }
    g_live_allocations.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------------
// Node store: nodes live in blocks that stay in place while any node exists, so that a link read
// by a thread that then loses its race still names readable memory. A node given back keeps the
// tag of its link, so that reusing it cannot make an old link value match again.

// Blocks of 1024 nodes (24 KiB), so that the store grows in small steps of the memory pool.
constexpr unsigned kBlockBits = 10;
constexpr std::uint32_t kBlockSize = 1u << kBlockBits;
constexpr std::uint32_t kBlockCount = 65536; // 64 M nodes at most

std::atomic<TARN_MESSAGE*> g_blocks[kBlockCount];
pthread_mutex_t g_store_lock = PTHREAD_MUTEX_INITIALIZER;
std::uint32_t g_store_free = 0;       // first free node, 0 none
std::uint32_t g_store_next_fresh = 1; // index 0 stands for "no node"
std::atomic<std::uint32_t> g_nodes_allocated{0};

std::atomic<TARN_MESSAGE_QUEUE_LF*> g_free_queue{nullptr};

// Nodes contributed to the free-node queue that are not made yet. A contributed node is made the
// first time the free-node queue has none to hand out, so that a queue's capacity costs memory
// only as far as messages use it.
std::atomic<std::int64_t> g_unmade{0};

bool take_unmade()
{
    std::int64_t unmade = g_unmade.load();
    while (unmade > 0) {
        if (g_unmade.compare_exchange_weak(unmade, unmade - 1)) {
            return true;
        }
    }
    return false;
}

TARN_MESSAGE* node_at(std::uint32_t index)
{
    return g_blocks[index >> kBlockBits].load(std::memory_order_acquire) +
           (index & (kBlockSize - 1));
}

TARN_MESSAGE* store_take()
{
    pthread_mutex_lock(&g_store_lock);
    TARN_MESSAGE* node = nullptr;
    if (g_store_free != 0) {
        node = node_at(g_store_free);
        g_store_free = node->store_next;
    } else if (g_store_next_fresh < kBlockCount * kBlockSize) {
        const std::uint32_t index = g_store_next_fresh;
        const std::uint32_t block = index >> kBlockBits;
        TARN_MESSAGE* nodes = g_blocks[block].load(std::memory_order_relaxed);
        if (nodes == nullptr) {
            nodes = static_cast<TARN_MESSAGE*>(queue_alloc(sizeof(TARN_MESSAGE) * kBlockSize));
            if (nodes != nullptr) {
                for (std::uint32_t i = 0; i < kBlockSize; ++i) {
                    new (&nodes[i]) TARN_MESSAGE{};
                    nodes[i].index = (block << kBlockBits) | i;
                }
                g_blocks[block].store(nodes, std::memory_order_release);
            }
        }
        if (nodes != nullptr) {
            node = &nodes[index & (kBlockSize - 1)];
            ++g_store_next_fresh;
        }
    }
    if (node != nullptr) {
        node->store_next = 0;
        node->next.store(make_link(0, link_tag(node->next.load())));
        node->payload.store(nullptr, std::memory_order_relaxed);
        g_nodes_allocated.fetch_add(1);
    }
    pthread_mutex_unlock(&g_store_lock);
    return node;
}

void store_give(TARN_MESSAGE* node)
{
    pthread_mutex_lock(&g_store_lock);
    node->store_next = g_store_free;
    g_store_free = node->index;
    if (g_nodes_allocated.fetch_sub(1) == 1) {
        // No node exists any more, hence no queue and no link that could name one: the blocks go.
        for (std::uint32_t block = 0; block < kBlockCount; ++block) {
            TARN_MESSAGE* nodes = g_blocks[block].exchange(nullptr);
            if (nodes == nullptr) {
                break;
            }
            queue_free(nodes);
        }
        g_store_free = 0;
        g_store_next_fresh = 1;
    }
    pthread_mutex_unlock(&g_store_lock);
}

} // namespace

TARN_RESULT TarnMessageQueueSetAllocator(TarnQueueAllocFn alloc, TarnQueueFreeFn release)
{
    if ((alloc == nullptr) != (release == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    if (g_live_allocations.load() != 0) {
        return TARN_E_BUSY;
    }
    g_alloc.store(alloc);
    g_free.store(release);
    return TARN_S_OK;
}

std::uint32_t TarnMessageNodesAllocated()
{
    return g_nodes_allocated.load();
}

std::uint32_t TarnMessageNodesUnmade()
{
    return static_cast<std::uint32_t>(g_unmade.load());
}

// ---------------------------------------------------------------------------------------------
// Lock-free queue

TARN_RESULT TarnMessageQueueLFInit()
{
    if (g_free_queue.load() != nullptr) {
        return TARN_E_BUSY;
    }
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    const TARN_RESULT result = TarnMessageQueueLFCreate(0, 0, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_MESSAGE_QUEUE_LF* expected = nullptr;
    if (!g_free_queue.compare_exchange_strong(expected, queue)) {
        TarnMessageQueueLFDestroy(queue);
        return TARN_E_BUSY;
    }
    return TARN_S_OK;
}

TARN_RESULT TarnMessageQueueLFShutdown()
{
    // Unpublished first: its destroy must not hand left-over nodes back to itself.
    TarnMessageQueueLFDestroy(g_free_queue.exchange(nullptr));
    g_unmade.store(0);
    return TARN_S_OK;
}

TARN_RESULT TarnMessageQueueLFCreate(std::uint32_t capacity, std::uintptr_t /*owner*/,
                                     TARN_MESSAGE_QUEUE_LF** queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* memory = queue_alloc(sizeof(TARN_MESSAGE_QUEUE_LF));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* created = new (memory) TARN_MESSAGE_QUEUE_LF{};
    TARN_MESSAGE* dummy = store_take();
    if (dummy == nullptr) {
        TarnMessageQueueLFDestroy(created);
        return TARN_E_NO_MEMORY;
    }
    created->head.store(make_link(dummy->index, 0));
    created->tail.store(make_link(dummy->index, 0));
    if (g_free_queue.load() != nullptr) {
        created->contributed = capacity;
        g_unmade.fetch_add(capacity);
    }
    // Head and tail are sequentially consistent atomics: a thread that receives the pointer through
    // any synchronised hand-over sees them complete, so no separate fence is needed.
    *queue = created;
    return TARN_S_OK;
}

TARN_RESULT TarnMessageQueueLFDestroy(TARN_MESSAGE_QUEUE_LF* queue)
{
    if (queue == nullptr) {
        return TARN_S_OK;
    }
    if (link_index(queue->head.load()) != 0) {
        TARN_MESSAGE_QUEUE_LF* free_queue = g_free_queue.load();
        for (std::uint32_t i = 0; i < queue->contributed; ++i) {
            TARN_MESSAGE* node = nullptr;
            if (TarnMessageQueueLFDequeue(queue, &node) == TARN_S_OK ||
                (free_queue != nullptr &&
                 TarnMessageQueueLFDequeue(free_queue, &node) == TARN_S_OK)) {
                store_give(node);
            } else if (!take_unmade()) {
                tarn_log(TARN_LOG_ERROR, "TarnMessageQueueLFDestroy msg free error");
            }
        }
        // Messages still queued beyond what the queue contributed belong to the nodes of other
        // queues: they go back to the free-node queue, so that those queues find them when they are
        // destroyed.
        TARN_MESSAGE* node = nullptr;
        while (TarnMessageQueueLFDequeue(queue, &node) == TARN_S_OK) {
            if (free_queue != nullptr) {
                TarnMessageQueueLFEnqueue(free_queue, node);
            } else {
                store_give(node);
            }
        }
        store_give(node_at(link_index(queue->tail.load())));
    }
    queue->~TARN_MESSAGE_QUEUE_LF();
    queue_free(queue);
    return TARN_S_OK;
}

TARN_RESULT TarnMessageQueueLFEnqueue(TARN_MESSAGE_QUEUE_LF* queue, TARN_MESSAGE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    queue->enqueue_count.fetch_add(1);
    for (;;) {
        std::uint64_t tail = queue->tail.load();
        TARN_MESSAGE* last = node_at(link_index(tail));
        std::uint64_t next = last->next.load();
        if (tail != queue->tail.load()) {
            continue;
        }
        if (link_index(next) == 0) {
            if (last->next.compare_exchange_strong(
                    next, make_link(node->index, link_tag(next) + kTagStep))) {
                // A failure means another thread has advanced the tail already.
                queue->tail.compare_exchange_strong(
                    tail, make_link(node->index, link_tag(tail) + kTagStep));
                queue->item_count.fetch_add(1);
                return TARN_S_OK;
            }
        } else {
            queue->tail.compare_exchange_strong(
                tail, make_link(link_index(next), link_tag(tail) + kTagStep));
        }
    }
}

TARN_RESULT TarnMessageQueueLFDequeue(TARN_MESSAGE_QUEUE_LF* queue, TARN_MESSAGE** node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (;;) {
        std::uint64_t head = queue->head.load();
        const std::uint64_t tail = queue->tail.load();
        TARN_MESSAGE* dummy = node_at(link_index(head));
        const std::uint64_t next = dummy->next.load();
        if (head != queue->head.load()) {
            continue;
        }
        if (link_index(head) == link_index(tail)) {
            if (link_index(next) == 0) {
                *node = nullptr;
                return TARN_E_BUSY;
            }
            std::uint64_t lagging = tail;
            queue->tail.compare_exchange_strong(
                lagging, make_link(link_index(next), link_tag(tail) + kTagStep));
            continue;
        }
        void* payload = node_at(link_index(next))->payload.load(std::memory_order_relaxed);
        if (queue->head.compare_exchange_strong(
                head, make_link(link_index(next), link_tag(head) + kTagStep))) {
            // The former dummy carries the payload out; its link's tag is kept.
            dummy->next.store(make_link(0, link_tag(next)));
            dummy->payload.store(payload, std::memory_order_relaxed);
            queue->item_count.fetch_sub(1);
            *node = dummy;
            return TARN_S_OK;
        }
    }
}

TARN_MESSAGE* TarnMessageQueueLFAllocMessage(void* /*reserved*/, void* payload)
{
    TARN_MESSAGE_QUEUE_LF* free_queue = g_free_queue.load();
    if (free_queue == nullptr) {
        return nullptr;
    }
    TARN_MESSAGE* node = nullptr;
    if (TarnMessageQueueLFDequeue(free_queue, &node) != TARN_S_OK) {
        // None free: a contributed node not made yet is made now, under the store's lock.
        if (!take_unmade()) {
            return nullptr;
        }
        node = store_take();
        if (node == nullptr) {
            g_unmade.fetch_add(1);
            return nullptr;
        }
    }
    node->payload.store(payload, std::memory_order_relaxed);
    return node;
}

TARN_RESULT TarnMessageQueueLFFreeMessage(void* /*reserved*/, TARN_MESSAGE* node)
{
    TARN_MESSAGE_QUEUE_LF* free_queue = g_free_queue.load();
    if (node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (free_queue == nullptr) {
        store_give(node);
        return TARN_S_OK;
    }
    return TarnMessageQueueLFEnqueue(free_queue, node);
}

void* TarnMessageQueueLFGetPayload(const TARN_MESSAGE* node)
{
    return node == nullptr ? nullptr : node->payload.load(std::memory_order_relaxed);
}

void TarnMessageQueueLFSetPayload(TARN_MESSAGE* node, void* payload)
{
    if (node != nullptr) {
        node->payload.store(payload, std::memory_order_relaxed);
    }
}

TARN_RESULT TarnMessageQueueLFGetCounters(const TARN_MESSAGE_QUEUE_LF* queue,
                                          std::uint32_t* contributed, std::uint32_t* items)
{
    if (queue == nullptr || (contributed == nullptr && items == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    if (contributed != nullptr) {
        *contributed = queue->contributed;
    }
    if (items != nullptr) {
        *items = queue->item_count.load();
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Blocking queue

namespace {

// A counting semaphore on CLOCK_MONOTONIC. Posters touch it only when a consumer is registered as
// waiting, so the lock-free path of a post stays free of it.
struct Semaphore {
    pthread_mutex_t lock;
    pthread_cond_t available;
    std::int32_t count;
};

bool semaphore_init(Semaphore* semaphore)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    const bool condition = pthread_cond_init(&semaphore->available, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!condition) {
        return false;
    }
    if (pthread_mutex_init(&semaphore->lock, nullptr) != 0) {
        pthread_cond_destroy(&semaphore->available);
        return false;
    }
    semaphore->count = 0;
    return true;
}

void semaphore_destroy(Semaphore* semaphore)
{
    pthread_cond_destroy(&semaphore->available);
    pthread_mutex_destroy(&semaphore->lock);
}

void semaphore_release(Semaphore* semaphore)
{
    pthread_mutex_lock(&semaphore->lock);
    ++semaphore->count;
    pthread_cond_signal(&semaphore->available);
    pthread_mutex_unlock(&semaphore->lock);
}

// 0 when a count was taken, ETIMEDOUT, or another error.
int semaphore_wait(Semaphore* semaphore, std::uint32_t limit_ms)
{
    timespec deadline{};
    if (limit_ms != kWaitWithoutLimit) {
        deadline = tarn::base::monotonic_after_ms(limit_ms);
    }
    int result = 0;
    pthread_mutex_lock(&semaphore->lock);
    while (semaphore->count == 0) {
        result = limit_ms == kWaitWithoutLimit
                     ? pthread_cond_wait(&semaphore->available, &semaphore->lock)
                     : pthread_cond_timedwait(&semaphore->available, &semaphore->lock, &deadline);
        if (result != 0) {
            break;
        }
    }
    if (semaphore->count > 0) {
        --semaphore->count;
        result = 0;
    }
    pthread_mutex_unlock(&semaphore->lock);
    return result;
}

} // namespace

struct TARN_BLOCKING_QUEUE {
    std::uintptr_t owner;
    std::uint32_t maximum_count;
    std::atomic<std::int32_t> item_count;
    Semaphore semaphore;
    bool semaphore_created;
    std::atomic<std::int32_t> waiter_count;
    // Posts under way: a waiter may take the item and destroy the queue before the post has
    // woken it and counted the item, so the destroy waits until no post touches the queue.
    std::atomic<std::int32_t> posting;
    TARN_MESSAGE_QUEUE_LF* queue;
};

namespace {

void register_waiter(TARN_BLOCKING_QUEUE* queue)
{
    queue->waiter_count.fetch_add(1);
}

// Withdraws this consumer's registration. A registration is always in the waiter count, in the
// semaphore's count, or on its way from one to the other: a poster that took it from the waiter
// count releases the semaphore for it, and a consumer that took a semaphore count registers again.
// So a waiter count of 0 does not mean that the registration waits in the semaphore: another
// consumer may take the count released for this one, find no message, register again and leave
// the registration in the waiter count, where no post may ever come to move it. Hence both counts
// are looked at until one of them gives the registration up, with a short wait on the semaphore in
// between.
void withdraw_waiter(TARN_BLOCKING_QUEUE* queue)
{
    for (;;) {
        std::int32_t waiters = queue->waiter_count.load();
        while (waiters > 0) {
            if (queue->waiter_count.compare_exchange_weak(waiters, waiters - 1)) {
                return;
            }
        }
        if (semaphore_wait(&queue->semaphore, kWithdrawRecheckMs) == 0) {
            return;
        }
    }
}

} // namespace

std::uint32_t TarnBlockingQueueNowMs()
{
    std::uint64_t ms = 0;
    TarnTimerNsGetCurTimeStamp(&ms);
    TarnDivU64(&ms, 1000000);
    return static_cast<std::uint32_t>(ms);
}

bool TarnBlockingQueueMsPast(std::uint32_t now, std::uint32_t deadline)
{
    return static_cast<std::int32_t>(now - deadline) > 0;
}

TARN_RESULT TarnBlockingQueueCreate(std::uint32_t capacity, std::uintptr_t owner,
                                    TARN_BLOCKING_QUEUE** queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (capacity == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    void* memory = queue_alloc(sizeof(TARN_BLOCKING_QUEUE));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* created = new (memory) TARN_BLOCKING_QUEUE{};
    created->owner = owner;
    created->maximum_count = capacity;
    if (!semaphore_init(&created->semaphore)) {
        TarnBlockingQueueDestroy(created);
        return TARN_E_NO_MEMORY;
    }
    created->semaphore_created = true;
    const TARN_RESULT result = TarnMessageQueueLFCreate(capacity, owner, &created->queue);
    if (TARN_FAILED(result)) {
        TarnBlockingQueueDestroy(created);
        return result;
    }
    *queue = created;
    return TARN_S_OK;
}

TARN_RESULT TarnBlockingQueueDestroy(TARN_BLOCKING_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_S_OK;
    }
    while (queue->posting.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    if (queue->semaphore_created) {
        semaphore_destroy(&queue->semaphore);
    }
    TarnMessageQueueLFDestroy(queue->queue);
    queue->~TARN_BLOCKING_QUEUE();
    queue_free(queue);
    return TARN_S_OK;
}

TARN_RESULT TarnBlockingQueuePost(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    queue->posting.fetch_add(1, std::memory_order_relaxed);
    TarnMessageQueueLFEnqueue(queue->queue, node);
    std::int32_t waiters = queue->waiter_count.load();
    while (waiters > 0) {
        if (queue->waiter_count.compare_exchange_weak(waiters, waiters - 1)) {
            semaphore_release(&queue->semaphore);
            break;
        }
    }
    queue->item_count.fetch_add(1);
    // The last touch of the queue: from here on a waiter that took the item may destroy it.
    queue->posting.fetch_sub(1, std::memory_order_release);
    return TARN_S_OK;
}

TARN_RESULT TarnBlockingQueueWait(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node,
                                  std::uint32_t time_limit_ms)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (TarnMessageQueueLFDequeue(queue->queue, node) == TARN_S_OK) {
        queue->item_count.fetch_sub(1);
        return TARN_S_OK;
    }
    if (time_limit_ms == 0) {
        return TARN_E_CALL_TIMEOUT;
    }
    register_waiter(queue);
    if (TarnMessageQueueLFDequeue(queue->queue, node) != TARN_S_OK) {
        const std::uint32_t start = TarnBlockingQueueNowMs();
        std::uint32_t remaining = time_limit_ms;
        for (;;) {
            const int waited = semaphore_wait(&queue->semaphore, remaining);
            if (waited != 0) {
                withdraw_waiter(queue);
                return waited == ETIMEDOUT ? TARN_E_CALL_TIMEOUT : TARN_E_SYSTEM_CALL;
            }
            register_waiter(queue);
            if (TarnMessageQueueLFDequeue(queue->queue, node) == TARN_S_OK) {
                break;
            }
            if (time_limit_ms != kWaitWithoutLimit) {
                const std::uint32_t deadline = start + time_limit_ms;
                const std::uint32_t now = TarnBlockingQueueNowMs();
                remaining = TarnBlockingQueueMsPast(now, deadline) ? 0 : deadline - now;
            }
        }
    }
    withdraw_waiter(queue);
    queue->item_count.fetch_sub(1);
    return TARN_S_OK;
}

std::int32_t TarnBlockingQueueItemCount(const TARN_BLOCKING_QUEUE* queue)
{
    return queue == nullptr ? 0 : queue->item_count.load();
}

std::int32_t TarnBlockingQueueWaiterCount(const TARN_BLOCKING_QUEUE* queue)
{
    return queue == nullptr ? 0 : queue->waiter_count.load();
}

std::int32_t TarnBlockingQueueSemaphoreCount(TARN_BLOCKING_QUEUE* queue)
{
    if (queue == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&queue->semaphore.lock);
    const std::int32_t count = queue->semaphore.count;
    pthread_mutex_unlock(&queue->semaphore.lock);
    return count;
}
