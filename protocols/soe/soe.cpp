// The SoE module (module 0x43): the SoE read, write and abort requests it builds for callers, the
// engine it attaches to the SoE exchanges of the mailbox module (soe_transfer.cpp), the
// extractors of the answers and its event texts.
#include "protocols/soe/soe.h"

#include "base/mailbox_wire.h"
#include "base/soe_wire.h"
#include "core/env/env_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/soe/soe_transfer.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

using namespace tarn::base;

// Declared ahead because kRegistrations names these functions before they are defined.
TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT read_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t drive,
                        std::uint8_t elements, std::uint16_t idn, TARN_SYNC_QUEUE* queue,
                        TARN_MAILBOX_REQUEST** request);
TARN_RESULT write_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t drive,
                         std::uint8_t elements, std::uint16_t idn, std::uint16_t total,
                         TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request);
TARN_RESULT abort_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t drive,
                         std::uint8_t elements, std::uint16_t idn, TARN_SYNC_QUEUE* queue,
                         TARN_MAILBOX_REQUEST** request);
TARN_RESULT extract_element_flags(TARN_ENV* env, void* context, const void* data,
                                  std::uint32_t length, std::uint8_t* flags);
TARN_RESULT extract_data(TARN_ENV* env, void* context, const void* data, std::uint32_t length,
                         void* buffer, std::uint32_t size, std::uint32_t* value_length);
TARN_RESULT extract_error_code(TARN_ENV* env, void* context, const void* data, std::uint32_t length,
                               std::uint16_t* code);
TARN_RESULT api_read_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t drive,
                            std::uint8_t elements, std::uint16_t idn, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle);
TARN_RESULT api_write_create(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint8_t drive, std::uint8_t elements, std::uint16_t idn,
                             std::uint16_t total, TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                             TARN_HANDLE* handle);
TARN_RESULT api_abort_create(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint8_t drive, std::uint8_t elements, std::uint16_t idn,
                             TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                             TARN_HANDLE* handle);

// ---- texts --------------------------------------------------------------------------------------

unsigned low(std::uint32_t value)
{
    // The texts take their values from packed event parameters; this gives the lower half, for
    // example the IDN in p3.
    return value & 0xFFFFu;
}
unsigned high(std::uint32_t value)
{
    return value >> 16;
}
unsigned byte_of(std::uint32_t value, unsigned n)
{
    // Byte 0 is the lowest: byte 1 of 0x04030201 is 0x02. n must stay within 0 to 3, as a shift by
    // 32 or more is undefined.
    return (value >> (8 * n)) & 0xFFu;
}

// The event carries the station in p1 and the drive above the IDN in p3: 0x00010020 is drive 0x01,
// IDN 0x0020. The other packet texts unpack p1 and p3 the same way and differ in p2.
int wrong_opcode_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SoE packet for slave %u (DriveNo = 0x%02X, IDN = 0x%04X) contains wrong "
                         "operation code = 0x%02X.",
                         low(e.p1), high(e.p3), low(e.p3), byte_of(e.p2, 0));
}
// p2 holds four bytes, from the lowest: expected opcode, received opcode, expected drive, received
// drive. 0x01000302 reads as opcode 0x02 expected and 0x03 received, drive 0x00 expected and 0x01
// received.
int unexpected_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SoE packet for slave %u (DriveNo = 0x%02X, IDN = 0x%04X) contains "
                         "unexpected OpCode (expected 0x%02X, recevied 0x%02X) and/or DriveNo "
                         "(expected 0x%02X, recevied 0x%02X).",
                         low(e.p1), high(e.p3), low(e.p3), byte_of(e.p2, 0), byte_of(e.p2, 1),
                         byte_of(e.p2, 2), byte_of(e.p2, 3));
}
int error_answer_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // The result is that of snprintf: the length of the full text without its terminator, even
    // where the text was cut to size.
    return std::snprintf(text, size,
                         "SoE communication for slave %u (DriveNo = 0x%02X, IDN = 0x%04X) has "
                         "finished with error code 0x%04X).",
                         low(e.p1), high(e.p3), low(e.p3), low(e.p2));
}
int unexpected_idn_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SoE packet for slave %u (DriveNo = 0x%02X, IDN = 0x%04X) contains "
                         "unexpected IDN = 0x%04X.",
                         low(e.p1), high(e.p3), low(e.p3), low(e.p2));
}
int wrong_elements_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "SoE packet for slave %u (DriveNo = 0x%02X, IDN = 0x%04X) contains wrong "
                         "element flags = 0x%02X.",
                         low(e.p1), high(e.p3), low(e.p3), byte_of(e.p2, 0));
}
// Reads p2 in the layout api_parameters writes: drive in byte 3, element flags in byte 2, IDN in
// the lower half. Either function can only change together with the other. Only the lower 16 bits
// of the return code in p3 are printed.
template <const char* kWhat> int api_create_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Mailbox SoE %s request create, slave %u drive %u elements 0x%02X IDN "
                         "0x%04X, return code 0x%04X",
                         kWhat, low(e.p1), byte_of(e.p2, 3), byte_of(e.p2, 2), low(e.p2),
                         low(e.p3));
}
// Named arrays because a string literal cannot be a template argument.
constexpr char kRead[] = "Read";
constexpr char kWrite[] = "Write";
constexpr char kAbort[] = "Abort";

