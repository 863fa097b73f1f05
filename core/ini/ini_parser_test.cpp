// The INI lexer against golden files, fed in one piece, split at every point and split at random
// places, through the exports, the built-in parser, a file source and an embedded source.
#include "base/byteorder.h"
#include "core/ini/ini_parser.h"
#include "core/log/log_test_support.h"
#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

#ifndef TARN_INI_TESTDATA
#error "TARN_INI_TESTDATA must name the folder of the golden files"
#endif

#if defined(__SANITIZE_THREAD__)
// The compiler's own macro makes this choice at build time. Only the test that splits at each
// point reads it, to widen its step.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Number of bytes placed behind each storage. The parser is told only the storage's own size, so a
// write that runs past it lands here and expect_golden sees the changed byte.
constexpr std::size_t kGuard = 8;
// Pattern that marks untouched bytes. A stray write of this same value would go unnoticed.
constexpr unsigned char kFill = 0xA5;

// One variable of a golden file: what to attach and what it must hold afterwards.
struct GoldenVariable {
    TARN_INI_TYPE type;
    // Size handed to the attach call, and for an integer also what value_width takes its width
    // from.
    std::uint32_t size;
    std::string section;
    std::string key;
    // For a string the text itself; for the other types a decimal number as text, read with
    // std::stoll like the expected value.
    std::string initial;
    std::string expected;
};

struct Golden {
    std::string text; // the INI text
    // The order here ties everything together: variable i is attached to storage block i, and
    // block i of the outcome is checked against it.
    std::vector<GoldenVariable> variables;
    std::string output; // what the parse logs; "@" stands for the source's name
};

// Field escapes of the golden files: \n \r \t \\ \xHH and \{N}c for N times the character c.
std::string unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has nothing to escape and stands for itself; without
        // this test the step below would read past the text.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x':
            // Exactly two digits are taken. For "\x41" i stands on the 'x', the digits "41" give
            // 'A', and adding 2 leaves i on the last digit so that the loop's own step moves past
            // it.
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        case '{': {
            // Traced on "a\{3}bc": close is the brace, the count is 3 and the character behind the
            // brace is 'b', so "bbb" is added; i then stands on that 'b' and the loop goes on with
            // 'c', giving "abbbc".
            const std::size_t close = field.find('}', i);
            const std::size_t count = std::stoul(field.substr(i + 1, close - i - 1));
            out.append(count, field[close + 1]);
            i = close + 1;
            break;
        }
        // Covers the doubled backslash, and lets an unlisted character stand for itself.
        default:
            out += c;
            break;
        }
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        // Empty fields are kept, so the field count stays meaningful: "var", two tabs and "x" give
        // three fields, the middle one empty. A line without a tab gives one field, so the caller
        // can read fields[0] without a check.
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

