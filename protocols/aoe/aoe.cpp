// The AoE module (module 0x45): its state per master and per WORK executor environment, the AoE
// requests it builds for callers, the engine it attaches to the AoE exchanges of the mailbox
// module (aoe_engine.cpp), the extractors of the answers, the asynchronous commands of a caller's
// record and its event texts.
//
// A command whose slave answers with an AoE error code ends with 0x8300 (TARN_E_AOE_ERROR_CODE),
// the code in the record's error-code place: a caller that looks at the status alone must not
// take an error answer for a success.
#include "protocols/aoe/aoe.h"

#include "base/byteorder.h"
#include "base/mailbox_wire.h"
#include "core/env/env_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/sync/syncobj_services.h"
#include "protocols/aoe/aoe_engine.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// Passed wherever a request is created here, both by station address and by slave index.
constexpr std::uint32_t kMailboxTypeAoe = 1;
// Bytes by which read_answer enlarges the buffer of a running command whenever it is full.
constexpr std::uint32_t kGrowth = 100;
// The 16 bytes are the largest command header build_packet writes, the four 32-bit fields of
// ReadWrite. The packet is a fixed array on the stack, so a command with a longer header needs
// this raised first.
constexpr std::uint32_t kPacketMax = AOE_HEADER_SIZE + 16;

// The block the services reach through their context argument. state_init sets only env and
// invoke_base; commands has to start out null, because command_add creates the pool when it finds
// null and state_fini destroys whatever else it finds.
struct AoeState {
    TARN_ENV* env;
    // Offset added to the counter to form an invoke ID: the environment's kind for executors, 0
    // for other kinds.
    std::uint32_t invoke_base;
    // Sixteen bits wide, so it wraps from 65535 to 0 and the invoke IDs of one environment repeat
    // after 65536 packets.
    std::uint16_t invoke_counter;
    // Pool of AoeRunning elements, created by the first command_add that needs it, so it stays
    // null where no command was added.
    TARN_ELEMENT_POOL* commands;
};

// A running command of TarnAoECommandAdd.
struct AoeRunning {
    // Lets command_end find the pool the element goes back to, as command_complete works from the
    // element alone.
    AoeState* state;
    // The caller's record, referenced and not copied: the record and the places it points to must
    // stay valid until the event is signalled.
    TARN_AOE_COMMAND* command;
    std::uint32_t asked; // the read length the caller asked for
    // Outcome so far. It starts as zero, becomes TARN_E_MBX_ERROR_DATA once error data is seen,
    // and takes the result of the read when reading fails.
    TARN_RESULT status;
    // Owned by the element; command_end destroys it.
    TARN_MAILBOX_REQUEST* request;
    // Set once the answer turns out to be error data. From then on read_answer uses the error-data
    // service and fill_outputs takes the buffer as an error code.
    std::uint8_t error_data;
    // Cleared after a failed read, so that later runs of the completion read no more and just wait
    // for the request to finish.
    std::uint8_t reading;
    // The raw answer with its leading result and length fields. The caller's data area is not
    // touched before fill_outputs.
    std::uint8_t* buffer;
    std::uint32_t buffer_size;
    // Bytes of the answer held in buffer. The count is kept between runs of the completion, so the
    // next read appends where the last one stopped.
    std::uint32_t received;
};

// The registration table below names these functions as arguments before their definitions, so
// they are declared ahead.
TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT read_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                std::uint32_t, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                                TARN_MAILBOX_REQUEST**);
TARN_RESULT write_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                 std::uint32_t, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                                 TARN_MAILBOX_REQUEST**);
TARN_RESULT write_control_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                         std::uint16_t, std::uint16_t, std::uint32_t,
                                         TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**);
TARN_RESULT read_write_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                      std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      TARN_SYNC_QUEUE*, TARN_MAILBOX_REQUEST**);
TARN_RESULT api_read_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                    std::uint32_t, std::uint32_t, std::uint32_t, TARN_HANDLE,
                                    TARN_MAILBOX_REQUEST**, TARN_HANDLE*);
TARN_RESULT api_write_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                     std::uint32_t, std::uint32_t, std::uint32_t, TARN_HANDLE,
                                     TARN_MAILBOX_REQUEST**, TARN_HANDLE*);
TARN_RESULT api_write_control_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                             std::uint16_t, std::uint16_t, std::uint32_t,
                                             TARN_HANDLE, TARN_MAILBOX_REQUEST**, TARN_HANDLE*);
TARN_RESULT api_read_write_request_create(TARN_ENV*, void*, std::uint16_t, const TARN_AOE_ROUTE*,
                                          std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t, TARN_HANDLE, TARN_MAILBOX_REQUEST**,
                                          TARN_HANDLE*);
