// Message-pool module (module 0x55): datagram windows watched in the frames a master receives
// (msgpool_services.h tells who runs what).
//
// A pool's FIFO is one block of equal elements carved at configuration. Two lock-free queues
// carry them: the free list, which the RT dispatch takes from and the subscriber's thread gives
// back to, and the queued list of filled messages, oldest first. The RT receive path allocates
// nothing: its list nodes come from the reservoir the two queues contributed to.
#include "master/msgpool/msgpool.h"

#include "core/memory/heap.h"
#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/msgpool/msgpool_scan.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"

#include <cstring>
#include <iterator>

struct TARN_MSG_ELEMENT {
    TARN_MESSAGE* node; // the node that carried it off the free list
    std::uint16_t wkc;
    std::uint8_t header[tarn::base::DATAGRAM_HEADER_SIZE];
    std::uint64_t time;
    // the payload follows, the pool's size in bytes
};

struct TARN_MSG_FIFO {
    TARN_MESSAGE_QUEUE_LF* queued;
    TARN_MESSAGE_QUEUE_LF* free;
    TARN_MSG_ELEMENT* current;
    std::uint8_t* block;
    std::uint32_t taken;
    std::uint32_t released;
    std::uint32_t stride;
};

struct TARN_MSG_POOL {
    TARN_MSGPOOL_WINDOW window;
    TARN_MSG_FIFO* fifo;
    std::uint32_t count;
    const TARN_TASK_DESC* subscriber;
    std::uint32_t argument;
    TARN_ASYNC_REQUEST* subscribe_request;
    TARN_ASYNC_REQUEST* unsubscribe_request;
    TARN_ASYNC_REQUEST* caller_request;
    TARN_MSG_POOL* next;
    TARN_ENV* env; // where it was created and is freed
    // The master status the pool captures in (status & mask == value); set before it is
    // subscribed, read by the RT dispatch only after the insert task has run.
    std::uint32_t status_mask;
    std::uint32_t status_value;
};

