// The cyclic update: the scheduling steps that decide which cyclic tasks are due, the pacing
// entries the master's cycle calls, the update of one task (its frames filled from the outputs
// area, queued with the frame scheduler, their answers distributed into the inputs area), the
// working-counter rule with the error state of a command and the events of a cycle.
//
// Threads. Everything here runs on the RT executor, one task at a time, except the start and stop
// hooks (the master environment, while no cycle runs: the cycle's first tick is posted after the
// start chain, the last one ran before the stop chain), the idle query (master) and the job that
// reports the defaults' status (WORK). The records of a cycle come from the two pools the load
// makes, so a cycle allocates nothing.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "master/ready/master_step.h"
#include "master/status/masterstatus_services.h"
#include "pktdrv/pktdrv.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate.h"
#include "process/watchdog/watchdog_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands_services.h"

#include <atomic>
#include <cstring>

namespace {

const TARN_TASK_DESC kUpdateDesc = {TARN_EXECUTOR_RT, 0x4000, 0, SVC_PIUPDATE_JOB_UPDATE.id};
const TARN_TASK_DESC kInputsDesc = {TARN_EXECUTOR_RT, 0x4000, 0, SVC_PIUPDATE_JOB_INPUTS.id};
const TARN_TASK_DESC kOutputsDesc = {TARN_EXECUTOR_RT, 0x4000, 0, SVC_PIUPDATE_JOB_OUTPUTS.id};
const TARN_TASK_DESC kFrameDoneDesc = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_PIUPDATE_JOB_FRAME_DONE.id};
const TARN_TASK_DESC kCycleDueDesc = {TARN_EXECUTOR_RT, 0x1000, 0, SVC_PIUPDATE_JOB_CYCLE_DUE.id};
const TARN_TASK_DESC kDefaultsStatusDesc = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                            SVC_PIUPDATE_JOB_DEFAULTS_STATUS.id};
const TARN_TASK_DESC kIdleCheckDesc = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_PIUPDATE_JOB_IDLE_CHECK.id};
// The cyclic stop's part runs where the stop runs its queue (the master's class) and hands the
// end of the counting on to RT.
constexpr TARN_EXECUTOR_MASK kMasterClass = 0x20000000u;
const TARN_TASK_DESC kStopDesc = {kMasterClass, 0x2000, 0, SVC_PIUPDATE_JOB_STOP.id};
const TARN_TASK_DESC kStopOnRtDesc = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_PIUPDATE_JOB_STOP_ON_RT.id};

// The master status bit of a secondary master, whose lost frames count for nothing.
constexpr std::uint32_t kSecondaryMaster = 0x80000000u;
// Transmit buffers of a prepared frame that waits for its own send.
constexpr std::uint32_t kPreparedBuffer = 0x100;
constexpr std::uint32_t kFramePriority = 12;
constexpr std::uint32_t kFrameHeader = tarn::base::FRAME_HEADER_SIZE;
constexpr std::uint32_t kDatagramHeader = tarn::base::DATAGRAM_HEADER_SIZE;
constexpr std::uint32_t kWorkingCounter = tarn::base::WORKING_COUNTER_SIZE;
// IDLE_CHECK's answer while a step is not done; CYCLIC_READY's while the step it would start
// runs free.
constexpr TARN_RESULT kNotYet = 9;

PiupdateState* state_of(void* context)
{
    return static_cast<PiupdateState*>(context);
}

std::uint32_t with_cyclic(std::uint32_t code, const TARN_CYCLIC* c)
{
    return code | (c->number & 0xFFu) << 8;
}

