// The FoE module (module 0x3C): its state per master and per WORK executor environment, the FoE
// requests it builds for callers, the engine it attaches to the FoE exchanges of the mailbox
// module (foe_engine.cpp), FoE error codes and texts, the file functions and its event texts.
//
// A request's password goes to the slave as the caller gave it and nowhere else: no event, trace
// or log line of the module carries it.
#include "protocols/foe/foe.h"

#include "base/byteorder.h"
#include "base/mailbox_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/foe/foe_engine.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// One open file of the file functions.
struct FoeFile {
    // Files form a singly linked list keyed by slave, with at most one entry for each slave
    // because file_open refuses a second. New files go in at the head.
    FoeFile* next;
    // Null only while file_open is still building the file or release_file is taking it down. The
    // read, write and close functions use it without a check.
    TARN_MAILBOX_REQUEST* request;
    // The slave's index, not its station address: file_open creates the request by index, while
    // the request functions further down create theirs by address.
    std::uint16_t slave;
    // The flags given to file_open, cut to 16 bits. Reads and writes test the direction bits here.
    std::uint16_t flags;
    std::uint8_t blocking;
    // Set once no more data may be written: at open for a read, by file_close for a write. It also
    // keeps a repeated close from marking the end twice.
    std::uint8_t end_marked;
    std::uint8_t waiting;  // a caller waits on the request outside the lock
    std::uint8_t orphaned; // the configuration went while it waited: the waiter releases the file
    TARN_RESULT status;    // result of the last request operation
};

// A request that was aborted and had not finished when its file went: destroyed later.
struct FoeStale {
    FoeStale* next;
    TARN_MAILBOX_REQUEST* request;
};

// The block handed to the services as their context. Nothing here sets the two list heads before
// they are first read, so both must start out null.
struct FoeState {
    TARN_ENV* env;
    FoeFile* files;
    FoeStale* stale;
};

// The room for opcode, password and name in one packet once the mailbox header is taken off.
// request_bytes checks against the same sum, so its array cannot overflow.
constexpr std::uint32_t kRequestBytesMax = TARN_MAILBOX_PACKET_MAX - TARN_MAILBOX_HEADER_SIZE;
// Used as both the read limit and the write limit of a file's request.
constexpr std::uint32_t kFileBufferLimit = TARN_MAILBOX_PACKET_MAX;

// These are declared ahead because kRegistrations takes their addresses as template arguments
// before their bodies appear.
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT read_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                std::uint32_t password, const char* name, TARN_SYNC_QUEUE* queue,
                                TARN_MAILBOX_REQUEST** request);
TARN_RESULT write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                 std::uint32_t password, const char* name, TARN_SYNC_QUEUE* queue,
                                 TARN_MAILBOX_REQUEST** request);
TARN_RESULT api_read_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                    std::uint32_t password, const char* name, TARN_HANDLE queue,
                                    TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT api_write_request_create(TARN_ENV* env, void* context, std::uint16_t station,
                                     std::uint32_t password, const char* name, TARN_HANDLE queue,
                                     TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT error_text(TARN_ENV* env, void* context, std::uint32_t code, char* buffer,
                       std::uint32_t size, std::uint32_t* length);
TARN_RESULT extract_error_code(TARN_ENV* env, void* context, const void* data, std::uint32_t length,
                               std::uint32_t* code);
TARN_RESULT file_open(TARN_ENV* env, void* context, std::uint16_t slave, const char* name,
                      std::uint32_t password, std::uint32_t flags);
TARN_RESULT file_read(TARN_ENV* env, void* context, std::uint16_t slave, void* buffer,
                      std::uint32_t* length, TARN_MAILBOX_REQUEST** wait);
TARN_RESULT file_write(TARN_ENV* env, void* context, std::uint16_t slave, const void* buffer,
                       std::uint32_t* length, TARN_MAILBOX_REQUEST** wait);
TARN_RESULT file_close(TARN_ENV* env, void* context, std::uint16_t slave,
                       TARN_MAILBOX_REQUEST** wait);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);

