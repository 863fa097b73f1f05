// Frames laid out by the scheduler's command lists, on a real wire: the commands are built and
// filled through the scheduler's services in an RT executor environment, a stand-in router takes
// its buffers from the packet-driver binding (libpktdrv.so loaded with dlopen) and sends them
// through the AF_PACKET back end over a veth pair to tarn-sim, which serves an example segment in
// a network namespace of its own. tshark captures the exchange; it must decode every datagram as
// the list laid it out, and the answers must carry the segment's working counters.
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"
#include "transport/binding/binding.h"
#include "transport/commands/commands.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::Datagram;
using tarn::pktdrv::test::kPatience;
using tarn::pktdrv::test::run_command;
using tarn::pktdrv::test::VethPair;

constexpr std::uint32_t kRtClass = 0x80000000u;
constexpr TARN_COMMAND_TYPE kAprd = 1;
constexpr TARN_COMMAND_TYPE kApwr = 2;
constexpr TARN_COMMAND_TYPE kFprd = 4;
constexpr TARN_COMMAND_TYPE kBrd = 7;
constexpr std::uint32_t kSlaves = 5; // examples/segments/basic.xml
// What the stand-in router reports for a step it never reached.
constexpr TARN_RESULT kNotReached = 0xFFFFFFFFu;

// ---- the stand-in router: one route onto one adapter of the binding ---------------------------

struct WireRouter {
    TARN_PKTDRV* binding = nullptr;
    std::uint32_t adapter = 0;
    // Room the route leaves in each buffer; less than the driver's capacity makes a list spill
    // into a second buffer without a frame longer than the wire allows.
    std::uint32_t room = TARN_PKTDRV_BUFFER_CAPACITY;
    std::uint8_t next_index = 0x40;
    TARN_RESULT send_result = kNotReached;
    TARN_RESULT fill_result = kNotReached;
    std::vector<std::uint32_t> buffer_lengths; // of the last frame sent, buffer by buffer
    std::uint8_t route_storage = 0;
};

WireRouter* g_wire = nullptr;

TARN_RESULT wire_create_kind(TARN_ENV*, void*, std::uint32_t, TARN_ROUTE** route)
{
    *route = reinterpret_cast<TARN_ROUTE*>(&g_wire->route_storage);
    return TARN_S_OK;
}

TARN_RESULT wire_get_buffer(TARN_ENV*, void*, TARN_ROUTE*, std::uint32_t flags,
                            TARN_FRAME_BUFFER** out)
{
    const TARN_RESULT result = pktdrv_get_buffer(g_wire->binding, g_wire->adapter, out, flags);
    if (TARN_SUCCEEDED(result) && (*out)->capacity > g_wire->room) {
        (*out)->capacity = g_wire->room;
    }
    return result;
}

TARN_RESULT wire_release_buffer(TARN_ENV*, void*, TARN_ROUTE*, TARN_FRAME_BUFFER* chain)
{
    for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
        b->capacity = TARN_PKTDRV_BUFFER_CAPACITY;
    }
    return pktdrv_release_buffers(g_wire->binding, g_wire->adapter, chain);
}

TARN_RESULT wire_route_free(TARN_ENV*, void*, TARN_ROUTE*)
{
    return TARN_S_OK;
}

// Numbers the frame, fills it (as the router does once per channel), gives the buffers their
// whole capacity back, marks the frame's end and hands the chain to the driver.
TARN_RESULT wire_transmit(TARN_ENV* env, void*, TARN_ROUTE*, TARN_TRANSFER* owner,
                          TARN_FRAME_BUFFER* chain)
{
    if (chain->length > TARN_FRAME_HEADER_BYTES) {
        chain->data[TARN_FRAME_HEADER_BYTES + 1] = g_wire->next_index++;
    }
    g_wire->fill_result = service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, chain, 0u);
    g_wire->buffer_lengths.clear();
    TARN_FRAME_BUFFER* last = chain;
    for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
        g_wire->buffer_lengths.push_back(b->length);
        b->capacity = TARN_PKTDRV_BUFFER_CAPACITY;
        last = b;
    }
    last->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    g_wire->send_result = pktdrv_send(g_wire->binding, g_wire->adapter, chain);
    return g_wire->send_result;
}

