// The framing of one RPC connection: messages of a 16-byte header and a payload (one serialised
// command list) reassembled from the bytes of a channel, and queued messages sent header first,
// then the payload in chunks of at most the maximum send chunk.
//
// The header comes from the peer: a payload length beyond kRpcMessagePayloadLimit closes the
// connection before anything is allocated for it.
#pragma once

#include "remote/transport/rpc_value.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tarn::remote {

class CSocketThread;

// Header of a message: four u32 in the writer's byte order.
struct RPC_MESSAGE_HEADER {
    std::uint32_t tag; // RPC_BYTE_ORDER_TAG of the writer
    std::uint32_t kind;
    std::uint32_t sequence;
    std::uint32_t length; // of the payload
};
static_assert(sizeof(RPC_MESSAGE_HEADER) == 16);
inline constexpr std::uint32_t kRpcMessageHeaderSize = 16;

enum RPC_MESSAGE_KIND : std::uint32_t {
    RPC_MESSAGE_COMMAND = 1,   // a command or a reply
    RPC_MESSAGE_KEEPALIVE = 2, // reserved: a header without payload; nothing sends it
};

// The largest payload a peer may announce: far above any command list of the protocol (an ENI
// sent as text is a few megabytes), far below what one header could ask for.
inline constexpr std::uint32_t kRpcMessagePayloadLimit = 64u * 1024 * 1024;
inline constexpr std::size_t kRpcDefaultSendChunk = 1440;
// The most one Receive of a stream channel takes.
inline constexpr std::uint32_t kRpcReceiveStep = 65536;

class CRPCStream {
public:
    explicit CRPCStream(std::uint32_t channel);
    ~CRPCStream();
    CRPCStream(const CRPCStream&) = delete;
    CRPCStream& operator=(const CRPCStream&) = delete;

    // Consumes up to `available` bytes of the channel (what OnReceive reported); true when it took
    // bytes without a failure.
    bool ReceiveFrames(std::uint32_t available);
    // Queues the serialised list in `buffer` (one reference taken) as one message, then sends what
    // the channel takes; false when the message cannot be queued.
    bool QueueMessage(CRPCBuffer* buffer, std::uint32_t sequence);
    // Sends as much of the head of the queue as the channel takes now (from OnSendReady).
    void SendPending();
    void Reset();

    // The oldest received message, taken off the list: its sequence number and its buffer, whose
    // reference passes to the caller. False when none is there.
    bool PopMessage(std::uint32_t* sequence, CRPCBuffer** buffer);
    std::size_t ReceivedCount() const { return m_received.size(); }
    std::size_t QueuedCount();

    void SetSocketThread(CSocketThread* thread) { m_thread = thread; }
    void SetChannel(std::uint32_t channel) { m_channel = channel; }
    std::uint32_t GetChannel() const { return m_channel; }
    void SetMaxSendChunk(std::size_t bytes) { m_max_chunk = bytes == 0 ? 1 : bytes; }
    std::uint32_t GetConnectionState() const { return m_connection_state; }
    void SetConnectionState(std::uint32_t state) { m_connection_state = state; }

private:
    struct Received {
        std::uint32_t sequence;
        CRPCBuffer* buffer;
    };
    struct SendEntry {
        bool header_pending;
        std::size_t sent;
        std::uint8_t header[kRpcMessageHeaderSize];
        CRPCBuffer* buffer;
    };

    bool ReceivePart(std::uint8_t* destination, std::uint32_t count);
    void Close();

    bool m_expecting_header = true;
    CSocketThread* m_thread = nullptr;
    std::deque<Received> m_received;
    std::deque<SendEntry> m_queue;
    std::uint32_t m_channel;
    std::size_t m_payload_received = 0;
    std::size_t m_payload_expected = 0;
    std::uint8_t* m_reassembly = nullptr;
    std::uint32_t m_sequence = 0;
    std::uint32_t m_connection_state = 0;
    std::uint32_t m_tag;
    std::mutex m_lock; // the send queue
    std::size_t m_max_chunk = kRpcDefaultSendChunk;
};

} // namespace tarn::remote
