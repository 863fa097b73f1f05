// Process-image variables module (module 0x1D): the table, its numbering, registration, the ENI
// reader, the extent check and the unload. pivars.h tells the whole story.
#include "process/vars/pivars.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_spec_job.h"
#include "process/vars/pivars_table.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "tarn/tarn_ini.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

struct PiVariable;
struct PivarsContext;

// The handlers are declared ahead of their bodies because kRegistrations names them as template
// arguments, so they must be known before the table is built.
TARN_RESULT pivars_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT pivars_on_stopping(TARN_ENV* env, void* context);
TARN_RESULT pivars_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT pivars_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT pivars_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT pivars_on_open(TARN_ENV* env, void* context);
TARN_RESULT pivars_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT pivars_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT pivars_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT pivars_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT pivars_on_element_end(TARN_ENV* env, void* context);
TARN_RESULT pivars_add(TARN_ENV* env, void* context, const char* name, std::uint8_t direction,
                       TARN_DATA_TYPE type, std::uint32_t bit_size, std::uint32_t bit_offset);
TARN_RESULT pivars_add_b(TARN_ENV* env, void* context, const char* name, std::uint8_t direction,
                         TARN_DATA_TYPE type, std::uint32_t bit_size, std::uint32_t bit_offset);
TARN_RESULT pivars_get_count(TARN_ENV* env, void* context, std::uint32_t* count);
TARN_RESULT pivars_find(TARN_ENV* env, void* context, const char* name, std::uint32_t* id);
TARN_RESULT pivars_get(TARN_ENV* env, void* context, std::uint32_t number, std::uint32_t* id);
TARN_RESULT pivars_get_flag(TARN_ENV* env, void* context, std::uint32_t number, std::uint8_t* flag);
TARN_RESULT pivars_get_variable_ex(TARN_ENV* env, void* context, const char* name,
                                   TARN_PI_VARIABLE_INFO_EX* info);
TARN_RESULT pivars_get_info_ex(TARN_ENV* env, void* context, std::uint32_t id,
                               TARN_PI_VARIABLE_INFO_EX* info);

// ---------------------------------------------------------------------------------------------
// Event texts

const char* reason_text(std::uint32_t reason)
{
    // The index is the reason, 0 to 18. Entry 0 is null, so reason 0 and reasons from 19 up both
    // give no text. Entries 3, 4 and 6 contain conversions and need arguments, which is why
    // pivars_reason_text handles these three apart. Inserting an entry in the middle shifts the
    // later reasons and breaks that match.
    static constexpr const char* kTexts[] = {
        nullptr,
        "PI variable is not registered",
        "Invalid variable name",
        "Invalid variable size, actual = %u, expected = %u",
        "Invalid variable size, actual = %s, expected = %s",
        "Invalid variable type",
        "Invalid variable offset, actual = %u, expected = %u",
        "Invalid variable registration data",
        "Variable registration failed",
        "Variable allocation error",
        "Variable registaration: no storage specified",
        "Variable registaration: no type specified",
        "Variable registaration: no size specified",
        "Variable default value initialization failed",
        "Variable default value set failed",
        "Variable local buffer offset is invalid ",
        "Variable map failed",
        "Attach failed",
        "Init callback failed",
    };
    return reason < std::size(kTexts) ? kTexts[reason] : nullptr;
}

// Any non-zero value counts as inputs, the same test that pivars_on_config_load uses to choose the
// area a variable is measured against.
const char* area_name(std::uint32_t p)
{
    return p != 0 ? "Inputs" : "Outputs";
}

// Expects the direction in p1 and the variable's number in p2, the order in which
// pivars_on_element_end raises the event. The number printed includes the master's slot in its top
// four bits.
int missing_field_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "PI variables module: missing required field in configuration for "
                         "variable %u in PI %s",
                         event.p2, area_name(event.p1));
}

// The invalid variable's text by its reason (p1).
int invalid_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // A negative result means the reason has no text, and the bare number is printed instead. Zero
    // or more is a finished text and is passed on as it is.
    const int written = pivars_reason_text(event, text, size);
    if (written >= 0) {
        return written;
    }
    return std::snprintf(text, size, "PI variables module: invalid variable, reason %u", event.p1);
}

int name_too_long_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "PI variable name is too long: requested length %u, maximum allowed "
                         "length %u",
                         event.p1, TARN_PI_VARIABLE_NAME_MAX);
}

// The texts of the module's events: at most the caller's size, terminated when there is room.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_PIVARS_MISSING_FIELD, nullptr, missing_field_text},
    {TARN_EVENT_PIVARS_INVALID, nullptr, invalid_text},
    {TARN_EVENT_PIVARS_NAME_TOO_LONG, nullptr, name_too_long_text},
};

// The key as the parameter interface lists it, read in the WORK environments from the context
// of the master environment above: the policy's word, or an empty text.
void zero_size_text(const void* owner, char* buffer, std::uint32_t size);
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"pivariables.zerosize", "Pi variables with zero size policy: error, skip, add",
     zero_size_text},
};
const void* param_owner(TARN_ENV* env, void*)
{
    // The table belongs to the master, so the context is looked up in the parent of the WORK
    // environment and not in the one passed in. Without a parent, or when the registrar refuses,
    // there is no owner.
    TARN_MODULE_CONTEXT context = nullptr;
    if (env == nullptr || env->parent == nullptr ||
        TARN_FAILED(service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_PIVARS,
                                 &context))) {
        return nullptr;
    }
    return context;
}
using PivarsParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The environment kind decides what a handler's context points to: ROOT hooks get the PivarsSlots
// word set by pivars_module_entry, MASTER hooks and services get the PivarsContext set by
// pivars_on_env_created. A handler moved to another kind would cast the wrong object. The
// parameter hooks in WORK find their owner through param_owner instead.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, pivars_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_PARAM_ENUM_NAMES, PivarsParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, PivarsParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, PivarsParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, PivarsParams::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_CREATOR_ON_STOPPING, pivars_on_stopping>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, pivars_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, pivars_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, pivars_parameters_read>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_OPEN, pivars_on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, pivars_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, pivars_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, pivars_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, pivars_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, pivars_on_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE,
                   event_text_hook<kTexts, TarnEventTextFit::kFilled>>(TARN_ENV_KIND_ROOT |
                                                                       TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_ADD, pivars_add>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_ADD_B, pivars_add_b>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_COUNT, pivars_get_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_FIND, pivars_find>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET, pivars_get>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_FLAG, pivars_get_flag>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_VARIABLE_EX, pivars_get_variable_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIVARS_GET_INFO_EX, pivars_get_info_ex>(TARN_ENV_KIND_MASTER),
};

