// Generic files, file search and path joins, in a temporary directory of their own.
#include "core/files/files.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// Runs the stream wrappers, the directory search and the path joins against real files and tables
// of expected results. The fixture makes a fresh directory for each test that uses it and removes
// it afterwards, so those tests share no files. Its helpers write and read files without the
// functions under test, which keeps a fault there from hiding itself. The stream tests replay rows
// or scripts of steps, the search tests compare whole listings, and the joins need no directory
// because they handle text alone.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarn_files_XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place and creates the directory, so it
        // needs a writable string, and pattern holds the real name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all deletes symbolic links without following them, so the link loops built by one of
    // the tests do not trap the cleanup.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write_file(const std::string& name, const std::string& content) const
    {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the caller opens it.
        std::ofstream(path(name), std::ios::binary) << content;
    }

    std::string read_file(const std::string& name) const
    {
        // A file that cannot be opened gives an empty string, the same as an empty file.
        std::string content;
        if (std::FILE* in = std::fopen(path(name).c_str(), "rb")) {
            char buffer[256];
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0) {
                // Appending by count keeps zero bytes, which the script that writes beyond the end
                // of its file relies on.
                content.append(buffer, got);
            }
            std::fclose(in);
        }
        return content;
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Opening

struct OpenCase {
    const char* what;
    const char* name; // relative to the temporary directory; null: pass a null path
    const char* mode; // null: pass a null mode
    bool create_first;
    bool opens;
};

// The rows share one directory, so a row that expects a missing file, or expects the mode to
// create one, needs a name that no earlier row has used.
TEST_F(FilesTest, OpenFollowsTheStreamModes)
{
    const OpenCase cases[] = {
        {"read an existing file", "present.txt", "rb", true, true},
        {"read a missing file", "missing.txt", "rb", false, false},
        {"write creates the file", "new.txt", "wb", false, true},
        {"append creates the file", "new2.txt", "ab", false, true},
        {"update needs the file", "missing2.txt", "r+b", false, false},
        {"a directory is not a file", ".", "rb", false, false},
        {"null path", nullptr, "rb", false, false},
        {"null mode", "present.txt", nullptr, true, false},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A row with a null name must leave create_first false, because write_file builds a
        // std::string from the name.
        if (c.create_first) {
            write_file(c.name, "x");
        }
        // The joined path is kept in a variable so that the pointer from c_str stays valid during
        // the open call.
        const std::string full = c.name != nullptr ? path(c.name) : std::string();
        TARN_GENERIC_FILE* file =
            TarnGenericFileOpen(c.name != nullptr ? full.c_str() : nullptr, c.mode);
        EXPECT_EQ(file != nullptr, c.opens);
        if (file != nullptr) {
            EXPECT_EQ(TarnGenericFileClose(file), 0);
        }
    }
}