// ---- texts ------------------------------------------------------------------------------------

struct ErrorText {
    // Compared for equality in error_text, so the order of the table does not matter.
    std::uint32_t code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {0x8000, "Not defined."},    {0x8001, "Not found."}, {0x8002, "Access denied."},
    {0x8003, "Disk full."},      {0x8004, "Illegal."},   {0x8005, "Packet number wrong."},
    {0x8006, "Already exists."}, {0x8007, "No user."},   {0x8008, "Bootstrap only."},
    {0x8009, "Not Bootstrap."},  {0x800A, "No rights."}, {0x800B, "Program error."},
};

// Events carry the slave number in the low 16 bits of a parameter, and anything above that is
// dropped before printing.
unsigned low(std::uint32_t value)
{
    return value & 0xFFFFu;
}
// Event parameters pack several small values into one word, and n counts from the lowest byte: for
// 0x0403, n = 0 gives 3 and n = 1 gives 4.
unsigned byte_of(std::uint32_t value, unsigned n)
{
    return (value >> (8 * n)) & 0xFFu;
}

// Like the other formatters, this returns what snprintf returns: the length the full text needs,
// which can exceed size when the text was cut.
int error_packet_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "FoE operations for slave %u are aborted: error code 0x%08X.",
                         low(e.p1), static_cast<unsigned>(e.p3));
}
int wrong_opcode_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "FoE operations for slave %u contains wrong opcode %x02X.",
                         low(e.p1), byte_of(e.p2, 0));
}
int name_too_long_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "FoE operations for slave %u: packet contains wrong opcode %x02X.",
                         low(e.p1), low(e.p2));
}
int unexpected_opcode_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "FoE operations for slave %u: packet contains unexpected opcode (expected "
                         "%x02X, received %x02X).",
                         low(e.p1), byte_of(e.p2, 0), byte_of(e.p2, 1));
}
// The second parameter holds both numbers, the expected one in byte 0 and the received one in byte
// 1. A value of 0x0705 prints as expected 5, received 7.
int wrong_number_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "FoE operations for slave %u: packet has wrong number (expected %u, "
                         "received %u).",
                         low(e.p1), byte_of(e.p2, 0), byte_of(e.p2, 1));
}

// An entry has either a plain format with one number or, with a null format, a function. The
// functions serve events that print a second value or cut bytes out of a parameter.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_FOE_ERROR_PACKET, nullptr, error_packet_text},
    {TARN_EVT_FOE_FROM_SLAVE, "FoE requests from slave (address = %u) are not supported."},
    {TARN_EVT_FOE_WRONG_OPCODE, nullptr, wrong_opcode_text},
    {TARN_EVT_FOE_NAME_TOO_LONG, nullptr, name_too_long_text},
    {TARN_EVT_FOE_BUSY, "Slave %u has returned BUSY while doing FoE operations."},
    {TARN_EVT_FOE_UNEXPECTED_OPCODE, nullptr, unexpected_opcode_text},
    {TARN_EVT_FOE_TOO_SHORT, "FoE operations for slave %u: packet is too short."},
    {TARN_EVT_FOE_WRONG_NUMBER, nullptr, wrong_number_text},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

// The mask of each entry decides where a service exists. The engine is attached only in WORK
// environments, the file functions run only on a master, and error texts are available in every
// kind. Since the file functions and the unload hook share the master's state block, they see the
// same file list.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<FoeState>(kMasterAndWork, nullptr, state_fini),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_FOE_READ_REQUEST_CREATE, read_request_create>(kMasterAndWork),
    registrar_implement<SVC_FOE_WRITE_REQUEST_CREATE, write_request_create>(kMasterAndWork),
    registrar_implement<SVC_FOE_ERROR_TEXT, error_text>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_FOE_RESPONSE_EXTRACT_ERROR_CODE, extract_error_code>(kMasterAndWork),
    registrar_implement<SVC_FOE_OPEN, file_open>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_READ, file_read>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_WRITE, file_write>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_CLOSE, file_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_API_READ_REQUEST_CREATE, api_read_request_create>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_FOE_API_WRITE_REQUEST_CREATE, api_write_request_create>(
        TARN_ENV_KIND_MASTER),
};

