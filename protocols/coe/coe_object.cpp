// CoE object transfers (coe_object.h): the records and their completion task, the asynchronous
// transfer of a caller's block (SVC_COE_ADD_OBJECT), and the CoE mailbox channels whose
// operation is such a transfer of a block the channel holds (SVC_COE_API_REQUEST_CREATE, the
// channel's write and read).
#include "protocols/coe/coe_object.h"

#include "base/coe_wire.h"
#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_services.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/sync/syncobj_services.h"
#include "protocols/coe/coe.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

// The block is shared with applications in this layout (tarn/tarn_coe.h).
static_assert(sizeof(void*) == 8, "TARN_COE_OBJECT is laid out for 64-bit pointers");
// Applications fill this block directly, so a moved field must fail the build. The four 32-bit
// words from 24 to 39 run up to the event pointer at 40, whose eight bytes end the block at 48.
static_assert(offsetof(TARN_COE_OBJECT, size) == 8 && offsetof(TARN_COE_OBJECT, data) == 16 &&
              offsetof(TARN_COE_OBJECT, capacity) == 24 &&
              offsetof(TARN_COE_OBJECT, timeout) == 28 &&
              offsetof(TARN_COE_OBJECT, reserved) == 32 &&
              offsetof(TARN_COE_OBJECT, result) == 36 && offsetof(TARN_COE_OBJECT, event) == 40 &&
              sizeof(TARN_COE_OBJECT) == 48);

namespace {

using namespace tarn::base;

// Declared ahead because the registration table below names these functions as template arguments.
TARN_RESULT object_complete(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT add_object(TARN_ENV* env, void* context, TARN_COE_OBJECT* block);
TARN_RESULT api_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                               std::uint16_t index, std::uint8_t subindex, std::uint8_t flags,
                               const void* reserved, std::uint32_t* channel);

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

// The completion is offered in both kinds because kObjectTask carries the same mask; the two entry
// points that start work from outside are offered in the master environment alone.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_COE_OBJECT_COMPLETE, object_complete>(kMasterAndWork),
    registrar_implement<SVC_COE_ADD_OBJECT, add_object>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_COE_API_REQUEST_CREATE, api_request_create>(TARN_ENV_KIND_MASTER),
};

// A record's request reports where it was made: on the sync queue of the master environment's
// owner, or on WORK.
constexpr TARN_TASK_DESC kObjectTask = {kMasterAndWork, 0x2000, TARN_TASK_PERSISTENT,
                                        SVC_COE_OBJECT_COMPLETE.id};
// Bytes added each time the answer's buffer is full. An answer of 250 bytes grows it to 100, 200
// and 300, and the last read, 50 bytes into a room of 100, ends the loop.
constexpr std::uint32_t kGrowth = 100;
constexpr std::uint8_t kFlagsMask =
    TARN_COE_OBJECT_DOWNLOAD | TARN_COE_OBJECT_UPLOAD | TARN_COE_OBJECT_COMPLETE_ACCESS;

// What a CoE channel keeps in its protocol part: the block its operation transfers.
struct CoeChannelPart {
    // Its size pointer is set to the data_length of the channel that holds it, so the part must
    // not be copied to another channel or outlive its own.
    TARN_COE_OBJECT object;
};
// part_of lays the part over raw storage inside the channel; a larger part would run over whatever
// follows that storage.
static_assert(sizeof(CoeChannelPart) <= TARN_MAILBOX_CHANNEL_PROTOCOL_SIZE);

CoeChannelPart* part_of(TARN_MAILBOX_CHANNEL* channel)
{
    return reinterpret_cast<CoeChannelPart*>(channel->protocol_part);
}

// ---- records --------------------------------------------------------------------------------