TARN_RESULT extract_result(TARN_ENV* env, void* context, const void* data, std::uint32_t length,
                           std::uint32_t* result);
TARN_RESULT extract_data_info(TARN_ENV* env, void* context, const void* data, std::uint32_t length,
                              void* buffer, std::uint32_t size, std::uint32_t* data_length);
TARN_RESULT command_add(TARN_ENV* env, void* context, std::uint16_t slave,
                        TARN_AOE_COMMAND* command);
TARN_RESULT command_complete(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);

// ---- texts --------------------------------------------------------------------------------------

unsigned low(std::uint32_t value)
{
    // Event parameters often pack two 16-bit values into one word: 0x000A0020 gives 32 here and 10
    // from high().
    return value & 0xFFFFu;
}
unsigned high(std::uint32_t value)
{
    return value >> 16;
}

const char* command_name(std::uint32_t command)
{
    // The number may be one no command has, and the result goes straight into a %s, so the default
    // must yield a string and never null.
    switch (command) {
    case AOE_COMMAND_READ:
        return "Read";
    case AOE_COMMAND_WRITE:
        return "Write";
    case AOE_COMMAND_WRITE_CONTROL:
        return "WriteControl";
    case AOE_COMMAND_READ_WRITE:
        return "ReadWrite";
    case AOE_COMMAND_FRAGMENT:
        return "Fragmentation";
    default:
        return "Unknown";
    }
}

int too_short_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // p2 packs both sizes, the minimum in the low half and the received size in the high half.
    return std::snprintf(
        text, size,
        "Mailbox AoE module: slave %u, packet is too short. Minumal packet size is "
        "%d, received packet size is %d.",
        low(e.p1), static_cast<int>(low(e.p2)), static_cast<int>(high(e.p2)));
}
int data_short_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // The command takes p2 whole here, so the two sizes move to p3, again with the minimum in the
    // low half.
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, data is too short for command '%s'. "
                         "Minimal data size is %d, received data size is %d.",
                         low(e.p1), command_name(e.p2), static_cast<int>(low(e.p3)),
                         static_cast<int>(high(e.p3)));
}
int flags_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // The command sits in the low half of p2 and the flags in the high half, the reverse of their
    // order in the text.
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, invalid AoE State Flags = 0x%04X for "
                         "command '%s'.",
                         low(e.p1), high(e.p2), command_name(low(e.p2)));
}
int fragment_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // Packet numbers are in p2 and fragment numbers in p3; in both the expected value is the low
    // half and the provided one the high half.
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, unexpected fragment. Packet expected %d, "
                         "provided %d. Fragment expected %d, provided %d.",
                         low(e.p1), static_cast<int>(low(e.p2)), static_cast<int>(high(e.p2)),
                         static_cast<int>(low(e.p3)), static_cast<int>(high(e.p3)));
}
int header_short_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // Both sizes share p2, which leaves p3 whole for the 32-bit invoke ID.
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, command header is too short . Minimal size "
                         "is %d, received size is %d. Invoke ID = 0x%08X.",
                         low(e.p1), static_cast<int>(low(e.p2)), static_cast<int>(high(e.p2)),
                         static_cast<unsigned>(e.p3));
}
int command_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // Both IDs are printed as numbers and not as names, so that a value command_name does not know
    // can still be told from another.
    return std::snprintf(
        text, size,
        "Mailbox AoE module: slave %u, unexpected AoE command ID. Expected 0x%04X, "
        "provided 0x%04X. Invoke ID = 0x%08X.",
        low(e.p1), low(e.p2), high(e.p2), static_cast<unsigned>(e.p3));
}
int request_size_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // The command in p2 has to be turned into its name, which a bare format string in kTexts
    // cannot do; the two texts that follow need a function for the same reason.
    return std::snprintf(
        text, size,
        "Mailbox AoE module: slave %u, wrong request size for command '%s'. Invoke "
        "ID = 0x%08X.",
        low(e.p1), command_name(e.p2), static_cast<unsigned>(e.p3));
}
int response_size_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, wrong response size for command '%s'. "
                         "Invoke ID = 0x%08X.",
                         low(e.p1), command_name(e.p2), static_cast<unsigned>(e.p3));
}
int too_long_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox AoE module: slave %u, data is too long for command '%s'. Invoke "
                         "ID = 0x%08X.",
                         low(e.p1), command_name(e.p2), static_cast<unsigned>(e.p3));
}

