// Slave object dictionaries of the CoE module: the master's copy of what SDO information tells
// about a slave's objects (index list, object and entry descriptions), and single objects
// prepared for complete access with their upload and download images.
//
// A sub-record of the CoE module (TARN_MODULE_COE_OD) with its own state per master: the
// dictionaries in use (at most 200) and the transfers that run for them. Each transfer is a CoE
// mailbox request made by slave index on a sync queue: the one of the caller's wait event for the
// asynchronous gets, one of the call's own for the blocking calls, which run it in the calling
// thread. The request reports on that queue (SVC_COE_OD_TRANSFER_COMPLETE, in the master
// environment under the master lock of whoever runs the queue); the report collects the answer
// and, once the request has ended, stores it in the dictionary, writes the block's result and
// signals the event (or tells the blocking call).
//
// The records are the application's to read and stay where they are: a later answer for the same
// object or entry updates the record in place, and the dictionaries go only when the application
// destroys them, when the configuration they were read under is unloaded, or with the master. A
// transfer whose dictionary went meanwhile ends with 0x8002 and touches nothing.
#include "protocols/coe/coe_od.h"

#include "base/byteorder.h"
#include "base/coe_wire.h"
#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/sync/syncobj_services.h"
#include "protocols/coe/coe.h"
#include "protocols/coe/coe_info.h"
#include "protocols/coe/coe_object.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// The public records are laid out with natural alignment (tarn/tarn_coe_od.h); these offsets are
// what applications compiled against the header rely on.
static_assert(sizeof(void*) != 8 ||
              (offsetof(TARN_COE_OD, indexes) == 8 && offsetof(TARN_COE_OD, count) == 16 &&
               offsetof(TARN_COE_OD, busy) == 18 && offsetof(TARN_COE_OD, objects) == 24 &&
               sizeof(TARN_COE_OD) == 32));
static_assert(sizeof(void*) != 8 || (offsetof(TARN_COE_OD_OBJECT, name) == 8 &&
                                     offsetof(TARN_COE_OD_OBJECT, entry_slots) == 16 &&
                                     offsetof(TARN_COE_OD_OBJECT, entries) == 24 &&
                                     offsetof(TARN_COE_OD_OBJECT, upload_size) == 32 &&
                                     offsetof(TARN_COE_OD_OBJECT, upload_image) == 40 &&
                                     offsetof(TARN_COE_OD_OBJECT, download_size) == 48 &&
                                     offsetof(TARN_COE_OD_OBJECT, download_image) == 56 &&
                                     offsetof(TARN_COE_OD_OBJECT, last_subindex) == 64 &&
                                     sizeof(TARN_COE_OD_OBJECT) == 72));
static_assert(sizeof(void*) != 8 ||
              (offsetof(TARN_COE_OD_ENTRY, value_info) == 8 &&
               offsetof(TARN_COE_OD_ENTRY, data_type) == 10 &&
               offsetof(TARN_COE_OD_ENTRY, bit_length) == 12 &&
               offsetof(TARN_COE_OD_ENTRY, object_access) == 14 &&
               offsetof(TARN_COE_OD_ENTRY, unit_low) == 16 &&
               offsetof(TARN_COE_OD_ENTRY, default_value) == 24 &&
               offsetof(TARN_COE_OD_ENTRY, maximum_value) == 32 &&
               offsetof(TARN_COE_OD_ENTRY, minimum_value) == 40 &&
               offsetof(TARN_COE_OD_ENTRY, read_offset) == 48 &&
               offsetof(TARN_COE_OD_ENTRY, write_offset) == 52 &&
               offsetof(TARN_COE_OD_ENTRY, unit_type) == 56 && sizeof(TARN_COE_OD_ENTRY) == 64));
// Every call block has the same tail where the object transfers' block has it.
template <typename Call> constexpr bool tail_in_place()
{
    return offsetof(Call, timeout) == 28 && offsetof(Call, result) == 36 &&
           offsetof(Call, event) == 40 && sizeof(Call) == 48;
}
static_assert(sizeof(void*) != 8 || (tail_in_place<TARN_COE_OD_INDEXES_CALL>() &&
                                     tail_in_place<TARN_COE_OD_DESCRIPTION_CALL>() &&
                                     tail_in_place<TARN_COE_OD_ENTRY_CALL>()));
static_assert(sizeof(void*) != 8 || (offsetof(TARN_COE_OD_DESCRIPTION_CALL, object) == 8 &&
                                     offsetof(TARN_COE_OD_ENTRY_CALL, entry) == 8));

constexpr std::uint32_t kMaxDictionaries = 200;
// What the layout needs of an entry: access rights, object category and PDO mapping (bits 0-2),
// no unit type or values.
constexpr std::uint8_t kLayoutValueInfo = 0x07;
constexpr std::uint16_t kWriteAccess = 0x38;
constexpr std::uint16_t kReadAccess = 0x07;

enum class Kind : std::uint8_t { kIndexes, kDescription, kEntry, kUpload, kDownload };

struct OdState;

// One running transfer of a dictionary call.
struct OdTransfer {
    CoeAnswer answer; // its request, result and the answer read so far
    OdTransfer* next;
    OdTransfer* prev;
    OdState* state;
    Kind kind;
    std::uint8_t subindex;
    std::uint16_t index;
    TARN_COE_OD* od;        // where the answer goes; null once the dictionary went
    void* block;            // the caller's call block, or null for the blocking calls' own
    TARN_RESULT* result_to; // the block's result; null once nobody waits for it
    TARN_WAIT_EVENT* event;
    std::uint8_t* data; // an upload's destination
    std::uint32_t capacity;
    std::uint32_t* size; // an upload's received bytes, or null
};