TARN_RESULT raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
                  std::uint32_t p3 = 0)
{
    return service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The errors of a cycle's frames, which a broken segment brings about every cycle: counted.
void raise_counted(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
                   std::uint32_t p3 = 0)
{
    tarn_event_raise_counted(env, code, p1, p2, p3);
}

bool running(const TARN_CYCLIC* c)
{
    return c->factor != 0;
}

// ---------------------------------------------------------------------------------------------
// The records of a cycle

TARN_CYCLIC_UPDATE* take_update(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC* c,
                                std::uint32_t number, std::uint32_t kind, bool inputs_only)
{
    void* payload = nullptr;
    if (s->cycle.updates == nullptr ||
        TARN_FAILED(elempool_get(env, s->cycle.updates, &payload, nullptr))) {
        raise(env, TARN_EVT_PIUPDATE_UPDATE_ALLOCATION, c->number);
        return nullptr;
    }
    auto* u = static_cast<TARN_CYCLIC_UPDATE*>(payload);
    u->cyclic = c;
    u->outstanding = 0;
    u->number = number;
    u->outputs_wanted = 0;
    u->result = TARN_S_OK;
    u->kind = kind;
    u->inputs_only = inputs_only ? 1 : 0;
    c->running = u;
    ++s->cycle.updates_in_use;
    return u;
}

void put_update(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_UPDATE* u)
{
    if (u->cyclic->running == u) {
        u->cyclic->running = nullptr;
    }
    --s->cycle.updates_in_use;
    elempool_put(env, s->cycle.updates, u);
}

bool step_in_use(const PiupdateState* s, const TARN_CYCLIC* c)
{
    return c->running != nullptr && c->running->number == s->cycle.step_number;
}

void post_update(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC* c, std::uint32_t number,
                 const TARN_TASK_DESC& desc, std::uint32_t kind, bool inputs_only)
{
    TARN_CYCLIC_UPDATE* u = take_update(env, s, c, number, kind, inputs_only);
    if (u != nullptr &&
        TARN_FAILED(service_call(env, SVC_TASK_POST, &desc, reinterpret_cast<std::uintptr_t>(u),
                                 TARN_EXECUTOR_RT))) {
        put_update(env, s, u);
    }
}

// ---------------------------------------------------------------------------------------------
// Scheduling steps

// The update of a due task starts in the current step.
void start_update(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC* c, bool inputs_half)
{
    c->update_number = s->cycle.step_number;
    c->due = 0;
    raise(env, with_cyclic(TARN_EVT_PIUPDATE_START_UPDATE, c), c->update_number);
    if (inputs_half) {
        post_update(env, s, c, c->update_number, kInputsDesc, TARN_CYCLIC_FRAME_INPUTS, true);
    } else {
        post_update(env, s, c, c->update_number, kUpdateDesc,
                    s->separate_io != 0 ? TARN_CYCLIC_FRAME_INPUTS : TARN_CYCLIC_FRAME_BOTH, false);
    }
}

// Advances by n steps: the due tasks whose counters have come round start. The first step after
// the cyclic start lets the commands that no range covers travel first.
void advance(TARN_ENV* env, PiupdateState* s, std::uint32_t n)
{
    if (std::atomic_ref<std::uint8_t>(s->cycle.configuration_pending)
            .exchange(0, std::memory_order_acq_rel) != 0) {
        piupdate_enable_configuration_commands(env, s);
    }
    s->cycle.step_number += n;
    bool pending = false;
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (!running(c)) {
            continue;
        }
        c->counter += n;
        if (c->counter >= c->factor && c->update_number != s->cycle.step_number) {
            if (c->due != 0) {
                start_update(env, s, c, false);
                c->counter = 0;
            } else {
                pending = true;
            }
        }
    }
    if (!pending && s->cycle.free_running == 0) {
        s->cycle.finished_step = s->cycle.step_number;
    }
}

// The longest look-ahead that brings every running task round.
std::uint32_t horizon(const PiupdateState* s)
{
    std::uint32_t most = 1;
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (running(c) && c->factor > most) {
            most = c->factor;
        }
    }
    return most;
}

bool any_running(const PiupdateState* s)
{
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (running(c)) {
            return true;
        }
    }
    return false;
}

// Looks ahead n = 1, 2, ...: every task whose counter has come round by n gets its due flag
// (only_new: those that had none); stops at the first n at which one got it, or with stop_at_one
// after the first n. Returns n.
std::uint32_t flag_due(PiupdateState* s, bool only_new, bool stop_at_one)
{
    const std::uint32_t limit = horizon(s);
    for (std::uint32_t n = 1;; ++n) {
        bool flagged = false;
        for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
            if (running(c) && c->counter + n >= c->factor && (!only_new || c->due == 0)) {
                c->due = 1;
                flagged = true;
            }
        }
        if (flagged || stop_at_one || n >= limit) {
            return n;
        }
    }
}

void raise_start_send(TARN_ENV* env, const PiupdateState* s)
{
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (running(c) && c->update_number == s->cycle.step_number) {
            raise(env, with_cyclic(TARN_EVT_PIUPDATE_START_SEND, c), c->update_number);
        }
    }
}

// Whether a task's update starts in the current step.
bool update_in_step(const PiupdateState* s)
{
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (running(c) && c->update_number == s->cycle.step_number) {
            return true;
        }
    }
    return false;
}

// A configuration without running tasks: every pacing call is a cycle of the master's cycle time.
TARN_RESULT plain_cycle(TARN_ENV* env, PiupdateState* s, std::uint64_t* time)
{
    *time = s->master_cycle_time;
    service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, s->master_cycle_time);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The step time

