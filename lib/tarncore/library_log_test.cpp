// What the library says while it starts, through its log and never on standard output: why a
// start fails (the INI file it tried and where the path came from, the resource manager's
// address and what happened there), the configurations of "Masters" without a section, the INI
// lines it skips (once, however often the file is read), and what "Verbose" adds.
#include "core/log/log_test_support.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A start without a given path falls back on this variable, so a value left behind would steer the
// next test in the same process.
constexpr char kVariable[] = "QOR_TARN_WIN32_MASTER2_INI_FILE";

// Each test writes an INI file, starts the library explicitly and counts the captured log lines by
// level and words. Standard output is captured from before the body until after the stop, so a
// stray print in either phase fails the test.
class LibraryLog : public ::testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override
    {
        // The stop comes before the output is compared, so that its own prints count too. Its
        // result is ignored: after a start that failed there is nothing to stop.
        TarnVoveDestroy();
        ::unsetenv(kVariable);
        // The path stays empty in tests that never call write_ini.
        if (!ini_path_.empty()) {
            std::remove(ini_path_.c_str());
        }
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the library printed on stdout";
    }

    // Writes the library's INI file: the section naming the resource manager (the test's own
    // unless another endpoint is given), then the lines.
    std::string write_ini(const std::string& lines, const std::string& endpoint = "")
    {
        // The process id keeps test processes running side by side apart. A second call in one
        // test overwrites the same file, so one removal is enough.
        ini_path_ =
            ::testing::TempDir() + "tarn_library_log_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_path_) << "[QORMaster]\nResourceManager.Location="
                                 << (endpoint.empty() ? resource_manager_.endpoint() : endpoint)
                                 << "\n"
                                 << lines;
        return ini_path_;
    }

    // The lines of one level that hold every word.
    std::size_t said(TarnLogLevel level, std::initializer_list<const char*> words) const
    {
        return log_.count(level, words);
    }

    tarn::resmgr::Server resource_manager_;
    LogCapture log_{TARN_LOG_INFO};
    std::string ini_path_;
};

TEST_F(LibraryLog, AnIniFileNamedByTheVariableThatIsMissing)
{
    const std::string path = "/nonexistent-dir/tarn-master.ini";
    ::setenv(kVariable, path.c_str(), 1);
    const TARN_RESULT result = TarnVoveInit(nullptr);
    EXPECT_TRUE(TARN_FAILED(result));
    const std::string named = "INI file \"" + path + "\"";
    EXPECT_EQ(said(TARN_LOG_ERROR, {named.c_str(), "named by the variable", kVariable,
                                    "cannot be read", "No such file or directory"}),
              1u)
        << log_.text();
    // The log writes the code as 0x and at least four upper-case hex digits, so the expected text
    // is built the same way.
    char code[16];
    std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(result));
    EXPECT_EQ(said(TARN_LOG_ERROR, {"The library does not start:", code}), 1u) << log_.text();
}

