// What the black-box master tests and the tests of the library as a whole share: an INI file of
// their own, the library section that names the in-process resource manager, and running a polled
// master context until it has nothing left.
#pragma once

#include "tarn/tarn.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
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

// A wait or processing limit that never runs out.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// A folder for a test of the simulated segment "basic": the ESI files and the segment's
// description of the examples folder copied in; the adapter name of the segment there
// ("sim:<folder>/basic.xml").
inline std::string example_segment_folder(const std::filesystem::path& examples,
                                          const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
        fs::copy_file(esi.path(), folder / esi.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
    fs::copy_file(examples / "segments" / "basic.xml", folder / "basic.xml",
                  fs::copy_options::overwrite_existing);
    return "sim:" + (folder / "basic.xml").string();
}

// The library section naming the resource manager at the endpoint, then the extra lines.
inline std::string library_section(const std::string& endpoint, const std::string& extra = "")
{
    return "[QORMaster]\nResourceManager.Location=" + endpoint + "\n" + extra;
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

} // namespace tarn_test
