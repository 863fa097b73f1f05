// The explicit device identification module (module 0x2A): what the ENI says about telling
// slaves apart (a station alias, an identification element, identify commands), turned into
// lists of EtherCAT commands per slave, checked while it is read (unique values and aliases, well
// formed commands) and at the configuration load (equal hot-plug groups must be told apart), and
// a slave identified by its alias alone gets the commands that read SII word 4, an
// identification element of register 0x0134 the device ID request.
//
// The checks of a bus slave against a record (SVC_EXPLICIT_CHECK, SVC_EXPLICIT_GET_RESULT) are
// still to come; until then the topology gets no answer from them and goes on without.
#include "topology/explicit/explicit.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/slave/slave_services.h"
#include "topology/hotplug/hotplug_services.h"

#include <cstring>
#include <iterator>

namespace {

constexpr std::uint8_t kAprd = 1;
constexpr std::uint8_t kApwr = 2;
constexpr std::uint8_t kUnbuilt = 0xFF; // an identification element not yet made into commands
constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint16_t kAlStatusCode = 0x0134;
constexpr std::uint16_t kEepromControl = 0x0502;
constexpr std::uint64_t kMillisecond = 1000000;
constexpr std::uint64_t kDefaultTimeout = 3000 * kMillisecond;
// What a slave without an IP init command on AL control is given.
constexpr std::uint32_t kDefaultRetries = 3;
// "ss.eeprom.read_retries" and "ss.eeprom.write_retries" as the EEPROM module reads them.
constexpr std::uint32_t kEepromRetries = 3;

// Command flags.
constexpr std::uint32_t kValueRead = 0x1;
constexpr std::uint32_t kAdoRead = 0x2;
constexpr std::uint32_t kAdpRead = 0x4;
constexpr std::uint32_t kAddrRead = 0x8;
constexpr std::uint32_t kComplete = 0x10;

struct ExplicitCommand {
    char* comment;
    std::uint8_t type;
    std::uint32_t address; // ADP low, ADO high
    std::uint16_t ado;
    std::uint8_t* data; // write data
    std::uint32_t length;
    std::uint16_t cnt;
    std::uint32_t retries;
    std::uint8_t* validate;
    std::uint8_t* mask;
    std::uint64_t validate_timeout;
    std::uint16_t value; // of an identification element
    std::uint32_t flags;
    ExplicitCommand* next;
};

struct ExplicitRecord {
    ExplicitCommand* commands;
    std::uint64_t timeout; // of the device ID request
    std::uint16_t slave_index;
    std::uint16_t alias;
    std::uint8_t alias_present;
    std::uint8_t alias_record; // identified by its alias alone (no ENI commands)
    // The value of its identification element, kept when the element becomes commands.
    std::uint16_t identification;
    std::uint8_t identification_present;
    ExplicitRecord* next;
};

struct ExplicitContext {
    ExplicitRecord* first;
    ExplicitRecord* last;
    ExplicitRecord* reading;
    std::uint16_t slave_counter;
};

TARN_RESULT explicit_element_start(TARN_ENV* env, void* context);
TARN_RESULT explicit_element_text(TARN_ENV* env, void* context);
TARN_RESULT explicit_element_end(TARN_ENV* env, void* context);
TARN_RESULT explicit_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT explicit_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
void explicit_state_fini(TARN_ENV* env, void* state);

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

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ExplicitContext>(TARN_ENV_KIND_MASTER, nullptr, explicit_state_fini),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, explicit_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, explicit_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, explicit_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, explicit_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, explicit_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

ExplicitContext* explicit_context(void* context)
{
    return static_cast<ExplicitContext*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &match)) && match != 0;
}

ExplicitCommand* command_at(TARN_ENV* env, std::int32_t level)
{
    std::uintptr_t word = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, level, &word))) {
        return nullptr;
    }
    return reinterpret_cast<ExplicitCommand*>(word);
}