// An entry holds either a format string or a function. The string suits events whose parameters
// can be printed as they are; a function is needed where a parameter packs two values or is shown
// as a command name.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_AOE_INVALID_COMMAND, "Mailbox AoE module: slave %u, invalid AoE command ID value "
                                   "0x%04X. Invoke ID = 0x%08X."},
    {TARN_EVT_AOE_PACKET_TOO_SHORT, nullptr, too_short_text},
    {TARN_EVT_AOE_DATA_TOO_SHORT, nullptr, data_short_text},
    {TARN_EVT_AOE_STATE_FLAGS, nullptr, flags_text},
    {TARN_EVT_AOE_UNEXPECTED_FRAGMENT, nullptr, fragment_text},
    {TARN_EVT_AOE_FRAGMENT_TOO_SHORT, nullptr, header_short_text},
    {TARN_EVT_AOE_UNEXPECTED_COMMAND, nullptr, command_text},
    {TARN_EVT_AOE_REQUEST_SIZE, nullptr, request_size_text},
    {TARN_EVT_AOE_RESPONSE_SIZE, nullptr, response_size_text},
    {TARN_EVT_AOE_DATA_TOO_LONG, nullptr, too_long_text},
    {TARN_EVT_AOE_ERROR, "Mailbox AoE module: slave %u, AoE error 0x%08X. Invoke ID = 0x%08X."},
};

// The kinds that hold an AoeState and can build requests.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
// The completion runs on the command's queue, in the thread that waits for the event.
constexpr TARN_TASK_DESC kCompleteDesc = {0, 0x2000, TARN_TASK_PERSISTENT,
                                          SVC_AOE_COMMAND_COMPLETE.id};

// Binds the functions above to their services by environment kind. The engine is attached in WORK
// environments only, while the API forms, the extractors and command_add exist for the master
// alone. A service that uses its context needs the state registered for the same kinds, as
// build_packet takes its invoke ID from there.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<AoeState>(kMasterAndWork, state_init, state_fini),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_AOE_READ_REQUEST_CREATE, read_request_create>(kMasterAndWork),
    registrar_implement<SVC_AOE_WRITE_REQUEST_CREATE, write_request_create>(kMasterAndWork),
    registrar_implement<SVC_AOE_WRITECONTROL_REQUEST_CREATE, write_control_request_create>(
        kMasterAndWork),
    registrar_implement<SVC_AOE_READWRITE_REQUEST_CREATE, read_write_request_create>(
        kMasterAndWork),
    registrar_implement<SVC_AOE_RESPONSE_EXTRACT_RESULT, extract_result>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_READ_RESPONSE_EXTRACT_DATA_INFO, extract_data_info>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_COMMAND_ADD, command_add>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_COMMAND_COMPLETE, command_complete>(kMasterAndWork),
    registrar_implement<SVC_AOE_API_READ_REQUEST_CREATE, api_read_request_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_API_WRITE_REQUEST_CREATE, api_write_request_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_API_WRITECONTROL_REQUEST_CREATE, api_write_control_request_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AOE_API_READWRITE_REQUEST_CREATE, api_read_write_request_create>(
        TARN_ENV_KIND_MASTER),
};

// ---- state --------------------------------------------------------------------------------------

AoeState* state_of(void* context)
{
    // The cast is unchecked, so it may be used only on the block registered with registrar_state.
    return static_cast<AoeState*>(context);
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    AoeState* state = state_of(block);
    state->env = env;
    // An executor's kind goes into its invoke IDs, which sets them apart from those of an
    // environment that counts from 0.
    state->invoke_base = (kind & TARN_ENV_KIND_EXECUTORS) != 0 ? kind : 0;
    return TARN_S_OK;
}

void state_fini(TARN_ENV* env, void* block)
{
    AoeState* state = state_of(block);
    // Null means that no command ever created the pool, and there is nothing to destroy.
    if (state->commands != nullptr) {
        elempool_destroy(env, &state->commands);
    }
}

std::uint32_t next_invoke_id(AoeState* state)
{
    // The counter is raised before use. With base 0 and the counter at 65535, the next ID is 0 and
    // the one after it 1.
    ++state->invoke_counter;
    return state->invoke_base + state->invoke_counter;
}

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    // The test and the reset make a second release of the same exchange do nothing instead of
    // freeing the block twice.
    if (exchange->context != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, exchange->context);
        exchange->context = nullptr;
    }
}

