// Transition module: sending and checking the init commands of a step (transition.h). Master
// init commands go once for all slaves (master mode) or per slave, with a broadcast turned into
// the position-addressed command of that slave; a slave's init commands go to the slave itself.
// Every command is retried as its Retries say and polled until its validation holds or its
// Validate/Timeout has run out. Everything runs on the work executor.
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "topology/transition/transition.h"
#include "transport/commands/commands_services.h"

#include <cstring>

namespace {

constexpr TARN_TASK_DESC kSendDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TRANSITION_TASK_SEND_CMD.id};
constexpr TARN_TASK_DESC kDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TRANSITION_TASK_CMD_DONE.id};
constexpr TARN_TASK_DESC kResendDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TRANSITION_TASK_CMD_RESEND.id};

// The slave module's report of an init command's final failure, for the last-error recorder.
constexpr std::uint32_t kInitCommandStatus = 0x40070003;
constexpr std::uint32_t kErrorValidationTimeout = 2;
constexpr std::uint32_t kErrorValidation = 3;
constexpr std::uint32_t kErrorCommand = 4;

constexpr std::uint8_t kAPRD = 1;
constexpr std::uint8_t kAPRW = 3;
constexpr std::uint8_t kFPRD = 4;
constexpr std::uint8_t kFPRW = 6;
constexpr std::uint8_t kBRD = 7;
constexpr std::uint8_t kBRW = 9;
constexpr std::uint8_t kLRD = 10;
constexpr std::uint16_t kAllSlaves = 0xFFFF;

std::uintptr_t word_of(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

bool reads_only(std::uint8_t type)
{
    return type == kAPRD || type == kFPRD || type == kBRD || type == kLRD;
}

std::uint32_t states_word(std::uint32_t mask)
{
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    transition_mask_states(mask, &from, &to);
    return to << 16 | from;
}

// p1 of the command events: the master's (index, slave) or the slave's (slave, index).
std::uint32_t event_word(const TARN_TRANSITION_RUN* run)
{
    return run->master != 0 ? std::uint32_t{run->fixed_address} << 16 | run->index
                            : std::uint32_t{run->fixed_address} << 16 | run->index;
}

void raise_command(TARN_ENV* env, const TARN_TRANSITION_RUN* run, std::uint32_t master_code,
                   std::uint32_t slave_code, TARN_RESULT result = TARN_S_OK)
{
    transition_raise(env, run->master != 0 ? master_code : slave_code, event_word(run),
                     states_word(run->mask), result);
}

void report_failure(TARN_ENV* env, const TARN_TRANSITION_RUN* run, std::uint32_t type,
                    TARN_RESULT result)
{
    transition_raise(env, kInitCommandStatus,
                     transition_initcmd_transition_code(run->mask) << 16 | run->fixed_address,
                     type << 16 | run->index, result);
}

void free_run(TARN_ENV* env, TARN_TRANSITION_RUN* run)
{
    if (run->scheduler_command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, run->scheduler_command);
    }
    if (run->transfer != nullptr) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, run->transfer);
    }
    env_free(env, run->data);
    env_free(env, run->buffer);
    env_free(env, run);
}

// A command of the batch has ended; the last one ends the batch.
void finish_run(TARN_ENV* env, TARN_TRANSITION_RUN* run, TARN_RESULT result)
{
    TARN_TRANSITION_CONTEXT* self = run->context;
    TARN_TRANSITION_JOB* job = run->job;
    if (TARN_FAILED(result)) {
        if (job != nullptr) {
            if (TARN_SUCCEEDED(job->result)) {
                job->result = result;
            }
            if (TARN_SUCCEEDED(job->slave->step_result)) {
                job->slave->step_result = result;
            }
        } else if (TARN_SUCCEEDED(self->pass_result)) {
            // A master init command sent for all slaves fails the step it was sent for.
            self->pass_result = result;
        }
    }
    free_run(env, run);
    if (job != nullptr) {
        if (++job->finished == job->queued) {
            transition_batch_done(env, self, job);
        }
    } else if (++self->batch_finished == self->batch_queued) {
        transition_batch_done(env, self, nullptr);
    }
}