std::string read_bytes(const std::string& path)
{
    // Binary mode keeps carriage returns and other bytes as they stand in the file. A file that
    // cannot be opened gives an empty string instead of an error; for a missing variable list, the
    // golden test then fails on its check that there are variables.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string golden_path(const std::string& name, const char* extension)
{
    return std::string(TARN_INI_TESTDATA) + "/" + name + extension;
}

Golden load_golden(const std::string& name)
{
    Golden golden;
    golden.text = read_bytes(golden_path(name, ".ini"));
    std::istringstream lines(read_bytes(golden_path(name, ".golden")));
    std::string line;
    while (std::getline(lines, line)) {
        // Empty lines and lines starting with '#' are notes for the reader of the golden file.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::vector<std::string> fields = split_tabs(line);
        // Expected log lines are added in file order and compared literally: field escapes are not
        // undone here. Only the field behind the first tab counts, so the text itself cannot hold
        // a tab.
        if (fields[0] == "out") {
            golden.output += fields.at(1) + "\n";
            continue;
        }
        // The fields are "var", type, size, section, key, initial and expected value. A fatal
        // assertion needs a function without a return value, so this one only records the failure
        // and the next test drops the line.
        EXPECT_EQ(fields.size(), 7u) << line;
        if (fields[0] != "var" || fields.size() != 7) {
            continue;
        }
        GoldenVariable variable;
        const std::string& type = fields[1];
        // Any type name other than the three listed is taken as a byte, a misspelled one too.
        variable.type = type == "string" ? TARN_INI_TYPE_STRING
                        : type == "int"  ? TARN_INI_TYPE_INT32
                        : type == "flag" ? TARN_INI_TYPE_FLAG
                                         : TARN_INI_TYPE_BYTE;
        variable.size = static_cast<std::uint32_t>(std::stoul(fields[2]));
        variable.section = unescape(fields[3]);
        variable.key = unescape(fields[4]);
        variable.initial = unescape(fields[5]);
        variable.expected = unescape(fields[6]);
        golden.variables.push_back(variable);
    }
    return golden;
}

// Bytes written by an assignment of this variable: the storage's own width for an integer (at
// most 4), one byte for flags and bytes.
std::size_t value_width(const GoldenVariable& variable)
{
    // An integer in 2 bytes of storage has width 2; one in 8 bytes has width 4, and the other 4
    // bytes must stay as they were. A flag in 4 bytes has width 1, leaving 3 untouched.
    if (variable.type == TARN_INI_TYPE_INT32) {
        return variable.size < 4 ? variable.size : 4;
    }
    return 1;
}

// Writes both the defaults and the expected values, so the two agree on byte layout. The cast
// keeps the two's complement pattern: -3 becomes 0xFFFFFFFFFFFFFFFD, of which the given width is
// stored.
void store_number(unsigned char* storage, std::size_t width, long long value)
{
    tarn::base::store_le_bytes(storage, static_cast<std::uint64_t>(value), width);
}

// The storage of every variable, each followed by guard bytes, filled and holding its default.
struct Storage {
    // Block i belongs to variable i. The parser writes straight into these buffers, so they must
    // stay in place until the last character has been fed.
    std::vector<std::vector<unsigned char>> blocks;

    explicit Storage(const Golden& golden)
    {
        for (const GoldenVariable& variable : golden.variables) {
            std::vector<unsigned char> block(variable.size + kGuard, kFill);
            if (variable.type == TARN_INI_TYPE_STRING) {
                // The default must be shorter than the storage, because its terminating zero is
                // copied as well. Bytes behind that zero keep the fill pattern.
                EXPECT_LT(variable.initial.size(), variable.size) << "default too long";
                std::memcpy(block.data(), variable.initial.c_str(), variable.initial.size() + 1);
            } else {
                store_number(block.data(), value_width(variable), std::stoll(variable.initial));
            }
            blocks.push_back(std::move(block));
        }
    }
};

// What one parse leaves behind. The blocks include their guard bytes and unwritten tails, so
// comparing two outcomes also compares what each parse did not touch.
struct Outcome {
    std::vector<std::vector<unsigned char>> blocks;
    std::string output;
};

// The lines logged while the parse ran, each with the source's name at its start replaced by "@",
// so that the same text read from a file, an embedded source or in pieces logs the same.
std::string logged(const LogCapture& log, const std::string& origin)
{
    std::string output;
    for (const LogCapture::Line& line : log.lines()) {
        EXPECT_EQ(line.level, TARN_LOG_WARNING) << line.text;
        // Searching backwards from position 0 can match only at the start of the line. With the
        // origin "INI text", the line "INI text:3: ..." becomes "@:3: ...". A line that names
        // another source is kept whole and so shows up as a difference.
        if (line.text.rfind(origin + ":", 0) == 0) {
            output += "@" + line.text.substr(origin.size()) + "\n";
        } else {
            output += line.text + "\n";
        }
    }
    return output;
}

// The golden data and the storage must both outlive the parser's use, since a record points to
// section, key and storage that belong to the caller. A failed assertion here leaves only this
// function; the calling helper goes on.
void attach_all(TARN_INI_PARSER* parser, const Golden& golden, Storage& storage)
{
    for (std::size_t i = 0; i < golden.variables.size(); ++i) {
        const GoldenVariable& variable = golden.variables[i];
        // The size passed leaves out the guard bytes, which puts them outside what the parser may
        // write.
        ASSERT_EQ(TarnIniParserExAttachLookUpVariable(parser, variable.section.c_str(),
                                                      variable.key.c_str(), variable.type,
                                                      storage.blocks[i].data(), variable.size),
                  TARN_S_OK);
    }
}

// Parses the text in one call per piece, cut at the given ascending positions, then one zero
// character, as a source is fed.
Outcome parse_in_pieces(const Golden& golden, const std::vector<std::size_t>& cuts,
                        bool builtin = false)
{
    Storage storage(golden);
    // The built-in parser is one shared object that this call clears, so a round starts without
    // records of an earlier one.
    TARN_INI_PARSER* parser = builtin ? ini_parser_create() : TarnIniParserExCreate();
    EXPECT_NE(parser, nullptr);
    if (builtin) {
        // Without this the built-in parser would log nothing, and its outcome would differ from
        // that of an exported parser for any text with skipped lines.
        ini_parser_report_skipped_lines(parser, true);
    }
    attach_all(parser, golden, storage);
    testing::internal::CaptureStdout();
    LogCapture log;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // The exports refuse a piece of length 0, so a repeated cut must be passed over. Cuts of
        // 3, 3 and 7 feed the characters 0 to 2, then 3 to 6, and the rest follows below.
        if (cut > at) {
            EXPECT_EQ(TarnIniParserExParse(parser, golden.text.data() + at,
                                           static_cast<std::uint32_t>(cut - at)),
                      TARN_S_OK);
            at = cut;
        }
    }
    // Nothing is left when the last cut stands at the end of the text, as in the test with one
    // byte per call.
    if (at < golden.text.size()) {
        EXPECT_EQ(TarnIniParserExParse(parser, golden.text.data() + at,
                                       static_cast<std::uint32_t>(golden.text.size() - at)),
                  TARN_S_OK);
    }
    // The one character passed is the literal's own terminating zero. It ends a last value that
    // has no line end, as happens for a source, so both ways of feeding can be compared.
    EXPECT_EQ(TarnIniParserExParse(parser, "", 1), TARN_S_OK);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the lexer says nothing on stdout";
    // Moving the blocks hands over the same buffers without copying. This must come after the last
    // feed, since only then has the parser finished writing to them.
    Outcome outcome{std::move(storage.blocks), logged(log, "INI text")};
    TarnIniParserExDestroy(parser);
    return outcome;
}

