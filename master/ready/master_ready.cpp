// The master's ready tracker (master_ready.h).
#include "master/ready/master_ready.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/ready/master_step.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstddef>
#include <iterator>

namespace {

struct ReadyTracker;

// These are declared ahead because kRegistrations names them as template arguments before their
// bodies appear.
TARN_RESULT ready_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT ready_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                          std::uint32_t classes, std::uint32_t key);
TARN_RESULT ready_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT ready_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT ready_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT ready_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT ready_request(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** handle);
TARN_RESULT ready_event(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_subscribe(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_release(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_start_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t arg);
TARN_RESULT ready_cyclic_start(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t arg);
TARN_RESULT ready_cyclic_stop(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t arg);
TARN_RESULT ready_clear(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_set(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_shutdown(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t arg);
TARN_RESULT ready_unsubscribe(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t arg);
TARN_RESULT ready_subscribed(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t arg);
TARN_RESULT ready_unsubscribed(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t arg);

// The cyclic stop is heard early, so that work waiting behind the request goes on before the
// rest of the stop.
constexpr std::uint8_t kCyclicStopPriority = 191;

// The environment kind of each task service has to agree with the executor its descriptor is
// posted to. A step's first task (start step, cyclic start, cyclic stop, shutdown) is implemented
// in the master environment; the task that then changes the record is implemented in the WORK
// environment, as are the request service and the event task. Moving an entry means changing its
// descriptor, and for a step the master_step_post target, along with it.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ReadyTracker>(TARN_ENV_KIND_MASTER, ready_state_init),
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, ready_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, ready_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, ready_on_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, ready_on_cyclic_stop>(TARN_ENV_KIND_MASTER,
                                                                     kCyclicStopPriority),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, ready_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_READY_REQUEST, ready_request>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_EVENT, ready_event>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_SUBSCRIBE, ready_subscribe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_RELEASE, ready_release>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_START_STEP, ready_start_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_READY_CYCLIC_START, ready_cyclic_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_READY_CYCLIC_STOP, ready_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_READY_CLEAR, ready_clear>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_SET, ready_set>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_SHUTDOWN, ready_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_READY_UNSUBSCRIBE, ready_unsubscribe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_SUBSCRIBED, ready_subscribed>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MASTER_READY_UNSUBSCRIBED, ready_unsubscribed>(TARN_ENV_KIND_WORK),
};

// Posted as a local task node by arm_delivery, not queued behind a request like kReleaseDesc,
// kSubscribedDesc and kUnsubscribedDesc.
constexpr TARN_TASK_DESC kEventDesc = {TARN_EXECUTOR_WORK, 0x2000, 0, SVC_MASTER_READY_EVENT.id};
constexpr TARN_TASK_DESC kSubscribeDesc = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                           SVC_MASTER_READY_SUBSCRIBE.id};
// Its second field is 0x4000 where the other descriptors have 0x2000: ready_release has to forget
// the completed handle before work queued behind that handle asks for a new one.
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_WORK, 0x4000, 0,
                                         SVC_MASTER_READY_RELEASE.id};
constexpr TARN_TASK_DESC kStartStepDesc = {0x20000000u, 0x2000, 0, SVC_MASTER_READY_START_STEP.id};
constexpr TARN_TASK_DESC kCyclicStartDesc = {0x20000000u, 0x2000, 0,
                                             SVC_MASTER_READY_CYCLIC_START.id};
constexpr TARN_TASK_DESC kCyclicStopDesc = {0x20000000u, 0x2000, 0,
                                            SVC_MASTER_READY_CYCLIC_STOP.id};
constexpr TARN_TASK_DESC kClearDesc = {TARN_EXECUTOR_WORK, 0x2000, 0, SVC_MASTER_READY_CLEAR.id};
constexpr TARN_TASK_DESC kSetDesc = {TARN_EXECUTOR_WORK, 0x2000, 0, SVC_MASTER_READY_SET.id};
constexpr TARN_TASK_DESC kShutdownDesc = {0xFFFF0000u, 0x2000, 0, SVC_MASTER_READY_SHUTDOWN.id};
constexpr TARN_TASK_DESC kUnsubscribeDesc = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                             SVC_MASTER_READY_UNSUBSCRIBE.id};
constexpr TARN_TASK_DESC kSubscribedDesc = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                            SVC_MASTER_READY_SUBSCRIBED.id};
constexpr TARN_TASK_DESC kUnsubscribedDesc = {TARN_EXECUTOR_WORK, 0x2000, TARN_TASK_PERSISTENT,
                                              SVC_MASTER_READY_UNSUBSCRIBED.id};

