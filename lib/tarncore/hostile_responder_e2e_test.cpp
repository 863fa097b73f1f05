// Received frames that no slave produces, over a real wire: the master's one channel is an
// AF_PACKET adapter on a veth pair, and on the other end, in a network namespace of its own, a
// responder of the test answers every frame it sees, as a segment would or spoiled in one way.
// A frame that is not what was sent is refused whole: none of its commands gets data, a working
// counter or a header, the transfer ends as one that got no answer, and the router counts the
// frame under its reason; a well-formed answer is taken. Skipped where veth is not allowed.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "pktdrv/raw_socket.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"
#include "transport/commands/commands_services.h"

#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What the responder does to the frame before it sends it back.
using Spoil = std::function<void(Bytes&)>;

// The offset of datagram i's header in a frame as the master laid it out.
std::size_t datagram_at(const Bytes& frame, std::size_t i)
{
    std::size_t at = tarn::base::FRAME_HEADER_SIZE;
    for (std::size_t k = 0; k < i; ++k) {
        at += tarn::base::DATAGRAM_OVERHEAD +
              (tarn::base::load_u16(frame.data() + at + tarn::base::DATAGRAM_LENGTH_OFFSET) &
               tarn::base::DATAGRAM_LENGTH_MASK);
    }
    return at;
}

std::size_t last_datagram_at(const Bytes& frame)
{
    std::size_t i = 0;
    while ((tarn::base::load_u16(frame.data() + datagram_at(frame, i) +
                                 tarn::base::DATAGRAM_LENGTH_OFFSET) &
            tarn::base::DATAGRAM_MORE_FOLLOWS) != 0) {
        ++i;
    }
    return datagram_at(frame, i);
}

// Answers every EtherCAT frame that reaches the other end of the pair, from a thread inside the
// segment's namespace: each datagram's working counter set to 1 and its data to 0x5A, then the
// current spoil applied.
class Responder {
public:
    bool start(const std::string& ns, const std::string& interface_name, std::string& error)
    {
        std::atomic<int> ready{0};
        thread_ = std::thread([&, ns, interface_name] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
            std::string why;
            if (!entered || !socket_.open(interface_name, why)) {
                error = entered ? why : "cannot enter the segment's namespace";
                ready = -1;
                return;
            }
            ready = 1;
            serve();
        });
        while (ready.load() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        return ready.load() == 1;
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ~Responder() { stop(); }

    void set_spoil(Spoil spoil)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        spoil_ = std::move(spoil);
    }
    int answered() const { return answered_.load(); }

private:
    void serve()
    {
        std::array<std::uint8_t, 1600> buffer{};
        while (!stop_.load()) {
            pollfd entry{socket_.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) {
                continue;
            }
            const long length = socket_.receive(buffer.data(), buffer.size());
            if (length <= 0 || !tarn::base::is_ethercat_frame(buffer.data(), length)) {
                continue;
            }
            Bytes frame(buffer.data(), buffer.data() + length);
            answer(frame);
            {
                const std::lock_guard<std::mutex> guard(lock_);
                if (spoil_) {
                    spoil_(frame);
                }
            }
            socket_.send(frame.data(), frame.size());
            ++answered_;
        }
    }
    static void answer(Bytes& frame)
    {
        const std::size_t end =
            tarn::base::FRAME_HEADER_SIZE +
            (tarn::base::load_u16(frame.data() + 14) & tarn::base::ECAT_HEADER_LENGTH_MASK);
        tarn::base::DatagramSpan span{};
        for (std::size_t at = tarn::base::FRAME_HEADER_SIZE;
             tarn::base::read_datagram(frame.data(), end, at, &span);
             at += tarn::base::DATAGRAM_OVERHEAD + span.data_length) {
            std::fill_n(frame.data() + at + tarn::base::DATAGRAM_HEADER_SIZE, span.data_length,
                        0x5A);
            tarn::base::store_u16(
                frame.data() + at + tarn::base::DATAGRAM_HEADER_SIZE + span.data_length, 1);
            if (!span.more_follows) {
                break;
            }
        }
    }

    tarn::pktdrv::RawSocket socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::mutex lock_;
    Spoil spoil_;
};

