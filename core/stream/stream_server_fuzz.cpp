// libFuzzer harness of the stream server's record reading: each input arrives as the bytes of one
// connection, which the server polls a few times; whatever they hold, the server neither crashes
// nor keeps more than its table, and a connection that has gone is dropped.
#include "core/stream/stream_server.h"
#include "tarn/tarn_result.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TARN_STREAM_SERVER* g_server = nullptr;
std::uint16_t g_port = 0;

void poll_server(int times)
{
    static std::uint8_t buffer[TARN_STREAM_BUFFER_SIZE];
    for (int i = 0; i < times; ++i) {
        std::size_t length = 0;
        std::uint32_t header = 0;
        const TARN_RESULT result =
            stream_server_poll(g_server, buffer, sizeof(buffer), &length, &header, 1000000);
        if (result == TARN_S_OK && length > sizeof(buffer)) {
            std::abort();
        }
        if (result == TARN_S_OK) {
            // A reply goes back to the connection the record came from, or nowhere.
            stream_server_send_to_client(g_server, buffer, length < 16 ? length : 16, header);
        }
    }
}

// Connects the peer; a connect that a signal of the fuzzer's own timers interrupts goes on
// behind it, and is waited for (a bounded wait).
bool connect_to(int peer, const sockaddr_in& address)
{
    if (connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    if (errno != EINTR) {
        return false;
    }
    pollfd writable{peer, POLLOUT, 0};
    for (int i = 0; i < 100; ++i) {
        const int ready = poll(&writable, 1, 100);
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            return getsockopt(peer, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (g_server == nullptr) {
        TARN_STREAM_SERVER_PARAMETERS parameters{1000000, 0}; // a stall ends at once
        if (stream_server_create(&parameters, ":0", &g_server) != TARN_S_OK ||
            stream_server_port(g_server, &g_port) != TARN_S_OK) {
            std::abort();
        }
    }
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    // Each connection from another loopback address: a connection the server drops first leaves
    // its ports waiting for a minute, and one source address alone runs out of ports within a
    // long run.
    static std::uint32_t source = 0;
    source = source % 0xFFFFu + 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFF000000u) | source << 8 | 1u);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(peer, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        !connect_to(peer, address)) {
        if (errno == EADDRNOTAVAIL || errno == EADDRINUSE) {
            close(peer);
            return 0; // the machine is short of ports: no fault of the server's
        }
        std::abort();
    }
    // A reset instead of an orderly close: thousands of runs leave no ports waiting.
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t done = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(done);
    }
    poll_server(3);
    close(peer);
    for (int i = 0; i < 2000 && g_server->count != 0; ++i) {
        poll_server(1);
    }
    if (g_server->count > TARN_STREAM_SERVER_CLIENTS || g_server->count != 0) {
        std::abort();
    }
    return 0;
}
