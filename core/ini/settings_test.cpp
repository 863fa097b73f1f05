// The library's INI settings: defaults, a full file, the AoE queue size's width, the print-out of
// the source and the INI path.
#include "core/ini/ini_parser.h"
#include "core/ini/settings.h"
#include "core/log/log_test_support.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

#ifndef TARN_INI_TESTDATA
#error "TARN_INI_TESTDATA must name the folder of the test files"
#endif

// The file is shared by three tests: the one that expects every field set, the one on read
// outcomes, and the print-out test, which needs "Verbose" to stay 0 in it.
const std::string kFullIni = std::string(TARN_INI_TESTDATA) + "/settings_full.ini";

// The block as the documented defaults make it.
TARN_INI_PARAMS documented_defaults()
{
    // Value-initialisation zeroes the whole block, so the lines below name just the defaults that
    // are not 0; a field missing here is expected to be 0 or an empty text.
    TARN_INI_PARAMS block{};
    // 0x2000000 is 33554432 bytes, 32 MiB: the smallest size other than 0 that
    // library_settings_check_pool_size accepts, so the defaults pass that check.
    block.memory_pool_size = 0x2000000;
    block.ss_openports = 1;
    block.master_startup_openports = 1;
    block.mailbox_coe_sdo_expedited_enable = 1;
    block.mailbox_max_active_requests = 1000;
    std::strcpy(block.master_pi_layout, "compact");
    block.threads_count = -1;
    block.processimage_max_request_count = 256;
    block.dc_adjustment = 150;
    block.vna_priority = 10;
    std::strcpy(block.resource_manager_location, "127.0.0.1:5200");
    return block;
}

// Compares field by field, so that a failure names the field.
void expect_block(const TARN_INI_PARAMS& got, const TARN_INI_PARAMS& want)
{
// Both macros use EXPECT, not ASSERT, so one run reports all differing fields and not just the
// first.
#define TARN_EXPECT_FIELD(field) EXPECT_EQ(got.field, want.field) << #field
// Texts need their own macro: EXPECT_EQ on two char arrays would compare their addresses, which
// differ for two blocks even when the characters agree.
#define TARN_EXPECT_TEXT(field) EXPECT_STREQ(got.field, want.field) << #field
    TARN_EXPECT_FIELD(memory_pool_size);
    TARN_EXPECT_TEXT(default_folder);
    TARN_EXPECT_TEXT(share_name);
    TARN_EXPECT_FIELD(number_of_nics);
    TARN_EXPECT_FIELD(force_prepared_frames);
    TARN_EXPECT_FIELD(coe_complete_access_timeout_ms);
    TARN_EXPECT_FIELD(mailbox_aoe_timeout_ms);
    TARN_EXPECT_FIELD(mailbox_aoe_cmd_queue_size);
    // These two must stay 0 even when the queue size is too large for its 16 bits. 70000 is
    // 0x11170: the field keeps 0x1170, which is 4464, and the leading 1 must not turn up here.
    TARN_EXPECT_FIELD(reserved_aoe[0]);
    TARN_EXPECT_FIELD(reserved_aoe[1]);
    TARN_EXPECT_FIELD(verbose);
    TARN_EXPECT_FIELD(network_type);
    TARN_EXPECT_FIELD(wrong_config_state);
    TARN_EXPECT_FIELD(skip_master_synchronization);
    TARN_EXPECT_TEXT(process_task_list);
    TARN_EXPECT_FIELD(ss_autoscan_count);
    TARN_EXPECT_FIELD(ss_openports);
    TARN_EXPECT_FIELD(master_startup_openports);
    TARN_EXPECT_FIELD(mailbox_coe_sdo_skipabort);
    TARN_EXPECT_FIELD(mailbox_coe_sdo_expedited_enable);
    TARN_EXPECT_FIELD(mailbox_max_active_requests);
    TARN_EXPECT_FIELD(scheduler_busload_bglimit);
    TARN_EXPECT_TEXT(master_pi_layout);
    TARN_EXPECT_FIELD(threads_count);
    TARN_EXPECT_FIELD(mailbox_max_request_count);
    TARN_EXPECT_FIELD(processimage_max_request_count);
    TARN_EXPECT_FIELD(dc_adjustment);
    TARN_EXPECT_FIELD(rt_priority);
    TARN_EXPECT_FIELD(normal_priority);
    TARN_EXPECT_FIELD(low_priority);
    TARN_EXPECT_FIELD(timer_priority);
    TARN_EXPECT_FIELD(vna_priority);
    TARN_EXPECT_FIELD(rpc_autoload);
    TARN_EXPECT_FIELD(disable_performance_measure);
    TARN_EXPECT_FIELD(performance_measurement_started);
    TARN_EXPECT_TEXT(resource_manager_location);
#undef TARN_EXPECT_FIELD
#undef TARN_EXPECT_TEXT
}