namespace {

struct MsgPoolState {
    TARN_ENV* env;
    std::uint32_t classes;
    TARN_MSG_POOL* subscribers; // RT environment only
};

TARN_RESULT msgpool_on_frame_received(TARN_ENV* env, void* context, std::uint32_t adapter,
                                      TARN_FRAME_BUFFER* chain);
TARN_RESULT msgpool_create(TARN_ENV* env, void* context, TARN_MSG_POOL** out);
TARN_RESULT msgpool_destroy(TARN_ENV* env, void* context, TARN_MSG_POOL* pool);
TARN_RESULT msgpool_set_count(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                              std::uint32_t count);
TARN_RESULT msgpool_configure(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                              std::uint8_t command, std::uint32_t address, std::uint16_t size);
TARN_RESULT msgpool_set_status_filter(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                                      std::uint32_t mask, std::uint32_t value);
TARN_RESULT msgpool_subscribe(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                              const TARN_TASK_DESC* desc, std::uint32_t argument,
                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT msgpool_unsubscribe(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                                TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT msgpool_peek(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                         const std::uint8_t** payload, std::uint16_t* wkc,
                         const std::uint8_t** header, std::uint64_t* time);
TARN_RESULT msgpool_run_subscriber(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t pool);
TARN_RESULT msgpool_insert(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t pool);
TARN_RESULT msgpool_remove(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t pool);
TARN_RESULT msgpool_subscribe_after(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t pool);
TARN_RESULT msgpool_unsubscribe_after(TARN_RESULT, TARN_ENV* env, void* context,
                                      std::uintptr_t pool);
TARN_RESULT msgpool_dispatch(TARN_ENV* env, void* context, const TARN_FRAME_BUFFER* chain);
TARN_RESULT msgpool_unsubscribe_then_destroy(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT msgpool_destroy_task(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t pool);
TARN_RESULT msgpool_drain_subscriber(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t request);

TARN_RESULT msgpool_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<MsgPoolState>(TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT, msgpool_state_init),
    registrar_hook<SVC_NETDRV_FRAME_RECEIVED, msgpool_on_frame_received>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MSGPOOL_CREATE, msgpool_create>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_DESTROY, msgpool_destroy>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_SET_COUNT, msgpool_set_count>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_CONFIGURE, msgpool_configure>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_SET_STATUS_FILTER, msgpool_set_status_filter>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_SUBSCRIBE, msgpool_subscribe>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_UNSUBSCRIBE, msgpool_unsubscribe>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_PEEK_MESSAGE, msgpool_peek>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_RUN_SUBSCRIBER, msgpool_run_subscriber>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_INSERT_SUBSCRIBER, msgpool_insert>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MSGPOOL_REMOVE_SUBSCRIBER, msgpool_remove>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MSGPOOL_SUBSCRIBE_AFTER, msgpool_subscribe_after>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_UNSUBSCRIBE_AFTER, msgpool_unsubscribe_after>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_DISPATCH, msgpool_dispatch>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MSGPOOL_UNSUBSCRIBE_THEN_DESTROY, msgpool_unsubscribe_then_destroy>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_DESTROY_TASK, msgpool_destroy_task>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_MSGPOOL_DRAIN_SUBSCRIBER, msgpool_drain_subscriber>(TARN_ENV_KIND_ALL),
};

constexpr std::uint32_t kAnyExecutor = 0xFFFF0000u;
constexpr TARN_TASK_DESC kRunSubscriber = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_MSGPOOL_RUN_SUBSCRIBER.id};
constexpr TARN_TASK_DESC kInsert = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_MSGPOOL_INSERT_SUBSCRIBER.id};
constexpr TARN_TASK_DESC kRemove = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_MSGPOOL_REMOVE_SUBSCRIBER.id};
constexpr TARN_TASK_DESC kSubscribeAfter = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_MSGPOOL_SUBSCRIBE_AFTER.id};
constexpr TARN_TASK_DESC kUnsubscribeAfter = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_MSGPOOL_UNSUBSCRIBE_AFTER.id};
constexpr TARN_TASK_DESC kDestroyTask = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_MSGPOOL_DESTROY_TASK.id};
// Posted like kRunSubscriber, so that it runs behind every subscriber run posted before it.
constexpr TARN_TASK_DESC kDrainSubscriber = {kAnyExecutor, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_MSGPOOL_DRAIN_SUBSCRIBER.id};

TARN_MSG_POOL* pool_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_MSG_POOL*>(argument);
}

// ---- FIFO
// ----------------------------------------------------------------------------------------

std::uint8_t* payload_of(TARN_MSG_ELEMENT* element)
{
    return reinterpret_cast<std::uint8_t*>(element) + sizeof(TARN_MSG_ELEMENT);
}

// The current message, the oldest queued one made current when none is; null when there is none.
TARN_MSG_ELEMENT* fifo_current(TARN_MSG_FIFO* fifo)
{
    if (fifo->taken == fifo->released) {
        return fifo->current;
    }
    TARN_MESSAGE* node = nullptr;
    if (TARN_FAILED(TarnMessageQueueLFDequeue(fifo->queued, &node)) || node == nullptr) {
        return nullptr;
    }
    fifo->current = static_cast<TARN_MSG_ELEMENT*>(TarnMessageQueueLFGetPayload(node));
    TarnMessageQueueLFFreeMessage(nullptr, node);
    ++fifo->taken;
    return fifo->current;
}

void fifo_give_back(TARN_MSG_FIFO* fifo, TARN_MSG_ELEMENT* element)
{
    TARN_MESSAGE* node = element->node;
    element->node = nullptr;
    TarnMessageQueueLFEnqueue(fifo->free, node);
}

void fifo_release(TARN_MSG_FIFO* fifo)
{
    TARN_MSG_ELEMENT* element = fifo_current(fifo);
    if (element == nullptr) {
        return;
    }
    fifo_give_back(fifo, element);
    ++fifo->released;
    fifo->current = nullptr;
}