TARN_RESULT compute_step_time(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC* c)
{
    PiupdateCycle& cycle = s->cycle;
    if (cycle.step_timed != 0 && cycle.timed_step == cycle.step_number) {
        return TARN_S_OK;
    }
    cycle.step_timed = 1;
    cycle.timed_step = cycle.step_number;
    if (c->remaining_time == ~std::uint64_t{0}) {
        for (TARN_CYCLIC* x = s->cyclics; x != nullptr; x = x->next) {
            x->remaining_time = x->effective_cycle_time - c->effective_cycle_time;
        }
    }
    std::uint64_t smallest = ~std::uint64_t{0};
    for (TARN_CYCLIC* x = s->cyclics; x != nullptr; x = x->next) {
        x->remaining_time -= cycle.step_time;
        if (x->remaining_time == 0) {
            x->remaining_time = x->effective_cycle_time;
        }
        if (x->remaining_time != 0 && x->remaining_time < smallest) {
            smallest = x->remaining_time;
        }
    }
    cycle.step_time = smallest;
    const TARN_RESULT result = service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, smallest);
    // Without a frame scheduler there is no budget to give.
    return result == TARN_E_NOT_IMPLEMENTED ? TARN_S_OK : result;
}

// ---------------------------------------------------------------------------------------------
// Working counters and the error state

} // namespace

void piupdate_command_enter_error(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_COMMAND* k)
{
    if (k->watchdog == nullptr || k->error != 0) {
        return;
    }
    k->error = 1;
    k->error_floor = k->wkc_min;
    // The input data's writer is made active, so that the defaults it writes keep their place
    // against the answers that go on coming in; it is passive again when the command recovers.
    if (k->input_data != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_SET_PASSIVE, k->input_data, 0u);
    }
    service_call(env, SVC_WATCHDOG_EXPIRE, k->watchdog, std::uint8_t{0});
    const TARN_CYCLIC_FRAME* f = k->frame;
    raise(env, TARN_EVT_PIUPDATE_COMMAND_IN_ERROR, f->cyclic->number, f->number, k->number);
    if (s->cycle.commands_in_error++ == 0) {
        raise(env, TARN_EVT_PIUPDATE_DEFAULTS_STATUS, 1);
    }
}

namespace {

void leave_error(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_COMMAND* k)
{
    if (k->watchdog == nullptr || k->error == 0) {
        return;
    }
    k->error = 0;
    if (k->input_data != nullptr && k->enabled != 0) {
        service_call(env, SVC_PI_AREA_CLIENT_SET_PASSIVE, k->input_data, 1u);
    }
    const TARN_CYCLIC_FRAME* f = k->frame;
    raise(env, TARN_EVT_PIUPDATE_COMMAND_RECOVERED, f->cyclic->number, f->number, k->number);
    if (--s->cycle.commands_in_error == 0) {
        raise(env, TARN_EVT_PIUPDATE_DEFAULTS_STATUS, 0);
    }
}

void count_error(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_COMMAND* k)
{
    if (k->error_count < k->max_errors) {
        ++k->error_count;
    }
    if (k->error_count >= k->max_errors) {
        piupdate_command_enter_error(env, s, k);
    }
}

void judge(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_FRAME* f, const std::uint8_t* frame)
{
    for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
        if (k->enabled == 0 || k->cnt == 0) {
            continue;
        }
        const std::uint16_t counter = tarn::base::load_u16(frame + k->wkc_position);
        if (k->error != 0 && counter < k->error_floor && counter >= k->wkc_min &&
            counter <= k->wkc_max) {
            // Not all the slaves it failed with are back: the defaults stay, though the claims
            // of the slaves that went accept the counter.
            continue;
        }
        if (counter >= k->wkc_min && counter <= k->wkc_max) {
            if (k->watchdog != nullptr) {
                service_call(env, SVC_WATCHDOG_REFRESH, k->watchdog);
                leave_error(env, s, k);
            }
            k->error_count = 0;
        } else {
            // Short only by slaves that are still on their way to or from the command's states:
            // their data are not whole yet, so the count goes on, but nothing is wrong with the
            // bus.
            const bool settling = counter < k->wkc_min && counter >= k->settling_min;
            if (!settling) {
                raise_counted(env, with_cyclic(TARN_EVT_PIUPDATE_WRONG_WKC, f->cyclic),
                              f->number, k->number);
            }
            count_error(env, s, k);
        }
    }
}

// A copy of the frame that came back before the frame has passed its whole route: a ring brings
// the frame back on both adapters, and with the ring broken the first copy holds only what the
// slaves on the near side of the break gave, the next one what the far side added. Each datagram
// is taken from the copy whose working counter shows the most slaves passed (a later copy at an
// equal count), so that the inputs come from the copy that carries them; the frame header from
// the latest copy.
void merge_copy(TARN_CYCLIC_FRAME* f, const std::uint8_t* bytes)
{
    if (f->arrivals++ == 0) {
        std::memcpy(f->merged, bytes, f->size);
        return;
    }
    std::memcpy(f->merged, bytes, kFrameHeader < f->size ? kFrameHeader : f->size);
    for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
        const std::uint32_t begin = k->wkc_position - k->data_length - kDatagramHeader;
        const std::uint32_t end = k->wkc_position + kWorkingCounter;
        if (k->wkc_position < k->data_length + kDatagramHeader || end > f->size) {
            continue;
        }
        if (tarn::base::load_u16(bytes + k->wkc_position) >=
            tarn::base::load_u16(f->merged + k->wkc_position)) {
            std::memcpy(f->merged + begin, bytes + begin, end - begin);
        }
    }
}