// Reads what the request holds into the answer's growing buffer: the read's answer (0, 9) or
// error; 0x8001 when the buffer cannot grow. What a read reports beyond the room it was given
// is not counted.
TARN_RESULT read_answer(TARN_ENV* env, CoeAnswer* answer)
{
    for (;;) {
        // True on the first pass too, when both are 0, so the first buffer is allocated here as
        // well.
        if (answer->received == answer->buffer_size) {
            void* block = answer->buffer;
            if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                         std::size_t{answer->buffer_size} + kGrowth, &block)) ||
                block == nullptr) {
                // Buffer and size change only after a successful growth, so they still belong
                // together here and coe_answer_free can deal with them.
                return TARN_E_NO_MEMORY;
            }
            answer->buffer = static_cast<std::uint8_t*>(block);
            answer->buffer_size += kGrowth;
        }
        const std::uint32_t room = answer->buffer_size - answer->received;
        std::uint32_t read = 0;
        void* into = answer->buffer + answer->received;
        const TARN_RESULT result = answer->error_data != 0
                                       ? service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA,
                                                      answer->request, into, room, &read)
                                       : service_call(env, SVC_MAILBOX_REQUEST_READ_DATA,
                                                      answer->request, into, room, &read);
        // The cap keeps received at or below buffer_size; without it the room computed on the next
        // pass could wrap below zero.
        answer->received += std::min(read, room);
        // A read that fills the room may have left more behind, so the loop goes round. An answer
        // of exactly 100 bytes therefore grows the buffer to 200 and ends with a second read of 0.
        if (TARN_FAILED(result) || read < room) {
            return result;
        }
    }
}

// Can run several times for one transfer: each report collects what has arrived, and the one that
// sees the request finished runs the completion and gives the record back. It works in the
// environment stored in the record, not the one passed to the task.
TARN_RESULT object_complete(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<CoeObjectTransfer*>(argument);
    TARN_ENV* env = record->env;
    CoeAnswer& answer = record->answer;
    // Not finished yet: the record must stay alive, because the request still carries its address
    // as the completion's argument.
    if (!coe_answer_report(env, &answer)) {
        return TARN_S_OK;
    }
    // Error data count as an answer to deliver. Other failures skip the completion, and their code
    // reaches the block through coe_object_release.
    if ((TARN_SUCCEEDED(answer.result) || answer.result == TARN_E_MBX_ERROR_DATA) &&
        record->completion != nullptr) {
        // What the completion returns becomes the transfer's final result, which the release below
        // copies into the block.
        answer.result = record->completion(env, record);
    }
    coe_object_release(record, true);
    return TARN_S_OK;
}

// The notification used when a record has none of its own. It needs the block's event, which
// start_block demands whenever no queue is given.
void signal_event(TARN_ENV* env, CoeObjectTransfer* record)
{
    (void)service_call(env, SVC_SYNC_SIGNAL_EVENT, record->block->event);
}

// ---- the caller's block ---------------------------------------------------------------------

// The answer into the block: copied into its room, or its buffer handed over when the block
// has neither data nor room. Error data (an abort's code) are delivered the same way.
TARN_RESULT object_done(TARN_ENV*, CoeObjectTransfer* record)
{
    TARN_COE_OBJECT* block = record->block;
    if (TARN_FAILED(record->answer.result) && record->answer.result != TARN_E_MBX_ERROR_DATA) {
        return record->answer.result;
    }
    // A block with a pointer but no capacity, or the reverse, matches neither branch and receives
    // no bytes.
    if (block->data != nullptr && block->capacity != 0) {
        const std::uint32_t n = std::min(block->capacity, record->answer.received);
        if (n != 0) {
            std::memcpy(block->data, record->answer.buffer, n);
        }
    } else if (block->data == nullptr && block->capacity == 0) {
        // Ownership of the buffer passes to the block. Capacity then carries the answer's length,
        // which is where coe_channel_read takes it from.
        block->data = record->answer.buffer;
        block->capacity = record->answer.received;
        // Without this, coe_answer_free would free the buffer the block now owns.
        record->answer.buffer = nullptr;
        record->answer.buffer_size = 0;
        record->answer.received = 0;
    }
    if (block->size != nullptr) {
        *block->size = record->answer.received;
    }
    return record->answer.result;
}

