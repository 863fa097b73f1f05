// The EEPROM engine of a master, on its work executor: admission of executed requests into its
// list, the 1 ms timer and the passes it paces, the access slots and the step job in each that
// runs one request's access sequence (eeprom_sequence.h), one datagram at a time, through the
// frame scheduler, with the resends of lost datagrams, the hand-back of the EEPROM to the PDI
// and the completion of the request.
//
// Every function here runs on the work executor's thread; nothing takes a lock. A request is the
// engine's from its admission until its completion, whose last act is the store of its result.
#include "slaves/eeprom/eeprom.h"

#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_result.h"
#include "transport/commands/commands_services.h"

#include <algorithm>
#include <atomic>

namespace tarn::eeprom {
namespace {

constexpr TARN_TASK_DESC kStepDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_EEPROM_STEP_DONE.id};
constexpr TARN_TASK_DESC kTimerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                       TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                       SVC_EEPROM_TIMER_TASK.id};
constexpr TARN_TASK_DESC kPassDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_EEPROM_PASS.id};
constexpr TARN_TASK_DESC kTimerStoppedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_EEPROM_TIMER_STOPPED.id};

constexpr std::uint64_t kNever = ~std::uint64_t{0};
constexpr std::uint32_t kSecondary = 0x80000000u; // master status: the secondary of a pair
constexpr std::uint8_t kCommandAprd = 1;
constexpr std::uint8_t kCommandApwr = 2;
constexpr std::uint8_t kCommandFprd = 4;
constexpr std::uint8_t kCommandFpwr = 5;

