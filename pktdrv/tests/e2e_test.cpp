// End to end over a real kernel path: two fresh network namespaces joined by a veth pair, tarn-sim
// serving a segment on one end, the driver's AF_PACKET back end (loaded with dlopen, as the master
// does) on the other. A capture of the exchange must decode cleanly with tshark's EtherCAT
// dissectors.
#include "base/deadline.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"
#include "pktdrv/tests/two_ports.h"
#include "tarn/tarn_result.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>

namespace tarn::pktdrv::test {
namespace {

// Back in the test's own namespace, tarn-sim ended, the namespaces removed, even when an
// assertion failed before.
void end_sim_and_namespaces(std::unique_ptr<VethPair>& veth, ChildProcess& sim)
{
    if (veth) {
        veth->leave();
    }
    if (sim.running()) {
        sim.stop(SIGKILL);
    }
    veth.reset();
}

class VethTest : public ::testing::Test {
protected:
    VethTest() : VethTest("") {}
    // The segment of the tests with a fault script of its own.
    explicit VethTest(const std::string& faults)
        : folder_({"TN-DI2008", "TN-DO2108", "TN-DI2008"}, faults)
    {
    }

    void SetUp() override
    {
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(), {TARN_SIM_PATH, veth_->sim_interface(), folder_.path()});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        ASSERT_TRUE(veth_->enter_master(error)) << error;
        driver_ = std::make_unique<LoadedDriver>(PKTDRV_LIBRARY_PATH, "");
        ASSERT_TRUE(driver_->ok()) << driver_->error();
    }

    void TearDown() override
    {
        if (driver_ && adapter_ != 0) {
            for (TARN_FRAME_BUFFER* left : inbox_.drain()) {
                driver_->release_chain(left);
            }
            EXPECT_EQ(driver_->table().close_adapter(driver_->context(), adapter_), 0u);
            EXPECT_EQ(driver_->statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u);
        }
        driver_.reset();
        end_sim_and_namespaces(veth_, sim_);
    }

    const TARN_PKTDRV_EXPORTS& table() const { return driver_->table(); }
    TARN_PKTDRV_CONTEXT context() const { return driver_->context(); }

    void open_master_end()
    {
        adapter_ = driver_->open(veth_->master_interface(), &Inbox::on_receive, &inbox_);
        ASSERT_NE(adapter_, 0) << "open " << veth_->master_interface();
    }

    // Sends the frames as one chain and returns the answers in arrival order.
    std::vector<std::vector<Datagram>> exchange(const std::vector<std::vector<Datagram>>& frames)
    {
        TARN_FRAME_BUFFER* head = nullptr;
        TARN_FRAME_BUFFER* tail = nullptr;
        for (const auto& datagrams : frames) {
            const std::vector<std::uint8_t> bytes = build_frame(datagrams);
            TARN_FRAME_BUFFER* buffer = nullptr;
            EXPECT_EQ(table().get_buffer(context(), adapter_, &buffer), 0u);
            if (buffer == nullptr) {
                return {};
            }
            std::memcpy(buffer->data, bytes.data(), bytes.size());
            buffer->length = static_cast<std::uint32_t>(bytes.size());
            buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
            (tail == nullptr ? head : tail->next) = buffer;
            tail = buffer;
        }
        EXPECT_EQ(table().send(context(), head, adapter_), 0u);
        std::vector<std::vector<Datagram>> answers;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            TARN_FRAME_BUFFER* frame = inbox_.next_frame(); // link notifications are kept apart
            if (frame == nullptr) {
                ADD_FAILURE() << "answer " << i << " did not arrive";
                break;
            }
            std::vector<Datagram> datagrams;
            EXPECT_TRUE(parse_frame(frame->data, frame->length, datagrams));
            EXPECT_GE(frame->length, 60u) << "padded on the wire";
            EXPECT_EQ(frame->data[6] & 0x02, 0x02)
                << "an answer (the slaves set the locally administered bit), not our own frame";
            answers.push_back(datagrams);
            EXPECT_EQ(driver_->release_chain(frame), 1);
        }
        return answers;
    }

    SegmentFolder folder_;
    std::unique_ptr<VethPair> veth_;
    ChildProcess sim_;
    std::unique_ptr<LoadedDriver> driver_;
    Inbox inbox_;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
};

