// The slave memory engine: one per master, on the work executor. It keeps the heads of the groups
// handed over to it in a list, and a 1 ms timer runs passes over that list while it is not empty:
// a pass ends the heads whose time-out has passed, and starts every head that has no datagram yet
// while a send slot is free. A started head's datagram goes to the frame scheduler, on its own
// or in a list of its own, at once or once the master is ready; its answer finishes the request
// or, while the resend limit and the time-out allow, sends it again. A finished head makes room
// for the next member of its group.
//
// Everything here runs on the work executor thread; the owners of the requests see them again
// through their completion and their status word (slavememory.cpp).
#include "master/ready/master_ready_services.h"
#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slavememory/slavememory.h"
#include "tarn/tarn_result.h"
#include "transport/commands/commands_services.h"

#include <atomic>
#include <cstring>

namespace tarn::slavememory {
namespace {

constexpr TARN_TASK_DESC kTimerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                       TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                       SVC_SLAVEMEMORY_TIMER_TASK.id};
constexpr TARN_TASK_DESC kPassDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_SLAVEMEMORY_PASS.id};
constexpr TARN_TASK_DESC kSendDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_SLAVEMEMORY_SEND_TASK.id};
constexpr TARN_TASK_DESC kTransferDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_SLAVEMEMORY_TRANSFER_DONE_TASK.id};
constexpr TARN_TASK_DESC kTimerStoppedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_SLAVEMEMORY_TIMER_STOPPED.id};

constexpr std::uint32_t kSecondary = 0x80000000u; // the master is a redundant pair's secondary

void store_status(TARN_SLAVE_MEMORY_REQUEST* request, TARN_RESULT result)
{
    std::atomic_ref<std::uint32_t>(request->status).store(result, std::memory_order_release);
}

std::uint32_t& free_slots(State* state)
{
    if (state->slots_counted == 0) {
        state->slots_counted = 1;
        state->free_slots = state->master != nullptr ? state->master->settings.simult_requests
                                                     : Settings{1024, 3}.simult_requests;
    }
    return state->free_slots;
}

std::uint32_t scheduler_retries(const State* state)
{
    return state->master != nullptr ? state->master->settings.scheduler_retries : 3;
}

void give_slot_back(State* state, TARN_SLAVE_MEMORY_REQUEST* request)
{
    if (request->has_slot != 0) {
        request->has_slot = 0;
        ++free_slots(state);
    }
}

// ---------------------------------------------------------------------------------------------
// The list of heads

void append_head(State* state, TARN_SLAVE_MEMORY_REQUEST* head)
{
    head->next = nullptr;
    head->previous = state->list_tail;
    (state->list_tail != nullptr ? state->list_tail->next : state->list_head) = head;
    state->list_tail = head;
}

// Takes the head out of the list; the next member of its group, if any, takes its place.
void remove_head(State* state, TARN_SLAVE_MEMORY_REQUEST* head)
{
    TARN_SLAVE_MEMORY_REQUEST* successor = head->member;
    TARN_SLAVE_MEMORY_REQUEST* previous = head->previous;
    TARN_SLAVE_MEMORY_REQUEST* next = head->next;
    if (successor != nullptr) {
        successor->previous = previous;
        successor->next = next;
        (previous != nullptr ? previous->next : state->list_head) = successor;
        (next != nullptr ? next->previous : state->list_tail) = successor;
    } else {
        (previous != nullptr ? previous->next : state->list_head) = next;
        (next != nullptr ? next->previous : state->list_tail) = previous;
    }
    head->previous = nullptr;
    head->next = nullptr;
    head->member = nullptr;
    head->last_member = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The timer

void arm_timer(TARN_ENV* env, State* state)
{
    if (state->timer != nullptr || state->stopped != 0) {
        return;
    }
    if (state->timer_node == nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_CREATE, &kTimerDesc, std::uintptr_t{0},
                                 &state->timer_node, TARN_EXECUTOR_WORK))) {
        state->timer_node = nullptr;
        return;
    }
    if (TARN_FAILED(service_call(env, SVC_SYSTIME_TIMER_START, state->timer_node, std::uint64_t{0},
                                 kPassPeriodNs, &state->timer))) {
        state->timer = nullptr;
    }
}

