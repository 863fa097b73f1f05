// A guarded cyclic command (the basic ENI's LRD of the inputs with MaxErrors and default input
// data) while cyclic operation runs in OP and the slaves behind do are pulled: once its working
// counter has been wrong MaxErrors times the command is in its error state, and every sample of
// its inputs shows the defaults until a right counter ends that state, after the slaves are
// plugged in again. In-process (the simulated adapter's plug control) and over a veth pair to
// tarn-sim (its control pipe; skipped without root, namespaces or tshark).
#include "lib/tarncore/segment_e2e_test_support.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_states.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace segment_e2e;
namespace fs = std::filesystem;

constexpr std::uint32_t kAi = 3; // in the description
constexpr std::uint8_t kDefault = 0xA5;
constexpr std::uint16_t kLrdBytes = 23;

class GuardedInputsWhileRunning : public SegmentOnEitherMedium {
protected:
    void plug(bool plugged)
    {
        change(plugged ? "plug ai" : "unplug ai",
               plugged ? "tarn-sim: ai plugged in" : "tarn-sim: ai unplugged",
               TARN_PKTDRV_CONTROL_SIM_PLUG, {kAi, plugged ? 1u : 0u});
    }
    // The LRD's inputs in one read; whether every byte is the default.
    bool defaults()
    {
        std::uint8_t bytes[kLrdBytes] = {};
        EXPECT_EQ(TarnGetInputs(handle(), 0, bytes, kLrdBytes), TARN_S_OK);
        for (const std::uint8_t byte : bytes) {
            if (byte != kDefault) {
                return false;
            }
        }
        return true;
    }
};

TEST_P(GuardedInputsWhileRunning, TheDefaultsStandWhileTheCommandIsInItsErrorState)
{
    std::string eni = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    const std::string lrd = "<Addr>#x01000800</Addr>";
    const std::size_t at = eni.find(lrd);
    ASSERT_NE(at, std::string::npos);
    eni.insert(at + lrd.size(), "<MaxErrors>1</MaxErrors><InputDefaultData>" +
                                    std::string(2 * kLrdBytes, 'A') + "</InputDefaultData>");
    for (std::size_t a = eni.find(std::string(2 * kLrdBytes, 'A')), i = 1; i < 2 * kLrdBytes;
         i += 2) {
        eni[a + i] = '5';
    }
    ASSERT_NO_FATAL_FAILURE(
        start_with(read_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml"), eni));
    const TARN_HANDLE m = handle();
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    std::uint8_t state = 0;
    ASSERT_TRUE(eventually([&] {
        return TarnGetMasterState(m, &state) == TARN_S_OK && state == 8;
    })) << "master state "
        << int{state};
    ASSERT_TRUE(eventually([&] { return !defaults(); })) << "the received inputs stand in OP";

    plug(false);
    ASSERT_TRUE(eventually([&] { return defaults(); })) << "the defaults stand";
    int samples = 0;
    int live = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        live += defaults() ? 0 : 1;
        ++samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(live, 0) << "of " << samples << " samples showed other than the defaults";

    plug(true);
    EXPECT_TRUE(eventually([&] { return !defaults(); })) << "a right counter ends the defaults";
}

INSTANTIATE_TEST_SUITE_P(Media, GuardedInputsWhileRunning,
                         ::testing::Values(Medium::kInProcess, Medium::kVeth), medium_name);

} // namespace
