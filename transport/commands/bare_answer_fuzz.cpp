// Checks any bytes that the driver's send scheduler could hand back in one buffer against a bare
// datagram's command whose data length the input chooses: the buffer is a copy of exactly its
// length and the destination exactly as large as the command's data, so a read or write beyond
// them is seen by ASan. An answer that passes calls the command back once; one that fails (another
// length or another command) not at all.
#include "transport/commands/commands.h"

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
    if (length < 1) {
        return 0;
    }
    const std::uint32_t data_length = bytes[0] % 64;
    std::vector<std::uint8_t> read(data_length == 0 ? 1 : data_length);
    std::uint8_t header[10];
    std::uint16_t wkc = 0;
    int called = 0;
    TARN_COMMAND command{};
    command.size = data_length + TARN_DATAGRAM_OVERHEAD_BYTES;
    command.read_destination = read.data();
    command.header_destination = header;
    command.wkc_destination = &wkc;
    command.completion = count;
    command.completion_context = &called;
    std::vector<std::uint8_t> data(bytes + 1, bytes + length);
    TARN_FRAME_BUFFER buffer{};
    buffer.capacity = static_cast<std::uint32_t>(data.size());
    buffer.length = buffer.capacity;
    buffer.flags = TARN_FRAME_FLAG_BARE_DATAGRAM | TARN_FRAME_FLAG_END_OF_FRAME;
    buffer.data = data.empty() ? nullptr : data.data();
    const TARN_RESULT result = scheduler_hw_copy_single(nullptr, &command, &buffer, 0, 1);
    if (result == TARN_S_OK ? called != 1 : called != 0) {
        std::abort();
    }
    if (result != TARN_S_OK && result != TARN_E_COMMAND_LENGTH &&
        result != TARN_E_INVALID_COMMAND_TYPE) {
        std::abort();
    }
    return 0;
}
