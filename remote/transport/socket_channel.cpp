// Ports and channels: socket creation and options, and the byte movement between a socket and a
// channel's buffers that the socket thread runs.
#include "remote/transport/socket_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarn::remote {

namespace {

// One value for the whole process, written by opening threads and the socket thread alike, so it
// holds the latest result stored by any socket and not necessarily that of the caller's own.
std::atomic<std::uint32_t> g_last_error{0};
std::mutex g_diagnostic_lock;
// Guarded by g_diagnostic_lock. Each new line replaces the previous one, whichever socket it was
// about.
char g_diagnostic[1024];

void store_error(int error)
{
    g_last_error.store(static_cast<std::uint32_t>(error));
}

void diagnose_create(int error)
{
    std::lock_guard<std::mutex> guard(g_diagnostic_lock);
    std::snprintf(g_diagnostic, sizeof g_diagnostic, "Create socket failed [%d]", error);
}

// The error arrives as an argument because taking the lock or formatting could change errno.
// Descriptor 7 closed cleanly gives "socket 0007: closed".
void diagnose_close(int fd, int error)
{
    std::lock_guard<std::mutex> guard(g_diagnostic_lock);
    if (error != 0) {
        std::snprintf(g_diagnostic, sizeof g_diagnostic, "socket %04u: closed with error [%d]",
                      static_cast<unsigned>(fd), error);
    } else {
        std::snprintf(g_diagnostic, sizeof g_diagnostic, "socket %04u: closed",
                      static_cast<unsigned>(fd));
    }
}

// Any type other than kSocketStream yields a datagram socket. Close-on-exec is set in the same
// call, so a process started by another thread cannot inherit the descriptor in between.
int create_socket(std::uint32_t type)
{
    const int fd =
        ::socket(AF_INET, (type == kSocketStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        store_error(errno);
        diagnose_create(errno);
    }
    return fd;
}

bool set_int_option(int fd, int level, int name, int value)
{
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        store_error(errno);
        return false;
    }
    return true;
}

bool set_non_blocking(int fd)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        store_error(errno);
        return false;
    }
    return true;
}

// Linger is switched on with a time of zero: a later close neither waits for unsent data nor
// delivers it, but drops it and resets the connection. A failure is only recorded, since the
// socket stays usable without the option.
void set_linger_zero(int fd)
{
    const linger off{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0) {
        store_error(errno);
    }
}

// Takes the port in host order and leaves the address as the wildcard; callers that need a
// specific address overwrite sin_addr afterwards.
sockaddr_in any_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    return address;
}

// EINTR counts as blocking too: an interrupted call moved no data, so the caller can simply try
// again later instead of failing the channel.
bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

