// Transfers and the scheduler's queue: a queued command or list becomes a transfer, which the
// queueing environment hands to the RT executor in one posted job per batch; there it waits in
// its priority queue until it is sent, and it is completed exactly once per queueing, by its
// answer, an expiry or an abort.
//
// No lock: an environment's state is used by its own thread only. Transfers cross environments
// only as the argument of a posted task (the waiting chain, an abort record), so the RT lists are
// changed by the RT thread alone.
#include "base/deadline.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger_services.h"

#include <atomic>
#include <iterator>

namespace {

// Declared ahead of their bodies because the registration table takes the functions as template
// arguments.
TARN_RESULT queue_plain(TARN_ENV* env, void* context, void* object, TARN_ASYNC_REQUEST** out);
TARN_RESULT queue_ex(TARN_ENV* env, void* context, void* object, TARN_SYNC_QUEUE** queue,
                     TARN_ASYNC_REQUEST** out);
TARN_RESULT queue_checked(TARN_ENV* env, void* context, void* object, TARN_ASYNC_REQUEST** out);
TARN_RESULT queue_checked_ex(TARN_ENV* env, void* context, void* object, TARN_SYNC_QUEUE** queue,
                             TARN_ASYNC_REQUEST** out);
TARN_RESULT queue_detached(TARN_ENV* env, void* context, void* object);
TARN_RESULT transfer_create(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** out);
TARN_RESULT transfer_create_ex(TARN_ENV* env, void* context, TARN_SYNC_QUEUE** queue,
                               TARN_ASYNC_REQUEST** out);
TARN_RESULT transfer_create_timed(TARN_ENV* env, void* context, std::uint64_t timeout,
                                  std::uint32_t priority, std::uint32_t flags,
                                  TARN_ASYNC_REQUEST** out, TARN_FRAME_BUFFER** buffer);
TARN_RESULT transfer_set_priority(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                  std::uint32_t priority);
TARN_RESULT transfer_set_route(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                               TARN_ROUTE* route);
TARN_RESULT transfer_set_route_kind(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                    std::uint32_t kind);
TARN_RESULT transfer_set_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                TARN_FRAME_BUFFER* buffer);
TARN_RESULT transfer_set_queueing_timeout(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                          std::uint64_t timeout);
TARN_RESULT transfer_set_transferring_timeout(TARN_ENV* env, void* context,
                                              TARN_ASYNC_REQUEST* handle, std::uint64_t timeout);
TARN_RESULT transfer_get_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                std::uint32_t flags, TARN_FRAME_BUFFER** buffer);
TARN_RESULT transfer_release_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                    TARN_FRAME_BUFFER* buffer);
TARN_RESULT transfer_abort(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                           TARN_RESULT code);
TARN_RESULT transfer_free(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle);
TARN_RESULT scheduler_hold(TARN_ENV* env, void* context);
TARN_RESULT scheduler_release(TARN_ENV* env, void* context);
// The jobs have the signature of a task, with the result of a previous step in front, which none
// of them uses.
TARN_RESULT dispatch_local_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT accept_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT abort_job(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);

constexpr TARN_ENV_KIND_MASK kScheduled = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;
// The environments that batch through a local job. RT accepts its own transfers directly, and the
// master environment posts them without one.
constexpr TARN_ENV_KIND_MASK kLocalExecutors =
    TARN_ENV_KIND_WORK | TARN_ENV_KIND_SYNQ | TARN_ENV_KIND_SYS;

