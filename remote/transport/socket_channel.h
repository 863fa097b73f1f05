// The socket objects of a socket thread: listening TCP ports and data channels (accepted and
// outgoing TCP connections, UDP and multicast UDP sockets). A channel buffers what it received
// until its owner takes it and what is to be sent until the socket takes it, so that the owner's
// threads never block on a socket. Only the socket thread calls a socket function on them, except
// for the socket's creation, which the opening thread does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>

namespace tarn::remote {

enum CHANNEL_STATE : std::uint32_t {
    CLOSED = 1,
    LISTENING = 2,
    CONNECTING = 3,
    CONNECTED = 4,
};

inline constexpr std::uint32_t kSocketStream = 1;
inline constexpr std::uint32_t kSocketDatagram = 2;

inline constexpr std::uint32_t kStreamBufferSize = 65536;
inline constexpr std::uint32_t kUdpBufferSize = 65536;
inline constexpr std::uint32_t kMulticastBufferSize = 1024;

// The unit of a UDP channel's buffers: a 24-byte header, then the datagram's bytes.
struct UDP_RECORD_HEADER {
    sockaddr_in address;  // destination (send buffer) or source (receive buffer)
    std::uint32_t length; // of the datagram
    std::uint32_t sent;   // bytes of it already sent (send buffer; the owner writes 0)
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(UDP_RECORD_HEADER) == 24);
inline constexpr std::uint32_t kUdpRecordHeaderSize = 24;

// The last socket error any socket operation met (0 after a close without error), and the last
// diagnostic line of an open or close.
std::uint32_t SocketLastError();
// The clock of the socket layer: milliseconds since its first use, compared as unsigned 32 bits.
std::uint32_t SocketNowMs();
const char* SocketDiagnostic(char* text, std::size_t size);

class CFSHandleContext {
public:
    CFSHandleContext() = default;
    virtual ~CFSHandleContext(); // closes the socket if it is still open, without the linger step
    virtual void Close();
    CFSHandleContext(const CFSHandleContext&) = delete;
    CFSHandleContext& operator=(const CFSHandleContext&) = delete;

    int m_socket = -1;
    std::uint32_t m_state = CLOSED;
    std::uint32_t m_type = kSocketStream;
};

class CFSPort : public CFSHandleContext {
public:
    // Creates, binds to the address (host order) and listens; *port 0 takes any free port and
    // gives the bound one back.
    bool Open(std::uint16_t* port, std::uint32_t address);
    void Close() override;

    std::uint16_t m_port = 0;
};

class CFSChannel : public CFSHandleContext {
public:
    CFSChannel(std::uint32_t buffer_size, std::uint32_t handle);
    // The channel's address record: only an outgoing TCP channel has one.
    virtual const sockaddr_in* GetAddress() const { return nullptr; }
    // Hands bytes of the send buffer to the socket: the count taken (off the front of the
    // queue), 0 when the socket would block, kIoFailed on failure. Under the send lock.
    virtual std::uint32_t Write() = 0;
    // Takes bytes from the socket behind the held ones: the count added, kIoFailed on failure.
    // Under the receive lock.
    virtual std::uint32_t Read() = 0;
    bool IsStream() const { return m_type == kSocketStream; }
    // Whether the buffers hold UDP records (a Send must then be whole records).
    virtual bool HoldsRecords() const { return false; }
    std::uint32_t HeldBytes();

    // The socket set up for data: buffer sizes, the connected state.
    void SetUpConnected();

    static constexpr std::uint32_t kIoFailed = 0xFFFFFFFF;
    static constexpr std::uint32_t kIoNothing = 0xFFFFFFFE; // nothing to read now

    std::atomic<bool> m_send_pending{false}; // set and cleared under the send lock
    const std::uint32_t m_buffer_size;
    const std::uint32_t m_handle;
    std::uint32_t m_last_activity;
    bool m_closing = false; // its close is posted (socket thread only)

    std::mutex m_receive_lock;
    std::uint32_t m_receive_count = 0;
    std::unique_ptr<std::uint8_t[]> m_receive; // twice the buffer size
    std::mutex m_send_lock;
    std::uint32_t m_send_count = 0;
    std::unique_ptr<std::uint8_t[]> m_send; // the buffer size

protected:
    // Takes `count` bytes off the front of the send buffer.
    void DropSent(std::uint32_t count);
    // One send of the front of the queue (to the address, or on the connection when null).
    std::uint32_t SendQueued(const sockaddr_in* to);
    // One receive behind the held bytes (the sender's address into *from when not null).
    std::uint32_t ReceiveBehind(sockaddr_in* from);
    // The last step of a UDP or multicast open: non-blocking, then the connected set-up.
    bool SetUpDatagram();
    // A TCP channel's close: linger 0 first.
    void CloseWithLinger();
};

// Stream options of an accepted or outgoing TCP socket: linger 0, keep-alive, no delay,
// non-blocking. False when one of the last three fails.
bool SetStreamOptions(int socket);

class CFSAcceptChannel : public CFSChannel {
public:
    explicit CFSAcceptChannel(std::uint32_t handle) : CFSChannel(kStreamBufferSize, handle) {}
    // Accepts one connection of the listening socket: stream options, connected set-up.
    bool Accept(int listening);
    void Close() override { CloseWithLinger(); }
    std::uint32_t Write() override { return SendQueued(nullptr); }
    std::uint32_t Read() override { return ReceiveBehind(nullptr); }

    sockaddr_in m_peer{};
    socklen_t m_peer_length = sizeof(sockaddr_in);
};

class CFSConnectChannel : public CFSChannel {
public:
    explicit CFSConnectChannel(std::uint32_t handle) : CFSChannel(kStreamBufferSize, handle) {}
    // Starts connecting to host (dotted IPv4 or a name) and port.
    bool Open(const char* host, std::uint16_t port);
    void Close() override { CloseWithLinger(); }
    const sockaddr_in* GetAddress() const override { return &m_target; }
    std::uint32_t Write() override { return SendQueued(nullptr); }
    std::uint32_t Read() override { return ReceiveBehind(nullptr); }

    sockaddr_in m_target{};
};

class CFSUDPChannel : public CFSChannel {
public:
    explicit CFSUDPChannel(std::uint32_t handle) : CFSChannel(kUdpBufferSize, handle)
    {
        m_type = kSocketDatagram;
    }
    bool Open(std::uint16_t port);
    bool HoldsRecords() const override { return true; }
    std::uint32_t Write() override;
    std::uint32_t Read() override;
};

class CFSMulticastChannel : public CFSChannel {
public:
    explicit CFSMulticastChannel(std::uint32_t handle) : CFSChannel(kMulticastBufferSize, handle)
    {
        m_type = kSocketDatagram;
    }
    bool Open(const char* group, std::uint16_t port);
    std::uint32_t Write() override;
    std::uint32_t Read() override;

    sockaddr_in m_destination{};
};

} // namespace tarn::remote
