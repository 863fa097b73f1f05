// The VoE module (module 0x32): its state per master and per WORK and SYNQ executor environment,
// the bare VoE requests it builds for callers, the engine it attaches to the VoE exchanges of the
// mailbox module (one packet in one mailbox frame, either way), the queued writes with their
// reports, the packets slaves send on their own with their publication in the process image, and
// its event texts.
//
// A queued write or a received packet is one packet record from the moment it is taken until it
// is reported. Records come from the WORK executor's heap and go back there: a record that SYNQ
// reports is handed back to WORK to be freed, as every environment's heap belongs to its own
// thread. Records move between the executors only through posted tasks. The master's state
// holds the callbacks and the writer of the published variables, which the API (master
// environment), WORK and SYNQ share: they are guarded by the module's critical section, and a
// callback is always called after the section has been left.
#include "protocols/voe/voe.h"

#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_master.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "mailbox/request/mailbox_request_services.h"
#include "mailbox/stream/mailbox_stream.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "protocols/voe/voe_packet.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <iterator>

namespace {

using tarn::base::MAILBOX_TYPE_VOE;

// The length a new request gets before any data are added: both headers, so that data written
// later follow them.
constexpr std::uint32_t kHeaderBytes = tarn::base::MAILBOX_HEADER_SIZE + VOE_HEADER_SIZE;

// One slave's entry in the master's list. An entry with a null callback stays in the list and
// counts as no callback; set_callback uses it again for the same station.
struct VoeCallback {
    std::uint16_t station;
    TARN_VOE_CALLBACK_HANDLER callback;
};

// A published variable: its name, type and size, where it stands in the inputs.
struct VoeVariable {
    const char* name;
    TARN_DATA_TYPE type;
    std::uint32_t bits;
};

constexpr TARN_DATA_TYPE kRawBytes = 36;
// The order is shared by the offsets in VoeState, the values in publish and the variable numbers
// in the events, so a new entry must be added to the values as well. Data has to stay last,
// because publish finds it by its position and writes just the bytes received.
constexpr VoeVariable kVariables[] = {
    {"Master.Mailbox.VoE.Input.PacketNumber", TARN_DATA_TYPE_WORD, 16},
    {"Master.Mailbox.VoE.Input.SlaveAddress", TARN_DATA_TYPE_WORD, 16},
    {"Master.Mailbox.VoE.Input.VendorID", TARN_DATA_TYPE_DWORD, 32},
    {"Master.Mailbox.VoE.Input.VendorType", TARN_DATA_TYPE_WORD, 16},
    {"Master.Mailbox.VoE.Input.DataLength", TARN_DATA_TYPE_WORD, 16},
    {"Master.Mailbox.VoE.Input.Data", kRawBytes, VOE_DATA_MAX * 8},
};
constexpr std::uint32_t kVariableCount = std::size(kVariables);

// Each of the three environments has such a block, but the fields from the lock on are used in the
// master's alone. WORK and SYNQ reach that one through the master pointer in a record or an order,
// or through master_of.
struct VoeState {
    TARN_ENV* env;
    VoeState* master; // the master environment's state
    // Master only.
    TARN_CRITICAL_SECTION* lock;
    // A growing array with at most one entry per station. It may move when it grows, so it is read
    // and changed under the lock.
    VoeCallback* callbacks;
    std::uint32_t callback_count;
    std::uint32_t callback_capacity;
    std::uint8_t configured;
    // Set as soon as the block exists, so that release_publication gives it back even when a later
    // step of configure fails.
    std::uint8_t block_allocated;
    std::uint32_t block_offset;            // bytes, in the inputs
    std::uint32_t offsets[kVariableCount]; // bit offsets of the variables
    // Doubles as the sign that publishing is possible: it is set last and taken away first, both
    // under the lock, and publish touches the buffer only while it is set.
    TARN_PI_AREA_CLIENT* writer;
    // Comes from the master environment's heap and is freed there, although WORK fills it. It
    // lives as long as the configuration, not for one packet.
    std::uint8_t* writer_buffer;
    // Counts the packets published since the configuration was loaded. It starts at 0 and is
    // raised before use, so the first packet carries 1, and 0 follows 65535.
    std::uint16_t packet_number;
};

// One packet: a queued write, or a packet a slave sent on its own.
struct VoeRecord {
    // Lets the SYNQ and WORK tasks reach the callbacks and the writer without going through their
    // own environment's state.
    VoeState* master;
    // Null once the request has been destroyed, which keeps record_release from destroying it a
    // second time.
    TARN_MAILBOX_REQUEST* request;
    std::uint16_t station;
    std::uint32_t vendor_id;
    std::uint16_t vendor_type;
    std::uint32_t user_value;
    std::uint32_t timeout;
    std::uint32_t length; // write: the data bytes; received: the bytes of the packet so far
    // The first failure while a received packet is read stays here and stops further reading; for
    // a write it is the outcome that the report carries.
    TARN_RESULT result;
    std::uint8_t reported; // a write whose slave had a callback when it was queued
    // A write keeps just the caller's data here, as request_init writes the VoE header into the
    // request. A received packet is kept with its header and is parsed again wherever it is used.
    std::uint8_t data[VOE_PACKET_MAX];
};

// A write as its caller hands it over, alive while the caller waits for WORK to take it.
struct VoeOrder {
    VoeState* master;
    std::uint16_t station;
    std::uint32_t vendor_id;
    std::uint16_t vendor_type;
    std::uint32_t user_value;
    std::uint16_t length;
    const void* data;
    std::uint32_t timeout;
    // Wakes the caller. WORK completes it after its last use of the order; when the post fails,
    // add_write_data completes it itself.
    TARN_ASYNC_REQUEST* request;
};

// The engine's record of one exchange.
struct VoeTransfer {
    TARN_MAILBOX_EXCHANGE* exchange;
    std::uint16_t station;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request);
TARN_RESULT request_init(TARN_ENV* env, void* context, std::uint16_t station,
                         std::uint32_t vendor_id, std::uint16_t vendor_type, TARN_SYNC_QUEUE* queue,
                         TARN_MAILBOX_REQUEST** request);
TARN_RESULT api_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                               std::uint32_t vendor_id, std::uint16_t vendor_type,
                               TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                               TARN_HANDLE* handle);