// What module 0x10 records for its transfers: queueing and transfer services where callers
// queue, the buffer services and the jobs where the transfers are sent.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_SCHEDULER_QUEUE, queue_plain>(kScheduled),
    registrar_implement<SVC_SCHEDULER_QUEUE_EX, queue_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_QUEUE_CHECKED, queue_checked>(kScheduled),
    registrar_implement<SVC_SCHEDULER_QUEUE_CHECKED_EX, queue_checked_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_QUEUE_DETACHED, queue_detached>(kLocalExecutors),
    registrar_implement<SVC_SCHEDULER_TRANSFER_CREATE, transfer_create>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_CREATE_EX, transfer_create_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_TRANSFER_CREATE_TIMED, transfer_create_timed>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_PRIORITY, transfer_set_priority>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_ROUTE, transfer_set_route>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, transfer_set_route_kind>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_BUFFER, transfer_set_buffer>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, transfer_set_queueing_timeout>(
        kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT,
                        transfer_set_transferring_timeout>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_GET_BUFFER, transfer_get_buffer>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER, transfer_release_buffer>(
        TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_TRANSFER_ABORT, transfer_abort>(kScheduled),
    registrar_implement<SVC_SCHEDULER_TRANSFER_FREE, transfer_free>(kScheduled),
    registrar_implement<SVC_SCHEDULER_HOLD, scheduler_hold>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_RELEASE, scheduler_release>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SCHEDULER_DISPATCH_LOCAL, dispatch_local_job>(kLocalExecutors),
    registrar_implement<SVC_SCHEDULER_ACCEPT, accept_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_SCHEDULER_ABORT_JOB, abort_job>(TARN_ENV_KIND_RT),
};

constexpr TARN_EXECUTOR_MASK kRt = TARN_EXECUTOR_RT;
constexpr std::uint32_t kModuleTag = TARN_MODULE_SCHEDULER;
// Runs on the thread that queued, after its current task, and hands over what has gathered in the
// waiting list.
constexpr TARN_TASK_DESC kDispatchLocal = {0xFFFF0000u, 0x2000, 0, SVC_SCHEDULER_DISPATCH_LOCAL.id};
// Accepting a list is short, and its poster usually waits for the frame: while RT sleeps, an
// application thread accepts it itself (and sends it at once when the packing rules let it go).
constexpr TARN_TASK_DESC kAccept = {kRt, 0x2000, TARN_TASK_RUN_ON_POSTER, SVC_SCHEDULER_ACCEPT.id};
// Its argument is an abort record that stays the property of the environment that posted it; the
// job just reports through it.
constexpr TARN_TASK_DESC kAbort = {0xFFFF0000u, 0x2000, 0, SVC_SCHEDULER_ABORT_JOB.id};
// Posted by scheduler_accept when it has queued something. run_posted and prepared_posted keep a
// second job from being posted while one is pending.
constexpr TARN_TASK_DESC kRun = {kRt, 0x3F00, 0, SVC_SCHEDULER_RUN.id};
constexpr TARN_TASK_DESC kRunPrepared = {kRt, 0x3F00, 0, SVC_SCHEDULER_RUN_PREPARED.id};

// Decides who may touch the priority, prepared and in-flight lists: code that gets true here works
// on them directly, other environments go through a posted job.
bool is_rt(const TARN_SCHEDULER_STATE* state)
{
    return (state->executor_classes & kRt) != 0;
}

std::uint64_t deadline_after(std::uint64_t start, std::uint64_t timeout)
{
    // A sum that wraps counts as no time-out, not as a deadline long past: a start of 5 plus a
    // time-out of 2^64 - 1 wraps to 4, which is below 5.
    const std::uint64_t sum = start + timeout;
    return sum < start ? TARN_TRANSFER_NO_TIMEOUT : sum;
}

// ---- lists ------------------------------------------------------------------------------------

void list_append(TARN_TRANSFER_LIST& list, TARN_TRANSFER* transfer)
{
    // Cuts the transfer off from the chain it came in, so a caller walking that chain must have
    // read the link before. An empty list has a null tail, and then the head is set instead of a
    // link.
    transfer->link = nullptr;
    (list.tail == nullptr ? list.head : list.tail->link) = transfer;
    list.tail = transfer;
}

// Takes the transfer out of the list; false when the list does not hold it.
bool list_remove(TARN_TRANSFER_LIST& list, const TARN_TRANSFER* transfer)
{
    TARN_TRANSFER* previous = nullptr;
    for (TARN_TRANSFER* at = list.head; at != nullptr; previous = at, at = at->link) {
        if (at != transfer) {
            continue;
        }
        (previous == nullptr ? list.head : previous->link) = at->link;
        // Taking out the last transfer moves the tail back to the one before it, or to null when
        // the list becomes empty, which is what list_append tests.
        if (list.tail == at) {
            list.tail = previous;
        }
        // Cleared so that the transfer can go into another list or start a chain of its own.
        at->link = nullptr;
        return true;
    }
    return false;
}

// The RT list that holds the transfer, found by comparing records only: nothing of a record
// that the RT environment does not hold is read.
TARN_TRANSFER_LIST* rt_list_holding(TARN_SCHEDULER_STATE* state, const TARN_TRANSFER* transfer)
{
    // A transfer has a single link field and so can be in no more than one of these lists; the
    // first hit is the answer.
    for (TARN_TRANSFER_LIST* queues : {state->priority_queues, state->prepared_queues}) {
        for (std::uint32_t p = 0; p < TARN_TRANSFER_PRIORITIES; ++p) {
            for (const TARN_TRANSFER* at = queues[p].head; at != nullptr; at = at->link) {
                if (at == transfer) {
                    return &queues[p];
                }
            }
        }
    }
    for (const TARN_TRANSFER* at = state->in_flight.head; at != nullptr; at = at->link) {
        if (at == transfer) {
            return &state->in_flight;
        }
    }
    return nullptr;
}

// The RT list that holds a transfer under this request handle, and that transfer; null when none.
TARN_TRANSFER_LIST* rt_list_holding_handle(TARN_SCHEDULER_STATE* state,
                                           const TARN_ASYNC_REQUEST* handle, TARN_TRANSFER** found)
{
    // Reads the handle field of each record, which is allowed because the records come from RT's
    // own lists. The handle passed in is compared as an address and not followed.
    auto search = [&](TARN_TRANSFER_LIST& list) {
        for (TARN_TRANSFER* at = list.head; at != nullptr; at = at->link) {
            if (at->request_handle == handle) {
                *found = at;
                return true;
            }
        }
        return false;
    };
    for (TARN_TRANSFER_LIST* queues : {state->priority_queues, state->prepared_queues}) {
        for (std::uint32_t p = 0; p < TARN_TRANSFER_PRIORITIES; ++p) {
            if (search(queues[p])) {
                return &queues[p];
            }
        }
    }
    return search(state->in_flight) ? &state->in_flight : nullptr;
}

// ---- the transfers callers hold ---------------------------------------------------------------

void live_link(TARN_SCHEDULER_STATE* state, TARN_TRANSFER* transfer)
{
    // Puts the transfer in front. The live list has links of its own, so a transfer can be held by
    // its caller and wait in a queue at the same time.
    transfer->live_previous = nullptr;
    transfer->live_next = state->live;
    if (state->live != nullptr) {
        state->live->live_previous = transfer;
    }
    state->live = transfer;
}

// The transfer must be in the live list. One that is not has a null previous link and would be
// taken for the head, which would drop the whole list.
void live_unlink(TARN_SCHEDULER_STATE* state, TARN_TRANSFER* transfer)
{
    (transfer->live_previous == nullptr ? state->live : transfer->live_previous->live_next) =
        transfer->live_next;
    if (transfer->live_next != nullptr) {
        transfer->live_next->live_previous = transfer->live_previous;
    }
    transfer->live_previous = nullptr;
    transfer->live_next = nullptr;
}

// The transfer of this environment that the handle names, or null. The handle itself is never
// read: one of a released transfer may already belong to somebody else.
TARN_TRANSFER* live_transfer(TARN_SCHEDULER_STATE* state, const TARN_ASYNC_REQUEST* handle)
{
    if (state == nullptr || handle == nullptr) {
        return nullptr;
    }
    // A linear search, by address. It finds what this environment allocated and has not released,
    // so a stale handle finds nothing unless its address has been given to a new transfer.
    for (TARN_TRANSFER* at = state->live; at != nullptr; at = at->live_next) {
        if (at->request_handle == handle) {
            return at;
        }
    }
    return nullptr;
}

// The completion callback of a transfer's request: firing it releases the transfer.
TARN_RESULT transfer_fired(TARN_ENV* env, std::uintptr_t context)
{
    // Takes the way through the service because the callback has no scheduler state at hand; the
    // service is given its context and looks the state up from it.
    return service_call(env, SVC_SCHEDULER_TRANSFER_FREE,
                        reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// Takes an element from the pool, gives it a request whose completion callback releases it, and
// links it into the live list. Nothing is queued yet. On success the transfer lives until
// scheduler_transfer_release.
TARN_RESULT transfer_alloc(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_SYNC_QUEUE** queue,
                           TARN_TRANSFER** out)
{
    // Also the null check for callers that pass the result of scheduler_state_of on unchecked:
    // they use the state only after this call has succeeded.
    if (state == nullptr || state->transfer_pool == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* element = nullptr;
    TARN_RESULT result = elempool_get(env, state->transfer_pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* transfer = static_cast<TARN_TRANSFER*>(element);
    scheduler_transfer_reset(transfer);
    TARN_ASYNC_REQUEST* record = transfer->request_record;
    // Without a record the element gets a new request, on the caller's queue when there is one. A
    // record that is already there is made ready again, and then the queue plays no part.
    if (record == nullptr) {
        result = queue != nullptr ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, queue, &record)
                                  : service_call(env, SVC_ASYNCREQ_CREATE, &record);
    } else {
        result = service_call(env, SVC_ASYNCREQ_PREPARE_COMPLETION, record);
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = asyncreq_set_completion(record, transfer_fired,
                                         reinterpret_cast<std::uintptr_t>(record), &handle);
    }
    if (TARN_SUCCEEDED(result)) {
        asyncreq_set_tag(handle, kModuleTag);
        // Leads from a request back to its transfer.
        asyncreq_set_user_data(handle, reinterpret_cast<std::uintptr_t>(transfer));
    }
    // Undoes the steps in reverse. The two fields are cleared before the element goes back, or its
    // next user would take the released record for a usable one. The live list does not know the
    // transfer yet, so there is nothing to unlink.
    if (TARN_FAILED(result)) {
        if (record != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, record);
        }
        transfer->request_record = nullptr;
        transfer->request_handle = nullptr;
        elempool_put(env, state->transfer_pool, transfer);
        return result;
    }
    transfer->request_record = record;
    transfer->request_handle = handle;
    // scheduler_transfer_complete reports to the request only while this is set.
    transfer->request_owned = 1;
    live_link(state, transfer);
    *out = transfer;
    return TARN_S_OK;
}

// Raises (+1) or lowers (-1) the use counts of a transfer and of what it carries.
void count_use(TARN_TRANSFER* transfer, int step)
{
    // Stops at 0 instead of wrapping. This matters for a transfer that fails before
    // scheduler_accept has raised its counts and is then lowered by its completion.
    auto apply = [step](std::uint32_t& count) {
        if (step > 0) {
            ++count;
        } else if (count > 0) {
            --count;
        }
    };
    apply(transfer->use_count);
    if (transfer->carried == nullptr) {
        return;
    }
    // A list is looked at as a command first, here and in other functions, so both types must have
    // the same layout up to kind and use_count.
    auto* command = static_cast<TARN_COMMAND*>(transfer->carried);
    apply(command->use_count);
    if (command->kind != TARN_COMMAND_KIND_LIST) {
        return;
    }
    auto* list = static_cast<TARN_COMMAND_LIST*>(transfer->carried);
    // For a list of three commands this makes eight counts: the transfer, the list, and two for
    // each member. The members must not change between the raising and the lowering, and each must
    // carry a command.
    for (TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
        apply(member->use_count);
        apply(static_cast<TARN_COMMAND*>(member->carried)->use_count);
    }
}

bool carries_list(const TARN_TRANSFER* transfer)
{
    const auto* command = static_cast<const TARN_COMMAND*>(transfer->carried);
    return command != nullptr && command->kind == TARN_COMMAND_KIND_LIST;
}

// For a list the members' commands are armed and not the list itself. A transfer that carries
// nothing is left as it is.
void arm(TARN_TRANSFER* transfer)
{
    auto* command = static_cast<TARN_COMMAND*>(transfer->carried);
    if (command == nullptr) {
        return;
    }
    if (command->kind != TARN_COMMAND_KIND_LIST) {
        command->armed = 1;
        return;
    }
    auto* list = static_cast<TARN_COMMAND_LIST*>(transfer->carried);
    for (TARN_TRANSFER* member = list->members; member != nullptr; member = member->link) {
        static_cast<TARN_COMMAND*>(member->carried)->armed = 1;
    }
}

TARN_RESULT dispatch_waiting(TARN_ENV* env, TARN_SCHEDULER_STATE* state)
{
    // Empties the waiting list before anything else runs. From the post on the chain belongs to RT
    // and must not be touched here, and a transfer queued meanwhile starts a new batch.
    TARN_TRANSFER* chain = state->waiting.head;
    state->waiting = {};
    if (chain == nullptr) {
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        service_call(env, SVC_TASK_POST, &kAccept, reinterpret_cast<std::uintptr_t>(chain), kRt);
    // Nothing has reached RT, so the whole batch is completed here with an error; otherwise its
    // requests would stay open. The result is returned as well, for the caller whose queueing set
    // off the dispatch.
    if (TARN_FAILED(result)) {
        while (chain != nullptr) {
            // Read before the completion, which can lead to the transfer's release or to its being
            // queued again.
            TARN_TRANSFER* next = chain->link;
            chain->link = nullptr;
            scheduler_transfer_complete(env, state, chain, TARN_E_FRAME_TO_SCHEDULER);
            chain = next;
        }
    }
    return result;
}

// Chooses how a transfer gets to RT: accepted directly when this is RT, left waiting while a hold
// is set, posted at once from the master environment, and otherwise gathered for one local job.
TARN_RESULT append_waiting(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_TRANSFER* transfer)
{
    if (is_rt(state)) {
        transfer->link = nullptr;
        scheduler_accept(state, transfer);
        return TARN_S_OK;
    }
    list_append(state->waiting, transfer);
    // The hold is set either by scheduler_hold or by a local job already on its way; in both cases
    // a later dispatch picks the transfer up.
    if (state->hold != 0) {
        return TARN_S_OK;
    }
    // No executor class means the master environment, where a transfer is posted alone unless the
    // caller has set a hold.
    if (state->executor_classes == 0) {
        return dispatch_waiting(env, state);
    }
    // Everything the current task queues travels in one job, run after it on this thread.
    if (TARN_SUCCEEDED(
            service_call(env, SVC_TASK_POST_LOCAL, &kDispatchLocal, std::uintptr_t{0}))) {
        // Makes the further queueings of this task just append, so that no second job is posted.
        // dispatch_local_job clears it.
        state->hold = 1;
        return TARN_S_OK;
    }
    // Not called from a task of this thread: nothing would run the job, so hand over now.
    return dispatch_waiting(env, state);
}

std::uint32_t object_size(const void* object)
{
    // The kind decides through which type the size is read. A list's size includes the frame
    // header, a single command's does not.
    const auto* command = static_cast<const TARN_COMMAND*>(object);
    if (command->kind == TARN_COMMAND_KIND_LIST) {
        return static_cast<const TARN_COMMAND_LIST*>(object)->size;
    }
    return command->size;
}

void reclaim_aborts(TARN_ENV* env, TARN_SCHEDULER_STATE* state)
{
    // Walks with a pointer to the link that leads to the record, so taking out the first record
    // needs no special case.
    TARN_TRANSFER_ABORT** at = &state->aborts;
    while (*at != nullptr) {
        TARN_TRANSFER_ABORT* record = *at;
        // The acquire pairs with the release store in abort_job: once done is seen as 1, RT has
        // finished with the record and it can be freed. A record not done yet stays for a later
        // call.
        if (std::atomic_ref<std::uint32_t>(record->done).load(std::memory_order_acquire) == 0) {
            at = &record->next;
            continue;
        }
        *at = record->next;
        env_free(env, record);
    }
}

// ---- services ---------------------------------------------------------------------------------

TARN_RESULT queue_sized(TARN_ENV* env, void* context, void* object, std::uint32_t limit,
                        TARN_RESULT too_big, TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** out)
{
    // All queueing services end here and differ in the limit, in the error for an object above it,
    // and in whether a queue is passed on. An object of exactly the limit is let through.
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr || object == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (object_size(object) > limit) {
        return too_big;
    }
    return scheduler_enqueue_transfer(env, state, object, queue, out);
}

// Checks against the fixed upper limit for commands and not against the configured frame size, as
// queue_checked does.
TARN_RESULT queue_plain(TARN_ENV* env, void* context, void* object, TARN_ASYNC_REQUEST** out)
{
    return queue_sized(env, context, object, TARN_COMMAND_MAX_SIZE, TARN_E_COMMAND_LENGTH, nullptr,
                       out);
}

// The queue is used when a new transfer is made. With a handle from an earlier queueing the
// transfer keeps the request it has.
TARN_RESULT queue_ex(TARN_ENV* env, void* context, void* object, TARN_SYNC_QUEUE** queue,
                     TARN_ASYNC_REQUEST** out)
{
    return queue_sized(env, context, object, TARN_COMMAND_MAX_SIZE, TARN_E_COMMAND_LENGTH, queue,
                       out);
}

TARN_RESULT queue_checked(TARN_ENV* env, void* context, void* object, TARN_ASYNC_REQUEST** out)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    // The default size merely avoids reading a null state; queue_sized then refuses the call for
    // the same null.
    const std::uint32_t limit =
        state != nullptr ? state->max_frame_size : TARN_FRAME_DEFAULT_MAX_SIZE;
    return queue_sized(env, context, object, limit, TARN_E_FRAME_SIZE, nullptr, out);
}

TARN_RESULT queue_checked_ex(TARN_ENV* env, void* context, void* object, TARN_SYNC_QUEUE** queue,
                             TARN_ASYNC_REQUEST** out)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    const std::uint32_t limit =
        state != nullptr ? state->max_frame_size : TARN_FRAME_DEFAULT_MAX_SIZE;
    return queue_sized(env, context, object, limit, TARN_E_FRAME_SIZE, queue, out);
}

TARN_RESULT queue_detached(TARN_ENV* env, void* context, void* object)
{
    // Null on purpose: it makes scheduler_enqueue_transfer allocate a new transfer and return its
    // handle here. Passing no place for a handle would mean the blocking form, which executors are
    // refused.
    TARN_ASYNC_REQUEST* handle = nullptr;
    const TARN_RESULT result = queue_plain(env, context, object, &handle);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The caller gets no handle and so cannot release the transfer. Posting the completion leaves
    // that to the callback transfer_fired.
    return service_call(env, SVC_ASYNCREQ_POST_COMPLETION, handle);
}

// Makes a transfer that carries nothing and waits nowhere. The caller can set priority, route and
// time-outs on it and then pass its handle to a queueing service, which uses this transfer instead
// of making another.
TARN_RESULT create_with_defaults(TARN_ENV* env, void* context, TARN_SYNC_QUEUE** queue,
                                 TARN_ASYNC_REQUEST** out)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TRANSFER* transfer = nullptr;
    const TARN_RESULT result = transfer_alloc(env, state, queue, &transfer);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Copied now, so a later change of the defaults does not reach transfers that already exist.
    transfer->queueing_timeout = state->default_queueing_timeout;
    transfer->transferring_timeout = state->default_transferring_timeout;
    *out = transfer->request_handle;
    return TARN_S_OK;
}

TARN_RESULT transfer_create(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** out)
{
    return create_with_defaults(env, context, nullptr, out);
}

TARN_RESULT transfer_create_ex(TARN_ENV* env, void* context, TARN_SYNC_QUEUE** queue,
                               TARN_ASYNC_REQUEST** out)
{
    return create_with_defaults(env, context, queue, out);
}

// The variant for RT that also fetches a frame buffer. One time-out serves for queueing and for
// transferring, and the caller gets either both the handle and the buffer or an error.
TARN_RESULT transfer_create_timed(TARN_ENV* env, void* context, std::uint64_t timeout,
                                  std::uint32_t priority, std::uint32_t flags,
                                  TARN_ASYNC_REQUEST** out, TARN_FRAME_BUFFER** buffer)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (out == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TRANSFER* transfer = nullptr;
    TARN_RESULT result = transfer_alloc(env, state, nullptr, &transfer);
    if (TARN_FAILED(result)) {
        return result;
    }
    transfer->queueing_timeout = timeout;
    transfer->transferring_timeout = timeout;
    // Only the low byte is checked and kept, so 0x100 acts as 0. A value out of range is passed
    // over and the priority stays as the reset left it, whereas transfer_set_priority reports an
    // error.
    if ((priority & 0xFFu) < TARN_TRANSFER_PRIORITIES) {
        transfer->priority = static_cast<std::uint8_t>(priority);
    }
    result = scheduler_transfer_get_buffer(env, transfer, flags, buffer);
    // The transfer is already in the live list with a request of its own, so it goes back through
    // the full release.
    if (TARN_FAILED(result)) {
        scheduler_transfer_release(env, state, transfer);
        return result;
    }
    transfer->frame_buffer = *buffer;
    *out = transfer->request_handle;
    return TARN_S_OK;
}

// Runs apply on the transfer of this environment that the handle names; 0x8002 when there is
// none.
template <typename Apply>
TARN_RESULT on_held(TARN_ENV* env, void* context, const TARN_ASYNC_REQUEST* handle, Apply apply)
{
    // Searches the live list of the calling environment, so a handle made in another environment
    // is refused even if it is valid there. A missing state ends in the same error.
    TARN_TRANSFER* transfer = live_transfer(scheduler_state_of(env, context), handle);
    return transfer != nullptr ? apply(*transfer) : TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT transfer_set_priority(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                  std::uint32_t priority)
{
    return on_held(env, context, handle, [priority](TARN_TRANSFER& transfer) {
        // Keeps the priority a valid index into the queues. As in transfer_create_timed, the upper
        // bits are ignored.
        if ((priority & 0xFFu) >= TARN_TRANSFER_PRIORITIES) {
            return TARN_E_GENERAL;
        }
        transfer.priority = static_cast<std::uint8_t>(priority);
        return TARN_S_OK;
    });
}

TARN_RESULT transfer_set_route(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                               TARN_ROUTE* route)
{
    return on_held(env, context, handle, [route](TARN_TRANSFER& transfer) {
        // A route that came with a route kind is freed by the scheduler; overwriting it here would
        // lose it.
        if (transfer.route_kind != 0 && transfer.route != nullptr) {
            return TARN_E_GENERAL;
        }
        transfer.route = route;
        // Kind 0 marks the route as the caller's: scheduler_transfer_release frees a route only
        // when the kind is not 0.
        transfer.route_kind = 0;
        return TARN_S_OK;
    });
}

TARN_RESULT transfer_set_route_kind(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                    std::uint32_t kind)
{
    return on_held(env, context, handle, [kind](TARN_TRANSFER& transfer) {
        // Giving a kind to a transfer that has a route would make the release free that route. The
        // caller has to set the route to null first.
        if (transfer.route != nullptr) {
            return TARN_E_GENERAL;
        }
        transfer.route_kind = kind;
        return TARN_S_OK;
    });
}

TARN_RESULT transfer_set_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                TARN_FRAME_BUFFER* buffer)
{
    return on_held(env, context, handle, [buffer](TARN_TRANSFER& transfer) {
        // Just stores the pointer. If the transfer has a route when it completes and the driver
        // does not hold the buffer, completion gives the buffer back through that route, so the
        // caller must not release it a second time.
        transfer.frame_buffer = buffer;
        return TARN_S_OK;
    });
}

TARN_RESULT transfer_set_queueing_timeout(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                          std::uint64_t timeout)
{
    return on_held(env, context, handle, [timeout](TARN_TRANSFER& transfer) {
        // In nanoseconds, since it is added to monotonic_ns(). It has to be set before queueing:
        // scheduler_enqueue_transfer and scheduler_accept turn it into a deadline.
        transfer.queueing_timeout = timeout;
        return TARN_S_OK;
    });
}

TARN_RESULT transfer_set_transferring_timeout(TARN_ENV* env, void* context,
                                              TARN_ASYNC_REQUEST* handle, std::uint64_t timeout)
{
    return on_held(env, context, handle, [timeout](TARN_TRANSFER& transfer) {
        transfer.transferring_timeout = timeout;
        return TARN_S_OK;
    });
}

// The buffer services work only on a transfer that is not busy (use count 0).
TARN_RESULT transfer_get_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                std::uint32_t flags, TARN_FRAME_BUFFER** buffer)
{
    if (buffer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return on_held(env, context, handle, [env, flags, buffer](TARN_TRANSFER& transfer) {
        // The count is raised when RT accepts the transfer and lowered at its completion; in
        // between the buffer is in use and must not be exchanged.
        if (transfer.use_count != 0) {
            return TARN_E_BUSY;
        }
        return scheduler_transfer_get_buffer(env, &transfer, flags, buffer);
    });
}

TARN_RESULT transfer_release_buffer(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                                    TARN_FRAME_BUFFER* buffer)
{
    return on_held(env, context, handle, [env, buffer](TARN_TRANSFER& transfer) {
        if (transfer.use_count != 0) {
            return TARN_E_BUSY;
        }
        return service_call(env, SVC_ROUTER_ROUTE_RELEASE_BUFFER, transfer.route, buffer);
    });
}

// In RT the transfer is taken from the list that holds it and completed. Elsewhere a transfer
// still waiting here is completed at once; one already handed over gets an abort record that
// names its current queueing, posted to the RT executor. A handle that names no transfer of this
// environment (released already, perhaps recycled) acts on nothing: 0x8002.
TARN_RESULT transfer_abort(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle,
                           TARN_RESULT code)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // RT searches the lists that hold queued transfers, not its live list, so it also finds those
    // other environments queued. A transfer that exists but is not queued gives an error.
    if (is_rt(state)) {
        TARN_TRANSFER* transfer = nullptr;
        TARN_TRANSFER_LIST* list = rt_list_holding_handle(state, handle, &transfer);
        if (list == nullptr || transfer == nullptr) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        // Unlinked before it is completed: completion can send the element back to its pool, and
        // the list would then lead into a record that has a new use.
        list_remove(*list, transfer);
        scheduler_transfer_complete(env, state, transfer, code);
        return TARN_S_OK;
    }
    TARN_TRANSFER* transfer = live_transfer(state, handle);
    if (transfer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A transfer found here has not been handed over, so RT does not know it and no job is needed.
    // The removal also keeps it out of the batch sent later.
    if (list_remove(state->waiting, transfer)) {
        scheduler_transfer_complete(env, state, transfer, code);
        return TARN_S_OK;
    }
    // The RT executor owns the record now: its result is written there, by the RT job.
    reclaim_aborts(env, state);
    auto* record =
        static_cast<TARN_TRANSFER_ABORT*>(env_alloc_zeroed(env, sizeof(TARN_TRANSFER_ABORT)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->transfer = transfer;
    // Names the queueing the abort is meant for. If this is 4 and the transfer completes and is
    // queued again before the job runs, its serial is 5 and the job leaves it alone.
    record->serial = transfer->serial;
    record->code = code;
    // Set before the post, because from then on the RT job writes this field.
    record->answer = TARN_E_INVALID_ARGUMENTS;
    const TARN_RESULT result =
        service_call(env, SVC_TASK_POST, &kAbort, reinterpret_cast<std::uintptr_t>(record), kRt);
    // No job knows the record after a failed post, so it is freed here at once.
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    // Linked after the post, when the job may already have run. That is no conflict: the next
    // field belongs to this thread, and the job does not touch it. Success here means that the
    // abort is on its way, not that it found the transfer.
    record->next = state->aborts;
    state->aborts = record;
    return result;
}

// The transfer must have completed or never been queued: neither this nor the release takes it out
// of the waiting list or an RT list.
TARN_RESULT transfer_free(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST* handle)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    TARN_TRANSFER* transfer = live_transfer(state, handle);
    if (transfer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return scheduler_transfer_release(env, state, transfer);
}

TARN_RESULT scheduler_hold(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // From here on queued transfers gather in the waiting list, and scheduler_release sends them
    // to RT as one chain. This is a flag and not a count, so one release ends any number of holds.
    state->hold = 1;
    return TARN_S_OK;
}

TARN_RESULT scheduler_release(TARN_ENV* env, void* context)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Cleared first, so that transfers queued from now on are no longer held back. With nothing
    // waiting the dispatch succeeds without posting a job.
    state->hold = 0;
    return dispatch_waiting(env, state);
}

// ---- jobs -------------------------------------------------------------------------------------

TARN_RESULT dispatch_local_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Ends the batch append_waiting began. It comes before the dispatch, so that a transfer queued
    // while that runs gets a local job of its own.
    state->hold = 0;
    return dispatch_waiting(env, state);
}

TARN_RESULT accept_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    // The head of the chain dispatch_waiting posted, linked through link and in the order of
    // queueing.
    auto* chain = reinterpret_cast<TARN_TRANSFER*>(argument);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    scheduler_accept(state, chain);
    return TARN_S_OK;
}