TARN_RESULT route_to(TARN_ENV* env, TARN_TRANSITION_RUN* run, std::uint16_t fixed_address,
                     std::uint16_t* adp)
{
    std::int16_t global = -1;
    std::int16_t adapter = -1;
    std::int16_t on_adapter = -1;
    const TARN_RESULT result =
        service_call(env, SVC_SLAVE_GET_POSITION, fixed_address, &global, &adapter, &on_adapter);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (global == -1 || on_adapter == -1) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    run->adapter = adapter;
    *adp = static_cast<std::uint16_t>(-on_adapter);
    return TARN_S_OK;
}

// Puts the command on the bus: transfer, datagram, queue.
TARN_RESULT send(TARN_ENV* env, TARN_TRANSITION_RUN* run)
{
    const TARN_INIT_COMMAND& command = *run->command;
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &run->transfer);
    if (TARN_FAILED(result)) {
        run->transfer = nullptr;
        return result;
    }
    if (run->adapter >= 0) {
        service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, run->transfer,
                     static_cast<std::uint32_t>(run->adapter) + 100u);
    }
    const std::uint32_t address = std::uint32_t{command.ado} << 16 | run->address_adp;
    result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{run->type},
                          command.length, &run->scheduler_command);
    if (TARN_FAILED(result)) {
        run->scheduler_command = nullptr;
        return result;
    }
    if (!reads_only(run->type) && command.length != 0) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, run->scheduler_command,
                     static_cast<const std::uint8_t*>(run->data));
    }
    if (command.length != 0) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, run->scheduler_command,
                     run->buffer);
    }
    run->wkc = 0;
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, run->scheduler_command, &run->wkc);
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, run->transfer, &kDoneDesc, word_of(run));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(run->scheduler_command),
                              &run->transfer);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (command.validate_timeout_ms != 0 && run->deadline == 0) {
        run->deadline = run->context->now_ns() + std::uint64_t{command.validate_timeout_ms} * 1000000u;
    }
    raise_command(env, run, 0x802D0007, 0x802D000C);
    return TARN_S_OK;
}

// The send failed before anything was queued: the command is done with the error.
void send_failed(TARN_ENV* env, TARN_TRANSITION_RUN* run, TARN_RESULT result)
{
    raise_command(env, run, 0x102D0017, 0x102D0018, result);
    finish_run(env, run, result);
}

TARN_TRANSITION_RUN* make_run(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                              TARN_TRANSITION_JOB* job, const TARN_INIT_COMMAND* command,
                              std::uint32_t index, std::uint32_t mask, bool master)
{
    auto* run =
        static_cast<TARN_TRANSITION_RUN*>(env_alloc_zeroed(env, sizeof(TARN_TRANSITION_RUN)));
    if (run == nullptr) {
        return nullptr;
    }
    const std::uint32_t size = command->length != 0 ? command->length : 1;
    run->data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size));
    run->buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size));
    if (run->data == nullptr || run->buffer == nullptr) {
        env_free(env, run->data);
        env_free(env, run->buffer);
        env_free(env, run);
        return nullptr;
    }
    if (command->data != nullptr && command->length != 0) {
        std::memcpy(run->data, command->data, command->length);
    }
    run->context = self;
    run->job = job;
    run->command = command;
    run->index = static_cast<std::uint16_t>(index);
    run->master = master ? 1 : 0;
    run->type = command->command;
    run->mask = mask;
    run->adapter = -1;
    run->fixed_address = job != nullptr ? job->slave->fixed_address : kAllSlaves;
    return run;
}

