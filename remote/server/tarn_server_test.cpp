// The TCP server core over loopback: who may connect (the listening address, the allowed
// clients), the port search, and commands handed to an executor and answered on their connection.
#include "remote/server/tarn_server.h"
#include "remote/transport/remote_log_test_support.h"
#include "remote/transport/rpc_echo_test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;

// Drives CTarnServer over real loopback sockets: how its access settings are parsed, which address
// and port it ends up on, which peers it closes, and how a command travels to an executor and
// back. Plain Socket objects play peers that only connect or send raw bytes, and RpcTestClient
// plays those that await replies. In the command tests EchoExecutor takes messages off the stream
// in ExecuteMessage, its worker thread turns them into replies, and SendReply returns each one by
// channel number. The server is declared before its executor, so the executor goes first and can
// still detach itself.
sockaddr_in address_of(const char* dotted, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Callers pass the port in host order; the socket calls need it in network order.
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// A plain blocking TCP socket, closed when it goes.
struct Socket {
    // If socket() fails this stays -1: the destructor skips it, and Bind and Connect then return
    // false.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool Bind(const char* local, std::uint16_t port = 0)
    {
        // SO_REUSEADDR lets the bind succeed although old connections on that port are still in
        // TIME_WAIT. With port 0 the kernel picks a free port, which Port() then reads back.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in address = address_of(local, port);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connect(const char* remote, std::uint16_t port)
    {
        const sockaddr_in address = address_of(remote, port);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    std::uint16_t Port() const
    {
        sockaddr_in address{};
        // getsockname reads this as the room available, so it has to be set before the call.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Whether the peer ends the connection within the time (end of stream or a reset).
    bool ClosedByPeer(std::chrono::milliseconds within)
    {
        // poll also reports hang-ups and errors, though only POLLIN is asked for, so both kinds of
        // ending get as far as recv.
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, static_cast<int>(within.count())) != 1) {
            return false;
        }
        char byte = 0;
        // recv gives 0 at the end of the stream and -1 on a reset. A result of 1 means that data
        // came, which counts as still open, and that byte is consumed.
        return ::recv(fd, &byte, 1, 0) <= 0;
    }
};

// EXPECT is used because the ASSERT macros need a function returning void; a bad literal fails the
// test, yet a result still comes back.
ServerAccess access(const char* listen, const char* allowed = "")
{
    ServerAccess result;
    EXPECT_TRUE(ParseListenAddress(listen, &result.listen_address));
    EXPECT_TRUE(ParseAllowedClients(allowed, &result.allowed));
    return result;
}

// Starts on a free port of the loopback address; the port the server listens on.
std::uint16_t start_on_free_port(CTarnServer* server)
{
    // The probe only learns a free port and gives it up again before the server tries it. Another
    // process may take it in between; SetPort then moves on to a later one, which is why GetPort()
    // and not `port` is returned. 0 means failure.
    Socket probe;
    if (!probe.Bind("127.0.0.1")) {
        return 0;
    }
    const std::uint16_t port = probe.Port();
    ::close(probe.fd);
    // Without this the destructor would close the same number a second time, when it may already
    // belong to a socket the server has opened.
    probe.fd = -1;
    return server->SetPort(port) == kSocketOk ? server->GetPort() : 0;
}

// The capture is a fixture member, so it is in place before the test body runs and outlives the
// servers declared there.
class ServerLog : public ::testing::Test {
protected:
    RemoteLogCapture m_log;
};

TEST(ServerAccessSettings, AddressesAndListsAreParsedStrictly)
{
    struct Case {
        const char* text;
        bool valid;
        std::uint32_t address;
    };
    const Case addresses[] = {
        {"127.0.0.1", true, 0x7F000001},
        {"0.0.0.0", true, 0},
        {"192.168.10.4", true, 0xC0A80A04},
        {"", false, 0},
        {"localhost", false, 0},
        {"127.1", false, 0},
        {"256.0.0.1", false, 0},
        {"10.0.0.1 ", false, 0},
        {"::1", false, 0},
    };
    for (const Case& c : addresses) {
        // Preset to a value no row expects, so a parse that reports success without storing
        // anything is noticed.
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(ParseListenAddress(c.text, &address), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }

    // Starts with one entry, so the empty text has to clear the list and not merely leave it
    // alone.
    std::vector<std::uint32_t> allowed{1};
    ASSERT_TRUE(ParseAllowedClients("", &allowed));
    EXPECT_TRUE(allowed.empty());
    // Commas, blanks and tabs all separate, alone or together, and the trailing comma adds no
    // entry.
    ASSERT_TRUE(ParseAllowedClients(" 10.0.0.1,10.0.0.2\t 127.0.0.3 ,", &allowed));
    EXPECT_EQ(allowed, (std::vector<std::uint32_t>{0x0A000001, 0x0A000002, 0x7F000003}));
    // The first entry is valid, so a parser that stored entries as it went would leave one here
    // instead of three.
    EXPECT_FALSE(ParseAllowedClients("10.0.0.1,host.example", &allowed));
    EXPECT_EQ(allowed.size(), 3u) << "a refused list leaves the previous one";
}

// What the INI file holds for the two keys; a key it lacks is left as the caller preset it.
std::map<std::string, std::string> g_ini;

TARN_RESULT fake_ini(void*, const char* section, const char* key, TARN_INI_TYPE type, void* storage,
                     std::uint32_t size)
{
    EXPECT_STREQ(section, "QORMasterRPC");
    EXPECT_EQ(type, TARN_INI_TYPE_STRING);
    const auto found = g_ini.find(key);
    if (found != g_ini.end()) {
        // snprintf cuts a value longer than the caller's storage and still ends it with a null
        // character.
        std::snprintf(static_cast<char*>(storage), size, "%s", found->second.c_str());
    }
    return 0;
}

TEST_F(ServerLog, AccessIsReadFromTheRemoteSectionWithLoopbackAsDefault)
{
    ServerAccess read;
    // 0 means every address, so the loopback address expected below must come from the read itself
    // and not from what the struct held before.
    read.listen_address = 0;
    g_ini.clear();
    ASSERT_TRUE(ReadServerAccess(fake_ini, &read));
    EXPECT_EQ(read.listen_address, 0x7F000001u) << "without a key the server stays on loopback";
    EXPECT_TRUE(read.allowed.empty());

    g_ini = {{"rpc.server.address", "0.0.0.0"},
             {"rpc.server.allowed_clients", "192.168.1.7, 192.168.1.8"}};
    ASSERT_TRUE(ReadServerAccess(fake_ini, &read));
    EXPECT_EQ(read.listen_address, 0u);
    EXPECT_EQ(read.allowed, (std::vector<std::uint32_t>{0xC0A80107, 0xC0A80108}));

    g_ini = {{"rpc.server.address", "every"}};
    EXPECT_FALSE(ReadServerAccess(fake_ini, &read));
    EXPECT_TRUE(RemoteLogCapture::Logged("rpc.server.address=every is refused"));
    // A semicolon does not separate entries, so this list is refused. The address key is absent
    // this time: a read that stored its loopback default before checking the list would turn
    // listen_address from 0 into 0x7F000001, which the last check would catch.
    g_ini = {{"rpc.server.allowed_clients", "10.0.0.1;10.0.0.2"}};
    EXPECT_FALSE(ReadServerAccess(fake_ini, &read));
    EXPECT_TRUE(
        RemoteLogCapture::Logged("rpc.server.allowed_clients=10.0.0.1;10.0.0.2 is refused"));
    EXPECT_EQ(read.listen_address, 0u) << "a refused read leaves the access as it was";
}

TEST(ServerListening, ByDefaultOnlyTheLoopbackAddressIsListenedOn)
{
    CTarnServer server;
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);
    Socket local;
    EXPECT_TRUE(local.Connect("127.0.0.1", port));
    // 127.0.0.2 is another address of this host: a port bound to every address would take it.
    Socket other;
    EXPECT_FALSE(other.Connect("127.0.0.2", port));
    // connect returns once the kernel has finished the handshake, which can be before the server
    // has counted the connection, so the count is polled.
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
}

TEST(ServerListening, TheConfiguredAddressIsTheOneListenedOn)
{
    CTarnServer server;
    server.SetAccess(access("127.0.0.2"));
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);
    Socket named;
    EXPECT_TRUE(named.Connect("127.0.0.2", port));
    Socket loopback;
    EXPECT_FALSE(loopback.Connect("127.0.0.1", port));

    CTarnServer everywhere;
    everywhere.SetAccess(access("0.0.0.0"));
    const std::uint16_t any_port = start_on_free_port(&everywhere);
    ASSERT_NE(any_port, 0);
    Socket first;
    Socket second;
    EXPECT_TRUE(first.Connect("127.0.0.1", any_port));
    EXPECT_TRUE(second.Connect("127.0.0.2", any_port));
}

TEST_F(ServerLog, APeerOutsideTheAllowedClientsIsClosedWithALine)
{
    CTarnServer server;
    server.SetAccess(access("0.0.0.0", "127.0.0.3"));
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);

    Socket stranger; // from 127.0.0.1
    // The kernel completes the handshake before the server can look at the peer's address, so even
    // a refused peer connects; the refusal shows only as the close that follows.
    ASSERT_TRUE(stranger.Connect("127.0.0.1", port));
    EXPECT_TRUE(stranger.ClosedByPeer(10s));
    // The line may be written just after the close is seen, so it is waited for.
    EXPECT_TRUE(Eventually([] { return RemoteLogCapture::Logged("127.0.0.1 port"); }));
    EXPECT_TRUE(RemoteLogCapture::Logged(
        "is refused: the address is not among rpc.server.allowed_clients"));

    Socket allowed;
    ASSERT_TRUE(allowed.Bind("127.0.0.3"));
    ASSERT_TRUE(allowed.Connect("127.0.0.1", port));
    EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 1; }));
    EXPECT_FALSE(allowed.ClosedByPeer(200ms));
}

