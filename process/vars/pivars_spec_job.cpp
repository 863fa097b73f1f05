// Publishing variables from item lists: one step job per call of
// SVC_PIVARS_CREATE_FROM_SPEC verifies the entries whose variables exist, lays the new ones out
// bit by bit, allocates one block per kind of storage, registers the variables at their final
// offsets, tells the caller each offset and writes default values.
//
// The job is a step job: every step names the next; a step that starts an operation which answers
// 7 with a request makes the job wait, and the continuation task, attached to that request, drives
// it on. A failing step stores the caller's event code with a reason and two parameters; the step
// job raises it when the job ends.
#include "process/vars/pivars_spec_job.h"

#include "core/registrar/registrar.h"
#include "process/image/pi_services.h"
#include "process/vars/pispec.h"
#include "process/vars/pivars_names.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/stepjob/stepjob.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/taskqueue_services.h"

#include <cstring>
#include <iterator>

namespace {

// Declared ahead of the definitions because kRegistrations takes both handlers as template
// arguments.
TARN_RESULT pivars_create_from_spec(TARN_ENV* env, void* context, const TARN_PI_VARIABLE_SPEC* spec,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pivars_job_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_PIVARS_CREATE_FROM_SPEC, pivars_create_from_spec>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_JOB_CONTINUE, pivars_job_continue>(TARN_ENV_KIND_MASTER),
};

// The descriptor reaches pivars_job_continue by service id; drive passes the job pointer
// separately as the task argument, so one constant descriptor serves all jobs.
const TARN_TASK_DESC kContinueDesc = {TARN_EXECUTOR_ANY, 0x2000, 0, SVC_PIVARS_JOB_CONTINUE.id};

// Kinds of storage, in the order their blocks are allocated.
enum Storage : std::uint32_t { kInputs, kOutputs, kStaticInputs, kStaticOutputs, kStorageCount };
// Indexed by Storage, so the order must match the enum: step_alloc_blocks passes kBlockFlags[kind]
// for the bits counted in bits[kind].
constexpr std::uint32_t kBlockFlags[kStorageCount] = {TARN_PI_AREA_INPUTS, TARN_PI_AREA_OUTPUTS,
                                                      TARN_PI_AREA_INPUTS | TARN_PI_BLOCK_STATIC,
                                                      TARN_PI_AREA_OUTPUTS | TARN_PI_BLOCK_STATIC};

constexpr std::size_t kNameBuffer = 512;

// Plan for one variable still to be created. The place of its block is not known yet, so the
// offset is relative and step_register adds the block's position. The entry is kept as an index
// and looked up again for name, storage and type.
struct LayoutItem {
    std::uint32_t entry;  // index of the variable entry
    std::uint32_t offset; // bit offset inside the block of its storage
    std::uint32_t size;
};

// State carried from step to step. It is allocated zeroed, so counters, bit totals and pointers
// start at zero. job_free releases what it owns: the layout items, the attach list and the parts
// of the item list flagged TARN_PI_SPEC_ALLOCATED.
struct SpecJob {
    TARN_STEP_JOB header;
    // Read again in nearly every step, also after waits, so the list must stay valid until the job
    // ends.
    const TARN_PI_VARIABLE_SPEC* spec;
    // Position of the current pass over the entries. It is set back to 0 before the pass that
    // writes defaults.
    std::uint32_t entry;
    LayoutItem* items;
    std::uint32_t item_index; // layout: item count; registration: next item
    std::uint32_t item_total; // layout: capacity; registration: item count
    // Bits used so far per kind, alignment gaps included. Zero means that no block is allocated
    // for the kind.
    std::uint32_t bits[kStorageCount];
    // Filled in by SVC_PI_BLOCK_ALLOC, perhaps after a wait. step_register multiplies it by 8, so
    // it counts bytes.
    std::uint32_t block[kStorageCount];
    std::uint32_t alloc_step; // next kind of storage whose block is allocated
    // Kept here rather than on the stack because the attach operation may still be pending when
    // step_defaults returns.
    TARN_PI_VARIABLE_SPEC* attach_list;
    TARN_PI_AREA_CLIENT* attachment;
    // The pointer found in the entry, not a copy: the value must stay readable until
    // step_write_default has run.
    const void* default_value;
    TARN_ASYNC_REQUEST* sub; // sub-request slot of the operations the job starts
    bool made_request;       // the job's own request exists; its completion frees the job
};

// ---------------------------------------------------------------------------------------------
// Reading entries.

const TARN_PI_VARIABLE_SPEC* entry_at(const SpecJob* job, std::uint32_t index)
{
    // A null result past the last entry is what ends the passes in step_check and step_defaults.
    return pi_spec_find(job->spec, TARN_PI_SPEC_TAG_VARIABLE, index);
}

bool has(const TARN_PI_VARIABLE_SPEC* entry, std::uint32_t tag)
{
    return pi_spec_find(entry, tag) != nullptr;
}

std::uint32_t u32_or(const TARN_PI_VARIABLE_SPEC* entry, std::uint32_t tag, std::uint32_t fallback)
{
    std::uint32_t value = fallback;
    // The result is ignored on purpose: without a readable item the fallback is meant to stand.
    pi_spec_u32(entry, tag, &value);
    return value;
}

// The low byte holds the direction, the next byte the static flag. With TARN_PI_VARIABLE_INPUT in
// the low byte, 0x0100 added gives kStaticInputs and nothing added gives kInputs. A direction
// other than input counts as output.
Storage storage_of(std::uint32_t storage_item)
{
    const bool input = (storage_item & 0xFF) == TARN_PI_VARIABLE_INPUT;
    const bool is_static = ((storage_item >> 8) & 0xFF) != 0;
    if (is_static) {
        return input ? kStaticInputs : kStaticOutputs;
    }
    return input ? kInputs : kOutputs;
}

// Telling the offset is optional: an entry without the item, or with a null pointer in it, is
// passed over silently.
void write_offset(const TARN_PI_VARIABLE_SPEC* entry, std::uint32_t offset)
{
    void* target = nullptr;
    if (TARN_SUCCEEDED(pi_spec_pointer(entry, TARN_PI_SPEC_TAG_OFFSET_OUT, &target)) &&
        target != nullptr) {
        // Copied bytewise, so the caller's target need not be aligned for a 32-bit value.
        std::memcpy(target, &offset, sizeof(offset));
    }
}

bool is_name_part(std::uint32_t tag)
{
    // Relies on the name tags being one unbroken range from NAME_MASTER to NAME_NUMBER.
    return tag >= TARN_PI_SPEC_TAG_NAME_MASTER && tag <= TARN_PI_SPEC_TAG_NAME_NUMBER;
}

// The entry's name in a zeroed buffer. A part that does not fit (or cannot be had) refuses the
// whole name rather than let a cut name be looked up or registered.
TARN_RESULT compose_name(TARN_ENV* env, const TARN_PI_VARIABLE_SPEC* entry,
                         char (&buffer)[kNameBuffer])
{
    std::memset(buffer, 0, sizeof(buffer));
    // One byte less than the buffer is offered, so the zero in the last byte survives and a name
    // that fills the capacity is still terminated.
    std::uint32_t capacity = kNameBuffer - 1;
    return pivars_spec_to_name(env, buffer, &capacity, entry);
}

// ---------------------------------------------------------------------------------------------
// Failures and the end of the job.

TarnStep fail(SpecJob* job, std::uint32_t code, std::uint32_t reason, std::uint32_t actual,
              std::uint32_t expected, TARN_RESULT result)
{
    // Returning an empty step ends the job. Several steps call this with TARN_S_OK and drop the
    // returned step: that only stores the event beforehand, so that an operation failing later,
    // after a wait, is reported with it.
    job->header.event = code;
    job->header.event_parameters[0] = reason;
    job->header.event_parameters[1] = actual;
    job->header.event_parameters[2] = expected;
    job->header.result = result;
    return TarnStep{};
}

std::uint32_t entry_event(const TARN_PI_VARIABLE_SPEC* entry)
{
    return u32_or(entry, TARN_PI_SPEC_TAG_FAIL_EVENT, 0);
}

// Taken from the top of the list instead of a single entry; used for failures in allocating blocks
// and in attaching or releasing default values.
std::uint32_t top_event(const SpecJob* job)
{
    return u32_or(job->spec, TARN_PI_SPEC_TAG_FAIL_EVENT, 0);
}

// Frees an item and, for a list, what hangs below it. An item without the ALLOCATED flag belongs
// to someone else and stops the descent, so its children are left alone too.
void free_allocated(TARN_ENV* env, const TARN_PI_VARIABLE_SPEC* item)
{
    if (item == nullptr || (item[0] & TARN_PI_SPEC_ALLOCATED) == 0) {
        return;
    }
    if (pi_spec_is_list(item)) {
        // The children go first, because the pointers to them are stored in the list itself. A
        // zero word ends the list.
        for (const TARN_PI_VARIABLE_SPEC* word = item + 1; *word != 0; ++word) {
            free_allocated(env, reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*word));
        }
    }
    env_free(env, const_cast<TARN_PI_VARIABLE_SPEC*>(item));
}

