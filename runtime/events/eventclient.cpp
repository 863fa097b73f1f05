// Event handler clients: their life cycle (create, filters, capacity, attach and detach walks,
// wait, status, last event, destroy) and the master's event providers. See eventhandler.h.
//
// Attaching and detaching change each environment's client list only on that environment's own
// thread: the caller's environment at once, each executor environment by a walk step that is
// posted from class to class (RT, WORK, SYNQ, SYS). The walk's request lives on the client's sync
// queue, so its end runs where the application runs that queue; the end takes the master lock
// while it changes the master's list, because exports on other threads read that list under the
// lock.
#include "core/handles/handles_services.h"
#include "core/memory/heap.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <initializer_list>
#include <iterator>

// One attach or detach under way.
struct TARN_EVENT_CLIENT_REQUEST {
    // The record's links go back to this state's pool and step_done takes the client off this
    // state's list, so the pointer must stay valid until the walk has ended.
    TARN_EVENTHANDLER_STATE* owner; // the state in which it started
    TARN_EVENT_CLIENT* client;
    std::int32_t kind;               // 0 attach, -1 detach
    // A set bit means no step is posted to that class. Bits are set in advance for classes to
    // leave out, and by each step for the class it has just handled.
    TARN_EXECUTOR_MASK classes_done; // executor classes already visited
    // An attach starts with this list full and each step takes one link from it. A detach starts
    // with it empty and each step puts the link it removed here. What is left at the end goes to
    // the owner's pool.
    TARN_EVENT_CLIENT_LINK* spare;   // links for the executor environments' lists
    TARN_ASYNC_REQUEST* request;     // on the walk's queue; its task list ends the walk
    // Null for the plain attach and detach. start_for sets it once the walk has been accepted, and
    // step_done clears it before completing it.
    TARN_ASYNC_REQUEST* caller;      // completed at the walk's end (the request-aware forms)
};

// A request-aware attach or detach that waits for the caller's request.
struct TARN_EVENT_CLIENT_ASYNC {
    // The address of the caller's variable, not the client itself, so the variable must stay valid
    // until step_async has read it.
    TARN_EVENT_CLIENT** client; // read when the caller's request has completed
    TARN_ASYNC_REQUEST* parent; // the caller's request
    TARN_ASYNC_REQUEST* child;  // the request handed back, completed at the walk's end
    TARN_SYNC_QUEUE* queue;
    // Exactly one of the two flags is 1. step_async reads this one alone: 1 attaches, 0 detaches.
    std::uint8_t attach;
    std::uint8_t detach;
};

