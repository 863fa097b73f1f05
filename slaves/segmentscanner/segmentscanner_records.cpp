// Segment scanner (module 0x3E): its request records in the process image. When a configuration
// is loaded the module reserves a block of each area, publishes its variables there and watches
// the outputs block through a reader client; a change of "SegmentScanner.OutputsTrigger" runs the
// records the outputs hold (EEPROM requests or one datagram each) on the work executor, writes
// every record's result and read data into the inputs block through a writer client and, at the
// end of the batch, copies the outputs trigger into the inputs trigger.
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/redundancy/redundancy_master_services.h"
#include "master/status/masterstatus_services.h"
#include "process/delivery/pi_spec_list.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_chain.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/eeprom/eeprom_services.h"
#include "slaves/segmentscanner/segmentscanner.h"
#include "transport/commands/commands_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// A client whose close found no room, waiting for its drop (null: a free place).
struct DropPlace {
    TARN_PI_CLIENT* client;
    bool kept; // for the next release's drop
};

struct ScannerState;
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT build_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT release_step(TARN_RESULT, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT on_trigger(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT record_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT batch_memory_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT drop_client(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT batch_closing(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT check_redundancy(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
const void* param_owner(TARN_ENV* env, void* context);
void state_fini(TARN_ENV* env, void* state);

constexpr TarnEventText kTexts[] = {
    {TARN_EVT_SEGMENTSCANNER_COMMAND_SIZE, "Invalid command size: requested %u, max available %u"},
    {TARN_EVT_SEGMENTSCANNER_GET_RECORD, "Get record %u failed with 0x%04X"},
    {TARN_EVT_SEGMENTSCANNER_SET_INIT_DATA, "Set init data to PI failed with 0x%04X"},
    {TARN_EVT_SEGMENTSCANNER_SET_RESULT, "Set record %u result failed with 0x%04X"},
    {TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT,
     "SegmentScanner module: PI mapping of variable MaxCount failed , error 0x%04X"},
    {TARN_EVT_SEGMENTSCANNER_MAP_OUTPUT_TRIGGER,
     "SegmentScanner module: PI mapping of variable OutputTrigger failed , error 0x%04X"},
    {TARN_EVT_SEGMENTSCANNER_MAP_VARIABLE,
     "SegmentScanner module: PI mapping of Pi Variable failed , error 0x%04X"},
};

// A variable of the module as it places it: direction, data type, bit size, bit offset.
using Var = TARN_PI_VARIABLE_INFO_EX;

struct RecordVars {
    Var operation, slave_address, memory_offset, memory_size, input_data, output_full,
        output_data, result, input_full;
};

// The set-up list of one of the clients: entries by descriptor, with initial value and event.
using ClientList = PiSpecList<3>;

// The build or release chain of a configuration event.
using Chain = TarnAsyncChain;

struct ScannerState {
    TARN_ENV* master;
    std::uint32_t ini_max_data;    // "ss.eeprom.maxdatalength"
    std::uint32_t ini_max_records; // "ss.eeprom.maxrecordscount"
    std::uint32_t inputs_offset;   // bytes; kNone: no block
    std::uint32_t outputs_offset;
    std::uint32_t max_data;    // D as the configuration load read it
    std::uint32_t max_records; // N
    Var max_count, max_data_length, inputs_trigger, records_count, outputs_trigger, configuration,
        configuration_result;
    RecordVars* records;
    TARN_PI_CLIENT* inputs_client;
    TARN_PI_CLIENT* outputs_client;
    std::uint32_t trigger_value;
    std::uint32_t started;
    std::uint32_t finished;
    bool starting; // the trigger run is still starting records
    // Work executor: the release has begun; no batch starts, and the end of the batch on its way
    // completes batch_end.
    bool closing;
    TARN_ASYNC_REQUEST* batch_end; // what the release waits for before the clients go
    // Clients whose close found no room: the work executor detaches and destroys them while the
    // release waits (their detach frees into the master environment's heap). A client whose
    // notification could not be set is kept (kept) and dropped again by the next release, so
    // that an inputs writer does not hold its area for the configurations after it. Four places
    // are the state's own; clients kept over more releases get more from the master
    // environment's heap, which stay with the state until it goes.
    DropPlace drops[4];
    DropPlace* more_drops;
    std::uint32_t more_places;
    bool drop_running;
    TARN_SYNC_QUEUE* queue;
    Chain build;   // steps 10 to 15
    Chain release; // steps 20 to 25
    // What "SegmentScanner.MaxCount" and "SegmentScanner.MaxDataLength" start with: N and D.
    std::uint32_t initial_count;
    std::uint32_t initial_length;
    std::uint8_t* configuration_result_data;
    ClientList inputs_list;
    ClientList outputs_list;
};

// One record of a batch on its way.
struct Flight {
    ScannerState* state;
    std::uint32_t number;
    std::uint32_t kind;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint16_t address;
    std::uint16_t wkc;
    TARN_RESULT result;
    TARN_ASYNC_REQUEST* request; // an EEPROM access's
    TARN_ASYNC_REQUEST* transfer;
    TARN_COMMAND* command;
    std::uint8_t data[1]; // size bytes
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kDefaultMax = 20;
constexpr std::uint32_t kInputsArea = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOutputsArea = TARN_PI_AREA_OUTPUTS;
constexpr std::uint32_t kSecondaryBit = 0x80000000u;
constexpr std::uint32_t kMemory = 0x10000000u;
constexpr std::uint32_t kEeprom = 0x20000000u;
constexpr std::uint32_t kRead = 0x100;
constexpr std::uint32_t kWrite = 0x200;
constexpr std::uint32_t kByPosition = 0x1000;
constexpr std::uint32_t kByAddress = 0x2000;
constexpr std::uint32_t kFirstPosition = 0x8000;

const TARN_TASK_DESC kBuildDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_SEGMENTSCANNER_BUILD_STEP.id};
const TARN_TASK_DESC kReleaseDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_SEGMENTSCANNER_RELEASE_STEP.id};
const TARN_TASK_DESC kTriggerDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                     TARN_TASK_PERSISTENT, SVC_SEGMENTSCANNER_ON_TRIGGER.id};
const TARN_TASK_DESC kRecordDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_SEGMENTSCANNER_RECORD_DONE.id};
const TARN_TASK_DESC kMemoryDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_SEGMENTSCANNER_BATCH_MEMORY_DONE.id};
const TARN_TASK_DESC kClosingDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_SEGMENTSCANNER_BATCH_CLOSING.id};
const TARN_TASK_DESC kDropDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_SEGMENTSCANNER_DROP_CLIENT.id};

