// The connection exports through the C API on the simulated segment: connecting a master to one
// adapter and to both ports of one segment, the status bits of every step, the offline cycle seen
// in the master time, attaching and detaching with the application's sync queue, a UTF-16 name
// that is not ASCII, and the information exports.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

constexpr std::uint32_t kAttachPending = TARN_MASTER_STATUS_ATTACH_PENDING;
constexpr std::uint32_t kConnected = TARN_MASTER_STATUS_CONNECTED;
constexpr std::uint32_t kDetachPending = TARN_MASTER_STATUS_DETACH_PENDING;
constexpr std::uint32_t kNoChannel = TARN_MASTER_STATUS_NO_CHANNEL;
constexpr std::uint32_t kLinkBits = kAttachPending | kConnected | kDetachPending | kNoChannel;

// UTF-16 of a UTF-8 text (the texts of these tests stay in the basic plane).
std::u16string wide(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            i += 2;
        } else {
            out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                                (text[i + 2] & 0x3F)));
            i += 3;
        }
    }
    return out;
}

class Connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start_library(""));
        ASSERT_EQ(TarnCreateMasterEx("Link", &master_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    // The segments' folder with the example devices, and the library on an INI file of its own
    // with the further library lines.
    void start_library(const std::string& lines)
    {
        folder_ =
            fs::path(::testing::TempDir()) / ("tarn_connection_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        tarn_test::esi_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(),
            "DefaultFolder=" + (folder_ / "files").string() + "\nShareName=share\n" + lines));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    }

    // The adapter name of a copy of the basic segment under the file name.
    std::string segment(const std::string& file)
    {
        fs::copy_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml", folder_ / file,
                      fs::copy_options::overwrite_existing);
        return "sim:" + (folder_ / file).string();
    }

    std::uint32_t status()
    {
        std::uint32_t word = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(TarnMasterGetStatus(master_, &word, &stored), TARN_S_OK);
        return word;
    }

    std::uint64_t master_time()
    {
        std::uint64_t time = 0;
        std::uint16_t size = sizeof(time);
        EXPECT_EQ(TarnGetMasterTime(master_, &time, &size), TARN_S_OK);
        return time;
    }

    // Whether the master time moves on by at least the span within a generous bound: it moves
    // only with the master's cycles.
    bool time_advances(std::uint64_t span_ns)
    {
        const std::uint64_t start = master_time();
        return eventually([&] { return master_time() - start >= span_ns; });
    }

    // The word that names the master on a queue: a refresh of the status reports it.
    std::uintptr_t master_word(TARN_HANDLE queue)
    {
        EXPECT_EQ(TarnMasterRefreshStatus(master_, queue), TARN_S_PENDING);
        std::uintptr_t word = 0;
        EXPECT_EQ(TarnSyncQueueWait(queue, 20000, &word), TARN_S_STATE_CHANGED);
        return word;
    }

    // Runs the queue until the master is reported on it: an attach or detach on the queue has
    // settled then (the words before it are the requests of its steps).
    void settle(TARN_HANDLE queue, std::uintptr_t master)
    {
        std::uintptr_t word = 0;
        for (int i = 0; i < 100 && word != master; ++i) {
            ASSERT_EQ(TarnSyncQueueWait(queue, 20000, &word), TARN_S_STATE_CHANGED);
        }
        ASSERT_EQ(word, master);
    }

    TARN_RESULT connect(const std::string& adapter)
    {
        const std::u16string name = wide(adapter);
        return TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
};

// Connected, the offline cycle moves the master time on; connecting twice is refused; the
// disconnect leaves no channel, and the cycle stops with it.
TEST_F(Connection, ConnectRunsTheOfflineCycleAndDisconnectEndsIt)
{
    const std::string adapter = segment("basic.xml");
    // Started, the master has no channel open yet.
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    // No cycle runs before the master is connected.
    const std::uint64_t before = master_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(master_time(), before);

    ASSERT_EQ(connect(adapter), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kConnected);
    EXPECT_TRUE(time_advances(50'000'000)) << "no offline cycle while connected";
    EXPECT_EQ(connect(adapter), TARN_E_ALREADY_CONNECTED);
    EXPECT_EQ(connect(segment("other.xml")), TARN_E_ALREADY_CONNECTED);
    EXPECT_EQ(status() & kLinkBits, kConnected);

    ASSERT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    EXPECT_EQ(TarnDisconnectMaster(master_), TARN_E_NOT_CONNECTED);
    // The last tick may still be on its way: the time stands still once it has come.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t stopped = master_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(master_time(), stopped);

    // And the master connects again.
    ASSERT_EQ(connect(adapter), TARN_S_OK);
    EXPECT_TRUE(time_advances(20'000'000));
}