TARN_RESULT wire_router_entry(TARN_ENV* env, void*)
{
    const TARN_MODULE_REGISTRATION lines[] = {
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_CREATE_KIND,
                       wire_create_kind),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_GET_BUFFER,
                       wire_get_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT,
                       SVC_ROUTER_ROUTE_RELEASE_BUFFER, wire_release_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_FREE,
                       wire_route_free),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_TRANSMIT,
                       wire_transmit),
        {TARN_REGISTRATION_DECLARE, TARN_ENV_KIND_RT, SVC_ROUTER_FRAME_FILL.id, nullptr, nullptr,
         TARN_PRIORITY_NORMAL},
    };
    return registrar_record_table(env, TARN_MODULE_ROUTER, lines, std::size(lines));
}

constexpr TARN_MODULE_LIST_ENTRY kEntries[] = {
    {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
    {TARN_MODULE_ROUTER, "router stand-in on the binding", wire_router_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler", commands_module_entry},
};

// What one datagram should look like on the wire, sent and answered.
struct ExpectedDatagram {
    TARN_COMMAND_TYPE command;
    std::uint16_t adp;
    std::uint16_t ado;
    std::uint16_t wkc; // of the answer
    // Broadcast and position addresses come back raised by one for each slave passed.
    bool auto_increment = false;

    std::uint16_t answered_adp() const
    {
        return static_cast<std::uint16_t>(adp + (auto_increment ? kSlaves : 0));
    }
};

// ---- the fixture ------------------------------------------------------------------------------

class CommandListOnTheWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        if (run_command("command -v tshark") != 0) {
            GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
        }
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(), {TARN_SIM_PATH, veth_->sim_interface(),
                                 TARN_EXAMPLES_DIR "/segments/basic.xml"});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        ASSERT_TRUE(veth_->enter_master(error)) << error;

        // The binding finds the driver in the folder the variable names, as the master does.
        ASSERT_EQ(setenv(TARN_PKTDRV_PATH_VARIABLE, PKTDRV_LIBRARY_DIR, 1), 0);
        ASSERT_EQ(pktdrv_load(&wire_.binding, ""), TARN_S_OK);
        ASSERT_EQ(pktdrv_open_adapter(wire_.binding, veth_->master_interface().c_str(), nullptr,
                                      nullptr, &wire_.adapter),
                  TARN_S_OK)
            << veth_->master_interface();
        g_wire = &wire_;

        ASSERT_EQ(harness_.start(kEntries, std::size(kEntries)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.create_executor(master_, kRtClass, &rt_), TARN_S_OK);
    }

    void TearDown() override
    {
        if (rt_ != nullptr) {
            EXPECT_EQ(harness_.destroy_executor(rt_), TARN_S_OK);
        }
        if (master_ != nullptr) {
            EXPECT_EQ(harness_.destroy_master(master_), TARN_S_OK);
        }
        harness_.stop();
        g_wire = nullptr;
        if (wire_.binding != nullptr) {
            EXPECT_EQ(pktdrv_release(wire_.binding), TARN_S_OK);
            wire_.binding = nullptr;
        }
        unsetenv(TARN_PKTDRV_PATH_VARIABLE);
        if (veth_) {
            veth_->leave();
        }
        if (sim_.running()) {
            sim_.stop(SIGKILL);
        }
        veth_.reset();
    }

    TARN_COMMAND* command(std::uint16_t adp, std::uint16_t ado, TARN_COMMAND_TYPE type,
                          std::uint32_t length, const std::uint8_t* source)
    {
        TARN_COMMAND* made = nullptr;
        EXPECT_EQ(service_call(rt_, SVC_SCHEDULER_COMMAND_CREATE,
                               static_cast<std::uint32_t>(ado) << 16 | adp, type, length, &made),
                  TARN_S_OK);
        if (made != nullptr) {
            EXPECT_EQ(service_call(rt_, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, made, source),
                      TARN_S_OK);
            made->armed = 1; // as dispatch does
        }
        return made;
    }

    // Builds the list's frame through the scheduler, sends it and waits for its answer.
    std::vector<Datagram> send_list(std::initializer_list<TARN_COMMAND*> commands)
    {
        TARN_COMMAND_LIST* list = nullptr;
        EXPECT_EQ(service_call(rt_, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
        if (list == nullptr) {
            return {};
        }
        for (TARN_COMMAND* c : commands) {
            EXPECT_EQ(service_call(rt_, SVC_SCHEDULER_LIST_ADD, list, c), TARN_S_OK);
        }
        TARN_TRANSFER transfer{};
        scheduler_transfer_reset(&transfer);
        transfer.carried = list;
        wire_.send_result = kNotReached;
        wire_.fill_result = kNotReached;
        EXPECT_EQ(commands_build_frame(rt_, &transfer), TARN_S_OK);
        EXPECT_EQ(wire_.fill_result, TARN_S_OK);
        EXPECT_EQ(wire_.send_result, TARN_S_OK);
        return wait_for_answer();
    }

    // Polls the adapter (opened without receive function) until a frame arrives.
    std::vector<Datagram> wait_for_answer()
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            TARN_FRAME_BUFFER* chain = nullptr;
            EXPECT_EQ(pktdrv_receive(wire_.binding, wire_.adapter, &chain), TARN_S_OK);
            if (chain == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            std::vector<Datagram> datagrams;
            bool answer = true;
            for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
                answer = answer && (b->flags & TARN_FRAME_FLAG_LINK_NOTE) == 0;
            }
            if (answer) {
                EXPECT_TRUE(tarn::pktdrv::test::parse_frame(chain->data, chain->length, datagrams));
                EXPECT_EQ(chain->data[6] & 0x02, 0x02) << "an answer, not our own frame";
            }
            EXPECT_EQ(pktdrv_release_buffers(wire_.binding, wire_.adapter, chain), TARN_S_OK);
            if (answer) {
                return datagrams;
            }
        }
        ADD_FAILURE() << "no answer within " << kPatience.count() << " ms";
        return {};
    }

    static void expect_answer(const std::vector<Datagram>& answer,
                              const std::vector<ExpectedDatagram>& expected)
    {
        ASSERT_EQ(answer.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(answer[i].command, expected[i].command) << i;
            EXPECT_EQ(answer[i].address & 0xFFFF, expected[i].answered_adp()) << i;
            EXPECT_EQ(answer[i].address >> 16, expected[i].ado) << i;
            EXPECT_EQ(answer[i].wkc, expected[i].wkc) << "working counter of datagram " << i;
        }
    }

    std::unique_ptr<VethPair> veth_;
    ChildProcess sim_;
    WireRouter wire_;
    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
};

