// Slave module: the configuration's life in the process image (slave.h). The load places every
// slave's variables, makes the status writer and the control reader, publishes the range
// variables, writes the initial values and claims one process-image range per process-data
// range, as one step job; the release undoes it, as another. The two bulk reads of the exports
// stand here too.
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave.h"

#include <cstdio>
#include <cstring>

namespace {

// Load and release are each driven by a task of their own, so that a job which had to wait is
// picked up again by the right handler: slave_job_continue for load_job and slave_job_release for
// release_job. Both may run on any executor.
constexpr TARN_TASK_DESC kContinueDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_SLAVE_JOB_CONTINUE.id};
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_SLAVE_JOB_RELEASE.id};
// Bound to the work executor, because resolve asks the topology, which answers there.
constexpr TARN_TASK_DESC kResolveDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_SLAVE_JOB_RESOLVE_POSITIONS.id};

using Word = TARN_PI_VARIABLE_SPEC;

// A specification list is an array of one word type in which tags, plain numbers and addresses
// stand side by side. The word keeps just the address, so whatever is passed here has to outlive
// the list that holds it.
Word word_of(const void* pointer)
{
    return reinterpret_cast<Word>(pointer);
}

// Reports an event with up to three parameters, unused ones being zero. The answer of the raise is
// dropped, so reporting a failure does not replace the result that the caller is about to return.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The data type of one of the slave's own variables, from its size.
TARN_DATA_TYPE type_of_size(std::uint32_t bits)
{
    // Sizes without a case here, such as the 128 bits of a 16-byte value, are still valid
    // variables; they merely carry no elementary type.
    switch (bits) {
    case 16:
        return TARN_DATA_TYPE_UINT;
    case 8:
        return TARN_DATA_TYPE_USINT;
    case 1:
        return TARN_DATA_TYPE_BOOL;
    default:
        return TARN_DATA_TYPE_UNKNOWN;
    }
}

// Makes the job wait for what an operation answered: 7 with a request, or a request that an
// immediate answer left behind.
void await_answer(TARN_STEP_JOB* job, TARN_RESULT result, TARN_ASYNC_REQUEST* request)
{
    // A failure goes into the job's result, which the calling step checks before it names a
    // follower. With success there are two cases: a request makes the job wait for it, and a null
    // request means the answer is already there, so the next step can follow at once.
    if (TARN_FAILED(result)) {
        job->result = result;
        return;
    }
    if (request != nullptr) {
        stepjob_await(job, request);
    }
}

// ---------------------------------------------------------------------------------------------
// The configuration load's steps

TarnStep load_input_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_output_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_place(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_clients(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_range_variables(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_initial_values(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep load_ranges(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// A block of the module's own for the variables of one area that the ENI did not declare.
void alloc_block(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_CONTEXT* self, std::uint32_t area,
                 std::uint32_t bits, std::uint32_t* offset, std::uint32_t* bytes)
{
    // No bits, no block, and the offset stays at TARN_SLAVE_NO_BLOCK. The rounding below also
    // depends on this exit: 9 bits give (9 - 1) / 8 + 1 = 2 bytes and 8 bits give 1, but 0 bits
    // would wrap around in unsigned arithmetic and ask for 536870912 bytes.
    if (bits == 0) {
        return;
    }
    *bytes = (bits - 1) / 8 + 1;
    // The offset pointer leads to a field of the module's context and not to a local, because the
    // block may come after this step has returned.
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, area, 0u, *bytes, offset, self->queue, &request);
    // An immediate refusal puts the offset back to TARN_SLAVE_NO_BLOCK, the value by which
    // free_block later knows that there is nothing to give back.
    if (TARN_FAILED(result)) {
        *offset = TARN_SLAVE_NO_BLOCK;
        raise(env, TARN_EVENT_SLAVE_BLOCK_FAILED, *bytes, result);
        job->result = result;
        return;
    }
    // A block that comes later reports its failure through the armed event.
    job->event = TARN_EVENT_SLAVE_BLOCK_FAILED;
    // The same first parameter as in the event of an immediate refusal, so both ways of failing
    // report the size asked for.
    job->event_parameters[0] = *bytes;
    await_answer(job, result, request);
}

// The steps share one protocol: a step returns the step to run next, and an empty TarnStep ends
// the job with whatever job->result holds. If alloc_block armed a wait, the follower named here
// runs once the request is answered.
TarnStep load_input_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    alloc_block(env, job, self, TARN_PI_AREA_INPUTS, self->input_bits, &self->input_block,
                &self->input_block_bytes);
    return TARN_FAILED(job->result) ? TarnStep{} : TarnStep{load_output_block};
}

// Runs after the input block's answer, since a job waits for one request at a time. Both blocks
// have to be there before load_place, which computes bit positions from their offsets.
TarnStep load_output_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    alloc_block(env, job, self, TARN_PI_AREA_OUTPUTS, self->output_bits, &self->output_block,
                &self->output_block_bytes);
    return TARN_FAILED(job->result) ? TarnStep{} : TarnStep{load_place};
}

// Registers a variable under its full name. The bit offset must be final by now, so load_place
// sets it before it calls this.
TARN_RESULT add_variable(TARN_ENV* env, const char* name, const TARN_PI_VARIABLE_INFO_EX& info)
{
    return service_call(env, SVC_PIVARS_ADD, name, info.direction, info.data_type, info.bit_size,
                        info.bit_offset);
}

// The alias of the AL status's error bit, unless a variable has its name already.
TARN_RESULT add_alias(TARN_ENV* env, const TARN_SLAVE_RECORD* record)
{
    // The alias has a name of its own, made of the slave's name and the suffix, which plan did not
    // measure; hence the length check here.
    char name[TARN_SLAVE_NAME_BUFFER];
    if (!slave_variable_name(record, kSlaveAlErrorSuffix, name)) {
        // Reports the length the name would have had: the slave's name plus the suffix without its
        // terminating zero, which sizeof counts and the subtraction takes off again.
        raise(env, TARN_EVENT_SLAVE_VARIABLE_NAME_LONG,
              record->name_length + static_cast<std::uint32_t>(sizeof(kSlaveAlErrorSuffix) - 1));
        return TARN_E_BUFFER_LIMIT;
    }
    // An existing variable of that name wins and counts as success. The descriptor read into this
    // local is not looked at further.
    TARN_PI_VARIABLE_INFO_EX existing{};
    if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &existing))) {
        return TARN_S_OK;
    }
    // Takes the place from the online state, so that variable must have its offset already;
    // load_place therefore calls add_alias after the loop over the slave's variables.
    const TARN_PI_VARIABLE_INFO_EX& online = record->variables[TARN_SLAVE_VAR_ONLINE_STATE];
    TARN_PI_VARIABLE_INFO_EX alias{};
    alias.direction = online.direction;
    alias.data_type = TARN_DATA_TYPE_BOOL;
    alias.bit_size = 1;
    // The alias adds no bits to the image, it overlays bit 4 of the online state. With the online
    // state at bit 80 the alias stands at bit 84, and a write to the state shows in both.
    alias.bit_offset = online.bit_offset + 4;
    return add_variable(env, name, alias);
}