namespace {

// The services are declared ahead of their bodies because the registration table below names them
// as template arguments.
TARN_RESULT create_client(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* parameter,
                          TARN_EVENT_CLIENT** client);
TARN_RESULT create_handle(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_EVENT_CLIENT** client);
TARN_RESULT set_capacity(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                         std::uint32_t capacity);
TARN_RESULT add_filter(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                       TARN_EVENT_CODE code, std::uint32_t mask);
TARN_RESULT attach(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client);
TARN_RESULT wait(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client, std::uint32_t timeout);
TARN_RESULT get_status(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                       std::uint32_t* state, TARN_RESULT* result);
TARN_RESULT detach(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client);
TARN_RESULT detach_wait(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client);
TARN_RESULT destroy_client(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client);
TARN_RESULT get_last_event(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                           TARN_EVENT* event);
TARN_RESULT step_walk(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT step_done(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT set_detach_notify(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                              const TARN_TASK_DESC* desc, std::uintptr_t argument);
TARN_RESULT attach_async(TARN_ENV* env, void* context, TARN_EVENT_CLIENT** client,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT detach_async(TARN_ENV* env, void* context, TARN_EVENT_CLIENT** client,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT step_async(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT provider_create(TARN_ENV* env, void* context, TARN_EVENT_PROVIDER** provider,
                            std::uint32_t* module_number);
TARN_RESULT provider_destroy(TARN_ENV* env, void* context, TARN_EVENT_PROVIDER* provider);
TARN_RESULT provider_generate(TARN_ENV* env, void* context, TARN_EVENT_PROVIDER* provider,
                              TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2,
                              std::uint32_t p3);

// The two step services need the executor kinds too, since an attach or detach may begin in an
// executor environment and its walk runs in others. Entries with the master kind alone are for
// callers in the master environment.
constexpr TARN_ENV_KIND_MASK kOwners = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;

// eventclient_record hands this table to the registrar. An entry ties a service to its function
// and to the environment kinds that implement it, so a new service needs its declaration above and
// an entry here.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_EVENTHANDLER_CREATE_CLIENT, create_client>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_SET_CAPACITY, set_capacity>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_ADD_FILTER, add_filter>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_ATTACH, attach>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_WAIT, wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_GET_STATUS, get_status>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_DETACH, detach>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_DETACH_WAIT, detach_wait>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_DESTROY_CLIENT, destroy_client>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_GET_LAST_EVENT, get_last_event>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_CREATE_HANDLE, create_handle>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_STEP_WALK, step_walk>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_STEP_DONE, step_done>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_SET_DETACH_NOTIFY, set_detach_notify>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_ATTACH_ASYNC, attach_async>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_DETACH_ASYNC, detach_async>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_STEP_ASYNC, step_async>(kOwners),
    registrar_implement<SVC_EVENTHANDLER_PROVIDER_CREATE, provider_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_PROVIDER_DESTROY, provider_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_PROVIDER_GENERATE, provider_generate>(
        TARN_ENV_KIND_MASTER),
};

// The executor here is left open because the class to visit is given with each post, in start_walk
// and walk_on.
const TARN_TASK_DESC kWalkDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_EVENTHANDLER_STEP_WALK.id};
// This task sits in the walk request's own task list, so completing that request is what leads to
// step_done. Nothing here posts it directly.
const TARN_TASK_DESC kDoneDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_EVENTHANDLER_STEP_DONE.id};
const TARN_TASK_DESC kAsyncDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_EVENTHANDLER_STEP_ASYNC.id};

// The order in which next_class looks for work. The master has no entry, so a walk changes
// executor lists only; the master's own list is changed by attach_on and step_done.
constexpr TARN_EXECUTOR_MASK kWalkOrder[] = {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK,
                                             TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS};
// One spare link for each executor environment the attach walk may still reach, and one more.
constexpr std::uint32_t kSpareLinks = 5;
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// A null context stays null through the cast, so callers that need the state test the result
// before they use it.
TARN_EVENTHANDLER_STATE* state_of(void* context)
{
    return static_cast<TARN_EVENTHANDLER_STATE*>(context);
}

// Executor states carry a nonzero class bit. The master's is 0, so or-ing its class into
// classes_done changes nothing.
bool is_master_state(const TARN_EVENTHANDLER_STATE* state)
{
    return state->executor_class == 0;
}

// Frees the record and gives its unused links back to the owner's pool. It neither completes nor
// releases the walk's request, so the caller has to keep that pointer and release the request
// itself.
void release_record(TARN_EVENT_CLIENT_REQUEST* record)
{
    TARN_EVENTHANDLER_STATE* owner = record->owner;
    while (TARN_EVENT_CLIENT_LINK* link = record->spare) {
        // The list head moves on before the link is handed back, because the link's next field
        // must not be read once the pool has it.
        record->spare = link->next;
        elempool_put(owner->env, owner->link_pool, link);
    }
    memory_free(record);
}

TARN_RESULT completion_noop(TARN_ENV*, std::uintptr_t)
{
    return TARN_S_OK;
}

// A record with its request on the queue (a null queue gets a new one) and the end of the walk in
// the request's task list.
TARN_RESULT make_record(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                        TARN_SYNC_QUEUE* queue, std::int32_t kind, std::uint32_t spare_links,
                        TARN_EVENT_CLIENT_REQUEST** made)
{
    // From here to the end one result carries the outcome: each step runs only if the ones before
    // it succeeded. A step that fails after the request exists releases the request itself, and
    // the common exit then frees the record with the links gathered so far.
    auto* record =
        static_cast<TARN_EVENT_CLIENT_REQUEST*>(memory_alloc(sizeof(TARN_EVENT_CLIENT_REQUEST)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *record = TARN_EVENT_CLIENT_REQUEST{state, client, kind, 0, nullptr, nullptr, nullptr};
    // The walk visits the classes that have an environment; the others have no list to change.
    if (is_master_state(state)) {
        // Absent classes count as visited from the start. With only RT and SYS present, the
        // complement leaves just those two bits clear, so next_class gives RT, then SYS, then 0.
        record->classes_done = ~state->classes_present;
    }
    TARN_RESULT result = TARN_S_OK;
    // If the third of five links cannot be had, the loop stops and release_record returns the two
    // already in the list. Taking them all now means no step in another environment has to use the
    // owner's pool.
    for (std::uint32_t i = 0; i < spare_links && TARN_SUCCEEDED(result); ++i) {
        void* link = nullptr;
        result = elempool_get(state->env, state->link_pool, &link, nullptr);
        if (TARN_SUCCEEDED(result)) {
            auto* spare = static_cast<TARN_EVENT_CLIENT_LINK*>(link);
            spare->next = record->spare;
            record->spare = spare;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record->request);
    }
    // While a completion is set the task list waits for the completion; the walk's end frees the
    // record and the request itself, so the completion has nothing to do.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, record->request, &completion_noop,
                              std::uintptr_t{0}, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // The record's address is the task's argument, so the record must stay in place until
        // step_done has run or the request has been released.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, record->request, &kDoneDesc,
                              reinterpret_cast<std::uintptr_t>(record));
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
        }
    }
    if (TARN_FAILED(result)) {
        release_record(record);
        return result;
    }
    *made = record;
    return TARN_S_OK;
}

// The first class the walk has not visited, or 0 when none is left.
TARN_EXECUTOR_MASK next_class(const TARN_EVENT_CLIENT_REQUEST* record)
{
    // Scanning from the start each time needs no stored position. With RT and SYNQ done, the
    // result is WORK, and SYS follows once WORK is marked.
    for (TARN_EXECUTOR_MASK next : kWalkOrder) {
        if ((record->classes_done & next) == 0) {
            return next;
        }
    }
    return 0;
}

// Posts the walk to the first class it has not visited; the walk ends (its request completes)
// when none is left or a post fails.
void walk_on(TARN_ENV* env, TARN_EVENT_CLIENT_REQUEST* record)
{
    const TARN_EXECUTOR_MASK next = next_class(record);
    TARN_RESULT result = TARN_S_OK;
    if (next != 0) {
        result = service_call(env, SVC_TASK_POST, &kWalkDesc,
                              reinterpret_cast<std::uintptr_t>(record), next);
        // Once posted, the record belongs to the next step, which may already be running on
        // another thread. Nothing here may touch it after a successful post.
        if (TARN_SUCCEEDED(result)) {
            return;
        }
    }
    // The result is success when no class was left, or the error of the failed post. step_done
    // reads it back from the request. Classes already visited are not rolled back, so an attach
    // that stops halfway leaves the client in the lists it reached.
    service_call(env, SVC_ASYNCREQ_COMPLETE, record->request, result);
}

// The walk's first step: 7, or the error of a walk that cannot be posted (its request stays
// open); one with no class to visit ends at once.
TARN_RESULT start_walk(TARN_ENV* env, TARN_EVENT_CLIENT_REQUEST* record)
{
    const TARN_EXECUTOR_MASK next = next_class(record);
    // This is the case of a master with no executor environment, or one where the caller's class
    // was the only one open. The answer is still pending, so callers treat it like any other walk
    // and leave the finishing to step_done.
    if (next == 0) {
        service_call(env, SVC_ASYNCREQ_COMPLETE, record->request, TARN_S_OK);
        return TARN_S_PENDING;
    }
    const TARN_RESULT result = service_call(env, SVC_TASK_POST, &kWalkDesc,
                                            reinterpret_cast<std::uintptr_t>(record), next);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT create_client(TARN_ENV*, void* context, TARN_SYNC_QUEUE* parameter,
                          TARN_EVENT_CLIENT** client)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (context == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return eventhandler_client_create(state_of(context), parameter, client);
}

TARN_RESULT create_handle(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                          TARN_EVENT_CLIENT** client)
{
    // The queue is required here, while create_client also takes null. It becomes the client's
    // parameter, which later makes attach_on choose the caller-queue mode.
    if (queue == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return create_client(env, context, queue, client);
}

TARN_RESULT set_capacity(TARN_ENV*, void*, TARN_EVENT_CLIENT* client, std::uint32_t capacity)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The word must be exactly idle. A detached client whose delivered bit is still set is refused
    // until get_status has cleared that bit.
    if (client->state_word != TARN_EVENT_CLIENT_IDLE) {
        return TARN_E_INVALID_FOR_STATE;
    }
    if (capacity == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    client->capacity = capacity;
    return TARN_S_OK;
}

TARN_RESULT add_filter(TARN_ENV*, void*, TARN_EVENT_CLIENT* client, TARN_EVENT_CODE code,
                       std::uint32_t mask)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return eventhandler_filter_add(client, code, mask);
}

// Attaching with the walk's request on the queue; a null queue is the client's queue in use.
TARN_RESULT attach_on(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                      TARN_SYNC_QUEUE* queue)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The delivered bit is masked out, so a client with an unread status may attach again. An
    // attached or detaching client gives busy.
    if ((client->state_word & ~TARN_EVENT_CLIENT_DELIVERED) != TARN_EVENT_CLIENT_IDLE) {
        return TARN_E_BUSY;
    }
    bool opened = false;
    // A direct client is used as it stands and may attach in any owner environment. The other
    // modes are chosen anew at each attach, from whether the client was created with a queue, and
    // are accepted on the master only.
    if (client->mode != TARN_EVENT_CLIENT_DIRECT) {
        if (!is_master_state(state)) {
            return TARN_E_BAD_CONTEXT;
        }
        client->mode = client->parameter != nullptr ? TARN_EVENT_CLIENT_CALLER_QUEUE
                                                    : TARN_EVENT_CLIENT_OWN_QUEUE;
        const TARN_RESULT result = eventhandler_client_open(state, client);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Remembered so that the error paths close only what this call opened; a direct client is
        // not closed by them.
        opened = true;
    }
    // Read only after the open above. If the client has no queue even then, the null goes on to
    // make_record, whose request gets a new one.
    if (queue == nullptr) {
        queue = client->queue;
    }
    TARN_EVENT_CLIENT_REQUEST* record = nullptr;
    TARN_RESULT result = make_record(env, state, client, queue, 0, kSpareLinks, &record);
    void* link = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // This link is for the caller's own list and comes on top of the spares, which the steps
        // in other environments use up.
        result = elempool_get(state->env, state->link_pool, &link, nullptr);
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
            release_record(record);
        }
    }
    if (TARN_FAILED(result)) {
        if (opened) {
            eventhandler_client_close(state, client);
        }
        return result;
    }
    // Kept to restore the exact word, delivered bit included, if the walk cannot start.
    const std::uint32_t state_word = client->state_word;
    // Set before the walk starts, because the walk's end clears it. Until then it tells
    // destroy_client and the end of a detach that this client may not be freed yet.
    client->pending_attach = record;
    eventhandler_list_add(state, client, static_cast<TARN_EVENT_CLIENT_LINK*>(link));
    // The caller's list has just been changed here, so the walk must skip this class. From WORK,
    // for example, only RT, SYNQ and SYS remain.
    record->classes_done |= state->executor_class;
    client->state_word =
        TARN_EVENT_CLIENT_ATTACHED | (client->state_word & TARN_EVENT_CLIENT_DELIVERED);
    result = start_walk(env, record);
    if (TARN_FAILED(result)) {
        // Nothing of the attach stays: the client leaves the list again, idle as it was.
        client->state_word = state_word;
        // The pointer is cleared before the record it names is freed below, and the client leaves
        // the list before its queue is closed.
        client->pending_attach = nullptr;
        if (TARN_EVENT_CLIENT_LINK* listed = eventhandler_list_remove(state, client)) {
            elempool_put(state->env, state->link_pool, listed);
        }
        // The request goes first because its pointer is held in the record. The caller's own link
        // was returned above, and release_record returns the spares.
        service_call(env, SVC_ASYNCREQ_RELEASE, record->request);
        release_record(record);
        if (opened) {
            eventhandler_client_close(state, client);
        }
    }
    return result;
}

