// hello_master as a user runs it: against a resource manager that runs apart from it, without
// one, with the one it can run in its own process, and through tools/run.sh. It must leave no file
// behind, neither in the folder it runs in nor among the temporary files.
#include "resmgr/server.h"
#include "tools/command_line_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder of the test's own with two folders inside: "work", where the program runs and the
// INI file stands, and "tmp", its TMPDIR. Removed again at the end.
class Scene {
public:
    Scene()
    {
        std::string pattern = (fs::temp_directory_path() / "hello_master_test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
            fs::create_directory(work());
            fs::create_directory(tmp());
        }
    }
    ~Scene()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    bool ready() const { return !root_.empty(); }
    fs::path work() const { return root_ / "work"; }
    fs::path tmp() const { return root_ / "tmp"; }

    // The example INI file as my.ini in the work folder, its resource manager at the endpoint;
    // returns the text written.
    std::string write_ini(const std::string& endpoint) const
    {
        std::ifstream in(TARN_EXAMPLE_INI);
        std::string text;
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("ResourceManager.Location=", 0) == 0) {
                line = "ResourceManager.Location=" + endpoint;
            }
            text += line + '\n';
        }
        std::ofstream(work() / "my.ini") << text;
        return text;
    }

    // Runs hello_master with the arguments in the work folder; the exit status, and what it wrote
    // on each stream.
    int run(const std::string& arguments, std::string* output, std::string* errors) const
    {
        return run_command("'" TARN_HELLO_MASTER "' " + arguments, output, errors);
    }

    // The same for tools/run.sh.
    int run_script(const std::string& arguments, std::string* output, std::string* errors) const
    {
        return run_command("bash '" TARN_RUN_SCRIPT "' " + arguments, output, errors);
    }

    // Any command line; run.sh takes the programs of this build.
    int run_command(const std::string& command_line, std::string* output, std::string* errors) const
    {
        const fs::path out = root_ / "stdout";
        const fs::path err = root_ / "stderr";
        const std::string command = "cd '" + work().string() + "' && TMPDIR='" + tmp().string() +
                                    "' TARN_BUILD_DIR='" TARN_BUILD_DIR "' " + command_line +
                                    " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        *output = contents(out);
        *errors = contents(err);
        fs::remove(out);
        fs::remove(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Nothing of a run is left behind: the work folder holds my.ini alone, as it was before, and
    // TMPDIR is empty.
    void expect_nothing_left(const std::string& ini_before) const
    {
        EXPECT_EQ(listing(work()), std::vector<std::string>{"my.ini"});
        EXPECT_TRUE(listing(tmp()).empty());
        EXPECT_EQ(contents(work() / "my.ini"), ini_before);
    }

    // Names of what a folder holds.
    static std::vector<std::string> listing(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path root_;
};

bool holds(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A loopback port that nothing listens on: one the system just handed out and took back.
std::string endpoint_without_listener()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

const std::vector<std::string> kMasterConversation = {
    "list",
    "open 1",
    "claim 1 PerformanceMeasure",
    "set 1 MASTER_CONFIG=Line1",
    "set 1 MASTER_LIBRARY=libtarncore.so",
    // The run connects the master to the embedded simulated segment, and gives the adapter back.
    "claim 1 NIC:sim:" TARN_EXAMPLE_SEGMENT,
    "release 1 NIC:sim:" TARN_EXAMPLE_SEGMENT,
    "release 1 PerformanceMeasure",
    "close 1",
};

// A resource manager in the test's own process that keeps what it was asked, and my.ini naming
// it.
std::unique_ptr<tarn::resmgr::Server> serve_my_ini(const Scene& scene)
{
    tarn::resmgr::ServerOptions options;
    options.record = true;
    auto server = std::make_unique<tarn::resmgr::Server>(options);
    scene.write_ini(server->endpoint());
    return server;
}

TEST(HelloMaster, CreatesAndFreesTheMasterWithTheResourceManagerTheFileNames)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::unique_ptr<tarn::resmgr::Server> resource_manager = serve_my_ini(scene);
    const std::string before = Scene::contents(scene.work() / "my.ini");

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run("my.ini", &output, &errors), 0) << output << errors;
    for (const std::string& line :
         {std::string("INI file: my.ini\n"),
          "resource manager: " + resource_manager->endpoint() + "\n",
          std::string("configured masters: 1\n  0: Line1\n"),
          std::string("created master \"Line1\", handle 0x"),
          std::string("look-up by configuration name: 0x0000 No error, handle 0x"),
          std::string("connected to sim:" TARN_EXAMPLE_SEGMENT "\n"),
          std::string("cyclic operation started at 1000 us, status 0x00000512\n"),
          std::string("after 2 s: status 0x00000512, "), std::string("cyclic operation stopped\n"),
          std::string("freed master \"Line1\"\n")}) {
        EXPECT_TRUE(holds(output, line)) << "missing: " << line << "\n" << output;
    }
    EXPECT_EQ(resource_manager->recorded_descriptions(), kMasterConversation);
    scene.expect_nothing_left(before);
}

// A slave of the example segment that refuses PRE-OP: the program prints the master's report with
// the AL status code and its meaning, and still takes the bus back to INIT.
TEST(HelloMaster, ASlaveThatRefusesAStateIsReportedWithItsAlStatusCode)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::unique_ptr<tarn::resmgr::Server> resource_manager = serve_my_ini(scene);
    // The example segment with a fault script, beside a copy of the ESI files it names.
    const fs::path examples = fs::path(TARN_EXAMPLE_SEGMENT).parent_path().parent_path();
    fs::create_directory(scene.work() / "segments");
    fs::copy(examples / "esi", scene.work() / "esi");
    std::string segment = Scene::contents(TARN_EXAMPLE_SEGMENT);
    const std::size_t end = segment.rfind("</Segment>");
    ASSERT_NE(end, std::string::npos);
    segment.insert(end, "  <Faults>\n    <RefuseTransition Slave=\"ai\" From=\"INIT\" To=\"PREOP\" "
                        "Code=\"0x0016\"/>\n  </Faults>\n");
    std::ofstream(scene.work() / "segments" / "refusing.xml") << segment;

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run("--adapter sim:segments/refusing.xml --seconds 1 my.ini", &output, &errors),
              0)
        << output << errors;
    EXPECT_TRUE(holds(output, "master reports: Slave 1004 refused the state change INIT->PREOP: "
                              "AL status code 0x0016 Invalid mailbox configuration (PREOP)\n"))
        << output;
    // The slave that is not where the master was asked to take it shows its diagnostic word.
    EXPECT_TRUE(holds(output, "  slave 3 ai (TN-AI3004): INIT\n    diagnostic word 0x0000"))
        << output;
    EXPECT_FALSE(holds(output, "  slave 2 do (TN-DO2108): OP\n    diagnostic word")) << output;
    EXPECT_TRUE(holds(output, "master state after requesting INIT: INIT\n")) << output;
}

