// The EoE module (module 0x3F): its state per master and per WORK executor environment, the
// fragment engine it attaches to the EoE exchanges of the mailbox module (eoe_frame.cpp), the
// EoE slaves as ports of the virtual switch (a frame the switch delivers to a slave becomes one
// EoE request, a frame a slave sends on its own is reassembled and forwarded), the texts of the
// EoE result codes and of its events.
#include "protocols/eoe/eoe.h"

#include "base/code_text.h"
#include "base/eoe_wire.h"
#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_master.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/eoe/eoe_frame.h"
#include "protocols/eoe/eoe_initcmd.h"
#include "protocols/eoe/vswitch_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// One Ethernet frame in transit, from the pool of the WORK state.
struct EoeFrameRecord {
    // Filled in by on_deliver, or taken over in accept_unsolicited. While it is set, the record
    // owns the request and release_record destroys it.
    TARN_MAILBOX_REQUEST* request;
    std::uint16_t station;
    std::uint8_t* buffer; // a frame buffer of the switch
    std::uint32_t size;   // a slave's frame: the buffer's capacity; a frame to a slave: its length
    std::uint32_t moved;  // bytes received into the buffer, or written into the request
    // A failed record stays allocated with 0 here, because completions of its request may still
    // arrive. The handlers then move no more data and wait for the request to finish.
    std::uint8_t active;  // 1 while the transfer has not failed
    TARN_RESULT result;   // the first error
};

// One type serves both kinds of environment: the master uses the slave list, WORK uses the record
// pool. state_init sets just env and master, so the other fields rely on the block arriving
// zeroed. A null pointer means nothing to free in free_slaves and state_fini, and no pool yet in
// take_record.
struct EoeState {
    TARN_ENV* env;
    EoeState* master; // the master environment's state (itself there)
    // WORK only: the records of the frames in transit.
    TARN_ELEMENT_POOL* records;
    // Master: the configuration's EoE slaves, written by its load and unload only.
    std::uint16_t* slaves;
    // Number of valid entries in slaves. It has to return to zero together with the pointer, since
    // is_eoe_slave loops on the count without testing the pointer.
    std::uint32_t slave_count;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT on_deliver(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t port,
                       std::uint8_t frame_number, const std::uint8_t* frame, std::uint32_t length);
TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request);
TARN_RESULT receive_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT send_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT result_text(TARN_ENV* env, void* context, std::uint32_t code, char* buffer,
                        std::uint32_t size, std::uint32_t* length);

// ---- texts ------------------------------------------------------------------------------------

unsigned byte_of(std::uint32_t value, unsigned n)
{
    return (value >> (8 * n)) & 0xFFu;
}

// The low 16 bits of p1 are the station. p2 holds, from the lowest byte up, the expected type,
// received type, expected frame number and received frame number. With p2 = 0x04030200 the text
// says type 0x00 expected and 0x02 received, frame number 0x03 expected and 0x04 received.
int unexpected_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Unexpected EoE packet for slave %u has been received, frame type: "
                         "expected 0x%02X, received 0x%02X, frame number: expected 0x%02X, "
                         "received 0x%02X.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), byte_of(e.p2, 0), byte_of(e.p2, 1),
                         byte_of(e.p2, 2), byte_of(e.p2, 3));
}
// The layout of p2 differs from unexpected_text: byte 0 is the frame number, byte 2 the expected
// and byte 3 the received fragment, and byte 1 is not printed. With p2 = 0x03020005 the text reads
// expected 2, received 3, frame number 5.
int fragment_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "EoE packet for slave %u contains invalid fragment number (expected %d, "
                         "received %d) for frame number %d.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<int>(byte_of(e.p2, 2)),
                         static_cast<int>(byte_of(e.p2, 3)), static_cast<int>(byte_of(e.p2, 0)));
}
// Unpacks p2 as fragment_text does, with block counts in bytes 2 and 3 in place of fragment
// numbers.
int blocks_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "EoE data for slave %u consists of invalid number of blocks: expected %d "
                         "received %d, frame number %d.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<int>(byte_of(e.p2, 2)),
                         static_cast<int>(byte_of(e.p2, 3)), static_cast<int>(byte_of(e.p2, 0)));
}
// The error code is taken whole from p3, unlike the packed p2 of the other functions.
int aborted_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "EoE operations for slave %u are aborted: error code 0x%08X",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<unsigned>(e.p3));
}

