// The client core against the server core over loopback: handles, the capability exchange and
// its bounds, replies matched by sequence number from many threads, time-outs, closed
// connections and the copy of out buffers.
#include "remote/client/tarn_client.h"
#include "remote/server/tarn_server.h"
#include "remote/transport/remote_log_test_support.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;

// Runs real clients against a CTarnServer listening on loopback in the same process. A request
// goes from SendRpcCommand to the server's socket thread, which calls ExecuteMessage; that queues
// the message, and a worker thread takes it, picks the answer by the command number in argument 0
// and sends it back with SendReply. The queue and the stop and silent switches share one lock. A
// test makes its server first, checks that it got a port, then starts clients through the fixture,
// which stops those still registered once the server is gone.
constexpr std::uint32_t kEchoCommand = 7;
constexpr std::uint32_t kBlockCommand = 8;   // answers a block of 100 bytes 0, 1, 2, ...
constexpr std::uint32_t kNoBlockCommand = 9; // answers a value record where a block belongs

// A server of the test's own on a worker thread: command 187 answers 2, 1 and the configured
// transport buffer size; the echo command answers argument 2 plus one; silent drops everything.
class TestServer : public IRpcMessageSink {
public:
    explicit TestServer(std::uint32_t transport_size = 4096) : m_transport_size(transport_size)
    {
        for (std::size_t i = 0; i < sizeof m_block; ++i) {
            m_block[i] = static_cast<std::uint8_t>(i);
        }
        // The worker and the executor are in place before SetPort, because SetPort is what starts
        // the listening and messages may arrive from then on.
        m_worker = std::thread([this] { Run(); });
        m_server.SetExecutor(this);
        // The base port follows the process number, so test processes running side by side tend to
        // start at different ports: process 45678 gives 20000 + 5678 = 25678. When a port is taken
        // StartListening moves on to the next, so tests ask Port() instead of computing it; 0
        // means that no port could be opened.
        m_server.SetPort(20000 + static_cast<std::uint16_t>(::getpid() % 20000));
    }
    ~TestServer() override
    {
        // SetExecutor waits for the server lock, under which ExecuteMessage is called, so once it
        // returns no such call is running and none follows.
        m_server.SetExecutor(nullptr);
        m_server.StopListening();
        {
            // Set under the lock, so the worker cannot test the flag, miss the notification and
            // then sleep for good.
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        // The worker uses the queue and the server, so it must end before they are destroyed;
        // destroying a std::thread that is still joinable would also end the process.
        m_worker.join();
    }
    std::uint16_t Port() const { return m_server.GetPort(); }
    // Counts for the messages the worker takes up from now on. The worker holds the same lock
    // while it answers, so a reply in progress is finished first.
    void Silent(bool silent)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_silent = silent;
    }
    void Stop() { m_server.StopListening(); }
    std::size_t Connections() { return m_server.ConnectionCount(); }

    void ExecuteMessage(CRPCStream* stream) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::uint32_t sequence = 0;
        CRPCBuffer* message = nullptr;
        // Takes out everything that is complete: the server calls again only when further messages
        // have come in, so one left behind would wait for the next arrival.
        while (stream->PopMessage(&sequence, &message)) {
            // The channel number is kept, not the stream pointer, because the connection may be
            // gone by the time the worker answers; SendReply looks the number up again and returns
            // false then.
            m_queue.push_back({stream->GetChannel(), message});
        }
        m_wake.notify_all();
    }