// One row of the process data that the program shows in OP.
struct DataRow {
    unsigned written = 0;
    unsigned inputs = 0;
    int counter = 0;
    double sent = 0;
    double answered = 0;
};

// The rows below the process data's heading.
std::vector<DataRow> data_rows(const std::string& output)
{
    const std::string heading = "  do outputs  di inputs  ai ch.1  frames sent/s  answered/s\n";
    std::vector<DataRow> rows;
    const std::size_t at = output.find(heading);
    if (at == std::string::npos) {
        return rows;
    }
    std::istringstream lines(output.substr(at + heading.size()));
    for (std::string line; std::getline(lines, line) && line.rfind("  0x", 0) == 0;) {
        DataRow row;
        std::istringstream fields(line);
        fields >> std::hex >> row.written >> row.inputs >> std::dec >> row.counter >> row.sent >>
            row.answered;
        if (!fields) {
            ADD_FAILURE() << "not a row of process data: " << line;
            break;
        }
        rows.push_back(row);
    }
    return rows;
}

// Whether a run's rows show the segment answering: at least two rows, one of them with the inputs
// that were written and frames answered, and the counter moving.
bool segment_answered(const std::vector<DataRow>& rows)
{
    bool returned = false;
    bool counted = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        returned = returned || (rows[i].inputs == rows[i].written && rows[i].answered > 0);
        counted = counted || (i > 0 && rows[i].counter > rows[i - 1].counter);
    }
    return rows.size() >= 2 && returned && counted;
}