// Runs tshark on the master's end until it has seen `frames` frames into `capture`; false with
// the reason when it does not start.
bool start_capture(const VethPair& veth, ChildProcess& tshark, const std::string& capture,
                   int frames, std::string& error)
{
    std::vector<std::string> argv = veth.in_namespace(veth.master_namespace());
    argv.insert(argv.end(), {"tshark", "-n", "-i", veth.master_interface(), "-f",
                             "ether proto 0x88a4", "-c", std::to_string(frames), "-w", capture});
    if (!tshark.start(argv, error)) {
        return false;
    }
    if (!tshark.wait_for_output("Capture started", kPatience)) {
        error = "tshark did not start: " + tshark.output();
        return false;
    }
    return true;
}

// What tshark's EtherCAT dissectors make of a capture: no malformed frame, no expert error or
// warning, every frame an EtherCAT one.
void expect_clean_decode(const std::string& capture, int frames)
{
    std::string verbose;
    ASSERT_EQ(run_command("tshark -n -r " + capture + " -V 2>/dev/null", &verbose), 0) << verbose;
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("[Expert Info (Warning"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("EtherCAT datagram"), std::string::npos) << verbose;

    std::string expert;
    ASSERT_EQ(run_command("tshark -n -r " + capture + " -q -z expert 2>/dev/null", &expert), 0);
    EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warnings ("), std::string::npos) << expert;

    std::string decoded;
    ASSERT_EQ(
        run_command("tshark -n -r " + capture + " -Y ecat -T fields -e frame.number 2>/dev/null",
                    &decoded),
        0);
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), frames)
        << "every frame decoded as EtherCAT:\n"
        << decoded;
}

std::vector<std::vector<Datagram>> probe_frames()
{
    return {
        {{BRD, 0x11, position_address(0, 0x0000), {0, 0}}},
        {{APRD, 0x12, position_address(0, 0x0000), {0, 0, 0, 0}},
         {APRD, 0x13, position_address(-1, 0x0000), {0, 0, 0, 0}},
         {APRD, 0x14, position_address(-2, 0x0000), {0, 0, 0, 0}}},
        {{APWR, 0x15, position_address(-1, 0x0010), {0x02, 0x10}}},
        {{FPRD, 0x16, 0x1002u | (0x0010u << 16), {0, 0}},
         {FPWR, 0x17, 0x1002u | (0x0200u << 16), {0x34, 0x12}},
         {FPRD, 0x18, 0x1002u | (0x0200u << 16), {0, 0}}},
    };
}

void expect_probe_answers(const std::vector<std::vector<Datagram>>& answers)
{
    ASSERT_EQ(answers.size(), 4u);
    ASSERT_EQ(answers[0].size(), 1u);
    EXPECT_EQ(answers[0][0].index, 0x11);
    EXPECT_EQ(answers[0][0].wkc, 3) << "BRD of register 0x0000: one per slave";
    ASSERT_EQ(answers[1].size(), 3u);
    for (const Datagram& d : answers[1]) {
        EXPECT_EQ(d.wkc, 1) << "APRD index " << int(d.index);
        ASSERT_EQ(d.data.size(), 4u);
        EXPECT_NE(d.data[0], 0) << "ESC type register";
    }
    EXPECT_EQ(answers[2].at(0).wkc, 1);
    ASSERT_EQ(answers[3].size(), 3u);
    EXPECT_EQ(answers[3][0].wkc, 1);
    EXPECT_EQ(answers[3][0].data, (std::vector<std::uint8_t>{0x02, 0x10}))
        << "FPRD of the station address given by APWR";
    EXPECT_EQ(answers[3][1].wkc, 1);
    EXPECT_EQ(answers[3][2].wkc, 1);
    EXPECT_EQ(answers[3][2].data, (std::vector<std::uint8_t>{0x34, 0x12}));
}

