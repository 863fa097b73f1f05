// What a user is told when something fails: each case runs through the C API as an application
// would, and its one log line must name the cause, while the code stays what it always was. An
// adapter that does not open gives 0x8060 whatever the reason, a resource manager that nobody
// answers for gives 0x8050 like an INI file that cannot be read: only the log tells them apart.
#include "core/log/log_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where the case fails: what the application does last.
enum class Step {
    start,                 // TarnVoveInit with the case's INI file
    create,                // TarnCreateMasterEx("Line1")
    connect,               // TarnConnectMaster to the case's adapter
    connect_without_raw,   // the same without CAP_NET_RAW
    load,                  // TarnLoadConfigFromFileA with the case's ENI file
    connect_held,          // a second master connects to the adapter the first one holds
    disconnect_after_loss, // the resource manager goes away while the master is connected
    connect_after_loss,    // and the master connects once more
    lost_while_idle,       // the resource manager goes away and the application asks nothing
};

struct Case {
    const char* name;
    Step step;
    // The INI file's lines after "ResourceManager.Location" (the test's resource manager) and
    // "Masters=Line1", or for the start "{dir}" alone: the case's folder in place of the file. For
    // the adapter and ENI steps: the adapter's name or the ENI file. "{dir}" is the case's folder.
    const char* setting;
    TARN_RESULT expected;
    TarnLogLevel level;
    // The words of the one line that tells the cause; "{dir}" and "{endpoint}" as above.
    std::vector<std::string> cause;
};

