// The mailbox state machine of a slave context: event bits, the dispatcher and its states, the
// write, read and repeat sequences, the mailbox counters, the error replies and the delivery of
// received packets to the exchanges of the slave's port.
//
// Each context runs one step job. Posting an event bit starts the job at the dispatcher when it is
// idle; the dispatcher takes the bits one at a time, and a state that queues an EtherCAT command
// waits for the command's request, on which the runner task is put. Every command's next state
// runs with the command's result, success or failure (the job's error step is that state). One
// command of a context is in flight at the most.
#include "base/mailbox_wire.h"
#include "mailbox/machine/mailbox.h"
#include "mailbox/request/mailbox_request_services.h"
#include "mailbox/states/mailbox_states_services.h"
#include "mailbox/stream/mailbox_stream.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands_services.h"

#include <cstring>

namespace {

constexpr std::uint32_t MAILBOX_HEADER_SIZE = tarn::base::MAILBOX_HEADER_SIZE;

constexpr std::uint32_t kPriority = 0x2000;
constexpr TARN_TASK_DESC kRunDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                     SVC_MAILBOX_RUN_STATE_MACHINE.id};

constexpr TARN_COMMAND_TYPE kFprd = 4;
constexpr TARN_COMMAND_TYPE kFpwr = 5;
// The SyncManager 1 activate register (bit 1: repeat request) and its PDI control register
// (bit 1: repeat acknowledge).
constexpr std::uint16_t kSm1Activate = 0x080E;
constexpr std::uint8_t kRepeatBit = 0x02;
constexpr std::uint64_t kStatesRepoll = 100000000; // 100 ms

constexpr std::uint32_t kEventErrorReply = 0x101F0001;
constexpr std::uint32_t kEventBadCounter = 0x101F0003;
constexpr std::uint32_t kEventWriteFailed = 0x101F0006;
constexpr std::uint32_t kEventReadFailed = 0x101F0007;
constexpr std::uint32_t kEventRepeatStarted = 0x401F0008;
constexpr std::uint32_t kEventRepeatFinished = 0x401F0009;
constexpr std::uint32_t kEventIncomingRefused = 0x101F000A;
constexpr std::uint32_t kEventWriteWkc = 0x201F000D;
constexpr std::uint32_t kEventReadWkc = 0x201F000E;

