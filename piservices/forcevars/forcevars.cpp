// Forced variables (module 0x1E). At every configuration load the module reserves a block of each
// area, publishes the "ForceVariable." variables there, watches the outputs block through a
// reader client and answers through a writer client of the inputs block. A change of
// "ForceVariable.OutputTrigger" runs a pass on the work executor: every slot of the table below
// Count becomes a range of its own, a writer area client of the force priority that maps the
// range and has written the value once, so that every writer below that priority keeps the value
// in the image; ranges of the last pass that the table no longer holds are released, those it
// still holds keep their area client and take the new value. Each slot's result goes into its
// "ForceVariable.<n>.Result", then the trigger into "ForceVariable.InputTrigger". The force
// functions change the table through the image as any writer would, and wait for their pass.
#include "piservices/forcevars/forcevars.h"

#include "core/ini/ini_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/delivery/pi_spec_list.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_bits.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_chain.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using Var = TARN_PI_VARIABLE_INFO_EX;

struct SlotVars {
    Var pitype, bit_offset, bit_size, value, result;
};

// One applied force: a writer area client of the force priority over the range, with the buffer
// it writes the value from.
struct Range {
    TARN_PI_AREA_CLIENT* client; // null: a free place
    std::uint8_t* buffer;
    std::uint32_t area;
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    bool claimed; // by a slot of the pass under way
};

// What a slot of the pass asks for.
struct Want {
    std::uint32_t area;
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    std::uint32_t value_at; // byte offset of its value in the pass's value store
    TARN_RESULT result;
    Range* range;
    bool apply;
};

// The set-up list of one of the clients: entries by descriptor, with initial value and event.
using ClientList = PiSpecList<2>;

// The load or unload chain of a configuration event.
using Chain = TarnAsyncChain;

// A change of the table that a force function hands to the work executor.
enum class Edit : std::uint32_t { Force = 1, Unforce = 2 };

struct ForceState {
    TARN_ENV* master;
    // The keys as read; the load takes them over.
    std::uint32_t ini_max_count;
    std::uint32_t ini_max_bits;
    std::uint32_t ini_priority;
    std::uint32_t ini_allow_writers;
    std::uint32_t max_count;
    std::uint32_t max_bits;
    std::uint32_t priority;
    bool allow_writers;
    std::uint32_t inputs_offset; // bytes; kNone: no block
    std::uint32_t outputs_offset;
    std::uint32_t outputs_bytes; // the outputs block's size
    Var input_trigger, all_results, output_trigger, count, configuration;
    SlotVars* slots;                // max_count
    TARN_PI_CLIENT* trigger_client; // reader of the outputs block (work executor)
    TARN_PI_CLIENT* results_client; // writer of the inputs block (work executor)
    TARN_PI_CLIENT** closing;       // the one of the two whose close the unload waits for
    TARN_PI_AREA_CLIENT* guard;     // holds the outputs block against the writers below
    std::uint8_t* results_data;     // the results client's initial values
    ClientList trigger_list;
    ClientList results_list;
    Chain load;
    Chain unload;
    TARN_SYNC_QUEUE* queue;

    // Work executor: the ranges, the pass's slots and its value store, the table copy of edits.
    Range* ranges; // max_count
    Want* wants;   // max_count
    std::uint8_t* values;
    std::uint8_t* table;  // outputs_bytes
    TARN_RESULT* results; // max_count: the slots' results of the last pass
    // Set once the unload has released the ranges, cleared by the next load before its trigger
    // client is made: a delivery of the trigger client on its way to its close (or of one whose
    // close found no room) applies no table that nothing would release.
    std::atomic<bool> passes_stopped;

    // The force masks, one bit per image bit of each area (index 0 inputs, 1 outputs).
    TARN_CRITICAL_SECTION* mask_lock;
    std::uint8_t* masks[2];
    std::uint32_t mask_bytes[2];

    // What the last pass answered, for the force function that waits for it (under op_lock).
    TARN_CRITICAL_SECTION* op_lock;
    TARN_CRITICAL_SECTION* edit_lock; // held by the force function under way
    TARN_RESULT* answers;             // max_count
    std::uint32_t answered_count;
    std::uint32_t answered_trigger;
    bool answered;
    std::uint8_t* op_value; // the edits' three value places of max_bits / 8 + 1 bytes
};

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_open(TARN_ENV* env, void* context);
TARN_RESULT load_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT unload_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT on_trigger(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT release_all(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT refresh(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT force_variable(TARN_ENV* env, void* context, std::uint32_t area,
                           std::uint32_t bit_offset, const void* value, std::uint32_t bit_size);
TARN_RESULT unforce_variable(TARN_ENV* env, void* context, std::uint32_t area,
                             std::uint32_t bit_offset, std::uint32_t bit_size);
TARN_RESULT get_mask(TARN_ENV* env, void* context, std::uint32_t area, void* buffer,
                     std::uint32_t* length);
const void* param_owner(TARN_ENV* env, void* context);
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state);
void state_fini(TARN_ENV* env, void* state);

constexpr TarnEventText kTexts[] = {
    {TARN_EVT_FORCE_MAP_CONFIGURATION,
     "Forcevariable module: Mapping of PI variable Configuration failed, error 0x%04X"},
    {TARN_EVT_FORCE_MAP_OUTPUT_TRIGGER,
     "Forcevariable module: Mapping of PI variable OutputTrigger failed, error 0x%04X"},
    {TARN_EVT_FORCE_MAP_INPUT_TRIGGER,
     "Forcevariable module: Mapping of PI variable InputTrigger failed, error 0x%04X"},
    {TARN_EVT_FORCE_MAP_RESULT,
     "Forcevariable module: Mapping of FocrceItem PIVar failed, error 0x%04X"},
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kInputs = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOutputs = TARN_PI_AREA_OUTPUTS;
constexpr std::uint32_t kPolledPlatform = 3;
constexpr std::uint32_t kRequestWrite = 1;
constexpr std::uint32_t kRequestRead = 2;

const TARN_TASK_DESC kLoadDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_FORCE_LOAD_STEP.id};
const TARN_TASK_DESC kUnloadDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_FORCE_UNLOAD_STEP.id};
const TARN_TASK_DESC kTriggerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                     TARN_TASK_PERSISTENT, SVC_FORCE_ON_TRIGGER.id};
const TARN_TASK_DESC kReleaseAllDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_FORCE_RELEASE_ALL.id};
const TARN_TASK_DESC kRefreshDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_FORCE_REFRESH.id};