// In OP the walking bit written to the outputs of "do" comes back in the inputs of "di", which the
// segment wires to them, and channel 1 of "ai" counts the cycles. A loaded machine may hold the
// simulated segment back for a while, so that frames come back late and the inputs stand still, or
// the frame's watchdog runs out and the inputs hold their default values (0) until frames are
// answered again: then a row shows inputs written before or the defaults, never a value that was
// not written, and the counter never goes back to another value than 0. When the segment was held
// back so long that it did not answer in the run, the run is repeated once for longer.
TEST(HelloMaster, InOpTheOutputsComeBackInTheWiredInputsAndTheCounterCounts)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::unique_ptr<tarn::resmgr::Server> resource_manager = serve_my_ini(scene);

    std::string output;
    std::string errors;
    std::vector<DataRow> rows;
    for (const char* seconds : {"5", "20"}) {
        // Time enough for the slaves to reach OP on a loaded machine.
        ASSERT_EQ(scene.run(std::string("--seconds ") + seconds + " my.ini", &output, &errors), 0)
            << output << errors;
        rows = data_rows(output);
        if (segment_answered(rows)) {
            break;
        }
    }
    ASSERT_GE(rows.size(), 2u) << output;
    std::set<unsigned> written = {0};
    unsigned bit = 0;
    int last_count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "row " << i << " of\n" << output << errors);
        const DataRow& row = rows[i];
        bit = bit == 0 || bit == 0x80 ? 0x01 : bit << 1;
        EXPECT_EQ(row.written, bit);
        written.insert(row.written);
        EXPECT_EQ(written.count(row.inputs), 1u) << std::hex << row.inputs << " was not written";
        if (row.counter != 0) {
            EXPECT_GE(row.counter, last_count);
            last_count = row.counter;
        }
        EXPECT_GT(row.sent, 0.0);
    }
    EXPECT_TRUE(segment_answered(rows)) << output;
    EXPECT_TRUE(holds(output, "master state: OP\n")) << output;
}

TEST(HelloMaster, WithoutResourceManagerSaysWhereItLookedAndHowToStartOne)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::string endpoint = endpoint_without_listener();
    scene.write_ini(endpoint);

    std::string output;
    std::string errors;
    EXPECT_EQ(scene.run("my.ini", &output, &errors), 1) << output << errors;
    EXPECT_TRUE(holds(errors, "hello_master: TarnVoveInit(\"my.ini\") failed: 0x")) << errors;
    EXPECT_TRUE(holds(errors, "tarn: Resource manager at " + endpoint +
                                  " (ResourceManager.Location): connection refused"))
        << "the library's own line says why: " << errors;
    EXPECT_TRUE(holds(errors, "hello_master: no resource manager listens at " + endpoint +
                                  " (ResourceManager.Location)\n"))
        << errors;
    EXPECT_TRUE(holds(errors, "hello_master: start one there with: tarn-resmgr --listen " +
                                  endpoint + "\n"))
        << errors;
    EXPECT_FALSE(holds(output, "created master")) << output;
}