TarnStep step_read_interface(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_interface_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_take(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_taken(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_clear(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_issue(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_poll(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_polled(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_return(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_returned(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_finish(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
void conclude(TARN_ENV* env, Slot* slot);

Slot* slot_of(void* context)
{
    return static_cast<Slot*>(context);
}

State* engine_state(TARN_ENV* env, void* context)
{
    return engine_of(env, static_cast<State*>(context));
}

bool is_lock(const TARN_EEPROM_REQUEST* request)
{
    return (request->kind & TARN_REQUEST_LOCK) != 0;
}

// Datagrams lost on the wire: resent up to the request's limit.
bool lost_on_the_wire(TARN_RESULT result)
{
    return result == TARN_E_INVALID_WKC || result == TARN_E_BUILD_FRAME ||
           (result >= TARN_E_FRAME_QUEUE_FULL && result <= TARN_E_FRAME_SEND_TIMEOUT);
}

SiiOptions options_of(const State* engine, const TARN_EEPROM_REQUEST* request)
{
    const Settings& settings = engine->master->settings;
    return {settings.pdi_retries,
            settings.pdi_ignore != 0 || (request->flags & TARN_EEPROM_IGNORE_PDI) != 0,
            settings.crc_error_ignore != 0 || (request->flags & TARN_EEPROM_IGNORE_CHECKSUM) != 0,
            settings.load_error_ignore != 0 || (request->flags & TARN_EEPROM_IGNORE_LOADING) != 0};
}

// The kind word as it stands: a checksum update that writes has no read bit any more.
std::uint32_t current_kind(const TARN_EEPROM_REQUEST* request)
{
    const bool writing_checksum = request->progress.checksum && request->progress.write;
    return writing_checksum ? request->kind & ~TARN_REQUEST_READ : request->kind;
}

void raise(TARN_ENV* env, const TARN_EEPROM_REQUEST* request, std::uint32_t code,
           bool with_offset)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, std::uint32_t{request->address},
                 with_offset ? current_kind(request) : 0u,
                 with_offset ? request->progress.offset : 0u);
}

void raise_events(TARN_ENV* env, const TARN_EEPROM_REQUEST* request, const SiiDecision& decision)
{
    for (std::uint8_t i = 0; i < decision.event_count; ++i) {
        raise(env, request, decision.events[i].code, decision.events[i].with_offset);
    }
}

// ---------------------------------------------------------------------------------------------
// The engine's list

void link_tail(State* engine, TARN_EEPROM_REQUEST* request)
{
    request->previous = engine->list_tail;
    request->next = nullptr;
    (engine->list_tail != nullptr ? engine->list_tail->next : engine->list_head) = request;
    engine->list_tail = request;
}

// Takes the request out of the list: the one that waited for it waits for the one it waited for;
// a lock marker's followers take the blocked flag of what stands before it.
void unlink(State* engine, TARN_EEPROM_REQUEST* request)
{
    (request->previous != nullptr ? request->previous->next : engine->list_head) = request->next;
    (request->next != nullptr ? request->next->previous : engine->list_tail) = request->previous;
    TARN_EEPROM_REQUEST* before = request->waits_for;
    TARN_EEPROM_REQUEST* after = request->next_waiting;
    if (after != nullptr) {
        after->waits_for = before;
    }
    if (before != nullptr) {
        before->next_waiting = after;
    }
    if (is_lock(request)) {
        const std::uint8_t blocked = before != nullptr ? before->blocked : 0;
        for (TARN_EEPROM_REQUEST* behind = after; behind != nullptr && !is_lock(behind);
             behind = behind->next_waiting) {
            behind->blocked = blocked;
        }
    }
    request->previous = nullptr;
    request->next = nullptr;
    request->waits_for = nullptr;
    request->next_waiting = nullptr;
    request->admitted = 0;
}

// The request leaves the engine with its result. The store of the result is the engine's last
// touch: the owner may destroy the request from then on.
void complete(TARN_ENV* env, State* engine, TARN_EEPROM_REQUEST* request, TARN_RESULT result)
{
    unlink(engine, request);
    asyncreq_complete(env, request->completion, result);
    std::atomic_ref<std::uint32_t>(request->status).store(result, std::memory_order_release);
}

// Appends a request and links it to the nearest earlier one of the same slave and addressing.
void admit(State* engine, TARN_EEPROM_REQUEST* request)
{
    constexpr std::uint32_t kAddressing = TARN_REQUEST_BY_POSITION | TARN_REQUEST_BY_STATION;
    TARN_EEPROM_REQUEST* earlier = engine->list_tail;
    for (; earlier != nullptr; earlier = earlier->previous) {
        if (((earlier->kind ^ request->kind) & kAddressing) == 0 &&
            earlier->address == request->address) {
            break;
        }
    }
    request->waits_for = earlier;
    request->next_waiting = nullptr;
    if (earlier != nullptr) {
        earlier->next_waiting = request;
        if (!is_lock(request)) {
            request->blocked = earlier->blocked;
        }
    }
    request->admitted = 1;
    link_tail(engine, request);
}

bool has_work(const State* engine)
{
    for (const TARN_EEPROM_REQUEST* at = engine->list_head; at != nullptr; at = at->next) {
        if (!is_lock(at)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The timer

void arm(TARN_ENV* env, State* engine, std::uint64_t delay)
{
    if (engine->timer != nullptr || engine->stopped != 0) {
        return;
    }
    if (engine->timer_node == nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_CREATE_LOCAL, &kTimerDesc,
                                 reinterpret_cast<std::uintptr_t>(engine),
                                 &engine->timer_node))) {
        engine->timer_node = nullptr;
        return;
    }
    if (TARN_FAILED(service_call(env, SVC_SYSTIME_TIMER_START, engine->timer_node, delay,
                                 kPassPeriodNs, &engine->timer))) {
        engine->timer = nullptr;
    }
}

void disarm(TARN_ENV* env, State* engine)
{
    TARN_SYSTIME_TIMER* timer = engine->timer;
    if (timer == nullptr) {
        return;
    }
    engine->timer = nullptr;
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_ASYNC_REQUEST* stop = nullptr;
    const TARN_RESULT stopped = service_call(env, SVC_SYSTIME_TIMER_STOP, timer, &queue, &stop);
    if (stopped == TARN_S_PENDING && stop != nullptr) {
        // Firing the stop's completion gives the timer back, once RT has taken it out.
        if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, stop, &kTimerStoppedDesc,
                                        reinterpret_cast<std::uintptr_t>(stop)))) {
            ++engine->timer_stops;
        }
    }
}

void rearm(TARN_ENV* env, State* engine, std::uint64_t delay)
{
    disarm(env, engine);
    arm(env, engine, delay);
}

void finish_shutdown(TARN_ENV* env, State* engine)
{
    if (engine->timer_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, engine->timer_node);
        engine->timer_node = nullptr;
    }
    const std::uintptr_t argument = engine->shutdown;
    engine->shutdown = 0;
    if (argument != 0) {
        master_step_finish<State>(env, argument, TARN_S_OK);
    }
}

void run_pass(TARN_ENV* env, State* engine, std::uint64_t now);

// A pass as soon as the local time is there (at once on an environment that keeps it).
void request_pass(TARN_ENV* env, State* engine)
{
    if (engine->pass_running != 0 || engine->stopped != 0) {
        return;
    }
    engine->pass_running = 1;
    engine->time_read = {0, &kPassDesc, reinterpret_cast<std::uintptr_t>(engine),
                         TARN_EXECUTOR_WORK};
    const TARN_RESULT read = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &engine->time_read);
    if (read == TARN_S_PENDING) {
        return;
    }
    engine->pass_running = 0;
    run_pass(env, engine, TARN_SUCCEEDED(read) ? engine->time_read.time : engine->pass_time);
}

// ---------------------------------------------------------------------------------------------
// Datagrams

// Sends the slot's datagram as last set (register, direction, length); 0x8018 without sending
// once the request's deadline has passed.
TARN_RESULT transmit(TARN_ENV* env, Slot* slot)
{
    TARN_EEPROM_REQUEST* request = slot->request;
    State* engine = slot->engine;
    if (request->deadline != 0 && request->deadline != kNever &&
        request->deadline < engine->pass_time) {
        return TARN_E_CALL_TIMEOUT;
    }
    TARN_ASYNC_REQUEST* transfer = nullptr;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &transfer);
    if (TARN_SUCCEEDED(result) && request->route != nullptr) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE, transfer, request->route);
    }
    const std::uint64_t timeout = engine->master->settings.command_timeout;
    if (TARN_SUCCEEDED(result) && timeout != 0) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, transfer, timeout);
    }
    if (TARN_SUCCEEDED(result)) {
        const std::uint32_t address = std::uint32_t{slot->sent_register} << 16 | slot->address_word;
        result = service_call(env, SVC_SCHEDULER_COMMAND_INIT, slot->command, address,
                              slot->sent_write != 0 ? slot->write_type : slot->read_type,
                              std::uint32_t{slot->sent_length});
    }
    if (TARN_SUCCEEDED(result)) {
        // Every register keeps its place in the read area, whichever register the read starts at.
        result = service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, slot->command,
                              slot->read_area + (slot->sent_register - REG_EEPROM_CONFIG));
    }
    if (TARN_SUCCEEDED(result)) {
        slot->wkc = 0;
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(slot->command),
                              &transfer);
    }
    if (TARN_FAILED(result)) {
        raise(env, request, TARN_EVT_EEPROM_SEND_FAILED, true);
        if (transfer != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, transfer);
        }
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, transfer, &kStepDoneDesc,
                          reinterpret_cast<std::uintptr_t>(slot));
    if (TARN_FAILED(result)) {
        // Queued, but its answer would reach nobody: it is called off and forgotten.
        raise(env, request, TARN_EVT_EEPROM_SEND_FAILED, true);
        service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, transfer, result);
        return result;
    }
    slot->transfer = transfer;
    return TARN_S_OK;
}