void fifo_destroy(TARN_MSG_FIFO* fifo)
{
    if (fifo == nullptr) {
        return;
    }
    // Every element's node goes back to the free list, so that each queue takes back exactly the
    // nodes it contributed.
    while (fifo->queued != nullptr && fifo_current(fifo) != nullptr) {
        fifo_release(fifo);
    }
    TarnMessageQueueLFDestroy(fifo->queued);
    TarnMessageQueueLFDestroy(fifo->free);
    memory_free(fifo->block);
    memory_free(fifo);
}

TARN_RESULT fifo_create(std::uint32_t count, std::uint16_t size, TARN_MSG_FIFO** out)
{
    auto* fifo = static_cast<TARN_MSG_FIFO*>(memory_alloc(sizeof(TARN_MSG_FIFO)));
    if (fifo == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(fifo, 0, sizeof(*fifo));
    fifo->released = 1;
    // The element keeps its 64-bit time aligned: the stride is rounded up, never down, so that
    // one element's payload never runs into the next element.
    fifo->stride = static_cast<std::uint32_t>((sizeof(TARN_MSG_ELEMENT) + size + 7u) & ~7u);
    TARN_RESULT result = TARN_S_OK;
    if (count > 0) {
        fifo->block = static_cast<std::uint8_t*>(memory_alloc(std::size_t{fifo->stride} * count));
        result = fifo->block != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        result = TarnMessageQueueLFCreate(count, 0, &fifo->queued);
    }
    if (TARN_SUCCEEDED(result)) {
        result = TarnMessageQueueLFCreate(count, 0, &fifo->free);
    }
    for (std::uint32_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        auto* element =
            reinterpret_cast<TARN_MSG_ELEMENT*>(fifo->block + std::size_t{fifo->stride} * i);
        std::memset(element, 0, fifo->stride);
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, element);
        result = node != nullptr ? TarnMessageQueueLFEnqueue(fifo->free, node) : TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        TarnMessageQueueLFDestroy(fifo->queued);
        TarnMessageQueueLFDestroy(fifo->free);
        memory_free(fifo->block);
        memory_free(fifo);
        return result;
    }
    *out = fifo;
    return TARN_S_OK;
}

// The driver's receive time of the frame being dispatched, asked for once, when the first
// message of the frame is posted: most frames carry no watched datagram and need none.
struct FrameTime {
    TARN_ENV* env;
    const TARN_FRAME_BUFFER* chain;
    std::uint64_t value = 0;
    TARN_RESULT result = TARN_S_OK;
    bool asked = false;

    bool get(std::uint64_t* out)
    {
        if (!asked) {
            asked = true;
            result = service_call(env, SVC_ROUTER_GET_DRIVER_STATISTIC,
                                  static_cast<const void*>(chain), &value);
        }
        *out = value;
        return TARN_SUCCEEDED(result);
    }
};

// The master status word of the RT environment, asked for once per frame, when the first pool
// with a status filter might match it. A status that cannot be read matches no filter.
struct FrameStatus {
    TARN_ENV* env;
    std::uint32_t value = 0;
    bool read = false;
    bool asked = false;

    bool matches(std::uint32_t mask, std::uint32_t wanted)
    {
        if (mask == 0) {
            return true;
        }
        if (!asked) {
            asked = true;
            read = TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &value,
                                               static_cast<TARN_RESULT*>(nullptr)));
        }
        return read && (value & mask) == wanted;
    }
};

// The RT side of a scan: free elements taken and filled, filled ones queued.
struct FifoSink {
    TARN_MSG_FIFO* fifo;
    FrameTime* time;
    TARN_MSG_ELEMENT* element = nullptr;