TARN_RESULT set_callback(TARN_ENV* env, void* context, std::uint16_t station,
                         TARN_VOE_CALLBACK_HANDLER callback);
TARN_RESULT add_write_data(TARN_ENV* env, void* context, std::uint16_t station,
                           std::uint32_t vendor_id, std::uint16_t vendor_type,
                           std::uint32_t user_value, std::uint16_t length, const void* data,
                           std::uint32_t timeout);
TARN_RESULT queue_write(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT on_write_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TARN_RESULT report_write(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT on_packet(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT deliver_packet(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);
TARN_RESULT free_record(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);

constexpr TarnEventText kTexts[] = {
    {TARN_EVT_VOE_INVALID_VARIABLE, "Invalid VoE PI variable %u: got bit size %u"},
    {TARN_EVT_VOE_PI_ALLOCATION, "PI allocation of size %u for MailboxVoE failed with code 0x%04X"},
    {TARN_EVT_VOE_START_FAILED, "Start VoE protocol routine failed with code 0x%04X"},
    {TARN_EVT_VOE_ADD_VARIABLE,
     "Add VoE PI variable %u with bit offset %u failed, error code 0x%04X"},
    {TARN_EVT_VOE_TOO_SHORT, "VoE packet for slave %u is too short"},
};

constexpr std::uint32_t kPriority = 0x2000;
constexpr TARN_TASK_DESC kQueueWriteDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                            SVC_VOE_QUEUE_WRITE.id};
constexpr TARN_TASK_DESC kFreeRecordDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                            SVC_VOE_FREE_RECORD.id};
// Persistent, as is the packet task below: both handlers return without ending the record while
// the request has not finished, so the same task has to be able to run again for it.
constexpr TARN_TASK_DESC kWriteDoneDesc = {TARN_EXECUTOR_WORK, kPriority, TARN_TASK_PERSISTENT,
                                           SVC_VOE_ON_WRITE_DONE.id};
constexpr TARN_TASK_DESC kReportWriteDesc = {TARN_EXECUTOR_SYNQ, kPriority, 0,
                                             SVC_VOE_REPORT_WRITE.id};
constexpr TARN_TASK_DESC kPacketDesc = {TARN_EXECUTOR_WORK, kPriority, TARN_TASK_PERSISTENT,
                                        SVC_VOE_ON_PACKET.id};
constexpr TARN_TASK_DESC kDeliverDesc = {TARN_EXECUTOR_SYNQ, 0x2100, 0, SVC_VOE_DELIVER_PACKET.id};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
constexpr TARN_ENV_KIND_MASK kStates = kMasterAndWork | TARN_ENV_KIND_SYNQ;

// The environment masks are part of the locking and ownership rules. Services that take or free
// records are bound to WORK, those that call the users' callbacks to SYNQ; moving one would free
// memory on the wrong heap or run a callback on the wrong thread.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<VoeState>(kStates, state_init, state_fini),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER, 63),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_VOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_ACCEPT_UNSOLICITED, accept_unsolicited>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_REQUEST_INIT, request_init>(kMasterAndWork),
    registrar_implement<SVC_VOE_REQUEST_CREATE, api_request_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_VOE_SET_CALLBACK_HANDLER, set_callback>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_VOE_ADD_WRITE_DATA, add_write_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_VOE_QUEUE_WRITE, queue_write>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_FREE_RECORD, free_record>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_ON_WRITE_DONE, on_write_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_REPORT_WRITE, report_write>(TARN_ENV_KIND_SYNQ),
    registrar_implement<SVC_VOE_ON_PACKET, on_packet>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VOE_DELIVER_PACKET, deliver_packet>(TARN_ENV_KIND_SYNQ),
};

// ---- state --------------------------------------------------------------------------------------

VoeState* state_of(void* context)
{
    return static_cast<VoeState*>(context);
}

