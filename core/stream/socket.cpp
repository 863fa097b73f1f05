// The socket layer over BSD sockets.
#include "core/stream/socket.h"

#include "base/deadline.h"
#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static TARN_RESULT socket_resolve(const char* endpoint, bool passive, addrinfo** out);
static TARN_RESULT socket_make(int handle, TARN_SOCKET** socket_out);
static bool socket_configure(int handle);
static int socket_poll_ms(std::uint64_t remaining_ns);

namespace {

using tarn::base::Deadline;
// Limits go into Deadline unchanged, and socket_poll_ms compares what remains with
// TARN_SOCKET_NO_LIMIT, so the two values must agree.
static_assert(TARN_SOCKET_NO_LIMIT == Deadline::NO_LIMIT, "no limit means the same to both");

// One send or receive, repeated while a signal interrupts it: a call that would block moves no
// bytes and succeeds, an error or a closed peer aborts.
template <typename Transfer> TARN_RESULT transfer(Transfer call, std::size_t* moved)
{
    *moved = 0;
    ssize_t count = 0;
    do {
        count = call();
    } while (count < 0 && errno == EINTR);
    // The sockets are non-blocking, so this is the normal answer when nothing can move yet.
    // Callers must look at the moved count as well as the result.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return TARN_S_OK;
    }
    // A count of 0 is how recv reports that the peer closed its side in an orderly way.
    if (count <= 0) {
        return TARN_E_ABORTED;
    }
    *moved = static_cast<std::size_t>(count);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT TarnSocketParseEndpoint(const char* endpoint, char* host, std::size_t host_size,
                                    char* port, std::size_t port_size)
{
    if (endpoint == nullptr || host == nullptr || port == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const char* colon = std::strchr(endpoint, ':');
    // The first colon splits the text, and a port is required: "host:" is refused. Any further
    // colon stays in the port text.
    if (colon == nullptr || colon[1] == '\0') {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::size_t host_length = static_cast<std::size_t>(colon - endpoint);
    const std::size_t port_length = std::strlen(colon + 1);
    static constexpr char loopback[] = "127.0.0.1";
    const char* host_text = host_length == 0 ? loopback : endpoint;
    const std::size_t host_copy = host_length == 0 ? sizeof(loopback) - 1 : host_length;
    // Equality is refused because each text needs a byte for its terminator. Both sizes are
    // checked before the first copy, so a refusal writes neither buffer.
    if (host_copy >= host_size || port_length >= port_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::memcpy(host, host_text, host_copy);
    host[host_copy] = '\0';
    std::memcpy(port, colon + 1, port_length + 1);
    return TARN_S_OK;
}

// On success the caller owns the address list and must release it with freeaddrinfo. Names that do
// not resolve give the same TARN_E_INVALID_ARGUMENTS as a malformed endpoint.
static TARN_RESULT socket_resolve(const char* endpoint, bool passive, addrinfo** out)
{
    char host[TARN_SOCKET_HOST_SIZE];
    char port[TARN_SOCKET_PORT_SIZE];
    TARN_RESULT result = TarnSocketParseEndpoint(endpoint, host, sizeof(host), port, sizeof(port));
    if (TARN_FAILED(result)) {
        return result;
    }
    addrinfo hints{};
    // Only IPv4 is looked up, which matches the sockaddr_in that TarnSocketLocalPort reads back.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    if (getaddrinfo(host, port, &hints, out) != 0 || *out == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return TARN_S_OK;
}

static bool socket_configure(int handle)
{
    const int on = 1;
    if (setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        return false;
    }
    // The flags are read first so that adding O_NONBLOCK keeps the others. Without it recv and
    // send could block, and connect would not hand its wait over to poll and the deadline.
    const int flags = fcntl(handle, F_GETFL, 0);
    return flags >= 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Takes over the handle: it is closed when there is no memory for the record, so callers can
// return this result without any clean-up.
static TARN_RESULT socket_make(int handle, TARN_SOCKET** socket_out)
{
    auto* record = static_cast<TARN_SOCKET*>(memory_alloc(sizeof(TARN_SOCKET)));
    if (record == nullptr) {
        close(handle);
        return TARN_E_NO_MEMORY;
    }
    record->handle = handle;
    *socket_out = record;
    return TARN_S_OK;
}

// poll's time-out in ms for the remaining ns, rounded up so that a wait never ends early; -1 for
// no limit.
static int socket_poll_ms(std::uint64_t remaining_ns)
{
    if (remaining_ns == TARN_SOCKET_NO_LIMIT) {
        return -1;
    }
    // 1500000 ns gives 1 + 1 = 2 ms, and a single nanosecond gives 1 ms. Zero stays 0, which makes
    // poll return at once. Rounding by the remainder cannot overflow, as adding 999999 first
    // could.
    const std::uint64_t ms = remaining_ns / 1000000u + (remaining_ns % 1000000u != 0 ? 1u : 0u);
    // poll takes an int, and a wrapped negative value would mean no limit, so longer waits are
    // capped.
    return ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
}

TARN_RESULT TarnSocketListen(const char* endpoint, TARN_SOCKET** socket_out)
{
    if (endpoint == nullptr || socket_out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    addrinfo* address = nullptr;
    TARN_RESULT result = socket_resolve(endpoint, true, &address);
    if (TARN_FAILED(result)) {
        return result;
    }
    const int handle =
        socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    // Each step below runs only if the ones before it succeeded, so a single branch can clean up
    // for all of them.
    bool ok = handle >= 0 && socket_configure(handle);
    // A restarted server must be able to bind its port while old connections linger in
    // TIME_WAIT.
    const int on = 1;
    ok = ok && setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
    ok = ok && bind(handle, address->ai_addr, address->ai_addrlen) == 0;
    ok = ok && listen(handle, 255) == 0;
    // The address list is released only after bind has read the address from it.
    freeaddrinfo(address);
    if (!ok) {
        if (handle >= 0) {
            close(handle);
        }
        return TARN_E_FILE_OPEN;
    }
    return socket_make(handle, socket_out);
}

TARN_RESULT TarnSocketConnect(const char* endpoint, std::uint64_t time_limit_ns,
                              TARN_SOCKET** socket_out, int* error)
{
    int reason = 0;
    // Pointing a null error at a local variable lets the rest of the function store the reason
    // without testing the pointer again.
    if (error == nullptr) {
        error = &reason;
    }
    *error = 0;
    if (endpoint == nullptr || socket_out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The deadline is set ahead of the name lookup, so time spent there counts against the limit,
    // although getaddrinfo itself is not cut short by it.
    const Deadline deadline(time_limit_ns);
    addrinfo* address = nullptr;
    TARN_RESULT result = socket_resolve(endpoint, false, &address);
    if (TARN_FAILED(result)) {
        return result;
    }
    const int handle =
        socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    bool ok = handle >= 0 && socket_configure(handle);
    if (!ok) {
        *error = errno;
    }
    if (ok && connect(handle, address->ai_addr, address->ai_addrlen) != 0) {
        *error = errno;
        // In both cases the attempt goes on in the background. After EINTR it must be waited for
        // like EINPROGRESS, since a second connect would not restart it.
        ok = errno == EINPROGRESS || errno == EINTR;
        result = TARN_E_FILE_OPEN;
        while (ok) {
            pollfd entry{handle, POLLOUT, 0};
            const int ready = poll(&entry, 1, socket_poll_ms(deadline.remaining_ns()));
            // The remaining time is computed again for the next poll, so repeated signals do not
            // stretch the limit.
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                result = TARN_E_CALL_TIMEOUT;
                *error = ETIMEDOUT;
                ok = false;
                break;
            }
            // A wake-up only says that the attempt has ended. SO_ERROR tells how: 0 for a
            // connection, otherwise the reason, such as ECONNREFUSED.
            int pending = 0;
            socklen_t pending_size = sizeof(pending);
            if (ready < 0 ||
                getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &pending_size) != 0) {
                pending = errno;
            }
            *error = pending;
            ok = pending == 0 && (entry.revents & POLLOUT) != 0;
            break;
        }
    }
    freeaddrinfo(address);
    if (!ok) {
        if (handle >= 0) {
            close(handle);
        }
        // The result is still TARN_S_OK when the socket could not be made or configured, so
        // anything but a time-out is turned into TARN_E_FILE_OPEN here.
        return result == TARN_E_CALL_TIMEOUT ? result : TARN_E_FILE_OPEN;
    }
    *error = 0;
    return socket_make(handle, socket_out);
}

TARN_RESULT TarnSocketAccept(TARN_SOCKET* listening, TARN_SOCKET** socket_out)
{
    if (listening == nullptr || socket_out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    int handle = -1;
    do {
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is
        // requested here along with close-on-exec.
        handle = accept4(listening->handle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        // ECONNABORTED means that a waiting client gave up, which does not harm the listening
        // socket. *socket_out is not set on this path, so callers must compare the result with
        // TARN_S_OK before they use it.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            return TARN_S_NO_MORE_ITEMS;
        }
        return TARN_E_ABORTED;
    }
    const int on = 1;
    setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    return socket_make(handle, socket_out);
}

void TarnSocketClose(TARN_SOCKET* socket)
{
    if (socket == nullptr) {
        return;
    }
    if (socket->handle >= 0) {
        // shutdown ends the connection even if another descriptor still refers to the same socket;
        // close alone would only drop this one.
        shutdown(socket->handle, SHUT_RDWR);
        close(socket->handle);
    }
    // The record goes with the handle, so the caller's pointer is invalid from here on.
    memory_free(socket);
}

TARN_RESULT TarnSocketReceive(TARN_SOCKET* socket, void* buffer, std::size_t capacity,
                              std::size_t* received)
{
    if (socket == nullptr || buffer == nullptr || received == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return transfer([&] { return recv(socket->handle, buffer, capacity, 0); }, received);
}

TARN_RESULT TarnSocketSend(TARN_SOCKET* socket, const void* data, std::size_t length,
                           std::size_t* sent)
{
    if (socket == nullptr || data == nullptr || sent == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error, reported as TARN_E_ABORTED,
    // where SIGPIPE would end the process by default. Fewer bytes than asked may be sent; the
    // caller has to send the rest.
    return transfer([&] { return send(socket->handle, data, length, MSG_NOSIGNAL); }, sent);
}

TARN_RESULT TarnSocketSelect(TARN_SOCKET* const* sockets, std::uint32_t count, std::uint8_t* flags,
                             std::uint64_t time_limit_ns)
{
    if (sockets == nullptr || flags == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count > TARN_SOCKET_SELECT_MAX) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    pollfd entries[TARN_SOCKET_SELECT_MAX];
    // Skipped sockets leave no gap in the poll array, so each entry remembers its slot. With the
    // second of three sockets null, used ends at 2 and index_of holds 0 and 2.
    std::uint32_t index_of[TARN_SOCKET_SELECT_MAX];
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Only the upper four bits survive, and the wait bits are tested after this, so they must
        // lie there. What an earlier call left in the lower four is gone even if this call times
        // out.
        flags[i] = static_cast<std::uint8_t>(flags[i] & 0xF0u);
        if (sockets[i] == nullptr || sockets[i]->handle < 0) {
            continue;
        }
        // An entry without events is still useful: poll reports POLLERR, POLLHUP and POLLNVAL
        // without being asked.
        short events = 0;
        if ((flags[i] & TARN_SOCKET_WAIT_READABLE) != 0) {
            events = static_cast<short>(events | POLLIN);
        }
        if ((flags[i] & TARN_SOCKET_WAIT_WRITABLE) != 0) {
            events = static_cast<short>(events | POLLOUT);
        }
        entries[used] = pollfd{sockets[i]->handle, events, 0};
        index_of[used] = i;
        ++used;
    }
    // With no usable socket, poll would merely sleep until the limit, or forever without one, so
    // the call is refused. A count of 0 ends here too.
    if (used == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const Deadline deadline(time_limit_ns);
    int ready = 0;
    for (;;) {
        ready = poll(entries, used, socket_poll_ms(deadline.remaining_ns()));
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ready <= 0) {
        return TARN_E_CALL_TIMEOUT;
    }
    for (std::uint32_t k = 0; k < used; ++k) {
        std::uint8_t& flag = flags[index_of[k]];
        const short revents = entries[k].revents;
        // A peer that hung up leaves the socket readable (recv then reports the close).
        if ((revents & (POLLIN | POLLHUP)) != 0 && (flag & TARN_SOCKET_WAIT_READABLE) != 0) {
            flag = static_cast<std::uint8_t>(flag | TARN_SOCKET_READABLE);
        }
        if ((revents & POLLOUT) != 0 && (flag & TARN_SOCKET_WAIT_WRITABLE) != 0) {
            flag = static_cast<std::uint8_t>(flag | TARN_SOCKET_WRITABLE);
        }
        // poll reports errors unasked, so the wait bit decides whether the caller gets to see
        // them.
        if ((revents & (POLLERR | POLLNVAL)) != 0 && (flag & TARN_SOCKET_WAIT_ERROR) != 0) {
            flag = static_cast<std::uint8_t>(flag | TARN_SOCKET_ERROR);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT TarnSocketLocalPort(const TARN_SOCKET* socket, std::uint16_t* port)
{
    if (socket == nullptr || port == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    // After a listen on port 0 the system has picked a free port, and this is how a caller learns
    // it. The family is checked before the port is read, because the sockaddr_in layout fits IPv4
    // only.
    if (getsockname(socket->handle, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *port = ntohs(address.sin_port);
    return TARN_S_OK;
}
