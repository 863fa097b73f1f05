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

    // The next frames entering the segment are lost, at either port.
    void lose(std::uint32_t frames)
    {
        const std::string count = std::to_string(frames);
        change("lose " + count, "tarn-sim: the next " + count + " frames are lost",
               TARN_PKTDRV_CONTROL_SIM_LOSE, {frames});
    }

    // The example ring with the router's settings, its drives with fixed status words of their
    // own, in OP; the place of the LRD's inputs.
    void start_in_op(const char* settings)
    {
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
            ring, read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "ring.xml"), settings, true));
        const TARN_HANDLE m = handle();
        ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
        ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
        ASSERT_TRUE(eventually([&] { return in_op(); })) << "master state " << int{state_};

        // The LRD's inputs in one read: di, then each drive's status word and position.
        first_ = offset_of("di (TN-DI2008).Inputs.Input 1") / 8;
        drive1_ = offset_of("drive1 (TN-SD5001).TxPDO 1: position.Statusword") / 8;
        drive2_ = offset_of("drive2 (TN-SD5001).TxPDO 1: position.Statusword") / 8;
        ASSERT_LT(drive1_, drive2_);
        length_ = static_cast<std::uint16_t>(drive2_ + 2 - first_);
        ASSERT_TRUE(eventually([&] {
            std::uint32_t one = 0;
            std::uint32_t two = 0;
            return TarnGetInputVariable(m, 16, static_cast<std::uint16_t>(8 * drive1_), &one) ==
                       TARN_S_OK &&
                   TarnGetInputVariable(m, 16, static_cast<std::uint16_t>(8 * drive2_), &two) ==
                       TARN_S_OK &&
                   one == kStatus && two == kStatus;
        })) << "the drives' status words";
    }

    bool in_op()
    {
        if (TarnGetMasterState(handle(), &state_) != TARN_S_OK || state_ != 8) {
            return false;
        }
        for (std::uint16_t i = 0; i < kSlaves; ++i) {
            if (slave_state(i) != 8) {
                return false;
            }
        }
        return true;
    }

    struct Count {
        int samples = 0;
        int torn = 0;
    };
    // Samples of the inputs, one a millisecond for the span: a torn one misses a drive's status
    // word.
    Count sample(std::chrono::milliseconds span)
    {
        Count count;
        std::uint8_t bytes[64] = {};
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(TarnGetInputs(handle(), first_, bytes, length_), TARN_S_OK);
            const auto word = [&](std::uint16_t at) {
                return bytes[at - first_] | bytes[at - first_ + 1] << 8;
            };
            count.torn += word(drive1_) != kStatus || word(drive2_) != kStatus ? 1 : 0;
            ++count.samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return count;
    }

    std::uint8_t state_ = 0;
    std::uint16_t first_ = 0;
    std::uint16_t drive1_ = 0;
    std::uint16_t drive2_ = 0;
    std::uint16_t length_ = 0;
};

TEST_P(RingWhileRunning, NoSampleOfTheInputsIsTornWhenTheRingBreaksAndHeals)
{
    ASSERT_NO_FATAL_FAILURE(start_in_op(kNoSuspension));
    const Count closed = sample(std::chrono::milliseconds(300));
    EXPECT_EQ(closed.torn, 0) << "of " << closed.samples << " over the closed ring";

    link(false);
    const Count broken = sample(std::chrono::milliseconds(1500));
    EXPECT_EQ(broken.torn, 0) << "of " << broken.samples << " while the ring is broken";

    // Restored, the ring carries every frame round again, and the samples are whole.
    link(true);
    EXPECT_TRUE(eventually([&] { return sample(std::chrono::milliseconds(200)).torn == 0; }))
        << "whole samples once the ring is whole again";
    EXPECT_EQ(TarnStopCyclicOperation(handle()), TARN_S_OK);
}

// With the router's default, a burst of lost frames suspends the channels it was lost on; the
// next frame a channel receives resumes it. Over the broken ring, where the far side's slaves are
// reached through the secondary channel alone, and over the closed ring, the inputs come back whole
// after each burst, and every slave stays in OP.
TEST_P(RingWhileRunning, AfterBurstsOfLostFramesTheInputsComeBackWholeWithTheDefaultSuspension)
{
    ASSERT_NO_FATAL_FAILURE(start_in_op(""));
    const auto whole_again = [&] {
        return eventually([&] { return sample(std::chrono::milliseconds(100)).torn == 0; });
    };
    link(false);
    EXPECT_TRUE(whole_again()) << "whole samples over the broken ring";
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(::testing::Message() << "burst " << burst << " over the broken ring");
        lose(20);
        EXPECT_TRUE(whole_again()) << "the far side's inputs after the burst";
    }
    link(true);
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(::testing::Message() << "burst " << burst << " over the closed ring");
        lose(20);
        EXPECT_TRUE(whole_again()) << "the inputs after the burst";
    }
    EXPECT_TRUE(eventually([&] { return in_op(); })) << "every slave in OP after the bursts";
    EXPECT_EQ(TarnStopCyclicOperation(handle()), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Media, RingWhileRunning,
                         ::testing::Values(Medium::kInProcess, Medium::kVeth), medium_name);

} // namespace