// The connection exports in each state of the link: never connected, connected, and
// disconnected again. Each call starts from its state and the master is disconnected after it.
TEST_F(Connection, TheExportsInEachStateOfTheLink)
{
    const std::string adapter = segment("basic.xml");
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &queue), TARN_S_OK);
    const std::uintptr_t word = master_word(queue);
    enum class State { fresh, connected, disconnected };
    const auto reach = [&](State state) {
        if (state != State::fresh) {
            ASSERT_EQ(connect(adapter), TARN_S_OK);
        }
        if (state == State::disconnected) {
            ASSERT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
        }
    };
    const auto detach = [&]() {
        const TARN_RESULT result = TarnDetachMaster(master_, adapter.c_str(), queue);
        if (result == TARN_S_PENDING) {
            settle(queue, word);
        }
        return result;
    };
    const struct {
        const char* name;
        std::function<TARN_RESULT()> call;
        TARN_RESULT fresh, connected, disconnected;
    } exports[] = {
        {"connect", [&] { return connect(adapter); }, TARN_S_OK, TARN_E_ALREADY_CONNECTED,
         TARN_S_OK},
        {"disconnect", [&] { return TarnDisconnectMaster(master_); }, TARN_E_NOT_CONNECTED,
         TARN_S_OK, TARN_E_NOT_CONNECTED},
        {"detach the adapter", detach, TARN_E_INVALID_ARGUMENTS, TARN_S_PENDING,
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& e : exports) {
        for (const State state : {State::fresh, State::connected, State::disconnected}) {
            SCOPED_TRACE(std::string(e.name) + " in state " +
                         std::to_string(static_cast<int>(state)));
            ASSERT_NO_FATAL_FAILURE(reach(state));
            const TARN_RESULT expected = state == State::fresh       ? e.fresh
                                         : state == State::connected ? e.connected
                                                                     : e.disconnected;
            EXPECT_EQ(e.call(), expected);
            // Refusals leave no pending bit behind them.
            EXPECT_TRUE(TARN_SUCCEEDED(TarnMasterRefreshStatus(master_, queue)));
            settle(queue, word);
            EXPECT_EQ(status() & (kAttachPending | kDetachPending), 0u) << std::hex << status();
            if ((status() & kConnected) != 0) {
                ASSERT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
            }
        }
    }
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// Mode 1 attaches both ports of one segment; a secondary that cannot be opened leaves the master
// with no channel and answers the secondary's error.
TEST_F(Connection, ModeOneConnectsBothPortsOrNone)
{
    const std::string adapter = segment("ring.xml");
    const std::u16string primary = wide(adapter);
    const std::u16string secondary = wide(adapter + "#1");
    const std::u16string missing = wide("sim:" + (folder_ / "missing.xml").string());

    const TARN_RESULT failed = TarnConnectMaster(master_, 1, primary.c_str(), missing.c_str(), 0);
    EXPECT_TRUE(TARN_FAILED(failed)) << std::hex << failed;
    EXPECT_EQ(status() & kConnected, 0u);
    EXPECT_EQ(TarnDisconnectMaster(master_), TARN_E_NOT_CONNECTED);

    ASSERT_EQ(TarnConnectMaster(master_, 1, primary.c_str(), secondary.c_str(), 0), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kConnected);
    EXPECT_TRUE(time_advances(20'000'000));
    // Both channels are open: each port detaches on its own, and the first leaves the master
    // connected.
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &queue), TARN_S_OK);
    const std::uintptr_t word = master_word(queue);
    const std::string names[] = {adapter + "#1", adapter};
    const std::uint32_t after[] = {kConnected, kNoChannel};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(TarnDetachMaster(master_, names[i].c_str(), queue), TARN_S_PENDING);
        settle(queue, word);
        EXPECT_EQ(status() & kLinkBits, after[i]);
    }
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    // Connected to both again, the disconnect detaches both: then the ports open once more.
    ASSERT_EQ(TarnConnectMaster(master_, 1, primary.c_str(), secondary.c_str(), 0), TARN_S_OK);
    ASSERT_EQ(TarnDisconnectMaster(master_), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    ASSERT_EQ(TarnConnectMaster(master_, 1, primary.c_str(), secondary.c_str(), 0), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kConnected);
}

