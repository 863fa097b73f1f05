// tools/run.sh --adapter on a veth end, as tools/tarn-sim/README.md tells a user to run it:
// tarn-sim serves the example segment on the other end (each end in a network namespace of its
// own), and the example program, with the example INI file and ENI, finds the bus, takes every
// slave to OP, exchanges process data for the run's seconds and takes the bus back to INIT before
// it frees the master. Skipped where veth pairs or namespaces cannot be made (not root).
#include "pktdrv/tests/netns.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::run_command;
using tarn::pktdrv::test::VethPair;

bool holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(RunScriptOverVeth, TakesTheExampleSegmentToOpAndBackToInit)
{
    std::string why_not;
    const std::unique_ptr<VethPair> veth = VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << why_not;
    }
    // The resource manager that run.sh starts listens on the master namespace's loopback.
    ASSERT_EQ(run_command("ip -n " + veth->master_namespace() + " link set lo up"), 0);
    ChildProcess sim;
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {TARN_SIM_PATH, veth->sim_interface(),
                             std::string(TARN_EXAMPLES_DIR) + "/segments/basic.xml"});
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20)))
        << sim.output();

    const fs::path tmp = fs::path(::testing::TempDir()) /
                         ("tarn_runsh_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    std::string output;
    const int status = run_command(
        "ip netns exec " + veth->master_namespace() + " env TARN_BUILD_DIR='" TARN_BUILD_DIR
        "' TMPDIR='" + tmp.string() + "' bash '" TARN_RUN_SCRIPT "' --adapter " +
            veth->master_interface() + " --seconds 2 2>&1",
        &output);
    fs::remove_all(tmp);
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(holds(output, "connected to " + veth->master_interface() + "\n")) << output;
    EXPECT_TRUE(holds(output, "bus: 5 slaves, 5 of 5 configured slaves found\n")) << output;
    EXPECT_TRUE(holds(output, "master state: OP\n")) << output;
    for (const char* slave : {"slave 0 coupler (TN-EC1100): OP\n", "slave 1 di (TN-DI2008): OP\n",
                              "slave 2 do (TN-DO2108): OP\n", "slave 3 ai (TN-AI3004): OP\n",
                              "slave 4 drive (TN-SD5001): OP\n"}) {
        EXPECT_TRUE(holds(output, slave)) << slave << output;
    }
    EXPECT_TRUE(holds(output, "master state after requesting INIT: INIT\n")) << output;
    EXPECT_FALSE(holds(output, "refused the state change")) << output;
    EXPECT_TRUE(holds(output, "freed master \"Line1\"\n")) << output;
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
}

} // namespace