// "Start update cyclic %u. Update No.%u" of cyclic task 0 only, whatever its severity bits.
constexpr std::uint32_t kStartUpdateCode = 0x48160002u;
// The mask clears the top five bits: 0x48160002 & 0x07FFFFFF is 0x00160002. A code that differs
// only in those bits, such as 0x08160002, gives the same masked value, while 0x48160003 does not.
constexpr std::uint32_t kStartUpdateMask = 0x07FFFFFFu;

// The shared request passes through three states. With none made, ready_handle and ready_record
// are both null; while callers wait, both are set; after completion ready_record is null and
// ready_handle stays set until ready_release has run. A caller arriving in that last state gets
// the completed handle, not a second request. The immediate flag is set by ready_subscribe and
// ready_set and cleared by ready_clear.
struct ReadyTracker {
    // First: the delivery node's argument is the address of this field, which the event handler
    // fills, and so also the record's.
    TARN_EVENT event;
    TARN_TASK_NODE* delivery_node;    // handed to the client for the next event; null once used
    TARN_ASYNC_REQUEST* ready_handle; // what every caller gets until it completes
    TARN_ASYNC_REQUEST* ready_record; // completed with 0 when ready; null once completed
    // Made by ready_subscribe and set to null again wherever it is destroyed. Whoever destroys it
    // must reset delivery_node as well.
    TARN_EVENT_CLIENT* client;
    ReadyTracker* self;
    std::uint8_t immediate; // 1: a request completes at once
    TARN_ASYNC_REQUEST* step_request;
    TARN_ASYNC_REQUEST* walk_request; // the client's attach or detach on its way through the
                                      // executor environments
};
static_assert(offsetof(ReadyTracker, event) == 0);

// Serves the event task and the step tasks alike, which is why those ignore their context
// parameter. ready_release is different: its argument is the request handle, so it takes the
// tracker from its context.
ReadyTracker* tracker_of(std::uintptr_t argument)
{
    return master_step_record<ReadyTracker>(argument);
}

// The inverse of tracker_of, for the delivery node's argument.
std::uintptr_t argument_of(ReadyTracker* tracker)
{
    return reinterpret_cast<std::uintptr_t>(tracker);
}

// The body of a step in the master environment: the incoming result decides, else the work goes
// to the WORK executor, which completes the step.
TARN_RESULT post_to_work(TARN_RESULT previous, TARN_ENV* env, std::uintptr_t argument,
                         const TARN_TASK_DESC& next)
{
    // A failure from earlier in the step ends it here with that same result, and the WORK task
    // never runs, so the record stays as it was. The task itself returns TARN_S_OK in both cases,
    // because the step's outcome travels through master_step_finish.
    if (TARN_FAILED(previous)) {
        master_step_finish<ReadyTracker>(env, argument, previous);
    } else {
        master_step_post<ReadyTracker>(env, argument, next, TARN_EXECUTOR_WORK);
    }
    return TARN_S_OK;
}