// An entry carries either a plain format string or, with nullptr in its place, a function. The
// functions serve the events whose values must be picked out of packed parameters or come from p3.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_EOE_ABORTED, nullptr, aborted_text},
    {TARN_EVT_EOE_UNEXPECTED, nullptr, unexpected_text},
    {TARN_EVT_EOE_TOO_SHORT, "EoE packet for slave %u is too short."},
    {TARN_EVT_EOE_INVALID_TYPE, "EoE packet for slave %u contains invalid frame type 0x%02X."},
    {TARN_EVT_EOE_INVALID_FRAGMENT, nullptr, fragment_text},
    {TARN_EVT_EOE_NO_TIMESTAMP, "EoE packet for slave %u is not containing timestamp value that "
                                "has been requested, frame number %d."},
    {TARN_EVT_EOE_INVALID_BLOCKS, nullptr, blocks_text},
};

// Codes missing from this table get the fallback text given in result_text.
constexpr tarn::base::CodeText kResultTexts[] = {
    {0x0000, "Success."},
    {0x0001, "Unspecified error."},
    {0x0002, "Unsupported frame type."},
    {0x0201, "No IP support."},
    {0x0202, "DHCP not supported."},
    {0x0401, "No filter support."},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
constexpr std::uint32_t kPriority = 127;
// The completion of a request is a task on the WORK executor, where the record pool lives. It can
// run several times for one request, as receive_done collects the frame piece by piece until the
// request reports that it has finished.
constexpr TARN_TASK_DESC kReceiveDoneDesc = {TARN_EXECUTOR_WORK, kPriority, TARN_TASK_PERSISTENT,
                                             SVC_EOE_RECEIVE_DONE.id};
// Counterpart for sending: send_done runs again whenever the request reports progress, so a frame
// that did not fit at once is written in steps.
constexpr TARN_TASK_DESC kSendDoneDesc = {TARN_EXECUTOR_WORK, kPriority, TARN_TASK_PERSISTENT,
                                          SVC_EOE_SEND_DONE.id};

// The environment kinds follow the data. The configuration hooks run in the master, which owns the
// slave list; the handlers that touch frame records run in WORK, which owns the pool. Registering
// a frame handler for another kind would give it a state block without the WORK pool.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<EoeState>(kMasterAndWork, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_VSWITCH_EVT_DELIVER, on_deliver>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EOE_ACCEPT_UNSOLICITED, accept_unsolicited>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EOE_RECEIVE_DONE, receive_done>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EOE_SEND_DONE, send_done>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EOE_RESULT_TEXT, result_text>(TARN_ENV_KIND_ALL),
};

// ---- state ------------------------------------------------------------------------------------

EoeState* state_of(void* context)
{
    return static_cast<EoeState*>(context);
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    EoeState* state = state_of(block);
    state->env = env;
    // An environment that is not an executor is its own master. In an executor environment the
    // pointer is left alone here, and master_state does the lookup when a frame needs it.
    if ((kind & TARN_ENV_KIND_EXECUTORS) == 0) {
        state->master = state;
    }
    return TARN_S_OK;
}

// Clears both the pointer and the count, so it may be called repeatedly: load, unload and
// state_fini each call it without knowing whether another one ran before.
void free_slaves(TARN_ENV* env, EoeState* state)
{
    if (state->slaves != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(state->slaves));
        state->slaves = nullptr;
    }
    state->slave_count = 0;
}