// Exactly one direction must be set. Upload with complete access passes; both directions together,
// neither, or a bit outside the mask fails.
bool valid_flags(std::uint8_t flags)
{
    const std::uint8_t direction = flags & (TARN_COE_OBJECT_DOWNLOAD | TARN_COE_OBJECT_UPLOAD);
    return (flags & ~kFlagsMask) == 0 &&
           (direction == TARN_COE_OBJECT_DOWNLOAD || direction == TARN_COE_OBJECT_UPLOAD);
}

// The start of a block's transfer on the queue (the block's event armed for one when null).
TARN_RESULT start_block(TARN_ENV* env, TARN_ELEMENT_POOL** pool, TARN_COE_OBJECT* block,
                        TARN_SYNC_QUEUE* queue, CoeObjectNotify notify, void* owner)
{
    // With no queue the event is what gets armed and later signalled, so one of the two must be
    // there.
    if (block == nullptr || (queue == nullptr && block->event == nullptr) ||
        !valid_flags(block->flags)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool download = (block->flags & TARN_COE_OBJECT_DOWNLOAD) != 0;
    if (download && (block->data == nullptr || block->size == nullptr || *block->size == 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Complete access starts at subindex 0 or 1; it cannot begin in the middle of an object.
    if ((block->flags & TARN_COE_OBJECT_COMPLETE_ACCESS) != 0 && block->subindex > 1) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Asked before a record is taken, so the returns up to here have nothing to release.
    TARN_RESULT result = service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX, block->slave,
                                      std::uint16_t{MAILBOX_TYPE_COE});
    if (TARN_FAILED(result)) {
        return result;
    }
    // Only a download sends bytes of the block: an upload's size word is where its answer's
    // length goes, and may hold anything when it starts.
    const std::uint32_t size = download ? *block->size : 0;
    std::uint8_t packet[COE_SDO_FRAME_SIZE];
    const std::uint32_t length = coe_sdo_initiate_packet(
        packet, (block->flags & TARN_COE_OBJECT_UPLOAD) != 0,
        (block->flags & TARN_COE_OBJECT_COMPLETE_ACCESS) != 0, block->index, block->subindex, size);
    // An upload tells the engine how much room it has: a larger object ends at its first answer.
    if ((block->flags & TARN_COE_OBJECT_UPLOAD) != 0 && block->data != nullptr) {
        store_u32(packet + COE_SDO_DATA_OFFSET, block->capacity);
    }
    CoeObjectTransfer* record = nullptr;
    result = coe_object_start(env, pool, block, queue, block->slave, packet, length, object_done,
                              notify, &record);
    // coe_object_start has already given its record back, so there is nothing to release here.
    if (TARN_FAILED(result)) {
        return result;
    }
    // channel_notify reads the owner, so it has to be set before a finished transfer can be
    // reported. A failure inside coe_object_start does not need it, since a record with its own
    // notify is released there without calling it.
    record->owner = owner;
    // The whole download is held at once; an upload streams no bytes and only marks the end
    // (its request keeps the default limit: a request without room for outgoing data has none
    // to send from).
    if (size != 0) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, record->answer.request, size);
    }
    std::uint32_t taken = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, record->answer.request,
                         static_cast<const void*>(block->data), size, std::uint32_t{1}, &taken);
    }
    if (TARN_FAILED(result)) {
        record->answer.result = result;
        // On the event path the event is already armed, so it is signalled even though the start
        // failed. With a notify function the caller learns of the failure from the return value
        // alone.
        coe_object_release(record, notify == nullptr);
        return result;
    }
    // Cleared only once the start has succeeded: a refused or failed start leaves the caller's
    // size word as it was.
    if (block->size != nullptr) {
        *block->size = 0;
    }
    // Stands until coe_object_release replaces it with the final result.
    block->result = TARN_S_PENDING;
    return TARN_S_PENDING;
}

