// The mailbox transport on a master of the whole library whose one channel is a simulated segment:
// requests of the master written into a slave's receive mailbox and answered out of its send
// mailbox through mailbox streams, with the commands their sizes need, the counters, the repeat
// of a packet whose frame was lost, the slave's error replies, BOOT, packets the slave sends on
// its own, the counter pools, the settings and the configuration load's failures.
//
// The slaves are brought to their states with bare datagrams, and the transition module's events
// are raised by the test, as the state machine will; the protocol engine is the tests' own.
#include "core/memory/heap.h"
#include "core/registrar/registrar_services.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "mailbox/machine/mailbox.h"
#include "mailbox/machine/mailbox_services.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "master/systime/systime.h"
#include "master/systime/systime_services.h"
#include "runtime/params/params_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::Datagram;
using mailbox_test::Request;
using mailbox_test::SlaveMailbox;

constexpr std::uint8_t kFprd = 4;
constexpr std::uint8_t kFpwr = 5;
constexpr std::uint8_t kCoe = 3;
constexpr std::uint8_t kFoe = 4;
constexpr std::uint8_t kSoe = 5;

// The drive, second on the segment, with mailboxes of 128 bytes.
constexpr SlaveMailbox kDrive = {1, 1002, 0x1000, 128, 0x1080, 128};
constexpr SlaveMailbox kDriveBoot = {1, 1002, 0x1100, 128, 0x1180, 128};

// CoE SDO requests (CoE header: number 0, service 2 = SDO request).
using mailbox_test::sdo_upload;

Bytes sdo_download(std::uint16_t index, std::size_t bytes)
{
    Bytes data = {0x00,
                  0x20,
                  0x21,
                  static_cast<std::uint8_t>(index),
                  static_cast<std::uint8_t>(index >> 8),
                  0x00,
                  static_cast<std::uint8_t>(bytes),
                  static_cast<std::uint8_t>(bytes >> 8),
                  0,
                  0};
    for (std::size_t i = 0; i < bytes; ++i) {
        data.push_back(static_cast<std::uint8_t>(i));
    }
    return data;
}

std::string segment(const std::string& faults = "", const std::string& mailbox = "")
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="mailbox">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="128" In="128" OutStart="0x1000" InStart="0x1080"
             BootOut="128" BootIn="128" BootOutStart="0x1100" BootInStart="0x1180" )" +
           mailbox + R"(/>
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="112"/>
    <Object Index="0x2001" Type="OCTET_STRING" Bytes="111"/>
  </Slave>
  <Faults>)" +
           faults +
           R"(</Faults>
</Segment>
)";
}

// The ENI of the segment: the coupler without a mailbox, the drive with CoE, FoE and SoE (the
// simulated drive serves CoE alone) and a Bootstrap mailbox.
std::string eni(const std::string& poll = "<PollTime>10</PollTime>",
                const std::string& protocols = "<Protocol>CoE</Protocol><Protocol>FoE</Protocol>"
                                               "<Protocol>SoE</Protocol>")
{
    return mailbox_test::coupler_and_drive_eni("Mailbox", kDrive, poll, protocols + R"(
        <Bootstrap>
          <Send><Start>4352</Start><Length>128</Length></Send>
          <Recv><Start>4480</Start><Length>128</Length></Recv>
        </Bootstrap>)");
}

class Mailbox : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(faults_, mailbox_); }
    std::string master_section() override { return section_; }

    // The configuration loaded and the drive's mailbox active in PRE-OP.
    void go_preop(const std::string& document = eni())
    {
        ASSERT_EQ(load_eni(document), TARN_S_OK);
        ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
        wire_.clear();
        announce(kDrive.station, 1, 2);
    }

    // A request and its answer.
    TARN_RESULT exchange(std::uint8_t type, const Bytes& data, Bytes* answer = nullptr)
    {
        Request request;
        const TARN_RESULT sent = send(request, kDrive.station, type, data);
        if (TARN_FAILED(sent)) {
            return sent;
        }
        const TARN_RESULT result = finish(request);
        if (answer != nullptr) {
            *answer = request.answer;
        }
        return result;
    }

    // Frames of the drive's mailbox reads (its FPRDs) on their way back: `lose` sees each such
    // datagram, may change it, and loses the whole frame by answering true.
    void on_drive_reads(std::function<bool(mailbox_test::FrameDatagram&)> lose)
    {
        wire_.set_on_receive([lose = std::move(lose)](TARN_FRAME_BUFFER* chain) {
            for (mailbox_test::FrameDatagram d : mailbox_test::frame_datagrams(chain)) {
                if (d.command == kFprd && d.adp == kDrive.station && lose(d)) {
                    return true;
                }
            }
            return false;
        });
    }

    // The read of the drive's last send-mailbox byte that the slave answered: the read that hands
    // a packet back.
    static bool hands_back(const mailbox_test::FrameDatagram& d)
    {
        // A read that covers the mailbox's last byte.
        return d.ado + d.length == kDrive.in_start + kDrive.in_size && d.wkc != 0;
    }

    // The mailbox datagrams of a slave that it answered, as they came back.
    std::vector<Datagram> served(const SlaveMailbox& slave)
    {
        std::vector<Datagram> out;
        for (Datagram& d : wire_.received_datagrams()) {
            if (d.adp == slave.station && d.wkc != 0 &&
                (d.command == kFprd || d.command == kFpwr) &&
                ((d.ado >= slave.out_start && d.ado < slave.out_start + slave.out_size) ||
                 (d.ado >= slave.in_start && d.ado < slave.in_start + slave.in_size))) {
                out.push_back(std::move(d));
            }
        }
        return out;
    }

    bool has_event(std::uint32_t code)
    {
        for (const mailbox_test::Event& e : events_.snapshot()) {
            if (e.code == code) {
                return true;
            }
        }
        return false;
    }

    // Waits until the drive's send mailbox has read empty twice more: what the slave sent on its
    // own has all been taken before the master goes.
    void settle()
    {
        const auto empty_reads = [this] {
            std::size_t n = 0;
            for (const Datagram& d : wire_.received_datagrams()) {
                n += d.command == kFprd && d.adp == kDrive.station && d.ado == kDrive.in_start &&
                             d.wkc == 0
                         ? 1
                         : 0;
            }
            return n;
        };
        const std::size_t before = empty_reads();
        EXPECT_TRUE(wait_for([&] { return empty_reads() >= before + 2; }));
    }

    std::string faults_;
    std::string mailbox_; // attributes of the drive's <Mailbox>
    std::string section_;
};

// (command, offset in the area, length) of the datagrams a slave served.
struct Access {
    std::uint8_t command;
    std::uint16_t offset;
    std::size_t length;
    bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Access& a)
{
    return os << (a.command == kFprd ? "FPRD" : "FPWR") << "@+" << a.offset << "x" << a.length;
}