constexpr char TARN_PIVARS_ZERO_SIZE_KEY[] = "pivariables.zerosize";
// Full element paths, compared as a whole by pivars_xml_path_is. The text handler appends a
// child's suffix to them, so its pattern buffer is sized from the longer one, kOutputsVariable.
constexpr char kInputsVariable[] = "EtherCATConfig/Config/ProcessImage/Inputs/Variable";
constexpr char kOutputsVariable[] = "EtherCATConfig/Config/ProcessImage/Outputs/Variable";
// Marks a size or offset the ENI has not given yet. Zero cannot serve, because offset 0 is an
// ordinary place and size 0 is judged by its own policy. A document that gives 4294967295 itself
// is treated as if the field were absent.
constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
// A slot of an index that held an entry which was removed.
PiVariable* const kRemoved = reinterpret_cast<PiVariable*>(alignof(std::max_align_t));

// The slot word of the library: bit s set while slot s is taken.
struct PivarsSlots {
    // Atomic because masters claim and return their bits without a common lock: the critical
    // section belongs to one master's context and cannot guard what all of them share.
    std::atomic<std::uint32_t> used;
};

struct PiVariable {
    // The master's number base plus a running count, unique in the table. Callers see it as an id,
    // which is this number plus TARN_PI_VARIABLE_ID_OFFSET.
    std::uint32_t number;
    char* name; // null only while an ENI variable is being read
    // Kept beside the name so that rehashing and removal need not read the string again. It must
    // be set anew whenever the name is replaced.
    std::uint32_t name_hash;
    // Zero is an output, anything else an input.
    std::uint8_t direction;
    TARN_DATA_TYPE data_type;
    std::uint32_t bit_size;
    std::uint32_t bit_offset;
    // Set for variables registered through pivars_add_b. They survive a configuration unload and
    // are left out of the extent check; the others are dropped with the configuration.
    std::uint8_t is_static;
};

// An open-addressing set of variables, keyed by a hash its user computes (of the name, or of the
// number). Capacity is a power of two, at most half used, removed entries marked.
struct PiIndex {
    PiVariable** slots;
    std::uint32_t capacity;
    // Removed marks count as well because they lengthen a search just as entries do. The figure
    // falls only when the slots are rebuilt.
    std::uint32_t used; // entries and removed marks
};

struct PivarsContext {
    TARN_ENV* master;
    PivarsSlots* slots;
    std::uint32_t slot;
    // The slot in the top four bits: slot 3 gives 0x30000000. Each master thus has 0x10000000
    // numbers of its own, and the ids of two masters do not meet while both stay within that
    // range.
    std::uint32_t number_base;
    // Guards the table, both indexes and the counts, and also every use of the master's heap while
    // the master is running.
    TARN_CRITICAL_SECTION* lock;
    // Raised by each pivars_register call, refused ones included, and by each configuration
    // unload. It may wrap, so compare it for being different, not for being larger.
    std::uint32_t change_counter;
    std::uint8_t opened;
    // The two counts together give the next number to try. The ordinary one starts again from zero
    // at an unload, while the static one goes on, as its variables stay.
    std::uint32_t static_count;
    std::uint32_t ordinary_count;
    // The table in creation order.
    PiVariable** table;
    std::uint32_t count;
    std::uint32_t table_capacity;
    // Holds finished variables only: an ENI variable enters it at its closing element, and one
    // whose name is already taken stays out, though the table and by_number keep it.
    PiIndex by_name;
    PiIndex by_number;
    // Scratch text for DataType elements, kept from one variable to the next so that equal lengths
    // need no new block.
    char* type_text;
    std::uint32_t type_text_size;
    // Filled through the attached ini variable between pivars_read_parameters and
    // pivars_parameters_read, which turns it into the policy below.
    char zero_size_text[10];
    std::uint32_t zero_size_policy;
};

std::uint32_t hash_name(const char* name)
{
    // FNV-1a over the bytes. The cast to unsigned char gives names with bytes above 127 the same
    // hash whether plain char is signed or not.
    std::uint32_t hash = 2166136261u;
    for (const char* c = name; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 16777619u;
    }
    return hash;
}

std::uint32_t hash_number(std::uint32_t number)
{
    // Numbers of one master run in sequence and share their top bits, while the index uses only
    // the low bits of the hash. The shifts bring high bits down, so that masking does not ignore
    // them. Each step can be undone, so different numbers keep different hashes and collide only
    // after masking.
    number ^= number >> 16;
    number *= 0x7FEB352Du;
    number ^= number >> 15;
    return number;
}

void index_free(TARN_ENV* env, PiIndex& index)
{
    // The index is reset to capacity 0 after the free, the state in which index_find and
    // index_remove return at once without touching the slots.
    env_free(env, index.slots);
    index = PiIndex{};
}

// Finds the first entry of the hash for which matches() holds.
template <typename Match>
PiVariable* index_find(const PiIndex& index, std::uint32_t hash, Match matches)
{
    if (index.capacity == 0) {
        return nullptr;
    }
    // Capacity is a power of two, so the mask replaces a modulo. With 16 slots, hash 0x2F starts
    // at slot 15 and the next step wraps to slot 0.
    const std::uint32_t mask = index.capacity - 1;
    for (std::uint32_t i = hash & mask;; i = (i + 1) & mask) {
        PiVariable* entry = index.slots[i];
        // An empty slot ends the search, since index_place would have used it. At most half of the
        // slots are in use, so one is always met and the loop needs no other end. A removed mark
        // is stepped over, because entries placed while it was occupied may lie behind it.
        if (entry == nullptr) {
            return nullptr;
        }
        if (entry != kRemoved && matches(entry)) {
            return entry;
        }
    }
}

void index_place(PiIndex& index, PiVariable* variable, std::uint32_t hash)
{
    // Needs a free slot, so index_reserve must have run before; with capacity 0 there would be no
    // array to write to. It does not look for an equal key: callers check for duplicates first.
    const std::uint32_t mask = index.capacity - 1;
    std::uint32_t i = hash & mask;
    while (index.slots[i] != nullptr && index.slots[i] != kRemoved) {
        i = (i + 1) & mask;
    }
    // Taking over a removed mark leaves the count alone, as the mark was already counted in it.
    if (index.slots[i] == nullptr) {
        ++index.used;
    }
    index.slots[i] = variable;
}