ScannerState* state_of(void* context) { return static_cast<ScannerState*>(context); }

template <std::uint32_t ScannerState::*Field>
void key_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const ScannerState*>(owner)->*Field);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"ss.eeprom.maxdatalength", "maximum data length that can be read with EEPROM request",
     key_text<&ScannerState::ini_max_data>},
    {"ss.eeprom.maxrecordscount",
     "maximum count of EEPROM requests that can be created simultaneously",
     key_text<&ScannerState::ini_max_records>},
};
using Keys = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    auto* s = state_of(state);
    s->master = env;
    s->inputs_offset = kNone;
    s->outputs_offset = kNone;
    s->ini_max_data = kDefaultMax;
    s->ini_max_records = kDefaultMax;
    return TARN_S_OK;
}

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ScannerState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(kRootAndMaster),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Keys::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Keys::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Keys::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Keys::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_BUILD_STEP, build_step>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SEGMENTSCANNER_RELEASE_STEP, release_step>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SEGMENTSCANNER_ON_TRIGGER, on_trigger>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_RECORD_DONE, record_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_BATCH_MEMORY_DONE, batch_memory_done>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_BATCH_CLOSING, batch_closing>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_DROP_CLIENT, drop_client>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SEGMENTSCANNER_CHECK_REDUNDANCY, check_redundancy>(TARN_ENV_KIND_RT),
};

const void* param_owner(TARN_ENV*, void* context) { return context; }

void free_records(ScannerState* s)
{
    env_free(s->master, s->records);
    s->records = nullptr;
    env_free(s->master, s->configuration_result_data);
    s->configuration_result_data = nullptr;
}

void state_fini(TARN_ENV*, void* state)
{
    ScannerState* s = state_of(state);
    free_records(s);
    env_free(s->master, s->more_drops);
    s->more_drops = nullptr;
    s->more_places = 0;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    ScannerState* s = state_of(context);
    s->ini_max_data = kDefaultMax;
    s->ini_max_records = kDefaultMax;
    TARN_RESULT result =
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                            "ss.eeprom.maxdatalength", TARN_INI_TYPE_INT32,
                            static_cast<void*>(&s->ini_max_data), 4u);
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE,
                                     static_cast<const char*>(nullptr), "ss.eeprom.maxrecordscount",
                                     TARN_INI_TYPE_INT32, static_cast<void*>(&s->ini_max_records),
                                     4u);
    }
    return result;
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

constexpr auto var = pi_var_info;
constexpr auto area_of = pi_var_area;
constexpr auto add = pi_var_add;

TARN_RESULT add_record(TARN_ENV* master, std::uint32_t n, const char* part, const Var& v)
{
    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
    std::snprintf(name, sizeof(name), "SegmentScanner.Record%u.%s", n, part);
    return add(master, name, v);
}