// Acts only on the queueing the abort was made for: a record that RT does not hold, or holds for
// a later queueing, is left alone, and the answer says so.
TARN_RESULT abort_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SCHEDULER_STATE* state = scheduler_state_of(env, context);
    auto* record = reinterpret_cast<TARN_TRANSFER_ABORT*>(argument);
    TARN_RESULT answer = TARN_E_INVALID_ARGUMENTS;
    if (state != nullptr) {
        TARN_TRANSFER_LIST* list = rt_list_holding(state, record->transfer);
        // The serial is read only after the transfer was found in an RT list. Before that the
        // record may have been released, and reading it would be wrong.
        if (list != nullptr && record->transfer->serial == record->serial) {
            list_remove(*list, record->transfer);
            scheduler_transfer_complete(env, state, record->transfer, record->code);
            answer = TARN_S_OK;
        }
    }
    // Written before done: the release store that follows makes it visible to the thread that sees
    // done as 1.
    record->answer = answer;
    // The maker frees the record from here on.
    std::atomic_ref<std::uint32_t>(record->done).store(1, std::memory_order_release);
    return answer;
}

} // namespace

// For code that must take a transfer out without knowing which list it is in. False means RT does
// not hold it, and the record was not read.
bool scheduler_rt_unlink(TARN_SCHEDULER_STATE* state, const TARN_TRANSFER* transfer)
{
    TARN_TRANSFER_LIST* list = rt_list_holding(state, transfer);
    return list != nullptr && list_remove(*list, transfer);
}