TEST_F(Mailbox, EachPacketTakesTheCommandsItsSizeNeeds)
{
    go_preop();
    struct Case {
        const char* what;
        Bytes request;
        std::vector<Access> accesses;
    };
    const Case cases[] = {
        // Every write is one of the whole receive mailbox (the mailbox changes hands at its last
        // byte), and every answer is read as its header and then the whole send mailbox, which
        // hands it back at its last byte, however long the packet.
        {"an answer as long as the mailbox",
         sdo_upload(0x2000),
         {{kFpwr, 0, 128}, {kFprd, 0, 6}, {kFprd, 0, 128}}},
        {"an answer one byte shorter",
         sdo_upload(0x2001),
         {{kFpwr, 0, 128}, {kFprd, 0, 6}, {kFprd, 0, 128}}},
        {"a request as long as the mailbox",
         sdo_download(0x2000, 112),
         {{kFpwr, 0, 128}, {kFprd, 0, 6}, {kFprd, 0, 128}}},
        {"a request one byte shorter",
         sdo_download(0x2000, 111),
         {{kFpwr, 0, 128}, {kFprd, 0, 6}, {kFprd, 0, 128}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wire_.clear();
        Bytes answer;
        ASSERT_EQ(exchange(kCoe, c.request, &answer), TARN_S_OK);
        std::vector<Access> seen;
        for (const Datagram& d : served(kDrive)) {
            const std::uint16_t base = d.command == kFpwr ? kDrive.out_start : kDrive.in_start;
            seen.push_back({d.command, static_cast<std::uint16_t>(d.ado - base), d.data.size()});
        }
        EXPECT_EQ(seen, c.accesses);
        EXPECT_FALSE(answer.empty());
    }
}

TEST_F(Mailbox, TheSendCounterRunsOneToSevenAndStartsOverWhenTheMailboxIsActiveAgain)
{
    go_preop();
    const auto counters = [this] {
        std::vector<int> out;
        for (const Datagram& d : served(kDrive)) {
            if (d.command == kFpwr && d.ado == kDrive.out_start) {
                out.push_back(tarn::base::mailbox_counter(d.data.data()));
            }
        }
        return out;
    };
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK) << i;
    }
    EXPECT_EQ(counters(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));
    // Back to INIT and up again: the mailbox starts over, and so does the slave.
    announce(kDrive.station, 2, 1);
    ASSERT_EQ(bring_to(kDrive, 1), TARN_S_OK);
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    wire_.clear();
    announce(kDrive.station, 1, 2);
    ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
    ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
    EXPECT_EQ(counters(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(has_event(0x101F0003)) << "the slave's counters were followed";
}

// The frame that handed the slave's send mailbox back (its last byte read) is lost: the slave has
// let the packet go, the master has not taken it. The next packet carries the next counter, and
// the master asks the slave to repeat the lost one before it takes anything else. The slave's
// application acknowledges the repeat at once, or only after the master has looked once.
TEST_F(Mailbox, APacketWhoseFrameWasLostIsRepeatedBeforeTheNext)
{
    faults_ = R"(<Emergency Slave="drive" Frame="1" Code="0x8110" Count="2"/>)";
    for (const bool late_acknowledge : {false, true}) {
        SCOPED_TRACE(late_acknowledge ? "acknowledged late" : "acknowledged at once");
        TearDown();
        SetUp();
        int released = 0;
        int checks = 0;
        on_drive_reads([&](mailbox_test::FrameDatagram& d) {
            if (hands_back(d) && released++ == 0) {
                return true; // lose the answer of the first release
            }
            if (d.ado == 0x080E && d.length == 2 && checks++ == 0 && late_acknowledge) {
                d.data[1] ^= 0x02; // the acknowledge has not come yet
            }
            return false;
        });
        go_preop();
        Bytes answer;
        ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK);
        // The headers of the packets read, the repeated one among them.
        const auto counters = [this] {
            std::vector<int> out;
            for (const Datagram& d : served(kDrive)) {
                if (d.command == kFprd && d.ado == kDrive.in_start && d.data.size() == 6) {
                    out.push_back(tarn::base::mailbox_counter(d.data.data()));
                }
            }
            return out;
        };
        // The test's engine takes the first CoE packet as the answer; the poll timer reads the
        // rest.
        EXPECT_TRUE(wait_for([&] { return counters().size() >= 5; }));
        // Both emergencies and then the answer came, in the slave's order.
        std::vector<std::uint32_t> codes;
        for (const mailbox_test::Event& e : events_.of_module(0x1F)) {
            codes.push_back(e.code);
        }
        const std::vector<std::uint32_t> expected = {0x101F0007, 0x101F0003, 0x401F0008, 0x401F0008,
                                                     0x401F0009};
        std::vector<std::uint32_t> repeat;
        std::copy_if(codes.begin(), codes.end(), std::back_inserter(repeat), [](std::uint32_t c) {
            return c == 0x101F0007 || c == 0x101F0003 || c == 0x401F0008 || c == 0x401F0009;
        });
        EXPECT_EQ(repeat, expected);
        // After the acknowledge the repeated packet (counter 1) is read, then the one that
        // waited behind it.
        EXPECT_EQ(counters(), (std::vector<int>{1, 2, 1, 2, 3}));
        EXPECT_EQ(checks, late_acknowledge ? 2 : 1);
        EXPECT_FALSE(answer.empty());
        settle();
    }
}

// A slave that keeps no counter puts 0 into every packet: each is taken as it comes, without a
// complaint about the counter, and what it sends on its own (two emergencies) comes through too.
TEST_F(Mailbox, ASlaveThatKeepsNoCounterIsTakenAsItSends)
{
    mailbox_ = R"(Counter="0")";
    faults_ = R"(<Emergency Slave="drive" Frame="1" Code="0x8110" Count="2"/>)";
    TearDown();
    SetUp();
    mailbox_test::UnsolicitedSink& sink = sink_;
    install_unsolicited_sink(sink);
    go_preop();
    ASSERT_TRUE(wait_for([&] { return sink.count() >= 2; }));
    for (int i = 0; i < 3; ++i) {
        Bytes answer;
        ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK) << i;
        ASSERT_GE(answer.size(), 4u);
        EXPECT_EQ(answer[1] >> 4, 3) << "an SDO response";
    }
    for (const Datagram& d : served(kDrive)) {
        if (d.command == kFprd && d.ado == kDrive.in_start && d.data.size() == 6) {
            EXPECT_EQ(tarn::base::mailbox_counter(d.data.data()), 0);
        }
    }
    EXPECT_FALSE(has_event(0x101F0003));
    settle();
}

// The frame that handed the answer back is lost and the slave has nothing more to send: the
// mailbox reads empty, no counter tells of the loss. The master asks for the repeat all the same
// and the answer comes. A lost read of an empty mailbox asks for none.
TEST_F(Mailbox, ALostAnswerIsRepeatedThoughNothingFollowsIt)
{
    section_ = "mailbox.coe.defaulttimeoutms=3000\n";
    TearDown();
    SetUp();
    std::atomic<int> released{0};
    std::atomic<int> empty{0};
    on_drive_reads([&](mailbox_test::FrameDatagram& d) {
        if (hands_back(d) && released++ == 0) {
            return true;
        }
        return d.ado == kDrive.in_start && d.wkc == 0 && empty++ == 0;
    });
    go_preop();
    ASSERT_TRUE(wait_for([&] { return empty > 1; }));
    EXPECT_FALSE(has_event(0x401F0008)) << "a lost read of an empty mailbox";
    Bytes answer;
    ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[1] >> 4, 3) << "an SDO response";
    EXPECT_TRUE(has_event(0x401F0009));
    EXPECT_FALSE(has_event(0x101F0003)) << "the repeated packet has the counter expected";
    settle();
}

// As above, and the frame of the repeat's first read is lost too (the link gone for a moment): an
// empty mailbox and a slave that did not answer at all look alike, so the exchange waits on, and
// the repeat asked for by the next empty read brings the answer.
TEST_F(Mailbox, ALostAnswerOutlastsARepeatWhoseFirstReadGotNoAnswer)
{
    section_ = "mailbox.coe.defaulttimeoutms=3000\n";
    TearDown();
    SetUp();
    std::atomic<int> released{0};
    std::atomic<int> asked{0};
    on_drive_reads([&](mailbox_test::FrameDatagram& d) {
        if (hands_back(d) && released++ == 0) {
            return true;
        }
        return d.ado == 0x080E && d.length == 1 && asked++ == 0;
    });
    go_preop();
    Bytes answer;
    ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[1] >> 4, 3) << "an SDO response";
    EXPECT_GE(asked.load(), 2) << "the repeat was asked for again";
    EXPECT_TRUE(has_event(0x401F0009));
    settle();
}

// On WORK, in front of the time services: the last delay the poll timer was given (the poll step
// gives it "never" once nothing waits at a slave without a poll time).
std::atomic<std::uint64_t> g_poll_delay{0};

TARN_RESULT note_poll_delay(TARN_ENV* env, void*, TARN_SYSTIME_TIMER* timer, std::uint64_t delay,
                            std::uint64_t period)
{
    g_poll_delay.store(delay);
    const TARN_SERVICE_SLOT* next =
        env->slots[env_slot_number(SVC_SYSTIME_TIMER_SET_DEADLINE.id)].next;
    using Handler = decltype(SVC_SYSTIME_TIMER_SET_DEADLINE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, timer, delay, period);
}

