// Counting events of one cause on a clock of the test's own: which raises go out, which are
// counted, and when and with what each count is reported.
#include "runtime/events/event_count.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::uint64_t kMs = 1000000;
constexpr TARN_EVENT_CODE kA = 0x1028000F;
constexpr TARN_EVENT_CODE kB = 0x2003000A;

// What one step of a case does: raise the code (or, code 0, only look for due counts) at a time.
struct Step {
    TARN_EVENT_CODE code;
    std::uint64_t at_ms;
    bool raised;                 // the event itself goes out
    std::uint32_t report_count;  // the count reported first (0: none)
    std::uint32_t report_ms = 0; // that count's interval
};

struct Case {
    const char* what;
    std::vector<Step> steps;
};

TEST(EventCount, FirstOfAnIntervalGoesOutTheRestIsCountedAndReportedOnce)
{
    const Case cases[] = {
        {"a single event", {{kA, 0, true, 0}}},
        {"a burst: one out, the rest counted, their count with the next after the interval",
         {{kA, 0, true, 0}, {kA, 1, false, 0}, {kA, 999, false, 0}, {kA, 1000, true, 2, 1000}}},
        {"the count of a burst's last interval is due without another of its code",
         {{kA, 0, true, 0}, {kA, 5, false, 0}, {0, 500, false, 0}, {0, 1200, false, 1, 1200}}},
        {"after a reported count a new interval counts again",
         {{kA, 0, true, 0},
          {kA, 1, false, 0},
          {0, 1000, false, 1, 1000},
          {kA, 1001, false, 0},
          {0, 2000, false, 1, 1000}}},
        {"two codes are counted apart",
         {{kA, 0, true, 0},
          {kB, 1, true, 0},
          {kA, 2, false, 0},
          {kB, 3, false, 0},
          {kB, 4, false, 0},
          {kB, 1001, true, 2, 1000}}},
        {"a quiet interval without a count reports nothing",
         {{kA, 0, true, 0}, {0, 5000, false, 0}, {kA, 6000, true, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TARN_EVENT_COUNTS counts{};
        counts.interval = 1000 * kMs;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            TarnEventCountReport report{};
            bool has_report = false;
            bool raised = false;
            if (s.code != 0) {
                raised =
                    tarn_event_count_take(&counts, s.code, s.at_ms * kMs, &report, &has_report);
            } else {
                has_report = tarn_event_count_due(&counts, s.at_ms * kMs, &report);
            }
            EXPECT_EQ(raised, s.raised);
            EXPECT_EQ(has_report, s.report_count != 0);
            if (has_report) {
                EXPECT_EQ(report.count, s.report_count);
                EXPECT_EQ(report.milliseconds, s.report_ms);
            }
        }
    }
}

TEST(EventCount, AFullTableMakesRoomWithTheOldestAndReportsItsCount)
{
    TARN_EVENT_COUNTS counts{};
    counts.interval = 1000 * kMs;
    TarnEventCountReport report{};
    bool has_report = false;
    for (std::uint32_t i = 0; i < TARN_EVENT_COUNTED_CODES; ++i) {
        ASSERT_TRUE(tarn_event_count_take(&counts, 0x10280000 + i, i * kMs, &report, &has_report));
    }
    EXPECT_FALSE(tarn_event_count_take(&counts, 0x10280000, 20 * kMs, &report, &has_report));
    // A new code takes the place of the oldest, 0x10280000, whose count goes out first.
    EXPECT_TRUE(tarn_event_count_take(&counts, 0x10290000, 30 * kMs, &report, &has_report));
    ASSERT_TRUE(has_report);
    EXPECT_EQ(report.code, 0x10280000u);
    EXPECT_EQ(report.count, 1u);
    EXPECT_EQ(counts.used, TARN_EVENT_COUNTED_CODES);
    EXPECT_EQ(counts.pending, 0u);
}

TEST(EventCount, IntervalZeroCountsNothing)
{
    TARN_EVENT_COUNTS counts{};
    TarnEventCountReport report{};
    bool has_report = true;
    for (std::uint64_t at = 0; at < 5; ++at) {
        EXPECT_TRUE(tarn_event_count_take(&counts, kA, at, &report, &has_report));
        EXPECT_FALSE(has_report);
    }
    EXPECT_FALSE(tarn_event_count_due(&counts, 10 * kMs, &report));
}

TEST(EventCount, TheReportCarriesTheCountedCodesSeverity)
{
    const TARN_EVENT error = tarn_event_repeated({0x1028000F, 7, 1000});
    EXPECT_EQ(error.code, 0x10030020u);
    EXPECT_EQ(error.p1, 0x1028000Fu);
    EXPECT_EQ(error.p2, 7u);
    EXPECT_EQ(error.p3, 1000u);
    EXPECT_EQ(tarn_event_repeated({0x20030018, 1, 5}).code, 0x20030020u);
}

} // namespace