// For services that run on WORK with WORK's own state as their context. The result can be null,
// and the caller has to check it.
VoeState* master_of(TARN_ENV* env, void* context)
{
    return registrar_master_state(env, state_of(context), TARN_MODULE_VOE);
}

void free_block(TARN_ENV* env, void* block)
{
    (void)service_call(env, SVC_MEMORY_FREE, block);
}

// The master's block names itself as master and creates the lock before any service can use it.
// The executors' blocks get no lock, and state_fini tells the two apart by that self reference.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    VoeState* state = state_of(block);
    state->env = env;
    if ((kind & TARN_ENV_KIND_EXECUTORS) == 0) {
        state->master = state;
        TarnInitializeCriticalSection(&state->lock, "VoE");
        if (state->lock == nullptr) {
            return TARN_E_NO_MEMORY;
        }
    }
    return TARN_S_OK;
}

// Frees what the master's block still owns and leaves an executor's block alone. Each pointer is
// checked first, as state_init may have failed before the lock existed and on_config_unload may
// already have freed the buffer.
void state_fini(TARN_ENV* env, void* block)
{
    VoeState* state = state_of(block);
    if (state->master != state) {
        return;
    }
    if (state->callbacks != nullptr) {
        free_block(env, state->callbacks);
        state->callbacks = nullptr;
    }
    if (state->writer_buffer != nullptr) {
        free_block(env, state->writer_buffer);
        state->writer_buffer = nullptr;
    }
    if (state->lock != nullptr) {
        TarnDeleteCriticalSection(state->lock);
        state->lock = nullptr;
    }
}

// The slave's callback now, null when none (under the lock).
TARN_VOE_CALLBACK_HANDLER callback_of(VoeState* master, std::uint16_t station)
{
    TARN_VOE_CALLBACK_HANDLER found = nullptr;
    TarnEnterCriticalSection(master->lock);
    for (std::uint32_t i = 0; i < master->callback_count; ++i) {
        if (master->callbacks[i].station == station) {
            found = master->callbacks[i].callback;
            break;
        }
    }
    TarnLeaveCriticalSection(master->lock);
    return found;
}

// Records come from the WORK executor's heap (env) and are freed there.
TARN_RESULT record_take(TARN_ENV* env, VoeState* master, VoeRecord** out)
{
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(VoeRecord), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* record = static_cast<VoeRecord*>(block);
    // Later steps count on the zeros: on_packet appends at length 0 and reads while result is
    // TARN_S_OK, and record_release skips a null request.
    std::memset(record, 0, sizeof(*record));
    record->master = master;
    *out = record;
    return TARN_S_OK;
}

// WORK.
void record_release(TARN_ENV* env, VoeRecord* record)
{
    if (record->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, record->request);
        record->request = nullptr;
    }
    free_block(env, record);
}

// SYNQ: the reported record goes back to WORK (when the post fails at the master's end, the
// record stays in WORK's heap, which goes with its environment).
void record_hand_back(TARN_ENV* env, VoeRecord* record)
{
    (void)service_call(env, SVC_TASK_POST, &kFreeRecordDesc,
                       reinterpret_cast<std::uintptr_t>(record), TARN_EXECUTOR_WORK);
}

// The receiving end of record_hand_back: runs on WORK, whose heap the record came from.
TARN_RESULT free_record(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    record_release(env, reinterpret_cast<VoeRecord*>(argument));
    return TARN_S_OK;
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// ---- the engine on an exchange ------------------------------------------------------------------

VoeTransfer* transfer_of(TARN_MAILBOX_EXCHANGE* exchange)
{
    return static_cast<VoeTransfer*>(exchange->context);
}

// Called through the exchange's release pointer. Clearing the context makes a second call
// harmless.
void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    if (exchange->context != nullptr) {
        free_block(env, exchange->context);
        exchange->context = nullptr;
    }
}