// Gives the exchange its own AoE transfer block and hooks the engine's functions into it. The
// exchange is not touched until the allocation has succeeded, so a failure leaves it as it was.
TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t, std::uint32_t direction)
{
    void* block = nullptr;
    // A call that reports success but leaves the pointer null counts as out of memory too.
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(TARN_AOE_TRANSFER), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_AOE_TRANSFER*>(block);
    // Must run before the hooks are chosen below, since they depend on the send and receive
    // members of the started transfer.
    aoe_engine_start(transfer, &aoe_stream_io, exchange, station, direction);
    // From here on the exchange owns the block, and transfer_release is what frees it.
    exchange->context = transfer;
    exchange->release = transfer_release;
    // A direction the started transfer does not serve gets a null hook, so the engine is not
    // entered for it.
    exchange->fill = transfer->send != nullptr ? aoe_exchange_fill : nullptr;
    exchange->receive = transfer->receive != nullptr ? aoe_exchange_receive : nullptr;
    return TARN_S_OK;
}

// ---- requests -----------------------------------------------------------------------------------

// The AoE header and the command header of a command; the packet's length.
std::uint32_t build_packet(AoeState* state, const TARN_AOE_ROUTE& route, std::uint16_t command,
                           std::uint32_t first, std::uint32_t second, std::uint32_t read_length,
                           std::uint32_t write_length, std::uint8_t (&packet)[kPacketMax])
{
    // The packet holds headers only; write data is counted in the length fields but is not copied
    // here.
    const std::uint32_t size = aoe_command_header_size(command);
    // Clears what is not stored below, such as the unused tail of the array when the command has a
    // short header, so no stack contents are left in it.
    std::memset(packet, 0, sizeof(packet));
    std::memcpy(packet + AOE_TARGET_NETID, route.target_netid.b, AOE_NETID_SIZE);
    store_u16(packet + AOE_TARGET_PORT, route.target_port);
    std::memcpy(packet + AOE_SOURCE_NETID, route.source_netid.b, AOE_NETID_SIZE);
    store_u16(packet + AOE_SOURCE_PORT, route.source_port);
    store_u16(packet + AOE_COMMAND_ID, command);
    store_u16(packet + AOE_STATE_FLAGS, AOE_STATE_REQUEST);
    // Counts what follows the AoE header: the command header plus the write data. A Write of 10
    // bytes with a 12-byte command header gives 22. A Read carries no data, so its length is the
    // command header alone.
    store_u32(packet + AOE_LENGTH, command == AOE_COMMAND_READ ? size : size + write_length);
    // Uses up an invoke ID even if the request fails later, so gaps in the sequence are normal.
    store_u32(packet + AOE_INVOKE_ID, next_invoke_id(state));
    std::uint8_t* header = packet + AOE_HEADER_SIZE;
    // The meaning of first and second depends on the command: index group and offset for the reads
    // and writes, the two state values for WriteControl.
    switch (command) {
    case AOE_COMMAND_READ:
        store_u32(header, first);
        store_u32(header + 4, second);
        store_u32(header + 8, read_length);
        break;
    case AOE_COMMAND_WRITE:
        store_u32(header, first);
        store_u32(header + 4, second);
        store_u32(header + 8, write_length);
        break;
    case AOE_COMMAND_WRITE_CONTROL:
        // WriteControl has 16-bit fields. The values come from 16-bit parameters in the request
        // functions, so narrowing them back loses nothing there.
        store_u16(header, static_cast<std::uint16_t>(first));
        store_u16(header + 2, static_cast<std::uint16_t>(second));
        store_u32(header + 4, write_length);
        break;
    // Stands for ReadWrite, the one command carrying both lengths, with the read length first. Any
    // other value would be given this layout as well, so callers must pass a known command.
    default:
        store_u32(header, first);
        store_u32(header + 4, second);
        store_u32(header + 8, read_length);
        store_u32(header + 12, write_length);
        break;
    }
    // Length of both headers without the write data; fill_request and command_add use it to size
    // the mailbox request.
    return AOE_HEADER_SIZE + size;
}

// Length and bits of a made request; a failure destroys it again.
TARN_RESULT fill_request(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, const std::uint8_t* packet,
                         std::uint32_t length)
{
    // The length is given in bytes and has to cover the mailbox header in front of the AoE packet.
    // It is set before the packet is written behind that header.
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                                      std::uint32_t{MAILBOX_HEADER_SIZE} + length);
    if (TARN_SUCCEEDED(result)) {
        // Offset and size are in bits here, hence the factor 8: a packet of 44 bytes is written as
        // 352 bits, starting right behind the mailbox header.
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request,
                              std::uint32_t{MAILBOX_HEADER_SIZE * 8}, length * 8,
                              static_cast<const void*>(packet));
    }
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    // After a failure the request is gone, so the caller must drop its pointer and not destroy the
    // request again.
    return result;
}

