// The explicit device identification module (module 0x2A): what the ENI says about telling
// slaves apart (a station alias, an identification element, identify commands), turned into
// lists of EtherCAT commands per slave, checked while it is read (unique values and aliases, well
// formed commands) and at the configuration load (equal hot-plug groups must be told apart), and
// a slave identified by its alias alone gets the commands that read SII word 4, an
// identification element of register 0x0134 the device ID request.
//
// While a scan runs, a bus slave is checked against a record (SVC_EXPLICIT_CHECK) by the method
// of the record's kind, or by running its commands; SVC_EXPLICIT_GET_RESULT tells what the last
// check at a place found.
#include "topology/explicit/explicit.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/ready/master_step.h"
#include "master/systime/systime_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/eeprom/eeprom_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_ini.h"
#include "topology/hotplug/hotplug_services.h"
#include "topology/topology/topology_services.h"
#include "topology/transition/transition_services.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The first two codes address a slave by its place on the bus, which is how a slave under check is
// reached. The FPWR code is used here as a search key only, to find a slave's own AL-control init
// command.
constexpr std::uint8_t kAprd = 1;
constexpr std::uint8_t kApwr = 2;
constexpr std::uint8_t kFpwr = 5;
// The transition INIT to PRE-OP among the transition module's bits.
constexpr std::uint32_t kTransitionIp = 0x0010;
// It stands in the type field from the start tag of an Identification element until
// build_identification puts real commands in its place at the end of the slave.
constexpr std::uint8_t kUnbuilt = 0xFF; // an identification element not yet made into commands
constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint16_t kAlStatusCode = 0x0134;
constexpr std::uint16_t kEepromControl = 0x0502;
constexpr std::uint16_t kEepromData = 0x0508;
constexpr std::uint16_t kStationAlias = 0x0012;
constexpr std::uint64_t kMillisecond = 1000000;
// Times are kept in nanoseconds, so this is 3,000,000,000, and the same unit is expected of the
// local time that the timeouts are compared with.
constexpr std::uint64_t kDefaultTimeout = 3000 * kMillisecond;
// What a slave without an IP init command on AL control is given.
constexpr std::uint32_t kDefaultRetries = 3;
// "ss.eeprom.read_retries" and "ss.eeprom.write_retries" without an INI file saying otherwise.
constexpr std::uint32_t kEepromRetries = 3;

// Command flags.
constexpr std::uint32_t kValueRead = 0x1;
// The read flags record that a field was present, and they are set whether or not its text could
// be converted. An IdentifyCmd may give Adp and Ado or the combined Addr, and the element's end
// refuses a mix.
constexpr std::uint32_t kAdoRead = 0x2;
constexpr std::uint32_t kAdpRead = 0x4;
constexpr std::uint32_t kAddrRead = 0x8;
// Set when the end tag of an Identification element is read. The end of the slave turns just the
// commands with this flag into bus commands and leaves IdentifyCmd entries as they are.
constexpr std::uint32_t kComplete = 0x10;

// A bus position has 16 bits, so this 32-bit value equals no position handed in by a caller. A
// record carrying it matches neither the same-place test of explicit_check nor
// explicit_get_result.
constexpr std::uint32_t kNoPlace = ~std::uint32_t{0};

// One command of a record's list, read from the ENI or made by own_command. It owns its five
// buffers. The first four come from the master environment's heap, while receive is taken on the
// work executor and has to go back there before the master environment frees the rest.
struct ExplicitCommand {
    char* comment;
    std::uint8_t type;
    // Kept in step with ado while the ENI is read. A check takes the register from ado and the
    // slave from the record's place, so the ADP half here does not decide who is asked.
    std::uint32_t address; // ADP low, ADO high
    std::uint16_t ado;
    std::uint8_t* data; // write data
    // One length serves data, validate, mask and receive. The ENI reader refuses a field whose
    // size differs from a length already set, because answer_matches walks the buffers with this
    // one bound.
    std::uint32_t length;
    // The working counter an answer must carry. The comparison is exact, so a higher count fails
    // as a lower one does.
    std::uint16_t cnt;
    // The number of unanswered tries at which the check fails: with 3 the third miss ends it, and
    // 0 and 1 both end it at the first.
    std::uint32_t retries;
    std::uint8_t* validate;
    std::uint8_t* mask;
    // In nanoseconds, counted from the first try of the command. Zero means that one wrong answer
    // ends the check.
    std::uint64_t validate_timeout;
    std::uint16_t value; // of an identification element
    std::uint32_t flags;
    ExplicitCommand* next;
    // While a check runs its commands.
    std::uint8_t* receive; // length bytes
    // Counts the tries without a valid answer. It returns to 0 when the command's answer is
    // accepted, and start_commands clears it for a new check.
    std::uint32_t retry_counter;
    std::uint64_t start_time; // 0: not yet tried
};

struct ExplicitContext;

// One ENI slave that can be told apart by an alias, an identification element or identify
// commands, together with the state of the one check it can run at a time. Datagrams, the time
// read and the EEPROM request write straight into it, so it must not be freed while running is
// set.
struct ExplicitRecord {
    ExplicitContext* owner;
    ExplicitCommand* commands;
    // Starts at 3 s. For a record of kind 2, 4 or 8, classify replaces it with the validate
    // timeout of the command that holds the expected value, if that one is not zero.
    std::uint64_t timeout; // of the device ID request
    // Zero-based. It is taken from the running slave count when the record is made, and an alias
    // record gets it once more from the slave module at the end of its element.
    std::uint16_t slave_index;
    std::uint16_t alias;
    // A flag of its own, so that an alias of 0 written in the ENI is still seen as given.
    std::uint8_t alias_present;
    std::uint8_t alias_record; // identified by its alias alone (no ENI commands)
    // The value of its identification element, kept when the element becomes commands.
    std::uint16_t identification;
    // The first element of a slave that has a value sets this. A second element of the same slave
    // does not replace the kept value.
    std::uint8_t identification_present;
    ExplicitRecord* next;
    // Classified at the configuration load: the method of its kind and the value it must find.
    std::uint32_t kind; // 0, 2, 4 or 8
    // Compared with the 16-bit value read from the slave. It stays 0 for kind 0, whose commands
    // carry their own validation.
    std::uint16_t expected;
    // The check: the bus place of the last one (kNoPlace after a scan start) and what it found.
    std::uint32_t adapter;
    // Wider than the 16 bits of a bus position so that kNoPlace fits beside the real ones.
    std::uint32_t position;
    // 1 if the last check ended with TARN_S_OK. It is cleared when a check begins, so a check
    // still under way reads as not found.
    std::uint8_t result;
    // Set by explicit_check and cleared by finish. In between, a second check of the record is
    // answered with TARN_E_BUSY and an unload waits.
    std::uint8_t running;
    // What the caller of the check waits on. finish takes it out of the record before completing
    // it, so it is completed once.
    TARN_ASYNC_REQUEST* request;
    TARN_COMMAND* command;
    // The datagram in flight or, for kind 4, the completion of the EEPROM request.
    // explicit_free_step tells the two apart by eeprom, because only a datagram may be called off
    // through the scheduler.
    TARN_ASYNC_REQUEST* transfer;
    TARN_EEPROM_REQUEST* eeprom;
    // Written when the datagram returns. send clears it first, so a count left by the previous
    // datagram cannot pass for an answer.
    std::uint16_t wkc;
    std::uint8_t buffer[8]; // what a method read, or the ID request it writes
    // Says what the next run of explicit_id_request_step has to handle, since all stages of the
    // request share that one task.
    std::uint32_t step;     // of the ID request
    std::uint64_t start_time;
    TARN_LOCAL_TIME_READ time_read;
    ExplicitCommand* current;
    TARN_RESULT failure; // of a datagram that could not be sent
};

// The module's state for one master. The ENI hooks build the list on the master environment, the
// configuration load classifies it, and the checks then use it on the work executor. The unload
// hands it back through a step on each side, so the two sides do not touch the list at once.
struct ExplicitContext {
    ExplicitRecord* first;
    ExplicitRecord* last;
    // The record of the slave element being read, null until the slave has something worth a
    // record.
    ExplicitRecord* reading;
    // Counts Slave elements as they start, so the slave being read has the index slave_counter -
    // 1.
    std::uint16_t slave_counter;
    // An unload sets it too, to stop the identify commands. The next accepted check clears it.
    std::uint8_t abort; // set when the topology aborts a scan
    // The retries of the alias commands on the EEPROM interface, read from the INI file as the
    // EEPROM module reads them for its own requests.
    std::uint32_t read_retries;
    std::uint32_t write_retries;
    // The unload's step while it waits on the work executor for the checks still running; the
    // checks then end with 0x8041 at their next step and start no datagram.
    TARN_ASYNC_REQUEST* step_request;
    // Keeping the argument lets finish post the free step again when the last running check ends.
    std::uintptr_t unloading; // the step's argument, 0 when no unload waits
    // The records of the configuration unloaded, which no check uses any more, until the master
    // environment frees them (at the next ENI element, unload or its end).
    ExplicitRecord* retired;
};

// Declared ahead because the registration table and the parameter handlers name these functions
// before their bodies appear.
TARN_RESULT explicit_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kinds, void* state);
TARN_RESULT explicit_on_read_parameters(TARN_ENV* env, void* context);
const void* explicit_param_owner(TARN_ENV* env, void* context);
TARN_RESULT explicit_element_start(TARN_ENV* env, void* context);
TARN_RESULT explicit_element_text(TARN_ENV* env, void* context);
TARN_RESULT explicit_element_end(TARN_ENV* env, void* context);
TARN_RESULT explicit_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT explicit_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
void explicit_state_fini(TARN_ENV* env, void* state);
TARN_RESULT explicit_check(TARN_ENV* env, void* context, std::uint16_t index, std::uint32_t adapter,
                           std::uint16_t position, TARN_ASYNC_REQUEST** handle, std::uint32_t mask);