TarnStep load_place(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Both sums are zero when the process image declares every variable of every slave. The
    // placing loop and the aliases are passed over then, and the clients map the declared places.
    if (self->input_bits == 0 && self->output_bits == 0) {
        return {load_clients};
    }
    // Packed bit by bit in slave order from each block's start.
    self->next_input_bit = self->input_block != TARN_SLAVE_NO_BLOCK ? 8 * self->input_block : 0;
    // Block offsets count bytes and variables count bits: an output block at byte 10 starts at bit
    // 80. Without a block the zero is just a filler, because no unplaced variable of that
    // direction exists to use it.
    self->next_output_bit = self->output_block != TARN_SLAVE_NO_BLOCK ? 8 * self->output_block : 0;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        TARN_SLAVE_RECORD* record = self->records[i];
        for (std::uint32_t v = 0; v < TARN_SLAVE_VAR_COUNT; ++v) {
            TARN_PI_VARIABLE_INFO_EX& info = record->variables[v];
            // A variable declared in the process image came out of plan with its real offset and
            // is already registered; placing it again would move it into the module's block and
            // add it twice.
            if (info.bit_offset != TARN_SLAVE_NOT_PLACED) {
                continue;
            }
            // A reference, so that the advance below moves the running position of the right area.
            // Inputs and outputs are packed independently of each other.
            std::uint32_t& next = info.direction == TARN_PI_VARIABLE_INPUT ? self->next_input_bit
                                                                           : self->next_output_bit;
            info.bit_offset = next;
            // No padding to byte borders: after a 1-bit variable at bit 80, a 16-bit one starts at
            // bit 81. plan added up the same sizes, so the last variable ends within the block.
            next += info.bit_size;
            char name[TARN_SLAVE_NAME_BUFFER];
            // The answer can be ignored here, because plan built the same name from the same
            // suffix and ended the load if it did not fit.
            slave_variable_name(record, kSlaveVariables[v].suffix, name);
            const TARN_RESULT result = add_variable(env, name, info);
            if (TARN_FAILED(result)) {
                raise(env, TARN_EVENT_SLAVE_CLIENT_FAILED, result);
                job->result = result;
                return {};
            }
        }
        // Once per slave, whether its online state was placed just now or was declared beforehand;
        // in both cases the offset is known at this point.
        const TARN_RESULT result = add_alias(env, record);
        if (TARN_FAILED(result)) {
            raise(env, TARN_EVENT_SLAVE_CLIENT_FAILED, result);
            job->result = result;
            return {};
        }
    }
    return {load_clients};
}

// Destroys the client with its area clients, at once (it is never attached).
void slave_close_client(TARN_ENV* env, TARN_PI_CLIENT** client)
{
    // A null client is passed over and the pointer is cleared afterwards, so closing twice, or
    // closing a client that was not made, does nothing.
    if (*client != nullptr) {
        service_call(env, SVC_PI_CLIENT_DESTROY, *client);
        *client = nullptr;
    }
}