// Common path of the request services: creates a mailbox request for the station, builds the
// headers and writes them into it. The write data is not part of this; write_length only announces
// it in the headers.
TARN_RESULT request_create(TARN_ENV* env, void* context, std::uint16_t station,
                           const TARN_AOE_ROUTE* route, std::uint16_t command, std::uint32_t first,
                           std::uint32_t second, std::uint32_t read_length,
                           std::uint32_t write_length, TARN_SYNC_QUEUE* queue,
                           TARN_MAILBOX_REQUEST** out)
{
    // Tested before anything is created, so this exit has nothing to undo.
    if (route == nullptr || out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                      kMailboxTypeAoe, queue, &request);
    // No request exists yet, and *out stays null.
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t packet[kPacketMax];
    const std::uint32_t length = build_packet(state_of(context), *route, command, first, second,
                                              read_length, write_length, packet);
    // fill_request destroys the request when it fails, so *out is set only on success and
    // otherwise keeps the null stored above.
    result = fill_request(env, request, packet, length);
    if (TARN_SUCCEEDED(result)) {
        *out = request;
    }
    return result;
}

TARN_RESULT read_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                const TARN_AOE_ROUTE* route, std::uint32_t group,
                                std::uint32_t offset, std::uint32_t read_length,
                                TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** out)
{
    // A Read sends no data, so its write length is 0.
    return request_create(env, context, station, route, AOE_COMMAND_READ, group, offset,
                          read_length, 0, queue, out);
}

TARN_RESULT write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                 const TARN_AOE_ROUTE* route, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t write_length,
                                 TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** out)
{
    // A Write asks for no data back, so its read length is 0.
    return request_create(env, context, station, route, AOE_COMMAND_WRITE, group, offset, 0,
                          write_length, queue, out);
}

TARN_RESULT write_control_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                         const TARN_AOE_ROUTE* route, std::uint16_t aoe_state,
                                         std::uint16_t device_state, std::uint32_t write_length,
                                         TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** out)
{
    // The two states travel in the places used for group and offset by the other commands;
    // build_packet stores them as 16-bit fields.
    return request_create(env, context, station, route, AOE_COMMAND_WRITE_CONTROL, aoe_state,
                          device_state, 0, write_length, queue, out);
}

TARN_RESULT read_write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                      const TARN_AOE_ROUTE* route, std::uint32_t group,
                                      std::uint32_t offset, std::uint32_t read_length,
                                      std::uint32_t write_length, TARN_SYNC_QUEUE* queue,
                                      TARN_MAILBOX_REQUEST** out)
{
    // The one form that passes both lengths on.
    return request_create(env, context, station, route, AOE_COMMAND_READ_WRITE, group, offset,
                          read_length, write_length, queue, out);
}

// The API forms: the queue from its handle, the request registered as an API handle.
TARN_RESULT api_create(TARN_ENV* env, void* context, std::uint16_t station,
                       const TARN_AOE_ROUTE* route, std::uint16_t command, std::uint32_t first,
                       std::uint32_t second, std::uint32_t read_length, std::uint32_t write_length,
                       TARN_HANDLE queue_handle, TARN_MAILBOX_REQUEST** request,
                       TARN_HANDLE* handle)
{
    TARN_SYNC_QUEUE* queue = nullptr;
    // The handle is resolved first, so a bad queue handle is reported even when the request
    // pointer is null as well.
    TARN_RESULT result = mailbox_request_queue_of(env, queue_handle, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    // request_create would reject a null pointer too, but the register step below dereferences
    // request, so it is settled here.
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    result = request_create(env, context, station, route, command, first, second, read_length,
                            write_length, queue, request);
    // The handle is optional: a caller that passes null gets the bare request, and nothing is
    // registered.
    if (TARN_SUCCEEDED(result) && handle != nullptr) {
        result = mailbox_request_register(env, *request, handle);
        // A failed registration also clears the caller's pointer, so a failing return never comes
        // with a request to use.
        if (TARN_FAILED(result)) {
            *request = nullptr;
        }
    }
    return result;
}

TARN_RESULT api_read_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                    const TARN_AOE_ROUTE* route, std::uint32_t group,
                                    std::uint32_t offset, std::uint32_t read_length,
                                    TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                                    TARN_HANDLE* handle)
{
    // Differs from read_request_create in taking a queue handle and in offering a handle for the
    // new request; the three forms below do the same for their commands.
    return api_create(env, context, station, route, AOE_COMMAND_READ, group, offset, read_length, 0,
                      queue, request, handle);
}

TARN_RESULT api_write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                     const TARN_AOE_ROUTE* route, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t write_length,
                                     TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                                     TARN_HANDLE* handle)
{
    return api_create(env, context, station, route, AOE_COMMAND_WRITE, group, offset, 0,
                      write_length, queue, request, handle);
}