// A slave without a poll time is read only while something waits at it. An answer whose handover
// was lost is not had back before its exchange times out (every repeat's first read gets no
// answer); once nothing waits, the loss is forgotten. The next request's first read finds the
// mailbox empty (the slave is still at work): no repeat is asked for, which would hand the old
// answer to the new request, and the request gets its own.
TEST_F(Mailbox, ALostAnswerWhoseExchangeEndedIsNotAskedForByTheNextRequest)
{
    section_ = "mailbox.coe.defaulttimeoutms=300\n";
    TearDown();
    SetUp();
    std::atomic<int> released{0};
    std::atomic<bool> link_down{true};      // the repeat's first read gets no answer
    std::atomic<bool> still_working{false}; // the next header read finds the mailbox empty
    on_drive_reads([&](mailbox_test::FrameDatagram& d) {
        if (hands_back(d) && released++ == 0) {
            return true;
        }
        if (d.ado == 0x080E && d.length == 1 && link_down.load()) {
            return true;
        }
        if (d.ado == kDrive.in_start && d.length == tarn::base::MAILBOX_HEADER_SIZE &&
            d.wkc != 0 && still_working.exchange(false)) {
            d.data[d.length] = 0; // its working counter
            d.data[d.length + 1] = 0;
        }
        return false;
    });
    go_preop(eni(""));
    ASSERT_EQ(on_work([](TARN_ENV* work) {
                  ASSERT_EQ(env_register_handler(work, SVC_SYSTIME_TIMER_SET_DEADLINE,
                                                 note_poll_delay, nullptr, 250),
                            TARN_S_OK);
              }),
              TARN_S_OK);
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_E_CALL_TIMEOUT);
    EXPECT_GE(released.load(), 1);
    EXPECT_TRUE(wait_for([] { return g_poll_delay.load() == TARN_TIME_NEVER; }))
        << "the poll step found nothing waiting";
    link_down.store(false);
    still_working.store(true);
    events_.clear();
    Bytes answer;
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK);
    EXPECT_FALSE(still_working.load()) << "the request's first answered read was taken as empty";
    EXPECT_FALSE(has_event(0x401F0008)) << "the next request asked for the old answer";
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[1] >> 4, 3) << "an SDO response";
    on_work([](TARN_ENV* work) {
        env_unregister_handler(work, SVC_SYSTIME_TIMER_SET_DEADLINE, note_poll_delay, nullptr);
    });
}

// A repeat whose request never shows in the slave's activate register: the master reads the
// register again while an exchange waits, and stops when none does; the slave's mailbox then
// serves the next request.
TEST_F(Mailbox, ARepeatRequestThatNeverShowsEndsWithTheExchangesThatWaited)
{
    section_ = "mailbox.coe.defaulttimeoutms=500\n";
    TearDown();
    SetUp();
    std::atomic<int> released{0};
    std::atomic<int> checks{0};
    on_drive_reads([&](mailbox_test::FrameDatagram& d) {
        if (hands_back(d) && released++ == 0) {
            return true;
        }
        if (d.ado == 0x080E && d.length == 2) {
            ++checks;
            d.data[0] ^= 0x02; // the request written is never read back
        }
        return false;
    });
    go_preop();
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_E_CALL_TIMEOUT);
    EXPECT_GT(checks.load(), 0);
    // The register is read no more once nothing waits.
    const auto quiet = [&] {
        const int before = checks.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return checks.load() == before;
    };
    EXPECT_TRUE(wait_for(quiet));
    wire_.set_on_receive(nullptr);
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
    settle();
}

// The frame that handed a request to the slave (the write of the receive mailbox's last byte) is
// lost on its way back: the slave has the request, the master cannot know. The exchange ends
// with 0x8041, the slave's answer comes on its own; the next request takes the next counter,
// for a slave drops a request whose counter is that of the one before as its repetition.
TEST_F(Mailbox, ARequestWhoseFrameWasLostOnItsWayBackStillTakesACounter)
{
    section_ = "mailbox.coe.defaulttimeoutms=3000\n";
    TearDown();
    SetUp();
    int handed = 0;
    wire_.set_on_receive([&](TARN_FRAME_BUFFER* chain) {
        for (const mailbox_test::FrameDatagram& d : mailbox_test::frame_datagrams(chain)) {
            if (d.command == kFpwr && d.adp == kDrive.station &&
                d.ado + d.length == kDrive.out_start + kDrive.out_size && d.wkc != 0 &&
                handed++ == 0) {
                return true;
            }
        }
        return false;
    });
    mailbox_test::UnsolicitedSink& sink = sink_;
    install_unsolicited_sink(sink);
    go_preop();
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_E_ABORTED);
    // The answer to the lost request comes as a packet of the slave's own; then the next request.
    ASSERT_TRUE(wait_for([&] { return sink.count() >= 1; }));
    Bytes answer;
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000), &answer), TARN_S_OK);
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[1] >> 4, 3) << "an SDO response";
    std::vector<int> counters;
    for (const Datagram& d : wire_.sent_datagrams()) {
        if (d.command == kFpwr && d.adp == kDrive.station && d.ado == kDrive.out_start) {
            counters.push_back(tarn::base::mailbox_counter(d.data.data()));
        }
    }
    EXPECT_EQ(counters, (std::vector<int>{1, 2}));
    settle();
}

TEST_F(Mailbox, ErrorRepliesOfTheSlaveEndTheWaitingExchangeWithTheirCode)
{
    section_ = "mailbox.soe.defaulttimeoutms=300\n";
    TearDown();
    SetUp();
    go_preop();
    // The drive serves no SoE: detail 2, the protocol is not supported.
    EXPECT_EQ(exchange(kSoe, {0x01, 0x00, 0x00, 0x00}), TARN_E_MAILBOX_NOT_SUPPORTED);
    // A CoE request too short for its header: detail 6.
    EXPECT_EQ(exchange(kCoe, {0x00}), TARN_E_MBX_DATA_TOO_SHORT);
    const std::vector<mailbox_test::Event> events = events_.snapshot();
    std::vector<std::uint32_t> details;
    for (const mailbox_test::Event& e : events) {
        if (e.code == 0x101F0001) {
            EXPECT_EQ(e.p1, kDrive.station);
            details.push_back(e.p2);
            EXPECT_EQ(e.p3, e.p2 == 2 ? TARN_E_MAILBOX_NOT_SUPPORTED : 0x8630u + e.p2);
        }
    }
    EXPECT_EQ(details, (std::vector<std::uint32_t>{2, 6}));

    // A reply whose Type word is not "mailbox error" is malformed: an event, and the exchange
    // waits on until its stream times out.
    events_.clear();
    on_drive_reads([](mailbox_test::FrameDatagram& d) {
        if (d.ado == kDrive.in_start && d.length >= 10 && tarn::base::mailbox_type(d.data) == 0) {
            d.data[6] = 3;
        }
        return false;
    });
    EXPECT_EQ(exchange(kSoe, {0x01, 0x00, 0x00, 0x00}), TARN_E_CALL_TIMEOUT);
    bool malformed = false;
    for (const mailbox_test::Event& e : events_.snapshot()) {
        if (e.code == 0x101F000A && e.p3 == TARN_E_MBX_PROTOCOL_HEADER) {
            malformed = true;
            EXPECT_EQ(e.p1, 1u << 16 | kDrive.station);
            EXPECT_EQ(e.p2, 0u);
        }
        EXPECT_NE(e.code, 0x101F0001u) << "a malformed reply is no error reply";
    }
    EXPECT_TRUE(malformed);
    EXPECT_TRUE(has_event(0x101F0010)) << "the stream timed out";
}

TEST_F(Mailbox, InBootOnlyFoeIsTakenAndTheBootstrapMailboxIsUsed)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_EQ(bring_to(kDriveBoot, 3), TARN_S_OK);
    wire_.clear();
    announce(kDrive.station, 1, 3);
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_E_INVALID_SLAVE_STATE);
    bool refused = false;
    for (const mailbox_test::Event& e : events_.snapshot()) {
        refused = refused || (e.code == 0x101F000A && e.p1 == (2u << 16 | kDrive.station) &&
                              e.p2 == kCoe && e.p3 == TARN_E_INVALID_SLAVE_STATE);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(served(kDriveBoot).empty()) << "nothing was written for CoE";
    // FoE goes to the slave, in the Bootstrap mailbox, and the simulated drive's FoE server
    // answers there.
    EXPECT_EQ(exchange(kFoe, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 'a'}), TARN_S_OK);
    const std::vector<Datagram> boot = served(kDriveBoot);
    ASSERT_FALSE(boot.empty());
    EXPECT_EQ(boot.front().command, kFpwr);
    EXPECT_EQ(boot.front().ado, kDriveBoot.out_start);
    EXPECT_EQ(tarn::base::mailbox_type(boot.front().data.data()), kFoe);
}