// The slave module's process-image client of the kind (writer or reader) over the variables of
// the direction, in the area, with the area client of that area and a buffer of its size; every
// mapping is made at once. The client is not attached: its area clients are in the image from
// their mappings on, and the module writes and reads through them, so the delivery buffers and
// completions an attach makes would never be used. A failure closes the client again.
TARN_RESULT make_client(TARN_ENV* env, TARN_SLAVE_CONTEXT* self, std::uint32_t kind,
                        std::uint32_t area, std::uint8_t direction, TARN_PI_CLIENT** client,
                        TARN_PI_AREA_CLIENT** area_client, std::uint8_t** buffer,
                        std::uint32_t* size)
{
    // Everything is built in locals and handed over at the end. A failed call therefore leaves the
    // context's client, area client, buffer and size as they were.
    TARN_PI_CLIENT* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_CREATE, kind,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_PI_CLIENT_SET_NAME, made, kSlaveClientName);
    // The result is part of both loop conditions, so the first mapping that fails ends the whole
    // walk, and the event below is raised once.
    for (std::uint16_t i = 0; i < self->count && TARN_SUCCEEDED(result); ++i) {
        const TARN_SLAVE_RECORD* record = self->records[i];
        for (std::uint32_t v = 0; v < TARN_SLAVE_VAR_COUNT && TARN_SUCCEEDED(result); ++v) {
            const TARN_PI_VARIABLE_INFO_EX& info = record->variables[v];
            // The table's direction and the actual one must both match. A variable that the ENI
            // declares on the other side than the table expects is thus mapped by neither the
            // reader nor the writer, and one without bits has nothing to map.
            if (kSlaveVariables[v].direction != direction || info.direction != direction ||
                info.bit_size == 0) {
                continue;
            }
            result =
                service_call(env, SVC_PI_CLIENT_MAP, made, area, info.bit_offset, info.bit_size);
            if (TARN_FAILED(result)) {
                raise(env, TARN_EVENT_SLAVE_MAPPING_FAILED, result);
            }
        }
    }
    // The area clients come back in a fixed order, inputs at index 0 and outputs at index 1. They
    // belong to the client made above and go with it, which is why they are not destroyed
    // separately.
    TARN_PI_AREA_CLIENT* areas[2] = {};
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_CLIENT_GET_AREA_CLIENTS, made, &areas[0], &areas[1]);
    }
    TARN_PI_AREA_CLIENT* own = areas[area == TARN_PI_AREA_INPUTS ? 0 : 1];
    std::uint32_t bytes = 0;
    if (TARN_SUCCEEDED(result)) {
        // Asked after the last mapping, so that the size covers the variables just mapped.
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, own, &bytes);
    }
    std::uint8_t* made_buffer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // A client without mapped bytes still gets one byte, so that a null pointer means lack of
        // memory and nothing else.
        made_buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, bytes != 0 ? bytes : 1));
        if (made_buffer == nullptr) {
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_FAILED(result)) {
        // The buffer is the last thing that can fail, so on this path it is null and the client is
        // all there is to undo.
        slave_close_client(env, &made);
        return result;
    }
    *client = made;
    *area_client = own;
    *buffer = made_buffer;
    *size = bytes;
    return TARN_S_OK;
}

TarnStep load_clients(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // The control reader first, then the status writer.
    TARN_RESULT result = make_client(
        env, self, TARN_PI_CLIENT_FLAG_READER, TARN_PI_AREA_OUTPUTS, TARN_PI_VARIABLE_OUTPUT,
        &self->control_reader, &self->control_client, &self->control_buffer, &self->control_size);
    if (TARN_SUCCEEDED(result)) {
        result = make_client(env, self, TARN_PI_CLIENT_FLAG_WRITER, TARN_PI_AREA_INPUTS,
                             TARN_PI_VARIABLE_INPUT, &self->status_writer, &self->status_client,
                             &self->status_buffer, &self->status_size);
    }
    // If the writer fails after the reader was made, the reader stays in the context.
    // release_clients later takes both pairs, made or not, because destroy_client copes with a
    // null client.
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVENT_SLAVE_CLIENT_FAILED, result);
        job->result = result;
        return {};
    }
    return {load_range_variables};
}

// One range variable's entry of the item list, in one block: the entry, its items and the
// suffix's text. Only the entry carries TARN_PI_SPEC_ALLOCATED, so the job frees it in one.
struct RangeEntry {
    // Has to stay the first member: range_entry returns the address of this array, and free_list
    // frees that same address as the whole block. The ten words are the tag, eight addresses of
    // items and the closing zero.
    Word entry[10];
    Word slave_name[3];
    Word suffix_name[3];
    Word size[2];
    Word storage[2];
    Word type[2];
    Word create[1];
    Word value[2];
    Word fail[2];
    char suffix[32];
};

