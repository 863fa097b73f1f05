// The topology exports through the C API on simulated segments while cyclic operation runs (its
// auto-recovery scans the bus): the network state of a line, a ring and two lines, the count of
// the configured slaves on the bus, and what the exports answer before cyclic operation.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

using tarn_test::read_file;

// Checks what the C API reports about a bus: the network state with its two chain lengths, and the
// number of active slaves. SetUp starts the library against the fixture's own resource manager and
// creates a master. The tests that need a running bus pass segment text, edited or not, to run(),
// which connects, loads the configuration and starts cyclic operation in that order. They then
// poll network() and active() until the expected answer appears, because the bus is scanned while
// the test goes on.
class TopologyExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the name, which works because TearDown removes the folder.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_topo_" + std::to_string(::getpid()));
        tarn_test::esi_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Topology", &master_), TARN_S_OK);
    }

    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp failed, and then there may be no master to
        // free. The master goes before the library that owns its handle.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    // Connects to the segment (the example's text, changed as the test likes), on both of its
    // ports when asked, loads the example's ENI and starts cyclic operation.
    void run(const std::string& segment, const std::string& eni, bool both_ports)
    {
        const fs::path file = folder_ / "segment.xml";
        std::ofstream(file) << segment;
        const std::string first = "sim:" + file.string();
        const std::string second = first + "#1";
        // Each char becomes one UTF-16 unit, so the temporary path has to be plain ASCII.
        const std::u16string primary(first.begin(), first.end());
        const std::u16string secondary(second.begin(), second.end());
        // A failed ASSERT leaves only run(), not the test that called it, so the callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(TarnConnectMaster(master_, both_ports ? 1 : 0, primary.c_str(),
                                    both_ports ? secondary.c_str() : nullptr, 0),
                  TARN_S_OK);
        const std::string text = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / eni);
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, text.data(),
                                           static_cast<std::uint32_t>(text.size()), 1, &identifier),
                  TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    }

    static std::string example(const char* name)
    {
        return read_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / name);
    }

    struct Network {
        TARN_RESULT result;
        std::uint16_t state, chain0, chain1;
        bool operator==(const Network&) const = default;
    };
    Network network()
    {
        // The 0xEEEE presets show which outputs the call wrote: a field still holding 0xEEEE was
        // left alone.
        Network seen{0, 0xEEEE, 0xEEEE, 0xEEEE};
        seen.result = TarnGetMasterNetworkState(master_, &seen.state, &seen.chain0, &seen.chain1);
        return seen;
    }

    std::uint16_t active()
    {
        std::uint16_t count = 0xEEEE;
        // A failed call reads as 0xEEEE, which equals none of the expected counts, so polling
        // simply goes on until the call succeeds.
        return TarnGetActiveSlaveCount(master_, &count) == TARN_S_OK ? count : 0xEEEE;
    }

    // Port 0 lets the system choose a free port; SetUp therefore asks the server for its endpoint
    // instead of assuming one.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
};

