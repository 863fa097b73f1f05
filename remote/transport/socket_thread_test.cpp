// The socket thread with its channels on loopback: what it reports to its owner and when, the
// limits of the byte operations, datagrams, and the cases where a socket could take the process
// or the connection down with it.
#include "remote/transport/rpc_value.h"
#include "remote/transport/socket_channel.h"
#include "remote/transport/socket_thread.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarn::remote {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Event {
    char kind; // E error, I idle, C command, A accept, O connect, R receive, S send-ready, X close
    std::uint32_t handle;
    std::uint32_t value;
};

// Holds the socket thread inside OnReceive while armed, so that nothing drains the buffers.
class Gate {
public:
    void Arm()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_armed = true;
        // Clears what an earlier hold left behind, so WaitInside cannot succeed before the socket
        // thread has entered Pass again.
        m_inside = false;
    }
    // Returns at once while the gate is not armed. While it is armed the caller sleeps here
    // without a time limit, so each Arm needs a Release.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_armed) {
            m_inside = true;
            m_changed.notify_all();
            // The wait gives up m_lock while it sleeps; Release could not take the lock otherwise.
            m_changed.wait(lock, [this] { return !m_armed; });
        }
    }
    // False when nobody came within 20 s. m_inside stays set after Release, so true means that the
    // thread has entered since the last Arm, not that it is still held.
    bool WaitInside()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 20s, [this] { return m_inside; });
    }
    // Harmless on a gate that is not armed, which TearDown relies on.
    void Release()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_armed = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_inside = false;
};

// Turns the callbacks into a history that tests can wait on. The history is never emptied: a wait
// also succeeds for an event that came before it, and two waits for the same kind and handle find
// the same first event.
class Recorder : public CSocketThreadNotify {
public:
    Gate gate;
    // When set, OnAccept tries a Send on the new handle and keeps the answer.
    std::atomic<CSocketThread*> send_inside_accept{nullptr};
    // Written before the A event is added, so a test that has seen that event reads the finished
    // answer.
    std::atomic<std::uint32_t> accept_send{0};