// The request's whole outgoing data go into one frame: nothing is sent before the last chunk is
// there; more than the frame's room answers 0x8638, less than a VoE header 0x8636.
TARN_RESULT transfer_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                          std::uint32_t capacity, std::uint32_t* length)
{
    // Collected here first, so that the frame buffer stays untouched when the data turn out too
    // long or too short.
    std::uint8_t packet[TARN_MAILBOX_RING_CAPACITY + 1];
    // Asks for one byte more than fits, to tell a full frame from too many data. With room for 100
    // bytes it asks for 101: a count of 101 is refused, a count of 100 is sent. The limit of the
    // ring's capacity keeps the read within the local array.
    const std::uint32_t wanted =
        capacity < TARN_MAILBOX_RING_CAPACITY ? capacity + 1 : TARN_MAILBOX_RING_CAPACITY;
    std::uint32_t count = 0;
    const TARN_RESULT read = mailbox_exchange_read_some(env, exchange, packet, wanted, &count);
    // Covers data that are not complete yet as well as real failures. Nothing has been sent, and
    // the exchange stays open for another call.
    if (read != TARN_S_OK) {
        return read;
    }
    if (count > capacity) {
        return TARN_E_MBX_LENGTH_INCONSISTENT;
    }
    if (count < VOE_HEADER_SIZE) {
        raise(env, TARN_EVT_VOE_TOO_SHORT, transfer_of(exchange)->station);
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::memcpy(buffer, packet, count);
    *length = count;
    // VoE knows no answer to a write, so the exchange ends as soon as its packet has been put into
    // the frame.
    mailbox_exchange_complete(env, exchange);
    return TARN_S_OK;
}

// A packet of the slave's: as it came, into the answer, which completes the exchange.
TARN_RESULT transfer_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                             const std::uint8_t* data, std::uint32_t, std::uint32_t length)
{
    TARN_VOE_PACKET_VIEW view = {};
    // Parsed as a check before anything is stored; the view is not used further. Only a packet
    // that is too short raises an event, other failures go back as their code.
    const TARN_RESULT parsed = voe_packet_parse(data, length, &view);
    if (parsed == TARN_E_MBX_DATA_TOO_SHORT) {
        raise(env, TARN_EVT_VOE_TOO_SHORT, transfer_of(exchange)->station);
    }
    if (parsed != TARN_S_OK) {
        return parsed;
    }
    const TARN_RESULT written = mailbox_exchange_write_answer(env, exchange, data, length);
    // The exchange must stay open here. Completing it with an answer that was not stored would
    // give on_packet a finished request without its packet.
    if (written != TARN_S_OK) {
        return written;
    }
    mailbox_exchange_complete(env, exchange);
    return TARN_S_OK;
}

// Connects one exchange to this engine. The direction decides its single active side: a packet of
// the master is only filled, one of the slave only received, and the other pointer is null.
TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t, std::uint32_t direction)
{
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(VoeTransfer), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<VoeTransfer*>(block);
    transfer->exchange = exchange;
    transfer->station = station;
    // The exchange owns the block from here on and gives it back through release.
    exchange->context = transfer;
    exchange->release = transfer_release;
    const bool from_master = direction == TARN_MAILBOX_FROM_MASTER;
    exchange->fill = from_master ? transfer_fill : nullptr;
    exchange->receive = from_master ? nullptr : transfer_receive;
    return TARN_S_OK;
}

// ---- requests -----------------------------------------------------------------------------------

TARN_RESULT request_init(TARN_ENV* env, void*, std::uint16_t station, std::uint32_t vendor_id,
                         std::uint16_t vendor_type, TARN_SYNC_QUEUE* queue,
                         TARN_MAILBOX_REQUEST** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    // Station 0 and vendor 0 are refused before anything has been allocated.
    if (station == 0 || vendor_id == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                      std::uint32_t{MAILBOX_TYPE_VOE}, queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The length comes before the header bits: it makes the room that the next write fills, right
    // behind the mailbox header.
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, kHeaderBytes);
    if (TARN_SUCCEEDED(result)) {
        std::uint8_t header[VOE_HEADER_SIZE];
        voe_header_store(header, vendor_id, vendor_type);
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request,
                              std::uint32_t{tarn::base::MAILBOX_HEADER_SIZE * 8},
                              std::uint32_t{VOE_HEADER_SIZE * 8}, static_cast<const void*>(header));
    }
    // The caller gets no pointer on failure, so the half built request has to be destroyed here.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
        return result;
    }
    *out = request;
    return TARN_S_OK;
}

// Resolves the caller's queue handle, builds the request through request_init and registers it if
// a handle is wanted. A null handle pointer is allowed; the caller then has just the request
// pointer.
TARN_RESULT api_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                               std::uint32_t vendor_id, std::uint16_t vendor_type,
                               TARN_HANDLE queue_handle, TARN_MAILBOX_REQUEST** request,
                               TARN_HANDLE* handle)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = mailbox_request_queue_of(env, queue_handle, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    result = request_init(env, context, station, vendor_id, vendor_type, queue, request);
    if (TARN_SUCCEEDED(result) && handle != nullptr) {
        result = mailbox_request_register(env, *request, handle);
        // With the registration failed the caller must not go on with the request, so its pointer
        // is cleared.
        if (TARN_FAILED(result)) {
            *request = nullptr;
        }
    }
    return result;
}

// ---- callbacks and queued writes ----------------------------------------------------------------

TARN_RESULT check_slave(TARN_ENV* env, std::uint16_t station)
{
    if (station == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, station,
                        std::uint16_t{MAILBOX_TYPE_VOE});
}

