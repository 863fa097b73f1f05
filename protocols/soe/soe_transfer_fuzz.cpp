// The SoE engine driven by any answers of a drive: the first bytes choose the request (read,
// write of a known or an open length, abort, a packet of the slave), its drive and IDN and the
// mailbox size; every further chunk (a length byte, then that many bytes) is the next answer.
// Whatever the answers say of OpCodes, fragments, IDNs and error codes, the engine must build
// packets that fit the mailbox, collect no more answer than it was given plus its flags byte, and
// end only with one of its results.
#include "base/soe_wire.h"
#include "protocols/soe/soe_transfer.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace tarn::base;

struct Request {
    std::vector<std::uint8_t> outgoing;
    std::size_t taken = 0;
    std::uint16_t declared = 0;
    std::vector<std::uint8_t> answer;
    std::size_t answered_in = 0; // packet bytes the engine was given
    bool error_data = false;
    bool finished = false;
};

Request* of(TARN_SOE_TRANSFER* t)
{
    return static_cast<Request*>(t->io_context);
}

TARN_RESULT read_exact(TARN_ENV*, TARN_SOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    Request* r = of(t);
    if (r->outgoing.size() - r->taken < n) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

TARN_RESULT read_some(TARN_ENV*, TARN_SOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                      std::uint32_t* count)
{
    Request* r = of(t);
    const auto taken =
        static_cast<std::uint32_t>(std::min<std::size_t>(r->outgoing.size() - r->taken, n));
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), taken, data);
    r->taken += taken;
    *count = taken;
    return TARN_S_OK;
}

TARN_RESULT write_answer(TARN_ENV*, TARN_SOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    Request* r = of(t);
    if (r->finished) {
        std::abort(); // nothing is written once the transfer has ended
    }
    r->answer.insert(r->answer.end(), data, data + n);
    return TARN_S_OK;
}

void fail(TARN_ENV*, TARN_SOE_TRANSFER* t)
{
    of(t)->answer.clear();
    of(t)->error_data = true;
}

void finish(TARN_ENV*, TARN_SOE_TRANSFER* t)
{
    if (of(t)->finished) {
        std::abort(); // a transfer ends once
    }
    of(t)->finished = true;
}

std::uint16_t declared(TARN_SOE_TRANSFER* t)
{
    return of(t)->declared;
}

constexpr TARN_SOE_TRANSFER_IO kIo = {read_exact, read_some, write_answer, fail,
                                      finish,     nullptr,   declared};

bool known_result(TARN_RESULT r)
{
    return r == TARN_S_OK || r == TARN_S_NO_MORE_ITEMS || r == TARN_E_MBX_ERROR_DATA ||
           r == TARN_E_MBX_PROTOCOL_HEADER || r == TARN_E_MBX_DATA_TOO_SHORT ||
           r == TARN_E_MBX_LENGTH_INCONSISTENT || r == TARN_E_SOE_FRAGMENT_LEFT;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) {
        return 0;
    }
    const std::uint8_t kind = data[0] % 5;
    const std::uint32_t room = 5 + static_cast<std::uint32_t>(data[1]) * 6; // up to 1535
    const std::uint8_t drive = data[2] & 7;
    const std::uint16_t idn = static_cast<std::uint16_t>(data[3] | data[4] << 8);
    data += 5;
    size -= 5;

    Request request;
    std::uint32_t direction = TARN_MAILBOX_FROM_MASTER;
    std::uint8_t byte0 = soe_header_byte(SOE_OPCODE_READ_REQUEST, drive);
    std::size_t value = 0;
    switch (kind) {
    case 1: // a write of a known length
        value = room * 2 + 3;
        request.declared = static_cast<std::uint16_t>(value);
        byte0 = soe_header_byte(SOE_OPCODE_WRITE_REQUEST, drive);
        break;
    case 2: // a streamed write
        value = room * 3;
        request.declared = 0xFFFF;
        byte0 = soe_header_byte(SOE_OPCODE_WRITE_REQUEST, drive);
        break;
    case 3: // an abort
        byte0 = soe_header_byte(SOE_OPCODE_WRITE_REQUEST, drive, true);
        break;
    case 4:
        direction = TARN_MAILBOX_FROM_SLAVE;
        break;
    default:
        break;
    }
    request.outgoing.resize(SOE_HEADER_SIZE + value, 0x5A);
    soe_set_header(request.outgoing.data(), byte0, SOE_ELEMENT_VALUE, idn);

    TARN_SOE_TRANSFER transfer{};
    soe_transfer_start(&transfer, &kIo, &request, 1001, direction);
    std::vector<std::uint8_t> packet(room);
    for (int sends = 0; sends < 1000; ++sends) {
        std::uint32_t length = 0;
        const TARN_RESULT sent =
            soe_transfer_send(nullptr, &transfer, packet.data(), room, &length);
        if (sent != TARN_S_OK) {
            if (!known_result(sent)) {
                std::abort();
            }
            break;
        }
        if (length > room || length < SOE_HEADER_SIZE) {
            std::abort();
        }
    }
    std::size_t at = 0;
    while (at < size && !request.finished) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        const std::uint8_t* answer = data + at + 1;
        at += 1 + n;
        request.answered_in += n;
        const TARN_RESULT received =
            soe_transfer_receive(nullptr, &transfer, answer, static_cast<std::uint32_t>(n));
        if (!known_result(received)) {
            std::abort();
        }
        if (TARN_FAILED(received) && received != TARN_E_MBX_ERROR_DATA) {
            break; // the transport ends the exchange here
        }
    }
    // The flags byte of the first answer is the only byte the engine adds.
    if (request.answer.size() > request.answered_in + 1) {
        std::abort();
    }
    if (request.error_data && request.answer.size() != 2) {
        std::abort();
    }
    return 0;
}