// Whether a batch ends before this matching command; queued commands so far.
bool batch_ends(TARN_TRANSITION_CONTEXT* self, const TARN_INIT_COMMAND& command,
                std::uint32_t queued, std::uint8_t* next_cycle)
{
    if (queued == 0) {
        return false;
    }
    if (command.requires_ == TARN_INITCMD_REQUIRES_FRAME) {
        *next_cycle = 0;
        return true;
    }
    if (command.requires_ == TARN_INITCMD_REQUIRES_CYCLE) {
        *next_cycle = 1;
        return true;
    }
    const std::uint32_t limit = self->max_commands_per_slave != 0 ? self->max_commands_per_slave : 1;
    return queued >= limit;
}

} // namespace

std::uint32_t transition_queue_master_batch(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                            TARN_TRANSITION_JOB* job, std::uint32_t* cursor,
                                            std::uint32_t mask, bool before, TARN_RESULT* result)
{
    const TARN_INIT_COMMAND_LIST& list = self->master_commands;
    std::uint32_t queued = 0;
    std::uint8_t ignored = 0;
    std::uint8_t* next_cycle = job != nullptr ? &job->next_cycle : &ignored;
    while (*cursor < list.count) {
        const TARN_INIT_COMMAND& command = list.commands[*cursor];
        const bool matches =
            (job == nullptr && command.transitions == 0) || (command.transitions & mask) != 0;
        if (!matches || (command.before_slave != 0) != before) {
            ++*cursor;
            continue;
        }
        if (batch_ends(self, command, queued, next_cycle)) {
            break;
        }
        const std::uint32_t index = (*cursor)++;
        TARN_TRANSITION_RUN* run = make_run(env, self, job, &command, index, mask, true);
        if (run == nullptr) {
            *result = TARN_E_NO_MEMORY;
            break;
        }
        TARN_RESULT sent = TARN_S_OK;
        if (job == nullptr) {
            run->address_adp = command.adp;
        } else {
            // Per slave, a broadcast becomes the position-addressed command of the slave.
            switch (command.command) {
            case kBRD:
            case 8:
            case kBRW:
                run->type = static_cast<std::uint8_t>(command.command - 6);
                sent = route_to(env, run, job->slave->fixed_address, &run->address_adp);
                break;
            default:
                sent = TARN_E_CONFIG_VERIFICATION;
                break;
            }
        }
        if (TARN_SUCCEEDED(sent)) {
            sent = send(env, run);
        }
        if (TARN_FAILED(sent)) {
            raise_command(env, run, 0x102D0017, 0x102D0018, sent);
            free_run(env, run);
            *result = sent;
            break;
        }
        ++queued;
        if (job == nullptr) {
            self->batch_queued = queued;
        } else {
            job->queued = queued;
        }
    }
    return queued;
}