Word* range_entry(TARN_ENV* env, const TARN_SLAVE_RECORD* record, const char* direction,
                  std::uint32_t index, bool start, const std::uint32_t* value)
{
    // Zeroed memory matters: create is a bare tag, and words that are not written below stay zero.
    auto* block = static_cast<RangeEntry*>(env_alloc_zeroed(env, sizeof(RangeEntry)));
    if (block == nullptr) {
        return nullptr;
    }
    // Gives names such as ".Outputs0.BitStart". The longest case, ".Outputs65535.BitLength", takes
    // 23 characters and the terminating zero, which fits the 32 bytes.
    std::snprintf(block->suffix, sizeof(block->suffix), "%s%d%s", direction,
                  static_cast<int>(index), start ? ".BitStart" : ".BitLength");
    // The name is put together by the list's reader from two texts. The first is the record's own
    // name, not a copy, so the slave table has to stay in place while the list is in use.
    const Word slave_name[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word_of(record->name), 0};
    const Word suffix_name[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word_of(block->suffix), 0};
    std::memcpy(block->slave_name, slave_name, sizeof(slave_name));
    std::memcpy(block->suffix_name, suffix_name, sizeof(suffix_name));
    block->size[0] = TARN_PI_SPEC_TAG_BIT_SIZE;
    block->size[1] = 32;
    block->storage[0] = TARN_PI_SPEC_TAG_STORAGE;
    block->storage[1] = TARN_PI_VARIABLE_INPUT;
    block->type[0] = TARN_PI_SPEC_TAG_DATA_TYPE;
    block->type[1] = TARN_DATA_TYPE_UDINT;
    block->create[0] = TARN_PI_SPEC_TAG_CREATE_MISSING;
    block->value[0] = TARN_PI_SPEC_TAG_DEFAULT_VALUE;
    // The address of the range's number and not the number itself, which again ties the entry to
    // the record's table.
    block->value[1] = word_of(value);
    block->fail[0] = TARN_PI_SPEC_TAG_FAIL_EVENT;
    block->fail[1] = TARN_EVENT_SLAVE_RANGE_VARIABLES_FAILED;
    const Word entry[] = {TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST | TARN_PI_SPEC_ALLOCATED,
                          word_of(block->slave_name),
                          word_of(block->suffix_name),
                          word_of(block->size),
                          word_of(block->storage),
                          word_of(block->type),
                          word_of(block->create),
                          word_of(block->value),
                          word_of(block->fail),
                          0};
    std::memcpy(block->entry, entry, sizeof(entry));
    return block->entry;
}

void free_list(TARN_ENV* env, Word* list, std::uint32_t filled)
{
    // Frees the entries before the list that holds their addresses. They start at index 1, behind
    // the list's own tag, and just the filled ones are touched, since the slots after them are
    // still zero.
    for (std::uint32_t i = 0; i < filled; ++i) {
        env_free(env, reinterpret_cast<void*>(list[1 + i]));
    }
    env_free(env, list);
}

TarnStep load_range_variables(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    std::uint32_t total = 0;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        // Two variables per range, its start and its length.
        total += 2u * (self->records[i]->outputs.count + self->records[i]->inputs.count);
    }
    if (total == 0) {
        return {load_initial_values};
    }
    // One word more for the leading tag and one for the closing zero, which the zeroed memory
    // supplies. Two slaves with one output and one input range each have a total of 2 * 2 * (1 +
    // 1) = 8 entries and a list of 10 words.
    auto* list = static_cast<Word*>(env_alloc_zeroed(env, sizeof(Word) * (total + 2)));
    if (list == nullptr) {
        job->result = TARN_E_NO_MEMORY;
        return {};
    }
    list[0] = TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST | TARN_PI_SPEC_ALLOCATED;
    std::uint32_t filled = 0;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        const TARN_SLAVE_RECORD* record = self->records[i];
        for (const auto& [ranges, direction] :
             {std::pair{&record->outputs, ".Outputs"}, std::pair{&record->inputs, ".Inputs"}}) {
            // The number in the variable's name starts again at 0 for each direction and each
            // slave; the slave's name and the direction keep the names apart.
            for (std::uint16_t r = 0; r < ranges->count; ++r) {
                for (bool start : {true, false}) {
                    // Must be a reference: the address of its start or length goes into the list,
                    // and the address of a loop-local copy would dangle before the list is read.
                    const TARN_SLAVE_PI_RANGE& range = ranges->entries[r];
                    Word* entry = range_entry(env, record, direction, r, start,
                                              start ? &range.bit_start : &range.bit_length);
                    if (entry == nullptr) {
                        // The list has not been handed over yet, so it is still this step's to
                        // free, together with the entries made so far.
                        free_list(env, list, filled);
                        job->result = TARN_E_NO_MEMORY;
                        return {};
                    }
                    list[1 + filled++] = word_of(entry);
                }
            }
        }
    }
    // The job frees the list once it has ended.
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_PIVARS_CREATE_FROM_SPEC, list, self->queue, &request);
    // The creation may be answered at once or later; in the second case the initial values are not
    // written before the answer is in.
    await_answer(job, result, request);
    return TARN_FAILED(job->result) ? TarnStep{} : TarnStep{load_initial_values};
}