// Gives the client a delivery node for the next matching event unless it holds one.
TARN_RESULT arm_delivery(TARN_ENV* env, ReadyTracker* tracker)
{
    // A node still held will deliver the next event, so repeated requests before that event share
    // it. For example, the node armed in the start step is normally still there at the first
    // request after a cyclic start, and nothing new is created.
    if (tracker->delivery_node != nullptr) {
        return TARN_S_OK;
    }
    // There is no client before ready_subscribe has made one, or after a failed start or a
    // shutdown has destroyed it.
    if (tracker->client == nullptr) {
        return TARN_E_INVALID_FOR_STATE;
    }
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE_LOCAL, &kEventDesc, argument_of(tracker), &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, tracker->client, node);
    // The client did not take the node, so it is still owned here and has to be freed.
    // delivery_node is set only after success; set earlier, it would make later calls believe an
    // event is on its way.
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node);
        return result;
    }
    tracker->delivery_node = node;
    return TARN_S_OK;
}

// Starts the client's attach (or detach) through every environment and queues the step's end
// behind it; the walk's request is the step's to take. 0, or the failure of either.
template <typename Walk>
TARN_RESULT walk_then(TARN_ENV* env, ReadyTracker* tracker, Walk walk, std::uintptr_t argument,
                      const TARN_TASK_DESC& then)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result =
        service_call(env, walk, &tracker->client, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    // Only a pending result with a request can be followed to its end. A plain success is
    // therefore turned into TARN_E_GENERAL, since the caller relies on the follow-up task to
    // finish the step, and there would be nothing to queue that task behind.
    if (result != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_GENERAL; // a walk that does not say its end
    }
    // Stored before the task is queued, because that task fetches the request from this field
    // through take_walk. On success the caller must leave the step unfinished: the queued task
    // finishes it.
    tracker->walk_request = request;
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &then, argument);
    if (TARN_FAILED(result)) {
        // The walk goes on alone and its request releases itself once fired.
        tracker->walk_request = nullptr;
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// The result of the walk that has ended; its request is released.
TARN_RESULT take_walk(TARN_ENV* env, ReadyTracker* tracker)
{
    // The field is emptied first, so that the request is released once only. With no request
    // stored the result is TARN_S_OK.
    TARN_ASYNC_REQUEST* request = tracker->walk_request;
    tracker->walk_request = nullptr;
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        // The result is read before the completion is fired, as firing gives the request up.
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// Safe to repeat: the record is taken out of the tracker before it is completed, so when an update
// start and a cyclic stop both arrive for one request, the second finds null and does nothing.
// ready_handle is left alone here; clearing it is the work of ready_release.
void complete_ready(TARN_ENV* env, ReadyTracker* tracker)
{
    TARN_ASYNC_REQUEST* record = tracker->ready_record;
    tracker->ready_record = nullptr;
    if (record != nullptr) {
        asyncreq_complete(env, record, TARN_S_OK);
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT ready_state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    auto* tracker = static_cast<ReadyTracker*>(state);
    tracker->self = tracker;
    return TARN_S_OK;
}

// The WORK executor serves the request with the same record.
TARN_RESULT ready_on_executor_env_created(TARN_ENV*, void* context, TARN_ENV* executor,
                                          std::uint32_t classes, std::uint32_t)
{
    // The record is state of the master environment. Only an executor that serves the WORK class
    // gets its address as module context, which is how ready_request and ready_release reach the
    // same record the step tasks change.
    if ((classes & TARN_EXECUTOR_WORK) == 0) {
        return TARN_S_OK;
    }
    return service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MASTER_READY_MODULE_ID,
                        context);
}

// The start step runs through four stages: this hook hands over to ready_start_step in the master
// environment, which posts ready_subscribe to the WORK executor; that starts the attach, and
// ready_subscribed finishes the step when the attach has ended. A failure on the way finishes the
// step early.
TARN_RESULT ready_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<ReadyTracker*>(context), queue, request,
                                 kStartStepDesc);
}

// Leads through ready_cyclic_start to ready_clear, which switches requests from completing at once
// to waiting for an update start.
TARN_RESULT ready_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<ReadyTracker*>(context), queue, request,
                                 kCyclicStartDesc);
}

// Leads through ready_cyclic_stop to ready_set, which completes a waiting request and lets later
// ones complete at once.
TARN_RESULT ready_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<ReadyTracker*>(context), queue, request,
                                 kCyclicStopDesc);
}