std::uint32_t transition_queue_slave_batch(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self,
                                           TARN_TRANSITION_JOB* job, std::uint32_t* cursor,
                                           TARN_RESULT* result)
{
    const TARN_INIT_COMMAND_LIST& list = job->slave->commands;
    std::uint32_t queued = 0;
    while (*cursor < list.count) {
        const TARN_INIT_COMMAND& command = list.commands[*cursor];
        if ((command.transitions & job->mask) == 0) {
            ++*cursor;
            continue;
        }
        if (batch_ends(self, command, queued, &job->next_cycle)) {
            break;
        }
        const std::uint32_t index = (*cursor)++;
        TARN_TRANSITION_RUN* run = make_run(env, self, job, &command, index, job->mask, false);
        if (run == nullptr) {
            *result = TARN_E_NO_MEMORY;
            break;
        }
        // The slave's own address, whatever ADP the ENI wrote. Every command of the slave goes
        // the way of its position-addressed ones, so that a batch travels in the ENI's order:
        // commands of different routes would go in frames of their own. Until the master has
        // brought the slave to a state of its own, the slave may hold any station address (one
        // that another master gave it, say): a configured-address command then goes by its
        // position.
        TARN_RESULT made = TARN_S_OK;
        const bool addressed = job->slave->current != 0;
        if (command.command >= kAPRD && command.command <= kAPRW) {
            made = route_to(env, run, job->slave->fixed_address, &run->address_adp);
        } else if (command.command >= kFPRD && command.command <= kFPRW && !addressed) {
            run->type = static_cast<std::uint8_t>(command.command - (kFPRD - kAPRD));
            made = route_to(env, run, job->slave->fixed_address, &run->address_adp);
        } else {
            std::uint16_t position = 0;
            if (TARN_FAILED(route_to(env, run, job->slave->fixed_address, &position))) {
                run->adapter = -1; // the master's default route
            }
            run->address_adp = command.command >= kFPRD && command.command <= kFPRW
                                   ? job->slave->fixed_address
                                   : std::uint16_t{0};
        }
        if (TARN_SUCCEEDED(made)) {
            made = service_broadcast(env, SVC_TRANSITION_BEFORE_INIT_COMMAND,
                                     job->slave->fixed_address, command.command, command.ado,
                                     run->data, command.length, &run->before_request);
            if (made == TARN_E_NOT_IMPLEMENTED || made == TARN_S_PENDING) {
                made = TARN_S_OK;
            }
        }
        if (TARN_FAILED(made)) {
            raise_command(env, run, 0x102D0017, 0x102D0018, made);
            if (run->before_request != nullptr) {
                service_call(env, SVC_ASYNCREQ_RELEASE, run->before_request);
            }
            free_run(env, run);
            *result = made;
            break;
        }
        ++queued;
        job->queued = queued;
        if (run->before_request != nullptr) {
            // A subscriber prepares the data first; the rest of the list goes in the next batch.
            const TARN_RESULT added = service_call(env, SVC_ASYNCREQ_ADD_TASK, run->before_request,
                                                   &kSendDesc, word_of(run));
            if (TARN_FAILED(added)) {
                service_call(env, SVC_ASYNCREQ_RELEASE, run->before_request);
                run->before_request = nullptr;
                --queued;
                job->queued = queued;
                raise_command(env, run, 0x102D0017, 0x102D0018, added);
                free_run(env, run);
                *result = added;
            }
            break;
        }
        const TARN_RESULT sent = send(env, run);
        if (TARN_FAILED(sent)) {
            --queued;
            job->queued = queued;
            raise_command(env, run, 0x102D0017, 0x102D0018, sent);
            free_run(env, run);
            *result = sent;
            break;
        }
    }
    return queued;
}

TARN_RESULT transition_task_send_cmd(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* run = reinterpret_cast<TARN_TRANSITION_RUN*>(argument);
    TARN_RESULT result = TARN_S_OK;
    if (run->before_request != nullptr) {
        asyncreq_get_result(run->before_request, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, run->before_request);
        run->before_request = nullptr;
    }
    if (TARN_SUCCEEDED(result) && run->context->abort != 0) {
        result = TARN_E_ABORTED;
    }
    if (TARN_SUCCEEDED(result)) {
        result = send(env, run);
    }
    if (TARN_FAILED(result)) {
        send_failed(env, run, result);
    }
    return TARN_S_OK;
}