FoeState* state_of(void* context)
{
    return static_cast<FoeState*>(context);
}

void free_block(TARN_ENV* env, void* block)
{
    (void)service_call(env, SVC_MEMORY_FREE, block);
}

// Each node is taken off its list before it is freed, so the head never points at freed memory.
// Only the list blocks are freed here; the requests they point to are not touched.
void state_fini(TARN_ENV* env, void* block)
{
    FoeState* state = state_of(block);
    while (state->files != nullptr) {
        FoeFile* file = state->files;
        state->files = file->next;
        free_block(env, file);
    }
    while (state->stale != nullptr) {
        FoeStale* stale = state->stale;
        state->stale = stale->next;
        free_block(env, stale);
    }
}

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    // Clearing the pointer after the free makes a second release do nothing.
    if (exchange->context != nullptr) {
        free_block(env, exchange->context);
        exchange->context = nullptr;
    }
}

// Gives the exchange its own transfer block, which the exchange then owns through its release
// callback. Every failure returns before the exchange is changed, so a failed attach leaves
// nothing on it to release.
TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t, std::uint32_t direction)
{
    // Only transfers started by the master are run. One started by a slave raises an event with
    // its station address and is turned down before any memory is taken.
    if (direction != TARN_MAILBOX_FROM_MASTER) {
        (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_FOE_FROM_SLAVE,
                           std::uint32_t{station}, std::uint32_t{0}, std::uint32_t{0});
        return TARN_E_FOE_NOT_SUPPORTED;
    }
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, std::uint32_t{sizeof(TARN_FOE_TRANSFER)},
                                 &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_FOE_TRANSFER*>(block);
    // The engine is started on the block before the exchange gets its fill callback, so the
    // callback cannot meet an unstarted transfer.
    foe_engine_start(transfer, &foe_stream_io, exchange, station);
    exchange->context = transfer;
    exchange->release = transfer_release;
    exchange->fill = foe_exchange_fill;
    exchange->receive = nullptr;
    return TARN_S_OK;
}

// ---- requests -----------------------------------------------------------------------------------

// The request's bytes behind the mailbox header: opcode, 0, password, name with NUL.
TARN_RESULT request_bytes(std::uint8_t opcode, std::uint32_t password, const char* name,
                          std::uint8_t (&bytes)[kRequestBytesMax], std::uint32_t* length)
{
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::size_t name_length = std::strlen(name);
    // The 1 is for the terminating NUL, which is sent too. Names that do not fit in a single
    // packet are refused, not cut.
    if (TARN_MAILBOX_HEADER_SIZE + FOE_HEADER_SIZE + name_length + 1 > TARN_MAILBOX_PACKET_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    bytes[0] = opcode;
    bytes[1] = 0;
    // The password takes bytes 2 to 5, directly behind the opcode and the zero byte.
    store_u32(bytes + 2, password);
    // Copying name_length + 1 bytes brings the NUL along. For "a.bin" that is 6 bytes, and the
    // reported length is FOE_HEADER_SIZE + 6.
    std::memcpy(bytes + FOE_HEADER_SIZE, name, name_length + 1);
    *length = static_cast<std::uint32_t>(FOE_HEADER_SIZE + name_length + 1);
    return TARN_S_OK;
}

// Fills a made request with the bytes; a failure destroys it again.
TARN_RESULT fill_request(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, const std::uint8_t* bytes,
                         std::uint32_t length)
{
    // The length must be set first and counts the mailbox header as well, so that the write that
    // follows lands inside the request.
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                                      std::uint32_t{TARN_MAILBOX_HEADER_SIZE} + length);
    if (TARN_SUCCEEDED(result)) {
        // Offset and size are given in bits here: a 12 byte request body is written as 96 bits,
        // starting right behind the mailbox header.
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request,
                              std::uint32_t{TARN_MAILBOX_HEADER_SIZE * 8}, length * 8,
                              static_cast<const void*>(bytes));
    }
    // The caller's pointer is dangling after this, so callers must drop it when the fill fails and
    // must not destroy the request again.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    return result;
}