TarnStep state_dispatch(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_al_change(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_abort_all(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_stop_ack(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_poll(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_poll_timed(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_write(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_write_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_read_header_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_read_whole_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_read_oversize_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_read_packet_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_repeat(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_repeat_read_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_repeat_write_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_repeat_check(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep state_repeat_check_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

TARN_SLAVE_MAILBOX* context_of(void* context)
{
    return static_cast<TARN_SLAVE_MAILBOX*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// A failed mailbox read or write, which a broken segment brings about at every poll: counted.
void raise_counted(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
                   std::uint32_t p3 = 0)
{
    (void)tarn_event_raise_counted(env, code, p1, p2, p3);
}

void post(TARN_ENV* env, TARN_SLAVE_MAILBOX* c, std::uint32_t bits)
{
    (void)mailbox_post_event(env, c, bits);
}

// The result of the command the state waited for, taken over by the state.
TARN_RESULT take_result(TARN_STEP_JOB* job)
{
    const TARN_RESULT result = job->result;
    job->result = TARN_S_OK;
    job->error_step = nullptr;
    return result;
}

// A frame that went out and never came back: its datagrams may have reached the slave.
bool frame_lost(TARN_RESULT result)
{
    return result == TARN_E_RECEIVE_TIMEOUT || result == TARN_E_FRAME_WAIT_TIMEOUT;
}

// Queues one FPRD or FPWR of the context's read or write command at the slave's ESC address; the
// job waits for it and goes on at next with its result. False when it could not be queued.
// The slave's mailbox SyncManagers are set: it is above INIT and not on its way there. Below
// PRE-OP, and once the step into INIT has begun clearing them, its mailbox areas are plain memory.
bool mailbox_reachable(const TARN_SLAVE_MAILBOX* c)
{
    return c->current_state != TARN_MAILBOX_STATE_INIT &&
           c->requested_state != TARN_MAILBOX_STATE_INIT;
}

bool queue_command(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c, bool read_command,
                   TARN_COMMAND_TYPE type, std::uint32_t ado, std::uint32_t length,
                   std::uint8_t* read_to, const std::uint8_t* write_from, TarnStepFunction next)
{
    TARN_COMMAND* command = read_command ? c->read_command : c->write_command;
    std::uint16_t* wkc = read_command ? &c->read_wkc : &c->write_wkc;
    TARN_ASYNC_REQUEST** in_flight = read_command ? &c->read_in_flight : &c->write_in_flight;
    const std::uint32_t address = (ado & 0xFFFFu) << 16 | c->station_address;
    // A torn-down context (its port gone) sends nothing any more, nor one whose slave is in INIT
    // or on its way there.
    if (command == nullptr || c->port == nullptr || !mailbox_reachable(c) ||
        TARN_FAILED(
            service_call(env, SVC_SCHEDULER_COMMAND_INIT, command, address, type, length))) {
        return false;
    }
    service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, command, read_to);
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, command, write_from);
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, wkc);
    *wkc = 0;
    TARN_ASYNC_REQUEST* request = nullptr;
    if (TARN_FAILED(
            service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request)) ||
        request == nullptr) {
        return false;
    }
    *in_flight = request;
    job->error_step = next;
    stepjob_await(job, request);
    return true;
}

bool queue_read(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c, std::uint32_t offset,
                std::uint32_t length, TarnStepFunction next)
{
    std::memset(c->receive_buffer + offset, 0, length);
    return queue_command(env, job, c, true, kFprd, c->active->receive_start + offset, length,
                         c->receive_buffer + offset, nullptr, next);
}

void rearm_states(TARN_ENV* env, const TARN_SLAVE_MAILBOX* c)
{
    if (c->active != nullptr && c->active->poll_time == 0) {
        (void)service_call(env, SVC_MAILBOX_STATES_REARM, c->station_address);
    }
}

void set_poll_deadline(TARN_ENV* env, const TARN_SLAVE_MAILBOX* c, std::uint64_t delay,
                       std::uint64_t period)
{
    if (c->poll_timer != nullptr) {
        (void)service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, c->poll_timer, delay, period);
    }
}

// ---- dispatcher and the short states -----------------------------------------------------------

TarnStep state_dispatch(TARN_ENV*, TARN_STEP_JOB*, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    c->pending &= TARN_MBX_EV_ALL;
    struct Entry {
        std::uint32_t bit;
        TarnStepFunction state;
    };
    static constexpr Entry kOrder[] = {
        {TARN_MBX_EV_AL_STATE, state_al_change}, {TARN_MBX_EV_ABORT_ALL, state_abort_all},
        {TARN_MBX_EV_STOP_ACK, state_stop_ack},  {TARN_MBX_EV_POLL, state_poll},
        {TARN_MBX_EV_REPEAT, state_repeat},      {TARN_MBX_EV_REPEAT_CHECK, state_repeat_check},
        {TARN_MBX_EV_SEND, state_write},         {TARN_MBX_EV_READ, state_read},
        {TARN_MBX_EV_READ_EXPECTED, state_read},
    };
    for (const Entry& entry : kOrder) {
        if ((c->pending & entry.bit) != 0) {
            // A read that a packet is expected for keeps its bit until the read has looked.
            if (entry.bit != TARN_MBX_EV_READ_EXPECTED) {
                c->pending &= ~entry.bit;
            }
            return {entry.state};
        }
    }
    return {};
}

TarnStep state_al_change(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    const std::uint8_t requested = c->requested_state;
    const std::uint8_t current = c->current_state;
    if (requested == 0 || requested == current) {
        c->requested_state = 0;
        return {state_dispatch};
    }
    if (requested == TARN_MAILBOX_STATE_INIT && c->port != nullptr) {
        mailbox_port_abort_all(env, c->port, TARN_E_ABORTED);
    }
    if (current == TARN_MAILBOX_STATE_INIT && requested != TARN_MAILBOX_STATE_INIT) {
        // The mailbox becomes active with the layout of the state it goes to.
        c->active = requested == TARN_MAILBOX_STATE_BOOT ? &c->bootstrap : &c->standard;
        if (c->port != nullptr) {
            mailbox_port_open(c->port);
            c->port->after_delivery = [](TARN_ENV* e, void* owner) {
                auto* self = static_cast<TARN_SLAVE_MAILBOX*>(owner);
                if (self->active != nullptr) {
                    post(e, self, TARN_MBX_EV_POLL);
                }
            };
            c->port->after_delivery_context = c;
        }
        c->last_read_result = TARN_S_OK;
        c->receive_counter = 0;
        c->handover_lost = 0;
        c->reported_full = 0;
        c->send_counter = 1;
        c->repeat_value = 0;
        if (c->active->poll_time == 0) {
            rearm_states(env, c);
            const std::uint8_t mask = requested == TARN_MAILBOX_STATE_BOOT ? 3 : 14;
            (void)service_call(env, SVC_MAILBOX_STATES_SET_MASK, c->station_address, mask);
        } else {
            const std::uint64_t period = std::uint64_t{c->active->poll_time} * 1000000u;
            set_poll_deadline(env, c, period, period);
        }
        post(env, c, TARN_MBX_EV_POLL);
    } else if (requested == TARN_MAILBOX_STATE_INIT) {
        (void)service_call(env, SVC_MAILBOX_STATES_SET_MASK, c->station_address, std::uint8_t{0});
    }
    c->current_state = requested;
    c->requested_state = 0;
    return {state_dispatch};
}

TarnStep state_abort_all(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (c->port != nullptr) {
        mailbox_port_abort_all(env, c->port, TARN_E_ABORTED);
    }
    // A packet lost on its way back belonged to an exchange that has ended now: no later empty
    // read asks for it again (its repetition would reach the next exchange).
    c->handover_lost = 0;
    return {state_dispatch};
}

TarnStep state_stop_ack(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (c->stop_request != nullptr) {
        TARN_ASYNC_REQUEST* request = c->stop_request;
        c->stop_request = nullptr;
        asyncreq_complete(env, request, TARN_S_OK);
    }
    return {state_dispatch};
}

// ---- poll step ---------------------------------------------------------------------------------

TarnStep state_poll(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (c->port == nullptr) {
        return {state_dispatch};
    }
    // The step waits for the time: RT writes it and posts the runner again.
    c->time_read.done = &kRunDesc;
    c->time_read.argument = reinterpret_cast<std::uintptr_t>(c);
    c->time_read.reply_class = TARN_EXECUTOR_WORK;
    const TARN_RESULT asked = service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &c->time_read);
    if (asked == TARN_S_PENDING) {
        stepjob_pause(job);
        return {state_poll_timed};
    }
    return {TARN_FAILED(asked) ? state_dispatch : state_poll_timed};
}

// Ends an expired stream: both open ends fail with 0x8018.
void expire(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    mailbox_stream_expire(env, end->stream);
}

TarnStep state_poll_timed(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    TARN_MAILBOX_MODULE* module = c->module;
    TARN_MAILBOX_PORT* port = c->port;
    if (port == nullptr) {
        return {state_dispatch};
    }
    c->local_time = c->time_read.time;
    const std::uint64_t now = c->local_time;
    module->router->current_time = now;

    // Streams waiting on the Master endpoint (every request of the master has its end there).
    bool master_waiting = false;
    if (TARN_MAILBOX_ENDPOINT* master = module->master_endpoint) {
        TARN_MAILBOX_QUEUE* queue = mailbox_endpoint_queue(master, 0);
        for (TARN_MAILBOX_STREAM_END* list : {queue->active_head, queue->waiting_head}) {
            for (TARN_MAILBOX_STREAM_END* end = list; end != nullptr;) {
                TARN_MAILBOX_STREAM_END* next = end->next;
                if (end->result == TARN_S_OK) {
                    if (mailbox_stream_check_deadline(env, end, now)) {
                        master_waiting = true;
                    } else {
                        expire(env, end);
                    }
                }
                end = next;
            }
        }
    }
    // Streams waiting for their turn at this slave.
    bool slave_waiting = false;
    TARN_MAILBOX_ENDPOINT* endpoint = port->endpoint;
    for (TARN_MAILBOX_STREAM_END* end = endpoint->queues[0].waiting_head; end != nullptr;) {
        TARN_MAILBOX_STREAM_END* next = end->next;
        if (mailbox_stream_check_deadline(env, end, now)) {
            slave_waiting = true;
        } else {
            expire(env, end);
            mailbox_endpoint_unlink(env, endpoint, end);
            mailbox_stream_release(env, end);
            next = endpoint->queues[0].waiting_head;
        }
        end = next;
    }
    // The exchanges of the slave.
    bool exchanges_pending = false;
    for (TARN_MAILBOX_EXCHANGE* exchange = port->head; exchange != nullptr;
         exchange = exchange->next) {
        if (exchange->done != 0) {
            continue;
        }
        exchanges_pending = true;
        if (!mailbox_stream_check_deadline(env, exchange->end, now)) {
            expire(env, exchange->end);
            mailbox_exchange_finish(env, exchange, TARN_E_CALL_TIMEOUT);
        }
    }
    if (slave_waiting || exchanges_pending) {
        post(env, c, TARN_MBX_EV_SEND);
    } else {
        // Nothing waits for the packet whose handover was lost: an empty read later, for the next
        // request, must not ask for it again and hand it to that request.
        c->handover_lost = 0;
    }
    if (c->active != nullptr && c->active->poll_time == 0) {
        // Without a poll time the timer re-polls every 100 ms while there is work.
        set_poll_deadline(env, c,
                          master_waiting || slave_waiting || exchanges_pending ? kStatesRepoll
                                                                               : TARN_TIME_NEVER,
                          0);
    }
    mailbox_port_release_done(env, port);
    return {state_dispatch};
}

// ---- write -------------------------------------------------------------------------------------

TarnStep write_failed(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    if (c->port != nullptr && c->port->last_written != nullptr &&
        c->port->last_written->done == 0) {
        post(env, c, TARN_MBX_EV_ABORT_ALL);
    }
    return {state_dispatch};
}

// A write's completion: false (after its event) when it failed or the slave did not take it.
bool write_check(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c)
{
    const TARN_RESULT result = take_result(job);
    c->write_in_flight = nullptr;
    if (TARN_FAILED(result)) {
        raise_counted(env, kEventWriteFailed, c->station_address, result);
        if (frame_lost(result)) {
            // The frame may have handed the packet to the slave before it was lost: the next
            // packet takes the next counter, or the slave would drop it as this one's repetition.
            // A slave that has not seen this counter takes the next one all the same.
            c->send_counter =
                tarn::base::mailbox_next_counter(tarn::base::mailbox_counter(c->send_buffer));
        }
        return false;
    }
    if (c->write_wkc == 0) {
        raise_counted(env, kEventWriteWkc, c->station_address);
        return false;
    }
    return true;
}

TarnStep write_finished(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    c->send_counter = tarn::base::mailbox_next_counter(tarn::base::mailbox_counter(c->send_buffer));
    post(env, c, TARN_MBX_EV_POLL);
    return {state_dispatch};
}

TarnStep state_write(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    const TARN_MAILBOX_LAYOUT* layout = c->active;
    // No exchange gives its packet up while it cannot go out.
    if (layout == nullptr || c->port == nullptr || !mailbox_reachable(c) ||
        layout->send_length <= MAILBOX_HEADER_SIZE || layout->send_length > c->send_capacity) {
        return {state_dispatch};
    }
    const std::uint32_t length = layout->send_length;
    c->bytes_to_write = 0;
    std::memset(c->send_buffer, 0, length);
    mailbox_port_release_done(env, c->port);
    TARN_MAILBOX_EXCHANGE* taken = nullptr;
    std::uint32_t data_length = 0;
    for (TARN_MAILBOX_EXCHANGE* exchange = c->port->head; exchange != nullptr;) {
        TARN_MAILBOX_EXCHANGE* next = exchange->next;
        if (exchange->fill != nullptr && exchange->done == 0) {
            data_length = 0;
            const TARN_RESULT filled =
                exchange->fill(env, exchange, c->send_buffer + MAILBOX_HEADER_SIZE,
                               length - MAILBOX_HEADER_SIZE, &data_length);
            if (filled == TARN_S_OK) {
                taken = exchange;
                break;
            }
            if (TARN_FAILED(filled) && filled != TARN_E_MBX_ERROR_DATA) {
                mailbox_exchange_finish(env, exchange, filled);
            }
        }
        exchange = next;
    }
    if (taken == nullptr) {
        // Whatever has been sent now waits for its answer.
        post(env, c, TARN_MBX_EV_READ);
        return {state_dispatch};
    }
    if (data_length > length - MAILBOX_HEADER_SIZE) {
        data_length = length - MAILBOX_HEADER_SIZE;
    }
    tarn::base::mailbox_set_length(c->send_buffer, static_cast<std::uint16_t>(data_length));
    c->send_buffer[2] = taken->header[2];
    c->send_buffer[3] = taken->header[3];
    c->send_buffer[4] = taken->header_tail[0];
    c->send_buffer[5] = taken->header_tail[1];
    tarn::base::mailbox_set_counter(c->send_buffer, c->send_counter);
    c->bytes_to_write = data_length + MAILBOX_HEADER_SIZE;
    c->port->last_written = taken;
    // The whole mailbox in one command: the bytes after the packet are the cleared ones, and the
    // mailbox changes hands at its last byte in the same datagram.
    if (!queue_command(env, job, c, false, kFpwr, layout->send_start, length, nullptr,
                       c->send_buffer, state_write_done)) {
        return {state_dispatch};
    }
    return {state_write_done};
}

TarnStep state_write_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!write_check(env, job, c)) {
        return write_failed(env, c);
    }
    return write_finished(env, c);
}

// ---- read --------------------------------------------------------------------------------------

// A read's completion: false when it failed (its event raised) or found the mailbox empty.
bool read_check(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c)
{
    const TARN_RESULT result = take_result(job);
    c->read_in_flight = nullptr;
    c->last_read_result = result;
    if (TARN_FAILED(result)) {
        raise_counted(env, kEventReadFailed, c->station_address, 0, result);
        return false;
    }
    if (c->read_wkc == 0) {
        c->last_read_result = TARN_E_INVALID_WKC;
        if ((c->pending & TARN_MBX_EV_READ_EXPECTED) != 0) {
            c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
            raise_counted(env, kEventReadWkc, c->station_address);
        }
        return false;
    }
    return true;
}

TarnStep state_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    const TARN_MAILBOX_LAYOUT* layout = c->active;
    // A packet that its receiver could not take yet still lies in the receive buffer: nothing is
    // read over it before it has been taken.
    if (layout == nullptr || c->port == nullptr || c->port->held_exchange != nullptr ||
        layout->receive_length < MAILBOX_HEADER_SIZE ||
        layout->receive_length > c->receive_capacity) {
        c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
        return {state_dispatch};
    }
    c->previous_read_result = c->last_read_result;
    const bool full = c->reported_full != 0;
    c->reported_full = 0;
    // The mailbox-state bit said full, and no packet may have been lost before this one: header
    // and packet in one command, which hands the mailbox back at its last byte. After a lost
    // frame the header comes first, so that a packet that must wait behind a repeat stays.
    if (full && c->handover_lost == 0 && !frame_lost(c->previous_read_result)) {
        if (!queue_read(env, job, c, 0, layout->receive_length, state_read_whole_done)) {
            c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
            return {state_dispatch};
        }
        return {state_read_whole_done};
    }
    if (!queue_read(env, job, c, 0, MAILBOX_HEADER_SIZE, state_read_header_done)) {
        c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
        return {state_dispatch};
    }
    return {state_read_header_done};
}

TarnStep state_read_header_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    const bool read = read_check(env, job, c);
    c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
    const TARN_MAILBOX_LAYOUT* layout = c->active;
    if (!read && c->last_read_result == TARN_E_INVALID_WKC && c->handover_lost != 0 &&
        layout != nullptr) {
        // The mailbox is empty after the frame that handed a packet back was lost: the slave let
        // it go and has sent nothing after it, so no counter will tell of the loss. It is asked
        // for again. A read without an answer looks the same (the slave did not answer at all):
        // the loss is forgotten only once the repeat has reached the slave.
        post(env, c, TARN_MBX_EV_REPEAT);
        return {state_dispatch};
    }
    if (!read || layout == nullptr) {
        return {state_dispatch};
    }
    // A packet is there: its counter tells whether the one before got lost.
    c->handover_lost = 0;
    switch (mailbox_judge_header(env, c)) {
    case TARN_MAILBOX_HEADER_OVERSIZE:
        // The packet is dropped, the mailbox released at its last byte.
        if (!queue_read(env, job, c, layout->receive_length - 1, 1, state_read_oversize_done)) {
            return {state_dispatch};
        }
        return {state_read_oversize_done};
    case TARN_MAILBOX_HEADER_REPEAT:
        post(env, c, TARN_MBX_EV_REPEAT);
        return {state_dispatch};
    case TARN_MAILBOX_HEADER_TAKE:
        break;
    }
    // The packet and the mailbox's last byte in one command: the mailbox is handed back with it.
    if (!queue_read(env, job, c, 0, layout->receive_length, state_read_packet_done)) {
        return {state_dispatch};
    }
    return {state_read_packet_done};
}