// Takes over a chain in RT: on a lost link or an oversized command it completes the whole chain
// with an error, otherwise it sorts the transfers into their queues and posts the jobs that send
// them. The chain is used up either way.
void scheduler_accept(TARN_SCHEDULER_STATE* state, TARN_TRANSFER* chain)
{
    TARN_ENV* env = state->env;
    const std::uint64_t now = tarn::base::monotonic_ns();
    // The queueing time starts with the next cycle when that is still ahead. With now at 10 ms,
    // the cycle at 12 ms and a time-out of 4 ms, the deadline is 16 ms and not 14.
    const std::uint64_t start = now > state->next_cycle_start ? now : state->next_cycle_start;
    bool queued = false;
    bool prepared = false;
    TARN_TRANSFER_LIST singles{};
    // What a single command may take of a frame: 1514 - 16 = 1498 bytes. A size at or below the
    // header gives 0 instead of wrapping to a huge limit.
    const std::uint32_t largest = state->max_frame_size > TARN_FRAME_HEADER_BYTES
                                      ? state->max_frame_size - TARN_FRAME_HEADER_BYTES
                                      : 0;
    if (state->link_lost != 0) {
        while (chain != nullptr) {
            TARN_TRANSFER* transfer = chain;
            chain = chain->link;
            transfer->link = nullptr;
            // Raised although the transfer fails at once, because the completion lowers the counts
            // again; without this a count held by another queueing of the same command would be
            // taken away.
            count_use(transfer, +1);
            scheduler_transfer_complete(env, state, transfer, TARN_E_NOT_CONNECTED);
        }
        return;
    }
    // The driver's send scheduler frames single commands itself: no check of their size here.
    for (TARN_TRANSFER* at = state->hardware != 0 ? nullptr : chain; at != nullptr; at = at->link) {
        // A pass of its own before the sorting loop, so that no transfer has been queued or
        // counted when a command turns out too big.
        const auto* command = static_cast<const TARN_COMMAND*>(at->carried);
        if (command != nullptr && command->kind != TARN_COMMAND_KIND_LIST &&
            command->size > largest) {
            // A single command that no frame can carry fails its whole chain, and nothing of
            // the chain is queued.
            tarn_event_raise_counted(env, 0x10030011u, std::uint32_t{TARN_E_FRAME_COMMAND_TOO_BIG},
                                     command->size, largest);
            // This includes transfers that came earlier in the chain and fit, and those other
            // callers queued in the same batch.
            while (chain != nullptr) {
                TARN_TRANSFER* transfer = chain;
                chain = chain->link;
                transfer->link = nullptr;
                count_use(transfer, +1);
                scheduler_transfer_complete(env, state, transfer, TARN_E_FRAME_COMMAND_TOO_BIG);
            }
            return;
        }
    }
    while (chain != nullptr) {
        TARN_TRANSFER* transfer = chain;
        // Read before the transfer is sorted in, since list_append clears its link.
        chain = chain->link;
        count_use(transfer, +1);
        // Replaces the deadline set at queueing, so time spent in the waiting list does not count.
        transfer->queueing_deadline = deadline_after(start, transfer->queueing_timeout);
        // Remembers that the route was there before sending began. Completion then keeps it
        // instead of freeing it as one found for this sending.
        if (transfer->route != nullptr) {
            transfer->route_given = 1;
        }
        if (carries_list(transfer)) {
            service_call(env, SVC_FRAMELOGGER_ON_DISPATCH, transfer);
        }
        arm(transfer);
        // Keeps the index inside the queue arrays whatever the field holds.
        const std::uint32_t priority = transfer->priority % TARN_TRANSFER_PRIORITIES;
        const auto* command = static_cast<const TARN_COMMAND*>(transfer->carried);
        if (state->hardware != 0 && command != nullptr && command->kind != TARN_COMMAND_KIND_LIST) {
            // Gathered and given to the driver's send scheduler in one call after the loop; lists
            // go to the priority queues even with hardware on.
            list_append(singles, transfer);
        } else if (state->hardware == 0 && transfer->frame_buffer != nullptr &&
                   (transfer->frame_buffer->flags & TARN_FRAME_FLAG_PREPARED) != 0) {
            // The buffer already holds a prepared frame, so the transfer takes the separate queue
            // that the prepared job works through.
            list_append(state->prepared_queues[priority], transfer);
            prepared = true;
        } else {
            list_append(state->priority_queues[priority], transfer);
            queued = true;
        }
    }
    if (singles.head != nullptr) {
        scheduler_hw_send_singles(env, state, singles);
    }
    // No job is posted when sending happens once per cycle or when one is pending. The flag is set
    // only after a successful post, so after a failure the next accepted chain tries again.
    if (queued && state->once_per_cycle == 0 && state->run_posted == 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kRun, std::uintptr_t{0}))) {
        state->run_posted = 1;
    }
    if (prepared && state->prepared_posted == 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST_LOCAL, &kRunPrepared, std::uintptr_t{0}))) {
        state->prepared_posted = 1;
    }
}