TEST_F(FilesTest, NullHandlesAndBadLengthsAreRefused)
{
    char buffer[4];
    EXPECT_EQ(TarnGenericFileClose(nullptr), -1);
    EXPECT_EQ(TarnGenericFileRead(nullptr, buffer, 4), -1);
    EXPECT_EQ(TarnGenericFileWrite(nullptr, buffer, 4), -1);
    EXPECT_EQ(TarnGenericFileSetPos(nullptr, 0), -1);
    EXPECT_EQ(TarnGenericFileGetPos(nullptr), -1);
    EXPECT_EQ(TarnGenericFileGetSize(nullptr), -1);

    write_file("f", "abcd");
    // Update mode allows both reading and writing, so the -1 results below come from the arguments
    // and not from the direction of the stream.
    TARN_GENERIC_FILE* file = TarnGenericFileOpen(path("f").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(TarnGenericFileRead(file, nullptr, 4), -1);
    EXPECT_EQ(TarnGenericFileRead(file, buffer, -1), -1);
    EXPECT_EQ(TarnGenericFileWrite(file, nullptr, 4), -1);
    EXPECT_EQ(TarnGenericFileWrite(file, buffer, -1), -1);
    // The wrapper does not test for a negative position itself; fseek refuses it and the failure
    // becomes -1.
    EXPECT_EQ(TarnGenericFileSetPos(file, -1), -1);
    EXPECT_EQ(TarnGenericFileClose(file), 0);
}

// ---------------------------------------------------------------------------------------------
// Reading, writing and positions: each step of a script runs on one open file and checks its
// result and, where given, the bytes read.

enum class Op { Write, Read, SetPos, GetPos, GetSize };

struct Step {
    Op op;
    // GetPos and GetSize ignore this; their rows hold 0.
    std::int32_t argument; // length for read and write, position for SetPos
    std::int32_t expected; // the call's result
    // Null only for steps that move no bytes. A read that expects nothing needs "" because the
    // result is compared with this text.
    const char* data;      // bytes to write, or the bytes a read must return
};

struct Script {
    const char* what;
    // Null needs a mode that creates the file, such as "w+b", or the open fails and ends the test.
    const char* initial; // file content before opening; null: no file
    const char* mode;
    std::vector<Step> steps;
    // A string_view with a counted length, so that the zeros in "ab\0\0\0\0z" belong to the
    // expected 7 bytes instead of ending the text after "ab".
    std::string_view final_content; // the file after closing
};

TEST_F(FilesTest, ReadWriteSeekAndSizeFollowTheStreams)
{
    // In the first script, SetPos between the write and the read is more than a rewind: C requires
    // a flush or a positioning call when an update stream turns from writing to reading. In the
    // gap script, position 6 on a 2-byte file succeeds, and the one byte written there makes the
    // size 7, with zeros at offsets 2 to 5.
    const Script scripts[] = {
        {"write then read back",
         nullptr,
         "w+b",
         {{Op::Write, 5, 5, "hello"},
          {Op::GetPos, 0, 5, nullptr},
          {Op::SetPos, 0, 0, nullptr},
          {Op::Read, 5, 5, "hello"},
          {Op::Read, 5, 0, ""}},
         "hello"sv},
        {"a read is cut at the end of the file",
         "abc",
         "rb",
         {{Op::Read, 10, 3, "abc"}, {Op::GetPos, 0, 3, nullptr}},
         "abc"sv},
        {"size leaves the position at the end, so a read finds nothing until the position is set",
         "0123456789",
         "rb",
         {{Op::Read, 2, 2, "01"},
          {Op::GetSize, 0, 10, nullptr},
          {Op::GetPos, 0, 10, nullptr},
          {Op::Read, 4, 0, ""},
          {Op::SetPos, 3, 3, nullptr},
          {Op::Read, 4, 4, "3456"}},
         "0123456789"sv},
        {"a position beyond the end is accepted and writing there fills the gap",
         "ab",
         "r+b",
         {{Op::SetPos, 6, 6, nullptr},
          {Op::GetPos, 0, 6, nullptr},
          {Op::Write, 1, 1, "z"},
          {Op::GetSize, 0, 7, nullptr}},
         "ab\0\0\0\0z"sv},
        {"append writes behind the old content",
         "one",
         "ab",
         {{Op::Write, 3, 3, "two"}},
         "onetwo"sv},
        {"writing over the middle keeps the rest",
         "abcdef",
         "r+b",
         {{Op::SetPos, 2, 2, nullptr}, {Op::Write, 2, 2, "XY"}, {Op::GetSize, 0, 6, nullptr}},
         "abXYef"sv},
        {"an empty file has size 0", "", "rb", {{Op::GetSize, 0, 0, nullptr}}, ""sv},
        {"a read-only stream writes nothing", "abc", "rb", {{Op::Write, 3, 0, "xyz"}}, "abc"sv},
    };
    int index = 0;
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        // A file of its own for each script, script0, script1 and so on, so that no script sees
        // what another left behind.
        const std::string name = "script" + std::to_string(index++);
        if (script.initial != nullptr) {
            write_file(name, script.initial);
        }
        TARN_GENERIC_FILE* file = TarnGenericFileOpen(path(name).c_str(), script.mode);
        ASSERT_NE(file, nullptr);
        int step_number = 0;
        for (const Step& step : script.steps) {
            SCOPED_TRACE("step " + std::to_string(step_number++));
            switch (step.op) {
            case Op::Write:
                EXPECT_EQ(TarnGenericFileWrite(file, step.data, step.argument), step.expected);
                break;
            case Op::Read: {
                // The read length comes from the table, so a row may ask for at most 64 bytes; the
                // largest now is 10.
                char buffer[64] = {};
                const std::int32_t got = TarnGenericFileRead(file, buffer, step.argument);
                EXPECT_EQ(got, step.expected);
                // A result of -1 must not reach the cast, where it would become a huge length.
                if (got >= 0) {
                    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), step.data);
                }
                break;
            }
            case Op::SetPos:
                EXPECT_EQ(TarnGenericFileSetPos(file, step.argument), step.expected);
                break;
            case Op::GetPos:
                EXPECT_EQ(TarnGenericFileGetPos(file), step.expected);
                break;
            case Op::GetSize:
                EXPECT_EQ(TarnGenericFileGetSize(file), step.expected);
                break;
            }
        }
        // The close has to come before the comparison, since written bytes may stay in the
        // stream's buffer until then.
        EXPECT_EQ(TarnGenericFileClose(file), 0);
        EXPECT_EQ(read_file(name), script.final_content);
    }
}