// The values the slave's variables start with: no position yet, the ENI's identity.
TARN_RESULT write_initial_values(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    // Two 0xFF bytes read as 65535 once slave_get_active_positions puts them together, which tells
    // an unknown position from position 0.
    const std::uint8_t none[2] = {0xFF, 0xFF};
    for (std::uint16_t i = 0; i < self->count; ++i) {
        const TARN_SLAVE_RECORD* record = self->records[i];
        for (TARN_SLAVE_VARIABLE v : {TARN_SLAVE_VAR_POSITION_INDEX, TARN_SLAVE_VAR_ADAPTER_INDEX,
                                      TARN_SLAVE_VAR_POSITION_ON_ADAPTER}) {
            // The first failing write ends the walk, and the slaves after it keep what the image
            // holds.
            const TARN_RESULT result = slave_write_variable(env, self, record, v, none);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        // The identity is turned into its 16 bytes first, because the variable is written as raw
        // bytes and not as the record's structure.
        std::uint8_t identity[16];
        slave_identity_bytes(record->identity, identity);
        const TARN_RESULT result =
            slave_write_variable(env, self, record, TARN_SLAVE_VAR_SLAVE_IDENTITY, identity);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// The values are written here, in the master environment, before anything of the work
// executor uses the writer: a hand-over to the work executor and back would hold the load up on
// the polled platform, where nobody runs the work executor while the loader waits.
TarnStep load_initial_values(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    // The writes' failures do not stop the load.
    write_initial_values(env, slave_context(context));
    return {load_ranges};
}

TarnStep load_ranges(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_RESULT result = TARN_S_OK;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        TARN_SLAVE_RECORD* record = self->records[i];
        for (const auto& [ranges, area] : {std::pair{&record->outputs, TARN_PI_AREA_OUTPUTS},
                                           std::pair{&record->inputs, TARN_PI_AREA_INPUTS}}) {
            for (std::uint16_t r = 0; r < ranges->count; ++r) {
                TARN_PI_RANGE* handle = nullptr;
                result = service_call(env, SVC_PIUPDATE_RANGE_CREATE, ranges->entries[r].bit_start,
                                      ranges->entries[r].bit_length, area, &handle);
                // This ends the step and the job with success at the first range, so the records
                // keep no handles and the release finds none to destroy.
                if (result == TARN_E_NOT_IMPLEMENTED) {
                    // A library without the cyclic update switches no commands: nothing to claim.
                    job->result = TARN_S_OK;
                    return {};
                }
                if (TARN_FAILED(result)) {
                    break;
                }
                // Grown through a copy of the pointer: if the memory runs out, the record still
                // has its old array with the handles stored so far, and release_table can destroy
                // them.
                void* grown = ranges->handles;
                service_call(env, SVC_MEMORY_REALLOC,
                             sizeof(TARN_PI_RANGE*) * (ranges->handle_count + 1u), &grown);
                if (grown == nullptr) {
                    // The new handle is in no table yet, so nobody else could destroy it later.
                    service_call(env, SVC_PIUPDATE_RANGE_DESTROY, handle);
                    job->result = TARN_E_NO_MEMORY;
                    return {};
                }
                ranges->handles = static_cast<TARN_PI_RANGE**>(grown);
                // The count goes up together with the stored handle, so it matches the number of
                // valid entries, which release_table counts down.
                ranges->handles[ranges->handle_count++] = handle;
            }
        }
    }
    job->result = result;
    return {};
}

// The planning part of the load, at once in the hook: every variable's descriptor, and the bits
// the module's own blocks need.
TARN_RESULT plan(TARN_ENV* env, TARN_SLAVE_CONTEXT* self)
{
    // The sums and block offsets of an earlier load must not leak into this one: stale sums would
    // ask for too large a block, and a stale offset would look like a block to free.
    self->input_bits = 0;
    self->output_bits = 0;
    self->input_block = TARN_SLAVE_NO_BLOCK;
    self->output_block = TARN_SLAVE_NO_BLOCK;
    self->input_block_bytes = 0;
    self->output_block_bytes = 0;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        TARN_SLAVE_RECORD* record = self->records[i];
        for (std::uint32_t v = 0; v < TARN_SLAVE_VAR_COUNT; ++v) {
            char name[TARN_SLAVE_NAME_BUFFER];
            // Names are checked for the whole table before the job starts, so a name that is too
            // long ends the load before any block or client is made.
            if (!slave_variable_name(record, kSlaveVariables[v].suffix, name)) {
                raise(env, TARN_EVENT_SLAVE_VARIABLE_NAME_LONG,
                      record->name_length +
                          static_cast<std::uint32_t>(std::strlen(kSlaveVariables[v].suffix)));
                return TARN_E_BUFFER_LIMIT;
            }
            TARN_PI_VARIABLE_INFO_EX& info = record->variables[v];
            // A variable that the ENI's process image declares is taken as it stands.
            if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &info))) {
                // The look-up has filled in the descriptor, real offset included. Such a variable
                // adds nothing to the sums, and load_place recognises it by that offset.
                continue;
            }
            // Starts from a cleared descriptor, then takes direction and size from the table.
            info = TARN_PI_VARIABLE_INFO_EX{};
            info.direction = kSlaveVariables[v].direction;
            info.bit_size = kSlaveVariables[v].bit_size;
            info.data_type = type_of_size(info.bit_size);
            // The mark by which load_place finds the variables it has to place and register. Two
            // slaves that each lack a 16-bit and an 8-bit input bring input_bits to 48, which
            // alloc_block turns into 6 bytes.
            info.bit_offset = TARN_SLAVE_NOT_PLACED;
            (info.direction == TARN_PI_VARIABLE_INPUT ? self->input_bits : self->output_bits) +=
                info.bit_size;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The release's steps

TarnStep release_clients(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_table(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_output_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_end(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

void destroy_client(TARN_ENV* env, TARN_SLAVE_CONTEXT* self, TARN_PI_CLIENT** client,
                    TARN_PI_AREA_CLIENT** area_client, std::uint8_t** buffer)
{
    // Destroying the client takes its area clients along, so the caller's area client pointer is
    // cleared right after; kept, it would point to something gone.
    slave_close_client(env, client);
    *area_client = nullptr;
    env_free(self->master, *buffer);
    *buffer = nullptr;
}

// Whatever the incoming request and the clients' ends gave, the release goes on: every step is
// its own error step.
TarnStep release_clients(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    // The clients go first, because they are mapped onto the blocks and variables that the later
    // steps give up. Setting the result to success and the error step to the follower makes a
    // failed wait lead to the same next step as a good one.
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    job->result = TARN_S_OK;
    job->error_step = release_table;
    destroy_client(env, self, &self->control_reader, &self->control_client, &self->control_buffer);
    destroy_client(env, self, &self->status_writer, &self->status_client, &self->status_buffer);
    return {release_table};
}

void free_block(TARN_ENV* env, TARN_STEP_JOB* job, TARN_SLAVE_CONTEXT* self, std::uint32_t area,
                std::uint32_t* offset)
{
    // Covers blocks that were not needed as well as those that were refused, so the release also
    // works after a load that stopped halfway.
    if (*offset == TARN_SLAVE_NO_BLOCK) {
        return;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_FREE, area, *offset, self->release_queue, &request);
    *offset = TARN_SLAVE_NO_BLOCK;
    // A refused or immediately finished free leaves nothing to wait for. The failure is not stored
    // in the job, and the offset is cleared in either case, so the block is not freed a second
    // time.
    if (TARN_SUCCEEDED(result) && request != nullptr) {
        stepjob_await(job, request);
    }
}

TarnStep release_table(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    job->result = TARN_S_OK;
    job->error_step = release_output_block;
    for (std::uint16_t i = 0; i < self->count; ++i) {
        TARN_SLAVE_RECORD* record = self->records[i];
        for (TARN_SLAVE_RANGES* ranges : {&record->outputs, &record->inputs}) {
            // Counts down to zero while destroying, so no record is left with a count that covers
            // dead handles.
            while (ranges->handle_count != 0) {
                service_call(env, SVC_PIUPDATE_RANGE_DESTROY,
                             ranges->handles[--ranges->handle_count]);
            }
        }
    }
    // After the range handles, since they are reached through the records that this frees. The
    // loop above needs the table whole.
    slave_free_table(self->master, self);
    free_block(env, job, self, TARN_PI_AREA_INPUTS, &self->input_block);
    return {release_output_block};
}

TarnStep release_output_block(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    job->result = TARN_S_OK;
    job->error_step = release_end;
    // The second block has a step of its own because the free of the first may have left the job
    // waiting for a request.
    free_block(env, job, self, TARN_PI_AREA_OUTPUTS, &self->output_block);
    return {release_end};
}

TarnStep release_end(TARN_ENV*, TARN_STEP_JOB* job, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    job->result = TARN_S_OK;
    // The last step has no follower, so the error step of the previous one must not stay armed; it
    // would lead back here.
    job->error_step = nullptr;
    env_free(self->master, self->owner_name);
    self->owner_name = nullptr;
    self->owner_name_size = 0;
    return {};
}

// ---------------------------------------------------------------------------------------------
// The bulk reads

// A reader of the inputs over each named variable, read once and gone again (master
// environment); the first failure ends it.
struct Reading {
    // A copy of the descriptor, so that read_variables needs neither the record nor the slave
    // table.
    TARN_PI_VARIABLE_INFO_EX info;
    std::uint8_t value[2];
};

TARN_RESULT read_variables(TARN_ENV* env, Reading* readings, std::uint16_t count)
{
    TARN_PI_AREA_CLIENT* reader = nullptr;
    // The last early return: from here on a reader exists, and the function runs through to the
    // destroy at its end whatever fails.
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &reader,
                                      TARN_PI_CLIENT_READER | TARN_PI_AREA_INPUTS);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        // The reader is opened on the inputs alone, so a variable that the ENI put among the
        // outputs cannot be read through it and is refused.
        if (readings[i].info.direction != TARN_PI_VARIABLE_INPUT) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        result = service_call(env, SVC_PI_AREA_CLIENT_MAP, reader, readings[i].info.bit_offset,
                              readings[i].info.bit_size, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    std::uint32_t size = 0;
    std::uint8_t* buffer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, reader, &size);
    }
    if (TARN_SUCCEEDED(result)) {
        // As in make_client, at least one byte, so that null stands for lack of memory.
        buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
        result = buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(buffer));
    }
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        // The value holds two bytes, so a wider variable is cut to its first 16 bits; without the
        // limit the read would run past the array. An 8-bit variable fills the first byte and
        // leaves the second at zero.
        const std::uint32_t bits = readings[i].info.bit_size < 16 ? readings[i].info.bit_size : 16;
        result = service_call(
            env, SVC_PI_AREA_CLIENT_READ_BITS, reader, readings[i].info.bit_offset, bits,
            static_cast<void*>(readings[i].value), static_cast<const void*>(buffer));
    }
    // Reached by good and failed runs alike; the buffer is null if the run ended before it was
    // allocated.
    env_free(env, buffer);
    // The outcome of the destroy is not taken over, so the caller gets the result of the reading.
    service_call(env, SVC_PI_AREA_CLIENT_DESTROY, reader, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    return result;
}

// What the work executor resolves for the online states: the positions and the addresses found
// there, and the request that it completes.
struct Resolution {
    // Lives in one allocation with its addresses. The request stays null on the polled platform,
    // where resolve is called directly and nothing has to be completed.
    std::uint16_t count;
    const std::uint16_t* positions;
    std::uint16_t* addresses;
    TARN_ASYNC_REQUEST* request;
};

// Work executor: the fixed address of the configured slave at each position, the first failure
// ending it.
TARN_RESULT resolve(TARN_ENV* env, Resolution* resolution)
{
    std::uint16_t slaves = 0;
    // A failure here keeps the loop from starting and becomes the answer.
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &slaves);
    for (std::uint16_t i = 0; i < resolution->count && TARN_SUCCEEDED(result); ++i) {
        // The look-up gives a signed address; -1, the value it starts with, becomes 65535 in the
        // unsigned array.
        std::int16_t address = -1;
        result = service_call(env, SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT, resolution->positions[i],
                              &address);
        resolution->addresses[i] = static_cast<std::uint16_t>(address);
    }
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Hooks and tasks

TARN_RESULT slave_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // An empty configuration is reported but counts as loaded: no job starts, and the caller has
    // no request to wait for.
    if (self->count == 0) {
        raise(env, TARN_EVENT_SLAVE_NO_SLAVES);
        return TARN_S_OK;
    }
    // Runs before the job because its first two steps already need the sums of bits, and because
    // nothing has to be undone in the process image if it fails.
    TARN_RESULT result = plan(env, self);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Set before the job starts, since the first steps run inside stepjob_start and pass this
    // queue on.
    self->queue = queue;
    // The table is whole now: the look-ups by fixed address, some for every slave in every scan,
    // search it from here on.
    slave_index_table(self->master, self);
    TARN_RESULT started = TARN_S_OK;
    TARN_ASYNC_REQUEST* waits = stepjob_start(env, &self->load_job, load_input_block, self, queue,
                                              request, nullptr, &started);
    // A failure to start is told apart from a failure of the steps, which is in the job's result.
    if (TARN_FAILED(started)) {
        return started;
    }
    // Nothing to wait for means that the job has run to its end within the call, so its result is
    // final.
    if (waits == nullptr) {
        return self->load_job.result;
    }
    // The context's address travels as the task's argument, and slave_job_continue turns it back
    // into the context when the awaited request is answered.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, &kContinueDesc,
                          reinterpret_cast<std::uintptr_t>(self));
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT slave_job_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* self = reinterpret_cast<TARN_SLAVE_CONTEXT*>(argument);
    // Description and argument are passed along again, so that the job can hang the same task on
    // the next request it waits for. The load's outcome belongs to the job, and the task itself
    // reports success.
    stepjob_continue(env, &self->load_job, self, &kContinueDesc, argument);
    return TARN_S_OK;
}