// The job goes last, since its fields supply the other pointers. Steps that free a member earlier
// must set it to null, or it would be freed twice here.
void job_free(TARN_ENV* env, SpecJob* job)
{
    free_allocated(env, job->attach_list);
    free_allocated(env, job->spec);
    env_free(env, job->items);
    env_free(env, job);
}

// Completion callback handed to stepjob_start. It runs when the job's own request completes, and
// from then on the job pointer is dead.
TARN_RESULT job_completed(TARN_ENV* env, std::uintptr_t context)
{
    job_free(env, reinterpret_cast<SpecJob*>(context));
    return TARN_S_OK;
}

// Makes the job wait when the operation answered 7 with a request; an immediate error is the
// step's failure (the caller stores its event first).
bool started(SpecJob* job, TARN_RESULT result)
{
    if (TARN_FAILED(result)) {
        job->header.result = result;
        return false;
    }
    // A pending answer without a request leaves nothing to wait for, so the job simply goes on
    // with the next step.
    if (result == TARN_S_PENDING && job->sub != nullptr) {
        TARN_ASYNC_REQUEST* const awaited = job->sub;
        // The slot is emptied before waiting, so the next operation starts with a clear one and an
        // old request is not awaited again.
        job->sub = nullptr;
        stepjob_await(&job->header, awaited);
        job->made_request = job->header.request != nullptr;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Steps.

TarnStep step_check(TARN_ENV* env, TARN_STEP_JOB* header, void* context);
TarnStep step_alloc_blocks(TARN_ENV* env, TARN_STEP_JOB* header, void* context);
TarnStep step_register(TARN_ENV* env, TARN_STEP_JOB* header, void* context);
TarnStep step_defaults(TARN_ENV* env, TARN_STEP_JOB* header, void* context);
TarnStep step_release_default(TARN_ENV* env, TARN_STEP_JOB* header, void* context);

// Plans a missing variable that has no offset given. Nothing is registered yet: the bit totals of
// the whole list must be known before the blocks can be allocated. Success moves on to the next
// entry and returns to step_check.
TarnStep layout(TARN_ENV* env, SpecJob* job, const TARN_PI_VARIABLE_SPEC* entry)
{
    const std::uint32_t code = entry_event(entry);
    if (job->item_index == job->item_total) {
        // The capacity runs 0, 4, 8, 16 and so on. The old items are copied before their array is
        // freed.
        const std::uint32_t grown = job->item_total == 0 ? 4 : job->item_total * 2;
        auto* items = static_cast<LayoutItem*>(env_alloc_zeroed(env, grown * sizeof(LayoutItem)));
        if (items == nullptr) {
            return fail(job, code, 9, 0, 0, TARN_E_NO_MEMORY);
        }
        if (job->items != nullptr) {
            std::memcpy(items, job->items, job->item_index * sizeof(LayoutItem));
            env_free(env, job->items);
        }
        job->items = items;
        job->item_total = grown;
    }
    LayoutItem& item = job->items[job->item_index];
    // The slot is filled in place but counted only by the increment of item_index at the end, so
    // an entry that fails halfway is not part of the layout.
    item = LayoutItem{job->entry, 0, 0};
    std::uint32_t storage = 0;
    if (TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_STORAGE, &storage))) {
        return fail(job, code, 10, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    if (!has(entry, TARN_PI_SPEC_TAG_DATA_TYPE)) {
        return fail(job, code, 11, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    std::uint32_t& counter = job->bits[storage_of(storage)];
    // The value is a bit position within a byte, 0 to 7, not a power-of-two alignment.
    const std::uint32_t position = u32_or(entry, TARN_PI_SPEC_TAG_BIT_ALIGN, 0) & 7;
    // Takes the wanted bit in the current byte, or in the next byte if that bit is already passed.
    // With counter 11 and position 2, 8 + 2 = 10 lies behind the counter (2 < 3), so the offset
    // becomes 18. With position 5 it is 13 at once.
    std::uint32_t aligned = (counter & ~7u) + position;
    if (position < (counter & 7)) {
        aligned += 8;
    }
    std::uint32_t size = 0;
    if (TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_BIT_SIZE, &size))) {
        return fail(job, code, 12, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    item.offset = aligned;
    item.size = size;
    // The next variable of this storage starts its search here. Offset 18 with size 1 leaves the
    // counter at 19.
    counter = aligned + size;
    ++job->item_index;
    ++job->entry;
    return TarnStep{step_check};
}

// Both services take the same arguments; the static byte of the storage item picks
// SVC_PIVARS_ADD_B, and the low byte becomes the direction.
TARN_RESULT add(TARN_ENV* env, const char* name, std::uint32_t storage, std::uint32_t type,
                std::uint32_t size, std::uint32_t offset)
{
    const auto direction = static_cast<std::uint8_t>(storage & 0xFF);
    if (((storage >> 8) & 0xFF) != 0) {
        return service_call(env, SVC_PIVARS_ADD_B, name, direction,
                            static_cast<TARN_DATA_TYPE>(type), size, offset);
    }
    return service_call(env, SVC_PIVARS_ADD, name, direction, static_cast<TARN_DATA_TYPE>(type),
                        size, offset);
}

// For an entry that brings its own area offset: it needs no block and no layout, so it is
// registered straight away during the checking pass, at the offset as given.
TarnStep register_fixed(TARN_ENV* env, SpecJob* job, const TARN_PI_VARIABLE_SPEC* entry,
                        const char* name)
{
    const std::uint32_t code = entry_event(entry);
    std::uint32_t size = 0;
    std::uint32_t storage = 0;
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    // Size, storage, type and offset are all required here; whichever is missing, the reason is 7.
    if (TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_BIT_SIZE, &size)) ||
        TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_STORAGE, &storage)) ||
        TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_DATA_TYPE, &type)) ||
        TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET, &offset))) {
        return fail(job, code, 7, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    const TARN_RESULT result = add(env, name, storage, type, size, offset);
    if (TARN_FAILED(result)) {
        return fail(job, code, 8, 0, 0, result);
    }
    write_offset(entry, offset);
    ++job->entry;
    return TarnStep{step_check};
}

// Handles one entry per run and names itself as the next step until the entries run out. An
// existing variable is compared, a missing one is registered at its fixed offset or laid out, and
// anything else ends the job.
TarnStep step_check(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, job->entry);
    if (entry == nullptr) {
        if (job->item_index != 0) {
            // From here the two fields change their meaning: the number of planned items becomes
            // the total, and the index restarts at 0 for step_register.
            job->item_total = job->item_index;
            job->item_index = 0;
            job->alloc_step = 0;
            return TarnStep{step_alloc_blocks};
        }
        // Nothing was laid out, so blocks and registration are skipped, but the entries may still
        // carry default values.
        job->entry = 0;
        return TarnStep{step_defaults};
    }
    const std::uint32_t code = entry_event(entry);
    char name[kNameBuffer];
    const TARN_RESULT composed = compose_name(env, entry, name);
    if (TARN_FAILED(composed)) {
        return fail(job, code, 2, 0, 0, composed);
    }
    // An empty name is refused with the same reason as one that cannot be composed.
    if (name[0] == '\0') {
        return fail(job, code, 2, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    TARN_PI_VARIABLE_INFO_EX info{};
    // A successful lookup means the variable exists; a failure of any kind is taken as missing.
    if (TARN_SUCCEEDED(
            service_call(env, SVC_PIVARS_GET_VARIABLE_EX, static_cast<const char*>(name), &info))) {
        // One property to compare: the item's tag, the reason reported on a difference, the
        // variable's value and the bits of the item that count.
        struct Comparison {
            std::uint32_t tag;
            std::uint32_t reason;
            std::uint32_t actual;
            std::uint32_t mask;
        };
        // Storage is compared by its direction byte alone: an item of 0x0101 matches direction 1,
        // since 0x0101 & 0xFF is 1. The static flag is not compared.
        const Comparison comparisons[] = {
            {TARN_PI_SPEC_TAG_BIT_SIZE, 3, info.bit_size, 0xFFFFFFFFu},
            {TARN_PI_SPEC_TAG_STORAGE, 4, info.direction, 0xFFu},
            {TARN_PI_SPEC_TAG_DATA_TYPE, 5, static_cast<std::uint32_t>(info.data_type),
             0xFFFFFFFFu},
            {TARN_PI_SPEC_TAG_AREA_BIT_OFFSET, 6, info.bit_offset, 0xFFFFFFFFu},
        };
        for (const Comparison& c : comparisons) {
            // Properties the entry does not state are not checked. The first difference in table
            // order ends the job, with the actual and the expected value as parameters.
            std::uint32_t expected = 0;
            if (TARN_SUCCEEDED(pi_spec_u32(entry, c.tag, &expected)) &&
                (expected & c.mask) != c.actual) {
                return fail(job, code, c.reason, c.actual, expected & c.mask,
                            TARN_E_INVALID_ARGUMENTS);
            }
        }
        // The caller learns where the variable already lies, so it needs no case of its own for
        // existing variables.
        write_offset(entry, info.bit_offset);
        ++job->entry;
        return TarnStep{step_check};
    }
    if (!has(entry, TARN_PI_SPEC_TAG_CREATE_MISSING)) {
        return fail(job, code, 1, 0, 0, TARN_E_INVALID_ARGUMENTS);
    }
    if (has(entry, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET)) {
        return register_fixed(env, job, entry, name);
    }
    return layout(env, job, entry);
}

// Runs once per kind of storage in use and names itself again, because each allocation may make
// the job wait.
TarnStep step_alloc_blocks(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    // Skipping unused kinds also keeps the byte calculation below from subtracting 1 from zero.
    while (job->alloc_step < kStorageCount && job->bits[job->alloc_step] == 0) {
        ++job->alloc_step;
    }
    if (job->alloc_step == kStorageCount) {
        return TarnStep{step_register};
    }
    // Advanced before the call, so that the step goes on with the following kind when it is
    // entered again after a wait.
    const std::uint32_t kind = job->alloc_step++;
    // The event must be in place before the call: a pending allocation can fail after this step
    // has returned.
    fail(job, top_event(job), 9, 0, 0, TARN_S_OK);
    // Rounds up to whole bytes: 8 bits give (7 >> 3) + 1 = 1, 9 bits give (8 >> 3) + 1 = 2.
    const std::uint32_t bytes = ((job->bits[kind] - 1) >> 3) + 1;
    // The block's position and the request slot lie in the job, not on the stack, so they outlive
    // this step if the allocation is pending.
    const TARN_RESULT result = service_call(env, SVC_PI_BLOCK_ALLOC, kBlockFlags[kind], 0u, bytes,
                                            &job->block[kind], job->header.queue, &job->sub);
    if (!started(job, result)) {
        return TarnStep{};
    }
    return TarnStep{step_alloc_blocks};
}

// Reached once the blocks have been allocated. Registers the planned items in one run, as adding a
// variable involves no request to wait for.
TarnStep step_register(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    for (; job->item_index < job->item_total; ++job->item_index) {
        const LayoutItem& item = job->items[job->item_index];
        const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, item.entry);
        const std::uint32_t storage = u32_or(entry, TARN_PI_SPEC_TAG_STORAGE, 0);
        // From block-relative to final bit offset: a block at byte 100 and an item at bit 18 give
        // 818.
        const std::uint32_t offset = item.offset + 8 * job->block[storage_of(storage)];
        // The layout keeps no names, so the name is composed from the entry a second time.
        char name[kNameBuffer];
        TARN_RESULT result = compose_name(env, entry, name);
        if (TARN_SUCCEEDED(result)) {
            result = add(env, name, storage, u32_or(entry, TARN_PI_SPEC_TAG_DATA_TYPE, 0),
                         item.size, offset);
        }
        if (TARN_FAILED(result)) {
            return fail(job, entry_event(entry), 8, result, 0, result);
        }
        write_offset(entry, offset);
    }
    // The layout is done with. Null and zero keep job_free from freeing it again, and entry 0 lets
    // step_defaults start from the first entry.
    env_free(env, job->items);
    job->items = nullptr;
    job->item_index = 0;
    job->item_total = 0;
    job->entry = 0;
    return TarnStep{step_defaults};
}

// Heap item of `count` words; null without memory.
TARN_PI_VARIABLE_SPEC* new_item(TARN_ENV* env, std::size_t count)
{
    // The memory comes zeroed, so a list gets its closing zero word for free if count includes one
    // word more than is filled.
    return static_cast<TARN_PI_VARIABLE_SPEC*>(
        env_alloc_zeroed(env, count * sizeof(TARN_PI_VARIABLE_SPEC)));
}

// Must count exactly what copy_name_parts appends, because the result sizes the list being filled.
// A nested list counts for its contents, not for itself.
std::size_t count_name_parts(const TARN_PI_VARIABLE_SPEC* list)
{
    std::size_t count = 0;
    for (const TARN_PI_VARIABLE_SPEC* word = list + 1; *word != 0; ++word) {
        const auto* item = reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*word);
        if (is_name_part(pi_spec_tag(item))) {
            count += pi_spec_is_list(item) ? count_name_parts(item) : 1;
        }
    }
    return count;
}