TEST_F(TopologyExports, BeforeCyclicOperationAndWithBadArguments)
{
    std::uint16_t state = 0xEEEE;
    std::uint16_t count = 0xEEEE;
    EXPECT_EQ(TarnGetMasterNetworkState(master_, &state, nullptr, nullptr), TARN_E_NOT_STARTED);
    EXPECT_EQ(TarnGetActiveSlaveCount(master_, &count), TARN_E_NOT_STARTED);
    EXPECT_EQ(state, 0xEEEE);
    EXPECT_EQ(count, 0xEEEE);
    // The missing state pointer is reported although the master is not started either, so the
    // arguments are checked before the running state.
    EXPECT_EQ(TarnGetMasterNetworkState(master_, nullptr, nullptr, nullptr),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetActiveSlaveCount(master_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSetHotPlugTimeout(master_, 1000), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnGetActiveSlaveCount(0x7777, &count), TARN_E_BAD_OBJECT);
}

TEST_F(TopologyExports, AnOpenLineIsOneChain)
{
    ASSERT_NO_FATAL_FAILURE(run(example("basic.xml"), "basic.xml", false));
    EXPECT_TRUE(eventually([&] { return active() == 5; })) << active();
    // On success the chain fields of a single line read 0xFFFF, which differs from the 0xEEEE
    // preset and so proves that they were written.
    const Network line{TARN_S_OK, TARN_NETWORK_SINGLE_LINE, 0xFFFF, 0xFFFF};
    EXPECT_TRUE(eventually([&] { return network() == line; }));
}

TEST_F(TopologyExports, ARingThroughBothPortsLeavesOnTheLowerAdapter)
{
    ASSERT_NO_FATAL_FAILURE(run(example("ring.xml"), "ring.xml", true));
    EXPECT_TRUE(eventually([&] { return active() == 5; })) << active();
    EXPECT_TRUE(eventually([&] { return network().state == TARN_NETWORK_RING_FIRST; }))
        << std::hex << network().state;
    EXPECT_EQ(network().result, TARN_S_OK);
}

TEST_F(TopologyExports, TwoLinesOneBehindEachPort)
{
    // The analog input and the drive start a second line at the master's secondary port.
    std::string segment = example("basic.xml");
    const std::size_t ai = segment.find("<Slave Name=\"ai\"");
    ASSERT_NE(ai, std::string::npos);
    // Adds the attribute inside the start tag, directly after the name, which leaves the rest of
    // the example untouched.
    segment.insert(ai + std::string("<Slave Name=\"ai\"").size(), " Upstream=\"#1\"");
    ASSERT_NO_FATAL_FAILURE(run(segment, "basic.xml", true));
    EXPECT_TRUE(eventually([&] { return active() == 5; })) << active();
    // The split falls at the analog input: three slaves stay behind the primary port, and the
    // input and the drive make two behind the secondary, 3 + 2 = 5.
    const Network lines{TARN_S_OK, TARN_NETWORK_TWO_LINES, 3, 2};
    EXPECT_TRUE(eventually([&] { return network() == lines; }))
        << std::hex << network().result << " " << network().state;
}

TEST_F(TopologyExports, ChainsThatFormNeitherARingNorTwoLinesAreNoState)
{
    // The second line's cable is pulled from the start: what the secondary port sends never
    // comes back, so its chain has no input adapter.
    std::string segment = example("basic.xml");
    const std::size_t ai = segment.find("<Slave Name=\"ai\"");
    ASSERT_NE(ai, std::string::npos);
    segment.insert(ai + std::string("<Slave Name=\"ai\"").size(), " Upstream=\"#1\"");
    segment.insert(segment.find("</Segment>"),
                   "<Faults><Plug Slave=\"ai\" Frame=\"1000000000\"/></Faults>\n");
    ASSERT_NO_FATAL_FAILURE(run(segment, "basic.xml", true));
    EXPECT_TRUE(eventually([&] { return active() == 3; })) << active();
    // The call fails and leaves its three outputs at their presets. The count above is 3 because
    // the two slaves of the second line cannot be reached.
    const Network none{0x8B0Cu, 0xEEEE, 0xEEEE, 0xEEEE};
    EXPECT_TRUE(eventually([&] { return network() == none; }))
        << std::hex << network().result << " " << network().state;
}

TEST_F(TopologyExports, ASlaveMissingFromTheBusIsNotActive)
{
    std::string segment = example("basic.xml");
    const std::size_t drive = segment.find("<Slave Name=\"drive\"");
    ASSERT_NE(drive, std::string::npos);
    // Cuts from the start of the tag through its closing "/>"; the 2 is the length of that mark.
    // The configuration still lists the drive, so four of five configured slaves remain.
    segment.erase(drive, segment.find("/>", drive) + 2 - drive);
    ASSERT_NO_FATAL_FAILURE(run(segment, "basic.xml", false));
    EXPECT_TRUE(eventually([&] { return active() == 4; })) << active();
}

} // namespace