TEST_F(VethTest, SegmentServedByTarnSimAnswersThroughAfPacket)
{
    // The master's end is in the list, among the system's interfaces.
    std::uint32_t size = 0;
    std::uint16_t count = 0;
    ASSERT_EQ(table().get_adapter_list(context(), nullptr, &size, &count), TARN_E_BUFFER_LIMIT);
    std::vector<char16_t> names(size / 2);
    ASSERT_EQ(table().get_adapter_list(context(), names.data(), &size, &count), 0u);
    std::string all = "|";
    for (char16_t c : names) {
        all += c == 0 ? '|' : static_cast<char>(c);
    }
    EXPECT_NE(all.find("|" + veth_->master_interface() + "|"), std::string::npos) << all;

    open_master_end();
    std::uint32_t caps = 0;
    std::uint32_t caps_size = sizeof(caps);
    ASSERT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_GET_CAPS, nullptr, 0, &caps,
                              &caps_size),
              0u);
    EXPECT_EQ(caps, TARN_PKTDRV_CAP_LINK | TARN_PKTDRV_CAP_SNIFFER)
        << "link up, the sniffer's words, no other hardware feature";
    // A redundant master's role and sniffer words are taken and the role answered, the fast
    // switch only off; without the sniffer (call 49) its words are refused, the role is still
    // answered.
    auto control = [&](std::uint32_t code, const void* input, std::uint32_t input_size,
                       std::uint32_t* output = nullptr) {
        std::uint32_t output_size = output != nullptr ? 4u : 0u;
        return table().control(context(), adapter_, code, input, input_size, output,
                               output != nullptr ? &output_size : nullptr);
    };
    const std::uint32_t secondary = 1;
    const std::uint32_t bad_role = 2;
    const std::uint32_t setup = 0x00FF0012;
    const std::uint64_t fast_switch = 200000;
    std::uint32_t role = 0;
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SET_ROLE, &secondary, 4, &role), 0u);
    EXPECT_EQ(role, 1u);
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SET_ROLE, &bad_role, 4, &role), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SNIFFER_SETUP, &setup, 4), 0u);
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SNIFFER_REQUEST, &setup, 2), 0u);
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SNIFFER_SETUP, &setup, 2), TARN_E_INVALID_ARGUMENTS);
    const std::uint64_t switch_off = 0;
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_FAST_SWITCH, &fast_switch, 8),
              TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED)
        << "no hardware that switches";
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_FAST_SWITCH, &switch_off, 8), 0u);
    const std::uint32_t keep_none = 0;
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_DISABLE_CAPS, &keep_none, 4), 0u);
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SNIFFER_SETUP, &setup, 4),
              TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED);
    const std::uint32_t primary = 0;
    EXPECT_EQ(control(TARN_PKTDRV_CONTROL_SET_ROLE, &primary, 4, &role), 0u);
    EXPECT_EQ(role, 0u);
    ASSERT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_GET_CAPS, nullptr, 0, &caps,
                              &caps_size),
              0u);
    EXPECT_EQ(caps, TARN_PKTDRV_CAP_LINK);
    const std::uint32_t timed = 1;
    EXPECT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, &timed,
                              sizeof(timed), nullptr, nullptr),
              TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED);
    const std::uint32_t off = 0;
    EXPECT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, &off,
                              sizeof(off), nullptr, nullptr),
              0u)
        << "switching off what is not there";

    expect_probe_answers(exchange(probe_frames()));
    // A second round finds the state the first one left.
    const auto again = exchange({{{FPRD, 0x21, 0x1002u | (0x0200u << 16), {0, 0}}}});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at(0).data, (std::vector<std::uint8_t>{0x34, 0x12}));

    EXPECT_EQ(sim_.stop(SIGTERM), 0) << sim_.output();
    EXPECT_NE(sim_.output().find("frames received 5, answered 5, lost 0"), std::string::npos)
        << sim_.output();
}

TEST_F(VethTest, PolledAdapterWaitsForTheAnswer)
{
    adapter_ = driver_->open(veth_->master_interface(), nullptr, nullptr);
    ASSERT_NE(adapter_, 0);
    const std::vector<std::uint8_t> bytes = build_frame({{BRD, 0x31, 0, {0, 0}}});
    TARN_FRAME_BUFFER* buffer = nullptr;
    ASSERT_EQ(table().get_buffer(context(), adapter_, &buffer), 0u);
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    buffer->length = static_cast<std::uint32_t>(bytes.size());
    ASSERT_EQ(table().send(context(), buffer, adapter_), 0u);
    ASSERT_EQ(table().wait(context(), adapter_, 5'000'000, 0, 0, 0), 0u) << "no answer in 5 s";
    TARN_FRAME_BUFFER* chain = nullptr;
    ASSERT_EQ(table().receive(context(), &chain, adapter_), 0u);
    ASSERT_NE(chain, nullptr);
    std::vector<Datagram> answer;
    ASSERT_TRUE(parse_frame(chain->data, chain->length, answer));
    EXPECT_EQ(answer.at(0).index, 0x31);
    EXPECT_EQ(answer.at(0).wkc, 3);
    EXPECT_NE(chain->flags & TARN_FRAME_FLAG_END_OF_FRAME, 0u);
    EXPECT_EQ(driver_->release_chain(chain), 1) << "one answer, not our own frame as well";
}

