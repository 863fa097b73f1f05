// Lock-free message queue (a two-lock-free linked queue with a dummy node) over indexed nodes, and
// the blocking queue on top of it.
#include "core/os/queue.h"

#include "base/deadline.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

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

namespace {

// Whether a message is linked in: unlike the counters, which follow the link, true as soon as an
// enqueue has linked its node. Only for a caller that no dequeue can run beside.
bool holds_messages(const TARN_MESSAGE_QUEUE_LF* queue)
{
    const TARN_MESSAGE* dummy = node_at(link_index(queue->head.load()));
    return link_index(dummy->next.load()) != 0;
}

} // namespace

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

// Signalled after the lock is left, so that the woken waiter does not find it still held and
// sleep once more on it. The queue outlives the signal: its post is still counted as under way.
void semaphore_release(Semaphore* semaphore)
{
    pthread_mutex_lock(&semaphore->lock);
    ++semaphore->count;
    pthread_mutex_unlock(&semaphore->lock);
    pthread_cond_signal(&semaphore->available);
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

namespace {

struct WatchSlot {
    bool in_use;
    std::uint16_t generation;
    int fd;
    std::uint32_t kind;
    void* payload;
    std::uint64_t missed;
};

// The ready descriptors one wait of a consumer serves, and so the nodes it keeps for its own
// messages.
constexpr int kReadyAtOnce = 16;
constexpr std::uint32_t kOwnSpareNodes = kReadyAtOnce;

// What a queue with watches adds: the epoll of its consumer, the eventfd through which posters
// wake it, and the watched descriptors. The slots are read and changed under the lock; the
// consumer serves a ready descriptor under it too, so that an unwatch that has returned is final.
struct Watches {
    int poll_fd;
    int wake_fd;
    std::atomic<bool> sleeping; // the consumer waits in epoll_wait (or is about to)
    std::uint64_t polled_ns;    // consumer only: when a wait without limit last looked
    // Consumer only: a wait has just returned a message it took after looking at the watches.
    // The waits without limit 0 that take what else came with it (they end with one that finds
    // the queue empty) need not ask the clock whether to look again.
    bool fresh;
    pthread_mutex_t lock;
    // The consumer's place: held by the entered consumer except while it sleeps in epoll_wait,
    // or by a borrower. lendable is written under it.
    pthread_mutex_t place;
    std::atomic<bool> lendable;
    bool entered;             // consumer only
    std::atomic<bool> wanted; // the consumer woke and waits for its place
    bool work_left;           // under the place: the borrower left the consumer work
    // Consumer only: nodes handed back by the consumer for the messages its watches make, so that
    // a timer or a frame does not take a node from the shared free-node queue and give it back.
    // What they may hold is contributed to the free-node queue on enable, as a thread's wrapper
    // cache is.
    TARN_MESSAGE* spare[kOwnSpareNodes];
    std::uint32_t spare_count;
    TARN_MESSAGE_QUEUE_LF* contributor;
    WatchSlot slots[TARN_BLOCKING_QUEUE_MAX_WATCHES];
    // The live queues with watches, under g_live_lock: a watch's id with the queue and its serial
    // reaches the slot only while the queue exists (TarnBlockingQueueUnwatchIfAlive).
    TARN_BLOCKING_QUEUE* queue;
    std::uint64_t serial;
    Watches* live_next;
    Watches* live_previous;
};

pthread_mutex_t g_live_lock = PTHREAD_MUTEX_INITIALIZER;
Watches* g_live = nullptr;
std::uint64_t g_live_serial = 0; // under g_live_lock; the last serial given

void live_link(Watches* watches)
{
    pthread_mutex_lock(&g_live_lock);
    watches->serial = ++g_live_serial;
    watches->live_next = g_live;
    if (g_live != nullptr) {
        g_live->live_previous = watches;
    }
    g_live = watches;
    pthread_mutex_unlock(&g_live_lock);
}

// Once this has returned, nobody reaches the queue through its serial.
void live_unlink(Watches* watches)
{
    pthread_mutex_lock(&g_live_lock);
    if (watches->live_previous != nullptr) {
        watches->live_previous->live_next = watches->live_next;
    } else {
        g_live = watches->live_next;
    }
    if (watches->live_next != nullptr) {
        watches->live_next->live_previous = watches->live_previous;
    }
    watches->live_next = nullptr;
    watches->live_previous = nullptr;
    pthread_mutex_unlock(&g_live_lock);
}

// epoll tag of the wake-up eventfd; the watches' tags are their ids.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
// How often a wait without time limit looks at the watches of a busy consumer.
constexpr std::uint64_t kBusyPollNs = 50000;

std::uint32_t watch_id(std::uint32_t index, std::uint16_t generation)
{
    return (static_cast<std::uint32_t>(generation) << 16) | (index + 1);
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
    Watches* watches; // null until enabled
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

std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// A message of the consumer's own, queued without waking anybody: it is the one who waits.
bool post_own(TARN_BLOCKING_QUEUE* queue, void* payload)
{
    Watches* watches = queue->watches;
    TARN_MESSAGE* node = nullptr;
    if (watches->spare_count > 0) {
        node = watches->spare[--watches->spare_count];
        node->payload.store(payload, std::memory_order_relaxed);
    } else {
        node = TarnMessageQueueLFAllocMessage(nullptr, payload);
    }
    if (node == nullptr) {
        return false;
    }
    TarnMessageQueueLFEnqueue(queue->queue, node);
    queue->item_count.fetch_add(1);
    return true;
}

void serve_watch(TARN_BLOCKING_QUEUE* queue, std::uint32_t id)
{
    Watches* watches = queue->watches;
    const std::uint32_t index = (id & 0xFFFFu) - 1;
    if (index >= TARN_BLOCKING_QUEUE_MAX_WATCHES) {
        return;
    }
    pthread_mutex_lock(&watches->lock);
    WatchSlot& slot = watches->slots[index];
    if (slot.in_use && watch_id(index, slot.generation) == id) {
        bool due = true;
        if (slot.kind == TARN_WATCH_TIMER) {
            // The read is not only the count: the kernel re-arms a periodic timer descriptor in
            // its read, and one that is not read stays readable and expires no more.
            std::uint64_t expirations = 0;
            due = read(slot.fd, &expirations, sizeof(expirations)) ==
                      static_cast<ssize_t>(sizeof(expirations)) &&
                  expirations > 0;
            if (due) {
                slot.missed += expirations - 1;
            }
        }
        if (due && !post_own(queue, slot.payload)) {
            ++slot.missed;
        }
    }
    pthread_mutex_unlock(&watches->lock);
}

// One look at the epoll: what became ready is served; false when epoll_wait failed. An entered
// consumer that may sleep leaves its place for the time it sleeps, and serves what woke it only
// once it holds the place again.
bool poll_watches(TARN_BLOCKING_QUEUE* queue, int timeout_ms, bool* given_work)
{
    Watches* watches = queue->watches;
    epoll_event events[kReadyAtOnce];
    const bool lend = timeout_ms != 0 && watches->entered;
    if (lend) {
        pthread_mutex_unlock(&watches->place);
    }
    const int ready = epoll_wait(watches->poll_fd, events, kReadyAtOnce, timeout_ms);
    const int error = errno;
    if (lend) {
        watches->wanted.store(true);
        pthread_mutex_lock(&watches->place);
        watches->wanted.store(false);
        *given_work = watches->work_left;
        watches->work_left = false;
    }
    if (ready < 0) {
        return error == EINTR;
    }
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            std::uint64_t value = 0;
            while (read(watches->wake_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
            }
        } else {
            serve_watch(queue, static_cast<std::uint32_t>(events[i].data.u64));
        }
    }
    watches->polled_ns = monotonic_ns();
    return true;
}

bool take_one(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node)
{
    if (TarnMessageQueueLFDequeue(queue->queue, node) == TARN_S_OK) {
        queue->item_count.fetch_sub(1);
        return true;
    }
    return false;
}

// A wait with time limit 0 on a watched queue that holds no message: the watches are looked at
// when the last look is 50 us old. Kept apart from the waits with a limit, so that the executor's
// takes between tasks, which mostly come here, pay for no more than this.
TARN_RESULT watched_look(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node)
{
    Watches* watches = queue->watches;
    if (watches->fresh) {
        watches->fresh = false;
        return TARN_E_CALL_TIMEOUT;
    }
    if (monotonic_ns() - watches->polled_ns < kBusyPollNs) {
        return TARN_E_CALL_TIMEOUT;
    }
    bool given_work = false;
    if (!poll_watches(queue, 0, &given_work)) {
        return TARN_E_CALL_TIMEOUT;
    }
    return take_one(queue, node) ? TARN_S_OK : TARN_E_CALL_TIMEOUT;
}

[[gnu::noinline]] TARN_RESULT watched_wait(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node,
                                           std::uint32_t time_limit_ms)
{
    Watches* watches = queue->watches;
    watches->fresh = false;
    // A wait without limit needs no clock.
    const std::uint32_t start = time_limit_ms != kWaitWithoutLimit ? TarnBlockingQueueNowMs() : 0;
    for (bool first = true;; first = false) {
        int timeout_ms = -1;
        if (time_limit_ms != kWaitWithoutLimit) {
            const std::uint32_t now = first ? start : TarnBlockingQueueNowMs();
            const std::uint32_t deadline = start + time_limit_ms;
            timeout_ms =
                TarnBlockingQueueMsPast(now, deadline)
                    ? 0
                    : static_cast<int>(std::min<std::uint32_t>(deadline - now, 0x7FFFFFFF));
        }
        // Said before the queue is looked at again, so that a post in between wakes the epoll.
        watches->sleeping.store(true);
        if (take_one(queue, node)) {
            watches->sleeping.store(false);
            return TARN_S_OK;
        }
        bool given_work = false;
        const bool polled = poll_watches(queue, timeout_ms, &given_work);
        watches->sleeping.store(false);
        if (take_one(queue, node)) {
            watches->fresh = polled;
            return TARN_S_OK;
        }
        if (given_work) {
            // The borrower left work where the consumer keeps its own: no message, but nothing
            // to wait for either.
            return TARN_E_CALL_TIMEOUT;
        }
        if (!polled) {
            return TARN_E_SYSTEM_CALL;
        }
        if (timeout_ms == 0) {
            return TARN_E_CALL_TIMEOUT;
        }
    }
}

} // namespace

TARN_RESULT TarnBlockingQueueEnableWatches(TARN_BLOCKING_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->watches != nullptr) {
        return TARN_E_BUSY;
    }
    void* memory = queue_alloc(sizeof(Watches));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* watches = new (memory) Watches{};
    watches->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    watches->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeTag;
    if (watches->poll_fd < 0 || watches->wake_fd < 0 ||
        epoll_ctl(watches->poll_fd, EPOLL_CTL_ADD, watches->wake_fd, &event) != 0) {
        if (watches->poll_fd >= 0) {
            close(watches->poll_fd);
        }
        if (watches->wake_fd >= 0) {
            close(watches->wake_fd);
        }
        watches->~Watches();
        queue_free(watches);
        return TARN_E_SYSTEM_CALL;
    }
    if (TarnMessageQueueLFCreate(kOwnSpareNodes, 0, &watches->contributor) != TARN_S_OK) {
        close(watches->poll_fd);
        close(watches->wake_fd);
        watches->~Watches();
        queue_free(watches);
        return TARN_E_NO_MEMORY;
    }
    pthread_mutex_init(&watches->lock, nullptr);
    // The place passes a waiting consumer's priority on to its borrower, so that a real-time
    // consumer waits no longer than the borrower's own work.
    pthread_mutexattr_t place{};
    pthread_mutexattr_init(&place);
    pthread_mutexattr_setprotocol(&place, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(&watches->place, &place) != 0) {
        pthread_mutex_init(&watches->place, nullptr);
    }
    pthread_mutexattr_destroy(&place);
    watches->queue = queue;
    live_link(watches);
    queue->watches = watches;
    return TARN_S_OK;
}

