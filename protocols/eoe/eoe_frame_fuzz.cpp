// The EoE engine driven by any packets of a slave: the first byte chooses the direction (a
// frame the slave sends, or a frame or request of the master whose answers follow) and the room
// of the mailbox; every further chunk (a length byte, then that many bytes, up to the mailbox
// room) is the next packet. Whatever the packets say of fragment numbers, offsets, sizes and
// flags, the engine must keep a reassembled frame within the longest Ethernet frame, build
// packets that fit the mailbox, and end only with one of its results.
#include "base/eoe_wire.h"
#include "protocols/eoe/eoe_frame.h"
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
    std::vector<std::uint8_t> answer;
    bool finished = false;
};

Request* of(TARN_EOE_TRANSFER* t)
{
    return static_cast<Request*>(t->io_context);
}

TARN_RESULT read_exact(TARN_ENV*, TARN_EOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    Request* r = of(t);
    if (r->outgoing.size() - r->taken < n) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

TARN_RESULT read_some(TARN_ENV*, TARN_EOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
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

TARN_RESULT write(TARN_ENV*, TARN_EOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    of(t)->answer.insert(of(t)->answer.end(), data, data + n);
    return TARN_S_OK;
}

void fail(TARN_ENV*, TARN_EOE_TRANSFER* t)
{
    of(t)->answer.clear();
}

void finish(TARN_ENV*, TARN_EOE_TRANSFER* t)
{
    of(t)->finished = true;
}

void raise(TARN_ENV*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

constexpr TARN_EOE_TRANSFER_IO kIo = {read_exact, read_some, write, fail, finish, raise};

bool known(TARN_RESULT r)
{
    return r == TARN_S_OK || r == TARN_S_NO_MORE_ITEMS || r == TARN_E_MBX_DATA_TOO_SHORT ||
           r == TARN_E_MBX_PROTOCOL_HEADER || r == TARN_E_MBX_LENGTH_INCONSISTENT;
}

void send_all(TARN_EOE_TRANSFER* t, std::uint32_t room)
{
    std::vector<std::uint8_t> packet(room);
    for (int i = 0; i < 64; ++i) {
        std::uint32_t length = 0;
        const TARN_RESULT r = eoe_frame_send(nullptr, t, packet.data(), room, &length);
        if (!known(r)) {
            std::abort();
        }
        if (r != TARN_S_OK) {
            return;
        }
        if (length > room || length < EOE_HEADER_SIZE) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool from_slave = (data[0] & 1) != 0;
    const std::uint32_t room = 36 + (std::uint32_t{data[1]} * 6) % (1486 - 36 + 1);
    Request request;
    TARN_EOE_TRANSFER t{};
    eoe_frame_start(&t, &kIo, &request, 1001, 0,
                    from_slave ? TARN_MAILBOX_FROM_SLAVE : TARN_MAILBOX_FROM_MASTER);
    std::size_t at = 2;
    if (!from_slave) {
        // The master's request: a header of the input, a frame of a size of the input.
        const std::uint8_t kind = (data[0] >> 1) & 0x0F;
        const std::uint32_t frame = (data[0] >> 5) * 211 % (EOE_FRAME_MAX + 1);
        request.outgoing.resize(EOE_HEADER_SIZE + frame);
        eoe_set_type_port(request.outgoing.data(), kind, 0);
        request.outgoing[1] = data[0] & 0x06;
        eoe_set_fragment(request.outgoing.data(), 0, static_cast<std::uint8_t>(eoe_blocks(frame)),
                         data[1] & 0x0F);
        send_all(&t, room);
    }
    while (at < size) {
        const std::size_t n = std::min<std::size_t>({data[at], size - at - 1, room});
        ++at;
        const TARN_RESULT r =
            eoe_frame_receive(nullptr, &t, data + at, static_cast<std::uint32_t>(n));
        at += n;
        if (!known(r) && r != TARN_S_TRY_AGAIN) {
            std::abort();
        }
        if (from_slave && request.answer.size() > EOE_HEADER_SIZE + EOE_FRAME_MAX + 4) {
            std::abort();
        }
        if (TARN_FAILED(r)) {
            break;
        }
        send_all(&t, room);
    }
    return 0;
}
