// The autoconfigurator's discovery over a veth pair to tarn-sim: the segment of hostile SII images
// served as they stand beside a slave of the example ESIs, discovered through an AF_PACKET adapter
// in a network namespace of its own, with what each image gives and reports as in-process, and
// tshark, capturing the master's end, decoding every frame of the discovery without a malformed
// frame or an expert warning. Skipped where veth or tshark are missing.
#include "lib/tarncore/autoconfig_discovery_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using DiscoveryOnTheWire = wire_test::OnTheWire<discovery_test::Discovery>;

TEST_F(DiscoveryOnTheWire, hostileImagesAreBoundedAndReported)
{
    describe_hostile_segment();
    if (IsSkipped()) {
        return;
    }
    EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
    EXPECT_EQ(wire_.flagged_frames(), "") << "frames with a malformed part or an expert warning";
}

} // namespace
