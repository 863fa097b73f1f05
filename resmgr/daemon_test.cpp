// The daemon as a separate process: it prints where it listens, serves the library's client and
// ends cleanly on SIGTERM and SIGINT.
#include "base/deadline.h"
#include "core/env/env.h"
#include "core/resmgr/resmgr.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"
#include "tools/command_line_test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A child process running tarn-resmgr with the given arguments, its standard output and its
// standard error on pipes of their own.
class Daemon {
public:
    // Starts the daemon by fork and execv. In the child the write ends of both pipes become its
    // standard output and error; the parent keeps the read ends.
    explicit Daemon(std::vector<std::string> arguments)
    {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            // The copies made by dup2 are enough. An original left open would pass through execv
            // into the daemon.
            close(out[0]);
            close(out[1]);
            close(err[0]);
            close(err[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(TARN_RESMGR_DAEMON));
            for (std::string& argument : arguments) {
                // Points into arguments, which stays alive in the child until execv replaces the
                // process.
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(TARN_RESMGR_DAEMON, argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the buffered output
            // that the child copied from the test process; wait_exit then gives 127.
            _exit(127);
        }
        // With the parent's own write ends open, drain would never see the end of the stream.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Daemon()
    {
        // A negative status_ means that the process has not been collected yet. After wait_exit
        // has collected it the system may give the number to another process, so it must not be
        // signalled any more.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line of standard output, within the limit.
    std::string first_line(std::chrono::milliseconds limit)
    {
        std::string line;
        const tarn::base::Deadline deadline(limit);
        while (!deadline.passed()) {
            // Waits at most 50 ms at a time, so that the deadline is noticed while the daemon
            // prints nothing.
            pollfd entry{out_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char c = 0;
            // One byte at a time, so that what follows the newline stays in the pipe for
            // rest_of_output. End of stream also ends the line, and what came so far is returned.
            if (read(out_, &c, 1) != 1 || c == '\n') {
                break;
            }
            line.push_back(c);
        }
        return line;
    }

    // The exit status once the process has ended within the limit, else -1.
    int wait_exit(std::chrono::milliseconds limit)
    {
        const tarn::base::Deadline deadline(limit);
        while (status_ < 0 && !deadline.passed()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal becomes 128 plus its number, 143 for SIGTERM (15), so it
                // cannot be taken for a clean exit with 0. The status is kept and a later call
                // returns it at once.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // What is left on standard output or standard error, once the process has ended.
    std::string rest_of_output() { return drain(out_); }
    std::string rest_of_errors() { return drain(err_); }

    void signal(int number) { kill(pid_, number); }

private:
    // Reads until all write ends are closed. On a process that still runs this would block with no
    // limit.
    static std::string drain(int fd)
    {
        std::string text;
        char buffer[512];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
};

constexpr char kPrefix[] = "tarn-resmgr: listening on ";

class ResmgrDaemon : public ::testing::TestWithParam<int> {};

TEST_P(ResmgrDaemon, ServesTheClientAndStopsOnSignal)
{
    // Port 0 takes a free port; the printed line is how the test learns which one.
    Daemon daemon({"--listen", "127.0.0.1:0"});
    const std::string line = daemon.first_line(std::chrono::seconds(10));
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // line begins with the prefix.
    ASSERT_EQ(line.rfind(kPrefix, 0), 0u) << line;
    // sizeof counts the terminating zero too: 27 - 1 = 26 characters are cut off, and address:port
    // remains.
    const std::string endpoint = line.substr(sizeof(kPrefix) - 1);

    // The client takes the daemon's address from these settings, so they are filled in before it
    // connects.
    TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    std::snprintf(settings->resource_manager_location, sizeof(settings->resource_manager_location),
                  "%s", endpoint.c_str());
    settings->disable_performance_measure = 1;
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    TARN_RESMGR_CONNECTION* connection = nullptr;
    ASSERT_EQ(resmgr_connect(env, &connection), TARN_S_OK);
    std::uint32_t channel = 0;
    EXPECT_EQ(resmgr_open_channel(connection, 1, &channel), TARN_S_OK);
    EXPECT_EQ(resmgr_announce(connection, channel, "MASTER_CONFIG", "QORMaster"), TARN_S_OK);
    char text[256] = {};
    EXPECT_EQ(resmgr_get_item(connection, channel, "MASTER_CONFIG", text, sizeof(text)), TARN_S_OK);
    EXPECT_STREQ(text, "QORMaster");
    EXPECT_EQ(resmgr_close_channel(connection, channel), TARN_S_OK);
    // Before env_destroy, because the disconnect still needs the environment.
    resmgr_disconnect(env, connection);
    env_destroy(env);

    daemon.signal(GetParam());
    // 0 shows that the daemon handled the signal. The default action would give 143 for SIGTERM or
    // 130 for SIGINT.
    EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ResmgrDaemon, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& test_info) {
                             return test_info.param == SIGTERM ? "Term" : "Int";
                         });

// A command line that the daemon does not serve with: its status, and where it says so.
using tarn::testing::CommandLineCase;

class ResmgrDaemonBadStart : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ResmgrDaemonBadStart, EndsAtOnceSayingWhy)
{
    const CommandLineCase& test = GetParam();
    Daemon daemon(test.arguments);
    // The exit is waited for first, since reading the rest of either stream blocks until the
    // process has ended.
    ASSERT_EQ(daemon.wait_exit(std::chrono::seconds(10)), test.status);
    const std::string output = daemon.rest_of_output();
    tarn::testing::expect_streams(test, output, daemon.rest_of_errors());
}

// Each case gives a name, the arguments, the exit status, and the texts for standard output and
// standard error. Status 2 stands for a command line that cannot be parsed, 1 for a listen address
// that cannot be used, and 0 for help and version.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResmgrDaemonBadStart,
    ::testing::Values(
        CommandLineCase{
            "UnknownOption", {"--bogus"}, 2, "", "tarn-resmgr: unknown option '--bogus'"},
        CommandLineCase{
            "UnexpectedArgument", {"extra"}, 2, "", "tarn-resmgr: unexpected argument 'extra'"},
        CommandLineCase{
            "ListenWithoutValue", {"--listen"}, 2, "", "an address:port must follow '--listen'"},
        CommandLineCase{"ListenWithoutPort",
                        {"--listen", "127.0.0.1"},
                        1,
                        "",
                        "listen address must be address:port: \"127.0.0.1\""},
        CommandLineCase{
            "PortBeyond16Bits",
            {"--listen", "127.0.0.1:70000"},
            1,
            "",
            "port must be a number from 1 to 65535 (0 takes a free port): \"127.0.0.1:70000\""},
        CommandLineCase{"Help", {"--help"}, 0, "usage: tarn-resmgr [--listen address:port]", ""},
        CommandLineCase{"Version",
                        {"--version"},
                        0,
                        std::string("tarn-resmgr ") + TARN_VERSION_TEXT + "\n",
                        ""}),
    tarn::testing::command_line_case_name);

// A port that another socket holds: the daemon ends with the system's reason.
TEST(ResmgrDaemon, SaysWhyItCannotListen)
{
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t size = sizeof(address);
    // Replaces the port 0 of the bind with the number the system chose.
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    Daemon daemon({"--listen", endpoint});
    // The holder stays open until the daemon has ended, so the port is taken for the whole
    // attempt.
    EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(10)), 1);
    const std::string errors = daemon.rest_of_errors();
    EXPECT_NE(errors.find("listen on " + endpoint), std::string::npos) << errors;
    // The expected text comes from strerror, so the test does not depend on one system's wording.
    EXPECT_NE(errors.find(std::strerror(EADDRINUSE)), std::string::npos) << errors;
    close(holder);
}

} // namespace
