// The ESC register commands module (module 0x42): the cyclic FPRD and FPWR commands of the ENI
// that name owner slaves, claimed as process-image ranges at the configuration load and switched
// on and off as their owners change state.
#include "slaves/escregisters/escregisters.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/update/piupdate_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/slave/slave_services.h"

#include <atomic>
#include <cstdio>
#include <iterator>

namespace {

// One claimed register command. The element owns its owners array and the one range that matches
// its type; the other range pointer stays null. Growing the list copies elements bitwise, so
// ownership moves with the copy, and release_command is what gives both resources back.
struct TARN_ESCREG_COMMAND {
    std::uint8_t state_mask; // TARN_CYCLIC_STATE_BITS
    std::uint8_t type;       // FPRD or FPWR
    std::uint16_t* owners;   // fixed addresses
    std::uint32_t owner_count;
    std::uint32_t input_bit_offset;
    std::uint32_t output_bit_offset;
    std::uint32_t bit_size;
    TARN_PI_RANGE* outputs_range; // FPRD
    TARN_PI_RANGE* inputs_range;  // FPWR
};

// The list is built by the configuration load in the master environment and read by the
// state-change hook in the work environment. Elements at index count and above are spare room or
// still being filled, so a reader must stop at count. The array outlives an unload and is reused
// by the next load.
struct TARN_ESCREG_CONTEXT {
    TARN_ESCREG_COMMAND* commands;
    std::uint32_t count;    // published with release once the load has filled the list
    std::uint32_t capacity; // grown by doubling
};

// EtherCAT datagram command codes: configured-address read and configured-address write. map_one
// passes over commands of other types.
constexpr std::uint8_t kFprd = 4;
constexpr std::uint8_t kFpwr = 5;

// Declared ahead of their definitions because kRegistrations below takes these functions as
// template arguments.
TARN_RESULT escregisters_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                        TARN_ASYNC_REQUEST** request);
TARN_RESULT escregisters_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                          TARN_ASYNC_REQUEST** request);
TARN_RESULT escregisters_map_commands(TARN_ENV* env, void* context);
TARN_RESULT escregisters_on_slave_state_changed(TARN_ENV* env, void* context, std::uint16_t address,
                                                std::uint8_t previous, std::uint8_t state);
void escregisters_state_fini(TARN_ENV* env, void* state);

// Unpacks what map_one put into p3: the slave address in the upper 16 bits, the command index in
// the lower 16. For example p3 = 0x03E90002 prints cmd 2 and slave 1001. Both sides have to change
// together.
int skipped_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "EscRegisters module: cyclic command(cyclic %u, frame %u, cmd %u) skipped "
                         "as it intersects with slave %u process data",
                         static_cast<unsigned>(event.p1), static_cast<unsigned>(event.p2),
                         static_cast<unsigned>(event.p3 & 0xFFFF),
                         static_cast<unsigned>(event.p3 >> 16));
}

// The failed query's three parameters fit its format string as they are. The skipped event has no
// fixed text and goes through skipped_text, because its p3 carries two values.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_ESCREGISTERS_QUERY_FAILED,
     "EscRegisters module: failed to get cyclic command info, cyclic %u, frame %u, cmd %u"},
    {TARN_EVENT_ESCREGISTERS_SKIPPED, nullptr, skipped_text},
};

// The state belongs to the master environment, and so do load, unload and mapping, while the slave
// state change is hooked in the work environment. That split is why count is accessed atomically.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_ESCREG_CONTEXT>(TARN_ENV_KIND_MASTER, nullptr, escregisters_state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, escregisters_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, escregisters_on_config_unload>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_TRANSITION_SLAVE_STATE_CHANGED, escregisters_on_slave_state_changed>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_ESCREGISTERS_MAP_COMMANDS, escregisters_map_commands>(
        TARN_ENV_KIND_MASTER),
};

