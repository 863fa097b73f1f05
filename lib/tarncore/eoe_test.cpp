// Ethernet over EtherCAT on a master of the whole library against the simulated slaves' EoE
// server: Set IP Parameter requests through the fragment engine, and pings from the host port of
// the virtual switch (the test stands in for the Ethernet device) through the switch, the EoE
// module's requests and the slaves' fragments to the simulated slaves' IP endpoints and back, in
// mailboxes that cut the frames into fragments and in one that carries them whole.
//
// The slaves are brought to PRE-OP with bare datagrams and the transition module's events raised
// by the test (lib/tarncore/mailbox_test_support.h).
#include "base/eoe_wire.h"
#include "lib/tarncore/eoe_test_support.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/eoe/eoe_services.h"
#include "protocols/eoe/vswitch_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "tarn/tarn_result.h"
#include "topology/transition/transition_services.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;
using namespace tarn::base;
using namespace eoe_test;

constexpr SlaveMailbox kSlaves[] = {
    {1, 1002, 0x1000, 128, 0x1200, 128},
    {2, 1003, 0x1800, 1486, 0x1E00, 1486},
};
// What reaches the host port of the switch.
struct HostPort {
    std::mutex lock;
    std::vector<Bytes> frames;
};

TARN_RESULT host_deliver(TARN_ENV*, void* context, std::uint16_t station, std::uint8_t,
                         std::uint8_t, const std::uint8_t* frame, std::uint32_t length)
{
    if (station != 0) {
        return TARN_S_OK;
    }
    auto* host = static_cast<HostPort*>(context);
    const std::lock_guard<std::mutex> guard(host->lock);
    host->frames.emplace_back(frame, frame + length);
    return TARN_S_OK;
}

class Eoe : public mailbox_test::MailboxSegment {
protected:
    std::string description() override
    {
        return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="eoe">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>)") +
               segment_slave("e128", kSlaves[0]) + segment_slave("e1486", kSlaves[1]) +
               "</Segment>\n";
    }
    std::string master_section() override
    {
        return "scheduler.queueing.timeout.cycles=100\nscheduler.transferring.timeout.cycles=100\n";
    }

    void SetUp() override
    {
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "tarn-eoe-test.xml") << kEsi;
        mailbox_test::MailboxSegment::SetUp();
        // The EoE module serves the rig's EoE exchanges, not the mailbox tests' engine.
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(
                env, SVC_EOE_TRANSFER_ATTACH.id,
                env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
                &engine_);
            env_register_handler(env, SVC_VSWITCH_EVT_DELIVER, host_deliver, &host_, 127);
        });
        before_load();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string eni = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3"><Config><Master><Info><Name>EoE</Name></Info></Master>