// Shared by the read and write variants, which differ only in the opcode. On success the caller
// gets the request; on any failure after the null check *out stays null and nothing is left to
// clean up.
TARN_RESULT request_create(TARN_ENV* env, std::uint8_t opcode, std::uint16_t station,
                           std::uint32_t password, const char* name, TARN_SYNC_QUEUE* queue,
                           TARN_MAILBOX_REQUEST** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    std::uint8_t bytes[kRequestBytesMax];
    std::uint32_t length = 0;
    // The name is checked and the bytes are built before a request exists, so a bad name needs no
    // undo.
    TARN_RESULT result = request_bytes(opcode, password, name, bytes, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_MAILBOX_REQUEST* request = nullptr;
    result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                          std::uint32_t{MAILBOX_TYPE_FOE}, queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = fill_request(env, request, bytes, length);
    if (TARN_SUCCEEDED(result)) {
        *out = request;
    }
    return result;
}

TARN_RESULT read_request_create(TARN_ENV* env, void*, std::uint16_t station, std::uint32_t password,
                                const char* name, TARN_SYNC_QUEUE* queue,
                                TARN_MAILBOX_REQUEST** request)
{
    return request_create(env, FOE_OPCODE_READ, station, password, name, queue, request);
}

TARN_RESULT write_request_create(TARN_ENV* env, void*, std::uint16_t station,
                                 std::uint32_t password, const char* name, TARN_SYNC_QUEUE* queue,
                                 TARN_MAILBOX_REQUEST** request)
{
    return request_create(env, FOE_OPCODE_WRITE, station, password, name, queue, request);
}

// Wraps request_create for callers that work with handles: it turns the queue handle into a queue
// and can register the new request under a handle of its own.
TARN_RESULT api_create(TARN_ENV* env, std::uint8_t opcode, std::uint16_t station,
                       std::uint32_t password, const char* name, TARN_HANDLE queue_handle,
                       TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = mailbox_request_queue_of(env, queue_handle, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Checked only after the queue lookup, so a bad queue handle is reported ahead of a missing
    // place for the request.
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    result = request_create(env, opcode, station, password, name, queue, request);
    // The handle is optional. Without a place for one, the caller just gets the request pointer
    // and nothing is registered.
    if (TARN_SUCCEEDED(result) && handle != nullptr) {
        result = mailbox_request_register(env, *request, handle);
        // A request that could not be registered is not given out, so the caller sees either full
        // success or a null pointer.
        if (TARN_FAILED(result)) {
            *request = nullptr;
        }
    }
    return result;
}

TARN_RESULT api_read_request_create(TARN_ENV* env, void*, std::uint16_t station,
                                    std::uint32_t password, const char* name, TARN_HANDLE queue,
                                    TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    return api_create(env, FOE_OPCODE_READ, station, password, name, queue, request, handle);
}

TARN_RESULT api_write_request_create(TARN_ENV* env, void*, std::uint16_t station,
                                     std::uint32_t password, const char* name, TARN_HANDLE queue,
                                     TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    return api_create(env, FOE_OPCODE_WRITE, station, password, name, queue, request, handle);
}

// ---- error codes --------------------------------------------------------------------------------

TARN_RESULT error_text(TARN_ENV*, void*, std::uint32_t code, char* buffer, std::uint32_t size,
                       std::uint32_t* length)
{
    // An unlisted code is not an error: the caller gets this text and TARN_S_OK.
    const char* text = "Unknown.";
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == code) {
            text = entry.text;
            break;
        }
    }
    // The length includes the NUL and is always that of the whole text, so a caller can pass a
    // null buffer or size 0 to learn how much room it needs.
    const auto full = static_cast<std::uint32_t>(std::strlen(text) + 1);
    if (buffer != nullptr && size != 0) {
        const std::uint32_t copied = full < size ? full : size;
        std::memcpy(buffer, text, copied);
        // Ends a cut text properly. "Not found." needs 11 bytes; with size 5, five are copied and
        // the last becomes the NUL, leaving "Not " while the reported length is still 11.
        buffer[copied - 1] = '\0';
    }
    if (length != nullptr) {
        *length = full;
    }
    return TARN_S_OK;
}