// A packet the slave sends on its own reaches the protocol through the Master endpoint and a
// mailbox request, whether its header names the master (0) or, as the source, the slave itself;
// one on a channel the slave's endpoint lacks is refused.
TEST_F(Mailbox, PacketsTheSlaveSendsOnItsOwnReachTheProtocol)
{
    faults_ = R"(<Emergency Slave="drive" Frame="1" Code="0x8110" Count="3"/>)";
    TearDown();
    SetUp();
    int seen = 0;
    on_drive_reads([&](mailbox_test::FrameDatagram& d) {
        if (d.ado == kDrive.in_start && d.wkc != 0 && d.length >= 6) {
            const int packet = d.length == 6 ? seen++ : seen - 1;
            if (packet == 1) {
                tarn::base::mailbox_set_address(d.data, kDrive.station);
            } else if (packet == 2) {
                tarn::base::mailbox_set_channel(d.data, 1);
            }
        }
        return false;
    });
    mailbox_test::UnsolicitedSink& sink = sink_;
    install_unsolicited_sink(sink);
    go_preop();
    ASSERT_TRUE(wait_for([&] { return sink.count() >= 2 && has_event(0x101F000A); }));
    const std::vector<mailbox_test::UnsolicitedSink::Packet> packets = sink.snapshot();
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.station, kDrive.station);
        EXPECT_EQ(packet.type, kCoe);
        ASSERT_GE(packet.data.size(), 4u);
        EXPECT_EQ(packet.data[1] >> 4, 1) << "a CoE emergency";
    }
    bool channel_refused = false;
    for (const mailbox_test::Event& e : events_.snapshot()) {
        channel_refused =
            channel_refused || (e.code == 0x101F000A && e.p1 == (1u << 16 | kDrive.station) &&
                                e.p3 == TARN_E_MBX_CHANNEL);
        EXPECT_NE(e.p3, static_cast<std::uint32_t>(TARN_E_MBX_HEADER_SYNTAX));
    }
    EXPECT_TRUE(channel_refused);
    settle();
}

TEST_F(Mailbox, TheSettingsComeFromTheMastersSectionWithTheirDefaults)
{
    section_ = "mailbox.defaulttimeoutms=5000\nmailbox.coe.defaulttimeoutms=700\n"
               "mailbox.maxactiveoperations=1\n";
    TearDown();
    SetUp();
    struct Case {
        const char* key;
        const char* value;
        const char* description;
    };
    const Case cases[] = {
        {"mailbox.defaulttimeoutms", "5000", "Mailbox timeout."},
        {"mailbox.aoe.defaulttimeoutms", "5000", "AoE mailbox timeout."},
        {"mailbox.coe.defaulttimeoutms", "700", "CoE mailbox timeout."},
        {"mailbox.voe.defaulttimeoutms", "5000", "VoE mailbox timeout."},
        {"mailbox.maxactiveoperations", "1", "Max active operations count."},
    };
    on_work([&](TARN_ENV* env) {
        for (const Case& c : cases) {
            char text[64] = {};
            std::uint8_t handled = 0;
            TARN_RESULT result = TARN_E_GENERAL;
            service_broadcast(env, SVC_PARAM_GET_TEXT, c.key, text, std::uint32_t{sizeof(text)},
                              &handled, static_cast<TARN_ASYNC_REQUEST**>(nullptr), &result);
            EXPECT_EQ(handled, 1) << c.key;
            EXPECT_STREQ(text, c.value) << c.key;
            handled = 0;
            service_broadcast(env, SVC_PARAM_DESCRIBE, c.key, text, std::uint32_t{sizeof(text)},
                              &handled, static_cast<TARN_ASYNC_REQUEST**>(nullptr), &result);
            EXPECT_STREQ(text, c.description) << c.key;
        }
    });
    go_preop();
    // One active operation: a second stream finds no room while the first is open.
    Request first;
    ASSERT_EQ(send(first, kDrive.station, kCoe, sdo_upload(0x1000)), TARN_S_OK);
    Request second;
    EXPECT_EQ(send(second, kDrive.station, kCoe, sdo_upload(0x1000)), TARN_E_NO_MEMORY);
    EXPECT_EQ(finish(first), TARN_S_OK);
    // The room comes back once the slave's side has let go of the first stream too, which may
    // be a moment after the request's end.
    std::unique_ptr<Request> third;
    ASSERT_TRUE(wait_for([&] {
        third = std::make_unique<Request>();
        return send(*third, kDrive.station, kCoe, sdo_upload(0x1000)) == TARN_S_OK;
    }));
    EXPECT_EQ(finish(*third), TARN_S_OK);
}

