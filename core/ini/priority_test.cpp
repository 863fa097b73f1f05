// The process priority class module: the six class names, what is applied and said, and the
// module's hooks during a library start.
#include "core/ini/ini_test_support.h"
#include "core/ini/priority.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

std::vector<int> g_nice_calls;
int g_nice_refusal = 0;

int fake_set_nice(int nice)
{
    g_nice_calls.push_back(nice);
    return g_nice_refusal;
}

class PriorityClassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nice_calls.clear();
        g_nice_refusal = 0;
        priority_class_set_nice_setter(fake_set_nice);
    }
    void TearDown() override { priority_class_set_nice_setter(nullptr); }

    // Applies the value and returns what was printed.
    static std::string apply(const char* value, TARN_RESULT expected)
    {
        testing::internal::CaptureStdout();
        EXPECT_EQ(priority_class_apply(value), expected) << value;
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(PriorityClassTest, TheSixClassNamesMatchExactly)
{
    struct Case {
        const char* value;
        std::uint32_t class_code; // 0: no class
        int nice;
    };
    const Case cases[] = {
        {"IDLE_PRIORITY_CLASS", 0x40, 19},
        {"BELOW_NORMAL_PRIORITY_CLASS", 0x4000, 10},
        {"NORMAL_PRIORITY_CLASS", 0x20, 0},
        {"ABOVE_NORMAL_PRIORITY_CLASS", 0x8000, -5},
        {"HIGH_PRIORITY_CLASS", 0x80, -10},
        {"REALTIME_PRIORITY_CLASS", 0x100, -20},
        {"normal_priority_class", 0, 0},
        {"NORMAL_PRIORITY_CLASS ", 0, 0},
        {"NORMAL", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const TarnPriorityClass* entry = priority_class_find(c.value);
        if (c.class_code == 0) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->class_code, c.class_code);
        EXPECT_EQ(entry->nice, c.nice);
        EXPECT_EQ(entry->real_time, c.class_code == 0x100);
    }
    EXPECT_EQ(priority_class_find(nullptr), nullptr);
}

TEST_F(PriorityClassTest, AppliesTheNiceValueAndSaysOnceWhatItDidNot)
{
    EXPECT_EQ(apply("NORMAL_PRIORITY_CLASS", TARN_S_OK), "");
    EXPECT_EQ(apply("HIGH_PRIORITY_CLASS", TARN_S_OK), "");
    EXPECT_EQ(g_nice_calls, (std::vector<int>{0, -10}));

    // Real time is never given to the whole process, and the one line says so.
    const std::string real_time = apply("REALTIME_PRIORITY_CLASS", TARN_S_OK);
    EXPECT_EQ(real_time, "Process priority class module: REALTIME_PRIORITY_CLASS is applied as "
                         "nice -20; the process is not switched to real-time scheduling\n");

    g_nice_refusal = EACCES;
    const std::string refused = apply("ABOVE_NORMAL_PRIORITY_CLASS", TARN_E_NOT_PERMITTED);
    EXPECT_EQ(refused.find("Process priority class module: ABOVE_NORMAL_PRIORITY_CLASS is not "
                           "applied: nice -5 is not permitted"),
              0u)
        << refused;
    EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1);
    const std::string refused_rt = apply("REALTIME_PRIORITY_CLASS", TARN_E_NOT_PERMITTED);
    EXPECT_NE(refused_rt.find("not switched to real-time scheduling"), std::string::npos);
    EXPECT_EQ(std::count(refused_rt.begin(), refused_rt.end(), '\n'), 1);

    g_nice_calls.clear();
    EXPECT_EQ(apply("normal_priority_class", TARN_S_OK), "") << "an unknown name is ignored";
    EXPECT_EQ(apply("", TARN_S_OK), "");
    EXPECT_TRUE(g_nice_calls.empty());
}

TEST(PriorityClassReal, NormalLeavesTheProcessAtNormalPriority)
{
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    if (before != 0) {
        GTEST_SKIP() << "the test runs niced (" << before << ")";
    }
    priority_class_set_nice_setter(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(priority_class_apply("NORMAL_PRIORITY_CLASS"), TARN_S_OK);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    EXPECT_EQ(priority_class_apply("normal_priority_class"), TARN_S_OK);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The module during a library start

class PriorityModuleTest : public PriorityClassTest {
protected:
    std::string start_with(const std::string& source)
    {
        EXPECT_EQ(harness_.start({priority_class_module_entry}), TARN_S_OK);
        EXPECT_EQ(harness_.load_library_ini(source), TARN_S_OK);
        testing::internal::CaptureStdout();
        EXPECT_EQ(harness_.modules_registered(), TARN_S_OK);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    IniStartHarness harness_;
};

TEST_F(PriorityModuleTest, ValueFromTheFileIsAppliedWhenModulesAreRegistered)
{
    EXPECT_EQ(start_with("embedded://p/[QORMaster]\nmaster.priorityclass=IDLE_PRIORITY_CLASS\n"),
              "");
    EXPECT_EQ(g_nice_calls, (std::vector<int>{19}));
    // The hooks removed themselves: a second broadcast (whose result is the registrar's) applies
    // nothing, and nothing hangs on the INI event any more.
    harness_.modules_registered();
    EXPECT_EQ(g_nice_calls.size(), 1u);
    EXPECT_EQ(env_service_state(harness_.root, SVC_CREATOR_ON_INI_ATTACH.id), 1);
}

TEST_F(PriorityModuleTest, WithoutTheKeyTheDefaultAsksForRealTime)
{
    const std::string said = start_with("embedded://p/[QORMaster]\nother=1\n");
    EXPECT_EQ(g_nice_calls, (std::vector<int>{-20}));
    EXPECT_NE(said.find("REALTIME_PRIORITY_CLASS"), std::string::npos);
}

TEST_F(PriorityModuleTest, AnUnknownValueChangesNothing)
{
    EXPECT_EQ(start_with("embedded://p/[QORMaster]\nmaster.priorityclass=high_priority_class\n"),
              "");
    EXPECT_TRUE(g_nice_calls.empty());
}

TEST_F(PriorityModuleTest, TeardownBeforeTheEndOfTheStartRemovesEveryHook)
{
    // A start that ends before SVC_CREATOR_ON_MODULES_REGISTERED: the teardown frees the context,
    // and no hook is left that could still use it.
    ASSERT_EQ(harness_.start({priority_class_module_entry}), TARN_S_OK);
    ASSERT_EQ(harness_.load_library_ini("embedded://p/"), TARN_S_OK);
    EXPECT_EQ(env_service_state(harness_.root, SVC_CREATOR_ON_INI_ATTACH.id), 1);
    service_broadcast(harness_.root, SVC_CREATOR_ON_TEARDOWN);
    harness_.modules_registered();
    EXPECT_TRUE(g_nice_calls.empty());
}

} // namespace