// An entry has either a plain format or a function; the function is needed where several values
// are packed into one parameter. The table is handed to event_text_hook as a template argument and
// so has to be a constant.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_SOE_WRONG_OPCODE, nullptr, wrong_opcode_text},
    {TARN_EVT_SOE_WRONG_SIZE, "SoE packet for slave %u has wrong size."},
    {TARN_EVT_SOE_UNEXPECTED, nullptr, unexpected_text},
    {TARN_EVT_SOE_ERROR_ANSWER, nullptr, error_answer_text},
    {TARN_EVT_SOE_UNEXPECTED_IDN, nullptr, unexpected_idn_text},
    {TARN_EVT_SOE_WRONG_ELEMENTS, nullptr, wrong_elements_text},
    {TARN_EVT_SOE_API_READ_CREATE, nullptr, api_create_text<kRead>},
    {TARN_EVT_SOE_API_WRITE_CREATE, nullptr, api_create_text<kWrite>},
    {TARN_EVT_SOE_API_ABORT_CREATE, nullptr, api_create_text<kAbort>},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

// Binds each service to its function and to the environment kinds that serve it. The extractors
// use neither env nor context and are offered everywhere; the API forms, which deal in handles,
// only in a master; the attach only in a WORK environment.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_SOE_READ_REQUEST_CREATE, read_create>(kMasterAndWork),
    registrar_implement<SVC_SOE_WRITE_REQUEST_CREATE, write_create>(kMasterAndWork),
    registrar_implement<SVC_SOE_ABORT_REQUEST_CREATE, abort_create>(kMasterAndWork),
    registrar_implement<SVC_SOE_EXTRACT_ELEMENT_FLAGS, extract_element_flags>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SOE_EXTRACT_DATA, extract_data>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SOE_EXTRACT_ERROR_CODE, extract_error_code>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_SOE_API_READ_REQUEST_CREATE, api_read_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SOE_API_WRITE_REQUEST_CREATE, api_write_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SOE_API_ABORT_REQUEST_CREATE, api_abort_create>(TARN_ENV_KIND_MASTER),
};

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    // Frees the block transfer_attach stored. Clearing the pointer afterwards makes a second
    // release do nothing.
    if (exchange->context != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, exchange->context);
        exchange->context = nullptr;
    }
}

// The channel byte is not the engine's concern: the exchange carries it.
TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t, std::uint32_t direction)
{
    void* block = nullptr;
    // A failed call and a null block are reported alike, and the exchange is still untouched at
    // this point.
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(TARN_SOE_TRANSFER), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_SOE_TRANSFER*>(block);
    // The block is raw memory until this call sets it up, so it has to come before send and
    // receive are read below. The exchange is passed as the context of the stream functions.
    soe_transfer_start(transfer, &soe_stream_io, exchange, station, direction);
    // From here the exchange owns the block, and transfer_release gives it back.
    exchange->context = transfer;
    exchange->release = transfer_release;
    // The exchange gets a fill or receive step only if the started transfer has the matching
    // function; otherwise the pointer is cleared, so nothing left from earlier stays in it.
    exchange->fill = transfer->send != nullptr ? soe_exchange_fill : nullptr;
    exchange->receive = transfer->receive != nullptr ? soe_exchange_receive : nullptr;
    return TARN_S_OK;
}

// ---- requests -----------------------------------------------------------------------------------