struct OdState {
    TARN_ENV* env;
    TARN_COE_OD* dictionaries[kMaxDictionaries];
    // Beside each dictionary, the number it was made with: a dictionary made later at the place
    // of a destroyed one has another, so that a blocking call that waited sees its own gone.
    std::uint64_t serials[kMaxDictionaries];
    std::uint64_t last_serial;
    std::uint32_t count;
    OdTransfer* transfers; // running, linked
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT od_create(TARN_ENV* env, void* context, std::uint16_t slave, std::uint16_t list_type,
                      TARN_COE_OD** out);
TARN_RESULT od_destroy(TARN_ENV* env, void* context, TARN_COE_OD* od);
TARN_RESULT od_get_indexes(TARN_ENV* env, void* context, std::uint16_t slave,
                           TARN_COE_OD_INDEXES_CALL* call);
TARN_RESULT od_get_description(TARN_ENV* env, void* context, std::uint16_t slave, TARN_COE_OD* od,
                               TARN_COE_OD_DESCRIPTION_CALL* call);
TARN_RESULT od_get_entry(TARN_ENV* env, void* context, std::uint16_t slave, TARN_COE_OD* od,
                         TARN_COE_OD_ENTRY_CALL* call);
TARN_RESULT od_prepare(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index,
                       std::uint8_t* max_subindex);
TARN_RESULT od_ca_upload(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index);
TARN_RESULT od_ca_download(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index);
TARN_RESULT od_get_value(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index,
                         std::uint8_t subindex, void* buffer, std::uint32_t* size);
TARN_RESULT od_set_value(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index,
                         std::uint8_t subindex, const void* data);
TARN_RESULT transfer_complete(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<OdState>(TARN_ENV_KIND_MASTER, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_SLAVE_OD_CREATE_OBJECT, od_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_SLAVE_OD_DESTROY_OBJECT, od_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_SLAVE_OD_GET_OBJECT_INDEXES, od_get_indexes>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_SLAVE_OD_GET_DESCRIPTION, od_get_description>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_SLAVE_OD_GET_ENTRY_DESCRIPTION, od_get_entry>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_MASTER_OD_PREPARE_OBJECT, od_prepare>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_MASTER_OD_CA_UPLOAD, od_ca_upload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_MASTER_OD_CA_DOWNLOAD, od_ca_download>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_MASTER_OD_CA_GET_VALUE, od_get_value>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_MASTER_OD_CA_SET_VALUE, od_set_value>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_OD_TRANSFER_COMPLETE, transfer_complete>(TARN_ENV_KIND_MASTER),
};

// The requests report on the caller's queue, in the master environment.
constexpr TARN_TASK_DESC kCompleteDesc = {TARN_ENV_KIND_MASTER, 0x2000, TARN_TASK_PERSISTENT,
                                          SVC_COE_OD_TRANSFER_COMPLETE.id};

OdState* state_of(void* context)
{
    return static_cast<OdState*>(context);
}

// ---- memory -------------------------------------------------------------------------------------

void* allocate(TARN_ENV* env, std::size_t size)
{
    void* block = nullptr;
    if (size == 0 || TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, size, &block))) {
        return nullptr;
    }
    std::memset(block, 0, size);
    return block;
}

template <typename T> void release(TARN_ENV* env, T*& pointer)
{
    if (pointer != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(pointer));
        pointer = nullptr;
    }
}

// Resizes an array of count elements to wanted ones, new ones zeroed; false when memory fails
// (the array stays as it was).
template <typename T>
bool resize(TARN_ENV* env, T*& array, std::uint32_t count, std::uint32_t wanted)
{
    if (wanted == 0) {
        release(env, array);
        return true;
    }
    void* block = array;
    if (TARN_FAILED(
            service_call(env, SVC_MEMORY_REALLOC, std::size_t{wanted} * sizeof(T), &block)) ||
        block == nullptr) {
        return false;
    }
    array = static_cast<T*>(block);
    if (wanted > count) {
        std::memset(static_cast<void*>(array + count), 0, std::size_t{wanted - count} * sizeof(T));
    }
    return true;
}

// A copy of n bytes, or null (also for n = 0).
std::uint8_t* copy_of(TARN_ENV* env, const std::uint8_t* from, std::uint32_t n)
{
    auto* to = static_cast<std::uint8_t*>(allocate(env, n));
    if (to != nullptr) {
        std::memcpy(to, from, n);
    }
    return to;
}

void free_entry_parts(TARN_ENV* env, TARN_COE_OD_ENTRY* entry)
{
    release(env, entry->description);
    release(env, entry->default_value);
    release(env, entry->maximum_value);
    release(env, entry->minimum_value);
}

void free_object(TARN_ENV* env, TARN_COE_OD_OBJECT* object)
{
    if (object == nullptr) {
        return;
    }
    release(env, object->name);
    for (std::uint32_t s = 0; s < object->entry_slots; ++s) {
        if (object->entries[s] != nullptr) {
            free_entry_parts(env, object->entries[s]);
            release(env, object->entries[s]);
        }
    }
    release(env, object->entries);
    release(env, object->upload_image);
    release(env, object->download_image);
    (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(object));
}

void free_dictionary(TARN_ENV* env, TARN_COE_OD* od)
{
    for (std::uint32_t i = 0; i < od->count; ++i) {
        free_object(env, od->objects[i]);
    }
    release(env, od->objects);
    release(env, od->indexes);
    (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(od));
}

// ---- the dictionaries ---------------------------------------------------------------------------