private:
    struct Item {
        std::uint32_t channel;
        CRPCBuffer* message;
    };
    // Holds m_lock except while waiting, even across SendReply. That works because SendReply does
    // not take the server lock: the socket thread holds that one while ExecuteMessage waits for
    // m_lock, so a call from here that needed it would deadlock.
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                // Each queued message is a reference this class has to give back, also for those
                // that are never answered.
                for (Item& item : m_queue) {
                    item.message->Release();
                }
                return;
            }
            Item item = m_queue.front();
            m_queue.pop_front();
            CRPCCommand command;
            command.OnReply(item.message);
            item.message->Release();
            // Silence is tested after the message has left the queue, so a dropped command stays
            // unanswered even when silence is turned off later.
            if (m_silent || command.Incoming().Parse() <= 0 || !command.MakeReply(0)) {
                continue;
            }
            const TARN_VALUE_EX* id = command.GetArg(0);
            CTarnArray& reply = command.Outgoing();
            // Outgoing: name, one, sequence, status, then the arguments from index 4.
            if (id != nullptr && id->value == kRpcCommandGetCapabilities) {
                // Argument n is at index 4 + n: index 5 is argument 1, the result, and indexes 6
                // to 8 are arguments 2 to 4, the two capabilities and the buffer size.
                reply.GetAt(5)->value = 0;
                reply.GetAt(6)->value = 2;
                reply.GetAt(7)->value = 1;
                reply.GetAt(8)->value = m_transport_size;
            } else if (id != nullptr && id->value == kEchoCommand) {
                reply.GetAt(5)->value = reply.GetAt(6)->value + 1;
            } else if (id != nullptr && id->value == kBlockCommand) {
                reply.GetAt(5)->value = 0;
                TARN_VALUE_EX* block = reply.GetAt(6);
                // The record points at the member array and does not copy it, so the bytes have to
                // stay in place until SendReply has serialised the list.
                block->data = m_block;
                block->value = sizeof m_block;
                block->size = sizeof m_block;
            } else if (id != nullptr && id->value == kNoBlockCommand) {
                reply.GetAt(5)->value = 0;
                *reply.GetAt(6) = {RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 0x7FFFFFF0, 0, nullptr};
            }
            m_server.SendReply(item.channel, &command);
        }
    }

    CTarnServer m_server;
    const std::uint32_t m_transport_size;
    std::uint8_t m_block[100] = {};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stopping = false;
    bool m_silent = false;
    std::thread m_worker{};
};

// Sends the command number, the result and the value as arguments 0, 1 and 2. The answer is
// written whatever the outcome, so it means something only when TARN_S_OK comes back.
TARN_RESULT echo(std::uint16_t client, std::uint32_t argument, std::uint32_t* answer)
{
    TARN_VALUE_EX id{RPC_VALUE_VALUE, RPC_DIRECTION_IN, kEchoCommand, 0, nullptr};
    TARN_VALUE_EX result{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr};
    TARN_VALUE_EX value{RPC_VALUE_VALUE, RPC_DIRECTION_IN, argument, 0, nullptr};
    // The null pointer ends the variable argument list; without it the sender would read past the
    // last record.
    const TARN_RESULT sent = SendRpcCommand(client, "TarnTestEcho", &id, &result, &value, nullptr);
    *answer = static_cast<std::uint32_t>(result.value);
    return sent;
}

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TarnRPCStartup(), TARN_S_OK); }
    // Runs after the test body, so a server local to the test is already destroyed and its
    // connections are closed. A client the test has stopped itself is stopped again here; that
    // just returns a failure value, which is ignored.
    void TearDown() override
    {
        TarnRPCStopClient();
        for (std::uint16_t handle : m_handles) {
            TarnRPCStopClientEx(handle);
        }
        TarnRPCCleanup();
    }
    // A time-out of 0 picks the start call without one, leaving the client its default. The handle
    // is noted even when the start fails, as EXPECT_EQ lets the test go on.
    std::uint16_t Start(std::uint16_t port, std::uint32_t timeout = 0)
    {
        std::uint16_t handle = 0;
        const TARN_RESULT started =
            timeout == 0 ? TarnRPCStartClientEx("127.0.0.1", port, &handle)
                         : TarnRPCStartClientWithTimeout("127.0.0.1", port, timeout, &handle);
        EXPECT_EQ(started, TARN_S_OK);
        m_handles.push_back(handle);
        return handle;
    }
    RemoteLogCapture m_log;
    std::vector<std::uint16_t> m_handles;
};