void free_command(TARN_ENV* env, ExplicitCommand* command)
{
    env_free(env, command->comment);
    env_free(env, command->data);
    env_free(env, command->validate);
    env_free(env, command->mask);
    env_free(env, command);
}

void free_records(TARN_ENV* env, ExplicitContext* self)
{
    for (ExplicitRecord* record = self->first; record != nullptr;) {
        for (ExplicitCommand* command = record->commands; command != nullptr;) {
            ExplicitCommand* next = command->next;
            free_command(env, command);
            command = next;
        }
        ExplicitRecord* next = record->next;
        env_free(env, record);
        record = next;
    }
    *self = ExplicitContext{};
}

ExplicitRecord* reading_record(TARN_ENV* env, ExplicitContext* self)
{
    if (self->reading == nullptr) {
        auto* record = static_cast<ExplicitRecord*>(env_alloc_zeroed(env, sizeof(ExplicitRecord)));
        if (record == nullptr) {
            return nullptr;
        }
        record->slave_index = static_cast<std::uint16_t>(self->slave_counter - 1u);
        record->timeout = kDefaultTimeout;
        (self->last != nullptr ? self->last->next : self->first) = record;
        self->last = record;
        self->reading = record;
    }
    return self->reading;
}

void append_command(ExplicitRecord* record, ExplicitCommand* command)
{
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
    command->address = std::uint32_t{ado} << 16;
    command->length = length;
    command->cnt = 1;
    command->retries = retries;
    command->validate_timeout = timeout;
    command->value = 0xFFFF;
    command->flags = kAdoRead;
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
    std::uint32_t needed = 0;
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_HEX_DATA,
                                             static_cast<std::uint8_t*>(nullptr), &needed);
    if (TARN_FAILED(result) && result != TARN_E_BUFFER_LIMIT) {
        return result;
    }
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
    env_free(env, *storage);
    *storage = data;
    *size = got;
    return TARN_S_OK;
}

TARN_RESULT explicit_element_start(TARN_ENV* env, void* context)
{
    ExplicitContext* self = explicit_context(context);
    if (path_is(env, "EtherCATConfig/Config/Slave")) {
        ++self->slave_counter;
        self->reading = nullptr;
        return TARN_S_OK;
    }
    const bool identify = path_is(env, "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd");
    if (!identify && !path_is(env, "EtherCATConfig/Config/Slave/Info/Identification")) {
        return TARN_S_OK;
    }
    ExplicitRecord* record = reading_record(env, self);
    auto* command = static_cast<ExplicitCommand*>(env_alloc_zeroed(env, sizeof(ExplicitCommand)));
    if (record == nullptr || command == nullptr) {
        env_free(env, command);
        return TARN_E_NO_MEMORY;
    }
    command->value = identify ? 0xFFFF : 0;
    command->type = identify ? 0 : kUnbuilt;
    append_command(record, command);
    return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                               reinterpret_cast<std::uintptr_t>(command));
}

TARN_RESULT bad_command(TARN_ENV* env, const ExplicitContext* self)
{
    raise(env, TARN_EVENT_EXPLICIT_BAD_COMMAND, self->slave_counter - 1u);
    return TARN_E_CONFIG_VERIFICATION;
}