TarnStep state_read_oversize_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!read_check(env, job, c) || c->active == nullptr) {
        return {state_dispatch};
    }
    rearm_states(env, c);
    std::memset(c->receive_buffer, 0, c->active->receive_length);
    return state_read(env, job, c);
}

TarnStep read_complete(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    mailbox_take_packet(env, c);
    post(env, c, TARN_MBX_EV_POLL);
    return {state_dispatch};
}

// A failed read that covered the mailbox's last byte: when its frame was lost the slave may have
// let the packet go.
TarnStep handover_failed(TARN_SLAVE_MAILBOX* c)
{
    if (frame_lost(c->last_read_result)) {
        c->handover_lost = 1;
    }
    return {state_dispatch};
}

TarnStep state_read_packet_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!read_check(env, job, c) || c->active == nullptr) {
        return c->active != nullptr ? handover_failed(c) : TarnStep{state_dispatch};
    }
    return read_complete(env, c);
}

TarnStep state_read_whole_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    const bool read = read_check(env, job, c);
    c->pending &= ~TARN_MBX_EV_READ_EXPECTED;
    const TARN_MAILBOX_LAYOUT* layout = c->active;
    if (layout == nullptr) {
        return {state_dispatch};
    }
    if (!read) {
        // The mailbox was full: a lost frame may have taken the packet with it.
        return handover_failed(c);
    }
    switch (mailbox_judge_header(env, c)) {
    case TARN_MAILBOX_HEADER_OVERSIZE:
        // The packet is dropped; the read has handed the mailbox back already.
        rearm_states(env, c);
        std::memset(c->receive_buffer, 0, layout->receive_length);
        return state_read(env, job, c);
    case TARN_MAILBOX_HEADER_REPEAT:
        // Not after a read that got its answer; the packet has left the mailbox all the same.
    case TARN_MAILBOX_HEADER_TAKE:
        break;
    }
    return read_complete(env, c);
}