    void OnError(std::uint32_t handle, std::uint32_t error) override { Add({'E', handle, error}); }
    void OnIdle(std::uint32_t handle) override { Add({'I', handle, 0}); }
    // For the two add commands the argument carries a pointer, and the event gets the channel's
    // handle or the port number instead. For other codes the low 32 bits of the argument are kept,
    // so 0x1234 is found as handle 0x1234.
    void OnCommand(std::uint32_t code, std::uint64_t argument) override
    {
        std::uint32_t handle = static_cast<std::uint32_t>(argument);
        if (code == kSocketCommandAddChannel) {
            handle = reinterpret_cast<CFSChannel*>(static_cast<std::uintptr_t>(argument))->m_handle;
        } else if (code == kSocketCommandAddPort) {
            handle = reinterpret_cast<CFSPort*>(static_cast<std::uintptr_t>(argument))->m_port;
        }
        Add({'C', handle, code});
    }
    void OnAccept(std::uint16_t port, std::uint32_t handle, const sockaddr_in* peer) override
    {
        EXPECT_EQ(peer->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        if (CSocketThread* thread = send_inside_accept.load(); thread != nullptr) {
            const char byte = 1;
            accept_send = thread->Send(handle, &byte, 1);
        }
        Add({'A', handle, port});
    }
    void OnConnect(std::uint32_t handle) override { Add({'O', handle, 0}); }
    void OnReceive(std::uint32_t handle, std::uint32_t held) override
    {
        // Recorded before the gate, so that a test can see the R event while the thread is held.
        Add({'R', handle, held});
        gate.Pass();
    }
    void OnSendReady(std::uint32_t handle, std::uint32_t queued) override
    {
        Add({'S', handle, queued});
    }
    void OnClose(std::uint32_t handle, std::uint32_t peer) override { Add({'X', handle, peer}); }

    void Add(const Event& event)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    // Waits up to 20 s for an event of that kind (and handle, unless 0); its value, or ~0.
    std::optional<Event> WaitFor(char kind, std::uint32_t handle = 0)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        std::optional<Event> found;
        // The history is searched before the first sleep and again after each new event. When the
        // time runs out without a match, found stays empty.
        m_changed.wait_for(lock, 20s, [&] {
            for (const Event& e : m_events) {
                if (e.kind == kind && (handle == 0 || e.handle == handle)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // A count at this moment, without waiting. Unlike in WaitFor, handle 0 is no wildcard here: it
    // matches only events whose handle is 0.
    int Count(char kind, std::uint32_t handle)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const Event& e : m_events) {
            n += e.kind == kind && e.handle == handle ? 1 : 0;
        }
        return n;
    }
    // A copy, so the caller can walk it without the lock while the socket thread goes on adding.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Waits until the channel is in the thread's map (its add-channel command was processed).
    bool WaitAdded(std::uint32_t handle)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 20s, [&] {
            for (const Event& e : m_events) {
                // The command code is compared as well, because an added port is also a C event
                // and carries its port number where a channel has its handle.
                if (e.kind == 'C' && e.value == kSocketCommandAddChannel && e.handle == handle) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Takes the port in host order. With port 0 the address serves for a bind that lets the system
// choose.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A plain blocking TCP peer of the test's own.
int raw_connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The caller owns the descriptor and closes it. The kernel completes the handshake for a
    // listening socket, so the connection can stand here before the thread has accepted it.
    return fd;
}

// Binds to port 0, reads back the number the system chose and closes the socket. The close ends
// the hold on the number, so callers open it soon after.
std::uint16_t free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address holds network order, while OpenUdp, OpenMulticast and loopback() are
    // given host order.
    return ntohs(address.sin_port);
}

class SocketThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        thread.SetTimeout(1000);
        // Has to come before Start, which fails without a notify target.
        thread.SetNotify(&recorder);
        ASSERT_EQ(thread.Start(), kSocketOk);
    }
    void TearDown() override
    {
        // The gate opens first: Stop waits for a notification that has not returned, so a test
        // that left early with the gate armed would hang in the next line.
        recorder.gate.Release();
        thread.Stop();
    }

    std::uint16_t Listen()
    {
        // Port 0 asks for a free port, and OpenPort writes the chosen number back.
        std::uint16_t port = 0;
        EXPECT_EQ(thread.OpenPort(&port, INADDR_ANY), kSocketOk);
        EXPECT_NE(port, 0);
        EXPECT_TRUE(recorder.WaitFor('C', port).has_value()); // the port is added
        return port;
    }

    // A raw peer connected to a port of the thread; the accepted channel's handle.
    std::uint32_t AcceptRaw(std::uint16_t port, int* peer)
    {
        *peer = raw_connect(port);
        // Without a handle this finds the first accept in the history, so the helper serves one
        // connection per test.
        const auto accepted = recorder.WaitFor('A');
        EXPECT_TRUE(accepted.has_value());
        // The accept is reported before the channel is in the thread's map. Without this wait a
        // Send or Peek on the handle could still get kSocketNoChannel.
        EXPECT_TRUE(recorder.WaitAdded(accepted->handle));
        return accepted->handle;
    }

    // Declared before thread and so destroyed after it, because the thread keeps reporting to this
    // object until it has stopped.
    Recorder recorder;
    CFSocketThread thread;
};

TEST(SocketThreadStart, WithoutANotifyTargetNothingStarts)
{
    CFSocketThread thread;
    EXPECT_EQ(thread.Start(), kSocketFailed);
    // Stop has to return for a thread that never ran, too.
    thread.Stop();
}

TEST_F(SocketThread, TwoChannelsOfOneThreadTalkOverLoopback)
{
    const std::uint16_t port = Listen();
    std::uint32_t client = 0;
    ASSERT_EQ(thread.Connect("127.0.0.1", port, &client), kSocketOk);
    EXPECT_EQ(client, 1u); // ports take no handle
    // Connect returns before the connection stands; the O event says that it does.
    ASSERT_TRUE(recorder.WaitFor('O', client).has_value());
    const auto accepted = recorder.WaitFor('A');
    ASSERT_TRUE(accepted.has_value());
    // Handles are given in order from 1: the client took 1 and the accepted side gets 2.
    EXPECT_EQ(accepted->handle, 2u);
    EXPECT_EQ(accepted->value, port);
    ASSERT_TRUE(recorder.WaitAdded(accepted->handle));

    const char hello[] = "hello";
    ASSERT_EQ(thread.Send(client, hello, 5), kSocketOk);
    ASSERT_TRUE(recorder.WaitFor('R', accepted->handle).has_value());
    char got[5];
    ASSERT_EQ(thread.Receive(accepted->handle, got, 5), kSocketOk);
    EXPECT_EQ(std::memcmp(got, hello, 5), 0);
    // Only the arrival of a send-ready report is checked, not the count it carries.
    EXPECT_TRUE(recorder.WaitFor('S', client).has_value());
}

TEST_F(SocketThread, ByteOperationsKeepToTheChannelsLimits)
{
    const std::uint16_t port = Listen();
    std::uint32_t client = 0;
    ASSERT_EQ(thread.Connect("localhost", port, &client), kSocketOk);
    ASSERT_TRUE(recorder.WaitFor('O', client).has_value());
    const auto accepted = recorder.WaitFor('A');
    ASSERT_TRUE(recorder.WaitAdded(accepted->handle));

    // The thread is held inside a notification, so nothing drains the buffers meanwhile.
    recorder.gate.Arm();
    const Bytes ten(10, 0x5A);
    // Both ends belong to the same thread. The ten bytes leave the client, reach the accepted
    // channel, and the report of their arrival is what gets caught in the gate; from then on
    // neither buffer is served.
    ASSERT_EQ(thread.Send(client, ten.data(), 10), kSocketOk);
    ASSERT_TRUE(recorder.gate.WaitInside());
    const Bytes full(65536, 1);
    // The ten bytes have already left the send buffer, so 65536 more fill it exactly. The single
    // byte after them has to wait, which is kSocketNotNow.
    EXPECT_EQ(thread.Send(client, full.data(), 65536), kSocketOk);
    EXPECT_EQ(thread.Send(client, full.data(), 1), kSocketNotNow);
    const Bytes over(65537, 1);
    // A request larger than the whole buffer could never fit, so it gets kSocketTooLarge whatever
    // the buffer holds at the moment.
    EXPECT_EQ(thread.Send(client, over.data(), 65537), kSocketTooLarge);
    EXPECT_EQ(thread.Send(99, ten.data(), 1), kSocketNoChannel);

    Bytes room(65537);
    EXPECT_EQ(thread.Receive(accepted->handle, room.data(), 65537), kSocketTooLarge);
    // The size is allowed, but only 10 bytes are held. Receive gives all that was asked for or
    // nothing, so the ten stay for the calls below.
    EXPECT_EQ(thread.Receive(accepted->handle, room.data(), 65536), kSocketNotNow);
    std::uint32_t count = 0;
    // Without a target buffer Peek only reports how many bytes are held.
    EXPECT_EQ(thread.Peek(accepted->handle, nullptr, &count), kSocketOk);
    EXPECT_EQ(count, 10u);
    count = 20;
    // Asking for 20 with 10 held gives kSocketNotNow, yet the ten bytes are copied and count is
    // lowered from 20 to 10.
    EXPECT_EQ(thread.Peek(accepted->handle, room.data(), &count), kSocketNotNow);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(Bytes(room.begin(), room.begin() + 10), ten);
    count = 4;
    EXPECT_EQ(thread.Peek(accepted->handle, room.data(), &count), kSocketOk);
    // Peek took nothing away, so 3 are dropped from the full 10 and 7 remain.
    EXPECT_EQ(thread.Discard(accepted->handle, 3), kSocketOk);
    EXPECT_EQ(thread.Peek(accepted->handle, nullptr, &count), kSocketOk);
    EXPECT_EQ(count, 7u);
    // A length of 0 drops everything that is held: 7 becomes 0.
    EXPECT_EQ(thread.Discard(accepted->handle, 0), kSocketOk);
    EXPECT_EQ(thread.Peek(accepted->handle, nullptr, &count), kSocketOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(thread.Discard(99, 0), kSocketNoChannel);
    recorder.gate.Release();
}

TEST_F(SocketThread, APeerThatClosesIsReportedOnceAfterItsBytes)
{
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ::close(peer);
    ASSERT_TRUE(recorder.WaitFor('X', channel).has_value());
    // Leaves time for a second close report, which the count would then show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.Count('X', channel), 1);
    std::uint32_t held = 0;
    bool received_first = false;
    for (const Event& e : recorder.Events()) {
        if (e.handle == channel && e.kind == 'R') {
            // Nothing takes the bytes, so each report gives the total so far. The last one before
            // the close says 3 even if the bytes came in pieces.
            held = e.value;
            received_first = true;
        }
        if (e.handle == channel && e.kind == 'X') {
            EXPECT_TRUE(received_first);
            // 1 marks a close by the peer; a connection that never came about gives 0.
            EXPECT_EQ(e.value, 1u);
            break;
        }
    }
    EXPECT_EQ(held, 3u);
}

TEST_F(SocketThread, ClosingAChannelGivesNoCloseReport)
{
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    thread.CloseChannel(channel);
    char byte;
    // This blocks until the connection ends. An orderly end gives 0 and a reset gives -1, and
    // either will do.
    EXPECT_LE(::recv(peer, &byte, 1, 0), 0); // the peer sees the connection end
    ::close(peer);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.Count('X', channel), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(thread.Peek(channel, nullptr, &count), kSocketNoChannel);
}

TEST_F(SocketThread, AFailedConnectionShowsAsACloseAndAnUnknownHostAtOnce)
{
    std::uint32_t handle = 0;
    // The .invalid domain is reserved and never resolves. The name is looked up inside Connect, so
    // the failure is its return value and not an event.
    EXPECT_EQ(thread.Connect("no-such-host.invalid", 80, &handle), kSocketOpenFailed);
    // A port where nothing listens: taken from a socket that is gone again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    // Here Connect only starts the attempt and succeeds; the refusal comes later as a close event
    // with value 0, with no O event before it.
    ASSERT_EQ(thread.Connect("127.0.0.1", ntohs(address.sin_port), &handle), kSocketOk);
    const auto close = recorder.WaitFor('X', handle);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->value, 0u);
    EXPECT_EQ(recorder.Count('O', handle), 0);
}

TEST_F(SocketThread, AnAcceptedChannelIsNotThereYetInsideOnAccept)
{
    // Set before any peer connects, so that the first OnAccept already finds it.
    recorder.send_inside_accept = &thread;
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    // OnAccept runs before the channel enters the map, so a Send from inside it finds no channel.
    // The same Send works below, after AcceptRaw has waited for the add command.
    EXPECT_EQ(recorder.accept_send.load(), kSocketNoChannel);
    const char byte = 1;
    EXPECT_EQ(thread.Send(channel, &byte, 1), kSocketOk);
    ::close(peer);
}

TEST_F(SocketThread, ACommandPostedByAnotherThreadIsReported)
{
    // 42 is neither of the add commands, so the recorder keeps the argument as a plain number and
    // does not follow it as a pointer.
    EXPECT_EQ(thread.PostCommand(42, 0x1234), kSocketOk);
    const auto command = recorder.WaitFor('C', 0x1234);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->value, 42u);
}

TEST_F(SocketThread, SilenceIsReportedOncePerTimeOutNotOncePerPass)
{
    thread.SetTimeout(100);
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    std::this_thread::sleep_for(1000ms);
    // About ten in the second; a loop that reported on every pass would give hundreds.
    const int idle = recorder.Count('I', channel);
    // 1000 ms at one report per 100 ms makes about 10. The lower bound leaves room for a slow
    // machine, the upper one for a single extra report.
    EXPECT_GE(idle, 3);
    EXPECT_LE(idle, 11);
    // Idle reports that carry handle 0 are counted apart from the channel's and keep to the same
    // rate.
    EXPECT_GE(recorder.Count('I', 0), 3);
    EXPECT_LE(recorder.Count('I', 0), 11);
    ::close(peer);
}

TEST_F(SocketThread, AUdpDatagramIsHeldAsOneRecordAndAnsweredAsOne)
{
    const std::uint16_t port = free_udp_port();
    std::uint32_t channel = 0;
    ASSERT_EQ(thread.OpenUdp(port, &channel), kSocketOk);
    ASSERT_TRUE(recorder.WaitAdded(channel));

    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer_address = loopback(0);
    socklen_t length = sizeof peer_address;
    ::bind(peer, reinterpret_cast<sockaddr*>(&peer_address), sizeof peer_address);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&peer_address), &length);
    const Bytes datagram(100, 0x33);
    const sockaddr_in target = loopback(port);
    ASSERT_EQ(::sendto(peer, datagram.data(), 100, 0, reinterpret_cast<const sockaddr*>(&target),
                       sizeof target),
              100);
    const auto received = recorder.WaitFor('R', channel);
    ASSERT_TRUE(received.has_value());
    // 24 bytes of record header and 100 of data.
    EXPECT_EQ(received->value, 124u);
    Bytes record(124);
    ASSERT_EQ(thread.Receive(channel, record.data(), 124), kSocketOk);
    UDP_RECORD_HEADER header;
    // Copied out, because a byte vector does not promise the alignment that the header needs.
    std::memcpy(&header, record.data(), sizeof header);
    EXPECT_EQ(header.address.sin_family, AF_INET);
    // Both sides are in network order, so neither is converted.
    EXPECT_EQ(header.address.sin_port, peer_address.sin_port);
    EXPECT_EQ(header.address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(header.length, 100u);
    EXPECT_EQ(Bytes(record.begin() + 24, record.end()), datagram);

    // The answer: one record to the sender.
    header.length = 3;
    // The address from the received record stays in the header, which sends the answer back to its
    // sender. With length 3 the record is 24 + 3 = 27 bytes.
    header.sent = 0;
    Bytes answer(27);
    std::memcpy(answer.data(), &header, sizeof header);
    answer[24] = 'y';
    answer[25] = 'e';
    answer[26] = 's';
    EXPECT_EQ(thread.Send(channel, answer.data(), 26), kSocketTooLarge); // not a whole record
    ASSERT_EQ(thread.Send(channel, answer.data(), 27), kSocketOk);
    char got[8] = {};
    // Only the three data bytes travel; the header stays on the channel's side. The zeroed rest of
    // got ends the string for the comparison below.
    ASSERT_EQ(::recv(peer, got, sizeof got, 0), 3);
    EXPECT_STREQ(got, "yes");
    ::close(peer);
}

