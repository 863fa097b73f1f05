// Message framing: reassembly of the received stream and chunked sends.
#include "remote/transport/rpc_stream.h"

#include "remote/transport/native_order.h"
#include "remote/transport/socket_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarn::remote {

namespace {

std::uint32_t reversed(std::uint32_t value)
{
    return __builtin_bswap32(value);
}

// The most a channel's send buffer takes in one Send.
constexpr std::size_t kChannelSendLimit = 65536;

} // namespace

CRPCStream::CRPCStream(std::uint32_t channel) : m_channel(channel), m_tag(RPC_BYTE_ORDER_TAG()) {}

CRPCStream::~CRPCStream()
{
    Reset();
}

// Drops both directions and returns to waiting for a header. The thread, channel number and chunk
// size stay set. Only the send queue is cleared under m_lock, since that lock does not cover the
// received list or the reassembly state.
void CRPCStream::Reset()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (SendEntry& entry : m_queue) {
            // Gives back the reference QueueMessage took.
            entry.buffer->Release();
        }
        m_queue.clear();
    }
    for (Received& message : m_received) {
        message.buffer->Release();
    }
    m_received.clear();
    std::free(m_reassembly);
    m_reassembly = nullptr;
    m_payload_received = 0;
    m_payload_expected = 0;
    m_expecting_header = true;
}

// Uses m_thread unchecked, as ReceivePart does: both are called only from ReceiveFrames, which has
// already ruled out null. Messages already completed stay in m_received.
void CRPCStream::Close()
{
    m_thread->CloseChannel(m_channel);
}

bool CRPCStream::ReceivePart(std::uint8_t* destination, std::uint32_t count)
{
    return m_thread->Receive(m_channel, destination, count) == kSocketOk;
}

// Alternates between a header and its payload until `available` is used up. The state lives in
// members, so a payload may span many calls; `consumed` never passes `available`, which keeps the
// unsigned subtractions from wrapping.
bool CRPCStream::ReceiveFrames(std::uint32_t available)
{
    if (m_thread == nullptr || available == 0) {
        return false;
    }
    std::uint32_t consumed = 0;
    for (;;) {
        if (m_expecting_header) {
            // A header is taken only with at least one byte after it: a lone header stays in the
            // channel until its payload comes.
            if (available - consumed <= kRpcMessageHeaderSize) {
                // Up to 16 bytes left over are not an error: the result is true if this call took
                // something earlier, false if it took nothing.
                return consumed != 0;
            }
            std::uint8_t header[kRpcMessageHeaderSize];
            if (!ReceivePart(header, kRpcMessageHeaderSize)) {
                Close();
                return false;
            }
            consumed += kRpcMessageHeaderSize;
            std::uint32_t kind = load_native_u32(header + 4);
            std::uint32_t sequence = load_native_u32(header + 8);
            std::uint32_t length = load_native_u32(header + 12);
            // Any tag other than our own is taken to mean the opposite byte order. On a
            // little-endian host the sequence bytes 01 02 03 04 load as 0x04030201 and are turned
            // into 0x01020304.
            if (load_native_u32(header) != m_tag) {
                kind = reversed(kind);
                sequence = reversed(sequence);
                length = reversed(length);
            }
            // Tested before the kind, so an empty message of any kind is skipped rather than
            // closing the channel. It also keeps a zero size away from realloc.
            if (length == 0) {
                // A keep-alive (or an empty command): nothing to read; what follows it is read
                // now, not left waiting for bytes that may never come.
                continue;
            }
            if (kind != RPC_MESSAGE_COMMAND) {
                RemoteLog("RPC: channel %u closed: a message of kind %u with %u bytes, which this "
                          "side does not know",
                          m_channel, kind, length);
                Close();
                return false;
            }
            if (length > kRpcMessagePayloadLimit) {
                RemoteLog("RPC: channel %u closed: a message of %u bytes announced, more than the "
                          "%u allowed",
                          m_channel, length, kRpcMessagePayloadLimit);
                Close();
                return false;
            }
            // One block is reused from message to message. When realloc fails it leaves the old
            // block allocated, hence the free below.
            void* resized = std::realloc(m_reassembly, length);
            if (resized == nullptr) {
                std::free(m_reassembly);
                m_reassembly = nullptr;
                RemoteLog("RPC: channel %u closed: no memory for a message of %u bytes", m_channel,
                          length);
                Close();
                return false;
            }
            m_reassembly = static_cast<std::uint8_t*>(resized);
            m_payload_received = 0;
            m_payload_expected = length;
            m_sequence = sequence;
            m_expecting_header = false;
            if (consumed == available) {
                return true;
            }
        }
        // Takes the least of what is available, what the payload lacks and one receive step: 70000
        // bytes that are all there are read as 65536 and then 4464.
        const std::size_t take = std::min<std::size_t>(
            {available - consumed, m_payload_expected - m_payload_received, kRpcReceiveStep});
        if (!ReceivePart(m_reassembly + m_payload_received, static_cast<std::uint32_t>(take))) {
            m_payload_received = 0;
            m_expecting_header = true;
            Close();
            return false;
        }
        m_payload_received += take;
        consumed += static_cast<std::uint32_t>(take);
        if (m_payload_received == m_payload_expected) {
            // The payload is copied into a buffer of its own, because the next message overwrites
            // m_reassembly.
            CRPCBuffer* message = CRPCBuffer::Create(m_payload_expected);
            if (message != nullptr) {
                std::memcpy(message->Data(), m_reassembly, m_payload_expected);
                message->SetSize(m_payload_expected);
                try {
                    m_received.push_back({m_sequence, message});
                } catch (...) {
                    // The list did not take the message, so its reference is still held here.
                    message->Release();
                }
            }
            m_payload_received = 0;
            m_expecting_header = true;
        }
        if (consumed == available) {
            return true;
        }
    }
}