TARN_ESCREG_CONTEXT* escreg_context(void* context)
{
    return static_cast<TARN_ESCREG_CONTEXT*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// Two bit ranges share at least one bit.
bool overlap(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size)
{
    // The ranges are half-open, so neighbours do not overlap: 16 bits at 208 end at 224, and a
    // range starting at 224 gives 224 < 224, which is false. An empty range overlaps nothing, even
    // when its start lies inside the other one.
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The first owner whose first input (output) process-data range the command's input (output)
// data overlap; an owner whose range query fails is not tested on that side.
bool overlaps_owner(TARN_ENV* env, const TARN_ESCREG_COMMAND& command, std::uint16_t* owner)
{
    // Inputs are tested before outputs for each owner in turn, and *owner is written only when the
    // result is true. The start and length of the slave's range are compared directly with the
    // command's bit offsets, so they are taken as bits.
    for (std::uint32_t o = 0; o < command.owner_count; ++o) {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        if (TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_INPUTS_RANGE, command.owners[o], &start,
                                        &length)) &&
            overlap(command.input_bit_offset, command.bit_size, start, length)) {
            *owner = command.owners[o];
            return true;
        }
        if (TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_OUTPUTS_RANGE, command.owners[o], &start,
                                        &length)) &&
            overlap(command.output_bit_offset, command.bit_size, start, length)) {
            *owner = command.owners[o];
            return true;
        }
    }
    return false;
}

// Works on a partly filled element too: a range that was never created is null and is skipped.
// Pointers and the owner count are reset afterwards, so a second release does not destroy a range
// twice.
void release_command(TARN_ENV* env, TARN_ESCREG_COMMAND* command)
{
    for (TARN_PI_RANGE** range : {&command->outputs_range, &command->inputs_range}) {
        if (*range != nullptr) {
            service_call(env, SVC_PIUPDATE_RANGE_DESTROY, *range);
            *range = nullptr;
        }
    }
    env_free(env, command->owners);
    command->owners = nullptr;
    command->owner_count = 0;
}

void release_all(TARN_ENV* env, TARN_ESCREG_CONTEXT* self)
{
    // The old count has to be kept before it is cleared, since the loop below needs it. Clearing
    // comes before the first release so that a state change which loads the count from then on
    // finds no commands.
    const std::uint32_t count = std::atomic_ref<std::uint32_t>(self->count).load();
    std::atomic_ref<std::uint32_t>(self->count).store(0, std::memory_order_release);
    for (std::uint32_t i = 0; i < count; ++i) {
        release_command(env, &self->commands[i]);
    }
}

// Room for one more element at self->commands[filled].
bool make_room(TARN_ENV* env, TARN_ESCREG_CONTEXT* self, std::uint32_t filled)
{
    // Precondition: count is 0 while the list grows, because the old array is freed here.
    // escregisters_map_commands ensures that by calling release_all first.
    if (filled < self->capacity) {
        return true;
    }
    // Capacity goes 0, 4, 8, 16 and so on; the fifth kept command, for instance, causes the step
    // from 4 to 8.
    const std::uint32_t capacity = self->capacity == 0 ? 4u : self->capacity * 2u;
    auto* grown =
        static_cast<TARN_ESCREG_COMMAND*>(env_alloc(env, sizeof(TARN_ESCREG_COMMAND) * capacity));
    if (grown == nullptr) {
        return false;
    }
    // The owners and range pointers move along with the copy, so the old array is freed without
    // releasing its elements. If the allocation fails, the old list and its capacity are
    // untouched.
    for (std::uint32_t i = 0; i < filled; ++i) {
        grown[i] = self->commands[i];
    }
    env_free(env, self->commands);
    self->commands = grown;
    self->capacity = capacity;
    return true;
}