// ---------------------------------------------------------------------------------------------
// File search

std::map<std::string, std::uint8_t> list_directory(const std::string& directory)
{
    // The map sorts by name, so the comparison does not depend on the order in which the file
    // system returns the entries.
    std::map<std::string, std::uint8_t> entries;
    TARN_FILE_FIND* find = TarnFileFindOpen(directory.c_str());
    EXPECT_NE(find, nullptr);
    // 0xFF is neither of the two flag values. It is set again before each advance, so an entry
    // whose flag was not written shows up as 255 in the listing instead of repeating the flag
    // before it.
    std::uint8_t flag = 0xFF;
    while (const char* name = TarnFileFindNext(find, &flag)) {
        EXPECT_TRUE(entries.emplace(name, flag).second) << "returned twice: " << name;
        flag = 0xFF;
    }
    EXPECT_EQ(TarnFileFindNext(find, &flag), nullptr) << "a finished search stays finished";
    TarnFileFindClose(find);
    return entries;
}

TEST_F(FilesTest, SearchReturnsEveryEntryWithItsDirectoryFlag)
{
    write_file("only.txt", "x");
    EXPECT_EQ(list_directory(dir_.string()),
              (std::map<std::string, std::uint8_t>{{".", 1}, {"..", 1}, {"only.txt", 0}}));

    fs::create_directory(dir_ / "sub");
    write_file("sub/inner.xml", "y");
    // A trailing separator on the directory path makes no difference.
    EXPECT_EQ(
        list_directory(dir_.string() + "/"),
        (std::map<std::string, std::uint8_t>{{".", 1}, {"..", 1}, {"only.txt", 0}, {"sub", 1}}));
    // inner.xml appears here but not in the listing of the parent above, which shows that a search
    // stays on one level.
    EXPECT_EQ(list_directory(path("sub")),
              (std::map<std::string, std::uint8_t>{{".", 1}, {"..", 1}, {"inner.xml", 0}}));
}