// The source's name in the reports: a file's path, or an embedded source's scheme and location.
Outcome parse_source(const Golden& golden, const std::string& source, const std::string& origin,
                     TARN_RESULT expected)
{
    Storage storage(golden);
    TARN_INI_PARSER* parser = TarnIniParserExCreate();
    EXPECT_NE(parser, nullptr);
    attach_all(parser, golden, storage);
    LogCapture log;
    // No closing zero is fed here, because selecting a source supplies it.
    EXPECT_EQ(ini_select_source(source.c_str(), parser), expected);
    Outcome outcome{std::move(storage.blocks), logged(log, origin)};
    TarnIniParserExDestroy(parser);
    return outcome;
}

void expect_golden(const Golden& golden, const Outcome& outcome)
{
    EXPECT_EQ(outcome.output, golden.output);
    for (std::size_t i = 0; i < golden.variables.size(); ++i) {
        const GoldenVariable& variable = golden.variables[i];
        const std::vector<unsigned char>& block = outcome.blocks[i];
        SCOPED_TRACE("variable [" + variable.section + "] " + variable.key);
        std::size_t written = 0;
        if (variable.type == TARN_INI_TYPE_STRING) {
            const auto* text = reinterpret_cast<const char*>(block.data());
            // The search stops at the storage's size, so a missing terminator is found as a length
            // equal to the size and not by reading on into the guard bytes.
            const std::size_t length = strnlen(text, variable.size);
            ASSERT_LT(length, variable.size) << "the text is not terminated inside its storage";
            EXPECT_EQ(std::string(text, length), variable.expected);
            // The whole storage counts as written for a string: the golden file fixes the text up
            // to its terminator and says nothing of the bytes behind it.
            written = variable.size;
        } else {
            written = value_width(variable);
            // Compares stored bytes instead of a number read back, so one comparison serves all
            // widths. For an integer in 8 bytes of storage this covers bytes 0 to 3, and the loop
            // below checks bytes 4 to 15, guard included.
            std::vector<unsigned char> expected(written);
            store_number(expected.data(), written, std::stoll(variable.expected));
            EXPECT_EQ(std::vector<unsigned char>(block.begin(), block.begin() + written), expected);
        }
        // Nothing past the value's width, and nothing past the storage, is touched.
        for (std::size_t at = written; at < block.size(); ++at) {
            EXPECT_EQ(block[at], kFill) << "byte " << at << " of a storage of " << variable.size;
        }
    }
}