TEST_F(ClientTest, HandlesCountUpAndAFailedStartGivesItsNumberBack)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    const std::uint16_t first = Start(server.Port());
    ASSERT_NE(first, 0);
    // Preset to a value that is not 0, to show that the failed start writes the handle. The
    // broadcast address cannot take a TCP connection, so the connect step itself fails.
    std::uint16_t failed = 0xFFFF;
    EXPECT_EQ(TarnRPCStartClientEx("255.255.255.255", server.Port(), &failed), TARN_E_RPC_CHANNEL);
    EXPECT_EQ(failed, 0);
    const std::uint16_t second = Start(server.Port());
    EXPECT_EQ(second, first + 1) << "the failed start gave its number back";
    EXPECT_TRUE(Eventually([&] { return TarnRPCGetClientStateEx(second) == kClientConnected; }));

    std::uint32_t answer = 0;
    EXPECT_EQ(echo(second, 41, &answer), TARN_S_OK);
    EXPECT_EQ(answer, 42u);

    EXPECT_EQ(TarnRPCStopClientEx(first), TARN_S_OK);
    // From the first stop on the handle is unknown: the state call reports closed, while the calls
    // that return a result refuse it as an invalid argument.
    EXPECT_EQ(TarnRPCStopClientEx(first), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnRPCGetClientStateEx(first), kClientClosed);
    EXPECT_EQ(echo(first, 1, &answer), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnRPCWait(first, 10, nullptr), TARN_E_INVALID_ARGUMENTS);
    std::uint32_t c1 = 0;
    EXPECT_EQ(TarnRPCGetCapabilities(first, &c1, nullptr, nullptr), TARN_E_INVALID_ARGUMENTS);
    const std::uint16_t third = Start(server.Port());
    EXPECT_EQ(third, second + 1) << "a stopped client's number is not taken again";
}

// The sizes sit on both sides of the limits 1 and kClientLargestBufferSize: 65536 is kept, while 0
// and 65537 leave the preset 1440. A refused size does not spoil the rest of the exchange, so the
// capabilities 2 and 1 are expected in each case.
TEST_F(ClientTest, CapabilitiesAreTheServersWithinTheBounds)
{
    struct Case {
        std::uint32_t server_size;
        std::uint32_t kept;
        bool refused;
    };
    const Case cases[] = {
        {4096, 4096, false}, {65536, 65536, false}, {1, 1, false},
        {0, 1440, true},     {65537, 1440, true},   {0xFFFFFFFF, 1440, true},
    };
    for (const Case& c : cases) {
        TestServer server(c.server_size);
        ASSERT_NE(server.Port(), 0);
        const std::uint16_t client = Start(server.Port());
        std::uint32_t c1 = 0;
        std::uint32_t c2 = 0;
        std::uint32_t size = 0;
        // Read straight after the start with no polling, so the exchange has to be over when the
        // start call returns.
        ASSERT_EQ(TarnRPCGetCapabilities(client, &c1, &c2, &size), TARN_S_OK);
        EXPECT_EQ(c1, 2u) << c.server_size;
        EXPECT_EQ(c2, 1u) << c.server_size;
        EXPECT_EQ(size, c.kept) << c.server_size;
        // No two cases share a size, so a line logged for one case cannot be taken for another's.
        const std::string line =
            "transport buffer size " + std::to_string(c.server_size) + " is refused";
        EXPECT_EQ(RemoteLogCapture::Logged(line), c.refused) << c.server_size;
        // Every later message goes out in chunks of the kept size, and still arrives whole.
        std::uint32_t answer = 0;
        // The size doubles as the argument. For 0xFFFFFFFF both the answer and the expected sum
        // wrap to 0 in 32 bits.
        EXPECT_EQ(echo(client, c.server_size, &answer), TARN_S_OK);
        EXPECT_EQ(answer, c.server_size + 1);
        TarnRPCStopClientEx(client);
        // The client is stopped already, so its handle is taken off the list that TearDown goes
        // through.
        m_handles.pop_back();
    }
}

