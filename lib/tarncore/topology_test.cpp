// The bus scan on a master of the whole library connected to a simulated segment of each test's.
#include "lib/tarncore/topology_test_support.h"

namespace {

using namespace topo_test;

class BusScan : public TopologyMaster {};

TEST_F(BusScan, Smoke)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    const Counted quick = scan_bus();
    EXPECT_EQ(quick.result, TARN_S_OK);
    EXPECT_EQ(quick.count, 5);
    for (const TARN_EVENT& e : take_events()) {
        std::printf("event %08X %u %u %u\n", e.code, e.p1, e.p2, e.p3);
    }
    const TARN_RESULT full = recovery_scan();
    std::printf("full %04X\n", full);
    for (const TARN_EVENT& e : take_events()) {
        std::printf("event %08X %u %u %u\n", e.code, e.p1, e.p2, e.p3);
    }
}

} // namespace