// One command of a list with destinations that show whether anything of the answer reached it.
struct Destinations {
    std::array<std::uint8_t, 8> data;
    std::array<std::uint8_t, 10> header;
    std::uint16_t wkc;
    std::atomic<int> completions{0};
    void reset()
    {
        data.fill(0xEE);
        header.fill(0xEE);
        wkc = 0xEEEE;
        completions = 0;
    }
    bool untouched() const
    {
        for (std::uint8_t byte : data) {
            if (byte != 0xEE) {
                return false;
            }
        }
        for (std::uint8_t byte : header) {
            if (byte != 0xEE) {
                return false;
            }
        }
        return wkc == 0xEEEE && completions.load() == 0;
    }
};

void count_completion(TARN_ENV*, void* context, std::uint8_t*, std::uint32_t, std::uint32_t)
{
    ++static_cast<Destinations*>(context)->completions;
}

class HostileResponder : public mcmd_test::SegmentMaster {
protected:
    void before_master() override
    {
        std::string why_not;
        veth_ = tarn::pktdrv::test::VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        // The resource manager is reached over the loopback of the master's namespace.
        ASSERT_EQ(tarn::pktdrv::test::run_command("ip -n " + veth_->master_namespace() +
                                                  " link set lo up"),
                  0);
        std::string error;
        ASSERT_TRUE(responder_.start(veth_->sim_namespace(), veth_->sim_interface(), error))
            << error;
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
    }
    std::string adapter() override { return veth_->master_interface(); }
    void TearDown() override
    {
        if (master_.handle() != 0) {
            for (TARN_COMMAND* command : commands_) {
                service_call(master_.master_env(), SVC_SCHEDULER_COMMAND_FREE, command);
            }
            for (TARN_COMMAND_LIST* list : lists_) {
                service_call(master_.master_env(), SVC_SCHEDULER_LIST_FREE, list);
            }
        }
        SegmentMaster::TearDown();
        responder_.stop();
        if (veth_) {
            veth_->leave();
        }
        veth_.reset();
    }

    TARN_ROUTER_RECEIVE_STATISTICS statistics()
    {
        TARN_ROUTER_RECEIVE_STATISTICS out{};
        EXPECT_EQ(service_call(master_.master_env(), SVC_ROUTER_GET_RECEIVE_STATISTICS, &out),
                  TARN_S_OK);
        return out;
    }

    // Sends a list of count BRD commands of 2 bytes in one frame, with no time to wait for an
    // answer beyond the moment the frame left; waits until the responder has answered it and
    // the router has taken or refused the answer, then lets the transfer expire. Its result.
    TARN_RESULT send(std::size_t count)
    {
        TARN_RESULT result = TARN_E_GENERAL;
        const int answered = responder_.answered();
        const TARN_ROUTER_RECEIVE_STATISTICS before = statistics();
        TARN_ENV* master = master_.master_env();
        TARN_COMMAND_LIST* list = nullptr;
        if (service_call(master, SVC_SCHEDULER_LIST_CREATE, &list) != TARN_S_OK) {
            return result;
        }
        lists_.push_back(list);
        for (std::size_t i = 0; i < count; ++i) {
            Destinations& d = destinations_[i];
            d.reset();
            TARN_COMMAND* command = nullptr;
            if (service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x0130} << 16,
                             TARN_COMMAND_TYPE{7}, 2u, &command) != TARN_S_OK) {
                return result;
            }
            commands_.push_back(command);
            service_call(master, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, command, d.data.data());
            service_call(master, SVC_SCHEDULER_COMMAND_SET_HEADER_BUFFER, command, d.header.data());
            service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &d.wkc);
            service_call(master, SVC_SCHEDULER_COMMAND_SET_COMPLETION, command, count_completion,
                         static_cast<void*>(&d));
            service_call(master, SVC_SCHEDULER_LIST_ADD, list, command);
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        if (service_call(master, SVC_SCHEDULER_TRANSFER_CREATE, &request) != TARN_S_OK) {
            return result;
        }
        service_call(master, SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT, request,
                     std::uint64_t{0});
        if (service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(list), &request) !=
            TARN_S_OK) {
            return result;
        }
        service_call(master, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000});
        // Answered, and the answer either taken (the commands completed) or refused (counted).
        const auto end = std::chrono::steady_clock::now() + tarn::pktdrv::test::kPatience;
        while (std::chrono::steady_clock::now() < end &&
               !(responder_.answered() > answered && (destinations_[0].completions.load() != 0 ||
                                                      statistics().refused != before.refused))) {
            std::this_thread::sleep_for(1ms);
        }
        // Past its transferring deadline, the moment the frame left: an expiry ends it unless
        // its answer was taken.
        master_.rt([&](TARN_ENV* rt) {
            std::this_thread::sleep_for(1ms);
            service_call_task(rt, SVC_SCHEDULER_EXPIRE.id, TARN_S_OK, 0);
        });
        service_call(master, SVC_MASTER_LOCK);
        result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master, SVC_ASYNCREQ_FIRE, request);
        service_call(master, SVC_MASTER_UNLOCK);
        return result;
    }

    std::unique_ptr<tarn::pktdrv::test::VethPair> veth_;
    Responder responder_;
    std::array<Destinations, 3> destinations_;
    std::vector<TARN_COMMAND*> commands_;
    std::vector<TARN_COMMAND_LIST*> lists_;
};