TEST_F(Mailbox, TheConfigurationNamesTheMailboxesItsSlavesHave)
{
    struct Case {
        const char* what;
        std::string document;
        TARN_RESULT expected;
        std::uint32_t event;
    };
    std::string too_long = eni();
    too_long.replace(too_long.find("<Length>128</Length>"), 20, "<Length>1500</Length>");
    std::string no_poll = eni("<PollTime>0</PollTime>");
    // Areas right below the slave (its level holds the slave's data, no layout) are none of the
    // mailbox's: they are ignored, a length beyond the frame included.
    std::string stray = eni();
    stray.insert(stray.find("<Mailbox"),
                 "<Send><Start>4</Start><Length>1500</Length></Send><Recv><Start>4</Start></Recv>");
    // The reader's refusal (0x802B) abandons the document: the load ends as one of no ENI.
    const Case cases[] = {
        {"a protocol name of none of the six", eni("", "<Protocol>XoE</Protocol>"),
         TARN_E_XML_CONTENT, 0x101F000C},
        {"a send mailbox beyond the frame", too_long, TARN_E_XML_CONTENT, 0x101F0012},
        {"a poll time of 0", no_poll, TARN_E_XML_CONTENT, 0},
        {"no protocol: no mailbox context", eni("", ""), TARN_S_OK, 0},
        {"areas outside a Mailbox or Bootstrap element", stray, TARN_S_OK, 0},
        {"a bootstrap element spelled BootStrap",
         [] {
             std::string text = eni();
             for (const char* tag : {"<Bootstrap>", "</Bootstrap>"}) {
                 const std::string from = tag;
                 std::string to = from;
                 to.replace(to.find("Bootstrap"), 9, "BootStrap");
                 text.replace(text.find(from), from.size(), to);
             }
             return text;
         }(),
         TARN_S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events_.clear();
        EXPECT_EQ(load_eni(c.document), c.expected);
        if (c.event != 0) {
            EXPECT_TRUE(has_event(c.event));
        }
    }
    // The last load counts the drive; the one before it none.
    std::uint32_t count = 99;
    EXPECT_EQ(service_call(master_.master_env(), SVC_MAILBOX_GET_SLAVE_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(service_call(master_.master_env(), SVC_MAILBOX_IS_PROTOCOL_SUPPORTED,
                           TARN_MAILBOX_TYPE{kFoe}),
              TARN_S_OK);
    EXPECT_EQ(
        service_call(master_.master_env(), SVC_MAILBOX_IS_PROTOCOL_SUPPORTED, TARN_MAILBOX_TYPE{2}),
        TARN_E_MAILBOX_NOT_SUPPORTED);
    struct Check {
        std::uint16_t station;
        std::uint16_t type;
        TARN_RESULT expected;
    };
    const Check checks[] = {{1002, kCoe, TARN_S_OK},
                            {1002, 2, TARN_E_EOE_NOT_SUPPORTED},
                            {1002, 1, TARN_E_AOE_NOT_SUPPORTED},
                            {1002, 15, TARN_E_VOE_NOT_SUPPORTED},
                            {1002, 9, TARN_E_INVALID_ARGUMENTS},
                            {1001, kCoe, TARN_E_INVALID_SLAVE_INDEX}};
    for (const Check& check : checks) {
        EXPECT_EQ(service_call(master_.master_env(), SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS,
                               check.station, check.type),
                  check.expected)
            << check.station << " " << check.type;
    }
    EXPECT_EQ(service_call(master_.master_env(), SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX,
                           std::uint16_t{1}, std::uint16_t{kCoe}),
              TARN_S_OK);
}

// The start step after the pools fails (no poll timer can be had): the teardown undoes it, and the
// configuration load ends with the failure instead of waiting for good.
TEST_F(Mailbox, AFailedStartEndsTheConfigurationLoadWithItsError)
{
    static constexpr TARN_RESULT kRefused = TARN_E_NO_MEMORY;
    const auto refuse = [](TARN_ENV*, void*, TARN_TASK_NODE*, std::uint64_t, std::uint64_t,
                           TARN_SYSTIME_TIMER**) -> TARN_RESULT { return kRefused; };
    using Start = decltype(SVC_SYSTIME_TIMER_START)::Handler;
    const Start handler = refuse;
    on_work([&](TARN_ENV* env) {
        env_register_handler(env, SVC_SYSTIME_TIMER_START, handler, nullptr, 250);
    });
    EXPECT_EQ(load_eni(eni()), kRefused);
    bool reported = false;
    for (const mailbox_test::Event& e : events_.snapshot()) {
        reported = reported || (e.code == 0x101F0004 && e.p1 == kDrive.station && e.p2 == kRefused);
    }
    EXPECT_TRUE(reported);
    on_work([&](TARN_ENV* env) {
        env_unregister_handler(env, SVC_SYSTIME_TIMER_START, handler, nullptr);
    });
}

// Bytes in use of the master environment's heap and of the global pool, read in the master lock.
std::pair<std::uint64_t, std::uint64_t> memory_level(TARN_ENV* master)
{
    TARN_HEAP* heap = nullptr;
    TARN_MEMORY_STATS stats{};
    const TarnMasterLockGuard lock(master);
    EXPECT_EQ(env_get_heap(master, &heap), TARN_S_OK);
    EXPECT_EQ(memory_heap_get_stats(heap, &stats), TARN_S_OK);
    const std::uint64_t in_heap = stats.bytes_in_use;
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    return {in_heap, stats.bytes_in_use};
}

TARN_RESULT refuse_timer(TARN_ENV*, void*, TARN_TASK_NODE*, std::uint64_t, std::uint64_t,
                         TARN_SYSTIME_TIMER**)
{
    return TARN_E_NO_MEMORY;
}

TARN_RESULT refuse_client(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_EVENT_CLIENT**)
{
    return TARN_E_NO_MEMORY;
}

TARN_RESULT refuse_capacity(TARN_ENV*, void*, TARN_EVENT_CLIENT*, std::uint32_t)
{
    return TARN_E_NO_MEMORY;
}

TARN_RESULT refuse_delivery_node(TARN_ENV*, void*, TARN_EVENT_CLIENT*, TARN_TASK_NODE*)
{
    return TARN_E_NO_MEMORY;
}

TARN_RESULT refuse_filter(TARN_ENV*, void*, TARN_EVENT_CLIENT*, TARN_EVENT_CODE, std::uint32_t)
{
    return TARN_E_NO_MEMORY;
}

TARN_RESULT refuse_attach(TARN_ENV*, void*, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*,
                          TARN_ASYNC_REQUEST**)
{
    return TARN_E_NO_MEMORY;
}

// The start's wait for its attach: refused, every other wait goes on to the real handler.
TARN_RESULT refuse_attach_wait(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request,
                               const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (desc != nullptr && desc->service == SVC_MAILBOX_START_DONE.id) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_ASYNCREQ_ADD_TASK.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_ADD_TASK)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request, desc, argument);
}

// The release task that the drain on RT posts back: refused, every other task is made.
TARN_RESULT refuse_release_task(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                                std::uintptr_t argument, TARN_TASK_NODE** node,
                                TARN_EXECUTOR_MASK mask)
{
    if (desc != nullptr && desc->service == SVC_MAILBOX_CLIENT_RELEASE.id) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_CREATE.id)].next;
    using Handler = decltype(SVC_TASK_CREATE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, node, mask);
}

// A refusal armed in the WORK environment while armed is set, disarmed otherwise.
template <const auto& Svc, auto Handler>
void arm_refusal(TARN_ENV* env, bool armed)
{
    armed ? (void)env_register_handler(env, Svc, Handler, nullptr, 250)
          : (void)env_unregister_handler(env, Svc, Handler, nullptr);
}

// A load whose start is refused fails with the refusal, and only that load: the next one works
// and keeps no more memory than a load after a good one. Each row refuses one step of the start.
TEST_F(Mailbox, TheLoadAfterAFailedStartWorksAndKeepsNoMoreMemory)
{
    struct Refusal {
        const char* name;
        std::function<void(TARN_ENV*, bool)> arm; // (WORK environment, armed)
        std::uint32_t event;                       // what the start reports of it
    };
    constexpr std::uint32_t kTimerFailed = 0x101F0004;
    constexpr std::uint32_t kClientFailed = 0x101F0005;
    const Refusal refusals[] = {
        {"poll timer", arm_refusal<SVC_SYSTIME_TIMER_START, refuse_timer>, kTimerFailed},
        {"release task", arm_refusal<SVC_TASK_CREATE, refuse_release_task>, kClientFailed},
        {"cycle client", arm_refusal<SVC_EVENTHANDLER_CREATE_CLIENT, refuse_client>,
         kClientFailed},
        {"capacity", arm_refusal<SVC_EVENTHANDLER_SET_CAPACITY, refuse_capacity>, kClientFailed},
        {"delivery node", arm_refusal<SVC_EVENTHANDLER_ADD_DELIVERY_NODE, refuse_delivery_node>,
         kClientFailed},
        {"filter", arm_refusal<SVC_EVENTHANDLER_ADD_FILTER, refuse_filter>, kClientFailed},
        {"attach", arm_refusal<SVC_EVENTHANDLER_ATTACH_ASYNC, refuse_attach>, kClientFailed},
        {"attach's wait", arm_refusal<SVC_ASYNCREQ_ADD_TASK, refuse_attach_wait>, kClientFailed},
    };
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    const auto clean = memory_level(master);
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        events_.clear();
        on_work([&](TARN_ENV* env) { refusal.arm(env, true); });
        EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
        on_work([&](TARN_ENV* env) { refusal.arm(env, false); });
        const std::vector<mailbox_test::Event> seen = events_.snapshot();
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const mailbox_test::Event& e) {
            return e.code == refusal.event;
        }));
        EXPECT_EQ(load_eni(eni()), TARN_S_OK);
        EXPECT_EQ(load_eni(eni()), TARN_S_OK);
        EXPECT_EQ(memory_level(master), clean);
    }
}

// On WORK, in front of the task services: while armed, refuses the post of the teardown that a
// failed start asks for.
std::atomic<bool> g_refuse_teardown_post{false};
std::atomic<int> g_teardown_posts_refused{0};

TARN_RESULT refuse_teardown_post(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                                 std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
{
    if (g_refuse_teardown_post.load() && desc != nullptr &&
        desc->service == SVC_MAILBOX_TEARDOWN.id) {
        g_teardown_posts_refused.fetch_add(1);
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST.id)].next;
    using Handler = decltype(SVC_TASK_POST)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, mask);
}