    bool take(std::uint8_t** payload)
    {
        if (fifo == nullptr) {
            return false; // an unconfigured pool takes nothing
        }
        TARN_MESSAGE* node = nullptr;
        if (TARN_FAILED(TarnMessageQueueLFDequeue(fifo->free, &node)) || node == nullptr) {
            return false;
        }
        element = static_cast<TARN_MSG_ELEMENT*>(TarnMessageQueueLFGetPayload(node));
        element->node = node;
        *payload = payload_of(element);
        return true;
    }
    void give_back()
    {
        if (element != nullptr) {
            fifo_give_back(fifo, element);
            element = nullptr;
        }
    }
    bool post(const TARN_MSGPOOL_MATCH& match)
    {
        // Without the frame's time nothing of it is kept.
        if (!time->get(&element->time)) {
            give_back();
            return false;
        }
        std::memcpy(element->header, match.header, sizeof(element->header));
        element->wkc = match.wkc;
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, element);
        const bool queued =
            node != nullptr && TARN_SUCCEEDED(TarnMessageQueueLFEnqueue(fifo->queued, node));
        if (!queued) {
            if (node != nullptr) {
                TarnMessageQueueLFFreeMessage(nullptr, node);
            }
            give_back();
            return false;
        }
        element = nullptr;
        return true;
    }
};

// ---- life cycle
// ----------------------------------------------------------------------------------

// The state of the master environment and of the RT executor's, made by the registrar.
TARN_RESULT msgpool_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    auto* state = static_cast<MsgPoolState*>(block);
    state->env = env;
    state->classes = kind;
    return TARN_S_OK;
}

TARN_RESULT msgpool_on_frame_received(TARN_ENV* env, void*, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    if (chain == nullptr || (chain->flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_MSGPOOL_DISPATCH, static_cast<const TARN_FRAME_BUFFER*>(chain));
}

// ---- pools
// ---------------------------------------------------------------------------------------

TARN_RESULT msgpool_create(TARN_ENV* env, void*, TARN_MSG_POOL** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* pool = static_cast<TARN_MSG_POOL*>(env_alloc_zeroed(env, sizeof(TARN_MSG_POOL)));
    if (pool == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    pool->env = env;
    *out = pool;
    return TARN_S_OK;
}

TARN_RESULT msgpool_destroy(TARN_ENV*, void*, TARN_MSG_POOL* pool)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    fifo_destroy(pool->fifo);
    env_free(pool->env, pool);
    return TARN_S_OK;
}

TARN_RESULT msgpool_set_count(TARN_ENV*, void*, TARN_MSG_POOL* pool, std::uint32_t count)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (pool->fifo != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    pool->count = count;
    return TARN_S_OK;
}

TARN_RESULT msgpool_configure(TARN_ENV*, void*, TARN_MSG_POOL* pool, std::uint8_t command,
                              std::uint32_t address, std::uint16_t size)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (pool->fifo != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    TARN_MSG_FIFO* fifo = nullptr;
    const TARN_RESULT result = fifo_create(pool->count, size, &fifo);
    if (TARN_FAILED(result)) {
        return result;
    }
    pool->window = TARN_MSGPOOL_WINDOW{command, address, size};
    pool->fifo = fifo;
    return TARN_S_OK;
}

TARN_RESULT msgpool_set_status_filter(TARN_ENV*, void*, TARN_MSG_POOL* pool, std::uint32_t mask,
                                      std::uint32_t value)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (pool->subscriber != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    pool->status_mask = mask;
    pool->status_value = value & mask;
    return TARN_S_OK;
}

TARN_RESULT msgpool_peek(TARN_ENV*, void*, TARN_MSG_POOL* pool, const std::uint8_t** payload,
                         std::uint16_t* wkc, const std::uint8_t** header, std::uint64_t* time)
{
    if (pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (pool->fifo == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    TARN_MSG_ELEMENT* element = fifo_current(pool->fifo);
    if (element == nullptr) {
        return TARN_E_BUSY;
    }
    if (payload != nullptr) {
        *payload = payload_of(element);
    }
    if (wkc != nullptr) {
        *wkc = element->wkc;
    }
    if (header != nullptr) {
        *header = element->header;
    }
    if (time != nullptr) {
        *time = element->time;
    }
    return TARN_S_OK;
}

// ---- subscription
// --------------------------------------------------------------------------------

TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// A request on the queue that releases itself when its completion is fired; it goes into *slot.
TARN_RESULT make_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** made,
                         TARN_ASYNC_REQUEST** handle)
{
    TARN_SYNC_QUEUE* on = queue;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, made);
    if (TARN_FAILED(result)) {
        return result;
    }
    return asyncreq_set_completion(*made, release_request, reinterpret_cast<std::uintptr_t>(*made),
                                   handle);
}

// The common part of subscribe and unsubscribe: the pool's own request, the RT task posted at
// once or chained behind the caller's request.
TARN_RESULT start_change(TARN_ENV* env, TARN_MSG_POOL* pool, TARN_SYNC_QUEUE* queue,
                         TARN_ASYNC_REQUEST** slot, TARN_ASYNC_REQUEST** own,
                         const TARN_TASK_DESC& after, const TARN_TASK_DESC& on_rt)
{
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_ASYNC_REQUEST* handle = nullptr;
    TARN_RESULT result = make_request(env, queue, &made, &handle);
    if (TARN_FAILED(result)) {
        return result;
    }
    *own = made;
    const auto argument = reinterpret_cast<std::uintptr_t>(pool);
    if (*slot != nullptr) {
        pool->caller_request = *slot;
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, *slot, &after, argument);
    } else {
        result = service_call(env, SVC_TASK_POST, &on_rt, argument, TARN_EXECUTOR_RT);
    }
    if (TARN_FAILED(result)) {
        pool->caller_request = nullptr;
        *own = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return result;
    }
    *slot = handle;
    return TARN_S_PENDING;
}