// Places and registers the variables of both blocks (N records of D data bytes each).
TARN_RESULT publish_variables(ScannerState* s)
{
    constexpr std::uint8_t in = TARN_PI_VARIABLE_INPUT;
    constexpr std::uint8_t out = TARN_PI_VARIABLE_OUTPUT;
    const std::uint32_t d = s->max_data;
    const std::uint32_t n_max = s->max_records;
    const std::uint32_t i = 8 * s->inputs_offset;
    const std::uint32_t o = 8 * s->outputs_offset;
    const std::uint32_t ri = 32 + 8 * d;
    const std::uint32_t ro = 112 + 8 * d;
    s->max_count = var(in, TARN_DATA_TYPE_UDINT, 32, i);
    s->max_data_length = var(in, TARN_DATA_TYPE_UDINT, 32, i + 32);
    s->inputs_trigger = var(in, TARN_DATA_TYPE_UDINT, 32, i + 64);
    s->configuration_result = var(in, TARN_DATA_TYPE{0}, ri * n_max + 32, i + 64);
    s->records_count = var(out, TARN_DATA_TYPE_UDINT, 32, o);
    s->outputs_trigger = var(out, TARN_DATA_TYPE_UDINT, 32, o + 32);
    s->configuration = var(out, TARN_DATA_TYPE{0}, ro * n_max + 64, o);
    for (std::uint32_t n = 0; n < n_max; ++n) {
        RecordVars& r = s->records[n];
        r.result = var(in, TARN_DATA_TYPE_UDINT, 32, i + 96 + n * ri);
        r.input_data = var(in, TARN_DATA_TYPE_UDINT, 8 * d, i + 128 + n * ri);
        r.input_full = var(in, TARN_DATA_TYPE{0}, ri, i + 96 + n * ri);
        r.operation = var(out, TARN_DATA_TYPE_DWORD, 32, o + 64 + n * ro);
        r.slave_address = var(out, TARN_DATA_TYPE_WORD, 16, o + 96 + n * ro);
        r.memory_offset = var(out, TARN_DATA_TYPE_UDINT, 32, o + 112 + n * ro);
        r.memory_size = var(out, TARN_DATA_TYPE_UDINT, 32, o + 144 + n * ro);
        r.output_data = var(out, TARN_DATA_TYPE_UDINT, 8 * d, o + 176 + n * ro);
        r.output_full = var(out, TARN_DATA_TYPE{0}, ro, o + 64 + n * ro);
    }
    TARN_ENV* m = s->master;
    TARN_RESULT result = add(m, "SegmentScanner.MaxCount", s->max_count);
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.MaxDataLength", s->max_data_length);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.InputsTrigger", s->inputs_trigger);
    }
    for (std::uint32_t n = 0; n < n_max && TARN_SUCCEEDED(result); ++n) {
        const RecordVars& r = s->records[n];
        result = add_record(m, n, "Result", r.result);
        if (TARN_SUCCEEDED(result)) {
            result = add_record(m, n, "InputData", r.input_data);
        }
        if (TARN_SUCCEEDED(result)) {
            result = add_record(m, n, "InputFull", r.input_full);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.ConfigurationResult", s->configuration_result);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.RecordsCount", s->records_count);
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.OutputsTrigger", s->outputs_trigger);
    }
    for (std::uint32_t n = 0; n < n_max && TARN_SUCCEEDED(result); ++n) {
        const RecordVars& r = s->records[n];
        const std::pair<const char*, const Var*> parts[] = {
            {"Operation", &r.operation},       {"SlaveAddress", &r.slave_address},
            {"MemoryOffset", &r.memory_offset}, {"MemorySize", &r.memory_size},
            {"OutputData", &r.output_data},     {"OutputFull", &r.output_full}};
        for (const auto& [part, v] : parts) {
            if (TARN_SUCCEEDED(result)) {
                result = add_record(m, n, part, *v);
            }
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = add(m, "SegmentScanner.Configuration", s->configuration);
    }
    return result;
}

void fill_entry(PiSpecEntry& e, const Var* v, const void* value, std::uint32_t event, bool listen)
{
    pi_spec_fill_entry(e, nullptr, v, value, event, listen);
}

void fill_list(ClientList& l, std::uint32_t flags, TARN_TASK_NODE* update_task,
               std::size_t entries)
{
    pi_spec_fill_list(l, flags, TARN_EXECUTOR_WORK, update_task, entries);
}