ForceState* state_of(void* context)
{
    return static_cast<ForceState*>(context);
}

template <std::uint32_t ForceState::*Field>
void key_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const ForceState*>(owner)->*Field);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"forcevariable.maxcount", "Maximum count of possible forced variables in master.",
     key_text<&ForceState::ini_max_count>},
    {"forcevariable.maxbitsize", "Maximum bit size of forced value in master.",
     key_text<&ForceState::ini_max_bits>},
    {"forcevariable.piclientpriority",
     "PI Client priority to use in force variable mechanism in master.",
     key_text<&ForceState::ini_priority>},
    {"forcevariable.allowimagewriters",
     "1: every writer of the outputs area may write the force table; 0: only the force "
     "functions.",
     key_text<&ForceState::ini_allow_writers>},
};
using Keys = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ForceState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(kRootAndMaster),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Keys::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Keys::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Keys::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Keys::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_FORCE_VARIABLE, force_variable>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FORCE_UNFORCE_VARIABLE, unforce_variable>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FORCE_GET_MASK, get_mask>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FORCE_LOAD_STEP, load_step>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_FORCE_UNLOAD_STEP, unload_step>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_FORCE_ON_TRIGGER, on_trigger>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_FORCE_RELEASE_ALL, release_all>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_FORCE_REFRESH, refresh>(TARN_ENV_KIND_WORK),
};

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

void set_defaults(ForceState* s)
{
    s->ini_max_count = TARN_FORCE_DEFAULT_MAX_COUNT;
    s->ini_max_bits = TARN_FORCE_DEFAULT_MAX_BITS;
    s->ini_priority = TARN_FORCE_DEFAULT_PRIORITY;
    s->ini_allow_writers = 0;
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    ForceState* s = state_of(state);
    s->master = env;
    s->inputs_offset = kNone;
    s->outputs_offset = kNone;
    set_defaults(s);
    TarnInitializeCriticalSection(&s->mask_lock, "forcevars masks");
    TarnInitializeCriticalSection(&s->op_lock, "forcevars answers");
    TarnInitializeCriticalSection(&s->edit_lock, "forcevars edits");
    return s->mask_lock != nullptr && s->op_lock != nullptr && s->edit_lock != nullptr
               ? TARN_S_OK
               : TARN_E_NO_MEMORY;
}

void free_tables(ForceState* s)
{
    TARN_ENV* m = s->master;
    for (void* p :
         {static_cast<void*>(s->slots), static_cast<void*>(s->ranges), static_cast<void*>(s->wants),
          static_cast<void*>(s->values), static_cast<void*>(s->table),
          static_cast<void*>(s->results), static_cast<void*>(s->results_data)}) {
        env_free(m, p);
    }
    s->slots = nullptr;
    s->ranges = nullptr;
    s->wants = nullptr;
    s->values = nullptr;
    s->table = nullptr;
    s->results = nullptr;
    s->results_data = nullptr;
}

void free_masks(ForceState* s)
{
    TarnEnterCriticalSection(s->mask_lock);
    for (int a = 0; a < 2; ++a) {
        env_free(s->master, s->masks[a]);
        s->masks[a] = nullptr;
        s->mask_bytes[a] = 0;
    }
    TarnLeaveCriticalSection(s->mask_lock);
}

void state_fini(TARN_ENV*, void* state)
{
    ForceState* s = state_of(state);
    free_tables(s);
    if (s->mask_lock != nullptr) {
        free_masks(s);
        TarnDeleteCriticalSection(s->mask_lock);
        s->mask_lock = nullptr;
    }
    for (TARN_CRITICAL_SECTION** lock : {&s->op_lock, &s->edit_lock}) {
        if (*lock != nullptr) {
            TarnDeleteCriticalSection(*lock);
            *lock = nullptr;
        }
    }
    env_free(s->master, s->op_value);
    s->op_value = nullptr;
    env_free(s->master, s->answers);
    s->answers = nullptr;
}

// On the polled platform no executor would run the pass that a force function waits for: those
// functions are taken out, and their calls answer 0x8004.
TARN_RESULT on_open(TARN_ENV* env, void*)
{
    std::uint32_t kind = 0;
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind)) &&
        kind == kPolledPlatform) {
        env_undeclare_service(env, SVC_FORCE_VARIABLE.id);
        env_undeclare_service(env, SVC_FORCE_UNFORCE_VARIABLE.id);
    }
    return TARN_S_OK;
}

TARN_RESULT attach(const char* name, TARN_ENV* env, std::uint32_t* value)
{
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                               name, TARN_INI_TYPE_INT32, static_cast<void*>(value), 4u);
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    ForceState* s = state_of(context);
    set_defaults(s);
    TARN_RESULT result = attach("forcevariable.maxcount", env, &s->ini_max_count);
    if (TARN_SUCCEEDED(result)) {
        result = attach("forcevariable.maxbitsize", env, &s->ini_max_bits);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("forcevariable.piclientpriority", env, &s->ini_priority);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach("forcevariable.allowimagewriters", env, &s->ini_allow_writers);
    }
    return result;
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

constexpr auto var = pi_var_info;
constexpr auto area_of = pi_var_area;
constexpr auto add = pi_var_add;

TARN_RESULT add_slot(TARN_ENV* master, std::uint32_t n, const char* part, const Var& v)
{
    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
    std::snprintf(name, sizeof(name), "ForceVariable.%u.%s", n, part);
    return add(master, name, v);
}