// Has three forms. A handle passed in queues that transfer again, a place holding null makes a new
// transfer and returns its handle, and no place at all blocks until the result is there.
TARN_RESULT scheduler_enqueue_transfer(TARN_ENV* env, TARN_SCHEDULER_STATE* state, void* object,
                                       TARN_SYNC_QUEUE** queue, TARN_ASYNC_REQUEST** request_out)
{
    TARN_TRANSFER* transfer = nullptr;
    bool made = false;
    if (request_out != nullptr && *request_out != nullptr) {
        // Looked up and not trusted: a handle whose transfer was released is refused before
        // anything of it is read.
        transfer = live_transfer(state, *request_out);
        if (transfer == nullptr) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        // Queued again after its completion: its request reports once more.
        service_call(env, SVC_ASYNCREQ_PREPARE_COMPLETION, transfer->request_record);
    } else {
        if (request_out == nullptr && state->executor_classes != 0) {
            return TARN_E_INVALID_POINTER; // only the master environment may block
        }
        TARN_RESULT result =
            transfer_alloc(env, state, request_out != nullptr ? queue : nullptr, &transfer);
        if (TARN_FAILED(result)) {
            return result;
        }
        transfer->queueing_timeout = state->default_queueing_timeout;
        transfer->transferring_timeout = state->default_transferring_timeout;
        made = true;
    }
    // Tells this queueing from earlier ones of the same transfer; abort_job compares it.
    ++transfer->serial;
    transfer->queueing_deadline =
        deadline_after(state->next_cycle_start, transfer->queueing_timeout);
    // Only the pointer is kept, so the command or list must stay valid and unchanged until the
    // transfer has completed.
    transfer->carried = object;
    const auto* command = static_cast<const TARN_COMMAND*>(object);
    if (command->kind != TARN_COMMAND_KIND_LIST) {
        transfer->retry_count = static_cast<std::uint8_t>(command->retry_count);
    }
    // Read before the transfer is handed over, because it may complete, and even be released,
    // before append_waiting returns.
    TARN_ASYNC_REQUEST* handle = transfer->request_handle;
    const TARN_RESULT result = append_waiting(env, state, transfer);
    if (TARN_FAILED(result)) {
        // A transfer made in this call is unknown to the caller and has to go back here. One the
        // caller passed in stays his, along with its handle.
        if (made) {
            scheduler_transfer_release(env, state, transfer);
        }
        return result;
    }
    if (request_out != nullptr) {
        *request_out = handle;
        return TARN_S_OK;
    }
    const TARN_RESULT waited = service_call(env, SVC_ASYNCREQ_WAIT, handle, 0xFFFFFFFFu);
    // Fires transfer_fired, which releases the transfer, so neither it nor the handle may be used
    // after this. The result was fetched by the wait before.
    asyncreq_fire_completion(env, handle);
    return waited;
}