// Leads through ready_shutdown to ready_unsubscribe and, when a detach is needed, on to
// ready_unsubscribed.
TARN_RESULT ready_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    return master_step_hand_over(env, static_cast<ReadyTracker*>(context), queue, request,
                                 kShutdownDesc);
}

// ---------------------------------------------------------------------------------------------
// The request (WORK executor)

TARN_RESULT ready_request(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** handle)
{
    // Finds or makes the shared request, then either completes it at once or makes sure an event
    // will. A caller has to look at the handle as well as the result: when arm_delivery fails, its
    // error is returned although the handle has been set.
    auto* tracker = static_cast<ReadyTracker*>(context);
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (tracker == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Tested on the handle, not the record: a request that has completed but is not yet released
    // has a null record and is still given out.
    if (tracker->ready_handle == nullptr) {
        TARN_ASYNC_REQUEST* record = nullptr;
        TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &record);
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_ASYNC_REQUEST* made = nullptr;
        result = asyncreq_set_completion(record, nullptr, 0, &made);
        if (TARN_SUCCEEDED(result)) {
            // Queued before the handle is given to any caller, so the release task stands ahead of
            // all the work callers queue behind it.
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, made, &kReleaseDesc,
                                  reinterpret_cast<std::uintptr_t>(made));
        }
        // The tracker's fields are still untouched, so after a failure the next call starts
        // afresh.
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record);
            return result;
        }
        tracker->ready_record = record;
        tracker->ready_handle = made;
    }
    *handle = tracker->ready_handle;
    // The handle was copied out before this point because completion sets off ready_release, which
    // clears ready_handle. No delivery node is armed on this path, as no event is needed.
    if (tracker->immediate != 0) {
        complete_ready(env, tracker);
        return TARN_S_OK;
    }
    // The request given out stays valid when arming fails: the next cyclic stop completes it.
    return arm_delivery(env, tracker);
}

TARN_RESULT ready_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    // A node handed to the client runs once; the next request arms a new one.
    tracker->delivery_node = nullptr;
    // While requests complete at once there is nothing to wait for, and the event only uses up the
    // node. With immediate 0 but no request made, complete_ready finds no record; the next request
    // then arms a node and waits for the following update start.
    if (tracker->immediate == 0) {
        complete_ready(env, tracker);
    }
    return TARN_S_OK;
}

// Runs first behind the completed request: the next caller gets a new one.
TARN_RESULT ready_release(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* tracker = static_cast<ReadyTracker*>(context);
    auto* handle = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // The handle is forgotten before it is released; in the other order ready_request could give
    // out a released one. The comparison keeps a different handle in the field from being cleared.
    if (tracker != nullptr && tracker->ready_handle == handle) {
        tracker->ready_handle = nullptr;
    }
    return service_call(env, SVC_ASYNCREQ_RELEASE, handle);
}

// ---------------------------------------------------------------------------------------------
// Step bodies

TARN_RESULT ready_start_step(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return post_to_work(previous, env, argument, kSubscribeDesc);
}

TARN_RESULT ready_subscribe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    // Set before anything can fail: cyclic operation has not started yet, so requests complete at
    // once whether or not the client can be set up.
    tracker->immediate = 1;
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &tracker->client);
    // Makes sure the clean-up below does not destroy a client that was never made.
    if (TARN_FAILED(result)) {
        tracker->client = nullptr;
    }
    // Filter, capacity and delivery node are in place before the attach, so the client is ready
    // for its first event as soon as an environment knows it. Each stage runs only if the one
    // before succeeded, and the first failure is the one the step reports.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, tracker->client, kStartUpdateCode,
                              kStartUpdateMask);
    }
    // One event is enough, since arm_delivery keeps no more than one node out at a time.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, tracker->client, 1u);
    }
    if (TARN_SUCCEEDED(result)) {
        result = arm_delivery(env, tracker);
    }
    if (TARN_SUCCEEDED(result)) {
        // The start step ends once the attach has gone through every executor environment, so
        // that no update start of cyclic task 0 can pass the client unheard after the start.
        result = walk_then(env, tracker, SVC_EVENTHANDLER_ATTACH_ASYNC, argument, kSubscribedDesc);
        // The step stays open here; ready_subscribed finishes it. Finishing it here as well would
        // end it twice.
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_OK;
        }
    }
    // The node pointer goes with the client. Left set, it would make arm_delivery report success
    // without giving a later client any node.
    if (tracker->client != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, tracker->client);
        tracker->client = nullptr;
        tracker->delivery_node = nullptr;
    }
    master_step_finish<ReadyTracker>(env, argument, result);
    return TARN_S_OK;
}

