// The remote start of a process task, reached by a loopback client of the IO-device server: the
// folder check judges the file that the load opens, so a library name written "x.dll" is checked
// as the "libx.so" beside it, whatever else the folder holds.
#include "lib/tarncore/remote_request_test_support.h"
#include "piservices/processtask/processtask_services.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace remote_testing;
using Bytes = std::vector<std::uint8_t>;

Bytes u32_bytes(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

TEST(ProcessTaskRemoteStart, TheFolderCheckJudgesTheFileTheLoadOpens)
{
    const fs::path root = fs::path("/tmp") / ("tarn_ptstart_" + std::to_string(::getpid()));
    const fs::path allowed = root / "allowed";
    const fs::path other = root / "other";
    fs::create_directories(allowed);
    fs::create_directories(other);
    // Not loadable libraries: a start that passes the check fails at the load.
    std::ofstream(allowed / "libtask.so") << "not a library";
    std::ofstream(other / "libevil.so") << "not a library";
    // "evil.dll" lies in the folder, but the load would open the link out of it.
    std::ofstream(allowed / "evil.dll") << "x";
    fs::create_symlink(other / "libevil.so", allowed / "libevil.so");

    RemoteMaster remote("/tmp/tarn_ptstart_m" + std::to_string(::getpid()));
    ASSERT_TRUE(remote.start("processtask.remotefolder=" + allowed.string() + "\n"));
    const auto start = [&](const std::string& name) {
        Bytes text(name.begin(), name.end());
        text.push_back(0);
        return ask(remote, SVC_PROCESSTASK_REMOTE_START_TASK.id, {u32_bytes(1), text}).result;
    };
    struct Case {
        std::string name;
        bool refused;
    };
    const Case cases[] = {
        {(allowed / "task.dll").string(), false}, // opens libtask.so of the folder
        {(allowed / "libtask.so").string(), false},
        {(allowed / "evil.dll").string(), true}, // opens the link out of the folder
        {(allowed / "libevil.so").string(), true},
        {(other / "libevil.so").string(), true},
        {"libtask.so", true}, // the loader's search path
    };
    for (const Case& c : cases) {
        const std::uint32_t result = start(c.name);
        if (c.refused) {
            EXPECT_EQ(result, TARN_E_INVALID_ARGUMENTS) << c.name;
        } else {
            EXPECT_NE(result, TARN_E_INVALID_ARGUMENTS) << c.name;
            EXPECT_TRUE(TARN_FAILED(result)) << c.name << ": no library to load";
            EXPECT_NE(result, 0xFFFFFFFFu) << c.name;
        }
    }
    remote.stop();
    fs::remove_all(root);
}

} // namespace