TARN_RESULT send(TARN_ENV* env, Slot* slot, bool write, std::uint16_t reg, std::uint32_t length)
{
    slot->sent_register = reg;
    slot->sent_write = write ? 1 : 0;
    slot->sent_length = static_cast<std::uint8_t>(length);
    return transmit(env, slot);
}

// A step has sent its datagram (the job waits for its answer), or could not (the request ends).
TarnStep sent(Slot* slot, TARN_STEP_JOB* job, TARN_RESULT result, TarnStepFunction next)
{
    if (TARN_FAILED(result)) {
        slot->finish_code = result;
        return {step_finish};
    }
    stepjob_pause(job);
    return {next};
}

// The step runs at the second pass from now.
TarnStep defer(Slot* slot, TARN_STEP_JOB* job, TarnStepFunction step)
{
    slot->deferred = 2;
    stepjob_pause(job);
    return {step};
}

TarnStep follow(Slot* slot, TARN_STEP_JOB* job, const SiiDecision& decision)
{
    switch (decision.next) {
    case SiiStep::kReadInterface:
        return decision.defer ? defer(slot, job, step_read_interface)
                              : TarnStep{step_read_interface};
    case SiiStep::kTake:
        slot->pdi_owned = 1;
        slot->config_read = slot->read_area[0];
        return {step_take};
    case SiiStep::kClear:
        return {step_clear};
    case SiiStep::kIssue:
        return decision.defer ? defer(slot, job, step_issue) : TarnStep{step_issue};
    case SiiStep::kPoll:
        return decision.defer ? defer(slot, job, step_poll) : TarnStep{step_poll};
    case SiiStep::kFinish:
        break;
    }
    slot->finish_code = decision.code;
    return {step_finish};
}

