// Process-image variables module (module 0x1D): finding variables by name, number, id or place,
// listing them with filters, their owners and PDO entries, the offsets and sizes of all inputs or
// outputs, and slave variable names. The table itself is pivars.cpp's; these services read it
// through pivars_table.h and never call another module while its lock is held: the owner query
// runs on a copy of the numbers that a list needs.
#include "core/registrar/registrar.h"
#include "process/vars/pislave_services.h"
#include "process/vars/pispec.h"
#include "process/vars/pivars.h"
#include "process/vars/pivars_names.h"
#include "process/vars/pivars_remote.h"
#include "process/vars/pivars_table.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The services are declared ahead of their bodies because the registration table below takes each
// function as a template argument, so its exact signature must be known there. Changing a
// parameter means changing the declaration and the definition together; otherwise the two become
// overloads and the one named in the table has no body.
TARN_RESULT pivars_get_variable(TARN_ENV* env, void* context, const char* name,
                                TARN_PI_VARIABLE_INFO* info);
TARN_RESULT pivars_get_variable_by_id(TARN_ENV* env, void* context, std::uint32_t number,
                                      TARN_PI_VARIABLE_INFO* info, char* name, std::uint32_t size);
TARN_RESULT pivars_get_variable_by_id_ex(TARN_ENV* env, void* context, std::uint32_t number,
                                         TARN_PI_VARIABLE_INFO_EX* info, char* name,
                                         std::uint32_t size);
TARN_RESULT pivars_get_id(TARN_ENV* env, void* context, std::uint32_t id, std::uint32_t* number);
TARN_RESULT pivars_get_info(TARN_ENV* env, void* context, std::uint32_t id,
                            TARN_PI_VARIABLE_INFO* info);
TARN_RESULT pivars_get_name(TARN_ENV* env, void* context, std::uint32_t id, char* buffer,
                            std::uint32_t* length);
TARN_RESULT pivars_get_owner(TARN_ENV* env, void* context, std::uint32_t id, std::uint16_t* owner);
TARN_RESULT pivars_get_entry_info(TARN_ENV* env, void* context, std::uint32_t id,
                                  std::uint16_t* index, std::uint8_t* subindex);
TARN_RESULT pivars_list(TARN_ENV* env, void* context, std::uint32_t* ids, std::uint32_t* count,
                        std::uint32_t flags);
TARN_RESULT pivars_list_filter_slave(TARN_ENV* env, void* context, std::uint32_t* ids,
                                     std::uint32_t* count, std::uint16_t station,
                                     std::uint32_t flags);
TARN_RESULT pivars_list_filter_entry(TARN_ENV* env, void* context, std::uint32_t* ids,
                                     std::uint32_t* count, std::uint16_t index,
                                     std::uint8_t subindex, std::uint32_t flags);
TARN_RESULT pivars_find_by_location(TARN_ENV* env, void* context, std::uint8_t direction,
                                    std::uint32_t bit_offset, std::uint32_t bit_size,
                                    std::uint32_t* id);
TARN_RESULT pivars_make_slave_name(TARN_ENV* env, void* context, std::uint16_t station,
                                   char* buffer, std::uint32_t size, const char* suffix);
TARN_RESULT pivars_get_input_variables(TARN_ENV* env, void* context, std::uint8_t exclude_bits,
                                       std::uint16_t capacity, std::uint16_t* offsets,
                                       std::uint16_t* sizes, std::uint16_t* count);
TARN_RESULT pivars_get_output_variables(TARN_ENV* env, void* context, std::uint8_t exclude_bits,
                                        std::uint16_t capacity, std::uint16_t* offsets,
                                        std::uint16_t* sizes, std::uint16_t* count);
TARN_RESULT pivars_get_input_variables_ex(TARN_ENV* env, void* context, std::uint8_t exclude_bits,
                                          std::uint32_t capacity, std::uint32_t* offsets,
                                          std::uint32_t* sizes, std::uint32_t* count);
TARN_RESULT pivars_get_output_variables_ex(TARN_ENV* env, void* context, std::uint8_t exclude_bits,
                                           std::uint32_t capacity, std::uint32_t* offsets,
                                           std::uint32_t* sizes, std::uint32_t* count);