// Reads command (c, f, i) into the element; 0 and *kept = false for a command that is passed
// over or that overlaps an owner's process data.
TARN_RESULT map_one(TARN_ENV* env, std::uint32_t c, std::uint32_t f, std::uint32_t i,
                    TARN_ESCREG_COMMAND* command, bool* kept)
{
    *kept = false;
    *command = TARN_ESCREG_COMMAND{};
    std::uint8_t type = 0;
    TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_COMMAND_TYPE, c, f, i, &type);
    // A failed query returns its error; a command of another type returns the query's success code
    // with *kept still false, so the caller simply goes on to the next command.
    if (TARN_FAILED(result) || (type != kFprd && type != kFpwr)) {
        return result;
    }
    // The owners are asked for twice: first with a null buffer to learn how many there are, then
    // with an array of that size. A command without owners is passed over, since no slave's state
    // could switch it.
    std::uint32_t owners = 0;
    result = service_call(env, SVC_PIUPDATE_GET_COMMAND_OWNERS, c, f, i,
                          static_cast<std::uint16_t*>(nullptr), &owners);
    if (TARN_FAILED(result) || owners == 0) {
        return result;
    }
    command->owners = static_cast<std::uint16_t*>(env_alloc(env, sizeof(std::uint16_t) * owners));
    if (command->owners == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    command->owner_count = owners;
    command->type = type;
    std::uint32_t input = 0;
    std::uint32_t output = 0;
    std::uint32_t length = 0;
    // The first failing query ends the chain and its result is returned. The owners array stays in
    // the element; the caller releases it on failure.
    if (TARN_FAILED(result = service_call(env, SVC_PIUPDATE_GET_COMMAND_OWNERS, c, f, i,
                                          command->owners, &command->owner_count)) ||
        TARN_FAILED(
            result = service_call(env, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, c, f, i, &input)) ||
        TARN_FAILED(
            result = service_call(env, SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, c, f, i, &output)) ||
        TARN_FAILED(result =
                        service_call(env, SVC_PIUPDATE_GET_COMMAND_LENGTH, c, f, i, &length)) ||
        TARN_FAILED(result = service_call(env, SVC_PIUPDATE_GET_COMMAND_ACCESS, c, f, i,
                                          &command->state_mask))) {
        return result;
    }
    // The queries' offsets and length are scaled from bytes to bits: offset 26 and length 2 become
    // bit offset 208 and bit size 16.
    command->input_bit_offset = input * 8u;
    command->output_bit_offset = output * 8u;
    command->bit_size = length * 8u;
    std::uint16_t owner = 0;
    if (overlaps_owner(env, *command, &owner)) {
        // The owner and the command index share p3: owner 1001 and command 2 give 0x03E90002. An
        // index above 0xFFFF keeps only its low 16 bits.
        raise(env, TARN_EVENT_ESCREGISTERS_SKIPPED, c, f,
              static_cast<std::uint32_t>(owner) << 16 | (i & 0xFFFFu));
        // Must be released here: the function returns success with *kept false, so the caller
        // reuses the slot for the next command without freeing anything.
        release_command(env, command);
        return TARN_S_OK;
    }
    // Exactly one range is claimed, picked by type. escregisters_on_slave_state_changed picks by
    // the same test, so the two must stay in step.
    if (type == kFpwr) {
        result = service_call(env, SVC_PIUPDATE_RANGE_CREATE, command->input_bit_offset,
                              command->bit_size, std::uint32_t{4}, &command->inputs_range);
    } else {
        result = service_call(env, SVC_PIUPDATE_RANGE_CREATE, command->output_bit_offset,
                              command->bit_size, std::uint32_t{8}, &command->outputs_range);
    }
    *kept = TARN_SUCCEEDED(result);
    return result;
}