// The answer of a frame, each time it comes back on a channel of its route.
void on_frame_answer(TARN_ENV* env, void* context, TARN_FRAME_BUFFER* chain, std::uint32_t,
                     std::uint32_t complete)
{
    auto* f = static_cast<TARN_CYCLIC_FRAME*>(context);
    if (chain == nullptr) {
        return;
    }
    // The scheduler checked that the chain holds the whole frame; a frame that came in several
    // buffers is put together first.
    std::uint8_t joined[TARN_PKTDRV_BUFFER_CAPACITY];
    std::uint8_t* bytes = chain->data;
    if (chain->length < f->size) {
        if (f->size > sizeof(joined)) {
            return;
        }
        std::uint32_t have = 0;
        for (const TARN_FRAME_BUFFER* b = chain; b != nullptr && have < f->size; b = b->next) {
            for (const TARN_FRAME_BUFFER* part :
                 {b, static_cast<const TARN_FRAME_BUFFER*>(b->attached)}) {
                if (part == nullptr) {
                    continue;
                }
                const std::uint32_t step =
                    part->length < f->size - have ? part->length : f->size - have;
                std::memcpy(joined + have, part->data, step);
                have += step;
            }
        }
        if (have < f->size) {
            return;
        }
        bytes = joined;
    }
    if (complete == 0 || f->arrivals != 0) {
        // Not the only copy: the inputs wait for the frame to have passed its whole route.
        if (f->merged == nullptr) {
            return;
        }
        merge_copy(f, bytes);
        if (complete == 0) {
            return;
        }
        bytes = f->merged;
        f->arrivals = 0;
    }
    // The inputs are published once per sending, whole.
    if (TARN_FAILED(
            service_call(env, SVC_PI_READ_ATTACHED, f->frame_input, static_cast<void*>(bytes)))) {
        return;
    }
    judge(env, f->cyclic->owner, f, bytes);
}

// ---------------------------------------------------------------------------------------------
// The update of one task

void mark_done(PiupdateState* s, TARN_CYCLIC* c, std::uint32_t number)
{
    c->done_number = number;
    if (s->separate_io == 0 || s->cycle.free_running != 0 || number != s->cycle.step_number) {
        return;
    }
    // The step is finished once the output halves of every task due in it are done.
    for (const TARN_CYCLIC* x = s->cyclics; x != nullptr; x = x->next) {
        if (x->update_number == number && x->done_number != number) {
            return;
        }
    }
    s->cycle.finished_step = number;
}

void finish_update(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_UPDATE* u, bool sent)
{
    TARN_CYCLIC* c = u->cyclic;
    if (sent && s->cycle.eni_cycle == 0 && s->cycle.free_running != 0) {
        service_call(env, SVC_TASK_POST_LOCAL, &kCycleDueDesc, std::uintptr_t{u->number});
    }
    if (TARN_SUCCEEDED(u->result)) {
        if (sent) {
            service_broadcast(env, SVC_PIUPDATE_EVT_CYCLIC_DONE, c->number);
        }
        if (u->kind != TARN_CYCLIC_FRAME_OUTPUTS) {
            raise(env, with_cyclic(TARN_EVT_PIUPDATE_INPUTS_DONE, c), u->number);
        }
        if (u->kind != TARN_CYCLIC_FRAME_INPUTS) {
            mark_done(s, c, u->number);
            raise(env, with_cyclic(TARN_EVT_PIUPDATE_DONE, c), u->number);
        }
        const bool outputs =
            u->kind == TARN_CYCLIC_FRAME_INPUTS && (u->inputs_only == 0 || u->outputs_wanted != 0);
        const std::uint32_t number = u->number;
        put_update(env, s, u);
        if (outputs) {
            post_update(env, s, c, number, kOutputsDesc, TARN_CYCLIC_FRAME_OUTPUTS, false);
        }
        return;
    }
    mark_done(s, c, u->number);
    raise_counted(env, with_cyclic(TARN_EVT_PIUPDATE_DONE_ERROR, c), u->number, 0, u->result);
    put_update(env, s, u);
}

void frame_failed(TARN_ENV* env, TARN_CYCLIC_UPDATE* u, const TARN_CYCLIC_FRAME* f,
                  TARN_RESULT result)
{
    const std::uint32_t frame = f != nullptr ? f->number : 0;
    raise(env, with_cyclic(TARN_EVT_PIUPDATE_SEND_FAILED, u->cyclic), frame, result);
    raise_counted(env, TARN_EVT_PIUPDATE_MASTER_FRAME_ERROR, u->cyclic->number, frame, result);
    if (TARN_SUCCEEDED(u->result)) {
        u->result = result;
    }
}

