/*
 * Checks the OS layer's platform name, clock arithmetic, detach hook, small run-time wrappers and
 * critical sections through the functions that os.h declares. The arithmetic is tested with fixed
 * inputs, while the system time is bracketed between two counter reads because its value cannot be
 * known beforehand. The layer keeps its calibration and its detach hook in process-wide state, so
 * the tests that touch these reset or clear them, and the exit order is observed in a child
 * process. The lock tests use short-lived second threads, since a recursive lock behaves
 * differently for its holder than for others.
 */
#include "core/log/log_test_support.h"
#include "core/os/os.h"
#include "tarn/tarn_os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>

namespace {

// ---------------------------------------------------------------------------------------------
// Operating-system name

struct OsNameCase {
    std::uint32_t size;
    TARN_RESULT result;
    // The size is both input and output: the length needed after a query with 0, the length
    // written after a success, and unchanged after a refusal.
    std::uint32_t size_after;
    const char* written; // expected buffer bytes, compared over the written length
    std::size_t written_length;
};

// Printed and named by the buffer size it gives.
void PrintTo(const OsNameCase& test, std::ostream* out)
{
    *out << "size " << test.size;
}

class OsNameTest : public testing::TestWithParam<OsNameCase> {};

TEST_P(OsNameTest, FollowsTheBufferProtocol)
{
    const OsNameCase& c = GetParam();
    char buffer[16];
    // The fill makes untouched bytes visible, both after a refused call and just past the given
    // size.
    std::memset(buffer, '#', sizeof(buffer));
    std::uint32_t size = c.size;
    EXPECT_EQ(TarnGetOsName(buffer, &size), c.result);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(std::memcmp(buffer, c.written, c.written_length), 0);
    // Nothing is written past the given size.
    EXPECT_EQ(buffer[c.size < sizeof(buffer) ? c.size : sizeof(buffer) - 1], '#');
}

// The name has 5 characters. Size 0 asks and gets 6, terminator included; 4 is refused with the
// buffer untouched; 5 takes the bare characters, so byte 5 stays '#'; 6 and 12 also take the
// terminator, which the compared length of 6 covers, yet still report 5.
INSTANTIATE_TEST_SUITE_P(Sizes, OsNameTest,
                         testing::Values(OsNameCase{0, TARN_S_OK, 6, "#", 1},
                                         OsNameCase{1, TARN_E_BUFFER_LIMIT, 1, "#", 1},
                                         OsNameCase{4, TARN_E_BUFFER_LIMIT, 4, "####", 4},
                                         OsNameCase{5, TARN_S_OK, 5, "Linux", 5},
                                         OsNameCase{6, TARN_S_OK, 5, "Linux", 6},
                                         OsNameCase{12, TARN_S_OK, 5, "Linux", 6}),
                         [](const testing::TestParamInfo<OsNameCase>& param_info) {
                             return "Size" + std::to_string(param_info.param.size);
                         });

TEST(OsName, NullPointers)
{
    char buffer[8];
    std::uint32_t size = 8;
    EXPECT_EQ(TarnGetOsName(buffer, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetOsName(nullptr, &size), TARN_E_INVALID_POINTER);
    // A size query is answered before the buffer pointer is looked at, so a null buffer is
    // accepted here but refused above with size 8.
    size = 0;
    EXPECT_EQ(TarnGetOsName(nullptr, &size), TARN_S_OK);
    EXPECT_EQ(size, 6u);
}

// ---------------------------------------------------------------------------------------------
// Clocks

TEST(Clock, ConversionsRoundTripAtAnyFrequency)
{
    // The largest frequency bounds the intermediate product: a remainder below 2^32 times 10^9 is
    // about 4.3 * 10^18, which still fits in 64 bits.
    const std::uint64_t frequencies[] = {1,        3,          1000,          3579545,
                                         10000000, 1000000000, 2400000000ull, 0xFFFFFFFFull};
    for (const std::uint64_t f : frequencies) {
        SCOPED_TRACE(f);
        EXPECT_EQ(TarnTimerNsToTicksAt(1000000000, f), f);
        EXPECT_EQ(TarnTimerTicksToNsAt(f, f), 1000000000u);
        // Large values do not overflow: a day's worth of ticks converts to a day in ns.
        EXPECT_EQ(TarnTimerTicksToNsAt(f * 86400, f), 86400ull * 1000000000u);
        EXPECT_EQ(TarnTimerNsToTicksAt(86400ull * 1000000000u, f), f * 86400);
    }
    // The remainder is kept: 1.5 s at 3 Hz is 4 ticks rounded down; 4 ticks are 1333333333 ns.
    EXPECT_EQ(TarnTimerNsToTicksAt(1500000000, 3), 4u);
    // One whole second comes from 4 / 3, and the remaining tick gives 10^9 / 3 = 333333333 ns,
    // rounded down.
    EXPECT_EQ(TarnTimerTicksToNsAt(4, 3), 1333333333u);
}

TEST(Clock, CounterRunsInNanoseconds)
{
    TarnTimerCacheFrequency();
    EXPECT_EQ(TarnTimerGetFrequency(), 1000000000u);
    EXPECT_EQ(TarnTimerTicksToNs(123456789), 123456789u);
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    ASSERT_TRUE(TarnTimerNsGetCurTimeStamp(&first));
    ASSERT_TRUE(TarnTimerNsGetCurTimeStamp(&second));
    // Two reads may return the same nanosecond, so equality is allowed; only a step backwards
    // fails.
    EXPECT_GE(second, first);
    EXPECT_FALSE(TarnTimerNsGetCurTimeStamp(nullptr));
}

TEST(Clock, FixedAnswers)
{
    std::uint64_t resolution = 0;
    EXPECT_TRUE(TarnTimerGetMinClockResolution(&resolution));
    EXPECT_EQ(resolution, 10000u);
    EXPECT_FALSE(TarnTimerGetMinClockResolution(nullptr));
    EXPECT_EQ(TarnOsAdjustClock(-5000), TARN_E_NOT_IMPLEMENTED);
    TarnAdjustSystemTimeClock();
}

TEST(Clock, LocalTimeSince2000)
{
    // Starts at 1 so that the failing call must be seen to write the 0.
    std::uint64_t ns = 1;
    // Day -1 plus 86399 seconds gives -1 second. The sign is tested on whole seconds, so the
    // nanoseconds cannot lift this time to 2000.
    EXPECT_FALSE(TarnLocalTimeToNsSince2000({1999, 12, 31, 23, 59, 59, 999999999}, &ns));
    EXPECT_EQ(ns, 0u);
    EXPECT_TRUE(TarnLocalTimeToNsSince2000({2000, 1, 1, 0, 0, 0, 0}, &ns));
    EXPECT_EQ(ns, 0u);
    EXPECT_TRUE(TarnLocalTimeToNsSince2000({2000, 1, 2, 0, 0, 1, 5}, &ns));
    EXPECT_EQ(ns, 86401ull * 1000000000u + 5);
    // 2000 is a leap year: March 1st is day 60.
    EXPECT_TRUE(TarnLocalTimeToNsSince2000({2000, 3, 1, 0, 0, 0, 0}, &ns));
    EXPECT_EQ(ns, 60ull * 86400 * 1000000000u);
    // 2024-01-01 is 8766 days after 2000-01-01.
    EXPECT_TRUE(TarnLocalTimeToNsSince2000({2024, 1, 1, 12, 0, 0, 0}, &ns));
    // 24 years of 365 days are 8760, and the leap days of 2000, 2004, 2008, 2012, 2016 and 2020
    // add 6.
    EXPECT_EQ(ns, (8766ull * 86400 + 12 * 3600) * 1000000000u);
}

TEST(Clock, SystemTimeFollowsTheCounterAfterCalibration)
{
    // An earlier call in the process may have calibrated already; the reset makes the next read
    // take the calibration path.
    TarnSystemTimeResetCalibration();
    std::uint64_t counter_before = 0;
    TarnTimerNsGetCurTimeStamp(&counter_before);
    const std::uint64_t first = TarnGetSystemTimeNs();
    // The host clock is past 2000, so the calibration succeeded: well past 20 years in ns.
    EXPECT_GT(first, 20ull * 365 * 86400 * 1000000000u);
    const std::uint64_t second = TarnGetTimeForSynchronization();
    std::uint64_t counter_after = 0;
    TarnTimerNsGetCurTimeStamp(&counter_after);
    EXPECT_GE(second, first);
    // Both times are the same offset plus a counter read, and both reads lie between the two
    // stamps, so their difference cannot exceed the bracket. A second calibration in between could
    // break this.
    EXPECT_LE(second - first, counter_after - counter_before);
}

// ---------------------------------------------------------------------------------------------
// Library entry

std::atomic<int> g_detach_calls{0};
void count_detach()
{
    g_detach_calls.fetch_add(1);
}

TEST(LibraryEntry, DetachRunsTheRegisteredTeardownOnce)
{
    TarnOsProcessDetach(); // nothing registered: nothing happens
    TarnSetDetachHook(count_detach);
    // The first detach swaps the hook for null before calling it, so the second finds nothing to
    // run.
    TarnOsProcessDetach();
    TarnOsProcessDetach();
    EXPECT_EQ(g_detach_calls.load(), 1);
    TarnSetDetachHook(nullptr);
}

// At exit the detach comes from the handler registered by TarnOsDetachAtExit, before the static
// objects made until then are destroyed, and only once: the destructor at the end finds nothing.
bool g_detached = false;
// Writes to stderr because that is the stream the exit test matches; the flag tells the static's
// destructor that the detach has already run.
void report_detach()
{
    g_detached = true;
    std::fputs("detached\n", stderr);
}

struct DestroyedAtExit {
    ~DestroyedAtExit() { std::fputs(g_detached ? "after\n" : "before\n", stderr); }
};

TEST(LibraryEntryDeathTest, DetachAtExitComesBeforeTheStaticsMadeUntilThen)
{
    // The statement runs in a child process, so its hook, flag and exit handler do not reach the
    // other tests. The static is constructed before the handler is registered, and exit works in
    // reverse order, so "detached" must come before "after". The anchored pattern also rejects a
    // second "detached".
    EXPECT_EXIT(
        {
            static DestroyedAtExit made_before;
            TarnSetDetachHook(report_detach);
            TarnOsDetachAtExit();
            TarnOsDetachAtExit();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^detached\nafter\n$");
}

TEST(RuntimeWrappers, DivisionAndEnvironment)
{
    std::uint64_t value = 1000000007;
    EXPECT_EQ(TarnDivU64(&value, 1000), 7u);
    EXPECT_EQ(value, 1000000u);
    // A zero divisor returns 0 and must leave the quotient of the previous division in place.
    EXPECT_EQ(TarnDivU64(&value, 0), 0u);
    EXPECT_EQ(value, 1000000u);
    setenv("TARN_OS_TEST_VARIABLE", "value", 1);
    EXPECT_STREQ(TarnGetEnv("TARN_OS_TEST_VARIABLE"), "value");
    EXPECT_EQ(TarnGetEnv(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Critical sections

class CriticalSectionTest : public testing::Test {
protected:
    // The pointer must be null on entry, because initializing refuses one that is already set; the
    // assertion stops a test from running without a section.
    void SetUp() override
    {
        TarnInitializeCriticalSection(&section_, "test");
        ASSERT_NE(section_, nullptr);
    }
    // Each test must have left the section by now, since destroying a locked mutex is undefined.
    void TearDown() override { TarnDeleteCriticalSection(section_); }

    TARN_CRITICAL_SECTION* section_ = nullptr;
};

TEST_F(CriticalSectionTest, IsRecursiveForEnterAndLeave)
{
    EXPECT_STREQ(TarnCriticalSectionName(section_), "test");
    TarnEnterCriticalSection(section_);
    TarnEnterCriticalSection(section_);
    TarnLeaveCriticalSection(section_);
    // Starts true so that the false checked below can only come from the failed try.
    std::atomic<bool> taken{true};
    std::thread([&] { taken = TarnTryEnterCriticalSection(section_); }).join();
    EXPECT_FALSE(taken.load()) << "still held once";
    TarnLeaveCriticalSection(section_);
    // The thread that takes the section also leaves it, because a recursive mutex can be released
    // only by its owner.
    std::thread([&] {
        taken = TarnTryEnterCriticalSection(section_);
        if (taken) {
            TarnLeaveCriticalSection(section_);
        }
    }).join();
    EXPECT_TRUE(taken.load());
}

TEST_F(CriticalSectionTest, TryFailsInTheHolderItself)
{
    ASSERT_TRUE(TarnTryEnterCriticalSection(section_));
    // The recursive mutex alone would let its holder in again; the entry count, already 1, is what
    // refuses the try.
    EXPECT_FALSE(TarnTryEnterCriticalSection(section_));
    TarnLeaveCriticalSection(section_);
    // The failed try counted nothing: the section is free again.
    EXPECT_TRUE(TarnTryEnterCriticalSection(section_));
    TarnLeaveCriticalSection(section_);
}

TEST_F(CriticalSectionTest, TryFailsWhileAnotherThreadWaits)
{
    TarnEnterCriticalSection(section_);
    std::thread waiter([&] {
        TarnEnterCriticalSection(section_);
        TarnLeaveCriticalSection(section_);
    });
    // An enter is counted before it blocks, so a count of 2 means the holder plus the waiter.
    // Trying earlier would show only that the section is held.
    while (TarnCriticalSectionEntryCount(section_) != 2) {
        std::this_thread::yield();
    }
    std::atomic<bool> taken{true};
    std::thread([&] { taken = TarnTryEnterCriticalSection(section_); }).join();
    EXPECT_FALSE(taken.load());
    EXPECT_EQ(TarnCriticalSectionEntryCount(section_), 2) << "a failed try counts nothing";
    TarnLeaveCriticalSection(section_);
    // The waiter's own leave brings the count from 1 to 0, so the count is read only after the
    // join.
    waiter.join();
    EXPECT_EQ(TarnCriticalSectionEntryCount(section_), 0);
    EXPECT_TRUE(TarnTryEnterCriticalSection(section_));
    EXPECT_EQ(TarnCriticalSectionEntryCount(section_), 1);
    TarnLeaveCriticalSection(section_);
}

TEST_F(CriticalSectionTest, SecondInitializeKeepsTheFirstSection)
{
    TARN_CRITICAL_SECTION* first = section_;
    LogCapture log;
    TarnInitializeCriticalSection(&section_, "other");
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"reinitialize"}), 1u);
    // The exact text shows that the refusal logs this one message and nothing else.
    EXPECT_EQ(log.text(),
              "TarnInitializeCriticalSection() error: Attempt to reinitialize while it is already "
              "initialized!\n");
    EXPECT_EQ(section_, first);
    EXPECT_STREQ(TarnCriticalSectionName(section_), "test");
}

TEST(CriticalSection, NullSectionsAreReportedAndIgnored)
{
    // Standard output is captured along with the log, to show that the messages go to the log
    // alone.
    testing::internal::CaptureStdout();
    LogCapture log;
    TarnInitializeCriticalSection(nullptr, "x");
    TarnEnterCriticalSection(nullptr);
    EXPECT_FALSE(TarnTryEnterCriticalSection(nullptr));
    TarnLeaveCriticalSection(nullptr);
    TarnDeleteCriticalSection(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing on standard output";
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"NULL!"}), 5u);
    EXPECT_EQ(log.text(),
              "TarnInitializeCriticalSection() error: Pointer to pointer to critical section is "
              "NULL!\n"
              "TarnEnterCriticalSection() error: Not initialized - pointer to critical section is "
              "NULL!\n"
              "TarnTryEnterCriticalSection() error: Not initialized - pointer to critical section "
              "is NULL!\n"
              "TarnLeaveCriticalSection() error: Not initialized - pointer to critical section is "
              "NULL!\n"
              "TarnDeleteCriticalSection() error: Not initialized - pointer to critical section is "
              "NULL!\n");
}

// The name is only a label: two sections created with the same one are separate locks, so holding
// the first does not block the second.
TEST(CriticalSection, SameNameGivesDistinctSections)
{
    TARN_CRITICAL_SECTION* a = nullptr;
    TARN_CRITICAL_SECTION* b = nullptr;
    TarnInitializeCriticalSection(&a, "same");
    TarnInitializeCriticalSection(&b, "same");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    {
        TarnCriticalSectionGuard guard(a);
        EXPECT_TRUE(TarnTryEnterCriticalSection(b));
        TarnLeaveCriticalSection(b);
    }
    // Succeeds only if the guard left the section at the end of its scope, since a try fails even
    // in the thread that holds it.
    EXPECT_TRUE(TarnTryEnterCriticalSection(a));
    TarnLeaveCriticalSection(a);
    TarnDeleteCriticalSection(a);
    TarnDeleteCriticalSection(b);
}

} // namespace