// A call that answers 7 with a request: the chain's step runs again once it has completed.
TARN_RESULT wait_behind(TARN_ENV* env, ScannerState* s, Chain& chain, TARN_RESULT result,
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

TARN_RESULT block_size(std::uint64_t bytes, std::uint32_t* size)
{
    if (bytes > 0x0FFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS; // a block no area can hold
    }
    *size = static_cast<std::uint32_t>(bytes);
    return TARN_S_OK;
}

TARN_RESULT build(TARN_ENV* env, ScannerState* s)
{
    TARN_ENV* m = s->master;
    TARN_RESULT result = TARN_S_OK;
    switch (s->build.step) {
    case 10: {
        s->closing = false; // the release before this load has ended
        s->max_data = s->ini_max_data;
        s->max_records = s->ini_max_records;
        std::uint32_t inputs = 0;
        std::uint32_t outputs = 0;
        result = block_size((std::uint64_t{s->max_data} + 4) * s->max_records + 12, &inputs);
        if (TARN_SUCCEEDED(result)) {
            result = block_size((std::uint64_t{s->max_data} + 14) * s->max_records + 8, &outputs);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        if (s->records == nullptr) {
            s->records = static_cast<RecordVars*>(
                env_alloc_zeroed(m, sizeof(RecordVars) * (s->max_records + 1)));
            if (s->records == nullptr) {
                return TARN_E_NO_MEMORY;
            }
        }
        // The process image places blocks within the call.
        if (s->inputs_offset == kNone) {
            result = service_call(m, SVC_PI_BLOCK_ALLOC, kInputsArea, 0u, inputs, &s->inputs_offset,
                                  s->queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                s->inputs_offset = kNone;
                return result;
            }
        }
        if (s->outputs_offset == kNone) {
            result = service_call(m, SVC_PI_BLOCK_ALLOC, kOutputsArea, 0u, outputs,
                                  &s->outputs_offset, s->queue,
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            if (TARN_FAILED(result)) {
                s->outputs_offset = kNone;
                return result;
            }
        }
        result = publish_variables(s);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_free(m, s->configuration_result_data);
        s->configuration_result_data = static_cast<std::uint8_t*>(
            env_alloc_zeroed(m, (s->configuration_result.bit_size + 7) / 8));
        if (s->configuration_result_data == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        if (s->inputs_client != nullptr) {
            return TARN_E_BUSY;
        }
        s->initial_count = s->max_records;
        s->initial_length = s->max_data;
        ClientList& l = s->inputs_list;
        fill_entry(l.entries[0], &s->max_count, &s->initial_count,
                   TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT, false);
        fill_entry(l.entries[1], &s->max_data_length, &s->initial_length,
                   TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT, false);
        fill_entry(l.entries[2], &s->configuration_result, s->configuration_result_data,
                   TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT, false);
        fill_list(l, TARN_PI_CLIENT_FLAG_WRITER | kInputsArea, nullptr, 3);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(m, SVC_PI_CLIENT_CREATE_FROM_LIST,
                              static_cast<const TARN_PI_VARIABLE_SPEC*>(l.list), &s->inputs_client,
                              s->queue, &request);
        s->build.step = 14;
        return wait_behind(env, s, s->build, result, request, &kBuildDesc);
    }
    case 14: {
        if (s->outputs_client != nullptr) {
            return TARN_E_BUSY;
        }
        TARN_TASK_NODE* node = nullptr;
        result = service_call(m, SVC_TASK_CREATE, &kTriggerDesc, reinterpret_cast<std::uintptr_t>(s),
                              &node, TARN_EXECUTOR_WORK);
        if (TARN_FAILED(result)) {
            return result;
        }
        ClientList& l = s->outputs_list;
        fill_entry(l.entries[0], &s->configuration, nullptr, TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT,
                   false);
        fill_entry(l.entries[1], &s->outputs_trigger, nullptr,
                   TARN_EVT_SEGMENTSCANNER_MAP_OUTPUT_TRIGGER, true);
        fill_list(l, TARN_PI_CLIENT_FLAG_READER, node, 2);
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(m, SVC_PI_CLIENT_CREATE_FROM_LIST,
                              static_cast<const TARN_PI_VARIABLE_SPEC*>(l.list), &s->outputs_client,
                              s->queue, &request);
        s->build.step = 15;
        return wait_behind(env, s, s->build, result, request, &kBuildDesc);
    }
    default:
        return TARN_S_OK;
    }
}

TARN_RESULT build_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ScannerState* s = state_of(reinterpret_cast<void*>(argument));
    TARN_RESULT result = take_waiting(env, s->build);
    if (TARN_SUCCEEDED(result)) {
        result = build(env, s);
    }
    if (result != TARN_S_PENDING) {
        s->build.step = 0;
        asyncreq_complete(env, s->build.request, result);
    }
    return TARN_S_OK;
}

// A client whose close found no room, for the drop at the end of the release. The places grow
// when the clients kept from the releases before fill them (no drop is on its way while a release
// closes its clients); only a heap with no room for more places leaves a client attached, in the
// master's heap.
std::uint32_t drop_places(const ScannerState* s)
{
    return static_cast<std::uint32_t>(std::size(s->drops)) + s->more_places;
}

DropPlace& drop_place(ScannerState* s, std::uint32_t i)
{
    return i < std::size(s->drops) ? s->drops[i] : s->more_drops[i - std::size(s->drops)];
}

const DropPlace& drop_place(const ScannerState* s, std::uint32_t i)
{
    return drop_place(const_cast<ScannerState*>(s), i);
}

void keep_for_drop(ScannerState* s, TARN_PI_CLIENT* client)
{
    for (std::uint32_t i = 0; i < drop_places(s); ++i) {
        if (drop_place(s, i).client == nullptr) {
            drop_place(s, i) = DropPlace{client, false};
            return;
        }
    }
    const std::uint32_t places = s->more_places == 0 ? 4 : s->more_places * 2;
    auto* grown = static_cast<DropPlace*>(env_alloc_zeroed(s->master, sizeof(DropPlace) * places));
    if (grown == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < s->more_places; ++i) {
        grown[i] = s->more_drops[i];
    }
    grown[s->more_places] = DropPlace{client, false};
    env_free(s->master, s->more_drops);
    s->more_drops = grown;
    s->more_places = places;
}

// Whether a client is kept for the next release's drop (kept), or still to go in the drop on
// its way (not kept).
bool dropping_any(const ScannerState* s, bool kept)
{
    for (std::uint32_t i = 0; i < drop_places(s); ++i) {
        if (drop_place(s, i).client != nullptr && drop_place(s, i).kept == kept) {
            return true;
        }
    }
    return false;
}

bool drop_pending(const ScannerState* s)
{
    return dropping_any(s, false);
}

TARN_RESULT run_chain(TARN_ENV* env, ScannerState* s, Chain& chain, TARN_SYNC_QUEUE* queue,
                      TARN_ASYNC_REQUEST** request, std::uint32_t step, const TARN_TASK_DESC* desc)
{
    if (chain.step == 0) {
        s->queue = queue;
    }
    return asyncreq_chain_start(env, chain, queue, request, step, desc,
                                reinterpret_cast<std::uintptr_t>(s));
}

// The records are built and released behind the configuration event's request; an event raised
// without one (no load of the configurator's) builds none.
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request)
{
    ScannerState* s = state_of(context);
    if (request == nullptr) {
        return TARN_S_OK;
    }
    return run_chain(env, s, s->build, queue, request, 10, &kBuildDesc);
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request)
{
    ScannerState* s = state_of(context);
    if (request == nullptr || (s->inputs_client == nullptr && s->outputs_client == nullptr &&
                               s->inputs_offset == kNone && s->outputs_offset == kNone &&
                               !dropping_any(s, true))) {
        free_records(s);
        return TARN_S_OK;
    }
    return run_chain(env, s, s->release, queue, request, 20, &kReleaseDesc);
}

TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// The release's first step: the work executor, where the records of a batch complete, stops
// starting batches and answers once the batch on its way (if any) has ended. Each record ends
// within its own time-out (the EEPROM request's, the datagram's), so the wait is bounded by them.
TARN_RESULT wait_for_batch(TARN_ENV* env, ScannerState* s)
{
    TARN_SYNC_QUEUE* queue = s->queue;
    TARN_ASYNC_REQUEST* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result) || made == nullptr) {
        return TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, release_request, reinterpret_cast<std::uintptr_t>(made),
                            &handle);
    result = wait_behind(env, s, s->release, TARN_S_PENDING, made, &kReleaseDesc);
    if (result != TARN_S_PENDING) {
        asyncreq_fire_completion(env, made);
        return result;
    }
    s->batch_end = made;
    if (TARN_FAILED(service_call(env, SVC_TASK_POST, &kClosingDesc,
                                 reinterpret_cast<std::uintptr_t>(s), TARN_EXECUTOR_WORK))) {
        // No work executor to run the batch either: nothing of it can complete any more.
        s->batch_end = nullptr;
        asyncreq_complete(env, made, TARN_S_OK);
    }
    return TARN_S_PENDING;
}