// The stop travels to RT; its request comes back here and gives the timer to its pool.
void disarm_timer(TARN_ENV* env, State* state)
{
    TARN_SYSTIME_TIMER* timer = state->timer;
    if (timer == nullptr) {
        return;
    }
    state->timer = nullptr;
    TARN_SYNC_QUEUE* none = nullptr;
    TARN_ASYNC_REQUEST* stopping = nullptr;
    const TARN_RESULT stopped = service_call(env, SVC_SYSTIME_TIMER_STOP, timer, &none, &stopping);
    if (stopped == TARN_S_PENDING && stopping != nullptr) {
        ++state->timer_stops;
        if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stopping, &kTimerStoppedDesc,
                                     reinterpret_cast<std::uintptr_t>(stopping)))) {
            --state->timer_stops;
        }
    }
}

// Once the master has stopped the engine and RT has let go of the last timer, the timer's node
// goes back to the work executor's queue.
void free_timer_node(TARN_ENV* env, State* state)
{
    if (state->stopped != 0 && state->timer == nullptr && state->timer_stops == 0 &&
        state->timer_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, state->timer_node);
        state->timer_node = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

void free_datagram(TARN_ENV* env, TARN_SLAVE_MEMORY_REQUEST* request)
{
    if (request->datagram != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, request->datagram);
        request->datagram = nullptr;
    }
    if (request->list != nullptr) {
        service_call(env, SVC_SCHEDULER_LIST_FREE, request->list);
        request->list = nullptr;
    }
    request->listed = 0;
}

// Ends the head: it leaves the list (its next member takes its place) and completes. Its owner
// may take it back the moment the status is stored, so that is the last touch.
void finish(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request, TARN_RESULT result)
{
    give_slot_back(state, request);
    free_datagram(env, request);
    remove_head(state, request);
    TARN_ASYNC_REQUEST* completion = request->completion;
    asyncreq_complete(env, completion, result);
    store_status(request, result);
}

std::uint32_t address_word(const TARN_SLAVE_MEMORY_REQUEST* request)
{
    const std::uint32_t offset = std::uint32_t{request->offset} << 16;
    switch (request->command) {
    case kAprd:
    case kApwr:
        return offset | static_cast<std::uint16_t>(0u - request->address);
    case kFprd:
    case kFpwr:
        return offset | request->address;
    default:
        return 0;
    }
}

// The datagram of the request, made at its first start and kept for its resends; a failure
// leaves the request without one.
TARN_RESULT make_datagram(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request)
{
    TARN_RESULT result = TARN_S_OK;
    if (request->in_list != 0) {
        result = service_call(env, SVC_SCHEDULER_LIST_CREATE, &request->list);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address_word(request),
                         TARN_COMMAND_TYPE{request->command}, request->length, &request->datagram);
    }
    if (TARN_FAILED(result)) {
        request->datagram = nullptr;
        free_datagram(env, request);
        return result;
    }
    service_call(env, SVC_SCHEDULER_COMMAND_SET_MODE, request->datagram, scheduler_retries(state));
    if (is_read(request) && request->buffer != nullptr) {
        std::memset(request->buffer, 0, request->length);
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, request->datagram,
                     request->buffer);
    } else if (is_write(request)) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, request->datagram,
                     request->source);
    }
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, request->datagram, &request->wkc);
    return TARN_S_OK;
}

void send(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request)
{
    TARN_RESULT result = TARN_S_OK;
    if (state->stopped != 0) {
        result = TARN_E_ABORTED;
    } else if (request->list != nullptr) {
        if (request->listed == 0) {
            result = service_call(env, SVC_SCHEDULER_LIST_ADD, request->list, request->datagram);
            request->listed = TARN_SUCCEEDED(result) ? 1 : 0;
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SCHEDULER_QUEUE_CHECKED,
                                  static_cast<void*>(request->list), &request->transfer);
        }
    } else {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(request->datagram),
                              &request->transfer);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request->transfer, &kTransferDoneDesc,
                              reinterpret_cast<std::uintptr_t>(request));
        if (TARN_SUCCEEDED(result)) {
            return;
        }
        // Queued without its continuation: the answer would reach nobody.
        service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, request->transfer, result);
    }
    if (request->transfer != nullptr) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, request->transfer);
        request->transfer = nullptr;
    }
    finish(env, state, request, result);
}