// A failed start that cannot post its teardown undoes what it made all the same, in place: the
// load fails with the start's refusal and keeps no more than a failed start whose teardown ran as
// a task of its own. Each row refuses one step of the start, an early and the last.
TEST_F(Mailbox, AFailedStartThatCannotPostItsTeardownKeepsNothingOfIt)
{
    struct Refusal {
        const char* name;
        std::function<void(TARN_ENV*, bool)> arm; // (WORK environment, armed)
    };
    const Refusal refusals[] = {
        {"poll timer", arm_refusal<SVC_SYSTIME_TIMER_START, refuse_timer>},
        {"attach", arm_refusal<SVC_EVENTHANDLER_ATTACH_ASYNC, refuse_attach>},
    };
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(on_work([](TARN_ENV* work) {
                  ASSERT_EQ(env_register_handler(work, SVC_TASK_POST, refuse_teardown_post,
                                                 nullptr, 250),
                            TARN_S_OK);
              }),
              TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    const auto clean = memory_level(master);
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        on_work([&](TARN_ENV* env) { refusal.arm(env, true); });
        // The first failed load may leave an environment heap one chunk bigger, which a later
        // one gives back to the pool: the level is taken after a second.
        EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
        EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
        const auto failed = memory_level(master); // what a failed load keeps of the configuration
        EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
        EXPECT_EQ(memory_level(master), failed);
        g_teardown_posts_refused.store(0);
        g_refuse_teardown_post.store(true);
        EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
        g_refuse_teardown_post.store(false);
        EXPECT_EQ(g_teardown_posts_refused.load(), 1);
        EXPECT_EQ(memory_level(master), failed) << "the start's teardown left something";
        on_work([&](TARN_ENV* env) { refusal.arm(env, false); });
        EXPECT_EQ(load_eni(eni()), TARN_S_OK);
        EXPECT_EQ(load_eni(eni()), TARN_S_OK);
        EXPECT_EQ(memory_level(master), clean);
    }
    on_work([](TARN_ENV* work) {
        env_unregister_handler(work, SVC_TASK_POST, refuse_teardown_post, nullptr);
    });
}

// The unload's waits with its own task for a request it is given, on top of the asynchronous
// requests module's service: while armed, the n-th is refused. The first is for the unload's own
// step request, the second for the first pool's unsubscribe.
struct UnloadWaits {
    int refuse_at = 0; // 0: disarmed
    int seen = 0;
};
UnloadWaits g_unload_waits;

TARN_RESULT refuse_unload_wait(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request,
                               const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (g_unload_waits.refuse_at != 0 && desc != nullptr &&
        desc->service == SVC_MAILBOX_UNLOAD.id &&
        argument == reinterpret_cast<std::uintptr_t>(request) &&
        ++g_unload_waits.seen == g_unload_waits.refuse_at) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_ASYNCREQ_ADD_TASK.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_ADD_TASK)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request, desc, argument);
}

// An unload that cannot wait for a counter pool's unsubscribe, which RT is carrying out, frees
// no pool under RT: it fails and keeps them, and the next unload waits for that unsubscribe
// before it frees them.
TEST_F(Mailbox, AnUnloadThatCannotWaitForAnUnsubscribeKeepsThePools)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(env_register_handler(master, SVC_ASYNCREQ_ADD_TASK, refuse_unload_wait, nullptr, 250),
              TARN_S_OK);
    g_unload_waits = {2, 0};
    const TARN_RESULT refused = load_eni(eni());
    const int waits = g_unload_waits.seen;
    g_unload_waits = {};
    EXPECT_EQ(refused, TARN_E_NO_MEMORY);
    EXPECT_EQ(waits, 2);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    env_unregister_handler(master, SVC_ASYNCREQ_ADD_TASK, refuse_unload_wait, nullptr);
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    announce(kDrive.station, 1, 2);
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
}

// The counter pools see every mailbox access to the slave's areas. A secondary master follows
// the primary's counters with them, so that it goes on where the primary left off.
// The load's wait for its first pool's subscribe is refused, and every release of that
// subscribe's request is counted. Once released, the request's record goes back to its pool and
// may come back at the same address as a request of another module's (made with tag 0): the
// refused request carries a tag of its own, so that only its releases count.
constexpr std::uint32_t kRefusedSubscribeTag = 0x5B5C71B3u;
struct SubscribeWait {
    bool armed = false;
    TARN_ASYNC_REQUEST* refused = nullptr;
    std::atomic<int> released{0};
};
SubscribeWait g_subscribe_wait;

TARN_RESULT refuse_subscribe_wait(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request,
                                  const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    if (g_subscribe_wait.armed && desc != nullptr &&
        desc->service == SVC_MAILBOX_SUBSCRIBE_POOLS.id &&
        argument == reinterpret_cast<std::uintptr_t>(request)) {
        g_subscribe_wait.armed = false;
        g_subscribe_wait.refused = request;
        service_call(env, SVC_ASYNCREQ_SET_TAG, request, kRefusedSubscribeTag);
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_ASYNCREQ_ADD_TASK.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_ADD_TASK)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request, desc, argument);
}

TARN_RESULT count_subscribe_release(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* request)
{
    std::uint32_t tag = 0;
    if (request != nullptr && request == g_subscribe_wait.refused &&
        TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_GET_TAG, request, &tag)) &&
        tag == kRefusedSubscribeTag) {
        ++g_subscribe_wait.released;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_ASYNCREQ_RELEASE.id)].next;
    using Handler = decltype(SVC_ASYNCREQ_RELEASE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request);
}

// A load that cannot wait for a counter pool's subscribe, which RT is carrying out, fails; the
// unload of the next load waits for that subscribe and releases its request, and the mailbox works.
TEST_F(Mailbox, ALoadThatCannotWaitForASubscribeReleasesItsRequestAtTheUnload)
{
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(
        env_register_handler(master, SVC_ASYNCREQ_ADD_TASK, refuse_subscribe_wait, nullptr, 250),
        TARN_S_OK);
    ASSERT_EQ(
        env_register_handler(master, SVC_ASYNCREQ_RELEASE, count_subscribe_release, nullptr, 250),
        TARN_S_OK);
    g_subscribe_wait.armed = true;
    EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY);
    ASSERT_NE(g_subscribe_wait.refused, nullptr);
    EXPECT_EQ(g_subscribe_wait.released.load(), 0);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    env_unregister_handler(master, SVC_ASYNCREQ_ADD_TASK, refuse_subscribe_wait, nullptr);
    env_unregister_handler(master, SVC_ASYNCREQ_RELEASE, count_subscribe_release, nullptr);
    EXPECT_EQ(g_subscribe_wait.released.load(), 1);
    g_subscribe_wait.refused = nullptr;
    ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
    announce(kDrive.station, 1, 2);
    EXPECT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
}

TEST_F(Mailbox, ASecondaryMasterFollowsTheCountersOfTheAccessesItSees)
{
    go_preop(eni("<PollTime>10000</PollTime>"));
    ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
        service_call(rt, SVC_MASTERSTATUS_SET, 0x80000000u, 0x80000000u, TARN_S_OK,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }),
              TARN_S_OK);
    // Another master's request with counter 5, and its answer read by it.
    Bytes packet(tarn::base::MAILBOX_HEADER_SIZE);
    const Bytes upload = sdo_upload(0x1000);
    tarn::base::mailbox_set_length(packet.data(), static_cast<std::uint16_t>(upload.size()));
    tarn::base::mailbox_set_type(packet.data(), kCoe);
    tarn::base::mailbox_set_counter(packet.data(), 5);
    packet.insert(packet.end(), upload.begin(), upload.end());
    ASSERT_EQ(write(kFpwr, kDrive.station, kDrive.out_start, packet), TARN_S_OK);
    ASSERT_EQ(write(kFpwr, kDrive.station, kDrive.out_start + kDrive.out_size - 1, {0}), TARN_S_OK);
    Bytes header(6);
    std::uint16_t wkc = 0;
    ASSERT_TRUE(wait_for([&] {
        header.assign(6, 0);
        return TARN_SUCCEEDED(datagram(kFprd, kDrive.station, kDrive.in_start, header, &wkc)) &&
               wkc != 0;
    }));
    const int answered = tarn::base::mailbox_counter(header.data());
    Bytes whole(tarn::base::mailbox_length(header.data()) + 6u);
    ASSERT_EQ(datagram(kFprd, kDrive.station, kDrive.in_start, whole), TARN_S_OK);
    Bytes last(1);
    ASSERT_EQ(datagram(kFprd, kDrive.station, kDrive.in_start + kDrive.in_size - 1, last),
              TARN_S_OK);
    ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
        service_call(rt, SVC_MASTERSTATUS_SET, 0u, 0x80000000u, TARN_S_OK,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }),
              TARN_S_OK);
    // The master takes over: its request goes on with 6 and its answer is the one after.
    wire_.clear();
    events_.clear();
    ASSERT_EQ(exchange(kCoe, sdo_upload(0x1000)), TARN_S_OK);
    for (const Datagram& d : served(kDrive)) {
        if (d.command == kFpwr && d.ado == kDrive.out_start) {
            EXPECT_EQ(tarn::base::mailbox_counter(d.data.data()), 6);
        }
        if (d.command == kFprd && d.ado == kDrive.in_start && d.data.size() == 6) {
            EXPECT_EQ(tarn::base::mailbox_counter(d.data.data()),
                      tarn::base::mailbox_next_counter(static_cast<std::uint8_t>(answered)));
        }
    }
    EXPECT_FALSE(has_event(0x101F0003)) << "the receive counter followed too";
}

