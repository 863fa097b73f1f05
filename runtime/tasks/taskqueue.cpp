// Task queues: nodes made in segments as they are needed, a lock-free free list, a blocking inbox
// and the owner's priority list; the polled platform's single-threaded variant.
#include "runtime/tasks/taskqueue.h"

#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/threads/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

struct WrapperCache;

namespace {

TARN_RESULT taskqueue_create(TARN_ENV* env, void* context, std::uint32_t capacity,
                             std::uint32_t flags, TARN_TASK_QUEUE** queue);
TARN_RESULT taskqueue_alloc_remote(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                   const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                   TARN_TASK_NODE** node);
TARN_RESULT taskqueue_post_remote(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                  TARN_TASK_NODE* node);
TARN_RESULT taskqueue_wait_next(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                TARN_TASK_NODE** node, std::uint32_t timeout);
TARN_RESULT taskqueue_take_next(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                TARN_TASK_NODE** node, std::uint32_t timeout);
TARN_RESULT taskqueue_take_matching(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                    TARN_TASK_NODE** node, std::uint32_t mask);
TARN_RESULT taskqueue_free_remote(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                  TARN_TASK_NODE* node);
TARN_RESULT taskqueue_destroy(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue);
TARN_RESULT taskqueue_get_count(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                std::uint32_t* count);
TARN_RESULT taskqueue_get_flags(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                std::uint32_t* flags);
TARN_RESULT taskqueue_post_local(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                 TARN_TASK_NODE* node);
TARN_RESULT taskqueue_set_cache_size(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                     std::uint32_t count);
TARN_RESULT taskqueue_alloc_local(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                  const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                  TARN_TASK_NODE** node);
TARN_RESULT taskqueue_free_local(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                 TARN_TASK_NODE* node);
TARN_RESULT taskqueue_get_usage(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                std::uint32_t* capacity, std::uint32_t* used);
TARN_RESULT taskqueue_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT taskqueue_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT taskqueue_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                              std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT taskqueue_on_teardown(TARN_ENV* env, void* context);

// What the module records. Every environment makes queues and works on them from other threads;
// only their owners' environments take and count. Executor threads and polled contexts run their
// queues from the root environment, and the runner frees and posts its nodes there once a task
// has returned: the task's own environment may be gone by then.
// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_TASKQUEUE_LOW, "Taskqueue: a queueLF is about exhausted: total size %u, used %u"},
};

constexpr TARN_ENV_KIND_MASK kEvery =
    TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;
constexpr TARN_ENV_KIND_MASK kOwners = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;
constexpr TARN_ENV_KIND_MASK kRunners = kOwners | TARN_ENV_KIND_ROOT;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_TASKQUEUE_CREATE, taskqueue_create>(kEvery),
    registrar_implement<SVC_TASKQUEUE_ALLOC_REMOTE, taskqueue_alloc_remote>(kEvery),
    registrar_implement<SVC_TASKQUEUE_POST_REMOTE, taskqueue_post_remote>(kEvery),
    registrar_implement<SVC_TASKQUEUE_TAKE_NEXT, taskqueue_take_next>(kEvery),
    registrar_implement<SVC_TASKQUEUE_FREE_REMOTE, taskqueue_free_remote>(kEvery),
    registrar_implement<SVC_TASKQUEUE_DESTROY, taskqueue_destroy>(kEvery),
    registrar_implement<SVC_TASKQUEUE_SET_CACHE_SIZE, taskqueue_set_cache_size>(kEvery),
    registrar_implement<SVC_TASKQUEUE_WAIT_NEXT, taskqueue_wait_next>(kOwners),
    registrar_implement<SVC_TASKQUEUE_GET_COUNT, taskqueue_get_count>(kOwners),
    registrar_implement<SVC_TASKQUEUE_GET_FLAGS, taskqueue_get_flags>(kOwners),
    registrar_implement<SVC_TASKQUEUE_GET_USAGE, taskqueue_get_usage>(kOwners),
    registrar_implement<SVC_TASKQUEUE_POST_LOCAL, taskqueue_post_local>(kRunners),
    registrar_implement<SVC_TASKQUEUE_ALLOC_LOCAL, taskqueue_alloc_local>(kOwners),
    registrar_implement<SVC_TASKQUEUE_FREE_LOCAL, taskqueue_free_local>(kRunners),
    registrar_implement<SVC_TASKQUEUE_TAKE_MATCHING, taskqueue_take_matching>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_MODULES_REGISTERED, taskqueue_on_modules_registered>(
        TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, taskqueue_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, taskqueue_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_TEARDOWN, taskqueue_on_teardown>(TARN_ENV_KIND_ROOT, 95),
};