// Places and registers the variables of both blocks.
TARN_RESULT publish_variables(ForceState* s)
{
    constexpr std::uint8_t in = TARN_PI_VARIABLE_INPUT;
    constexpr std::uint8_t out = TARN_PI_VARIABLE_OUTPUT;
    const std::uint32_t i = 8 * s->inputs_offset;
    const std::uint32_t o = 8 * s->outputs_offset;
    const std::uint32_t n_max = s->max_count;
    const std::uint32_t per_slot = 8 + 32 + 32 + s->max_bits;
    s->input_trigger = var(in, TARN_DATA_TYPE_UDINT, 32, i);
    s->all_results = var(in, TARN_DATA_TYPE{0}, 32 + 32 * n_max, i);
    s->output_trigger = var(out, TARN_DATA_TYPE_UDINT, 32, o);
    s->count = var(out, TARN_DATA_TYPE_UDINT, 32, o + 32);
    s->configuration = var(out, TARN_DATA_TYPE{0}, 8 * s->outputs_bytes, o);
    for (std::uint32_t n = 0; n < n_max; ++n) {
        SlotVars& v = s->slots[n];
        const std::uint32_t base = o + 64 + n * per_slot;
        v.result = var(in, TARN_DATA_TYPE_UDINT, 32, i + 32 + 32 * n);
        v.pitype = var(out, TARN_DATA_TYPE_BYTE, 8, base);
        v.bit_offset = var(out, TARN_DATA_TYPE_UDINT, 32, base + 8);
        v.bit_size = var(out, TARN_DATA_TYPE_UDINT, 32, base + 40);
        v.value = var(out, TARN_DATA_TYPE_UDINT, s->max_bits, base + 72);
    }
    TARN_ENV* m = s->master;
    TARN_RESULT result = add(m, "ForceVariable.InputTrigger", s->input_trigger);
    for (std::uint32_t n = 0; n < n_max && TARN_SUCCEEDED(result); ++n) {
        result = add_slot(m, n, "Result", s->slots[n].result);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "ForceVariable.AllResults", s->all_results);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "ForceVariable.OutputTrigger", s->output_trigger);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "ForceVariable.Count", s->count);
    }
    for (std::uint32_t n = 0; n < n_max && TARN_SUCCEEDED(result); ++n) {
        const SlotVars& v = s->slots[n];
        const std::pair<const char*, const Var*> parts[] = {{"PiType", &v.pitype},
                                                            {"BitOffset", &v.bit_offset},
                                                            {"BitSize", &v.bit_size},
                                                            {"Value", &v.value}};
        for (const auto& [part, value] : parts) {
            if (TARN_SUCCEEDED(result)) {
                result = add_slot(m, n, part, *value);
            }
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "ForceVariable.Configuration", s->configuration);
    }
    return result;
}

void fill_entry(PiSpecEntry& e, const Var* v, const void* value, std::uint32_t event, bool listen)
{
    pi_spec_fill_entry(e, nullptr, v, value, event, listen);
}

void fill_list(ClientList& l, std::uint32_t flags, TARN_TASK_NODE* update_task, std::size_t entries)
{
    pi_spec_fill_list(l, flags, TARN_EXECUTOR_WORK, update_task, entries);
}

// A call that answers 7 with a request: the chain's step runs again once it has completed.
TARN_RESULT wait_behind(TARN_ENV* env, ForceState* s, Chain& chain, TARN_RESULT result,
                        TARN_ASYNC_REQUEST* request, const TARN_TASK_DESC* step)
{
    return asyncreq_chain_wait_behind(env, chain, result, request, step,
                                      reinterpret_cast<std::uintptr_t>(s));
}

// The result of what the step waited for; its completion fired.
TARN_RESULT take_waiting(TARN_ENV* env, Chain& chain)
{
    return asyncreq_chain_take_waiting(env, chain);
}

TARN_RESULT run_chain(TARN_ENV* env, ForceState* s, Chain& chain, TARN_SYNC_QUEUE* queue,
                      TARN_ASYNC_REQUEST** request, std::uint32_t step, const TARN_TASK_DESC* desc)
{
    if (chain.step == 0) {
        s->queue = queue;
    }
    return asyncreq_chain_start(env, chain, queue, request, step, desc,
                                reinterpret_cast<std::uintptr_t>(s));
}

template <typename T> T* alloc_array(TARN_ENV* m, std::uint64_t count)
{
    return static_cast<T*>(env_alloc_zeroed(m, static_cast<std::size_t>(sizeof(T) * count)));
}

// The tables of one configuration, sized by the keys it was loaded with.
TARN_RESULT make_tables(ForceState* s)
{
    TARN_ENV* m = s->master;
    free_tables(s);
    env_free(m, s->op_value);
    s->slots = alloc_array<SlotVars>(m, s->max_count);
    s->ranges = alloc_array<Range>(m, s->max_count);
    s->wants = alloc_array<Want>(m, s->max_count);
    // One value place per slot, and two for the edits.
    s->values =
        alloc_array<std::uint8_t>(m, (std::uint64_t{s->max_count} + 2) * (s->max_bits / 8 + 1));
    s->table = alloc_array<std::uint8_t>(m, s->outputs_bytes);
    s->results = alloc_array<TARN_RESULT>(m, s->max_count);
    s->results_data = alloc_array<std::uint8_t>(m, (s->all_results.bit_size + 7) / 8 + 4);
    s->op_value = alloc_array<std::uint8_t>(m, 3 * (s->max_bits / 8 + 1));
    TarnEnterCriticalSection(s->op_lock);
    env_free(m, s->answers);
    s->answers = alloc_array<TARN_RESULT>(m, s->max_count);
    s->answered = false;
    TarnLeaveCriticalSection(s->op_lock);
    const bool made = s->slots != nullptr && s->ranges != nullptr && s->wants != nullptr &&
                      s->values != nullptr && s->table != nullptr && s->results != nullptr &&
                      s->results_data != nullptr && s->op_value != nullptr && s->answers != nullptr;
    return made ? TARN_S_OK : TARN_E_NO_MEMORY;
}