TARN_RESULT slave_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    // Set before either path starts the release, because free_block and the binding in
    // slave_job_release use it.
    self->release_queue = queue;
    if (request == nullptr) {
        // No chain to join: the release runs here, and goes on from what it waits for.
        TARN_ASYNC_REQUEST* waits =
            stepjob_start(env, &self->release_job, release_clients, self, queue, nullptr, nullptr);
        if (waits == nullptr) {
            return TARN_S_OK;
        }
        // The argument is zero because slave_job_release reads it only when it has to bind the
        // job, and here the job is already running.
        const TARN_RESULT added =
            service_call(env, SVC_ASYNCREQ_ADD_TASK, waits, &kReleaseDesc, std::uintptr_t{0});
        return TARN_FAILED(added) ? added : TARN_S_PENDING;
    }
    // With a request to wait for, the release is put behind it: the request's address becomes the
    // task's argument, read before the call below receives the same pointer variable.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request,
                                            &kReleaseDesc, incoming, &self->release_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT slave_job_release(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_STEP_JOB* job = &self->release_job;
    // Tells the two ways in apart. A job started by slave_on_config_unload, or one that already
    // waited, is running and is just driven on; otherwise this is the first run and the job is
    // bound here.
    if (!stepjob_running(job)) {
        // Run by the chain behind the caller's request, which the job takes first.
        stepjob_bind(job, release_clients, self->release_queue,
                     reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), self->release_request);
        // A failed incoming request must not skip the release, so its error path enters at the
        // same first step.
        job->error_step = release_clients;
    }
    const TARN_RESULT driven = stepjob_continue(env, job, self, &kReleaseDesc, 0);
    // The request is forgotten once the job has ended, so the next unload does not start with an
    // old one; while the job is pending it is still needed.
    if (driven != TARN_S_PENDING) {
        self->release_request = nullptr;
    }
    return TARN_S_OK;
}

