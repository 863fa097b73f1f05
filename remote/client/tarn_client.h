// The client core of the remote-access client library: one TCP connection to a server per
// CTarnClient, commands sent as framed command lists and their replies matched by sequence
// number, the capability exchange right after connecting, and the management exports.
#pragma once

#include "remote/transport/rpc_stream.h"
#include "remote/transport/rpc_value.h"
#include "remote/transport/socket_thread.h"
#include "tarn/tarn_types.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tarn::remote {

inline constexpr std::uint32_t kClientCommandTimeoutMs = 12000;
inline constexpr std::uint32_t kClientPresetBufferSize = 1440;
// What a server may give as its transport buffer size: the most one chunk of a message carries.
inline constexpr std::uint32_t kClientLargestBufferSize = 65536;
inline constexpr std::uint32_t kRpcCommandGetCapabilities = 187;

// Connection states as the client reports them.
inline constexpr std::uint32_t kClientClosed = 0;
inline constexpr std::uint32_t kClientConnecting = 1;
inline constexpr std::uint32_t kClientConnected = 2;

class CTarnClient : public CSocketThreadNotify {
public:
    CTarnClient();
    ~CTarnClient() override;
    CTarnClient(const CTarnClient&) = delete;
    CTarnClient& operator=(const CTarnClient&) = delete;

    // Makes and starts the socket thread and keeps host and port; 0 or a failure value.
    std::uint32_t Init(const char* host, std::uint16_t port);
    // Starts connecting (the connection completes in OnConnect); 0, or the connect step's failure.
    std::uint32_t Connect();
    void Disconnect();
    // The exchange of command 187 on the client that `handle` names (0: the default client).
    TARN_RESULT NegotiateCapabilities(std::uint16_t handle);

    // Sends one command with the caller's records as its arguments, waits for the reply and
    // copies the out values back (under the client lock, so a late reply cannot change the reply
    // list under the copy).
    TARN_RESULT Send(const char* name, TARN_VALUE_EX* const* records, std::uint32_t count);

    std::uint32_t GetConnectionState();
    // Waits for the connection to be closed; false when the time ran out first.
    bool WaitClosed(std::uint32_t milliseconds);
    void SetCommandTimeout(std::uint32_t milliseconds);
    std::uint32_t GetCommandTimeout();
    std::uint32_t GetCapabilityValue1();
    std::uint32_t GetCapabilityValue2();
    std::uint32_t GetTransportBufferSize();
    std::size_t PendingCount();

    void OnError(std::uint32_t handle, std::uint32_t error) override;
    void OnIdle(std::uint32_t handle) override;
    void OnConnect(std::uint32_t handle) override;
    void OnReceive(std::uint32_t handle, std::uint32_t held) override;
    void OnSendReady(std::uint32_t handle, std::uint32_t queued) override;
    void OnClose(std::uint32_t handle, std::uint32_t peer_closed) override;

private:
    void SetTransportBufferSize(std::uint32_t bytes); // under the lock
    void CloseStream();
    bool QueueCommand(const std::shared_ptr<CRPCCommandEx>& command);
    void RemoveCommand(const CRPCCommandEx* command);
    void CheckTimeouts();
    void DispatchReplies();
    void SetStateEvent(bool closed);

    std::recursive_mutex m_lock; // the client lock
    std::list<std::shared_ptr<CRPCCommandEx>> m_pending;
    std::unique_ptr<CRPCStream> m_stream;
    std::unique_ptr<CFSocketThread> m_thread;
    std::uint32_t m_command_timeout = kClientCommandTimeoutMs;
    std::string m_host;
    std::uint16_t m_port = 0;
    std::uint32_t m_capability1 = 1;
    std::uint32_t m_capability2 = 0;
    std::uint32_t m_transport_buffer_size = 1024;

    // The state event: set from a close until the next connect.
    std::mutex m_state_lock;
    std::condition_variable m_state_changed;
    bool m_closed_signal = false;
};

// The one sender of every command export: the records (pointers, ended by a null pointer) are
// arguments 0, 1, 2, ... of the command.
TARN_RESULT SendRpcCommand(std::uint16_t handle, const char* name, ...);

} // namespace tarn::remote

// The client management exports.
extern "C" {
TARN_API TARN_RESULT TarnRPCStartup(void);
TARN_API void TarnRPCCleanup(void);
TARN_API TARN_RESULT TarnRPCStartClient(const char* host, uint16_t port);
TARN_API TARN_RESULT TarnRPCStartClientEx(const char* host, uint16_t port, uint16_t* client);
TARN_API TARN_RESULT TarnRPCStartClientWithTimeout(const char* host, uint16_t port,
                                                   uint32_t timeout_ms, uint16_t* client);
TARN_API void TarnRPCStopClient(void);
TARN_API TARN_RESULT TarnRPCStopClientEx(uint16_t client);
TARN_API TARN_RESULT TarnRPCWait(uint16_t client, uint32_t timeout_ms, uint64_t* closed_client);
TARN_API uint32_t TarnRPCGetClientState(void);
TARN_API uint32_t TarnRPCGetClientStateEx(uint16_t client);
TARN_API void TarnRPCSetCommandTimeout(uint32_t timeout_ms);
TARN_API void TarnRPCSetCommandTimeoutEx(uint16_t client, uint32_t timeout_ms);
TARN_API TARN_RESULT TarnRPCGetCapabilities(uint16_t client, uint32_t* capability1,
                                            uint32_t* capability2, uint32_t* transport_buffer_size);
}
