// libFuzzer harness of the stream server's record reading: each input arrives as the bytes of one
// connection, which the server polls a few times; whatever they hold, the server neither crashes
// nor keeps more than its table, and a connection that has gone is dropped.
#include "core/stream/stream_server.h"
#include "tarn/tarn_result.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::abort();
    }
    // A reset instead of an orderly close: thousands of runs leave no ports waiting.
    const linger reset{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t done = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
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
