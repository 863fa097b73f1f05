// Provider 0x0A: a slave's description from its whole SII. For every slave whose chosen source
// became "BusEEPROM" in the previous pass it reads the rest of the EEPROM behind the header that
// provider 0x08 stored (the size word says how much there is), decodes the categories and writes
// the slave's device subtree anew: its mailbox protocols, FMMUs, sync managers and PDOs with
// their entries. One step looks at one slave; the sequence waits while a read is under way.
//
// The image is the slave's and read as hostile input (sii_categories.h): what does not lie in
// the image, or in its category, is left out and reported with event 0x10500020. A PDO names its
// sync manager by its number in the SII, while the device's sm nodes are the enabled sync
// managers only: the PDO's sm is the index of the node written for that SII sync manager, and a
// PDO whose sync manager was not written has none.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/sii_categories.h"
#include "autoconfig/providers/tree_access.h"
#include "autoconfig/slave_nodes.h"
#include "core/registrar/registrar.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/eeprom/eeprom_services.h"

#include <cstring>
#include <iterator>

namespace {

namespace ac = tarn::autoconf;

constexpr std::uint32_t kReadFlags =
    TARN_EEPROM_IGNORE_PDI | TARN_EEPROM_IGNORE_CHECKSUM | TARN_EEPROM_IGNORE_LOADING;
constexpr std::uint32_t kNoSm = 0xFFFFFFFFu;

struct BusEepromState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
    std::uint32_t cursor;
    std::uint32_t slave; // in work
    std::uint32_t slave_index;
    std::uint16_t position;
    std::uint32_t full; // bytes of the whole EEPROM
    TARN_EEPROM_REQUEST* request;
};