// A subscriber's task is posted to the class of its descriptor: exactly one executor class, as a
// mask of 0 would post every message nowhere and hold its place in the fifo for ever.
bool one_class(std::uint32_t mask)
{
    return mask != 0 && (mask & (mask - 1)) == 0 && mask != TARN_ENV_KIND_MASTER;
}

TARN_RESULT msgpool_subscribe(TARN_ENV* env, void*, TARN_MSG_POOL* pool, const TARN_TASK_DESC* desc,
                              std::uint32_t argument, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    if (pool == nullptr || request == nullptr || desc == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!one_class(desc->executor_mask)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    pool->subscriber = desc;
    pool->argument = argument;
    return start_change(env, pool, queue, request, &pool->subscribe_request, kSubscribeAfter,
                        kInsert);
}

TARN_RESULT msgpool_unsubscribe(TARN_ENV* env, void*, TARN_MSG_POOL* pool, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request)
{
    if (pool == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return start_change(env, pool, queue, request, &pool->unsubscribe_request, kUnsubscribeAfter,
                        kRemove);
}

TARN_RESULT chained_then_post(TARN_ENV* env, TARN_MSG_POOL* pool, const TARN_TASK_DESC& on_rt)
{
    if (pool->caller_request != nullptr) {
        asyncreq_fire_completion(env, pool->caller_request);
        pool->caller_request = nullptr;
    }
    return service_call(env, SVC_TASK_POST, &on_rt, reinterpret_cast<std::uintptr_t>(pool),
                        TARN_EXECUTOR_RT);
}

TARN_RESULT msgpool_subscribe_after(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return chained_then_post(env, pool_of(argument), kInsert);
}

TARN_RESULT msgpool_unsubscribe_after(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return chained_then_post(env, pool_of(argument), kRemove);
}

TARN_RESULT msgpool_insert(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* state = static_cast<MsgPoolState*>(context);
    TARN_MSG_POOL* pool = pool_of(argument);
    TARN_ASYNC_REQUEST* request = pool->subscribe_request;
    pool->subscribe_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    bool listed = false;
    for (TARN_MSG_POOL* at = state != nullptr ? state->subscribers : nullptr; at != nullptr;
         at = at->next) {
        listed = listed || at == pool;
    }
    if (state == nullptr) {
        result = TARN_E_NOT_IMPLEMENTED;
    } else if (listed) {
        result = TARN_E_ALREADY_INITIALIZED;
    } else {
        pool->next = state->subscribers;
        state->subscribers = pool;
    }
    return request != nullptr ? asyncreq_complete(env, request, result) : result;
}

TARN_RESULT msgpool_remove(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* state = static_cast<MsgPoolState*>(context);
    TARN_MSG_POOL* pool = pool_of(argument);
    TARN_ASYNC_REQUEST* request = pool->unsubscribe_request;
    pool->unsubscribe_request = nullptr;
    TARN_RESULT result = TARN_E_INVALID_ARGUMENTS;
    for (TARN_MSG_POOL** at = state != nullptr ? &state->subscribers : nullptr;
         at != nullptr && *at != nullptr; at = &(*at)->next) {
        if (*at == pool) {
            *at = pool->next;
            pool->next = nullptr;
            result = TARN_S_OK;
            break;
        }
    }
    if (request == nullptr) {
        return result;
    }
    // Subscriber runs the dispatch posted before the pool left the list may still wait on the
    // subscriber's executor, and the caller may destroy the pool once the request completes: the
    // request completes behind them, from a task posted the way they were (one thread of that
    // class takes them in order of posting, equal priorities first come first run).
    if (TARN_SUCCEEDED(result) && pool->subscriber != nullptr &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kDrainSubscriber,
                                    reinterpret_cast<std::uintptr_t>(request),
                                    pool->subscriber->executor_mask))) {
        return TARN_S_OK;
    }
    return asyncreq_complete(env, request, result);
}