// The start of every cyclic update, which the mailbox's cycle-event client takes on RT.
constexpr std::uint32_t kCycleEvent = 0x48160002;

// The mailbox module of the master's RT environment, or null.
template <typename Master> TARN_MAILBOX_MODULE* mailbox_module(Master& master)
{
    TARN_MAILBOX_MODULE* module = nullptr;
    master.rt([&](TARN_ENV* rt) {
        TARN_MODULE_CONTEXT context = nullptr;
        service_call(rt, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MAILBOX, &context);
        module = static_cast<TARN_MAILBOX_MODULE*>(context);
    });
    return module;
}

// The update number of the last cycle event in the client's record, read on RT; 0 without one.
template <typename Master> std::uint32_t cycle_record(Master& master, TARN_MAILBOX_MODULE* module)
{
    std::uint32_t p1 = 0;
    master.rt([&](TARN_ENV*) {
        p1 = module->event_record != nullptr && module->event_record->code == kCycleEvent
                 ? module->event_record->p1
                 : 0;
    });
    return p1;
}

// The cyclic update raises its cycle event on RT every cycle. The mailbox's client takes it there
// and gets its next delivery node there, so that the event wakes no other thread: it keeps coming
// while the WORK thread is busy. A configuration that goes while the events come takes the client
// with it only once RT holds none of its deliveries any more.
TEST_F(Mailbox, TheCycleEventIsTakenOnRtAndItsClientGoesWhileTheEventsCome)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    TARN_MAILBOX_MODULE* const module = mailbox_module(master_);
    ASSERT_NE(module, nullptr);
    const auto last_update = [&] { return cycle_record(master_, module); };

    // WORK is held until the events have come.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    auto held = std::async(std::launch::async, [&] {
        on_work([&](TARN_ENV*) {
            holding.set_value();
            released.wait_for(std::chrono::seconds(20));
        });
    });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (std::uint32_t update = 1; update <= 5; ++update) {
        ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
            service_call(rt, SVC_EVENTHANDLER_RAISE, kCycleEvent, update, 0u, 0u);
        }),
                  TARN_S_OK);
        EXPECT_TRUE(wait_for([&] { return last_update() == update; }))
            << "update " << update << " did not reach the client";
    }
    release.set_value();
    held.wait();

    // Two loads in a row: each drops the configuration before, its client among it.
    std::atomic<bool> stop{false};
    auto raising = std::async(std::launch::async, [&] {
        for (std::uint32_t update = 100; !stop.load(); ++update) {
            master_.rt([&](TARN_ENV* rt) {
                service_call(rt, SVC_EVENTHANDLER_RAISE, kCycleEvent, update, 0u, 0u);
            });
        }
    });
    EXPECT_EQ(load_eni(eni()), TARN_S_OK);
    EXPECT_EQ(load_eni(eni()), TARN_S_OK);
    // The last load's client hears the events that come after it.
    EXPECT_TRUE(wait_for([&] { return last_update() >= 100; }));
    stop.store(true);
    raising.wait();
}

// On RT, in front of the mailbox's cycle task: counts its runs.
std::atomic<int> g_cycle_runs{0};

TARN_RESULT count_cycle_run(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    g_cycle_runs.fetch_add(1);
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_MAILBOX_CYCLE_EVENT.id)].next;
    using Handler = decltype(SVC_MAILBOX_CYCLE_EVENT)::Handler;
    return reinterpret_cast<Handler>(next->handler)(previous, env, next->context, argument);
}

// The client keeps its one delivery node from cycle to cycle: each event that finds no delivery
// waiting makes one, and the events that come while one waits are folded into it (the record
// holds the last of them), so that neither a task per event piles up on RT nor the client ever
// runs out of its node.
TEST_F(Mailbox, TheCycleClientKeepsItsNodeAndFoldsTheEventsThatComeWhileItsDeliveryWaits)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    TARN_MAILBOX_MODULE* const module = mailbox_module(master_);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_MAILBOX_CYCLE_EVENT, count_cycle_run, nullptr, 250),
                  TARN_S_OK);
    }),
              TARN_S_OK);
    const auto record = [&] { return cycle_record(master_, module); };
    struct Case {
        const char* what;
        std::uint32_t rounds;    // RT tasks that raise
        std::uint32_t per_round; // events each of them raises
    };
    const Case cases[] = {
        {"five events in one RT task", 1, 5},
        {"one event in each of five RT tasks", 5, 1},
        {"three rounds of four", 3, 4},
    };
    std::uint32_t update = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_cycle_runs.store(0);
        for (std::uint32_t round = 0; round < c.rounds; ++round) {
            ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
                for (std::uint32_t i = 0; i < c.per_round; ++i) {
                    service_call(rt, SVC_EVENTHANDLER_RAISE, kCycleEvent, ++update, 0u, 0u);
                }
            }),
                      TARN_S_OK);
            // The delivery has run once the next RT task runs: it waited at a higher priority.
            master_.rt([](TARN_ENV*) {});
            EXPECT_EQ(record(), update);
        }
        EXPECT_EQ(g_cycle_runs.load(), static_cast<int>(c.rounds));
    }
    master_.rt([](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_MAILBOX_CYCLE_EVENT, count_cycle_run, nullptr);
    });
}

// On WORK, in front of the task services: refuses to make the cycle client's drain while armed,
// keeps the drain last made and counts its posts.
std::atomic<bool> g_refuse_drain{false};
std::atomic<TARN_TASK_NODE*> g_drain_node{nullptr};
std::atomic<int> g_drain_posts{0};

TARN_RESULT refuse_drain(TARN_ENV* env, void*, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                         TARN_TASK_NODE** node, TARN_EXECUTOR_MASK mask)
{
    const bool drain = desc != nullptr && desc->service == SVC_MAILBOX_CYCLE_DRAINED.id;
    if (drain && g_refuse_drain.load()) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_CREATE.id)].next;
    using Handler = decltype(SVC_TASK_CREATE)::Handler;
    const TARN_RESULT result =
        reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, node, mask);
    if (drain && TARN_SUCCEEDED(result) && node != nullptr) {
        g_drain_node.store(*node);
    }
    return result;
}

TARN_RESULT count_drain(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node != nullptr && node == g_drain_node.load()) {
        g_drain_posts.fetch_add(1);
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST_NODE.id)].next;
    using Handler = decltype(SVC_TASK_POST_NODE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, node);
}

// A configuration that goes frees its cycle client only once RT has run behind the client's
// deliveries: the release posts the drain its start made, and a start that cannot make the drain
// fails the load as a start does.
TEST_F(Mailbox, TheCycleClientIsNotFreedBeforeRtHasBeenDrained)
{
    ASSERT_EQ(on_work([](TARN_ENV* work) {
                  ASSERT_EQ(env_register_handler(work, SVC_TASK_CREATE, refuse_drain, nullptr, 250),
                            TARN_S_OK);
                  ASSERT_EQ(
                      env_register_handler(work, SVC_TASK_POST_NODE, count_drain, nullptr, 250),
                      TARN_S_OK);
              }),
              TARN_S_OK);
    g_drain_posts.store(0);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_NE(g_drain_node.load(), nullptr) << "the start made the drain";
    EXPECT_EQ(load_eni(eni()), TARN_S_OK); // drops the configuration before, its client
    EXPECT_EQ(g_drain_posts.load(), 1) << "the release posted the drain it was given";
    EXPECT_EQ(load_eni(eni()), TARN_S_OK);
    EXPECT_EQ(g_drain_posts.load(), 2);

    g_refuse_drain.store(true);
    EXPECT_EQ(load_eni(eni()), TARN_E_NO_MEMORY) << "a start without its drain fails";
    g_refuse_drain.store(false);
    EXPECT_EQ(g_drain_posts.load(), 3) << "the configuration before went as ever";
    on_work([](TARN_ENV* work) {
        env_unregister_handler(work, SVC_TASK_CREATE, refuse_drain, nullptr);
        env_unregister_handler(work, SVC_TASK_POST_NODE, count_drain, nullptr);
    });
}