// The handler context of master environments: waiting leaves the master lock.
struct WaitPolicy {
    bool leaves_master_lock;
};
constexpr WaitPolicy kMasterWait{true};

constexpr std::uint32_t kPolledStack = 62;

std::atomic<bool> g_polled{false};
thread_local WrapperCache* tl_thread_cache = nullptr;

} // namespace

// A stack of spare message wrappers owned by one thread. Creating it puts as many fresh wrappers
// into the global free-node queue as it may keep, so caching never starves other queues.
struct WrapperCache {
    TARN_MESSAGE* items[TARN_TASKQUEUE_CACHE_SIZE];
    std::uint32_t count;
    TARN_MESSAGE_QUEUE_LF* contributor;
};

// One block of a queue's nodes: the record, then the nodes.
struct NodeSegment {
    NodeSegment* next; // the queue's segments, newest first
    std::uint64_t count;
};

struct TARN_TASK_QUEUE {
    std::uint32_t flags;
    std::uint32_t capacity;
    bool polled;
    WrapperCache* cache; // private cache, null when the queue has none
    // Node storage. A queue sized for thousands of nodes mostly holds a small part of them at a
    // time, so its nodes are made segment by segment when its free nodes run out, until it holds
    // its capacity. The segments, the count of nodes made and the spare list change only under
    // grow_lock; unplaced counts the nodes not yet handed out of the segments (not made yet, or
    // spare), so that the free pool's items plus unplaced are the free nodes the queue would have
    // with all of its nodes made at once.
    TARN_CRITICAL_SECTION* grow_lock;
    NodeSegment* segments;
    std::uint32_t made;
    TARN_TASK_NODE* spare; // made, not yet in the free pool (left over when wrappers ran short)
    std::atomic<std::uint32_t> unplaced;
    TARN_MESSAGE_QUEUE_LF* free_list;
    TARN_BLOCKING_QUEUE* inbox;
    TARN_TASK_NODE* head;
    TARN_TASK_NODE* tail;
    std::uint32_t queued;
    TARN_TASK_NODE* local_free;
    std::uint32_t local_limit;
    std::uint32_t local_count;
    // Polled platform: free pool of a stack and an overflow list.
    TARN_TASK_NODE* stack[kPolledStack];
    std::uint32_t stack_count;
    TARN_TASK_NODE* overflow;
    std::uint32_t free_count;
    // The low-water warning has been raised and waits to be armed again: set by the take that
    // leaves an eighth of the capacity free, cleared by a take that finds more than a quarter
    // free. A warning is raised as the queue falls low, not at every take while it stays low, so
    // that a handler that receives it through this queue's own nodes cannot feed it for ever.
    std::atomic<bool> low_warned;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Wrappers

TARN_MESSAGE* wrapper_get(WrapperCache* cache, void* payload)
{
    if (cache != nullptr && cache->count > 0) {
        TARN_MESSAGE* wrapper = cache->items[--cache->count];
        TarnMessageQueueLFSetPayload(wrapper, payload);
        return wrapper;
    }
    return TarnMessageQueueLFAllocMessage(nullptr, payload);
}

void wrapper_put(WrapperCache* cache, TARN_MESSAGE* wrapper)
{
    if (cache != nullptr && cache->count < TARN_TASKQUEUE_CACHE_SIZE) {
        cache->items[cache->count++] = wrapper;
        return;
    }
    TarnMessageQueueLFFreeMessage(nullptr, wrapper);
}

TARN_RESULT cache_create(WrapperCache** out)
{
    auto* cache = static_cast<WrapperCache*>(memory_alloc(sizeof(WrapperCache)));
    if (cache == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(cache, 0, sizeof(WrapperCache));
    const TARN_RESULT result =
        TarnMessageQueueLFCreate(TARN_TASKQUEUE_CACHE_SIZE, 0, &cache->contributor);
    if (TARN_FAILED(result)) {
        memory_free(cache);
        return result;
    }
    *out = cache;
    return TARN_S_OK;
}

void cache_destroy(WrapperCache* cache)
{
    if (cache == nullptr) {
        return;
    }
    while (cache->count > 0) {
        TarnMessageQueueLFFreeMessage(nullptr, cache->items[--cache->count]);
    }
    TarnMessageQueueLFDestroy(cache->contributor);
    memory_free(cache);
}

// The cache for operations of the calling thread on a queue it does not own.
WrapperCache* remote_cache()
{
    return tl_thread_cache;
}

// ---------------------------------------------------------------------------------------------
// Nodes

void node_fill(TARN_TASK_NODE* node, const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    node->desc = desc;
    node->argument = argument;
    node->priority = desc != nullptr ? desc->priority : 0;
    node->next = nullptr;
    node->copy = nullptr;
    node->thread = nullptr;
    node->env = nullptr;
    node->previous = 0;
    node->countdown = 0;
    node->continuation = nullptr;
}

// A freed copy releases its persistent original for the next post.
void node_clear_copy(TARN_TASK_NODE* node)
{
    TARN_TASK_NODE* other = node->copy;
    if (other != nullptr) {
        if (other->copy == node) {
            other->copy = nullptr;
        }
        node->copy = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Node storage

// A full segment's record and nodes fill one 64 KiB block of the buddy heap, so that its rounding
// wastes less than a node; the last segment holds only what is left of the capacity.
constexpr std::uint32_t kSegmentBlockOrder = 10; // 64 << 10 bytes
constexpr std::uint32_t kSegmentNodes = static_cast<std::uint32_t>(
    (memory_order_capacity(kSegmentBlockOrder) - sizeof(NodeSegment)) / sizeof(TARN_TASK_NODE));
static_assert(kSegmentNodes >= TARN_TASKQUEUE_CACHE_SIZE);
static_assert(sizeof(NodeSegment) % alignof(TARN_TASK_NODE) == 0);

TARN_TASK_NODE* segment_nodes(NodeSegment* segment)
{
    return reinterpret_cast<TARN_TASK_NODE*>(segment + 1);
}

// Under grow_lock (or before the queue is published): makes the next segment, up to the capacity,
// and puts its nodes on the spare list in address order. False when the queue holds its capacity
// already or the segment cannot be had.
bool segment_make(TARN_TASK_QUEUE* queue)
{
    const std::uint32_t left = queue->capacity - queue->made;
    if (left == 0) {
        return false;
    }
    const std::uint32_t count = left < kSegmentNodes ? left : kSegmentNodes;
    void* block = memory_alloc(sizeof(NodeSegment) + sizeof(TARN_TASK_NODE) * count);
    if (block == nullptr) {
        return false;
    }
    auto* segment = ::new (block) NodeSegment{queue->segments, count};
    TARN_TASK_NODE* nodes = segment_nodes(segment);
    for (std::uint32_t i = count; i > 0; --i) {
        TARN_TASK_NODE* node = ::new (&nodes[i - 1]) TARN_TASK_NODE{};
        node->owner_queue = queue;
        node->next = queue->spare;
        queue->spare = node;
    }
    queue->segments = segment;
    queue->made += count;
    return true;
}

void segments_free(TARN_TASK_QUEUE* queue)
{
    while (queue->segments != nullptr) {
        NodeSegment* segment = queue->segments;
        queue->segments = segment->next;
        memory_free(segment);
    }
    queue->spare = nullptr;
    queue->made = 0;
}

// Under grow_lock: the first spare node, now in the caller's hands.
TARN_TASK_NODE* spare_take(TARN_TASK_QUEUE* queue)
{
    TARN_TASK_NODE* node = queue->spare;
    queue->spare = node->next;
    node->next = nullptr;
    queue->unplaced.fetch_sub(1, std::memory_order_relaxed);
    return node;
}

// Free nodes as if the queue had made all of its capacity at once.
std::uint32_t free_nodes_of(const TARN_TASK_QUEUE* queue, std::uint32_t free_pool_nodes)
{
    return free_pool_nodes + queue->unplaced.load(std::memory_order_relaxed);
}

void raise_low_water(TARN_ENV* env, TARN_TASK_QUEUE* queue, std::uint32_t free_nodes)
{
    if (free_nodes <= queue->capacity / 8) {
        if (!queue->low_warned.exchange(true, std::memory_order_relaxed)) {
            service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_TASKQUEUE_LOW, queue->capacity,
                         queue->capacity - free_nodes, 0);
        }
    } else if (free_nodes > queue->capacity / 4 &&
               queue->low_warned.load(std::memory_order_relaxed)) {
        queue->low_warned.store(false, std::memory_order_relaxed);
    }
}

std::uint32_t free_list_items(const TARN_TASK_QUEUE* queue)
{
    std::uint32_t items = 0;
    TarnMessageQueueLFGetCounters(queue->free_list, nullptr, &items);
    return items;
}

TARN_RESULT free_list_give(TARN_TASK_QUEUE* queue, WrapperCache* cache, TARN_TASK_NODE* node)
{
    TARN_MESSAGE* wrapper = wrapper_get(cache, node);
    if (wrapper == nullptr) {
        return TARN_E_QUEUE_NO_RESOURCE;
    }
    const TARN_RESULT result = TarnMessageQueueLFEnqueue(queue->free_list, wrapper);
    if (TARN_FAILED(result)) {
        wrapper_put(cache, wrapper);
    }
    return result;
}

// Under grow_lock: the spare nodes go to the free list, as far as there are wrappers for them; the
// rest wait for the next growth.
void spare_to_free_list(TARN_TASK_QUEUE* queue, WrapperCache* cache)
{
    while (queue->spare != nullptr) {
        TARN_TASK_NODE* node = queue->spare;
        // Read first: once in the free list the node may be taken and changed by another thread.
        TARN_TASK_NODE* after = node->next;
        if (free_list_give(queue, cache, node) != TARN_S_OK) {
            return;
        }
        queue->spare = after;
        queue->unplaced.fetch_sub(1, std::memory_order_relaxed);
    }
}

// The free list ran dry. Under grow_lock, first a node that another thread freed or made since,
// else one of the spare nodes or of a new segment, whose others go to the free list. Fails as an
// exhausted queue does when the queue holds its capacity or no segment can be had.
TARN_RESULT free_list_grow_take(TARN_TASK_QUEUE* queue, WrapperCache* cache, TARN_TASK_NODE** node)
{
    TarnCriticalSectionGuard guard(queue->grow_lock);
    TARN_MESSAGE* wrapper = nullptr;
    if (TarnMessageQueueLFDequeue(queue->free_list, &wrapper) == TARN_S_OK) {
        *node = static_cast<TARN_TASK_NODE*>(TarnMessageQueueLFGetPayload(wrapper));
        wrapper_put(cache, wrapper);
        return TARN_S_OK;
    }
    if (queue->spare == nullptr && !segment_make(queue)) {
        return TARN_E_QUEUE_NO_RESOURCE;
    }
    *node = spare_take(queue);
    spare_to_free_list(queue, cache);
    return TARN_S_OK;
}

TARN_RESULT free_list_take(TARN_ENV* env, TARN_TASK_QUEUE* queue, WrapperCache* cache,
                           TARN_TASK_NODE** node)
{
    TARN_MESSAGE* wrapper = nullptr;
    if (TarnMessageQueueLFDequeue(queue->free_list, &wrapper) != TARN_S_OK) {
        const TARN_RESULT grown = free_list_grow_take(queue, cache, node);
        if (TARN_SUCCEEDED(grown)) {
            // Outside the lock: a handler of the warning may allocate from this queue.
            raise_low_water(env, queue, free_nodes_of(queue, free_list_items(queue)));
        }
        return grown;
    }
    raise_low_water(env, queue, free_nodes_of(queue, free_list_items(queue)));
    *node = static_cast<TARN_TASK_NODE*>(TarnMessageQueueLFGetPayload(wrapper));
    wrapper_put(cache, wrapper);
    return TARN_S_OK;
}

void polled_give(TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    node_clear_copy(node);
    if (queue->stack_count < kPolledStack) {
        queue->stack[queue->stack_count++] = node;
    } else {
        node->next = queue->overflow;
        queue->overflow = node;
    }
    ++queue->free_count;
}

// Under grow_lock (or before the queue is published): the spare nodes go to the free pool.
void spare_to_polled_pool(TARN_TASK_QUEUE* queue)
{
    while (queue->spare != nullptr) {
        polled_give(queue, spare_take(queue));
    }
}

// The free pool ran dry: a new segment fills it, unless the queue holds its capacity already or
// no segment can be had.
bool polled_grow(TARN_TASK_QUEUE* queue)
{
    TarnCriticalSectionGuard guard(queue->grow_lock);
    if (queue->spare == nullptr && !segment_make(queue)) {
        return false;
    }
    spare_to_polled_pool(queue);
    return true;
}

TARN_RESULT polled_take(TARN_ENV* env, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node)
{
    if (queue->stack_count == 0 && queue->overflow == nullptr && !polled_grow(queue)) {
        return TARN_E_QUEUE_NO_RESOURCE;
    }
    TARN_TASK_NODE* taken = nullptr;
    if (queue->stack_count > 0) {
        taken = queue->stack[--queue->stack_count];
    } else {
        taken = queue->overflow;
        queue->overflow = taken->next;
    }
    --queue->free_count;
    raise_low_water(env, queue, free_nodes_of(queue, queue->free_count));
    *node = taken;
    return TARN_S_OK;
}

// Owner: a node from the local free list, else from the free list.
TARN_RESULT alloc_owned(TARN_ENV* env, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node)
{
    if (queue->polled) {
        return polled_take(env, queue, node);
    }
    if (queue->local_free != nullptr) {
        *node = queue->local_free;
        queue->local_free = (*node)->next;
        --queue->local_count;
        return TARN_S_OK;
    }
    return free_list_take(env, queue, queue->cache, node);
}

TARN_RESULT free_owned(TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    node_clear_copy(node);
    if (queue->polled) {
        polled_give(queue, node);
        return TARN_S_OK;
    }
    if (queue->local_count < queue->local_limit) {
        node->next = queue->local_free;
        queue->local_free = node;
        ++queue->local_count;
        return TARN_S_OK;
    }
    return free_list_give(queue, queue->cache, node);
}

// ---------------------------------------------------------------------------------------------
// The priority list (owner only)

// Links a node into the priority list behind every node of a higher priority, and behind those
// of its own (first in, first out) or, ahead, in front of them.
inline void list_link(TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node, bool ahead)
{
    // Whether the node goes behind one of the given priority.
    const auto behind_of = [node, ahead](std::uint32_t priority) {
        return priority > node->priority || (!ahead && priority == node->priority);
    };
    node->next = nullptr;
    if (queue->head == nullptr) {
        queue->head = node;
        queue->tail = node;
    } else if (behind_of(queue->tail->priority)) {
        queue->tail->next = node;
        queue->tail = node;
    } else if (!behind_of(queue->head->priority)) {
        node->next = queue->head;
        queue->head = node;
    } else {
        TARN_TASK_NODE* behind = queue->head;
        while (behind->next != nullptr && behind_of(behind->next->priority)) {
            behind = behind->next;
        }
        node->next = behind->next;
        behind->next = node;
        if (node->next == nullptr) {
            queue->tail = node;
        }
    }
    ++queue->queued;
}

TARN_RESULT list_insert(TARN_ENV* env, TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    if (node->desc != nullptr && (node->desc->flags & TARN_TASK_PERSISTENT) != 0) {
        if (node->copy != nullptr && (node->desc->flags & TARN_TASK_SKIP_IF_QUEUED) != 0) {
            return TARN_S_NO_MORE_ITEMS;
        }
        TARN_TASK_NODE* copy = nullptr;
        // Without a copy the post fails; the nodes already queued stay queued, since dropping
        // them would lose the completions and continuations they carry.
        const TARN_RESULT result = alloc_owned(env, queue, &copy);
        if (TARN_FAILED(result)) {
            return result;
        }
        node_fill(copy, node->desc, node->argument);
        copy->priority = node->priority;
        copy->thread = node->thread;
        copy->env = node->env;
        copy->copy = node;
        node->copy = copy;
        node = copy;
    }
    list_link(queue, node, false);
    return TARN_S_OK;
}

TARN_TASK_NODE* list_pop(TARN_TASK_QUEUE* queue)
{
    TARN_TASK_NODE* node = queue->head;
    if (node != nullptr) {
        queue->head = node->next;
        if (queue->head == nullptr) {
            queue->tail = nullptr;
        }
        node->next = nullptr;
        --queue->queued;
    }
    return node;
}

TARN_RESULT take(TARN_ENV* env, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node,
                 std::uint32_t timeout, const WaitPolicy* policy)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->polled) {
        *node = list_pop(queue);
        return *node != nullptr ? TARN_S_OK : TARN_E_CALL_TIMEOUT;
    }
    std::uint32_t wait = queue->head == nullptr ? timeout : 0;
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        TARN_MESSAGE* wrapper = nullptr;
        const bool unlock = wait != 0 && policy != nullptr && policy->leaves_master_lock;
        if (unlock) {
            service_call(env, SVC_MASTER_UNLOCK);
        }
        result = TarnBlockingQueueWait(queue->inbox, &wrapper, wait);
        if (unlock) {
            service_call(env, SVC_MASTER_LOCK);
        }
        if (result != TARN_S_OK) {
            break;
        }
        auto* arrived = static_cast<TARN_TASK_NODE*>(TarnMessageQueueLFGetPayload(wrapper));
        // The inbox's consumer keeps a few wrappers for its timers and frames first.
        if (!TarnBlockingQueueRecycle(queue->inbox, wrapper)) {
            wrapper_put(queue->cache, wrapper);
        }
        list_insert(env, queue, arrived);
        wait = 0;
    }
    *node = list_pop(queue);
    return *node != nullptr ? TARN_S_OK : result;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

void queue_free_parts(TARN_TASK_QUEUE* queue)
{
    TarnBlockingQueueDestroy(queue->inbox);
    TarnMessageQueueLFDestroy(queue->free_list);
    cache_destroy(queue->cache);
    segments_free(queue);
    if (queue->grow_lock != nullptr) {
        TarnDeleteCriticalSection(queue->grow_lock);
    }
    queue->~TARN_TASK_QUEUE();
    memory_free(queue);
}

TARN_RESULT taskqueue_create(TARN_ENV*, void*, std::uint32_t capacity, std::uint32_t flags,
                             TARN_TASK_QUEUE** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (capacity == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    void* memory = memory_alloc(sizeof(TARN_TASK_QUEUE));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* queue = ::new (memory) TARN_TASK_QUEUE{};
    queue->flags = flags;
    queue->capacity = capacity;
    queue->polled = g_polled.load();
    queue->unplaced.store(capacity, std::memory_order_relaxed);
    TarnInitializeCriticalSection(&queue->grow_lock, "task queue nodes");
    // The first segment is made now, so that a fresh queue serves its first nodes without growing.
    if (queue->grow_lock == nullptr || !segment_make(queue)) {
        queue_free_parts(queue);
        return TARN_E_NO_MEMORY;
    }
    if (queue->polled) {
        spare_to_polled_pool(queue);
        *out = queue;
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    if ((flags & TARN_TASKQUEUE_PRIVATE_CACHE) != 0) {
        result = cache_create(&queue->cache);
    }
    if (TARN_SUCCEEDED(result)) {
        result = TarnMessageQueueLFCreate(capacity, 0, &queue->free_list);
    }
    if (TARN_SUCCEEDED(result)) {
        spare_to_free_list(queue, queue->cache);
        if (queue->spare != nullptr) {
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            TarnBlockingQueueCreate(capacity, flags & ~TARN_TASKQUEUE_PRIVATE_CACHE, &queue->inbox);
    }
    if (TARN_FAILED(result)) {
        queue_free_parts(queue);
        return result;
    }
    *out = queue;
    return TARN_S_OK;
}

TARN_RESULT taskqueue_destroy(TARN_ENV*, void*, TARN_TASK_QUEUE* queue)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    queue_free_parts(queue);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT taskqueue_alloc_remote(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue,
                                   const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                   TARN_TASK_NODE** node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT result = queue->polled ? polled_take(env, queue, node)
                                             : free_list_take(env, queue, remote_cache(), node);
    if (TARN_SUCCEEDED(result)) {
        node_fill(*node, desc, argument);
    }
    return result;
}

TARN_RESULT taskqueue_alloc_local(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue,
                                  const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                  TARN_TASK_NODE** node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT result = alloc_owned(env, queue, node);
    if (TARN_SUCCEEDED(result)) {
        node_fill(*node, desc, argument);
    }
    return result;
}

TARN_RESULT taskqueue_free_remote(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    node_clear_copy(node);
    if (queue->polled) {
        polled_give(queue, node);
        return TARN_S_OK;
    }
    return free_list_give(queue, remote_cache(), node);
}

TARN_RESULT taskqueue_free_local(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return free_owned(queue, node);
}

TARN_RESULT taskqueue_post_remote(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue,
                                  TARN_TASK_NODE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->polled) {
        return list_insert(env, queue, node);
    }
    WrapperCache* cache = remote_cache();
    TARN_MESSAGE* wrapper = wrapper_get(cache, node);
    if (wrapper == nullptr) {
        return TARN_E_QUEUE_NO_RESOURCE;
    }
    const TARN_RESULT result = TarnBlockingQueuePost(queue->inbox, wrapper);
    if (TARN_FAILED(result)) {
        wrapper_put(cache, wrapper);
    }
    return result;
}

TARN_RESULT taskqueue_post_local(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT result = list_insert(env, queue, node);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT taskqueue_take_next(TARN_ENV* env, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node,
                                std::uint32_t timeout)
{
    return take(env, queue, node, timeout, nullptr);
}

TARN_RESULT taskqueue_wait_next(TARN_ENV* env, void* context, TARN_TASK_QUEUE* queue,
                                TARN_TASK_NODE** node, std::uint32_t timeout)
{
    if (queue != nullptr && queue->polled) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    return take(env, queue, node, timeout, static_cast<const WaitPolicy*>(context));
}

TARN_RESULT taskqueue_take_matching(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, TARN_TASK_NODE** node,
                                    std::uint32_t mask)
{
    if (queue == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!queue->polled) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    TARN_TASK_NODE* before = nullptr;
    for (TARN_TASK_NODE* candidate = queue->head; candidate != nullptr;
         candidate = candidate->next) {
        if ((candidate->priority & mask) != 0) {
            if (before == nullptr) {
                queue->head = candidate->next;
            } else {
                before->next = candidate->next;
            }
            if (queue->tail == candidate) {
                queue->tail = before;
            }
            candidate->next = nullptr;
            --queue->queued;
            *node = candidate;
            return TARN_S_OK;
        }
        before = candidate;
    }
    return TARN_E_QUEUE_EMPTY;
}

TARN_RESULT taskqueue_get_count(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, std::uint32_t* count)
{
    if (queue == nullptr || count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = queue->queued;
    return TARN_S_OK;
}

TARN_RESULT taskqueue_get_flags(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, std::uint32_t* flags)
{
    if (queue == nullptr || flags == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->polled) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    *flags = queue->flags;
    return TARN_S_OK;
}

TARN_RESULT taskqueue_set_cache_size(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, std::uint32_t count)
{
    if (queue == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->polled) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    queue->local_limit = count;
    return TARN_S_OK;
}

TARN_RESULT taskqueue_get_usage(TARN_ENV*, void*, TARN_TASK_QUEUE* queue, std::uint32_t* capacity,
                                std::uint32_t* used)
{
    if (queue == nullptr || capacity == nullptr || used == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (queue->polled) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const std::uint32_t free_nodes = free_nodes_of(queue, free_list_items(queue));
    *capacity = queue->capacity;
    *used = free_nodes < queue->capacity ? queue->capacity - free_nodes : 0;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT taskqueue_on_modules_registered(TARN_ENV* env, void*)
{
    std::uint32_t kind = 0;
    const TARN_RESULT result = service_call(env, SVC_THREADS_GET_PLATFORM_KIND, &kind);
    if (TARN_FAILED(result) && result != TARN_E_NOT_IMPLEMENTED) {
        return result;
    }
    g_polled.store(kind == TARN_PLATFORM_POLLED);
    return TARN_S_OK;
}

TARN_RESULT taskqueue_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    return service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_TASKQUEUE,
                        const_cast<WaitPolicy*>(&kMasterWait));
}

// Executor environments wait plainly: their threads never hold the master lock.
TARN_RESULT taskqueue_on_executor_env_created(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t,
                                              std::uint32_t)
{
    return service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_TASKQUEUE, nullptr);
}

TARN_RESULT taskqueue_on_teardown(TARN_ENV*, void*)
{
    TarnMessageQueueLFShutdown();
    return TARN_S_OK;
}

} // namespace

void taskqueue_bind_thread_cache(TARN_TASK_QUEUE* queue)
{
    tl_thread_cache = queue != nullptr ? queue->cache : nullptr;
}

bool taskqueue_is_polled()
{
    return g_polled.load();
}

TARN_RESULT taskqueue_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT init = TarnMessageQueueLFInit();
    if (TARN_FAILED(init) && init != TARN_E_BUSY) {
        return init;
    }
    return registrar_record_table(env, TARN_MODULE_TASKQUEUE, kRegistrations,
                                  std::size(kRegistrations));
}

TARN_BLOCKING_QUEUE* taskqueue_inbox(TARN_TASK_QUEUE* queue)
{
    return queue == nullptr || queue->polled ? nullptr : queue->inbox;
}

bool taskqueue_holdable(const TARN_TASK_QUEUE* queue, std::uint32_t priority)
{
    return queue->head == nullptr || queue->head->priority < priority;
}

bool taskqueue_runs_next(const TARN_TASK_QUEUE* queue, std::uint32_t priority)
{
    return (queue->head == nullptr || queue->head->priority <= priority) &&
           !TarnBlockingQueueHoldsMessages(queue->inbox);
}

void taskqueue_post_ahead(TARN_TASK_QUEUE* queue, TARN_TASK_NODE* node)
{
    list_link(queue, node, true);
}

TARN_TASK_NODE* taskqueue_take_head(TARN_TASK_QUEUE* queue, std::uint32_t lowest,
                                    const TARN_TASK_THREAD* thread)
{
    if (queue->head == nullptr || queue->head->priority < lowest || queue->head->thread != thread ||
        TarnBlockingQueueHoldsMessages(queue->inbox)) {
        return nullptr;
    }
    return list_pop(queue);
}

bool taskqueue_borrow(TARN_TASK_QUEUE* queue)
{
    return queue != nullptr && !queue->polled && TarnBlockingQueueBorrow(queue->inbox);
}

TARN_TASK_NODE* taskqueue_take_queued(TARN_TASK_QUEUE* queue)
{
    return list_pop(queue);
}

bool taskqueue_loan_wanted(const TARN_TASK_QUEUE* queue)
{
    return TarnBlockingQueueLoanWanted(queue->inbox);
}

void taskqueue_give_back(TARN_TASK_QUEUE* queue)
{
    TarnBlockingQueueGiveBack(queue->inbox, queue->head != nullptr);
}