TARN_RESULT transition_task_cmd_resend(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* run = reinterpret_cast<TARN_TRANSITION_RUN*>(argument);
    if (run->context->abort != 0) {
        finish_run(env, run, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    const TARN_RESULT result = send(env, run);
    if (TARN_FAILED(result)) {
        send_failed(env, run, result);
    }
    return TARN_S_OK;
}

namespace {

// Sends the command again: at once, or one cycle later when it requires_ the cycle.
void resend(TARN_ENV* env, TARN_TRANSITION_RUN* run)
{
    TARN_RESULT result = TARN_S_OK;
    if (run->command->requires_ == TARN_INITCMD_REQUIRES_CYCLE) {
        result = transition_after_ready(env, &kResendDesc, word_of(run));
    } else {
        result = send(env, run);
    }
    if (TARN_FAILED(result)) {
        send_failed(env, run, result);
    }
}

// The validation of an answer: 0, 0x801A for a wrong working counter, 0x8038 for other data.
TARN_RESULT check(const TARN_TRANSITION_RUN* run)
{
    const TARN_INIT_COMMAND& command = *run->command;
    if (command.validate_data == nullptr) {
        return TARN_S_OK;
    }
    if (command.expected_wkc != 0 && command.expected_wkc != run->wkc) {
        return TARN_E_INVALID_WKC;
    }
    for (std::uint32_t i = 0; i < command.length; ++i) {
        const std::uint8_t mask = command.validate_mask != nullptr ? command.validate_mask[i] : 0xFF;
        if ((run->buffer[i] & mask) != (command.validate_data[i] & mask)) {
            return TARN_E_FRAME_INTERNAL_DATA;
        }
    }
    return TARN_S_OK;
}

constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint16_t kAlStatusCode = 0x0134;
constexpr std::uint8_t kErrorIndication = 0x10;
constexpr std::uint8_t kRefusalReading = 1;
constexpr std::uint8_t kRefusalReported = 2;

// A slave's own check of its AL status that found the error indication where the validation
// expects none: the slave refused the state (or dropped out of it) and says why in its AL status
// code, which it keeps until the master acknowledges the error.
bool shows_refusal(const TARN_TRANSITION_RUN* run)
{
    const TARN_INIT_COMMAND& command = *run->command;
    return run->master == 0 && run->refusal == 0 && command.ado == kAlStatus &&
           (run->type == kAPRD || run->type == kFPRD) && command.length != 0 &&
           command.validate_data != nullptr && (run->buffer[0] & kErrorIndication) != 0 &&
           (command.validate_data[0] & kErrorIndication) == 0;
}

void report_refusal(TARN_ENV* env, TARN_TRANSITION_RUN* run, std::uint32_t code)
{
    run->refusal = kRefusalReported;
    if (run->job != nullptr) {
        // The pass that acknowledges it says no more.
        run->job->slave->al_error |= TARN_TRANSITION_AL_ERROR_REPORTED;
    }
    transition_raise(env, kTransitionSlaveRefused, run->fixed_address, states_word(run->mask),
                     code);
}

// One datagram of the module's own on the slave's route (adapter -1: the default one): its
// transfer and command, with a write or a read buffer of `length` bytes, its working counter, and
// the task its completion runs. On an error nothing of it is left.
TARN_RESULT queue_own_datagram(TARN_ENV* env, std::int16_t adapter, std::uint32_t address,
                               std::uint8_t type, std::uint32_t length, const std::uint8_t* write,
                               std::uint8_t* read, std::uint16_t* wkc, const TARN_TASK_DESC* done,
                               std::uintptr_t argument, TARN_ASYNC_REQUEST** transfer,
                               TARN_COMMAND** command)
{
    TARN_RESULT result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, transfer);
    if (TARN_FAILED(result)) {
        *transfer = nullptr;
        return result;
    }
    if (adapter >= 0) {
        service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, *transfer,
                     static_cast<std::uint32_t>(adapter) + 100u);
    }
    result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{type},
                          length, command);
    if (TARN_SUCCEEDED(result)) {
        if (write != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, *command, write);
        } else {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, *command, read);
        }
        *wkc = 0;
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, *command, wkc);
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, *transfer, done, argument);
    } else {
        *command = nullptr;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(*command), transfer);
    }
    if (TARN_FAILED(result)) {
        if (*command != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, *command);
            *command = nullptr;
        }
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, *transfer);
        *transfer = nullptr;
    }
    return result;
}