TARN_RESULT slave_get_active_positions(TARN_ENV* env, void* context, std::uint16_t count,
                                       const std::uint16_t* indexes, std::uint16_t* positions)
{
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (indexes == nullptr || positions == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_SLAVE_CONTEXT* self = slave_context(context);
    // One entry per asked index, so the answers keep the caller's order and an index given twice
    // is simply read twice.
    auto* readings = static_cast<Reading*>(env_alloc_zeroed(env, sizeof(Reading) * count));
    if (readings == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = TARN_S_OK;
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        const TARN_SLAVE_RECORD* record = slave_at(self, indexes[i]);
        // An index without a slave, or a slave without a name, makes the whole call fail; nothing
        // is read from the image then.
        if (record == nullptr || record->name == nullptr) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        readings[i].info = record->variables[TARN_SLAVE_VAR_POSITION_INDEX];
    }
    if (TARN_SUCCEEDED(result)) {
        result = read_variables(env, readings, count);
    }
    if (TARN_SUCCEEDED(result)) {
        // Written after the last read has succeeded, so a failing call leaves the caller's array
        // untouched.
        for (std::uint16_t i = 0; i < count; ++i) {
            // The image holds the low byte first: the bytes 0x05 and 0x01 give 0x0105, which is
            // 261.
            positions[i] =
                static_cast<std::uint16_t>(readings[i].value[0] | readings[i].value[1] << 8);
        }
    }
    env_free(env, readings);
    return result;
}

TARN_RESULT slave_job_resolve_positions(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* resolution = reinterpret_cast<Resolution*>(argument);
    // Completing the request is the last use of the resolution, since the waiting thread may free
    // the block as soon as it wakes. The resolving is an argument of the call and is therefore
    // finished before it.
    service_call(env, SVC_ASYNCREQ_COMPLETE, resolution->request, resolve(env, resolution));
    return TARN_S_OK;
}

TARN_RESULT slave_get_online_states(TARN_ENV* env, void* context, std::uint16_t count,
                                    const std::uint16_t* positions, std::uint8_t* states)
{
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (positions == nullptr || states == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_SLAVE_CONTEXT* self = slave_context(context);
    // The resolution and its addresses in one block, which a wait that fails leaves to the
    // task that still writes it.
    auto* resolution = static_cast<Resolution*>(
        env_alloc_zeroed(env, sizeof(Resolution) + sizeof(std::uint16_t) * count));
    auto* readings = static_cast<Reading*>(env_alloc_zeroed(env, sizeof(Reading) * count));
    // Either allocation may have worked, so both are given back.
    if (resolution == nullptr || readings == nullptr) {
        env_free(env, resolution);
        env_free(env, readings);
        return TARN_E_NO_MEMORY;
    }
    // The addresses start right behind the structure in the same block: for three positions, 6
    // bytes beyond its end are reserved for them.
    auto* addresses = reinterpret_cast<std::uint16_t*>(resolution + 1);
    *resolution = Resolution{count, positions, addresses, nullptr};
    // The topology answers on the work executor: this thread waits for it there, or, on the
    // polled platform, where the application's thread runs every executor's tasks, asks it in
    // the work executor's environment itself.
    TARN_RESULT result = TARN_S_OK;
    // Waiting here on the polled platform would hang, because the thread that waits is the one
    // that would have to run the task. Without a work environment the topology cannot be asked at
    // all.
    if (taskqueue_is_polled()) {
        result = self->work_env != nullptr ? resolve(self->work_env, resolution)
                                           : TARN_E_NOT_IMPLEMENTED;
    } else {
        result = service_call(env, SVC_ASYNCREQ_CREATE, &resolution->request);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_TASK_POST, &kResolveDesc,
                                  reinterpret_cast<std::uintptr_t>(resolution), TARN_EXECUTOR_WORK);
            // The task was not queued and will not complete the request, so it is fired here
            // without a wait.
            if (TARN_FAILED(result)) {
                service_call(env, SVC_ASYNCREQ_FIRE, resolution->request);
            } else {
                const TARN_RESULT waited =
                    service_call(env, SVC_ASYNCREQ_WAIT, resolution->request, 0xFFFFFFFFu);
                // A failed wait has two meanings. If the request is completed, the failure is the
                // resolver's own answer and the block is free to go. If not, the task may still
                // write to the block, so just the readings are freed and the resolution is left
                // alone.
                if (TARN_FAILED(waited) && resolution->request->completed == 0) {
                    env_free(env, readings);
                    return waited;
                }
                result = waited;
                service_call(env, SVC_ASYNCREQ_FIRE, resolution->request);
            }
        }
    }
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        // Goes from the address found on the bus back to the configured slave, whose record knows
        // where its online state lies. An address without a record fails the whole call.
        const TARN_SLAVE_RECORD* record = slave_find(self, addresses[i]);
        if (record == nullptr) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        readings[i].info = record->variables[TARN_SLAVE_VAR_ONLINE_STATE];
    }
    if (TARN_SUCCEEDED(result)) {
        result = read_variables(env, readings, count);
    }
    if (TARN_SUCCEEDED(result)) {
        for (std::uint16_t i = 0; i < count; ++i) {
            // The state is returned as the first byte of what was read, and again the caller's
            // array is filled only after the last read has succeeded.
            states[i] = readings[i].value[0];
        }
    }
    env_free(env, resolution);
    env_free(env, readings);
    return result;
}
