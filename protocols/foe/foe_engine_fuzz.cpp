// Any answers of a slave to FoE reads and writes: the engine's receive step is fed the packets the
// input holds, with the send step run between them, over byte buffers.
#include "protocols/foe/foe_engine.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Backs the callbacks: request holds the outgoing bytes, position counts those already taken, and
// answer gathers what the engine writes.
struct Rig {
    std::vector<std::uint8_t> request;
    std::size_t position = 0;
    std::vector<std::uint8_t> answer;
    bool finished = false;
};

Rig* rig_of(TARN_FOE_TRANSFER* t)
{
    return static_cast<Rig*>(t->io_context);
}

TARN_RESULT io_read(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    Rig* rig = rig_of(t);
    // All or nothing: with fewer than n bytes left, nothing is copied and position stays.
    if (rig->request.size() - rig->position < n) {
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::memcpy(data, rig->request.data() + rig->position, n);
    rig->position += n;
    return TARN_S_OK;
}

// Unlike in io_read, a shortage is no error here: *count tells how many bytes are left, up to n,
// and position does not move.
TARN_RESULT io_peek(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                    std::uint32_t* count)
{
    Rig* rig = rig_of(t);
    *count =
        static_cast<std::uint32_t>(std::min<std::size_t>(rig->request.size() - rig->position, n));
    if (*count != 0) {
        std::memcpy(data, rig->request.data() + rig->position, *count);
    }
    return TARN_S_OK;
}

void io_consume(TARN_ENV*, TARN_FOE_TRANSFER* t, std::uint32_t n)
{
    Rig* rig = rig_of(t);
    // Clamped, so that size minus position cannot wrap around in the other callbacks.
    rig->position = std::min(rig->request.size(), rig->position + n);
}

TARN_RESULT io_write(TARN_ENV*, TARN_FOE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    Rig* rig = rig_of(t);
    // Keeps the answer at 64 KiB or less; a refused write stores nothing.
    if (rig->answer.size() + n > 64 * 1024) {
        return TARN_S_TRY_AGAIN;
    }
    rig->answer.insert(rig->answer.end(), data, data + n);
    return TARN_S_OK;
}

void io_fail(TARN_ENV*, TARN_FOE_TRANSFER* t)
{
    rig_of(t)->answer.clear();
}

void io_finish(TARN_ENV*, TARN_FOE_TRANSFER* t)
{
    rig_of(t)->finished = true;
}

void io_raise(TARN_ENV*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

const TARN_FOE_TRANSFER_IO kIo = {io_read, io_peek,   io_consume, io_write,
                                  io_fail, io_finish, io_raise,   nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    Rig rig;
    // First byte: read or write and the room; then packets, each with a length byte.
    const bool write = (data[0] & 1) != 0;
    // The second byte gives a room of 7 to 256, so the eight-byte request for 'f' can be one byte
    // too large.
    const std::uint32_t room = 7 + data[1] % 250;
    rig.request = {static_cast<std::uint8_t>(write ? 2 : 1), 0, 0, 0, 0, 0, 'f', 0};
    if (write) {
        rig.request.resize(rig.request.size() + 600, 0x5A);
    }
    TARN_FOE_TRANSFER transfer;
    foe_engine_start(&transfer, &kIo, &rig, 1);
    std::vector<std::uint8_t> out(room);
    std::size_t at = 2;
    // Input 01 03 02 AA BB is a write with room 10 and one packet of two bytes: at goes from 2 to
    // 5 and the loop ends.
    while (at < size && !rig.finished) {
        std::uint32_t length = 0;
        (void)foe_engine_send(nullptr, &transfer, out.data(), room, &length);
        // A length byte that promises more than the input holds is cut to the rest, which is 0
        // when it is the last byte.
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        const TARN_RESULT result = foe_engine_receive(nullptr, &transfer, data + at + 1, room,
                                                      static_cast<std::uint32_t>(n));
        at += 1 + n;
        if (TARN_FAILED(result)) {
            break;
        }
    }
    return 0;
}