// A failure of one step of the release stands when the steps after it succeed.
void keep_failure(Chain& chain, TARN_RESULT result)
{
    asyncreq_chain_keep_failure(chain, result);
}

TARN_RESULT release(TARN_ENV* env, ScannerState* s)
{
    TARN_ENV* m = s->master;
    TARN_RESULT result = TARN_S_OK;
    for (;; keep_failure(s->release, result)) {
        switch (s->release.step) {
        case 20:
            ++s->release.step;
            result = wait_for_batch(env, s);
            if (result == TARN_S_PENDING) {
                return result;
            }
            break;
        case 21:
        case 22: {
            TARN_PI_CLIENT*& client = s->release.step == 21 ? s->outputs_client : s->inputs_client;
            ++s->release.step;
            if (client != nullptr) {
                TARN_ASYNC_REQUEST* request = nullptr;
                result = service_call(m, SVC_PI_CLIENT_CLOSE, client, TARN_EXECUTOR_WORK, s->queue,
                                      &request);
                if (TARN_FAILED(result)) {
                    // No room for the close's job: at the end of the release the work executor,
                    // which serves the client, detaches and destroys it, so that it holds no
                    // area for the next configuration. The failure stands.
                    keep_for_drop(s, client);
                }
                client = nullptr;
                result = wait_behind(env, s, s->release, result, request, &kReleaseDesc);
                if (result == TARN_S_PENDING) {
                    return result;
                }
            }
            break;
        }
        case 23:
        case 24: {
            const bool inputs = s->release.step == 23;
            std::uint32_t& offset = inputs ? s->inputs_offset : s->outputs_offset;
            ++s->release.step;
            // The process image drops the blocks of the configuration part itself when the
            // configuration goes, maybe before this step: a block it has dropped is no failure.
            if (offset != kNone) {
                service_call(m, SVC_PI_BLOCK_FREE, inputs ? kInputsArea : kOutputsArea, offset,
                             s->queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                offset = kNone;
            }
            break;
        }
        default:
            free_records(s);
            // Those kept by an earlier release are dropped again with this release's.
            for (std::uint32_t i = 0; i < drop_places(s); ++i) {
                drop_place(s, i).kept = false;
            }
            if (drop_pending(s)) {
                // The work executor completes the release once the clients have gone.
                s->drop_running = true;
                if (TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kDropDesc,
                                                reinterpret_cast<std::uintptr_t>(s),
                                                TARN_EXECUTOR_WORK))) {
                    return TARN_S_PENDING;
                }
                s->drop_running = false;
                // No work executor: they are kept for the next release.
                for (std::uint32_t i = 0; i < drop_places(s); ++i) {
                    drop_place(s, i).kept = drop_place(s, i).client != nullptr;
                }
            }
            return result;
        }
    }
}