TARN_RESULT extract_error_code(TARN_ENV*, void*, const void* data, std::uint32_t length,
                               std::uint32_t* code)
{
    if (data == nullptr || code == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The code fills the first four bytes of the data, and anything behind them is ignored.
    if (length < 4) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *code = load_u32(static_cast<const std::uint8_t*>(data));
    return TARN_S_OK;
}

// ---- the file functions -------------------------------------------------------------------------

FoeFile* find_file(FoeState* state, std::uint16_t slave)
{
    for (FoeFile* file = state->files; file != nullptr; file = file->next) {
        if (file->slave == slave) {
            return file;
        }
    }
    return nullptr;
}

// Either output may be null when the caller only needs the yes or no.
bool finished(TARN_ENV* env, TARN_MAILBOX_REQUEST* request, std::uint32_t* flags,
              std::uint32_t* state)
{
    // The result of the status call is ignored, so these start at zero: if the call writes
    // nothing, the request counts as not finished.
    std::uint32_t bits = 0;
    std::uint32_t result = 0;
    (void)service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, request, &bits, &result);
    if (flags != nullptr) {
        *flags = bits;
    }
    if (state != nullptr) {
        *state = result;
    }
    return (bits & TARN_MAILBOX_STATUS_FINISHED) != 0;
}

// Runs what the request's queue holds now, in this thread, without waiting.
void pump(TARN_ENV* env, TARN_MAILBOX_REQUEST* request)
{
    // A wait of zero handles what is ready and fails once there is nothing left, which ends the
    // loop. The cap of 64 passes keeps a queue that keeps filling from holding the thread.
    for (int pass = 0; pass < 64; ++pass) {
        if (TARN_FAILED(service_call(env, SVC_MAILBOX_REQUEST_WAIT, request, std::uint32_t{0}))) {
            return;
        }
    }
}

// Retries the requests that release_file could not destroy. It runs at each file_open and at
// configuration unload, so leftovers go at the next such call.
void destroy_stale(TARN_ENV* env, FoeState* state)
{
    // Walks by the address of the link, so removing the first entry needs no special case. After a
    // removal the link already points at the next entry and must not be advanced.
    for (FoeStale** at = &state->stale; *at != nullptr;) {
        FoeStale* stale = *at;
        // Pumping first lets an aborted request run to its end, which may be what the destroy is
        // waiting for.
        pump(env, stale->request);
        if (TARN_SUCCEEDED(service_call(env, SVC_MAILBOX_REQUEST_DESTROY, stale->request))) {
            *at = stale->next;
            free_block(env, stale);
        } else {
            // Still not destroyable: the entry stays on the list for a later call.
            at = &stale->next;
        }
    }
}

void unlink_file(FoeState* state, FoeFile* file)
{
    for (FoeFile** at = &state->files; *at != nullptr; at = &(*at)->next) {
        if (*at == file) {
            *at = file->next;
            return;
        }
    }
}