TEST(ServerListening, TakenPortsAreSkippedAndPortZeroIsRefused)
{
    // Two neighbouring free ports, both held.
    std::unique_ptr<Socket> first;
    std::unique_ptr<Socket> second;
    std::uint16_t port = 0;
    // A pair counts only when both ports are held; otherwise the next attempt replaces both
    // sockets, which closes them. The 64000 limit keeps port + 1000 within 16 bits.
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        first = std::make_unique<Socket>();
        second = std::make_unique<Socket>();
        // The order matters, as first->Port() is known only after its bind. Both must listen too:
        // on Linux a merely bound SO_REUSEADDR socket does not stop another one with that option
        // from binding the same port.
        if (first->Bind("127.0.0.1") && first->Port() < 64000 &&
            second->Bind("127.0.0.1", static_cast<std::uint16_t>(first->Port() + 1)) &&
            ::listen(first->fd, 1) == 0 && ::listen(second->fd, 1) == 0) {
            port = first->Port();
        }
    }
    ASSERT_NE(port, 0);
    CTarnServer server;
    ASSERT_EQ(server.SetPort(port), kSocketOk);
    // With port and port + 1 held, port + 2 is the earliest possible result; the upper bound
    // leaves room for ports that other processes hold.
    EXPECT_GT(server.GetPort(), port + 1);
    EXPECT_LT(server.GetPort(), port + 1000);
    Socket client;
    EXPECT_TRUE(client.Connect("127.0.0.1", server.GetPort()));

    CTarnServer none;
    // Unlike bind, SetPort does not take 0 as a request for any free port.
    EXPECT_EQ(none.SetPort(0), 0x80004005u);
    EXPECT_EQ(none.GetPort(), 0);
    EXPECT_EQ(none.ConnectionCount(), 0u);
}

