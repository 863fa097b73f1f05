// A hot-plug group pulled and plugged in again while cyclic operation runs, on the basic segment
// whose last two slaves (ai and drive) the ENI makes a group: the coupler, di and do stay in OP
// and what the application writes to the outputs of "do" keeps coming back in the inputs of "di"
// the whole time; the group is reported gone, and once plugged in again it is found and brought
// to OP, where the counter of "ai" counts again. In-process (the simulated adapter's plug control)
// and over a veth pair to tarn-sim (its control pipe; skipped without root, namespaces or tshark).
#include "lib/tarncore/segment_e2e_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"
#include "tarn/tarn_topology.h"

#include <filesystem>

namespace {

using namespace segment_e2e;
namespace fs = std::filesystem;

constexpr std::uint16_t kMandatory = 3; // coupler, di, do
constexpr std::uint16_t kSlaves = 5;
constexpr std::uint32_t kAi = 3; // the group's first slave in the description

class HotPlugWhileRunning : public SegmentOnEitherMedium {
protected:
    // Pulls the cable into ai (the group leaves with the drive behind it) or plugs it in again.
    void plug(bool plugged)
    {
        change(plugged ? "plug ai" : "unplug ai",
               plugged ? "tarn-sim: ai plugged in" : "tarn-sim: ai unplugged",
               TARN_PKTDRV_CONTROL_SIM_PLUG, {kAi, plugged ? 1u : 0u});
    }

    std::uint32_t input(std::uint16_t bits, std::uint16_t offset)
    {
        std::uint32_t value = 0;
        EXPECT_EQ(TarnGetInputVariable(handle(), bits, offset, &value), TARN_S_OK);
        return value;
    }
    std::uint16_t active_slaves()
    {
        std::uint16_t count = 0;
        EXPECT_EQ(TarnGetActiveSlaveCount(handle(), &count), TARN_S_OK);
        return count;
    }
};

TEST_P(HotPlugWhileRunning, TheRestStaysInOpWithItsProcessDataWhileTheGroupComesAndGoes)
{
    std::string eni = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    const std::size_t ai = eni.find("<Name><![CDATA[ai (TN-AI3004)]]></Name>");
    ASSERT_NE(ai, std::string::npos);
    const std::size_t slave = eni.rfind("<Slave>", ai);
    ASSERT_NE(slave, std::string::npos);
    eni.insert(slave + 7, "<HotConnect><GroupMemberCnt>2</GroupMemberCnt></HotConnect>");
    ASSERT_NO_FATAL_FAILURE(
        start_with(read_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml"), eni));
    const TARN_HANDLE m = handle();
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    std::uint8_t state = 0;
    ASSERT_TRUE(eventually([&] {
        return TarnGetMasterState(m, &state) == TARN_S_OK && state == 8 && slave_state(3) == 8 &&
               slave_state(4) == 8;
    })) << "master state " << int{state};
    EXPECT_EQ(active_slaves(), kSlaves);

    const std::uint16_t outputs = offset_of("do (TN-DO2108).Outputs.Output 1");
    const std::uint16_t inputs = offset_of("di (TN-DI2008).Inputs.Input 1");
    const std::uint16_t counter = offset_of("ai (TN-AI3004).AI Ch.1.Value");
    // Every value written comes back, and the mandatory slaves are in OP whenever looked at.
    std::uint32_t value = 0;
    const auto echoes = [&] {
        value = (value + 0x25) & 0xFF;
        EXPECT_EQ(TarnSetOutputVariable(m, 8, outputs, value), TARN_S_OK);
        const bool back = eventually([&] { return input(8, inputs) == value; });
        for (std::uint16_t i = 0; i < kMandatory; ++i) {
            EXPECT_EQ(slave_state(i), 8) << "slave " << i;
        }
        return back;
    };
    ASSERT_TRUE(echoes());

    plug(false);
    EXPECT_TRUE(eventually([&] {
        EXPECT_TRUE(echoes()) << "outputs " << value << " inputs " << input(8, inputs);
        return active_slaves() == kMandatory;
    })) << "the pulled group is reported";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(echoes()) << "while the group is away, round " << i;
    }

    plug(true);
    EXPECT_TRUE(eventually([&] {
        EXPECT_TRUE(echoes()) << "outputs " << value << " inputs " << input(8, inputs);
        return active_slaves() == kSlaves && slave_state(3) == 8 && slave_state(4) == 8;
    })) << "the group is back in OP";
    const std::uint32_t first = input(16, counter);
    EXPECT_TRUE(eventually([&] {
        return static_cast<std::uint16_t>(input(16, counter) - first) >= 50;
    })) << "its inputs count again";
    EXPECT_TRUE(echoes());

    EXPECT_EQ(TarnRequestMasterState(m, 1), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return TarnGetMasterState(m, &state) == TARN_S_OK && state == 1; }));
    EXPECT_EQ(TarnStopCyclicOperation(m), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Media, HotPlugWhileRunning,
                         ::testing::Values(Medium::kInProcess, Medium::kVeth), medium_name);

} // namespace
