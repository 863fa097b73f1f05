// Both ends of an RPC connection on socket threads, for the transport's tests and benchmarks: a
// server that answers every command it reassembles with its reply (MakeReply, result 0), and a
// client that sends one command and waits for the reply with the same sequence number.
#pragma once

#include "remote/transport/rpc_stream.h"
#include "remote/transport/rpc_value.h"
#include "remote/transport/socket_channel.h"
#include "remote/transport/socket_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tarn::remote {

// Provides both ends of an RPC connection, each with a socket thread of its own that reports
// events through the CSocketThreadNotify overrides. OnReceive feeds arriving bytes to a CRPCStream
// and pops the messages they complete: the server answers within that callback, while the client
// files them by sequence number and wakes the caller waiting in RoundTrip. One mutex in each class
// guards the streams and the state shared between the callbacks and the test's thread. Both
// destructors stop the socket thread before the members go, because its callbacks use them.
class RpcEchoServer : public CSocketThreadNotify {
public:
    ~RpcEchoServer() override { m_thread.Stop(); }
    // Listens on a free port of every local address.
    std::uint16_t Start()
    {
        // Time-out and receiver are set before the thread starts, so even the first event finds
        // them in place.
        m_thread.SetTimeout(kSocketDefaultIdleMs);
        m_thread.SetNotify(this);
        if (m_thread.Start() != kSocketOk) {
            return 0;
        }
        // Stays 0 if OpenPort stores nothing, so the caller sees the same failure value as when
        // the thread does not start.
        std::uint16_t port = 0;
        m_thread.OpenPort(&port, INADDR_ANY);
        return port;
    }
    void Stop() { m_thread.Stop(); }
    // Connections closed by their peers so far.
    int Closed()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_closed;
    }

    void OnAccept(std::uint16_t, std::uint32_t handle, const sockaddr_in*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto stream = std::make_unique<CRPCStream>(handle);
        stream->SetSocketThread(&m_thread);
        m_streams[handle] = std::move(stream);
    }
    void OnReceive(std::uint32_t handle, std::uint32_t held) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_streams.find(handle);
        // The stream is gone once OnClose or OnError has dropped the handle.
        if (found == m_streams.end()) {
            return;
        }
        CRPCStream& stream = *found->second;
        stream.ReceiveFrames(held);
        std::uint32_t sequence = 0;
        CRPCBuffer* message = nullptr;
        // One read may complete several messages, or none while a message is still partial.
        while (stream.PopMessage(&sequence, &message)) {
            CRPCCommand command;
            command.OnReply(message);
            message->Release();
            if (command.Incoming().Parse() <= 0 || !command.MakeReply(0)) {
                m_thread.CloseChannel(handle);
                // Goes on instead of returning, so messages already reassembled are still popped
                // and their references released.
                continue;
            }
            if (TARN_VALUE_EX* result = command.Outgoing().GetAt(5); result != nullptr) {
                result->value = 0; // argument 1, the result, when the command has one
            }
            if (command.Outgoing().Serialize()) {
                // The reply keeps the command's sequence number, by which the client matches it to
                // the waiting RoundTrip.
                stream.QueueMessage(command.Outgoing().GetBuffer(), command.GetSequence());
            }
        }
    }
    void OnSendReady(std::uint32_t handle, std::uint32_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_streams.find(handle);
        if (found != m_streams.end()) {
            found->second->SendPending();
        }
    }
    void OnClose(std::uint32_t handle, std::uint32_t) override { Drop(handle); }
    void OnError(std::uint32_t handle, std::uint32_t) override { Drop(handle); }

private:
    // A close and an error both end here and both count. Erasing the entry destroys the stream, so
    // it happens under the lock the other callbacks use.
    void Drop(std::uint32_t handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_streams.erase(handle);
        ++m_closed;
    }

    CFSocketThread m_thread;
    std::mutex m_lock;
    std::map<std::uint32_t, std::unique_ptr<CRPCStream>> m_streams;
    int m_closed = 0;
};

// Good for one connection per object, since m_connected and m_closed are never set back to false.
class RpcTestClient : public CSocketThreadNotify {
public:
    // Connects and waits for the connection; false when it does not come.
    bool Connect(const char* host, std::uint16_t port)
    {
        m_thread.SetNotify(this);
        if (m_thread.Start() != kSocketOk) {
            return false;
        }
        std::uint32_t handle = 0;
        if (m_thread.Connect(host, port, &handle) != kSocketOk) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_stream.SetSocketThread(&m_thread);
        m_stream.SetChannel(handle);
        // OnConnect may have run before this wait begins; the condition is tested first, so an
        // early connection is not missed.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_connected; });
    }
    void Stop() { m_thread.Stop(); }

    // Sends the command's list and waits for its reply, which the command's incoming list then
    // holds, parsed. False on a time-out or a closed connection.
    bool RoundTrip(CRPCCommand* command, std::chrono::milliseconds timeout)
    {
        if (!command->Outgoing().Serialize()) {
            return false;
        }
        // Held from queueing on, because the socket thread's callbacks use the same stream; the
        // wait releases it so that OnReceive can file the reply.
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_stream.QueueMessage(command->Outgoing().GetBuffer(), command->GetSequence())) {
            return false;
        }
        const bool answered = m_changed.wait_for(lock, timeout, [&] {
            return m_closed || m_replies.count(command->GetSequence()) != 0;
        });
        // Looked up even when a close ended the wait: a reply that came just before the close
        // still counts.
        const auto found = m_replies.find(command->GetSequence());
        if (!answered || found == m_replies.end()) {
            return false;
        }
        command->OnReply(found->second);
        found->second->Release();
        m_replies.erase(found);
        // Parsing touches only the command, so the callbacks need not wait for it.
        lock.unlock();
        return command->Incoming().Parse() > 0;
    }

    void OnConnect(std::uint32_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connected = true;
        m_changed.notify_all();
    }
    void OnReceive(std::uint32_t, std::uint32_t held) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stream.ReceiveFrames(held);
        std::uint32_t sequence = 0;
        CRPCBuffer* message = nullptr;
        while (m_stream.PopMessage(&sequence, &message)) {
            // The map takes over the reference that PopMessage gave. RoundTrip releases it on
            // collecting the reply; one that arrives after its time-out stays until the
            // destructor.
            m_replies[sequence] = message;
        }
        m_changed.notify_all();
    }
    void OnSendReady(std::uint32_t, std::uint32_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stream.SendPending();
    }
    void OnClose(std::uint32_t, std::uint32_t) override { MarkClosed(); }
    void OnError(std::uint32_t, std::uint32_t) override { MarkClosed(); }

    ~RpcTestClient() override
    {
        m_thread.Stop();
        for (auto& [sequence, buffer] : m_replies) {
            buffer->Release();
        }
    }

private:
    void MarkClosed()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        // Wakes a waiting RoundTrip at once instead of letting its time-out run down.
        m_changed.notify_all();
    }

    CFSocketThread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Connect replaces this initial channel number with the real handle.
    CRPCStream m_stream{0xFFFFFFFF};
    std::map<std::uint32_t, CRPCBuffer*> m_replies;
    bool m_connected = false;
    bool m_closed = false;
};

} // namespace tarn::remote
