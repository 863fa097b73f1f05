// The log sink: which levels pass, where lines go by default and when taken over, long lines, and
// lines of several threads at once.
#include "core/log/log.h"
#include "core/log/log_test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each row gives the sink's level and the lines that must come through: at TARN_LOG_WARNING the
// capture holds "e1" and "w2" and nothing else.
TEST(LogSink, ALineGoesOutWhenItsLevelPasses)
{
    struct Case {
        TarnLogLevel sink;
        bool error, warning, info, debug;
    };
    const Case cases[] = {
        {TARN_LOG_ERROR, true, false, false, false},
        {TARN_LOG_WARNING, true, true, false, false},
        {TARN_LOG_INFO, true, true, true, false},
        {TARN_LOG_DEBUG, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tarn_log_level_name(c.sink));
        // Made anew for each row: at the end of the iteration it puts back the default writer and
        // the saved level before the next row starts.
        LogCapture capture(c.sink);
        tarn_log(TARN_LOG_ERROR, "e%d", 1);
        tarn_log(TARN_LOG_WARNING, "w%d", 2);
        tarn_log(TARN_LOG_INFO, "i%d", 3);
        tarn_log(TARN_LOG_DEBUG, "d%d", 4);
        std::string expected;
        expected += c.error ? "e1\n" : "";
        expected += c.warning ? "w2\n" : "";
        expected += c.info ? "i3\n" : "";
        expected += c.debug ? "d4\n" : "";
        EXPECT_EQ(capture.text(), expected);
        EXPECT_EQ(tarn_log_enabled(TARN_LOG_DEBUG), c.debug);
        EXPECT_EQ(tarn_log_enabled(TARN_LOG_WARNING), c.warning);
    }
}

TEST(LogSink, LevelsAreKeptInRangeAndVerboseAsksForDebug)
{
    const TarnLogLevel saved = tarn_log_level();
    // Holds only while the tests that run earlier in this process put the level back, since the
    // sink is global.
    EXPECT_EQ(saved, TARN_LOG_DEFAULT_LEVEL) << "a fresh sink passes information";
    // The enumeration has a fixed 8-bit type, so 0 and 9 are valid values to pass although no
    // level has them; they end up as 1 and 4.
    tarn_log_set_level(static_cast<TarnLogLevel>(0));
    EXPECT_EQ(tarn_log_level(), TARN_LOG_ERROR);
    tarn_log_set_level(static_cast<TarnLogLevel>(9));
    EXPECT_EQ(tarn_log_level(), TARN_LOG_DEBUG);
    tarn_log_set_level(saved);

    EXPECT_EQ(tarn_log_level_for_verbose(0), TARN_LOG_INFO);
    EXPECT_EQ(tarn_log_level_for_verbose(1), TARN_LOG_DEBUG);
    EXPECT_EQ(tarn_log_level_for_verbose(0xFFFFFFFFu), TARN_LOG_DEBUG);
}

TEST(LogSink, TheDefaultWriterUsesStandardErrorAndNeverStandardOutput)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tarn_log(TARN_LOG_WARNING, "disk %s is %d%% full", "A", 90);
    // Dropped at the default level, so the captured text must hold the warning alone.
    tarn_log(TARN_LOG_DEBUG, "not at the default level");
    std::fflush(stdout);
    const std::string error = testing::internal::GetCapturedStderr();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "tarn: disk A is 90% full\n");
    EXPECT_EQ(output, "");
}

TEST(LogSink, AWriterTakesTheSinkOverAndGivesItBack)
{
    {
        LogCapture capture(TARN_LOG_INFO);
        testing::internal::CaptureStderr();
        tarn_log(TARN_LOG_ERROR, "to the writer");
        // An installed writer replaces the default one rather than adding to it, so standard error
        // stays empty.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, TARN_LOG_ERROR);
        EXPECT_EQ(capture.count(TARN_LOG_ERROR, {"to", "writer"}), 1u);
        EXPECT_EQ(capture.count(TARN_LOG_WARNING, {"to"}), 0u);
    }
    EXPECT_EQ(tarn_log_level(), TARN_LOG_DEFAULT_LEVEL) << "the capture restores the level";
    testing::internal::CaptureStderr();
    tarn_log(TARN_LOG_ERROR, "back on standard error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn: back on standard error\n");
}