TEST_F(ClientTest, TheDefaultClientAnswersToHandleZeroButHasNoCapabilities)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    EXPECT_EQ(TarnRPCGetClientState(), kClientClosed);
    ASSERT_EQ(TarnRPCStartClient("127.0.0.1", server.Port()), TARN_S_OK);
    // No polling here: the default client has to be connected when its start call returns.
    EXPECT_EQ(TarnRPCGetClientState(), kClientConnected);
    std::uint32_t answer = 0;
    EXPECT_EQ(echo(0, 9, &answer), TARN_S_OK);
    EXPECT_EQ(answer, 10u);
    std::uint32_t c1 = 0;
    EXPECT_EQ(TarnRPCGetCapabilities(0, &c1, nullptr, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnRPCStartClient("127.0.0.1", server.Port()), TARN_S_OK) << "already connected";
    TarnRPCStopClient();
    EXPECT_EQ(TarnRPCGetClientState(), kClientClosed);
    EXPECT_EQ(echo(0, 9, &answer), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(ClientTest, AServerThatNeverRepliesTimesOutAndTheClientStaysUsable)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    // Silent before the client starts, so command 187 goes unanswered too. The start then lasts
    // about the 300 ms time-out but still succeeds; the bound of 250 ms leaves room for timer
    // rounding.
    server.Silent(true);
    const auto started = std::chrono::steady_clock::now();
    const std::uint16_t client = Start(server.Port(), 300);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    std::uint32_t c1 = 0;
    std::uint32_t c2 = 0;
    std::uint32_t size = 0;
    ASSERT_EQ(TarnRPCGetCapabilities(client, &c1, &c2, &size), TARN_S_OK);
    EXPECT_EQ(c1, 1u);
    EXPECT_EQ(c2, 0u);
    // The preset is kClientPresetBufferSize, not the 1024 that the member of CTarnClient is
    // initialised with.
    EXPECT_EQ(size, 1440u) << "the presets stay";

    std::uint32_t answer = 0;
    EXPECT_EQ(echo(client, 5, &answer), TARN_E_RPC_RESPONSE);
    server.Silent(false);
    // A time-out ends one command, not the connection: the same client gets its next answer
    // without reconnecting.
    EXPECT_EQ(echo(client, 5, &answer), TARN_S_OK);
    EXPECT_EQ(answer, 6u);
    EXPECT_EQ(TarnRPCGetClientStateEx(client), kClientConnected);
}

TEST_F(ClientTest, ManyThreadsEachGetTheirOwnRepliesExactlyOnce)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    const std::uint16_t client = Start(server.Port());
    constexpr int kThreads = 8;
    constexpr int kCommands = 1000;
    // The threads only count; the checks are made on the main thread after all have been joined.
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                // Commands stay below 1000 per thread, so no argument occurs twice: thread 3,
                // command 7 sends 300007 and accepts 300008 alone. A reply handed to the wrong
                // waiter therefore shows as a wrong answer.
                const std::uint32_t argument = static_cast<std::uint32_t>(t * 100000 + i);
                std::uint32_t answer = 0;
                if (echo(client, argument, &answer) != TARN_S_OK || answer != argument + 1) {
                    ++wrong;
                } else {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kThreads * kCommands);
}

TEST_F(ClientTest, AClosedConnectionEndsTheWaitAndFailsTheCommand)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    const std::uint16_t client = Start(server.Port(), 500);
    EXPECT_EQ(TarnRPCWait(client, 50, nullptr), TARN_E_CALL_TIMEOUT);
    server.Silent(true);
    std::thread closer([&] {
        // The server stops 100 ms into a command that may wait 500 ms, so the connection goes
        // while the command is still waiting for its reply.
        std::this_thread::sleep_for(100ms);
        server.Stop();
    });
    std::uint32_t answer = 0;
    EXPECT_EQ(echo(client, 5, &answer), TARN_E_RPC_RESPONSE);
    closer.join();
    std::uint64_t closed = 0;
    EXPECT_EQ(TarnRPCWait(client, 10000, &closed), TARN_S_OK);
    EXPECT_EQ(closed, client);
    // The closed state lasts until the next connect, so a wait of 0 ms succeeds as well. The
    // handle remains known, which is why the last command fails with TARN_E_CONNECTION and not as
    // an invalid argument.
    EXPECT_EQ(TarnRPCWait(client, 0, nullptr), TARN_S_OK) << "at once from then on";
    EXPECT_EQ(TarnRPCGetClientStateEx(client), kClientClosed);
    EXPECT_EQ(echo(client, 5, &answer), TARN_E_CONNECTION);
}