// The datagrams tshark shows for one frame: "cmd|adp|ado|cnt" for each, in frame order, from
// a line of its fields output.
std::vector<std::string> decoded_datagrams(const std::string& fields_line)
{
    // Columns separated by tabs, the datagrams of one column by commas.
    std::vector<std::vector<std::string>> columns;
    std::string column;
    auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::string part;
        for (char c : text) {
            if (c == ',') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        parts.push_back(part);
        return parts;
    };
    for (char c : fields_line + "\t") {
        if (c == '\t') {
            columns.push_back(split(column));
            column.clear();
        } else {
            column += c;
        }
    }
    std::vector<std::string> datagrams;
    for (std::size_t i = 0; !columns.empty() && i < columns[0].size(); ++i) {
        std::string one;
        for (const auto& col : columns) {
            one += (one.empty() ? "" : "|") + (i < col.size() ? col[i] : std::string("?"));
        }
        datagrams.push_back(one);
    }
    return datagrams;
}

std::string describe(const ExpectedDatagram& d, bool answered)
{
    auto hex = [](unsigned value, int digits) {
        char text[8];
        std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
        return std::string(text);
    };
    return hex(d.command, 2) + "|" + hex(answered ? d.answered_adp() : d.adp, 4) + "|" +
           hex(d.ado, 4) + "|" + std::to_string(answered ? d.wkc : 0);
}

