// The arithmetic of the statistics on given times, so that no clock decides: the moving averages
// with their minimum and maximum, the rates of an adapter refresh and the sync windows.
#include "diagnostics/statistics/statistics.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

// With no earlier start there is no period to measure, so the first update must leave the period
// fields at zero; otherwise the start time itself, 5000 here, would enter the minimum, maximum and
// average as a period.
TEST(StatisticsTiming, FirstStartOnlyRecordsTheTime)
{
    TARN_STATISTICS_TIMING t{};
    statistics_timing_update(&t, 5000, 0);
    EXPECT_EQ(t.last_start, 5000u);
    EXPECT_EQ(t.period_state, 0u);
    EXPECT_EQ(t.period_minimum, 0u);
    EXPECT_EQ(t.period_maximum, 0u);
}

// The state holds the average scaled by 1024: each period takes one average out and adds itself.
// Here 1 025 048 000 >> 10 gives 1 001 023, so a period more than twice as long moves the average
// by only about a thousandth of the difference.
TEST(StatisticsTiming, AverageStartsAtTheFirstPeriodAndMovesByOneIn1024)
{
    TARN_STATISTICS_TIMING t{};
    statistics_timing_update(&t, 1000000, 0);
    statistics_timing_update(&t, 2000000, 0); // period 1 000 000
    EXPECT_EQ(t.period_average, 1000000u);
    EXPECT_EQ(t.period_state, 1000000u << 10);
    statistics_timing_update(&t, 4048000, 0); // period 2 048 000
    // state = 1024 000 000 - 1 000 000 + 2 048 000
    EXPECT_EQ(t.period_state, 1025048000u);
    EXPECT_EQ(t.period_average, 1025048000u >> 10);
    EXPECT_EQ(t.period_minimum, 1000000u);
    EXPECT_EQ(t.period_maximum, 2048000u);
}

TEST(StatisticsTiming, MinimumAndMaximumFollowEveryPeriodAndResponse)
{
    struct Step {
        std::uint64_t now;
        std::uint64_t response;
    };
    // The starts lie 1000, 500, 2000 and 1000 apart, which gives the minimum of 500 and the
    // maximum of 2000 expected below; the responses that count are 40, 70 and 10.
    const std::vector<Step> steps = {{100, 0}, {1100, 40}, {1600, 70}, {3600, 10}, {4600, 0}};
    TARN_STATISTICS_TIMING t{};
    for (const Step& s : steps) {
        statistics_timing_update(&t, s.now, s.response);
    }
    EXPECT_EQ(t.period_minimum, 500u);
    EXPECT_EQ(t.period_maximum, 2000u);
    EXPECT_EQ(t.response_minimum, 10u);
    EXPECT_EQ(t.response_maximum, 70u);
    // A response of 0 is no response: it leaves the response fields alone.
    EXPECT_NE(t.response_average, 0u);
    EXPECT_EQ(t.last_start, 4600u);
}

TEST(StatisticsRates, FirstRefreshOnlyRecordsTheTimeThenRatesFollow)
{
    TARN_STATISTICS_ADAPTER adapters[2] = {};
    TARN_STATISTICS_RATES rates{};
    adapters[0].tx_packets = 500;
    adapters[0].tx_bytes = 30000;
    // The 500 packets counted before the first refresh must not appear as a rate, since no time
    // span belongs to them yet. The refresh only stores the time and the byte total as the base of
    // the next one.
    statistics_refresh_rates(&rates, adapters, 2, 1000000000);
    EXPECT_EQ(adapters[0].frames_per_second, 0u);
    EXPECT_EQ(rates.bus_load, 0u);
    EXPECT_EQ(rates.last_refresh, 1000000000u);
    EXPECT_EQ(rates.previous_total, 30000u);

    adapters[0].tx_packets += 1000;
    adapters[0].tx_bytes += 60000;
    adapters[1].tx_packets += 250;
    adapters[1].tx_bytes += 15000;
    // Times are in nanoseconds, so a growth of 1000 packets in half a second is 2000 per second.
    // The bus load covers both adapters: 60000 + 15000 bytes in half a second make 150000 per
    // second.
    statistics_refresh_rates(&rates, adapters, 2, 1500000000); // half a second later
    EXPECT_EQ(adapters[0].frames_per_second, 2000u);
    EXPECT_EQ(adapters[1].frames_per_second, 500u);
    EXPECT_EQ(rates.bus_load, 150000u);
}

// The rate keeps only its low 16 bits: 70000 packets in exactly one second read as 4464.
TEST(StatisticsRates, FramesPerSecondAboveTheWordWrap)
{
    TARN_STATISTICS_ADAPTER adapter{};
    TARN_STATISTICS_RATES rates{};
    statistics_refresh_rates(&rates, &adapter, 1, 10);
    adapter.tx_packets = 70000;
    statistics_refresh_rates(&rates, &adapter, 1, 10 + 1000000000);
    EXPECT_EQ(adapter.frames_per_second, 70000u % 65536u);
}

// A number, with or without "us", is taken as microseconds and given in nanoseconds, while a
// percentage is a share of the cycle: "50%" of 2 000 000 is 1 000 000. A text without a number
// gives no window.
TEST(StatisticsSyncWindow, TextsGiveTheirWindows)
{
    struct Case {
        const char* text;
        std::uint64_t cycle;
        std::uint64_t window;
    };
    const Case cases[] = {
        {"250", 1000000, 250000}, {"10%", 1000000, 100000},  {"", 1000000, 0},
        {"abc", 1000000, 0},      {"50%", 2000000, 1000000}, {"12us", 1000000, 12000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statistics_sync_window(c.text, c.cycle), c.window) << c.text;
    }
}

} // namespace
