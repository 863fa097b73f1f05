// The statistics of a master in OP on the hostile segment: the responder spoils the working
// counter of exactly so many answers of the cyclic frame, and the cyclic task's counter moves by
// exactly that many, nothing more, once the master has reported them (repeated events come in
// counts, once a second). Lost answers are not counted here: the answers that come back late
// through the responder on a loaded machine count as receive errors of their own, and a round in
// which one came late is repeated, as a spoiled answer may have been among them.
//
// Skipped where veth and network namespaces are not allowed.
#include "base/ethercat_wire.h"
#include "tests/hostile/hostile_master.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace tarn_test::hostile;
using namespace std::chrono_literals;
namespace base = tarn::base;

constexpr const char* kCounter = "Statistics.Cyclic.0.WrongWKC";
constexpr const char* kLate = "Statistics.Cyclic.0.ReceiveErrors";

struct FaultCase {
    const char* name;
    int count;
};

class StatisticsOnHostileSegment : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override
    {
        // Room for the cycle's events while a loaded machine keeps the RT thread from them:
        // an event the client has no node for is lost to the counts.
        const std::string why_not =
            master_.start("Stats", folder_, "tarnstatistics.eh_capacity=1024\n");
        if (why_not.rfind("skipped", 0) == 0) {
            GTEST_SKIP() << why_not;
        }
        ASSERT_EQ(why_not, "");
    }

    void TearDown() override
    {
        master_.stop();
        std::filesystem::remove_all(folder_);
    }

    std::uint32_t read_u32(const char* name)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_.handle(), name, &id), TARN_S_OK) << name;
        TARN_HANDLE request = 0;
        std::uint32_t value = 0;
        EXPECT_EQ(TarnPIRequestVariableReadCreate(master_.handle(), 0, id, 0, &request), TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, &value, nullptr, 4, &copied), TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return value;
    }

    // Within a generous bound.
    template <typename Condition> bool within(std::chrono::seconds limit, Condition condition)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    const std::string folder_ =
        ::testing::TempDir() + "/tarn_stats_hostile_" + std::to_string(::getpid());
    HostileMaster master_;
};

TEST_P(StatisticsOnHostileSegment, TheCounterMovesByExactlyTheInjectedFaults)
{
    const FaultCase& c = GetParam();
    // Published: the cycle has been measured.
    TARN_STATISTICS s{};
    ASSERT_TRUE(within(20s, [&] {
        return TarnGetStatistics(master_.handle(), &s) == TARN_S_OK && s.CycleAvg != 0;
    }));
    for (int round = 0; round < 3; ++round) {
        // Settled: two publications without a change.
        std::uint32_t before = read_u32(kCounter);
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(2100ms);
            const std::uint32_t now = read_u32(kCounter);
            if (now == before) {
                break;
            }
            before = now;
        }
        const std::uint32_t late_before = read_u32(kLate);

        auto left = std::make_shared<std::atomic<int>>(c.count);
        Mutator& mutator = master_.responder().mutator();
        mutator.set_datagram_hook([left](Datagram& d) {
            if (d.command == base::LWR && left->fetch_sub(1) > 0) {
                d.wkc = static_cast<std::uint16_t>(d.wkc + 1);
            }
        });
        ASSERT_TRUE(within(10s, [&] { return left->load() <= 0; }));
        mutator.set_datagram_hook(nullptr);

        const std::uint32_t expected = before + static_cast<std::uint32_t>(c.count);
        within(20s,
               [&] { return read_u32(kCounter) >= expected || read_u32(kLate) != late_before; });
        // Nothing more comes: the counts of repeated events are due within a second.
        std::this_thread::sleep_for(3s);
        if (read_u32(kLate) != late_before) {
            // An answer that came too late is not judged by its working counter: a spoiled one
            // may have been among them. The round tells nothing.
            continue;
        }
        EXPECT_EQ(read_u32(kCounter), expected);
        return;
    }
    GTEST_SKIP() << "answers came too late in every round (a loaded or instrumented build)";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StatisticsOnHostileSegment,
    ::testing::Values(FaultCase{"one_wrong_working_counter", 1},
                      FaultCase{"a_burst_of_wrong_working_counters", 40},
                      FaultCase{"a_long_burst_of_wrong_working_counters", 300}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

} // namespace