bool CRPCStream::PopMessage(std::uint32_t* sequence, CRPCBuffer** buffer)
{
    if (m_received.empty()) {
        return false;
    }
    *sequence = m_received.front().sequence;
    *buffer = m_received.front().buffer;
    m_received.pop_front();
    return true;
}

// A message that is partly sent still counts; it leaves the queue with its last byte.
std::size_t CRPCStream::QueuedCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

bool CRPCStream::QueueMessage(CRPCBuffer* buffer, std::uint32_t sequence)
{
    // The length field has 32 bits, so a larger size would be cut off in the cast below.
    if (buffer == nullptr || buffer->Size() > 0xFFFFFFFFu) {
        return false;
    }
    SendEntry entry{true, 0, {}, buffer};
    store_native_u32(entry.header + 0, m_tag);
    store_native_u32(entry.header + 4, RPC_MESSAGE_COMMAND);
    store_native_u32(entry.header + 8, sequence);
    store_native_u32(entry.header + 12, static_cast<std::uint32_t>(buffer->Size()));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        try {
            m_queue.push_back(entry);
        } catch (...) {
            return false;
        }
        // Taken after push_back, so a throw leaves the count alone, and still under the lock, so
        // no other thread can send the entry and release it first.
        buffer->AddRef();
    }
    // Called outside the block above: SendPending locks m_lock itself, and a std::mutex must not
    // be locked twice by one thread.
    SendPending();
    return true;
}

// Sends at most one header and one chunk of the head message per call; later calls carry on from
// `sent`. The lock is held throughout, so two callers cannot interleave their bytes.
void CRPCStream::SendPending()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.empty() || m_thread == nullptr) {
        return;
    }
    SendEntry& head = m_queue.front();
    if (head.header_pending) {
        if (m_thread->Send(m_channel, head.header, kRpcMessageHeaderSize) != kSocketOk) {
            return;
        }
        // Recorded at once, so a payload chunk refused below is retried without sending the header
        // again.
        head.header_pending = false;
    }
    const std::size_t size = head.buffer->Size();
    // With the default chunk, 3000 bytes go out as 1440, 1440 and 120. An empty buffer gives 0, so
    // only its header is sent and the entry is removed below.
    const std::size_t chunk = std::min({m_max_chunk, size - head.sent, kChannelSendLimit});
    if (chunk != 0) {
        if (m_thread->Send(m_channel, head.buffer->Data() + head.sent,
                           static_cast<std::uint32_t>(chunk)) != kSocketOk) {
            return;
        }
        head.sent += chunk;
    }
    if (head.sent == size) {
        head.buffer->Release();
        m_queue.pop_front();
    }
}

} // namespace tarn::remote
