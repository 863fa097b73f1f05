// Checks any received bytes, cut into up to three buffers, against a list of three commands whose
// data lengths the input chooses: each buffer is a copy of its own length and every destination
// exactly as large as its command's data, so a read or write beyond them is seen by ASan. An
// answer that passes has every command called back once, in order; one that fails none.
#include "transport/commands/commands.h"
#include "transport/commands/fuzz_chain.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void count(TARN_ENV*, void* context, std::uint8_t*, std::uint32_t, std::uint32_t)
{
    ++*static_cast<int*>(context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    if (length < 5) {
        return 0;
    }
    constexpr int kCommands = 3;
    TARN_COMMAND commands[kCommands] = {};
    TARN_TRANSFER members[kCommands] = {};
    std::vector<std::uint8_t> read[kCommands];
    std::uint8_t headers[kCommands][10];
    std::uint16_t wkc[kCommands];
    int called = 0;
    TARN_COMMAND_LIST list{};
    list.kind = TARN_COMMAND_KIND_LIST;
    list.size = TARN_FRAME_HEADER_BYTES;
    for (int i = 0; i < kCommands; ++i) {
        const std::uint32_t data_length = bytes[i] % 64;
        read[i].resize(data_length == 0 ? 1 : data_length);
        commands[i].size = data_length + TARN_DATAGRAM_OVERHEAD_BYTES;
        commands[i].read_destination = read[i].data();
        commands[i].header_destination = headers[i];
        commands[i].wkc_destination = &wkc[i];
        commands[i].completion = count;
        commands[i].completion_context = &called;
        members[i].carried = &commands[i];
        members[i].link = i + 1 < kCommands ? &members[i + 1] : nullptr;
        list.size += commands[i].size;
    }
    list.members = members;
    const std::uint8_t* data = bytes + 5;
    const std::size_t size = length - 5;
    FuzzChain frame(data, size, bytes[3], static_cast<std::size_t>(bytes[3]) + bytes[4]);
    const TARN_RESULT result = scheduler_copy_answer(nullptr, &list, frame.chain(), 0, 1);
    // Whole or nothing: an answer that fails its check delivers no command.
    if (result == TARN_S_OK ? called != kCommands : called != 0) {
        std::abort();
    }
    if (result != TARN_S_OK && result != TARN_E_FRAME_SIZE && result != TARN_E_COMMAND_LENGTH &&
        result != TARN_E_FRAME_INTERNAL_DATA && result != TARN_E_FRAME_TYPE &&
        result != TARN_E_INVALID_COMMAND_TYPE) {
        std::abort();
    }
    return 0;
}