bool TarnBlockingQueueHasWatches(const TARN_BLOCKING_QUEUE* queue)
{
    return queue != nullptr && queue->watches != nullptr;
}

bool TarnBlockingQueueRecycle(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE* node)
{
    Watches* watches = queue != nullptr ? queue->watches : nullptr;
    if (watches == nullptr || node == nullptr || watches->spare_count >= kOwnSpareNodes) {
        return false;
    }
    watches->spare[watches->spare_count++] = node;
    return true;
}

TARN_RESULT TarnBlockingQueueWatch(TARN_BLOCKING_QUEUE* queue, int fd, std::uint32_t kind,
                                   void* payload, std::uint32_t* watch)
{
    if (queue == nullptr || watch == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Watches* watches = queue->watches;
    if (watches == nullptr || fd < 0 || (kind != TARN_WATCH_TIMER && kind != TARN_WATCH_READABLE)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    pthread_mutex_lock(&watches->lock);
    TARN_RESULT result = TARN_E_NO_MEMORY;
    for (std::uint32_t index = 0; index < TARN_BLOCKING_QUEUE_MAX_WATCHES; ++index) {
        WatchSlot& slot = watches->slots[index];
        if (slot.in_use) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = watch_id(index, slot.generation);
        if (epoll_ctl(watches->poll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            result = TARN_E_SYSTEM_CALL;
            break;
        }
        slot.in_use = true;
        slot.fd = fd;
        slot.kind = kind;
        slot.payload = payload;
        slot.missed = 0;
        *watch = watch_id(index, slot.generation);
        result = TARN_S_OK;
        break;
    }
    pthread_mutex_unlock(&watches->lock);
    return result;
}

TARN_RESULT TarnBlockingQueueUnwatch(TARN_BLOCKING_QUEUE* queue, std::uint32_t watch)
{
    if (queue == nullptr || queue->watches == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Watches* watches = queue->watches;
    const std::uint32_t index = (watch & 0xFFFFu) - 1;
    if (index >= TARN_BLOCKING_QUEUE_MAX_WATCHES) {
        return TARN_E_INVALID_POINTER;
    }
    pthread_mutex_lock(&watches->lock);
    WatchSlot& slot = watches->slots[index];
    TARN_RESULT result = TARN_E_INVALID_POINTER;
    if (slot.in_use && watch_id(index, slot.generation) == watch) {
        epoll_ctl(watches->poll_fd, EPOLL_CTL_DEL, slot.fd, nullptr);
        slot.in_use = false;
        ++slot.generation;
        result = TARN_S_OK;
    }
    pthread_mutex_unlock(&watches->lock);
    return result;
}

std::uint64_t TarnBlockingQueueWatchSerial(const TARN_BLOCKING_QUEUE* queue)
{
    return queue != nullptr && queue->watches != nullptr ? queue->watches->serial : 0;
}

TARN_RESULT TarnBlockingQueueUnwatchIfAlive(TARN_BLOCKING_QUEUE* queue, std::uint64_t serial,
                                            std::uint32_t watch)
{
    if (queue == nullptr || serial == 0) {
        return TARN_E_INVALID_POINTER;
    }
    // The queue's address alone proves nothing (it may be gone, its memory another queue's): only
    // a live queue of that address and serial is touched, and it cannot go while the lock is held.
    pthread_mutex_lock(&g_live_lock);
    TARN_RESULT result = TARN_E_INVALID_POINTER;
    for (const Watches* live = g_live; live != nullptr; live = live->live_next) {
        if (live->queue == queue && live->serial == serial) {
            result = TarnBlockingQueueUnwatch(queue, watch);
            break;
        }
    }
    pthread_mutex_unlock(&g_live_lock);
    return result;
}

std::uint64_t TarnBlockingQueueWatchMissed(TARN_BLOCKING_QUEUE* queue, std::uint32_t watch)
{
    if (queue == nullptr || queue->watches == nullptr) {
        return 0;
    }
    Watches* watches = queue->watches;
    const std::uint32_t index = (watch & 0xFFFFu) - 1;
    if (index >= TARN_BLOCKING_QUEUE_MAX_WATCHES) {
        return 0;
    }
    pthread_mutex_lock(&watches->lock);
    const WatchSlot& slot = watches->slots[index];
    const std::uint64_t missed =
        slot.in_use && watch_id(index, slot.generation) == watch ? slot.missed : 0;
    pthread_mutex_unlock(&watches->lock);
    return missed;
}

// Lending the consumer's place rests on these rules:
// - The place is held by the entered consumer while it is awake, by one borrower, or by nobody
//   while the consumer sleeps in epoll_wait. What the consumer keeps beside the queue (its task
//   list, its node caches) is touched only by the holder.
// - The consumer sleeps only after saying so (sleeping) and then finding the queue empty, so a
//   post either is taken by that look or writes the eventfd. A loan starts only while no message
//   is linked in, so nothing the borrower does overtakes a post that came before.
// - wanted is set only by a consumer back from epoll_wait that is about to take its place, and
//   cleared by it once it holds the place; no loan starts while it is set. The consumer reads
//   work_left as soon as it holds the place again, so work left while it wanted its place is
//   run by it before it sleeps again; work left without that waits for its next wake (the tasks'
//   borrower leaves work only once it saw wanted).
// - A post under way (posting) includes a loan, so the queue outlives it.
TARN_RESULT TarnBlockingQueueConsumerEnter(TARN_BLOCKING_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Watches* watches = queue->watches;
    if (watches == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (watches->entered) {
        return TARN_E_BUSY;
    }
    pthread_mutex_lock(&watches->place);
    watches->entered = true;
    watches->lendable.store(true, std::memory_order_release);
    return TARN_S_OK;
}

void TarnBlockingQueueConsumerLeave(TARN_BLOCKING_QUEUE* queue)
{
    Watches* watches = queue != nullptr ? queue->watches : nullptr;
    if (watches == nullptr || !watches->entered) {
        return;
    }
    watches->lendable.store(false, std::memory_order_release);
    watches->entered = false;
    pthread_mutex_unlock(&watches->place);
}

bool TarnBlockingQueueBorrow(TARN_BLOCKING_QUEUE* queue)
{
    Watches* watches = queue != nullptr ? queue->watches : nullptr;
    if (watches == nullptr || !watches->lendable.load(std::memory_order_acquire)) {
        return false;
    }
    // Counted as a post under way, so that the queue outlives the loan.
    queue->posting.fetch_add(1, std::memory_order_relaxed);
    if (pthread_mutex_trylock(&watches->place) == 0) {
        // The consumer may have left between the look and the lock; it leaves holding its place.
        // A message already posted (the consumer may be on its way out of the epoll for it) goes
        // first: nothing the borrower does may overtake it.
        if (watches->lendable.load(std::memory_order_relaxed) && !watches->wanted.load() &&
            !holds_messages(queue->queue)) {
            return true;
        }
        pthread_mutex_unlock(&watches->place);
    }
    queue->posting.fetch_sub(1, std::memory_order_release);
    return false;
}

bool TarnBlockingQueueLoanWanted(const TARN_BLOCKING_QUEUE* queue)
{
    return queue->watches->wanted.load(std::memory_order_relaxed);
}

void TarnBlockingQueueGiveBack(TARN_BLOCKING_QUEUE* queue, bool work_left)
{
    queue->watches->work_left = work_left;
    pthread_mutex_unlock(&queue->watches->place);
    queue->posting.fetch_sub(1, std::memory_order_release);
}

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
    if (Watches* watches = queue->watches) {
        live_unlink(watches);
        while (watches->spare_count > 0) {
            TarnMessageQueueLFFreeMessage(nullptr, watches->spare[--watches->spare_count]);
        }
        TarnMessageQueueLFDestroy(watches->contributor);
        close(watches->poll_fd);
        close(watches->wake_fd);
        pthread_mutex_destroy(&watches->lock);
        pthread_mutex_destroy(&watches->place);
        watches->~Watches();
        queue_free(watches);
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
    if (Watches* watches = queue->watches) {
        if (watches->sleeping.exchange(false)) {
            const std::uint64_t one = 1;
            while (write(watches->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
            }
        }
        queue->item_count.fetch_add(1);
        queue->posting.fetch_sub(1, std::memory_order_release);
        return TARN_S_OK;
    }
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

namespace {

// A queue without watches: the consumer registers and waits on the semaphore until a message
// comes or the time limit passes.
[[gnu::noinline]] TARN_RESULT semaphore_wait_for(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node,
                                                 std::uint32_t time_limit_ms)
{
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

} // namespace

TARN_RESULT TarnBlockingQueueWait(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node,
                                  std::uint32_t time_limit_ms)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->watches != nullptr) {
        // A queue with watches has one consumer, this caller: when its link holds no message, a
        // dequeue would find none either, and the executor's takes between tasks mostly find
        // none.
        if (holds_messages(queue->queue) && take_one(queue, node)) {
            return TARN_S_OK;
        }
        *node = nullptr;
        return time_limit_ms == 0 ? watched_look(queue, node)
                                  : watched_wait(queue, node, time_limit_ms);
    }
    if (TarnMessageQueueLFDequeue(queue->queue, node) == TARN_S_OK) {
        queue->item_count.fetch_sub(1);
        return TARN_S_OK;
    }
    if (time_limit_ms == 0) {
        return TARN_E_CALL_TIMEOUT;
    }
    return semaphore_wait_for(queue, node, time_limit_ms);
}

bool TarnBlockingQueueHoldsMessages(const TARN_BLOCKING_QUEUE* queue)
{
    return holds_messages(queue->queue);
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