// One entry per service, each bound to master environments. The owner query at the end is only
// declared here, not implemented: this module broadcasts it and other modules supply the handlers,
// so a call to it must cope with nobody answering.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_PIVARS_GET_VARIABLE, pivars_get_variable>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_VARIABLE_BY_ID, pivars_get_variable_by_id>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_VARIABLE_BY_ID_EX, pivars_get_variable_by_id_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_ID, pivars_get_id>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_INFO, pivars_get_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_NAME, pivars_get_name>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_OWNER, pivars_get_owner>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_ENTRY_INFO, pivars_get_entry_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_LIST, pivars_list>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_LIST_FILTER_SLAVE, pivars_list_filter_slave>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_LIST_FILTER_ENTRY, pivars_list_filter_entry>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_FIND_BY_LOCATION, pivars_find_by_location>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_MAKE_SLAVE_NAME, pivars_make_slave_name>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_INPUT_VARIABLES, pivars_get_input_variables>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_INPUT_VARIABLES_EX, pivars_get_input_variables_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_OUTPUT_VARIABLES, pivars_get_output_variables>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_OUTPUT_VARIABLES_EX, pivars_get_output_variables_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_PIVARS_QUERY_OWNER>(TARN_ENV_KIND_MASTER),
};

// What a look-up copies out of the table under its lock: the record, and the name into a buffer
// of the longest name's size.
struct Found {
    // After copy_found, view.name points at the name array of this same object. Copying a Found
    // would leave the copy's view pointing into the source, so it is passed by reference and used
    // in place.
    PivarsVariableView view;
    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
    std::uint32_t name_length;
};

// Runs inside the table's look-up, while the table's own name pointer can still be read. It copies
// the record and the text, then redirects the pointer to the copy, so the caller can go on using
// the result after the look-up has returned.
bool copy_found(void* user, const PivarsVariableView& variable)
{
    auto& found = *static_cast<Found*>(user);
    found.view = variable;
    // A record without a name is handled as an empty name, so strlen and memcpy below get a valid
    // pointer and the reported length is 0.
    const char* name = variable.name != nullptr ? variable.name : "";
    found.name_length = static_cast<std::uint32_t>(std::strlen(name));
    // Cuts an overlong name to the size of the local array, whose extra byte takes the terminator.
    // The reported length is the cut one, so callers size their buffers by what is really copied.
    if (found.name_length > TARN_PI_VARIABLE_NAME_MAX) {
        found.name_length = TARN_PI_VARIABLE_NAME_MAX;
    }
    std::memcpy(found.name, name, found.name_length);
    found.name[found.name_length] = '\0';
    // Must come after the record copy above, which brought in the table's pointer. Without this
    // line the view would keep referring to text that the table may release once the look-up is
    // over.
    found.view.name = found.name;
    return false;
}

// The record alone, for the look-ups that do not return the name.
bool copy_record(void* user, const PivarsVariableView& variable)
{
    auto& view = *static_cast<PivarsVariableView*>(user);
    view = variable;
    // The name pointer is cleared because its text was not copied: it belongs to the table and
    // must not be followed after the look-up ends. Callers of this variant may use only the
    // numeric fields.
    view.name = nullptr;
    return false;
}

TARN_RESULT find_number(void* context, std::uint32_t number, Found& found)
{
    // The result lands in found through the callback, so found holds a variable only when this
    // call succeeds. Callers test the result before reading it.
    return pivars_table_find_number(context, number, copy_found, &found);
}

TARN_RESULT find_id(void* context, std::uint32_t id, Found& found)
{
    // Turns an id back into a number by 32-bit unsigned subtraction, which wraps on purpose. Id
    // 0x90000005 gives 0x10000005 in slot 1, and id 0x00000001 gives 0x80000001 in slot 8.
    return find_number(context, id - TARN_PI_VARIABLE_ID_OFFSET, found);
}

TARN_RESULT find_record(void* context, std::uint32_t id, PivarsVariableView& view)
{
    // Same id arithmetic as find_id, but it skips the name copy, so the view's name is null
    // afterwards. Use find_id when the text is needed.
    return pivars_table_find_number(context, id - TARN_PI_VARIABLE_ID_OFFSET, copy_record, &view);
}

void fill_info(const PivarsVariableView& variable, TARN_PI_VARIABLE_INFO* info)
{
    info->direction = variable.direction;
    info->data_type = variable.data_type;
    // The plain info form has 16-bit fields, so only the low 16 bits survive: a bit offset of
    // 65544 comes out as 8. Callers with images of 65536 bits or more per direction need the EX
    // form, whose overload below keeps all 32 bits.
    info->bit_size = static_cast<std::uint16_t>(variable.bit_size);
    info->bit_offset = static_cast<std::uint16_t>(variable.bit_offset);
}