TEST_F(SocketThread, AMulticastChannelAnswersItsLastSender)
{
    const std::uint16_t port = free_udp_port();
    ASSERT_EQ(thread.OpenMulticast("239.255.0.78", port), kSocketOk);
    const std::uint32_t channel = 1; // the thread's first channel; the open gives no handle
    ASSERT_TRUE(recorder.WaitAdded(channel));

    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer_address = loopback(0);
    // Any address and not loopback, since the system chooses the interface that a group datagram
    // leaves by.
    peer_address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(peer, reinterpret_cast<sockaddr*>(&peer_address), sizeof peer_address);
    sockaddr_in group = loopback(port);
    ::inet_pton(AF_INET, "239.255.0.78", &group.sin_addr);
    // Lets members on the sending host get the datagram, which the channel needs because it runs
    // on the same machine.
    const unsigned char loop = 1;
    ::setsockopt(peer, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ASSERT_EQ(::sendto(peer, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group),
              4);
    ASSERT_TRUE(recorder.WaitFor('R', channel).has_value());
    char got[8] = {};
    // Exactly the 4 data bytes are taken: this channel holds them without the record header that
    // OpenUdp puts in front.
    ASSERT_EQ(thread.Receive(channel, got, 4), kSocketOk);
    EXPECT_EQ(std::memcmp(got, "ping", 4), 0);
    // No address is given; the channel sends to whoever it last heard from.
    ASSERT_EQ(thread.Send(channel, "pong", 4), kSocketOk);
    char answer[8] = {};
    // If the answer is lost, recv gives up after 20 s with -1. That ends the loop and fails the
    // test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = 0;
    do { // the group's own copy of "ping" may come first
        n = ::recv(peer, answer, sizeof answer, 0);
    } while (n == 4 && std::memcmp(answer, "ping", 4) == 0);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::memcmp(answer, "pong", 4), 0);
    ::close(peer);
}