// ---- repeat ------------------------------------------------------------------------------------

// One command of the repeat sequence: every one uses the read command.
bool queue_repeat(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c, TARN_COMMAND_TYPE type,
                  std::uint32_t length, TarnStepFunction next)
{
    std::uint8_t* read_to = type == kFprd ? c->repeat_bytes : nullptr;
    const std::uint8_t* write_from = type == kFpwr ? &c->repeat_value : nullptr;
    return queue_command(env, job, c, true, type, kSm1Activate, length, read_to, write_from, next);
}

bool repeat_check(TARN_STEP_JOB* job, TARN_SLAVE_MAILBOX* c)
{
    const TARN_RESULT result = take_result(job);
    c->read_in_flight = nullptr;
    return TARN_SUCCEEDED(result) && c->read_wkc != 0;
}

TarnStep repeat_failed(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    post(env, c, TARN_MBX_EV_ABORT_ALL);
    return {state_dispatch};
}

TarnStep state_repeat(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    raise(env, kEventRepeatStarted, c->station_address);
    if (!queue_repeat(env, job, c, kFprd, 1, state_repeat_read_done)) {
        return repeat_failed(env, c);
    }
    return {state_repeat_read_done};
}

TarnStep state_repeat_read_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!repeat_check(job, c)) {
        if (c->handover_lost != 0) {
            // Asked for by an empty read that may as well have been one the slave never answered
            // (a broken link): the exchanges wait on, the next empty read asks again.
            return {state_dispatch};
        }
        return repeat_failed(env, c);
    }
    c->handover_lost = 0;
    c->repeat_value = static_cast<std::uint8_t>(c->repeat_bytes[0] ^ kRepeatBit);
    raise(env, kEventRepeatStarted, c->station_address);
    if (!queue_repeat(env, job, c, kFpwr, 1, state_repeat_write_done)) {
        return repeat_failed(env, c);
    }
    return {state_repeat_write_done};
}