// Reads the slave's AL status code (two bytes at 0x0134) as the run's next datagram, addressed as
// its AL status read was; its answer comes back to transition_task_cmd_done.
TARN_RESULT send_code_read(TARN_ENV* env, TARN_TRANSITION_RUN* run)
{
    const TARN_RESULT result = queue_own_datagram(
        env, run->adapter, std::uint32_t{kAlStatusCode} << 16 | run->address_adp, run->type,
        std::uint32_t{sizeof(run->code)}, nullptr, run->code, &run->wkc, &kDoneDesc, word_of(run),
        &run->transfer, &run->scheduler_command);
    if (TARN_SUCCEEDED(result)) {
        run->refusal = kRefusalReading;
    }
    return result;
}

// An answer whose validation failed: final without a time-out or once it has run out, else the
// command is polled again.
void validation_failed(TARN_ENV* env, TARN_TRANSITION_RUN* run, TARN_RESULT result)
{
    if (run->deadline == 0) {
        raise_command(env, run, 0x802D000B, 0x802D0010, result);
        report_failure(env, run, kErrorValidation, result);
        finish_run(env, run, result);
        return;
    }
    if (run->context->now_ns() >= run->deadline) {
        result = TARN_E_FRAME_SEND_TIMEOUT;
        report_failure(env, run, kErrorValidationTimeout, result);
        raise_command(env, run, 0x802D000A, 0x802D000F, result);
        finish_run(env, run, result);
        return;
    }
    // Polled until it holds; the polls are no retries.
    raise_command(env, run, 0x802D000B, 0x802D0010, result);
    resend(env, run);
}

} // namespace