void fill_info(const PivarsVariableView& variable, TARN_PI_VARIABLE_INFO_EX* info)
{
    info->direction = variable.direction;
    info->data_type = variable.data_type;
    info->bit_size = variable.bit_size;
    info->bit_offset = variable.bit_offset;
}

TARN_RESULT pivars_get_variable(TARN_ENV*, void* context, const char* name,
                                TARN_PI_VARIABLE_INFO* info)
{
    if (name == nullptr || info == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    PivarsVariableView view{};
    // Looks up by name and copies the record only, since the caller already has the name. On
    // failure info is left as it was, because it is filled only after a successful look-up.
    const TARN_RESULT result = pivars_table_find_name(context, name, copy_record, &view);
    if (TARN_SUCCEEDED(result)) {
        fill_info(view, info);
    }
    return result;
}

// The record, then the name when a buffer is given; the name only when it fits with its
// terminator, so a short buffer is never written.
template <typename Info>
TARN_RESULT get_variable_by_id(void* context, std::uint32_t number, Info* info, char* name,
                               std::uint32_t size)
{
    // Only info is mandatory. A null name means that the caller does not want the text, and size
    // is then ignored.
    if (info == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Found found{};
    const TARN_RESULT result = find_number(context, number, found);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The record is handed out before the name is checked, so a caller whose buffer is too short
    // still receives valid info together with TARN_E_BUFFER_LIMIT.
    fill_info(found.view, info);
    if (name == nullptr) {
        return TARN_S_OK;
    }
    // The stored length excludes the terminator, so an 8-character name needs a size of at least
    // 9. A size of 0 fails even for an empty name.
    if (found.name_length >= size) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(name, found.name, found.name_length + 1);
    return TARN_S_OK;
}

TARN_RESULT pivars_get_variable_by_id(TARN_ENV*, void* context, std::uint32_t number,
                                      TARN_PI_VARIABLE_INFO* info, char* name, std::uint32_t size)
{
    // The second parameter is the variable's number, not its id, in spite of the function's name:
    // no offset is subtracted on this path. Number 0 here is the variable whose id is 0x80000000.
    return get_variable_by_id(context, number, info, name, size);
}

TARN_RESULT pivars_get_variable_by_id_ex(TARN_ENV*, void* context, std::uint32_t number,
                                         TARN_PI_VARIABLE_INFO_EX* info, char* name,
                                         std::uint32_t size)
{
    return get_variable_by_id(context, number, info, name, size);
}

TARN_RESULT pivars_get_id(TARN_ENV*, void* context, std::uint32_t id, std::uint32_t* number)
{
    if (number == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    PivarsVariableView view{};
    // The number could be computed from the id alone. The look-up makes sure that a variable with
    // it exists, so an unknown id gives the table's error and leaves the output untouched.
    const TARN_RESULT result = find_record(context, id, view);
    if (TARN_SUCCEEDED(result)) {
        *number = view.number;
    }
    return result;
}

TARN_RESULT pivars_get_info(TARN_ENV*, void* context, std::uint32_t id, TARN_PI_VARIABLE_INFO* info)
{
    if (info == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    PivarsVariableView view{};
    const TARN_RESULT result = find_record(context, id, view);
    if (TARN_SUCCEEDED(result)) {
        // Picks the 16-bit overload by the type of info, so large sizes and offsets are cut as
        // described there.
        fill_info(view, info);
    }
    return result;
}

// On entry length is the buffer's size; on return it is the size needed, terminator included. A
// caller can pass a null buffer to learn that size and then call again, taking TARN_E_BUFFER_LIMIT
// from the first call as the expected answer.
TARN_RESULT pivars_get_name(TARN_ENV*, void* context, std::uint32_t id, char* buffer,
                            std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Found found{};
    const TARN_RESULT result = find_id(context, id, found);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The incoming size is saved first because the next line overwrites it with the needed size.
    // If the look-up fails, the function has already returned and length keeps its old value.
    const std::uint32_t size = *length;
    *length = found.name_length + 1;
    // For a 4-character name the reported size is 5, and sizes 0 to 4 are refused. The needed size
    // is already stored at this point, so a refused caller knows what to allocate.
    if (buffer == nullptr || size <= found.name_length) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, found.name, found.name_length + 1);
    return TARN_S_OK;
}

// The owner query: every handler of the slave modules runs (none yet: 0, outputs untouched).
TARN_RESULT query_owner(TARN_ENV* env, std::uint32_t id, std::uint16_t* owner, std::uint16_t* index,
                        std::uint8_t* subindex, std::uint32_t* kind)
{
    // Outputs that a caller does not want are passed as null, so a handler of this service has to
    // check each pointer before writing through it.
    return service_broadcast(env, SVC_PIVARS_QUERY_OWNER, id, owner, index, subindex, kind);
}

TARN_RESULT pivars_get_owner(TARN_ENV* env, void*, std::uint32_t id, std::uint16_t* owner)
{
    if (owner == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *owner = 0;
    // The output is set to 0 before the broadcast, so 0 is what the caller sees when no handler
    // claims the variable. The id is not checked against the table here.
    return query_owner(env, id, owner, nullptr, nullptr, nullptr);
}

TARN_RESULT pivars_get_entry_info(TARN_ENV* env, void*, std::uint32_t id, std::uint16_t* index,
                                  std::uint8_t* subindex)
{
    if (index == nullptr || subindex == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *index = 0;
    *subindex = 0;
    // Index and subindex start at 0 for the same reason as the owner above: a variable that no
    // handler ties to a PDO entry is reported as 0:0.
    return query_owner(env, id, nullptr, index, subindex, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Lists

// The variables that pass the direction test, copied out of the table (numbers only).
struct Candidates {
    // Allocated from the environment by run_list, which also frees it. The collecting callback
    // only writes into it, as it runs under the table's lock and must not allocate through another
    // module.
    std::uint32_t* numbers;
    std::uint32_t count;
    std::uint32_t capacity;
    std::uint32_t flags;
    // Set when the array is full, not when an allocation fails. run_list takes it as the signal to
    // count again and retry with a larger array.
    bool out_of_memory;
};

struct Filter {
    // Says which of the following fields count: station for kSlave, index and subindex for kEntry,
    // none for kAll. The unused ones are passed as 0 and not read.
    enum Kind { kAll, kSlave, kEntry } kind;
    std::uint16_t station;
    std::uint16_t index;
    std::uint8_t subindex;
};

// Each flag rules out the other direction, and with neither flag set both directions pass. The two
// tests are combined, so setting both flags lets no variable through; a caller who wants both
// directions sets neither.
bool passes_direction(std::uint32_t flags, std::uint8_t direction)
{
    if ((flags & TARN_PIVARS_LIST_INPUTS) != 0 && direction != TARN_PI_VARIABLE_INPUT) {
        return false;
    }
    return (flags & TARN_PIVARS_LIST_OUTPUTS) == 0 || direction == TARN_PI_VARIABLE_OUTPUT;
}

bool collect_candidate(void* user, const PivarsVariableView& variable)
{
    auto& candidates = *static_cast<Candidates*>(user);
    if (passes_direction(candidates.flags, variable.direction)) {
        // Reached only for a variable that passes the direction test, so a full array with no
        // further match does not cause a retry. Returning false ends the walk early, since its
        // result is thrown away anyway.
        if (candidates.count == candidates.capacity) {
            candidates.out_of_memory = true;
            return false;
        }
        candidates.numbers[candidates.count++] = variable.number;
    }
    return true;
}

// Counts every variable regardless of direction, which gives an upper bound for the candidates of
// a walk over the same table.
bool count_variable(void* user, const PivarsVariableView&)
{
    ++*static_cast<std::uint32_t*>(user);
    return true;
}

// The list walk: the direction test on a copy of the table, then for each candidate the owner
// query and the filter outside the table's lock. At most TARN_PIVARS_LIST_MAX ids are counted or
// stored, as the counter the list reports in is 16 bits wide.
TARN_RESULT run_list(TARN_ENV* env, void* context, std::uint32_t* ids, std::uint32_t* count,
                     std::uint32_t flags, const Filter& filter)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // With an array, count gives its capacity, and 0 could hold nothing. Without one the call only
    // counts, and the incoming value of count is not looked at.
    if (ids != nullptr && *count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    Candidates candidates{nullptr, 0, 0, flags, false};
    // The table may grow between counting and copying: a copy that finds more retries.
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        std::uint32_t total = 0;
        result = pivars_table_walk(context, false, count_variable, &total);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_free(env, candidates.numbers);
        // Space for 16 more than counted absorbs variables registered between the two walks. With
        // 100 counted, the array takes 116 candidates, and only a 117th forces another round.
        candidates = Candidates{nullptr, 0, total + 16, flags, false};
        candidates.numbers =
            static_cast<std::uint32_t*>(env_alloc(env, sizeof(std::uint32_t) * (total + 16)));
        if (candidates.numbers == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // Copies numbers only, so nothing in the array refers to table memory once the walk is
        // over. A variable removed after this point may still be listed, because the candidates
        // are not looked up again.
        result = pivars_table_walk(context, false, collect_candidate, &candidates);
        if (TARN_FAILED(result) || !candidates.out_of_memory) {
            break;
        }
    }
    // The kind bits share the flags word with the direction bits. A value of 0 in them means that
    // every kind is accepted.
    const std::uint32_t wanted_kind = flags & TARN_PIVARS_LIST_KIND_MASK;
    std::uint32_t listed = 0;
    for (std::uint32_t c = 0; TARN_SUCCEEDED(result) && c < candidates.count; ++c) {
        const std::uint32_t id = candidates.numbers[c] + TARN_PI_VARIABLE_ID_OFFSET;
        // These are reset for each candidate. If they lived outside the loop, a variable that no
        // handler answers for would inherit the previous variable's owner, entry or kind.
        std::uint16_t owner = 0;
        std::uint16_t index = 0;
        std::uint8_t subindex = 0;
        std::uint32_t kind = 0;
        // Asks only for what the filter compares, plus the kind. The fields that were not
        // requested stay 0 and are not tested below.
        switch (filter.kind) {
        case Filter::kAll:
            result = query_owner(env, id, nullptr, nullptr, nullptr, &kind);
            break;
        case Filter::kSlave:
            result = query_owner(env, id, &owner, nullptr, nullptr, &kind);
            break;
        case Filter::kEntry:
            result = query_owner(env, id, nullptr, &index, &subindex, &kind);
            break;
        }
        // A failing query ends the whole list rather than skipping one variable. The count is then
        // left unchanged, although ids already written to the caller's array stay there.
        if (TARN_FAILED(result)) {
            break;
        }
        // Unanswered fields are still 0, so station 0 matches variables that no handler claims,
        // and entry 0:0 matches those without a reported entry.
        if ((wanted_kind != 0 && wanted_kind != kind) ||
            (filter.kind == Filter::kSlave && owner != filter.station) ||
            (filter.kind == Filter::kEntry &&
             (index != filter.index || subindex != filter.subindex))) {
            continue;
        }
        if (ids != nullptr) {
            ids[listed] = id;
        }
        ++listed;
        // Tested after the increment, so the array is never written past its capacity: with a
        // count of 3, the loop ends right after ids[2]. A list that stops here looks the same as
        // one that fits exactly.
        if ((ids != nullptr && listed == *count) || listed == TARN_PIVARS_LIST_MAX) {
            break;
        }
    }
    env_free(env, candidates.numbers);
    if (TARN_SUCCEEDED(result)) {
        *count = listed;
    }
    return result;
}

TARN_RESULT pivars_list(TARN_ENV* env, void* context, std::uint32_t* ids, std::uint32_t* count,
                        std::uint32_t flags)
{
    return run_list(env, context, ids, count, flags, Filter{Filter::kAll, 0, 0, 0});
}

TARN_RESULT pivars_list_filter_slave(TARN_ENV* env, void* context, std::uint32_t* ids,
                                     std::uint32_t* count, std::uint16_t station,
                                     std::uint32_t flags)
{
    return run_list(env, context, ids, count, flags, Filter{Filter::kSlave, station, 0, 0});
}

TARN_RESULT pivars_list_filter_entry(TARN_ENV* env, void* context, std::uint32_t* ids,
                                     std::uint32_t* count, std::uint16_t index,
                                     std::uint8_t subindex, std::uint32_t flags)
{
    return run_list(env, context, ids, count, flags, Filter{Filter::kEntry, 0, index, subindex});
}

struct Location {
    // The first three fields are the place searched for; found and number are the answer. The flag
    // is needed because 0 is itself a valid number.
    std::uint8_t direction;
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    bool found;
    std::uint32_t number;
};

bool match_location(void* user, const PivarsVariableView& variable)
{
    auto& location = *static_cast<Location*>(user);
    // Only an exact match counts: a variable that overlaps or contains the range is passed over.
    // When several share the same place, the first one in table order is returned, because the
    // walk stops there.
    if (variable.direction == location.direction && variable.bit_offset == location.bit_offset &&
        variable.bit_size == location.bit_size) {
        location.found = true;
        location.number = variable.number;
        return false;
    }
    return true;
}

TARN_RESULT pivars_find_by_location(TARN_ENV*, void* context, std::uint8_t direction,
                                    std::uint32_t bit_offset, std::uint32_t bit_size,
                                    std::uint32_t* id)
{
    if (id == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    Location location{direction, bit_offset, bit_size, false, 0};
    const TARN_RESULT result = pivars_table_walk(context, true, match_location, &location);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A walk that finds nothing still succeeds, so a miss has to be recognised by the flag. It is
    // reported as invalid arguments, and id is not written.
    if (!location.found) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *id = location.number + TARN_PI_VARIABLE_ID_OFFSET;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Slave variable names

TARN_RESULT pivars_make_slave_name(TARN_ENV* env, void*, std::uint16_t station, char* buffer,
                                   std::uint32_t size, const char* suffix)
{
    // Tested first so that size - 1 further down cannot wrap around. A null buffer with size 0
    // therefore gives invalid arguments, not an invalid pointer.
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Goes in as the buffer's size and comes back as the length of the slave's name with its
    // terminator, which is why the name's end is at length - 1.
    std::uint32_t length = size;
    const TARN_RESULT result = service_call(env, SVC_SLAVE_GET_NAME, station, buffer, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;
    // The slave's name ends at length - 1; a report outside the buffer is not believed, and the
    // buffer stays terminated within its size whatever follows.
    if (length == 0 || length > size) {
        buffer[size - 1] = '\0';
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_PIVARS_INVALID,
                     TARN_PIVARS_REASON_NAME, 0u, 0u);
        return TARN_E_BUFFER_LIMIT;
    }
    buffer[length - 1] = '\0';
    // The length already includes one terminator, which serves the combined text. With size 10,
    // "Axis" reports 5 and ".Pos" adds 4, so 9 passes and the result ends with its terminator at
    // index 8. On refusal the buffer keeps the slave's name alone.
    if (length + suffix_length >= size) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_PIVARS_INVALID,
                     TARN_PIVARS_REASON_NAME, 0u, 0u);
        return TARN_E_BUFFER_LIMIT;
    }
    // Writes over the name's terminator, so the suffix follows directly with no separator; a
    // caller who wants one puts it in the suffix.
    std::memcpy(buffer + length - 1, suffix, suffix_length);
    buffer[length - 1 + suffix_length] = '\0';
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Offsets and sizes of inputs or outputs

template <typename Word> struct IoWalk {
    std::uint8_t direction;
    // Leaves out variables that are exactly one bit wide. Other sizes that are not whole bytes,
    // such as 2 or 4 bits, stay in.
    bool exclude_bits;
    Word* offsets;
    Word* sizes;
    std::uint32_t limit; // entries to store (0 while counting)
    std::uint32_t n;
};

template <typename Word> bool io_visit(void* user, const PivarsVariableView& variable)
{
    auto& walk = *static_cast<IoWalk<Word>*>(user);
    // The same test serves the counting and the storing walk, so both see the same selection and
    // the first count is a valid bound for the second.
    if (variable.direction != walk.direction || (walk.exclude_bits && variable.bit_size == 1)) {
        return true;
    }
    // A limit of 0 means counting, and the arrays are then not touched, which is why they may be
    // null during the first walk.
    if (walk.limit != 0) {
        // The limit is checked before storing, so a variable added since the count ends the walk
        // instead of being written beyond the arrays.
        if (walk.n == walk.limit) {
            return false;
        }
        // Narrowed to the caller's word type: in the 16-bit forms an offset of 65536 is stored as
        // 0, while the EX forms keep the full value.
        walk.offsets[walk.n] = static_cast<Word>(variable.bit_offset);
        walk.sizes[walk.n] = static_cast<Word>(variable.bit_size);
    }
    ++walk.n;
    return true;
}

// The common body of the four forms; Word is the width of capacity, entries and count.
template <typename Word>
TARN_RESULT get_io_variables(void* context, std::uint8_t direction, std::uint8_t exclude_bits,
                             Word capacity, Word* offsets, Word* sizes, Word* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    IoWalk<Word> walk{direction, exclude_bits != 0, offsets, sizes, 0, 0};
    TARN_RESULT result = pivars_table_walk(context, true, io_visit<Word>, &walk);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A capacity of 0 asks how many entries there are. It is handled before the arrays are
    // checked, so the caller may pass null for both of them.
    if (capacity == 0) {
        *count = static_cast<Word>(walk.n);
        return TARN_S_OK;
    }
    if (offsets == nullptr || sizes == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The second walk stores at most min(capacity, the first count) entries even when variables
    // were added in between, and reports what it stored.
    walk.limit = walk.n < capacity ? walk.n : capacity;
    walk.n = 0;
    // Skipped when nothing matched, because a limit of 0 would turn the second walk into a
    // counting one and could report entries that were never stored. Example: 5 inputs and a
    // capacity of 3 give a limit of 3, and 3 is reported.
    if (walk.limit != 0) {
        result = pivars_table_walk(context, true, io_visit<Word>, &walk);
    }
    if (TARN_SUCCEEDED(result)) {
        *count = static_cast<Word>(walk.n);
    }
    return result;
}

TARN_RESULT pivars_get_input_variables(TARN_ENV*, void* context, std::uint8_t exclude_bits,
                                       std::uint16_t capacity, std::uint16_t* offsets,
                                       std::uint16_t* sizes, std::uint16_t* count)
{
    // The word type is deduced from capacity and the pointers, so all of them must have the same
    // width; mixing 16-bit and 32-bit arguments does not compile.
    return get_io_variables(context, TARN_PI_VARIABLE_INPUT, exclude_bits, capacity, offsets, sizes,
                            count);
}

TARN_RESULT pivars_get_output_variables(TARN_ENV*, void* context, std::uint8_t exclude_bits,
                                        std::uint16_t capacity, std::uint16_t* offsets,
                                        std::uint16_t* sizes, std::uint16_t* count)
{
    return get_io_variables(context, TARN_PI_VARIABLE_OUTPUT, exclude_bits, capacity, offsets,
                            sizes, count);
}

TARN_RESULT pivars_get_input_variables_ex(TARN_ENV*, void* context, std::uint8_t exclude_bits,
                                          std::uint32_t capacity, std::uint32_t* offsets,
                                          std::uint32_t* sizes, std::uint32_t* count)
{
    return get_io_variables(context, TARN_PI_VARIABLE_INPUT, exclude_bits, capacity, offsets, sizes,
                            count);
}

TARN_RESULT pivars_get_output_variables_ex(TARN_ENV*, void* context, std::uint8_t exclude_bits,
                                           std::uint32_t capacity, std::uint32_t* offsets,
                                           std::uint32_t* sizes, std::uint32_t* count)
{
    return get_io_variables(context, TARN_PI_VARIABLE_OUTPUT, exclude_bits, capacity, offsets,
                            sizes, count);
}

} // namespace

// Records the local table first and the remote handlers only if that succeeded, so a failure here
// leaves the remote ones unrecorded and is passed on to the caller.
TARN_RESULT pivars_find_record(TARN_ENV* env)
{
    const TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_PIVARS, kRegistrations, std::size(kRegistrations));
    // The handlers for remote clients serve the same services: they come after them.
    return TARN_FAILED(result) ? result : pivars_remote_record(env);
}

// ---------------------------------------------------------------------------------------------
// Name composition

namespace {

// Appends text of the given length when it fits in the remaining capacity.
TARN_RESULT append_text(char* buffer, std::uint32_t* remaining, const char* text,
                        std::size_t length)
{
    // The remaining capacity does not include the terminator, which is written one byte after the
    // text. The buffer must therefore hold one byte more than remaining says. Text that does not
    // fit is refused whole, not cut.
    if (length > *remaining) {
        return TARN_E_BUFFER_LIMIT;
    }
    // Finds the end by scanning, so the buffer must hold a terminated string before the first
    // append, if only an empty one.
    char* end = buffer + std::strlen(buffer);
    std::memcpy(end, text, length);
    end[length] = '\0';
    *remaining -= static_cast<std::uint32_t>(length);
    return TARN_S_OK;
}

// Appends a name that a service copies with its terminator, given the remaining capacity as its
// buffer size; the capacity shrinks by the length + 1 it reports. A reported length beyond that
// size is not believed.
template <typename Call>
TARN_RESULT append_service_name(char* buffer, std::uint32_t* remaining, Call call)
{
    // Points at the current terminator, so the service writes the name directly behind the text
    // that is already there. The same position is used to cut a failed attempt off again.
    char* end = buffer + std::strlen(buffer);
    std::uint32_t size = *remaining;
    const TARN_RESULT result = call(end, &size);
    if (TARN_FAILED(result)) {
        *end = '\0';
        return result;
    }
    // A size of 0 would make the index below wrap, and one above the capacity would place the
    // terminator outside the buffer. In both cases the text is restored to what it was before the
    // call.
    if (size == 0 || size > *remaining) {
        *end = '\0';
        return TARN_E_BUFFER_LIMIT;
    }
    // Charges the terminator as well: with 20 remaining, "Axis" reports 5 and leaves 15, though
    // the text grew by 4. Each service name thus costs one more than its length, unlike text added
    // by append_text.
    end[size - 1] = '\0';
    *remaining -= size;
    return TARN_S_OK;
}

TARN_RESULT spec_to_name(TARN_ENV* env, char* buffer, std::uint32_t* remaining,
                         const TARN_PI_VARIABLE_SPEC* list, int depth)
{
    // Something that is not a list adds nothing and counts as success. So does a list nested
    // deeper than 16 levels, which bounds the recursion, also for a specification that refers to
    // itself.
    if (!pi_spec_is_list(list) || depth > 16) {
        return TARN_S_OK;
    }
    // Word 0 of a list is its header, so the items start at word 1 and end at the first zero word.
    // Each word is the address of an item, and a list without that closing zero would be read past
    // its end.
    for (const TARN_PI_VARIABLE_SPEC* word = list + 1; *word != 0; ++word) {
        const auto* item = reinterpret_cast<const TARN_PI_VARIABLE_SPEC*>(*word);
        const std::uint32_t tag = pi_spec_tag(item);
        // Items whose tag is outside the name range are skipped without an error, so one
        // specification can carry name parts and other properties side by side.
        if (tag < TARN_PI_SPEC_TAG_NAME_MASTER || tag > TARN_PI_SPEC_TAG_NAME_NUMBER) {
            continue;
        }
        TARN_RESULT result = TARN_S_OK;
        // Tested before the tags are told apart, because word 1 of a nested list is the address of
        // an item and not a value. The nested parts are appended at this place in the name,
        // sharing the same remaining capacity.
        if (pi_spec_is_list(item)) {
            result = spec_to_name(env, buffer, remaining, item, depth + 1);
        } else if (tag == TARN_PI_SPEC_TAG_NAME_TEXT) {
            const auto* text = reinterpret_cast<const char*>(item[1]);
            result = text == nullptr ? TARN_S_OK
                                     : append_text(buffer, remaining, text, std::strlen(text));
        } else if (tag == TARN_PI_SPEC_TAG_NAME_NUMBER) {
            // Only the low 32 bits are printed, so the longest text is 4294967295 with 10 digits.
            // It fits with its terminator, and the returned length is the number of characters
            // really written.
            char digits[16];
            const int length = std::snprintf(digits, sizeof(digits), "%u",
                                             static_cast<unsigned>(item[1] & 0xFFFFFFFFu));
            result = append_text(buffer, remaining, digits, static_cast<std::size_t>(length));
        } else if (tag == TARN_PI_SPEC_TAG_NAME_MASTER) {
            result = append_service_name(buffer, remaining, [env](char* end, std::uint32_t* size) {
                return service_call(env, SVC_MASTER_GET_CONFIG_NAME, end, size);
            });
        } else {
            // Any other tag in the name range is taken as a slave, with its station address in the
            // low 16 bits of word 1.
            const auto station = static_cast<std::uint16_t>(item[1]);
            result = append_service_name(
                buffer, remaining, [env, station](char* end, std::uint32_t* size) {
                    return service_call(env, SVC_SLAVE_GET_NAME, station, end, size);
                });
        }
        // The first part that fails ends the composition. Parts appended before it stay in the
        // buffer and remain deducted from the capacity, so a caller must not take the text as
        // complete after an error.
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

} // namespace

// Appends to what the buffer already holds rather than starting afresh, and updates remaining in
// place, so several calls can build one name. The caller terminates the buffer before the first
// call and leaves room for the terminator outside remaining.
TARN_RESULT pivars_spec_to_name(TARN_ENV* env, char* buffer, std::uint32_t* remaining,
                                const TARN_PI_VARIABLE_SPEC* list)
{
    if (buffer == nullptr || remaining == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return spec_to_name(env, buffer, remaining, list, 0);
}