TARN_RESULT explicit_get_result(TARN_ENV* env, void* context, std::uint16_t index,
                                std::uint32_t adapter, std::uint16_t position, std::uint8_t* found);
TARN_RESULT explicit_on_scan_start(TARN_ENV* env, void* context);
TARN_RESULT explicit_on_scan_abort(TARN_ENV* env, void* context);
TARN_RESULT explicit_run_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT explicit_start_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT explicit_reissue_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT explicit_alias_register_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                         std::uintptr_t argument);
TARN_RESULT explicit_unload_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT explicit_free_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT explicit_eeprom_alias_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);
TARN_RESULT explicit_id_request_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);

const TARN_TASK_DESC kFreeStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_EXPLICIT_FREE_STEP.id};

// The placeholders are filled from the numbers given to raise, in the same order: one slave index
// or error code, or two slave indexes for the texts that name a pair.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_EXPLICIT_SLAVE_COUNT, "Explicit module: failed to get slave count, error 0x%04X"},
    {TARN_EVENT_EXPLICIT_EQUAL_GROUPS,
     "Explicit identification for equal groups (%u and %u) not exist"},
    {TARN_EVENT_EXPLICIT_BAD_VALUE,
     "Explicit identification value is incorrect or missing for slave %u"},
    {TARN_EVENT_EXPLICIT_NOT_UNIQUE,
     "Explicit identification values or aliases are not unique for slaves %u and %u"},
    {TARN_EVENT_EXPLICIT_BAD_COMMAND, "Invalid identification command found at slave %u"},
    {TARN_EVENT_EXPLICIT_MISSING, "Missing identification parameter in ENI for slave %u"},
};

// The field is a template argument, so each instance is an ordinary function whose address fits
// into the constant key table below.
template <std::uint32_t ExplicitContext::*Field>
void retries_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<unsigned>(static_cast<const ExplicitContext*>(owner)->*Field));
}
// The EEPROM module lists the same names for its own copies of the values.
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"ss.eeprom.read_retries", "EEPROM read retries", retries_text<&ExplicitContext::read_retries>},
    {"ss.eeprom.write_retries", "EEPROM write retries",
     retries_text<&ExplicitContext::write_retries>},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), explicit_param_owner>;

// The environment kinds divide the work. Hooks for reading the ENI, loading and unloading run on
// the master environment, while the check, its steps and the scan events run on the work
// environment. An unload crosses over: its first step is registered for the master and its second
// for the work environment.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ExplicitContext>(TARN_ENV_KIND_MASTER, explicit_state_init,
                                     explicit_state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, explicit_on_read_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, explicit_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, explicit_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, explicit_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, explicit_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, explicit_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_TOPOLOGY_EVT_SCAN_START, explicit_on_scan_start>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TOPOLOGY_EVT_ABORT, explicit_on_scan_abort>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_CHECK, explicit_check>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_GET_RESULT, explicit_get_result>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_RUN_STEP, explicit_run_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_START_STEP, explicit_start_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_REISSUE_STEP, explicit_reissue_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_ALIAS_REGISTER_DONE, explicit_alias_register_done>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_EEPROM_ALIAS_DONE, explicit_eeprom_alias_done>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_ID_REQUEST_STEP, explicit_id_request_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EXPLICIT_UNLOAD_STEP, explicit_unload_step>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EXPLICIT_FREE_STEP, explicit_free_step>(TARN_ENV_KIND_WORK),
};

ExplicitContext* explicit_context(void* context)
{
    return static_cast<ExplicitContext*>(context);
}

// Gives the two retry counts their defaults, so that build_alias has usable numbers even if no
// parameters were read.
TARN_RESULT explicit_state_init(TARN_ENV*, TARN_ENV_KIND_MASK, void* state)
{
    ExplicitContext* self = explicit_context(state);
    self->read_retries = kEepromRetries;
    self->write_retries = kEepromRetries;
    return TARN_S_OK;
}

TARN_RESULT explicit_on_read_parameters(TARN_ENV* env, void* context)
{
    ExplicitContext* self = explicit_context(context);
    // Without a record there is no variable to attach, and this is no error.
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // The defaults are set again on each reading, so values from an earlier reading do not
    // survive.
    self->read_retries = kEepromRetries;
    self->write_retries = kEepromRetries;
    // The address of the field itself is handed over with its size of 4 bytes, so the field must
    // stay a 32-bit integer that lives in the context.
    TARN_RESULT result = service_call_upward(
        env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr), "ss.eeprom.read_retries",
        TARN_INI_TYPE_INT32, static_cast<void*>(&self->read_retries), 4u);
    // The second name is attached only if the first could be. Either failure goes back to the
    // caller of the hook.
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                                "ss.eeprom.write_retries", TARN_INI_TYPE_INT32,
                                static_cast<void*>(&self->write_retries), 4u);
    }
    return result;
}

// The work executor's environment sees the master's record.
const void* explicit_param_owner(TARN_ENV*, void* context)
{
    return context;
}

// The result of raising is dropped: an event that cannot be raised does not change the error the
// caller returns. Texts with one number leave p2 at 0.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

// A failing query counts as no match, so the hooks then simply pass over the element.
bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &match)) && match != 0;
}

// Reads the word that explicit_element_start stored on an IdentifyCmd or Identification level.
// Level 0 is the current element, -1 its parent and so on. The result is null if the level cannot
// be read or holds no word, and callers must check for it.
ExplicitCommand* command_at(TARN_ENV* env, std::int32_t level)
{
    std::uintptr_t word = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, level, &word))) {
        return nullptr;
    }
    return reinterpret_cast<ExplicitCommand*>(word);
}

// Frees a command with all it owns. The caller must have taken it out of its list or be dropping
// the whole list, as nothing is relinked here.
void free_command(TARN_ENV* env, ExplicitCommand* command)
{
    env_free(env, command->comment);
    env_free(env, command->data);
    env_free(env, command->validate);
    env_free(env, command->mask);
    env_free(env, command->receive);
    env_free(env, command);
}

// Records with their commands, from the master environment's heap where the ENI reader made them.
void free_list(TARN_ENV* env, ExplicitRecord* record)
{
    while (record != nullptr) {
        for (ExplicitCommand* command = record->commands; command != nullptr;) {
            // The links are read before the memory that holds them is freed.
            ExplicitCommand* next = command->next;
            free_command(env, command);
            command = next;
        }
        ExplicitRecord* next = record->next;
        env_free(env, record);
        record = next;
    }
}

// Empties both lists and sets the slave count back to 0, so the next configuration numbers its
// slaves from 0 again. No check may be using the records at that moment.
void free_records(TARN_ENV* env, ExplicitContext* self)
{
    free_list(env, self->retired);
    self->retired = nullptr;
    free_list(env, self->first);
    self->first = nullptr;
    self->last = nullptr;
    self->reading = nullptr;
    self->slave_counter = 0;
}

// Returns the record of the slave being read and makes it at the first need, so slaves without any
// identification have none. Alias, Identification and IdentifyCmd of one slave share it. Null
// means that memory ran out.
ExplicitRecord* reading_record(TARN_ENV* env, ExplicitContext* self)
{
    if (self->reading == nullptr) {
        auto* record = static_cast<ExplicitRecord*>(env_alloc_zeroed(env, sizeof(ExplicitRecord)));
        if (record == nullptr) {
            return nullptr;
        }
        record->owner = self;
        // The count is already raised for this slave: while the third Slave element is read it is
        // 3, which gives index 2.
        record->slave_index = static_cast<std::uint16_t>(self->slave_counter - 1u);
        record->timeout = kDefaultTimeout;
        record->adapter = kNoPlace;
        record->position = kNoPlace;
        (self->last != nullptr ? self->last->next : self->first) = record;
        self->last = record;
        self->reading = record;
    }
    return self->reading;
}

// Adds at the end, because a check runs the commands in list order and the ENI order must be kept.
void append_command(ExplicitRecord* record, ExplicitCommand* command)
{
    // Following the address of the link treats an empty list and the end of a longer one alike.
    ExplicitCommand** at = &record->commands;
    while (*at != nullptr) {
        at = &(*at)->next;
    }
    *at = command;
}

// A command of the module's own: the data (or zeros) of the length, the validation with its mask.
ExplicitCommand* own_command(TARN_ENV* env, std::uint8_t type, std::uint16_t ado,
                             std::uint32_t length, const std::uint8_t* data,
                             const std::uint8_t* validate, const std::uint8_t* mask,
                             std::uint32_t retries, std::uint64_t timeout)
{
    auto* command = static_cast<ExplicitCommand*>(env_alloc_zeroed(env, sizeof(ExplicitCommand)));
    if (command == nullptr) {
        return nullptr;
    }
    command->type = type;
    command->ado = ado;
    // The register goes into the high half and ADP stays 0: 0x0502 becomes 0x05020000. The slave's
    // place is put in only when the datagram is sent.
    command->address = std::uint32_t{ado} << 16;
    command->length = length;
    // One slave is addressed, and a plain read or write that it carries out adds 1 to the working
    // counter.
    command->cnt = 1;
    command->retries = retries;
    command->validate_timeout = timeout;
    // The same filler that explicit_element_start gives an identify command, so only
    // identification elements have a real value here.
    command->value = 0xFFFF;
    command->flags = kAdoRead;
    // A null source leaves the target null and counts as success. That null carries meaning later:
    // no data makes the command a read, and no validation accepts any content. False is returned
    // only when the allocation fails.
    const auto copy = [&](const std::uint8_t* from, std::uint8_t** to) {
        if (from == nullptr) {
            return true;
        }
        *to = static_cast<std::uint8_t*>(env_alloc(env, length));
        if (*to != nullptr) {
            std::memcpy(*to, from, length);
        }
        return *to != nullptr;
    };
    // A command with only some of its buffers is never handed out; what was copied so far is freed
    // with it.
    if (!copy(data, &command->data) || !copy(validate, &command->validate) ||
        !copy(mask, &command->mask)) {
        free_command(env, command);
        return nullptr;
    }
    return command;
}