TARN_RESULT read_create(TARN_ENV* env, void*, std::uint16_t station, std::uint8_t drive,
                        std::uint8_t elements, std::uint16_t idn, TARN_SYNC_QUEUE* queue,
                        TARN_MAILBOX_REQUEST** request)
{
    // No total is passed, so soe_make_request leaves the mailbox header alone and writes only the
    // SoE header.
    return soe_make_request(env, station, soe_header_byte(SOE_OPCODE_READ_REQUEST, drive), elements,
                            idn, std::nullopt, queue, request);
}

TARN_RESULT write_create(TARN_ENV* env, void*, std::uint16_t station, std::uint8_t drive,
                         std::uint8_t elements, std::uint16_t idn, std::uint16_t total,
                         TARN_SYNC_QUEUE* queue, TARN_MAILBOX_REQUEST** request)
{
    // Differs from a read in the opcode and in total, which soe_make_request stores in the Length
    // field of the mailbox header.
    return soe_make_request(env, station, soe_header_byte(SOE_OPCODE_WRITE_REQUEST, drive),
                            elements, idn, total, queue, request);
}

TARN_RESULT abort_create(TARN_ENV* env, void*, std::uint16_t station, std::uint8_t drive,
                         std::uint8_t elements, std::uint16_t idn, TARN_SYNC_QUEUE* queue,
                         TARN_MAILBOX_REQUEST** request)
{
    // An abort goes out under the write opcode; the extra true given to soe_header_byte tells it
    // from an ordinary write. It declares no length.
    return soe_make_request(env, station, soe_header_byte(SOE_OPCODE_WRITE_REQUEST, drive, true),
                            elements, idn, std::nullopt, queue, request);
}

// ---- extractors ---------------------------------------------------------------------------------

TARN_RESULT extract_element_flags(TARN_ENV*, void*, const void* data, std::uint32_t length,
                                  std::uint8_t* flags)
{
    if (data == nullptr || flags == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The flags are the first byte of the answer, so one byte is enough and the rest is ignored.
    if (length < 1) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *flags = *static_cast<const std::uint8_t*>(data);
    return TARN_S_OK;
}

// An answer without its flags byte has no value: refused rather than read before the data.
TARN_RESULT extract_data(TARN_ENV*, void*, const void* data, std::uint32_t length, void* buffer,
                         std::uint32_t size, std::uint32_t* value_length)
{
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length < 1) {
        return TARN_E_ARRAY_BOUNDS;
    }
    // Depends on the length check above: for length 0 the subtraction would wrap around to
    // 0xFFFFFFFF.
    const std::uint32_t n = length - 1;
    // A null buffer is allowed and turns the call into a question for the length.
    if (buffer != nullptr && n != 0) {
        // Skips the flags byte and copies no more than the buffer takes.
        std::memcpy(buffer, static_cast<const std::uint8_t*>(data) + 1, n < size ? n : size);
    }
    // Reports the full length, not the copied one. An answer of 5 bytes read into a buffer of 2
    // copies 2, reports 4 and still succeeds, so a caller finds a cut value by comparing this with
    // its size.
    if (value_length != nullptr) {
        *value_length = n;
    }
    return TARN_S_OK;
}

// Here the code starts at byte 0, with no flags byte before it as in extract_data. Bytes after the
// second are ignored.
TARN_RESULT extract_error_code(TARN_ENV*, void*, const void* data, std::uint32_t length,
                               std::uint16_t* code)
{
    if (data == nullptr || code == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length < 2) {
        return TARN_E_ARRAY_BOUNDS;
    }
    *code = load_u16(static_cast<const std::uint8_t*>(data));
    return TARN_S_OK;
}

// ---- the API forms ------------------------------------------------------------------------------

std::uint32_t api_parameters(std::uint8_t drive, std::uint8_t elements, std::uint16_t idn)
{
    // Drive 1, elements 0x40 and IDN 0x0020 give 0x01400020. The values are widened before the
    // shift, as a drive of 0x80 or more shifted by 24 would not fit into a signed int.
    return std::uint32_t{idn} | std::uint32_t{elements} << 16 | std::uint32_t{drive} << 24;
}