// Reads a source into the library's block the way the library start does; returns what was
// logged (and checks that nothing went to standard output).
std::string read_settings(const std::string& source)
{
    // GoogleTest allows one capture of standard output at a time, so this helper must not be
    // called while another capture is open, and each path through it has to reach
    // GetCapturedStdout.
    testing::internal::CaptureStdout();
    LogCapture log;
    // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
    // in a function that returns a string.
    EXPECT_EQ(library_settings_read(source.c_str()), TARN_S_OK);
    // Pushes what the C library still buffers into the capture before it is compared with the
    // empty text.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return log.text();
}

// Runs the four ways of having no settings: an embedded source without text, a missing file, an
// empty path and a malformed scheme. Each must succeed, log nothing and leave the defaults;
// telling the user about an unreadable source is left to library_ini_report.
TEST(LibrarySettings, EmptyOrMissingSourcesGiveTheDefaults)
{
    TARN_INI_PARAMS* block = TarnGetINIParamsEx();
    ASSERT_NE(block, nullptr);
    for (const std::string source :
         {"embedded://empty/", "/nonexistent-dir/none.ini", "", "embedded://no-slash"}) {
        SCOPED_TRACE(source);
        // Zeroing the block instead would hide a field that the read forgets to write whenever its
        // default is 0; with 0x5A bytes such a field differs from its default.
        std::memset(block, 0x5A, sizeof(*block)); // whatever an earlier start left
        EXPECT_EQ(read_settings(source), "");
        expect_block(*block, documented_defaults());
    }
    // The other tests fetch the block again after a read and count on getting the one that was
    // just filled.
    EXPECT_EQ(TarnGetINIParamsEx(), block) << "always the same block";
}

TEST(LibrarySettings, AFullFileSetsEveryField)
{
    TARN_INI_PARAMS* block = TarnGetINIParamsEx();
    // Set to 1 beforehand so that the 0 expected at the end can come only from the read clearing
    // it.
    block->performance_measurement_started = 1;
    EXPECT_EQ(read_settings(kFullIni), "");
    // Starts from zeroes, not from the defaults. ss_openports, master_startup_openports and
    // mailbox_coe_sdo_expedited_enable default to 1 and are not assigned below, so the file has to
    // turn them off.
    TARN_INI_PARAMS want{};
    want.memory_pool_size = 67108864;
    std::strcpy(want.default_folder, "/var/lib/tarn");
    std::strcpy(want.share_name, "tarnshare");
    want.number_of_nics = 2;
    want.force_prepared_frames = 1;            // a flag: not 0
    want.coe_complete_access_timeout_ms = 222; // the later of the two keys
    want.mailbox_aoe_timeout_ms = 333;
    want.mailbox_aoe_cmd_queue_size = 4464; // 70000 in 16 bits; the spare bytes stay 0
    want.network_type = 3;
    want.wrong_config_state = 4; // 260 cut to 8 bits
    want.skip_master_synchronization = 1;
    std::strcpy(want.process_task_list, "task1, task2");
    want.ss_autoscan_count = 1;
    want.mailbox_coe_sdo_skipabort = 1;
    want.mailbox_max_active_requests = 12;
    want.scheduler_busload_bglimit = 40;
    std::strcpy(want.master_pi_layout, "interleav"); // cut to 9 characters
    want.threads_count = 0;
    want.mailbox_max_request_count = 64;
    want.processimage_max_request_count = 512;
    want.dc_adjustment = 99;
    want.rt_priority = 15;
    want.normal_priority = 2;
    // As an unsigned 32-bit number -2 is 0xFFFFFFFE, or 4294967294. The negative priority is
    // expected to wrap to that value, not to be clamped to 0.
    want.low_priority = static_cast<std::uint32_t>(-2);
    want.timer_priority = 14;
    want.vna_priority = 3;
    want.rpc_autoload = 1;
    want.disable_performance_measure = 1;
    want.performance_measurement_started = 0; // cleared at every start
    std::strcpy(want.resource_manager_location, "192.0.2.1:6000");
    expect_block(*block, want);
}

