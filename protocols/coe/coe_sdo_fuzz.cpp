// The SDO engine driven by any answers of a slave: the first bytes choose the request (upload,
// expedited, normal or segmented download, an SDO-information request, a packet of the slave)
// and the mailbox size; every further chunk (a length byte, then that many bytes) is the next
// answer. Whatever the answers say of sizes, toggles, commands and segment lengths, the engine
// must build packets that fit the mailbox, keep its answer within what it was given to read,
// and end only with one of its results.
#include "base/byteorder.h"
#include "protocols/coe/coe_sdo.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Request {
    std::vector<std::uint8_t> outgoing;
    std::size_t taken = 0;
    std::vector<std::uint8_t> answer;
    std::size_t answered_in = 0; // packet bytes the engine was given
    bool finished = false;
};

Request* of(TARN_COE_TRANSFER* t)
{
    return static_cast<Request*>(t->io_context);
}

TARN_RESULT read_exact(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    Request* r = of(t);
    if (r->outgoing.size() - r->taken < n) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

TARN_RESULT read_some(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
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

TARN_RESULT write(TARN_ENV*, TARN_COE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    of(t)->answer.insert(of(t)->answer.end(), data, data + n);
    return TARN_S_OK;
}

void fail(TARN_ENV*, TARN_COE_TRANSFER* t)
{
    of(t)->answer.clear();
}

void finish(TARN_ENV*, TARN_COE_TRANSFER* t)
{
    of(t)->finished = true;
}

void raise(TARN_ENV*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

constexpr TARN_COE_TRANSFER_IO kIo = {read_exact, read_some, write, fail, finish, raise, nullptr};

std::vector<std::uint8_t> request_for(std::uint8_t kind, std::uint32_t size)
{
    std::vector<std::uint8_t> b = {0x00, 0x20, 0x40, 0x00, 0x20, 0x00, 0, 0, 0, 0};
    switch (kind % 5) {
    case 0: // upload
        break;
    case 1: // expedited download
        b.resize(6);
        b[2] = static_cast<std::uint8_t>(0x22 | (4 - (size % 4 + 1)) << 2);
        b.insert(b.end(), size % 4 + 1, 0xA5);
        break;
    case 2: // normal or segmented download
        b[2] = 0x20;
        tarn::base::store_u32(b.data() + 6, size);
        b.insert(b.end(), size, 0x5A);
        break;
    case 3: // SDO information
        b = {0x00, 0x80, static_cast<std::uint8_t>(1 + 2 * (size % 3)), 0, 0, 0, 0x00, 0x10, 1, 0};
        break;
    default:
        b.clear();
        break;
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::uint8_t kind = data[0];
    const std::uint32_t capacity = 10u + data[1] * 6u; // 10 .. 1540
    const std::uint32_t length = tarn::base::load_u16(data + 2) % 4000u;
    Request request;
    request.outgoing = request_for(kind, length);
    TARN_COE_TRANSFER transfer{};
    coe_sdo_start(&transfer, &kIo, &request, 1, 0,
                  kind % 5 == 4 ? TARN_MAILBOX_FROM_SLAVE : TARN_MAILBOX_FROM_MASTER, kind & 0x80);
    std::vector<std::uint8_t> packet(capacity + 16);
    std::size_t at = 4;
    for (int round = 0; round < 4000 && !request.finished; ++round) {
        std::uint32_t sent = 0;
        const TARN_RESULT result = coe_sdo_send(nullptr, &transfer, packet.data(), capacity, &sent);
        if (result == TARN_S_OK && (sent > capacity || sent < 8)) {
            std::abort();
        }
        if (TARN_FAILED(result)) {
            break;
        }
        if (at >= size) {
            break;
        }
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        const TARN_RESULT taken = coe_sdo_receive(nullptr, &transfer, data + at + 1, capacity,
                                                  static_cast<std::uint32_t>(n));
        request.answered_in += n;
        at += 1 + n;
        if (TARN_FAILED(taken) || taken == TARN_S_TRY_AGAIN) {
            break;
        }
    }
    // The answer is made of answered bytes alone (a prefix of 6 in mailbox form per piece at most).
    if (request.answer.size() > request.answered_in) {
        std::abort();
    }
    if (request.finished && (transfer.send != nullptr || transfer.receive != nullptr)) {
        std::abort();
    }
    return 0;
}