TARN_RESULT buseeprom_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT buseeprom_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);
TarnStep buseeprom_start(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep buseeprom_slave(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep buseeprom_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep buseeprom_read_failed(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<BusEepromState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, buseeprom_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_BUSEEPROM_STEP, buseeprom_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_BUSEEPROM_STEP);

BusEepromState* state_of(void* context)
{
    return static_cast<BusEepromState*>(context);
}

// Whether the slave is to be described from its SII in this pass (its error when one of its
// sources' names cannot be read).
TARN_RESULT wanted(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave, bool* yes)
{
    *yes = false;
    std::uint32_t disabled = 0;
    const char* chosen = nullptr;
    if (!ac::tree_changed(env, object, slave, ac::kChosenSource) ||
        (TARN_SUCCEEDED(ac::tree_get_dword(env, object, slave, ac::kDisabled, &disabled)) &&
         disabled == 1) ||
        TARN_FAILED(ac::tree_get_string(env, object, slave, ac::kChosenSource, &chosen)) ||
        std::strcmp(chosen, ac::kSourceSii) != 0) {
        return TARN_S_OK;
    }
    const std::uint32_t list = ac::tree_find(env, object, slave, ac::kSources);
    for (std::uint32_t j = 0; list != 0; ++j) {
        const std::uint32_t entry = ac::tree_find(env, object, list, ac::kSourceEntry, j);
        if (entry == 0) {
            break;
        }
        const char* name = nullptr;
        const TARN_RESULT read = ac::tree_get_string(env, object, entry, ac::kSourceName, &name);
        if (TARN_FAILED(read)) {
            return read;
        }
        if (std::strcmp(name, ac::kSourceSii) == 0) {
            *yes = true;
            return TARN_S_OK;
        }
    }
    return TARN_S_OK;
}

// ---- the description --------------------------------------------------------------------------

struct Writer {
    TARN_ENV* env;
    TARN_AUTOCONF_OBJECT* object;
    const std::uint8_t* image;
    std::uint32_t length;
    const ac::SiiLayout* layout;
    TARN_RESULT result;

    TARN_RESULT add(std::uint32_t base, const char* path, std::uint32_t* id)
    {
        if (TARN_SUCCEEDED(result)) {
            result = ac::tree_add(env, object, base, path, id);
        }
        return result;
    }
    void dword(std::uint32_t base, const char* path, std::uint32_t value)
    {
        if (TARN_SUCCEEDED(result)) {
            result = ac::tree_set_dword(env, object, base, path, value);
        }
    }
    void text(std::uint32_t base, const char* path, const char* value)
    {
        if (TARN_SUCCEEDED(result)) {
            result = ac::tree_set_string(env, object, base, path, value);
        }
    }
    // A string of the SII by its number (from 1; 0 is none, as is one past the strings read).
    void sii_string(std::uint32_t base, const char* path, std::uint8_t number)
    {
        if (number == 0 || number > layout->string_count) {
            return;
        }
        const ac::SiiText& string = layout->strings[number - 1];
        char buffer[256];
        std::memcpy(buffer, image + string.offset, string.length);
        buffer[string.length] = '\0';
        text(base, path, buffer);
    }
};

const char* fmmu_text(std::uint8_t usage)
{
    switch (usage) {
    case 1:
        return "Outputs";
    case 2:
        return "Inputs";
    default:
        return "MBoxState";
    }
}

const char* sm_text(std::uint8_t type)
{
    switch (type) {
    case ac::kSiiSmMailboxOut:
        return "MBoxOut";
    case ac::kSiiSmMailboxIn:
        return "MBoxIn";
    case ac::kSiiSmOutputs:
        return "Outputs";
    default:
        return "Inputs";
    }
}

// The index of the first written sync manager of the type, or kNoSm.
std::uint32_t first_sm_of(const ac::SiiLayout& layout, std::uint8_t type)
{
    for (std::uint32_t i = 0; i < layout.sm_count; ++i) {
        if (layout.sms[i].type == type) {
            return i;
        }
    }
    return kNoSm;
}

std::uint32_t sm_by_number(const ac::SiiLayout& layout, std::uint8_t number)
{
    for (std::uint32_t i = 0; i < layout.sm_count; ++i) {
        if (layout.sms[i].number == number) {
            return i;
        }
    }
    return kNoSm;
}

TARN_RESULT write_device(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave,
                         const std::uint8_t* image, std::uint32_t length,
                         const ac::SiiLayout& layout)
{
    ac::tree_remove(env, object, slave, ac::kDevice);
    Writer w{env, object, image, length, &layout, TARN_S_OK};
    std::uint32_t device = 0;
    w.add(slave, ac::kDevice, &device);
    // Word 0x1C: bit 1 EoE, 2 CoE, 3 FoE, 4 SoE, 5 VoE (AoE, bit 0, is not described here).
    const std::uint16_t protocols = ac::sii_u16(image, length, ac::kSiiMailboxProtocol);
    static constexpr struct {
        const char* name;
        std::uint16_t bit;
    } kProtocols[] = {{"CoE", 0x04}, {"FoE", 0x08}, {"SoE", 0x10}, {"VoE", 0x20}, {"EoE", 0x02}};
    for (const auto& protocol : kProtocols) {
        std::uint32_t id = 0;
        if ((protocols & protocol.bit) != 0) {
            w.add(device, protocol.name, &id);
        }
    }
    for (std::uint32_t f = 0; f < layout.fmmu_count; ++f) {
        const std::uint8_t usage = layout.fmmus[f];
        std::uint32_t fmmu = 0;
        w.add(device, "fmmu", &fmmu);
        w.text(fmmu, "type", fmmu_text(usage));
        const std::uint8_t wanted_sm = usage == 1   ? ac::kSiiSmOutputs
                                       : usage == 2 ? ac::kSiiSmInputs
                                                    : ac::kSiiSmMailboxIn;
        const std::uint32_t sm = first_sm_of(layout, wanted_sm);
        if (sm != kNoSm) {
            w.dword(fmmu, "sm", sm);
        }
    }
    for (std::uint32_t s = 0; s < layout.sm_count; ++s) {
        const ac::SiiSyncManager& entry = layout.sms[s];
        std::uint32_t sm = 0;
        w.add(device, "sm", &sm);
        w.text(sm, "type", sm_text(entry.type));
        w.dword(sm, "startaddress", entry.start);
        w.dword(sm, "defaultsize", entry.length);
        w.dword(sm, "controlbyte", entry.control);
        if (entry.type == ac::kSiiSmMailboxOut || entry.type == ac::kSiiSmMailboxIn) {
            const bool out = entry.type == ac::kSiiSmMailboxOut;
            w.dword(sm, "startaddressboot",
                    ac::sii_u16(image, length, out ? ac::kSiiBootRxOffset : ac::kSiiBootTxOffset));
            w.dword(sm, "defaultsizeboot",
                    ac::sii_u16(image, length, out ? ac::kSiiBootRxSize : ac::kSiiBootTxSize));
        }
    }
    for (std::uint32_t p = 0; p < layout.pdo_count; ++p) {
        const ac::SiiPdo& entry = layout.pdos[p];
        std::uint32_t pdo = 0;
        w.add(device, entry.rx != 0 ? "rxpdo" : "txpdo", &pdo);
        w.dword(pdo, "index", entry.index);
        w.sii_string(pdo, "name", entry.name);
        const std::uint32_t sm = sm_by_number(layout, entry.sm);
        if (sm != kNoSm) {
            w.dword(pdo, "sm", sm);
        }
        for (std::uint32_t e = 0; e < entry.entries; ++e) {
            const ac::SiiPdoEntry& item = layout.entries[entry.first_entry + e];
            std::uint32_t node = 0;
            w.add(pdo, "entry", &node);
            w.dword(node, "index", item.index);
            w.dword(node, "subindex", item.subindex);
            w.dword(node, "bitlen", item.bitlen);
            w.sii_string(node, "name", item.name);
            w.text(node, "datatype", ac::sii_datatype_name(item.datatype));
        }
    }
    return w.result;
}

// Decodes the slave's image and writes its description. A list that cannot be made ends the
// step without error and without writing the slave.
TARN_RESULT decode(TARN_ENV* env, BusEepromState* state)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    const void* data = nullptr;
    std::uint32_t length = 0;
    TARN_RESULT result = ac::tree_get_blob(env, object, state->slave, ac::kEeprom, &data, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The blob is the tree's: the image is copied, as writing the description changes the tree.
    auto* image = static_cast<std::uint8_t*>(env_alloc(env, length));
    if (image == nullptr) {
        return TARN_S_OK;
    }
    std::memcpy(image, data, length);
    ac::SiiLayout layout{};
    ac::sii_walk(image, length, &layout);
    layout.strings =
        static_cast<ac::SiiText*>(env_alloc(env, sizeof(ac::SiiText) * (layout.string_count + 1)));
    layout.fmmus = static_cast<std::uint8_t*>(env_alloc(env, layout.fmmu_count + 1));
    layout.sms = static_cast<ac::SiiSyncManager*>(
        env_alloc(env, sizeof(ac::SiiSyncManager) * (layout.sm_count + 1)));
    layout.pdos =
        static_cast<ac::SiiPdo*>(env_alloc(env, sizeof(ac::SiiPdo) * (layout.pdo_count + 1)));
    layout.entries = static_cast<ac::SiiPdoEntry*>(
        env_alloc(env, sizeof(ac::SiiPdoEntry) * (layout.entry_count + 1)));
    if (layout.strings != nullptr && layout.fmmus != nullptr && layout.sms != nullptr &&
        layout.pdos != nullptr && layout.entries != nullptr) {
        layout.string_capacity = layout.string_count;
        layout.fmmu_capacity = layout.fmmu_count;
        layout.sm_capacity = layout.sm_count;
        layout.pdo_capacity = layout.pdo_count;
        layout.entry_capacity = layout.entry_count;
        ac::sii_walk(image, length, &layout);
        if (layout.faults != 0) {
            service_call(env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_SII_MALFORMED,
                         static_cast<std::uint32_t>(state->position),
                         static_cast<std::uint32_t>(layout.fault_category), layout.fault_word);
        }
        // An FMMU or sync manager of a type that the SII reserves cannot be described.
        result = (layout.faults & (ac::kSiiFaultFmmuType | ac::kSiiFaultSyncManagerType)) != 0
                     ? TARN_E_DECODE
                     : write_device(env, object, state->slave, image, length, layout);
    }
    env_free(env, layout.entries);
    env_free(env, layout.pdos);
    env_free(env, layout.sms);
    env_free(env, layout.fmmus);
    env_free(env, layout.strings);
    env_free(env, image);
    return result;
}

// ---- the steps --------------------------------------------------------------------------------

TarnStep buseeprom_start(TARN_ENV*, TARN_STEP_JOB*, void* context)
{
    state_of(context)->cursor = 0;
    return {buseeprom_slave};
}

TarnStep buseeprom_slave(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    BusEepromState* state = state_of(context);
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    for (;;) {
        const std::uint32_t index = state->cursor;
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, index);
        ++state->cursor;
        if (slave == 0) {
            return {};
        }
        bool yes = false;
        const TARN_RESULT result = wanted(env, object, slave, &yes);
        if (TARN_FAILED(result)) {
            job->result = result;
            return {};
        }
        if (yes) {
            state->slave = slave;
            state->slave_index = index;
            break;
        }
    }
    const void* data = nullptr;
    std::uint32_t length = 0;
    TARN_RESULT result = ac::tree_get_blob(env, object, state->slave, ac::kEeprom, &data, &length);
    if (TARN_FAILED(result) || length == 0) {
        job->result = result;
        return {};
    }
    std::uint32_t position = 0;
    ac::tree_get_dword(env, object, state->slave, ac::kPositionIndex, &position);
    state->position = static_cast<std::uint16_t>(position);
    const std::uint16_t size =
        ac::sii_u16(static_cast<const std::uint8_t*>(data), length, ac::kSiiSize);
    state->full = (static_cast<std::uint32_t>(size) + 1u) * ac::kSiiHeaderBytes;
    if (size == 0 || length >= state->full || length < ac::kSiiHeaderBytes) {
        result = decode(env, state);
        if (TARN_FAILED(result)) {
            job->result = result;
            return {};
        }
        return {buseeprom_slave};
    }
    state->request = nullptr;
    result = service_call(env, SVC_EEPROM_READ_BY_POSITION_CREATE, state->position,
                          ac::kSiiHeaderBytes, state->full - ac::kSiiHeaderBytes, &state->request,
                          static_cast<TARN_HANDLE*>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_SET_FLAGS, state->request, kReadFlags);
    }
    TARN_ASYNC_REQUEST* completion = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_EXECUTE_REQUEST, state->request, state->frame.queue,
                              &completion);
    }
    if (TARN_FAILED(result)) {
        if (state->request != nullptr) {
            service_call(env, SVC_EEPROM_DESTROY_REQUEST, state->request);
            state->request = nullptr;
        }
        job->result = result;
        return {};
    }
    job->error_step = buseeprom_read_failed;
    stepjob_await(job, completion);
    return {buseeprom_read};
}