TARN_RESULT api_write_control_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                             const TARN_AOE_ROUTE* route, std::uint16_t aoe_state,
                                             std::uint16_t device_state, std::uint32_t write_length,
                                             TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                                             TARN_HANDLE* handle)
{
    return api_create(env, context, station, route, AOE_COMMAND_WRITE_CONTROL, aoe_state,
                      device_state, 0, write_length, queue, request, handle);
}

TARN_RESULT api_read_write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                          const TARN_AOE_ROUTE* route, std::uint32_t group,
                                          std::uint32_t offset, std::uint32_t read_length,
                                          std::uint32_t write_length, TARN_HANDLE queue,
                                          TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    return api_create(env, context, station, route, AOE_COMMAND_READ_WRITE, group, offset,
                      read_length, write_length, queue, request, handle);
}

// ---- extractors ---------------------------------------------------------------------------------

TARN_RESULT extract_result(TARN_ENV*, void*, const void* data, std::uint32_t length,
                           std::uint32_t* result)
{
    if (data == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The result is the first 32-bit field of an answer, so fewer than 4 bytes cannot hold it.
    // Longer answers are fine, as the rest is ignored.
    if (length < 4) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *result = load_u32(static_cast<const std::uint8_t*>(data));
    return TARN_S_OK;
}

// Copies the data of a read answer and reports how much the slave announced. Either output may be
// null, so a caller can ask for the length alone.
TARN_RESULT extract_data_info(TARN_ENV*, void*, const void* data, std::uint32_t length,
                              void* buffer, std::uint32_t size, std::uint32_t* data_length)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The data follows two 32-bit fields, the result and the data length. This test also keeps
    // length - 8 below from wrapping around.
    if (length < 8) {
        return TARN_E_ARRAY_BOUNDS;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t announced = load_u32(bytes + 4);
    if (buffer != nullptr) {
        // The copy is bounded by the caller's buffer, by the announced length and by the bytes
        // that really arrived. With size 16, announced 20 and length 18, the limits are 16, 20 and
        // 10, so 10 bytes are copied. *data_length still becomes 20, which means it can exceed
        // what is in the buffer.
        const std::uint32_t n = std::min({size, announced, length - 8});
        if (n != 0) {
            std::memcpy(buffer, bytes + 8, n);
        }
    }
    if (data_length != nullptr) {
        *data_length = announced;
    }
    return TARN_S_OK;
}

// ---- commands -----------------------------------------------------------------------------------

bool valid_command(const TARN_AOE_COMMAND* c)
{
    // command_add and command_end dereference these pointers without further tests. The places for
    // the result and the error code are optional and are not checked here.
    if (c == nullptr || c->event == nullptr || c->status == nullptr || c->target_netid == nullptr ||
        c->source_netid == nullptr) {
        return false;
    }
    const bool reads = c->command == AOE_COMMAND_READ || c->command == AOE_COMMAND_READ_WRITE;
    // The whole value is compared, before command_add narrows it to 16 bits.
    if (!reads && c->command != AOE_COMMAND_WRITE && c->command != AOE_COMMAND_WRITE_CONTROL) {
        return false;
    }
    // read_length is both input and output: the size asked for, then the length the slave
    // announced.
    if (reads && c->read_length == nullptr) {
        return false;
    }
    // A Read ignores whatever its write_length holds, so a leftover value there does not make a
    // data pointer necessary.
    const std::uint32_t write_length = c->command == AOE_COMMAND_READ ? 0 : c->write_length;
    const std::uint32_t read_length = reads ? *c->read_length : 0;
    // A null data pointer is accepted when nothing is to be read or written, as with a
    // WriteControl that has no data.
    return c->data != nullptr || (read_length == 0 && write_length == 0);
}

// Reads what the request holds into the running command's growing buffer.
TARN_RESULT read_answer(TARN_ENV* env, AoeRunning* r)
{
    for (;;) {
        // True on the first call as well, when both are 0, so the first block comes from here too.
        // After this step there is always room for at least one byte.
        if (r->received == r->buffer_size) {
            void* block = r->buffer;
            if (TARN_FAILED(service_call(env, SVC_MEMORY_REALLOC,
                                         std::size_t{r->buffer_size} + kGrowth, &block)) ||
                block == nullptr) {
                // The old block stays in r->buffer, and command_end frees it.
                return TARN_E_NO_MEMORY;
            }
            r->buffer = static_cast<std::uint8_t*>(block);
            r->buffer_size += kGrowth;
        }
        const std::uint32_t room = r->buffer_size - r->received;
        std::uint32_t read = 0;
        void* into = r->buffer + r->received;
        // Normal and error answers come from different services; command_complete settles which
        // one before it calls this.
        const TARN_RESULT result =
            r->error_data != 0
                ? service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA, r->request, into, room,
                               &read)
                : service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, r->request, into, room, &read);
        // Limited to the room offered, so received can never pass buffer_size.
        r->received += std::min(read, room);
        // A read that does not fill the room means nothing more is waiting. An answer of 150 bytes
        // fills the first 100, then takes 50 of the next 100 and ends; one of exactly 100 grows
        // the buffer once more and ends on a read of 0.
        if (TARN_FAILED(result) || read < room) {
            return result;
        }
    }
}

