// Provider 0x0A: a slave's description from its whole SII. For every slave whose chosen source
// became "BusEEPROM" in the previous pass it reads the rest of the EEPROM behind the header that
// provider 0x08 stored (the size word says how much there is), decodes the categories and writes
// the slave's device subtree anew: its mailbox protocols, FMMUs, sync managers and PDOs with
// their entries. The reads of a pass run side by side, as many as the run's queue has room for;
// the slaves are then decoded in the order of the list, and the sequence waits while reads are
// under way.
//
// The image is the slave's and read as hostile input (sii_categories.h): what does not lie in
// the image, or in its category, is left out and reported with event 0x10500020. A PDO names its
// sync manager by its number in the SII, while the device's sm nodes are the enabled sync
// managers only: the PDO's sm is the index of the node written for that SII sync manager, and a
// PDO whose sync manager was not written has none.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/eeprom_reads.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/sii_categories.h"
#include "autoconfig/providers/tree_access.h"
#include "autoconfig/slave_nodes.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/eeprom/eeprom_services.h"

#include <cstring>
#include <iterator>

namespace {

namespace ac = tarn::autoconf;

constexpr std::uint32_t kNoSm = 0xFFFFFFFFu;

struct BusEepromState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
    std::uint32_t cursor;       // the next slave whose read may be queued
    std::uint32_t outstanding;  // reads queued and not completed
    TARN_RESULT error;          // the failure of the first slave whose read failed
    std::uint32_t failed_index; // that slave's index: the decoding stops before it
    TARN_ASYNC_REQUEST* sub;    // what the sequence waits for while reads are outstanding
};

// The read of the rest of one slave's EEPROM.
struct RestRead {
    TARN_AUTOCONF_READ read;
    std::uint32_t slave; // node id
    std::uint32_t index; // in cfg/slave
    std::uint32_t full;  // bytes of the whole EEPROM
};

TARN_RESULT buseeprom_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT buseeprom_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);
TarnStep buseeprom_start(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep buseeprom_decode(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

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
TARN_RESULT decode(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave)
{
    const void* data = nullptr;
    std::uint32_t length = 0;
    TARN_RESULT result = ac::tree_get_blob(env, object, slave, ac::kEeprom, &data, &length);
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
        std::uint32_t position = 0;
        ac::tree_get_dword(env, object, slave, ac::kPositionIndex, &position);
        if (layout.faults != 0) {
            service_call(env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_SII_MALFORMED, position,
                         static_cast<std::uint32_t>(layout.fault_category), layout.fault_word);
        }
        // An FMMU or sync manager of a type that the SII reserves cannot be described.
        result = (layout.faults & (ac::kSiiFaultFmmuType | ac::kSiiFaultSyncManagerType)) != 0
                     ? TARN_E_DECODE
                     : write_device(env, object, slave, image, length, layout);
    }
    env_free(env, layout.entries);
    env_free(env, layout.pdos);
    env_free(env, layout.sms);
    env_free(env, layout.fmmus);
    env_free(env, layout.strings);
    env_free(env, image);
    return result;
}

// ---- the reads ----------------------------------------------------------------------------------

// The bytes of the whole EEPROM when the slave's image lacks them, else 0 (the image is decoded as
// it stands: a size word of 0, or the whole EEPROM read already).
std::uint32_t missing_bytes(const void* data, std::uint32_t length)
{
    const std::uint16_t size =
        ac::sii_u16(static_cast<const std::uint8_t*>(data), length, ac::kSiiSize);
    const std::uint32_t full = (static_cast<std::uint32_t>(size) + 1u) * ac::kSiiHeaderBytes;
    return size == 0 || length >= full || length < ac::kSiiHeaderBytes ? 0 : full;
}

void fail_at(BusEepromState* state, std::uint32_t index, TARN_RESULT result)
{
    if (TARN_FAILED(result) && index < state->failed_index) {
        state->failed_index = index;
        state->error = result;
    }
}

void free_read(TARN_ENV* env, RestRead* read)
{
    autoconf_read_release(env, &read->read);
    env_free(env, read);
}

TARN_RESULT queue_read(TARN_ENV* env, BusEepromState* state, std::uint32_t slave,
                       std::uint32_t index, std::uint32_t full)
{
    auto* read = static_cast<RestRead*>(env_alloc_zeroed(env, sizeof(RestRead)));
    if (read == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    read->slave = slave;
    read->index = index;
    read->full = full;
    std::uint32_t position = 0;
    TARN_RESULT result =
        ac::tree_get_dword(env, state->frame.object, slave, ac::kPositionIndex, &position);
    if (TARN_SUCCEEDED(result)) {
        result = autoconf_read_start(env, state->frame.queue, &read->read,
                                     static_cast<std::uint16_t>(position), ac::kSiiHeaderBytes,
                                     full - ac::kSiiHeaderBytes, &kStep,
                                     reinterpret_cast<std::uintptr_t>(read));
    }
    if (TARN_FAILED(result)) {
        free_read(env, read);
        return result;
    }
    ++state->outstanding;
    return TARN_S_OK;
}

// Queues the reads of the slaves from the cursor on, side by side, as many as the run's queue
// has room for; the first one makes the sub-request that the sequence waits for, the last
// completion completes it. Nothing more is queued once a slave failed: the slaves after it are
// not decoded in this pass.
void queue_reads(TARN_ENV* env, BusEepromState* state, TARN_STEP_JOB* job)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    const std::uint32_t limit = autoconf_queue_share(env, state->frame.queue);
    while (state->outstanding < limit && !TARN_FAILED(state->error)) {
        const std::uint32_t index = state->cursor;
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, index);
        if (slave == 0) {
            break;
        }
        ++state->cursor;
        bool yes = false;
        const void* data = nullptr;
        std::uint32_t length = 0;
        if (TARN_FAILED(wanted(env, object, slave, &yes)) || !yes ||
            TARN_FAILED(ac::tree_get_blob(env, object, slave, ac::kEeprom, &data, &length))) {
            continue; // what ends the pass here is found again when the slaves are decoded
        }
        const std::uint32_t full = missing_bytes(data, length);
        if (full == 0) {
            continue;
        }
        if (state->sub == nullptr) {
            const TARN_RESULT made = autoconf_wait_request(env, state->frame.queue, &state->sub);
            if (TARN_FAILED(made)) {
                fail_at(state, index, made);
                break;
            }
            if (job != nullptr) {
                stepjob_await(job, state->sub);
            }
        }
        const TARN_RESULT queued = queue_read(env, state, slave, index, full);
        if (queued == TARN_E_QUEUE_NO_RESOURCE && state->outstanding > 0) {
            --state->cursor; // taken up again when a read has made room
            break;
        }
        fail_at(state, index, queued);
    }
    if (state->outstanding == 0 && state->sub != nullptr) {
        TARN_ASYNC_REQUEST* const sub = state->sub;
        state->sub = nullptr;
        asyncreq_complete(env, sub, TARN_S_OK);
    }
}

