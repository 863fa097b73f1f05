// The event subscription of the diagnostics modules (diag_events.h).
#include "diagnostics/diagevents/diag_events.h"

#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/tasks_services.h"

namespace {

// Keeps one event client with a fixed set of delivery records in step with the attach and detach
// walks through the environments. Subscribing builds the client, arms one task node per record and
// starts the attach; each delivered event costs its node, which the module hands back by rearming.
// The continuation of a walk must take the walk's result, and after a detach also free the
// subscription. The client pointer is the state that the functions go by: null means that there is
// no subscription.
constexpr std::uint32_t kClientIdle = 0x08;

TARN_RESULT arm(TARN_ENV* env, TARN_DIAG_EVENTS* events, TARN_DIAG_DELIVERY* delivery,
                const TARN_TASK_DESC& deliver)
{
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE_LOCAL, &deliver,
                                      reinterpret_cast<std::uintptr_t>(delivery), &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, events->client, node);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node);
    }
    return result;
}

// Starts the walk and queues then behind it; the walk's request is the subscription's to take.
template <typename Walk>
TARN_RESULT walk_then(TARN_ENV* env, TARN_DIAG_EVENTS* events, Walk walk,
                      const TARN_TASK_DESC& then, std::uintptr_t argument)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, walk, &events->client, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    // Only a pending walk has a request to queue the continuation behind. Any other success is
    // turned into an error, because the caller would otherwise wait for a task that never runs.
    if (result != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_GENERAL;
    }
    events->walk = request;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &then, argument);
    if (TARN_FAILED(result)) {
        // The walk goes on alone; its request releases itself once fired.
        events->walk = nullptr;
        asyncreq_fire_completion(env, request);
    }
    return result;
}

} // namespace

TARN_RESULT diag_events_subscribe(TARN_ENV* env, TARN_DIAG_EVENTS* events, void* owner,
                                  const TARN_DIAG_FILTER* filters, std::size_t filter_count,
                                  std::uint32_t capacity, const TARN_TASK_DESC& deliver,
                                  const TARN_TASK_DESC& then, std::uintptr_t argument)
{
    // A second subscription would overwrite the client and the records that armed nodes point to.
    if (events->client != nullptr) {
        return TARN_E_BUSY;
    }
    if (capacity == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    events->deliveries = static_cast<TARN_DIAG_DELIVERY*>(
        env_alloc_zeroed(env, sizeof(TARN_DIAG_DELIVERY) * capacity));
    if (events->deliveries == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    events->count = capacity;
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &events->client);
    if (TARN_FAILED(result)) {
        events->client = nullptr;
    }
    for (std::size_t i = 0; TARN_SUCCEEDED(result) && i < filter_count; ++i) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, events->client, filters[i].code,
                              filters[i].mask);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, events->client, capacity);
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < capacity; ++i) {
        // Set before arming: from then on the node can be delivered, and the delivery task finds
        // its module through the owner.
        events->deliveries[i].owner = owner;
        result = arm(env, events, &events->deliveries[i], deliver);
    }
    if (TARN_SUCCEEDED(result)) {
        result = walk_then(env, events, SVC_EVENTHANDLER_ATTACH_ASYNC, then, argument);
    }
    if (TARN_FAILED(result)) {
        diag_events_free(env, events);
    }
    return result;
}

TARN_RESULT diag_events_rearm(TARN_ENV* env, TARN_DIAG_EVENTS* events, TARN_DIAG_DELIVERY* delivery,
                              const TARN_TASK_DESC& deliver)
{
    // An event task may still run after the subscription has gone; its node is then not made
    // again.
    if (events->client == nullptr) {
        return TARN_S_OK;
    }
    return arm(env, events, delivery, deliver);
}

TARN_RESULT diag_events_take_walk(TARN_ENV* env, TARN_DIAG_EVENTS* events)
{
    TARN_ASYNC_REQUEST* request = events->walk;
    events->walk = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        // The result is read first, since the request may release itself once fired. Without a
        // walk the result is success.
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

TARN_RESULT diag_events_unsubscribe(TARN_ENV* env, TARN_DIAG_EVENTS* events,
                                    const TARN_TASK_DESC& then, std::uintptr_t argument,
                                    std::uint8_t* waits)
{
    *waits = 0;
    if (events->client == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t state = 0;
    TARN_RESULT last = TARN_S_OK;
    TARN_RESULT result =
        service_call(env, SVC_EVENTHANDLER_GET_STATUS, events->client, &state, &last);
    // A client that is already idle needs no walk and is freed below at once. The same happens
    // when the status cannot be read or the detach cannot be started, and that error is then
    // returned with *waits left at 0.
    if (TARN_SUCCEEDED(result) && (state & kClientIdle) == 0) {
        result = walk_then(env, events, SVC_EVENTHANDLER_DETACH_ASYNC, then, argument);
        if (TARN_SUCCEEDED(result)) {
            *waits = 1;
            return TARN_S_OK;
        }
    }
    diag_events_free(env, events);
    return result;
}

void diag_events_free(TARN_ENV* env, TARN_DIAG_EVENTS* events)
{
    if (events->client != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, events->client);
        events->client = nullptr;
    }
    env_free(env, events->deliveries);
    events->deliveries = nullptr;
    // The fields are reset so that diag_events_subscribe can be used again on the same record.
    events->count = 0;
}