// The number the dictionary in use was made with, or 0.
std::uint64_t serial_of(const OdState* state, const TARN_COE_OD* od)
{
    for (std::uint32_t i = 0; od != nullptr && i < state->count; ++i) {
        if (state->dictionaries[i] == od) {
            return state->serials[i];
        }
    }
    return 0;
}

bool in_use(const OdState* state, const TARN_COE_OD* od)
{
    return serial_of(state, od) != 0;
}

// Whether the dictionary a blocking call began with (serial) is still in use after a wait.
bool still_in_use(const OdState* state, const TARN_COE_OD* od, std::uint64_t serial)
{
    return serial != 0 && serial_of(state, od) == serial;
}

// The slot of the index in the dictionary's list, or count.
std::uint32_t slot_of(const TARN_COE_OD* od, std::uint16_t index)
{
    std::uint32_t i = 0;
    while (i < od->count && od->indexes[i] != index) {
        ++i;
    }
    return i;
}

TARN_COE_OD_OBJECT* object_of(const TARN_COE_OD* od, std::uint16_t index)
{
    const std::uint32_t i = slot_of(od, index);
    return i < od->count ? od->objects[i] : nullptr;
}

TARN_COE_OD_ENTRY* entry_of(const TARN_COE_OD_OBJECT* object, std::uint8_t subindex)
{
    return object != nullptr && subindex < object->entry_slots ? object->entries[subindex]
                                                               : nullptr;
}

// Takes the dictionary out of the state; transfers on it no longer touch it.
void forget(OdState* state, TARN_COE_OD* od)
{
    for (std::uint32_t i = 0; i < state->count; ++i) {
        if (state->dictionaries[i] == od) {
            --state->count;
            state->dictionaries[i] = state->dictionaries[state->count];
            state->serials[i] = state->serials[state->count];
            break;
        }
    }
    for (OdTransfer* t = state->transfers; t != nullptr; t = t->next) {
        if (t->od == od) {
            t->od = nullptr;
        }
    }
}

void destroy_all(TARN_ENV* env, OdState* state)
{
    while (state->count != 0) {
        TARN_COE_OD* od = state->dictionaries[state->count - 1];
        forget(state, od);
        free_dictionary(env, od);
    }
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* block)
{
    state_of(block)->env = env;
    return TARN_S_OK;
}

void state_fini(TARN_ENV* env, void* block)
{
    OdState* state = state_of(block);
    destroy_all(env, state);
    // Transfers whose queue nobody runs any more: their requests went with the mailbox module.
    while (state->transfers != nullptr) {
        OdTransfer* t = state->transfers;
        state->transfers = t->next;
        release(env, t->answer.buffer);
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(t));
    }
}

// The slave indexes of a dictionary name slaves of the configuration it was read under.
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    destroy_all(env, state_of(context));
    return TARN_S_OK;
}

TARN_RESULT od_create(TARN_ENV* env, void* context, std::uint16_t slave, std::uint16_t list_type,
                      TARN_COE_OD** out)
{
    OdState* state = state_of(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    const TARN_RESULT checked = service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX, slave,
                                             std::uint16_t{MAILBOX_TYPE_COE});
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (state->count == kMaxDictionaries) {
        tarn_log(TARN_LOG_ERROR, "Failed to alloc od from container!");
        return TARN_E_NO_MEMORY;
    }
    auto* od = static_cast<TARN_COE_OD*>(allocate(env, sizeof(TARN_COE_OD)));
    if (od == nullptr) {
        tarn_log(TARN_LOG_ERROR, "Failed to alloc od from container!");
        return TARN_E_NO_MEMORY;
    }
    od->slave = slave;
    od->list_type = list_type;
    state->serials[state->count] = ++state->last_serial;
    state->dictionaries[state->count++] = od;
    *out = od;
    return TARN_S_OK;
}