// Hexadecimal data of the current text into storage of its own; its size.
TARN_RESULT read_hex(TARN_ENV* env, std::uint8_t** storage, std::uint32_t* size)
{
    // The first call passes no buffer and only asks for the size, so a complaint about the
    // buffer's limit is the expected reply and not a failure.
    std::uint32_t needed = 0;
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_HEX_DATA,
                                             static_cast<std::uint8_t*>(nullptr), &needed);
    if (TARN_FAILED(result) && result != TARN_E_BUFFER_LIMIT) {
        return result;
    }
    // At least one byte is taken, so that empty text also gives a pointer that is not null and the
    // field counts as present.
    auto* data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, needed == 0 ? 1u : needed));
    if (data == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t got = needed;
    result = service_call_upward(env, SVC_XML_GET_HEX_DATA, data, &got);
    if (TARN_FAILED(result)) {
        env_free(env, data);
        return result;
    }
    // The old storage goes only after the new data has been read, so a failure leaves the command
    // with its former data and size.
    env_free(env, *storage);
    *storage = data;
    *size = got;
    return TARN_S_OK;
}

TARN_RESULT explicit_element_start(TARN_ENV* env, void* context)
{
    ExplicitContext* self = explicit_context(context);
    // This hook runs on the master environment, whose heap the retired records came from, and they
    // are out of reach of the checks.
    free_list(env, self->retired);
    self->retired = nullptr;
    if (path_is(env, "EtherCATConfig/Config/Slave")) {
        // Counting comes before the slave's other elements are read, since their events and the
        // record's index use the count minus one. Clearing the current record keeps a slave from
        // adding to its predecessor's.
        ++self->slave_counter;
        self->reading = nullptr;
        return TARN_S_OK;
    }
    const bool identify = path_is(env, "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd");
    if (!identify && !path_is(env, "EtherCATConfig/Config/Slave/Info/Identification")) {
        return TARN_S_OK;
    }
    // Both allocations are tried before either is checked. If only the command fails, the new
    // record stays in the list and is freed with it.
    ExplicitRecord* record = reading_record(env, self);
    auto* command = static_cast<ExplicitCommand*>(env_alloc_zeroed(env, sizeof(ExplicitCommand)));
    if (record == nullptr || command == nullptr) {
        env_free(env, command);
        return TARN_E_NO_MEMORY;
    }
    // An identification element starts with 0, a value that the reader refuses when it stands in
    // the ENI.
    command->value = identify ? 0xFFFF : 0;
    command->type = identify ? 0 : kUnbuilt;
    // Put into the list before its fields are known, so the record owns it even if the reading
    // stops with an error halfway.
    append_command(record, command);
    // The word on this level is how the text and end hooks find the command that a nested field
    // belongs to.
    return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                               reinterpret_cast<std::uintptr_t>(command));
}

// Reports the slave being read by its zero-based index and gives the error its caller returns from
// the hook.
TARN_RESULT bad_command(TARN_ENV* env, const ExplicitContext* self)
{
    raise(env, TARN_EVENT_EXPLICIT_BAD_COMMAND, self->slave_counter - 1u);
    return TARN_E_CONFIG_VERIFICATION;
}

constexpr char kIdentifyCmd[] = "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd";

// Whether the current value is the field ("/Cnt", "/Validate/Data") of the IdentifyCmd element
// itself. A value nested deeper below it belongs to another level, whose word is not a command.
bool field_is(TARN_ENV* env, const char* field)
{
    // The longest field, "/Validate/DataMask", gives 50 + 18 characters and the terminator, 69
    // bytes in all. A pattern cut short by the buffer would compare against the wrong path.
    char pattern[96];
    std::snprintf(pattern, sizeof(pattern), "%s%s", kIdentifyCmd, field);
    return path_is(env, pattern);
}

TARN_RESULT identify_text(TARN_ENV* env, ExplicitContext* self)
{
    // Fields under Validate lie one level deeper, so the command's word is found two levels up and
    // not one.
    const bool validate = field_is(env, "/Validate/Data") || field_is(env, "/Validate/DataMask") ||
                          field_is(env, "/Validate/Timeout");
    ExplicitCommand* command = command_at(env, validate ? -2 : -1);
    if (command == nullptr) {
        return TARN_S_OK;
    }
    if (field_is(env, "/Comment")) {
        std::uint32_t length = 0;
        TARN_RESULT result =
            service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
        // Only this code says that there is text to fetch. A success with no buffer means there is
        // nothing to store, and other failures go back to the caller.
        if (result != TARN_E_BUFFER_LIMIT) {
            return TARN_FAILED(result) ? result : TARN_S_OK;
        }
        auto* text = static_cast<char*>(env_alloc_zeroed(env, length));
        if (text == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // The text is attached to the command even if this second call fails, so that it is freed
        // together with the command.
        result = service_call_upward(env, SVC_XML_GET_STRING, text, &length);
        env_free(env, command->comment);
        command->comment = text;
        return result;
    }
    if (field_is(env, "/Cmd")) {
        return service_call_upward(env, SVC_XML_GET_UINT8, &command->type);
    }
    if (field_is(env, "/Adp")) {
        // Read as a signed number because auto-increment addresses are often written as negative
        // ones: -3 is stored as 0xFFFD. The high half with the register is kept, so Adp and Ado
        // may come in either order.
        std::int32_t adp = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_INT32, &adp);
        command->address =
            (command->address & 0xFFFF0000u) | (static_cast<std::uint32_t>(adp) & 0xFFFFu);
        command->flags |= kAdpRead;
        return result;
    }
    if (field_is(env, "/Ado")) {
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &command->ado);
        // With Ado 0x0134 and an ADP half of 0xFFFD the address becomes 0x0134FFFD.
        command->address = (command->address & 0xFFFFu) | (std::uint32_t{command->ado} << 16);
        command->flags |= kAdoRead;
        return result;
    }
    if (field_is(env, "/Addr")) {
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &command->address);
        // The checks use ado alone, so the register is taken out of the combined address as well.
        command->ado = static_cast<std::uint16_t>(command->address >> 16);
        command->flags |= kAddrRead;
        return result;
    }
    if (field_is(env, "/Data")) {
        // Write data must come before any other field that sets the length. After a DataLength, a
        // validation of some size or earlier non-empty data, it is refused.
        if (command->length != 0) {
            return bad_command(env, self);
        }
        return read_hex(env, &command->data, &command->length);
    }
    if (field_is(env, "/DataLength")) {
        // DataLength describes a command without write data, whose size nothing else gives, so it
        // may not follow Data.
        if (command->data != nullptr) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        std::uint32_t length = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &length);
        if (TARN_FAILED(result)) {
            return result;
        }
        // A length already set by the validation may be repeated but not changed.
        if (command->length != 0 && length != command->length) {
            return bad_command(env, self);
        }
        command->length = length;
        return TARN_S_OK;
    }
    if (field_is(env, "/Cnt")) {
        return service_call_upward(env, SVC_XML_GET_UINT16, &command->cnt);
    }
    if (field_is(env, "/Retries")) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &command->retries);
    }
    if (field_is(env, "/Validate/Data") || field_is(env, "/Validate/DataMask")) {
        const bool mask = field_is(env, "/Validate/DataMask");
        std::uint32_t size = 0;
        // read_hex puts the bytes into the command at once, before the size check below. If the
        // size is refused, they stay owned by the command and are freed with it.
        const TARN_RESULT result = read_hex(env, mask ? &command->mask : &command->validate, &size);
        if (TARN_FAILED(result)) {
            return result;
        }
        // A DataLength of 2 with a mask of 4 bytes is refused here, since the later comparison
        // uses one length for the answer, the expected bytes and the mask.
        if (command->length != 0 && size != command->length) {
            return bad_command(env, self);
        }
        // For a read without DataLength, the validation alone sets how many bytes are fetched.
        command->length = size;
        return TARN_S_OK;
    }
    if (field_is(env, "/Validate/Timeout")) {
        std::uint32_t ms = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &ms);
        // The product is formed in 64 bits because kMillisecond has that type: 5000 ms become
        // 5,000,000,000, which 32 bits could not hold.
        command->validate_timeout = ms * kMillisecond;
        return result;
    }
    // Fields not named above are accepted and left alone.
    return TARN_S_OK;
}

TARN_RESULT explicit_element_text(TARN_ENV* env, void* context)
{
    ExplicitContext* self = explicit_context(context);
    if (path_is(env, "EtherCATConfig/Config/Slave#Alias")) {
        ExplicitRecord* record = reading_record(env, self);
        if (record == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // The alias is only noted here. Whether it identifies the slave is decided at the end of
        // the element, when it is known if the slave has commands too.
        record->alias_present = 1;
        return service_call_upward(env, SVC_XML_GET_UINT16, &record->alias);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/Identification#Value")) {
        ExplicitCommand* command = command_at(env, -1);
        if (command == nullptr) {
            return TARN_S_OK;
        }
        command->flags |= kValueRead;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &command->value);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Zero cannot serve as an identification value and is reported like a missing one.
        if (command->value == 0) {
            raise(env, TARN_EVENT_EXPLICIT_BAD_VALUE, self->slave_counter - 1u);
            return TARN_E_CONFIG_VERIFICATION;
        }
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/Identification/Ado")) {
        ExplicitCommand* command = command_at(env, -1);
        if (command == nullptr) {
            return TARN_S_OK;
        }
        command->flags |= kAdoRead;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &command->ado);
        if (TARN_FAILED(result)) {
            raise(env, TARN_EVENT_EXPLICIT_BAD_VALUE, self->slave_counter - 1u);
        }
        return result;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd/~")) {
        return identify_text(env, self);
    }
    return TARN_S_OK;
}