// The argument checks of the connection exports, each on a master that stays as it was.
TEST_F(Connection, ArgumentsThatAreRefused)
{
    const std::u16string adapter = wide(segment("basic.xml"));
    const std::u16string empty;
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &queue), TARN_S_OK);
    const struct {
        const char* what;
        TARN_RESULT result;
        TARN_RESULT expected;
    } cases[] = {
        {"connect without a name", TarnConnectMaster(master_, 0, nullptr, nullptr, 0),
         TARN_E_INVALID_POINTER},
        {"connect with an empty name", TarnConnectMaster(master_, 0, empty.c_str(), nullptr, 0),
         TARN_E_INVALID_POINTER},
        {"mode 1 without a second name", TarnConnectMaster(master_, 1, adapter.c_str(), nullptr, 0),
         TARN_E_INVALID_POINTER},
        {"mode 1 with an empty second name",
         TarnConnectMaster(master_, 1, adapter.c_str(), empty.c_str(), 0), TARN_E_INVALID_POINTER},
        {"connect to no master", TarnConnectMaster(0, 0, adapter.c_str(), nullptr, 0),
         TARN_E_BAD_OBJECT},
        {"disconnect while not connected", TarnDisconnectMaster(master_), TARN_E_NOT_CONNECTED},
        {"attach without a queue", TarnAttachMaster(master_, "sim:x", 0), TARN_E_BAD_OBJECT},
        {"attach with a master as queue", TarnAttachMaster(master_, "sim:x", master_),
         TARN_E_BAD_OBJECT},
        {"attach without a name", TarnAttachMaster(master_, nullptr, queue),
         TARN_E_INVALID_POINTER},
        {"detach without a queue", TarnDetachMasterW(master_, u"sim:x", 0), TARN_E_BAD_OBJECT},
        {"detach without a name", TarnDetachMasterW(master_, nullptr, queue),
         TARN_E_INVALID_POINTER},
        {"adapters without a count", TarnMasterGetAdapters(master_, nullptr, nullptr, nullptr),
         TARN_E_INVALID_POINTER},
        {"the base cycle time of a master without configuration",
         TarnSetExternalCycleTime(master_, ~std::uint64_t{0}), TARN_E_INVALID_TIME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    const TARN_RESULT unknown =
        TarnConnectMaster(master_, 0, u"sim:/no/such/segment.xml", nullptr, 0);
    EXPECT_TRUE(TARN_FAILED(unknown)) << std::hex << unknown;
    // Started, the master has no channel open yet.
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// Attach and detach on the application's queue: an attach the driver refuses and the detach of
// an adapter that is no channel are refused at once and leave no pending bit; the stored result
// is the outcome of the last one that settled.
TEST_F(Connection, AttachAndDetachOnTheApplicationsQueue)
{
    const std::string adapter = segment("basic.xml");
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &queue), TARN_S_OK);
    const std::uintptr_t word = master_word(queue);
    EXPECT_TRUE(TARN_FAILED(TarnAttachMaster(master_, "sim:/no/such/file.xml", queue)));
    ASSERT_EQ(TarnAttachMaster(master_, adapter.c_str(), queue), TARN_S_PENDING);
    settle(queue, word);
    std::uint32_t bits = 0;
    TARN_RESULT stored = 0xFFFF;
    ASSERT_EQ(TarnMasterGetStatus(master_, &bits, &stored), TARN_S_OK);
    EXPECT_EQ(bits & kLinkBits, kConnected);
    EXPECT_EQ(stored, TARN_S_OK);
    EXPECT_TRUE(time_advances(20'000'000));

    const TARN_RESULT refused = TarnDetachMaster(master_, "sim:not-a-channel", queue);
    EXPECT_TRUE(TARN_FAILED(refused)) << std::hex << refused;
    EXPECT_EQ(TarnMasterRefreshStatus(master_, queue), TARN_S_PENDING);
    settle(queue, word);
    ASSERT_EQ(TarnMasterGetStatus(master_, &bits, &stored), TARN_S_OK);
    EXPECT_EQ(bits & kLinkBits, kConnected);
    EXPECT_EQ(stored, refused);

    ASSERT_EQ(TarnDetachMaster(master_, adapter.c_str(), queue), TARN_S_PENDING);
    settle(queue, word);
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// A name in UTF-16 that is not ASCII reaches the driver as the UTF-8 file name it stands for.
TEST_F(Connection, AUtf16NameReachesTheDriverAsItsUtf8Text)
{
    const std::string adapter = segment("s\xC3\xA9gment-\xE2\x82\xAC.xml");
    const std::u16string name = wide(adapter);
    ASSERT_NE(name.size(), adapter.size());
    ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
    EXPECT_EQ(status() & kLinkBits, kConnected);
    // The same channel, named in UTF-16 again, detaches.
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(50, &queue), TARN_S_OK);
    const std::uintptr_t word = master_word(queue);
    ASSERT_EQ(TarnDetachMasterW(master_, name.c_str(), queue), TARN_S_PENDING);
    settle(queue, word);
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// The about document, the folder names and the adapter list.
TEST_F(Connection, InformationExports)
{
    std::uint32_t size = 0;
    ASSERT_EQ(TarnMasterAbout(master_, nullptr, &size), TARN_S_OK);
    EXPECT_EQ(size, 2048u);
    std::vector<char> about(size);
    std::uint32_t small = 100;
    EXPECT_EQ(TarnMasterAbout(master_, about.data(), &small), TARN_E_ENCODE);
    ASSERT_EQ(TarnMasterAbout(master_, about.data(), &size), TARN_S_OK);
    const std::string document(about.data());
    EXPECT_EQ(document.size(), size);
    EXPECT_EQ(document.rfind("<root><about><product>", 0), 0u) << document;
    EXPECT_NE(document.find("<ID>Link</ID>"), std::string::npos) << document;
    EXPECT_NE(document.find("<version>2.5.24642.0<class></class></version>"), std::string::npos);
    EXPECT_NE(document.find("<type>release</type>"), std::string::npos);
    EXPECT_EQ(document.substr(document.size() - 23), "</build></about></root>");

    const std::string folder = (folder_ / "files").string();
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    std::uint16_t length = 4;
    EXPECT_EQ(TarnGetMasterFolderName(master_, buffer, &length), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, folder.size() + 1);
    EXPECT_EQ(std::string(buffer), folder.substr(0, 3));
    length = 0;
    EXPECT_EQ(TarnGetMasterFolderShareName(master_, nullptr, &length), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(TarnGetMasterFolderShareName(master_, buffer, &length), TARN_S_OK);
    EXPECT_STREQ(buffer, "share");
    length = 3;
    EXPECT_EQ(TarnGetMasterFolderShareName(master_, nullptr, &length), TARN_E_INVALID_POINTER);

    // The master's list is the driver's.
    char names[4096] = {};
    std::uint32_t names_size = sizeof(names);
    std::uint32_t count = 0;
    ASSERT_EQ(TarnMasterGetAdapters(master_, names, &names_size, &count), TARN_S_OK);
    char16_t wide_names[4096] = {};
    std::uint32_t wide_size = sizeof(wide_names);
    std::uint32_t wide_count = 0;
    ASSERT_EQ(TarnMasterGetAdaptersW(master_, wide_names, &wide_size, &wide_count), TARN_S_OK);
    EXPECT_EQ(count, wide_count);
    std::uint16_t driver_count = 0;
    const char16_t* const* driver_names = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &driver_count, &driver_names), TARN_S_OK);
    EXPECT_EQ(count, driver_count);
    EXPECT_EQ(TarnMasterProcessIncomingFrames(master_), TARN_S_OK);
}