// A caller that waits on the socket itself (receive event) takes the answers of chains of several
// frames on its own thread, round after round, each in a buffer of its own with its time of
// arrival, and never its own frames.
TEST_F(VethTest, CallerPolledAdapterTakesEveryAnswerOfEachRound)
{
    adapter_ = driver_->open(veth_->master_interface(), nullptr, nullptr);
    ASSERT_NE(adapter_, 0);
    std::int32_t fd = -1;
    std::uint32_t size = sizeof(fd);
    ASSERT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_RECEIVE_EVENT, nullptr, 0,
                              &fd, &size),
              0u);
    ASSERT_GE(fd, 0);
    constexpr int kFrames = 3;
    for (int round = 0; round < 4; ++round) {
        TARN_FRAME_BUFFER* head = nullptr;
        TARN_FRAME_BUFFER** tail = &head;
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<std::uint8_t> bytes =
                build_frame({{BRD, static_cast<std::uint8_t>(round * kFrames + i), 0, {0, 0}}});
            TARN_FRAME_BUFFER* buffer = nullptr;
            ASSERT_EQ(table().get_buffer(context(), adapter_, &buffer), 0u);
            std::memcpy(buffer->data, bytes.data(), bytes.size());
            buffer->length = static_cast<std::uint32_t>(bytes.size());
            buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
            *tail = buffer;
            tail = &buffer->next;
        }
        ASSERT_EQ(table().send(context(), head, adapter_), 0u);
        std::vector<int> indexes;
        const base::Deadline deadline(std::chrono::seconds(5));
        while (indexes.size() < kFrames && !deadline.passed()) {
            pollfd wait{fd, POLLIN, 0};
            (void)::poll(&wait, 1, 100);
            TARN_FRAME_BUFFER* chain = nullptr;
            ASSERT_EQ(table().receive(context(), &chain, adapter_), 0u);
            while (chain != nullptr) {
                TARN_FRAME_BUFFER* next = chain->next;
                chain->next = nullptr;
                if ((chain->flags & TARN_FRAME_FLAG_LINK_NOTE) == 0) {
                    EXPECT_NE(chain->flags & TARN_FRAME_FLAG_END_OF_FRAME, 0u);
                    std::vector<Datagram> answer;
                    EXPECT_TRUE(parse_frame(chain->data, chain->length, answer));
                    EXPECT_EQ(answer.at(0).wkc, 3) << "an answer, not our own frame";
                    indexes.push_back(answer.at(0).index);
                    std::uint64_t received = 0;
                    std::uint32_t stamp_size = sizeof(received);
                    EXPECT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_STATISTIC,
                                              chain, sizeof(*chain), &received, &stamp_size),
                              0u);
                    EXPECT_NE(received, 0u) << "time of arrival kept";
                }
                EXPECT_EQ(table().release_buffer(context(), chain), 0u);
                chain = next;
            }
        }
        std::vector<int> expected;
        for (int i = 0; i < kFrames; ++i) {
            expected.push_back(round * kFrames + i);
        }
        EXPECT_EQ(indexes, expected) << "round " << round;
    }
}

TEST_F(VethTest, LinkLossIsReportedToTheReceiver)
{
    open_master_end();
    ASSERT_EQ(run_command("ip -n " + veth_->sim_namespace() + " link set " +
                          veth_->sim_interface() + " down"),
              0);
    TARN_FRAME_BUFFER* note = inbox_.next_note();
    ASSERT_NE(note, nullptr) << "no link notification";
    EXPECT_NE(note->flags & TARN_FRAME_FLAG_LINK_NOTE, 0u);
    EXPECT_EQ(note->data[0], 0) << "link down";
    driver_->release_chain(note);
    std::uint32_t caps = 0xFF;
    std::uint32_t caps_size = sizeof(caps);
    table().control(context(), adapter_, TARN_PKTDRV_CONTROL_GET_CAPS, nullptr, 0, &caps,
                    &caps_size);
    EXPECT_EQ(caps & TARN_PKTDRV_CAP_LINK, 0u);
}