const Case kCases[] = {
    // Adapters.
    {"InterfaceThatDoesNotExist",
     Step::connect,
     "tarnnosuch0",
     TARN_E_ADAPTER_NOT_FOUND,
     TARN_LOG_ERROR,
     {"Network driver: master \"Line1\": adapter \"tarnnosuch0\" cannot be opened (0x8060): ",
      "no interface 'tarnnosuch0': No such device"}},
    {"SegmentFileThatIsMissing",
     Step::connect,
     "sim:{dir}/missing.xml",
     TARN_E_ADAPTER_NOT_FOUND,
     TARN_LOG_ERROR,
     {"adapter \"sim:{dir}/missing.xml\" cannot be opened", "{dir}/missing.xml",
      "No such file or directory"}},
    {"SegmentFileCutShort",
     Step::connect,
     "sim:{dir}/cut.xml",
     TARN_E_ADAPTER_NOT_FOUND,
     TARN_LOG_ERROR,
     {"adapter \"sim:{dir}/cut.xml\" cannot be opened", "cut.xml:", "XML"}},
    {"SegmentWhoseEsiFileIsMissing",
     Step::connect,
     "sim:{dir}/noesi.xml",
     TARN_E_ADAPTER_NOT_FOUND,
     TARN_LOG_ERROR,
     {"adapter \"sim:{dir}/noesi.xml\" cannot be opened",
      "ESI file \"tarn-no-such-esi.xml\" not found"}},
    {"InterfaceWithoutCapNetRaw",
     Step::connect_without_raw,
     "lo",
     TARN_E_ADAPTER_NOT_FOUND,
     TARN_LOG_ERROR,
     {"adapter \"lo\" cannot be opened", "CAP_NET_RAW"}},
    // ENI files.
    {"EniCutInHalf",
     Step::load,
     "{dir}/half.xml",
     TARN_E_XML_CONTENT,
     TARN_LOG_ERROR,
     {"XML parser module: the XML data is not well-formed at line ",
      ", in element EtherCATConfig/Config", "no element found"}},
    {"EniWithAnotherRootElement",
     Step::load,
     "{dir}/root.xml",
     TARN_E_XML_CONTENT,
     TARN_LOG_ERROR,
     {"Configurator: master \"Line1\": the configuration's root element at line 2 column 0 is "
      "\"Configuration\"; an ENI's is \"EtherCATConfig\""}},
    // ENI files that are well-formed XML: each mistake is said with its line and path, and
    // the load goes on as before (the mailbox-states area of the example ENI is read by a
    // cyclic command: without its Cyclic the load then fails).
    {"EniWithCyclicMisspelt",
     Step::load,
     "{dir}/cylic.xml",
     TARN_E_CONFIG_VERIFICATION,
     TARN_LOG_WARNING,
     {"Configurator: master \"Line1\": line ",
      ": the element \"Cylic\" (EtherCATConfig/Config/Cylic)", "did you mean \"Cyclic\"?"}},
    {"EniWithProcessDataButNoCyclicFrame",
     Step::load,
     "{dir}/cylic.xml",
     TARN_E_CONFIG_VERIFICATION,
     TARN_LOG_WARNING,
     {"the ENI's slaves have 5 process-data ranges", "no cyclic frame",
      "no process data is exchanged"}},
    {"EniWithPhysAddrMisspelt",
     Step::load,
     "{dir}/physadress.xml",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {": the element \"PhysAdress\" (EtherCATConfig/Config/Slave/Info/PhysAdress)",
      "which holds Name PhysAddr"}},
    {"EniWithPhysAddrMistyped",
     Step::load,
     "{dir}/physaddr.xml",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"Transition: master \"Line1\": the slave with PhysAddr 1030 is given station address "
      "1003 by its init command \"set station address\": the master addresses it at 1030",
      "Check the slave's PhysAddr"}},
    {"EniWithVariableMisspelt",
     Step::load,
     "{dir}/varaible.xml",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"(EtherCATConfig/Config/ProcessImage/Inputs/Varaible)", "did you mean \"Variable\"?"}},
    // A required element that is missing is named, whatever the code the readers then give.
    {"EniWithoutProcessImage",
     Step::load,
     "{dir}/nopi.xml",
     TARN_E_REGION_ALREADY_MAPPED,
     TARN_LOG_ERROR,
     {"the element EtherCATConfig/Config ends without ProcessImage, which an ENI must give there"}},
    {"EniInputsWithoutByteSize",
     Step::load,
     "{dir}/nobytesize.xml",
     TARN_E_XML_CONTENT,
     TARN_LOG_ERROR,
     {"the element EtherCATConfig/Config/ProcessImage/Inputs ends without ByteSize"}},
    {"EniSlaveWithoutPhysAddr",
     Step::load,
     "{dir}/physadress.xml",
     TARN_S_OK,
     TARN_LOG_ERROR,
     {"the element EtherCATConfig/Config/Slave/Info ends without PhysAddr"}},
    {"EniWhoseRootOnlyEndsLikeOne",
     Step::load,
     "{dir}/suffix.xml",
     TARN_E_XML_CONTENT,
     TARN_LOG_ERROR,
     {"root element at line 1 column 0 is \"MyEtherCATConfig\""}},
    // INI files.
    {"LibraryKeyMistyped",
     Step::create,
     "Verbsoe=1\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"{dir}/case.ini:4: the key \"Verbsoe\" of [QORMaster] is read by no module"}},
    {"MastersWithoutItsS",
     Step::create,
     "Master=Line2\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"{dir}/case.ini:4: the key \"Master\" of [QORMaster] is read by no module"}},
    {"MasterKeyMistyped",
     Step::create,
     "[Line1]\nscheduler.oflinecycle.nanoseconds=2000000\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"{dir}/case.ini:5: the key \"scheduler.oflinecycle.nanoseconds\" of [Line1] is read by no "
      "module",
      "did you mean \"scheduler.offlinecycle.nanoseconds\"?"}},
    // A slip in a key of the library's own is said when the library starts, before what the
    // setting left at its default leads to (here: the resource manager at its default place).
    {"ResourceManagerLocationMistyped",
     Step::start,
     "ResourceManager.Locaton=127.0.0.1:1\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"{dir}/case.ini:4: the key \"ResourceManager.Locaton\" of [QORMaster] is read by no module",
      "did you mean \"ResourceManager.Location\"?"}},
    {"LibraryKeyWithTwoLettersSwapped",
     Step::start,
     "Verbsoe=1\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"the key \"Verbsoe\" of [QORMaster]", "did you mean \"Verbose\"?"}},
    {"LibraryKeyInTheWrongCase",
     Step::start,
     "memorypoolsize=33554432\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"the key \"memorypoolsize\" of [QORMaster]",
      "did you mean \"MemoryPoolSize\"? (keys are case-sensitive)"}},
    {"ThreadCountOutOfRange",
     Step::start,
     "threads.count=9\n",
     TARN_E_BAD_INI_CONTENT,
     TARN_LOG_ERROR,
     {"INI file \"{dir}/case.ini\", [QORMaster]: threads.count=9 is refused: ",
      "-1 (the built-in layout), 0 (no threads", "1 to 4"}},
    {"LockSwitchedOff",
     Step::create,
     "[Line1]\nlock.enable=0\n",
     TARN_E_BAD_INI_CONTENT,
     TARN_LOG_ERROR,
     {"INI file \"{dir}/case.ini\", [Line1]: lock.enable=0 is refused: "}},
    {"ThreadsThatLeaveAClassUnserved",
     Step::start,
     "threads.count=2\nthreads.0.executors=rt,work\nthreads.1.executors=sys\n",
     TARN_E_BAD_INI_CONTENT,
     TARN_LOG_ERROR,
     {"[QORMaster]: the threads.count=2 threads are refused: no threads.<n>.executors names sync"}},
    {"EventCacheOfNoEntries",
     Step::create,
     "[Line1]\neventhandler.cache.count=0\n",
     TARN_E_BAD_INI_CONTENT,
     TARN_LOG_ERROR,
     {"[Line1]: eventhandler.cache.count=0 is refused: the event cache needs at least 1"}},
    {"EventTraceOfNoRoom",
     Step::create,
     "[Line1]\ntrace.eh.file={dir}/trace.txt\ntrace.eh.capacity=0\n",
     TARN_E_INVALID_ARGUMENTS,
     TARN_LOG_ERROR,
     {"[Line1]: trace.eh.capacity=0 is refused: the event trace needs room for at least 1 event"}},
    {"EventTraceFileThatCannotBeOpened",
     Step::create,
     "[Line1]\ntrace.eh.file={dir}/no-such-folder/trace.txt\n",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"Event trace: master \"Line1\": trace.eh.file=\"{dir}/no-such-folder/trace.txt\" cannot be "
      "opened (No such file or directory)"}},
    {"IniFileThatIsAFolder",
     Step::start,
     "{dir}",
     TARN_E_FILE_OPEN,
     TARN_LOG_ERROR,
     {"INI file \"{dir}\" (given to the library start) cannot be read: Is a directory"}},
    // The resource manager.
    {"NobodyListensForTheResourceManager",
     Step::start,
     "",
     TARN_E_FILE_OPEN,
     TARN_LOG_ERROR,
     {"Resource manager at {endpoint} (ResourceManager.Location): connection refused"}},
    {"AdapterThatAnotherMasterHolds",
     Step::connect_held,
     "sim:{dir}/basic.xml",
     TARN_E_BUSY,
     TARN_LOG_ERROR,
     {"Master configuration: master \"Line2\" cannot claim \"NIC:sim:{dir}/basic.xml\"",
      "the resource manager refuses it (0x803F); another master may hold it"}},
    // The loss is said once, by whichever sees it first: the watcher of the connection or the
    // release that the disconnect asks for.
    {"ConnectionLostWhileConnected",
     Step::disconnect_after_loss,
     "sim:{dir}/basic.xml",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"Resource manager at {endpoint} (ResourceManager.Location): the connection is lost ("}},
    // Nothing asked of the resource manager: the loss is said when it happens.
    {"ResourceManagerGoneWhileIdle",
     Step::lost_while_idle,
     "sim:{dir}/basic.xml",
     TARN_S_OK,
     TARN_LOG_WARNING,
     {"Resource manager at {endpoint} (ResourceManager.Location): the connection is lost (the "
      "resource manager closed it while the library runs)",
      "start the resource manager again"}},
    {"ConnectAfterTheConnectionIsLost",
     Step::connect_after_loss,
     "sim:{dir}/basic.xml",
     TARN_E_BUSY,
     TARN_LOG_ERROR,
     {"master \"Line1\" cannot claim \"NIC:sim:{dir}/basic.xml\"",
      "the connection to the resource manager is lost"}},
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