// Stricter than expect_golden for strings, as bytes behind the terminator must agree too. It does
// not look at the expected values, so it shows only that two ways of feeding agree.
bool same(const Outcome& a, const Outcome& b)
{
    return a.blocks == b.blocks && a.output == b.output;
}

// The parameter is the name shared by a pair of test data files, the ".ini" text and the ".golden"
// list of variables and log lines.
class GoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GoldenTest, OneCallGivesTheGoldenResult)
{
    const Golden golden = load_golden(GetParam());
    // With no variables, the checks of the storage would pass without having looked at anything.
    ASSERT_FALSE(golden.variables.empty());
    expect_golden(golden, parse_in_pieces(golden, {}));
}

TEST_P(GoldenTest, EverySplitGivesTheSameResultAsOneCall)
{
    const Golden golden = load_golden(GetParam());
    const Outcome whole = parse_in_pieces(golden, {});
    // ThreadSanitizer makes every byte costly and this test runs no threads: there, the long texts
    // are split at every 7th point only; every other build splits everywhere.
    const std::size_t step = kThreadSanitizer && golden.text.size() > 4096 ? 7 : 1;
    // The cut runs from 1 to one less than the length, so both pieces hold at least one character.
    for (std::size_t cut = 1; cut < golden.text.size(); cut += step) {
        // Stops at the first difference: one fault in the lexer's kept state would otherwise be
        // reported for a long run of cuts.
        if (!same(parse_in_pieces(golden, {cut}), whole)) {
            ADD_FAILURE() << "split at " << cut << " of " << golden.text.size();
            break;
        }
    }
}

TEST_P(GoldenTest, RandomSplitsAndSingleBytesGiveTheSameResultAsOneCall)
{
    const Golden golden = load_golden(GetParam());
    const Outcome whole = parse_in_pieces(golden, {});
    // The fixed seed makes the engine give the same numbers in each run, so a failing round can be
    // repeated.
    std::mt19937 random(20261226);
    // Needs a text of at least two characters, or the range would be empty.
    std::uniform_int_distribution<std::size_t> place(1, golden.text.size() - 1);
    std::uniform_int_distribution<int> pieces(2, 40);
    for (int round = 0; round < 20; ++round) {
        // The number drawn counts cuts, not pieces: 2 to 40 cuts split the text into at most 41
        // pieces. Places may repeat, which parse_in_pieces allows for.
        std::vector<std::size_t> cuts(static_cast<std::size_t>(pieces(random)));
        for (std::size_t& cut : cuts) {
            cut = place(random);
        }
        // Feeding only moves forward, so an unsorted smaller cut would be passed over and the text
        // split at fewer places than drawn.
        std::sort(cuts.begin(), cuts.end());
        if (!same(parse_in_pieces(golden, cuts), whole)) {
            ADD_FAILURE() << "random split round " << round;
            break;
        }
    }
    std::vector<std::size_t> every_byte(golden.text.size());
    for (std::size_t i = 0; i < every_byte.size(); ++i) {
        // The cuts run from 1 to the length itself, which makes each piece one character and
        // leaves no rest.
        every_byte[i] = i + 1;
    }
    EXPECT_TRUE(same(parse_in_pieces(golden, every_byte), whole)) << "one byte per call";
}

TEST_P(GoldenTest, BuiltInParserFileAndEmbeddedSourcesGiveTheSameResult)
{
    const Golden golden = load_golden(GetParam());
    const Outcome whole = parse_in_pieces(golden, {});
    EXPECT_TRUE(same(parse_in_pieces(golden, {}, true), whole)) << "built-in parser";
    // The path serves as the source and also as the name to be replaced by "@" in the log.
    const std::string file = golden_path(GetParam(), ".ini");
    EXPECT_TRUE(same(parse_source(golden, file, file, TARN_S_OK), whole)) << "file source";
    EXPECT_TRUE(same(
        parse_source(golden, "embedded://golden/" + golden.text, "embedded://golden", TARN_S_OK),
        whole))
        << "embedded source";
    // Leaves the shared built-in parser empty for the next test.
    ini_parser_create();
}