// ---------------------------------------------------------------------------------------------
// The steps of the access sequence (their datagrams in eeprom_sequence.h)

TarnStep step_read_interface(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    return sent(slot, job, send(env, slot, false, REG_EEPROM_CONFIG, 4), step_interface_read);
}

TarnStep step_interface_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    TARN_EEPROM_REQUEST* request = slot->request;
    const SiiDecision decision =
        sii_after_interface(slot->read_area, request->progress, options_of(slot->engine, request));
    raise_events(env, request, decision);
    return follow(slot, job, decision);
}

TarnStep step_take(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    const std::uint32_t length = sii_take_image(slot->read_area, slot->write_area);
    return sent(slot, job, send(env, slot, true, REG_EEPROM_CONFIG, length), step_taken);
}

TarnStep step_taken(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    Slot* slot = slot_of(context);
    raise(env, slot->request, TARN_EVT_EEPROM_ACCESS_TAKEN, false);
    return {step_read_interface};
}

TarnStep step_clear(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    const std::uint32_t length = sii_clear_image(slot->read_area, slot->write_area);
    return sent(slot, job, send(env, slot, true, REG_EEPROM_CONTROL, length), step_read_interface);
}

TarnStep step_issue(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    const std::uint32_t length =
        sii_issue_image(slot->read_area, slot->request->progress, slot->write_area);
    return sent(slot, job, send(env, slot, true, REG_EEPROM_CONTROL, length), step_poll);
}

TarnStep step_poll(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    const std::uint32_t length = sii_poll_length(slot->request->progress);
    return sent(slot, job, send(env, slot, false, REG_EEPROM_CONTROL, length), step_polled);
}

TarnStep step_polled(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    TARN_EEPROM_REQUEST* request = slot->request;
    const SiiDecision decision =
        sii_after_poll(slot->read_area, request->progress, options_of(slot->engine, request));
    raise_events(env, request, decision);
    return follow(slot, job, decision);
}

TarnStep step_return(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    const std::uint32_t length =
        sii_return_image(slot->config_read, slot->read_area, slot->write_area);
    slot->in_return = 1;
    const TARN_RESULT result = send(env, slot, true, REG_EEPROM_CONFIG, length);
    if (TARN_FAILED(result)) {
        slot->step_result = result;
        return {step_returned};
    }
    stepjob_pause(job);
    return {step_returned};
}

TarnStep step_returned(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    Slot* slot = slot_of(context);
    TARN_EEPROM_REQUEST* request = slot->request;
    slot->in_return = 0;
    const TARN_RESULT result = slot->step_result;
    if (lost_on_the_wire(result) && slot->engine->stopped == 0 &&
        sii_retry_return(request->progress, options_of(slot->engine, request))) {
        return defer(slot, job, step_return);
    }
    if (TARN_FAILED(result)) {
        raise(env, request, TARN_EVT_EEPROM_ACCESS_NOT_RETURNED, false);
    } else {
        raise(env, request, TARN_EVT_EEPROM_ACCESS_RETURNED, false);
        request->progress.pdi_attempts = 0;
    }
    slot->pdi_owned = 0;
    slot->finish_code = TARN_S_OK;
    return {step_finish};
}