void state_fini(TARN_ENV* env, void* block)
{
    EoeState* state = state_of(block);
    free_slaves(env, state);
    // The pool is created with the first frame, so it does not exist in the master or in a WORK
    // environment that never carried one.
    if (state->records != nullptr) {
        elempool_destroy(env, &state->records);
    }
}

// The master's state, from any of its environments.
EoeState* master_state(TARN_ENV* env, EoeState* state)
{
    return registrar_master_state(env, state, TARN_MODULE_EOE);
}

// ---- the configuration's EoE slaves -------------------------------------------------------------

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    EoeState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Starting from an empty list keeps a second load without an unload between from appending the
    // same stations again.
    free_slaves(env, state);
    std::uint16_t count = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint16_t index = 0; index < count; ++index) {
        std::uint16_t station = 0;
        result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, index, &station);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Any failure of this check counts as a slave without EoE and does not fail the load.
        if (TARN_FAILED(service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, station,
                                     std::uint16_t{MAILBOX_TYPE_EOE}))) {
            continue; // a slave without EoE
        }
        // The reallocation works on a local copy of the pointer, so state->slaves still refers to
        // the old block if it fails. The list grows by one entry at a time: with two stations
        // stored, the request is for 3 * 2 = 6 bytes.
        void* block = state->slaves;
        result = service_call(
            env, SVC_MEMORY_REALLOC,
            static_cast<std::uint32_t>((state->slave_count + 1) * sizeof(std::uint16_t)), &block);
        if (TARN_FAILED(result) || block == nullptr) {
            // A call that reports success but yields no block is turned into an out-of-memory
            // error, so the store below never goes through a null pointer.
            return TARN_FAILED(result) ? result : TARN_E_NO_MEMORY;
        }
        state->slaves = static_cast<std::uint16_t*>(block);
        // The station enters the list before it joins the switch, because on_deliver ignores
        // frames for stations it cannot find there.
        state->slaves[state->slave_count++] = station;
        result = service_call(env, SVC_VSWITCH_JOIN, station);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    EoeState* state = state_of(context);
    if (state != nullptr) {
        free_slaves(env, state);
    }
    return TARN_S_OK;
}

// Linear search through the master's list. Without a master state the answer is no, which makes
// on_deliver leave the frame alone.
bool is_eoe_slave(const EoeState* master, std::uint16_t station)
{
    if (master == nullptr) {
        return false;
    }
    for (std::uint32_t i = 0; i < master->slave_count; ++i) {
        if (master->slaves[i] == station) {
            return true;
        }
    }
    return false;
}

// ---- frames ---------------------------------------------------------------------------------

TARN_RESULT take_record(TARN_ENV* env, EoeState* state, EoeFrameRecord** record)
{
    // Created on first use. A failed creation is returned to the caller, and a later frame tries
    // again if the pointer is still null.
    if (state->records == nullptr) {
        const TARN_RESULT made = elempool_create(env, &state->records, TARN_ELEMENT_POOL_NO_LIMIT,
                                                 sizeof(EoeFrameRecord), 0);
        if (TARN_FAILED(made)) {
            return made;
        }
    }
    void* payload = nullptr;
    std::uint32_t number = 0;
    const TARN_RESULT taken = elempool_get(env, state->records, &payload, &number);
    if (TARN_FAILED(taken)) {
        return taken;
    }
    *record = static_cast<EoeFrameRecord*>(payload);
    **record = {};
    // The record was cleared above because the pool reuses its elements. Null pointers and zero
    // counters are what let release_record handle a record that was only partly set up.
    return TARN_S_OK;
}