TEST_F(FilesTest, SearchOfAMissingDirectoryEndsAtOnce)
{
    for (const std::string& missing : {path("nowhere"), std::string(), path("only.txt")}) {
        SCOPED_TRACE(missing);
        write_file("only.txt", "x"); // a file is not a directory either
        // The iterator is created even though the path cannot be searched, because opening does
        // not touch the directory. The first advance fails to open it, and the second checks that
        // the failure is remembered.
        TARN_FILE_FIND* find = TarnFileFindOpen(missing.c_str());
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(TarnFileFindNext(find, nullptr), nullptr);
        EXPECT_EQ(TarnFileFindNext(find, nullptr), nullptr);
        TarnFileFindClose(find);
    }
    EXPECT_EQ(TarnFileFindOpen(nullptr), nullptr);
    EXPECT_EQ(TarnFileFindNext(nullptr, nullptr), nullptr);
    TarnFileFindClose(nullptr);
}

TEST_F(FilesTest, SearchWithoutReadingAnEntryClosesCleanly)
{
    // No advance means that no directory stream was opened, so this covers the close that has just
    // the iterator to free.
    TARN_FILE_FIND* find = TarnFileFindOpen(dir_.string().c_str());
    ASSERT_NE(find, nullptr);
    TarnFileFindClose(find);
}

// Walks a tree the way a caller that collects description files does: it descends into every
// entry flagged as a directory. Returns the number of entries seen, or -1 when it went deeper than
// any real tree here.
int walk(const std::string& directory, int depth)
{
    // Turns endless descent into a result: if links were followed, the loops in the test below
    // would pass depth 16 and give -1 instead of recursing without end.
    if (depth > 16) {
        return -1;
    }
    TARN_FILE_FIND* find = TarnFileFindOpen(directory.c_str());
    int seen = 0;
    std::uint8_t is_directory = 0;
    while (const char* name = TarnFileFindNext(find, &is_directory)) {
        const std::string entry = name;
        // Both are flagged as directories, so without this check the walk would enter the same
        // directory again or climb out of the tree.
        if (entry == "." || entry == "..") {
            continue;
        }
        ++seen;
        if (is_directory != 0) {
            const int below = walk(directory + "/" + entry, depth + 1);
            // Leaves the loop instead of returning, so that the search is closed at this level too
            // while -1 travels up to the first caller.
            if (below < 0) {
                seen = -1;
                break;
            }
            seen += below;
        }
    }
    TarnFileFindClose(find);
    return seen;
}

// Builds a small tree whose links point to the top, to their own directory, to a parent and at
// each other. If links were entered the walk would give -1. Without that it adds 3 entries at the
// top, 2 in a and 3 in a/b, which makes 8.
TEST_F(FilesTest, SearchDoesNotFollowSymbolicLinksIntoLoops)
{
    fs::create_directories(dir_ / "a" / "b");
    write_file("a/b/file.xml", "z");
    fs::create_directory_symlink(dir_, dir_ / "a" / "b" / "to_top"); // back to the top
    fs::create_directory_symlink(".", dir_ / "a" / "self");          // to itself
    fs::create_directory_symlink("../a", dir_ / "a" / "b" / "up");   // to its parent
    fs::create_symlink("loop2", dir_ / "loop1");                     // a loop of dangling links
    fs::create_symlink("loop1", dir_ / "loop2");

    const auto in_b = list_directory(path("a/b"));
    EXPECT_EQ(in_b, (std::map<std::string, std::uint8_t>{
                        {".", 1}, {"..", 1}, {"file.xml", 0}, {"to_top", 0}, {"up", 0}}));
    const auto top = list_directory(dir_.string());
    // at throws when the name is missing, so this checks that a link without a reachable target is
    // still listed, as well as its flag.
    EXPECT_EQ(top.at("loop1"), 0);
    EXPECT_EQ(top.at("loop2"), 0);

    // a, a/b, a/self, a/b/file.xml, a/b/to_top, a/b/up, loop1, loop2: each seen once.
    EXPECT_EQ(walk(dir_.string(), 0), 8);
}

// ---------------------------------------------------------------------------------------------
// Path joins