TARN_RESULT identify_text(TARN_ENV* env, ExplicitContext* self)
{
    const bool validate = path_is(env, "EtherCATConfig/Config/Slave/HotConnect/IdentifyCmd/Validate/~");
    ExplicitCommand* command = command_at(env, validate ? -2 : -1);
    if (command == nullptr) {
        return TARN_S_OK;
    }
    if (path_is(env, "/IdentifyCmd/Comment")) {
        std::uint32_t length = 0;
        TARN_RESULT result =
            service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
        if (result != TARN_E_BUFFER_LIMIT) {
            return TARN_FAILED(result) ? result : TARN_S_OK;
        }
        auto* text = static_cast<char*>(env_alloc_zeroed(env, length));
        if (text == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        result = service_call_upward(env, SVC_XML_GET_STRING, text, &length);
        env_free(env, command->comment);
        command->comment = text;
        return result;
    }
    if (path_is(env, "/IdentifyCmd/Cmd")) {
        return service_call_upward(env, SVC_XML_GET_UINT8, &command->type);
    }
    if (path_is(env, "/IdentifyCmd/Adp")) {
        std::int32_t adp = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_INT32, &adp);
        command->address =
            (command->address & 0xFFFF0000u) | (static_cast<std::uint32_t>(adp) & 0xFFFFu);
        command->flags |= kAdpRead;
        return result;
    }
    if (path_is(env, "/IdentifyCmd/Ado")) {
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &command->ado);
        command->address = (command->address & 0xFFFFu) | (std::uint32_t{command->ado} << 16);
        command->flags |= kAdoRead;
        return result;
    }
    if (path_is(env, "/IdentifyCmd/Addr")) {
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &command->address);
        command->ado = static_cast<std::uint16_t>(command->address >> 16);
        command->flags |= kAddrRead;
        return result;
    }
    if (path_is(env, "/IdentifyCmd/Data")) {
        if (command->length != 0) {
            return bad_command(env, self);
        }
        return read_hex(env, &command->data, &command->length);
    }
    if (path_is(env, "/IdentifyCmd/DataLength")) {
        if (command->data != nullptr) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        std::uint32_t length = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &length);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (command->length != 0 && length != command->length) {
            return bad_command(env, self);
        }
        command->length = length;
        return TARN_S_OK;
    }
    if (path_is(env, "/IdentifyCmd/Cnt")) {
        return service_call_upward(env, SVC_XML_GET_UINT16, &command->cnt);
    }
    if (path_is(env, "/IdentifyCmd/Retries")) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &command->retries);
    }
    if (path_is(env, "/IdentifyCmd/Validate/Data") ||
        path_is(env, "/IdentifyCmd/Validate/DataMask")) {
        const bool mask = path_is(env, "/IdentifyCmd/Validate/DataMask");
        std::uint32_t size = 0;
        const TARN_RESULT result = read_hex(env, mask ? &command->mask : &command->validate, &size);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (command->length != 0 && size != command->length) {
            return bad_command(env, self);
        }
        command->length = size;
        return TARN_S_OK;
    }
    if (path_is(env, "/IdentifyCmd/Validate/Timeout")) {
        std::uint32_t ms = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &ms);
        command->validate_timeout = ms * kMillisecond;
        return result;
    }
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
// read of its register.
TARN_RESULT build_identification(TARN_ENV* env, ExplicitRecord* record, ExplicitCommand* element)
{
    const std::uint32_t retries = kDefaultRetries;
    const std::uint64_t timeout = kDefaultTimeout;
    const std::uint8_t v0 = static_cast<std::uint8_t>(element->value & 0xFF);
    const std::uint8_t v1 = static_cast<std::uint8_t>(element->value >> 8);
    ExplicitCommand* made[3] = {};
    if (element->ado == kAlStatusCode) {
        const std::uint8_t request[2] = {0x21, 0x00};
        const std::uint8_t ready_mask[2] = {0x3F, 0x00};
        const std::uint8_t id[6] = {0x21, 0x00, 0x00, 0x00, v0, v1};
        const std::uint8_t id_mask[6] = {0x3F, 0x00, 0x00, 0x00, 0xFF, 0xFF};
        made[0] =
            own_command(env, kApwr, kAlControl, 2, request, nullptr, nullptr, retries, timeout);
        made[1] =
            own_command(env, kAprd, kAlStatus, 2, nullptr, request, ready_mask, 3, kDefaultTimeout);
        made[2] = own_command(env, kAprd, kAlStatus, 6, nullptr, id, id_mask, retries, 0);
    } else {
        const std::uint8_t value[2] = {v0, v1};
        const std::uint8_t mask[2] = {0xFF, 0xFF};
        made[0] = own_command(env, kAprd, element->ado, 2, nullptr, value, mask, retries, 0);
    }
    // The element's place in the list goes to the commands made of it.
    ExplicitCommand* chain = nullptr;
    ExplicitCommand** tail = &chain;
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
    ExplicitCommand** at = &record->commands;
    while (*at != element) {
        at = &(*at)->next;
    }
    *at = chain;
    free_command(env, element);
    return TARN_S_OK;
}