// A new name in this list needs both data files. It also becomes part of the test's name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(IniLexer, GoldenTest,
                         ::testing::Values("basic", "quoting", "escapes", "odd", "limits",
                                           "numbers", "duplicates"),
                         [](const auto& param_info) { return std::string(param_info.param); });

// ---------------------------------------------------------------------------------------------
// Arguments of the exports

TEST(IniParserExports, RefuseBadArguments)
{
    TARN_INI_PARSER* parser = TarnIniParserExCreate();
    ASSERT_NE(parser, nullptr);
    char storage[8] = {};
    struct Case {
        TARN_INI_PARSER* parser;
        const char* section;
        const char* key;
        TARN_INI_TYPE type;
        void* storage;
        std::uint32_t size;
        TARN_RESULT result;
    };
    // Each refused row spoils one argument of an otherwise good call, so the result can be put
    // down to that argument. A null parser gives a different result from the other faults. The
    // last row is valid, and both exports attach it, which shows that one section and key may be
    // attached twice.
    const Case cases[] = {
        {nullptr, "s", "k", TARN_INI_TYPE_STRING, storage, 8, TARN_E_INVALID_POINTER},
        {parser, nullptr, "k", TARN_INI_TYPE_STRING, storage, 8, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", nullptr, TARN_INI_TYPE_STRING, storage, 8, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", "k", TARN_INI_TYPE_STRING, nullptr, 8, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", "k", TARN_INI_TYPE_STRING, storage, 0, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", "k", 0, storage, 8, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", "k", 5, storage, 8, TARN_E_INVALID_ARGUMENTS},
        {parser, "s", "k", TARN_INI_TYPE_BYTE, storage, 1, TARN_S_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TarnIniParserExAttachLookUpVariable(c.parser, c.section, c.key, c.type, c.storage,
                                                      c.size),
                  c.result);
        EXPECT_EQ(TarnMasterIniParserAttachLookUpVariable(c.parser, c.section, c.key, c.type,
                                                          c.storage, c.size),
                  c.result);
    }
    EXPECT_EQ(TarnIniParserExParse(nullptr, "a", 1), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnIniParserExParse(parser, nullptr, 1), TARN_E_INVALID_POINTER);
    // A length of 0 has its own result, distinct from that for a null text.
    EXPECT_EQ(TarnIniParserExParse(parser, "a", 0), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(TarnMasterIniParserParse(nullptr, "a", 1), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterIniParserParse(parser, "a", 0), TARN_E_BUFFER_LIMIT);
    TarnIniParserExDestroy(parser);
    // Destroying null must be accepted, so callers can destroy whatever a failed create returned.
    TarnIniParserExDestroy(nullptr);
    TarnMasterIniParserDestroy(nullptr);
}

TEST(IniParserExports, MasterNamesDoTheSameWork)
{
    TARN_INI_PARSER* parser = TarnMasterIniParserCreate();
    ASSERT_NE(parser, nullptr);
    std::int32_t value = 0;
    char text[16] = "default";
    ASSERT_EQ(TarnMasterIniParserAttachLookUpVariable(parser, "S", "n", TARN_INI_TYPE_INT32, &value,
                                                      sizeof(value)),
              TARN_S_OK);
    ASSERT_EQ(TarnMasterIniParserAttachLookUpVariable(parser, "S", "t", TARN_INI_TYPE_STRING, text,
                                                      sizeof(text)),
              TARN_S_OK);
    const char ini[] = "[S]\nn=-3\nt=abc\n";
    // The length leaves out the literal's terminating zero. The last line has its line end, so its
    // value is complete without one.
    ASSERT_EQ(TarnMasterIniParserParse(parser, ini, sizeof(ini) - 1), TARN_S_OK);
    EXPECT_EQ(value, -3);
    EXPECT_STREQ(text, "abc");
    TarnMasterIniParserDestroy(parser);
}

TEST(IniParserExports, ManyVariablesGrowTheParser)
{
    TARN_INI_PARSER* parser = TarnIniParserExCreate();
    ASSERT_NE(parser, nullptr);
    constexpr int kCount = 300;
    std::vector<std::string> keys;
    // Sized in advance, so the addresses attached below stay valid. The start value of -1 equals
    // no expected value, so a variable that was passed over shows.
    std::vector<std::int32_t> values(kCount, -1);
    std::string ini = "[Many]\n";
    for (int i = 0; i < kCount; ++i) {
        keys.push_back("k" + std::to_string(i));
        ini += keys.back() + "=" + std::to_string(i * 3) + "\n";
    }
    // Attaching needs a loop of its own, after all keys are built: the records point to the keys'
    // characters, and a growing vector may move its strings and leave such pointers dangling.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(TarnIniParserExAttachLookUpVariable(parser, "Many", keys[i].c_str(),
                                                      TARN_INI_TYPE_INT32, &values[i], 4),
                  TARN_S_OK);
    }
    ASSERT_EQ(TarnIniParserExParse(parser, ini.data(), static_cast<std::uint32_t>(ini.size())),
              TARN_S_OK);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(values[i], i * 3);
    }
    TarnIniParserExDestroy(parser);
}