// Sets, replaces or removes a slave's callback. Removing stores null and keeps the entry, so the
// array does not shrink. The search, the growth and the store happen in one stay under the lock,
// since WORK and SYNQ read the array at the same time.
TARN_RESULT set_callback(TARN_ENV* env, void* context, std::uint16_t station,
                         TARN_VOE_CALLBACK_HANDLER callback)
{
    VoeState* master = state_of(context);
    const TARN_RESULT checked = check_slave(env, station);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    TarnEnterCriticalSection(master->lock);
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t i = 0;
    while (i < master->callback_count && master->callbacks[i].station != station) {
        ++i;
    }
    if (i == master->callback_count) {
        if (master->callback_count == master->callback_capacity) {
            // Grows from 8 to 16 to 32 and so on, so few registrations have to move the array.
            const std::uint32_t capacity =
                master->callback_capacity == 0 ? 8 : master->callback_capacity * 2;
            void* block = master->callbacks;
            result =
                service_call(env, SVC_MEMORY_REALLOC,
                             static_cast<std::uint32_t>(capacity * sizeof(VoeCallback)), &block);
            if (TARN_SUCCEEDED(result) && block == nullptr) {
                result = TARN_E_NO_MEMORY;
            }
            // Pointer and capacity change together and only on success; after a failed growth the
            // old array and its count still describe the callbacks.
            if (TARN_SUCCEEDED(result)) {
                master->callbacks = static_cast<VoeCallback*>(block);
                master->callback_capacity = capacity;
            }
        }
        if (TARN_SUCCEEDED(result)) {
            // The new entry lands at index i, which equals the old count, so the store below
            // serves both a new and a known station.
            master->callbacks[master->callback_count++] = {station, nullptr};
        }
    }
    if (TARN_SUCCEEDED(result)) {
        master->callbacks[i].callback = callback;
    }
    TarnLeaveCriticalSection(master->lock);
    return result;
}

// Hands a write to WORK and waits until WORK has copied it, so the caller may reuse its data at
// once. The result tells whether the packet was taken, not whether it was sent: TARN_S_PENDING
// announces a report to the callback, TARN_S_OK means that none will come.
TARN_RESULT add_write_data(TARN_ENV* env, void* context, std::uint16_t station,
                           std::uint32_t vendor_id, std::uint16_t vendor_type,
                           std::uint32_t user_value, std::uint16_t length, const void* data,
                           std::uint32_t timeout)
{
    VoeState* master = state_of(context);
    // Null data are fine for a packet without any. The upper limit matters for memory too, as
    // queue_write copies this many bytes into the fixed array of the record.
    if (station == 0 || vendor_id == 0 || (data == nullptr && length != 0) ||
        length > VOE_DATA_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result = check_slave(env, station);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Lives on this stack, which is why the function waits without a time limit: returning earlier
    // would leave WORK with a pointer to a dead order.
    VoeOrder order = {master, station, vendor_id, vendor_type, user_value,
                      length, data,    timeout,   nullptr};
    TARN_SYNC_QUEUE* queue = nullptr;
    result = service_call(env, SVC_SYNCQUEUE_CREATE, 8u, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &order.request);
    if (TARN_SUCCEEDED(result)) {
        // Until WORK has taken the packet over: the caller's data are read there.
        const TARN_RESULT posted =
            service_call(env, SVC_TASK_POST, &kQueueWriteDesc,
                         reinterpret_cast<std::uintptr_t>(&order), TARN_EXECUTOR_WORK);
        // Without WORK nobody else would complete the request, and the wait below would not end.
        if (TARN_FAILED(posted)) {
            asyncreq_complete(env, order.request, posted);
        }
        result = service_call(env, SVC_ASYNCREQ_WAIT, order.request, 0xFFFFFFFFu);
        if (TARN_SUCCEEDED(result)) {
            // Replaces the wait's own success by what WORK stored for the order, be it pending,
            // done or out of memory.
            asyncreq_get_result(order.request, &result);
        }
        (void)service_call(env, SVC_ASYNCREQ_RELEASE, order.request);
    }
    (void)service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    return result;
}

// The write's end goes to SYNQ when it is reported, else the record goes now.
void write_finished(TARN_ENV* env, VoeRecord* record, TARN_RESULT result)
{
    record->result = result;
    if (record->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, record->request);
        record->request = nullptr;
    }
    if (record->reported != 0 &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kReportWriteDesc,
                                    reinterpret_cast<std::uintptr_t>(record),
                                    TARN_EXECUTOR_SYNQ))) {
        return;
    }
    record_release(env, record);
}

// Makes and starts the write's request; a failure reports the write at once.
void start_write(TARN_ENV* env, void* context, VoeRecord* record)
{
    TARN_RESULT result =
        request_init(env, context, record->station, record->vendor_id, record->vendor_type,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), &record->request);
    if (TARN_SUCCEEDED(result)) {
        // A packet without data still asks for a limit of one byte instead of zero.
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, record->request,
                              record->length > 0 ? record->length : std::uint32_t{1});
    }
    // Zero leaves the request with the timeout it was created with.
    if (TARN_SUCCEEDED(result) && record->timeout != 0) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, record->request, record->timeout);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, record->request,
                              &kWriteDoneDesc, reinterpret_cast<std::uintptr_t>(record));
    }
    if (TARN_FAILED(result)) {
        write_finished(env, record, result);
        return;
    }
    std::uint32_t taken = 0;
    result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, record->request,
                          static_cast<const void*>(record->data), record->length, std::uint32_t{1},
                          &taken);
    if (TARN_FAILED(result)) {
        // A request that has started ends through its completion.
        std::uint32_t flags = 0;
        std::uint32_t status = 0;
        (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
        // If the abort is accepted, on_write_done gets the record later and ends it, so it must
        // not be released here. Only a request that has already finished, or that can't be
        // aborted, is ended directly.
        if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0 &&
            TARN_SUCCEEDED(service_call(env, SVC_MAILBOX_REQUEST_ABORT, record->request))) {
            return;
        }
        write_finished(env, record, result);
    }
}