std::string replaced(std::string text, const std::string& mark, const std::string& by)
{
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

// CAP_NET_RAW off in the effective set of this thread, and of the threads it starts from now
// on (the library's), until the object goes; the permitted set keeps it, so it comes back.
class WithoutNetRaw {
public:
    WithoutNetRaw()
    {
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~(1u << CAP_NET_RAW);
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutNetRaw()
    {
        if (lowered_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutNetRaw(const WithoutNetRaw&) = delete;
    WithoutNetRaw& operator=(const WithoutNetRaw&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

class ErrorCauses : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_causes_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        const fs::path examples(TARN_EXAMPLES_DIR);
        for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        const std::string segment = read(examples / "segments" / "basic.xml");
        write("basic.xml", segment);
        write("cut.xml", segment.substr(0, segment.size() / 2));
        write("noesi.xml", replaced(segment, "tarn-couplers.xml", "tarn-no-such-esi.xml"));
        const std::string eni = read(examples / "eni" / "basic.xml");
        write("half.xml", eni.substr(0, eni.find("</Slave>") + 8));
        write("root.xml", "<?xml version=\"1.0\"?>\n<Configuration><Config/></Configuration>\n");
        write("suffix.xml", "<MyEtherCATConfig><Config/></MyEtherCATConfig>\n");
        write("cylic.xml", replaced(replaced(eni, "<Cyclic>", "<Cylic>"), "</Cyclic>", "</Cylic>"));
        write("physaddr.xml",
              replaced(eni, "<PhysAddr>1003</PhysAddr>", "<PhysAddr>1030</PhysAddr>"));
        write("physadress.xml",
              replaced(eni, "<PhysAddr>1003</PhysAddr>", "<PhysAdress>1003</PhysAdress>"));
        const std::size_t image = eni.find("<ProcessImage>");
        const std::size_t image_end = eni.find("</ProcessImage>") + 15;
        write("nopi.xml", eni.substr(0, image) + eni.substr(image_end));
        const std::size_t size = eni.find("<ByteSize>");
        write("nobytesize.xml",
              eni.substr(0, size) + eni.substr(eni.find("</ByteSize>", size) + 11));
        const std::size_t variable = eni.find("<Variable>");
        const std::size_t variable_end = eni.find("</Variable>");
        write("varaible.xml", eni.substr(0, variable) + "<Varaible>" +
                                  eni.substr(variable + 10, variable_end - variable - 10) +
                                  "</Varaible>" + eni.substr(variable_end + 11));
    }
    void TearDown() override
    {
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    std::string read(const fs::path& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    std::string in_case(const std::string& text) const
    {
        return replaced(replaced(text, "{dir}", folder_.string()), "{endpoint}", endpoint_);
    }

    TARN_RESULT connect(TARN_HANDLE master, const std::string& adapter) const
    {
        const std::u16string wide(adapter.begin(), adapter.end());
        return TarnConnectMaster(master, 0, wide.c_str(), nullptr, 0);
    }

    // Runs the case up to its last step; that step's result.
    TARN_RESULT run(const Case& c, LogCapture& log)
    {
        const std::string setting = in_case(c.setting);
        const std::string ini = (folder_ / "case.ini").string();
        const bool in_ini =
            (c.step == Step::start || c.step == Step::create) && setting != folder_.string();
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << endpoint_
                           << "\nMasters=Line1\n"
                           << (in_ini ? setting : "")
                           << (setting.find("[Line1]") == std::string::npos ? "[Line1]\n" : "");
        if (c.step == Step::start) {
            return TarnVoveInit(in_ini || setting.empty() ? ini.c_str() : setting.c_str());
        }
        EXPECT_EQ(TarnVoveInit(ini.c_str()), TARN_S_OK);
        TARN_HANDLE master = 0;
        const TARN_RESULT created = TarnCreateMasterEx("Line1", &master);
        if (c.step == Step::create || TARN_FAILED(created)) {
            return created;
        }
        switch (c.step) {
        case Step::connect:
            return connect(master, setting);
        case Step::connect_without_raw: {
            // The adapter opens on a thread of the library, started after CAP_NET_RAW went.
            TarnVoveDestroy();
            const WithoutNetRaw lowered;
            EXPECT_EQ(TarnVoveInit(ini.c_str()), TARN_S_OK);
            EXPECT_EQ(TarnCreateMasterEx("Line1", &master), TARN_S_OK);
            log.clear();
            return connect(master, setting);
        }
        case Step::load:
            EXPECT_EQ(connect(master, "sim:" + (folder_ / "basic.xml").string()), TARN_S_OK);
            log.clear();
            return TarnLoadConfigFromFileA(master, setting.c_str());
        case Step::connect_held: {
            EXPECT_EQ(connect(master, setting), TARN_S_OK);
            TARN_HANDLE second = 0;
            EXPECT_EQ(TarnCreateMasterEx("Line2", &second), TARN_S_OK);
            log.clear();
            return connect(second, setting);
        }
        case Step::disconnect_after_loss:
        case Step::connect_after_loss: {
            EXPECT_EQ(connect(master, setting), TARN_S_OK);
            resource_manager_->stop();
            const TARN_RESULT disconnected = TarnDisconnectMaster(master);
            if (c.step == Step::disconnect_after_loss) {
                return disconnected;
            }
            EXPECT_EQ(disconnected, TARN_S_OK);
            log.clear();
            return connect(master, setting);
        }
        case Step::lost_while_idle: {
            EXPECT_EQ(connect(master, setting), TARN_S_OK);
            log.clear();
            resource_manager_->stop();
            // Generous: the watcher looks ten times a second.
            for (int i = 0; i < 500 && log.text().find("connection is lost") == std::string::npos;
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return TARN_S_OK;
        }
        default:
            return TARN_E_GENERAL;
        }
    }

    fs::path folder_;
    std::unique_ptr<tarn::resmgr::Server> resource_manager_ =
        std::make_unique<tarn::resmgr::Server>();
    std::string endpoint_ = resource_manager_->endpoint();
};

// A master connected to the example segment, for loads of its own.
class ExampleEnis : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_enis_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        std::ofstream(folder_ / "case.ini")
            << "[QORMaster]\nResourceManager.Location=" << resource_manager_->endpoint()
            << "\nMasters=Line1\n[Line1]\n";
        ASSERT_EQ(TarnVoveInit((folder_ / "case.ini").string().c_str()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Line1", &master_), TARN_S_OK);
        const std::string adapter =
            "sim:" + (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string();
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
    }
    void TearDown() override
    {
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    fs::path folder_;
    std::unique_ptr<tarn::resmgr::Server> resource_manager_ =
        std::make_unique<tarn::resmgr::Server>();
    TARN_HANDLE master_ = 0;
};

TEST_P(ErrorCauses, TheLogLineNamesTheCause)
{
    const Case& c = GetParam();
    if (c.step == Step::start && std::string(c.name) == "NobodyListensForTheResourceManager") {
        resource_manager_->stop();
    }
    LogCapture log(TARN_LOG_INFO);
    EXPECT_EQ(run(c, log), c.expected) << log.text();
    std::vector<std::string> expanded;
    for (const std::string& word : c.cause) {
        expanded.push_back(in_case(word));
    }
    std::size_t found = 0;
    for (const LogCapture::Line& line : log.lines()) {
        bool all = line.level == c.level;
        for (const std::string& word : expanded) {
            all = all && line.text.find(word) != std::string::npos;
        }
        found += all ? 1 : 0;
    }
    EXPECT_EQ(found, 1u) << "one line of that level with every word of the cause:\n" << log.text();
}

// The example ENIs are ENIs as they should be: their loads say nothing.
TEST_F(ExampleEnis, LoadWithoutAWord)
{
    for (const char* name : {"basic.xml", "junction.xml", "ring.xml"}) {
        SCOPED_TRACE(name);
        LogCapture log(TARN_LOG_WARNING);
        const fs::path eni = fs::path(TARN_EXAMPLES_DIR) / "eni" / name;
        EXPECT_EQ(TarnLoadConfigFromFileA(master_, eni.string().c_str()), TARN_S_OK);
        EXPECT_EQ(log.text(), "");
    }
}

// An interface with no EtherCAT behind it (a veth end whose peer nobody serves): the scans get
// no frame back, and the log names the interface once.
TEST_F(ExampleEnis, AnInterfaceThatAnswersNothingIsNamed)
{
    std::string why_not;
    const std::unique_ptr<tarn::pktdrv::test::VethPair> veth =
        tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        GTEST_SKIP() << why_not;
    }
    ASSERT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
    // The adapter's socket is made in the master's namespace, where its end of the pair is; the
    // library and its resource manager stay where they are.
    const std::string adapter = veth->master_interface();
    const std::u16string wide(adapter.begin(), adapter.end());
    ASSERT_TRUE(veth->enter_master(why_not)) << why_not;
    const TARN_RESULT connected = TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0);
    veth->leave();
    ASSERT_EQ(connected, TARN_S_OK);
    const fs::path eni = fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml";
    ASSERT_EQ(TarnLoadConfigFromFileA(master_, eni.string().c_str()), TARN_S_OK);
    LogCapture log(TARN_LOG_WARNING);
    ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    // Generous: a scan ends after its counts' time-outs, every 100 ms.
    const std::string named = "(" + adapter + "): nothing EtherCAT answers there";
    for (int i = 0; i < 1000 && log.text().find(named) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // more scans, still one line
    TarnStopCyclicOperation(master_);
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {named.c_str(), "TarnConnectMaster"}), 1u) << log.text();
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"is not on the bus"}), 0u)
        << "the silent interface is said, not every configured slave: " << log.text();
    TarnDisconnectMaster(master_);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorCauses, ::testing::ValuesIn(kCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

} // namespace