TEST(IniParserExports, ParsersAndTheirRecordsComeFromTheGlobalPoolAndGoBack)
{
    // 0x2000000 bytes are 32 MiB. The test sets up the pool itself so that it can compare the use
    // before, during and after.
    ASSERT_EQ(memory_pool_init(0x2000000), TARN_S_OK);
    TARN_MEMORY_STATS before{};
    ASSERT_EQ(memory_pool_get_stats(&before), TARN_S_OK);
    TARN_INI_PARSER* parser = TarnIniParserExCreate();
    ASSERT_NE(parser, nullptr);
    std::vector<std::int32_t> values(100, 0);
    // All 100 variables share one empty section and one key, so a single line has to fill each of
    // them.
    for (std::int32_t& value : values) {
        ASSERT_EQ(
            TarnIniParserExAttachLookUpVariable(parser, "", "n", TARN_INI_TYPE_INT32, &value, 4),
            TARN_S_OK);
    }
    TARN_MEMORY_STATS during{};
    ASSERT_EQ(memory_pool_get_stats(&during), TARN_S_OK);
    EXPECT_GT(during.bytes_in_use, before.bytes_in_use);
    // A line before any section belongs to the empty section. The length 4 covers the line end,
    // which completes the value.
    ASSERT_EQ(TarnIniParserExParse(parser, "n=4\n", 4), TARN_S_OK);
    EXPECT_EQ(values.front(), 4);
    EXPECT_EQ(values.back(), 4);
    TarnIniParserExDestroy(parser);
    TARN_MEMORY_STATS after{};
    ASSERT_EQ(memory_pool_get_stats(&after), TARN_S_OK);
    // Exact equality means the parser, its records and the pointer array have all gone back.
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    memory_pool_release();
}

TEST(IniBuiltInParser, HoldsAtMost128VariablesAndResetsOnDestroy)
{
    TARN_INI_PARSER* parser = ini_parser_create();
    std::uint8_t storage[129] = {};
    // The same section and key are attached each time, so the limit counts records and not
    // different names.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(TarnIniParserExAttachLookUpVariable(parser, "S", "k", TARN_INI_TYPE_BYTE,
                                                      &storage[i], 1),
                  TARN_S_OK);
    }
    EXPECT_EQ(
        TarnIniParserExAttachLookUpVariable(parser, "S", "k", TARN_INI_TYPE_BYTE, &storage[128], 1),
        TARN_E_NO_MEMORY);
    // Half a line, then a reset: the reset parser starts at a line start without variables.
    ASSERT_EQ(TarnIniParserExParse(parser, "[S]\nk=", 6), TARN_S_OK);
    TarnIniParserExDestroy(parser);
    // The built-in parser keeps its address across a reset.
    EXPECT_EQ(parser, ini_parser_create());
    std::uint8_t fresh = 0;
    ASSERT_EQ(TarnIniParserExAttachLookUpVariable(parser, "", "k", TARN_INI_TYPE_BYTE, &fresh, 1),
              TARN_S_OK);
    // Had the half line survived, these characters would have continued the value of "k" in "S".
    // After the reset they are a line of their own in the empty section, which is where "fresh" is
    // attached.
    ASSERT_EQ(TarnIniParserExParse(parser, "k=9\n", 4), TARN_S_OK);
    EXPECT_EQ(fresh, 9);
    EXPECT_EQ(storage[0], 0) << "variables of before the reset are gone";
    // The parser still points to the local "fresh", which is about to go out of scope; clearing it
    // drops that record.
    ini_parser_create();
}