// A consumer that has not taken the bytes yet: the channel stops reading until it does, and the
// connection stays open; nothing of the stream is lost.
TEST_F(SocketThread, AFullReceiveBufferIsNotThePeersClose)
{
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    Bytes sent(300000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The i / 256 term makes each block of 256 differ from the one before: index 0 gives 0,
        // index 256 gives 3329, which is 1 as a byte. A lost or repeated block therefore shows in
        // the comparison.
        sent[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    }
    // On a thread of its own, because the blocking send stops once the channel no longer reads and
    // the system's buffers are full. The test thread has to be free to start reading then.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < sent.size()) {
            // MSG_NOSIGNAL turns a broken connection into an error here instead of a SIGPIPE. A
            // send may take only part of the data, so at moves on by n.
            const ssize_t n = ::send(peer, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            at += static_cast<std::size_t>(n);
        }
    });
    // Wait until the channel holds a whole buffer, then a little longer.
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t held = 0;
        thread.Peek(channel, nullptr, &held);
        if (held >= kStreamBufferSize) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Time in which a full buffer mistaken for the end of the stream would be reported as a close.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.Count('X', channel), 0);
    Bytes got;
    Bytes chunk(4096);
    for (int i = 0; i < 20000 && got.size() < sent.size(); ++i) {
        std::uint32_t held = 0;
        if (thread.Peek(channel, nullptr, &held) != kSocketOk) {
            break;
        }
        // Never more than is held, because Receive gives all or nothing. Only this loop takes
        // bytes, so held cannot shrink before the Receive.
        const std::uint32_t take = std::min<std::uint32_t>(held, 4096);
        if (take == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        ASSERT_EQ(thread.Receive(channel, chunk.data(), take), kSocketOk);
        got.insert(got.end(), chunk.begin(), chunk.begin() + take);
    }
    writer.join();
    EXPECT_EQ(recorder.Count('X', channel), 0);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    ::close(peer);
}