TARN_RESULT make_masks(ForceState* s)
{
    free_masks(s);
    std::uint32_t sizes[2] = {0, 0};
    TARN_RESULT result = service_call(s->master, SVC_PI_GET_AREA_EXTENT, kInputs, &sizes[0]);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(s->master, SVC_PI_GET_AREA_EXTENT, kOutputs, &sizes[1]);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    TarnEnterCriticalSection(s->mask_lock);
    for (int a = 0; a < 2; ++a) {
        if (sizes[a] != 0) {
            s->masks[a] = alloc_array<std::uint8_t>(s->master, sizes[a]);
            if (s->masks[a] == nullptr) {
                result = TARN_E_NO_MEMORY;
                continue;
            }
        }
        s->mask_bytes[a] = sizes[a];
    }
    TarnLeaveCriticalSection(s->mask_lock);
    if (TARN_FAILED(result)) {
        free_masks(s);
    }
    return result;
}

// The guard: a writer of the force priority over the whole outputs block, which never writes, so
// that every writer below the priority keeps the table as the image holds it.
TARN_RESULT make_guard(ForceState* s)
{
    TARN_ENV* m = s->master;
    TARN_PI_AREA_CLIENT* guard = nullptr;
    TARN_RESULT result = service_call(m, SVC_PI_AREA_CLIENT_CREATE_PRIO, &guard,
                                      TARN_PI_CLIENT_WRITER | kOutputs, s->priority);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(m, SVC_PI_AREA_CLIENT_MAP, guard, s->configuration.bit_offset,
                          s->configuration.bit_size, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        service_call(m, SVC_PI_AREA_CLIENT_DESTROY, guard, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return result;
    }
    s->guard = guard;
    return TARN_S_OK;
}

// Step 11: the blocks, the variables, the tables, the masks and the guard; step 12: the trigger
// client; step 13: the results client.
TARN_RESULT load(TARN_ENV* env, ForceState* s)
{
    TARN_ENV* m = s->master;
    TARN_RESULT result = TARN_S_OK;
    switch (s->load.step) {
    case 11: {
        s->max_count = s->ini_max_count;
        s->max_bits = s->ini_max_bits;
        s->priority = s->ini_priority;
        s->allow_writers = s->ini_allow_writers != 0;
        const std::uint64_t inputs = std::uint64_t{s->max_count} * 4 + 4;
        // The trigger and Count, then per slot PiType, BitOffset, BitSize and Value: at least
        // max_count * (max_bits / 8 + 10) + 4 bytes, and never fewer than the bits need.
        const std::uint64_t bits =
            64 + std::uint64_t{s->max_count} * (8 + 32 + 32 + std::uint64_t{s->max_bits});
        const std::uint64_t outputs = std::max<std::uint64_t>(
            std::uint64_t{s->max_count} * (s->max_bits / 8 + 10) + 4, (bits + 7) / 8);
        if (s->max_count == 0 || s->max_bits == 0 || outputs > 0x0FFFFFFFu) {
            return TARN_E_INVALID_ARGUMENTS; // no table, or one that no area can hold
        }
        s->outputs_bytes = static_cast<std::uint32_t>(outputs);
        if (s->inputs_offset == kNone) {
            result = service_call(m, SVC_PI_BLOCK_ALLOC, kInputs, 0u,
                                  static_cast<std::uint32_t>(inputs), &s->inputs_offset, s->queue,
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                s->inputs_offset = kNone;
                return result;
            }
        }
        if (s->outputs_offset == kNone) {
            result = service_call(m, SVC_PI_BLOCK_ALLOC, kOutputs, 0u, s->outputs_bytes,
                                  &s->outputs_offset, s->queue,
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                s->outputs_offset = kNone;
                return result;
            }
        }
        s->all_results.bit_size = 32 + 32 * s->max_count;
        s->passes_stopped.store(false);
        result = make_tables(s);
        if (TARN_SUCCEEDED(result)) {
            result = publish_variables(s);
        }
        if (TARN_SUCCEEDED(result)) {
            result = make_masks(s);
        }
        if (TARN_SUCCEEDED(result) && !s->allow_writers && s->guard == nullptr) {
            result = make_guard(s);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        if (s->trigger_client != nullptr) {
            return TARN_E_BUSY;
        }
        TARN_TASK_NODE* node = nullptr;
        result = service_call(m, SVC_TASK_CREATE, &kTriggerDesc,
                              reinterpret_cast<std::uintptr_t>(s), &node, TARN_EXECUTOR_WORK);
        if (TARN_FAILED(result)) {
            return result;
        }
        ClientList& l = s->trigger_list;
        fill_entry(l.entries[0], &s->configuration, nullptr, TARN_EVT_FORCE_MAP_CONFIGURATION,
                   false);
        fill_entry(l.entries[1], &s->output_trigger, nullptr, TARN_EVT_FORCE_MAP_OUTPUT_TRIGGER,
                   true);
        fill_list(l, TARN_PI_CLIENT_FLAG_READER, node, 2);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(m, SVC_PI_CLIENT_CREATE_FROM_LIST,
                              static_cast<const TARN_PI_VARIABLE_SPEC*>(l.list), &s->trigger_client,
                              s->queue, &request);
        s->load.step = 12;
        return wait_behind(env, s, s->load, result, request, &kLoadDesc);
    }
    case 12: {
        if (s->results_client != nullptr) {
            return TARN_E_BUSY;
        }
        ClientList& l = s->results_list;
        fill_entry(l.entries[0], &s->all_results, s->results_data, TARN_EVT_FORCE_MAP_INPUT_TRIGGER,
                   false);
        fill_list(l, TARN_PI_CLIENT_FLAG_WRITER | kInputs, nullptr, 1);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(m, SVC_PI_CLIENT_CREATE_FROM_LIST,
                              static_cast<const TARN_PI_VARIABLE_SPEC*>(l.list), &s->results_client,
                              s->queue, &request);
        s->load.step = 13;
        return wait_behind(env, s, s->load, result, request, &kLoadDesc);
    }
    default:
        return TARN_S_OK;
    }
}

TARN_RESULT load_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ForceState* s = state_of(reinterpret_cast<void*>(argument));
    TARN_RESULT result = take_waiting(env, s->load);
    if (TARN_SUCCEEDED(result)) {
        result = load(env, s);
    }
    if (result != TARN_S_PENDING) {
        s->load.step = 0;
        asyncreq_complete(env, s->load.request, result);
    }
    return TARN_S_OK;
}

// The variables are made and released behind the configuration event's request; an event raised
// without one (no load of the configurator's) makes none.
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    ForceState* s = state_of(context);
    if (request == nullptr) {
        return TARN_S_OK;
    }
    return run_chain(env, s, s->load, queue, request, 11, &kLoadDesc);
}