// ---------------------------------------------------------------------------------------------
// Sources

TEST(IniSource, SchemesLocationsAndPaths)
{
    const std::string dir = std::filesystem::temp_directory_path().string();
    // The process id keeps test runs that share the temporary folder apart.
    const std::string file = dir + "/tarn_ini_source_" + std::to_string(getpid()) + ".ini";
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is read. Its value has no line end and so depends on the closing zero.
    std::ofstream(file) << "[S]\nk=from the file";
    struct Case {
        std::string source;
        TARN_RESULT result;
        const char* value;
    };
    const Case cases[] = {
        {"embedded://anywhere/[S]\nk=embedded", TARN_S_OK, "embedded"},
        {"embedded:///[S]\nk=no location", TARN_S_OK, "no location"},
        {"embedded://loc/[S]\nk=a/b://c", TARN_S_OK, "a/b://c"}, // split at the first "://"
        {"embedded://no-slash", TARN_E_XML_CONTENT, "default"},
        {"Embedded://loc/[S]\nk=x", TARN_E_FILE_OPEN, "default"}, // schemes are case-sensitive
        {"", TARN_S_NO_MORE_ITEMS, "default"},
        {"file://host/", TARN_S_NO_MORE_ITEMS, "default"}, // empty path behind the location
        {dir + "/does-not-exist.ini", TARN_E_FILE_OPEN, "default"},
        {dir, TARN_E_FILE_OPEN, "default"}, // a directory is not an INI file
        {file, TARN_S_OK, "from the file"},
        {"file://local/" + file, TARN_S_OK, "from the file"},
        // An embedded text is never taken as a path, even when it names an INI file.
        {"embedded://loc/" + file, TARN_S_OK, "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TARN_INI_PARSER* parser = TarnIniParserExCreate();
        ASSERT_NE(parser, nullptr);
        char value[32] = "default";
        ASSERT_EQ(TarnIniParserExAttachLookUpVariable(parser, "S", "k", TARN_INI_TYPE_STRING, value,
                                                      sizeof(value)),
                  TARN_S_OK);
        EXPECT_EQ(ini_select_source(c.source.c_str(), parser), c.result);
        EXPECT_STREQ(value, c.value);
        // The check of a null source needs a live parser but no row of its own, so it runs along
        // with just one of the cases.
        if (c.source == "") {
            EXPECT_EQ(ini_select_source(nullptr, parser), TARN_E_INVALID_POINTER);
        }
        TarnIniParserExDestroy(parser);
    }
    EXPECT_EQ(ini_select_source("embedded://x/", nullptr), TARN_E_INVALID_POINTER);
    std::remove(file.c_str());
}

// ---------------------------------------------------------------------------------------------
// Starting the library from the parser's create export

TARN_RESULT g_start_result = TARN_S_OK;
int g_start_calls = 0;
// Stands in for the library start: it counts its calls and returns the result the test has chosen.
// Creating a parser must pass a null path.
TARN_RESULT fake_library_start(const char* ini_path)
{
    EXPECT_EQ(ini_path, nullptr);
    ++g_start_calls;
    return g_start_result;
}

// The library's own parsers stay quiet until asked, so that a file it reads many times is
// reported once; an application's parser always reports.
TEST(IniReports, OnlyParsersThatAreAskedReportSkippedLines)
{
    const char text[] = "[S]\nk=1\n=lost\n";
    TARN_INI_PARSER* quiet = ini_parser_new();
    ASSERT_NE(quiet, nullptr);
    {
        // The capture has its own scope, so it ends before the parsers below are tried.
        LogCapture log;
        EXPECT_EQ(TarnIniParserExParse(quiet, text, sizeof(text) - 1), TARN_S_OK);
        EXPECT_EQ(log.text(), "");
    }
    TarnIniParserExDestroy(quiet);

    for (const bool exported : {false, true}) {
        TARN_INI_PARSER* parser = exported ? TarnIniParserExCreate() : ini_parser_new();
        ASSERT_NE(parser, nullptr);
        if (!exported) {
            ini_parser_report_skipped_lines(parser, true);
        }
        LogCapture log;
        EXPECT_EQ(TarnIniParserExParse(parser, text, sizeof(text) - 1), TARN_S_OK);
        EXPECT_EQ(log.text(), "INI text:3: INI line skipped: the key is empty\n");
        EXPECT_EQ(log.count(TARN_LOG_WARNING, {"INI text:3:"}), 1u);
        TarnIniParserExDestroy(parser);
    }
}

TEST(IniSections, TellWhichNamesStandAsSectionLines)
{
    // The last entry is null: it is accepted in the list and reported as not present.
    const char* const names[] = {"A", "B", "C", "D", "Unclosed", nullptr};
    bool present[std::size(names)] = {};
    // "[ B]" does not count as "B", while words behind a closing bracket do no harm to "C". The
    // line beginning with ';' names no section, and neither does a bracket left open at the end of
    // its line.
    const std::string source = "embedded://s/[A]\nk=1\n[ B]\n[C] words\n;[D]\n[Unclosed\nx=1\n]\n";
    ASSERT_EQ(ini_find_sections(source.c_str(), names, std::size(names), present), TARN_S_OK);
    const bool expected[] = {true, false, true, false, false, false};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(present[i], expected[i]) << (names[i] != nullptr ? names[i] : "null");
    }

    // Set to true beforehand, so the check below shows that a failed read clears the results.
    std::fill(std::begin(present), std::end(present), true);
    EXPECT_EQ(ini_find_sections("/nonexistent-dir/none.ini", names, std::size(names), present),
              TARN_E_FILE_OPEN);
    EXPECT_EQ(std::count(std::begin(present), std::end(present), true), 0);
    EXPECT_EQ(ini_find_sections(nullptr, names, 1, present), TARN_E_INVALID_POINTER);
    // With a count of 0 both arrays may be null.
    EXPECT_EQ(ini_find_sections("embedded://s/[A]", nullptr, 0, nullptr), TARN_S_OK);
}