<Slave><Info><Name>coupler</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info></Slave>)" +
                                eni_slave("e128", kSlaves[0], init_commands()) +
                                eni_slave("e1486", kSlaves[1]) + "</Config></EtherCATConfig>\n";
        ASSERT_EQ(load_eni(eni), TARN_S_OK);
        for (const SlaveMailbox& s : kSlaves) {
            ASSERT_EQ(bring_to(s, 2), TARN_S_OK);
            announce(s.station, 1, 2);
        }
        ASSERT_EQ(service_call(master_.master_env(), SVC_VSWITCH_JOIN, std::uint16_t{0}),
                  TARN_S_OK);
    }
    // Runs after the master has started, before the configuration is loaded.
    virtual void before_load() {}
    // The EoE init commands of the first slave.
    virtual std::string init_commands() { return ""; }

    void TearDown() override
    {
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(env, SVC_VSWITCH_EVT_DELIVER, host_deliver, &host_);
        });
        mailbox_test::MailboxSegment::TearDown();
    }

    // A Set IP Parameter request of the master, run to its end: its result, the answer data.
    struct SetIp {
        TARN_MAILBOX_REQUEST* request = nullptr;
        TARN_RESULT result = TARN_S_PENDING;
        std::uint32_t flags = 0;
        Bytes answer;
        bool done = false;
    };
    TARN_RESULT set_ip(std::uint16_t station, Bytes* answer = nullptr,
                       std::uint32_t* flags = nullptr, std::size_t body_size = EOE_SET_IP_BODY_SIZE)
    {
        Bytes body(EOE_SET_IP_BODY_SIZE);
        store_u32(body.data(), EOE_IP_HAS_MAC | EOE_IP_HAS_ADDRESS | EOE_IP_HAS_MASK);
        const Bytes mac = slave_mac(station);
        std::copy(mac.begin(), mac.end(), body.begin() + EOE_IP_MAC_OFFSET);
        const Bytes address = {192, 168, 10, slave_ip_last(station)};
        std::copy(address.begin(), address.end(), body.begin() + EOE_IP_ADDRESS_OFFSET);
        const Bytes mask = {255, 255, 255, 0};
        std::copy(mask.begin(), mask.end(), body.begin() + EOE_IP_MASK_OFFSET);
        SetIp call;
        on_work([&](TARN_ENV* env) {
            TARN_RESULT r = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station,
                                         std::uint32_t{MAILBOX_TYPE_EOE},
                                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &call.request);
            const std::uint8_t header[4] = {0x02, 0x01, 0x00, 0x00};
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, call.request,
                                 std::uint32_t{10});
            }
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, call.request,
                                 std::uint32_t{48}, std::uint32_t{32},
                                 static_cast<const void*>(header));
            }
            std::uint32_t taken = 0;
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, call.request,
                                 static_cast<const void*>(body.data()),
                                 static_cast<std::uint32_t>(std::min(body_size, body.size())),
                                 std::uint32_t{1}, &taken);
            }
            if (TARN_FAILED(r)) {
                call.result = r;
                call.done = true;
            }
        });
        const bool ended = wait_for([&] {
            bool finished = call.done;
            on_work([&](TARN_ENV* env) {
                if (call.done) {
                    return;
                }
                std::uint32_t status = 0;
                service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, call.request, &call.flags,
                             &status);
                if ((call.flags & TARN_MAILBOX_STATUS_FINISHED) != 0) {
                    std::uint8_t buffer[64];
                    std::uint32_t read = 0;
                    const bool error_data = (call.flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0;
                    const TARN_RESULT got =
                        error_data
                            ? service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA, call.request,
                                           static_cast<void*>(buffer), std::uint32_t{64}, &read)
                            : service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, call.request,
                                           static_cast<void*>(buffer), std::uint32_t{64}, &read);
                    call.answer.assign(buffer, buffer + read);
                    call.result = (call.flags & TARN_MAILBOX_STATUS_ERROR_DATA) != 0
                                      ? TARN_E_MBX_ERROR_DATA
                                      : (TARN_FAILED(got) ? got : TARN_RESULT{TARN_S_OK});
                    call.done = finished = true;
                }
            });
            return finished;
        });
        on_work([&](TARN_ENV* env) {
            if (call.request != nullptr) {
                service_call(env, SVC_MAILBOX_REQUEST_DESTROY, call.request);
            }
        });
        if (answer != nullptr) {
            *answer = call.answer;
        }
        if (flags != nullptr) {
            *flags = call.flags;
        }
        return ended ? call.result : TARN_E_CALL_TIMEOUT;
    }

    // A frame into the host port of the switch.
    void from_host(const Bytes& frame)
    {
        TARN_RESULT forwarded = TARN_E_GENERAL;
        on_work([&](TARN_ENV* env) {
            forwarded = service_call(env, SVC_VSWITCH_FORWARD, std::uint16_t{0}, std::uint8_t{0},
                                     frame.data(), static_cast<std::uint32_t>(frame.size()));
        });
        ASSERT_EQ(forwarded, TARN_S_OK);
    }

    // Waits for the host port's next frame (a generous bound).
    bool next_host_frame(Bytes* frame)
    {
        return wait_for([&] {
            const std::lock_guard<std::mutex> guard(host_.lock);
            if (host_.frames.empty()) {
                return false;
            }
            *frame = host_.frames.front();
            host_.frames.erase(host_.frames.begin());
            return true;
        });
    }

    // The host port's next frame within a second (to show that none comes).
    bool wait_for_frame_briefly(Bytes* frame)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < limit) {
            {
                const std::lock_guard<std::mutex> guard(host_.lock);
                if (!host_.frames.empty()) {
                    *frame = host_.frames.front();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    HostPort host_;
};

TEST_F(Eoe, SetIpParameterReachesTheSlaveAndSucceeds)
{
    for (const SlaveMailbox& s : kSlaves) {
        Bytes answer;
        std::uint32_t flags = 0;
        EXPECT_EQ(set_ip(s.station, &answer, &flags), TARN_S_OK) << s.station;
        EXPECT_EQ(flags & TARN_MAILBOX_STATUS_ERROR_DATA, 0u);
        EXPECT_TRUE(answer.empty());
    }
}

TEST_F(Eoe, ASetIpThatTheSlaveRefusesEndsWithItsResultAsErrorData)
{
    Bytes answer;
    std::uint32_t flags = 0;
    EXPECT_EQ(set_ip(kSlaves[0].station, &answer, &flags, 8), TARN_E_MBX_ERROR_DATA);
    EXPECT_NE(flags & TARN_MAILBOX_STATUS_ERROR_DATA, 0u);
    EXPECT_EQ(answer, (Bytes{0x01, 0x00}));
    std::vector<mailbox_test::Event> events;
    for (const mailbox_test::Event& e : events_.of_module(0x3F)) {
        if (e.code == 0x103F0001) {
            events.push_back(e);
        }
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].p1, kSlaves[0].station);
    EXPECT_EQ(events[0].p3, 0x0001u); // unspecified error: the body is too short
}

TEST_F(Eoe, APingFromTheHostPortIsAnsweredByEachSlavesAddressInEverySize)
{
    for (const SlaveMailbox& s : kSlaves) {
        ASSERT_EQ(set_ip(s.station), TARN_S_OK);
    }
    std::uint16_t sequence = 0;
    for (const SlaveMailbox& s : kSlaves) {
        for (std::size_t size :
             {std::size_t{0}, std::size_t{56}, std::size_t{300}, std::size_t{1472}}) {
            SCOPED_TRACE(std::to_string(s.station) + ": " + std::to_string(size));
            const Bytes request = ping(s.station, size, ++sequence);
            from_host(request);
            // Under a slow build a mailbox packet can be repeated once its frame was late: an
            // earlier ping's reply that comes again is passed over.
            Bytes reply;
            do {
                ASSERT_TRUE(next_host_frame(&reply));
            } while (reply.size() > 41 && be16(reply, 40) < sequence);
            ASSERT_EQ(reply.size(), request.size());
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), kHostMac);
            EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), slave_mac(s.station));
            EXPECT_EQ(be16(reply, 12), 0x0800);
            EXPECT_EQ(reply[34], 0); // echo reply
            EXPECT_EQ(be16(reply, 40), sequence);
            EXPECT_EQ(Bytes(reply.begin() + 42, reply.end()),
                      Bytes(request.begin() + 42, request.end()));
        }
    }
}

