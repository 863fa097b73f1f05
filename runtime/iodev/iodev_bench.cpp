// A request's round trip through the IO-device server on loopback (poll, dispatch to a request
// handler, reply), against a bare TCP echo of the same bytes on the same loopback: the ratio of
// the two is the server's own cost.
#include "core/stream/stream_wire_test_support.h"
#include "runtime/iodev/iodev_test_support.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using iodev_testing::IodevHarness;
using iodev_testing::SVC_TEST_ECHO;

void BM_IodevRequestRoundTrip(benchmark::State& state)
{
    IodevHarness harness;
    IodevHarness::ini() = {{"iodev.server.config", ":0"}};
    if (harness.create() != TARN_S_OK || harness.read_parameters_and_start() != TARN_S_OK) {
        state.SkipWithError("no server");
        harness.destroy();
        return;
    }
    // The SYS thread polls without a pause, as it would with a short poll period.
    harness.start_polling(std::chrono::microseconds(0));
    wire::Client client(harness.port);
    const std::uint8_t id = client.hello();
    const std::vector<std::uint8_t> record =
        wire::data_record(id, 1, wire::request(SVC_TEST_ECHO.id, {1, 2, 3}));
    wire::Record reply;
    for (auto _ : state) {
        if (!client.send_bytes(record) ||
            client.receive(&reply, std::chrono::milliseconds(5000)) != wire::Client::Got::record) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply.payload.data());
    }
    state.counters["bytes"] = static_cast<double>(record.size());
    harness.destroy();
}
BENCHMARK(BM_IodevRequestRoundTrip)->UseRealTime();

void BM_BareTcpEchoRoundTrip(benchmark::State& state)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread echo([listener] {
        const int peer = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = recv(peer, buffer, sizeof(buffer), 0);
            if (got <= 0 || send(peer, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) <= 0) {
                break;
            }
        }
        close(peer);
    });
    {
        wire::Client client(ntohs(address.sin_port));
        // The same bytes as the request; the echo comes back as one record of that size.
        const std::vector<std::uint8_t> record =
            wire::data_record(2, 1, wire::request(SVC_TEST_ECHO.id, {1, 2, 3}));
        wire::Record reply;
        for (auto _ : state) {
            if (!client.send_bytes(record) ||
                client.receive(&reply, std::chrono::milliseconds(5000)) !=
                    wire::Client::Got::record) {
                state.SkipWithError("no echo");
                break;
            }
            benchmark::DoNotOptimize(reply.payload.data());
        }
    }
    echo.join();
    close(listener);
}
BENCHMARK(BM_BareTcpEchoRoundTrip)->UseRealTime();

} // namespace