// Appends heap copies of the list's name parts (nested name-part lists flattened) at `at`.
bool copy_name_parts(TARN_ENV* env, const TARN_PI_VARIABLE_SPEC* list, TARN_PI_VARIABLE_SPEC*& at)
{
    for (const TARN_PI_VARIABLE_SPEC* word = list + 1; *word != 0; ++word) {
        const auto* item = reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*word);
        if (!is_name_part(pi_spec_tag(item))) {
            continue;
        }
        if (pi_spec_is_list(item)) {
            if (!copy_name_parts(env, item, at)) {
                return false;
            }
            continue;
        }
        TARN_PI_VARIABLE_SPEC* copy = new_item(env, 2);
        if (copy == nullptr) {
            return false;
        }
        // Only the tag is taken over, and the ALLOCATED flag is added, so that free_allocated
        // releases the copy along with the attach list.
        copy[0] = pi_spec_tag(item) | TARN_PI_SPEC_ALLOCATED;
        // The value word is copied as it stands; if it is a pointer, it still refers to the
        // caller's data.
        copy[1] = item[1];
        *at++ = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(copy);
    }
    return true;
}

// The attach list of one default value: {0x2000: {1, client flags}, {100: {16, p}, name parts}}.
TARN_PI_VARIABLE_SPEC* build_attach_list(TARN_ENV* env, const TARN_PI_VARIABLE_SPEC* entry)
{
    // Four words: the tag, the client flags, the variable and the closing zero.
    TARN_PI_VARIABLE_SPEC* head = new_item(env, 4);
    if (head == nullptr) {
        return nullptr;
    }
    head[0] = TARN_PI_SPEC_TAG_ATTACH | TARN_PI_SPEC_LIST | TARN_PI_SPEC_ALLOCATED;
    TARN_PI_VARIABLE_SPEC* flags = new_item(env, 2);
    const std::size_t parts = count_name_parts(entry);
    // Three words besides the name parts: the tag, the bit position and the closing zero. Two name
    // parts make five words.
    TARN_PI_VARIABLE_SPEC* variable = new_item(env, parts + 3);
    TARN_PI_VARIABLE_SPEC* position = new_item(env, 2);
    if (flags != nullptr) {
        flags[0] = TARN_PI_SPEC_TAG_CLIENT_FLAGS | TARN_PI_SPEC_ALLOCATED;
        const bool input = (u32_or(entry, TARN_PI_SPEC_TAG_STORAGE, 0) & 0xFF) == 1;
        flags[1] = input ? 0x15 : 0x19;
        head[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(flags);
    }
    if (variable != nullptr) {
        variable[0] = TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST | TARN_PI_SPEC_ALLOCATED;
        // Without the flags the variable moves to slot 1. A zero left there would end the list
        // early, and free_allocated would not reach the variable.
        head[flags != nullptr ? 2 : 1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(variable);
    }
    bool complete = flags != nullptr && variable != nullptr && position != nullptr;
    if (variable != nullptr && position != nullptr) {
        position[0] = TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET | TARN_PI_SPEC_ALLOCATED;
        // The same bit position that layout reads from the entry, here applied to the buffer with
        // the default value.
        position[1] = u32_or(entry, TARN_PI_SPEC_TAG_BIT_ALIGN, 0) & 7;
        variable[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(position);
        TARN_PI_VARIABLE_SPEC* at = variable + 2;
        complete = copy_name_parts(env, entry, at) && complete;
    } else {
        // Not linked into any list at this point, so freeing the head would miss it.
        env_free(env, position);
    }
    // The pieces that did get allocated hang below head by now, including name parts copied before
    // a failure, so one call frees them.
    if (!complete) {
        free_allocated(env, head);
        return nullptr;
    }
    return head;
}

TarnStep step_write_default(TARN_ENV* env, TARN_STEP_JOB* header, void* context);

// Starts one round per default value: attach, write, release, and back here. The entry index moves
// on in step_release_default, so the whole round works on the same entry.
TarnStep step_defaults(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    const TARN_PI_VARIABLE_SPEC* entry = entry_at(job, job->entry);
    // The presence of a default value alone decides, so it is also written for variables that
    // existed before the job.
    while (entry != nullptr && !has(entry, TARN_PI_SPEC_TAG_DEFAULT_VALUE)) {
        entry = entry_at(job, ++job->entry);
    }
    if (entry == nullptr) {
        job->header.result = TARN_S_OK;
        return TarnStep{};
    }
    void* value = nullptr;
    pi_spec_pointer(entry, TARN_PI_SPEC_TAG_DEFAULT_VALUE, &value);
    job->default_value = value;
    // Stored before attaching, so that a failure that arrives after a wait carries the caller's
    // event with reason 13.
    fail(job, top_event(job), 13, 0, 0, TARN_S_OK);
    job->attach_list = build_attach_list(env, entry);
    if (job->attach_list == nullptr) {
        // The event and reason stored just above stay; only the result is replaced.
        job->header.result = TARN_E_NO_MEMORY;
        return TarnStep{};
    }
    job->attachment = nullptr;
    const TARN_RESULT result = service_call(env, SVC_PI_VARIABLE_ATTACH, job->attach_list,
                                            &job->attachment, job->header.queue, &job->sub);
    // An immediate failure means that step_write_default will not run to free the list. On a
    // pending answer it must stay, as the operation may still read it.
    if (TARN_FAILED(result)) {
        free_allocated(env, job->attach_list);
        job->attach_list = nullptr;
    }
    if (!started(job, result)) {
        return TarnStep{};
    }
    return TarnStep{step_write_default};
}

// The image is guarded by its area lock, so the default value is copied in from here rather than
// from a real-time task.
TarnStep step_write_default(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    // The attach operation has ended when this step runs, so its list is no longer needed.
    free_allocated(env, job->attach_list);
    job->attach_list = nullptr;
    const TARN_RESULT result = service_call(env, SVC_PI_READ_ATTACHED, job->attachment,
                                            const_cast<void*>(job->default_value));
    if (TARN_FAILED(result)) {
        // Drops the event stored by step_defaults; this failure is told by the result alone.
        job->header.event = 0;
        job->header.result = result;
        // No request slot is passed, so the job ends without waiting for the client to be
        // destroyed.
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, job->attachment, job->header.queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return TarnStep{};
    }
    return TarnStep{step_release_default};
}

TarnStep step_release_default(TARN_ENV* env, TARN_STEP_JOB* header, void* context)
{
    auto* job = static_cast<SpecJob*>(context);
    (void)header;
    // Stores event and reason again for this operation, which may also fail after a wait.
    fail(job, top_event(job), 13, 0, 0, TARN_S_OK);
    const TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_DESTROY, job->attachment,
                                            job->header.queue, &job->sub);
    job->attachment = nullptr;
    if (!started(job, result)) {
        return TarnStep{};
    }
    // Done before any wait is over, so the next run of step_defaults already looks at the
    // following entry.
    ++job->entry;
    return TarnStep{step_defaults};
}

// ---------------------------------------------------------------------------------------------
// Service handlers.

// Drives the job; when it waits again, the continuation goes onto the awaited request. Answers
// the job's result once it ended, 7 while it waits.
TARN_RESULT drive(TARN_ENV* env, SpecJob* job, bool first)
{
    // Once the job's own request exists, its completion may free the job on another thread as
    // soon as the job ends: after an ending drive the job is not touched again.
    const bool made_request = job->made_request;
    // On the first call stepjob_start has already run the job, so only the awaited request is
    // looked at; later calls drive it on.
    TARN_ASYNC_REQUEST* const awaited =
        first ? job->header.awaited : stepjob_drive(env, &job->header, job);
    if (awaited != nullptr) {
        const TARN_RESULT queued = service_call(env, SVC_ASYNCREQ_ADD_TASK, awaited, &kContinueDesc,
                                                reinterpret_cast<std::uintptr_t>(job));
        // The continuation now has the job and may already be running, so nothing of the job is
        // read after this.
        if (TARN_SUCCEEDED(queued)) {
            return TARN_S_PENDING;
        }
        // Without a continuation nobody would drive the job on, so it has to end here with the
        // error.
        job->header.result = queued;
        if (job->header.request != nullptr) {
            // Taken out of the job first, because completing the request runs job_completed, which
            // frees the job.
            TARN_ASYNC_REQUEST* const own = job->header.request;
            job->header.request = nullptr;
            asyncreq_complete(env, own, queued);
            return queued;
        }
        // No request exists whose completion would free the job, so it is freed directly.
        job_free(env, job);
        return queued;
    }
    // The caller gets the result through the request, whose completion also frees the job. The
    // flag was read before driving for that reason.
    if (made_request) {
        return TARN_S_OK;
    }
    // Ended without ever waiting: nobody holds a request that would free the job.
    const TARN_RESULT result = job->header.result;
    // The result was copied beforehand because the job is gone after this.
    job_free(env, job);
    return result;
}

TARN_RESULT pivars_create_from_spec(TARN_ENV* env, void*, const TARN_PI_VARIABLE_SPEC* spec,
                                    TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request)
{
    auto* job = static_cast<SpecJob*>(env_alloc_zeroed(env, sizeof(SpecJob)));
    if (job == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    job->spec = spec;
    TARN_RESULT start = TARN_S_OK;
    stepjob_start(env, &job->header, step_check, job, queue, request, job_completed, &start);
    if (TARN_FAILED(start)) {
        job_free(env, job);
        return start;
    }
    // Read before drive, which may free the job.
    const bool waits = job->header.awaited != nullptr;
    const TARN_RESULT result = drive(env, job, true);
    // A job that has waited reports through its request. This also covers a continuation that
    // could not be queued: drive then returns the error, but the request has already carried it to
    // the caller.
    if (waits || result == TARN_S_PENDING) {
        return TARN_S_PENDING;
    }
    // A job that ended at once answers its failure here, where the caller sees it; success
    // keeps the caller going with 7 and an empty request.
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

TARN_RESULT pivars_job_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The answer is not passed on: whoever started the job learns its result from the job's own
    // request, so the task itself reports success.
    drive(env, reinterpret_cast<SpecJob*>(argument), false);
    return TARN_S_OK;
}

} // namespace

// Records both services, the public one and the continuation; the latter must be registered too,
// since kContinueDesc refers to it by id.
TARN_RESULT pivars_spec_job_register(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_PIVARS, kRegistrations,
                                  std::size(kRegistrations));
}