bool loaded(const ForceState* s)
{
    return s->outputs_offset != kNone || s->inputs_offset != kNone || s->guard != nullptr ||
           s->trigger_client != nullptr || s->results_client != nullptr;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request)
{
    ForceState* s = state_of(context);
    if (request == nullptr || !loaded(s)) {
        free_masks(s);
        return TARN_S_OK;
    }
    return run_chain(env, s, s->unload, queue, request, 21, &kUnloadDesc);
}

void keep_failure(Chain& chain, TARN_RESULT result)
{
    asyncreq_chain_keep_failure(chain, result);
}

TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// Step 21: the work executor releases every range (and answers a waiting edit); 22 and 23 close
// the clients; 24 the guard and the blocks.
TARN_RESULT unload(TARN_ENV* env, ForceState* s)
{
    TARN_ENV* m = s->master;
    TARN_RESULT result = TARN_S_OK;
    for (;; keep_failure(s->unload, result)) {
        result = TARN_S_OK;
        switch (s->unload.step) {
        case 21: {
            ++s->unload.step;
            TARN_SYNC_QUEUE* queue = s->queue;
            TARN_ASYNC_REQUEST* made = nullptr;
            result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
            if (TARN_FAILED(result) || made == nullptr) {
                result = TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
                break;
            }
            TARN_ASYNC_REQUEST* handle = nullptr;
            asyncreq_set_completion(made, release_request, reinterpret_cast<std::uintptr_t>(made),
                                    &handle);
            result = wait_behind(env, s, s->unload, TARN_S_PENDING, made, &kUnloadDesc);
            if (result != TARN_S_PENDING) {
                asyncreq_fire_completion(env, made);
                break;
            }
            if (TARN_FAILED(service_call(env, SVC_TASK_POST, &kReleaseAllDesc,
                                         reinterpret_cast<std::uintptr_t>(made),
                                         TARN_EXECUTOR_WORK))) {
                asyncreq_complete(env, made, TARN_E_NO_MEMORY);
            }
            return TARN_S_PENDING;
        }
        case 22:
        case 23: {
            TARN_PI_CLIENT*& client = s->unload.step == 22 ? s->trigger_client : s->results_client;
            ++s->unload.step;
            if (client != nullptr) {
                TARN_ASYNC_REQUEST* request = nullptr;
                result = service_call(m, SVC_PI_CLIENT_CLOSE, client, TARN_EXECUTOR_WORK, s->queue,
                                      &request);
                // A close that found no room, or whose detach was refused, fails the unload and
                // leaves the client as it was: it stays with the module, and the next unload
                // closes it again. A load whose unload failed builds nothing, so it goes before
                // the next configuration's clients are made (the results client, a writer, would
                // otherwise hold its inputs range for every configuration after it).
                if (TARN_FAILED(result)) {
                    break;
                }
                result = wait_behind(env, s, s->unload, result, request, &kUnloadDesc);
                if (result == TARN_S_PENDING) {
                    s->closing = &client; // forgotten once its close has ended well
                    return result;
                }
                client = nullptr; // closed within the call, or a close that goes on unfollowed
            }
            break;
        }
        case 24:
            ++s->unload.step;
            if (s->guard != nullptr) {
                service_call(m, SVC_PI_AREA_CLIENT_DESTROY, s->guard,
                             static_cast<TARN_SYNC_QUEUE*>(nullptr),
                             static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                s->guard = nullptr;
            }
            // The process image drops the blocks of the configuration part itself when the
            // configuration goes, maybe before this step: a block it has dropped is no failure.
            for (const std::uint32_t area : {kInputs, kOutputs}) {
                std::uint32_t& offset = area == kInputs ? s->inputs_offset : s->outputs_offset;
                if (offset != kNone) {
                    service_call(m, SVC_PI_BLOCK_FREE, area, offset, s->queue,
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                    offset = kNone;
                }
            }
            break;
        default:
            free_masks(s);
            return TARN_S_OK;
        }
    }
}

TARN_RESULT unload_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ForceState* s = state_of(reinterpret_cast<void*>(argument));
    const TARN_RESULT waited = take_waiting(env, s->unload);
    if (s->closing != nullptr) {
        if (TARN_SUCCEEDED(waited)) {
            *s->closing = nullptr;
        }
        s->closing = nullptr;
    }
    keep_failure(s->unload, waited);
    // A load still on its way (its clients being made on the work executor) ends first.
    if (s->load.step != 0 && s->load.waiting != nullptr &&
        TARN_SUCCEEDED(
            service_call(env, SVC_ASYNCREQ_ADD_TASK, s->load.waiting, &kUnloadDesc, argument))) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = unload(env, s);
    if (result == TARN_S_PENDING) {
        return TARN_S_OK;
    }
    keep_failure(s->unload, result);
    const TARN_RESULT failure = s->unload.failure;
    s->unload.step = 0;
    s->unload.failure = TARN_S_OK;
    asyncreq_complete(env, s->unload.request, failure);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Ranges and passes (work executor)

int area_index(std::uint32_t area)
{
    return area == kInputs ? 0 : 1;
}

// Sets or clears the mask bits of a range (the part of it that lies within the mask).
void mark(ForceState* s, const Range& r, bool forced)
{
    TarnEnterCriticalSection(s->mask_lock);
    const int a = area_index(r.area);
    std::uint8_t* mask = s->masks[a];
    const std::uint64_t limit = std::uint64_t{s->mask_bytes[a]} * 8;
    for (std::uint64_t bit = r.bit_offset;
         mask != nullptr && bit < std::uint64_t{r.bit_offset} + r.bit_size && bit < limit; ++bit) {
        const auto byte_bit = static_cast<std::uint8_t>(1u << (bit & 7));
        if (forced) {
            mask[bit >> 3] |= byte_bit;
        } else {
            mask[bit >> 3] &= static_cast<std::uint8_t>(~byte_bit);
        }
    }
    TarnLeaveCriticalSection(s->mask_lock);
}

void release_range(TARN_ENV* env, ForceState* s, Range& r)
{
    if (r.client == nullptr) {
        return;
    }
    const TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_DESTROY, r.client,
                                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        raise(env, r.area == kInputs ? TARN_EVT_FORCE_INPUTS_RANGE : TARN_EVT_FORCE_OUTPUTS_RANGE,
              r.bit_offset, r.bit_size, result);
    }
    mark(s, r, false);
    env_free(env, r.buffer);
    r = Range{};
}

// Writes the value into the range's buffer and the buffer into the image.
TARN_RESULT write_range(TARN_ENV* env, Range& r, const std::uint8_t* value)
{
    TARN_RESULT result =
        service_call(env, SVC_PI_AREA_CLIENT_WRITE_BITS, r.client, r.bit_offset, r.bit_size,
                     static_cast<const void*>(value), static_cast<void*>(r.buffer));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_READ_ATTACHED, r.client, static_cast<void*>(r.buffer));
    }
    return result;
}