// The identification element's command made into the device ID request, or into one register
// read of its register, with the Retries and Validate/Timeout of the slave's own AL-control
// write of its IP transition (3 and 3 s when the ENI has none).
TARN_RESULT build_identification(TARN_ENV* env, const ExplicitContext* self, ExplicitRecord* record,
                                 ExplicitCommand* element)
{
    // Each default stays unless the slave's own init command is found and the matching query
    // succeeds, so retries and timeout can come from different sources.
    std::uint32_t retries = kDefaultRetries;
    std::uint64_t timeout = kDefaultTimeout;
    const TARN_INIT_COMMAND* own = nullptr;
    if (TARN_SUCCEEDED(service_call(env, SVC_TRANSITION_FIND_SLAVE_INIT_COMMAND,
                                    std::uint32_t{self->slave_counter}, kFpwr, kAlControl,
                                    std::uint32_t{kTransitionIp}, &own))) {
        std::uint32_t value = 0;
        if (TARN_SUCCEEDED(
                service_call(env, SVC_TRANSITION_GET_INIT_COMMAND_RETRIES, own, &value))) {
            retries = value;
        }
        if (TARN_SUCCEEDED(
                service_call(env, SVC_TRANSITION_GET_INIT_COMMAND_TIMEOUT, own, &value))) {
            timeout = value * kMillisecond;
        }
    }
    // Split with the low byte first, the order of EtherCAT registers: 0x1234 becomes 0x34 and
    // 0x12.
    const std::uint8_t v0 = static_cast<std::uint8_t>(element->value & 0xFF);
    const std::uint8_t v1 = static_cast<std::uint8_t>(element->value >> 8);
    ExplicitCommand* made[3] = {};
    // For this register the value appears only after a request, so three commands are made: write
    // the request to AL control, wait until AL status confirms it, then read status and ID
    // together.
    if (element->ado == kAlStatusCode) {
        const std::uint8_t request[2] = {0x21, 0x00};
        // The mask keeps the state, the error bit and the ID bit. An answer of 0x31, INIT with an
        // error, leaves 0x31 and does not match 0x21.
        const std::uint8_t ready_mask[2] = {0x3F, 0x00};
        // Six bytes from 0x0130 reach up to 0x0135, so the ID from 0x0134 lies at offsets 4 and 5.
        const std::uint8_t id[6] = {0x21, 0x00, 0x00, 0x00, v0, v1};
        const std::uint8_t id_mask[6] = {0x3F, 0x00, 0x00, 0x00, 0xFF, 0xFF};
        made[0] =
            own_command(env, kApwr, kAlControl, 2, request, nullptr, nullptr, retries, timeout);
        made[1] =
            own_command(env, kAprd, kAlStatus, 2, nullptr, request, ready_mask, 3, kDefaultTimeout);
        // The timeout is 0 because the command before has already waited for the ID. A wrong value
        // now is final, and classify falls back to 3 s for the record.
        made[2] = own_command(env, kAprd, kAlStatus, 6, nullptr, id, id_mask, retries, 0);
    } else {
        // Any other register is read once and both bytes must be equal. For register 0x0012 this
        // single read is what classify recognises as kind 2.
        const std::uint8_t value[2] = {v0, v1};
        const std::uint8_t mask[2] = {0xFF, 0xFF};
        made[0] = own_command(env, kAprd, element->ado, 2, nullptr, value, mask, retries, 0);
    }
    // The element's place in the list goes to the commands made of it.
    ExplicitCommand* chain = nullptr;
    ExplicitCommand** tail = &chain;
    // The one-read case fills only the first of the three places, so empty places are skipped
    // while linking.
    for (ExplicitCommand* command : made) {
        if (command == nullptr) {
            continue;
        }
        *tail = command;
        tail = &command->next;
    }
    if (chain == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *tail = element->next;
    // Finds the link that points at the element. The element must be in this record's list, as the
    // loop has no other end.
    ExplicitCommand** at = &record->commands;
    while (*at != element) {
        at = &(*at)->next;
    }
    *at = chain;
    // The list no longer refers to the element. The caller read the element's successor beforehand
    // and must not use the element again.
    free_command(env, element);
    return TARN_S_OK;
}

// The three commands that read the alias from SII word 4 through the EEPROM interface.
TARN_RESULT build_alias(TARN_ENV* env, const ExplicitContext* self, ExplicitRecord* record)
{
    const std::uint8_t idle[2] = {0x00, 0x00};
    // Of the second control byte the bits 0x95 must be clear, the busy bit 0x80 among them. The
    // first byte is not looked at.
    const std::uint8_t idle_mask[2] = {0x00, 0x95};
    // Control word 0x0100 is the read command, followed by the 32-bit word address 4. Both are
    // written with one datagram starting at 0x0502.
    const std::uint8_t read_word4[6] = {0x00, 0x01, 0x04, 0x00, 0x00, 0x00};
    const auto a0 = static_cast<std::uint8_t>(record->alias & 0xFF);
    const auto a1 = static_cast<std::uint8_t>(record->alias >> 8);
    // Eight bytes from 0x0502 hold the control word, the address and, from 0x0508 on, the data.
    // The address must read back as 4, so the answer belongs to this request. For alias 0x0102 the
    // last two bytes are 0x02 and 0x01.
    const std::uint8_t answer[8] = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, a0, a1};
    const std::uint8_t answer_mask[8] = {0x00, 0x95, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The order matters: wait until the interface is idle, start the read, then fetch the answer.
    // As the list opens with a read of 0x0502, classify leaves it at kind 0 and it runs as plain
    // commands.
    ExplicitCommand* made[3] = {
        own_command(env, kAprd, kEepromControl, 2, nullptr, idle, idle_mask, self->read_retries,
                    kDefaultTimeout),
        own_command(env, kApwr, kEepromControl, 6, read_word4, nullptr, nullptr,
                    self->write_retries, 0),
        own_command(env, kAprd, kEepromControl, 8, nullptr, answer, answer_mask, self->read_retries,
                    kDefaultTimeout),
    };
    // All three or none: if one could not be made, the others are freed and the record's list
    // stays as it was.
    for (ExplicitCommand* command : made) {
        if (command == nullptr) {
            for (ExplicitCommand* other : made) {
                if (other != nullptr) {
                    free_command(env, other);
                }
            }
            return TARN_E_NO_MEMORY;
        }
    }
    made[0]->next = made[1];
    made[1]->next = made[2];
    append_command(record, made[0]);
    return TARN_S_OK;
}

TARN_RESULT explicit_element_end(TARN_ENV* env, void* context)
{
    ExplicitContext* self = explicit_context(context);
    if (path_is(env, "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd")) {
        const ExplicitCommand* command = command_at(env, 0);
        // Addr would overwrite what Adp and Ado set or be overwritten by them, depending on their
        // order, so an element with both forms is refused.
        if (command != nullptr && (command->flags & kAddrRead) != 0 &&
            (command->flags & (kAdoRead | kAdpRead)) != 0) {
            return bad_command(env, self);
        }
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/Identification")) {
        ExplicitCommand* command = command_at(env, 0);
        ExplicitRecord* record = self->reading;
        if (command == nullptr || record == nullptr) {
            return TARN_S_OK;
        }
        // This only raises an event; the reading of the ENI goes on.
        if ((command->flags & (kValueRead | kAdoRead)) != (kValueRead | kAdoRead)) {
            raise(env, TARN_EVENT_EXPLICIT_MISSING, record->slave_index);
        }
        // Compared with the values kept on the records: an earlier slave's element has become
        // commands by now.
        for (const ExplicitRecord* other = self->first; other != nullptr; other = other->next) {
            if (other != record && other->identification_present != 0 &&
                other->identification == command->value) {
                raise(env, TARN_EVENT_EXPLICIT_NOT_UNIQUE, other->slave_index, record->slave_index);
                return TARN_E_CONFIG_VERIFICATION;
            }
        }
        command->flags |= kComplete;
        // Only a value that was really given is kept for comparison with later slaves, and the
        // slave's first one stands.
        if ((command->flags & kValueRead) != 0 && record->identification_present == 0) {
            record->identification = command->value;
            record->identification_present = 1;
        }
        return TARN_S_OK;
    }
    if (!path_is(env, "EtherCATConfig/Config/Slave") || self->reading == nullptr) {
        return TARN_S_OK;
    }
    ExplicitRecord* record = self->reading;
    self->reading = nullptr;
    // Identify commands and identification elements take precedence. An alias beside them builds
    // nothing and takes no part in the uniqueness test below.
    if (record->alias_present != 0 && record->commands == nullptr) {
        std::uintptr_t handle = 0;
        std::uint16_t address = 0;
        std::uint16_t index = 0;
        // The word on the Slave level is used as the slave's handle. It leads to the fixed address
        // and that to the index. If one of the lookups fails, the index from the running count
        // stays.
        if (TARN_SUCCEEDED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &handle)) &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                                        static_cast<TARN_SLAVE_HANDLE>(handle), &address)) &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_INDEX, address, &index))) {
            record->slave_index = index;
        }
        // Only slaves identified by their alias alone are compared. The current record is not
        // marked yet and is also skipped by its address.
        for (const ExplicitRecord* other = self->first; other != nullptr; other = other->next) {
            if (other != record && other->alias_record != 0 && other->alias == record->alias) {
                raise(env, TARN_EVENT_EXPLICIT_NOT_UNIQUE, other->slave_index,
                      self->slave_counter - 1u);
                return TARN_E_CONFIG_VERIFICATION;
            }
        }
        record->alias_record = 1;
        return build_alias(env, self, record);
    }
    for (ExplicitCommand* command = record->commands; command != nullptr;) {
        // Read first, because build_identification frees the element. The commands made from it
        // are linked in ahead of this successor, so the loop does not visit them.
        ExplicitCommand* next = command->next;
        if ((command->flags & kComplete) != 0) {
            const TARN_RESULT result = build_identification(env, self, record, command);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        command = next;
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Configuration load

bool identified(const ExplicitContext* self, std::uint16_t first)
{
    for (const ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        if (record->slave_index == first) {
            return true;
        }
    }
    return false;
}

// Whether the first slave of a group falls inside a group that starts at a record's slave.
bool inside_identified(TARN_ENV* env, const ExplicitContext* self, std::uint16_t first)
{
    // A record at slave 4 whose group has 3 slaves covers the slaves 4, 5 and 6. Records without a
    // known group size cover nothing.
    for (const ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        std::uint16_t size = 0;
        if (TARN_SUCCEEDED(
                service_call(env, SVC_HOTPLUG_GET_GROUP_SIZE, record->slave_index, &size)) &&
            first >= record->slave_index && first < record->slave_index + size) {
            return true;
        }
    }
    return false;
}

// Two slaves count as equal only if all four lookups succeed. Both structures start zeroed, so the
// comparison of their raw bytes does not meet leftover memory.
bool same_identity(TARN_ENV* env, std::uint16_t a, std::uint16_t b)
{
    std::uint16_t address_a = 0;
    std::uint16_t address_b = 0;
    TARN_SLAVE_IDENTITY identity_a{};
    TARN_SLAVE_IDENTITY identity_b{};
    return TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, a, &address_a)) &&
           TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, b, &address_b)) &&
           TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_IDENTITY, address_a, &identity_a)) &&
           TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_IDENTITY, address_b, &identity_b)) &&
           std::memcmp(&identity_a, &identity_b, sizeof(identity_a)) == 0;
}