// G: the end of a command.
void command_end(TARN_ENV* env, AoeRunning* r, TARN_RESULT status)
{
    // May be null, because command_add also ends here when the request could not be created.
    if (r->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, r->request);
        r->request = nullptr;
    }
    if (r->buffer != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(r->buffer));
        r->buffer = nullptr;
    }
    TARN_AOE_COMMAND* c = r->command;
    *c->status = status;
    // The event and the state are taken out first, as r must not be touched once it is back in the
    // pool. The signal comes last, so a woken waiter finds the status and the outputs in place.
    TARN_WAIT_EVENT* event = c->event;
    AoeState* state = r->state;
    elempool_put(env, state->commands, r);
    (void)service_call(env, SVC_SYNC_SIGNAL_EVENT, event);
}

// The answer into the caller's record.
TARN_RESULT fill_outputs(AoeRunning* r)
{
    TARN_AOE_COMMAND* c = r->command;
    // An error answer takes only the code from the buffer and leaves the caller's result, data and
    // read length alone. If fewer than 4 bytes came, the code is 0, but the command still ends as
    // an error.
    if (r->error_data != 0) {
        // The slave's AoE error code: an error of the command, its code for the caller.
        const std::uint32_t code = r->received >= 4 ? load_u32(r->buffer) : 0;
        if (c->error_code != nullptr) {
            *c->error_code = code;
        }
        return TARN_E_AOE_ERROR_CODE;
    }
    // Cleared on success, so a code from an earlier use of the record does not remain.
    if (c->error_code != nullptr) {
        *c->error_code = 0;
    }
    if (c->result != nullptr && r->received >= 4) {
        *c->result = load_u32(r->buffer);
    }
    // The length and data are handled only when both leading fields arrived; with a shorter answer
    // *read_length keeps the caller's value.
    if ((c->command == AOE_COMMAND_READ || c->command == AOE_COMMAND_READ_WRITE) &&
        r->received >= 8) {
        const std::uint32_t announced = load_u32(r->buffer + 4);
        // Bounded by r->asked, the size saved at the start, because that is what the caller's data
        // area was offered for. Asked 4, announced 10 and received 18 copy 4 bytes, while
        // *read_length becomes 10 and shows that the answer was longer.
        const std::uint32_t n = std::min({r->asked, announced, r->received - 8});
        // With a length of 0 the data pointer may be null, so memcpy is skipped.
        if (n != 0) {
            std::memcpy(c->data, r->buffer + 8, n);
        }
        *c->read_length = announced;
    }
    return TARN_S_OK;
}

// Runs on the command's queue, possibly several times for one command. A run collects what has
// arrived, and the command ends only in the run that sees the request finished.
TARN_RESULT command_complete(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* r = reinterpret_cast<AoeRunning*>(argument);
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, r->request, &flags, &state);
    if (r->reading != 0) {
        // On the first sight of error data, bytes gathered so far belong to a normal answer and
        // are dropped. The buffer itself is kept and filled again from the start; testing
        // error_data ensures that this reset happens once.
        if (TARN_SUCCEEDED(result) && (flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0 &&
            r->error_data == 0) {
            r->error_data = 1;
            r->received = 0;
            r->status = TARN_E_MBX_ERROR_DATA;
        }
        if (TARN_SUCCEEDED(result)) {
            result = read_answer(env, r);
        }
        // Covers a failed status query as well as a failed read. The failure becomes the command's
        // status, and an unfinished request is aborted, but the element stays until a later run
        // finds the request finished.
        if (TARN_FAILED(result)) {
            r->reading = 0;
            r->status = result;
            if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
                (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, r->request);
            }
        }
    }
    // Not finished, so the element and the request must survive for the next run.
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    TARN_RESULT status = r->status;
    // TARN_E_MBX_ERROR_DATA passes too, since fill_outputs turns it into TARN_E_AOE_ERROR_CODE and
    // stores the slave's code. Other failures leave the caller's outputs untouched.
    if (TARN_SUCCEEDED(status) || status == TARN_E_MBX_ERROR_DATA) {
        status = fill_outputs(r);
    }
    // Gives r back to the pool, so nothing may use it afterwards.
    command_end(env, r, status);
    return TARN_S_OK;
}