TEST(ServerListening, ATakenLastPortContinuesWithPortOne)
{
    Socket last;
    if (last.Bind("127.0.0.1", 65535)) {
        ASSERT_EQ(::listen(last.fd, 1), 0);
    } // else someone holds it already, which serves as well
    CTarnServer server;
    ASSERT_EQ(server.SetPort(65535), kSocketOk);
    // One more than 65535 would wrap to 0 in 16 bits, which SetPort refuses, so the search goes on
    // from 1 and ends at a small number.
    EXPECT_GE(server.GetPort(), 1);
    EXPECT_LT(server.GetPort(), 1000);
}

// An executor that answers every command on a worker thread of its own: the result record
// (argument 1) gets the command's argument 2 plus one.
class EchoExecutor : public IRpcMessageSink {
public:
    explicit EchoExecutor(CTarnServer* server) : m_server(server)
    {
        // Started in the constructor's body, when every member the worker uses has been
        // initialised.
        m_worker = std::thread([this] { Run(); });
    }
    ~EchoExecutor() override
    {
        // Detaches before the worker stops, and without holding m_lock, so a server thread inside
        // ExecuteMessage can still get the lock and finish.
        m_server->SetExecutor(nullptr);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Changed under the lock, so the worker cannot test its condition, miss the change and
            // then sleep through the notification.
            m_stopping = true;
        }
        m_wake.notify_all();
        // The lock must be free by now, since the worker needs it to wake and return.
        m_worker.join();
    }
    void ExecuteMessage(CRPCStream* stream) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::uint32_t sequence = 0;
        CRPCBuffer* message = nullptr;
        int taken = 0;
        // Empties the stream in one call, so `taken` is the number of complete messages the server
        // handed over together. Each message popped carries a reference that the worker has to
        // release.
        while (stream->PopMessage(&sequence, &message)) {
            m_queue.push_back({stream->GetChannel(), message});
            ++taken;
        }
        m_largest_batch = std::max(m_largest_batch, taken);
        m_wake.notify_all();
    }
    // A hold stops only the worker: ExecuteMessage keeps queueing and counting, so a test can see
    // that a command has arrived before it is answered.
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = hold;
        m_wake.notify_all();
    }
    int LargestBatch()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_largest_batch;
    }
    int Replies(bool sent)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return sent ? m_sent : m_dropped;
    }