TEST_F(LibraryLog, AGivenIniFileThatIsMissingAndTheDefaultOne)
{
    EXPECT_TRUE(TARN_FAILED(TarnVoveInit("/nonexistent-dir/given.ini")));
    EXPECT_EQ(said(TARN_LOG_ERROR, {"INI file \"/nonexistent-dir/given.ini\"",
                                    "given to the library start", "No such file or directory"}),
              1u)
        << log_.text();

    // Neither given nor named: the default file in the current directory, which has none.
    log_.clear();
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path empty =
        std::filesystem::path(::testing::TempDir()) / ("tarn_empty_" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    // The path is resolved while the folder exists, because the current directory is reported
    // without symbolic links.
    const std::string folder = "current directory " + std::filesystem::canonical(empty).string();
    std::filesystem::current_path(empty);
    ::unsetenv(kVariable);
    const TARN_RESULT result = TarnVoveInit(nullptr);
    // The old directory comes back before any check and before the removal, so a failing check
    // cannot leave the process in a deleted folder.
    std::filesystem::current_path(before);
    std::filesystem::remove(empty);
    EXPECT_TRUE(TARN_FAILED(result));
    EXPECT_EQ(said(TARN_LOG_ERROR, {"INI file \"Win32TarnQORMaster.ini\"", kVariable, "is not set",
                                    folder.c_str()}),
              1u)
        << log_.text();
}

TEST_F(LibraryLog, AResourceManagerThatIsGone)
{
    std::string gone;
    {
        // The server takes an endpoint and gives it up at the end of the block, which leaves an
        // address where nobody listens.
        tarn::resmgr::Server server;
        gone = server.endpoint();
    }
    const std::string path = write_ini("", gone);
    EXPECT_EQ(TarnVoveInit(path.c_str()), TARN_E_FILE_OPEN) << "the code stays the connect's";
    const std::string where = "Resource manager at " + gone + " (ResourceManager.Location)";
    EXPECT_EQ(said(TARN_LOG_ERROR, {where.c_str(), "connection refused"}), 1u) << log_.text();
    EXPECT_EQ(said(TARN_LOG_ERROR, {"The library does not start: 0x8050"}), 1u) << log_.text();
    // This failure comes after the file was read, so no error may blame the file.
    EXPECT_EQ(said(TARN_LOG_ERROR, {"INI file"}), 0u) << "the INI file was read";
}

TEST_F(LibraryLog, AnInvalidPoolSizeIsNamed)
{
    EXPECT_EQ(TarnVoveInit(write_ini("MemoryPoolSize=1000\n").c_str()),
              TARN_E_INVALID_MEMORY_POOL_SIZE);
    EXPECT_EQ(said(TARN_LOG_ERROR, {"MemoryPoolSize=1000"}), 1u) << log_.text();
}

TEST_F(LibraryLog, AConfigurationOfMastersWithoutItsSection)
{
    // The blanks around Beta are not part of its name, and the empty section of Gamma still counts
    // as one.
    ASSERT_EQ(
        TarnVoveInit(write_ini("Masters=Alpha, Beta ,Gamma\n[Alpha]\nx=1\n[Gamma]\n").c_str()),
        TARN_S_OK);
    EXPECT_EQ(said(TARN_LOG_WARNING, {"\"Beta\" is listed in \"Masters\"", "no section [Beta]"}),
              1u)
        << log_.text();
    EXPECT_EQ(said(TARN_LOG_WARNING, {"Masters"}), 1u) << "Alpha and Gamma have theirs";
    EXPECT_EQ(said(TARN_LOG_WARNING, {ini_path_.c_str()}), 1u) << "the file is named";
}

TEST_F(LibraryLog, ASkippedLineIsSaidOnceHoweverOftenTheFileIsRead)
{
    const std::string path = write_ini("Masters=QORMaster\n=lost\n");
    ASSERT_EQ(TarnVoveInit(path.c_str()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    std::uint32_t count = 0;
    EXPECT_EQ(TarnMasterGetConfigurationsCount(&count), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    const std::string line = path + ":4: INI line skipped: the key is empty";
    EXPECT_EQ(said(TARN_LOG_WARNING, {line.c_str()}), 1u) << log_.text();
    // The warning is the only line of the whole run, from the start to the freed master.
    EXPECT_EQ(log_.lines().size(), 1u) << log_.text();
}

TEST_F(LibraryLog, VerbosePrintsTheSourceAndTheProgressIntoTheLog)
{
    const std::string path = write_ini("Verbose=1\n");
    ASSERT_EQ(TarnVoveInit(path.c_str()), TARN_S_OK);
    EXPECT_EQ(said(TARN_LOG_INFO, {"---- INI file content"}), 1u) << log_.text();
    const std::string file = "FileName: " + path;
    EXPECT_EQ(said(TARN_LOG_INFO, {file.c_str()}), 1u) << log_.text();
    EXPECT_EQ(said(TARN_LOG_INFO, {"Verbose=1"}), 1u) << log_.text();
    EXPECT_EQ(said(TARN_LOG_DEBUG, {"The library has started"}), 1u) << log_.text();
    TarnVoveDestroy();

    // Without it the start says nothing at all.
    log_.clear();
    // This start needs the stop above, since a started library refuses another start. Clearing
    // after that stop also drops what the stop logged.
    ASSERT_EQ(TarnVoveInit(write_ini("").c_str()), TARN_S_OK);
    EXPECT_EQ(log_.text(), "");
}

} // namespace
