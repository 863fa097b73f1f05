// One channel in memory for the framing's tests and its fuzz harness: the bytes held for the
// stream to receive (with the socket thread's Receive rules), every Send the stream made, and
// room that a test can take away.
#pragma once

#include "remote/transport/rpc_stream.h"
#include "remote/transport/socket_thread.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarn::remote {

class MemoryChannel : public CSocketThread {
public:
    using Bytes = std::vector<std::uint8_t>;

    Bytes held;
    std::vector<Bytes> sends;
    bool refuse_sends = false;
    bool fail_receive = false;
    int closes = 0;

    std::uint32_t Start() override { return 0; }
    void Stop() override {}
    std::uint32_t PostCommand(std::uint32_t, std::uint64_t) override { return 0; }
    void SetTimeout(std::uint32_t) override {}
    void SetNotify(CSocketThreadNotify*) override {}
    std::uint32_t OpenPort(std::uint16_t*, std::uint32_t) override { return kSocketOpenFailed; }
    void ClosePort(std::uint16_t) override {}
    std::uint32_t OpenMulticast(const char*, std::uint16_t) override { return kSocketOpenFailed; }
    std::uint32_t OpenUdp(std::uint16_t, std::uint32_t*) override { return kSocketOpenFailed; }
    std::uint32_t Connect(const char*, std::uint16_t, std::uint32_t*) override
    {
        return kSocketOpenFailed;
    }
    void CloseChannel(std::uint32_t) override { ++closes; }
    std::uint32_t Send(std::uint32_t, const void* bytes, std::uint32_t count) override
    {
        if (count > kChannelLimit) {
            return kSocketTooLarge;
        }
        if (refuse_sends) {
            return kSocketNotNow;
        }
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        sends.emplace_back(b, b + count);
        return kSocketOk;
    }
    std::uint32_t Receive(std::uint32_t, void* destination, std::uint32_t count) override
    {
        if (count > kChannelLimit) {
            return kSocketTooLarge;
        }
        if (fail_receive) {
            return kSocketNoChannel;
        }
        if (held.size() < count) {
            return kSocketNotNow;
        }
        std::memcpy(destination, held.data(), count);
        held.erase(held.begin(), held.begin() + count);
        return kSocketOk;
    }
    std::uint32_t Peek(std::uint32_t, void*, std::uint32_t*) override { return kSocketNoChannel; }
    std::uint32_t Discard(std::uint32_t, std::uint32_t) override { return kSocketNoChannel; }

    // What the owner's OnReceive does: the stream is given every byte held.
    bool Deliver(CRPCStream& stream, const std::uint8_t* bytes, std::size_t count)
    {
        held.insert(held.end(), bytes, bytes + count);
        return stream.ReceiveFrames(static_cast<std::uint32_t>(held.size()));
    }
    bool Deliver(CRPCStream& stream, const Bytes& bytes)
    {
        return Deliver(stream, bytes.data(), bytes.size());
    }

private:
    static constexpr std::uint32_t kChannelLimit = 65536;
};

} // namespace tarn::remote
