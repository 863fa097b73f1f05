// What the black-box master tests share: an INI file of their own and the library section that
// names the in-process resource manager.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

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

// A wait or processing limit that never runs out.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// The library section naming the resource manager at the endpoint, then the extra lines.
inline std::string library_section(const std::string& endpoint, const std::string& extra = "")
{
    return "[QORMaster]\nResourceManager.Location=" + endpoint + "\n" + extra;
}

} // namespace tarn_test