// The size of the hot-plug group at a slave, or 0 if the slave does not carry the hot-plug flag or
// a lookup fails. Callers take 0 as "no group starts here", which also keeps the load loop from
// advancing by nothing.
std::uint16_t group_size(TARN_ENV* env, std::uint16_t slave)
{
    std::uint8_t mark = 0;
    std::uint16_t size = 0;
    if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_HOTPLUG_FLAG, slave, &mark)) || mark == 0 ||
        TARN_FAILED(service_call(env, SVC_HOTPLUG_GET_GROUP_SIZE, slave, &size))) {
        return 0;
    }
    return size;
}

// The method a record's command list stands for, decided by its first command: the register read
// of 0x0012 (kind 2), the EEPROM interface told to read and its data register read (kind 4), the
// ID request (kind 8); anything else is run as it stands (kind 0).
void classify(ExplicitRecord* record)
{
    // Reset first, so a list that matches no known pattern ends as kind 0 with no expected value.
    record->kind = 0;
    record->expected = 0;
    const ExplicitCommand* first = record->commands;
    if (first == nullptr) {
        return;
    }
    // Takes two expected bytes with the low one first: 0x34, 0x12 gives 0x1234. Missing validation
    // data, or a place beyond its length, gives 0.
    const auto two_bytes = [](const ExplicitCommand* command, std::uint32_t at) {
        return command->validate != nullptr && at + 2 <= command->length
                   ? static_cast<std::uint16_t>(command->validate[at] | command->validate[at + 1]
                                                                            << 8)
                   : std::uint16_t{0};
    };
    const ExplicitCommand* from = nullptr;
    std::uint32_t at = 0;
    // Only the type and register of the first command are looked at, so further commands after a
    // read of 0x0012 are not run when this method is used.
    if (first->type == kAprd && first->ado == kStationAlias) {
        record->kind = 2;
        from = first;
    } else if (first->type == kApwr && first->ado == kEepromControl && first->next != nullptr &&
               first->next->type == kAprd && first->next->ado == kEepromData) {
        record->kind = 4;
        from = first->next;
    } else if (first->type == kApwr && first->ado == kAlControl) {
        // The read that holds the ID need not follow the write directly, so the list is searched.
        // Without a fitting read the kind stays 0 and the commands run as written.
        for (const ExplicitCommand* command = first; command != nullptr; command = command->next) {
            // The read must cover both bytes of 0x0134. Two bytes from 0x0130 end at 0x0132 and
            // are passed over, while six bytes reach 0x0136 and fit.
            if (command->type == kAprd && command->ado <= kAlStatusCode &&
                command->ado + command->length >= kAlStatusCode + 2u) {
                record->kind = 8;
                from = command;
                // The ID's offset within the expected bytes, 4 for a read that starts at 0x0130.
                at = kAlStatusCode - command->ado;
                break;
            }
        }
    }
    if (from != nullptr) {
        record->expected = two_bytes(from, at);
        // The ID read made by build_identification has timeout 0, so such a record waits the
        // default of 3 s.
        record->timeout = from->validate_timeout != 0 ? from->validate_timeout : kDefaultTimeout;
    }
}

TARN_RESULT explicit_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    ExplicitContext* self = explicit_context(context);
    std::uint16_t count = 0;
    const TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVENT_EXPLICIT_SLAVE_COUNT, static_cast<std::uint32_t>(result));
        return result;
    }
    // Equal hot-plug groups must both be identified.
    for (std::uint32_t i = 0; i < count;) {
        // A slave that starts no group is skipped alone; otherwise the outer loop moves on by the
        // whole group.
        const std::uint16_t n = group_size(env, static_cast<std::uint16_t>(i));
        if (n == 0) {
            ++i;
            continue;
        }
        // The search starts behind the group, so a group is not compared with itself and each pair
        // is looked at from its first member only.
        for (std::uint32_t j = i + n; j < count; ++j) {
            if (group_size(env, static_cast<std::uint16_t>(j)) != n) {
                continue;
            }
            bool equal = true;
            // Groups are equal if their slaves agree place by place. For groups of 3 at slaves 2
            // and 5 the pairs are 2 and 5, 3 and 6, 4 and 7. A group reaching beyond the slave
            // count is not equal to any.
            for (std::uint32_t k = 0; k < n && equal; ++k) {
                equal = i + k < count && j + k < count &&
                        same_identity(env, static_cast<std::uint16_t>(i + k),
                                      static_cast<std::uint16_t>(j + k));
            }
            if (!equal) {
                continue;
            }
            const auto a = static_cast<std::uint16_t>(i);
            const auto b = static_cast<std::uint16_t>(j);
            // Both groups need a record, at the first slave itself or for a group that contains
            // it. If one stays unidentified, a scan could not tell which of the two it has found.
            if (!(identified(self, a) || inside_identified(env, self, a)) ||
                !(identified(self, b) || inside_identified(env, self, b))) {
                raise(env, TARN_EVENT_EXPLICIT_EQUAL_GROUPS, i, j);
                return TARN_E_CONFIG_VERIFICATION;
            }
        }
        i += n;
    }
    // Done after the ENI is complete, because only then do the lists hold their final commands.
    // The checks rely on kind and expected being set here.
    for (ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        classify(record);
    }
    return TARN_S_OK;
}

// The checks run on the work executor: the records leave the list there, once none of them runs
// a check, and the master environment frees them later. A caller without a queue runs no scan
// that could check.
TARN_RESULT explicit_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request)
{
    ExplicitContext* self = explicit_context(context);
    free_list(env, self->retired);
    self->retired = nullptr;
    // With nothing to wait on, the records are freed directly on this environment.
    if (queue == nullptr || request == nullptr) {
        free_records(env, self);
        return TARN_S_OK;
    }
    constexpr TARN_EXECUTOR_MASK kMasterClass = 0x20000000u;
    static constexpr TARN_TASK_DESC kUnloadDesc = {kMasterClass, TARN_TASK_PRIORITY_NORMAL, 0,
                                                   SVC_EXPLICIT_UNLOAD_STEP.id};
    // The unload ends later: this posts explicit_unload_step on the master, which posts
    // explicit_free_step on the work executor, and that one completes the request.
    return master_step_hand_over(env, self, queue, request, kUnloadDesc);
}

TARN_RESULT explicit_unload_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The same argument travels through all steps and identifies the unload when it is finished.
    master_step_post<ExplicitContext>(env, argument, kFreeStepDesc, TARN_EXECUTOR_WORK);
    return TARN_S_OK;
}

// On the work executor: a running check is called off (its datagram in flight too) and waited
// for; the last one to end posts this step again. The answer buffers the checks took from this
// environment's heap go back to it.
TARN_RESULT explicit_free_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ExplicitContext* self = master_step_record<ExplicitContext>(argument);
    bool running = false;
    for (ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        if (record->running == 0) {
            continue;
        }
        running = true;
        // Called off only on the first pass, while unloading is still 0. A kind 4 check is left to
        // finish its EEPROM read, and a check waiting for the local time has no transfer and stops
        // at its next step.
        if (self->unloading == 0 && record->eeprom == nullptr && record->transfer != nullptr) {
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, record->transfer, TARN_E_ABORTED);
        }
    }
    if (running) {
        // The two marks reach different checks: the identify commands look at abort, the standard
        // methods at unloading. The unload's request stays open until this step runs again.
        self->abort = 1;
        self->unloading = argument;
        return TARN_S_OK;
    }
    // From here on new checks are accepted again, and finish no longer posts this step.
    self->unloading = 0;
    ExplicitRecord* last = nullptr;
    for (ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        for (ExplicitCommand* command = record->commands; command != nullptr;
             command = command->next) {
            // The buffers are cleared as well as freed, so the master environment does not free
            // them a second time with the commands.
            env_free(env, command->receive);
            command->receive = nullptr;
        }
        last = record;
    }
    // The list is hung in front of what is already retired, by linking its last record to the old
    // head.
    if (last != nullptr) {
        last->next = self->retired;
        self->retired = self->first;
    }
    // The context is emptied before the unload completes, so whoever waits for it finds a list
    // ready for the next configuration.
    self->first = nullptr;
    self->last = nullptr;
    self->reading = nullptr;
    self->slave_counter = 0;
    master_step_finish<ExplicitContext>(env, argument, TARN_S_OK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Checks of a bus slave against a record (work executor)

const TARN_TASK_DESC kRunStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_EXPLICIT_RUN_STEP.id};
const TARN_TASK_DESC kStartStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_EXPLICIT_START_STEP.id};
const TARN_TASK_DESC kReissueStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_EXPLICIT_REISSUE_STEP.id};
const TARN_TASK_DESC kAliasDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_EXPLICIT_ALIAS_REGISTER_DONE.id};
const TARN_TASK_DESC kEepromDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_EXPLICIT_EEPROM_ALIAS_DONE.id};
const TARN_TASK_DESC kIdStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_EXPLICIT_ID_REQUEST_STEP.id};