// A destination that takes the sink over for a while neither pushes aside a writer installed by
// somebody else nor removes one that is not its own.
TEST(LogSink, AnExchangeReplacesOnlyTheExpectedWriter)
{
    // Both counters share one write function, so only the context tells their installations apart.
    struct Counter {
        int lines = 0;
        static void write(void* context, TarnLogLevel, const char*, std::size_t)
        {
            ++static_cast<Counter*>(context)->lines;
        }
    };
    Counter mine;
    Counter other;
    ASSERT_TRUE(tarn_log_exchange_writer(nullptr, nullptr, &Counter::write, &mine));
    EXPECT_FALSE(tarn_log_exchange_writer(nullptr, nullptr, &Counter::write, &other))
        << "the default writer is gone";
    EXPECT_FALSE(tarn_log_exchange_writer(&Counter::write, &other, nullptr, nullptr))
        << "the context is part of what is expected";
    tarn_log(TARN_LOG_ERROR, "to mine");
    EXPECT_EQ(mine.lines, 1);
    EXPECT_EQ(other.lines, 0);
    ASSERT_TRUE(tarn_log_exchange_writer(&Counter::write, &mine, nullptr, nullptr));
    testing::internal::CaptureStderr();
    tarn_log(TARN_LOG_ERROR, "back");
    // Called directly, the default writer goes through neither the level test nor the sink's lock;
    // the 6 is the length of the text.
    tarn_log_write_standard_error(nullptr, TARN_LOG_INFO, "direct", 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn: back\ntarn: direct\n");
    EXPECT_EQ(mine.lines, 1);
}

// Five calls give four lines: the formatted 3072 characters are cut to 1023, the same text passed
// with its length arrives whole, a length of 2 takes "ab" from "abc", and null with length 0 is an
// empty line.
TEST(LogSink, FormattedLinesAreCutButTextGoesWhole)
{
    LogCapture capture;
    const std::string longer(3 * TARN_LOG_LINE_CAPACITY, 'x');
    tarn_log(TARN_LOG_INFO, "%s", longer.c_str());
    tarn_log_text(TARN_LOG_INFO, longer.data(), longer.size());
    tarn_log_text(TARN_LOG_INFO, "abc", 2);
    tarn_log_text(TARN_LOG_INFO, nullptr, 0);
    tarn_log_text(TARN_LOG_INFO, nullptr, 5); // nothing: no text to take five characters from
    const std::vector<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, longer.substr(0, TARN_LOG_LINE_CAPACITY - 1));
    EXPECT_EQ(lines[1].text, longer);
    EXPECT_EQ(lines[2].text, "ab");
    EXPECT_EQ(lines[3].text, "");

    // A long line on standard error stays one line.
    capture.clear();
    // Puts standard error back while the capture is still alive; the level stays at debug, so the
    // information line passes, and the capture's destructor can install the default a second time
    // without effect.
    tarn_log_set_writer(nullptr, nullptr);
    testing::internal::CaptureStderr();
    tarn_log_text(TARN_LOG_INFO, longer.data(), longer.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarn: " + longer + "\n");
}

TEST(LogSink, LinesOfSeveralThreadsStayWhole)
{
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                tarn_log(TARN_LOG_INFO, "thread %d line %d end", t, i);
            }
        });
    }
    // All threads must have finished before the lines are read, or the count of 4 * 500 = 2000
    // could come up short.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<LogCapture::Line> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    // The next line number due from each thread: lines of different threads may mix in any order,
    // but those of one thread must count up from 0 without a gap.
    std::vector<int> next(kThreads, 0);
    for (const LogCapture::Line& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "thread %d line %d end", &t, &i), 2) << line.text;
        // The range is checked before t serves as an index into next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "each thread's lines arrive in its order";
    }
}

} // namespace