void send_frame(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_UPDATE* u, TARN_CYCLIC_FRAME* f)
{
    void* payload = nullptr;
    if (TARN_FAILED(elempool_get(env, s->cycle.frames, &payload, nullptr))) {
        frame_failed(env, u, f, TARN_E_NO_MEMORY);
        return;
    }
    auto* t = static_cast<TARN_CYCLIC_FRAME_TRANSFER*>(payload);
    t->state = s;
    t->frame = f;
    t->transfer = nullptr;
    t->update = u;
    const TARN_CYCLIC* c = u->cyclic;
    const std::uint64_t cycle = c->effective_cycle_time;
    const std::uint64_t timeout = cycle > ~std::uint64_t{0} / 2 ? ~std::uint64_t{0} : 2 * cycle;
    const std::uint32_t flags =
        u->kind == TARN_CYCLIC_FRAME_OUTPUTS ||
                (u->kind == TARN_CYCLIC_FRAME_INPUTS && s->cycle.free_running == 0)
            ? kPreparedBuffer
            : 0;
    TARN_FRAME_BUFFER* buffer = nullptr;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, timeout,
                                      kFramePriority, flags, &t->transfer, &buffer);
    bool queued = false;
    if (TARN_SUCCEEDED(result)) {
        // The buffer must hold the whole frame before anything is copied into it.
        if (buffer == nullptr || buffer->capacity < f->size) {
            result = TARN_E_FRAME_SIZE;
        } else {
            result = service_call(env, SVC_PI_WRITE_ATTACHED, f->frame_output,
                                  static_cast<void*>(buffer->data));
            buffer->length = f->size;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, t->transfer, &kFrameDoneDesc,
                              reinterpret_cast<std::uintptr_t>(t));
    }
    if (TARN_SUCCEEDED(result)) {
        // Copies of an earlier sending that never passed the whole route are not this one's.
        f->arrivals = 0;
        result = service_call(env, SVC_SCHEDULER_QUEUE_CHECKED, static_cast<void*>(f->list),
                              &t->transfer);
        queued = TARN_SUCCEEDED(result);
    }
    if (!queued) {
        frame_failed(env, u, f, result);
        if (t->transfer != nullptr) {
            if (buffer != nullptr) {
                service_call(env, SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER, t->transfer, buffer);
            }
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, t->transfer);
        }
        elempool_put(env, s->cycle.frames, t);
        return;
    }
    ++u->outstanding;
}

TARN_RESULT run_update(TARN_ENV* env, void* context, std::uintptr_t argument)
{
    PiupdateState* s = state_of(context);
    auto* u = reinterpret_cast<TARN_CYCLIC_UPDATE*>(argument);
    TARN_CYCLIC* c = u->cyclic;
    if (u->kind != TARN_CYCLIC_FRAME_OUTPUTS) {
        const TARN_RESULT timed = compute_step_time(env, s, c);
        if (TARN_FAILED(timed)) {
            frame_failed(env, u, nullptr, timed);
            mark_done(s, c, u->number);
            raise_counted(env, with_cyclic(TARN_EVT_PIUPDATE_DONE_ERROR, c), u->number, 0,
                          u->result);
            put_update(env, s, u);
            return TARN_S_OK;
        }
    }
    if (s->cycle.free_running == 0) {
        raise(env, with_cyclic(TARN_EVT_PIUPDATE_START_SEND, c), u->number);
    }
    // The record is counted as sending while its frames go out, so that an answer that comes
    // back at once does not finish it before the last frame has left.
    ++u->outstanding;
    for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
        if (f->kind == u->kind && f->enabled_count != 0 && f->list != nullptr) {
            send_frame(env, s, u, f);
        }
    }
    --u->outstanding;
    if (u->outstanding == 0) {
        finish_update(env, s, u, false);
    }
    return TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Pacing entries

TARN_RESULT piupdate_force_due_cyclics(TARN_ENV* env, void* context, std::uint64_t* time)
{
    PiupdateState* s = state_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = 0;
    if (!any_running(s)) {
        return plain_cycle(env, s, time);
    }
    PiupdateCycle& cycle = s->cycle;
    if (cycle.step_number == cycle.finished_step) {
        advance(env, s, flag_due(s, true, false));
        raise_start_send(env, s);
        cycle.finished_step = cycle.step_number;
        *time = cycle.step_time;
        return TARN_S_OK;
    }
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (running(c) && c->update_number != cycle.step_number && c->counter >= c->factor &&
            c->due == 0) {
            c->due = 1;
        }
    }
    advance(env, s, 0);
    raise_start_send(env, s);
    cycle.finished_step = cycle.step_number;
    return TARN_S_NO_MORE_ITEMS;
}