// Gives back whatever the record owns and then the record itself. The pool element goes last,
// since the buffer and request pointers are read from it. A caller that must not destroy the
// request sets record->request to null first, as accept_unsolicited does.
void release_record(TARN_ENV* env, EoeState* state, EoeFrameRecord* record)
{
    if (record->buffer != nullptr) {
        (void)service_call(env, SVC_VSWITCH_RELEASE_BUFFER, static_cast<void*>(record->buffer));
    }
    if (record->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, record->request);
    }
    (void)elempool_put(env, state->records, record);
}

// A frame of the switch for a port: one EoE request for an EoE slave of the master.
TARN_RESULT on_deliver(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t port,
                       std::uint8_t frame_number, const std::uint8_t* frame, std::uint32_t length)
{
    EoeState* state = state_of(context);
    // A station that is not an EoE slave of this master is no error: the hook returns success and
    // does nothing.
    if (state == nullptr || !is_eoe_slave(master_state(env, state), station)) {
        return TARN_S_OK;
    }
    EoeFrameRecord* record = nullptr;
    TARN_RESULT result = take_record(env, state, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    record->station = station;
    record->active = 1;
    result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                          std::uint32_t{MAILBOX_TYPE_EOE}, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          &record->request);
    if (TARN_SUCCEEDED(result)) {
        // The record's address travels as the task argument and comes back in send_done, so the
        // record must stay allocated until the request has finished.
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, record->request,
                              &kSendDoneDesc, reinterpret_cast<std::uintptr_t>(record));
    }
    std::uint8_t header[EOE_HEADER_SIZE] = {};
    eoe_set_type_port(header, EOE_TYPE_FRAGMENT, port);
    // This is fragment 0, whose offset field carries the size of the whole frame in blocks instead
    // of a position. deliver_frame checks the same field on frames coming from a slave.
    eoe_set_fragment(header, 0, static_cast<std::uint8_t>(eoe_blocks(length)), frame_number);
    if (TARN_SUCCEEDED(result)) {
        // The length covers just the two headers. The frame itself is supplied through the data
        // writes, here and in send_done.
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, record->request,
                              static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE + EOE_HEADER_SIZE));
    }
    if (TARN_SUCCEEDED(result)) {
        // Position and size are given in bits, hence the factors of 8; the EoE header lands
        // directly behind the mailbox header.
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, record->request,
                              static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE * 8),
                              EOE_HEADER_SIZE * 8, static_cast<const void*>(header));
    }
    void* buffer = nullptr;
    std::uint32_t capacity = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_VSWITCH_GET_BUFFER, &buffer, &capacity);
    }
    // No data has been written up to this point, so the record and what it already owns are
    // released directly. Once the first write has been tried, the release is left to send_done.
    if (TARN_FAILED(result)) {
        release_record(env, state, record);
        return result;
    }
    record->buffer = static_cast<std::uint8_t*>(buffer);
    // The frame is copied because sending may go on in send_done after this function has returned.
    // Capping the size at the capacity keeps the copy inside the buffer.
    record->size = length < capacity ? length : capacity;
    std::memcpy(record->buffer, frame, record->size);
    std::uint32_t written = 0;
    result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, record->request,
                          static_cast<const void*>(record->buffer), record->size, std::uint32_t{1},
                          &written);
    if (TARN_FAILED(result)) {
        // The request has started: its end (or its start's failure) comes through the completion.
        record->active = 0;
        record->result = result;
        (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, record->request);
        // The record is not released here, because the completion still refers to it. send_done
        // finds active at 0, writes nothing more and releases the record when the request has
        // finished.
        return result;
    }
    // The request may accept less than the whole frame; send_done continues from this position.
    record->moved = written;
    return TARN_S_OK;
}

// A request that failed is aborted unless it has finished.
void fail_record(TARN_ENV* env, EoeFrameRecord* record, TARN_RESULT error, std::uint32_t flags)
{
    record->active = 0;
    record->result = error;
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, record->request);
    }
}