// A folder given as the INI file is said as such, and nothing advises starting a resource manager
// (which would give the same code in the library).
TEST(HelloMaster, AFolderAsIniFileIsNoResourceManagerMatter)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    std::string output;
    std::string errors;
    EXPECT_EQ(scene.run("'" + scene.tmp().string() + "'", &output, &errors), 1) << output << errors;
    EXPECT_EQ(errors, "hello_master: cannot read " + scene.tmp().string() + ": " +
                          std::strerror(EISDIR) + "\n");
    EXPECT_EQ(output, "");
}

// The resource manager in the program's own process: the copy of the file that names it lives in
// a temporary folder, which is gone afterwards; the file the user gave stays as it was.
TEST(HelloMaster, InProcessResourceManagerUsesATemporaryCopyOfTheFile)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::string endpoint = endpoint_without_listener();
    const std::string before = scene.write_ini(endpoint);

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run("--in-process-resmgr my.ini", &output, &errors), 0) << output << errors;
    EXPECT_TRUE(holds(output, "resource manager in this process, listening on 127.0.0.1:"))
        << output;
    EXPECT_TRUE(holds(output, "INI file: " + scene.tmp().string() + "/hello_master-")) << output;
    EXPECT_FALSE(holds(output, "resource manager: " + endpoint)) << output;
    std::string saw = "resource manager saw:\n";
    for (const std::string& request : kMasterConversation) {
        saw += "  " + request + "\n";
    }
    EXPECT_TRUE(holds(output, saw)) << output;
    scene.expect_nothing_left(before);
}

// True when something accepts a connection at the loopback endpoint.
bool listening(const std::string& endpoint)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// tools/run.sh my.ini, called from the folder that holds it: the path is the caller's, the file is
// used as it is, and with nobody at its ResourceManager.Location the script starts tarn-resmgr
// there, stops it afterwards and leaves none of its files behind.
TEST(RunScript, StartsTheResourceManagerTheFileNamesAndCleansUp)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::string endpoint = endpoint_without_listener();
    const std::string before = scene.write_ini(endpoint);

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run_script("my.ini", &output, &errors), 0) << output << errors;
    for (const std::string& line :
         {"run.sh: started tarn-resmgr at " + endpoint + " for this run\n",
          "INI file: " + (scene.work() / "my.ini").string() + "\n",
          "resource manager: " + endpoint + "\n", std::string("freed master \"Line1\"\n")}) {
        EXPECT_TRUE(holds(output, line)) << "missing: " << line << "\n" << output;
    }
    EXPECT_FALSE(listening(endpoint)) << "tarn-resmgr is stopped with the script";
    scene.expect_nothing_left(before);
}

// The options go to hello_master; a segment file is named from the caller's folder.
TEST(RunScript, PassesTheAdapterAndTheOtherOptionsOn)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::unique_ptr<tarn::resmgr::Server> resource_manager = serve_my_ini(scene);
    const fs::path segment = fs::path(TARN_EXAMPLE_SEGMENT);
    const std::string relative = fs::relative(segment, scene.work()).string();

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run_script("--adapter 'sim:" + relative + "' --seconds 1 --cycle-us 500 my.ini",
                               &output, &errors),
              0)
        << output << errors;
    EXPECT_TRUE(holds(output, "connected to sim:" + scene.work().string() + "/" + relative + "\n"))
        << output;
    EXPECT_TRUE(holds(output, "cyclic operation started at 500 us")) << output;
    EXPECT_TRUE(holds(output, "after 1 s: status")) << output;

    // A Linux interface that does not exist: the library's line names it and why.
    ASSERT_EQ(scene.run_script("--adapter tarnnosuch0 my.ini", &output, &errors), 1)
        << output << errors;
    EXPECT_TRUE(holds(errors, "adapter \"tarnnosuch0\" cannot be opened (0x8060): no interface "
                              "'tarnnosuch0'"))
        << errors;
    EXPECT_TRUE(holds(errors, "hello_master: TarnConnectMaster(\"tarnnosuch0\") failed: 0x8060"))
        << errors;
}