// The one end of a queueing, for an answer, an expiry or an abort alike. The transfer must already
// be out of its list, since nothing here unlinks it.
void scheduler_transfer_complete(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                 TARN_TRANSFER* transfer, TARN_RESULT result)
{
    // Its frame numbers go first: an answer from now on is a late one. The router counts the
    // channels that never answered while the route is still there.
    if (state != nullptr && is_rt(state)) {
        service_call(env, SVC_ROUTER_FORGET_FRAMES, transfer);
    }
    if (transfer->merged != 0) {
        // The merged frame's record ends here, before the transfer goes back to its pool: a
        // record left open would hold every later read and clash with the element's next use.
        service_call(env, SVC_FRAMELOGGER_ON_TRANSFER_DONE, transfer);
        scheduler_merged_done(env, state, transfer, result);
        return;
    }
    // Kept for the case that the request does not take the completion; the field then goes back to
    // the result it had.
    const TARN_RESULT previous = transfer->result;
    transfer->result = result;
    if (transfer->buffer_with_driver != 0) {
        // The driver still holds the chain and hands it back through the receive path, where it
        // goes back to the pool; the transfer merely forgets it.
        transfer->frame_buffer = nullptr;
        transfer->buffer_with_driver = 0;
    }
    // The buffer is returned through the route, so this must come before the route is freed.
    if (transfer->route != nullptr) {
        if (transfer->frame_buffer != nullptr) {
            service_call(env, SVC_ROUTER_ROUTE_RELEASE_BUFFER, transfer->route,
                         transfer->frame_buffer);
            transfer->frame_buffer = nullptr;
        }
        // Frees a route found for this sending by its kind, so that the next queueing looks for a
        // new one. A route the caller gave stays for reuse.
        if (transfer->route_given == 0 && transfer->route_kind != 0) {
            service_call(env, SVC_ROUTER_ROUTE_FREE, transfer->route);
            transfer->route = nullptr;
        }
    }
    if (carries_list(transfer)) {
        service_call(env, SVC_FRAMELOGGER_ON_TRANSFER_DONE, transfer);
    }
    // Lowered before the request completes, so that a caller who reacts at once finds the transfer
    // and its commands no longer busy.
    count_use(transfer, -1);
    if (transfer->request_record == nullptr || transfer->request_owned == 0) {
        return;
    }
    // The caller may release the record as soon as the request completes: nothing of it is
    // touched after.
    if (TARN_FAILED(asyncreq_complete(env, transfer->request_record, result))) {
        transfer->result = previous;
    }
}