// Copies the order into a record of its own before it wakes the caller. It returns TARN_S_OK even
// when there is no memory, because the failure reaches the caller through the order's request.
TARN_RESULT queue_write(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* order = reinterpret_cast<VoeOrder*>(argument);
    VoeRecord* record = nullptr;
    TARN_RESULT result = record_take(env, order->master, &record);
    if (TARN_FAILED(result)) {
        asyncreq_complete(env, order->request, result);
        return TARN_S_OK;
    }
    record->station = order->station;
    record->vendor_id = order->vendor_id;
    record->vendor_type = order->vendor_type;
    record->user_value = order->user_value;
    record->timeout = order->timeout;
    record->length = order->length;
    if (order->length != 0) {
        std::memcpy(record->data, order->data, order->length);
    }
    // Decided before the caller goes on, so that its result and the later report agree:
    // TARN_S_PENDING is returned exactly when reported is set.
    record->reported = callback_of(order->master, order->station) != nullptr ? 1 : 0;
    // The caller goes on from here; the order is gone with it.
    asyncreq_complete(env, order->request, record->reported != 0 ? TARN_S_PENDING : TARN_S_OK);
    // Failures from here on no longer reach the caller; they end up in the report, if there is
    // one.
    start_write(env, context, record);
    return TARN_S_OK;
}

// Runs on WORK when the request signals a change, which need not be its end. After write_finished
// the record may already belong to SYNQ or be gone.
TARN_RESULT on_write_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<VoeRecord*>(argument);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    // An error answer takes precedence over the status, so the report carries one fixed code for
    // it.
    if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
        result = TARN_E_MBX_ERROR_DATA;
    } else if (TARN_FAILED(status)) {
        result = static_cast<TARN_RESULT>(status);
    }
    write_finished(env, record, result);
    return TARN_S_OK;
}

// The callback is looked up again, since it may have been replaced or removed since the write was
// queued. In the latter case the report is dropped, but the record still goes back to WORK.
TARN_RESULT report_write(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<VoeRecord*>(argument);
    const TARN_VOE_CALLBACK_HANDLER callback = callback_of(record->master, record->station);
    if (callback != nullptr) {
        TARN_VOE_REPORT report = {};
        report.station_address = record->station;
        report.vendor_id = record->vendor_id;
        report.vendor_type = record->vendor_type;
        report.user_value = record->user_value;
        report.kind = TARN_VOE_REPORT_WRITTEN;
        report.length = static_cast<std::uint16_t>(record->length);
        // Points into the record, so it is valid only until the callback returns; the record is
        // handed back right after. A callback that needs the data longer has to copy them.
        report.data = record->data;
        report.result = record->result;
        callback(&report);
    }
    record_hand_back(env, record);
    return TARN_S_OK;
}

// ---- packets of the slaves' own -----------------------------------------------------------------

TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request)
{
    VoeState* master = master_of(env, context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    VoeRecord* record = nullptr;
    TARN_RESULT result = record_take(env, master, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    record->station = station;
    // The whole packet, header and 1474 data bytes, fits the answer buffer.
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_READ_LIMIT, request, VOE_PACKET_MAX);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, request, &kPacketDesc,
                              reinterpret_cast<std::uintptr_t>(record));
    }
    if (TARN_FAILED(result)) {
        free_block(env, record); // the mailbox module destroys the request
        return result;
    }
    // Set last: from here on the record owns the request, and on_packet destroys it.
    record->request = request;
    return TARN_S_OK;
}

// Writes the packet into the published variables (WORK): the next packet number first in the
// buffer, the image updated once.
void publish(TARN_ENV* env, VoeState* master, const VoeRecord* record)
{
    TARN_VOE_PACKET_VIEW view = {};
    if (TARN_FAILED(voe_packet_parse(record->data, record->length, &view)) || view.length == 0) {
        return;
    }
    // Held for the whole update. release_publication takes the writer away under the same lock, so
    // the writer and its buffer can't vanish between two variables.
    TarnEnterCriticalSection(master->lock);
    if (master->configured != 0 && master->writer != nullptr) {
        const std::uint16_t number = ++master->packet_number;
        const std::uint16_t station = record->station;
        const std::uint16_t type = view.vendor_type;
        const auto length = static_cast<std::uint16_t>(view.length);
        // In the order of kVariables. The pointers refer to locals and to the record, which both
        // outlive the loop.
        const void* values[kVariableCount] = {&number, &station, &view.vendor_id,
                                              &type,   &length,  view.data};
        for (std::uint32_t i = 0; i < kVariableCount; ++i) {
            // Data is written at its real length: 10 bytes of data write 80 bits. What a longer
            // packet left behind them in the buffer is not cleared, so a reader has to go by
            // DataLength.
            const std::uint32_t bits =
                i + 1 == kVariableCount ? view.length * 8 : kVariables[i].bits;
            (void)service_call(env, SVC_PI_AREA_CLIENT_WRITE_BITS, master->writer,
                               master->offsets[i], bits, values[i],
                               static_cast<void*>(master->writer_buffer));
        }
        (void)service_call(env, SVC_PI_READ_ATTACHED, master->writer,
                           static_cast<void*>(master->writer_buffer));
    }
    TarnLeaveCriticalSection(master->lock);
}