// Both spellings are accepted keys for the same field, so the odd one in the texts below must stay
// as it is.
TEST(LibrarySettings, TheLaterOfTheTwoCoEKeysWins)
{
    struct Case {
        const char* text;
        std::uint32_t expected;
    };
    // The first two cases swap the order of the keys as well as the numbers: 5 then 6 gives 6, 6
    // then 5 gives 5. Neither "the larger value wins" nor "one spelling wins" would pass both. The
    // third shows that the odd spelling works alone.
    const Case cases[] = {
        {"CoECompleteAccessTimeoutMs=5\nCoECopmleteAccessTimeoutMs=6\n", 6},
        {"CoECopmleteAccessTimeoutMs=6\nCoECompleteAccessTimeoutMs=5\n", 5},
        {"CoECopmleteAccessTimeoutMs=7\n", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        read_settings(std::string("embedded://coe/[QORMaster]\n") + c.text);
        EXPECT_EQ(TarnGetINIParamsEx()->coe_complete_access_timeout_ms, c.expected);
    }
}

// A null parser and a null block are told apart by their codes, 0x8015 and 0x8002. The second half
// checks that running out of places in the parser also reaches the caller.
TEST(LibrarySettings, AttachErrorsAreReturned)
{
    TARN_INI_PARAMS block{};
    EXPECT_EQ(master_settings_attach(nullptr, &block), TARN_E_INVALID_POINTER);
    EXPECT_EQ(master_settings_attach(ini_parser_create(), nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(master_priorities_attach(nullptr), TARN_E_INVALID_POINTER);

    // The built-in parser holds 128 variables: a nearly full one cannot take every setting.
    TARN_INI_PARSER* parser = ini_parser_create();
    // 100 of the 128 places are filled, which leaves 28. The master settings must fit into those,
    // and the priorities must no longer fit into what then remains. Adding settings can upset this
    // balance, and the size of the filler then has to change with them.
    std::uint8_t filler[100] = {};
    for (std::uint8_t& byte : filler) {
        // Section and key are the same each time: a repeated name is no error, and each attach
        // takes a place of its own.
        ASSERT_EQ(
            TarnIniParserExAttachLookUpVariable(parser, "F", "f", TARN_INI_TYPE_BYTE, &byte, 1),
            TARN_S_OK);
    }
    EXPECT_EQ(master_settings_attach(parser, &block), TARN_S_OK);
    EXPECT_EQ(master_priorities_attach(parser), TARN_E_NO_MEMORY);
    // The parser was handed addresses inside filler and block, which end with this test, so it
    // must not be fed again with those variables still attached.
    ini_parser_create();
}

TEST(LibrarySettings, PoolSizeMustBeZeroOrAtLeast32MiB)
{
    struct Case {
        std::uint32_t size;
        TARN_RESULT result;
    };
    // The cases sit on the edges: 0x2000000 passes while 0x1FFFFFF, one byte less, fails.
    // 0xFFFFFFFF shows that there is no upper limit, and 0 means no pool.
    const Case cases[] = {{0, TARN_S_OK},
                          {0x2000000, TARN_S_OK},
                          {0x4000000, TARN_S_OK},
                          {0xFFFFFFFF, TARN_S_OK},
                          {1000, TARN_E_INVALID_MEMORY_POOL_SIZE},
                          {0x1FFFFFF, TARN_E_INVALID_MEMORY_POOL_SIZE}};
    for (const Case& c : cases) {
        // Each case starts from a valid block, so the size is the one thing that can decide the
        // result.
        TARN_INI_PARAMS block = documented_defaults();
        block.memory_pool_size = c.size;
        EXPECT_EQ(library_settings_check_pool_size(&block), c.result) << c.size;
    }
    EXPECT_EQ(library_settings_check_pool_size(nullptr), TARN_E_INVALID_ARGUMENTS);
    // Reading takes the bad size without an error, as read_settings itself checks; it is the
    // separate check afterwards that refuses it. A caller that leaves the check out would go on
    // with 1000.
    read_settings("embedded://pool/[QORMaster]\nMemoryPoolSize=1000\n");
    EXPECT_EQ(library_settings_check_pool_size(TarnGetINIParamsEx()),
              TARN_E_INVALID_MEMORY_POOL_SIZE);
}

TEST(LibrarySettings, VerboseSetsTheLogLevel)
{
    LogCapture log(TARN_LOG_WARNING);
    ASSERT_EQ(library_settings_read("embedded://v/[QORMaster]\nVerbose=1\n"), TARN_S_OK);
    EXPECT_EQ(tarn_log_level(), TARN_LOG_DEBUG);
    ASSERT_EQ(library_settings_read("embedded://v/[QORMaster]\nVerbose=0\n"), TARN_S_OK);
    EXPECT_EQ(tarn_log_level(), TARN_LOG_INFO);
    // The read before this left the level at INFO. Without moving it away first, the last check
    // would pass even if a source without "Verbose" did not touch the level.
    tarn_log_set_level(TARN_LOG_ERROR);
    ASSERT_EQ(library_settings_read("embedded://v/[QORMaster]\n"), TARN_S_OK);
    EXPECT_EQ(tarn_log_level(), TARN_LOG_INFO) << "every start sets the level anew";
}

TEST(LibrarySettings, TheStartReportsTheLinesItSkips)
{
    const std::string said =
        read_settings("embedded://lines/[QORMaster]\nVerbose=0\n=5\n[ QORMaster]\nok=1\n");
    // The whole log is compared, so one extra message would fail the test as surely as a missing
    // one.
    EXPECT_EQ(said, "embedded://lines:3: INI line skipped: the key is empty\n"
                    "embedded://lines:4: INI line skipped: the section name is empty (a blank "
                    "right after \"[\" ends it)\n");
}

TEST(LibrarySettings, TheOutcomeOfReadingTellsWhyASourceWasNotRead)
{
    const std::string folder = std::string(TARN_INI_TESTDATA);
    struct Case {
        std::string source;
        TARN_RESULT result;
        int error;
    };
    // The folder case matters because on Linux fopen can open a directory for reading and the
    // error, EISDIR, comes with the first read. It must still be reported as a file that cannot be
    // opened.
    const Case cases[] = {
        {"embedded://ok/[QORMaster]\n", TARN_S_OK, 0},
        {"", TARN_S_NO_MORE_ITEMS, 0},
        {"embedded://no-slash", TARN_E_XML_CONTENT, 0},
        {"/nonexistent-dir/none.ini", TARN_E_FILE_OPEN, ENOENT},
        {folder, TARN_E_FILE_OPEN, EISDIR},
        {kFullIni, TARN_S_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const LogCapture quiet;
        // No case expects 0x7777 or 99, so an outcome that the read leaves unwritten cannot pass
        // for a right one.
        TarnIniReadOutcome outcome{0x7777, 99};
        // The return value stays TARN_S_OK in each case, even for an unreadable source: the reason
        // travels through the outcome alone.
        EXPECT_EQ(library_settings_read(c.source.c_str(), &outcome), TARN_S_OK);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.error, c.error);
    }
}

TEST(LibraryIniReport, NamesThePathWhereItCameFromAndWhy)
{
    struct Case {
        TarnIniPathOrigin origin;
        TarnIniReadOutcome outcome;
        TarnLogLevel level; // 0: nothing is said
        std::vector<const char*> words;
    };
    // The path is the same in all cases, so origin and outcome alone decide what is said. The
    // empty-path warning thus follows from TARN_S_NO_MORE_ITEMS, not from looking at the path. An
    // error of 0 must read "reason unknown" instead of a system text.
    const Case cases[] = {
        {TarnIniPathOrigin::variable,
         {TARN_E_FILE_OPEN, ENOENT},
         TARN_LOG_ERROR,
         {"INI file \"/x/master.ini\"", "named by the variable QOR_TARN_WIN32_MASTER2_INI_FILE",
          "cannot be read", std::strerror(ENOENT)}},
        {TarnIniPathOrigin::given,
         {TARN_E_FILE_OPEN, EACCES},
         TARN_LOG_ERROR,
         {"\"/x/master.ini\"", "given to the library start", std::strerror(EACCES)}},
        {TarnIniPathOrigin::default_file,
         {TARN_E_FILE_OPEN, ENOENT},
         TARN_LOG_ERROR,
         {"\"/x/master.ini\"", "QOR_TARN_WIN32_MASTER2_INI_FILE is not set",
          "current directory /"}},
        {TarnIniPathOrigin::variable,
         {TARN_E_FILE_OPEN, 0},
         TARN_LOG_ERROR,
         {"cannot be read: reason unknown"}},
        {TarnIniPathOrigin::variable,
         {TARN_E_XML_CONTENT, 0},
         TARN_LOG_ERROR,
         {"INI source \"/x/master.ini\"", "malformed", "QOR_TARN_WIN32_MASTER2_INI_FILE"}},
        {TarnIniPathOrigin::variable,
         {TARN_S_NO_MORE_ITEMS, 0},
         TARN_LOG_WARNING,
         {"INI path", "empty", "QOR_TARN_WIN32_MASTER2_INI_FILE", "keeps its default"}},
        {TarnIniPathOrigin::variable, {TARN_S_OK, 0}, static_cast<TarnLogLevel>(0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result 0x" << std::hex << c.outcome.result);
        LogCapture log;
        library_ini_report("/x/master.ini", c.origin, c.outcome);
        const std::vector<LogCapture::Line> lines = log.lines();
        // A case with level 0 expects silence and has to leave the loop here, since there is no
        // first line to look at below.
        if (c.level == 0) {
            EXPECT_TRUE(lines.empty()) << log.text();
            continue;
        }
        // ASSERT, because lines[0] is read next. It also holds each report to a single message.
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0].level, c.level);
        for (const char* word : c.words) {
            // Only fragments are looked for, so the wording between them may change without
            // breaking the test.
            EXPECT_NE(lines[0].text.find(word), std::string::npos)
                << word << " in " << lines[0].text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Print-out of the source

const std::string kHeader = "---- INI file content " + std::string(47, '-') + "\n";
// Header and footer are equally wide: the header's text takes 22 characters and 47 dashes follow,
// which makes 69.
const std::string kFooter = std::string(69, '-') + "\n";

// The lines of a text as the log shows them: each line end ends a line, a CR before it is
// dropped, a last line without line end is a line of its own.
std::string as_log_lines(const std::string& text)
{
    // For example "a\r\n\nb" becomes "a\n\nb\n": the CR goes, the empty line stays and the last
    // line gains its line end. An empty text gives no line at all.
    std::string lines;
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // Takes off a single CR, and just in front of a line end; a CR elsewhere stays in the
        // expected text.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines += line + "\n";
        line.clear();
    }
    // A text that ends with a line end leaves nothing in line here, so no empty line is added
    // after it.
    return line.empty() ? lines : lines + line + "\n";
}

TEST(IniDump, VerbosePrintsTheSourceBetweenDashLines)
{
    const std::string embedded = "embedded://verbose/[QORMaster]\nVerbose=1\n";
    // An embedded source is printed without a "FileName:" line, unlike the file below.
    EXPECT_EQ(read_settings(embedded), kHeader + "[QORMaster]\nVerbose=1\n" + kFooter);
    EXPECT_EQ(TarnGetINIParamsEx()->verbose, 1u);

    const std::string path = std::string(TARN_INI_TESTDATA) + "/settings_verbose.ini";
    std::string content;
    // Binary mode keeps any CR in the content, so that as_log_lines does the conversion,
    // independently of the library's own reading.
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[256];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            content.append(buffer, got);
        }
        std::fclose(file);
    }
    // Stops here when the test file is missing or empty; the comparison below would otherwise fail
    // with a misleading difference.
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(read_settings(path),
              kHeader + "FileName: " + path + "\n" + as_log_lines(content) + kFooter);

    EXPECT_EQ(read_settings(kFullIni), "") << "Verbose=0 prints nothing";
}

TEST(IniDump, ResultsOfTheSources)
{
    struct Case {
        const char* source;
        TARN_RESULT result;
        bool header;
    };
    // The header column shows the order of steps: a malformed scheme is refused before anything is
    // printed, while an empty path or a missing file is noticed after the header is out.
    const Case cases[] = {
        {"", TARN_S_NO_MORE_ITEMS, true},
        {"/nonexistent-dir/x.ini", TARN_E_FILE_OPEN, true},
        {"embedded://no-slash", TARN_E_XML_CONTENT, false},
        {"embedded://x/", TARN_S_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        LogCapture log;
        EXPECT_EQ(ini_dump(c.source), c.result);
        const std::string output = log.text();
        EXPECT_EQ(log.count(TARN_LOG_INFO, {}), log.lines().size()) << "all of it information";
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the header.
        EXPECT_EQ(output.rfind(kHeader, 0) == 0, c.header) << output;
    }
    EXPECT_EQ(ini_dump(nullptr), TARN_E_INVALID_POINTER);
}

// ---------------------------------------------------------------------------------------------
// The library's INI path

TEST(LibraryIniPath, GivenPathThenVariableThenFileInTheCurrentDirectory)
{
    const char* saved = std::getenv(TARN_INI_FILE_VARIABLE);
    // The text is copied because changing the environment may invalidate the pointer from getenv.
    // Afterwards saved serves just to tell whether the variable was set.
    const std::string kept = saved != nullptr ? saved : "";
    ASSERT_EQ(unsetenv(TARN_INI_FILE_VARIABLE), 0);
    // The name is written out, as is the variable's name below, so that a change to either
    // constant in the header fails this test.
    EXPECT_STREQ(library_ini_path(nullptr), "Win32TarnQORMaster.ini");
    EXPECT_STREQ(library_ini_path("/etc/tarn.ini"), "/etc/tarn.ini");
    ASSERT_EQ(setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", "/opt/master.ini", 1), 0);
    EXPECT_STREQ(library_ini_path(nullptr), "/opt/master.ini");
    // The variable is still set at this point, which shows that a given path goes before it.
    EXPECT_STREQ(library_ini_path("given.ini"), "given.ini");
    // An unset variable is removed again, not set to an empty text: the two are different states
    // for whatever runs later in this process.
    if (saved != nullptr) {
        setenv(TARN_INI_FILE_VARIABLE, kept.c_str(), 1);
    } else {
        unsetenv(TARN_INI_FILE_VARIABLE);
    }
}

} // namespace