TEST_F(VethTest, TsharkDecodesTheCapturedExchange)
{
    if (run_command("command -v tshark") != 0) {
        GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
    }
    const std::string capture = folder_.folder() + "/exchange.pcapng";
    ChildProcess tshark;
    std::string error;
    // Ends by itself after the eight frames of the exchange (four sent, four answers).
    ASSERT_TRUE(start_capture(*veth_, tshark, capture, 8, error)) << error;

    open_master_end();
    expect_probe_answers(exchange(probe_frames()));
    EXPECT_EQ(tshark.wait(kPatience), 0) << tshark.output();
    EXPECT_NE(tshark.output().find("8 packets captured"), std::string::npos) << tshark.output();

    expect_clean_decode(capture, 8);
    std::string brd;
    run_command("tshark -n -r " + capture +
                    " -Y \"ecat.cmd == 7\" -T fields -e ecat.cnt 2>/dev/null",
                &brd);
    EXPECT_NE(brd.find('3'), std::string::npos) << "the BRD answer's working counter: " << brd;
}

// The slave in the middle lets reads of its DL status pass unanswered.
class VethFaultTest : public VethTest {
protected:
    VethFaultTest()
        : VethTest("    <IgnoreRegister Slave=\"s1\" Address=\"0x0110\" Length=\"2\" "
                   "Access=\"read\"/>\n")
    {
    }
};