// The end of the release, with its first failure.
void end_release(TARN_ENV* env, ScannerState* s)
{
    const TARN_RESULT result = s->release.failure;
    s->release.step = 0;
    s->release.failure = TARN_S_OK;
    asyncreq_complete(env, s->release.request, result);
}

TARN_RESULT release_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ScannerState* s = state_of(reinterpret_cast<void*>(argument));
    keep_failure(s->release, take_waiting(env, s->release));
    // A build still on its way (its clients being made on the work executor) ends first: the
    // release goes on behind what the build waits for.
    if (s->build.step != 0 && s->build.waiting != nullptr &&
        TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, s->build.waiting, &kReleaseDesc,
                                    argument))) {
        return TARN_S_OK;
    }
    const TARN_RESULT released = release(env, s);
    if (released == TARN_S_PENDING) {
        return TARN_S_OK;
    }
    keep_failure(s->release, released);
    end_release(env, s);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Batches (work executor)

TARN_RESULT read_var(TARN_ENV* env, ScannerState* s, const Var& v, void* value)
{
    return service_call(env, SVC_PI_CLIENT_GET_VARIABLE, s->outputs_client, area_of(v),
                        v.bit_offset, v.bit_size, value);
}

TARN_RESULT write_var(TARN_ENV* env, ScannerState* s, const Var& v, std::uint32_t bits,
                      const void* value)
{
    return service_call(env, SVC_PI_CLIENT_SET_VARIABLE, s->inputs_client, area_of(v),
                        v.bit_offset, bits, value);
}

void write_result(TARN_ENV* env, ScannerState* s, std::uint32_t n, TARN_RESULT code)
{
    const std::uint32_t value = code;
    const TARN_RESULT result = write_var(env, s, s->records[n].result, 32, &value);
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_SEGMENTSCANNER_SET_RESULT, n, result);
    }
}

// Work executor: lets the release go on to close the clients.
void end_closing_wait(TARN_ENV* env, ScannerState* s)
{
    TARN_ASYNC_REQUEST* request = s->batch_end;
    if (s->closing && request != nullptr) {
        s->batch_end = nullptr;
        asyncreq_complete(env, request, TARN_S_OK);
    }
}

void finish_batch(TARN_ENV* env, ScannerState* s)
{
    const TARN_RESULT result = write_var(env, s, s->inputs_trigger, 32, &s->trigger_value);
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_SEGMENTSCANNER_SET_RESULT, 0xFFFFFFFFu, result);
    }
    s->started = 0;
    s->finished = 0;
    end_closing_wait(env, s);
}

enum class Drop {
    Waiting, // its detach is on its way: the notification comes
    Gone,    // destroyed
    Kept,    // no notification could be set, or its detach was refused: the next release tries
             // again
};

// What became of a client whose close found no room: it is detached here and destroyed once its
// detach has ended. The end of a detach, in the call or later (a listener's when its trigger
// reads are back from RT), posts the client's notification, which runs the drop task again: a
// client is destroyed only there. A client whose notification cannot be set is not detached (no
// detach is started that nothing would tell the end of), and one whose detach is refused stays
// attached: either is kept for the next release, so that an inputs writer does not hold its area
// for the configurations after it. The release has already failed with the refused close.
Drop drop_one(TARN_ENV* env, ScannerState* s, TARN_PI_CLIENT* client)
{
    std::uint32_t status = 0;
    std::uint32_t last = 0;
    service_call(env, SVC_PI_CLIENT_GET_STATUS, client, &status, &last);
    if ((status & TARN_PI_CLIENT_STATUS_DETACHING) != 0) {
        return Drop::Waiting;
    }
    if ((status & TARN_PI_CLIENT_STATUS_DETACHED) == 0) {
        if (TARN_FAILED(service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, client, &kDropDesc,
                                     reinterpret_cast<std::uintptr_t>(s)))) {
            return Drop::Kept;
        }
        if (TARN_FAILED(service_call(env, SVC_PI_CLIENT_DETACH, client))) {
            service_call(env, SVC_PI_CLIENT_SET_NOTIFICATION, client,
                         static_cast<const TARN_TASK_DESC*>(nullptr), std::uintptr_t{0});
            return Drop::Kept; // it stays attached until then
        }
        return Drop::Waiting; // maybe already run inside the detach
    }
    service_call(env, SVC_PI_CLIENT_DESTROY, client);
    return Drop::Gone;
}