TARN_RESULT attach(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client)
{
    return attach_on(env, state_of(context), client, nullptr);
}

// Detaching with the walk's request on the queue; a null queue is the client's queue in use.
TARN_RESULT detach_on(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                      TARN_SYNC_QUEUE* queue)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // A client that is already idle needs no walk. The result is plain success and not pending, so
    // callers must not expect a later completion.
    if ((client->state_word & TARN_EVENT_CLIENT_IDLE) != 0) {
        return TARN_S_OK;
    }
    // A second walk would share the first one's record. The state word is what prevents it, so it
    // has to be set before the walk starts.
    if ((client->state_word & TARN_EVENT_CLIENT_DETACHING) != 0) {
        return TARN_E_BUSY;
    }
    // A record found here is left from a detach whose first post failed. It is used again with its
    // request still on the queue chosen then, and the queue passed this time is ignored.
    TARN_EVENT_CLIENT_REQUEST* record = client->pending_detach;
    if (record == nullptr) {
        // A detach needs no spare links: it gathers those it removes. The attach walk may still be
        // running at this point, and step_done copes with either one ending first.
        const TARN_RESULT result = make_record(
            env, state, client, queue != nullptr ? queue : client->queue, -1, 0, &record);
        if (TARN_FAILED(result)) {
            return result;
        }
        client->pending_detach = record;
    }
    // The caller's own environment lets the client go at the walk's end, where its queue runs.
    // A walk that cannot be posted leaves the client attached, its record pending for the next
    // detach.
    record->classes_done |= state->executor_class;
    const std::uint32_t state_word = client->state_word;
    // Attached stays set beside detaching because the client is still in the caller's own list.
    // Only step_done makes it idle.
    client->state_word = TARN_EVENT_CLIENT_ATTACHED | TARN_EVENT_CLIENT_DETACHING |
                         (client->state_word & TARN_EVENT_CLIENT_DELIVERED);
    const TARN_RESULT result = start_walk(env, record);
    if (TARN_FAILED(result)) {
        // With the detaching bit gone again, the next detach gets past the busy test and finds the
        // pending record.
        client->state_word = state_word;
    }
    return result;
}