// The end of a request's sequence: a failure becomes its first error; the EEPROM goes back to
// the PDI first when the request took it (untimed); then the result, 0x000B for a success past
// an ignored error.
TarnStep step_finish(TARN_ENV*, TARN_STEP_JOB*, void* context)
{
    Slot* slot = slot_of(context);
    TARN_EEPROM_REQUEST* request = slot->request;
    const TARN_RESULT code = slot->finish_code;
    if (slot->first_error == TARN_S_OK && TARN_FAILED(code)) {
        slot->first_error = code;
    }
    if (slot->pdi_owned != 0 && request->returning == 0) {
        request->returning = 1;
        request->timeout = kNever;
        request->deadline = kNever;
        return {step_return};
    }
    TARN_RESULT result = TARN_FAILED(code) ? code : slot->first_error;
    if (TARN_SUCCEEDED(result) && request->progress.ignored != 0) {
        result = TARN_S_EEPROM_ERRORS_IGNORED;
    }
    slot->finish_code = result;
    slot->concluded = 1;
    return {};
}

// Runs the slot's job on (a start, a datagram's answer, a deferred step) and, when its sequence
// has ended, gives the slot back and completes the request.
void drive(TARN_ENV* env, Slot* slot, bool resume)
{
    if (resume) {
        stepjob_resume(env, &slot->job, slot);
    } else {
        stepjob_drive(env, &slot->job, slot);
    }
    if (slot->concluded != 0) {
        conclude(env, slot);
    }
}

// Ends a request that has no datagram in flight: with its slot through the finishing step.
void end_request(TARN_ENV* env, State* engine, TARN_EEPROM_REQUEST* request, TARN_RESULT code)
{
    Slot* slot = request->slot;
    if (slot == nullptr) {
        complete(env, engine, request, code);
        return;
    }
    slot->deferred = 0;
    slot->finish_code = code;
    slot->job.step = step_finish;
    drive(env, slot, true);
}

// Starts a request in a free slot; false when none is free.
bool start(TARN_ENV* env, State* engine, TARN_EEPROM_REQUEST* request)
{
    Slot* slot = engine->free_slots;
    if (slot == nullptr) {
        return false;
    }
    engine->free_slots = slot->next_free;
    slot->next_free = nullptr;
    if (request->deadline == 0) {
        request->deadline =
            request->timeout == kNever ? kNever : engine->pass_time + request->timeout;
    }
    slot->request = request;
    request->slot = slot;
    slot->first_error = TARN_S_OK;
    slot->finish_code = TARN_S_OK;
    slot->step_result = TARN_S_OK;
    slot->transfer = nullptr;
    slot->pdi_owned = 0;
    slot->deferred = 0;
    slot->in_return = 0;
    slot->concluded = 0;
    slot->resends = 0;
    const Settings& settings = engine->master->settings;
    slot->resend_limit = (request->kind & TARN_REQUEST_WRITE) != 0 ? settings.write_retries
                                                                    : settings.read_retries;
    if ((request->kind & TARN_REQUEST_BY_POSITION) != 0) {
        slot->address_word = static_cast<std::uint16_t>(0u - request->address);
        slot->read_type = kCommandAprd;
        slot->write_type = kCommandApwr;
    } else {
        slot->address_word = request->address;
        slot->read_type = kCommandFprd;
        slot->write_type = kCommandFpwr;
    }
    stepjob_bind(&slot->job, engine->stopped != 0 ? step_finish : step_read_interface, nullptr,
                 nullptr, nullptr);
    slot->finish_code = engine->stopped != 0 ? TARN_E_ABORTED : TARN_S_OK;
    drive(env, slot, false);
    return true;
}