// The three commands that read the alias from SII word 4 through the EEPROM interface.
TARN_RESULT build_alias(TARN_ENV* env, ExplicitRecord* record)
{
    const std::uint8_t idle[2] = {0x00, 0x00};
    const std::uint8_t idle_mask[2] = {0x00, 0x95};
    const std::uint8_t read_word4[6] = {0x00, 0x01, 0x04, 0x00, 0x00, 0x00};
    const auto a0 = static_cast<std::uint8_t>(record->alias & 0xFF);
    const auto a1 = static_cast<std::uint8_t>(record->alias >> 8);
    const std::uint8_t answer[8] = {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, a0, a1};
    const std::uint8_t answer_mask[8] = {0x00, 0x95, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ExplicitCommand* made[3] = {
        own_command(env, kAprd, kEepromControl, 2, nullptr, idle, idle_mask, kEepromRetries,
                    kDefaultTimeout),
        own_command(env, kApwr, kEepromControl, 6, read_word4, nullptr, nullptr, kEepromRetries, 0),
        own_command(env, kAprd, kEepromControl, 8, nullptr, answer, answer_mask, kEepromRetries,
                    kDefaultTimeout),
    };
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
    if (record->alias_present != 0 && record->commands == nullptr) {
        std::uintptr_t handle = 0;
        std::uint16_t address = 0;
        std::uint16_t index = 0;
        if (TARN_SUCCEEDED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &handle)) &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                                        static_cast<TARN_SLAVE_HANDLE>(handle), &address)) &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_INDEX, address, &index))) {
            record->slave_index = index;
        }
        for (const ExplicitRecord* other = self->first; other != nullptr; other = other->next) {
            if (other != record && other->alias_record != 0 && other->alias == record->alias) {
                raise(env, TARN_EVENT_EXPLICIT_NOT_UNIQUE, other->slave_index,
                      self->slave_counter - 1u);
                return TARN_E_CONFIG_VERIFICATION;
            }
        }
        record->alias_record = 1;
        return build_alias(env, record);
    }
    for (ExplicitCommand* command = record->commands; command != nullptr;) {
        ExplicitCommand* next = command->next;
        if ((command->flags & kComplete) != 0) {
            const TARN_RESULT result = build_identification(env, record, command);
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
        const std::uint16_t n = group_size(env, static_cast<std::uint16_t>(i));
        if (n == 0) {
            ++i;
            continue;
        }
        for (std::uint32_t j = i + n; j < count; ++j) {
            if (group_size(env, static_cast<std::uint16_t>(j)) != n) {
                continue;
            }
            bool equal = true;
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
            if (!(identified(self, a) || inside_identified(env, self, a)) ||
                !(identified(self, b) || inside_identified(env, self, b))) {
                raise(env, TARN_EVENT_EXPLICIT_EQUAL_GROUPS, i, j);
                return TARN_E_CONFIG_VERIFICATION;
            }
        }
        i += n;
    }
    return TARN_S_OK;
}

TARN_RESULT explicit_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                      TARN_ASYNC_REQUEST**)
{
    free_records(env, explicit_context(context));
    return TARN_S_OK;
}

void explicit_state_fini(TARN_ENV* env, void* state)
{
    free_records(env, explicit_context(state));
}

} // namespace

TARN_RESULT explicit_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_EXPLICIT, kRegistrations,
                                  std::size(kRegistrations));
}