// The datagrams of the standard methods go out with this mode (the scheduler's retries).
constexpr std::uint32_t kMethodMode = 3;
constexpr std::uint8_t kIdLoaded = 0x20; // AL status: the device ID is in 0x0134
// Slot states the topology keeps per bus slave and kind.
constexpr std::uint32_t kSlotEmpty = 0;
// A slot keeps what one method found at a bus slave. If it was read, later records compare with
// the stored value; if it failed, they fail too. Neither case needs another datagram.
constexpr std::uint32_t kSlotRead = 1;
constexpr std::uint32_t kSlotFailed = 2;
// ID request steps.
constexpr std::uint32_t kIdWritten = 0;
// Each stage names what has just happened or is due. After the request is written the time is
// read, then the status is polled, and polling and reading the time alternate until the ID is
// there or the time is up.
constexpr std::uint32_t kIdPoll = 1;
constexpr std::uint32_t kIdPolled = 2;
constexpr std::uint32_t kIdWaited = 3;

ExplicitRecord* record_of(std::uintptr_t argument)
{
    return reinterpret_cast<ExplicitRecord*>(argument);
}

// Returns the first record with this slave index, or null if the ENI gave the slave no
// identification.
ExplicitRecord* find_record(ExplicitContext* self, std::uint16_t index)
{
    for (ExplicitRecord* record = self->first; record != nullptr; record = record->next) {
        if (record->slave_index == index) {
            return record;
        }
    }
    return nullptr;
}

// The check's request, released when its caller fires the completion.
TARN_RESULT release_check(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// The check ends: found (result 1, completes with 0) or the failure's code.
void finish(TARN_ENV* env, ExplicitRecord* record, TARN_RESULT code)
{
    // The outcome is stored before the request completes, so a caller that then asks
    // explicit_get_result sees the new value.
    record->result = code == TARN_S_OK ? 1 : 0;
    record->running = 0;
    // The request is taken out and running is already cleared, so the completion may start the
    // next check on this same record.
    TARN_ASYNC_REQUEST* request = record->request;
    record->request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, code);
    }
    // The last check an unload waits for lets it go on.
    ExplicitContext* self = record->owner;
    if (self->unloading == 0) {
        return;
    }
    // Only the check that leaves none running may post the free step, since its descriptor and
    // argument belong to one waiting unload.
    bool others = false;
    for (const ExplicitRecord* other = self->first; other != nullptr && !others;
         other = other->next) {
        others = other->running != 0;
    }
    if (!others) {
        const TARN_RESULT posted =
            service_call(env, SVC_TASK_POST_LOCAL, &kFreeStepDesc, self->unloading);
        // If the step cannot be posted, nobody else would end the unload. It is finished here with
        // the error, and the records stay in the list.
        if (TARN_FAILED(posted)) {
            const std::uintptr_t step = self->unloading;
            self->unloading = 0;
            master_step_finish<ExplicitContext>(env, step, posted);
        }
    }
}

void finish_compared(TARN_ENV* env, ExplicitRecord* record, std::uint16_t value)
{
    finish(env, record, value == record->expected ? TARN_S_OK : TARN_E_SLAVE_VALIDATION);
}

// Tells the topology what was read at this place, so other records can be compared without asking
// the slave again. The result is ignored: a slot that was not stored does not alter the check's
// own outcome.
void store_slot(TARN_ENV* env, const ExplicitRecord* record, std::uint32_t kind,
                std::uint32_t state, std::uint16_t value)
{
    service_call(env, SVC_TOPOLOGY_SCAN_SET_EXPLICIT_SLOT, record->adapter,
                 static_cast<std::uint16_t>(record->position), kind, state, value);
}

std::uint32_t auto_increment(std::uint16_t ado, std::int16_t position)
{
    // Every slave on the way adds 1 to the ADP, and the one that receives 0 answers, so the
    // position goes in negated. Position 3 with register 0x0130 gives 0x0130FFFD, and position 0
    // gives 0x01300000.
    return std::uint32_t{ado} << 16 | (static_cast<std::uint32_t>(-position) & 0xFFFFu);
}

// One datagram to the slave at the record's place on its adapter's route; `then` follows its
// answer with the record as argument. The record holds the command and the transfer.
TARN_RESULT send(TARN_ENV* env, ExplicitRecord* record, std::uint8_t type, std::uint16_t ado,
                 std::uint32_t length, std::uint8_t* read, const std::uint8_t* write,
                 std::uint32_t mode, const TARN_TASK_DESC* then)
{
    // The topology translates the stored place into the position used for addressing, and a
    // failure here stops the sending before anything is allocated.
    std::int16_t position = 0;
    TARN_ROUTE* route = nullptr;
    TARN_RESULT result = service_call(env, SVC_TOPOLOGY_SCAN_CHECK_POSITION, record->adapter,
                                      static_cast<std::uint16_t>(record->position), &position);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TOPOLOGY_GET_ADAPTER_ROUTE, record->adapter, &route);
    }
    TARN_ASYNC_REQUEST* transfer = nullptr;
    TARN_COMMAND* command = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &transfer);
    }
    // The transfer is given a route only if the adapter has one; a null route is passed over
    // without an error.
    if (TARN_SUCCEEDED(result) && route != nullptr) {
        result = service_call(env, SVC_SCHEDULER_TRANSFER_SET_ROUTE, transfer, route);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SCHEDULER_COMMAND_CREATE, auto_increment(ado, position),
                              type, length, &command);
    }
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_MODE, command, mode);
        // Cleared before sending, so bytes of an earlier answer cannot be taken for the new one.
        if (read != nullptr) {
            std::memset(read, 0, length);
            service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, command, read);
        }
        if (write != nullptr) {
            service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, command, write);
        }
        record->wkc = 0;
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &record->wkc);
        result = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &transfer);
    }
    if (TARN_SUCCEEDED(result)) {
        // The next step hangs on the transfer and not on the caller, which must return after a
        // success and leave the record alone until that step runs.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, transfer, then,
                              reinterpret_cast<std::uintptr_t>(record));
        if (TARN_FAILED(result)) {
            // Sent, but its answer would reach nobody: it is called off with its command.
            service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, transfer, result);
            return result;
        }
        // Stored only once everything has succeeded. A null transfer therefore tells take_answer
        // that nothing was sent.
        record->command = command;
        record->transfer = transfer;
        return TARN_S_OK;
    }
    // The datagram did not go out, so the transfer and the command still belong to this function
    // and are freed here.
    if (transfer != nullptr) {
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, transfer);
    }
    if (command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, command);
    }
    return result;
}

// The answer of the record's datagram: true when it came with a working counter of `cnt`.
bool take_answer(TARN_ENV* env, ExplicitRecord* record, std::uint16_t cnt)
{
    TARN_RESULT result = TARN_S_OK;
    // Must run once for each datagram before another is sent, because it lets go of the transfer
    // and the command that the record holds.
    if (record->transfer != nullptr) {
        asyncreq_get_result(record->transfer, &result);
        asyncreq_fire_completion(env, record->transfer);
        record->transfer = nullptr;
    } else {
        // No transfer means that send failed or was never reached. The stored code is used, or a
        // general error if there is none.
        result = record->failure != TARN_S_OK ? record->failure : TARN_E_FRAME_INTERNAL_DATA;
    }
    record->failure = TARN_S_OK;
    if (record->command != nullptr) {
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, record->command);
        record->command = nullptr;
    }
    // Both are needed: a datagram can come back without an error although no slave took part, and
    // then the counter stays 0.
    return TARN_SUCCEEDED(result) && record->wkc == cnt;
}

// The datagram could not be sent: its step runs at once, finding no answer.
void send_or_post(TARN_ENV* env, ExplicitRecord* record, TARN_RESULT sent,
                  const TARN_TASK_DESC* then)
{
    if (TARN_SUCCEEDED(sent)) {
        return;
    }
    // Kept for take_answer, so a failed send is handled by the same step as a lost answer and, for
    // identify commands, counts as one of the retries.
    record->failure = sent;
    // If not even the step can be posted, the check would never end, so it is finished here.
    if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, then,
                                 reinterpret_cast<std::uintptr_t>(record)))) {
        finish(env, record, sent);
    }
}