// The null queue and null notify select the event path: coe_object_start arms the block's event
// and signal_event reports the end.
TARN_RESULT add_object(TARN_ENV* env, void* context, TARN_COE_OBJECT* block)
{
    return start_block(env, coe_object_pool(context), block, nullptr, nullptr, nullptr);
}

// ---- CoE mailbox channels -------------------------------------------------------------------

void channel_notify(TARN_ENV* env, CoeObjectTransfer* record)
{
    // Called from coe_object_release while the record is still valid. The channel's result is
    // stored before the asynchronous request is completed, so whoever that wakes finds it in
    // place.
    auto* channel = static_cast<TARN_MAILBOX_CHANNEL*>(record->owner);
    channel->result = record->answer.result;
    (void)asyncreq_complete(env, static_cast<TARN_ASYNC_REQUEST*>(channel->operation),
                            record->answer.result);
}

TARN_RESULT api_request_create(TARN_ENV* env, void*, std::uint16_t station, std::uint16_t index,
                               std::uint8_t subindex, std::uint8_t flags, const void* reserved,
                               std::uint32_t* out)
{
    // Errors do not return early, so the event below is raised for refused calls as well. Its
    // third value packs the object: index 0x6040, subindex 2 and flags 1 give 0x01026040.
    TARN_RESULT result = TARN_S_OK;
    TARN_MAILBOX_CHANNEL* channel = nullptr;
    if (reserved != nullptr) {
        result = TARN_E_INVALID_ARGUMENTS;
    } else if (out == nullptr) {
        result = TARN_E_INVALID_POINTER;
    } else {
        result = service_call(env, SVC_MAILBOX_CHANNEL_CREATE, station,
                              std::uint32_t{MAILBOX_TYPE_COE}, &channel);
    }
    if (TARN_SUCCEEDED(result)) {
        CoeChannelPart* part = part_of(channel);
        *part = CoeChannelPart{};
        part->object.slave = channel->slave_index;
        part->object.index = index;
        part->object.subindex = subindex;
        // Not checked here: a bad combination is refused by start_block when the channel is
        // written.
        part->object.flags = flags;
        // The channel's own length word serves both ways: a download takes its size from it, and
        // object_done stores the answer's length there.
        part->object.size = &channel->data_length;
        part->object.timeout = channel->timeout_ms;
        *out = channel->id;
    }
    (void)service_call(
        env, SVC_EVENTHANDLER_RAISE, TARN_EVT_COE_API_REQUEST_CREATE, std::uint32_t{station},
        std::uint32_t{index} | std::uint32_t{subindex} << 16 | std::uint32_t{flags} << 24,
        std::uint32_t{result});
    return result;
}

// coe_channel_write is not handed the module's context, so the pool is looked up through the
// registrar. Null means the context could not be had.
TARN_ELEMENT_POOL** master_pool(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (TARN_FAILED(
            service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_COE, &context)) ||
        context == nullptr) {
        return nullptr;
    }
    return coe_object_pool(context);
}

} // namespace

// ---- records (coe_object.h) -----------------------------------------------------------------

