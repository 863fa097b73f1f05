// The master connected to a Linux interface: a veth pair to tarn-sim serving the basic segment in
// a network namespace of its own. Broadcast reads queued while the master runs its offline cycle
// leave on its cycles and come back with the segment's working counter; tshark captures the
// exchange and must find no malformed frame and no expert note. Skipped without root,
// namespaces or tshark.
#include "lib/tarncore/connection_test_support.h"
#include "pktdrv/tests/netns.h"

#include <csignal>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace {

using namespace connection_testing;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::run_command;

constexpr auto kPatience = std::chrono::seconds(10);

class ConnectionOnTheWire : public LinkedMaster {
protected:
    void before_master() override
    {
        std::string why_not;
        veth_ = tarn::pktdrv::test::VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        if (run_command("command -v tshark") != 0) {
            GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
        }
        // The resource manager is reached over the loopback of the master's namespace.
        ASSERT_EQ(run_command("ip -n " + veth_->master_namespace() + " link set lo up"), 0);
        // The master's threads and sockets start from here, in the master's namespace.
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
    }
    void TearDown() override
    {
        LinkedMaster::TearDown();
        if (sim_.running()) {
            sim_.stop(SIGKILL);
        }
        if (veth_) {
            veth_->leave();
        }
        veth_.reset();
    }

    std::string adapter() const override { return veth_->master_interface(); }

    void serve()
    {
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(),
                    {TARN_SIM_PATH, veth_->sim_interface(), (folder_ / "basic.xml").string()});
        std::string error;
        ASSERT_TRUE(sim_.start(argv, error)) << error;
        ASSERT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
    }

    std::unique_ptr<tarn::pktdrv::test::VethPair> veth_;
    ChildProcess sim_;
};

TEST_F(ConnectionOnTheWire, TheOfflineCycleSendsWhatIsQueuedAndTsharkFindsNothingAmiss)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string capture =
        (fs::temp_directory_path() / ("tarn-connection-" + std::to_string(getpid()) + ".pcapng"))
            .string();
    ChildProcess tshark;
    std::vector<std::string> argv = veth_->in_namespace(veth_->master_namespace());
    argv.insert(argv.end(), {"tshark", "-n", "-i", veth_->master_interface(), "-f",
                             "ether proto 0x88a4", "-w", capture});
    std::string error;
    ASSERT_TRUE(tshark.start(argv, error)) << error;
    ASSERT_TRUE(tshark.wait_for_output("Capture started", kPatience)) << tshark.output();

    ASSERT_EQ(connect(), TARN_S_OK);
    EXPECT_EQ(status() & (TARN_LINK_CONNECTED | TARN_LINK_NO_CHANNEL), TARN_LINK_CONNECTED);
    ASSERT_TRUE(cycles_come());
    constexpr int kReads = 20;
    std::vector<TARN_COMMAND*> commands;
    std::vector<std::uint16_t> wkcs;
    // Two seconds for the answer: tarn-sim serves the wire from a process of its own, which a
    // loaded machine may hold back for longer than the offline cycle's time-out.
    ASSERT_NO_FATAL_FAILURE(
        queue_broadcast_reads(kReads, &commands, &wkcs, std::uint64_t{2'000'000'000}));
    EXPECT_TRUE(eventually([&] { return transfers_.ended.load() == kReads; }))
        << transfers_.ended.load();
    EXPECT_EQ(transfers_.answered.load(), kReads);
    for (std::uint16_t wkc : wkcs) {
        EXPECT_EQ(wkc, 5u) << "the basic segment's five slaves answer a broadcast read";
    }
    ASSERT_EQ(TarnDisconnectMaster(master_.handle()), TARN_S_OK);
    free_commands(commands);

    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(tshark.stop(SIGINT), 0) << tshark.output();
    // The reads leave merged into frames; every one of them is on the wire twice as a broadcast
    // read: sent with working counter 0, answered with the segment's five.
    std::string fields;
    ASSERT_EQ(run_command("tshark -n -r " + capture +
                              " -Y ecat -T fields -e ecat.cmd -e ecat.cnt 2>/dev/null",
                          &fields),
              0);
    int reads = 0;
    int sent = 0;
    int answered = 0;
    std::istringstream lines(fields);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::istringstream cmds(line.substr(0, tab));
        for (std::string cmd; std::getline(cmds, cmd, ',');) {
            reads += cmd == "0x07" ? 1 : 0;
        }
        std::istringstream counters(line.substr(tab + 1));
        for (std::string counter; std::getline(counters, counter, ',');) {
            sent += counter == "0" ? 1 : 0;
            answered += counter == "5" ? 1 : 0;
        }
    }
    EXPECT_EQ(reads, 2 * kReads) << fields;
    EXPECT_EQ(sent, kReads) << fields;
    EXPECT_EQ(answered, kReads) << fields;
    std::string flagged;
    ASSERT_EQ(
        run_command("tshark -n -r " + capture + " -Y '_ws.malformed || _ws.expert' 2>/dev/null",
                    &flagged),
        0);
    EXPECT_EQ(flagged, "") << "frames with a malformed part or an expert note";
    std::remove(capture.c_str());
}

} // namespace
