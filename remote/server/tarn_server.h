// The network side of the remote-access server: one listening TCP port on a socket thread, a
// framing object per accepted connection, complete messages handed to the command executor and
// the executor's replies queued back onto their connection.
//
// Who may connect is a setting of the server, never a property of the network: the port is bound
// to one address (the loopback address unless the settings name another), and an optional list of
// client addresses refuses every other peer with a line of the log before it can send a byte
// that is read.
#pragma once

#include "remote/transport/rpc_stream.h"
#include "remote/transport/rpc_value.h"
#include "remote/transport/socket_thread.h"
#include "tarn/tarn_ini.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tarn::remote {

inline constexpr std::uint16_t kRpcDefaultPort = 5000;
// The ports tried when the configured one is taken: it and the 999 after it.
inline constexpr std::uint32_t kRpcPortAttempts = 1000;

// The INI section and keys of the server's access settings.
inline constexpr char RPC_ACCESS_SECTION[] = "QORMasterRPC";
inline constexpr char RPC_LISTEN_ADDRESS_KEY[] = "rpc.server.address";
inline constexpr char RPC_ALLOWED_CLIENTS_KEY[] = "rpc.server.allowed_clients";
inline constexpr char kRpcDefaultListenAddress[] = "127.0.0.1";

struct ServerAccess {
    std::uint32_t listen_address = 0x7F000001; // host order; 0 listens on every address
    std::vector<std::uint32_t> allowed;        // host order; empty lets every client in
};

// A dotted IPv4 address; false for anything else.
bool ParseListenAddress(const char* text, std::uint32_t* address);
// Dotted IPv4 addresses separated by commas, spaces or tabs; an empty text allows every client.
// False (and the list untouched) when an entry is no address.
bool ParseAllowedClients(const char* text, std::vector<std::uint32_t>* allowed);

// How the settings are read: TarnMasterGetInitParameter's form.
using IniReader = TARN_RESULT (*)(void* reserved, const char* section, const char* key,
                                  TARN_INI_TYPE type, void* storage, std::uint32_t size);
// Reads both keys of [QORMasterRPC] (a key that is missing keeps the default). False, with a line
// of the log naming the key and its value, for a value that is no address or list of addresses:
// a server whose access cannot be read does not listen.
bool ReadServerAccess(IniReader reader, ServerAccess* access);

// What the server core hands complete messages to (the command executor).
class IRpcMessageSink {
public:
    virtual ~IRpcMessageSink() = default;
    // Takes the complete messages out of the connection's framing object. Runs in the socket
    // thread under the server lock.
    virtual void ExecuteMessage(CRPCStream* stream) = 0;
};

class CTarnServer : public CSocketThreadNotify {
public:
    CTarnServer();
    ~CTarnServer() override;
    CTarnServer(const CTarnServer&) = delete;
    CTarnServer& operator=(const CTarnServer&) = delete;

    // 0 when listening; 0x80004005 for port 0 or a server that listens already, or a socket
    // thread that cannot be made; the socket thread's start failure; 0xFFFFFFFF when no port of
    // the 1000 tried could be opened (the port then reads 0).
    std::uint32_t StartListening();
    void StopListening();
    std::uint32_t SetPort(std::uint16_t port);
    std::uint16_t GetPort() const { return m_port; }
    void SetTransportBufferSize(std::uint32_t bytes) { m_transport_buffer_size = bytes; }
    // Takes effect at the next StartListening.
    void SetAccess(const ServerAccess& access);
    void SetExecutor(IRpcMessageSink* executor);

    // Queues the reply's outgoing list on the connection of the channel. False when the
    // connection is gone or the list cannot be serialised or queued. Takes no lock of the server's
    // own beyond the short look-up, so the executor may call it with its lock held.
    bool SendReply(std::uint32_t channel, CRPCCommand* reply);

    // Connections open now.
    std::size_t ConnectionCount();

    void OnError(std::uint32_t handle, std::uint32_t error) override;
    void OnIdle(std::uint32_t handle) override;
    void OnAccept(std::uint16_t port, std::uint32_t handle, const sockaddr_in* peer) override;
    void OnReceive(std::uint32_t handle, std::uint32_t held) override;
    void OnSendReady(std::uint32_t handle, std::uint32_t queued) override;
    void OnClose(std::uint32_t handle, std::uint32_t peer_closed) override;

private:
    bool Allowed(const sockaddr_in* peer) const;
    void AddConnection(std::uint32_t handle);
    void RemoveConnection(std::uint32_t handle);
    std::shared_ptr<CRPCStream> FindConnection(std::uint32_t handle);

    std::uint16_t m_port = kRpcDefaultPort;
    std::uint32_t m_transport_buffer_size = 65536;
    ServerAccess m_access;
    std::unique_ptr<CFSocketThread> m_thread;
    IRpcMessageSink* m_executor = nullptr;
    bool m_accepting = false; // under the server lock: false once StopListening has begun
    // The server lock: the notifications and the changes of the connection map.
    std::recursive_mutex m_lock;
    // Guards the map itself, and nothing else is done while it is held: the reply path looks a
    // connection up under it (and holds the framing object by shared ownership afterwards), so it
    // never waits for the server lock.
    std::mutex m_map_lock;
    std::map<std::uint32_t, std::shared_ptr<CRPCStream>> m_connections;
    // Held shared by every reply on its way into a framing object, exclusively while the socket
    // thread is destroyed: a framing object that a reply still holds never sends on a thread that
    // is gone.
    std::shared_mutex m_reply_lock;
};

} // namespace tarn::remote