TARN_RESULT piupdate_run_due_cyclics(TARN_ENV* env, void* context, std::uint8_t force,
                                     std::uint64_t* time)
{
    PiupdateState* s = state_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = 0;
    if (!any_running(s)) {
        return plain_cycle(env, s, time);
    }
    PiupdateCycle& cycle = s->cycle;
    if (cycle.step_number == cycle.finished_step) {
        advance(env, s, flag_due(s, false, cycle.free_running == 0));
        *time = cycle.free_running != 0 ? cycle.step_time : s->master_cycle_time;
        if (cycle.free_running == 0 && !update_in_step(s)) {
            // A step of the master's cycle between the updates of slower tasks: the frame
            // scheduler still runs once a cycle, with a cycle's budget, or the acyclic transfers
            // would wait for the next update and outlast their queueing time-out.
            service_broadcast(env, SVC_SCHEDULER_SET_CYCLE_TIME, s->master_cycle_time);
        }
        return TARN_S_OK;
    }
    if (force != 0) {
        for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
            if (running(c) && c->update_number != cycle.step_number && c->counter >= c->factor &&
                c->due == 0) {
                c->due = 1;
            }
        }
    }
    advance(env, s, 0);
    return TARN_S_NO_MORE_ITEMS;
}

TARN_RESULT piupdate_cyclic_ready(TARN_ENV* env, void* context, std::uint32_t number,
                                  std::uint64_t* time)
{
    PiupdateState* s = state_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = 0;
    TARN_CYCLIC* c = piupdate_find_cyclic(s, number);
    if (c == nullptr || !running(c)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (c->due != 0) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    PiupdateCycle& cycle = s->cycle;
    if (cycle.eni_cycle != 0 && cycle.free_running != 0 &&
        cycle.step_number != cycle.finished_step) {
        return kNotYet;
    }
    c->due = 1;
    const std::uint32_t limit = horizon(s);
    for (std::uint32_t n = 1; n <= limit; ++n) {
        bool any = false;
        bool all_ready = true;
        bool mine = false;
        for (const TARN_CYCLIC* x = s->cyclics; x != nullptr; x = x->next) {
            if (running(x) && x->counter + n >= x->factor) {
                any = true;
                mine = mine || x == c;
                all_ready = all_ready && x->due != 0;
            }
        }
        if (!any) {
            continue;
        }
        if (mine && all_ready) {
            advance(env, s, n);
            *time = cycle.step_time;
            return TARN_S_OK;
        }
        break;
    }
    return TARN_S_NO_MORE_ITEMS;
}

TARN_RESULT piupdate_start_inputs_update(TARN_ENV* env, void* context, std::uint64_t* time)
{
    PiupdateState* s = state_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = 0;
    PiupdateCycle& cycle = s->cycle;
    if (s->separate_io == 0 || cycle.free_running != 0) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    if (!any_running(s)) {
        return plain_cycle(env, s, time);
    }
    bool busy = cycle.step_number != cycle.finished_step;
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr && !busy; c = c->next) {
        busy = step_in_use(s, c);
    }
    if (busy) {
        const TARN_RESULT raised = raise(env, TARN_EVT_PIUPDATE_OUTPUTS_MISSED, cycle.step_number);
        if (TARN_FAILED(raised)) {
            return raised;
        }
        // Every tenth miss starts the next step anyway; the count runs on across good steps.
        if (cycle.missed == 0) {
            cycle.missed = 10;
        }
        if (--cycle.missed != 0) {
            return TARN_E_CALL_TIMEOUT;
        }
        cycle.finished_step = cycle.step_number;
        for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
            c->done_number = cycle.step_number;
        }
    }
    const std::uint32_t n = flag_due(s, false, false);
    cycle.step_number += n;
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (!running(c)) {
            continue;
        }
        c->counter += n;
        if (c->counter >= c->factor && c->update_number != cycle.step_number && c->due != 0) {
            start_update(env, s, c, true);
            c->counter = 0;
        }
    }
    *time = cycle.step_time;
    return TARN_S_OK;
}

TARN_RESULT piupdate_start_outputs_update(TARN_ENV* env, void* context, std::uint64_t* time)
{
    PiupdateState* s = state_of(context);
    if (time == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *time = 0;
    if (s->separate_io == 0 || s->cycle.free_running != 0) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        if (!running(c)) {
            continue;
        }
        if (step_in_use(s, c)) {
            c->running->outputs_wanted = 1;
        } else {
            post_update(env, s, c, s->cycle.step_number, kOutputsDesc, TARN_CYCLIC_FRAME_OUTPUTS,
                        false);
        }
    }
    *time = s->cycle.step_time;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Jobs

TARN_RESULT piupdate_update_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return run_update(env, context, argument);
}