// A writer area client of the force priority over the range, which writes the value once.
TARN_RESULT make_range(TARN_ENV* env, ForceState* s, Range& r, const Want& w)
{
    TARN_PI_AREA_CLIENT* client = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE_PRIO, &client,
                                      TARN_PI_CLIENT_WRITER | w.area, s->priority);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t size = 0;
    result = service_call(env, SVC_PI_AREA_CLIENT_MAP, client, w.bit_offset, w.bit_size,
                          static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, client, &size);
    }
    std::uint8_t* buffer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // From the work executor's heap, where every range is made and released.
        buffer = alloc_array<std::uint8_t>(env, size == 0 ? 1 : size);
        result = buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        r = Range{client, buffer, w.area, w.bit_offset, w.bit_size, true};
        result = write_range(env, r, s->values + w.value_at);
        if (TARN_SUCCEEDED(result)) {
            mark(s, r, true);
            return TARN_S_OK;
        }
        r = Range{};
    }
    env_free(env, buffer);
    service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    raise(env, w.area == kInputs ? TARN_EVT_FORCE_INPUTS_RANGE : TARN_EVT_FORCE_OUTPUTS_RANGE,
          w.bit_offset, w.bit_size, result);
    return result;
}

TARN_RESULT read_var(TARN_ENV* env, ForceState* s, const Var& v, std::uint32_t bits, void* value)
{
    return service_call(env, SVC_PI_CLIENT_GET_VARIABLE, s->trigger_client, area_of(v),
                        v.bit_offset, bits, value);
}

void write_u32(TARN_ENV* env, ForceState* s, const Var& v, std::uint32_t value)
{
    service_call(env, SVC_PI_CLIENT_SET_VARIABLE, s->results_client, kInputs, v.bit_offset, 32u,
                 static_cast<const void*>(&value));
}

// Reads slot n of the table into the pass's wants; the slot's result when it cannot be applied.
TARN_RESULT read_slot(TARN_ENV* env, ForceState* s, std::uint32_t n, Want& w)
{
    const SlotVars& v = s->slots[n];
    std::uint8_t pitype = 0;
    TARN_RESULT result = read_var(env, s, v.pitype, 8, &pitype);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (pitype != TARN_FORCE_PITYPE_INPUTS && pitype != TARN_FORCE_PITYPE_OUTPUTS) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    w.area = pitype;
    result = read_var(env, s, v.bit_offset, 32, &w.bit_offset);
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, v.bit_size, 32, &w.bit_size);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (w.bit_size > s->max_bits) {
        return TARN_E_BUFFER_LIMIT;
    }
    if (w.bit_size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    w.value_at = n * (s->max_bits / 8 + 1);
    std::memset(s->values + w.value_at, 0, s->max_bits / 8 + 1);
    return read_var(env, s, v.value, w.bit_size, s->values + w.value_at);
}