// Starts the head's datagram: 0x803F while no send slot is free (nothing changes then), 0 once it
// is on its way or the request has finished, the error of a datagram that could not be made (the
// request stays unstarted for the next pass).
TARN_RESULT start(TARN_ENV* env, State* state, TARN_SLAVE_MEMORY_REQUEST* request)
{
    std::uint32_t& slots = free_slots(state);
    if (slots == 0) {
        return TARN_E_BUSY;
    }
    --slots;
    request->has_slot = 1;
    if (request->datagram == nullptr) {
        const TARN_RESULT made = make_datagram(env, state, request);
        if (TARN_FAILED(made)) {
            give_slot_back(state, request);
            return made;
        }
    }
    request->wkc = 0;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &request->transfer);
    if (TARN_FAILED(result)) {
        request->transfer = nullptr;
    }
    if (TARN_SUCCEEDED(result) && request->route != nullptr) {
        result =
            service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE, request->transfer, request->route);
    }
    if (TARN_SUCCEEDED(result) && request->timeout != kNever) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, request->transfer,
                              request->timeout);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_SCHEDULER_COMMAND_INIT, request->datagram, address_word(request),
                         TARN_COMMAND_TYPE{request->command}, request->length);
    }
    if (TARN_SUCCEEDED(result) && request->requires_ready != 0) {
        TARN_ASYNC_REQUEST* ready = nullptr;
        result = service_call(env, SVC_MASTER_READY_REQUEST, &ready);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, ready, &kSendDesc,
                                  reinterpret_cast<std::uintptr_t>(request));
        }
        if (TARN_SUCCEEDED(result)) {
            request->waits_ready = 1;
            return TARN_S_OK;
        }
    }
    if (TARN_FAILED(result)) {
        if (request->transfer != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, request->transfer);
            request->transfer = nullptr;
        }
        finish(env, state, request, result);
        return TARN_S_OK;
    }
    send(env, state, request);
    return TARN_S_OK;
}

std::uint64_t deadline_after(std::uint64_t now, std::uint64_t timeout)
{
    if (timeout == kNever) {
        return kNever;
    }
    return timeout > kNever - now ? kNever - 1 : now + timeout;
}

void set_deadlines(State* state, TARN_SLAVE_MEMORY_REQUEST* head)
{
    for (TARN_SLAVE_MEMORY_REQUEST* request = head; request != nullptr; request = request->member) {
        if (request->deadline_set != 0) {
            continue;
        }
        request->deadline_set = 1;
        // The expired flag leaves the deadline at 0: the request ends unsent.
        request->deadline = (request->flags & TARN_SLAVEMEMORY_FLAG_EXPIRED) != 0
                                ? 0
                                : deadline_after(state->pass_time, request->timeout);
    }
}

bool idle(const TARN_SLAVE_MEMORY_REQUEST* request)
{
    return request->transfer == nullptr && request->waits_ready == 0;
}