TARN_RESULT piupdate_frame_done_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* t = reinterpret_cast<TARN_CYCLIC_FRAME_TRANSFER*>(argument);
    PiupdateState* s = t->state;
    TARN_CYCLIC_UPDATE* u = t->update;
    TARN_CYCLIC_FRAME* f = t->frame;
    --u->outstanding;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(t->transfer, &result);
    asyncreq_fire_completion(env, t->transfer);
    elempool_put(env, s->cycle.frames, t);
    if (TARN_FAILED(result)) {
        std::uint32_t status = 0;
        const bool secondary = TARN_SUCCEEDED(service_call(env, SVC_MASTERSTATUS_PEEK, &status,
                                                           static_cast<TARN_RESULT*>(nullptr))) &&
                               (status & kSecondaryMaster) != 0;
        if (!secondary) {
            if (TARN_SUCCEEDED(u->result)) {
                u->result = result;
            }
            raise_counted(env, with_cyclic(TARN_EVT_PIUPDATE_RECEIVE_FAILED, u->cyclic), f->number,
                          result);
            raise_counted(env, TARN_EVT_PIUPDATE_MASTER_FRAME_ERROR, u->cyclic->number, f->number,
                          result);
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                if (k->enabled != 0 && k->cnt != 0) {
                    count_error(env, s, k);
                }
            }
        }
    }
    if (u->outstanding == 0) {
        finish_update(env, s, u, true);
    }
    return TARN_S_OK;
}

TARN_RESULT piupdate_cycle_due_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    return service_call(env, SVC_MASTER_CYCLE_DUE_TASKS);
}

TARN_RESULT piupdate_cycle_task_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    const auto* c = reinterpret_cast<const TARN_CYCLIC*>(argument);
    return service_call(env, SVC_MASTER_CYCLE_TASK, c->number);
}

TARN_RESULT piupdate_defaults_status_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    raise(env, TARN_EVT_PIUPDATE_DEFAULTS_STATUS, static_cast<std::uint32_t>(argument));
    return TARN_S_OK;
}

TARN_RESULT piupdate_apply_defaults_job(TARN_RESULT, TARN_ENV* env, void* context,
                                        std::uintptr_t argument)
{
    PiupdateState* s = state_of(context);
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                piupdate_command_enter_error(env, s, k);
            }
            if (f->watchdog != nullptr) {
                service_call(env, SVC_WATCHDOG_EXPIRE, f->watchdog, std::uint8_t{1});
            }
        }
    }
    if (argument != 0) {
        asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), TARN_S_OK);
    }
    return TARN_S_OK;
}

TARN_RESULT piupdate_idle_check_job(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    PiupdateState* s = state_of(context);
    bool idle = s->cycle.step_number == s->cycle.finished_step;
    for (const TARN_CYCLIC* c = s->cyclics; c != nullptr && idle; c = c->next) {
        idle = !step_in_use(s, c);
    }
    asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument),
                      idle ? TARN_S_OK : kNotYet);
    return TARN_S_OK;
}

TARN_RESULT piupdate_is_idle(TARN_ENV* env, void*, std::uint8_t* idle)
{
    if (idle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *idle = 0;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_TASK_POST, &kIdleCheckDesc,
                          reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_WAIT, request, ~std::uint32_t{0});
        *idle = result == TARN_S_OK ? 1 : 0;
        result = result == kNotYet ? TARN_S_OK : result;
    }
    service_call(env, SVC_ASYNCREQ_RELEASE, request);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cyclic operation starts and stops

TARN_RESULT piupdate_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                     TARN_ASYNC_REQUEST**)
{
    PiupdateState* s = state_of(context);
    std::uint64_t master_cycle = 0;
    TARN_RESULT result = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &master_cycle);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t eni = 0;
    result = service_call(env, SVC_MASTER_IS_EXTERNAL_CYCLE_TIME, &eni);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (master_cycle == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    s->master_cycle_time = master_cycle;
    PiupdateCycle& cycle = s->cycle;
    cycle.eni_cycle = eni;
    cycle.step_time = 0;
    cycle.step_timed = 0;
    cycle.finished_step = cycle.step_number;
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        c->remaining_time = ~std::uint64_t{0};
        c->effective_cycle_time = c->cycle_time != 0 ? c->cycle_time : master_cycle;
        const auto factor = static_cast<std::uint32_t>(c->effective_cycle_time / master_cycle);
        // A task faster than the master's cycle runs at the master's cycle.
        c->factor = factor != 0 ? factor : 1;
        const auto shift = static_cast<std::uint32_t>((c->shift_time / master_cycle) % c->factor);
        c->counter = shift != 0 ? c->factor - shift : 0;
        c->due = 0;
        c->update_number = cycle.step_number;
        c->done_number = cycle.step_number;
    }
    if (eni != 0) {
        for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
            result =
                service_call(env, SVC_PI_TRIGGER_CREATE_EX, reinterpret_cast<std::uintptr_t>(s),
                             TARN_PI_AREA_OUTPUTS, c->control_bit_offset, c->task,
                             static_cast<std::uint32_t*>(nullptr), &c->trigger);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
    }
    piupdate_mark_configuration_commands(s);
    std::atomic_ref<std::uint8_t>(cycle.configuration_pending).store(1, std::memory_order_release);
    service_call(env, SVC_TASK_POST, &kDefaultsStatusDesc,
                 std::uintptr_t{cycle.commands_in_error != 0 ? 1u : 0u}, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// The counters belong to the cycle, and ticks already on RT's queue still run while the stop
// handlers do: RT itself ends the counting, and the stop waits for that. The triggers are the
// image's, which removes them at once.
TARN_RESULT piupdate_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request)
{
    PiupdateState* s = state_of(context);
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        c->trigger = nullptr;
    }
    if (s->cycle.eni_cycle != 0) {
        // The image removes the triggers before it returns.
        service_call(env, SVC_PI_TRIGGER_DESTROY_EX, reinterpret_cast<std::uintptr_t>(s),
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    return master_step_hand_over(env, s, queue, request, kStopDesc);
}

TARN_RESULT piupdate_stop_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    master_step_post<PiupdateState>(env, argument, kStopOnRtDesc, TARN_EXECUTOR_RT);
    return TARN_S_OK;
}