// Starts what may start, in list order, while slots are free.
// Requests that end at once free the requests behind them, which stand later in the list: the
// walk reaches them without starting over.
void start_waiting(TARN_ENV* env, State* engine)
{
    engine->in_pass = 1;
    for (TARN_EEPROM_REQUEST* request = engine->list_head; request != nullptr;) {
        TARN_EEPROM_REQUEST* next = request->next;
        if (!is_lock(request) && request->blocked == 0 && request->waits_for == nullptr &&
            request->slot == nullptr && !start(env, engine, request)) {
            break;
        }
        request = next;
    }
    engine->in_pass = 0;
}

void conclude(TARN_ENV* env, Slot* slot)
{
    State* engine = slot->engine;
    TARN_EEPROM_REQUEST* request = slot->request;
    const TARN_RESULT result = slot->finish_code;
    slot->concluded = 0;
    slot->request = nullptr;
    request->slot = nullptr;
    slot->next_free = engine->free_slots;
    engine->free_slots = slot;
    complete(env, engine, request, result);
    // A request that waited for this one, or for a slot, need not wait for the next pass.
    if (engine->in_pass == 0 && engine->suspended == 0) {
        start_waiting(env, engine);
    }
}

// ---------------------------------------------------------------------------------------------
// Passes

void run_pass(TARN_ENV* env, State* engine, std::uint64_t now)
{
    engine->pass_time = now;
    std::uint32_t status = 0;
    service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    const bool secondary = (status & kSecondary) != 0;
    engine->in_pass = 1;

    // Deadlines, set at the first pass a request meets; only a request with a datagram in
    // flight outlives its own.
    for (TARN_EEPROM_REQUEST* request = engine->list_head; request != nullptr;) {
        TARN_EEPROM_REQUEST* next = request->next;
        if (!is_lock(request)) {
            if (request->deadline == 0) {
                request->deadline = request->timeout == kNever ? kNever : now + request->timeout;
            }
            const bool in_flight = request->slot != nullptr && request->slot->transfer != nullptr;
            if (!in_flight && request->deadline != kNever && request->deadline < now) {
                end_request(env, engine, request,
                            secondary ? TARN_E_SECONDARY_MODE : TARN_E_CALL_TIMEOUT);
            }
        }
        request = next;
    }

    // The secondary of a pair starts nothing: the requests that may not wait end, the engine
    // sleeps until the earliest deadline of the others or until the status changes.
    if (secondary) {
        std::uint64_t earliest = kNever;
        bool waiting = false;
        for (TARN_EEPROM_REQUEST* request = engine->list_head; request != nullptr;) {
            TARN_EEPROM_REQUEST* next = request->next;
            if (!is_lock(request)) {
                if ((request->flags & TARN_EEPROM_SECONDARY_FAILS) != 0 &&
                    (request->slot == nullptr || request->slot->transfer == nullptr)) {
                    end_request(env, engine, request, TARN_E_SECONDARY_MODE);
                } else {
                    waiting = true;
                    earliest = std::min(earliest, request->deadline);
                }
            }
            request = next;
        }
        engine->in_pass = 0;
        if (!waiting) {
            disarm(env, engine);
            return;
        }
        engine->suspended = 1;
        rearm(env, engine, earliest == kNever ? kNever : earliest > now ? earliest - now : 0);
        return;
    }
    engine->suspended = 0;

    // Deferred steps run at their second pass; requests with nothing before them start while
    // there are slots.
    bool slots_left = true;
    for (TARN_EEPROM_REQUEST* request = engine->list_head; request != nullptr;) {
        TARN_EEPROM_REQUEST* next = request->next;
        if (!is_lock(request) && request->blocked == 0 && request->waits_for == nullptr) {
            if (Slot* slot = request->slot) {
                if (slot->deferred == 2) {
                    slot->deferred = 1;
                } else if (slot->deferred == 1) {
                    slot->deferred = 0;
                    drive(env, slot, true);
                }
            } else if (slots_left) {
                slots_left = start(env, engine, request);
            }
        }
        request = next;
    }
    engine->in_pass = 0;
    if (has_work(engine)) {
        arm(env, engine, 0);
    } else {
        disarm(env, engine);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Tasks and hooks

TARN_RESULT engine_admit(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* engine = engine_state(env, context);
    auto* request = reinterpret_cast<TARN_EEPROM_REQUEST*>(argument);
    if (engine == nullptr || request == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_EEPROM_REQUEST* const first = request;
    const TARN_RESULT made = engine->slots_made != 0 ? TARN_S_OK : engine_create(env, engine);
    while (request != nullptr) {
        TARN_EEPROM_REQUEST* next = request->next;
        admit(engine, request);
        if (!is_lock(request) && (engine->stopped != 0 || TARN_FAILED(made))) {
            complete(env, engine, request, engine->stopped != 0 ? TARN_E_ABORTED : made);
        }
        request = next;
    }
    if (is_lock(first)) {
        // The lock is in place.
        asyncreq_complete(env, first->completion, TARN_S_OK);
        return TARN_S_OK;
    }
    arm(env, engine, 0);
    request_pass(env, engine);
    return TARN_S_OK;
}

TARN_RESULT engine_timer(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    if (State* engine = engine_state(env, context)) {
        request_pass(env, engine);
    }
    return TARN_S_OK;
}

TARN_RESULT engine_pass(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    State* engine = engine_state(env, context);
    if (engine == nullptr) {
        return TARN_S_OK;
    }
    engine->pass_running = 0;
    if (engine->stopped == 0) {
        run_pass(env, engine, engine->time_read.time);
    }
    return TARN_S_OK;
}

// A datagram of a slot has come back (or was given up): the answer is checked, a lost one is
// sent again while the request's resends last, and the slot's job goes on.
TARN_RESULT engine_step_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* engine = engine_state(env, context);
    Slot* slot = reinterpret_cast<Slot*>(argument);
    TARN_ASYNC_REQUEST* transfer = slot->transfer;
    slot->transfer = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(transfer, &result);
    asyncreq_fire_completion(env, transfer);
    if (TARN_SUCCEEDED(result) && slot->wkc == 0) {
        result = TARN_E_INVALID_WKC;
    }
    const bool stopped = engine != nullptr && engine->stopped != 0;
    if (TARN_SUCCEEDED(result)) {
        slot->resends = 0;
    } else if (lost_on_the_wire(result) && !stopped && ++slot->resends <= slot->resend_limit) {
        raise(env, slot->request, TARN_EVT_EEPROM_RESEND, true);
        const TARN_RESULT again = transmit(env, slot);
        if (TARN_SUCCEEDED(again)) {
            return TARN_S_OK;
        }
        result = again;
    }
    slot->step_result = result;
    if (slot->in_return == 0 && (TARN_FAILED(result) || stopped)) {
        slot->finish_code = TARN_FAILED(result) ? result : TARN_E_ABORTED;
        slot->deferred = 0;
        slot->job.step = step_finish;
    }
    drive(env, slot, true);
    return TARN_S_OK;
}

TARN_RESULT engine_timer_stopped(TARN_RESULT, TARN_ENV* env, void* context,
                                 std::uintptr_t argument)
{
    asyncreq_fire_completion(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    State* engine = engine_state(env, context);
    if (engine != nullptr && engine->timer_stops > 0 && --engine->timer_stops == 0 &&
        engine->stopped != 0 && engine->shutdown != 0) {
        finish_shutdown(env, engine);
    }
    return TARN_S_OK;
}

TARN_RESULT engine_status_changed(TARN_ENV* env, void* context, std::uint32_t,
                                  std::uint32_t new_status)
{
    State* engine = engine_state(env, context);
    if (engine != nullptr && engine->suspended != 0 && (new_status & kSecondary) == 0 &&
        engine->stopped == 0) {
        engine->suspended = 0;
        rearm(env, engine, 0);
        request_pass(env, engine);
    }
    return TARN_S_OK;
}

// Takes the markers of a lock out: the first marker of the key and the markers of the key right
// behind it; the last of them completes, which releases the lock.
TARN_RESULT engine_unlock(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* engine = engine_state(env, context);
    if (engine == nullptr) {
        return TARN_S_OK;
    }
    const auto key = static_cast<std::uint32_t>(argument);
    TARN_EEPROM_REQUEST* marker = engine->list_head;
    while (marker != nullptr && !(is_lock(marker) && marker->lock_key == key)) {
        marker = marker->next;
    }
    TARN_EEPROM_REQUEST* last = nullptr;
    while (marker != nullptr && is_lock(marker) && marker->lock_key == key) {
        TARN_EEPROM_REQUEST* next = marker->next;
        if (last != nullptr) {
            unlink(engine, last);
        }
        last = marker;
        marker = next;
    }
    if (last != nullptr) {
        complete(env, engine, last, TARN_S_OK);
    }
    if (has_work(engine)) {
        arm(env, engine, 0);
        request_pass(env, engine);
    }
    return TARN_S_OK;
}

// The master shuts down: nothing starts any more; what waits ends with 0x8041, what has a
// datagram in flight when it comes back; the timer stops, then the shutdown goes on.
TARN_RESULT engine_shutdown(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    State* engine = engine_state(env, context);
    if (engine == nullptr) {
        master_step_finish<State>(env, argument, TARN_S_OK);
        return TARN_S_OK;
    }
    engine->stopped = 1;
    engine->shutdown = argument;
    engine->in_pass = 1;
    // Lock markers go silently; the last marker of each lock completes, after the walk, as the
    // last touch of its lock.
    TARN_EEPROM_REQUEST* lasts = nullptr;
    for (TARN_EEPROM_REQUEST* request = engine->list_head; request != nullptr;) {
        TARN_EEPROM_REQUEST* next = request->next;
        if (is_lock(request)) {
            unlink(engine, request);
            if (request->completion != nullptr && request->lock_first == 0) {
                request->previous = lasts;
                lasts = request;
            }
        } else if (request->slot == nullptr || request->slot->transfer == nullptr) {
            end_request(env, engine, request, TARN_E_ABORTED);
        }
        request = next;
    }
    while (lasts != nullptr) {
        TARN_EEPROM_REQUEST* next = lasts->previous;
        lasts->previous = nullptr;
        asyncreq_complete(env, lasts->completion, TARN_E_ABORTED);
        lasts = next;
    }
    engine->in_pass = 0;
    disarm(env, engine);
    if (engine->timer_stops == 0) {
        finish_shutdown(env, engine);
    }
    return TARN_S_OK;
}

TARN_RESULT engine_create(TARN_ENV* env, State* state)
{
    const std::uint32_t count = state->master->settings.max_requests;
    const std::uint32_t retries = state->master->settings.scheduler_retries;
    if (count == 0) {
        state->slots_made = 1;
        return TARN_S_OK;
    }
    auto* slots = static_cast<Slot*>(env_alloc_zeroed(env, std::size_t{count} * sizeof(Slot)));
    if (slots == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Slot& slot = slots[i];
        slot.engine = state;
        TARN_RESULT result =
            service_call(env, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{0}, 0u,
                         &slot.command);
        if (TARN_SUCCEEDED(result)) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_MODE, slot.command, retries);
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, slot.command,
                         static_cast<const std::uint8_t*>(slot.write_area));
            service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, slot.command,
                         static_cast<std::uint8_t*>(slot.read_area));
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, slot.command, &slot.wkc);
        } else {
            for (std::uint32_t made = 0; made < i; ++made) {
                service_call(env, SVC_SCHEDULER_COMMAND_FREE, slots[made].command);
            }
            env_free(env, slots);
            return result;
        }
        slot.next_free = i + 1 < count ? &slots[i + 1] : nullptr;
    }
    state->slots = slots;
    state->slot_count = count;
    state->free_slots = slots;
    state->slots_made = 1;
    return TARN_S_OK;
}

void engine_destroy(TARN_ENV* env, State* state)
{
    // The slots' commands go with the scheduler's state of the environment.
    env_free(env, state->slots);
    state->slots = nullptr;
    state->free_slots = nullptr;
    state->slot_count = 0;
}

} // namespace tarn::eeprom