TEST_F(HostileResponder, EveryAnswerNoSlaveWouldSendIsRefusedWholeAndCounted)
{
    // A well-formed answer first: taken, every command served.
    ASSERT_EQ(send(3), TARN_S_OK);
    for (const Destinations& d : destinations_) {
        EXPECT_EQ(d.wkc, 1u);
        EXPECT_EQ(d.data[0], 0x5A);
        EXPECT_EQ(d.completions.load(), 1);
    }
    EXPECT_EQ(statistics().refused, 0u);

    struct Case {
        const char* name;
        std::size_t datagrams;
        Spoil spoil;
        std::uint32_t TARN_ROUTER_RECEIVE_STATISTICS::*count;
    };
    const Case cases[] = {
        {"EtherCAT type 5", 1,
         [](Bytes& f) { f[15] = static_cast<std::uint8_t>(0x50 | (f[15] & 0x0F)); },
         &TARN_ROUTER_RECEIVE_STATISTICS::not_ethercat},
        {"another command in the second datagram", 3, [](Bytes& f) { f[datagram_at(f, 1)] = 8; },
         &TARN_ROUTER_RECEIVE_STATISTICS::not_as_sent},
        {"the last datagram runs past the frame", 3,
         [](Bytes& f) { f[last_datagram_at(f) + tarn::base::DATAGRAM_LENGTH_OFFSET] += 40; },
         &TARN_ROUTER_RECEIVE_STATISTICS::bad_length},
        {"more-follows on the last of three", 3,
         [](Bytes& f) { f[last_datagram_at(f) + tarn::base::DATAGRAM_LENGTH_OFFSET + 1] |= 0x80; },
         &TARN_ROUTER_RECEIVE_STATISTICS::bad_chain},
        {"more-follows on the only one", 1,
         [](Bytes& f) { f[last_datagram_at(f) + tarn::base::DATAGRAM_LENGTH_OFFSET + 1] |= 0x80; },
         &TARN_ROUTER_RECEIVE_STATISTICS::bad_chain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TARN_ROUTER_RECEIVE_STATISTICS before = statistics();
        responder_.set_spoil(c.spoil);
        EXPECT_EQ(send(c.datagrams), TARN_E_FRAME_WAIT_TIMEOUT);
        for (std::size_t i = 0; i < c.datagrams; ++i) {
            EXPECT_TRUE(destinations_[i].untouched()) << "command " << i;
        }
        const TARN_ROUTER_RECEIVE_STATISTICS after = statistics();
        EXPECT_EQ(after.refused, before.refused + 1);
        EXPECT_EQ(after.*c.count, before.*c.count + 1);
    }

    // And the master goes on taking what a slave would send.
    responder_.set_spoil(nullptr);
    ASSERT_EQ(send(1), TARN_S_OK);
    EXPECT_EQ(destinations_[0].wkc, 1u);
}

} // namespace