TarnStep state_repeat_write_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!repeat_check(job, c)) {
        return repeat_failed(env, c);
    }
    return state_repeat_check(env, job, c);
}

TarnStep state_repeat_check(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!queue_repeat(env, job, c, kFprd, 2, state_repeat_check_done)) {
        return repeat_failed(env, c);
    }
    return {state_repeat_check_done};
}

bool exchanges_pending(const TARN_SLAVE_MAILBOX* c)
{
    if (c->port == nullptr) {
        return false;
    }
    for (const TARN_MAILBOX_EXCHANGE* exchange = c->port->head; exchange != nullptr;
         exchange = exchange->next) {
        if (exchange->done == 0) {
            return true;
        }
    }
    return false;
}

TarnStep state_repeat_check_done(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_MAILBOX* c = context_of(context);
    if (!repeat_check(job, c)) {
        return repeat_failed(env, c);
    }
    const std::uint8_t activate = c->repeat_bytes[0];
    const std::uint8_t acknowledge = c->repeat_bytes[1];
    const bool requested = ((activate ^ c->repeat_value) & kRepeatBit) == 0;
    if (requested && ((acknowledge ^ c->repeat_value) & kRepeatBit) == 0) {
        raise(env, kEventRepeatFinished, c->station_address);
        post(env, c, TARN_MBX_EV_READ);
    } else if (exchanges_pending(c)) {
        // The request has not reached the register yet, or the slave's application acknowledges
        // it in its own time (PDI control): the bits are read again while the exchanges wait,
        // each poll step ending those whose streams time out. Once none waits the repeat is
        // given up, so that a register that never shows the request holds the mailbox no longer.
        post(env, c, TARN_MBX_EV_REPEAT_CHECK | TARN_MBX_EV_POLL);
    } else {
        post(env, c, TARN_MBX_EV_ABORT_ALL);
    }
    return {state_dispatch};
}

