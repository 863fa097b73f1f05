// docs/INI-KEYS.md against the library's sources: every key the library reads is listed there,
// and every key listed there is one the library reads.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = TARN_SOURCE_DIR;

// The forms in which the library names the keys it reads: a line of the settings table, an
// attach during an INI load (SVC_INI_ATTACH_VARIABLE, the threads module's attach, the parser's
// own TarnIniParserExAttachLookUpVariable), a key constant (..._KEY[] = "...") and the table of
// the thread keys.
const std::regex kKeyForms[] = {
    std::regex(R"re(\{\s*k\w*Section\s*,\s*"([^"]+)")re"),
    std::regex(R"re(SVC_INI_ATTACH_VARIABLE\s*,[^;"]*?"([^"]+)")re"),
    std::regex(R"re(\battach\(\s*"([^"]+)")re"),
    std::regex(R"re(_KEY\[\]\s*=\s*"([^"]+)")re"),
    std::regex(R"re(AttachLookUpVariable\([^;"]*?"([^"]+)")re"),
    std::regex(R"re("(threads\.[0-9]+\.[a-z.]+)")re"),
    std::regex(R"re("(task\.[0-9]+\.[a-z.]+)")re"),
    std::regex(R"re("(transitiontable\[%c\]\[%c\]\[%c\]\.[a-z]+)")re"),
};

std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The document names the keys of the four executor threads once, as "threads.<n>." and
// "task.<n>.".
std::string as_documented(const std::string& key)
{
    static const std::regex thread_index(R"(^threads\.[0-9]+\.)");
    static const std::regex task_index(R"(^task\.[0-9]+\.)");
    static const std::regex cell(R"(^transitiontable\[%c\]\[%c\]\[%c\])");
    return std::regex_replace(
        std::regex_replace(std::regex_replace(key, thread_index, "threads.<n>."), task_index,
                           "task.<n>."),
        cell, "transitiontable[o][c][r]");
}

bool is_library_source(const fs::path& path)
{
    const std::string name = path.filename().string();
    const std::string text = path.string();
    return (path.extension() == ".cpp" || path.extension() == ".h") &&
           name.find("_test") == std::string::npos && name.find("_bench") == std::string::npos &&
           text.find("testdata") == std::string::npos;
}

// Each key with the first file that reads it.
std::map<std::string, std::string> keys_in_sources()
{
    std::map<std::string, std::string> keys;
    for (const char* folder :
         {"core", "runtime", "master", "process", "lib", "transport", "slaves", "topology",
          "piservices", "mailbox", "protocols", "diagnostics", "remote"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kRoot / folder)) {
            if (!entry.is_regular_file() || !is_library_source(entry.path())) {
                continue;
            }
            const std::string text = contents(entry.path());
            for (const std::regex& form : kKeyForms) {
                for (std::sregex_iterator match(text.begin(), text.end(), form), end; match != end;
                     ++match) {
                    keys.emplace(as_documented((*match)[1].str()),
                                 fs::relative(entry.path(), kRoot).string());
                }
            }
        }
    }
    return keys;
}

// The keys in the first column of the document's tables.
std::set<std::string> keys_in_document()
{
    std::set<std::string> keys;
    std::istringstream text(contents(kRoot / "docs" / "INI-KEYS.md"));
    static const std::regex row(R"(^\| `([^`]+)` \|)");
    std::string line;
    std::smatch match;
    while (std::getline(text, line)) {
        if (std::regex_search(line, match, row)) {
            keys.insert(match[1].str());
        }
    }
    return keys;
}

TEST(IniKeys, EveryKeyTheLibraryReadsIsDocumented)
{
    const std::set<std::string> documented = keys_in_document();
    ASSERT_FALSE(documented.empty()) << "no key rows in docs/INI-KEYS.md";
    for (const auto& [key, file] : keys_in_sources()) {
        EXPECT_EQ(documented.count(key), 1u)
            << "\"" << key << "\" (read in " << file << ") is missing in docs/INI-KEYS.md";
    }
}

TEST(IniKeys, EveryDocumentedKeyIsOneTheLibraryReads)
{
    const std::map<std::string, std::string> read = keys_in_sources();
    for (const std::string& key : keys_in_document()) {
        EXPECT_EQ(read.count(key), 1u)
            << "docs/INI-KEYS.md lists \"" << key << "\", which the library does not read";
    }
}

} // namespace