// Collects a slave's packet, possibly over several runs, then publishes it and passes it to SYNQ.
// The record's length says where the next piece goes. Each way out after the request has finished
// either releases the record or gives it to SYNQ.
TARN_RESULT on_packet(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<VoeRecord*>(argument);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    // After a failed read no more data are taken, but the record waits for the request to finish,
    // as it still serves as the completion's argument.
    if (record->result == TARN_S_OK && (flags & TARN_MAILBOX_STATUS_DATA) != 0) {
        if (record->length < VOE_PACKET_MAX) {
            std::uint32_t read = 0;
            const TARN_RESULT got =
                service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, record->request,
                             static_cast<void*>(record->data + record->length),
                             VOE_PACKET_MAX - record->length, &read);
            if (TARN_FAILED(got)) {
                record->result = got;
            } else {
                record->length += read;
            }
        } else {
            // Data are waiting though the record is full: the packet is longer than VoE allows and
            // is dropped as a whole at the end.
            record->result = TARN_E_BUFFER_LIMIT;
        }
        (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    }
    // Judged by the status fetched again after the read, since reading may have changed it.
    // Without the finished flag a later run goes on from here.
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
        record->result = TARN_E_MBX_ERROR_DATA;
    } else if (TARN_FAILED(status)) {
        record->result = static_cast<TARN_RESULT>(status);
    }
    (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, record->request);
    record->request = nullptr;
    VoeState* master = record->master;
    if (TARN_FAILED(record->result) || record->length <= VOE_HEADER_SIZE) {
        record_release(env, record); // dropped, or a header alone: nothing to publish
        return TARN_S_OK;
    }
    // Before the post, because afterwards the record belongs to SYNQ, which may already be handing
    // it back.
    publish(env, master, record);
    // Spares the trip to SYNQ for slaves nobody listens to. If the post fails, the packet is
    // published all the same and just the callback misses it.
    if (callback_of(master, record->station) != nullptr &&
        TARN_SUCCEEDED(service_call(env, SVC_TASK_POST, &kDeliverDesc,
                                    reinterpret_cast<std::uintptr_t>(record),
                                    TARN_EXECUTOR_SYNQ))) {
        return TARN_S_OK;
    }
    record_release(env, record);
    return TARN_S_OK;
}

// Runs on SYNQ. The callback may have been removed since on_packet looked, so it is fetched again.
// The user value and the result of the report stay zero, as they describe a write. The data
// pointer is valid until the callback returns.
TARN_RESULT deliver_packet(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<VoeRecord*>(argument);
    const TARN_VOE_CALLBACK_HANDLER callback = callback_of(record->master, record->station);
    TARN_VOE_PACKET_VIEW view = {};
    if (callback != nullptr &&
        TARN_SUCCEEDED(voe_packet_parse(record->data, record->length, &view))) {
        TARN_VOE_REPORT report = {};
        report.station_address = record->station;
        report.vendor_id = view.vendor_id;
        report.vendor_type = view.vendor_type;
        report.kind = TARN_VOE_REPORT_RECEIVED;
        report.length = static_cast<std::uint16_t>(view.length);
        report.data = view.data;
        callback(&report);
    }
    record_hand_back(env, record);
    return TARN_S_OK;
}

// ---- the published variables --------------------------------------------------------------------