// ---- delivery ----------------------------------------------------------------------------------

void refuse_incoming(TARN_ENV* env, const TARN_SLAVE_MAILBOX* c, std::uint32_t type,
                     TARN_RESULT code)
{
    raise_counted(env, kEventIncomingRefused, TARN_MAILBOX_FROM_SLAVE << 16 | c->station_address,
                  type, code);
}

// An error reply of the slave, for the exchange that waited on its channel (or none).
void handle_error_reply(TARN_ENV* env, TARN_SLAVE_MAILBOX* c, TARN_MAILBOX_EXCHANGE* exchange)
{
    const std::uint8_t* packet = c->receive_buffer;
    if (c->packet_size < static_cast<std::uint32_t>(tarn::base::MAILBOX_ERROR_REPLY_SIZE)) {
        refuse_incoming(env, c, tarn::base::MAILBOX_TYPE_ERROR, TARN_E_MBX_LENGTH_INCONSISTENT);
        return;
    }
    if (tarn::base::mailbox_error_type(packet) != tarn::base::MAILBOX_ERROR_SERVICE) {
        refuse_incoming(env, c, tarn::base::MAILBOX_TYPE_ERROR, TARN_E_MBX_PROTOCOL_HEADER);
        return;
    }
    const std::uint16_t detail = tarn::base::mailbox_error_detail(packet);
    const TARN_RESULT code = detail == tarn::base::MAILBOX_ERROR_UNSUPPORTED_PROTOCOL
                                 ? TARN_E_MAILBOX_NOT_SUPPORTED
                                 : static_cast<TARN_RESULT>(TARN_E_MBX_GENERAL + detail);
    raise(env, kEventErrorReply, c->station_address, detail, code);
    if (exchange != nullptr) {
        mailbox_exchange_finish(env, exchange, code);
    }
}