// Makes room for one more entry, rehashing into a larger array (without the removed marks).
template <typename HashOf> TARN_RESULT index_reserve(TARN_ENV* env, PiIndex& index, HashOf hash_of)
{
    // Keeps the index at most half used, marks included. With 16 slots the eighth entry still
    // fits, (7 + 1) * 2 = 16, and the ninth leads to a rebuild.
    if ((index.used + 1) * 2 <= index.capacity) {
        return TARN_S_OK;
    }
    std::uint32_t live = 0;
    for (std::uint32_t i = 0; i < index.capacity; ++i) {
        live += (index.slots[i] != nullptr && index.slots[i] != kRemoved) ? 1 : 0;
    }
    std::uint32_t capacity = 16;
    // Sized by live entries alone, to be at most a quarter full after the next insert. Eight live
    // entries give (8 + 1) * 2 = 18, more than 8 and 16 but not more than 32, so the capacity goes
    // 16, 32, 64. Three live entries among many marks stay at 16, and the rebuild merely clears
    // the marks. The upper bound stops the doubling before it overflows to zero.
    while ((live + 1) * 2 > capacity / 2 && capacity < 0x80000000u) {
        capacity *= 2;
    }
    auto* slots = static_cast<PiVariable**>(env_alloc_zeroed(env, sizeof(PiVariable*) * capacity));
    if (slots == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The new array is filled before the old one is freed, and an allocation failure returns
    // earlier still, so a failed call leaves the index as it was.
    PiIndex grown{slots, capacity, 0};
    for (std::uint32_t i = 0; i < index.capacity; ++i) {
        PiVariable* entry = index.slots[i];
        if (entry != nullptr && entry != kRemoved) {
            index_place(grown, entry, hash_of(entry));
        }
    }
    env_free(env, index.slots);
    index = grown;
    return TARN_S_OK;
}

void index_remove(PiIndex& index, const PiVariable* variable, std::uint32_t hash)
{
    if (index.capacity == 0) {
        return;
    }
    const std::uint32_t mask = index.capacity - 1;
    for (std::uint32_t i = hash & mask; index.slots[i] != nullptr; i = (i + 1) & mask) {
        if (index.slots[i] == variable) {
            // A mark is left instead of null. If A and B both hash to slot 5, B lies in slot 6;
            // clearing slot 5 would end the search for B before it got there.
            index.slots[i] = kRemoved;
            return;
        }
    }
}

std::uint32_t name_hash_of(const PiVariable* variable)
{
    return variable->name_hash;
}
std::uint32_t number_hash_of(const PiVariable* variable)
{
    return hash_number(variable->number);
}

PiVariable* find_by_name(const PivarsContext& context, const char* name)
{
    // Compares the whole string, since different names can share a hash. Every entry of by_name
    // has a name, so strcmp never meets the null name of an ENI variable still being read.
    return index_find(context.by_name, hash_name(name), [name](const PiVariable* entry) {
        return std::strcmp(entry->name, name) == 0;
    });
}

PiVariable* find_by_number(const PivarsContext& context, std::uint32_t number)
{
    return index_find(context.by_number, hash_number(number),
                      [number](const PiVariable* entry) { return entry->number == number; });
}

TARN_RESULT table_reserve(PivarsContext& context)
{
    if (context.count < context.table_capacity) {
        return TARN_S_OK;
    }
    // Grows 16, 32, 64 and so on, which keeps the copying small over many registrations. The old
    // array is released only once the new one is filled, so a failure leaves the table usable.
    const std::uint32_t capacity = context.table_capacity == 0 ? 16 : context.table_capacity * 2;
    auto* table =
        static_cast<PiVariable**>(env_alloc(context.master, sizeof(PiVariable*) * capacity));
    if (table == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (context.count != 0) {
        std::memcpy(table, context.table, sizeof(PiVariable*) * context.count);
    }
    env_free(context.master, context.table);
    context.table = table;
    context.table_capacity = capacity;
    return TARN_S_OK;
}

// Under the lock: room for one more variable in the table and both indexes.
TARN_RESULT reserve_one(PivarsContext& context)
{
    // All allocation happens here, before the table changes, so that table_append cannot fail
    // halfway. If a later reservation fails, the earlier ones have only gained spare room and
    // nothing has to be undone.
    TARN_RESULT result = table_reserve(context);
    if (TARN_SUCCEEDED(result)) {
        result = index_reserve(context.master, context.by_name, name_hash_of);
    }
    if (TARN_SUCCEEDED(result)) {
        result = index_reserve(context.master, context.by_number, number_hash_of);
    }
    return result;
}

// Under the lock: the next free number, counted in the static or the ordinary count. Numbers
// that kept variables still hold are passed over and counted too, so that they are never given
// out twice.
std::uint32_t take_number(PivarsContext& context, bool is_static)
{
    for (;;) {
        // Suppose an unload keeps static variables at base + 0 and base + 2. The static count is 2
        // and the ordinary count 0, so base + 2 is tried first and found taken. The ordinary count
        // becomes 1 and base + 3 is given out.
        const std::uint32_t number =
            context.number_base + context.static_count + context.ordinary_count;
        if (is_static) {
            ++context.static_count;
        } else {
            ++context.ordinary_count;
        }
        // The number whose id would be 0 (the first of slot 8) names no handle: never given.
        if (number + TARN_PI_VARIABLE_ID_OFFSET != 0 &&
            find_by_number(context, number) == nullptr) {
            return number;
        }
    }
}

// Under the lock: appends a variable whose room reserve_one made.
void table_append(PivarsContext& context, PiVariable* variable)
{
    // The number must already be set, because it is the key of by_number. An ENI variable has no
    // name at this point and is added to by_name when its element ends.
    context.table[context.count++] = variable;
    index_place(context.by_number, variable, hash_number(variable->number));
    if (variable->name != nullptr) {
        index_place(context.by_name, variable, variable->name_hash);
    }
}

// Under the lock: takes the variable out of the table and both indexes.
void table_remove(PivarsContext& context, PiVariable* variable)
{
    // Searches from the end because the variable being withdrawn is usually among the newest. The
    // memmove closes the gap and keeps the creation order; for the last entry it moves nothing.
    for (std::uint32_t i = context.count; i-- > 0;) {
        if (context.table[i] == variable) {
            std::memmove(&context.table[i], &context.table[i + 1],
                         sizeof(PiVariable*) * (context.count - i - 1));
            --context.count;
            break;
        }
    }
    index_remove(context.by_number, variable, hash_number(variable->number));
    // Another variable may own this name in the index, for instance when an ENI duplicate is
    // removed. The entry is taken out only if it is this very variable, otherwise the owner could
    // no longer be found by name.
    if (variable->name != nullptr && find_by_name(context, variable->name) == variable) {
        index_remove(context.by_name, variable, variable->name_hash);
    }
}

void* id_record(std::uint32_t number)
{
    // The handle registry is keyed by a pointer-sized record. This one is the id itself, not an
    // address, and must never be dereferenced. The sum is formed in 32 bits and wraps there before
    // it is widened, so it equals the id given to callers.
    return reinterpret_cast<void*>(
        static_cast<std::uintptr_t>(number + TARN_PI_VARIABLE_ID_OFFSET));
}

TARN_RESULT register_handle(PivarsContext& context, std::uint32_t number)
{
    return service_call(context.master, SVC_HANDLE_REGISTER, id_record(number),
                        TARN_HANDLE_KIND_PI_VARIABLE, static_cast<void*>(context.master), 0u,
                        static_cast<TARN_HANDLE*>(nullptr));
}

void unregister_handle(PivarsContext& context, std::uint32_t number)
{
    service_call(context.master, SVC_HANDLE_UNREGISTER, id_record(number),
                 TARN_HANDLE_KIND_PI_VARIABLE);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

void free_variable(TARN_ENV* env, PiVariable* variable)
{
    // Name and record are separate blocks of the master's heap, so callers hold the table's lock.
    // pivars_on_env_destroyed is the exception and takes no lock. The variable must have left the
    // table and both indexes before.
    if (variable != nullptr) {
        env_free(env, variable->name);
        env_free(env, variable);
    }
}

// Under the lock: a zeroed record with a copy of the name (null for an ENI variable, whose name
// comes later); null without memory.
PiVariable* new_variable(PivarsContext& context, const char* name, std::size_t length)
{
    auto* variable = static_cast<PiVariable*>(env_alloc_zeroed(context.master, sizeof(PiVariable)));
    if (variable == nullptr || name == nullptr) {
        return variable;
    }
    // The length excludes the terminator, and the extra byte copies it too, so name[length] must
    // be the closing zero.
    variable->name = static_cast<char*>(env_alloc(context.master, length + 1));
    if (variable->name == nullptr) {
        env_free(context.master, variable);
        return nullptr;
    }
    std::memcpy(variable->name, name, length + 1);
    variable->name_hash = hash_name(variable->name);
    return variable;
}

TARN_RESULT pivars_register(PivarsContext& context, TARN_ENV* env, const char* name,
                            std::uint8_t direction, TARN_DATA_TYPE type, std::uint32_t bit_size,
                            std::uint32_t bit_offset, bool is_static)
{
    {
        // The counter is raised before the arguments are checked, in a lock of its own, so that
        // the events below are raised without the lock held.
        TarnCriticalSectionGuard guard(context.lock);
        ++context.change_counter;
    }
    if (name == nullptr) {
        raise(env, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME);
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::size_t length = std::strlen(name);
    if (length > TARN_PI_VARIABLE_NAME_MAX) {
        // The event carries 32 bits, so a longer length is reported as the largest value instead
        // of being cut to its low bits.
        raise(env, TARN_EVENT_PIVARS_NAME_TOO_LONG,
              length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length));
        return TARN_E_BUFFER_LIMIT;
    }
    PiVariable* variable = nullptr;
    bool duplicate = false;
    TARN_RESULT result = TARN_S_OK;
    {
        // The master's heap has no lock of its own: it is used under the table's.
        TarnCriticalSectionGuard guard(context.lock);
        // The look-up and the insertion share one hold of the lock. If it were released between
        // them, two callers could both find the name free and both add it.
        if (find_by_name(context, name) != nullptr) {
            duplicate = true;
        } else {
            variable = new_variable(context, name, length);
            // Room is made before a number is taken, so running out of memory uses up no number.
            result = variable == nullptr ? TARN_E_NO_MEMORY : reserve_one(context);
            if (TARN_SUCCEEDED(result)) {
                variable->direction = direction;
                variable->data_type = type;
                variable->bit_size = bit_size;
                variable->bit_offset = bit_offset;
                variable->is_static = is_static ? 1 : 0;
                variable->number = take_number(context, is_static);
                table_append(context, variable);
            } else {
                free_variable(context.master, variable);
            }
        }
    }
    // Events are raised after the lock is released, and with the caller's environment, while the
    // memory belongs to the master.
    if (duplicate || TARN_FAILED(result)) {
        if (duplicate) {
            raise(env, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME);
            return TARN_E_INVALID_ARGUMENTS;
        }
        return result;
    }
    // The registry is called without the table's lock: it takes locks of its own.
    if (TARN_FAILED(register_handle(context, variable->number))) {
        // The variable is already in the table and can be seen by look-ups, so a refused handle
        // means taking it out of the table and both indexes again before it is freed.
        unregister_handle(context, variable->number);
        TarnCriticalSectionGuard guard(context.lock);
        table_remove(context, variable);
        free_variable(context.master, variable);
        return TARN_E_NO_MEMORY;
    }
    return TARN_S_OK;
}

PivarsContext* context_of(void* context)
{
    return static_cast<PivarsContext*>(context);
}

void zero_size_text(const void* owner, char* buffer, std::uint32_t size)
{
    const char* word = "";
    // Writes the policy in force, not the configured text: an unknown word in the ini shows up
    // here as "error", because that is how it was understood.
    switch (static_cast<const PivarsContext*>(owner)->zero_size_policy) {
    case TARN_PIVARS_ZERO_SIZE_ERROR:
        word = "error";
        break;
    case TARN_PIVARS_ZERO_SIZE_SKIP:
        word = "skip";
        break;
    case TARN_PIVARS_ZERO_SIZE_ADD:
        word = "add";
        break;
    default:
        break;
    }
    std::snprintf(buffer, size, "%s", word);
}

TARN_RESULT pivars_add(TARN_ENV* env, void* context, const char* name, std::uint8_t direction,
                       TARN_DATA_TYPE type, std::uint32_t bit_size, std::uint32_t bit_offset)
{
    // The flag is the only difference from pivars_add_b: a variable added here is checked against
    // the image size at the configuration load and dropped at the unload.
    return pivars_register(*context_of(context), env, name, direction, type, bit_size, bit_offset,
                           false);
}

TARN_RESULT pivars_add_b(TARN_ENV* env, void* context, const char* name, std::uint8_t direction,
                         TARN_DATA_TYPE type, std::uint32_t bit_size, std::uint32_t bit_offset)
{
    return pivars_register(*context_of(context), env, name, direction, type, bit_size, bit_offset,
                           true);
}

void fill_info(const PiVariable& variable, TARN_PI_VARIABLE_INFO_EX* info, bool clear_padding)
{
    info->direction = variable.direction;
    // Only the look-up by id clears the reserved bytes. The look-up by name leaves them as the
    // caller had them, so the two services differ in what they write to the structure.
    if (clear_padding) {
        std::memset(info->reserved, 0, sizeof(info->reserved));
    }
    info->data_type = variable.data_type;
    info->bit_size = variable.bit_size;
    info->bit_offset = variable.bit_offset;
}

// The common shape of the look-ups: a null out (or key) 0x8015, 0x8007 before the master was
// opened, 0x8002 when find() finds no variable, else answer() fills the out under the lock.
template <typename Find, typename Answer>
TARN_RESULT look_up(void* context, bool arguments_given, Find find, Answer answer)
{
    // The arguments are judged before the state, so a null pointer is reported even when the
    // master is not open. The variable may be freed once the lock is released, hence answer()
    // copies what it needs while the lock is held.
    PivarsContext& self = *context_of(context);
    if (!arguments_given) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(self.lock);
    if (self.opened == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    const PiVariable* variable = find(self);
    if (variable == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    answer(*variable);
    return TARN_S_OK;
}

TARN_RESULT pivars_get_count(TARN_ENV*, void* context, std::uint32_t* count)
{
    // Reports the counters that take_number works with, not the length of the table, so numbers
    // passed over there are included.
    PivarsContext& self = *context_of(context);
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(self.lock);
    if (self.opened == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    *count = self.static_count + self.ordinary_count;
    return TARN_S_OK;
}

TARN_RESULT pivars_find(TARN_ENV*, void* context, const char* name, std::uint32_t* id)
{
    // Gives the id, not the number. pivars_get_info_ex takes this id, whereas pivars_get and
    // pivars_get_flag take the number with its slot bits.
    return look_up(
        context, name != nullptr && id != nullptr,
        [name](const PivarsContext& self) { return find_by_name(self, name); },
        [id](const PiVariable& v) { *id = v.number + TARN_PI_VARIABLE_ID_OFFSET; });
}

TARN_RESULT pivars_get(TARN_ENV*, void* context, std::uint32_t number, std::uint32_t* id)
{
    return look_up(
        context, id != nullptr,
        [number](const PivarsContext& self) { return find_by_number(self, number); },
        [id](const PiVariable& v) { *id = v.number + TARN_PI_VARIABLE_ID_OFFSET; });
}

TARN_RESULT pivars_get_flag(TARN_ENV*, void* context, std::uint32_t number, std::uint8_t* flag)
{
    return look_up(
        context, flag != nullptr,
        [number](const PivarsContext& self) { return find_by_number(self, number); },
        [flag](const PiVariable& v) { *flag = v.is_static; });
}

TARN_RESULT pivars_get_variable_ex(TARN_ENV*, void* context, const char* name,
                                   TARN_PI_VARIABLE_INFO_EX* info)
{
    return look_up(
        context, name != nullptr && info != nullptr,
        [name](const PivarsContext& self) { return find_by_name(self, name); },
        [info](const PiVariable& v) { fill_info(v, info, false); });
}

TARN_RESULT pivars_get_info_ex(TARN_ENV*, void* context, std::uint32_t id,
                               TARN_PI_VARIABLE_INFO_EX* info)
{
    return look_up(
        context, info != nullptr,
        [id](const PivarsContext& self) {
            // Undoes the addition made when the id was given out. Both work modulo 2^32, so an id
            // that wrapped leads back to its number, and an unknown id simply finds no variable.
            return find_by_number(self, id - TARN_PI_VARIABLE_ID_OFFSET);
        },
        [info](const PiVariable& v) { fill_info(v, info, true); });
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT pivars_on_env_created(TARN_ENV*, void* context, TARN_ENV* master)
{
    // Until the context stands, the master's handlers find none (not the root's slot word).
    service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PIVARS,
                 static_cast<TARN_MODULE_CONTEXT>(nullptr));
    auto* slots = static_cast<PivarsSlots*>(context);
    // Claims the lowest free bit without a lock. With bits 0 and 2 set (0101) slot 1 is chosen and
    // 0111 is written. If another master changed the word meanwhile, or the exchange failed
    // spuriously, the current word is loaded into used and the search runs again. The limit is
    // tested before the shift, so the shift never goes past the last slot.
    std::uint32_t used = slots->used.load();
    std::uint32_t slot = 0;
    do {
        for (slot = 0; slot < TARN_PIVARS_MAX_MASTERS && (used & (1u << slot)) != 0; ++slot) {
        }
        if (slot == TARN_PIVARS_MAX_MASTERS) {
            return TARN_E_NO_MEMORY;
        }
    } while (!slots->used.compare_exchange_weak(used, used | (1u << slot)));
    auto* self = static_cast<PivarsContext*>(env_alloc_zeroed(master, sizeof(PivarsContext)));
    if (self == nullptr) {
        // Every failure after the claim must return the bit, or the slot would stay taken although
        // no master uses it.
        slots->used.fetch_and(~(1u << slot));
        return TARN_E_NO_MEMORY;
    }
    self->master = master;
    self->slots = slots;
    self->slot = slot;
    self->number_base = slot << 28;
    self->zero_size_policy = TARN_PIVARS_ZERO_SIZE_ERROR;
    TarnInitializeCriticalSection(&self->lock, "TARN_PIVARS");
    const TARN_RESULT result =
        service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PIVARS, self);
    if (TARN_FAILED(result) || self->lock == nullptr) {
        if (self->lock != nullptr) {
            TarnDeleteCriticalSection(self->lock);
        }
        slots->used.fetch_and(~(1u << slot));
        env_free(master, self);
        return TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
    }
    return TARN_S_OK;
}

TARN_RESULT pivars_on_stopping(TARN_ENV*, void* context)
{
    auto* slots = static_cast<PivarsSlots*>(context);
    slots->used.store(0);
    return TARN_S_OK;
}

TARN_RESULT pivars_on_env_destroyed(TARN_ENV* env, void* context)
{
    PivarsContext* self = context_of(context);
    // The context is null when pivars_on_env_created gave up before setting one, and then there is
    // nothing to release.
    if (self == nullptr) {
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < self->count; ++i) {
        // The handle goes first because its key is read from the record that the next line frees.
        unregister_handle(*self, self->table[i]->number);
        free_variable(env, self->table[i]);
    }
    env_free(env, self->table);
    index_free(env, self->by_name);
    index_free(env, self->by_number);
    env_free(env, self->type_text);
    // The slot is returned after the handles are gone, so a new master that gets the same number
    // base does not meet ids of this one. The context comes last, as the steps before still read
    // it.
    self->slots->used.fetch_and(~(1u << self->slot));
    TarnDeleteCriticalSection(self->lock);
    env_free(env, self);
    return TARN_S_OK;
}

TARN_RESULT pivars_read_parameters(TARN_ENV* env, void* context)
{
    PivarsContext& self = *context_of(context);
    // The policy and the text are reset first, so that a key absent from the ini means "error" and
    // not the word of an earlier read.
    self.zero_size_policy = TARN_PIVARS_ZERO_SIZE_ERROR;
    std::memset(self.zero_size_text, 0, sizeof(self.zero_size_text));
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, TARN_PIVARS_ZERO_SIZE_KEY,
                        TARN_INI_TYPE_STRING, static_cast<void*>(self.zero_size_text),
                        static_cast<std::uint32_t>(sizeof(self.zero_size_text)));
    return TARN_S_OK;
}

TARN_RESULT pivars_parameters_read(TARN_ENV*, void* context)
{
    PivarsContext& self = *context_of(context);
    // The buffer is closed by hand in case the value filled all ten bytes. The accepted words are
    // at most five characters long, so a text cut off here cannot turn into one of them.
    self.zero_size_text[sizeof(self.zero_size_text) - 1] = '\0';
    self.zero_size_policy = pivars_zero_size_policy(self.zero_size_text);
    return TARN_S_OK;
}

TARN_RESULT pivars_on_open(TARN_ENV*, void* context)
{
    PivarsContext& self = *context_of(context);
    TarnCriticalSectionGuard guard(self.lock);
    // From here on the look-ups answer. Registration does not test the flag, so variables may be
    // added before the master is opened.
    self.opened = 1;
    return TARN_S_OK;
}

TARN_RESULT pivars_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                  TARN_ASYNC_REQUEST**)
{
    PivarsContext& self = *context_of(context);
    std::uint32_t sizes[2] = {0, 0}; // outputs, inputs
    TARN_RESULT result = service_call(env, SVC_PI_GET_AREA_SIZE, TARN_PI_AREA_INPUTS, &sizes[1]);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_GET_AREA_SIZE, TARN_PI_AREA_OUTPUTS, &sizes[0]);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    bool outside = false;
    {
        TarnCriticalSectionGuard guard(self.lock);
        for (std::uint32_t i = 0; i < self.count && !outside; ++i) {
            const PiVariable& variable = *self.table[i];
            // The sum is formed in 64 bits: an offset of 0xFFFFFFFF with size 8 would wrap to 7 in
            // 32 bits and pass as inside the area.
            const std::uint64_t end =
                static_cast<std::uint64_t>(variable.bit_offset) + variable.bit_size;
            // The sizes are in bytes, the variables in bits. An area of 10 bytes ends at 80, so
            // offset 72 with size 8 just fits and offset 73 does not. Static variables are not
            // held to this limit.
            const std::uint64_t limit = 8ull * sizes[variable.direction != 0 ? 1 : 0];
            outside = variable.is_static == 0 && end > limit;
        }
    }
    if (outside) {
        raise(env, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_REGISTRATION_DATA);
        return TARN_E_CONFIG_VERIFICATION;
    }
    return TARN_S_OK;
}

TARN_RESULT pivars_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    PivarsContext& self = *context_of(context);
    // The dropped variables leave the table under the lock; their handles are given back and
    // their memory freed after it.
    std::uint32_t dropped_count = 0;
    PiVariable** list = nullptr;
    {
        TarnCriticalSectionGuard guard(self.lock);
        ++self.change_counter;
        self.ordinary_count = 0;
        // Counted first so that the list can be allocated in one piece before an entry moves. If
        // that fails, the function returns with the table and the indexes still complete.
        for (std::uint32_t i = 0; i < self.count; ++i) {
            dropped_count += self.table[i]->is_static == 0 ? 1 : 0;
        }
        if (dropped_count != 0) {
            list = static_cast<PiVariable**>(env_alloc(env, sizeof(PiVariable*) * dropped_count));
        }
        if (dropped_count != 0 && list == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        std::uint32_t kept = 0;
        std::uint32_t taken = 0;
        for (std::uint32_t i = 0; i < self.count; ++i) {
            PiVariable* variable = self.table[i];
            if (variable->is_static != 0) {
                // Compacts in place and keeps the creation order. The write position never passes
                // the read position, so no unread entry is overwritten.
                self.table[kept++] = variable;
            } else {
                list[taken++] = variable;
            }
        }
        self.count = kept;
        // Both indexes are rebuilt from the kept variables.
        for (PiIndex* index : {&self.by_name, &self.by_number}) {
            if (index->capacity != 0) {
                // Clearing the slots drops the removed marks together with the entries. The arrays
                // keep their capacity, which is enough because fewer or equally many variables go
                // back in.
                std::memset(index->slots, 0, sizeof(PiVariable*) * index->capacity);
            }
            index->used = 0;
        }
        for (std::uint32_t i = 0; i < self.count; ++i) {
            PiVariable* variable = self.table[i];
            index_place(self.by_number, variable, hash_number(variable->number));
            if (variable->name != nullptr && find_by_name(self, variable->name) == nullptr) {
                index_place(self.by_name, variable, variable->name_hash);
            }
        }
    }
    for (std::uint32_t i = 0; i < dropped_count; ++i) {
        // The numbers are read from the dropped records, so the handles must be given back before
        // these are freed. The registry is called without the table's lock, as in pivars_register.
        unregister_handle(self, list[i]->number);
    }
    TarnCriticalSectionGuard guard(self.lock);
    for (std::uint32_t i = 0; i < dropped_count; ++i) {
        free_variable(env, list[i]);
    }
    env_free(env, list);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// ENI reader

TARN_RESULT pivars_on_element_start(TARN_ENV* env, void* context)
{
    PivarsContext& self = *context_of(context);
    std::uint8_t direction = 0;
    // Decides the direction by the list the element stands in. Any other element of the document
    // leaves here untouched.
    if (pivars_xml_path_is(env, kInputsVariable)) {
        direction = TARN_PI_VARIABLE_INPUT;
    } else if (!pivars_xml_path_is(env, kOutputsVariable)) {
        return TARN_S_OK;
    }
    PiVariable* variable = nullptr;
    {
        TarnCriticalSectionGuard guard(self.lock);
        variable = new_variable(self, nullptr, 0);
    }
    if (variable == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    variable->direction = direction;
    // Both fields start as missing, so the closing element can tell a value of zero from one that
    // was never given.
    variable->bit_size = kUnset;
    variable->bit_offset = kUnset;
    // The record hangs on this element's level, where the children's text handler finds it one
    // level up and the closing element finds it again at level 0.
    TARN_RESULT result = service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                                             reinterpret_cast<std::uintptr_t>(variable));
    if (TARN_FAILED(result)) {
        TarnCriticalSectionGuard guard(self.lock);
        free_variable(self.master, variable);
        return result;
    }
    {
        TarnCriticalSectionGuard guard(self.lock);
        result = reserve_one(self);
        if (TARN_SUCCEEDED(result)) {
            // The number is taken at the opening element, so the numbers follow the document order
            // and the event for an incomplete variable can name it. Until the element ends, the
            // variable can be found by number but not by name.
            variable->number = take_number(self, false);
            table_append(self, variable);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = register_handle(self, variable->number);
        if (TARN_FAILED(result)) {
            unregister_handle(self, variable->number);
            TarnCriticalSectionGuard guard(self.lock);
            table_remove(self, variable);
        }
    }
    if (TARN_FAILED(result)) {
        // The level must not keep the address of a record that is about to be freed.
        service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0, std::uintptr_t{0});
        TarnCriticalSectionGuard guard(self.lock);
        free_variable(self.master, variable);
    }
    return result;
}

// The current text in a heap block of exactly its size (reused and resized through *block).
TARN_RESULT read_text(TARN_ENV* env, PivarsContext& self, char** block, std::uint32_t* block_size)
{
    TARN_ENV* master = self.master;
    std::uint32_t size = 0;
    // The first call passes no buffer and only asks for the size. TARN_E_BUFFER_LIMIT is the
    // expected answer to that and not an error.
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, nullptr, &size);
    if (result != TARN_E_BUFFER_LIMIT && TARN_FAILED(result)) {
        return result;
    }
    // An empty text still needs one byte for its terminator, so the block is never of size zero
    // and the closing write below stays inside it.
    if (size == 0) {
        size = 1;
    }
    if (*block == nullptr || *block_size != size) {
        TarnCriticalSectionGuard guard(self.lock);
        // The new block is allocated before the old one is released. On failure the caller still
        // owns a valid *block, which is why the kName case frees its pointer even after an error.
        char* grown = static_cast<char*>(env_alloc(master, size));
        if (grown == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        env_free(master, *block);
        *block = grown;
        *block_size = size;
    }
    // A copy is passed because the call may change the length, while the terminator must go to the
    // end of the block as allocated.
    std::uint32_t in_out = size;
    result = service_call_upward(env, SVC_XML_GET_STRING, *block, &in_out);
    if (TARN_FAILED(result)) {
        return result;
    }
    (*block)[size - 1] = '\0';
    return TARN_S_OK;
}

TARN_RESULT pivars_on_element_text(TARN_ENV* env, void* context)
{
    PivarsContext& self = *context_of(context);
    // The values index kChildren, so the order of both must stay the same; kNone ends the loop and
    // stands for an element of no interest.
    enum Field { kName, kDataType, kBitSize, kBitOffs, kNone };
    static constexpr const char* kChildren[] = {"/Name", "/DataType", "/BitSize", "/BitOffs"};
    // The longest suffix, "/DataType", has 9 characters. The 16 spare bytes hold it after the
    // longer of the two parents, whose sizeof already counts the terminator.
    char pattern[sizeof(kOutputsVariable) + 16];
    Field field = kNone;
    for (int f = kName; f < kNone && field == kNone; ++f) {
        for (const char* parent : {kInputsVariable, kOutputsVariable}) {
            std::snprintf(pattern, sizeof(pattern), "%s%s", parent, kChildren[f]);
            if (pivars_xml_path_is(env, pattern)) {
                field = static_cast<Field>(f);
                break;
            }
        }
    }
    if (field == kNone) {
        return TARN_S_OK;
    }
    std::uintptr_t word = 0;
    // The text belongs to the child element, so the record lies one level up, where
    // pivars_on_element_start put it.
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &word);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* variable = reinterpret_cast<PiVariable*>(word);
    switch (field) {
    case kName: {
        // A fresh block each time, not the shared scratch text, because the variable takes it
        // over. On failure it is released here instead.
        char* name = nullptr;
        std::uint32_t size = 0;
        result = read_text(env, self, &name, &size);
        if (TARN_SUCCEEDED(result)) {
            TarnCriticalSectionGuard guard(self.lock);
            // A second Name element replaces the first; the variable is not in the name index
            // before its element ends.
            env_free(self.master, variable->name);
            variable->name = name;
            variable->name_hash = hash_name(name);
        } else {
            TarnCriticalSectionGuard guard(self.lock);
            env_free(self.master, name);
        }
        return result;
    }
    case kDataType: {
        result = read_text(env, self, &self.type_text, &self.type_text_size);
        TARN_DATA_TYPE type = 0;
        if (TARN_SUCCEEDED(result)) {
            result = service_call_upward(env, SVC_XML_GET_DATATYPE, self.type_text, &type);
        }
        if (TARN_SUCCEEDED(result)) {
            TarnCriticalSectionGuard guard(self.lock);
            variable->data_type = type;
        }
        return result;
    }
    case kBitSize:
    case kBitOffs: {
        std::uint32_t value = 0;
        result = service_call_upward(env, SVC_XML_GET_UINT32, &value);
        if (TARN_SUCCEEDED(result)) {
            TarnCriticalSectionGuard guard(self.lock);
            (field == kBitSize ? variable->bit_size : variable->bit_offset) = value;
        }
        return result;
    }
    case kNone:
        break;
    }
    return TARN_S_OK;
}

// Drops an ENI variable that its end refused: its number goes back to the ordinary count.
void drop_eni_variable(PivarsContext& self, PiVariable* variable)
{
    // The number can be given out again at once. With no static variables and an ordinary count of
    // 5, dropping base + 4 makes base + 4 the next number. The old handle therefore has to go
    // first, or the next variable would register an id still in use.
    unregister_handle(self, variable->number);
    TarnCriticalSectionGuard guard(self.lock);
    table_remove(self, variable);
    --self.ordinary_count;
    free_variable(self.master, variable);
}

TARN_RESULT pivars_on_element_end(TARN_ENV* env, void* context)
{
    PivarsContext& self = *context_of(context);
    if (!pivars_xml_path_is(env, kInputsVariable) && !pivars_xml_path_is(env, kOutputsVariable)) {
        return TARN_S_OK;
    }
    std::uintptr_t word = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &word))) {
        return TARN_S_OK; // its start failed and the document is being abandoned
    }
    auto* variable = reinterpret_cast<PiVariable*>(word);
    // The level gives up the record before anything below can free it.
    service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0, std::uintptr_t{0});
    if (variable->name == nullptr || variable->bit_size == kUnset ||
        variable->bit_offset == kUnset) {
        // Saved before the drop, which frees the record, because the event still reports both.
        const std::uint32_t direction = variable->direction;
        const std::uint32_t number = variable->number;
        drop_eni_variable(self, variable);
        raise(env, TARN_EVENT_PIVARS_MISSING_FIELD, direction, number);
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Under "add" a variable of size 0 goes on like any other. Under "skip" it disappears without
    // an event and the document is read on; in every other case the load fails.
    if (variable->bit_size == 0 && self.zero_size_policy != TARN_PIVARS_ZERO_SIZE_ADD) {
        drop_eni_variable(self, variable);
        if (self.zero_size_policy == TARN_PIVARS_ZERO_SIZE_SKIP) {
            return TARN_S_OK;
        }
        raise(env, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_SIZE);
        return TARN_E_CONFIG_VERIFICATION;
    }
    bool duplicate = false;
    {
        TarnCriticalSectionGuard guard(self.lock);
        duplicate = find_by_name(self, variable->name) != nullptr;
        if (!duplicate) {
            // Room for it was made when its start appended it.
            index_place(self.by_name, variable, variable->name_hash);
        }
    }
    // A repeated name is reported but does not stop the load, unlike in pivars_register, which
    // refuses it. The variable keeps its number and handle, while a look-up by name goes on
    // finding the first one.
    if (duplicate) {
        raise(env, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME);
    }
    return TARN_S_OK;
}

} // namespace