TEST(RunScript, UsesTheResourceManagerThatListensThere)
{
    Scene scene;
    ASSERT_TRUE(scene.ready());
    const std::unique_ptr<tarn::resmgr::Server> resource_manager = serve_my_ini(scene);
    const std::string before = Scene::contents(scene.work() / "my.ini");

    std::string output;
    std::string errors;
    ASSERT_EQ(scene.run_script("my.ini", &output, &errors), 0) << output << errors;
    EXPECT_TRUE(holds(output, "run.sh: using the resource manager listening at " +
                                  resource_manager->endpoint() + "\n"))
        << output;
    EXPECT_EQ(resource_manager->recorded_descriptions(), kMasterConversation);
    scene.expect_nothing_left(before);
}

// The command lines of both, each case naming its program first.
using tarn::testing::CommandLineCase;

class CommandLines : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLines, AnswerOnTheRightStreamWithTheirStatus)
{
    const CommandLineCase& test = GetParam();
    Scene scene;
    ASSERT_TRUE(scene.ready());
    std::string output;
    std::string errors;
    EXPECT_EQ(scene.run_command(tarn::testing::shell_words(test.arguments), &output, &errors),
              test.status);
    tarn::testing::expect_streams(test, output, errors);
}

const std::string kUsage =
    "usage: hello_master [--in-process-resmgr] [--adapter name] [--eni file] [--seconds n]\n";
const std::string kScriptUsage =
    "usage: tools/run.sh [--adapter name] [--eni file] [--seconds n] [--cycle-us n] [ini-file]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(CommandLineCase{"Help", {TARN_HELLO_MASTER, "--help"}, 0, kUsage, ""},
                      CommandLineCase{"UnknownOption",
                                      {TARN_HELLO_MASTER, "--bogus"},
                                      2,
                                      "",
                                      "hello_master: unknown option '--bogus'\n"},
                      CommandLineCase{"TwoFiles",
                                      {TARN_HELLO_MASTER, "a.ini", "b.ini"},
                                      2,
                                      "",
                                      "hello_master: unexpected argument 'b.ini'\n"},
                      CommandLineCase{"AdapterWithoutItsName",
                                      {TARN_HELLO_MASTER, "my.ini", "--adapter"},
                                      2,
                                      "",
                                      "hello_master: --adapter needs a value\n" + kUsage},
                      CommandLineCase{"MissingFile",
                                      {TARN_HELLO_MASTER, "nofile.ini"},
                                      1,
                                      "",
                                      std::string("hello_master: cannot read nofile.ini: ") +
                                          std::strerror(ENOENT)},
                      CommandLineCase{
                          "ScriptHelp", {"bash", TARN_RUN_SCRIPT, "--help"}, 0, kScriptUsage, ""},
                      CommandLineCase{"ScriptUnknownOption",
                                      {"bash", TARN_RUN_SCRIPT, "--bogus"},
                                      2,
                                      "",
                                      "run.sh: unknown option '--bogus'\n" + kScriptUsage},
                      CommandLineCase{"ScriptAdapterWithoutItsName",
                                      {"bash", TARN_RUN_SCRIPT, "--adapter"},
                                      2,
                                      "",
                                      "run.sh: --adapter needs a value\n" + kScriptUsage},
                      CommandLineCase{"ScriptTwoFiles",
                                      {"bash", TARN_RUN_SCRIPT, "a.ini", "b.ini"},
                                      2,
                                      "",
                                      "run.sh: unexpected argument 'b.ini'\n"},
                      CommandLineCase{"ScriptMissingFile",
                                      {"bash", TARN_RUN_SCRIPT, "nofile.ini"},
                                      1,
                                      "",
                                      "/work/nofile.ini: no such file\n"}),
    tarn::testing::command_line_case_name);

} // namespace