TEST(IniParserCreate, StartsTheLibraryAndFailsOnlyWhenTheStartFails)
{
    ini_set_library_start_hook(fake_library_start);
    struct Case {
        TARN_RESULT start;
        bool created;
    };
    // Only the two failures prevent a parser from being created; a library that is already started
    // counts as a success.
    const Case cases[] = {{TARN_S_OK, true},
                          {TARN_E_ALREADY_INITIALIZED, true},
                          {TARN_E_NOT_INITIALIZED, false},
                          {TARN_E_INVALID_MEMORY_POOL_SIZE, false}};
    for (const Case& c : cases) {
        g_start_result = c.start;
        g_start_calls = 0;
        TARN_INI_PARSER* parser = TarnIniParserExCreate();
        EXPECT_EQ(parser != nullptr, c.created) << std::hex << c.start;
        // In the failing cases this passes null, which the destroy exports accept.
        TarnIniParserExDestroy(parser);
        parser = TarnMasterIniParserCreate();
        EXPECT_EQ(parser != nullptr, c.created) << std::hex << c.start;
        TarnMasterIniParserDestroy(parser);
        // Both create exports ask for the start, and each does so once, even when the library is
        // already started.
        EXPECT_EQ(g_start_calls, 2);
    }
    // The hook is global, so without clearing it later tests would create their parsers through
    // the fake start. The rest of the test shows that creating works without a hook and calls
    // nothing.
    ini_set_library_start_hook(nullptr);
    g_start_calls = 0;
    TARN_INI_PARSER* parser = TarnIniParserExCreate();
    EXPECT_NE(parser, nullptr);
    EXPECT_EQ(g_start_calls, 0);
    TarnIniParserExDestroy(parser);
}

} // namespace