// Aborts the file's request, destroys it once it has finished (or leaves it to be destroyed later)
// and frees the file.
void release_file(TARN_ENV* env, FoeState* state, FoeFile* file)
{
    if (file->request != nullptr) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, file->request);
        // The abort need not take effect at once, so the request gets up to three waits, each
        // followed by a pump. After that the code goes on whether it has finished or not.
        for (int pass = 0; pass < 3 && !finished(env, file->request, nullptr, nullptr); ++pass) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_WAIT, file->request, std::uint32_t{1000});
            pump(env, file->request);
        }
        // A refused destroy means the request is still in use. It moves to the stale list, because
        // the file that held it is about to be freed.
        if (TARN_FAILED(service_call(env, SVC_MAILBOX_REQUEST_DESTROY, file->request))) {
            void* block = nullptr;
            if (TARN_SUCCEEDED(
                    service_call(env, SVC_MEMORY_ALLOC, std::uint32_t{sizeof(FoeStale)}, &block)) &&
                block != nullptr) {
                auto* stale = static_cast<FoeStale*>(block);
                stale->request = file->request;
                stale->next = state->stale;
                state->stale = stale;
            }
        }
        file->request = nullptr;
    }
    // The file must leave the list before its memory goes. After this call the caller's file
    // pointer is invalid.
    unlink_file(state, file);
    free_block(env, file);
}

// Opens a file in one direction on a slave: it builds the FoE request, sets its buffer limits and,
// with the first write call, starts it. It does not wait for the slave, so errors from the slave
// show up in later reads, writes or the close.
TARN_RESULT file_open(TARN_ENV* env, void* context, std::uint16_t slave, const char* name,
                      std::uint32_t password, std::uint32_t flags)
{
    FoeState* state = state_of(context);
    destroy_stale(env, state);
    // One file per slave. A file orphaned by a configuration unload still counts, so the slave
    // stays busy until the waiting caller has come back.
    if (find_file(state, slave) != nullptr) {
        return TARN_E_BUSY;
    }
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint32_t direction = flags & (TARN_FOE_OPEN_READ | TARN_FOE_OPEN_WRITE);
    // Exactly one direction must be set. With both bits or neither, the masked value equals
    // neither constant and the call is refused.
    if (direction != TARN_FOE_OPEN_READ && direction != TARN_FOE_OPEN_WRITE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool write = direction == TARN_FOE_OPEN_WRITE;
    std::uint8_t bytes[kRequestBytesMax];
    std::uint32_t length = 0;
    TARN_RESULT result =
        request_bytes(write ? FOE_OPCODE_WRITE : FOE_OPCODE_READ, password, name, bytes, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, std::uint32_t{sizeof(FoeFile)}, &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* file = static_cast<FoeFile*>(block);
    // Leaves request null and all marks clear, which release_file depends on if a later step
    // fails.
    std::memset(file, 0, sizeof(*file));
    file->slave = slave;
    file->flags = static_cast<std::uint16_t>(flags);
    file->blocking = (flags & TARN_FOE_OPEN_NONBLOCKING) == 0 ? 1 : 0;
    // Linked before the request exists, so that every later failure can go through release_file
    // alone.
    file->next = state->files;
    state->files = file;

    result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_INDEX, slave,
                          std::uint32_t{MAILBOX_TYPE_FOE}, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          &file->request);
    // Cleared so that release_file does not abort and destroy something that was never made.
    if (TARN_FAILED(result)) {
        file->request = nullptr;
    } else {
        result = fill_request(env, file->request, bytes, length);
        if (TARN_FAILED(result)) {
            file->request = nullptr; // destroyed by the fill
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_READ_LIMIT, file->request, kFileBufferLimit);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_WRITE_LIMIT, file->request, kFileBufferLimit);
    }
    if (TARN_SUCCEEDED(result)) {
        // A read marks the end at once: nothing more will be written. The first write starts it.
        std::uint32_t taken = 0;
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, file->request,
                              static_cast<const void*>(nullptr), std::uint32_t{0},
                              std::uint32_t{write ? 0u : 1u}, &taken);
        // With the mark set, file_write refuses this file and file_close goes straight to waiting
        // for the end.
        if (!write) {
            file->end_marked = 1;
        }
    }
    if (TARN_FAILED(result)) {
        // Undoes whatever was reached: it handles a null request as well as one already started.
        release_file(env, state, file);
        return result;
    }
    return TARN_S_OK;
}