TARN_RESULT od_destroy(TARN_ENV* env, void* context, TARN_COE_OD* od)
{
    OdState* state = state_of(context);
    if (!in_use(state, od)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The busy word is the application's (the library sets none: a transfer still running on a
    // destroyed dictionary finds it gone and touches nothing).
    if (od->busy != 0) {
        od->busy = static_cast<std::uint16_t>(od->busy | 0x8000);
        return TARN_S_OK;
    }
    forget(state, od);
    free_dictionary(env, od);
    return TARN_S_OK;
}

// ---- transfers ----------------------------------------------------------------------------------

struct Start {
    Kind kind;
    std::uint16_t slave;
    TARN_COE_OD* od;
    void* block;
    TARN_RESULT* result_to;
    TARN_WAIT_EVENT* event; // the caller's, armed for the queue it yields; or null with
    TARN_SYNC_QUEUE* queue; // the blocking call's own queue
    std::uint32_t timeout;
    const std::uint8_t* packet; // behind the mailbox header
    std::uint32_t length;
    const std::uint8_t* data; // outgoing data (a download), or null
    std::uint32_t data_size;
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t* upload; // an upload's destination
    std::uint32_t capacity;
    std::uint32_t* size;
};

void unlink(OdState* state, OdTransfer* t)
{
    if (t->prev != nullptr) {
        t->prev->next = t->next;
    } else {
        state->transfers = t->next;
    }
    if (t->next != nullptr) {
        t->next->prev = t->prev;
    }
}

// Ends the transfer: its request and buffer go, the block gets the result and its event is
// signalled.
void finish_transfer(TARN_ENV* env, OdTransfer* t)
{
    coe_answer_free(env, &t->answer);
    unlink(t->state, t);
    TARN_WAIT_EVENT* event = t->event;
    if (t->result_to != nullptr) {
        *t->result_to = t->answer.result;
    }
    (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(t));
    if (event != nullptr) {
        (void)service_call(env, SVC_SYNC_SIGNAL_EVENT, event);
    }
}

// Starts a transfer: 7, or the error (with the block's result written and its event signalled
// when the event was armed already).
TARN_RESULT start_transfer(TARN_ENV* env, OdState* state, const Start& s)
{
    auto* t = static_cast<OdTransfer*>(allocate(env, sizeof(OdTransfer)));
    if (t == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    t->state = state;
    t->kind = s.kind;
    t->answer.reading = 1;
    t->od = s.od;
    t->block = s.block;
    t->result_to = s.result_to;
    t->event = s.event;
    t->index = s.index;
    t->subindex = s.subindex;
    t->data = s.upload;
    t->capacity = s.capacity;
    t->size = s.size;
    TARN_SYNC_QUEUE* queue = s.queue;
    TARN_RESULT result =
        s.event != nullptr ? service_call(env, SVC_SYNC_ARM_EVENT, s.event, &queue) : TARN_S_OK;
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(t));
        return result;
    }
    t->next = state->transfers;
    if (t->next != nullptr) {
        t->next->prev = t;
    }
    state->transfers = t;
    *t->result_to = TARN_S_PENDING;
    result = coe_answer_request(env, &t->answer, s.slave, queue, s.timeout, s.packet, s.length,
                                &kCompleteDesc, reinterpret_cast<std::uintptr_t>(t));
    if (TARN_SUCCEEDED(result) && s.data_size > TARN_MAILBOX_REQUEST_DEFAULT_LIMIT) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, t->answer.request, s.data_size);
    }
    if (TARN_SUCCEEDED(result)) {
        std::uint32_t taken = 0;
        result =
            service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, t->answer.request,
                         static_cast<const void*>(s.data), s.data_size, std::uint32_t{1}, &taken);
        if (TARN_SUCCEEDED(result) && taken != s.data_size) {
            result = TARN_E_BUFFER_LIMIT;
        }
    }
    if (TARN_FAILED(result)) {
        if (t->answer.request != nullptr) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, t->answer.request);
        }
        t->answer.result = result;
        finish_transfer(env, t);
        return result;
    }
    return TARN_S_PENDING;
}

// What an answer of each kind leaves in the dictionary.
TARN_RESULT store_indexes(TARN_ENV* env, OdTransfer* t)
{
    TARN_COE_OD* od = t->od;
    const std::uint32_t count = t->answer.received / 2 > 0xFFFF ? 0xFFFF : t->answer.received / 2;
    // Objects beyond a shorter list go with their slots.
    for (std::uint32_t i = count; i < od->count; ++i) {
        free_object(env, od->objects[i]);
        od->objects[i] = nullptr;
    }
    if (!resize(env, od->objects, od->count, count)) {
        return TARN_E_NO_MEMORY;
    }
    if (!resize(env, od->indexes, od->count, count)) {
        // The slots stay as many as the indexes.
        od->count = count < od->count ? static_cast<std::uint16_t>(count) : od->count;
        return TARN_E_NO_MEMORY;
    }
    (void)coe_extract_indexes(t->answer.buffer, t->answer.received, od->indexes, count, nullptr);
    od->count = static_cast<std::uint16_t>(count);
    return TARN_S_OK;
}

char* text_of(TARN_ENV* env, const std::uint8_t* data, std::uint32_t length,
              TARN_RESULT (*extract)(const void*, std::uint32_t, char*, std::uint32_t,
                                     std::uint32_t*))
{
    std::uint32_t full = 0;
    if (TARN_FAILED(extract(data, length, nullptr, 0, &full))) {
        return nullptr;
    }
    auto* text = static_cast<char*>(allocate(env, full));
    if (text != nullptr) {
        (void)extract(data, length, text, full, nullptr);
    }
    return text;
}