// After every delivery of the trigger client: applies the table it delivered.
TARN_RESULT on_trigger(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ForceState* s = state_of(reinterpret_cast<void*>(argument));
    if (s->passes_stopped.load() || s->trigger_client == nullptr || s->results_client == nullptr ||
        s->slots == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t trigger = 0;
    std::uint32_t count = 0;
    TARN_RESULT result = read_var(env, s, s->output_trigger, 32, &trigger);
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, s->count, 32, &count);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (count > s->max_count) {
        raise(env, TARN_EVT_FORCE_COUNT, s->max_count, count, 0);
        return TARN_S_OK; // the table is not applied; the next trigger is served as usual
    }
    // What the slots ask for; a slot that names a range of the last pass keeps its area client.
    for (std::uint32_t n = 0; n < s->max_count; ++n) {
        s->ranges[n].claimed = false;
    }
    for (std::uint32_t n = 0; n < count; ++n) {
        Want& w = s->wants[n];
        w = Want{};
        w.result = read_slot(env, s, n, w);
        w.apply = TARN_SUCCEEDED(w.result);
        for (std::uint32_t k = 0; w.apply && k < s->max_count; ++k) {
            Range& r = s->ranges[k];
            if (r.client != nullptr && r.area == w.area && r.bit_offset == w.bit_offset &&
                r.bit_size == w.bit_size) {
                r.claimed = true;
                w.range = &r;
                break;
            }
        }
    }
    // The process image takes its area clients from the master environment's heap, which the
    // master lock serialises: the ranges change under it (a force function leaves it while it
    // waits for the pass).
    service_call(s->master, SVC_MASTER_LOCK);
    // The ranges the table no longer holds go first, so that a new range over their bits can be
    // mapped at the same priority.
    for (std::uint32_t k = 0; k < s->max_count; ++k) {
        if (s->ranges[k].client != nullptr && !s->ranges[k].claimed) {
            release_range(env, s, s->ranges[k]);
        }
    }
    for (std::uint32_t n = 0; n < count; ++n) {
        Want& w = s->wants[n];
        if (!w.apply) {
            continue;
        }
        if (w.range == nullptr) {
            // A slot before this one in the table may have made the range already.
            for (std::uint32_t k = 0; k < n; ++k) {
                const Want& before = s->wants[k];
                if (before.apply && before.range != nullptr && before.area == w.area &&
                    before.bit_offset == w.bit_offset && before.bit_size == w.bit_size) {
                    w.range = before.range;
                    break;
                }
            }
        }
        if (w.range != nullptr) {
            w.result = write_range(env, *w.range, s->values + w.value_at);
            continue;
        }
        Range* place = nullptr;
        for (std::uint32_t k = 0; k < s->max_count && place == nullptr; ++k) {
            if (s->ranges[k].client == nullptr) {
                place = &s->ranges[k];
            }
        }
        w.result = place != nullptr ? make_range(env, s, *place, w) : TARN_E_NO_MEMORY;
        if (TARN_SUCCEEDED(w.result)) {
            w.range = place;
        }
    }
    service_call(s->master, SVC_MASTER_UNLOCK);
    for (std::uint32_t n = 0; n < count; ++n) {
        s->results[n] = s->wants[n].result;
        write_u32(env, s, s->slots[n].result, s->wants[n].result);
    }
    write_u32(env, s, s->input_trigger, trigger);
    // The force function that waits for this pass reads the results once it has the trigger.
    TarnEnterCriticalSection(s->op_lock);
    for (std::uint32_t n = 0; n < count; ++n) {
        s->answers[n] = s->results[n];
    }
    s->answered_count = count;
    s->answered_trigger = trigger;
    s->answered = true;
    TarnLeaveCriticalSection(s->op_lock);
    return TARN_S_OK;
}

// The configuration goes: every range is released, a waiting edit answered.
TARN_RESULT release_all(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    ForceState* s = state_of(context);
    s->passes_stopped.store(true);
    if (s->ranges != nullptr) {
        service_call(s->master, SVC_MASTER_LOCK);
        for (std::uint32_t k = 0; k < s->max_count; ++k) {
            release_range(env, s, s->ranges[k]);
        }
        service_call(s->master, SVC_MASTER_UNLOCK);
    }
    asyncreq_complete(env, request, TARN_S_OK);
    return TARN_S_OK;
}