private:
    struct Item {
        std::uint32_t channel;
        CRPCBuffer* message;
    };
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // Stopping overrides a hold, so the destructor's join cannot get stuck behind a held
            // queue.
            m_wake.wait(lock, [this] { return m_stopping || (!m_held && !m_queue.empty()); });
            if (m_stopping) {
                // Commands never answered still own a reference each, which is given back here.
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
            if (command.Incoming().Parse() > 0 && command.MakeReply(0)) {
                // Argument n stands at position n + 4 of the list, so the result (argument 1) is
                // at 5 and argument 2 at 6. An argument of 2005 is answered with 2006.
                TARN_VALUE_EX* result = command.Outgoing().GetAt(5);
                TARN_VALUE_EX* argument = command.Outgoing().GetAt(6);
                if (result != nullptr && argument != nullptr) {
                    result->value = argument->value + 1;
                }
                // The executor's lock is held while the reply is queued, as the real one does.
                (m_server->SendReply(item.channel, &command) ? m_sent : m_dropped)++;
            }
        }
    }

    // Not owned; it must outlive the executor, whose destructor still calls it.
    CTarnServer* m_server;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stopping = false;
    bool m_held = false;
    int m_largest_batch = 0;
    int m_sent = 0;
    int m_dropped = 0;
    std::thread m_worker;
};

// Arguments are numbered from 0 in the order added, and the executor and the tests rely on it: 0
// is a fixed 7, 1 the result and 2 the input. A new argument has to go at the end.
std::unique_ptr<CRPCCommand> make_command(std::uint32_t argument)
{
    auto command = std::make_unique<CRPCCommand>();
    command->SetHeader("TarnTestCommand");
    command->AddArg({RPC_VALUE_VALUE, RPC_DIRECTION_IN, 7, 0, nullptr});
    command->AddArg({RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset, 0, nullptr});
    command->AddArg({RPC_VALUE_VALUE, RPC_DIRECTION_IN, argument, 0, nullptr});
    return command;
}

TEST(ServerCommands, EachCommandIsAnsweredOnItsOwnConnection)
{
    CTarnServer server;
    server.SetTransportBufferSize(1024); // replies go out in chunks of at most that
    EchoExecutor executor(&server);
    server.SetExecutor(&executor);
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);

    RpcTestClient clients[3];
    for (RpcTestClient& client : clients) {
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
    }
    for (int round = 0; round < 20; ++round) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            // The thousands tell the client and the rest the round: client 2 in round 5 sends 2005
            // and must get 2006, so a reply meant for another client is noticed.
            std::unique_ptr<CRPCCommand> command = make_command(1000 * i + round);
            // A payload of several chunks.
            std::vector<std::uint8_t> bytes(3000, static_cast<std::uint8_t>(round));
            // At 1024 bytes a chunk, 3000 bytes need at least three, and the direction makes the
            // reply carry them back as well.
            command->AddArg(
                {RPC_VALUE_BYTES, RPC_DIRECTION_BOTH, bytes.size(), bytes.size(), bytes.data()});
            ASSERT_TRUE(clients[i].RoundTrip(command.get(), 20s));
            TARN_VALUE_EX* result = command->GetArg(1);
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->value, 1000 * i + round + 1);
            TARN_VALUE_EX* echoed = command->GetArg(3);
            ASSERT_NE(echoed, nullptr);
            ASSERT_EQ(echoed->value, 3000u);
            // Index 2999 is the payload's last byte, so a lost tail would show.
            EXPECT_EQ(static_cast<std::uint8_t*>(echoed->data)[2999], round);
        }
    }
    // 20 rounds of 3 clients. The worker sends and counts under one hold of its lock, so taking
    // that lock here sees the last reply counted even if the client received it first.
    EXPECT_EQ(executor.Replies(true), 60);
    EXPECT_FALSE(server.SendReply(0xFFFF0000, make_command(0).get())) << "no such connection";
}