void release_publication(TARN_ENV* env, VoeState* master, TARN_SYNC_QUEUE* queue)
{
    TarnEnterCriticalSection(master->lock);
    // Taken out under the lock and destroyed outside it. Once the lock has been left, publish sees
    // no writer, so the buffer below can be freed without the lock.
    TARN_PI_AREA_CLIENT* writer = master->writer;
    master->writer = nullptr;
    master->configured = 0;
    TarnLeaveCriticalSection(master->lock);
    if (writer != nullptr) {
        (void)service_call(env, SVC_PI_AREA_CLIENT_DESTROY, writer, queue,
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (master->writer_buffer != nullptr) {
        free_block(env, master->writer_buffer);
        master->writer_buffer = nullptr;
    }
    if (master->block_allocated != 0) {
        (void)service_call(env, SVC_PI_BLOCK_FREE, TARN_PI_AREA_INPUTS, master->block_offset, queue,
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        master->block_allocated = 0;
    }
}

// The six variables, those the ENI lacks in a block of their own, and their writer.
TARN_RESULT configure(TARN_ENV* env, VoeState* master, TARN_SYNC_QUEUE* queue)
{
    bool present[kVariableCount] = {};
    std::uint32_t block_bytes = 0;
    for (std::uint32_t i = 0; i < kVariableCount; ++i) {
        TARN_PI_VARIABLE_INFO_EX info = {};
        // A failed lookup means that the variable is missing, and its size is added to the block.
        // With all six missing and 1474 bytes of data this makes 2 + 2 + 4 + 2 + 2 + 1474 = 1486
        // bytes.
        if (TARN_FAILED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX, kVariables[i].name, &info))) {
            block_bytes += kVariables[i].bits / 8;
            continue;
        }
        // A larger variable will do, but a smaller one or one that is no input can't take the
        // value. The load is then refused before anything has been allocated.
        if (info.bit_size < kVariables[i].bits || info.direction != TARN_PI_VARIABLE_INPUT) {
            raise(env, TARN_EVT_VOE_INVALID_VARIABLE, i, info.bit_size);
            return TARN_E_CONFIG_VERIFICATION;
        }
        present[i] = true;
        master->offsets[i] = info.bit_offset;
    }
    TARN_RESULT result = TARN_S_OK;
    if (block_bytes != 0) {
        result =
            service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS, 0u, block_bytes,
                         &master->block_offset, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            raise(env, TARN_EVT_VOE_PI_ALLOCATION, block_bytes, result);
            return result;
        }
        master->block_allocated = 1;
        // The block's offset is in bytes, the variables' are in bits. For a block at byte 100 with
        // all six missing, they start at bits 800, 816, 832, 864, 880 and 896. Skipping the same
        // variables as the sum above keeps them within the block.
        std::uint32_t at = master->block_offset * 8;
        for (std::uint32_t i = 0; i < kVariableCount; ++i) {
            if (present[i]) {
                continue;
            }
            result = service_call(env, SVC_PIVARS_ADD, kVariables[i].name, TARN_PI_VARIABLE_INPUT,
                                  kVariables[i].type, kVariables[i].bits, at);
            if (TARN_FAILED(result)) {
                raise(env, TARN_EVT_VOE_ADD_VARIABLE, i, at, result);
                return result;
            }
            master->offsets[i] = at;
            at += kVariables[i].bits;
        }
    }
    TARN_PI_AREA_CLIENT* writer = nullptr;
    result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &writer,
                          TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS);
    // Existing and added variables are mapped alike, each at its own offset. The loop ends at the
    // first failure, and the steps after it are skipped through the same result.
    for (std::uint32_t i = 0; i < kVariableCount && TARN_SUCCEEDED(result); ++i) {
        result =
            service_call(env, SVC_PI_AREA_CLIENT_MAP, writer, master->offsets[i],
                         kVariables[i].bits, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, writer, &size);
    }
    void* buffer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // Asks for at least one byte, so that a null buffer can be read as a lack of memory even
        // when the size is 0.
        result = service_call(env, SVC_MEMORY_ALLOC, std::size_t{size != 0 ? size : 1}, &buffer);
        if (TARN_SUCCEEDED(result) && buffer == nullptr) {
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_FAILED(result)) {
        // The master's state doesn't know this writer yet, so release_publication could not
        // destroy it.
        if (writer != nullptr) {
            (void)service_call(env, SVC_PI_AREA_CLIENT_DESTROY, writer, queue,
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        raise(env, TARN_EVT_VOE_START_FAILED, result);
        return result;
    }
    std::memset(buffer, 0, size);
    // Stored before the writer: as soon as the writer is visible under the lock, a packet on WORK
    // may be written into this buffer.
    master->writer_buffer = static_cast<std::uint8_t*>(buffer);
    TarnEnterCriticalSection(master->lock);
    master->writer = writer;
    master->packet_number = 0;
    master->configured = 1;
    TarnLeaveCriticalSection(master->lock);
    return TARN_S_OK;
}

// Runs in the master environment. What an earlier configuration left is released first, so a
// reload starts with no writer, buffer or block. When configure fails, its parts are taken back
// and the load gets its code.
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST**)
{
    VoeState* master = state_of(context);
    if (master == nullptr) {
        return TARN_S_OK;
    }
    release_publication(env, master, queue);
    if (TARN_FAILED(service_call(env, SVC_MAILBOX_IS_PROTOCOL_SUPPORTED,
                                 TARN_MAILBOX_TYPE{MAILBOX_TYPE_VOE}))) {
        return TARN_S_OK; // no VoE slave: nothing is published
    }
    const TARN_RESULT result = configure(env, master, queue);
    if (TARN_FAILED(result)) {
        release_publication(env, master, queue);
    }
    return result;
}

// Ends the publishing but leaves the callbacks registered; they stay until state_fini. Packets
// that arrive afterwards still reach them.
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST**)
{
    VoeState* master = state_of(context);
    if (master != nullptr) {
        release_publication(env, master, queue);
    }
    return TARN_S_OK;
}

} // namespace

// The module's one function outside the unnamed namespace. It records the table above, through
// which the state, hooks and services are reached.
TARN_RESULT voe_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_VOE, kRegistrations, std::size(kRegistrations));
}