// The local time for `then`: RT writes it into the record and posts `then` here.
void read_time(TARN_ENV* env, ExplicitRecord* record, const TARN_TASK_DESC* then)
{
    // The request block lies inside the record, which keeps it alive until the time arrives. The
    // time starts at 0 and is filled in for the step to read.
    record->time_read = {0, then, reinterpret_cast<std::uintptr_t>(record), TARN_EXECUTOR_WORK};
    const TARN_RESULT read =
        service_call(env, SVC_SYSTIME_GET_LOCAL_TIME_ASYNC, &record->time_read);
    if (read == TARN_S_PENDING) {
        return;
    }
    // The time came at once, so the step is posted from here. Either way it runs as a task of its
    // own and not inside this call. The caller must not touch the record afterwards, since a
    // failure has already ended the check.
    if (TARN_FAILED(read) || TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, then,
                                                      reinterpret_cast<std::uintptr_t>(record)))) {
        finish(env, record, TARN_FAILED(read) ? read : TARN_E_NO_MEMORY);
    }
}

// ---- kind 2: the station alias register --------------------------------------------------------

TARN_RESULT start_alias_register(TARN_ENV* env, ExplicitRecord* record)
{
    // A failed send is not returned to explicit_check; it reaches the done step as a missing
    // answer.
    const TARN_RESULT sent = send(env, record, kAprd, kStationAlias, 2, record->buffer, nullptr,
                                  kMethodMode, &kAliasDoneDesc);
    send_or_post(env, record, sent, &kAliasDoneDesc);
    return TARN_S_OK;
}

TARN_RESULT explicit_alias_register_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    // The answer is taken before the unload is looked at, so the transfer and command are released
    // on that path too.
    const bool answered = take_answer(env, record, 1);
    if (record->owner->unloading != 0) {
        finish(env, record, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    // The failure is stored in the slot, so other records of this kind do not ask the same slave
    // again in this scan.
    if (!answered) {
        store_slot(env, record, 2, kSlotFailed, 0);
        finish(env, record, TARN_E_SLAVE_VALIDATION);
        return TARN_S_OK;
    }
    const auto value = static_cast<std::uint16_t>(record->buffer[0] | record->buffer[1] << 8);
    store_slot(env, record, 2, kSlotRead, value);
    finish_compared(env, record, value);
    return TARN_S_OK;
}

// ---- kind 4: the alias in SII word 4 -----------------------------------------------------------

TARN_RESULT start_eeprom_alias(TARN_ENV* env, ExplicitRecord* record)
{
    std::int16_t position = 0;
    TARN_ROUTE* route = nullptr;
    TARN_RESULT result = service_call(env, SVC_TOPOLOGY_SCAN_CHECK_POSITION, record->adapter,
                                      static_cast<std::uint16_t>(record->position), &position);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TOPOLOGY_GET_ADAPTER_ROUTE, record->adapter, &route);
    }
    if (TARN_SUCCEEDED(result)) {
        // Byte offset 8 is SII word 4, and its 2 bytes are the alias. They arrive in the record's
        // buffer, so the record must outlive the read.
        result =
            service_call(env, SVC_EEPROM_READ_BY_POSITION, static_cast<std::uint16_t>(position),
                         std::uint32_t{8}, std::uint32_t{2}, record->buffer, &record->eeprom);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_SET_ROUTE, record->eeprom, route);
    }
    TARN_ASYNC_REQUEST* completion = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_EXECUTE_REQUEST, record->eeprom,
                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &completion);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, completion, &kEepromDoneDesc,
                              reinterpret_cast<std::uintptr_t>(record));
        if (TARN_SUCCEEDED(result)) {
            // Kept so that the done step can release it. With eeprom set, an unload does not
            // mistake it for a scheduler transfer.
            record->transfer = completion;
            return TARN_S_OK;
        }
        // Its end would reach nobody; the read goes on alone and the check fails.
        asyncreq_fire_completion(env, completion);
        // Only the reference is dropped, because the request has already been started and must not
        // be destroyed under the read.
        record->eeprom = nullptr;
        return result;
    }
    // The request was made but not started, so it is destroyed here.
    if (record->eeprom != nullptr) {
        service_call(env, SVC_EEPROM_DESTROY_REQUEST, record->eeprom);
        record->eeprom = nullptr;
    }
    return result;
}

