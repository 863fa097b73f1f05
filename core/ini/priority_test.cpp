// The process priority class module: the six class names, what is applied, refused and said,
// what the library's destruction undoes, and the module's hooks during a library start.
#include "core/ini/ini_test_support.h"
#include "core/ini/priority.h"
#include "core/log/log_test_support.h"
#include "core/registrar/lifecycle_services.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// A process of fake threads: thread 0 (the caller) is the first of them.
struct FakeProcess {
    struct Thread {
        std::int32_t id;
        int nice;
    };
    std::vector<Thread> threads;
    int lowest = -20;
    std::int32_t refusing_thread = -1; // its set_nice fails with refusal
    int refusal = EPERM;
    int set_calls = 0;

    Thread* find(std::int32_t id)
    {
        if (id == 0 && !threads.empty()) {
            return &threads.front();
        }
        for (Thread& thread : threads) {
            if (thread.id == id) {
                return &thread;
            }
        }
        return nullptr;
    }
    std::vector<int> nices() const
    {
        std::vector<int> values;
        for (const Thread& thread : threads) {
            values.push_back(thread.nice);
        }
        return values;
    }
};
FakeProcess g_process;

const TarnNiceAccess kFakeAccess = {
    [](std::int32_t* ids, std::uint32_t capacity, std::uint32_t* count) {
        *count = 0;
        for (const FakeProcess::Thread& thread : g_process.threads) {
            if (*count < capacity) {
                ids[(*count)++] = thread.id;
            }
        }
        return 0;
    },
    [](std::int32_t id, int* nice) {
        FakeProcess::Thread* thread = g_process.find(id);
        if (thread == nullptr) {
            return ESRCH;
        }
        *nice = thread->nice;
        return 0;
    },
    [](std::int32_t id, int nice) {
        ++g_process.set_calls;
        FakeProcess::Thread* thread = g_process.find(id);
        if (thread == nullptr) {
            return ESRCH;
        }
        if (thread->id == g_process.refusing_thread) {
            return g_process.refusal;
        }
        thread->nice = nice;
        return 0;
    },
    [] { return g_process.lowest; },
};

class PriorityClassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_process = FakeProcess{};
        g_process.threads = {{101, 0}, {102, 0}, {103, 0}};
        priority_class_set_nice_access(&kFakeAccess);
    }
    void TearDown() override
    {
        priority_class_restore();
        priority_class_set_nice_access(nullptr);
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

// Each value applied to three threads at the same nice value, then undone: what it results in,
// what every thread holds meanwhile, the one line that is said (none where words is empty), and
// that the undoing gives every thread its value back.
TEST_F(PriorityClassTest, AppliesWhatItMayAndCanUndoAndSaysWhatItDoesNot)
{
    struct Case {
        const char* value;
        int before;
        int lowest; // the lowest nice value the process may set
        TARN_RESULT result;
        int during; // every thread's value while applied
        std::initializer_list<const char*> words;
    };
    const Case cases[] = {
        {"", 0, -20, TARN_S_OK, 0, {}},
        {"NORMAL_PRIORITY_CLASS", 0, 20, TARN_S_OK, 0, {}},
        {"HIGH_PRIORITY_CLASS", 0, -20, TARN_S_OK, -10, {}},
        {"BELOW_NORMAL_PRIORITY_CLASS", 0, -20, TARN_S_OK, 10, {}},
        {"IDLE_PRIORITY_CLASS", 5, 0, TARN_S_OK, 19, {}},
        {"ABOVE_NORMAL_PRIORITY_CLASS", 0, -5, TARN_S_OK, -5, {}},
        {"REALTIME_PRIORITY_CLASS",
         0,
         -20,
         TARN_S_OK,
         -20,
         {"Process priority class module: REALTIME_PRIORITY_CLASS is applied as nice -20; the "
          "process is not switched to real-time scheduling"}},
        {"HIGH_PRIORITY_CLASS",
         0,
         20,
         TARN_E_NOT_PERMITTED,
         0,
         {"Process priority class module: HIGH_PRIORITY_CLASS is not applied: nice -10 is not "
          "permitted (Permission denied)"}},
        {"REALTIME_PRIORITY_CLASS",
         0,
         -10,
         TARN_E_NOT_PERMITTED,
         0,
         {"REALTIME_PRIORITY_CLASS is not applied", "not switched to real-time scheduling"}},
        // Raising the value is permitted, but going back would not be.
        {"BELOW_NORMAL_PRIORITY_CLASS",
         0,
         20,
         TARN_E_NOT_PERMITTED,
         0,
         {"BELOW_NORMAL_PRIORITY_CLASS is not applied: nice 10 could not be undone when the "
          "library is destroyed (going back to nice 0 is not permitted)"}},
        {"IDLE_PRIORITY_CLASS", -5, 0, TARN_E_NOT_PERMITTED, -5, {"could not be undone"}},
        {"normal_priority_class",
         0,
         -20,
         TARN_E_INVALID_ARGUMENTS,
         0,
         {"\"normal_priority_class\" (master.priorityclass) names no priority class",
          "left as it is", "NORMAL_PRIORITY_CLASS"}},
        {"REALTIME", 0, -20, TARN_E_INVALID_ARGUMENTS, 0, {"\"REALTIME\"", "no priority class"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " from " << c.before);
        g_process = FakeProcess{};
        g_process.threads = {{101, c.before}, {102, c.before}, {103, c.before}};
        g_process.lowest = c.lowest;
        LogCapture log(TARN_LOG_INFO);
        EXPECT_EQ(priority_class_apply(c.value), c.result);
        EXPECT_EQ(g_process.nices(), std::vector<int>(3, c.during));
        const std::vector<LogCapture::Line> lines = log.lines();
        if (c.words.size() == 0) {
            EXPECT_TRUE(lines.empty()) << log.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            for (const char* word : c.words) {
                EXPECT_NE(lines[0].text.find(word), std::string::npos)
                    << word << "\n in " << lines[0].text;
            }
            EXPECT_EQ(lines[0].level, TARN_SUCCEEDED(c.result) ? TARN_LOG_INFO : TARN_LOG_WARNING);
        }
        priority_class_restore();
        EXPECT_EQ(g_process.nices(), std::vector<int>(3, c.before)) << "undone";
        if (TARN_FAILED(c.result)) {
            EXPECT_EQ(g_process.set_calls, 0) << "nothing was tried";
        }
    }
}

TEST_F(PriorityClassTest, AThreadThatRefusesUndoesTheOthersAndIsSaidOnce)
{
    g_process.refusing_thread = 102;
    LogCapture log;
    EXPECT_EQ(priority_class_apply("HIGH_PRIORITY_CLASS"), TARN_E_NOT_PERMITTED);
    EXPECT_EQ(g_process.nices(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(
        log.count(TARN_LOG_WARNING, {"HIGH_PRIORITY_CLASS is not applied", std::strerror(EPERM)}),
        1u)
        << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

TEST_F(PriorityClassTest, UndoingGivesEachThreadItsOwnValueAndLeavesWhatOthersChanged)
{
    g_process.threads = {{101, 2}, {102, 3}, {103, 4}};
    ASSERT_EQ(priority_class_apply("HIGH_PRIORITY_CLASS"), TARN_S_OK);
    EXPECT_EQ(g_process.nices(), (std::vector<int>{-10, -10, -10}));
    // Meanwhile the application gives thread 103 a value of its own, a thread 104 starts with
    // the value it inherits and thread 102 ends.
    g_process.threads[2].nice = 7; // thread 103
    g_process.threads.push_back({104, -10});
    g_process.threads.erase(g_process.threads.begin() + 1);
    priority_class_restore();
    EXPECT_EQ(g_process.nices(), (std::vector<int>{2, 7, 2}));
    // Undone once: a second undoing changes nothing.
    g_process.threads[1].nice = -10; // thread 103
    priority_class_restore();
    EXPECT_EQ(g_process.threads[1].nice, -10);
}

TEST_F(PriorityClassTest, AnUndoingThatIsRefusedIsSaid)
{
    ASSERT_EQ(priority_class_apply("ABOVE_NORMAL_PRIORITY_CLASS"), TARN_S_OK);
    g_process.refusing_thread = 103;
    LogCapture log;
    priority_class_restore();
    EXPECT_EQ(g_process.nices(), (std::vector<int>{0, 0, -5}));
    EXPECT_EQ(log.count(TARN_LOG_WARNING,
                        {"ABOVE_NORMAL_PRIORITY_CLASS changed could not be undone", "nice -5"}),
              1u)
        << log.text();
}

TEST_F(PriorityClassTest, ApplyingAgainUndoesTheEarlierClassFirst)
{
    g_process.threads = {{101, 1}};
    ASSERT_EQ(priority_class_apply("HIGH_PRIORITY_CLASS"), TARN_S_OK);
    ASSERT_EQ(priority_class_apply("BELOW_NORMAL_PRIORITY_CLASS"), TARN_S_OK);
    EXPECT_EQ(g_process.nices(), std::vector<int>{10});
    priority_class_restore();
    EXPECT_EQ(g_process.nices(), std::vector<int>{1}) << "the process's own value, not -10";
}

// The real process: a class the test process may apply is applied to this thread and undone
// again; one it may not leaves it as it is.
TEST(PriorityClassReal, AppliedAndUndoneOrLeftAsItIs)
{
    errno = 0;
    const int before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    priority_class_set_nice_access(nullptr);
    for (const char* value : {"NORMAL_PRIORITY_CLASS", "HIGH_PRIORITY_CLASS"}) {
        SCOPED_TRACE(value);
        const TarnPriorityClass* entry = priority_class_find(value);
        ASSERT_NE(entry, nullptr);
        LogCapture log(TARN_LOG_INFO);
        const TARN_RESULT result = priority_class_apply(value);
        if (result == TARN_S_OK) {
            EXPECT_EQ(getpriority(PRIO_PROCESS, 0), entry->nice);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(result, TARN_E_NOT_PERMITTED);
            EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
            EXPECT_EQ(log.count(TARN_LOG_WARNING, {value, "is not applied"}), 1u) << log.text();
        }
        priority_class_restore();
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
    }
}

// ---------------------------------------------------------------------------------------------
// The module during a library start

class PriorityModuleTest : public PriorityClassTest {
protected:
    // Starts with the source and returns what the end of the start said.
    std::string start_with(const std::string& source)
    {
        EXPECT_EQ(harness_.start({priority_class_module_entry}), TARN_S_OK);
        EXPECT_EQ(harness_.load_library_ini(source), TARN_S_OK);
        LogCapture log(TARN_LOG_INFO);
        EXPECT_EQ(harness_.modules_registered(), TARN_S_OK);
        return log.text();
    }

    IniStartHarness harness_;
};

TEST_F(PriorityModuleTest, ValueFromTheFileIsAppliedAndTheTeardownUndoesIt)
{
    EXPECT_EQ(start_with("embedded://p/[QORMaster]\nmaster.priorityclass=IDLE_PRIORITY_CLASS\n"),
              "");
    EXPECT_EQ(g_process.nices(), (std::vector<int>{19, 19, 19}));
    // The hooks removed themselves: a second broadcast (whose result is the registrar's) applies
    // nothing, and nothing hangs on the INI event any more.
    const int calls = g_process.set_calls;
    harness_.modules_registered();
    EXPECT_EQ(g_process.set_calls, calls);
    EXPECT_EQ(env_service_state(harness_.root, SVC_CREATOR_ON_INI_ATTACH.id), 1);
    // The library is destroyed: the process gets its priority back.
    harness_.stop();
    EXPECT_EQ(g_process.nices(), (std::vector<int>{0, 0, 0}));
}

TEST_F(PriorityModuleTest, WithoutTheKeyNothingChanges)
{
    EXPECT_EQ(start_with("embedded://p/[QORMaster]\nother=1\n"), "");
    EXPECT_EQ(g_process.set_calls, 0);
    harness_.stop();
    EXPECT_EQ(g_process.set_calls, 0);
    EXPECT_EQ(g_process.nices(), (std::vector<int>{0, 0, 0}));
}

TEST_F(PriorityModuleTest, AnUnknownValueIsSaidAndChangesNothing)
{
    const std::string said =
        start_with("embedded://p/[QORMaster]\nmaster.priorityclass=high_priority_class\n");
    EXPECT_NE(said.find("\"high_priority_class\" (master.priorityclass) names no priority class"),
              std::string::npos)
        << said;
    EXPECT_EQ(g_process.set_calls, 0);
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
    EXPECT_EQ(g_process.set_calls, 0);
}

} // namespace
