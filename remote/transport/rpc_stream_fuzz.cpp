// Feeds any byte string to a connection's framing, cut into deliveries of sizes the input itself
// picks: every message the stream hands on holds no more than the limit allows, the stream never
// reads past what the channel holds, and after a close nothing more is read.
#include "remote/transport/memory_channel_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void quiet(const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    using namespace tarn::remote;
    SetRemoteLogSink(quiet);
    if (length < 1) {
        return 0;
    }
    MemoryChannel channel;
    CRPCStream stream(1);
    stream.SetSocketThread(&channel);
    // The first byte picks the cut: deliveries of 1 to 256 bytes.
    const std::size_t step = std::size_t{bytes[0]} + 1;
    for (std::size_t at = 1; at < length && channel.closes == 0; at += step) {
        const std::size_t part = at + step <= length ? step : length - at;
        channel.Deliver(stream, bytes + at, part);
        std::uint32_t sequence = 0;
        CRPCBuffer* message = nullptr;
        while (stream.PopMessage(&sequence, &message)) {
            if (message->Size() == 0 || message->Size() > kRpcMessagePayloadLimit) {
                std::abort();
            }
            // A received message is a command list: parse it as the server does.
            CTarnArray list;
            list.SetBuffer(message);
            message->Release();
            (void)list.Parse();
        }
    }
    if (channel.closes > 1) {
        std::abort();
    }
    return 0;
}