// Starts a command and returns TARN_S_PENDING; the outcome follows in *status when the event is
// signalled. Failures up to arming the event are only returned, with *status untouched. Later ones
// are returned, stored in *status and signalled through command_end.
TARN_RESULT command_add(TARN_ENV* env, void* context, std::uint16_t slave,
                        TARN_AOE_COMMAND* command)
{
    AoeState* state = state_of(context);
    if (!valid_command(command)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result =
        service_call(env, SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX, slave, std::uint16_t{1});
    if (TARN_FAILED(result)) {
        return result;
    }
    const auto id = static_cast<std::uint16_t>(command->command);
    const bool reads = id == AOE_COMMAND_READ || id == AOE_COMMAND_READ_WRITE;
    // Taken over now and kept in r->asked, because fill_outputs later overwrites the caller's
    // value.
    const std::uint32_t read_length = reads ? *command->read_length : 0;
    const std::uint32_t write_length = id == AOE_COMMAND_READ ? 0 : command->write_length;
    TARN_AOE_ROUTE route = {*command->target_netid, command->target_port, *command->source_netid,
                            command->source_port};
    std::uint8_t packet[kPacketMax];
    const std::uint32_t length =
        build_packet(state, route, id, command->index_group, command->index_offset, read_length,
                     write_length, packet);
    // Created on first use and kept for later commands until state_fini.
    if (state->commands == nullptr) {
        result = elempool_create(env, &state->commands, TARN_ELEMENT_POOL_NO_LIMIT,
                                 sizeof(AoeRunning), 0);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    void* element = nullptr;
    result = elempool_get(env, state->commands, &element, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A pool element may have served an earlier command, so it is reset to zeros before use.
    // command_end relies on request and buffer being null when they were never set.
    auto* r = static_cast<AoeRunning*>(element);
    *r = AoeRunning{};
    r->state = state;
    r->command = command;
    r->asked = read_length;
    r->reading = 1;
    TARN_SYNC_QUEUE* queue = nullptr;
    result = service_call(env, SVC_SYNC_ARM_EVENT, command->event, &queue);
    // The event is not armed, so it is not signalled; the element just goes back, holding neither
    // request nor buffer yet.
    if (TARN_FAILED(result)) {
        elempool_put(env, state->commands, r);
        return result;
    }
    result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_INDEX, slave, kMailboxTypeAoe, queue,
                          &r->request);
    // The steps below run only while result is good, and a failure in any of them falls through to
    // the single clean-up at the end.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, r->request, command->timeout);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, r->request,
                              std::uint32_t{MAILBOX_HEADER_SIZE} + length);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, r->request,
                              std::uint32_t{MAILBOX_HEADER_SIZE * 8}, length * 8,
                              static_cast<const void*>(packet));
    }
    // Attached before the data is written, so that the completion is in place by the time the
    // request can make progress. The element's address is the argument command_complete casts
    // back.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, r->request, &kCompleteDesc,
                              reinterpret_cast<std::uintptr_t>(r));
    }
    // The limit is set before the write below and only where there is data to send.
    if (TARN_SUCCEEDED(result) && write_length != 0) {
        result = service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, r->request, write_length);
    }
    *command->status = TARN_S_PENDING;
    // TARN_S_PENDING is stored before this write, since a completion running soon after it stores
    // the final status, which a later store would overwrite.
    if (TARN_SUCCEEDED(result)) {
        std::uint32_t taken = 0;
        // Called even with a write_length of 0, when the data pointer may be null.
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, r->request,
                              static_cast<const void*>(command->data), write_length,
                              std::uint32_t{1}, &taken);
        // A request that takes only part of the data would send less than the headers announce, so
        // the command is given up.
        if (TARN_SUCCEEDED(result) && taken != write_length) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
    }
    if (TARN_FAILED(result)) {
        // Destroys the request if there is one, stores the failure over the pending status and
        // signals the armed event, so a thread already waiting on it wakes.
        command_end(env, r, result);
        return result;
    }
    return TARN_S_PENDING;
}

} // namespace

TARN_RESULT aoe_module_entry(TARN_ENV* env, void*)
{
    // The count is taken from the table itself, so a new entry needs no change here.
    return registrar_record_table(env, TARN_MODULE_AOE, kRegistrations, std::size(kRegistrations));
}