TEST_F(CommandListOnTheWire, TsharkDecodesTheListsFramesAndTheirAnswers)
{
    const std::string capture =
        std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
        "/tarn-commands-e2e-" + std::to_string(getpid()) + ".pcapng";
    ChildProcess tshark;
    std::vector<std::string> argv = veth_->in_namespace(veth_->master_namespace());
    // Three frames sent, three answers: it ends by itself after six.
    argv.insert(argv.end(), {"tshark", "-n", "-i", veth_->master_interface(), "-f",
                             "ether proto 0x88a4", "-c", "6", "-w", capture});
    std::string error;
    ASSERT_TRUE(tshark.start(argv, error)) << error;
    ASSERT_TRUE(tshark.wait_for_output("Capture started", kPatience)) << tshark.output();

    const std::array<std::uint8_t, 2> station = {0x01, 0x10}; // station address 0x1001
    const std::array<std::uint8_t, 32> zeros{};

    // Three datagrams in one frame: more-follows on the first two.
    const std::vector<ExpectedDatagram> three = {
        {kBrd, 0x0000, 0x0130, kSlaves, true},
        {kApwr, 0x0000, 0x0010, 1, true},
        {kAprd, static_cast<std::uint16_t>(-(kSlaves - 1)), 0x0000, 1, true},
    };
    const std::vector<Datagram> first =
        send_list({command(three[0].adp, three[0].ado, kBrd, 2, zeros.data()),
                   command(three[1].adp, three[1].ado, kApwr, 2, station.data()),
                   command(three[2].adp, three[2].ado, kAprd, 4, zeros.data())});
    expect_answer(first, three);
    EXPECT_EQ(wire_.buffer_lengths, std::vector<std::uint32_t>{16 + 14 + 14 + 16});

    // The FPRD of register 0x0130 (AL status) at station 0x1001, which the APWR gave the first
    // slave: it answers alone, in Init.
    const std::vector<ExpectedDatagram> fprd = {{kFprd, 0x1001, 0x0130, 1}};
    const std::vector<Datagram> second =
        send_list({command(0x1001, 0x0130, kFprd, 2, zeros.data())});
    expect_answer(second, fprd);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data, (std::vector<std::uint8_t>{0x01, 0x00})) << "AL status Init";

    // A datagram that does not fit the rest of the first buffer starts the second one; the
    // driver sends both as one frame.
    wire_.room = 64;
    const std::vector<ExpectedDatagram> spilled = {
        {kFprd, 0x1001, 0x0000, 1},
        {kBrd, 0x0000, 0x0000, kSlaves, true},
    };
    const std::vector<Datagram> third =
        send_list({command(0x1001, 0x0000, kFprd, 18, zeros.data()),
                   command(0x0000, 0x0000, kBrd, 18, zeros.data())});
    expect_answer(third, spilled);
    EXPECT_EQ(wire_.buffer_lengths, (std::vector<std::uint32_t>{16 + 30, 30}));

    EXPECT_EQ(tshark.wait(kPatience), 0) << tshark.output();
    EXPECT_NE(tshark.output().find("6 packets captured"), std::string::npos) << tshark.output();

    std::string verbose;
    ASSERT_EQ(run_command("tshark -n -r " + capture + " -V 2>/dev/null", &verbose), 0) << verbose;
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("[Expert Info (Warning"), std::string::npos) << verbose;

    std::string fields;
    ASSERT_EQ(run_command("tshark -n -r " + capture +
                              " -Y ecat -T fields -e ecat.cmd -e ecat.adp -e ecat.ado -e ecat.cnt"
                              " 2>/dev/null",
                          &fields),
              0);
    std::vector<std::vector<std::string>> frames;
    std::string line;
    for (char c : fields) {
        if (c == '\n') {
            frames.push_back(decoded_datagrams(line));
            line.clear();
        } else {
            line += c;
        }
    }
    // Each frame as sent (working counters 0), then its answer.
    const std::vector<ExpectedDatagram>* lists[] = {&three, &fprd, &spilled};
    ASSERT_EQ(frames.size(), 6u) << "every frame decoded as EtherCAT:\n" << fields;
    for (std::size_t f = 0; f < 6; ++f) {
        std::vector<std::string> expected;
        for (const ExpectedDatagram& d : *lists[f / 2]) {
            expected.push_back(describe(d, f % 2 == 1));
        }
        EXPECT_EQ(frames[f], expected) << "frame " << f + 1 << ":\n" << fields;
    }
    std::remove(capture.c_str());
}

} // namespace