// A read has completed: the whole image replaces the header in the slave's node.
void read_done(TARN_ENV* env, BusEepromState* state, RestRead* read)
{
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    --state->outstanding;
    const std::uint32_t asked = read->full - ac::kSiiHeaderBytes;
    auto* buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, read->full));
    TARN_RESULT result = buffer == nullptr ? TARN_E_NO_MEMORY : TARN_S_OK;
    std::uint32_t obtained = asked;
    if (TARN_SUCCEEDED(result)) {
        result = autoconf_read_take(env, &read->read, buffer + ac::kSiiHeaderBytes, &obtained);
    } else {
        TARN_RESULT ignored = TARN_S_OK;
        asyncreq_get_result(read->read.completion, &ignored);
        asyncreq_fire_completion(env, read->read.completion);
    }
    if (TARN_SUCCEEDED(result) && obtained != asked) {
        result = TARN_E_EEPROM_READ;
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_EEPROM_SHORT, read->index,
                     asked, obtained);
    }
    const void* data = nullptr;
    std::uint32_t length = 0;
    if (TARN_SUCCEEDED(result)) {
        result = ac::tree_get_blob(env, object, read->slave, ac::kEeprom, &data, &length);
    }
    if (TARN_SUCCEEDED(result)) {
        std::memcpy(buffer, data, length < ac::kSiiHeaderBytes ? length : ac::kSiiHeaderBytes);
    }
    if (TARN_SUCCEEDED(result)) {
        result = ac::tree_set_blob(env, object, read->slave, ac::kEeprom, buffer, read->full);
    }
    env_free(env, buffer);
    fail_at(state, read->index, result);
    free_read(env, read);
    queue_reads(env, state, nullptr);
}

// ---- the steps --------------------------------------------------------------------------------

TarnStep buseeprom_start(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    BusEepromState* state = state_of(context);
    state->cursor = 0;
    state->outstanding = 0;
    state->error = TARN_S_OK;
    state->failed_index = 0xFFFFFFFFu;
    state->sub = nullptr;
    queue_reads(env, state, job);
    return {buseeprom_decode};
}

// Every slave whose source became the SII, in the order of the list, up to the first one whose
// read failed; then the pass ends with that failure.
TarnStep buseeprom_decode(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    BusEepromState* state = state_of(context);
    TARN_AUTOCONF_OBJECT* object = state->frame.object;
    for (std::uint32_t index = 0; index < state->failed_index; ++index) {
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, index);
        if (slave == 0) {
            break;
        }
        bool yes = false;
        TARN_RESULT result = wanted(env, object, slave, &yes);
        if (TARN_SUCCEEDED(result) && !yes) {
            continue;
        }
        const void* data = nullptr;
        std::uint32_t length = 0;
        if (TARN_SUCCEEDED(result)) {
            result = ac::tree_get_blob(env, object, slave, ac::kEeprom, &data, &length);
        }
        if (TARN_SUCCEEDED(result) && length == 0) {
            return {}; // an empty image ends the pass without error
        }
        if (TARN_SUCCEEDED(result)) {
            result = decode(env, object, slave);
        }
        if (TARN_FAILED(result)) {
            job->result = result;
            return {};
        }
    }
    job->result = state->error;
    return {};
}

TARN_RESULT buseeprom_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_sequence_run_hook(env, context, object, queue, link, buseeprom_start, &kStep);
}

// With a read's record: that read has completed. Without: the sequence goes on.
TARN_RESULT buseeprom_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    if (argument != 0) {
        read_done(env, state_of(context), reinterpret_cast<RestRead*>(argument));
        return TARN_S_OK;
    }
    return autoconf_sequence_step(env, context, &kStep);
}

} // namespace

TARN_RESULT autoconf_buseeprom_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_BUSEEPROM),
                                  kRegistrations, std::size(kRegistrations));
}