// Runs on each completion of a sending request: writes the next part while the transfer is active,
// and releases the record once the request has finished. The outcome is read from the request's
// status; the result passed to the task is ignored.
TARN_RESULT send_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<EoeFrameRecord*>(argument);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    if (record->active != 0) {
        TARN_RESULT error = TARN_FAILED(status) ? static_cast<TARN_RESULT>(status) : TARN_S_OK;
        // More data is written only if the request is free of errors, has room and part of the
        // frame is left. With size 1000 and moved 600, a write that takes 300 bytes sets moved to
        // 900 and leaves 100 for a later run.
        if (!TARN_FAILED(error) && (flags & TARN_MAILBOX_STATUS_ROOM) != 0 &&
            record->moved < record->size) {
            std::uint32_t written = 0;
            const TARN_RESULT wrote =
                service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, record->request,
                             static_cast<const void*>(record->buffer + record->moved),
                             record->size - record->moved, std::uint32_t{1}, &written);
            if (TARN_FAILED(wrote)) {
                error = wrote;
            } else {
                record->moved += written;
            }
        }
        // The abort in fail_record can change the state of the request, so the flags are read
        // again before the finished test below.
        if (TARN_FAILED(error)) {
            fail_record(env, record, error, flags);
            (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags,
                               &status);
        }
    }
    // Releasing earlier would leave the next completion with a pointer to a record that is back in
    // the pool.
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    release_record(env, state_of(context), record);
    return TARN_S_OK;
}

// A packet a slave sent on its own: a record with a frame buffer collects the reassembled frame.
TARN_RESULT accept_unsolicited(TARN_ENV* env, void* context, std::uint16_t station,
                               TARN_MAILBOX_REQUEST* request)
{
    EoeState* state = state_of(context);
    EoeFrameRecord* record = nullptr;
    TARN_RESULT result = take_record(env, state, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    record->request = request;
    record->station = station;
    record->active = 1;
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, request, &kReceiveDoneDesc,
                          reinterpret_cast<std::uintptr_t>(record));
    void* buffer = nullptr;
    if (TARN_SUCCEEDED(result)) {
        // For a received frame, size is the capacity of the buffer. receive_done uses it as the
        // limit for reassembly.
        result = service_call(env, SVC_VSWITCH_GET_BUFFER, &buffer, &record->size);
    }
    if (TARN_FAILED(result)) {
        record->request = nullptr; // the mailbox module destroys it
        release_record(env, state, record);
        return result;
    }
    record->buffer = static_cast<std::uint8_t*>(buffer);
    return TARN_S_OK;
}

// The reassembled frame (fragment 0's header, then the frame, a single fragment's time stamp
// last) goes to the switch when its size field agrees with its data.
void deliver_frame(TARN_ENV* env, const EoeFrameRecord* record)
{
    // Without a complete EoE header there is no port, flag or size to read, so the data is dropped
    // silently.
    if (record->moved < EOE_HEADER_SIZE) {
        return;
    }
    const std::uint8_t* header = record->buffer;
    std::uint32_t length = record->moved - EOE_HEADER_SIZE;
    // The appended time stamp is not part of the Ethernet frame. It is taken off before the size
    // check and is not forwarded. If moved is the header size plus 64 plus the time stamp size,
    // length ends up as 64.
    if ((eoe_flags(header) & EOE_TIME_APPENDED) != 0) {
        if (length < EOE_TIMESTAMP_SIZE) {
            return;
        }
        length -= EOE_TIMESTAMP_SIZE;
    }
    // For a reassembled frame the offset field of fragment 0 gives the total number of blocks. It
    // is compared with the low 8 bits of the count computed from the bytes received, so a frame
    // with missing or surplus blocks does not reach the switch.
    if (eoe_offset(header) != (eoe_blocks(length) & 0xFF)) {
        return; // TARN_E_COMMAND_LENGTH: dropped
    }
    (void)service_call(env, SVC_VSWITCH_FORWARD, record->station, eoe_port(header),
                       static_cast<const std::uint8_t*>(header + EOE_HEADER_SIZE), length);
}