TARN_RESULT store_description(TARN_ENV* env, OdTransfer* t)
{
    TARN_COE_OD* od = t->od;
    std::uint8_t max_subindex = 0;
    std::uint8_t code = 0;
    TARN_RESULT result =
        coe_extract_obj_max_subindex(t->answer.buffer, t->answer.received, &max_subindex);
    if (TARN_SUCCEEDED(result)) {
        result = coe_extract_obj_code(t->answer.buffer, t->answer.received, &code);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    char* name = text_of(env, t->answer.buffer, t->answer.received, coe_extract_obj_name);
    if (name == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t slot = slot_of(od, t->index);
    if (slot == od->count) {
        if (od->count == 0xFFFF || !resize(env, od->objects, od->count, od->count + 1u) ||
            !resize(env, od->indexes, od->count, od->count + 1u)) {
            release(env, name);
            return TARN_E_NO_MEMORY;
        }
        od->indexes[slot] = t->index;
        ++od->count;
    }
    TARN_COE_OD_OBJECT* object = od->objects[slot];
    if (object == nullptr) {
        object = static_cast<TARN_COE_OD_OBJECT*>(allocate(env, sizeof(TARN_COE_OD_OBJECT)));
        if (object == nullptr) {
            release(env, name);
            return TARN_E_NO_MEMORY;
        }
        od->objects[slot] = object;
    }
    // A record handed out before stays where it is.
    release(env, object->name);
    object->name = name;
    object->max_subindex = max_subindex;
    object->object_code = code;
    if (t->block != nullptr) {
        static_cast<TARN_COE_OD_DESCRIPTION_CALL*>(t->block)->object = object;
    }
    return TARN_S_OK;
}

// One value of the entry description, n bytes, when the value info says it is there.
TARN_RESULT value_of(TARN_ENV* env, const OdTransfer* t, std::uint8_t bit, std::uint32_t n,
                     std::uint8_t** out)
{
    *out = nullptr;
    if ((t->answer.buffer[0] & bit) == 0 || n == 0) {
        return TARN_S_OK;
    }
    auto* value = static_cast<std::uint8_t*>(allocate(env, n));
    if (value == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT result =
        coe_extract_entry_value(t->answer.buffer, t->answer.received, bit, value, n);
    if (TARN_FAILED(result)) {
        release(env, value);
        return result;
    }
    *out = value;
    return TARN_S_OK;
}

TARN_RESULT store_entry(TARN_ENV* env, OdTransfer* t)
{
    TARN_COE_OD_OBJECT* object = object_of(t->od, t->index);
    if (object == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_COE_OD_ENTRY fresh{};
    TARN_RESULT result =
        coe_extract_entry_value_info(t->answer.buffer, t->answer.received, &fresh.value_info);
    if (TARN_SUCCEEDED(result)) {
        result =
            coe_extract_entry_data_type(t->answer.buffer, t->answer.received, &fresh.data_type);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            coe_extract_entry_bit_length(t->answer.buffer, t->answer.received, &fresh.bit_length);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            coe_extract_entry_access(t->answer.buffer, t->answer.received, &fresh.object_access);
    }
    if (TARN_SUCCEEDED(result) && (fresh.value_info & TARN_COE_VALUE_INFO_UNIT_TYPE) != 0) {
        result =
            coe_extract_entry_unit_type(t->answer.buffer, t->answer.received, &fresh.unit_type);
        fresh.unit_low = static_cast<std::uint16_t>(fresh.unit_type);
    }
    const std::uint32_t n = coe_value_bytes(fresh.bit_length);
    if (TARN_SUCCEEDED(result)) {
        result = value_of(env, t, TARN_COE_VALUE_INFO_DEFAULT, n, &fresh.default_value);
    }
    if (TARN_SUCCEEDED(result)) {
        result = value_of(env, t, TARN_COE_VALUE_INFO_MINIMUM, n, &fresh.minimum_value);
    }
    if (TARN_SUCCEEDED(result)) {
        result = value_of(env, t, TARN_COE_VALUE_INFO_MAXIMUM, n, &fresh.maximum_value);
    }
    if (TARN_SUCCEEDED(result)) {
        fresh.description =
            text_of(env, t->answer.buffer, t->answer.received, coe_extract_entry_description);
        if (fresh.description == nullptr) {
            result = TARN_E_ARRAY_BOUNDS;
        }
    }
    if (TARN_SUCCEEDED(result) && t->subindex >= object->entry_slots) {
        if (!resize(env, object->entries, object->entry_slots, t->subindex + 1u)) {
            result = TARN_E_NO_MEMORY;
        } else {
            object->entry_slots = static_cast<std::uint16_t>(t->subindex + 1u);
        }
    }
    TARN_COE_OD_ENTRY* entry = nullptr;
    if (TARN_SUCCEEDED(result)) {
        entry = object->entries[t->subindex];
        if (entry == nullptr) {
            entry = static_cast<TARN_COE_OD_ENTRY*>(allocate(env, sizeof(TARN_COE_OD_ENTRY)));
            if (entry == nullptr) {
                result = TARN_E_NO_MEMORY;
            }
        }
    }
    if (TARN_FAILED(result)) {
        free_entry_parts(env, &fresh);
        return result;
    }
    // A record handed out before stays where it is; its offsets stay until the next layout.
    free_entry_parts(env, entry);
    fresh.read_offset = entry->read_offset;
    fresh.write_offset = entry->write_offset;
    *entry = fresh;
    object->entries[t->subindex] = entry;
    object->last_subindex = t->subindex;
    if (t->block != nullptr) {
        static_cast<TARN_COE_OD_ENTRY_CALL*>(t->block)->entry = entry;
    }
    return TARN_S_OK;
}

TARN_RESULT store(TARN_ENV* env, OdTransfer* t)
{
    const bool dictionary_call =
        t->kind == Kind::kIndexes || t->kind == Kind::kDescription || t->kind == Kind::kEntry;
    if (dictionary_call && TARN_FAILED(t->answer.result)) {
        return TARN_E_COE_SDO_INFO_ERROR;
    }
    if (TARN_FAILED(t->answer.result)) {
        return t->answer.result;
    }
    if (dictionary_call && t->od == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    switch (t->kind) {
    case Kind::kIndexes:
        return store_indexes(env, t);
    case Kind::kDescription:
        return store_description(env, t);
    case Kind::kEntry:
        return store_entry(env, t);
    case Kind::kUpload:
        if (t->data != nullptr) {
            std::memcpy(t->data, t->answer.buffer,
                        t->answer.received < t->capacity ? t->answer.received : t->capacity);
        }
        if (t->size != nullptr) {
            *t->size = t->answer.received;
        }
        return TARN_S_OK;
    case Kind::kDownload:
        return TARN_S_OK;
    }
    return TARN_S_OK;
}

TARN_RESULT transfer_complete(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* t = reinterpret_cast<OdTransfer*>(argument);
    if (!coe_answer_report(env, &t->answer)) {
        return TARN_S_OK;
    }
    t->answer.result = store(env, t);
    finish_transfer(env, t);
    return TARN_S_OK;
}

// ---- the asynchronous gets ----------------------------------------------------------------------

// What each of the asynchronous gets starts with: the caller's slave, dictionary and block, and
// where its end is told.
Start caller_start(Kind kind, std::uint16_t slave, TARN_COE_OD* od, void* block,
                   std::uint32_t timeout, TARN_RESULT* result_to, TARN_WAIT_EVENT* event,
                   TARN_SYNC_QUEUE* queue)
{
    Start s{};
    s.kind = kind;
    s.slave = slave;
    s.od = od;
    s.block = block;
    s.result_to = result_to;
    s.event = event;
    s.queue = queue;
    s.timeout = timeout;
    return s;
}

TARN_RESULT start_indexes(TARN_ENV* env, OdState* state, std::uint16_t slave, TARN_COE_OD* od,
                          void* block, std::uint32_t timeout, TARN_RESULT* result_to,
                          TARN_WAIT_EVENT* event, TARN_SYNC_QUEUE* queue = nullptr)
{
    std::uint8_t packet[10] = {};
    Start s = caller_start(Kind::kIndexes, slave, od, block, timeout, result_to, event, queue);
    s.packet = packet;
    s.length = coe_info_od_list_packet(packet, od->list_type);
    return start_transfer(env, state, s);
}

TARN_RESULT start_description(TARN_ENV* env, OdState* state, std::uint16_t slave, TARN_COE_OD* od,
                              std::uint16_t index, void* block, std::uint32_t timeout,
                              TARN_RESULT* result_to, TARN_WAIT_EVENT* event,
                              TARN_SYNC_QUEUE* queue = nullptr)
{
    std::uint8_t packet[10] = {};
    Start s = caller_start(Kind::kDescription, slave, od, block, timeout, result_to, event, queue);
    s.packet = packet;
    s.length = coe_info_object_packet(packet, index);
    s.index = index;
    return start_transfer(env, state, s);
}

TARN_RESULT start_entry(TARN_ENV* env, OdState* state, std::uint16_t slave, TARN_COE_OD* od,
                        std::uint16_t index, std::uint8_t subindex, std::uint8_t value_info,
                        void* block, std::uint32_t timeout, TARN_RESULT* result_to,
                        TARN_WAIT_EVENT* event, TARN_SYNC_QUEUE* queue = nullptr)
{
    std::uint8_t packet[10] = {};
    Start s = caller_start(Kind::kEntry, slave, od, block, timeout, result_to, event, queue);
    s.packet = packet;
    s.length = coe_info_entry_packet(packet, index, subindex, value_info);
    s.index = index;
    s.subindex = subindex;
    return start_transfer(env, state, s);
}

TARN_RESULT od_get_indexes(TARN_ENV* env, void* context, std::uint16_t slave,
                           TARN_COE_OD_INDEXES_CALL* call)
{
    OdState* state = state_of(context);
    if (call == nullptr || call->event == nullptr || !in_use(state, call->od)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return start_indexes(env, state, slave, call->od, call, call->timeout, &call->result,
                         call->event);
}

TARN_RESULT od_get_description(TARN_ENV* env, void* context, std::uint16_t slave, TARN_COE_OD* od,
                               TARN_COE_OD_DESCRIPTION_CALL* call)
{
    OdState* state = state_of(context);
    if (call == nullptr || call->event == nullptr || !in_use(state, od) || od->indexes == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return start_description(env, state, slave, od, call->index, call, call->timeout, &call->result,
                             call->event);
}

TARN_RESULT od_get_entry(TARN_ENV* env, void* context, std::uint16_t slave, TARN_COE_OD* od,
                         TARN_COE_OD_ENTRY_CALL* call)
{
    OdState* state = state_of(context);
    if (call == nullptr || call->event == nullptr || !in_use(state, od)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_COE_OD_ENTRY* known = entry_of(object_of(od, call->index), call->subindex)) {
        call->entry = known;
        call->result = TARN_S_OK;
        return TARN_S_OK;
    }
    return start_entry(env, state, slave, od, call->index, call->subindex, call->value_info, call,
                       call->timeout, &call->result, call->event);
}

// ---- the blocking calls -------------------------------------------------------------------------

// Runs one transfer that start(queue, &result) begins on a sync queue of its own, runs that queue
// in the calling thread (whose master lock the queue's wait leaves while it sleeps) until the
// transfer has ended, each request bounded by its time-out, and gives its result. No wait event:
// those belong to the creator's lock, which is never taken inside a master's.
template <typename Begin> TARN_RESULT run_blocking(TARN_ENV* env, OdState* state, Begin start)
{
    constexpr std::uint32_t kSliceMs = 100;
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_CREATE, std::uint32_t{4}, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_RESULT outcome = TARN_S_PENDING;
    result = start(queue, &outcome);
    if (result != TARN_S_PENDING) {
        (void)service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
        return result;
    }
    while (outcome == TARN_S_PENDING) {
        std::uintptr_t word = 0;
        const TARN_RESULT pass = service_call(env, SVC_SYNCQUEUE_PROCESS, queue, kSliceMs, &word,
                                              static_cast<std::uint32_t*>(nullptr));
        if ((TARN_FAILED(pass) && pass != TARN_E_CALL_TIMEOUT) ||
            (pass == TARN_E_CALL_TIMEOUT && taskqueue_is_polled())) {
            result = pass;
            break;
        }
    }
    if (outcome == TARN_S_PENDING) {
        // The wait could not go on: the transfer ends on its own and tells nobody; its queue stays
        // with its request. Nothing of the caller's is written once the call has returned.
        for (OdTransfer* t = state->transfers; t != nullptr; t = t->next) {
            if (t->result_to == &outcome) {
                t->result_to = nullptr;
                t->data = nullptr;
                t->size = nullptr;
                (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, t->answer.request);
            }
        }
        return result;
    }
    (void)service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    return outcome;
}

// An SDO transfer of the object for the blocking calls: an upload into data (capacity bytes,
// *size the bytes received) or a download of size bytes, with or without complete access.
TARN_RESULT sdo_transfer(TARN_ENV* env, OdState* state, std::uint16_t slave, std::uint16_t index,
                         std::uint8_t subindex, bool upload, bool complete_access,
                         std::uint8_t* data, std::uint32_t capacity, std::uint32_t* size)
{
    return run_blocking(env, state, [&](TARN_SYNC_QUEUE* queue, TARN_RESULT* outcome) {
        std::uint8_t packet[COE_SDO_FRAME_SIZE];
        Start s{};
        s.length = coe_sdo_initiate_packet(packet, upload, complete_access, index, subindex,
                                           upload ? 0 : capacity);
        if (upload) {
            // The engine ends an upload of an object larger than the room at its first answer.
            store_u32(packet + COE_SDO_DATA_OFFSET, capacity);
        } else {
            s.data = data;
            s.data_size = capacity;
        }
        s.kind = upload ? Kind::kUpload : Kind::kDownload;
        s.slave = slave;
        s.result_to = outcome;
        s.queue = queue;
        s.timeout = coe_complete_access_timeout(env);
        s.packet = packet;
        s.index = index;
        s.subindex = subindex;
        s.upload = upload ? data : nullptr;
        s.capacity = capacity;
        s.size = size;
        return start_transfer(env, state, s);
    });
}

// Lays out the object's two images over subindexes 1 to its last.
TARN_RESULT lay_out(TARN_ENV* env, TARN_COE_OD_OBJECT* object)
{
    std::uint32_t write_bits = 0;
    std::uint32_t read_bits = 0;
    const TARN_RESULT placed = coe_od_place_entries(object, &write_bits, &read_bits);
    if (TARN_FAILED(placed)) {
        return placed;
    }
    const std::uint32_t download = coe_value_bytes(write_bits);
    const std::uint32_t upload = coe_value_bytes(read_bits);
    if (download > 0xFFFF || upload > 0xFFFF) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    release(env, object->download_image);
    release(env, object->upload_image);
    object->download_size = 0;
    object->upload_size = 0;
    if (download != 0) {
        object->download_image = static_cast<std::uint8_t*>(allocate(env, download));
    }
    if (upload != 0) {
        object->upload_image = static_cast<std::uint8_t*>(allocate(env, upload + 2));
    }
    if ((download != 0 && object->download_image == nullptr) ||
        (upload != 0 && object->upload_image == nullptr)) {
        release(env, object->download_image);
        release(env, object->upload_image);
        return TARN_E_NO_MEMORY;
    }
    object->download_size = static_cast<std::uint16_t>(download);
    object->upload_size = static_cast<std::uint16_t>(upload);
    return TARN_S_OK;
}

TARN_RESULT od_prepare(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index,
                       std::uint8_t* max_subindex)
{
    OdState* state = state_of(context);
    const std::uint64_t serial = serial_of(state, od);
    if (serial == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (max_subindex == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint16_t slave = od->slave;
    TARN_RESULT result = TARN_S_OK;
    if (od->indexes == nullptr) {
        result = run_blocking(env, state, [&](TARN_SYNC_QUEUE* queue, TARN_RESULT* outcome) {
            return start_indexes(env, state, slave, od, nullptr, 0, outcome, nullptr, queue);
        });
    }
    // Each step may have lost the dictionary to a configuration unload while it waited.
    if (TARN_SUCCEEDED(result) && !still_in_use(state, od, serial)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_SUCCEEDED(result)) {
        result = run_blocking(env, state, [&](TARN_SYNC_QUEUE* queue, TARN_RESULT* outcome) {
            return start_description(env, state, slave, od, index, nullptr, 0, outcome, nullptr,
                                     queue);
        });
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (!still_in_use(state, od, serial) || object_of(od, index) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t count[2] = {};
    std::uint32_t received = 0;
    result =
        sdo_transfer(env, state, slave, index, 0, true, false, count, sizeof(count), &received);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint8_t entries = count[0];
    for (std::uint32_t s = 1; s <= entries && TARN_SUCCEEDED(result); ++s) {
        if (!still_in_use(state, od, serial)) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        TARN_COE_OD_OBJECT* object = object_of(od, index);
        if (entry_of(object, static_cast<std::uint8_t>(s)) != nullptr) {
            object->last_subindex = static_cast<std::uint8_t>(s);
            continue;
        }
        result = run_blocking(env, state, [&](TARN_SYNC_QUEUE* queue, TARN_RESULT* outcome) {
            return start_entry(env, state, slave, od, index, static_cast<std::uint8_t>(s),
                               kLayoutValueInfo, nullptr, 0, outcome, nullptr, queue);
        });
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    if (!still_in_use(state, od, serial) || object_of(od, index) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_COE_OD_OBJECT* object = object_of(od, index);
    if (entries != 0) {
        object->last_subindex = entries;
    }
    result = lay_out(env, object);
    if (TARN_SUCCEEDED(result)) {
        *max_subindex = entries;
    }
    return result;
}

// The object of a dictionary in use, or null.
TARN_COE_OD_OBJECT* prepared(const OdState* state, const TARN_COE_OD* od, std::uint16_t index)
{
    return in_use(state, od) ? object_of(od, index) : nullptr;
}

TARN_RESULT od_ca_upload(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index)
{
    OdState* state = state_of(context);
    // One walk of the table: the number the dictionary is in use with also says that it is.
    const std::uint64_t serial = serial_of(state, od);
    TARN_COE_OD_OBJECT* object = serial != 0 ? object_of(od, index) : nullptr;
    if (object == nullptr || object->upload_image == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The transfer writes into a buffer of its own: the image may be laid out anew while it runs.
    std::uint8_t* image = object->upload_image;
    const std::uint16_t size = object->upload_size;
    auto* copy = static_cast<std::uint8_t*>(allocate(env, size));
    if (copy == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t received = 0;
    TARN_RESULT result =
        sdo_transfer(env, state, od->slave, index, 1, true, true, copy, size, &received);
    object = still_in_use(state, od, serial) ? object_of(od, index) : nullptr;
    if (TARN_SUCCEEDED(result) && object != nullptr && object->upload_image == image &&
        object->upload_size == size) {
        std::memcpy(image, copy, received < size ? received : size);
    } else if (TARN_SUCCEEDED(result)) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    release(env, copy);
    return result;
}

TARN_RESULT od_ca_download(TARN_ENV* env, void* context, TARN_COE_OD* od, std::uint16_t index)
{
    OdState* state = state_of(context);
    TARN_COE_OD_OBJECT* object = prepared(state, od, index);
    if (object == nullptr || object->download_image == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* copy = copy_of(env, object->download_image, object->download_size);
    if (copy == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT result = sdo_transfer(env, state, od->slave, index, 1, false, true, copy,
                                            object->download_size, nullptr);
    release(env, copy);
    return result;
}

// ---- values in the images -----------------------------------------------------------------------

void copy_bits(const std::uint8_t* from, std::uint32_t from_bit, std::uint8_t* to,
               std::uint32_t to_bit, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t f = from_bit + i;
        const std::uint32_t t = to_bit + i;
        const auto mask = static_cast<std::uint8_t>(1u << (t % 8));
        if (((from[f / 8] >> (f % 8)) & 1u) != 0) {
            to[t / 8] = static_cast<std::uint8_t>(to[t / 8] | mask);
        } else {
            to[t / 8] = static_cast<std::uint8_t>(to[t / 8] & ~mask);
        }
    }
}

// The entry of a value access: 0x8002 for subindex 0 or one beyond the last, 0x8103 for one not
// described.
TARN_RESULT value_entry(const TARN_COE_OD_OBJECT* object, std::uint8_t subindex,
                        TARN_COE_OD_ENTRY** entry)
{
    if (subindex == 0 || subindex > object->last_subindex) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *entry = entry_of(object, subindex);
    if (*entry == nullptr || (*entry)->description == nullptr) {
        return TARN_E_COE_INCOMPLETE_ENTRY;
    }
    return TARN_S_OK;
}

TARN_RESULT od_get_value(TARN_ENV*, void* context, TARN_COE_OD* od, std::uint16_t index,
                         std::uint8_t subindex, void* buffer, std::uint32_t* size)
{
    if (buffer == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_COE_OD_OBJECT* object = prepared(state_of(context), od, index);
    if (object == nullptr || object->upload_image == nullptr || *size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_COE_OD_ENTRY* entry = nullptr;
    const TARN_RESULT result = value_entry(object, subindex, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((entry->object_access & kReadAccess) == 0) {
        return TARN_E_COE_WRITE_ONLY;
    }
    const std::uint32_t n = coe_value_bytes(entry->bit_length);
    if (*size < n) {
        return TARN_E_BUFFER_LIMIT;
    }
    // An entry beyond a shorter image (laid out before a later description) reads nothing.
    if (entry->read_offset + entry->bit_length > std::uint32_t{object->upload_size} * 8) {
        return TARN_E_COE_INCOMPLETE_ENTRY;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, n);
    copy_bits(object->upload_image, entry->read_offset, out, 0, entry->bit_length);
    *size = n;
    return TARN_S_OK;
}

TARN_RESULT od_set_value(TARN_ENV*, void* context, TARN_COE_OD* od, std::uint16_t index,
                         std::uint8_t subindex, const void* data)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_COE_OD_OBJECT* object = prepared(state_of(context), od, index);
    if (object == nullptr || object->download_image == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_COE_OD_ENTRY* entry = nullptr;
    const TARN_RESULT result = value_entry(object, subindex, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    if ((entry->object_access & kWriteAccess) == 0) {
        return TARN_E_COE_READ_ONLY;
    }
    if (entry->write_offset + entry->bit_length > std::uint32_t{object->download_size} * 8) {
        return TARN_E_COE_INCOMPLETE_ENTRY;
    }
    copy_bits(static_cast<const std::uint8_t*>(data), 0, object->download_image,
              entry->write_offset, entry->bit_length);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT coe_od_place_entries(TARN_COE_OD_OBJECT* object, std::uint32_t* write_bits,
                                 std::uint32_t* read_bits)
{
    if (object->last_subindex == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *write_bits = 0;
    *read_bits = 0;
    // An entry of more than 7 bits starts on a byte, unless it is a gap (data type 0).
    const auto place = [](std::uint32_t& counter, const TARN_COE_OD_ENTRY& e) {
        if (counter % 8 != 0 && e.bit_length > 7 && e.data_type != 0) {
            counter = (counter / 8 + 1) * 8;
        }
        const std::uint32_t at = counter;
        counter += e.bit_length;
        return at;
    };
    for (std::uint32_t s = 1; s <= object->last_subindex; ++s) {
        TARN_COE_OD_ENTRY* e = entry_of(object, static_cast<std::uint8_t>(s));
        if (e == nullptr || e->description == nullptr) {
            return TARN_E_COE_INCOMPLETE_ENTRY;
        }
        if (e->bit_length == 0) {
            continue;
        }
        if ((e->object_access & kWriteAccess) != 0) {
            e->write_offset = place(*write_bits, *e);
        }
        if ((e->object_access & kReadAccess) != 0) {
            e->read_offset = place(*read_bits, *e);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT coe_od_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_COE_OD, kRegistrations,
                                  std::size(kRegistrations));
}