int pivars_reason_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    const char* format = reason_text(event.p1);
    if (format == nullptr) {
        return -1;
    }
    // These reasons take the two values from p2 and p3. The format is written out again, so its
    // wording must be kept equal to the entry in reason_text.
    if (event.p1 == 3) {
        return std::snprintf(text, size, "Invalid variable size, actual = %u, expected = %u",
                             event.p2, event.p3);
    }
    if (event.p1 == 6) {
        return std::snprintf(text, size, "Invalid variable offset, actual = %u, expected = %u",
                             event.p2, event.p3);
    }
    if (event.p1 == 4) {
        return std::snprintf(text, size, "Invalid variable size, actual = %s, expected = %s",
                             area_name(event.p2), area_name(event.p3));
    }
    // The text is printed through "%s" and not used as the format itself, so a percent sign in a
    // text cannot ask for missing arguments.
    return std::snprintf(text, size, "%s", format);
}

bool pivars_xml_path_is(TARN_ENV* env, const char* pattern)
{
    // A failed call counts as no match, so a handler ignores the element instead of stopping the
    // document.
    std::uint8_t flag = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &flag)) && flag != 0;
}

std::uint32_t pivars_zero_size_policy(const char* text)
{
    if (text == nullptr) {
        return TARN_PIVARS_ZERO_SIZE_ERROR;
    }
    // The match is exact, case and spaces included: "Skip" falls through to the strict policy, as
    // do a null, an empty or an unknown text.
    if (std::strcmp(text, "skip") == 0) {
        return TARN_PIVARS_ZERO_SIZE_SKIP;
    }
    if (std::strcmp(text, "add") == 0) {
        return TARN_PIVARS_ZERO_SIZE_ADD;
    }
    return TARN_PIVARS_ZERO_SIZE_ERROR;
}