// On the polled platform the application runs the master's work: attach and detach on its queue
// settle while it processes its context, no offline timer paces a cycle, and a disconnect, which
// would have to wait in the caller, is refused.
class PolledConnection : public Connection {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(start_library("threads.count=0\n"));
        ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context_), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextInitialize(context_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(64, &queue_), TARN_S_OK);
        ASSERT_EQ(tarn_test::create_polled(context_, "Polled", queue_, &master_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnMasterDestroyMaster(master_, queue_), TARN_S_PENDING);
            tarn_test::process_all(context_, queue_);
            master_ = 0;
        }
        if (context_ != 0) {
            EXPECT_EQ(TarnMasterContextDestroy(context_), TARN_S_OK);
        }
        if (queue_ != 0) {
            EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        }
        Connection::TearDown();
    }

    TARN_HANDLE context_ = 0;
    TARN_HANDLE queue_ = 0;
};

TEST_F(PolledConnection, TheApplicationRunsTheLinkAndNoTimerPacesACycle)
{
    const std::string adapter = segment("basic.xml");
    ASSERT_EQ(TarnAttachMaster(master_, adapter.c_str(), queue_), TARN_S_PENDING);
    tarn_test::process_all(context_, queue_);
    EXPECT_EQ(status() & kLinkBits, kConnected);
    // Nothing arrives for the application to run while it waits: no timer posts a tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::uint32_t run = 99;
    EXPECT_EQ(TarnMasterContextProcessTasks(context_, TARN_EXECUTOR_CLASS_ALL, 64,
                                            tarn_test::kNoLimit, &run, 0, nullptr),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(run, 0u);
    EXPECT_EQ(TarnDisconnectMaster(master_), TARN_E_NOT_IMPLEMENTED);
    ASSERT_EQ(TarnDetachMaster(master_, adapter.c_str(), queue_), TARN_S_PENDING);
    tarn_test::process_all(context_, queue_);
    EXPECT_EQ(status() & kLinkBits, kNoChannel);
}

// A configuration with mailbox slaves loads and is dropped again on the polled platform: the
// mailbox transport's cycle client, whose deliveries run in the RT environment, goes with its
// configuration once the application's run of the context has passed them.
TEST_F(PolledConnection, AConfigurationWithMailboxSlavesIsLoadedAndReplaced)
{
    const std::string adapter = segment("basic.xml");
    ASSERT_EQ(TarnAttachMaster(master_, adapter.c_str(), queue_), TARN_S_PENDING);
    tarn_test::process_all(context_, queue_);
    std::ifstream file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    std::stringstream read;
    read << file.rdbuf();
    const std::string eni = read.str();
    ASSERT_FALSE(eni.empty());
    for (int load = 0; load < 2; ++load) {
        TARN_HANDLE configurator = 0;
        ASSERT_EQ(TarnMasterConfiguratorCreate(master_, queue_, &configurator), TARN_S_OK);
        const auto settle = [&](TARN_RESULT started) {
            EXPECT_EQ(started, TARN_S_PENDING);
            tarn_test::process_all(context_, queue_);
            std::uint32_t state = 0;
            TARN_RESULT result = TARN_E_GENERAL;
            EXPECT_EQ(TarnMasterConfiguratorGetStatus(configurator, &state, &result), TARN_S_OK);
            return result;
        };
        EXPECT_EQ(settle(TarnMasterConfiguratorAttach(configurator, 0)), TARN_S_OK)
            << "load " << load;
        EXPECT_EQ(settle(TarnMasterConfiguratorLoadENI(configurator, eni.data(),
                                                       static_cast<std::uint32_t>(eni.size()))),
                  TARN_S_OK)
            << "load " << load;
        EXPECT_EQ(settle(TarnMasterConfiguratorDetach(configurator)), TARN_S_OK) << "load " << load;
        std::uint32_t state = 0;
        TARN_RESULT result = TARN_S_OK;
        EXPECT_EQ(TarnMasterConfiguratorGetStatus(configurator, &state, &result), TARN_S_OK);
        EXPECT_NE(state & TARN_CONFIGURATOR_STATE_IDLE, 0u) << "load " << load;
        EXPECT_EQ(TarnMasterConfiguratorDestroy(configurator), TARN_S_OK);
    }
    std::uint16_t count = 0;
    EXPECT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_GT(count, 0u);
    ASSERT_EQ(TarnDetachMaster(master_, adapter.c_str(), queue_), TARN_S_PENDING);
    tarn_test::process_all(context_, queue_);
}

} // namespace