// A packet the slave sent on its own: a stream from the slave's endpoint to the Master endpoint,
// the header written (which hands it to the protocols there), an exchange for it and the packet.
void deliver_unsolicited(TARN_ENV* env, TARN_SLAVE_MAILBOX* c, std::uint8_t channel,
                         std::uint32_t type)
{
    static constexpr TARN_MAILBOX_NOTIFY_SET kPortActions = {nullptr, mailbox_port_reoffer,
                                                             mailbox_port_reoffer};
    TARN_MAILBOX_PORT* port = c->port;
    TARN_MAILBOX_STREAM_END* end = nullptr;
    TARN_RESULT result = mailbox_transfer_create(env, c->module->router, c->station_address,
                                                 channel, &kPortActions, port, &end);
    if (TARN_FAILED(result)) {
        refuse_incoming(env, c, type, result);
        return;
    }
    // The packet goes to the master. Slaves put the master's address (0) or their own, the
    // source's, into the header's Address: either way the stream ends at the Master endpoint.
    std::uint8_t header[MAILBOX_HEADER_SIZE];
    std::memcpy(header, c->receive_buffer, sizeof(header));
    if (tarn::base::mailbox_address(header) == c->station_address) {
        tarn::base::mailbox_set_address(header, TARN_MAILBOX_MASTER_ADDRESS);
    }
    std::uint32_t written = 0;
    result = mailbox_stream_write(env, end, header, sizeof(header), &written);
    if (TARN_SUCCEEDED(result) && TARN_FAILED(end->peer->result)) {
        result = end->peer->result; // the Master endpoint refused it
    }
    TARN_MAILBOX_EXCHANGE* exchange = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // The exchange refuses with its own event.
        const TARN_RESULT made =
            mailbox_exchange_create(env, port, end, TARN_MAILBOX_FROM_SLAVE, &exchange);
        if (TARN_FAILED(made)) {
            (void)mailbox_stream_fail(env, end, made);
            mailbox_stream_detach(env, end);
            return;
        }
    }
    if (TARN_FAILED(result)) {
        refuse_incoming(env, c, type, result);
        (void)mailbox_stream_fail(env, end, result);
        mailbox_stream_detach(env, end);
        return;
    }
    if (exchange->receive == nullptr) {
        // No protocol of the master takes a packet of this type (one no protocol has, say):
        // dropped, and said so.
        refuse_incoming(env, c, type, TARN_E_MBX_SERVICE_NOT_SUPPORTED);
        mailbox_exchange_finish(env, exchange, TARN_E_MBX_SERVICE_NOT_SUPPORTED);
        return;
    }
    const std::uint32_t capacity = c->active->receive_length - MAILBOX_HEADER_SIZE;
    const TARN_RESULT taken =
        mailbox_port_deliver(env, port, exchange, c->receive_buffer + MAILBOX_HEADER_SIZE, capacity,
                             c->packet_size - MAILBOX_HEADER_SIZE);
    if (TARN_FAILED(taken) && taken != TARN_E_MBX_ERROR_DATA) {
        refuse_incoming(env, c, type, taken);
    }
}

} // namespace

// ---- posting events ----------------------------------------------------------------------------

TARN_RESULT mailbox_post_event(TARN_ENV* env, TARN_SLAVE_MAILBOX* context, std::uint32_t bits)
{
    context->pending |= bits;
    (void)mailbox_schedule_state_machine(env, context);
    return TARN_S_OK;
}

TARN_RESULT mailbox_schedule_state_machine(TARN_ENV* env, TARN_SLAVE_MAILBOX* context)
{
    if (stepjob_running(&context->job)) {
        return TARN_S_OK; // the running machine takes the new bits up at its dispatcher
    }
    stepjob_bind(&context->job, state_dispatch, nullptr, nullptr, nullptr);
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kRunDesc, reinterpret_cast<std::uintptr_t>(context),
                     TARN_EXECUTOR_WORK);
    if (TARN_FAILED(posted)) {
        context->job.step = nullptr;
        return posted;
    }
    return TARN_S_PENDING;
}