TARN_RESULT pivars_module_entry(TARN_ENV* env, void*)
{
    auto* slots = static_cast<PivarsSlots*>(env_alloc_zeroed(env, sizeof(PivarsSlots)));
    if (slots == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The slot word becomes the root's context before the hooks are recorded, because
    // pivars_on_env_created and pivars_on_stopping cast their context to it without a null test.
    TARN_RESULT result = service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PIVARS,
                                      static_cast<TARN_MODULE_CONTEXT>(slots));
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(env, TARN_MODULE_PIVARS, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_SUCCEEDED(result)) {
        result = pivars_find_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = pivars_spec_job_register(env);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Read access for the look-up and list services (pivars_table.h)

namespace {

PivarsVariableView view_of(const PiVariable& variable)
{
    // The name is borrowed from the variable, not copied, and is null while an ENI variable is
    // still being read. A visitor has to cope with that and must copy the text if it needs it
    // later.
    return PivarsVariableView{variable.number,    variable.name,     variable.direction,
                              variable.data_type, variable.bit_size, variable.bit_offset,
                              variable.is_static};
}

// Like look_up, but it checks no pointers: name and visit must be valid. The visitor runs with the
// lock held, which keeps the borrowed name alive until it returns.
template <typename Find>
TARN_RESULT table_find(void* context, Find find, PivarsVisit visit, void* user)
{
    PivarsContext& self = *context_of(context);
    TarnCriticalSectionGuard guard(self.lock);
    if (self.opened == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    const PiVariable* variable = find(self);
    if (variable == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    visit(user, view_of(*variable));
    return TARN_S_OK;
}

} // namespace

TARN_RESULT pivars_table_walk(void* context, bool require_opened, PivarsVisit visit, void* user)
{
    PivarsContext& self = *context_of(context);
    TarnCriticalSectionGuard guard(self.lock);
    // With require_opened false the table can be listed before the master is opened, as
    // registration is already possible then.
    if (require_opened && self.opened == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    for (std::uint32_t i = 0; i < self.count; ++i) {
        // A visitor ends the walk by returning false, and this still counts as success. The order
        // is that of creation, and the lock is held throughout, so the table cannot change between
        // two visits.
        if (!visit(user, view_of(*self.table[i]))) {
            break;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT pivars_table_find_name(void* context, const char* name, PivarsVisit visit, void* user)
{
    return table_find(
        context, [name](const PivarsContext& self) { return find_by_name(self, name); }, visit,
        user);
}

TARN_RESULT pivars_table_find_number(void* context, std::uint32_t number, PivarsVisit visit,
                                     void* user)
{
    return table_find(
        context, [number](const PivarsContext& self) { return find_by_number(self, number); },
        visit, user);
}

std::uint32_t pivars_table_change_counter(void* context)
{
    PivarsContext& self = *context_of(context);
    TarnCriticalSectionGuard guard(self.lock);
    // Read under the lock, as it is written there. A caller that keeps the value and later finds
    // another one knows that the table may have changed since.
    return self.change_counter;
}
