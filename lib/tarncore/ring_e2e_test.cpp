// Cable redundancy while cyclic operation runs: the example ring (coupler, di, do, and two drives
// whose last returns into the master's second port) in OP, its cable between the two drives
// broken and restored. Over the closed ring every frame passes all slaves on its way from one
// adapter to the other; with the ring broken, the near side's copy comes back on the first
// adapter, is sent on through the second and comes back with the far side's part. The
// application's every sample of the inputs is whole: the drives' status words (fixed in the
// description) are read in one piece of the image with the inputs of di, and both always show
// their values. In-process (the simulated adapter's link control) and over two veth pairs to
// tarn-sim (its control pipe; skipped without root, namespaces or tshark).
#include "lib/tarncore/segment_e2e_test_support.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace segment_e2e;
namespace fs = std::filesystem;

constexpr std::uint16_t kSlaves = 5;
// Frames lost in a row on a loaded machine would suspend a channel: the route would then end on
// the other adapter alone, and the slaves behind the break would get no frame at all, which is
// not what this test looks at.
constexpr const char* kNoSuspension = "tarnrouter.routing.channel_deactivating_errors_cnt=0\n";
constexpr std::uint32_t kDrive1 = 3; // in the description
// The drives' status words, fixed in the description: whatever state the master believes them in
// and whatever it sends them, a sample of the inputs shows them unless it is torn.
constexpr std::uint32_t kStatus = 0x0237;
constexpr const char* kStatusText = "0x0237";
constexpr std::uint32_t kDrive2 = 4;

class RingWhileRunning : public SegmentOnEitherMedium {
protected:
    bool both_ports() const override { return true; }

    // Breaks the cable between the two drives, or restores it.
    void link(bool up)
    {
        change(up ? "heal drive1 drive2" : "break drive1 drive2",
               up ? "tarn-sim: link drive1-drive2 restored" : "tarn-sim: link drive1-drive2 broken",
               TARN_PKTDRV_CONTROL_SIM_LINK, {kDrive1, kDrive2, up ? 1u : 0u});
    }
};

TEST_P(RingWhileRunning, NoSampleOfTheInputsIsTornWhenTheRingBreaksAndHeals)
{
    // The example ring, its drives with fixed status words of their own.
    std::string ring = read_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "ring.xml");
    for (const char* serial : {"Serial=\"5101\"", "Serial=\"5102\""}) {
        const std::size_t at = ring.find(serial);
        ASSERT_NE(at, std::string::npos) << serial;
        const std::size_t end = ring.find('>', at);
        ASSERT_NE(end, std::string::npos);
        const bool closed = ring[end - 1] == '/';
        const std::string input =
            "<Input Bit=\"0\" Bits=\"16\" Value=\"" + std::string(kStatusText) + "\"/>";
        ring.replace(closed ? end - 1 : end, closed ? 2 : 1,
                     closed ? ">" + input + "</Slave>" : ">" + input);
    }
    ASSERT_NO_FATAL_FAILURE(start_with(
        ring, read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "ring.xml"), kNoSuspension, true));
    const TARN_HANDLE m = handle();
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    std::uint8_t state = 0;
    const auto in_op = [&] {
        if (TarnGetMasterState(m, &state) != TARN_S_OK || state != 8) {
            return false;
        }
        for (std::uint16_t i = 0; i < kSlaves; ++i) {
            if (slave_state(i) != 8) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(eventually(in_op)) << "master state " << int{state};

    // The LRD's inputs in one read: di, then each drive's status word and position.
    const std::uint16_t first = offset_of("di (TN-DI2008).Inputs.Input 1") / 8;
    const std::uint16_t drive1 = offset_of("drive1 (TN-SD5001).TxPDO 1: position.Statusword") / 8;
    const std::uint16_t drive2 = offset_of("drive2 (TN-SD5001).TxPDO 1: position.Statusword") / 8;
    ASSERT_LT(drive1, drive2);
    const std::uint16_t length = static_cast<std::uint16_t>(drive2 + 2 - first);
    ASSERT_TRUE(eventually([&] {
        std::uint32_t one = 0;
        std::uint32_t two = 0;
        return TarnGetInputVariable(m, 16, static_cast<std::uint16_t>(8 * drive1), &one) ==
                   TARN_S_OK &&
               TarnGetInputVariable(m, 16, static_cast<std::uint16_t>(8 * drive2), &two) ==
                   TARN_S_OK &&
               one == kStatus && two == kStatus;
    })) << "the drives' status words";
    struct Count {
        int samples = 0;
        int torn = 0;
    };
    const auto sample = [&](std::chrono::milliseconds span) {
        Count count;
        std::uint8_t bytes[64] = {};
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(TarnGetInputs(m, first, bytes, length), TARN_S_OK);
            const auto word = [&](std::uint16_t at) {
                return bytes[at - first] | bytes[at - first + 1] << 8;
            };
            count.torn += word(drive1) != kStatus || word(drive2) != kStatus ? 1 : 0;

            ++count.samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return count;
    };
    const Count closed = sample(std::chrono::milliseconds(300));
    EXPECT_EQ(closed.torn, 0) << "of " << closed.samples << " over the closed ring";

    link(false);
    const Count broken = sample(std::chrono::milliseconds(1500));
    EXPECT_EQ(broken.torn, 0) << "of " << broken.samples << " while the ring is broken";

    // Restored, the ring carries every frame round again, and the samples are whole.
    link(true);
    EXPECT_TRUE(eventually([&] { return sample(std::chrono::milliseconds(200)).torn == 0; }))
        << "whole samples once the ring is whole again";
    EXPECT_EQ(TarnStopCyclicOperation(m), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Media, RingWhileRunning,
                         ::testing::Values(Medium::kInProcess, Medium::kVeth), medium_name);

} // namespace