// The ENI's EoE init commands: a Set IP Parameter request of each command's Data, run when the
// transition module asks for the slave's commands of PRE-OP to SAFE-OP; the slave's result judges
// the command.
class EoeInitCommands : public Eoe {
protected:
    std::string init_commands() override
    {
        std::string text = "<EoE><InitCmds>";
        for (const Bytes& data : commands_) {
            text += "<InitCmd><Transition>PS</Transition><Timeout>0</Timeout><Data>";
            char two[3];
            for (std::uint8_t b : data) {
                std::snprintf(two, sizeof(two), "%02x", b);
                text += two;
            }
            text += "</Data></InitCmd>";
        }
        return text + "</InitCmds></EoE>";
    }
    void SetUp() override {}
    void load(std::vector<Bytes> commands)
    {
        commands_ = std::move(commands);
        Eoe::SetUp();
    }

    // The transition module's call for the slave's commands of PS, waited for (at most 30 s).
    TARN_RESULT run_ps()
    {
        TARN_RESULT hooked = TARN_S_OK;
        TARN_ASYNC_REQUEST* set = nullptr;
        on_work([&](TARN_ENV* env) {
            hooked = service_broadcast(env, SVC_TRANSITION_MAILBOX_INIT_COMMANDS,
                                       kSlaves[0].station, std::uint16_t{0x0080}, &set);
        });
        if (TARN_FAILED(hooked) || set == nullptr) {
            return TARN_FAILED(hooked) ? hooked : TARN_E_GENERAL;
        }
        TARN_RESULT result = TARN_S_PENDING;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result == TARN_S_PENDING && std::chrono::steady_clock::now() < limit) {
            on_work([&](TARN_ENV*) {
                if (set->completed != 0) {
                    asyncreq_get_result(set, &result);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (result == TARN_S_PENDING) {
            return TARN_E_GENERAL;
        }
        on_work([&](TARN_ENV* env) { asyncreq_fire_completion(env, set); });
        return result;
    }

    static Bytes body(std::uint8_t last)
    {
        Bytes data(EOE_SET_IP_BODY_SIZE);
        store_u32(data.data(), EOE_IP_HAS_MAC | EOE_IP_HAS_ADDRESS);
        const Bytes mac = slave_mac(kSlaves[0].station);
        std::copy(mac.begin(), mac.end(), data.begin() + EOE_IP_MAC_OFFSET);
        const Bytes address = {192, 168, 10, last};
        std::copy(address.begin(), address.end(), data.begin() + EOE_IP_ADDRESS_OFFSET);
        return data;
    }

    std::vector<Bytes> commands_;
};

TEST_F(EoeInitCommands, ASetIpCommandGivesTheSlaveItsAddress)
{
    load({body(slave_ip_last(kSlaves[0].station))});
    ASSERT_EQ(run_ps(), TARN_S_OK);
    // The address is the slave's now: it answers a ping.
    const Bytes request = ping(kSlaves[0].station, 32, 1);
    from_host(request);
    Bytes reply;
    ASSERT_TRUE(next_host_frame(&reply));
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[34], 0);
}

TEST_F(EoeInitCommands, ACommandTheSlaveRefusesEndsTheStepWith0x8014)
{
    load({Bytes(8)}); // a body too short for the slave: its result is "unspecified error"
    EXPECT_EQ(run_ps(), TARN_E_TRANSITION);
    // No address: a ping goes unanswered while the switch floods it.
    const Bytes request = ping(kSlaves[0].station, 32, 2);
    from_host(request);
    Bytes reply;
    EXPECT_FALSE(wait_for_frame_briefly(&reply));
}

// The host side through the Ethernet device: the master's TAP device in a network namespace of
// the test's own (made for this process, so that its traffic stays there), given the host address
// 192.168.10.1/24; the kernel's ping and UDP reach the simulated slaves through the switch.
class EoeHost : public Eoe {
protected:
    std::string master_section() override
    {
        return Eoe::master_section() + "eoe.adapter=tarneoe0\n";
    }
    // The TAP device is made by the configuration load, in the namespace of the thread that loads.
    void before_load() override
    {
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/net/tun is absent: the host's TAP device cannot be made";
        }
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace of the test's own (needs root)";
        }
    }
    void TearDown() override
    {
        Eoe::TearDown();
        if (home_ >= 0) {
            // Back home: the namespace goes with its last user, the TAP device with it.
            (void)::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
    }
    int home_ = -1;
    void SetUp() override
    {
        Eoe::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(
            std::system("ip addr add 192.168.10.1/24 dev tarneoe0 && ip link set tarneoe0 up"), 0);
        for (const SlaveMailbox& s : kSlaves) {
            ASSERT_EQ(set_ip(s.station), TARN_S_OK);
        }
    }

    static sockaddr_in slave_address(std::uint16_t station, std::uint16_t port = 0)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0xC0A80A00u | slave_ip_last(station));
        return to;
    }

    // Waits (a generous bound) for a datagram on the socket: its length, or -1.
    static ssize_t receive(int fd, std::uint8_t* buffer, std::size_t size)
    {
        pollfd readable = {fd, POLLIN, 0};
        if (::poll(&readable, 1, 20000) != 1) {
            return -1;
        }
        return ::recv(fd, buffer, size, 0);
    }
};