TARN_RESULT detach(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client)
{
    return detach_on(env, state_of(context), client, nullptr);
}

// Runs in one environment of the posted class and changes that environment's list on its own
// thread. It marks the class and passes the record on; the previous result is not used.
TARN_RESULT step_walk(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_EVENT_CLIENT_REQUEST*>(argument);
    if (TARN_EVENTHANDLER_STATE* state = state_of(context); state != nullptr) {
        TARN_EVENT_CLIENT* client = record->client;
        bool listed = false;
        // The list is searched first so that an attach does not add the client twice and a detach
        // does not remove what is not there. In both cases the class still counts as visited.
        for (const TARN_EVENT_CLIENT_LINK* link = state->clients; link != nullptr && !listed;
             link = link->next) {
            listed = link->client == client;
        }
        if (record->kind == 0 && !listed && record->spare != nullptr) {
            TARN_EVENT_CLIENT_LINK* link = record->spare;
            record->spare = link->next;
            eventhandler_list_add(state, client, link);
        } else if (record->kind != 0 && listed) {
            TARN_EVENT_CLIENT_LINK* link = eventhandler_list_remove(state, client);
            // The link is kept in the record and not put in this state's pool. It travels with the
            // walk and reaches the owner's pool in release_record.
            link->next = record->spare;
            record->spare = link;
        }
        record->classes_done |= state->executor_class;
    }
    walk_on(env, record);
    return TARN_S_OK;
}