// The datagrams of the SII EEPROM interface and of a topology scan, as a master sends them, and
// what the segment answers: tshark decodes them all, the unanswered DL status read too.
TEST_F(VethFaultTest, TsharkDecodesEepromAndTopologyDatagrams)
{
    if (run_command("command -v tshark") != 0) {
        GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
    }
    const std::uint32_t s0 = 0x1001;
    auto fp = [](std::uint32_t station, std::uint16_t ado) {
        return station | (static_cast<std::uint32_t>(ado) << 16);
    };
    const std::vector<std::vector<Datagram>> frames = {
        {{APWR, 0x01, position_address(0, 0x0010), {0x01, 0x10}},
         {APWR, 0x02, position_address(-1, 0x0010), {0x02, 0x10}},
         {APWR, 0x03, position_address(-2, 0x0010), {0x03, 0x10}}},
        // EEPROM: read word 8 (command and address in one datagram), then the busy status.
        {{FPRD, 0x04, fp(s0, 0x0500), {0, 0}},
         {FPWR, 0x05, fp(s0, 0x0502), {0x00, 0x01, 0x08, 0x00, 0x00, 0x00}},
         {FPRD, 0x06, fp(s0, 0x0502), {0, 0}}},
        {{FPRD, 0x07, fp(s0, 0x0502), {0, 0}}},
        {{FPRD, 0x08, fp(s0, 0x0502), {0, 0}},
         {FPRD, 0x09, fp(s0, 0x0508), {0, 0, 0, 0, 0, 0, 0, 0}},
         {FPRD, 0x0A, fp(s0, 0x0502), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
        // Topology: DL status of every slave, loop control, AL status with its code.
        {{BRD, 0x0B, position_address(0, 0x0110), {0, 0}},
         {FPRD, 0x0C, fp(0x1002, 0x0110), {0, 0}},
         {APWR, 0x0D, position_address(-2, 0x0101), {0x00}},
         {FPRD, 0x0E, fp(0x1003, 0x0110), {0, 0}},
         {FPRD, 0x0F, fp(0x1003, 0x0130), {0, 0, 0, 0, 0, 0}}},
    };
    const int captured = 2 * static_cast<int>(frames.size());
    const std::string capture = folder_.folder() + "/eeprom.pcapng";
    ChildProcess tshark;
    std::string error;
    ASSERT_TRUE(start_capture(*veth_, tshark, capture, captured, error)) << error;
    open_master_end();
    // One frame at a time: the EEPROM needs a frame between the command and its result.
    std::vector<std::vector<Datagram>> answers;
    for (const auto& frame : frames) {
        const auto answer = exchange({frame});
        ASSERT_EQ(answer.size(), 1u);
        answers.push_back(answer[0]);
    }
    EXPECT_EQ(tshark.wait(kPatience), 0) << tshark.output();

    ASSERT_EQ(answers[1].size(), 3u);
    EXPECT_EQ(answers[1][1].wkc, 1);
    EXPECT_EQ(answers[1][2].data[1] & 0x81, 0x81) << "busy reading after the datagram";
    EXPECT_EQ(answers[3][0].data[1] & 0xE1, 0x00) << "done without errors";
    EXPECT_EQ(answers[3][1].data, (std::vector<std::uint8_t>{0x7A, 0x0E, 0, 0, 0x08, 0x20, 0, 0}))
        << "vendor id and product code from SII words 8-11";
    ASSERT_EQ(answers[4].size(), 5u);
    EXPECT_EQ(answers[4][0].wkc, 2) << "the middle slave does not answer its DL status";
    EXPECT_EQ(answers[4][1].wkc, 0);
    EXPECT_EQ(answers[4][2].wkc, 1);
    EXPECT_EQ(answers[4][3].wkc, 1);
    EXPECT_EQ(answers[4][3].data[0] & 0x31, 0x11)
        << "the last slave: PDI operational, a link on port 0 only";

    expect_clean_decode(capture, captured);
    std::string fields;
    run_command("tshark -n -r " + capture +
                    " -T fields -e ecat.reg.ctrlstat -e ecat.reg.dlstatus1 2>/dev/null",
                &fields);
    EXPECT_NE(fields.find("0x"), std::string::npos)
        << "the EEPROM and DL status registers are decoded:\n"
        << fields;
}

// Both master ports over two veth pairs: tarn-sim serves the segment's secondary port on the second
// pair, and the driver's two AF_PACKET adapters see the same as the in-process ones do.
class TwoVethTest : public ::testing::TestWithParam<TwoPortCase> {
protected:
    void SetUp() override
    {
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        std::string sim_second;
        std::string master_second;
        ASSERT_TRUE(veth_->add_pair(sim_second, master_second, why_not)) << why_not;
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(), {TARN_SIM_PATH, "--secondary", sim_second, veth_->sim_interface(),
                                 folder_.path()});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        EXPECT_NE(sim_.output().find(" on " + veth_->sim_interface() + " and " + sim_second),
                  std::string::npos)
            << sim_.output();
        ASSERT_TRUE(veth_->enter_master(error)) << error;
        driver_ = std::make_unique<LoadedDriver>(PKTDRV_LIBRARY_PATH, "");
        ASSERT_TRUE(driver_->ok()) << driver_->error();
        const std::string names[2] = {veth_->master_interface(), master_second};
        for (int port = 0; port < 2; ++port) {
            adapters_[port] = driver_->open(names[port], &Inbox::on_receive, &inboxes_[port]);
            ASSERT_NE(adapters_[port], 0) << "open " << names[port];
        }
    }

    void TearDown() override
    {
        if (driver_) {
            for (int port = 0; port < 2; ++port) {
                for (TARN_FRAME_BUFFER* left : inboxes_[port].drain()) {
                    driver_->release_chain(left);
                }
                if (adapters_[port] != 0) {
                    EXPECT_EQ(driver_->table().close_adapter(driver_->context(), adapters_[port]),
                              0u);
                }
            }
            EXPECT_EQ(driver_->statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u);
        }
        driver_.reset();
        end_sim_and_namespaces(veth_, sim_);
    }

    SegmentFolder folder_{two_port_devices(), two_port_faults(GetParam())};
    std::unique_ptr<VethPair> veth_;
    ChildProcess sim_;
    std::unique_ptr<LoadedDriver> driver_;
    Inbox inboxes_[2];
    TARN_PKTDRV_ADAPTER_HANDLE adapters_[2] = {0, 0};
};

TEST_P(TwoVethTest, EveryFrameComesBackOnceOnThePortTheSegmentReturnsItTo)
{
    expect_two_port_exchange(*driver_, GetParam(), adapters_, inboxes_);
    EXPECT_EQ(sim_.stop(SIGTERM), 0) << sim_.output();
    EXPECT_NE(sim_.output().find("frames received 18, answered 18, lost 0"), std::string::npos)
        << sim_.output();
}

INSTANTIATE_TEST_SUITE_P(Segments, TwoVethTest, ::testing::ValuesIn(two_port_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace tarn::pktdrv::test