// The attach's own result becomes the result of the start step, so a failed attach fails the
// start.
TARN_RESULT ready_subscribed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    master_step_finish<ReadyTracker>(env, argument, take_walk(env, tracker_of(argument)));
    return TARN_S_OK;
}

TARN_RESULT ready_cyclic_start(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return post_to_work(previous, env, argument, kClearDesc);
}

TARN_RESULT ready_cyclic_stop(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return post_to_work(previous, env, argument, kSetDesc);
}

// The flag is cleared before the step is finished, so that a request made after this step of the
// cyclic start already waits for an update start. No node is armed here: one from the start step
// may still be out, and otherwise the next request arms one.
TARN_RESULT ready_clear(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    tracker->immediate = 0;
    master_step_finish<ReadyTracker>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// The order matters. The flag is set first, so that work released by the completion, if it asks
// again, is answered at once and does not wait for an update that may never start. The step is
// finished last, after the waiting request has been completed.
TARN_RESULT ready_set(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    tracker->immediate = 1;
    complete_ready(env, tracker);
    master_step_finish<ReadyTracker>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT ready_shutdown(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The teardown goes on whatever came before.
    return post_to_work(TARN_S_OK, env, argument, kUnsubscribeDesc);
}

// Takes one of three ways: without a client the step finishes with TARN_S_OK; with one that must
// first detach, ready_unsubscribed finishes it later; otherwise the client is destroyed here and
// the step finishes with that result.
TARN_RESULT ready_unsubscribe(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    TARN_RESULT result = TARN_S_OK;
    if (tracker->client != nullptr) {
        std::uint32_t state = 0;
        TARN_RESULT last = TARN_S_OK;
        result = service_call(env, SVC_EVENTHANDLER_GET_STATUS, tracker->client, &state, &last);
        // With bit 0x08 clear the client goes through the detach; with it set, the client is
        // destroyed directly. A status that cannot be read leads to neither, and its error ends
        // the step.
        if (TARN_SUCCEEDED(result) && (state & 0x08u) == 0) {
            // An attached client is freed once its detach has gone through the environments.
            result =
                walk_then(env, tracker, SVC_EVENTHANDLER_DETACH_ASYNC, argument, kUnsubscribedDesc);
            if (TARN_SUCCEEDED(result)) {
                return TARN_S_OK;
            }
        } else if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, tracker->client);
            tracker->client = nullptr;
            tracker->delivery_node = nullptr;
        }
    }
    master_step_finish<ReadyTracker>(env, argument, result);
    return TARN_S_OK;
}

TARN_RESULT ready_unsubscribed(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ReadyTracker* tracker = tracker_of(argument);
    TARN_RESULT result = take_walk(env, tracker);
    // The client is destroyed only after a successful detach; a failed one is reported as the
    // step's result and the client is left in place.
    if (TARN_SUCCEEDED(result) && tracker->client != nullptr) {
        result = service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, tracker->client);
        tracker->client = nullptr;
        tracker->delivery_node = nullptr;
    }
    master_step_finish<ReadyTracker>(env, argument, result);
    return TARN_S_OK;
}

} // namespace

// Only records the table; the hooks and services run later, when the registrar's environments call
// them.
TARN_RESULT master_ready_register(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MASTER_READY_MODULE_ID, kRegistrations,
                                  std::size(kRegistrations));
}