// Closes, drops an unposted notification and frees, in that order. The client must be idle with no
// walk pending, since a record or a list link would still point at it. The pointer is dead
// afterwards.
void destroy_now(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client)
{
    eventhandler_client_close(state, client);
    if (client->notify_node != nullptr) {
        service_call(state->env, SVC_TASK_FREE_NODE, client->notify_node);
        client->notify_node = nullptr;
    }
    eventhandler_client_free(client);
}

// The end of a detach tells whoever asked: a client with a queue through the descriptor's service
// at once, one without through its node. A node that is not persistent belongs to its queue once
// posted.
void notify_detached(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client)
{
    // The presence of a queue decides the route, so step_done must call this before it closes the
    // client.
    if (client->queue != nullptr) {
        if (client->notify_desc != nullptr) {
            service_call_task(state->env, client->notify_desc->service, TARN_S_OK,
                              client->notify_argument);
        }
        return;
    }
    TARN_TASK_NODE* node = client->notify_node;
    if (node == nullptr) {
        return;
    }
    const bool persistent = (node->desc->flags & TARN_TASK_PERSISTENT) != 0;
    // A persistent node stays with the client for the next detach. Any other is given up before
    // the post, so that destroy_now does not free a node that its queue now owns.
    if (!persistent) {
        client->notify_node = nullptr;
    }
    // A node that could not be posted has no queue to own it, and the client has already let go of
    // it, so it is freed here. A persistent one is still held by the client.
    if (TARN_FAILED(service_call(state->env, SVC_TASK_POST_NODE, node)) && !persistent) {
        service_call(state->env, SVC_TASK_FREE_NODE, node);
    }
}

// The end of both kinds of walk, run from the request's task list. It brings the client to its
// final state, frees it if a destroy is waiting, completes the caller's request and last gives up
// the record and the request.
TARN_RESULT step_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<TARN_EVENT_CLIENT_REQUEST*>(argument);
    TARN_EVENTHANDLER_STATE* owner = record->owner;
    TARN_EVENT_CLIENT* client = record->client;
    TARN_ENV* master_env = owner->master_env;
    const MasterLockScope lock(master_env);
    TARN_RESULT result = TARN_S_OK;
    service_call(env, SVC_ASYNCREQ_GET_RESULT, record->request, &result);
    // Stored before the client can be freed below. The local copy is what the caller's request
    // gets, because the client may be gone by then.
    client->result = result;
    TARN_SYNC_QUEUE* queue = client->queue;
    if (record->kind == 0) {
        client->pending_attach = nullptr;
        // The word is the client's address, the same value that wait passes to the queue, so
        // waiting on the queue for this client can end here.
        if (queue != nullptr) {
            service_call(env, SVC_SYNCQUEUE_SET_WORD, queue,
                         reinterpret_cast<std::uintptr_t>(client));
        }
        // A detach that ended before this attach's end left the freeing to it.
        if (client->destroy_pending != 0 && client->pending_detach == nullptr &&
            (client->state_word & TARN_EVENT_CLIENT_IDLE) != 0) {
            destroy_now(owner, client);
        }
    } else {
        client->pending_detach = nullptr;
        // The notification below may call destroy_client on this client, which is idle by now. The
        // busy mark makes that call only set destroy_pending, so the client stays alive until the
        // code here has finished with it.
        client->busy = 1;
        client->state_word =
            TARN_EVENT_CLIENT_IDLE | (client->state_word & TARN_EVENT_CLIENT_DELIVERED);
        // For a master-owned client this removal is the change that needs the lock. In an executor
        // environment it is the link that the walk skipped.
        if (TARN_EVENT_CLIENT_LINK* link = eventhandler_list_remove(owner, client)) {
            elempool_put(owner->env, owner->link_pool, link);
        }
        if (queue != nullptr) {
            service_call(env, SVC_SYNCQUEUE_SET_WORD, queue,
                         reinterpret_cast<std::uintptr_t>(client));
        }
        notify_detached(owner, client);
        if (client->mode != TARN_EVENT_CLIENT_DIRECT) {
            eventhandler_client_close(owner, client);
        }
        client->busy = 0;
        // If the attach walk is still open, its record points at the client, so the freeing waits
        // for that end. Whichever of the two walks ends last calls destroy_now.
        if (client->destroy_pending != 0 && client->pending_attach == nullptr) {
            destroy_now(owner, client);
        }
    }
    (void)context;
    // The request-aware forms' request carries the walk's result: a walk that could not reach
    // every environment did not attach (detach) the client everywhere.
    if (TARN_ASYNC_REQUEST* caller = record->caller; caller != nullptr) {
        // Detached from the record before it is completed, since completing it runs release_itself
        // and the request may then be gone.
        record->caller = nullptr;
        service_call(env, SVC_ASYNCREQ_COMPLETE, caller, result);
    }
    // Copied out because release_record frees the memory that holds the pointer. The request is
    // released last, after everything that was reached through it.
    TARN_ASYNC_REQUEST* request = record->request;
    release_record(record);
    service_call(env, SVC_ASYNCREQ_RELEASE, request);
    return TARN_S_OK;
}

