// A program that uses the library and ends without stopping it: tarn-exit-child in each of its ways
// (the library started by an export, a master created and freed, left connected, left in cyclic
// operation, and stopped by the program itself first), linked with the library, or loading it
// with dlopen and leaving it loaded or closing it before the end. Each run must end by itself with
// status 0, with all it printed on standard output, and with no report of a sanitizer, of the C
// library's heap checks or of a stop given up at its bound on standard error.
#include "resmgr/server.h"
#include "tests/master_test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A run that takes longer than this hangs: the library's stop at exit has a bound of 10 s, and even
// under ThreadSanitizer a run takes a few seconds.
constexpr auto kRunLimit = std::chrono::seconds(90);

struct Outcome {
    bool ended = false; // false: killed at kRunLimit
    int status = -1;    // the exit status; 128 + n for signal n
    std::string output;
    std::string errors;
};

// Runs the program with the arguments and the extra variables in the folder, reading both of its
// streams until it ends.
Outcome run_program(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& extra, const fs::path& folder)
{
    std::vector<std::string> environment(extra);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment) {
        envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);

    Outcome run;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        run.errors = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        if (::chdir(folder.c_str()) == 0) {
            ::execve(argv[0], argv.data(), envp.data());
        }
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    const auto end = std::chrono::steady_clock::now() + kRunLimit;
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.output, &run.errors};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (::poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(streams[i].fd, buffer, sizeof(buffer));
            if (count > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(streams[i].fd);
                streams[i].fd = -1;
                --open;
            }
        }
    }
    run.ended = open == 0;
    if (!run.ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            ::close(stream.fd);
        }
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// What a sanitizer or the C library's heap checks write when they find a fault.
constexpr const char* kFaultMarks[] = {
    "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
    "runtime error:",   "free():",       "double free",     "corrupted",
};

// How the program has the library.
enum class Loading {
    linked,   // linked with libtarncore.so
    loaded,   // loads it with dlopen and leaves it loaded
    unloaded, // loads it with dlopen and closes it again before it leaves
};

struct ExitCase {
    const char* name;
    Loading loading;
    const char* way;
    const char* output; // all the program prints on standard output
};

void PrintTo(const ExitCase& test, std::ostream* out)
{
    *out << test.name;
}

class ProgramExit : public ::testing::TestWithParam<ExitCase> {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_exit_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
    }
    void TearDown() override { fs::remove_all(folder_); }

    Outcome run(const ExitCase& test)
    {
        std::vector<std::string> arguments = {
            test.loading == Loading::linked ? TARN_EXIT_CHILD : TARN_EXIT_CHILD_DLOPEN, test.way,
            ini_->path(), std::string("sim:") + TARN_EXAMPLES_DIR "/segments/basic.xml",
            TARN_EXAMPLES_DIR "/eni/basic.xml"};
        if (test.loading == Loading::unloaded) {
            arguments.emplace_back("unload");
        }
        return run_program(
            arguments, {std::string("QOR_TARN_WIN32_MASTER2_INI_FILE=") + ini_->path()}, folder_);
    }

    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
};

TEST_P(ProgramExit, EndsWithStatusZeroAndAllItsOutput)
{
    const ExitCase& test = GetParam();
    const Outcome run = this->run(test);
    ASSERT_TRUE(run.ended) << "still running after " << kRunLimit.count() << " s\n"
                           << run.output << run.errors;
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, test.output);
    for (const char* mark : kFaultMarks) {
        EXPECT_EQ(run.errors.find(mark), std::string::npos) << mark << " in:\n" << run.errors;
    }
    EXPECT_EQ(run.errors.find("has not stopped"), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramExit,
    ::testing::Values(
        ExitCase{"StartedByAnExport", Loading::linked, "adapters",
                 "adapters listed\nleaving by return\n"},
        ExitCase{"MasterFreed", Loading::linked, "master",
                 "library started\nmaster created\nmaster freed\nleaving by return\n"},
        ExitCase{"MasterConnected", Loading::linked, "connected",
                 "library started\nmaster created\nmaster connected\nleaving by return\n"},
        ExitCase{"InCyclicOperation", Loading::linked, "cyclic",
                 "library started\nmaster created\nmaster connected\nconfiguration loaded\n"
                 "cyclic operation started\nleaving by exit\n"},
        ExitCase{"StoppedByTheProgram", Loading::linked, "destroyed",
                 "library started\nmaster created\nmaster freed\nlibrary stopped\n"
                 "leaving by return\n"},
        ExitCase{"LoadedAndConnected", Loading::loaded, "connected",
                 "library loaded\nlibrary started\nmaster created\nmaster connected\n"
                 "leaving by return\n"},
        ExitCase{"LoadedInCyclicOperation", Loading::loaded, "cyclic",
                 "library loaded\nlibrary started\nmaster created\nmaster connected\n"
                 "configuration loaded\ncyclic operation started\nleaving by exit\n"},
        ExitCase{"UnloadedWhileConnected", Loading::unloaded, "connected",
                 "library loaded\nlibrary started\nmaster created\nmaster connected\n"
                 "library unloaded\nleaving by return\n"},
        ExitCase{"UnloadedInCyclicOperation", Loading::unloaded, "cyclic",
                 "library loaded\nlibrary started\nmaster created\nmaster connected\n"
                 "configuration loaded\ncyclic operation started\nlibrary unloaded\n"
                 "leaving by exit\n"},
        ExitCase{"UnloadedStartedByAnExport", Loading::unloaded, "adapters",
                 "library loaded\nadapters listed\nlibrary unloaded\nleaving by return\n"}),
    [](const auto& c) { return std::string(c.param.name); });

} // namespace
