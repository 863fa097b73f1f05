// The check of the library names that remote clients send: only a library in the allowed folder
// is started, however the name is written.
#include "piservices/processtask/processtask.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(ProcessTaskRemoteNames, OnlyLibrariesInTheAllowedFolderPass)
{
    const fs::path root =
        fs::path(::testing::TempDir()) / ("tarn_ptnames_" + std::to_string(::getpid()));
    const fs::path allowed = root / "allowed";
    const fs::path other = root / "other";
    fs::create_directories(allowed / "sub");
    fs::create_directories(other);
    std::ofstream(allowed / "libtask.so") << "x";
    std::ofstream(allowed / "sub" / "libdeep.so") << "x";
    std::ofstream(other / "libevil.so") << "x";
    fs::create_symlink(other / "libevil.so", allowed / "liblink.so");
    const std::string folder = allowed.string();
    struct Case {
        std::string folder;
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {folder, (allowed / "libtask.so").string(), true},
        {folder + "/", (allowed / "libtask.so").string(), true},
        {"", (allowed / "libtask.so").string(), false},             // no folder: nothing
        {folder, (other / "libevil.so").string(), false},           // elsewhere
        {folder, folder + "/../other/libevil.so", false},           // climbing out
        {folder, (allowed / "liblink.so").string(), false},         // a link out of it
        {folder, (allowed / "sub" / "libdeep.so").string(), false}, // below it
        {folder, (allowed / "libnone.so").string(), false},         // not there
        {folder, "libtask.so", false},                              // the search path's
        {folder, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processtask_remote_name_allowed(c.folder.c_str(), c.path.c_str()), c.allowed)
            << c.folder << " " << c.path;
    }
    // A bare name is the search path's even where the working folder is the allowed one.
    const fs::path working = fs::current_path();
    fs::current_path(allowed);
    EXPECT_FALSE(processtask_remote_name_allowed(folder.c_str(), "libtask.so"));
    EXPECT_TRUE(processtask_remote_name_allowed(folder.c_str(), "./libtask.so"));
    fs::current_path(working);
    fs::remove_all(root);
}

} // namespace