TEST_F(ClientTest, OutBuffersGrowOnlyWithTheGrowFlag)
{
    TestServer server;
    ASSERT_NE(server.Port(), 0);
    const std::uint16_t client = Start(server.Port());
    // The server answers 100 bytes to a buffer of 10. With the grow flag the record gets a new
    // buffer of 100, marked as owned, which the caller must free with TarnRPCFree; without it the
    // first 10 bytes are copied and value says 10.
    for (const bool grow : {true, false}) {
        std::uint8_t small[10] = {};
        TARN_VALUE_EX id{RPC_VALUE_VALUE, RPC_DIRECTION_IN, kBlockCommand, 0, nullptr};
        TARN_VALUE_EX result{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr};
        TARN_VALUE_EX block{RPC_VALUE_BYTES | (grow ? RPC_VALUE_GROW : 0), RPC_DIRECTION_OUT,
                            sizeof small, sizeof small, small};
        ASSERT_EQ(SendRpcCommand(client, "TarnTestBlock", &id, &result, &block, nullptr),
                  TARN_S_OK);
        if (grow) {
            ASSERT_NE(block.data, static_cast<void*>(small));
            EXPECT_NE(block.type & RPC_VALUE_OWNED, 0u);
            EXPECT_EQ(block.size, 100u);
            EXPECT_EQ(block.value, 100u);
            EXPECT_EQ(static_cast<std::uint8_t*>(block.data)[99], 99);
            TarnRPCFree(block.data);
        } else {
            EXPECT_EQ(block.data, static_cast<void*>(small));
            EXPECT_EQ(block.value, 10u);
            EXPECT_EQ(small[9], 9);
        }
    }
    // A value record where the block belongs fills nothing and allocates nothing.
    {
        std::uint8_t small[10] = {1};
        // The server answers this command with a plain value of 0x7FFFFFF0. Taken for a length it
        // would ask for nearly 2 GB, so the caller's buffer, flags and first byte must stay as
        // they were and the length must read 0.
        TARN_VALUE_EX id{RPC_VALUE_VALUE, RPC_DIRECTION_IN, kNoBlockCommand, 0, nullptr};
        TARN_VALUE_EX result{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr};
        TARN_VALUE_EX block{RPC_VALUE_BYTES | RPC_VALUE_GROW, RPC_DIRECTION_OUT, sizeof small,
                            sizeof small, small};
        ASSERT_EQ(SendRpcCommand(client, "TarnTestBlock", &id, &result, &block, nullptr),
                  TARN_S_OK);
        EXPECT_EQ(block.data, static_cast<void*>(small));
        EXPECT_EQ(block.type & RPC_VALUE_OWNED, 0u);
        EXPECT_EQ(block.value, 0u);
        EXPECT_EQ(small[0], 1);
    }
    // A record type that cannot be copied back is named, and the others still are.
    TARN_VALUE_EX id{RPC_VALUE_VALUE, RPC_DIRECTION_IN, kEchoCommand, 0, nullptr};
    TARN_VALUE_EX result{RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr};
    TARN_VALUE_EX value{RPC_VALUE_VALUE, RPC_DIRECTION_IN, 1, 0, nullptr};
    const char text[] = "name";
    // An extra argument 3 that the echo ignores. As its direction includes out, the copy back
    // meets it and logs its type, while the result still arrives as 1 + 1 = 2.
    TARN_VALUE_EX odd{RPC_VALUE_TEXT8, RPC_DIRECTION_BOTH, reinterpret_cast<std::uintptr_t>(text),
                      0, nullptr};
    EXPECT_EQ(SendRpcCommand(client, "TarnTestEcho", &id, &result, &value, &odd, nullptr),
              TARN_S_OK);
    EXPECT_EQ(result.value, 2u);
    EXPECT_TRUE(RemoteLogCapture::Logged("ERROR: not supported TARN_VALUE type 17"));
}

} // namespace
} // namespace tarn::remote
