// tarn-sim as its users meet it: what its command line answers, how it says why it cannot serve,
// the table of slaves it prints before it serves, the recipe of its README, and mailbox answers
// that tshark's EtherCAT dissectors decode cleanly.
#include "pktdrv/tests/netns.h"
#include "sim/segment/segment_test_frames.h"
#include "sim/segment/wire_master_test_support.h"
#include "tools/command_line_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::run_command;

// The paths come from macros that the build must define, so the tests run the binary and examples
// of that build whatever the working directory is.
const std::string kSim = TARN_SIM_PATH;
const std::string kExamples = TARN_EXAMPLES_DIR;
// Most tests serve this file where it lies and pass no --esi. A copy elsewhere needs the option,
// because its ESI files are not found from there.
const std::string kBasic = kExamples + "/segments/basic.xml";
const std::string kProbe = TARN_PROBE_PATH;

// Makes one shell word of a path or control line, so spaces and special characters reach the
// program unchanged. The text must hold no single quote of its own, since that would end the
// quoting early.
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
    // The command is executed twice, so it has to end by itself and must behave the same the
    // second time. A command line that goes on to serve would never return from here.
    Outcome result;
    result.status = run_command(command + " 2>/dev/null", &result.output);
    // The order of the redirections matters: stderr first takes over the captured stdout, and only
    // then is stdout sent to /dev/null. The other way round both streams would be discarded and
    // the errors would read as empty.
    const int again = run_command(command + " 2>&1 >/dev/null", &result.errors);
    EXPECT_EQ(again, result.status) << command;
    return result;
}

using tarn::testing::CommandLineCase;

// Each case carries its arguments, the exit status and the text expected on stdout and on stderr.
// The fixture has no state, so the cases can run in any order.
class TarnSimCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(TarnSimCommandLine, AnswersOnTheRightStreamWithItsStatus)
{
    const CommandLineCase& test = GetParam();
    const Outcome result = run(quoted(kSim) + tarn::testing::shell_words(test.arguments));
    EXPECT_EQ(result.status, test.status);
    tarn::testing::expect_streams(test, result.output, result.errors);
}

// Shared by the help cases, which expect it on stdout with status 0, and by the unknown option,
// which expects it on stderr after the complaint with status 2.
const std::string kUsage =
    "usage: tarn-sim [--quiet] [--esi folder]... [--control pipe] [--tap interface]...";