TARN_RESULT transition_task_cmd_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* run = reinterpret_cast<TARN_TRANSITION_RUN*>(argument);
    const TARN_INIT_COMMAND& command = *run->command;
    TARN_RESULT result = TARN_S_OK;
    if (run->transfer != nullptr) {
        asyncreq_get_result(run->transfer, &result);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, run->transfer);
        run->transfer = nullptr;
    }
    if (run->scheduler_command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, run->scheduler_command);
        run->scheduler_command = nullptr;
    }
    if (run->context->abort != 0) {
        finish_run(env, run, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    if (run->refusal == kRefusalReading) {
        // The AL status code of a refusal; the check it came from failed and goes on from there.
        // Code 0: the error was acknowledged in between, and a later answer may show another.
        const bool read = TARN_SUCCEEDED(result) && run->wkc != 0;
        const std::uint32_t code = std::uint32_t{run->code[0]} | std::uint32_t{run->code[1]} << 8;
        if (!read) {
            report_refusal(env, run, kTransitionCodeNotRead);
        } else if (code != 0) {
            report_refusal(env, run, code);
        } else {
            run->refusal = 0;
        }
        validation_failed(env, run, TARN_E_FRAME_INTERNAL_DATA);
        return TARN_S_OK;
    }
    // The working counter: none is a failure; a master init command sent once for all slaves
    // must also have the count the ENI gives (a copy sent to one slave cannot).
    const bool wrong_count = run->master != 0 && run->job == nullptr &&
                             command.expected_wkc != 0 && command.validate_data == nullptr &&
                             command.expected_wkc != run->wkc;
    if (TARN_FAILED(result) || run->wkc == 0 || wrong_count) {
        if (!TARN_FAILED(result)) {
            result = TARN_E_INVALID_WKC;
        }
        raise_command(env, run, 0x802D0009, 0x802D000E, result);
        ++run->sends;
        if (command.retries != 0 && run->sends < command.retries) {
            resend(env, run);
            return TARN_S_OK;
        }
        report_failure(env, run, kErrorCommand, result);
        finish_run(env, run, result);
        return TARN_S_OK;
    }
    result = check(run);
    if (TARN_FAILED(result)) {
        if (result == TARN_E_FRAME_INTERNAL_DATA && shows_refusal(run)) {
            // A read of the status with its code (six bytes from 0x0130) holds it already; code
            // 0 there: the error was acknowledged in between.
            if (command.length >= 6) {
                const std::uint32_t code =
                    std::uint32_t{run->buffer[4]} | std::uint32_t{run->buffer[5]} << 8;
                if (code != 0) {
                    report_refusal(env, run, code);
                }
            } else if (TARN_SUCCEEDED(send_code_read(env, run))) {
                return TARN_S_OK;
            } else {
                report_refusal(env, run, kTransitionCodeNotRead);
            }
        }
        validation_failed(env, run, result);
        return TARN_S_OK;
    }
    raise_command(env, run, 0x802D0008, 0x802D000D);
    finish_run(env, run, TARN_S_OK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Error acknowledges at the start of a pass

namespace {

constexpr TARN_TASK_DESC kAckDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_TRANSITION_TASK_ACK_DONE.id};
constexpr std::uint8_t kAPWR = 2;
constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint8_t kAcknowledge = 0x10;

// One slave's acknowledge: its AL status code read (when not reported yet), then AL control
// written with the state it reports and the acknowledge bit. Position-addressed, so that a slave
// that does not hold its configured station address is reached all the same.
struct TARN_TRANSITION_ACK {
    TARN_TRANSITION_CONTEXT* context;
    TARN_SLAVE_TRANSITION* slave;
    TARN_ASYNC_REQUEST* transfer;
    TARN_COMMAND* command;
    std::int16_t adapter;
    std::uint16_t adp;
    std::uint16_t wkc;
    std::uint8_t writing; // 0 the code read, 1 the acknowledge, 2 the state read back
    std::uint8_t code[2];
    std::uint8_t control[2];
};

constexpr std::uint8_t kAckReadBack = 2;

TARN_RESULT ack_send(TARN_ENV* env, TARN_TRANSITION_ACK* ack)
{
    const std::uint16_t ado = ack->writing == kAckReadBack ? kAlStatus
                              : ack->writing != 0          ? kAlControl
                                                           : kAlStatusCode;
    const std::uint8_t type = ack->writing == kAckReadBack ? kFPRD
                              : ack->writing != 0          ? kAPWR
                                                           : kAPRD;
    return queue_own_datagram(env, ack->adapter, std::uint32_t{ado} << 16 | ack->adp, type,
                              std::uint32_t{2}, ack->writing == 1 ? ack->control : nullptr,
                              ack->code, &ack->wkc, &kAckDoneDesc, word_of(ack), &ack->transfer,
                              &ack->command);
}

void report_al_error(TARN_ENV* env, TARN_SLAVE_TRANSITION* slave, std::uint32_t code)
{
    slave->al_error |= TARN_TRANSITION_AL_ERROR_REPORTED;
    transition_raise(env, kTransitionSlaveAlError, slave->fixed_address,
                     slave->current << 16 | slave->online, code);
}

// Sends the acknowledge itself; false when it could not be sent.
bool ack_write(TARN_ENV* env, TARN_TRANSITION_ACK* ack)
{
    const bool locked = (ack->slave->lock & TARN_TRANSITION_LOCK_ATTEMPTS) != 0;
    if (locked) {
        return false; // a locked slave is not touched until it is unlocked
    }
    ack->writing = 1;
    ack->control[0] = static_cast<std::uint8_t>((ack->slave->online & 0x0F) | kAcknowledge);
    ack->control[1] = 0;
    return TARN_SUCCEEDED(ack_send(env, ack));
}

void ack_end(TARN_ENV* env, TARN_TRANSITION_ACK* ack)
{
    TARN_TRANSITION_CONTEXT* self = ack->context;
    env_free(env, ack);
    if (self->acks_running > 0 && --self->acks_running == 0) {
        transition_acks_done(env, self);
    }
}

} // namespace

std::uint32_t transition_acknowledge_errors(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    self->acks_running = 0;
    std::uint32_t started = 0;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.excluded != 0 || (slave.al_error & TARN_TRANSITION_AL_ERROR_SHOWN) == 0 || (slave.online & 0x0F) == 0) {
            continue;
        }
        const bool locked = (slave.lock & TARN_TRANSITION_LOCK_ATTEMPTS) != 0;
        if (locked && (slave.al_error & TARN_TRANSITION_AL_ERROR_REPORTED) != 0) {
            continue;
        }
        auto* ack =
            static_cast<TARN_TRANSITION_ACK*>(env_alloc_zeroed(env, sizeof(TARN_TRANSITION_ACK)));
        if (ack == nullptr) {
            continue; // the next pass tries again
        }
        ack->context = self;
        ack->slave = &slave;
        TARN_TRANSITION_RUN where = {};
        if (TARN_FAILED(route_to(env, &where, slave.fixed_address, &ack->adp))) {
            env_free(env, ack);
            continue;
        }
        ack->adapter = where.adapter;
        bool sent = false;
        if ((slave.al_error & TARN_TRANSITION_AL_ERROR_REPORTED) == 0) {
            sent = TARN_SUCCEEDED(ack_send(env, ack));
            if (!sent) {
                report_al_error(env, &slave, kTransitionCodeNotRead);
            }
        }
        if (!sent) {
            sent = ack_write(env, ack);
        }
        if (!sent) {
            env_free(env, ack);
            continue;
        }
        ++self->acks_running;
        ++started;
    }
    return started;
}