TARN_RESULT scheduler_transfer_release(TARN_ENV* env, TARN_SCHEDULER_STATE* state,
                                       TARN_TRANSFER* transfer)
{
    // A kind of 0 means the route belongs to the caller, who goes on using it.
    if (transfer->route != nullptr && transfer->route_kind != 0) {
        service_call(env, SVC_ROUTER_ROUTE_FREE, transfer->route);
        transfer->route = nullptr;
    }
    // Unlinked before the request is released, so that the handle no longer finds this transfer
    // when its address is used again.
    live_unlink(state, transfer);
    if (transfer->request_record != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, transfer->request_record);
    }
    // Cleared because transfer_alloc would otherwise prepare the released record again when the
    // pool hands the element out.
    transfer->request_record = nullptr;
    transfer->request_handle = nullptr;
    return elempool_put(env, state->transfer_pool, transfer);
}

TARN_RESULT transfers_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SCHEDULER, kRegistrations,
                                  std::size(kRegistrations));
}

void transfers_state_free(TARN_ENV* env, TARN_SCHEDULER_STATE* state)
{
    // The executor threads have stopped: every abort posted from here has run or never will.
    while (state->aborts != nullptr) {
        // Read before the record is freed. The done flag is not looked at, because no job can run
        // any more.
        TARN_TRANSFER_ABORT* next = state->aborts->next;
        env_free(env, state->aborts);
        state->aborts = next;
    }
}