TARN_RESULT drop_client(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ScannerState* s = state_of(reinterpret_cast<void*>(argument));
    for (std::uint32_t i = 0; i < drop_places(s); ++i) {
        TARN_PI_CLIENT* client = drop_place(s, i).client;
        if (client == nullptr || drop_place(s, i).kept) {
            continue;
        }
        const Drop drop = drop_one(env, s, client);
        if (drop_place(s, i).client != client) {
            continue; // gone in the run of this task inside its detach
        }
        if (drop == Drop::Gone) {
            drop_place(s, i).client = nullptr;
        } else if (drop == Drop::Kept) {
            drop_place(s, i).kept = true;
        }
    }
    if (s->drop_running && !drop_pending(s)) {
        s->drop_running = false;
        end_release(env, s);
    }
    return TARN_S_OK;
}

TARN_RESULT batch_closing(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ScannerState* s = state_of(reinterpret_cast<void*>(argument));
    s->closing = true;
    if (s->started == 0) {
        end_closing_wait(env, s); // no batch on its way
    }
    return TARN_S_OK;
}

// Only what the records are for: an APRD or APWR by position (or with position field 0), an FPRD
// or FPWR by station address, with the read or write flag that matches the command. Any other
// word could make the records a way to broadcast writes to every slave's registers.
bool memory_command_allowed(std::uint32_t kind)
{
    const std::uint32_t code = kind & 0xFF;
    const std::uint32_t addressing = kind & (kByPosition | kByAddress | kFirstPosition);
    const std::uint32_t direction = kind & (kRead | kWrite);
    const bool reads = code == 1 || code == 4;
    const bool writes = code == 2 || code == 5;
    if ((!reads && !writes) || direction != (reads ? kRead : kWrite)) {
        return false;
    }
    if (addressing == kByAddress) {
        return code == 4 || code == 5;
    }
    return (addressing == kByPosition || addressing == kFirstPosition) && (code == 1 || code == 2);
}

TARN_RESULT start_memory(TARN_ENV* env, Flight* f)
{
    std::uint32_t address = f->offset << 16;
    if ((f->kind & kByPosition) != 0) {
        address = (f->offset << 16) | static_cast<std::uint16_t>(0u - f->address);
    } else if ((f->kind & kByAddress) != 0) {
        address = (f->offset << 16) | f->address;
    }
    TARN_RESULT result =
        segmentscanner_make_command(env, f->kind, address, f->size, f->data, &f->wkc, &f->command);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &f->transfer);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(f->command),
                              &f->transfer);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, f->transfer, &kMemoryDoneDesc,
                              reinterpret_cast<std::uintptr_t>(f));
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_PENDING;
        }
        // Queued without its continuation: the answer would reach nobody.
        service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, f->transfer, result);
    }
    if (f->transfer != nullptr) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, f->transfer);
        f->transfer = nullptr;
    }
    service_call(env, SVC_SCHEDULER_COMMAND_FREE, f->command);
    f->command = nullptr;
    return result;
}

void record_finished(TARN_ENV* env, Flight* f)
{
    ScannerState* s = f->state;
    write_result(env, s, f->number, f->result);
    if ((f->kind & kRead) != 0 && f->size != 0) {
        const TARN_RESULT result =
            write_var(env, s, s->records[f->number].input_data, 8 * f->size, f->data);
        if (TARN_FAILED(result)) {
            raise(env, TARN_EVT_SEGMENTSCANNER_SET_RESULT, f->number, result);
        }
    }
    env_free(env, f);
    ++s->finished;
    if (!s->starting && s->finished >= s->started) {
        finish_batch(env, s);
    }
}

TARN_RESULT record_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* f = reinterpret_cast<Flight*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(f->request, &result);
    asyncreq_fire_completion(env, f->request);
    f->request = nullptr;
    f->result = result;
    record_finished(env, f);
    return TARN_S_OK;
}

TARN_RESULT batch_memory_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* f = reinterpret_cast<Flight*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(f->transfer, &result);
    if (TARN_SUCCEEDED(result) && f->wkc == 0) {
        result = TARN_E_INVALID_WKC;
    }
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_FIRE, f->transfer))) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, f->transfer);
    }
    service_call(env, SVC_SCHEDULER_COMMAND_FREE, f->command);
    f->command = nullptr;
    f->transfer = nullptr;
    f->result = result;
    record_finished(env, f);
    return TARN_S_OK;
}