// Work executor: a delivery of the trigger client, so that the table just written is applied.
TARN_RESULT refresh(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    ForceState* s = state_of(context);
    if (!s->passes_stopped.load() && s->trigger_client != nullptr) {
        service_call(env, SVC_PI_CLIENT_UPDATE, s->trigger_client);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The force functions (master environment, under the master lock)

// The table as the image holds it, or back into the image above the guard (so that the force
// functions alone pass it).
TARN_RESULT transfer_table(TARN_ENV* env, ForceState* s, bool write)
{
    TARN_ASYNC_REQUEST* slot = nullptr;
    if (write) {
        return service_call(env, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kRequestWrite | kOutputs,
                            s->priority + 1, s->outputs_bytes, s->outputs_offset,
                            static_cast<const void*>(s->table), static_cast<const void*>(nullptr),
                            static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
    }
    return service_call(env, SVC_PI_REQUEST_READ_CREATE_PRIO, kRequestRead | kOutputs,
                        s->priority + 1, s->outputs_bytes, s->outputs_offset,
                        static_cast<void*>(s->table), static_cast<const void*>(nullptr),
                        static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
}

// Waits, within TARN_FORCE_WAIT_MS, for the pass that takes the trigger, and answers the slot's
// result (kNone: none).
TARN_RESULT wait_for_pass(TARN_ENV* env, ForceState* s, std::uint32_t trigger, std::uint32_t slot)
{
    TARN_RESULT result =
        service_call(env, SVC_TASK_POST, &kRefreshDesc, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The pass takes the master lock for its ranges: it is left while this waits.
    std::uint32_t depth = 0;
    const bool left = service_call(env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &depth) == TARN_S_OK;
    result = TARN_E_CALL_TIMEOUT;
    for (std::uint32_t waited = 0; waited <= TARN_FORCE_WAIT_MS; ++waited) {
        TarnEnterCriticalSection(s->op_lock);
        const bool done =
            s->answered && static_cast<std::int32_t>(s->answered_trigger - trigger) >= 0;
        if (done) {
            result = slot < s->answered_count ? s->answers[slot] : TARN_S_OK;
        }
        TarnLeaveCriticalSection(s->op_lock);
        if (done) {
            break;
        }
        TarnSleepMs(1);
    }
    if (left) {
        service_call(env, SVC_MASTER_LOCK_ENTER_AGAIN, depth);
    }
    return result;
}

// Changes the table in the image, raises the trigger by one and waits for the pass that applies
// it; new_slot tells whether a force took a slot of its own.
TARN_RESULT edit(TARN_ENV* env, ForceState* s, Edit edit, std::uint32_t area,
                 std::uint32_t bit_offset, const void* value, std::uint32_t bit_size,
                 bool* new_slot)
{
    *new_slot = false;
    TARN_RESULT result = transfer_table(env, s, false);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t place = s->max_bits / 8 + 1;
    std::uint8_t* scratch = s->op_value;
    std::memset(scratch, 0, 2 * place);
    if (value != nullptr) {
        std::memcpy(scratch, value, (bit_size + 7) / 8);
    }
    const std::uint32_t base = s->configuration.bit_offset;
    auto field = [&](const Var& v) { return v.bit_offset - base; };
    auto get32 = [&](const Var& v) {
        std::uint32_t word = 0;
        pi_read_bits(s->table, &word, 32, field(v));
        return word;
    };
    auto get8 = [&](const Var& v) {
        std::uint8_t byte = 0;
        pi_read_bits(s->table, &byte, 8, field(v));
        return byte;
    };
    auto put_slot = [&](std::uint32_t n, std::uint8_t pitype, std::uint32_t offset,
                        std::uint32_t bits, const std::uint8_t* bytes) {
        const SlotVars& v = s->slots[n];
        pi_write_bits(s->table, &pitype, 8, field(v.pitype));
        pi_write_bits(s->table, &offset, 32, field(v.bit_offset));
        pi_write_bits(s->table, &bits, 32, field(v.bit_size));
        std::uint8_t* zeros = s->op_value + 2 * place;
        std::memset(zeros, 0, place);
        pi_write_bits(s->table, zeros, s->max_bits, field(v.value));
        if (bits != 0) {
            pi_write_bits(s->table, bytes, bits, field(v.value));
        }
    };
    std::uint32_t count = get32(s->count);
    if (count > s->max_count) {
        count = s->max_count; // slots beyond the table do not exist
    }
    std::uint32_t slot = count;
    for (std::uint32_t n = 0; n < count; ++n) {
        if (get8(s->slots[n].pitype) == area && get32(s->slots[n].bit_offset) == bit_offset &&
            get32(s->slots[n].bit_size) == bit_size) {
            slot = n;
            break;
        }
    }
    const bool found = slot < count;
    if (edit == Edit::Force) {
        if (!found) {
            if (count >= s->max_count) {
                return TARN_E_NO_MEMORY; // the table is full: slot Count does not exist
            }
            ++count;
            *new_slot = true;
        }
        put_slot(slot, static_cast<std::uint8_t>(area), bit_offset, bit_size, scratch);
    } else {
        if (!found) {
            return TARN_E_INVALID_ARGUMENTS; // not forced
        }
        const std::uint32_t last = count - 1;
        if (slot != last) {
            // The table stays dense: the last slot moves into the place that goes.
            const SlotVars& v = s->slots[last];
            const std::uint8_t pitype = get8(v.pitype);
            const std::uint32_t offset = get32(v.bit_offset);
            const std::uint32_t bits = get32(v.bit_size);
            std::uint8_t* moved = scratch + place;
            pi_read_bits(s->table, moved, s->max_bits, field(v.value));
            put_slot(slot, pitype, offset, bits > s->max_bits ? s->max_bits : bits, moved);
        }
        put_slot(last, 0, 0, 0, scratch);
        count = last;
        slot = kNone;
    }
    pi_write_bits(s->table, &count, 32, field(s->count));
    const std::uint32_t trigger = get32(s->output_trigger) + 1;
    pi_write_bits(s->table, &trigger, 32, field(s->output_trigger));
    result = transfer_table(env, s, true);
    if (TARN_FAILED(result)) {
        return result;
    }
    return wait_for_pass(env, s, trigger, slot);
}

TARN_RESULT check_range(ForceState* s, std::uint32_t area, std::uint32_t bit_offset,
                        std::uint32_t bit_size)
{
    if (area != kInputs && area != kOutputs) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (s->outputs_offset == kNone || s->op_value == nullptr) {
        return TARN_E_NOT_CONFIGURED;
    }
    std::uint32_t extent = 0;
    const TARN_RESULT result = service_call(s->master, SVC_PI_GET_AREA_EXTENT, area, &extent);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A range past the area could be mapped by no area client: refused before the table changes.
    if (std::uint64_t{bit_offset} + bit_size > std::uint64_t{extent} * 8) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return TARN_S_OK;
}

TARN_RESULT force_variable(TARN_ENV* env, void* context, std::uint32_t area,
                           std::uint32_t bit_offset, const void* value, std::uint32_t bit_size)
{
    ForceState* s = state_of(context);
    if (value == nullptr || bit_size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result = check_range(s, area, bit_offset, bit_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (bit_size > s->max_bits) {
        return TARN_E_BUFFER_LIMIT; // the slot's Value holds no more
    }
    // One edit at a time: another thread's force function waits for its pass outside the master
    // lock.
    if (!TarnTryEnterCriticalSection(s->edit_lock)) {
        return TARN_E_BUSY;
    }
    bool new_slot = false;
    result = edit(env, s, Edit::Force, area, bit_offset, value, bit_size, &new_slot);
    if (TARN_FAILED(result) && new_slot && result != TARN_E_CALL_TIMEOUT) {
        // The range could not be forced: its slot leaves the table again.
        bool ignored = false;
        edit(env, s, Edit::Unforce, area, bit_offset, nullptr, bit_size, &ignored);
    }
    TarnLeaveCriticalSection(s->edit_lock);
    return result;
}

TARN_RESULT unforce_variable(TARN_ENV* env, void* context, std::uint32_t area,
                             std::uint32_t bit_offset, std::uint32_t bit_size)
{
    ForceState* s = state_of(context);
    if (bit_size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result = check_range(s, area, bit_offset, bit_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (!TarnTryEnterCriticalSection(s->edit_lock)) {
        return TARN_E_BUSY;
    }
    bool new_slot = false;
    result = edit(env, s, Edit::Unforce, area, bit_offset, nullptr, bit_size, &new_slot);
    TarnLeaveCriticalSection(s->edit_lock);
    return result;
}

TARN_RESULT get_mask(TARN_ENV*, void* context, std::uint32_t area, void* buffer,
                     std::uint32_t* length)
{
    ForceState* s = state_of(context);
    if (buffer == nullptr || length == nullptr || (area != kInputs && area != kOutputs)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnEnterCriticalSection(s->mask_lock);
    const int a = area_index(area);
    const std::uint32_t copied = *length < s->mask_bytes[a] ? *length : s->mask_bytes[a];
    if (copied != 0) {
        std::memcpy(buffer, s->masks[a], copied);
    }
    TarnLeaveCriticalSection(s->mask_lock);
    *length = copied;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT forcevars_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_FORCEVARS, kRegistrations,
                                  std::size(kRegistrations));
}