TARN_RESULT coe_object_take(TARN_ENV* env, TARN_ELEMENT_POOL** pool, CoeObjectTransfer** out)
{
    if (pool == nullptr || out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The pool is made by the first transfer that needs it and kept through the caller's pointer,
    // so later calls reuse it.
    if (*pool == nullptr) {
        const TARN_RESULT made =
            elempool_create(env, pool, TARN_ELEMENT_POOL_NO_LIMIT, sizeof(CoeObjectTransfer), 0);
        if (TARN_FAILED(made)) {
            return made;
        }
    }
    void* element = nullptr;
    const TARN_RESULT result = elempool_get(env, *pool, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    // An element may have served an earlier transfer; the reset clears its old request, buffer and
    // notify before they could be used again.
    auto* record = static_cast<CoeObjectTransfer*>(element);
    *record = CoeObjectTransfer{};
    // Release and completion receive nothing but the record, so it has to remember its environment
    // and pool.
    record->env = env;
    record->pool = *pool;
    *out = record;
    return TARN_S_OK;
}

// The order matters: the request goes first, because it holds the record's address; then the block
// gets its result, then the owner is told, and the record returns to the pool last, since the
// notification still reads it.
void coe_object_release(CoeObjectTransfer* record, bool notify_owner)
{
    TARN_ENV* env = record->env;
    coe_answer_free(env, &record->answer);
    if (record->block != nullptr) {
        // Written before the notification, so a woken caller does not find the pending result. The
        // block is not touched afterwards.
        record->block->result = record->answer.result;
        if (notify_owner) {
            (record->notify != nullptr ? record->notify : signal_event)(env, record);
        }
    }
    elempool_put(env, record->pool, record);
}

TARN_RESULT coe_object_start(TARN_ENV* env, TARN_ELEMENT_POOL** pool, TARN_COE_OBJECT* block,
                             TARN_SYNC_QUEUE* queue, std::uint16_t slave,
                             const std::uint8_t* packet, std::uint32_t length,
                             CoeObjectCompletion completion, CoeObjectNotify notify,
                             CoeObjectTransfer** out)
{
    CoeObjectTransfer* record = nullptr;
    TARN_RESULT result = coe_object_take(env, pool, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    record->block = block;
    // Set before the request exists, since a report that finds it 0 would leave the answer's bytes
    // unread.
    record->answer.reading = 1;
    record->completion = completion;
    record->notify = notify;
    if (queue == nullptr) {
        result = service_call(env, SVC_SYNC_ARM_EVENT, block->event, &queue);
        if (TARN_FAILED(result)) {
            // The event was not armed and the record holds neither request nor buffer, so it goes
            // straight back without a signal or a result in the block.
            elempool_put(env, record->pool, record);
            return result;
        }
    }
    record->queue = queue;
    result = coe_answer_request(env, &record->answer, slave, queue, block->timeout, packet, length,
                                &kObjectTask, reinterpret_cast<std::uintptr_t>(record));
    if (TARN_FAILED(result)) {
        record->answer.result = result;
        // The request may exist already if a later step failed; the release destroys it. An armed
        // event is signalled, while an owner with its own notify just gets the error returned.
        coe_object_release(record, notify == nullptr);
        return result;
    }
    *out = record;
    return TARN_S_OK;
}

// Gives the record's existing request the completion coe_object_start would install, so its
// reports arrive in object_complete with this record. The request must already be set.
TARN_RESULT coe_object_watch(TARN_ENV* env, CoeObjectTransfer* record)
{
    return service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, record->answer.request,
                        &kObjectTask, reinterpret_cast<std::uintptr_t>(record));
}

// ---- answers (coe_object.h) -----------------------------------------------------------------

TARN_RESULT coe_answer_request(TARN_ENV* env, CoeAnswer* answer, std::uint16_t slave,
                               TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                               const std::uint8_t* packet, std::uint32_t length,
                               const TARN_TASK_DESC* report, std::uintptr_t argument)
{
    // Each step runs only if the one before succeeded. A request made before a failure stays in
    // the answer, and the caller must release it with coe_answer_free.
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_INDEX, slave,
                                      std::uint32_t{MAILBOX_TYPE_COE}, queue, &answer->request);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, answer->request, timeout);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, answer->request,
                              MAILBOX_HEADER_SIZE + length);
    }
    // Offset and length are in bits. Behind the six-byte mailbox header, a packet of 10 bytes is
    // written as 80 bits from bit 48, in a request of 16 bytes.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, answer->request,
                              std::uint32_t{MAILBOX_HEADER_SIZE * 8}, length * 8,
                              static_cast<const void*>(packet));
    }
    // Installed last, so a failure in an earlier step returns before the request has been given
    // the argument.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, answer->request, report,
                              argument);
    }
    return result;
}

