// What the transport costs: a round trip of an empty command through two socket threads over
// loopback against a bare TCP ping-pong of the same bytes, and the CPU an idle socket thread with
// ten connections takes against a loop that polls its sockets every millisecond.
#include "remote/transport/rpc_echo_test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;

void empty_command(CRPCCommand* command)
{
    command->SetHeader("Nop");
    command->AddArg({RPC_VALUE_VALUE, RPC_DIRECTION_IN, 0, 0, nullptr});
    command->AddArg({RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr});
}

void BM_RpcRoundTripOfAnEmptyCommand(benchmark::State& state)
{
    RpcEchoServer server;
    const std::uint16_t port = server.Start();
    RpcTestClient client;
    if (port == 0 || !client.Connect("127.0.0.1", port)) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        CRPCCommand command;
        empty_command(&command);
        if (!client.RoundTrip(&command, 10s)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    client.Stop();
    server.Stop();
}
BENCHMARK(BM_RpcRoundTripOfAnEmptyCommand)->UseRealTime();

// The bytes of one exchange: the framed command and the framed reply.
std::pair<std::size_t, std::size_t> exchange_sizes()
{
    CRPCCommand command;
    empty_command(&command);
    command.Outgoing().Serialize();
    const std::size_t request = 16 + command.Outgoing().GetBuffer()->Size();
    CRPCCommand server;
    server.Incoming().SetBuffer(command.Outgoing().GetBuffer());
    server.Incoming().Parse();
    server.MakeReply(0);
    server.Outgoing().Serialize();
    return {request, 16 + server.Outgoing().GetBuffer()->Size()};
}

bool read_exactly(int fd, std::uint8_t* bytes, std::size_t count)
{
    std::size_t at = 0;
    while (at < count) {
        const ssize_t n = ::recv(fd, bytes + at, count - at, 0);
        if (n <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void BM_BareTcpPingPongOfTheSameBytes(benchmark::State& state)
{
    const auto [request, reply] = exchange_sizes();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread echo([listener, request = request, reply = reply] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<std::uint8_t> in(request), out(reply, 1);
        while (read_exactly(fd, in.data(), request)) {
            ::send(fd, out.data(), reply, MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> out(request, 2), in(reply);
    for (auto _ : state) {
        ::send(fd, out.data(), request, MSG_NOSIGNAL);
        if (!read_exactly(fd, in.data(), reply)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    state.counters["request_bytes"] = static_cast<double>(request);
    state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_BareTcpPingPongOfTheSameBytes)->UseRealTime();

double process_cpu_ms()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Ten connections to a socket thread that serves nothing: the process's CPU over a second while
// the benchmark's own thread sleeps, which is the socket threads' (the server's and the
// clients' one thread each).
void BM_IdleSocketThreadWithTenConnections(benchmark::State& state)
{
    RpcEchoServer server;
    const std::uint16_t port = server.Start();
    std::vector<std::unique_ptr<RpcTestClient>> clients;
    CFSocketThread idle_clients; // one thread holds the ten client ends
    CSocketThreadNotify quiet;
    idle_clients.SetNotify(&quiet);
    idle_clients.Start();
    for (int i = 0; i < 10; ++i) {
        std::uint32_t handle = 0;
        idle_clients.Connect("127.0.0.1", port, &handle);
    }
    std::this_thread::sleep_for(200ms);
    for (auto _ : state) {
        const double before = process_cpu_ms();
        std::this_thread::sleep_for(1s);
        state.counters["cpu_ms_per_s"] = process_cpu_ms() - before;
    }
    idle_clients.Stop();
    server.Stop();
}
BENCHMARK(BM_IdleSocketThreadWithTenConnections)->Iterations(3)->Unit(benchmark::kMillisecond);

// The floor to compare with: a thread that waits on the same kind of ten sockets a millisecond at
// a time, as a loop that polls does.
void BM_IdlePollEveryMillisecondWithTenConnections(benchmark::State& state)
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> pairs;
    for (int i = 0; i < 10; ++i) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fds[0];
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[0], &event);
        pairs.push_back(fds[0]);
        pairs.push_back(fds[1]);
    }
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        epoll_event events[16];
        while (!stop) {
            ::epoll_wait(epoll, events, 16, 1);
        }
    });
    for (auto _ : state) {
        const double before = process_cpu_ms();
        std::this_thread::sleep_for(1s);
        state.counters["cpu_ms_per_s"] = process_cpu_ms() - before;
    }
    stop = true;
    poller.join();
    for (const int fd : pairs) {
        ::close(fd);
    }
    ::close(epoll);
}
BENCHMARK(BM_IdlePollEveryMillisecondWithTenConnections)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tarn::remote