// A send on a connection that can send no more raises SIGPIPE unless the send says otherwise: the
// process would die here instead of the channel failing.
TEST(SocketChannel, ASendThatCannotGoFailsWithoutKillingTheProcess)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The channel is driven by hand, without a socket thread, so the result of Write can be seen
    // directly.
    CFSConnectChannel channel(1);
    ASSERT_TRUE(channel.Open("127.0.0.1", ntohs(address.sin_port)));
    // Returns once the connection stands, so the shutdown below acts on an established connection.
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ::shutdown(channel.m_socket, SHUT_WR);
    // Pretends that 100 bytes are queued, so that Write has something to send; their content does
    // not matter.
    channel.m_send_count = 100;
    EXPECT_EQ(channel.Write(), CFSChannel::kIoFailed);
    // Read right after Write, before another system call can replace the error.
    EXPECT_EQ(SocketLastError(), static_cast<std::uint32_t>(EPIPE));
    channel.Close();
    ::close(peer);
    ::close(listener);
}

TEST_F(SocketThread, APeerThatResetsTheConnectionIsReported)
{
    const std::uint16_t port = Listen();
    int peer = -1;
    const std::uint32_t channel = AcceptRaw(port, &peer);
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    const linger reset{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(peer);
    const Bytes data(1000, 7);
    for (int i = 0; i < 200; ++i) {
        // The channel is gone from the map once the thread has dealt with the reset. Other results
        // are ignored, since the buffer may be full in between.
        if (thread.Send(channel, data.data(), 1000) == kSocketNoChannel) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Either report will do, as the reset may be met in different ways. If only a close came, the
    // first wait runs its full 20 s before the second one looks.
    const bool reported =
        recorder.WaitFor('E', channel).has_value() || recorder.WaitFor('X', channel).has_value();
    EXPECT_TRUE(reported);
}

// Every channel is served, however many there are.
TEST_F(SocketThread, SeventyChannelsAreAllRead)
{
    const std::uint16_t port = Listen();
    std::vector<int> peers;
    std::vector<std::uint32_t> channels;
    for (int i = 0; i < 70; ++i) {
        peers.push_back(raw_connect(port));
    }
    for (const int peer : peers) {
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    }
    std::vector<std::uint32_t> accepted;
    for (int tries = 0; tries < 2000; ++tries) {
        // Rebuilt from the whole history on each pass, so no handle is listed twice.
        accepted.clear();
        int read = 0;
        for (const Event& e : recorder.Events()) {
            if (e.kind == 'A') {
                accepted.push_back(e.handle);
            }
        }
        for (const std::uint32_t h : accepted) {
            // A channel counts once, however many receive reports it has, so 70 means that each of
            // the 70 was read.
            read += recorder.Count('R', h) > 0 ? 1 : 0;
        }
        if (read == 70) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(accepted.size(), 70u);
    for (const std::uint32_t h : accepted) {
        EXPECT_GE(recorder.Count('R', h), 1) << h;
    }
    for (const int peer : peers) {
        ::close(peer);
    }
}

// Atomic because the thread that runs Stop counts up while the test thread polls it.
std::atomic<int> g_waiting_lines{0};
void count_waiting(const char* line)
{
    if (std::strstr(line, "still waiting for the thread to end") != nullptr) {
        ++g_waiting_lines;
    }
}

// A thread held inside a notification is never killed: Stop says that it waits, every 3 s, and
// returns once the notification has.
TEST_F(SocketThread, StopWaitsForANotificationThatHasNotReturned)
{
    const std::uint16_t port = Listen();
    int peer = -1;
    AcceptRaw(port, &peer);
    recorder.gate.Arm();
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(recorder.gate.WaitInside());
    g_waiting_lines = 0;
    // Installed before Stop begins, so that its first line is not missed.
    SetRemoteLogSink(count_waiting);
    std::atomic<bool> stopped{false};
    // Stop does not return while the gate is shut, so it needs a thread of its own; the test
    // thread has to stay free to open the gate.
    std::thread stopper([&] {
        thread.Stop();
        stopped = true;
    });
    // Polls for up to 20 s; the first line is due after about 3 s.
    for (int i = 0; i < 2000 && g_waiting_lines == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(g_waiting_lines.load(), 1);
    EXPECT_FALSE(stopped.load());
    // Lets OnReceive return, which lets the socket thread end and then Stop. TearDown calls Stop
    // once more on the thread that has already ended.
    recorder.gate.Release();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    SetRemoteLogSink(nullptr);
    ::close(peer);
}

TEST(SocketThreadStop, StopEndsAThreadThatWaitsAndClosesItsChannels)
{
    Recorder recorder;
    CFSocketThread thread;
    thread.SetNotify(&recorder);
    ASSERT_EQ(thread.Start(), kSocketOk);
    std::uint16_t port = 0;
    ASSERT_EQ(thread.OpenPort(&port, INADDR_ANY), kSocketOk);
    const int peer = raw_connect(port);
    ASSERT_TRUE(recorder.WaitFor('A').has_value());
    thread.Stop();
    char byte;
    // Blocks until Stop has closed the accepted channel's socket; without that close it would
    // never return.
    EXPECT_LE(::recv(peer, &byte, 1, 0), 0);
    ::close(peer);
    // Opened, never added: Stop frees it.
    std::uint32_t handle = 0;
    // The thread no longer runs, so nobody takes the add command and the channel never reaches the
    // map. No check covers the freeing; a leak would only show to a tool that looks for one.
    EXPECT_EQ(thread.OpenUdp(free_udp_port(), &handle), kSocketOk);
    thread.Stop();
}

} // namespace
} // namespace tarn::remote