struct JoinCase {
    const char* directory;
    const char* name;
    std::size_t size;
    TARN_RESULT result;
    // Kept apart from result because names that leave the directory succeed in the plain join and
    // fail in the strict one.
    TARN_RESULT inside_result;
    // Null in the row of size 0, where no text is compared.
    const char* joined; // for both joins when they succeed
};

TEST(FilePathJoin, ChecksBoundsAndAddsTheSeparatorWhenMissing)
{
    // "base" with "/etc/passwd" gives a double slash because the separator depends on the end of
    // the directory alone, not on how the name starts. An empty name still gets the separator:
    // "dir" becomes "dir/".
    const JoinCase cases[] = {
        {"/var/tarn", "cfgmqor.xml", 64, TARN_S_OK, TARN_S_OK, "/var/tarn/cfgmqor.xml"},
        {"/var/tarn/", "cfgmqor.xml", 64, TARN_S_OK, TARN_S_OK, "/var/tarn/cfgmqor.xml"},
        {"", "cfgmqor.xml", 64, TARN_S_OK, TARN_S_OK, "cfgmqor.xml"},
        {"dir", "", 64, TARN_S_OK, TARN_S_OK, "dir/"},
        {"ab", "cd", 6, TARN_S_OK, TARN_S_OK, "ab/cd"}, // exactly fits with its terminator
        {"ab", "cd", 5, TARN_E_BUFFER_LIMIT, TARN_E_BUFFER_LIMIT, ""},
        {"ab/", "cd", 6, TARN_S_OK, TARN_S_OK, "ab/cd"},
        {"ab", "cd", 0, TARN_E_BUFFER_LIMIT, TARN_E_BUFFER_LIMIT, nullptr},
        {"base", "../etc/passwd", 64, TARN_S_OK, TARN_E_INVALID_ARGUMENTS, "base/../etc/passwd"},
        {"base", "sub/../../x", 64, TARN_S_OK, TARN_E_INVALID_ARGUMENTS, "base/sub/../../x"},
        {"base", "..", 64, TARN_S_OK, TARN_E_INVALID_ARGUMENTS, "base/.."},
        {"base", "/etc/passwd", 64, TARN_S_OK, TARN_E_INVALID_ARGUMENTS, "base//etc/passwd"},
        {"base", "..name/x..", 64, TARN_S_OK, TARN_S_OK, "base/..name/x.."},
        {"base", "sub/./file", 64, TARN_S_OK, TARN_S_OK, "base/sub/./file"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " + " + c.name + " in " + std::to_string(c.size));
        // The size column is passed on as the size of this buffer, so no row may exceed 64.
        char out[64];
        // The filler holds no terminator, so a match below proves that the join wrote its own,
        // also for the empty string after a failure.
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(file_path_join(out, c.size, c.directory, c.name), c.result);
        if (c.size != 0) {
            EXPECT_STREQ(out, c.result == TARN_S_OK ? c.joined : "");
        } else {
            EXPECT_EQ(out[0], '#') << "nothing is written into a buffer of size 0";
        }
        // Filled again so that the second join cannot pass on text left by the first.
        std::memset(out, '#', sizeof(out));
        EXPECT_EQ(file_path_join_inside(out, c.size, c.directory, c.name), c.inside_result);
        if (c.size != 0) {
            EXPECT_STREQ(out, c.inside_result == TARN_S_OK ? c.joined : "");
        }
    }
    // The buffer can stay uninitialised, since a null argument is refused before anything is read
    // from or written to it.
    char out[8];
    EXPECT_EQ(file_path_join(nullptr, 8, "a", "b"), TARN_E_INVALID_POINTER);
    EXPECT_EQ(file_path_join(out, 8, nullptr, "b"), TARN_E_INVALID_POINTER);
    EXPECT_EQ(file_path_join(out, 8, "a", nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(file_path_join_inside(out, 8, "a", nullptr), TARN_E_INVALID_POINTER);
}

} // namespace