// Collects the incoming data over one or more completions. When the request has finished, an
// active record is passed to deliver_frame, while a failed one is released without forwarding
// anything.
TARN_RESULT receive_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<EoeFrameRecord*>(argument);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    if (record->active != 0) {
        TARN_RESULT error = TARN_S_OK;
        // Error data is tested first, so it is reported as TARN_E_MBX_ERROR_DATA even if the
        // status also holds a failure code.
        if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
            error = TARN_E_MBX_ERROR_DATA;
        } else if (TARN_FAILED(status)) {
            error = static_cast<TARN_RESULT>(status);
        } else if ((flags & TARN_MAILBOX_STATUS_DATA) != 0) {
            // Reading continues behind the bytes already present and is limited to the space left:
            // with a capacity of 1600 and moved at 1500, at most 100 bytes are requested.
            if (record->moved < record->size) {
                std::uint32_t read = 0;
                const TARN_RESULT got =
                    service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, record->request,
                                 static_cast<void*>(record->buffer + record->moved),
                                 record->size - record->moved, &read);
                if (TARN_FAILED(got)) {
                    error = got;
                } else {
                    record->moved += read;
                }
            } else {
                // There is still data to fetch but the buffer is full. The transfer fails, so a
                // truncated frame is not forwarded.
                error = TARN_E_BUFFER_LIMIT;
            }
        }
        if (TARN_FAILED(error)) {
            fail_record(env, record, error, flags);
        }
        (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, record->request, &flags, &status);
    }
    // The flags were refreshed after the read or abort above, so a request that ended through
    // either is completed in this same run.
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    if (record->active != 0) {
        // Delivery comes before the release, because the switch is handed a pointer into the
        // record's buffer.
        deliver_frame(env, record);
    }
    release_record(env, state_of(context), record);
    return TARN_S_OK;
}

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    if (exchange->context != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, exchange->context);
        exchange->context = nullptr;
    }
}

// Gives the exchange its own transfer state and sets the callbacks through which the mailbox
// module drives the fragment engine. The exchange owns the state from then on and frees it through
// transfer_release. If the allocation fails, the exchange is left unchanged.
TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction)
{
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(TARN_EOE_TRANSFER), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_EOE_TRANSFER*>(block);
    // The channel occupies the low 6 bits and the priority the top 2: channel 5 with priority 2
    // gives 0x05 | 0x80 = 0x85.
    const auto header_byte =
        static_cast<std::uint8_t>((channel & 0x3F) | (exchange->priority & 0x03) << 6);
    // Has to come before the callbacks are chosen, since they depend on the send and receive
    // members it sets up in the new block.
    eoe_frame_start(transfer, &eoe_stream_io, exchange, station, header_byte, direction);
    exchange->context = transfer;
    exchange->release = transfer_release;
    // A direction the transfer does not use gets a null callback.
    exchange->fill = transfer->send != nullptr ? eoe_exchange_fill : nullptr;
    exchange->receive = transfer->receive != nullptr ? eoe_exchange_receive : nullptr;
    return TARN_S_OK;
}

// An unknown code is not an error: the caller gets the text "Unknown." and success.
TARN_RESULT result_text(TARN_ENV*, void*, std::uint32_t code, char* buffer, std::uint32_t size,
                        std::uint32_t* length)
{
    tarn::base::code_text_copy(kResultTexts, std::size(kResultTexts), code, "Unknown.", buffer,
                               size, length);
    return TARN_S_OK;
}

} // namespace

// Records this module's table first and the EoE init commands second. If the table fails, the init
// commands are not recorded and that error is returned.
TARN_RESULT eoe_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_EOE, kRegistrations, std::size(kRegistrations));
    return TARN_FAILED(result) ? result : eoe_initcmd_record(env);
}