std::uint32_t transition_read_back_drops(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    self->acks_running = 0;
    std::uint32_t started = 0;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        const bool drop =
            slave.excluded == 0 && slave.online != 0 && slave.current != 0 &&
            transition_state_index(slave.online) < transition_state_index(slave.current);
        if (!drop) {
            continue;
        }
        auto* ack =
            static_cast<TARN_TRANSITION_ACK*>(env_alloc_zeroed(env, sizeof(TARN_TRANSITION_ACK)));
        if (ack == nullptr) {
            continue; // the scan's answer stands
        }
        ack->context = self;
        ack->slave = &slave;
        ack->adapter = -1;
        TARN_TRANSITION_RUN where = {};
        std::uint16_t unused = 0;
        if (TARN_SUCCEEDED(route_to(env, &where, slave.fixed_address, &unused))) {
            ack->adapter = where.adapter;
        }
        // The station address the master gave it: another way to the slave than the scan's.
        ack->adp = slave.fixed_address;
        ack->writing = kAckReadBack;
        if (TARN_FAILED(ack_send(env, ack))) {
            env_free(env, ack);
            continue;
        }
        ++self->acks_running;
        ++started;
    }
    return started;
}

TARN_RESULT transition_task_ack_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* ack = reinterpret_cast<TARN_TRANSITION_ACK*>(argument);
    TARN_RESULT result = TARN_S_OK;
    if (ack->transfer != nullptr) {
        asyncreq_get_result(ack->transfer, &result);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, ack->transfer);
        ack->transfer = nullptr;
    }
    if (ack->command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, ack->command);
        ack->command = nullptr;
    }
    const bool answered = TARN_SUCCEEDED(result) && ack->wkc != 0;
    if (ack->writing == kAckReadBack) {
        TARN_TRANSITION_CONTEXT* self = ack->context;
        // A slave that answers at its station address in another state than the scan read is
        // where it answers: one answer of the scan does not take it down. One that does not
        // answer there has lost its address, and the scan's answer stands.
        if (answered && (ack->code[0] & 0x0F) != ack->slave->online) {
            transition_take_online_state(env, self, ack->slave, ack->code[0]);
        }
        env_free(env, ack);
        if (self->acks_running > 0 && --self->acks_running == 0) {
            transition_read_backs_done(env, self);
        }
        return TARN_S_OK;
    }
    if (ack->writing == 0) {
        report_al_error(env, ack->slave,
                        answered ? (std::uint32_t{ack->code[0]} | std::uint32_t{ack->code[1]} << 8)
                                 : kTransitionCodeNotRead);
        if (ack->context->abort == 0 && ack_write(env, ack)) {
            return TARN_S_OK;
        }
    }
    ack_end(env, ack);
    return TARN_S_OK;
}