TARN_RESULT escregisters_map_commands(TARN_ENV* env, void* context)
{
    TARN_ESCREG_CONTEXT* self = escreg_context(context);
    // Gives back the claims of an earlier mapping, so that mapping again does not claim twice, and
    // sets count to 0 for the time the array is rebuilt.
    release_all(env, self);
    std::uint32_t filled = 0;
    std::uint32_t cyclics = 0;
    TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_CYCLIC_COUNT, &cyclics);
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK; // no cyclic model: no commands to claim
    }
    for (std::uint32_t c = 0; TARN_SUCCEEDED(result) && c < cyclics; ++c) {
        std::uint32_t frames = 0;
        if (TARN_FAILED(result = service_call(env, SVC_PIUPDATE_GET_FRAME_COUNT, c, &frames))) {
            raise(env, TARN_EVENT_ESCREGISTERS_QUERY_FAILED, c, 0, 0);
            break;
        }
        for (std::uint32_t f = 0; TARN_SUCCEEDED(result) && f < frames; ++f) {
            std::uint32_t commands = 0;
            if (TARN_FAILED(
                    result = service_call(env, SVC_PIUPDATE_GET_COMMAND_COUNT, c, f, &commands))) {
                raise(env, TARN_EVENT_ESCREGISTERS_QUERY_FAILED, c, f, 0);
                break;
            }
            for (std::uint32_t i = 0; i < commands; ++i) {
                if (!make_room(env, self, filled)) {
                    result = TARN_E_NO_MEMORY;
                } else {
                    bool kept = false;
                    // The command is built directly in the first spare slot. filled advances only
                    // when it is kept, so skipped commands leave no gaps. The slot's address is
                    // taken after make_room, which may have moved the array.
                    result = map_one(env, c, f, i, &self->commands[filled], &kept);
                    if (result == TARN_E_NOT_IMPLEMENTED && !kept) {
                        // A library without the cyclic update switches no commands: the
                        // register commands need no claim there.
                        release_command(env, &self->commands[filled]);
                        std::atomic_ref<std::uint32_t>(self->count)
                            .store(filled, std::memory_order_release);
                        return TARN_S_OK;
                    }
                    if (kept) {
                        ++filled;
                    }
                }
                if (TARN_FAILED(result)) {
                    raise(env, TARN_EVENT_ESCREGISTERS_QUERY_FAILED, c, f, i);
                    // The failed element is not counted yet, so release_all would not reach it and
                    // it is released here. When make_room failed, filled equals capacity and there
                    // is no such slot; the test keeps the access inside the array.
                    if (filled < self->capacity) {
                        release_command(env, &self->commands[filled]);
                    }
                    break;
                }
            }
        }
    }
    // The count is stored before the failure check because release_all walks only counted
    // elements. If the third command fails after two were kept, count becomes 2 and both are
    // released, so a failed load leaves no claims behind.
    std::atomic_ref<std::uint32_t>(self->count).store(filled, std::memory_order_release);
    if (TARN_FAILED(result)) {
        release_all(env, self);
    }
    return result;
}

// The mapping runs here, in the master environment whose services the range claims are.
TARN_RESULT escregisters_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                        TARN_ASYNC_REQUEST**)
{
    return escregisters_map_commands(env, context);
}

TARN_RESULT escregisters_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                          TARN_ASYNC_REQUEST**)
{
    // Only the claims and owner lists go; the array and its capacity stay until
    // escregisters_state_fini.
    release_all(env, escreg_context(context));
    return TARN_S_OK;
}

TARN_RESULT escregisters_on_slave_state_changed(TARN_ENV* env, void* context, std::uint16_t address,
                                                std::uint8_t previous, std::uint8_t state)
{
    // A state of 0 or an unchanged state switches nothing.
    if (state == 0 || state == previous) {
        return TARN_S_OK;
    }
    TARN_ESCREG_CONTEXT* self = escreg_context(context);
    // The acquire pairs with the release store in escregisters_map_commands: a count seen here
    // guarantees that the elements below it are seen filled.
    const std::uint32_t count =
        std::atomic_ref<std::uint32_t>(self->count).load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i) {
        const TARN_ESCREG_COMMAND& command = self->commands[i];
        bool owned = false;
        for (std::uint32_t o = 0; o < command.owner_count && !owned; ++o) {
            owned = command.owners[o] == address;
        }
        TARN_PI_RANGE* range = command.type == kFpwr ? command.inputs_range : command.outputs_range;
        if (!owned || range == nullptr) {
            continue;
        }
        // A shared bit between the new state and the command's mask enables the range. With mask
        // 0x0C, state 8 gives 8 and enables it, while state 2 gives 0 and disables it.
        if ((state & command.state_mask) != 0) {
            service_call(env, SVC_PIUPDATE_RANGE_ENABLE, range, state);
        } else {
            service_call(env, SVC_PIUPDATE_RANGE_DISABLE, range);
        }
    }
    return TARN_S_OK;
}

void escregisters_state_fini(TARN_ENV* env, void* state)
{
    TARN_ESCREG_CONTEXT* self = escreg_context(state);
    // The claims must go before the array, as release_all reads the elements from it.
    release_all(env, self);
    env_free(env, self->commands);
    self->commands = nullptr;
    self->capacity = 0;
}

} // namespace

TARN_RESULT escregisters_module_entry(TARN_ENV* env, void*)
{
    // Only records the table; the mapping itself runs later, when the configuration load hook is
    // called.
    return registrar_record_table(env, TARN_MODULE_ESCREGISTERS, kRegistrations,
                                  std::size(kRegistrations));
}
