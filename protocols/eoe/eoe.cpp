// The EoE module (module 0x3F): its state per master and per WORK executor environment, the
// fragment engine it attaches to the EoE exchanges of the mailbox module (eoe_frame.cpp), the
// texts of the EoE result codes and of its events.
#include "protocols/eoe/eoe.h"

#include "base/code_text.h"
#include "core/env/env_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "protocols/eoe/eoe_frame.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <iterator>

namespace {

TARN_RESULT transfer_attach(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction);
TARN_RESULT result_text(TARN_ENV* env, void* context, std::uint32_t code, char* buffer,
                        std::uint32_t size, std::uint32_t* length);

// ---- texts ------------------------------------------------------------------------------------

unsigned byte_of(std::uint32_t value, unsigned n)
{
    return (value >> (8 * n)) & 0xFFu;
}

int unexpected_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Unexpected EoE packet for slave %u has been received, frame type: "
                         "expected 0x%02X, received 0x%02X, frame number: expected 0x%02X, "
                         "received 0x%02X.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), byte_of(e.p2, 0), byte_of(e.p2, 1),
                         byte_of(e.p2, 2), byte_of(e.p2, 3));
}
int fragment_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "EoE packet for slave %u contains invalid fragment number (expected %d, "
                         "received %d) for frame number %d.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<int>(byte_of(e.p2, 2)),
                         static_cast<int>(byte_of(e.p2, 3)), static_cast<int>(byte_of(e.p2, 0)));
}
int blocks_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "EoE data for slave %u consists of invalid number of blocks: expected %d "
                         "received %d, frame number %d.",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<int>(byte_of(e.p2, 2)),
                         static_cast<int>(byte_of(e.p2, 3)), static_cast<int>(byte_of(e.p2, 0)));
}
int aborted_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "EoE operations for slave %u are aborted: error code 0x%08X",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<unsigned>(e.p3));
}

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

constexpr tarn::base::CodeText kResultTexts[] = {
    {0x0000, "Success."},
    {0x0001, "Unspecified error."},
    {0x0002, "Unsupported frame type."},
    {0x0201, "No IP support."},
    {0x0202, "DHCP not supported."},
    {0x0401, "No filter support."},
};

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EOE_TRANSFER_ATTACH, transfer_attach>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_EOE_RESULT_TEXT, result_text>(TARN_ENV_KIND_ALL),
};

// ---- the engine on an exchange ------------------------------------------------------------------

void transfer_release(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    if (exchange->context != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, exchange->context);
        exchange->context = nullptr;
    }
}

TARN_RESULT transfer_attach(TARN_ENV* env, void*, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, std::uint32_t direction)
{
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(TARN_EOE_TRANSFER), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* transfer = static_cast<TARN_EOE_TRANSFER*>(block);
    const auto header_byte =
        static_cast<std::uint8_t>((channel & 0x3F) | (exchange->priority & 0x03) << 6);
    eoe_frame_start(transfer, &eoe_stream_io, exchange, station, header_byte, direction);
    exchange->context = transfer;
    exchange->release = transfer_release;
    exchange->fill = transfer->send != nullptr ? eoe_exchange_fill : nullptr;
    exchange->receive = transfer->receive != nullptr ? eoe_exchange_receive : nullptr;
    return TARN_S_OK;
}

TARN_RESULT result_text(TARN_ENV*, void*, std::uint32_t code, char* buffer, std::uint32_t size,
                        std::uint32_t* length)
{
    tarn::base::code_text_copy(kResultTexts, std::size(kResultTexts), code, "Unknown.", buffer,
                               size, length);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT eoe_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_EOE, kRegistrations, std::size(kRegistrations));
}
