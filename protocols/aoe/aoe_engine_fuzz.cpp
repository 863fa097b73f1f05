// Answers a slave sends to an AoE request: the engine after each kind of request, fed the bytes
// as packets of the sizes the input gives, with the answer room and the request's data as a
// mailbox gives them.
#include "base/byteorder.h"
#include "protocols/aoe/aoe_engine.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The context behind the transfer's io. Answer bytes are only counted, not kept, because the
// harness needs no more than the sum to decide when the room is used up.
struct Io {
    std::vector<std::uint8_t> request;
    std::size_t at = 0;
    std::size_t answered = 0;
};

Io& io_of(TARN_AOE_TRANSFER* t)
{
    return *static_cast<Io*>(t->io_context);
}

const TARN_AOE_TRANSFER_IO kIo = {
    [](TARN_ENV*, TARN_AOE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
       std::uint32_t* count) -> TARN_RESULT {
        Io& io = io_of(t);
        // The whole request is there from the start, so 2 is not returned here. Once it is used up
        // k is 0, and a count of 0 with result 0 tells the engine that the data have ended.
        const std::size_t k = std::min<std::size_t>(n, io.request.size() - io.at);
        std::memcpy(data, io.request.data() + io.at, k);
        io.at += k;
        *count = static_cast<std::uint32_t>(k);
        return TARN_S_OK;
    },
    [](TARN_ENV*, TARN_AOE_TRANSFER* t, const std::uint8_t*, std::uint32_t n) -> TARN_RESULT {
        Io& io = io_of(t);
        // The limit of 1 MiB holds for the sum of the answer pieces. A piece that would pass it is
        // refused whole and leaves the count as it was.
        if (io.answered + n > (1u << 20)) {
            return TARN_S_TRY_AGAIN;
        }
        io.answered += n;
        return TARN_S_OK;
    },
    [](TARN_ENV*, TARN_AOE_TRANSFER* t) { io_of(t).answered = 0; },
    [](TARN_ENV*, TARN_AOE_TRANSFER*) {},
    nullptr,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    constexpr std::uint16_t kCommands[] = {AOE_COMMAND_READ, AOE_COMMAND_WRITE,
                                           AOE_COMMAND_WRITE_CONTROL, AOE_COMMAND_READ_WRITE};
    const std::uint16_t command = kCommands[data[0] & 3];
    // The room runs from 44 to 243 bytes. A writing request here has at least 32 + 8 + 300 = 340
    // bytes, so it does not fit one packet and takes the fragment path, while a Read of 44 bytes
    // fits.
    const std::uint32_t room = 44 + (data[1] % 200);
    Io io;
    const std::uint32_t header = aoe_command_header_size(command);
    const std::uint32_t write = command == AOE_COMMAND_READ ? 0 : 300;
    // NetIds and ports stay zero, so an input packet is an answer to this transfer when its target
    // bytes are zero and its invoke id is 0x2A.
    io.request.assign(32 + header + write, 0);
    tarn::base::store_u16(io.request.data() + 16, command);
    tarn::base::store_u32(io.request.data() + 20, header + write);
    tarn::base::store_u32(io.request.data() + 28, 0x2A);
    if (command == AOE_COMMAND_WRITE_CONTROL) {
        tarn::base::store_u32(io.request.data() + 36, write);
    } else if (command == AOE_COMMAND_WRITE) {
        tarn::base::store_u32(io.request.data() + 40, write);
    } else {
        tarn::base::store_u32(io.request.data() + 40, 500);
        if (command == AOE_COMMAND_READ_WRITE) {
            tarn::base::store_u32(io.request.data() + 44, write);
        }
    }
    TARN_AOE_TRANSFER t{};
    aoe_engine_start(&t, &kIo, &io, 1, TARN_MAILBOX_FROM_MASTER);
    std::vector<std::uint8_t> packet(room);
    for (int i = 0; i < 16 && t.send != nullptr; ++i) {
        std::uint32_t length = 0;
        if (aoe_engine_send(nullptr, &t, packet.data(), room, &length) != TARN_S_OK) {
            break;
        }
        if (length > room) {
            __builtin_trap();
        }
    }
    // The rest: packets, each led by a length byte.
    std::size_t at = 2;
    while (at < size && t.receive != nullptr) {
        // The length byte times 6 allows packets of up to 1530 bytes, cut to what is left. With
        // size 10, at 2 and a length byte of 2, 12 bytes are asked for and 7 given. A zero byte
        // feeds an empty packet and still moves on by one.
        const std::size_t n = std::min<std::size_t>(data[at] * 6u, size - at - 1);
        ++at;
        (void)aoe_engine_receive(nullptr, &t, data + at, static_cast<std::uint32_t>(n));
        at += n;
    }
    return 0;
}