TARN_RESULT explicit_eeprom_alias_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    // Preset to an error, so a status query that fails does not look like a finished read.
    std::uint32_t status = TARN_E_FRAME_INTERNAL_DATA;
    service_call(env, SVC_EEPROM_GET_REQUEST_STATUS, record->eeprom, &status);
    if (record->transfer != nullptr) {
        asyncreq_fire_completion(env, record->transfer);
        record->transfer = nullptr;
    }
    service_call(env, SVC_EEPROM_DESTROY_REQUEST, record->eeprom);
    record->eeprom = nullptr;
    // Nothing is stored in the slot: the read was called off by the unload and says nothing about
    // the slave.
    if (record->owner->unloading != 0) {
        finish(env, record, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    if (status != TARN_S_OK) {
        store_slot(env, record, 4, kSlotFailed, 0);
        finish(env, record, TARN_E_SLAVE_VALIDATION);
        return TARN_S_OK;
    }
    const auto value = static_cast<std::uint16_t>(record->buffer[0] | record->buffer[1] << 8);
    store_slot(env, record, 4, kSlotRead, value);
    finish_compared(env, record, value);
    return TARN_S_OK;
}

// ---- kind 8: the device ID request -------------------------------------------------------------

void id_request_failed(TARN_ENV* env, ExplicitRecord* record)
{
    // All failures of the request end here, with the step set back to its starting value.
    record->step = kIdWritten;
    store_slot(env, record, 8, kSlotFailed, 0);
    finish(env, record, TARN_E_SLAVE_VALIDATION);
}

void id_poll(TARN_ENV* env, ExplicitRecord* record)
{
    // Set before sending, as the step that follows the answer decides by this value.
    record->step = kIdPolled;
    const TARN_RESULT sent =
        send(env, record, kAprd, kAlStatus, 6, record->buffer, nullptr, kMethodMode, &kIdStepDesc);
    // Unlike the other methods, a poll that cannot be sent fails at once and is not posted as a
    // step.
    if (TARN_FAILED(sent)) {
        id_request_failed(env, record);
    }
}

TARN_RESULT start_id_request(TARN_ENV* env, ExplicitRecord* record)
{
    record->buffer[0] = 0x21; // INIT with the ID request
    record->buffer[1] = 0x00;
    record->step = kIdWritten;
    // The bytes are sent from the record's buffer, which the later polls reuse for their answers.
    // A failure is returned, and explicit_check then ends the check.
    return send(env, record, kApwr, kAlControl, 2, nullptr, record->buffer, kMethodMode,
                &kIdStepDesc);
}

TARN_RESULT explicit_id_request_step(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    if (record->owner->unloading != 0) {
        // Only these two stages are entered with a datagram to release. The other two follow a
        // time read and hold none.
        if (record->step == kIdWritten || record->step == kIdPolled) {
            take_answer(env, record, 1);
        }
        record->step = kIdWritten;
        finish(env, record, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    switch (record->step) {
    case kIdWritten:
        if (!take_answer(env, record, 1)) {
            id_request_failed(env, record);
            break;
        }
        // The waiting time starts after the slave has taken the request, so the write does not use
        // up any of it.
        record->step = kIdPoll;
        record->start_time = 0;
        read_time(env, record, &kIdStepDesc);
        break;
    case kIdPoll:
        // The first time read becomes the start that later reads are measured against.
        if (record->start_time == 0) {
            record->start_time = record->time_read.time;
        }
        id_poll(env, record);
        break;
    case kIdPolled:
        if (!take_answer(env, record, 1)) {
            id_request_failed(env, record);
            break;
        }
        if ((record->buffer[0] & kIdLoaded) != 0) {
            // The ID stands at offsets 4 and 5, low byte first: 21 00 00 00 34 12 yields 0x1234.
            const auto value =
                static_cast<std::uint16_t>(record->buffer[4] | record->buffer[5] << 8);
            record->step = kIdWritten;
            store_slot(env, record, 8, kSlotRead, value);
            finish_compared(env, record, value);
            break;
        }
        // The ID is not there yet, so the time is read before the next poll to see whether the
        // wait may go on.
        record->step = kIdWaited;
        read_time(env, record, &kIdStepDesc);
        break;
    case kIdWaited:
        // With a start of 5 s and a timeout of 3 s, polling goes on while the time is below 8 s.
        // An aborted scan ends the wait at once.
        if (explicit_context(context)->abort == 0 &&
            record->time_read.time - record->start_time < record->timeout) {
            id_poll(env, record);
        } else {
            id_request_failed(env, record);
        }
        break;
    default:
        id_request_failed(env, record);
        break;
    }
    return TARN_S_OK;
}

// ---- the identify commands as they stand -------------------------------------------------------

void issue_current(TARN_ENV* env, ExplicitRecord* record)
{
    ExplicitCommand* command = record->current;
    // Taken at the first use and kept for later tries and checks. It comes from the work
    // environment's heap, so explicit_free_step has to give it back before the record is retired.
    if (command->receive == nullptr && command->length != 0) {
        command->receive = static_cast<std::uint8_t*>(env_alloc_zeroed(env, command->length));
        if (command->receive == nullptr) {
            send_or_post(env, record, TARN_E_NO_MEMORY, &kRunStepDesc);
            return;
        }
    }
    // Write data decides the direction: a command with data writes it and gets no read buffer, one
    // without data reads.
    const bool writes = command->data != nullptr;
    // The command's type and register are used as the ENI gave them, while the slave is the one at
    // the record's place.
    const TARN_RESULT sent = send(env, record, command->type, command->ado, command->length,
                                  writes ? nullptr : command->receive,
                                  writes ? command->data : nullptr, kMethodMode, &kRunStepDesc);
    send_or_post(env, record, sent, &kRunStepDesc);
}

// START_STEP: the local time is there; the current command starts (now) or is tried again.
TARN_RESULT explicit_start_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    // No datagram is in flight here, so the check can end without anything to release.
    if (explicit_context(context)->abort != 0) {
        finish(env, record, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    // Zero is reserved for "not yet tried", so a clock that reads 0 is stored as 1.
    if (record->current->start_time == 0) {
        record->current->start_time = record->time_read.time != 0 ? record->time_read.time : 1;
    }
    issue_current(env, record);
    return TARN_S_OK;
}

// A wrong answer: read again while the command's validate time lasts, else the check fails.
TARN_RESULT explicit_reissue_step(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    const ExplicitCommand* command = record->current;
    if (explicit_context(context)->abort != 0) {
        // Measured from the command's first try and not the last one: with a start of 1 s and a
        // timeout of 3 s it is tried again below 4 s. A busy EEPROM interface can come here with
        // timeout 0, and then the comparison is false and the check fails.
        finish(env, record, TARN_E_ABORTED);
    } else if (record->time_read.time - command->start_time < command->validate_timeout) {
        issue_current(env, record);
    } else {
        finish(env, record, TARN_E_FRAME_INTERNAL_DATA);
    }
    return TARN_S_OK;
}

// Compares the received bytes with the expected ones under the mask. A command without validation,
// or one without a receive buffer, accepts any content.
bool answer_matches(const ExplicitCommand* command)
{
    if (command->validate == nullptr || command->receive == nullptr) {
        return true;
    }
    for (std::uint32_t i = 0; i < command->length; ++i) {
        const std::uint8_t mask = command->mask != nullptr ? command->mask[i] : 0xFF;
        // Only the received byte is masked, so an expected bit outside the mask can never match.
        // With mask 0x95 a received 0x6A becomes 0x00 and fits an expected 0x00.
        if ((command->receive[i] & mask) != command->validate[i]) {
            return false;
        }
    }
    return true;
}

// Runs after each datagram of an identify command and picks one of four ways: send again after a
// missing answer, read the time and try again after a wrong one, go on to the next command, or end
// the check.
TARN_RESULT explicit_run_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    ExplicitRecord* record = record_of(argument);
    ExplicitCommand* command = record->current;
    const bool answered = take_answer(env, record, command->cnt);
    if (explicit_context(context)->abort != 0) {
        finish(env, record, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    if (!answered) {
        // Lost answers are repeated at once and limited by number, while wrong answers are limited
        // by time. With retries at 3, the first and second misses send again and the third ends
        // the check.
        if (++command->retry_counter >= command->retries) {
            finish(env, record, TARN_E_FRAME_INTERNAL_DATA);
        } else {
            issue_current(env, record);
        }
        return TARN_S_OK;
    }
    // Applies to reads of the EEPROM control register with at least two bytes. If bit 0x80 or 0x20
    // of the second byte is set, the content does not count yet, even when the command's own mask
    // would accept it.
    const bool eeprom_busy = command->ado == kEepromControl && command->receive != nullptr &&
                             command->length >= 2 && (command->receive[1] & 0xA0) != 0;
    if (eeprom_busy || !answer_matches(command)) {
        // A wrong value without a timeout is final. A busy interface goes on to the reissue step,
        // where the time decides.
        if (!eeprom_busy && command->validate_timeout == 0) {
            finish(env, record, TARN_E_FRAME_INTERNAL_DATA);
        } else {
            read_time(env, record, &kReissueStepDesc);
        }
        return TARN_S_OK;
    }
    command->retry_counter = 0;
    record->current = command->next;
    if (record->current == nullptr) {
        finish(env, record, TARN_S_OK);
        return TARN_S_OK;
    }
    // The next command starts through a time read, because its own validate time begins with its
    // first try.
    read_time(env, record, &kStartStepDesc);
    return TARN_S_OK;
}

void start_commands(TARN_ENV* env, ExplicitRecord* record)
{
    // The counters and start times of an earlier check are cleared, since the commands are reused
    // for each bus slave tried against the record.
    for (ExplicitCommand* command = record->commands; command != nullptr; command = command->next) {
        command->retry_counter = 0;
        command->start_time = 0;
    }
    record->current = record->commands;
    read_time(env, record, &kStartStepDesc);
}

// ---- the check ----------------------------------------------------------------------------------

TARN_RESULT explicit_check(TARN_ENV* env, void* context, std::uint16_t index, std::uint32_t adapter,
                           std::uint16_t position, TARN_ASYNC_REQUEST** handle, std::uint32_t mask)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    ExplicitContext* self = explicit_context(context);
    // This must come before abort is cleared below, because a waiting unload relies on that flag
    // to stop the identify commands.
    if (self->unloading != 0) {
        return TARN_E_ABORTED; // the records are going
    }
    // An abort belongs to the scan it ended; a new check starts without it.
    self->abort = 0;
    ExplicitRecord* record = find_record(self, index);
    if (record == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    if (record->running != 0) {
        return TARN_E_BUSY;
    }
    // A standard method is used only if the record is of that kind and the caller's mask allows
    // it. In all other cases the commands are run, provided the mask permits that.
    std::uint32_t method = 0;
    for (const std::uint32_t kind : {2u, 4u, 8u}) {
        if (record->kind == kind && (mask & kind) != 0) {
            method = kind;
        }
    }
    if (method == 0 && (mask & TARN_EXPLICIT_METHOD_COMMANDS) == 0) {
        return TARN_E_NO_CONTENT;
    }
    // Without commands there is nothing to run, and start_commands would set an empty current
    // command that the start step then reads.
    if (method == 0 && record->commands == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // What the topology read of that bus slave in this scan, for the standard methods.
    std::uint32_t slot_state = kSlotEmpty;
    std::uint16_t slot_value = 0;
    // Asked before anything is stored or allocated, so an error here leaves the record as it was.
    if (method != 0) {
        const TARN_RESULT got = service_call(env, SVC_TOPOLOGY_SCAN_GET_EXPLICIT_SLOT, adapter,
                                             position, method, &slot_state, &slot_value);
        if (TARN_FAILED(got)) {
            return got;
        }
    }
    // Worked out now, because the stored place is overwritten below.
    const bool same_place = record->adapter == adapter && record->position == position;
    TARN_ASYNC_REQUEST* made = nullptr;
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_CREATE, &made)) || made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The caller gets the second reference. When it fires the completion, release_check gives the
    // request back.
    TARN_ASYNC_REQUEST* given = nullptr;
    asyncreq_set_completion(made, release_check, reinterpret_cast<std::uintptr_t>(made), &given);
    // Saved before it is cleared, for the case that the commands need not run again at this place.
    const std::uint8_t previous = record->result;
    record->result = 0;
    record->adapter = adapter;
    record->position = position;
    // The record is complete and the caller's handle is set before any path below can call finish,
    // which may complete the request within this call. From here on the outcome is told through
    // the request, and the function returns TARN_S_OK.
    record->request = made;
    record->running = 1;
    *handle = given;
    if (method == 0 && same_place) {
        // The commands ran at this place in this scan already: their outcome stands.
        finish(env, record, previous != 0 ? TARN_S_OK : TARN_E_FRAME_INTERNAL_DATA);
        return TARN_S_OK;
    }
    // The slave's value is known from an earlier check in this scan, so only this record's
    // expected value has to be compared.
    if (slot_state == kSlotRead) {
        finish_compared(env, record, slot_value);
        return TARN_S_OK;
    }
    if (slot_state == kSlotFailed) {
        finish(env, record, TARN_E_SLAVE_VALIDATION);
        return TARN_S_OK;
    }
    TARN_RESULT started = TARN_S_OK;
    switch (method) {
    case 2:
        started = start_alias_register(env, record);
        break;
    case 4:
        started = start_eeprom_alias(env, record);
        break;
    case 8:
        started = start_id_request(env, record);
        break;
    default:
        start_commands(env, record);
        break;
    }
    // Only the starts of kinds 4 and 8 return a failure; the other two report theirs through their
    // steps. The slot is marked, so other records do not try this slave again with the same
    // method.
    if (TARN_FAILED(started)) {
        if (method != 0) {
            store_slot(env, record, method, kSlotFailed, 0);
        }
        finish(env, record, TARN_E_SLAVE_VALIDATION);
    }
    return TARN_S_OK;
}

TARN_RESULT explicit_get_result(TARN_ENV*, void* context, std::uint16_t index,
                                std::uint32_t adapter, std::uint16_t position, std::uint8_t* found)
{
    if (found == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (const ExplicitRecord* record = explicit_context(context)->first; record != nullptr;
         record = record->next) {
        // The place must be that of the record's last check. Asking about an earlier place, or
        // after a new scan has begun, gives TARN_E_INVALID_ARGUMENTS and leaves the output
        // untouched.
        if (record->slave_index == index && record->adapter == adapter &&
            record->position == position) {
            *found = record->result;
            return TARN_S_OK;
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

// A new scan: only its own checks count.
TARN_RESULT explicit_on_scan_start(TARN_ENV*, void* context)
{
    // Only the place is cleared. That is enough to hide the old result and to make explicit_check
    // run the commands anew at the first place it is given.
    for (ExplicitRecord* record = explicit_context(context)->first; record != nullptr;
         record = record->next) {
        record->adapter = kNoPlace;
        record->position = kNoPlace;
    }
    return TARN_S_OK;
}

TARN_RESULT explicit_on_scan_abort(TARN_ENV*, void* context)
{
    // Only sets the flag. Running checks see it at their next step and end there, so their
    // requests still complete.
    explicit_context(context)->abort = 1;
    return TARN_S_OK;
}

void explicit_state_fini(TARN_ENV* env, void* state)
{
    free_records(env, explicit_context(state));
}

} // namespace

// Only hands the table to the registrar. The services and hooks named there do the work once they
// are called.
TARN_RESULT explicit_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_EXPLICIT, kRegistrations,
                                  std::size(kRegistrations));
}