TARN_RESULT msgpool_drain_subscriber(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), TARN_S_OK);
}

TARN_RESULT msgpool_unsubscribe_then_destroy(TARN_ENV* env, void* context, TARN_MSG_POOL* pool,
                                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    const TARN_RESULT result = msgpool_unsubscribe(env, context, pool, queue, request);
    if (result != TARN_S_PENDING) {
        return result;
    }
    const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, *request, &kDestroyTask,
                                           reinterpret_cast<std::uintptr_t>(pool));
    return TARN_FAILED(added) ? added : TARN_S_PENDING;
}

TARN_RESULT msgpool_destroy_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_call(env, SVC_MSGPOOL_DESTROY, pool_of(argument));
}

// ---- receive path
// --------------------------------------------------------------------------------

TARN_RESULT msgpool_dispatch(TARN_ENV* env, void* context, const TARN_FRAME_BUFFER* chain)
{
    auto* state = static_cast<MsgPoolState*>(context);
    if (state == nullptr || state->subscribers == nullptr || chain == nullptr) {
        return TARN_S_OK;
    }
    FrameTime time{env, chain};
    FrameStatus status{env};
    // The frame's datagram headers are read once for all pools; only a pool whose window one of
    // them covers scans the frame for its messages.
    TARN_MSGPOOL_HEADERS headers;
    msgpool_read_headers(chain, headers);
    for (TARN_MSG_POOL* pool = state->subscribers; pool != nullptr; pool = pool->next) {
        if (!msgpool_may_match(pool->window, headers) ||
            !status.matches(pool->status_mask, pool->status_value)) {
            continue;
        }
        FifoSink sink{pool->fifo, &time};
        const std::uint32_t posted = msgpool_scan_frame(pool->window, chain, sink);
        if (TARN_FAILED(time.result)) {
            // A frame without its time is kept by no pool.
            return time.result;
        }
        for (std::uint32_t i = 0; i < posted && pool->subscriber != nullptr; ++i) {
            service_call(env, SVC_TASK_POST, &kRunSubscriber,
                         reinterpret_cast<std::uintptr_t>(pool), pool->subscriber->executor_mask);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT msgpool_run_subscriber(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_MSG_POOL* pool = pool_of(argument);
    if (pool->subscriber != nullptr) {
        service_call_task(env, pool->subscriber->service, TARN_S_OK, pool->argument);
    }
    if (pool->fifo != nullptr) {
        fifo_release(pool->fifo);
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT msgpool_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MSGPOOL, kRegistrations,
                                  std::size(kRegistrations));
}