// On RT, in front of the task services: refuses every post of the cycle client's release while
// armed and counts the refusals.
std::atomic<bool> g_refuse_release{false};
std::atomic<int> g_release_refusals{0};

TARN_RESULT refuse_release(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                           std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
{
    if (g_refuse_release.load() && desc != nullptr &&
        desc->service == SVC_MAILBOX_CLIENT_RELEASE.id) {
        g_release_refusals.fetch_add(1);
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST.id)].next;
    using Handler = decltype(SVC_TASK_POST)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, mask);
}

// Once RT has run behind the cycle client's deliveries, the release goes back to WORK with a task
// its start made: RT running out of tasks to post then neither keeps the client nor stops the
// configuration from going.
TEST_F(Mailbox, TheCycleClientIsFreedThoughRtCannotPostATaskAtItsRelease)
{
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_TASK_POST, refuse_release, nullptr, 250),
                  TARN_S_OK);
    }),
              TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    const auto clean = memory_level(master);
    g_release_refusals.store(0);
    g_refuse_release.store(true);
    EXPECT_EQ(load_eni(eni()), TARN_S_OK); // drops the configuration before, its client
    EXPECT_EQ(load_eni(eni()), TARN_S_OK);
    g_refuse_release.store(false);
    EXPECT_EQ(memory_level(master), clean) << g_release_refusals.load() << " posts refused";
    master_.rt([](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_TASK_POST, refuse_release, nullptr);
    });
}

// On RT, in front of the task services: while armed, refuses the posts of the cycle client's
// release, the task the start made for the drain to post back and the first ticks of its timer,
// and counts the refusals.
std::atomic<int> g_release_posts_left{0}; // refusals of the drain's post still to come
std::atomic<int> g_release_ticks_left{0}; // refusals of the timer's posts still to come
std::atomic<int> g_release_refused_posts{0};
std::atomic<int> g_release_refused_ticks{0};

TARN_RESULT refuse_release_node(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node != nullptr && node->desc != nullptr &&
        node->desc->service == SVC_MAILBOX_CLIENT_RELEASE.id) {
        const bool tick = (node->desc->flags & TARN_TASK_PERSISTENT) != 0;
        std::atomic<int>& left = tick ? g_release_ticks_left : g_release_posts_left;
        if (left.load() > 0) {
            left.fetch_sub(1);
            (tick ? g_release_refused_ticks : g_release_refused_posts).fetch_add(1);
            return TARN_E_QUEUE_NO_RESOURCE; // as a post without a message wrapper left
        }
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST_NODE.id)].next;
    using Handler = decltype(SVC_TASK_POST_NODE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, node);
}

// The drain on RT posts the release the start made for it. When that post fails (RT's thread has
// no message wrapper left for it), the release still reaches WORK, on a timer that tries again
// until a post goes through: the configuration goes, its client with it, and the load that
// dropped it ends instead of waiting for good.
TEST_F(Mailbox, TheCycleClientIsFreedThoughTheDrainCannotPostItsRelease)
{
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_TASK_POST_NODE, refuse_release_node, nullptr, 250),
                  TARN_S_OK);
    }),
              TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    const auto clean = memory_level(master);
    struct Case {
        const char* what;
        int ticks_refused;
    };
    for (const Case& c : {Case{"the drain's post refused", 0},
                          Case{"and the timer's first three posts too", 3}}) {
        SCOPED_TRACE(c.what);
        g_release_refused_posts.store(0);
        g_release_refused_ticks.store(0);
        g_release_ticks_left.store(c.ticks_refused);
        g_release_posts_left.store(1);
        // Drops the configuration before, its client among it.
        auto loaded = std::async(std::launch::async, [&] { return load_eni(eni()); });
        ASSERT_EQ(loaded.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the unload waits for a release that never comes";
        EXPECT_EQ(loaded.get(), TARN_S_OK);
        EXPECT_EQ(g_release_refused_posts.load(), 1);
        EXPECT_EQ(g_release_refused_ticks.load(), c.ticks_refused);
        g_release_posts_left.store(0);
        g_release_ticks_left.store(0);
        EXPECT_EQ(load_eni(eni()), TARN_S_OK);
        EXPECT_EQ(memory_level(master), clean);
    }
    master_.rt([](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_TASK_POST_NODE, refuse_release_node, nullptr);
    });
}

// On WORK, in front of the task services: while armed, refuses the post that would take a timer
// whose task runs the service named out of RT's list (its stop then ends with the refusal, and
// the timer stays in that list), and counts every free of that timer's task node.
struct TimerStopRefusal {
    std::atomic<TARN_SERVICE_ID> service{0}; // 0: disarmed
    std::atomic<TARN_TASK_NODE*> kept{nullptr};
    std::atomic<int> refused{0};
    std::atomic<int> freed{0};
};
TimerStopRefusal g_timer_stop;

TARN_RESULT refuse_timer_removal(TARN_ENV* env, void*, const TARN_TASK_DESC* desc,
                                 std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
{
    const TARN_SERVICE_ID service = g_timer_stop.service.load();
    if (service != 0 && desc != nullptr && desc->service == SVC_SYSTIME_REMOVE_TIMER.id) {
        const auto* timer = reinterpret_cast<const TARN_SYSTIME_TIMER*>(argument);
        if (timer->task != nullptr && timer->task->desc->service == service) {
            g_timer_stop.kept.store(timer->task);
            g_timer_stop.refused.fetch_add(1);
            return TARN_E_QUEUE_NO_RESOURCE;
        }
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST.id)].next;
    using Handler = decltype(SVC_TASK_POST)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, mask);
}

TARN_RESULT count_kept_node_free(TARN_ENV* env, void*, TARN_TASK_NODE* node)
{
    if (node != nullptr && node == g_timer_stop.kept.load()) {
        g_timer_stop.freed.fetch_add(1);
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_FREE_NODE.id)].next;
    using Handler = decltype(SVC_TASK_FREE_NODE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, node);
}

// A timer whose stop could not reach RT stays in RT's list, where it may still post its task: the
// configuration goes all the same, and the task's node is left allocated rather than freed under
// that timer. Each row refuses the stop of one of the mailbox's timers.
TEST_F(Mailbox, ATimerWhoseStopCannotReachRtKeepsTheNodeRtMayStillPost)
{
    struct Row {
        const char* timer;
        TARN_SERVICE_ID task;
    };
    const Row rows[] = {
        {"poll timer", SVC_MAILBOX_POLL_TICK.id},
        {"release timer", SVC_MAILBOX_CLIENT_RELEASE.id},
    };
    ASSERT_EQ(on_work([](TARN_ENV* work) {
                  ASSERT_EQ(env_register_handler(work, SVC_TASK_POST, refuse_timer_removal,
                                                 nullptr, 250),
                            TARN_S_OK);
                  ASSERT_EQ(env_register_handler(work, SVC_TASK_FREE_NODE, count_kept_node_free,
                                                 nullptr, 250),
                            TARN_S_OK);
              }),
              TARN_S_OK);
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timer);
        g_timer_stop.kept.store(nullptr);
        g_timer_stop.refused.store(0);
        g_timer_stop.freed.store(0);
        g_timer_stop.service.store(row.task);
        // Drops the configuration before, its timers among it.
        auto loaded = std::async(std::launch::async, [&] { return load_eni(eni()); });
        ASSERT_EQ(loaded.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the unload waits for a stop that has come back";
        EXPECT_EQ(loaded.get(), TARN_S_OK);
        g_timer_stop.service.store(0);
        EXPECT_EQ(g_timer_stop.refused.load(), 1);
        EXPECT_EQ(g_timer_stop.freed.load(), 0) << "the node was freed under a timer RT still runs";
    }
    EXPECT_EQ(load_eni(eni()), TARN_S_OK);
    on_work([](TARN_ENV* work) {
        env_unregister_handler(work, SVC_TASK_POST, refuse_timer_removal, nullptr);
        env_unregister_handler(work, SVC_TASK_FREE_NODE, count_kept_node_free, nullptr);
    });
}

} // namespace