std::uint32_t SocketNowMs()
{
    // The start is fixed by the first call, which therefore returns about 0. The 32-bit value
    // wraps after roughly 49.7 days, so take differences in unsigned arithmetic: from 0xFFFFFFF0
    // to 0x10 is 32 ms.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

std::uint32_t SocketLastError()
{
    return g_last_error.load();
}

const char* SocketDiagnostic(char* text, std::size_t size)
{
    // The line is copied out under the lock, so the caller never sees one half overwritten by
    // another thread. Text that does not fit in size is cut and still terminated.
    std::lock_guard<std::mutex> guard(g_diagnostic_lock);
    std::snprintf(text, size, "%s", g_diagnostic);
    return text;
}

// --- CFSHandleContext ---

CFSHandleContext::~CFSHandleContext()
{
    // Closes the descriptor directly: a virtual call here would no longer reach a derived Close.
    // The last error and the diagnostic line stay as they were.
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

// May be called again: once m_socket is -1 the socket part is skipped, and neither the last error
// nor the diagnostic changes.
void CFSHandleContext::Close()
{
    if (m_socket >= 0) {
        // A socket that never connected (a port, a datagram socket) has nothing to shut down.
        ::shutdown(m_socket, SHUT_RDWR);
        const int fd = m_socket;
        // errno is captured at once, before the calls below can overwrite it.
        const int error = ::close(fd) != 0 ? errno : 0;
        store_error(error);
        diagnose_close(fd, error);
    }
    m_state = CLOSED;
    m_socket = -1;
}

// --- CFSPort ---

bool CFSPort::Open(std::uint16_t* port, std::uint32_t bind_address)
{
    m_socket = create_socket(kSocketStream);
    if (m_socket < 0) {
        return false;
    }
    sockaddr_in address = any_address(*port);
    address.sin_addr.s_addr = htonl(bind_address);
    socklen_t length = sizeof address;
    // The order matters: address reuse must be set before bind to affect it, and getsockname must
    // follow bind to learn the port chosen for a request of 0. Non-blocking mode keeps a later
    // accept from stalling when no connection is waiting.
    if (!set_int_option(m_socket, SOL_SOCKET, SO_REUSEADDR, 1) ||
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(m_socket, SOMAXCONN) != 0 || !set_non_blocking(m_socket)) {
        store_error(errno);
        Close();
        return false;
    }
    m_port = ntohs(address.sin_port);
    *port = m_port;
    m_state = LISTENING;
    return true;
}

void CFSPort::Close()
{
    CFSHandleContext::Close();
    m_port = 0;
}

// --- CFSChannel ---

CFSChannel::CFSChannel(std::uint32_t buffer_size, std::uint32_t handle)
    : m_buffer_size(buffer_size), m_handle(handle), m_receive(new std::uint8_t[2 * buffer_size]()),
      m_send(new std::uint8_t[buffer_size]())
{
    // A new channel counts as active from its creation, not from the zero of the clock.
    m_last_activity = SocketNowMs();
}

std::uint32_t CFSChannel::HeldBytes()
{
    std::lock_guard<std::mutex> guard(m_receive_lock);
    return m_receive_count;
}

// Asks for kernel buffers of ten channel buffers: 655360 bytes for a 65536-byte channel, 10240 for
// a 1024-byte one. A refused size does not stop the channel from becoming CONNECTED; for datagram
// sockets that state just means ready for data.
void CFSChannel::SetUpConnected()
{
    set_int_option(m_socket, SOL_SOCKET, SO_RCVBUF, static_cast<int>(10 * m_buffer_size));
    set_int_option(m_socket, SOL_SOCKET, SO_SNDBUF, static_cast<int>(10 * m_buffer_size));
    m_state = CONNECTED;
}

bool CFSChannel::SetUpDatagram()
{
    if (!set_non_blocking(m_socket)) {
        return false;
    }
    SetUpConnected();
    return true;
}

// The remaining bytes move to the start, so the queue always begins at offset 0. With 300 bytes
// queued, dropping 124 leaves 176; a count at or above what is queued empties it. Call it with the
// send lock held.
void CFSChannel::DropSent(std::uint32_t count)
{
    if (count >= m_send_count) {
        m_send_count = 0;
        return;
    }
    std::memmove(m_send.get(), m_send.get() + count, m_send_count - count);
    m_send_count -= count;
}

// A stream may accept fewer bytes than offered, so the result can be less than count. On a
// multicast socket the bytes offered here form a single datagram. MSG_NOSIGNAL turns a write to a
// broken connection into an error instead of a SIGPIPE that could end the process.
std::uint32_t CFSChannel::SendQueued(const sockaddr_in* to)
{
    const std::uint32_t count = m_send_count < m_buffer_size ? m_send_count : m_buffer_size;
    const ssize_t sent =
        ::sendto(m_socket, m_send.get(), count, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(to), to != nullptr ? sizeof *to : 0);
    if (sent < 0) {
        if (would_block(errno)) {
            return 0;
        }
        store_error(errno);
        return kIoFailed;
    }
    return static_cast<std::uint32_t>(sent);
}

// At most m_buffer_size bytes may be held on entry: the read can add another m_buffer_size, which
// exactly fills the double-sized buffer. A result of 0 is distinct from kIoNothing: on a stream it
// means the peer has ended its sending side. A datagram longer than m_buffer_size is cut to it.
std::uint32_t CFSChannel::ReceiveBehind(sockaddr_in* from)
{
    socklen_t length = sizeof(sockaddr_in);
    const ssize_t got =
        ::recvfrom(m_socket, m_receive.get() + m_receive_count, m_buffer_size, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(from), from != nullptr ? &length : nullptr);
    if (got < 0) {
        if (would_block(errno)) {
            return kIoNothing;
        }
        store_error(errno);
        return kIoFailed;
    }
    m_receive_count += static_cast<std::uint32_t>(got);
    return static_cast<std::uint32_t>(got);
}

void CFSChannel::CloseWithLinger()
{
    // The option has to be set while the descriptor is still open, as it governs what the close
    // below does.
    if (m_socket >= 0) {
        set_linger_zero(m_socket);
    }
    CFSHandleContext::Close();
}

bool SetStreamOptions(int socket)
{
    // The linger result is not part of the return value; the other options are tried in turn and
    // the first failure ends the chain.
    set_linger_zero(socket);
    return set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, 1) && set_non_blocking(socket);
}

// --- accepted and outgoing TCP channels ---

bool CFSAcceptChannel::Accept(int listening)
{
    m_peer_length = sizeof m_peer;
    m_socket =
        ::accept4(listening, reinterpret_cast<sockaddr*>(&m_peer), &m_peer_length, SOCK_CLOEXEC);
    if (m_socket < 0) {
        store_error(errno);
        return false;
    }
    // On failure the accepted descriptor stays in m_socket, so Close or the destructor still
    // releases it.
    if (!SetStreamOptions(m_socket)) {
        return false;
    }
    SetUpConnected();
    return true;
}

bool CFSConnectChannel::Open(const char* host, std::uint16_t port)
{
    m_target = any_address(port);
    if (host == nullptr) {
        return false;
    }
    // A dotted address is parsed directly; only other text goes to the resolver, which can block
    // the calling thread. Its error codes are not errno values, so EHOSTUNREACH is recorded in
    // their place.
    if (::inet_pton(AF_INET, host, &m_target.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            store_error(EHOSTUNREACH);
            return false;
        }
        // Only the first IPv4 result is used. It is copied before the list is freed, and the port
        // set by any_address stays.
        m_target.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    m_socket = create_socket(kSocketStream);
    if (m_socket < 0 || !SetStreamOptions(m_socket)) {
        return false;
    }
    // The socket is already non-blocking, so EINPROGRESS is the normal outcome. Even a connection
    // made at once is left in CONNECTING; SetUpConnected performs the move to CONNECTED.
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0 &&
        errno != EINPROGRESS) {
        store_error(errno);
        return false;
    }
    m_state = CONNECTING;
    return true;
}

// --- UDP ---

bool CFSUDPChannel::Open(std::uint16_t port)
{
    m_socket = create_socket(kSocketDatagram);
    if (m_socket < 0) {
        return false;
    }
    const sockaddr_in address = any_address(port);
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        store_error(errno);
        return false;
    }
    return SetUpDatagram();
}

