// tarn-sim as its users meet it: what its command line answers, how it says why it cannot serve,
// the table of slaves it prints before it serves, and the recipe of its README.
#include "pktdrv/tests/netns.h"
#include "tools/command_line_test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::run_command;

const std::string kSim = TARN_SIM_PATH;
const std::string kExamples = TARN_EXAMPLES_DIR;
const std::string kBasic = kExamples + "/segments/basic.xml";
const std::string kProbe = TARN_PROBE_PATH;

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

// What one run says on each stream, and how it ends.
struct Outcome {
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs the command line twice through the shell, once keeping each stream.
Outcome run(const std::string& command)
{
    Outcome result;
    result.status = run_command(command + " 2>/dev/null", &result.output);
    const int again = run_command(command + " 2>&1 >/dev/null", &result.errors);
    EXPECT_EQ(again, result.status) << command;
    return result;
}

using tarn::testing::CommandLineCase;

class TarnSimCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(TarnSimCommandLine, AnswersOnTheRightStreamWithItsStatus)
{
    const CommandLineCase& test = GetParam();
    const Outcome result = run(quoted(kSim) + tarn::testing::shell_words(test.arguments));
    EXPECT_EQ(result.status, test.status);
    tarn::testing::expect_streams(test, result.output, result.errors);
}

const std::string kUsage =
    "usage: tarn-sim [--quiet] [--esi folder]... [--control pipe] <interface>";

INSTANTIATE_TEST_SUITE_P(
    Cases, TarnSimCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, kUsage, ""},
        CommandLineCase{"HelpAmongOperands", {"lo", kBasic, "-h"}, 0, kUsage, ""},
        CommandLineCase{
            "Version", {"--version"}, 0, std::string("tarn-sim ") + TARN_VERSION_TEXT + "\n", ""},
        CommandLineCase{"UnknownOption",
                        {"--bogus", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: unknown option '--bogus'\n" + kUsage},
        CommandLineCase{"NoOperands",
                        {},
                        2,
                        "",
                        "tarn-sim: an interface and a segment description file are needed"},
        CommandLineCase{"OneOperand",
                        {"lo"},
                        2,
                        "",
                        "tarn-sim: an interface and a segment description file are needed"},
        CommandLineCase{
            "ThreeOperands", {"lo", kBasic, "more"}, 2, "", "tarn-sim: unexpected argument 'more'"},
        CommandLineCase{"EsiWithoutFolder",
                        {"lo", kBasic, "--esi"},
                        2,
                        "",
                        "tarn-sim: a folder must follow '--esi'"},
        CommandLineCase{"SecondaryWithoutInterface",
                        {"lo", kBasic, "--secondary"},
                        2,
                        "",
                        "tarn-sim: an interface must follow '--secondary'"},
        CommandLineCase{"SecondaryEmpty",
                        {"--secondary=", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: an interface must follow '--secondary'"},
        CommandLineCase{"SecondaryOnThePrimaryInterface",
                        {"--secondary", "lo", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: the two master ports need two interfaces"},
        CommandLineCase{"ControlWithoutPipe",
                        {"lo", kBasic, "--control"},
                        2,
                        "",
                        "tarn-sim: a path must follow '--control'"},
        CommandLineCase{"ControlPipeInAMissingFolder",
                        {"--control", "/no/such/folder/pipe", "lo", kBasic},
                        1,
                        "",
                        std::string("tarn-sim: control pipe \"/no/such/folder/pipe\": ") +
                            std::strerror(ENOENT)},
        CommandLineCase{"ControlPipeThatIsAFile",
                        {"--control", kBasic, "lo", kBasic},
                        1,
                        "",
                        "exists and is no named pipe"},
        CommandLineCase{"MissingEsiFolder",
                        {"--esi", "/no/such/folder", "lo", kBasic},
                        1,
                        "",
                        std::string("tarn-sim: ESI folder \"/no/such/folder\": ") +
                            std::strerror(ENOENT)},
        CommandLineCase{"EsiFolderIsAFile",
                        {"--esi=" + kBasic, "lo", kBasic},
                        1,
                        "",
                        std::string(": ") + std::strerror(ENOTDIR)},
        CommandLineCase{"MissingDescription",
                        {"lo", "/no/such/segment.xml"},
                        1,
                        "",
                        std::string("tarn-sim: cannot open \"/no/such/segment.xml\": ") +
                            std::strerror(ENOENT)},
        CommandLineCase{"NoSuchInterface",
                        {"tarn-nosuch0", kBasic},
                        1,
                        "",
                        "tarn-sim: no interface 'tarn-nosuch0': " +
                            std::string(std::strerror(ENODEV))}),
    tarn::testing::command_line_case_name);

// Without CAP_NET_RAW the AF_PACKET socket is refused, and the message names what is missing.
// Root runs it with the capability taken out of its bounding set.
TEST(TarnSim, NamesTheCapabilityItLacks)
{
    std::string prefix;
    if (::geteuid() == 0) {
        if (run_command("setpriv --bounding-set=-net_raw true") != 0) {
            GTEST_SKIP() << "skipped: setpriv cannot drop CAP_NET_RAW here";
        }
        prefix = "setpriv --bounding-set=-net_raw ";
    }
    const Outcome result = run(prefix + quoted(kSim) + " lo " + quoted(kBasic));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(
        result.errors.find("tarn-sim: AF_PACKET socket: " + std::string(std::strerror(EPERM))),
        std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("needs the capability CAP_NET_RAW"), std::string::npos)
        << result.errors;
}

// A folder of the test's own, removed again.
class Folder {
public:
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tarn-sim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The description alone in a folder of its own finds its ESI files only through --esi; then
// tarn-sim serves on the loopback interface of a network namespace of its own, its table listing
// every slave with its identity in bus order.
TEST(TarnSim, FindsEsiFilesInTheFoldersGivenAndPrintsTheSlaveTable)
{
    if (run_command("unshare -n true") != 0) {
        GTEST_SKIP() << "skipped: no network namespace of its own here (needs root)";
    }
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path copy = folder.path() / "basic.xml";
    fs::copy_file(kBasic, copy);

    const Outcome without = run(quoted(kSim) + " lo " + quoted(copy.string()));
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.errors.find("ESI file \"tarn-couplers.xml\" not found"), std::string::npos)
        << without.errors;

    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start({"unshare", "-n", "sh", "-c",
                           "ip link set lo up && exec " + quoted(kSim) + " --esi /tmp --esi " +
                               quoted(kExamples + "/esi") + " lo " + quoted(copy.string())},
                          error))
        << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving 5 slaves", std::chrono::seconds(20)))
        << sim.output();
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    const std::string expected = "tarn-sim: 5 slaves in " + copy.string() +
                                 "\n"
                                 "   #  name     vendor      product     revision    device\n"
                                 "   0  coupler  0x00000E7A  0x00001100  0x00010000  TN-EC1100\n"
                                 "   1  di       0x00000E7A  0x00002008  0x00010000  TN-DI2008\n"
                                 "   2  do       0x00000E7A  0x00002108  0x00010000  TN-DO2108\n"
                                 "   3  ai       0x00000E7A  0x00003004  0x00010000  TN-AI3004\n"
                                 "   4  drive    0x00000E7A  0x00005001  0x00010002  TN-SD5001\n"
                                 "tarn-sim: serving 5 slaves of " +
                                 copy.string() + " on lo\n";
    EXPECT_EQ(sim.output().rfind(expected, 0), 0u) << sim.output();
}

// The end of the README's recipe: the probe, sent from the other end of a veth pair, comes back
// with one working-counter step per slave of the segment.
TEST(TarnSim, AnswersTheProbeOfItsReadme)
{
    if (run_command("python3 -c pass") != 0) {
        GTEST_SKIP() << "skipped: no python3 here";
    }
    std::string why_not;
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << "skipped: " << why_not;
    }
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {kSim, "--quiet", veth->sim_interface(), kBasic});
    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) << sim.output();
    std::string answer;
    EXPECT_EQ(run_command("ip netns exec " + veth->master_namespace() + " python3 " +
                              quoted(kProbe) + " " + veth->master_interface(),
                          &answer),
              0)
        << answer;
    EXPECT_EQ(answer, "ESC type 0x11, working counter 5\n");
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    EXPECT_NE(sim.output().find("frames received 1, answered 1, lost 0"), std::string::npos)
        << sim.output();
}

// Groups pulled and plugged in through the control pipe while tarn-sim serves: the probe counts
// the slaves left on the segment.
TEST(TarnSim, ControlPipePullsAndPlugsGroups)
{
    if (run_command("python3 -c pass") != 0) {
        GTEST_SKIP() << "skipped: no python3 here";
    }
    std::string why_not;
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << "skipped: " << why_not;
    }
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string pipe = (folder.path() / "control").string();
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {kSim, "--quiet", "--control", pipe, veth->sim_interface(), kBasic});
    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) << sim.output();
    auto probe = [&] {
        std::string answer;
        run_command("ip netns exec " + veth->master_namespace() + " python3 " + quoted(kProbe) +
                        " " + veth->master_interface(),
                    &answer);
        return answer;
    };
    auto control = [&](const std::string& line, const std::string& reply) {
        EXPECT_EQ(run_command("printf '%s\\n' " + quoted(line) + " > " + quoted(pipe)), 0);
        EXPECT_TRUE(sim.wait_for_output(reply, std::chrono::seconds(20))) << line << ":\n"
                                                                          << sim.output();
    };
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 5\n");
    control("unplug do", "tarn-sim: do unplugged");
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 2\n") << "do, ai and drive are gone";
    control("plug do", "tarn-sim: do plugged in");
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 5\n");
    control("unplug nobody", "tarn-sim: control: no slave \"nobody\"");
    control("explode do", "tarn-sim: control: unknown command \"explode\"");
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    EXPECT_FALSE(fs::exists(pipe)) << "the pipe it made is removed";
}

} // namespace