TarnStep buseeprom_read_failed(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    BusEepromState* state = state_of(context);
    if (state->request != nullptr) {
        service_call(env, SVC_EEPROM_DESTROY_REQUEST, state->request);
        state->request = nullptr;
    }
    return {};
}

TarnStep buseeprom_read(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    BusEepromState* state = state_of(context);
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    job->error_step = nullptr;
    std::uint32_t status = TARN_S_OK;
    TARN_RESULT result = service_call(env, SVC_EEPROM_GET_REQUEST_STATUS, state->request, &status);
    if (TARN_SUCCEEDED(result)) {
        result = status;
    }
    const std::uint32_t asked = state->full - ac::kSiiHeaderBytes;
    auto* buffer = TARN_SUCCEEDED(result)
                       ? static_cast<std::uint8_t*>(env_alloc_zeroed(env, state->full))
                       : nullptr;
    if (TARN_SUCCEEDED(result) && buffer == nullptr) {
        result = TARN_E_NO_MEMORY;
    }
    if (TARN_SUCCEEDED(result)) {
        const void* data = nullptr;
        std::uint32_t length = 0;
        result = ac::tree_get_blob(env, object, state->slave, ac::kEeprom, &data, &length);
        if (TARN_SUCCEEDED(result)) {
            std::memcpy(buffer, data, length < ac::kSiiHeaderBytes ? length : ac::kSiiHeaderBytes);
            std::uint32_t obtained = asked;
            result = service_call(env, SVC_EEPROM_GET_DATA, state->request,
                                  static_cast<void*>(buffer + ac::kSiiHeaderBytes), &obtained);
            if (TARN_SUCCEEDED(result) && obtained != asked) {
                result = TARN_E_EEPROM_READ;
                job->event = TARN_AUTOCONF_EVENT_EEPROM_SHORT;
                job->event_parameters[0] = state->slave_index;
                job->event_parameters[1] = asked;
                job->event_parameters[2] = obtained;
            }
        }
        if (TARN_SUCCEEDED(result)) {
            result = ac::tree_set_blob(env, object, state->slave, ac::kEeprom, buffer, state->full);
        }
    }
    env_free(env, buffer);
    service_call(env, SVC_EEPROM_DESTROY_REQUEST, state->request);
    state->request = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = decode(env, state);
    }
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    return {buseeprom_slave};
}

TARN_RESULT buseeprom_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_sequence_run_hook(env, context, object, queue, link, buseeprom_start, &kStep);
}

TARN_RESULT buseeprom_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    return autoconf_sequence_step(env, context, &kStep);
}

} // namespace

TARN_RESULT autoconf_buseeprom_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_BUSEEPROM),
                                  kRegistrations, std::size(kRegistrations));
}
