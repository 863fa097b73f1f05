// The event trace: its line format, and the file of a master of the whole library (executor
// threads) through a start, events, a configuration load, the library's log and a stop.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/log/log.h"
#include "master/configurator/configurator.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "master/trace/ehtrace.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

TEST(EventTraceLine, PrefixColumns)
{
    struct Case {
        TARN_EVENT event;
        std::uint64_t time;
        const char* prefix;
    };
    const Case cases[] = {
        // The task queue's warning: a blank, W, a blank and a blank; module 25, index 1.
        {{0x20190001u, 128, 120, 0},
         1234567890u,
         "1234567890[20190001] W  |25|   1:  80(  128)|  78(  120)|   0(    0): "},
        {{0x10380001u, 0xFFFFFFFFu, 1, 70000},
         7u,
         "         7[10380001]E   |56|   1:FFFFFFFF(   -1)|   1(    1)|11170(70000): "},
        {{0xF6FF1234u, 0, 0, 0},
         12345678901ull,
         "12345678901[F6FF1234]EWIT|1791|4660:   0(    0)|   0(    0)|   0(    0): "},
        {{0x40480009u, 2, 0, 0},
         0u,
         "         0[40480009]  I |72|   9:   2(    2)|   0(    0)|   0(    0): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        char line[TARN_EHTRACE_LINE_CHARACTERS + 1];
        const int length = ehtrace_format_prefix(line, sizeof(line), c.time, c.event);
        EXPECT_STREQ(line, c.prefix);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.prefix)));
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
    return lines;
}

// The code column of a line.
std::string code_of(const std::string& line)
{
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    return open != std::string::npos && close != std::string::npos
               ? line.substr(open + 1, close - open - 1)
               : std::string();
}

std::size_t count_code(const std::vector<std::string>& lines, const char* code)
{
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return code_of(line) == code; }));
}

// No master is connected to a bus yet: a stand-in for the status answers as a connected, stopped
// master would, so that a configuration load runs through.
TARN_RESULT connected_status(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT*)
{
    *status = TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;
    return TARN_S_OK;
}

constexpr std::uint32_t kApplicationError = 0x16FF0001u;
constexpr std::uint32_t kApplicationWarning = 0x26FF0002u;
constexpr std::uint32_t kApplicationInformation = 0x46FF0003u;

class EventTraceFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        base_ = ::testing::TempDir() + "tarn_ehtrace_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++);
        ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
        trace_path_ = base_ + "/events.txt";
    }
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        std::remove(trace_path_.c_str());
        std::remove((trace_path_ + ".1").c_str());
        std::remove((base_ + "/cfgmqor.xml").c_str());
        std::remove((base_ + "/prjmqor.xml").c_str());
        ::rmdir(base_.c_str());
    }

    // The library and one master whose section (the library's, "QORMaster") holds the lines.
    void start(const std::string& lines)
    {
        ini_ = std::make_unique<IniFile>(
            library_section(resource_manager_.endpoint(), "DefaultFolder=" + base_ + "\n" + lines));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(library_root_env(), SVC_HANDLE_LOOKUP, master_,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        env_ = static_cast<TARN_ENV*>(object);
    }
    void stop()
    {
        ASSERT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        master_ = 0;
    }

    // Raises an event of any module in the master environment, as a module there does.
    void raise(std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
    {
        const TarnMasterLockGuard lock(env_);
        ASSERT_EQ(service_call(env_, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3), TARN_S_OK);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    std::string base_;
    std::string trace_path_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
};

TEST_F(EventTraceFile, StartLoadAndStopOfAMaster)
{
    ASSERT_NO_FATAL_FAILURE(start("trace.eh.file=" + trace_path_ + "\n"));
    // Started: the client is attached before the start returns, the events of the master
    // environment reach it as well as those of its executors.
    ASSERT_EQ(TarnMasterEventGenerate(master_, kApplicationInformation, 1, 2, 3), TARN_S_OK);
    raise(0x20190001u, 128, 120, 0);

    // A configuration load reports its start and its end.
    ASSERT_EQ(env_register_handler(env_, SVC_MASTERSTATUS_PEEK, connected_status, nullptr, 255),
              TARN_S_OK);
    const std::string eni = std::string(TARN_EXAMPLES_DIR) + "/eni/basic.xml";
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, eni.c_str()), TARN_S_OK);

    // What the library logs is traced as well (and still goes to standard error).
    tarn_log(TARN_LOG_WARNING, "event trace test: a warning of %d words", 6);
    ASSERT_EQ(TarnMasterEventGenerate(master_, kApplicationError, 7, 0, 0), TARN_S_OK);

    // Stopped: the file is closed whole, with the last event before the stop in it. Its lines
    // stand in the order in which the SYS thread wrote them.
    ASSERT_NO_FATAL_FAILURE(stop());
    const std::string text = read_file(trace_path_);
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(count_code(lines, "46FF0003"), 1u) << text;
    EXPECT_GE(count_code(lines, "40480006"), 1u) << "the load's start\n" << text;
    EXPECT_EQ(count_code(lines, "40480009"), 1u) << "the load's end\n" << text;
    EXPECT_EQ(count_code(lines, "16FF0001"), 1u) << text;
    const std::regex golden(
        R"( *[0-9]{1,20}\[20190001\] W  \|25\|   1:  80\(  128\)\|  78\(  120\)\|)"
        R"(   0\(    0\): Taskqueue: a queueLF is about exhausted: total size)"
        R"( 128, used 120)");
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return std::regex_match(line, golden); }),
        1)
        << text;
    const std::regex logged(
        R"( *[0-9]+\[20380001\] W  \|56\|   1:\s*[0-9A-F]+\(\s*[0-9]+\)\|)"
        R"(   2\(    2\)\|  26\(   38\): event trace test: a warning of 6 words)");
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& line) { return std::regex_match(line, logged); }),
        1)
        << text;
    // The severity columns of every line agree with its code.
    for (const std::string& line : lines) {
        const std::uint32_t code =
            static_cast<std::uint32_t>(std::stoul(code_of(line), nullptr, 16));
        const std::size_t columns = line.find(']') + 1;
        ASSERT_LT(columns + 4, line.size()) << line;
        EXPECT_EQ(line[columns], (code & 0x10000000u) != 0 ? 'E' : ' ') << line;
        EXPECT_EQ(line[columns + 1], (code & 0x20000000u) != 0 ? 'W' : ' ') << line;
        EXPECT_EQ(line[columns + 2], (code & 0x40000000u) != 0 ? 'I' : ' ') << line;
        EXPECT_EQ(line[columns + 3], (code & 0x80000000u) != 0 ? 'T' : ' ') << line;
    }
    // With no master traced any more the sink is standard error's again.
    auto writer = [](void*, TarnLogLevel, const char*, std::size_t) {};
    EXPECT_TRUE(tarn_log_exchange_writer(nullptr, nullptr, writer, nullptr));
    EXPECT_TRUE(tarn_log_exchange_writer(writer, nullptr, nullptr, nullptr));
}

// A file that holds its limit becomes the name with ".1" and the trace goes on in a new one: the
// disk never holds more than twice the limit, and the newest lines are in the file of the name.
// Without a limit everything stays in the one file.
TEST_F(EventTraceFile, AFullFileIsSetAsideAndANewOneBegun)
{
    constexpr std::uint32_t kEvents = 200;
    constexpr std::uint64_t kLimit = 4000;
    for (const std::uint64_t limit : {kLimit, std::uint64_t{0}}) {
        SCOPED_TRACE(limit);
        ASSERT_NO_FATAL_FAILURE(start("trace.eh.file=" + trace_path_ +
                                      "\ntrace.eh.limit=" + std::to_string(limit) + "\n"));
        for (std::uint32_t i = 0; i < kEvents; ++i) {
            ASSERT_EQ(TarnMasterEventGenerate(master_, kApplicationInformation, i, 0, 0),
                      TARN_S_OK);
        }
        ASSERT_NO_FATAL_FAILURE(stop());
        TarnVoveDestroy();
        const std::vector<std::string> newest = lines_of(read_file(trace_path_));
        const std::vector<std::string> older = lines_of(read_file(trace_path_ + ".1"));
        ASSERT_FALSE(newest.empty());
        EXPECT_NE(newest.back().find(":  C7(  199)|"), std::string::npos) << newest.back();
        if (limit != 0) {
            EXPECT_LE(read_file(trace_path_).size(), kLimit);
            EXPECT_LE(read_file(trace_path_ + ".1").size(), kLimit);
            EXPECT_FALSE(older.empty());
            EXPECT_LT(count_code(newest, "46FF0003") + count_code(older, "46FF0003"), kEvents);
        } else {
            EXPECT_TRUE(older.empty());
            EXPECT_EQ(count_code(newest, "46FF0003"), kEvents);
        }
        std::remove((trace_path_ + ".1").c_str());
    }
}