bool coe_answer_report(TARN_ENV* env, CoeAnswer* answer)
{
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    // The status is taken before the data are read: if it already says finished, the read below
    // gets the rest. Asked afterwards, it could hide bytes that came in between.
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, answer->request, &flags, &state);
    if (answer->reading != 0) {
        // Runs once per answer: object bytes gathered so far are dropped and reading switches to
        // the error data. Later reports append to these instead of starting over.
        if (TARN_SUCCEEDED(result) && (flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0 &&
            answer->error_data == 0) {
            answer->error_data = 1;
            answer->received = 0;
            answer->result = TARN_E_MBX_ERROR_DATA;
        }
        if (TARN_SUCCEEDED(result)) {
            result = read_answer(env, answer);
        }
        // Reading stops for good and the error is kept, but an unfinished request is only aborted
        // here. The record waits for the report that shows it finished.
        if (TARN_FAILED(result)) {
            answer->reading = 0;
            answer->result = result;
            if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
                (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, answer->request);
            }
        }
    }
    return (flags & TARN_MAILBOX_STATUS_FINISHED) != 0;
}

// Clearing both pointers makes a second call harmless. The buffer is already null when object_done
// has handed it to the block.
void coe_answer_free(TARN_ENV* env, CoeAnswer* answer)
{
    if (answer->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, answer->request);
        answer->request = nullptr;
    }
    if (answer->buffer != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(answer->buffer));
        answer->buffer = nullptr;
    }
}

TARN_RESULT coe_channel_write(TARN_ENV* env, TARN_MAILBOX_CHANNEL* channel, const void* data,
                              std::uint32_t length, std::uint32_t* written)
{
    TARN_COE_OBJECT* object = &part_of(channel)->object;
    // Writing to an upload channel only starts the transfer, so it must carry no data.
    if ((object->flags & TARN_COE_OBJECT_UPLOAD) != 0) {
        if (data != nullptr) {
            return TARN_E_INVALID_POINTER;
        }
        if (length != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    // The channel has copied the caller's data into its buffer, which the transfer sends.
    if (length != 0) {
        // Because the block now has data and room, an answer to this transfer is copied into the
        // channel's buffer, at most capacity bytes, instead of being handed over.
        object->data = channel->data;
        object->capacity = channel->data_length;
        channel->read_position = length;
    }
    // Taken again at each write, since the channel's time-out may have changed after creation.
    object->timeout = channel->timeout_ms;
    TARN_ELEMENT_POOL** pool = master_pool(env);
    auto* operation = static_cast<TARN_ASYNC_REQUEST*>(channel->operation);
    // The operation supplies the queue for the reports and is what channel_notify completes, so a
    // transfer cannot start without it.
    if (pool == nullptr || operation == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    if (written != nullptr) {
        *written = length;
    }
    return start_block(env, pool, object, operation->sync_queue, channel_notify, channel);
}

TARN_RESULT coe_channel_read(TARN_ENV*, TARN_MAILBOX_CHANNEL* channel)
{
    TARN_COE_OBJECT* object = &part_of(channel)->object;
    // Moves the buffer that object_done handed to the block into the channel. A channel that
    // already has data keeps it.
    if (channel->data == nullptr) {
        channel->data = static_cast<std::uint8_t*>(object->data);
        channel->data_length = object->capacity;
        channel->read_position = 0;
        // The buffer must have one owner. Clearing both fields also returns the block to the state
        // in which object_done hands a buffer over.
        object->data = nullptr;
        object->capacity = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT coe_object_record(TARN_ENV* env)
{
    // The channel's write and read are set before the table is recorded, so they are in place when
    // the service that creates CoE channels is.
    mailbox_channel_set_protocol(MAILBOX_TYPE_COE, coe_channel_write, coe_channel_read);
    return registrar_record_table(env, TARN_MODULE_COE, kRegistrations, std::size(kRegistrations));
}