// Sends one record as one datagram, so the queue must hold a whole record at its front. The header
// supplies the destination and stays behind, yet it counts in the result: a 100-byte datagram
// returns 124, and an empty one 24, which cannot be mistaken for the 0 of a blocked socket.
std::uint32_t CFSUDPChannel::Write()
{
    UDP_RECORD_HEADER header;
    std::memcpy(&header, m_send.get(), sizeof header);
    const std::uint32_t record = kUdpRecordHeaderSize + header.length;
    const ssize_t sent = ::sendto(
        m_socket, m_send.get() + kUdpRecordHeaderSize, header.length, MSG_NOSIGNAL | MSG_DONTWAIT,
        reinterpret_cast<const sockaddr*>(&header.address), sizeof header.address);
    if (sent < 0) {
        if (!would_block(errno)) {
            // The datagram cannot go: it leaves the queue, the channel stays.
            store_error(errno);
            DropSent(record);
        }
        return 0;
    }
    return record;
}

// The header's place is left free and the datagram received behind it, since its length and source
// are known only afterwards. With 65536 bytes held, room is 131072 - 65536 - 24 = 65512, enough
// for the largest IPv4 UDP payload of 65507. More than 131048 bytes held would make the
// subtraction wrap.
std::uint32_t CFSUDPChannel::Read()
{
    UDP_RECORD_HEADER header{};
    socklen_t length = sizeof header.address;
    std::uint8_t* at = m_receive.get() + m_receive_count;
    const std::size_t room =
        2 * std::size_t{m_buffer_size} - m_receive_count - kUdpRecordHeaderSize;
    const ssize_t got = ::recvfrom(m_socket, at + kUdpRecordHeaderSize, room, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&header.address), &length);
    // Every receive error, not only an empty socket, is reported as nothing to read, so it does
    // not fail the channel.
    if (got < 0) {
        return kIoNothing;
    }
    header.length = static_cast<std::uint32_t>(got);
    // Copied bytewise because a record can start at any offset: the one before it may have had any
    // length.
    std::memcpy(at, &header, sizeof header);
    const std::uint32_t added = kUdpRecordHeaderSize + header.length;
    m_receive_count += added;
    return added;
}

// --- multicast ---

bool CFSMulticastChannel::Open(const char* group, std::uint16_t port)
{
    m_destination = any_address(port);
    if (group == nullptr || ::inet_pton(AF_INET, group, &m_destination.sin_addr) != 1) {
        store_error(EINVAL);
        return false;
    }
    m_socket = create_socket(kSocketDatagram);
    if (m_socket < 0) {
        return false;
    }
    // Loopback is on, so members of the group on this same host receive what is sent here.
    const unsigned char loop = 1;
    const sockaddr_in address = any_address(port);
    ip_mreq membership{};
    membership.imr_multiaddr = m_destination.sin_addr;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    // Address reuse comes before bind, so several sockets on the host can share the group's port
    // if they all set it. The membership names no interface and leaves that choice to the system.
    if (::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        !set_int_option(m_socket, SOL_SOCKET, SO_REUSEADDR, 1) ||
        ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
            0) {
        store_error(errno);
        return false;
    }
    return SetUpDatagram();
}

std::uint32_t CFSMulticastChannel::Write()
{
    return SendQueued(&m_destination);
}

std::uint32_t CFSMulticastChannel::Read()
{
    sockaddr_in sender{};
    const std::uint32_t got = ReceiveBehind(&sender);
    // Both markers are large unsigned values, not byte counts, and in those cases sender was not
    // filled in; the destination then stays as it was, which is the group until a first datagram
    // arrives.
    if (got != kIoFailed && got != kIoNothing) {
        m_destination = sender; // later sends answer the last sender
    }
    return got;
}

} // namespace tarn::remote