TEST(ServerCommands, MessagesOfOneReadAreHandedOverTogether)
{
    CTarnServer server;
    EchoExecutor executor(&server);
    server.SetExecutor(&executor);
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);
    // Three whole messages written in one send.
    std::vector<std::uint8_t> wire;
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::unique_ptr<CRPCCommand> command = make_command(i);
        // Serialize has to come first, as it fills the buffer fetched next.
        ASSERT_TRUE(command->Outgoing().Serialize());
        CRPCBuffer* payload = command->Outgoing().GetBuffer();
        // Each message is a 16-byte header of four u32 in this machine's byte order (tag, kind,
        // sequence, payload size) followed by the payload.
        const std::uint32_t header[4] = {RPC_BYTE_ORDER_TAG(), RPC_MESSAGE_COMMAND,
                                         command->GetSequence(),
                                         static_cast<std::uint32_t>(payload->Size())};
        const auto* h = reinterpret_cast<const std::uint8_t*>(header);
        wire.insert(wire.end(), h, h + sizeof header);
        wire.insert(wire.end(), payload->Data(), payload->Data() + payload->Size());
    }
    executor.Hold(true);
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_EQ(::send(client.fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    // This is the maximum over single ExecuteMessage calls; three separate hand-overs would leave
    // it at 1.
    ASSERT_TRUE(Eventually([&] { return executor.LargestBatch() == 3; }));
    executor.Hold(false);
    // Counts the replies SendReply accepted; this client never reads them.
    EXPECT_TRUE(Eventually([&] { return executor.Replies(true) == 3; }));
}

TEST(ServerCommands, TheReplyOfAClosedConnectionIsDropped)
{
    CTarnServer server;
    EchoExecutor executor(&server);
    server.SetExecutor(&executor);
    const std::uint16_t port = start_on_free_port(&server);
    ASSERT_NE(port, 0);
    // Held so that no reply can be made before the connection is gone.
    executor.Hold(true);
    {
        RpcTestClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        std::unique_ptr<CRPCCommand> command = make_command(5);
        EXPECT_FALSE(client.RoundTrip(command.get(), 300ms));
        // Makes sure the command got to the executor before the client goes; otherwise there would
        // be no reply to drop.
        ASSERT_TRUE(Eventually([&] { return executor.LargestBatch() == 1; }));
    }
    // The hold ends only after the server has forgotten the connection, as before that SendReply
    // could still succeed.
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
    executor.Hold(false);
    EXPECT_TRUE(Eventually([&] { return executor.Replies(false) == 1; }));
    EXPECT_EQ(executor.Replies(true), 0);
}

TEST(ServerCommands, StoppingWhileRepliesAreSentIsSafe)
{
    for (int run = 0; run < 5; ++run) {
        CTarnServer server;
        EchoExecutor executor(&server);
        server.SetExecutor(&executor);
        const std::uint16_t port = start_on_free_port(&server);
        ASSERT_NE(port, 0);
        RpcTestClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        std::thread sender([&] {
            for (std::uint32_t i = 0; i < 200; ++i) {
                std::unique_ptr<CRPCCommand> command = make_command(i);
                // Once the server stops, a closed connection or the time-out makes this false and
                // ends the thread, so the join below returns.
                if (!client.RoundTrip(command.get(), 2s)) {
                    return;
                }
            }
        });
        // Waits of 0, 5, 10, 15 and 20 ms make the stop fall at different points of the traffic.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * run));
        server.StopListening();
        sender.join();
        EXPECT_EQ(server.ConnectionCount(), 0u);
        EXPECT_FALSE(server.SendReply(1, make_command(0).get()));
    }
}

} // namespace
} // namespace tarn::remote