TARN_RESULT mailbox_run_state_machine(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* context = reinterpret_cast<TARN_SLAVE_MAILBOX*>(argument);
    if (context == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The local time a paused poll step waited for has come.
    if (context->job.result == TARN_S_PENDING) {
        context->job.result = TARN_S_OK;
    }
    (void)stepjob_continue(env, &context->job, context, &kRunDesc, argument);
    if (!stepjob_running(&context->job)) {
        (void)mailbox_teardown_check(env, context->module);
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_poll_tick(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* context = reinterpret_cast<TARN_SLAVE_MAILBOX*>(argument);
    if (context != nullptr && context->active != nullptr) {
        // A poll time means the slave's send mailbox is read at that pace, also while nothing
        // waits for an answer: what the slave sends on its own is picked up there.
        post(env, context, TARN_MBX_EV_POLL | TARN_MBX_EV_READ);
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_request_state(TARN_ENV* env, TARN_SLAVE_MAILBOX* context, std::uint8_t state)
{
    context->requested_state = state;
    if (context->active != nullptr) {
        if (context->active->poll_time != 0) {
            if (context->poll_timer != nullptr) {
                const TARN_RESULT set =
                    service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, context->poll_timer,
                                 TARN_TIME_NEVER, std::uint64_t{0});
                if (TARN_FAILED(set)) {
                    return set;
                }
            }
        } else {
            (void)service_call(env, SVC_MAILBOX_STATES_SET_MASK, context->station_address,
                               std::uint8_t{0});
        }
    }
    bool in_flight = false;
    for (TARN_ASYNC_REQUEST* request : {context->read_in_flight, context->write_in_flight}) {
        if (request != nullptr) {
            in_flight = true;
            (void)service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, request, TARN_E_ABORTED);
        }
    }
    if (!in_flight) {
        post(env, context, TARN_MBX_EV_AL_STATE);
    }
    return TARN_S_OK;
}

TARN_RESULT mailbox_acknowledge_stop(TARN_ENV* env, TARN_SLAVE_MAILBOX* context)
{
    if (context->poll_timer != nullptr) {
        (void)service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE, context->poll_timer,
                           TARN_TIME_NEVER, std::uint64_t{0});
    }
    if (context->stop_request != nullptr) {
        return TARN_S_OK;
    }
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &context->stop_request);
    if (TARN_FAILED(result)) {
        context->stop_request = nullptr;
        return result;
    }
    (void)service_call(env, SVC_ASYNCREQ_POST_COMPLETION, context->stop_request);
    return mailbox_post_event(env, context, TARN_MBX_EV_STOP_ACK);
}

// ---- the header of a packet ---------------------------------------------------------------------

TARN_MAILBOX_HEADER_VERDICT mailbox_judge_header(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    const std::uint32_t length = c->active->receive_length;
    c->packet_size =
        std::uint32_t{tarn::base::mailbox_length(c->receive_buffer)} + MAILBOX_HEADER_SIZE;
    if (c->packet_size > length) {
        raise_counted(env, kEventReadFailed, c->station_address, 0, TARN_E_MBX_LENGTH_INCONSISTENT);
        return TARN_MAILBOX_HEADER_OVERSIZE;
    }
    const std::uint8_t counter = tarn::base::mailbox_counter(c->receive_buffer);
    const std::uint8_t expected = c->receive_counter;
    // A slave that keeps no counter sends 0: nothing to judge, nothing expected after it.
    if (counter != 0 && expected != 0 && counter != expected) {
        raise(env, kEventBadCounter, c->station_address, expected, counter);
        if (frame_lost(c->previous_read_result) &&
            counter == tarn::base::mailbox_next_counter(expected)) {
            // The packet before this one was read in a frame that was lost: the slave gives it
            // back, and this one stays in the mailbox.
            return TARN_MAILBOX_HEADER_REPEAT;
        }
    }
    c->receive_counter = counter;
    c->counter_taken = counter;
    return TARN_MAILBOX_HEADER_TAKE;
}

void mailbox_take_packet(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    c->receive_counter =
        c->counter_taken == 0 ? 0 : tarn::base::mailbox_next_counter(c->counter_taken);
    rearm_states(env, c);
    mailbox_deliver_packet(env, c);
}

// ---- delivery of a received packet -------------------------------------------------------------

void mailbox_deliver_packet(TARN_ENV* env, TARN_SLAVE_MAILBOX* c)
{
    TARN_MAILBOX_PORT* port = c->port;
    if (port == nullptr || c->active == nullptr || c->packet_size < MAILBOX_HEADER_SIZE) {
        return;
    }
    const std::uint8_t* packet = c->receive_buffer;
    const std::uint8_t channel = tarn::base::mailbox_channel(packet);
    const std::uint32_t type = tarn::base::mailbox_type(packet);
    mailbox_port_release_done(env, port);
    TARN_MAILBOX_EXCHANGE* found = nullptr;
    for (TARN_MAILBOX_EXCHANGE* exchange = port->head; exchange != nullptr;
         exchange = exchange->next) {
        if (exchange->receive != nullptr && exchange->channel == channel && exchange->done == 0) {
            found = exchange;
            break;
        }
    }
    TARN_RESULT delivered = TARN_S_OK;
    if (found != nullptr && found->type == type) {
        delivered = mailbox_port_deliver(env, port, found, packet + MAILBOX_HEADER_SIZE,
                                         c->active->receive_length - MAILBOX_HEADER_SIZE,
                                         c->packet_size - MAILBOX_HEADER_SIZE);
        if (delivered == TARN_S_NO_MORE_ITEMS) {
            // Not for the exchange that waits (a CoE emergency in the middle of an SDO
            // transfer): the slave sent it on its own, as if nothing waited.
            deliver_unsolicited(env, c, channel, type);
            delivered = port->held_exchange != nullptr ? TARN_S_TRY_AGAIN : TARN_S_OK;
        }
    } else if (type == tarn::base::MAILBOX_TYPE_ERROR) {
        handle_error_reply(env, c, found);
    } else if (found == nullptr) {
        deliver_unsolicited(env, c, channel, type);
        delivered = port->held_exchange != nullptr ? TARN_S_TRY_AGAIN : TARN_S_OK;
    } else {
        // A packet of another type on the channel of a waiting exchange (a type no protocol
        // has, say) is dropped, and said so.
        refuse_incoming(env, c, type, TARN_E_MBX_HEADER_SYNTAX);
    }
    if (delivered != TARN_S_TRY_AGAIN && port->held_exchange == nullptr &&
        port->after_delivery != nullptr) {
        port->after_delivery(env, port->after_delivery_context);
    }
}