// The status tells two kinds of refusal apart. 2 is for a command line that is wrong in itself,
// such as a missing operand or one interface used twice; 1 is for a well-formed one that names
// something that cannot be used, such as a missing folder or interface. The system's part of a
// message is taken from strerror, so the cases don't depend on the C library's wording. A new case
// needs a name of its own, as gtest refuses duplicate parameter names.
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
        CommandLineCase{"TapWithoutInterface",
                        {"lo", kBasic, "--tap"},
                        2,
                        "",
                        "tarn-sim: an interface must follow '--tap'"},
        CommandLineCase{"TapEmpty",
                        {"--tap=", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: an interface must follow '--tap'"},
        CommandLineCase{"TapOnThePrimaryInterface",
                        {"--tap", "lo", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: the tap 'lo' needs an interface of its own"},
        CommandLineCase{"TapOnTheSecondaryInterface",
                        {"--secondary=eth7", "--tap=eth7", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: the tap 'eth7' needs an interface of its own"},
        CommandLineCase{"TheSameTapTwice",
                        {"--tap", "eth7", "--tap", "eth7", "lo", kBasic},
                        2,
                        "",
                        "tarn-sim: the tap 'eth7' needs an interface of its own"},
        CommandLineCase{"NoSuchTapInterface",
                        {"--tap", "tarn-nosuch1", "lo", kBasic},
                        1,
                        "",
                        "tarn-sim: no interface 'tarn-nosuch1': " +
                            std::string(std::strerror(ENODEV))},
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
    // Stays empty for an ordinary user, who is expected to lack the capability already.
    std::string prefix;
    if (::geteuid() == 0) {
        // A trial run with a harmless command: if setpriv is missing or not permitted, the test is
        // skipped instead of failing for a reason that has nothing to do with tarn-sim.
        if (run_command("setpriv --bounding-set=-net_raw true") != 0) {
            GTEST_SKIP() << "skipped: setpriv cannot drop CAP_NET_RAW here";
        }
        // When root executes a program, the kernel grants it only capabilities that are still in
        // the bounding set. Taking net_raw out of the set therefore makes socket(AF_PACKET) fail
        // with EPERM even for root.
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
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and is kept only after success. On failure path_ stays empty, so each user has to
    // check it before building paths from it.
    Folder()
    {
        std::string pattern = (fs::temp_directory_path() / "tarn-sim-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // The overload taking an error_code reports failure without throwing, which matters in a
    // destructor. What it reports is dropped, as a leftover folder should not fail a test.
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The folder has exactly one owner; a copy would delete it while the other object still uses
    // it.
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
    // Tries out whether a network namespace can be made at all, which takes privileges that an
    // ordinary user usually lacks.
    if (run_command("unshare -n true") != 0) {
        GTEST_SKIP() << "skipped: no network namespace of its own here (needs root)";
    }
    // Declared before the child process, so that it is destroyed after it and the description
    // outlives the program that reads it.
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path copy = folder.path() / "basic.xml";
    fs::copy_file(kBasic, copy);

    // This run uses the loopback interface of the surrounding namespace. It is expected to stop at
    // the missing ESI file with status 1, and run() relies on that, because it waits for the
    // command to end.
    const Outcome without = run(quoted(kSim) + " lo " + quoted(copy.string()));
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.errors.find("ESI file \"tarn-couplers.xml\" not found"), std::string::npos)
        << without.errors;

    ChildProcess sim;
    std::string error;
    // The loopback interface of a new network namespace starts out down, so it is brought up
    // first. The exec lets tarn-sim take the place of the shell: SIGTERM then reaches tarn-sim
    // itself, and the status that stop() returns is its own. Giving --esi twice also shows that
    // the option can be repeated and that the files may lie in a later folder.
    ASSERT_TRUE(sim.start({"unshare", "-n", "sh", "-c",
                           "ip link set lo up && exec " + quoted(kSim) + " --esi /tmp --esi " +
                               quoted(kExamples + "/esi") + " lo " + quoted(copy.string())},
                          error))
        << error;
    // The awaited text begins the last line of the expected output, so the table has been printed
    // in full by the time it appears.
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving 5 slaves", std::chrono::seconds(20)))
        << sim.output();
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    // The columns are compared to the character, so any change of width, order or number format in
    // the table has to be repeated here. The path is that of the copy, as given on the command
    // line.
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
    // rfind with position 0 can match only at the very start, which makes this a "begins with"
    // check: nothing may come before the table, while lines written on shutdown may follow it.
    EXPECT_EQ(sim.output().rfind(expected, 0), 0u) << sim.output();
}

// The end of the README's recipe: the probe, sent from the other end of a veth pair, comes back
// with one working-counter step per slave of the segment.
TEST(TarnSim, AnswersTheProbeOfItsReadme)
{
    // The probe is a Python script, so without an interpreter there is nothing to test.
    if (run_command("python3 -c pass") != 0) {
        GTEST_SKIP() << "skipped: no python3 here";
    }
    std::string why_not;
    // A null result means that the pair could not be set up here; why_not then holds the reason
    // shown with the skip.
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << "skipped: " << why_not;
    }
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    // These arguments are passed as a list and not through a shell, so unlike the strings given to
    // run_command they must not be quoted.
    argv.insert(argv.end(), {kSim, "--quiet", veth->sim_interface(), kBasic});
    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    // The probe may start only once tarn-sim serves; a frame sent earlier could find nobody
    // listening and remain unanswered.
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) << sim.output();
    std::string answer;
    EXPECT_EQ(run_command("ip netns exec " + veth->master_namespace() + " python3 " +
                              quoted(kProbe) + " " + veth->master_interface(),
                          &answer),
              0)
        << answer;
    // basic.xml holds five slaves, coupler, di, do, ai and drive, and each adds one to the
    // counter.
    EXPECT_EQ(answer, "ESC type 0x11, working counter 5\n");
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    // Looked for after the stop, when the output is complete. The probe sends a single frame, so a
    // higher count would mean that other traffic was taken for EtherCAT.
    EXPECT_NE(sim.output().find("frames received 1, answered 1, lost 0"), std::string::npos)
        << sim.output();
}

// Groups pulled and plugged in and a cable broken and restored through the control pipe while
// tarn-sim serves: the probe counts the slaves left on the segment.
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
    // The name lies in a fresh folder and does not exist yet, so tarn-sim has to make the pipe
    // itself. The last check of this test, that the pipe is gone, depends on that.
    const std::string pipe = (folder.path() / "control").string();
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {kSim, "--quiet", "--control", pipe, veth->sim_interface(), kBasic});
    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) << sim.output();
    // The exit status is left out on purpose: the callers compare the whole answer, and a probe
    // that fails does not print the expected line.
    auto probe = [&] {
        std::string answer;
        run_command("ip netns exec " + veth->master_namespace() + " python3 " + quoted(kProbe) +
                        " " + veth->master_interface(),
                    &answer);
        return answer;
    };
    // Writes one line into the pipe and waits for the reply in tarn-sim's output. The wait keeps
    // the steps in order, as the next probe must not overtake the change it is to observe. Opening
    // a named pipe for writing blocks until a reader has it open, so this works only while
    // tarn-sim is serving.
    auto control = [&](const std::string& line, const std::string& reply) {
        EXPECT_EQ(run_command("printf '%s\\n' " + quoted(line) + " > " + quoted(pipe)), 0);
        EXPECT_TRUE(sim.wait_for_output(reply, std::chrono::seconds(20))) << line << ":\n"
                                                                          << sim.output();
    };
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 5\n");
    control("unplug do", "tarn-sim: do unplugged");
    // Pulling do takes along what hangs behind it: of coupler, di, do, ai and drive only the first
    // two still answer, 5 - 3 = 2.
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 2\n") << "do, ai and drive are gone";
    control("plug do", "tarn-sim: do plugged in");
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 5\n");
    // do's cable to ai: ai and drive answer no more.
    control("break do ai", "tarn-sim: link do-ai broken");
    // Unlike after the unplugging, do itself stays on the segment, so coupler, di and do are
    // counted.
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 3\n");
    // The two names are given in the opposite order from the break: a link is found from either
    // end, and the reply repeats the order of the command.
    control("heal ai do", "tarn-sim: link ai-do restored");
    EXPECT_EQ(probe(), "ESC type 0x11, working counter 5\n");
    // do sits between di and ai, so these two share no cable. This and the next five commands are
    // refused with a message each, and tarn-sim must go on serving after them.
    control("break di ai", "tarn-sim: control: no cable between \"di\" and \"ai\"");
    control("break do", "tarn-sim: control: break takes two slave names");
    control("heal do nobody", "tarn-sim: control: no slave \"nobody\"");
    control("unplug nobody", "tarn-sim: control: no slave \"nobody\"");
    control("explode do", "tarn-sim: control: unknown command \"explode\"");
    control("statistics now", "tarn-sim: control: statistics takes no argument");
    // Five probes have been answered by now and the count is still 0, so a probe's frame does not
    // count as process data.
    control("statistics", "process-data frames 0, longest gap 0 us");
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    EXPECT_FALSE(fs::exists(pipe)) << "the pipe it made is removed";
}

// The master's end of a veth pair, one frame at a time: sent padded to the Ethernet minimum, the
// answer is the next frame that is not our own.
class RawPort {
public:
    // A socket belongs to the network namespace its thread is in when it is created, so the caller
    // must have entered the master's namespace first. SOCK_CLOEXEC keeps the descriptor out of the
    // commands that the tests start.
    explicit RawPort(const std::string& interface)
    {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(tarn::base::ETHERTYPE_ETHERCAT));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(tarn::base::ETHERTYPE_ETHERCAT);
        address.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
        // if_nametoindex gives 0 for an unknown name, and binding a packet socket to index 0 means
        // every interface. Such a name must therefore fail here and not quietly listen everywhere.
        if (fd_ >= 0 &&
            (address.sll_ifindex == 0 ||
             ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) {
            ::close(fd_);
            // Marks the port as unusable: ok() turns false and the destructor does not close the
            // descriptor a second time.
            fd_ = -1;
        }
    }
    ~RawPort()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Overwrites the frame with its answer at the same length. It returns false, leaving the frame
    // as it was, if the sending fails or no answer comes in time.
    bool exchange(std::vector<std::uint8_t>& frame)
    {
        std::vector<std::uint8_t> wire = frame;
        // 60 bytes are the Ethernet minimum of 64 without the 4-byte checksum that the hardware
        // adds. The padding goes into a copy, so the caller's frame keeps its length: one of 44
        // bytes is sent as 60, and hear() copies back only the first 44.
        wire.resize(std::max<std::size_t>(wire.size(), 60), 0);
        if (::send(fd_, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) {
            return false;
        }
        return hear(frame);
    }

    // The next frame that arrives here and is not our own, at most 2 s away, copied over `frame`
    // (its length).
    bool hear(std::vector<std::uint8_t>& frame)
    {
        // The deadline is fixed once, before the loop, so frames that are passed over cannot
        // prolong the wait. Polling in steps of 100 ms lets the loop look at the clock while the
        // line is silent, and it ends at most about one step late.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            // Longer than an Ethernet frame without jumbo size, which has at most 1514 bytes here,
            // so such a frame is never cut short.
            std::vector<std::uint8_t> answer(1600);
            sockaddr_ll from{};
            socklen_t from_size = sizeof from;
            const ssize_t got = ::recvfrom(fd_, answer.data(), answer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_size);
            // The size is cast to a signed type so that a failed recvfrom, which returns -1,
            // counts as too short. Compared as unsigned, -1 would become a huge number and pass as
            // a frame.
            if (got < static_cast<ssize_t>(frame.size()) || from.sll_pkttype == PACKET_OUTGOING) {
                continue;
            }
            std::copy_n(answer.begin(), frame.size(), frame.begin());
            return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

// With --tap a second interface shares the primary port's wire, as behind a hub: a frame sent on
// either comes back to its sender, and the other one hears the same answer. Each LRW there is
// process data that the slaves saw, and the control pipe's statistics count them.
TEST(TarnSim, ATapSharesThePrimaryPortsWire)
{
    std::string why_not;
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << "skipped: " << why_not;
    }
    std::string sim_tap;
    std::string master_tap;
    // Adds a second cable between the two namespaces and fills in the names of both its ends: one
    // is given to --tap, the other is opened by the test.
    ASSERT_TRUE(veth->add_pair(sim_tap, master_tap, why_not)) << why_not;
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string pipe = (folder.path() / "control").string();
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {kSim, "--quiet", "--control", pipe, "--tap", sim_tap,
                             veth->sim_interface(), kBasic});
    ChildProcess sim;
    std::string error;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving 5 slaves of " + kBasic + " on " +
                                        veth->sim_interface() + " (tap " + sim_tap + ")\n",
                                    std::chrono::seconds(20)))
        << sim.output();
    // The sockets below must be opened in the master's namespace. It is left again before the
    // shell command that asks for the statistics.
    ASSERT_TRUE(veth->enter_master(error)) << error;
    {
        // Both ports are open before the first frame is sent. The listener's socket then queues
        // the answer while the sender is still in exchange(); opened later, it would miss it.
        RawPort primary(veth->master_interface());
        RawPort tap(master_tap);
        ASSERT_TRUE(primary.ok() && tap.ok()) << std::strerror(errno);
        struct Case {
            const char* what;
            RawPort* sender;
            RawPort* listener;
            std::uint16_t address; // BRD of this register: each slave adds one to the counter
        };
        // The two cases read different registers, so an answer left over from the first cannot
        // pass for that of the second: the address check would fail.
        const Case cases[] = {
            {"from the primary interface", &primary, &tap, 0x0000},
            {"from the tap", &tap, &primary, 0x0130},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            tarn::sim::test::Frame sent;
            sent.add(tarn::base::BRD, 0, c.address, {0, 0});
            // This datagram is what makes the frame count as process data. With one in each case,
            // the statistics below must report 2.
            sent.add_logical(tarn::base::LRW, 0x10000, {0, 0});
            std::vector<std::uint8_t> answer = sent.bytes();
            ASSERT_TRUE(c.sender->exchange(answer));
            // Only the length matters here: hear() takes it as the number of bytes to copy and
            // overwrites the contents.
            std::vector<std::uint8_t> heard = sent.bytes();
            ASSERT_TRUE(c.listener->hear(heard)) << "the other interface on the wire";
            EXPECT_EQ(heard, answer) << "the same answer";
            // The first datagram: its register offset, and the counter after its two data bytes.
            EXPECT_EQ(tarn::base::load_u16(answer.data() + 20), c.address);
            // Offsets from the start of the frame: 14 bytes of Ethernet header and 2 of EtherCAT
            // header put the first datagram at 16. Its register offset follows the command, index
            // and station address at 16 + 4 = 20. The datagram header takes 10 bytes, so the data
            // lie at 26 and 27 and the working counter at 28.
            EXPECT_EQ(tarn::base::load_u16(answer.data() + 28), 5u) << "five slaves";
        }
    }
    veth->leave();
    EXPECT_EQ(run_command("printf 'statistics\\n' > " + quoted(pipe)), 0);
    // The length of the gap depends on the timing of the run, so the awaited text stops before it.
    EXPECT_TRUE(sim.wait_for_output("process-data frames 2, longest gap ", std::chrono::seconds(20)))
        << sim.output();
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();
    // One frame came from each interface. An answer that goes out on both still counts as one.
    EXPECT_NE(sim.output().find("frames received 2, answered 2, lost 0, send errors 0"),
              std::string::npos)
        << sim.output();
}

// A segment of one servo with 128-byte mailboxes, a test object longer than a mailbox with a long
// name, a scripted abort and a burst of emergencies.
std::string mailbox_segment()
{
    // The sizes are chosen against the mailbox of 128 bytes: neither the 300 bytes of the object
    // nor its name of 200 characters fits into one message. The input mailbox at 0x1080 begins
    // right after the output one, 0x1000 + 128, and mailbox_session() sets up the same layout.
    // Index, abort code and emergency count are repeated in the checks there, so both have to
    // change together.
    return "<Segment>\n<Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\">\n"
           "<Mailbox Out=\"128\" In=\"128\" InStart=\"0x1080\"/>\n"
           "<Object Index=\"0x2000\" Name=\"" +
           std::string(200, 'n') +
           "\" Type=\"OCTET_STRING\" Bytes=\"300\" Default=\"A1B2C3\"/>\n"
           "</Slave>\n<Faults>\n"
           "<SdoAbort Slave=\"drive\" Index=\"0x2000\" Segment=\"2\" Direction=\"Download\" "
           "Code=\"0x08000021\"/>\n"
           "<Emergency Slave=\"drive\" Frame=\"2\" Code=\"0x8110\" Register=\"0x11\" "
           "Data=\"0102030405\" Count=\"2\"/>\n"
           "</Faults>\n</Segment>\n";
}

// SDO uploads and downloads of every kind, a scripted abort, SDO information in fragments,
// emergencies and a mailbox error reply. The same frames every time: the segment answers frames,
// not time.
void mailbox_session(tarn::sim::test::WireMaster& master)
{
    using tarn::sim::test::Download;
    using tarn::sim::test::WireMaster;
    // The stations are assigned first because everything after it addresses the slave by station.
    // The ASSERT macros return from this function only, so a caller that must not go on after a
    // failure has to check for one itself.
    ASSERT_EQ(master.assign_stations(), 1u);
    const std::uint16_t st = WireMaster::station(0);
    // The mailboxes are configured before state 2, Pre-Operational, is requested, since a slave
    // checks them on entering it and serves its mailbox from then on.
    master.set_mailbox(st, {0x1000, 128, 0x1080, 128});
    ASSERT_TRUE(master.request_state(0x02, 1));
    EXPECT_EQ(master.upload(st, 0x1000, 0).data.size(), 4u) << "expedited";
    // Nine bytes are more than the four that an expedited answer can carry, so this one takes the
    // normal form.
    EXPECT_EQ(master.upload(st, 0x1008, 0).data.size(), 9u) << "normal";
    const auto store = master.upload(st, 0x2000, 0);
    EXPECT_EQ(store.data.size(), 300u);
    // In a mailbox of 128 bytes the first answer spends 6 + 2 + 8 bytes on headers and carries 112
    // bytes of data. Each segment spends 6 + 2 + 1 and carries up to 119. After the first answer
    // 300 - 112 = 188 bytes remain, sent as 119 + 69 in two segments.
    EXPECT_EQ(store.segments, 2u);
    // Complete access widens subindex 0 to two bytes, and the four identity values take four bytes
    // each: 2 + 4 * 4 = 18.
    EXPECT_EQ(master.upload(st, 0x1018, 0, true).data.size(), 18u) << "complete access";
    EXPECT_EQ(master.download(st, 0x6081, 0, {1, 2, 3, 4}, Download::Expedited).abort, 0u);
    // The first message and one segment hold at most 112 + 119 = 231 of the 300 bytes, so a second
    // segment is certain to be sent and the scripted abort is reached.
    EXPECT_EQ(master.download(st, 0x2000, 0, std::vector<std::uint8_t>(300, 7), Download::Segmented)
                  .abort,
              0x08000021u);
    // The code with which CoE says that an object does not exist, here for an index that the
    // description does not define.
    EXPECT_EQ(master.upload(st, 0x7777, 0).abort, 0x06020000u);
    // The master sets emergencies aside while it reads its SDO answers, so they are counted only
    // after the transfers. Two are expected because the description gives Count="2".
    EXPECT_EQ(master.emergencies.size(), 2u);
    // SDO information: the object list, the object and its entry with the long name.
    for (const std::vector<std::uint8_t>& request :
         {std::vector<std::uint8_t>{0x00, 0x80, 1, 0, 0, 0, 1, 0},
          std::vector<std::uint8_t>{0x00, 0x80, 3, 0, 0, 0, 0x00, 0x20},
          std::vector<std::uint8_t>{0x00, 0x80, 5, 0, 0, 0, 0x00, 0x20, 0, 0x10}}) {
        // The third byte of a request is its opcode: 1 asks for the object list, 3 for an object's
        // description and 5 for an entry's. The bytes 0x00, 0x20 are index 0x2000 in little-endian
        // order.
        ASSERT_TRUE(master.mailbox_write(st, tarn::sim::MAILBOX_TYPE_COE, request));
        int fragments = 0;
        for (;;) {
            const auto p = master.coe_read(st);
            // 6 bytes of mailbox header, 2 of CoE header and 4 of SDO information header. The
            // check also guards the index below, and it ends the loop when a read brings nothing.
            ASSERT_GE(p.size(), 12u);
            ++fragments;
            // Byte 8 follows the mailbox and CoE headers and holds the opcode; its top bit is set
            // as long as more fragments follow.
            if ((p[8] & 0x80) == 0) {
                break;
            }
        }
        // The list may fit into one message, but both descriptions carry the name of 200
        // characters and need at least two.
        EXPECT_GE(fragments, request[2] == 1 ? 1 : 2);
    }
    // A mailbox type the slave does not serve: the error reply.
    ASSERT_TRUE(master.mailbox_write(st, 0x07, {1, 2, 3, 4}));
    const auto reply = master.mailbox_read(st);
    // 6 bytes of mailbox header and 4 of error reply.
    ASSERT_EQ(reply.size(), 10u);
    // The low four bits of this byte are the mailbox type, and type 0 is an error. The mask
    // removes the counter, which shares the byte and changes from message to message.
    EXPECT_EQ(reply[5] & 0x0F, 0);
}

// The mailbox session with tarn-sim over a veth pair, captured there: tshark's mailbox dissector
// decodes every answer without a malformed frame or a warning. The session runs in process first,
// to know how many frames the capture waits for.
TEST(TarnSim, MailboxAnswersDecodeCleanlyInACapture)
{
    if (run_command("command -v tshark") != 0) {
        GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
    }
    std::string why_not;
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << "skipped: " << why_not;
    }
    Folder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string description = (folder.path() / "mailbox.xml").string();
    {
        std::ofstream out(description);
        out << mailbox_segment();
    }
    std::string error;
    // Counted by the rehearsal below. The capture's limit rests on it, so the session over the
    // wire has to send exactly as many frames.
    std::size_t frames = 0;
    {
        tarn::sim::SegmentDescription segment;
        ASSERT_TRUE(tarn::sim::load_segment_description(
            description, tarn::sim::DescriptionOptions{{kExamples + "/esi"}}, segment, error))
            << error;
        auto in_process = tarn::sim::Segment::create(segment, error);
        ASSERT_NE(in_process, nullptr) << error;
        // Stands in for the wire: each frame is counted and processed in place, and it counts as
        // answered if it leaves by the primary port it came in on.
        tarn::sim::test::WireMaster master([&](std::vector<std::uint8_t>& frame) {
            ++frames;
            return in_process->process_frame(frame.data(), frame.size(),
                                             tarn::sim::SegmentPort::Primary) ==
                   tarn::sim::FrameExit::Primary;
        });
        mailbox_session(master);
        // A failed ASSERT inside the session does not stop this test by itself. Without this check
        // an incomplete frame count would be used to size the capture.
        ASSERT_FALSE(::testing::Test::HasFailure());
    }

    const std::string capture = (folder.path() / "mailbox.pcapng").string();
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(),
                {kSim, "--quiet", "--esi", kExamples + "/esi", veth->sim_interface(), description});
    ChildProcess sim;
    ASSERT_TRUE(sim.start(argv, error)) << error;
    ASSERT_TRUE(sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(20))) << sim.output();
    // Ends by itself after every frame and its answer.
    ChildProcess tshark;
    argv = veth->in_namespace(veth->master_namespace());
    // Each exchange puts two frames on the interface, the request and its answer, so 50 frames
    // would make a limit of 100. The capture filter admits EtherCAT alone, because any other
    // packet would use up the limit and end the capture too early.
    argv.insert(argv.end(),
                {"tshark", "-n", "-i", veth->master_interface(), "-f", "ether proto 0x88a4", "-c",
                 std::to_string(2 * frames), "-w", capture});
    ASSERT_TRUE(tshark.start(argv, error)) << error;
    // Frames sent before the capture runs would be missing from it; tshark would then wait for a
    // total that never comes.
    ASSERT_TRUE(tshark.wait_for_output("Capture started", std::chrono::seconds(20)))
        << tshark.output();
    ASSERT_TRUE(veth->enter_master(error)) << error;
    {
        RawPort port(veth->master_interface());
        ASSERT_TRUE(port.ok()) << std::strerror(errno);
        tarn::sim::test::WireMaster master(
            [&port](std::vector<std::uint8_t>& frame) { return port.exchange(frame); });
        // The same session as in the rehearsal, now through the socket, the veth pair and the
        // tarn-sim process.
        mailbox_session(master);
    }
    veth->leave();
    // tshark ends once it has its full number of packets, so running into this limit means that
    // frames were missing.
    EXPECT_EQ(tshark.wait(std::chrono::seconds(60)), 0) << tshark.output();
    EXPECT_NE(tshark.output().find(std::to_string(2 * frames) + " packets captured"),
              std::string::npos)
        << tshark.output();
    EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.output();

    std::string verbose;
    // Decodes every frame in full. tshark's own messages on stderr are dropped, so that only
    // decoded text is searched.
    ASSERT_EQ(run_command("tshark -n -r " + capture + " -V 2>/dev/null", &verbose), 0);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos);
    EXPECT_EQ(verbose.find("[Expert Info (Warning"), std::string::npos);
    std::string expert;
    // Asks the same question a second way: the expert summary has a heading with a count for a
    // severity that occurred, so neither heading may appear.
    ASSERT_EQ(run_command("tshark -n -r " + capture + " -q -z expert 2>/dev/null", &expert), 0);
    EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warnings ("), std::string::npos) << expert;
    // Every kind of CoE answer was decoded as a mailbox (the dissector leaves the error reply of
    // type 0 undecoded, as it does requests of types it does not know).
    struct Kind {
        const char* filter;
        const char* what;
    };
    const Kind kinds[] = {
        {"ecat_mailbox.coe.type == 3", "SDO responses"},
        {"ecat_mailbox.coe.type == 2 && ecat.cnt == 1", "SDO aborts from the slave"},
        {"ecat_mailbox.coe.type == 8", "SDO information"},
        {"ecat_mailbox.coe.type == 1", "emergencies"},
    };
    // Finding no complaints would prove little if the dissector had not recognised the answers at
    // all. tshark prints one frame number per line for each match, so a count of newlines other
    // than 0 shows that the kind was decoded; a command that fails prints nothing and fails the
    // check too.
    for (const auto& kind : kinds) {
        std::string found;
        run_command("tshark -n -r " + capture + " -Y \"" + kind.filter +
                        "\" -T fields -e frame.number 2>/dev/null",
                    &found);
        EXPECT_NE(std::count(found.begin(), found.end(), '\n'), 0) << kind.what;
    }
}

} // namespace