// An error or a warning is in the file while the master runs, for a reader of the trace and for
// whoever reads it after the process ended abruptly; information lines may wait in the buffer.
TEST_F(EventTraceFile, ErrorsAndWarningsReachTheFileWhileTheMasterRuns)
{
    ASSERT_NO_FATAL_FAILURE(start("trace.eh.file=" + trace_path_ + "\n"));
    for (const auto& [code, column] :
         {std::pair{kApplicationError, "16FF0001"}, std::pair{kApplicationWarning, "26FF0002"}}) {
        SCOPED_TRACE(column);
        ASSERT_EQ(TarnMasterEventGenerate(master_, code, 0, 0, 0), TARN_S_OK);
        bool found = false;
        for (int i = 0; i < 500 && !found; ++i) {
            found = count_code(lines_of(read_file(trace_path_)), column) == 1;
            if (!found) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(found) << read_file(trace_path_);
    }
    ASSERT_NO_FATAL_FAILURE(stop());
}

// Each master's file starts empty and holds the severities asked for, one line per event.
TEST_F(EventTraceFile, SeveritySelectsTheLines)
{
    struct Case {
        std::uint32_t severity;
        std::size_t errors, warnings, informations;
    };
    const Case cases[] = {{1, 1, 0, 0}, {2, 0, 1, 0}, {6, 0, 1, 1}, {15, 1, 1, 1}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.severity);
        ASSERT_NO_FATAL_FAILURE(start("trace.eh.file=" + trace_path_ +
                                      "\ntrace.eh.severity=" + std::to_string(c.severity) + "\n"));
        for (std::uint32_t code :
             {kApplicationError, kApplicationWarning, kApplicationInformation}) {
            ASSERT_EQ(TarnMasterEventGenerate(master_, code, 0, 0, 0), TARN_S_OK);
        }
        ASSERT_NO_FATAL_FAILURE(stop());
        TarnVoveDestroy();
        struct stat info {};
        ASSERT_EQ(::stat(trace_path_.c_str(), &info), 0) << "the file is made in any case";
        const std::vector<std::string> lines = lines_of(read_file(trace_path_));
        EXPECT_EQ(count_code(lines, "16FF0001"), c.errors);
        EXPECT_EQ(count_code(lines, "26FF0002"), c.warnings);
        EXPECT_EQ(count_code(lines, "46FF0003"), c.informations);
    }
}

// Without a file, or with one that cannot be opened, the master runs untraced and without error.
TEST_F(EventTraceFile, NoFileNoTrace)
{
    for (const std::string& line : {std::string("trace.eh.file=\n"),
                                    "trace.eh.file=" + base_ + "\n", // a folder
                                    "trace.eh.file=" + base_ + "/missing/events.txt\n"}) {
        SCOPED_TRACE(line);
        ASSERT_NO_FATAL_FAILURE(start(line));
        EXPECT_EQ(TarnMasterEventGenerate(master_, kApplicationError, 0, 0, 0), TARN_S_OK);
        ASSERT_NO_FATAL_FAILURE(stop());
        TarnVoveDestroy();
    }
}

} // namespace

namespace {

// A start whose client cannot be made fails the master's start, and the master still goes.
TEST_F(EventTraceFile, AStartThatCannotMakeItsClientFailsTheMastersStart)
{
    ini_ = std::make_unique<IniFile>(library_section(
        resource_manager_.endpoint(),
        "DefaultFolder=" + base_ + "\ntrace.eh.file=" + trace_path_ + "\ntrace.eh.capacity=0\n"));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(master, 0u);
    // The file was opened when the settings were read and is closed with the master.
    EXPECT_EQ(read_file(trace_path_), "");
}

} // namespace

namespace {

// On the polled platform the application's thread runs the SYS class too: the lines are written
// while it runs the context's tasks.
TEST_F(EventTraceFile, ThePolledPlatformWritesTheLinesWhereTheApplicationRunsTheTasks)
{
    ini_ = std::make_unique<IniFile>(library_section(
        resource_manager_.endpoint(), "threads.count=0\n[Polled]\ntrace.eh.file=" + trace_path_ +
                                          "\nDefaultFolder=" + base_ + "\n"));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(150, &queue), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(tarn_test::create_polled(context, "Polled", queue, &master), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventGenerate(master, kApplicationWarning, 5, 0, 0), TARN_S_OK);
    tarn_log(TARN_LOG_ERROR, "a polled error line");
    tarn_test::process_all(context, queue);
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue), TARN_S_PENDING);
    tarn_test::process_all(context, queue);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    const std::vector<std::string> lines = lines_of(read_file(trace_path_));
    EXPECT_EQ(count_code(lines, "26FF0002"), 1u);
    ASSERT_EQ(count_code(lines, "10380001"), 1u);
    EXPECT_NE(read_file(trace_path_).find(": a polled error line\n"), std::string::npos);
}

} // namespace
