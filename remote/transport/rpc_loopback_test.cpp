// Two processes on loopback: a child serves the echo server, the parent sends framed command
// lists over TCP through a socket thread and reads the replies back.
#include "remote/transport/rpc_echo_test_support.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;

// The server process: serves until its first connection has closed.
[[noreturn]] void serve(int report)
{
    RpcEchoServer server;
    const std::uint16_t port = server.Start();
    // The port goes through the pipe because only the child knows it once Start has returned.
    if (::write(report, &port, sizeof port) != sizeof port) {
        ::_exit(2);
    }
    // Waits at most 1200 times 50 ms, about 60 seconds, so a parent that never connects cannot
    // keep the child running for good.
    for (int i = 0; i < 1200 && server.Closed() == 0; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    const int closed = server.Closed();
    // Stopped by hand because _exit runs no destructors.
    server.Stop();
    ::_exit(closed == 1 ? 0 : 3);
}

TEST(RpcLoopback, TwoProcessesExchangeCommandListsOverTcp)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Forks before the client exists: a forked child gets only the calling thread, so each process
    // has to start its own socket threads afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Does not return, so the child never runs the parent's half of the test.
        serve(report[1]);
    }
    ::close(report[1]);
    std::uint16_t port = 0;
    // Blocks until the child has written its port. With the parent's own write end closed, a child
    // that dies first makes this read return 0, and the test fails instead of hanging.
    ASSERT_EQ(::read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(report[0]);
    ASSERT_NE(port, 0);

    {
        RpcTestClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port));

        // The capabilities command: its reply carries the status, the result and what was sent.
        CRPCCommand capabilities;
        capabilities.SetTimeout(12000);
        capabilities.SetHeader("TarnGetRpcCapabilities");
        for (const std::uint32_t v : {187u, 0x8801u, 1u, 0u, 1440u}) {
            capabilities.AddArg({RPC_VALUE_VALUE, v == 187 ? 1u : 2u, v, 0, nullptr});
        }
        ASSERT_TRUE(client.RoundTrip(&capabilities, 30s));
        ASSERT_NE(capabilities.FindValue(RPC_KEY_STATUS), nullptr);
        EXPECT_EQ(capabilities.FindValue(RPC_KEY_STATUS)->value, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(capabilities.FindValue(RPC_KEY_NAME)->value),
                     "TarnGetRpcCapabilities");
        EXPECT_EQ(capabilities.FindValue(RPC_KEY_SEQUENCE)->value, capabilities.GetSequence());
        EXPECT_EQ(capabilities.GetArg(0)->value, 187u);
        // Went out as 0x8801 and comes back as 0, while 187 and 1440 return as sent.
        EXPECT_EQ(capabilities.GetArg(1)->value, 0u);
        EXPECT_EQ(capabilities.GetArg(4)->value, 1440u);
        EXPECT_EQ(capabilities.FindValue(RPC_KEY_TIMEOUT), nullptr);

        // Large values travel in many chunks and come back whole.
        std::vector<std::uint8_t> data(200000);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        const char16_t wide[] = u"wide text";
        for (int round = 0; round < 20; ++round) {
            CRPCCommand command;
            command.SetHeader("Echo");
            command.AddArg({RPC_VALUE_VALUE, 1, 99, 0, nullptr});
            command.AddArg({RPC_VALUE_VALUE, 2, kRpcResultPreset, 0, nullptr});
            // Round 0 sends all 200000 bytes; rounds 1 to 19 send 97 to 1843 bytes over the same
            // connection, so small messages follow a large one.
            const std::size_t size =
                round == 0 ? data.size() : static_cast<std::size_t>(round * 97);
            command.AddArg({RPC_VALUE_BYTES, 3, size, size, data.data()});
            command.AddArg(
                {RPC_VALUE_TEXT16, 1, reinterpret_cast<std::uintptr_t>(wide), 0, nullptr});
            ASSERT_TRUE(client.RoundTrip(&command, 30s)) << round;
            const TARN_VALUE_EX* back = command.GetArg(2);
            ASSERT_NE(back, nullptr);
            ASSERT_EQ(back->value, size);
            EXPECT_EQ(std::memcmp(back->data, data.data(), size), 0) << round;
            // Compares 20 bytes: nine characters and the terminator, two bytes each.
            EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(command.GetArg(3)->value), wide,
                                  sizeof wide),
                      0);
            EXPECT_EQ(command.GetArg(1)->value, 0u);
        }
        // Closing the connection is what lets the child leave its loop, so this has to come before
        // waitpid.
        client.Stop();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 means exactly one connection had closed; 3 means none or several, 2 that the port could
    // not be written.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tarn::remote