// Every request of the list ends with the result: the heads without a datagram on its way at
// once (with their groups), the others once their answer or their ready wait comes back.
void end_all(TARN_ENV* env, State* state, TARN_RESULT result)
{
    TARN_SLAVE_MEMORY_REQUEST* head = state->list_head;
    while (head != nullptr) {
        if (!idle(head)) {
            if (head->transfer != nullptr) {
                service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, head->transfer, result);
            }
            head = head->next;
            continue;
        }
        finish(env, state, head, result);
        head = state->list_head;
        // Restart from the front: a finished head's member took its place.
        while (head != nullptr && !idle(head)) {
            head = head->next;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tasks of the engine

TARN_RESULT engine_admit(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* state = state_of(context);
    auto* heads = reinterpret_cast<TARN_SLAVE_MEMORY_REQUEST*>(argument);
    while (heads != nullptr) {
        TARN_SLAVE_MEMORY_REQUEST* next = heads->next;
        append_head(state, heads);
        heads = next;
    }
    if (state->stopped != 0) {
        end_all(env, state, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    arm_timer(env, state);
    return TARN_S_OK;
}

// The timer's tick: the local time is asked of RT, which posts the pass with it.
TARN_RESULT engine_timer(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    State* state = state_of(context);
    if (state->pass_running != 0 || state->stopped != 0) {
        return TARN_S_OK;
    }
    state->pass_running = 1;
    state->time_read = {0, &kPassDesc, 0, TARN_EXECUTOR_WORK};
    const TARN_RESULT asked =
        service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &state->time_read);
    if (asked == TARN_S_OK) {
        return engine_pass(TARN_S_OK, env, context, 0);
    }
    if (TARN_FAILED(asked)) {
        state->pass_running = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT engine_pass(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    State* state = state_of(context);
    state->pass_time = state->time_read.time;
    state->pass_running = 0;
    if (state->stopped != 0) {
        return TARN_S_OK;
    }
    const bool was_empty = state->list_head == nullptr;
    std::uint32_t status = 0;
    if (TARN_FAILED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                 static_cast<TARN_RESULT*>(nullptr)))) {
        status = 0;
    }
    const TARN_RESULT expired = (status & kSecondary) != 0 ? TARN_RESULT{TARN_E_SECONDARY_MODE}
                                                           : TARN_RESULT{TARN_E_CALL_TIMEOUT};
    for (TARN_SLAVE_MEMORY_REQUEST* head = state->list_head; head != nullptr;) {
        set_deadlines(state, head);
        if (idle(head) && head->deadline < state->pass_time) {
            TARN_SLAVE_MEMORY_REQUEST* successor = head->member;
            TARN_SLAVE_MEMORY_REQUEST* next = head->next;
            finish(env, state, head, expired);
            // The member that took its place is tested the same way.
            head = successor != nullptr ? successor : next;
            continue;
        }
        head = head->next;
    }
    // A secondary sends nothing; the timer goes on, so that the heads still run out of time, and
    // the change of the status word resumes the engine.
    if ((status & kSecondary) != 0) {
        state->suspended = 1;
        return TARN_S_OK;
    }
    state->suspended = 0;
    for (TARN_SLAVE_MEMORY_REQUEST* head = state->list_head; head != nullptr;) {
        TARN_SLAVE_MEMORY_REQUEST* next = head->next;
        if (idle(head)) {
            if (start(env, state, head) == TARN_E_BUSY) {
                break;
            }
        }
        head = next;
    }
    if (was_empty) {
        disarm_timer(env, state);
    }
    return TARN_S_OK;
}

TARN_RESULT engine_send(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_SLAVE_MEMORY_REQUEST*>(argument);
    request->waits_ready = 0;
    send(env, state_of(context), request);
    return TARN_S_OK;
}

TARN_RESULT engine_transfer_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* state = state_of(context);
    auto* request = reinterpret_cast<TARN_SLAVE_MEMORY_REQUEST*>(argument);
    if (request->transfer == nullptr) {
        finish(env, state, request, TARN_E_FRAME_RECEIVE);
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request->transfer, &result);
    service_call(env, SVC_SCHEDULER_TRANSFER_FREE, request->transfer);
    request->transfer = nullptr;
    give_slot_back(state, request);
    if (TARN_SUCCEEDED(result) && request->wkc == 0) {
        result = TARN_E_INVALID_WKC;
    }
    if (TARN_SUCCEEDED(result)) {
        finish(env, state, request, TARN_S_OK);
        return TARN_S_OK;
    }
    ++request->failures;
    const bool in_time = request->deadline_set == 0 || request->deadline >= state->pass_time;
    if (state->stopped == 0 && in_time && request->failures < request->retries) {
        // Sent again with the datagram it has; without a free slot the next pass starts it.
        start(env, state, request);
        return TARN_S_OK;
    }
    finish(env, state, request, result);
    return TARN_S_OK;
}

TARN_RESULT engine_timer_stopped(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* state = state_of(context);
    auto* stopping = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    service_call(env, SVC_ASYNCREQ_FIRE, stopping); // gives the timer back
    service_call(env, SVC_ASYNCREQ_RELEASE, stopping);
    if (state->timer_stops > 0) {
        --state->timer_stops;
    }
    free_timer_node(env, state);
    return TARN_S_OK;
}

// The master shuts down (argument: the master's state, whose step this is): the timer stops,
// what has not been sent ends with 0x8041, and the datagrams on their way are aborted.
TARN_RESULT engine_shutdown(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* state = state_of(context);
    state->stopped = 1;
    disarm_timer(env, state);
    free_timer_node(env, state);
    end_all(env, state, TARN_E_ABORTED);
    master_step_finish<State>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT engine_status_changed(TARN_ENV* env, void* context, std::uint32_t old_status,
                                  std::uint32_t new_status)
{
    State* state = state_of(context);
    if (state == nullptr || state->suspended == 0 || (old_status & kSecondary) == 0 ||
        (new_status & kSecondary) != 0) {
        return TARN_S_OK;
    }
    state->suspended = 0;
    // At once, not at the next tick.
    return engine_timer(TARN_S_OK, env, context, 0);
}

} // namespace tarn::slavememory
