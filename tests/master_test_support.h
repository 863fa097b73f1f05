// What the black-box master tests and the tests of the library as a whole share: an INI file of
// their own, the library section that names the in-process resource manager, and running a polled
// master context until it has nothing left.
#pragma once

#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarn_test {

// A temporary INI file with the body, removed again at the end of the test.
class IniFile {
public:
    explicit IniFile(const std::string& body)
    {
        static int counter = 0;
        path_ = ::testing::TempDir() + "tarn_master_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++) + ".ini";
        std::ofstream(path_) << body;
    }
    ~IniFile() { std::remove(path_.c_str()); }
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Waits, within a generous bound, until the condition holds: for what another thread makes true.
template <typename Condition> bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The whole of a file, empty when it does not read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with the first place of from replaced by to; a text without it fails the test.
inline std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A wait or processing limit that never runs out.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The folder (made when missing) with the ESI files of the examples folder's devices, which the
// simulated segment looks for beside its description.
inline void esi_folder(const std::filesystem::path& examples, const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    for (const std::filesystem::directory_entry& esi :
         std::filesystem::directory_iterator(examples / "esi")) {
        std::filesystem::copy_file(esi.path(), folder / esi.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

// A folder for a test's simulated segment: the ESI files of the examples folder's devices and a
// copy of its segment of the name; the adapter name of that copy ("sim:" and its path).
inline std::string segment_folder(const std::filesystem::path& examples,
                                  const std::filesystem::path& folder, const std::string& segment)
{
    esi_folder(examples, folder);
    std::filesystem::copy_file(examples / "segments" / segment, folder / segment,
                               std::filesystem::copy_options::overwrite_existing);
    return "sim:" + (folder / segment).string();
}

// The simulated segment "basic" of the examples folder in a test's folder (see segment_folder).
inline std::string example_segment_folder(const std::filesystem::path& examples,
                                          const std::filesystem::path& folder)
{
    return segment_folder(examples, folder, "basic.xml");
}

// The library section naming the resource manager at the endpoint, then the extra lines. The RT
// thread may run on any CPU, as in lib/tarncore/test_master_ini.h: the masters of parallel tests
// would otherwise all share CPU 1 at real-time priority.
inline std::string library_section(const std::string& endpoint, const std::string& extra = "")
{
    return "[QORMaster]\nResourceManager.Location=" + endpoint + "\nthreads.0.affinity=0\n" + extra;
}

// Runs the polled context's tasks, with the queue's first, until neither the queue nor the context
// has anything left: without executor threads nothing else can add work. The words that tasks
// report on the queue are appended to words when given.
inline void process_all(TARN_HANDLE context, TARN_HANDLE queue,
                        std::vector<std::uintptr_t>* words = nullptr)
{
    for (int round = 0; round < 100000; ++round) {
        std::uintptr_t word = 0;
        const TARN_RESULT result = TarnMasterContextProcessTasks(
            context, TARN_EXECUTOR_CLASS_ALL, 64, kNoLimit, nullptr, queue, &word);
        if (result == TARN_S_STATE_CHANGED && words != nullptr) {
            words->push_back(word);
        }
        if (result == TARN_S_NO_MORE_ITEMS) {
            return;
        }
        ASSERT_TRUE(result == TARN_S_STATE_CHANGED || result == TARN_S_OK ||
                    result == TARN_E_CALL_TIMEOUT)
            << std::hex << result;
    }
    FAIL() << "the polled context never ran out of work";
}

// Creates a master on a polled context, reporting to the queue, and runs every task until nothing
// is left.
inline TARN_RESULT create_polled(TARN_HANDLE context, const char* name, TARN_HANDLE queue,
                                 TARN_HANDLE* master)
{
    TARN_RESULT result = TarnMasterCreateMaster(context, name, queue, master);
    if (result == TARN_S_PENDING) {
        process_all(context, queue);
        result = TARN_S_OK;
    }
    return result;
}

// A master on the polled platform: the library started with "threads.count=0" and an in-process
// resource manager, an application's queue, a polled context and a master of the name on it.
// finish() destroys the master, runs the context until it has nothing left (the words reported on
// the queue appended to words when given), and destroys the context, the queue and the library.
class PolledMaster {
public:
    void start(const char* name)
    {
        ini_ = std::make_unique<IniFile>(
            library_section(resource_manager_.endpoint(), "threads.count=0\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
        ASSERT_EQ(create_polled(context, name, queue, &master), TARN_S_OK);
    }
    void finish(std::vector<std::uintptr_t>* words = nullptr)
    {
        ASSERT_EQ(TarnMasterDestroyMaster(master, queue), TARN_S_PENDING);
        process_all(context, queue, words);
        EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
        TarnVoveDestroy();
    }

    TARN_HANDLE queue = 0;
    TARN_HANDLE context = 0;
    TARN_HANDLE master = 0;

private:
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<IniFile> ini_;
};

// A test of a master of the name on the simulated segment "basic" of the examples folder: the
// library started with an in-process resource manager, the test's own folder (its "files" the
// library's default folder) and master_section() as the master's INI section, the master
// created. connect_and_load() connects it to the segment and loads the example's ENI; at the end
// before_free() runs, then the master is stopped, disconnected and freed.
class ExampleMasterTest : public ::testing::Test {
protected:
    ExampleMasterTest(std::string name, std::filesystem::path examples)
        : name_(std::move(name)), examples_(std::move(examples))
    {
    }

    virtual std::string master_section() const { return ""; }
    virtual void before_free() {}

    void SetUp() override
    {
        folder_ = std::filesystem::path(::testing::TempDir()) /
                  ("tarn_" + name_ + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_ / "files");
        adapter_ = example_segment_folder(examples_, folder_);
        ini_ = std::make_unique<IniFile>(library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n[" +
                                              name_ + "]\n" + master_section()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx(name_.c_str(), &master_), TARN_S_OK);
    }

    void TearDown() override
    {
        if (master_ != 0) {
            before_free();
            TarnStopCyclicOperation(master_);
            TarnDisconnectMaster(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        std::filesystem::remove_all(folder_);
    }

    void connect_and_load()
    {
        const std::u16string name(adapter_.begin(), adapter_.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnLoadConfigFromFileA(master_, (examples_ / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
    }

    tarn::resmgr::Server resource_manager_;
    std::filesystem::path folder_;
    std::string adapter_;
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;

private:
    std::string name_;
    std::filesystem::path examples_;
};

} // namespace tarn_test