// Starts record n; false when it is not started (its Result says why, or stays as it was when
// the record itself could not be read).
bool start_record(TARN_ENV* env, ScannerState* s, std::uint32_t n)
{
    const RecordVars& r = s->records[n];
    std::uint32_t size = 0;
    TARN_RESULT result = read_var(env, s, r.memory_size, &size);
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_SEGMENTSCANNER_GET_RECORD, n, result);
        return false;
    }
    if (size > s->max_data) {
        raise(env, TARN_EVT_SEGMENTSCANNER_COMMAND_SIZE, size, s->max_data);
        write_result(env, s, n, TARN_E_BUFFER_LIMIT);
        return false;
    }
    auto* f = static_cast<Flight*>(env_alloc_zeroed(env, sizeof(Flight) + size));
    if (f == nullptr) {
        write_result(env, s, n, TARN_E_NO_MEMORY);
        return false;
    }
    f->state = s;
    f->number = n;
    f->size = size;
    result = read_var(env, s, r.operation, &f->kind);
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, r.slave_address, &f->address);
    }
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, r.memory_offset, &f->offset);
    }
    if (TARN_SUCCEEDED(result) && (f->kind & kWrite) != 0 && size != 0) {
        result = service_call(env, SVC_PI_CLIENT_GET_VARIABLE, s->outputs_client, kOutputsArea,
                              r.output_data.bit_offset, 8 * size, static_cast<void*>(f->data));
    }
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_SEGMENTSCANNER_GET_RECORD, n, result);
        env_free(env, f);
        return false;
    }
    if ((f->kind & kMemory) != 0) {
        if (!memory_command_allowed(f->kind)) {
            env_free(env, f);
            write_result(env, s, n, TARN_E_INVALID_COMMAND_TYPE);
            return false;
        }
        result = start_memory(env, f);
    } else if ((f->kind & kEeprom) != 0) {
        result = service_call(env, SVC_EEPROM_RUN_REQUEST, f->kind, f->address, f->offset,
                              f->size, f->data, static_cast<TARN_SYNC_QUEUE*>(nullptr), &f->request);
        if (result == TARN_S_PENDING) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, f->request, &kRecordDoneDesc,
                                  reinterpret_cast<std::uintptr_t>(f));
            if (TARN_FAILED(result)) {
                asyncreq_fire_completion(env, f->request);
            } else {
                result = TARN_S_PENDING;
            }
        }
    } else {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (result != TARN_S_PENDING) {
        // A record that cannot start does not count for the batch; its Result says why.
        env_free(env, f);
        write_result(env, s, n, TARN_FAILED(result) ? result : TARN_E_INVALID_ARGUMENTS);
        return false;
    }
    ++s->started;
    return true;
}

TARN_RESULT on_trigger(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ScannerState* s = state_of(reinterpret_cast<void*>(argument));
    if (s->closing || s->outputs_client == nullptr || s->inputs_client == nullptr ||
        s->records == nullptr) {
        return TARN_S_OK;
    }
    if (s->started != 0) {
        return TARN_E_BUSY; // the batch before is still on its way
    }
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    TARN_RESULT result = service_call(env, SVC_MASTERSTATUS_PEEK, &status, &stored);
    std::uint32_t count = 0;
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, s->outputs_trigger, &s->trigger_value);
    }
    if (TARN_SUCCEEDED(result)) {
        result = read_var(env, s, s->records_count, &count);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // The table has N records: a larger count must not reach records that do not exist.
    if (count > s->max_records) {
        count = s->max_records;
    }
    if ((status & kSecondaryBit) != 0) {
        for (std::uint32_t n = 0; n < count; ++n) {
            write_result(env, s, n, TARN_E_SECONDARY_MODE);
        }
        finish_batch(env, s);
        return TARN_S_OK;
    }
    s->started = 0;
    s->finished = 0;
    s->starting = true;
    for (std::uint32_t n = 0; n < count; ++n) {
        start_record(env, s, n);
    }
    s->starting = false;
    if (s->finished >= s->started) {
        finish_batch(env, s);
    }
    return TARN_S_OK;
}

TARN_RESULT check_redundancy(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    std::uint8_t forced = 0;
    std::uint32_t mode = 0;
    TARN_RESULT result = service_call(env, SVC_REDUNDANCY_IS_FORCED_PRIMARY, &forced);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_REDUNDANCY_GET_MODE_VALUE, &mode);
    }
    if (TARN_SUCCEEDED(result) && forced != 0 && mode == TARN_SEGMENTSCANNER_MODE_OTHER_PRIMARY) {
        result = service_call(env, SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT);
    }
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
    return result;
}

} // namespace

TARN_RESULT segmentscanner_records_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SEGMENTSCANNER, kRegistrations,
                                  std::size(kRegistrations));
}