TEST_F(EoeHost, TheHostsPingOfEachSlaveIsAnswered)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    std::uint16_t sequence = 0;
    for (const SlaveMailbox& s : kSlaves) {
        for (std::size_t size : {std::size_t{56}, std::size_t{1400}}) {
            SCOPED_TRACE(std::to_string(s.station) + ": " + std::to_string(size));
            std::vector<std::uint8_t> echo(8 + size);
            echo[0] = ICMP_ECHO;
            echo[4] = 0x42;
            echo[7] = static_cast<std::uint8_t>(++sequence);
            for (std::size_t i = 0; i < size; ++i) {
                echo[8 + i] = static_cast<std::uint8_t>(i ^ sequence);
            }
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i + 1 < echo.size(); i += 2) {
                sum += static_cast<std::uint32_t>(echo[i] << 8 | echo[i + 1]);
            }
            while ((sum >> 16) != 0) {
                sum = (sum & 0xFFFF) + (sum >> 16);
            }
            echo[2] = static_cast<std::uint8_t>(~sum >> 8);
            echo[3] = static_cast<std::uint8_t>(~sum);
            const sockaddr_in to = slave_address(s.station);
            ASSERT_EQ(::sendto(fd, echo.data(), echo.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(echo.size()));
            // The raw socket sees every ICMP packet: the reply is the one of this sequence.
            bool answered = false;
            std::uint8_t reply[2048];
            for (int tries = 0; tries < 8 && !answered; ++tries) {
                const ssize_t n = receive(fd, reply, sizeof(reply));
                ASSERT_GT(n, 0);
                const std::size_t header = std::size_t{reply[0] & 0x0Fu} * 4;
                answered = static_cast<std::size_t>(n) == header + echo.size() &&
                           reply[header] == ICMP_ECHOREPLY && reply[header + 7] == echo[7] &&
                           std::equal(echo.begin() + 8, echo.end(), reply + header + 8);
            }
            EXPECT_TRUE(answered);
        }
    }
    ::close(fd);
}

TEST_F(EoeHost, AUdpDatagramOfTheHostComesBackFromTheSlavesEchoPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const SlaveMailbox& s : kSlaves) {
        const std::string text = "datagram for " + std::to_string(s.station);
        const sockaddr_in to = slave_address(s.station, 7);
        ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof(to)),
                  static_cast<ssize_t>(text.size()));
        std::uint8_t back[256];
        const ssize_t n = receive(fd, back, sizeof(back));
        ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back), text.size()), text);
    }
    ::close(fd);
}

} // namespace