// The file of a call, with the end of a wait its caller reports: 0x8002 for none; 0x8041 (the file
// released) when the configuration went while the caller waited.
TARN_RESULT take_file(TARN_ENV* env, FoeState* state, std::uint16_t slave,
                      TARN_MAILBOX_REQUEST** wait, FoeFile** out)
{
    FoeFile* file = find_file(state, slave);
    if (file == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The pointer must match this file's own request, so a wait left over from an earlier file on
    // the same slave does not end the wait of the current one.
    if (wait != nullptr && *wait != nullptr && file->waiting != 0 && *wait == file->request) {
        file->waiting = 0;
        *wait = nullptr;
        // The unload left this file to its waiter, so this is the place where it is finally freed.
        // The caller gets TARN_E_ABORTED and must not go on with the file.
        if (file->orphaned != 0) {
            release_file(env, state, file);
            return TARN_E_ABORTED;
        }
    }
    // Clears whatever the caller passed in, so a non-null value on return means a new wait.
    if (wait != nullptr) {
        *wait = nullptr;
    }
    *out = file;
    return TARN_S_OK;
}

// Nothing could be done now: a blocking caller with a wait place waits on the request.
TARN_RESULT would_wait(FoeFile* file, TARN_MAILBOX_REQUEST** wait)
{
    // The waiting mark keeps an unload from freeing the request while the caller waits on it. The
    // caller must then repeat its call with the same wait pointer, which lets take_file clear the
    // mark. Non-blocking files, and callers without a wait place, get TARN_S_TRY_AGAIN and can
    // simply call again.
    if (file->blocking != 0 && wait != nullptr) {
        file->waiting = 1;
        *wait = file->request;
        return TARN_S_PENDING;
    }
    return TARN_S_TRY_AGAIN;
}

TARN_RESULT file_read(TARN_ENV* env, void* context, std::uint16_t slave, void* buffer,
                      std::uint32_t* length, TARN_MAILBOX_REQUEST** wait)
{
    FoeState* state = state_of(context);
    FoeFile* file = nullptr;
    TARN_RESULT result = take_file(env, state, slave, wait, &file);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Argument errors leave the file open and *length unchanged, unlike a failed transfer further
    // down.
    if (buffer == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (*length == 0 || (file->flags & TARN_FOE_OPEN_READ) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The capacity is saved before the output is zeroed, so each return from here on reports no
    // bytes unless some were read.
    const std::uint32_t size = *length;
    *length = 0;
    // Runs queued work first, so that data which has already arrived can be read in this call.
    pump(env, file->request);
    std::uint32_t read = 0;
    result = service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, file->request, buffer, size, &read);
    file->status = result;
    // A failed transfer closes the file by itself. Later calls for this slave then get
    // TARN_E_INVALID_ARGUMENTS until it is opened again.
    if (TARN_FAILED(result)) {
        release_file(env, state, file);
        return result;
    }
    *length = read;
    // Zero bytes are ambiguous, so the result decides: TARN_S_OK means the end of the file, any
    // other success code means no data yet. A short read with data is returned at once and never
    // waits to fill the buffer.
    if (read != 0 || result == TARN_S_OK) {
        return TARN_S_OK; // data, or the end of the file (0 bytes)
    }
    return would_wait(file, wait);
}

// Hands data to the request's buffer. It may take only part: if 1000 bytes are offered and 400
// taken, *length returns 400 and the caller must offer the other 600 again.
TARN_RESULT file_write(TARN_ENV* env, void* context, std::uint16_t slave, const void* buffer,
                       std::uint32_t* length, TARN_MAILBOX_REQUEST** wait)
{
    FoeState* state = state_of(context);
    FoeFile* file = nullptr;
    TARN_RESULT result = take_file(env, state, slave, wait, &file);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (buffer == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A write file can reach the end mark before it is gone, when file_close had to wait. From
    // then on further data is refused.
    if (*length == 0 || (file->flags & TARN_FOE_OPEN_WRITE) == 0 || file->end_marked != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t size = *length;
    *length = 0;
    pump(env, file->request);
    std::uint32_t taken = 0;
    // The 0 says that more may follow; only file_close marks the end of a write.
    result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, file->request, buffer, size,
                          std::uint32_t{0}, &taken);
    file->status = result;
    if (TARN_FAILED(result)) {
        release_file(env, state, file);
        return result;
    }
    *length = taken;
    if (taken != 0) {
        return TARN_S_OK;
    }
    // Nothing was taken, so the caller has to offer the same data again after the wait.
    return would_wait(file, wait);
}

// May need several calls. The first marks the end of a write; each one then checks whether the
// request has finished, and only the call that sees it finished frees the file and returns the
// transfer's result.
TARN_RESULT file_close(TARN_ENV* env, void* context, std::uint16_t slave,
                       TARN_MAILBOX_REQUEST** wait)
{
    FoeState* state = state_of(context);
    FoeFile* file = nullptr;
    TARN_RESULT result = take_file(env, state, slave, wait, &file);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (file->end_marked == 0) {
        // Set before the end mark, so that the timeout is in place when the last part of the
        // transfer begins.
        result =
            service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, file->request, std::uint32_t{3000});
        if (TARN_SUCCEEDED(result)) {
            std::uint32_t taken = 0;
            result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, file->request,
                                  static_cast<const void*>(nullptr), std::uint32_t{0},
                                  std::uint32_t{1}, &taken);
        }
        // The file stays open with its end unmarked, so a later close tries both steps again.
        if (TARN_FAILED(result)) {
            return result;
        }
        file->end_marked = 1;
    }
    pump(env, file->request);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    // The file is kept while the transfer runs. TARN_S_PENDING and TARN_S_TRY_AGAIN are success
    // codes here but do not mean that the file is closed.
    if (!finished(env, file->request, &flags, &status)) {
        return would_wait(file, wait);
    }
    // Error data from the slave takes precedence over the request's own status, which is looked at
    // only without it.
    if ((flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0) {
        result = TARN_E_MBX_ERROR_DATA;
    } else {
        result = TARN_FAILED(status) ? static_cast<TARN_RESULT>(status) : TARN_S_OK;
    }
    // The result has to be worked out before this, since the request it comes from is destroyed
    // here.
    release_file(env, state, file);
    return result;
}

// Every open file goes with the configuration; one that a caller waits on is aborted and left to
// that caller, who releases it when its wait ends.
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    FoeState* state = state_of(context);
    for (FoeFile* file = state->files; file != nullptr;) {
        // Read ahead because release_file frees the node.
        FoeFile* next = file->next;
        if (file->waiting != 0) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, file->request);
            // The file stays on the list, so that take_file finds it when the waiter returns, sees
            // this mark and releases it.
            file->orphaned = 1;
        } else {
            release_file(env, state, file);
        }
        file = next;
    }
    // Comes last, so that requests which release_file has just put on the stale list get another
    // try at once.
    destroy_stale(env, state);
    return TARN_S_OK;
}

} // namespace

// Hands the whole table to the registrar and returns its result. The table is a constant with
// static lifetime, so it stays valid after this call.
TARN_RESULT foe_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_FOE, kRegistrations, std::size(kRegistrations));
}