// Wraps read_create for callers that hold a handle instead of a queue pointer. soe_api_create
// calls the lambda with the queue to use, so both forms build the request by the same path. The
// packed parameters and the station are for the event.
TARN_RESULT api_read_create(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t drive,
                            std::uint8_t elements, std::uint16_t idn, TARN_HANDLE queue,
                            TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    return soe_api_create(env, drive, queue, request, handle, TARN_EVT_SOE_API_READ_CREATE, station,
                          api_parameters(drive, elements, idn), [&](TARN_SYNC_QUEUE* on) {
                              // The lambda captures by reference, so it may only run while this
                              // call lasts and must not be kept.
                              return read_create(env, context, station, drive, elements, idn, on,
                                                 request);
                          });
}

TARN_RESULT api_write_create(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint8_t drive, std::uint8_t elements, std::uint16_t idn,
                             std::uint16_t total, TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request,
                             TARN_HANDLE* handle)
{
    // The event parameters have no place for total; it reaches write_create only through the
    // lambda.
    return soe_api_create(env, drive, queue, request, handle, TARN_EVT_SOE_API_WRITE_CREATE,
                          station, api_parameters(drive, elements, idn), [&](TARN_SYNC_QUEUE* on) {
                              return write_create(env, context, station, drive, elements, idn,
                                                  total, on, request);
                          });
}

TARN_RESULT api_abort_create(TARN_ENV* env, void* context, std::uint16_t station,
                             std::uint8_t drive, std::uint8_t elements, std::uint16_t idn,
                             TARN_HANDLE queue, TARN_MAILBOX_REQUEST** request, TARN_HANDLE* handle)
{
    // Same path as the other two API forms, with abort_create as the builder and its own event
    // code.
    return soe_api_create(env, drive, queue, request, handle, TARN_EVT_SOE_API_ABORT_CREATE,
                          station, api_parameters(drive, elements, idn), [&](TARN_SYNC_QUEUE* on) {
                              return abort_create(env, context, station, drive, elements, idn, on,
                                                  request);
                          });
}

} // namespace

// Makes a mailbox request that holds nothing but its headers; a write's data are added later by
// the caller. With a total the mailbox header is rewritten too, without one only the SoE header.
// On success the caller gets the request in *out, on a later failure *out is null.
TARN_RESULT soe_make_request(TARN_ENV* env, std::uint16_t station, std::uint8_t byte0,
                             std::uint8_t elements, std::uint16_t idn,
                             std::optional<std::uint16_t> total, TARN_SYNC_QUEUE* queue,
                             TARN_MAILBOX_REQUEST** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *out = nullptr;
    // Kept local until all steps have succeeded, so that a caller never sees a half-built request.
    TARN_MAILBOX_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                      std::uint32_t{MAILBOX_TYPE_SOE}, queue, &request);
    // Nothing was created, so there is nothing to destroy, unlike in the failures further down.
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t packet[MAILBOX_HEADER_SIZE + SOE_HEADER_SIZE] = {};
    // Sets the length to both headers together before their bits are read or written.
    result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                          static_cast<std::uint32_t>(sizeof(packet)));
    if (TARN_SUCCEEDED(result) && total.has_value()) {
        // The engine takes a write's declared length from the request's own Length field, which
        // the transport fills for every packet it sends.
        result = service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request, std::uint32_t{0},
                              static_cast<std::uint32_t>(MAILBOX_HEADER_SIZE * 8),
                              static_cast<void*>(packet));
        // Replaces only the Length field; the other header fields were just read from the request
        // and go back unchanged. If the read failed, this touches only the local packet, as the
        // write below is skipped.
        store_u16(packet + MAILBOX_LENGTH_OFFSET, *total);
    }
    soe_set_header(packet + MAILBOX_HEADER_SIZE, byte0, elements, idn);
    if (TARN_SUCCEEDED(result)) {
        // The bit services count in bits. With a mailbox header of 6 bytes and an SoE header of 4,
        // a request with a total writes 80 bits from bit 0, any other 32 bits from bit 48.
        const std::uint32_t from = total.has_value() ? 0 : MAILBOX_HEADER_SIZE;
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, from * 8,
                              static_cast<std::uint32_t>((sizeof(packet) - from) * 8),
                              static_cast<const void*>(packet + from));
    }
    // Catches a failure of any step since the creation, because each later step runs only if the
    // result so far is good.
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
        return result;
    }
    *out = request;
    return TARN_S_OK;
}

// Records the service table first, then the two other parts of the module. The first failure ends
// the sequence and is returned; what was recorded before it is not taken back here.
TARN_RESULT soe_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_SOE, kRegistrations, std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = soe_remote_record(env);
    }
    return TARN_FAILED(result) ? result : soe_initcmd_record(env);
}