TARN_RESULT wait(TARN_ENV* env, void*, TARN_EVENT_CLIENT* client, std::uint32_t timeout)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A client on the caller's queue is refused, as is one without a queue, such as an own-queue
    // client that has not been opened.
    if ((client->mode != TARN_EVENT_CLIENT_OWN_QUEUE && client->mode != TARN_EVENT_CLIENT_DIRECT) ||
        client->queue == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call(env, SVC_SYNCQUEUE_WAIT, client->queue, timeout,
                        reinterpret_cast<std::uintptr_t>(client),
                        static_cast<std::uint32_t*>(nullptr));
}

TARN_RESULT get_status(TARN_ENV*, void*, TARN_EVENT_CLIENT* client, std::uint32_t* state,
                       TARN_RESULT* result)
{
    if (client == nullptr || state == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *state = client->state_word;
    *result = client->result;
    // Reading consumes the status: the delivered bit and the stored result are reset. A second
    // call straight after sees the bit clear and a success result, so the caller must keep what
    // the first call gave.
    client->state_word &= ~TARN_EVENT_CLIENT_DELIVERED;
    client->result = TARN_S_OK;
    return TARN_S_OK;
}

TARN_RESULT detach_wait(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A client created with a caller's queue cannot be waited for here, because wait refuses that
    // mode.
    if (client->parameter != nullptr) {
        return TARN_E_NOT_PERMITTED;
    }
    // The queue may go with the client's close at the detach's end: keep it to wait on.
    TARN_RESULT result = detach(env, context, client);
    // The state is tested again after each wait, since the word is also set at the end of an
    // attach. A client that was idle skips the loop, and a detach already under way gives busy,
    // which is returned without waiting.
    while (TARN_SUCCEEDED(result) && (client->state_word & TARN_EVENT_CLIENT_IDLE) == 0) {
        result = wait(env, context, client, kWaitForever);
    }
    // Pending and other success codes become plain success, because the client is idle when the
    // loop ends without an error.
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT destroy_client(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client)
{
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // Both conditions are needed. An idle client may still have an attach walk open when its
    // detach ended first, and that walk's record points at the client.
    if ((client->state_word & TARN_EVENT_CLIENT_IDLE) != 0 && client->pending_attach == nullptr) {
        if (client->busy != 0) {
            client->destroy_pending = 1;
        } else {
            destroy_now(state, client);
        }
        return TARN_S_OK;
    }
    // On the master, a client in any other mode must be detached by its owner first; nothing is
    // changed here in that case.
    if (is_master_state(state) && client->mode != TARN_EVENT_CLIENT_CALLER_QUEUE) {
        return TARN_E_BUSY;
    }
    // Nobody may be left to detach a client marked for destruction: its detach starts here, and
    // its end frees the client.
    client->destroy_pending = 1;
    const TARN_RESULT result = detach(env, context, client);
    // Pending and busy both mean that a detach is under way whose end sees destroy_pending, so the
    // caller gets success. If the client is idle with only its attach open, detach returns success
    // and the attach's end does the freeing.
    return result == TARN_S_PENDING || result == TARN_E_BUSY ? TARN_S_OK : result;
}

// Copies the event out and, unlike get_status, leaves the delivered bit set, so the two calls can
// be made in either order.
TARN_RESULT get_last_event(TARN_ENV*, void*, TARN_EVENT_CLIENT* client, TARN_EVENT* event)
{
    if (client == nullptr || event == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *event = client->last_event;
    return TARN_S_OK;
}

TARN_RESULT set_detach_notify(TARN_ENV* env, void* context, TARN_EVENT_CLIENT* client,
                              const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The master keeps the descriptor's address, not a copy, so the descriptor must live until the
    // detach has ended or another one is set. Null turns the notification off.
    if (is_master_state(state)) {
        client->notify_desc = desc;
        client->notify_argument = argument;
        return TARN_S_OK;
    }
    // The old node goes before the new one is made, so a client holds at most one. If the creation
    // below fails, no notification is left.
    if (client->notify_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, client->notify_node);
        client->notify_node = nullptr;
    }
    if (desc == nullptr) {
        return TARN_S_OK;
    }
    TARN_TASK_NODE* node = nullptr;
    // The node is built now and only posted at the detach's end, so that end has no allocation
    // that could fail.
    const TARN_RESULT result = service_call(env, SVC_TASK_CREATE_LOCAL, desc, argument, &node);
    if (TARN_SUCCEEDED(result)) {
        client->notify_node = node;
    }
    return result;
}

// The completion of a child request, whose argument is the child itself. Completing the child is
// therefore enough to release it, and step_done and step_async do not release it separately.
TARN_RESULT release_itself(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// Starts the attach (detach) now; on 7 the walk's end completes the child with the walk's result.
TARN_RESULT start_for(TARN_ENV* env, TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                      TARN_SYNC_QUEUE* queue, bool attaching, TARN_ASYNC_REQUEST* child)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_RESULT result =
        attaching ? attach_on(env, state, client, queue) : detach_on(env, state, client, queue);
    // Only a pending result leaves a record that will complete the child. After any other result,
    // success included, the child is still the caller's to finish: request_aware releases it and
    // step_async completes it.
    if (result == TARN_S_PENDING) {
        TARN_EVENT_CLIENT_REQUEST* record =
            attaching ? client->pending_attach : client->pending_detach;
        record->caller = child;
    }
    return result;
}

// Shared body of attach_async and detach_async. Without a parent request the work starts now; with
// one it is queued behind the parent and step_async starts it. In both cases a pending result
// means that the caller's request variable holds the child.
TARN_RESULT request_aware(TARN_ENV* env, void* context, TARN_EVENT_CLIENT** client,
                          TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request, bool attaching)
{
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    if (client == nullptr || request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_ASYNC_REQUEST* const parent = *request;
    // A null client is an error only when the work would start now. With a parent, the variable
    // may be filled in before the parent completes, and start_for tests it then.
    if (parent == nullptr && *client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ASYNC_REQUEST* child = nullptr;
    // The queue is passed by address, and the same variable is used below, so the child and the
    // walk's request share one queue even when the caller gave none.
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &child);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, child, &release_itself,
                          reinterpret_cast<std::uintptr_t>(child),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        *request = child;
        if (parent == nullptr) {
            result = start_for(env, state, *client, queue, attaching, child);
        } else {
            // The arguments must outlive this call, so they go into a heap record that step_async
            // frees.
            auto* step = static_cast<TARN_EVENT_CLIENT_ASYNC*>(
                memory_alloc(sizeof(TARN_EVENT_CLIENT_ASYNC)));
            result = step == nullptr ? TARN_E_NO_MEMORY : TARN_S_OK;
            if (TARN_SUCCEEDED(result)) {
                *step = TARN_EVENT_CLIENT_ASYNC{client,
                                                parent,
                                                child,
                                                queue,
                                                static_cast<std::uint8_t>(attaching ? 1 : 0),
                                                static_cast<std::uint8_t>(attaching ? 0 : 1)};
                // The step may run at once when the caller's request has completed already; it
                // owns the record from here on.
                result = service_call(env, SVC_ASYNCREQ_ADD_TASK, parent, &kAsyncDesc,
                                      reinterpret_cast<std::uintptr_t>(step));
                // Adding the task only promises the work, so success becomes pending. The step
                // reports the real outcome later through the child.
                result = TARN_SUCCEEDED(result) ? TARN_S_PENDING : result;
                if (result != TARN_S_PENDING) {
                    memory_free(step);
                }
            }
        }
    }
    // Plain success also lands here. Detaching an idle client, for example, finishes at once: the
    // caller gets its own request back and the child is released without being completed.
    if (result != TARN_S_PENDING) {
        *request = parent;
        service_call(env, SVC_ASYNCREQ_RELEASE, child);
    }
    return result;
}

TARN_RESULT attach_async(TARN_ENV* env, void* context, TARN_EVENT_CLIENT** client,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return request_aware(env, context, client, queue, request, true);
}

TARN_RESULT detach_async(TARN_ENV* env, void* context, TARN_EVENT_CLIENT** client,
                         TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    return request_aware(env, context, client, queue, request, false);
}

// Runs when the parent has completed. It starts the attach or detach if the parent succeeded, and
// otherwise passes the parent's error to the child without touching the client.
TARN_RESULT step_async(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* step = reinterpret_cast<TARN_EVENT_CLIENT_ASYNC*>(argument);
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    TARN_RESULT result = TARN_S_OK;
    // The result is read before the parent is fired, and the parent is not used after that.
    service_call(env, SVC_ASYNCREQ_GET_RESULT, step->parent, &result);
    service_call(env, SVC_ASYNCREQ_FIRE, step->parent);
    if (TARN_SUCCEEDED(result)) {
        if (state == nullptr) {
            result = TARN_E_BAD_CONTEXT;
        } else if (is_master_state(state)) {
            // The master's lists are read by exports on other threads under the master lock.
            const MasterLockScope lock(state->master_env);
            result =
                start_for(env, state, *step->client, step->queue, step->attach != 0, step->child);
        } else {
            result =
                start_for(env, state, *step->client, step->queue, step->attach != 0, step->child);
        }
    }
    // A pending walk completes the child at its own end. Completing it here as well would finish
    // it twice.
    if (result != TARN_S_PENDING) {
        service_call(env, SVC_ASYNCREQ_COMPLETE, step->child, result);
    }
    memory_free(step);
    return TARN_S_OK;
}

TARN_RESULT provider_create(TARN_ENV* env, void* context, TARN_EVENT_PROVIDER** provider,
                            std::uint32_t* module_number)
{
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    if (provider == nullptr || module_number == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t number = TARN_EVENT_PROVIDER_FIRST_MODULE;
    // Each clash restarts the scan with the next number, because the list is in no numeric order.
    // If the first number and the one after it are taken, the third is chosen. A number freed by
    // provider_destroy is found again this way.
    for (bool taken = true; taken;) {
        taken = false;
        for (const TARN_EVENT_PROVIDER* p = state->providers; p != nullptr && !taken; p = p->next) {
            taken = p->module_number == number;
        }
        if (taken) {
            ++number;
        }
    }
    if (number >= TARN_EVENT_MODULE_APPLICATION) {
        return TARN_E_NO_MEMORY; // every number below the application's is taken
    }
    // The zeroed memory leaves the handle at 0, which eventclient_forget_handles reads as no
    // handle registered.
    auto* record =
        static_cast<TARN_EVENT_PROVIDER*>(env_alloc_zeroed(env, sizeof(TARN_EVENT_PROVIDER)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->module_number = number;
    record->next = state->providers;
    state->providers = record;
    *provider = record;
    *module_number = number;
    return TARN_S_OK;
}

TARN_RESULT provider_destroy(TARN_ENV* env, void* context, TARN_EVENT_PROVIDER* provider)
{
    TARN_EVENTHANDLER_STATE* state = state_of(context);
    if (provider == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The walk holds the address of the pointer that leads to each provider, so the head and the
    // middle of the list are unlinked alike. The argument is only compared until it matches, so an
    // unknown pointer is not read. A null state ends in the bad-object result.
    for (TARN_EVENT_PROVIDER** link = state != nullptr ? &state->providers : nullptr;
         link != nullptr && *link != nullptr; link = &(*link)->next) {
        if (*link == provider) {
            *link = provider->next;
            env_free(env, provider);
            return TARN_S_OK;
        }
    }
    return TARN_E_BAD_OBJECT;
}

TARN_RESULT provider_generate(TARN_ENV* env, void*, TARN_EVENT_PROVIDER* provider,
                              TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2,
                              std::uint32_t p3)
{
    if (provider == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A provider may raise only codes that carry its own module number, so it cannot speak for
    // another provider or for the runtime's modules.
    if (tarn_event_module(code) != provider->module_number) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

} // namespace

TARN_RESULT eventclient_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_EVENTHANDLER, kRegistrations,
                                  std::size(kRegistrations));
}

// Teardown of what the handle registry knows. Providers are unregistered and freed; clients are
// only unregistered, and their memory stays with the client pool.
void eventclient_forget_handles(TARN_EVENTHANDLER_STATE* state)
{
    TARN_ENV* env = state->env;
    // The unregister service may have no handler in this environment. The calls are then skipped,
    // but the providers are still freed.
    const bool registry = env->slots[env_slot_number(SVC_HANDLE_UNREGISTER.id)].handler != nullptr;
    while (TARN_EVENT_PROVIDER* provider = state->providers) {
        state->providers = provider->next;
        if (registry && provider->handle != 0) {
            // The handle must go before the memory, or the registry would name a freed provider.
            service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(provider),
                         TARN_HANDLE_KIND_EVENT_PROVIDER);
        }
        env_free(env, provider);
    }
    TARN_ELEMENT_POOL* clients = state->client_pool;
    for (std::uint32_t n = 0; registry && clients != nullptr && n < clients->count; ++n) {
        TARN_ELEMENT_HEADER* header = clients->table[n];
        // A pool element starts with its header and the client lies directly behind it. The
        // address is formed for free elements too, but the client is read only after the header
        // shows it in use.
        auto* client = reinterpret_cast<TARN_EVENT_CLIENT*>(
            reinterpret_cast<std::uint8_t*>(header) + TARN_ELEMENT_HEADER_SIZE);
        if (header->free == 0 && client->handle != 0) {
            service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(client),
                         TARN_HANDLE_KIND_EVENT_CLIENT);
            client->handle = 0;
        }
    }
}

// Frees the records of walks that will not reach step_done. A posted step carries its record's
// bare address, so no walk step may run after this. Callers waiting on such a walk are not
// completed here.
void eventclient_forget_walks(TARN_EVENTHANDLER_STATE* state)
{
    TARN_ELEMENT_POOL* clients = state->client_pool;
    for (std::uint32_t n = 0; clients != nullptr && n < clients->count; ++n) {
        TARN_ELEMENT_HEADER* header = clients->table[n];
        // A free element holds no live client, so its pending pointers must not be followed.
        if (header->free != 0) {
            continue;
        }
        auto* client = reinterpret_cast<TARN_EVENT_CLIENT*>(
            reinterpret_cast<std::uint8_t*>(header) + TARN_ELEMENT_HEADER_SIZE);
        // The links go with the pools of their states; the requests with their environment.
        for (TARN_EVENT_CLIENT_REQUEST** pending :
             {&client->pending_attach, &client->pending_detach}) {
            memory_free(*pending);
            *pending = nullptr;
        }
    }
}