TARN_RESULT piupdate_stop_on_rt_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    PiupdateState* s = master_step_record<PiupdateState>(argument);
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        c->factor = 0;
        c->counter = 0;
    }
    s->cycle.eni_cycle = 0;
    master_step_finish<PiupdateState>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// The pools of a loaded configuration's cycle.
TARN_RESULT piupdate_cycle_pools(TARN_ENV* env, PiupdateState* s)
{
    TARN_RESULT result = TARN_S_OK;
    if (s->cycle.updates == nullptr) {
        result = elempool_create(env, &s->cycle.updates, TARN_PIUPDATE_UPDATES,
                                 sizeof(TARN_CYCLIC_UPDATE), TARN_ELEMENT_POOL_PREALLOCATE);
    }
    if (TARN_SUCCEEDED(result) && s->cycle.frames == nullptr) {
        result = elempool_create(env, &s->cycle.frames, TARN_PIUPDATE_FRAMES_IN_FLIGHT,
                                 sizeof(TARN_CYCLIC_FRAME_TRANSFER), TARN_ELEMENT_POOL_PREALLOCATE);
    }
    return result;
}

void piupdate_free_cycle_pools(TARN_ENV* env, PiupdateState* s)
{
    if (s->cycle.updates != nullptr) {
        elempool_destroy(env, &s->cycle.updates);
    }
    if (s->cycle.frames != nullptr) {
        elempool_destroy(env, &s->cycle.frames);
    }
    s->cycle.updates_in_use = 0;
}

// Every frame a command list of the scheduler, every command its scheduler command; the list's
// answer comes to the frame.
TARN_RESULT piupdate_make_lists(TARN_ENV* env, PiupdateState* s)
{
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            TARN_RESULT result = service_call(env, SVC_SCHEDULER_LIST_CREATE, &f->list);
            if (result == TARN_E_NOT_IMPLEMENTED) {
                // Without the frame scheduler nothing is sent: the frames keep no lists.
                f->list = nullptr;
                return TARN_S_OK;
            }
            if (TARN_SUCCEEDED(result) && f->merged == nullptr) {
                f->arrivals = 0;
                f->merged = static_cast<std::uint8_t*>(env_alloc(env, f->size != 0 ? f->size : 1));
                result = f->merged != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
            }
            if (TARN_SUCCEEDED(result)) {
                result =
                    service_call(env, SVC_SCHEDULER_LIST_SET_OWNER, f->list, TARN_MODULE_PIUPDATE);
            }
            if (TARN_SUCCEEDED(result)) {
                result = service_call(env, SVC_SCHEDULER_LIST_SET_ANSWER_CALLBACK, f->list,
                                      on_frame_answer, static_cast<void*>(f));
            }
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr && TARN_SUCCEEDED(result);
                 k = k->next) {
                // The answer is checked against the code each datagram was sent with: a command
                // that is switched off travels as a no-operation.
                result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, k->address,
                                      static_cast<TARN_COMMAND_TYPE>(k->enabled != 0 ? k->cmd : 0),
                                      k->data_length, &k->scheduler_command);
                if (TARN_SUCCEEDED(result)) {
                    result =
                        service_call(env, SVC_SCHEDULER_LIST_ADD, f->list, k->scheduler_command);
                }
            }
            if (TARN_FAILED(result)) {
                raise(env, TARN_EVT_PIUPDATE_SCHEDULER_OBJECTS, c->number, result);
                return result;
            }
        }
    }
    return TARN_S_OK;
}

void piupdate_free_lists(TARN_ENV* env, PiupdateState* s)
{
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            if (f->list != nullptr) {
                service_call(env, SVC_SCHEDULER_LIST_FREE, f->list);
                f->list = nullptr;
            }
            env_free(env, f->merged);
            f->merged = nullptr;
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                if (k->scheduler_command != nullptr) {
                    service_call(env, SVC_SCHEDULER_COMMAND_FREE, k->scheduler_command);
                    k->scheduler_command = nullptr;
                }
            }
        }
    }
}
