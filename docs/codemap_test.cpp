// The codemap of docs/ARCHITECTURE.md against the tree: every folder it names exists, and every
// folder that holds a file of the tree stands in it, itself or below a folder it names.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = TARN_SOURCE_DIR;

// The folders of the first column of the table under "## Codemap", without their final '/'.
std::set<std::string> codemap_folders()
{
    std::ifstream in(kRoot / "docs" / "ARCHITECTURE.md");
    std::set<std::string> folders;
    std::string line;
    bool inside = false;
    static const std::regex folder("`([^`]+)/`");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = line == "## Codemap";
            continue;
        }
        if (!inside || line.rfind("| `", 0) != 0) {
            continue;
        }
        const std::string first_cell = line.substr(1, line.find(" |", 1));
        for (std::sregex_iterator match(first_cell.begin(), first_cell.end(), folder), end;
             match != end; ++match) {
            folders.insert((*match)[1].str());
        }
    }
    return folders;
}

// Folders of the tree that hold a file, relative to its root: neither git's nor what .gitignore
// leaves out (build and output folders, caches), nor test fixtures, which mirror trees of their
// own.
std::set<std::string> folders_with_files()
{
    std::set<std::string> folders;
    fs::recursive_directory_iterator it(kRoot);
    for (const fs::recursive_directory_iterator end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const bool ignored_at_top =
            it.depth() == 0 && (name.rfind("build", 0) == 0 || name == "out" || name == ".cache");
        if (it->is_directory() && (name == ".git" || name == "testdata" || ignored_at_top)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it.depth() > 0) {
            folders.insert(fs::relative(it->path().parent_path(), kRoot).string());
        }
    }
    return folders;
}

bool named_or_below(const std::string& folder, const std::set<std::string>& named)
{
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (named.count(at.string()) != 0) {
            return true;
        }
    }
    return false;
}

TEST(Codemap, NamesFoldersThatExist)
{
    const std::set<std::string> named = codemap_folders();
    ASSERT_FALSE(named.empty()) << "no codemap rows in docs/ARCHITECTURE.md";
    for (const std::string& folder : named) {
        EXPECT_TRUE(fs::is_directory(kRoot / folder))
            << "the codemap names " << folder << "/, which the tree does not have";
    }
}

TEST(Codemap, CoversEveryFolderThatHoldsAFile)
{
    const std::set<std::string> named = codemap_folders();
    for (const std::string& folder : folders_with_files()) {
        EXPECT_TRUE(named_or_below(folder, named))
            << folder << "/ holds files but stands nowhere in the codemap of docs/ARCHITECTURE.md";
    }
}

} // namespace
