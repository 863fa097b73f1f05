// Unit tests of the XML parser module: parser life cycle, getters, path matching, level words,
// abandoned and stopped documents, data-type names and the message text.
#include "core/log/log_test_support.h"
#include "master/xml/xml_test_support.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Drives the XML parser module through its services on a real root and master environment and
// checks what its event handlers see. Most tests create a parser, hook handlers, feed a document
// in one or more portions and then compare results, paths, log lines or raised events. Handlers
// run synchronously inside the parse call, so locals that a lambda captures by reference are
// filled in by the time parse returns. The Probe is the usual link: probe_handler finds the parser
// of the environment, compares its path and runs the test's action. Counters on the probes matter
// as much as the checks inside them, because an action that did not run reports no failure.
class Xml : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(xml.start(), TARN_S_OK);
        ASSERT_EQ(xml.record_raised_events(), TARN_S_OK);
    }

    // Runs action inside every event of the given kind whose path matches the pattern exactly.
    struct Probe {
        // Receives the environment the event was raised on, so the getters called from it read the
        // parser that is in the middle of this event.
        std::function<void(TARN_ENV*)> action;
        // Full path with "/" between elements and "#" before an attribute, such as "r/a#x". Unlike
        // the patterns of SVC_XML_PATH_IS it has neither suffix matching nor "~".
        std::string path;
        int calls = 0;
    };
    // One function serves all probes, with the context telling them apart. It answers success
    // whether or not the path fits, so several probes can share one event and the rest of the
    // chain still runs.
    static TARN_RESULT probe_handler(TARN_ENV* env, void* context)
    {
        auto* probe = static_cast<Probe*>(context);
        TARN_XML_PARSER* parser = nullptr;
        service_call(env, SVC_XML_GET_PARSER, &parser);
        // An event follows a path_push, which leaves the path allocated and NUL-terminated, so it
        // can be read as a C string here.
        if (parser != nullptr && std::string(parser->path.data) == probe->path) {
            ++probe->calls;
            probe->action(env);
        }
        return TARN_S_OK;
    }
    // The registration holds the probe's address, so the probe must stay alive while documents are
    // parsed; a probe local to a loop has to be unregistered before its iteration ends. A failed
    // ASSERT leaves just this helper, not the calling test, so a missing registration shows up
    // again in the call counts.
    template <typename Event> void hook(Event event, Probe* probe)
    {
        ASSERT_EQ(
            env_register_handler(xml.master, event, probe_handler, probe, TARN_PRIORITY_NORMAL),
            TARN_S_OK);
    }

    XmlHarness xml;
};

// ---------------------------------------------------------------------------------------------
// Life cycle

TEST_F(Xml, ParserLifeCycle)
{
    TARN_ENV* root = xml.harness.root;
    // The root is refused a parser of its own, although the create service is registered there.
    EXPECT_EQ(service_call(root, SVC_XML_PARSER_CREATE, 0), TARN_E_NOT_IMPLEMENTED);
    // Without a parser every service but create and the data-type lookup answers 0x8004.
    std::uint8_t flag = 0;
    std::uint32_t u32 = 0;
    EXPECT_EQ(xml.parse("<a/>"), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(xml.destroy(), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_PATH_IS, "a", &flag), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_GET_UINT32, &u32), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(service_call(xml.master, SVC_XML_USE_PRIVATE_HANDLERS), TARN_E_NOT_IMPLEMENTED);
    TARN_DATA_TYPE code = 0;
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_GET_DATATYPE, "UINT", &code), TARN_S_OK);
    EXPECT_EQ(code, TARN_DATA_TYPE_UINT);

    // Heap use of the master environment, compared again after destroy. The path and text buffers
    // grow on this heap, so the document parsed in between has to contain both elements and text
    // for the comparison to cover them. The level arrays come from the global pool and are outside
    // this measure.
    const std::uint64_t before = env_bytes_in_use(xml.master);
    ASSERT_EQ(service_call_upward(xml.master, SVC_XML_PARSER_CREATE, 0x5A5A), TARN_S_OK);
    ASSERT_NE(xml.parser(), nullptr);
    EXPECT_EQ(xml.parser()->caller_word, 0x5A5Au);
    // path_push adds one to the depth, so starting from -1 gives the root element index 0 in the
    // level arrays.
    EXPECT_EQ(xml.parser()->depth, -1);
    // A second create is refused and leaves the first parser in use: the parse below still
    // succeeds on it.
    EXPECT_EQ(xml.create(), TARN_E_MODULE_INIT);
    // The root never gets the parser of a master.
    TARN_XML_PARSER* in_root = nullptr;
    EXPECT_EQ(service_call(root, SVC_XML_GET_PARSER, &in_root), TARN_E_NOT_IMPLEMENTED);

    // Sent without the final flag, so the parser is destroyed while Expat would still accept
    // input.
    EXPECT_EQ(xml.parse("<EtherCATConfig><Config>text</Config></EtherCATConfig>"), TARN_S_OK);
    EXPECT_EQ(xml.destroy(), TARN_S_OK);
    EXPECT_EQ(xml.parser(), nullptr);
    EXPECT_EQ(env_bytes_in_use(xml.master), before);
    EXPECT_EQ(xml.destroy(), TARN_E_NOT_IMPLEMENTED);

    // The environment can get a new parser, which starts from a clean state.
    ASSERT_EQ(xml.create(), TARN_S_OK);
    // Would fail if anything of the earlier document had survived, since a second root element is
    // not well-formed.
    EXPECT_EQ(xml.parse("<a>1</a>", true), TARN_S_OK);
    EXPECT_EQ(xml.destroy(), TARN_S_OK);
    EXPECT_TRUE(xml.raised.empty());
}

// Leaves elements open in both parsers at once. If path or depth were shared, the "x" pushed on
// the second master would show up behind "a/b" on the first.
TEST_F(Xml, TwoMastersHaveTheirOwnParsers)
{
    TARN_ENV* other = nullptr;
    ASSERT_EQ(xml.harness.create_master(&other), TARN_S_OK);
    ASSERT_EQ(xml.create(), TARN_S_OK);
    ASSERT_EQ(service_call_upward(other, SVC_XML_PARSER_CREATE, 0), TARN_S_OK);
    EXPECT_EQ(xml.parse("<a><b>"), TARN_S_OK);
    EXPECT_EQ(service_call_upward(other, SVC_XML_PARSE, "<x>", 3, std::uint8_t{0}), TARN_S_OK);
    EXPECT_STREQ(xml.parser()->path.data, "a/b");
    TARN_XML_PARSER* other_parser = nullptr;
    service_call(other, SVC_XML_GET_PARSER, &other_parser);
    ASSERT_NE(other_parser, nullptr);
    EXPECT_STREQ(other_parser->path.data, "x");
    EXPECT_EQ(service_call_upward(other, SVC_XML_PARSER_DESTROY), TARN_S_OK);
    EXPECT_EQ(xml.destroy(), TARN_S_OK);
    EXPECT_EQ(xml.harness.destroy_master(other), TARN_S_OK);
}

// ---------------------------------------------------------------------------------------------
// Getters

enum class Getter { U32, I32, U16, I16, U8, Bool };

// One text with the getter that reads it. The value is compared just for successful cases; refused
// ones carry 0 as a filler.
struct GetterCase {
    const char* text;
    Getter getter;
    TARN_RESULT result;
    std::int64_t value;
};

// Calls the getter with a variable of its exact type and widens the outcome to 64 bits, so one
// table can hold both INT32_MIN and 4294967295. Each variable starts with a value that no
// successful case expects, so a getter that answers success without storing anything is caught.
// The value is passed on even after an error; callers must look at the result first.
TARN_RESULT read_getter(TARN_ENV* env, Getter getter, std::int64_t* value)
{
    TARN_RESULT result = TARN_E_GENERAL;
    switch (getter) {
    case Getter::U32: {
        std::uint32_t v = 0xDEAD;
        result = service_call_upward(env, SVC_XML_GET_UINT32, &v);
        *value = v;
        break;
    }
    case Getter::I32: {
        std::int32_t v = 0xDEAD;
        result = service_call_upward(env, SVC_XML_GET_INT32, &v);
        *value = v;
        break;
    }
    case Getter::U16: {
        std::uint16_t v = 0xDEAD;
        result = service_call_upward(env, SVC_XML_GET_UINT16, &v);
        *value = v;
        break;
    }
    case Getter::I16: {
        // 0xDEAD is 57005 and does not fit a signed 16-bit variable, hence the smaller start
        // value.
        std::int16_t v = 0x0EAD;
        result = service_call_upward(env, SVC_XML_GET_INT16, &v);
        *value = v;
        break;
    }
    case Getter::U8: {
        std::uint8_t v = 0xAD;
        result = service_call_upward(env, SVC_XML_GET_UINT8, &v);
        *value = v;
        break;
    }
    case Getter::Bool: {
        // Neither 0 nor 1, so a flag that was not written cannot pass for a proper answer.
        std::uint8_t v = 0xAD;
        result = service_call_upward(env, SVC_XML_GET_BOOL, &v);
        *value = v;
        break;
    }
    }
    return result;
}

// Keeps one document open and sends every case as another "v" element, so a single parser reads
// them all. The text event comes at the closing tag, within the same parse call, which is why the
// current case can be handed over through a plain pointer.
TEST_F(Xml, NumericGettersFollowTheNumberSyntax)
{
    // Bad syntax and a value out of range share this code. For signed 16 bits the limit is 32767,
    // plus one after a minus sign: "-32768" has magnitude 32768 and passes, "-32769" does not. In
    // "18446744073709551617" the value before the last digit is 1844674407370955161, above
    // (UINT64_MAX - 7) / 10 = 1844674407370955160, so it is refused; wrapping would have given 1.
    constexpr TARN_RESULT bad = TARN_E_DECODE;
    // The base is chosen before any digit is converted. "0x1A" is scanned from its end, meets the
    // A first and becomes hexadecimal; the x in second place is then skipped and 1 * 16 + 10 gives
    // 26. "0x10" has no such letter, so the scan reaches the x and refuses the text. "#x" is too
    // short for the prefix rule, which needs three characters, and fails in the same scan. In
    // "-1A" the minus sign has fixed base 10, where the digit value 10 of the A is too large.
    const GetterCase cases[] = {
        {"256", Getter::U8, bad, 0},
        {"FF", Getter::U8, TARN_S_OK, 255},
        {"-1", Getter::U8, bad, 0},
        {"-32768", Getter::I16, TARN_S_OK, -32768},
        {"32768", Getter::I16, bad, 0},
        {"32767", Getter::I16, TARN_S_OK, 32767},
        {"-32769", Getter::I16, bad, 0},
        {"1A", Getter::U32, TARN_S_OK, 26},
        {"10", Getter::U32, TARN_S_OK, 10},
        {"#x1A", Getter::U32, TARN_S_OK, 26},
        {"#X1a", Getter::U32, TARN_S_OK, 26},
        {"0x1A", Getter::U32, TARN_S_OK, 26},
        // Without a letter A-F the x is not a digit: such a text is refused.
        {"0x10", Getter::U32, bad, 0},
        {"#x10", Getter::U32, TARN_S_OK, 16},
        {"#x", Getter::U32, bad, 0},
        {"4294967295", Getter::U32, TARN_S_OK, 4294967295},
        {"4294967296", Getter::U32, bad, 0},
        {"#xFFFFFFFF", Getter::U32, TARN_S_OK, 0xFFFFFFFF},
        {"-1", Getter::U32, bad, 0},
        {"-2147483648", Getter::I32, TARN_S_OK, INT32_MIN},
        {"2147483648", Getter::I32, bad, 0},
        {"#xFFFFFFFF", Getter::I32, bad, 0},
        {"-7", Getter::I32, TARN_S_OK, -7},
        {"-1A", Getter::I32, bad, 0},
        {"--1", Getter::I32, bad, 0},
        {"+5", Getter::U32, bad, 0},
        {"1.5", Getter::U32, bad, 0},
        {"65535", Getter::U16, TARN_S_OK, 65535},
        {"65536", Getter::U16, bad, 0},
        {"#xFFFF", Getter::U16, TARN_S_OK, 65535},
        // Beyond 64 bits a value is refused instead of wrapping into range.
        {"18446744073709551617", Getter::U32, bad, 0},
        {"18446744073709551615", Getter::I32, bad, 0},
        {"#x10000000000000001", Getter::U8, bad, 0},
        {"1", Getter::Bool, TARN_S_OK, 1},
        {"0", Getter::Bool, TARN_S_OK, 0},
        {"#x80", Getter::Bool, TARN_S_OK, 1},
        {"true", Getter::Bool, TARN_S_OK, 1},
        {"false", Getter::Bool, TARN_S_OK, 0},
        {"True", Getter::Bool, bad, 0},
        {"256", Getter::Bool, bad, 0},
        {"truex", Getter::Bool, bad, 0},
    };
    ASSERT_EQ(xml.create(), TARN_S_OK);
    // Set before each parse call and read inside the handler; the handler must not run while it is
    // still null, which holds because the opening "<r>" raises no text event at "r/v".
    const GetterCase* current = nullptr;
    // Collected and compared once at the end, so one run lists every wrong case with its text,
    // getter number, result and value.
    std::vector<std::string> failures;
    Probe probe{
        [&](TARN_ENV* env) {
            std::int64_t value = 0;
            const TARN_RESULT result = read_getter(env, current->getter, &value);
            if (result != current->result || (result == TARN_S_OK && value != current->value)) {
                failures.push_back(std::string(current->text) + " getter " +
                                   std::to_string(static_cast<int>(current->getter)) + " gave " +
                                   std::to_string(result) + "/" + std::to_string(value));
            }
        },
        "r/v"};
    hook(SVC_XML_EVT_ELEMENT_TEXT, &probe);
    // The root element stays open on purpose: a document may have just one, and closing it would
    // end the series after the first case.
    ASSERT_EQ(xml.parse("<r>"), TARN_S_OK);
    for (const GetterCase& c : cases) {
        current = &c;
        ASSERT_EQ(xml.parse(std::string("<v>") + c.text + "</v>"), TARN_S_OK) << c.text;
    }
    // Proves that every case reached the handler. An element whose text event stayed away would
    // otherwise add no failure and go unnoticed.
    EXPECT_EQ(probe.calls, static_cast<int>(std::size(cases)));
    EXPECT_EQ(failures, std::vector<std::string>{});
}

// Uses the start event of "b", which comes after the word "text" of its parent.
// xml_on_start_element flushes that text before it pushes the new level, so the getters find an
// empty text here and not the parent's.
TEST_F(Xml, GettersOfAnEmptyText)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    // At an element's start nothing of its text has been read yet.
    Probe probe{
        [](TARN_ENV* env) {
            for (const Getter g :
                 {Getter::U32, Getter::I32, Getter::U16, Getter::I16, Getter::U8, Getter::Bool}) {
                std::int64_t value = 0;
                EXPECT_EQ(read_getter(env, g, &value), TARN_E_NO_CONTENT);
            }
            std::uint8_t bytes[4];
            std::uint32_t size = sizeof bytes;
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_HEX_DATA, bytes, &size),
                      TARN_E_NO_CONTENT);
            // An empty text reads as "" unless there is no room for the NUL.
            char buffer[4] = {'x', 'x', 'x', 'x'};
            // No room at all: the getter reports the one byte it needs for the NUL, and the second
            // call, with four bytes, then succeeds with the same size of 1.
            size = 0;
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_STRING, buffer, &size),
                      TARN_E_BUFFER_LIMIT);
            EXPECT_EQ(size, 1u);
            size = sizeof buffer;
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_STRING, buffer, &size), TARN_S_OK);
            EXPECT_EQ(size, 1u);
            EXPECT_EQ(buffer[0], '\0');
        },
        "a/b"};
    hook(SVC_XML_EVT_ELEMENT_START, &probe);
    EXPECT_EQ(xml.parse("<a>text<b>1</b></a>", true), TARN_S_OK);
    EXPECT_EQ(probe.calls, 1);
}

// Follows when text is stored, trimmed and emptied around the events. raise_attributes appends the
// value before the start event, text_flush trims and empties it, and the end event comes last. For
// element content the leading blanks are already dropped in xml_on_character_data, while trailing
// ones stay until the flush.
TEST_F(Xml, TextSeenAtStartAndEndEvents)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    std::vector<std::string> seen;
    auto record = [&](const char* kind) {
        return [&seen, kind](TARN_ENV* env) {
            seen.push_back(std::string(kind) + " \"" + xml_current_text(env) + "\"");
        };
    };
    // An attribute's start sees its value untrimmed, its text event the trimmed value; an
    // element's end sees an empty text, its text already delivered.
    Probe attribute_start{record("start"), "r/a#x"};
    Probe attribute_text{record("text"), "r/a#x"};
    Probe element_text{record("text"), "r/a"};
    Probe element_end{record("end"), "r/a"};
    hook(SVC_XML_EVT_ELEMENT_START, &attribute_start);
    hook(SVC_XML_EVT_ELEMENT_TEXT, &attribute_text);
    hook(SVC_XML_EVT_ELEMENT_TEXT, &element_text);
    hook(SVC_XML_EVT_ELEMENT_END, &element_end);
    // The value arrives as blank, v, blank, tab, blank. The tab is written as a character
    // reference because Expat would turn a literal one into a blank. Trimming removes the three
    // characters behind the v but keeps the leading blank, since attribute values do not pass
    // through xml_on_character_data. The element's " body \n" loses blanks on both sides.
    EXPECT_EQ(xml.parse("<r><a x=' v &#9; '> body \n</a></r>", true), TARN_S_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"start \" v \t \"", "text \" v\"", "text \"body\"",
                                              "end \"\""}));
}

// Checks the in/out size of both getters. A refusal for lack of room replaces the size with the
// one needed, while a text that is no hexadecimal data leaves it as it was.
TEST_F(Xml, StringAndHexData)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    struct HexCase {
        const char* text;
        std::uint32_t size;
        TARN_RESULT result;
        std::uint32_t size_after;
        std::vector<std::uint8_t> bytes;
    };
    // "0102" holds four digits and so two bytes: a size of 1 is refused and becomes 2, and a size
    // of 2 succeeds. "A0fF7e" mixes upper and lower case and shrinks the size from 8 to the 3
    // bytes written. "abc" has an odd number of digits and "0g" a character that is no digit.
    const HexCase hex_cases[] = {
        {"abc", 8, TARN_E_DECODE, 8, {}},        {"0102", 1, TARN_E_BUFFER_LIMIT, 2, {}},
        {"0102", 2, TARN_S_OK, 2, {0x01, 0x02}}, {"A0fF7e", 8, TARN_S_OK, 3, {0xA0, 0xFF, 0x7E}},
        {"0g", 8, TARN_E_DECODE, 8, {}},
    };
    const HexCase* current = nullptr;
    Probe probe{
        [&](TARN_ENV* env) {
            std::uint8_t bytes[8] = {};
            std::uint32_t size = current->size;
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_HEX_DATA, bytes, &size), current->result)
                << current->text;
            EXPECT_EQ(size, current->size_after) << current->text;
            // After an error the size no longer says how many bytes are valid: it is 2 or 8 there
            // with nothing decoded, so the bytes are compared for successes alone.
            if (current->result == TARN_S_OK) {
                EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), current->bytes);
            }
        },
        "r/h"};
    hook(SVC_XML_EVT_ELEMENT_TEXT, &probe);

    Probe string_probe{[](TARN_ENV* env) {
                           char buffer[16];
                           // "Slave" needs five characters and the NUL, so 5 is one short. The
                           // first call raises the size to 6 and the second one uses that value
                           // unchanged, the way a caller would ask for the size and then fetch the
                           // text.
                           std::uint32_t size = 5;
                           EXPECT_EQ(service_call_upward(env, SVC_XML_GET_STRING, buffer, &size),
                                     TARN_E_BUFFER_LIMIT);
                           EXPECT_EQ(size, 6u);
                           EXPECT_EQ(service_call_upward(env, SVC_XML_GET_STRING, buffer, &size),
                                     TARN_S_OK);
                           EXPECT_EQ(size, 6u);
                           EXPECT_STREQ(buffer, "Slave");
                       },
                       "r/s"};
    hook(SVC_XML_EVT_ELEMENT_TEXT, &string_probe);
    ASSERT_EQ(xml.parse("<r><s>  Slave  </s>"), TARN_S_OK);
    for (const HexCase& c : hex_cases) {
        current = &c;
        ASSERT_EQ(xml.parse(std::string("<h>") + c.text + "</h>"), TARN_S_OK);
    }
    EXPECT_EQ(probe.calls, static_cast<int>(std::size(hex_cases)));
    EXPECT_EQ(string_probe.calls, 1);
}

// Runs without a parser, as the lookup does not need one. Both the function and the service are
// checked against the same table. Long and short spellings share a code, such as TIME_OF_DAY and
// TOD with 15 or DATE_AND_TIME and DT with 17.
TEST_F(Xml, EveryEniTypeNameHasItsCode)
{
    struct Name {
        const char* name;
        TARN_DATA_TYPE code;
    };
    const Name names[] = {
        {"BOOL", 1},
        {"BYTE", 2},
        {"WORD", 3},
        {"DWORD", 4},
        {"SINT", 5},
        {"USINT", 6},
        {"INT", 7},
        {"UINT", 8},
        {"DINT", 9},
        {"UDINT", 10},
        {"REAL", 11},
        {"LREAL", 12},
        {"STRING", 13},
        {"TIME", 14},
        {"TIME_OF_DAY", 15},
        {"TOD", 15},
        {"DATE", 16},
        {"DATE_AND_TIME", 17},
        {"DT", 17},
        {"BIT1", 18},
        {"BIT2", 19},
        {"BIT3", 20},
        {"BIT4", 21},
        {"BIT5", 22},
        {"BIT6", 23},
        {"BIT7", 24},
        {"BIT8", 25},
        {"INT24", 26},
        {"UINT24", 27},
        {"INT40", 28},
        {"UINT40", 29},
        {"INT48", 30},
        {"UINT48", 31},
        {"INT56", 32},
        {"UINT56", 33},
        {"LINT", 34},
        {"ULINT", 35},
        {"GUID", 42},
        // Exact and case-sensitive; anything else is 0.
        {"uint", 0},
        {"UINT ", 0},
        {"BIT9", 0},
        {"BIT", 0},
        {"", 0},
        {"ARRAY [0..1] OF BYTE", 0},
    };
    for (const Name& n : names) {
        EXPECT_EQ(xml_data_type_code(n.name), n.code) << n.name;
        // Starts with a code outside the table, so unknown names pass only if the service really
        // writes 0.
        TARN_DATA_TYPE code = 0xFFFF;
        EXPECT_EQ(service_call_upward(xml.master, SVC_XML_GET_DATATYPE, n.name, &code), TARN_S_OK);
        EXPECT_EQ(code, n.code) << n.name;
    }
    EXPECT_EQ(xml_data_type_code(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// Paths and levels

// A document whose innermost level has the given path ("a/b#c" is attribute c of b).
std::string document_for_path(const std::string& path)
{
    // For "a/b#c" the attribute becomes "c" and the names "a" and "b", which gives <a><b
    // c="v"></b></a>. The start event of the attribute then has exactly the requested path.
    std::vector<std::string> names;
    std::string attribute;
    std::string rest = path;
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        attribute = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    for (std::size_t start = 0;;) {
        const std::size_t slash = rest.find('/', start);
        // For the last name slash is npos, so the length is far beyond the end of the string;
        // substr cuts it there, and the loop ends after this name.
        names.push_back(rest.substr(start, slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string doc;
    for (std::size_t i = 0; i < names.size(); ++i) {
        doc += "<" + names[i];
        // Just the innermost element carries the attribute, because an attribute's level sits
        // directly on the element being opened.
        if (i + 1 == names.size() && !attribute.empty()) {
            doc += " " + attribute + "=\"v\"";
        }
        doc += ">";
    }
    // Closes the elements in reverse order; testing i before the decrement keeps the unsigned
    // index from passing below zero inside the loop.
    for (std::size_t i = names.size(); i-- > 0;) {
        doc += "</" + names[i] + ">";
    }
    return doc;
}

// Asks SVC_XML_PATH_IS from inside the start event of the level with the wanted path, since the
// service tests whatever levels are open at that moment. Every case gets a new parser, because
// each document is complete and sent with the final flag.
TEST_F(Xml, PathPatterns)
{
    struct PathCase {
        const char* path;
        const char* pattern;
        std::uint8_t flag;
        TARN_RESULT result;
    };
    // With "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds" and the CoE path, 11 characters
    // agree from the end, which puts the difference at pattern index 48 - 1 - 11 = 36, the "~"; 36
    // characters also agree from the start, so it matches. With
    // "EtherCATConfig/Config/Users/User/~" the "~" is at index 33, but the Slave path agrees for
    // only 22 characters, hence the error with flag 0. "~/Users/User" against "Users/User" differs
    // at index 1, a "/", which is a plain mismatch.
    const PathCase cases[] = {
        {"EtherCATConfig/Config/Slave", "Slave", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave", "EtherCATConfig/Config/Slave", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave", "Config/Slave", 1, TARN_S_OK},
        // A pattern without "~" matches every path that ends with it.
        {"EtherCATConfig/Config/MySlave", "Slave", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Info", "Slave", 0, TARN_S_OK},
        {"EtherCATConfig/Config/Slave", "", 1, TARN_S_OK},
        // A pattern longer than the path never matches.
        {"Slave", "EtherCATConfig/Config/Slave", 0, TARN_S_OK},
        {"EtherCATConfig/Config/Slave#Driver", "Slave#Driver", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave#Driver", "Slave", 0, TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds",
         "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Mailbox/SoE/InitCmds",
         "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Mailbox/AoE/InitCmds",
         "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds", 1, TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmd",
         "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds", 0, TARN_S_OK},
        {"EtherCATConfig/Config/Users/User/Name", "EtherCATConfig/Config/Users/User/~", 1,
         TARN_S_OK},
        {"EtherCATConfig/Config/Users/User/Rights/Right", "EtherCATConfig/Config/Users/User/~", 1,
         TARN_S_OK},
        {"EtherCATConfig/Config/Slave/Info/Name", "EtherCATConfig/Config/Users/User/~", 0,
         TARN_E_INVALID_ARGUMENTS},
        // The path runs out before a difference: the place where it ran out must be the "~".
        {"Users/User", "~Users/User", 1, TARN_S_OK},
        {"Users/User", "~/Users/User", 0, TARN_S_OK},
        {"User", "~/Users/User", 0, TARN_S_OK},
        {"EtherCATConfig/Config/Slave", "~", 1, TARN_S_OK},
    };
    ASSERT_EQ(xml.create(), TARN_S_OK);
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " ~ " + c.pattern);
        int checked = 0;
        // The innermost level's start event is the last start event of the document.
        Probe probe{[&](TARN_ENV* env) {
                        // Neither 0 nor 1, so the comparison also shows that the flag is written
                        // in the error case.
                        std::uint8_t flag = 0xAA;
                        EXPECT_EQ(service_call_upward(env, SVC_XML_PATH_IS, c.pattern, &flag),
                                  c.result);
                        EXPECT_EQ(flag, c.flag);
                        ++checked;
                    },
                    c.path};
        hook(SVC_XML_EVT_ELEMENT_START, &probe);
        ASSERT_EQ(xml.destroy(), TARN_S_OK);
        ASSERT_EQ(xml.create(), TARN_S_OK);
        ASSERT_EQ(xml.parse(document_for_path(c.path), true), TARN_S_OK);
        EXPECT_EQ(checked, 1);
        // The probe and the variables its action captures end with this iteration; left
        // registered, the handler would be called with a dangling context in the next one.
        env_unregister_handler(xml.master, SVC_XML_EVT_ELEMENT_START, probe_handler, &probe);
    }
    // A null pattern matches; before the first element nothing else does.
    std::uint8_t flag = 0;
    // An empty or null pattern is decided before the path is looked at, so it makes no difference
    // that the last document has already closed its root.
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_PATH_IS, nullptr, &flag), TARN_S_OK);
    EXPECT_EQ(flag, 1);
    // A new parser is needed for the next check. After a finished document the path is empty but
    // still allocated, and "~" would match it; before the first element there is no path buffer
    // and the answer is 0.
    ASSERT_EQ(xml.destroy(), TARN_S_OK);
    ASSERT_EQ(xml.create(), TARN_S_OK);
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_PATH_IS, "~", &flag), TARN_S_OK);
    EXPECT_EQ(flag, 0);
}

// Levels count from 1 when absolute, while relative ones go down from 0 at the innermost. At Slave
// three levels are open, so 4 is too deep, and -3 would lie above the root. A level that is open
// but holds the word 0 gives the same error as one that is not open.
TEST_F(Xml, LevelWordsFollowTheOpenLevels)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    std::vector<std::string> log;
    // At Slave's start: store words at the root (absolute 1) and at Slave (relative 0).
    Probe slave{
        [&](TARN_ENV* env) {
            EXPECT_EQ(service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 1, 0x100), TARN_S_OK);
            EXPECT_EQ(service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0, 0x300), TARN_S_OK);
            EXPECT_EQ(service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 4, 1),
                      TARN_E_INVALID_ARGUMENTS);
            EXPECT_EQ(service_call_upward(env, SVC_XML_SET_LEVEL_DATA, -3, 1),
                      TARN_E_INVALID_ARGUMENTS);
            std::uintptr_t word = 0;
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 2, &word),
                      TARN_E_INVALID_ARGUMENTS); // Config has no word
        },
        "EtherCATConfig/Config/Slave"};
    // In an attribute's events the attribute is the innermost level.
    Probe attribute{
        [&](TARN_ENV* env) {
            std::uintptr_t word = 0;
            // The attribute is the fifth level here: -1 is Info, -2 is Slave and -4 the root
            // element, so both words stored at Slave's start are found from further inside.
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -2, &word), TARN_S_OK);
            EXPECT_EQ(word, 0x300u);
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -4, &word), TARN_S_OK);
            EXPECT_EQ(word, 0x100u);
            EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &word),
                      TARN_E_INVALID_ARGUMENTS);
        },
        "EtherCATConfig/Config/Slave/Info#Kind"};
    Probe name{[&](TARN_ENV* env) {
                   std::uintptr_t word = 0;
                   // The absolute number 3 names the same Slave that the attribute's probe reached
                   // as -2; absolute numbers do not change as the document goes deeper.
                   EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 3, &word), TARN_S_OK);
                   EXPECT_EQ(word, 0x300u);
                   log.push_back("name " + std::to_string(word));
               },
               "EtherCATConfig/Config/Slave/Info/Name"};
    // The second Slave finds its level's word cleared when the first one closed.
    Probe second{[&](TARN_ENV* env) {
                     std::uintptr_t word = 0;
                     // Second takes the array entry that Slave had used. path_pop sets the word to
                     // 0 on closing, so a reader cannot pick up the data of a sibling; the root's
                     // word stays because the root is still open.
                     EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &word),
                               TARN_E_INVALID_ARGUMENTS);
                     EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 1, &word),
                               TARN_S_OK);
                     EXPECT_EQ(word, 0x100u);
                 },
                 "EtherCATConfig/Config/Second"};
    hook(SVC_XML_EVT_ELEMENT_START, &slave);
    hook(SVC_XML_EVT_ELEMENT_START, &attribute);
    hook(SVC_XML_EVT_ELEMENT_TEXT, &name);
    hook(SVC_XML_EVT_ELEMENT_START, &second);
    ASSERT_EQ(xml.parse("<EtherCATConfig><Config><Slave><Info Kind='k'><Name>n</Name></Info>"
                        "</Slave><Second/></Config></EtherCATConfig>",
                        true),
              TARN_S_OK);
    // The checks on the words sit inside the actions, so these counts show that each of them ran,
    // and exactly once.
    EXPECT_EQ(slave.calls, 1);
    EXPECT_EQ(attribute.calls, 1);
    EXPECT_EQ(name.calls, 1);
    EXPECT_EQ(second.calls, 1);
}

// Where the parser stands, as a reader that reports a fault asks for it: the path (cut to the
// buffer) with Expat's line and column; an empty path before the root.
TEST_F(Xml, PositionGivesThePathLineAndColumn)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    // Filled beforehand, so the empty path expected below must have been written by the service.
    char path[64] = "x";
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_GET_POSITION, path,
                                  std::uint32_t{sizeof(path)}, &line, &column),
              TARN_S_OK);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(line, 1u);
    Probe slave{[&](TARN_ENV* env) {
                    // Stores into the variables of the test itself; they are checked after the
                    // parse and so show the position at Slave's start, not at the end of the
                    // document.
                    EXPECT_EQ(service_call_upward(env, SVC_XML_GET_POSITION, path,
                                                  std::uint32_t{sizeof(path)}, &line, &column),
                              TARN_S_OK);
                    // Ten bytes hold nine characters and the NUL, so the path is cut to
                    // "EtherCATC". The same call leaves out line and column by passing null for
                    // both.
                    char cut[10];
                    EXPECT_EQ(service_call_upward(env, SVC_XML_GET_POSITION, cut,
                                                  std::uint32_t{sizeof(cut)}, nullptr, nullptr),
                              TARN_S_OK);
                    EXPECT_STREQ(cut, "EtherCATC");
                },
                "EtherCATConfig/Config/Slave"};
    hook(SVC_XML_EVT_ELEMENT_START, &slave);
    ASSERT_EQ(xml.parse("<EtherCATConfig>\n <Config>\n  <Slave/></Config></EtherCATConfig>", true),
              TARN_S_OK);
    EXPECT_EQ(slave.calls, 1);
    EXPECT_STREQ(path, "EtherCATConfig/Config/Slave");
    // Slave's tag is on the third line behind two blanks. Expat reports the position where the tag
    // begins, and columns count from 0, hence column 2.
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(column, 2u);
    ASSERT_EQ(xml.destroy(), TARN_S_OK);
    EXPECT_EQ(service_call_upward(xml.master, SVC_XML_GET_POSITION, path,
                                  std::uint32_t{sizeof(path)}, &line, &column),
              TARN_E_NOT_IMPLEMENTED)
        << "no parser";
}

// Opens 37 levels, the innermost with a name of 250 characters, so both level arrays and the path
// buffer must grow while their contents stay in use. The path before the last name has 133
// characters; with separator, name and NUL it needs 385, which takes a capacity of 200 to 400 in
// two steps of 100 at once.
TEST_F(Xml, DeepNestingAndLongNamesGrowPathAndLevels)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    const std::string long_name(250, 'N');
    std::string doc;
    std::string path;
    constexpr int depth = 37;
    for (int i = 0; i < depth; ++i) {
        const std::string element = (i == depth - 1 ? long_name : "L" + std::to_string(i));
        doc += "<" + element + ">";
        path += (i == 0 ? "" : "/") + element;
    }
    doc += "deep";
    for (int i = depth; i-- > 0;) {
        doc += "</" + (i == depth - 1 ? long_name : "L" + std::to_string(i)) + ">";
    }
    Probe probe{[&](TARN_ENV* env) {
                    EXPECT_EQ(xml_current_text(env), "deep");
                    // Writes a word to every open level, which reaches all entries the growth has
                    // added. Reading -(37 - 1) afterwards must lead back to the root and its word
                    // 1.
                    for (int level = 1; level <= depth; ++level) {
                        EXPECT_EQ(service_call_upward(env, SVC_XML_SET_LEVEL_DATA, level,
                                                      static_cast<std::uintptr_t>(level)),
                                  TARN_S_OK);
                    }
                    std::uintptr_t word = 0;
                    EXPECT_EQ(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -(depth - 1), &word),
                              TARN_S_OK);
                    EXPECT_EQ(word, 1u);
                },
                path};
    hook(SVC_XML_EVT_ELEMENT_TEXT, &probe);
    EXPECT_EQ(xml.parse(doc, true), TARN_S_OK);
    EXPECT_EQ(probe.calls, 1);
    // Path capacity grows in whole steps of 100. The text buffer has no such rule: text_append
    // sizes it to exactly what it needs.
    EXPECT_EQ(xml.parser()->path.capacity % 100, 0u);
    EXPECT_GE(xml.parser()->level_capacity, static_cast<std::uint32_t>(depth));
    // After the root element closed the path is empty and the depth stays 0.
    EXPECT_EQ(xml.parser()->path.length, 0u);
    EXPECT_EQ(xml.parser()->depth, 0);
}

// ---------------------------------------------------------------------------------------------
// Abandoned and stopped documents

// Fails the event at the probe's path with 0x8002.
TARN_RESULT fail_at_path(TARN_ENV* env, void* context)
{
    // Takes just the path from the probe; its action is not run and its calls are not counted. The
    // failure is returned to the chain, which ends the event there and makes the calling Expat
    // callback abandon the document.
    const auto* probe = static_cast<const Xml::Probe*>(context);
    TARN_XML_PARSER* parser = nullptr;
    service_call(env, SVC_XML_GET_PARSER, &parser);
    return std::string(parser->path.data) == probe->path ? TARN_E_INVALID_ARGUMENTS : TARN_S_OK;
}

// Fails one handler at a chosen path and event and follows the result through the parse answers,
// the log, the raised event and the other handlers. Each case creates and destroys its own parser,
// because the error flag stays set for the rest of a parser's document.
TEST_F(Xml, FailingHandlerAbandonsTheDocument)
{
    struct FailCase {
        const char* path;
        int event; // 0 start, 1 text, 2 end
        std::uint32_t line;
        std::uint32_t column;
    };
    // The error event names the handler's result and where Expat stands in the document.
    const FailCase cases[] = {
        {"EtherCATConfig/Config/Slave", 0, 3, 4},
        {"EtherCATConfig/Config/Slave#Driver", 0, 3, 4},
        {"EtherCATConfig/Config/Slave#Driver", 1, 3, 4},
        {"EtherCATConfig/Config/Slave/Name", 1, 3, 31},
        {"EtherCATConfig/Config/Slave/Name", 2, 3, 31},
    };
    const std::string doc = "<EtherCATConfig>\n"
                            "  <Config>\n"
                            "    <Slave Driver='d'><Name>one</Name></Slave>\n"
                            "    <Slave><Name>two</Name></Slave>\n"
                            "  </Config>\n"
                            "</EtherCATConfig>\n";
    for (const FailCase& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " event " + std::to_string(c.event));
        // The list belongs to the fixture and would otherwise still hold the previous case's
        // event.
        xml.raised.clear();
        ASSERT_EQ(xml.create(), TARN_S_OK);
        XmlTranscript transcript;
        ASSERT_EQ(transcript.hook(xml.master), TARN_S_OK);
        Probe fail{[](TARN_ENV*) {}, c.path};
        const TARN_SERVICE_ID ids[] = {SVC_XML_EVT_ELEMENT_START.id, SVC_XML_EVT_ELEMENT_TEXT.id,
                                       SVC_XML_EVT_ELEMENT_END.id};
        // Converted once and kept, since unregistering below needs the same handler and context as
        // registering. One conversion serves all three ids because the element events share the
        // same empty argument list.
        const auto handler = env_generic_handler(SVC_XML_EVT_ELEMENT_START, fail_at_path);
        // Runs before the transcript, so the transcript shows what came after the failure.
        ASSERT_EQ(env_register_handler(xml.master, ids[c.event], handler, &fail, 200), TARN_S_OK);
        LogCapture log;
        // The first 80 characters hold three whole lines (17 + 11 + 47 = 75) and the "<" of the
        // second Slave. Every failing place thus lies in this portion, and the next two calls must
        // repeat the error although they bring nothing that fails by itself.
        EXPECT_EQ(xml.parse(doc.substr(0, 80)), TARN_E_XML_CONTENT);
        EXPECT_EQ(xml.parse(doc.substr(80)), TARN_E_XML_CONTENT);
        EXPECT_EQ(xml.parse("", true), TARN_E_XML_CONTENT);
        // A person sees it in the log: where, in which element, and what the reader answered.
        const std::string where = "at line " + std::to_string(c.line) + " column " +
                                  std::to_string(c.column) + ", in element " + c.path + ":";
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {"XML parser module: the document is abandoned ",
                                             where.c_str(), "refuses it with 0x8002"}),
                  1u)
            << log.text();
        // One line for three refused portions: the later calls answer the error without reporting
        // it again.
        EXPECT_EQ(log.lines().size(), 1u) << log.text();
        ASSERT_EQ(xml.raised.size(), 1u);
        EXPECT_EQ(xml.raised[0].code, TARN_EVENT_XML_PARSE_ERROR);
        EXPECT_EQ(xml.raised[0].p1, TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(xml.raised[0].p2, c.line);
        EXPECT_EQ(xml.raised[0].p3, c.column);
        // Handlers after the failing one in the chain do not see the failing event, and nothing
        // of the document after it reaches any handler.
        const char* kinds[] = {"start ", "text ", "end "};
        // The closing quote or newline marks the end of the path, so a longer path that begins
        // with the same text cannot be mistaken for it. Text lines of the transcript carry the
        // text in quotes after the path, the other two kinds end directly.
        EXPECT_EQ(transcript.lines.find(std::string(kinds[c.event]) + c.path +
                                        (c.event == 1 ? " \"" : "\n")),
                  std::string::npos)
            << transcript.lines;
        // The counterpart to the absences around it: events before the failure did arrive, so the
        // transcript is not empty for another reason.
        EXPECT_NE(transcript.lines.find("start EtherCATConfig/Config\n"), std::string::npos);
        EXPECT_EQ(transcript.lines.find("two"), std::string::npos);
        EXPECT_EQ(transcript.lines.find("end EtherCATConfig/Config/Slave\n"), std::string::npos);
        // Both the failing handler and the transcript point to objects of this iteration and have
        // to go before it ends.
        env_unregister_handler(xml.master, ids[c.event], handler, &fail);
        transcript.unhook(xml.master);
        ASSERT_EQ(xml.destroy(), TARN_S_OK);
    }
}

// What Expat finds is said in the log, once, with its words and its line and column; no error
// event is raised for it.
TEST_F(Xml, MalformedDocumentReportsWhereItBroke)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    XmlTranscript transcript;
    ASSERT_EQ(transcript.hook(xml.master), TARN_S_OK);
    LogCapture log;
    // In the third line four blanks, "<Name>", "x" and "</" come to 13 characters, so the wrong
    // name starts at column 13.
    EXPECT_EQ(xml.parse("<EtherCATConfig>\n  <Config>\n    <Name>x</Nme>\n"), TARN_E_XML_CONTENT);
    EXPECT_EQ(xml.parse("  </Config>\n</EtherCATConfig>\n", true), TARN_E_XML_CONTENT);
    EXPECT_TRUE(xml.raised.empty());
    // At the name of the end tag.
    EXPECT_EQ(log.text(), "XML parser module: the XML data is not well-formed at line 3 column 13, "
                          "in element EtherCATConfig/Config/Name: mismatched tag\n");
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"line 3 column 13"}), 1u);
    // There is no text line for the "x": it was collected, but a flush takes place in the start
    // and end callbacks, and Expat finds the mismatch before it would call the end callback. The
    // levels therefore still stand at Name, which the log line names.
    EXPECT_EQ(transcript.lines, "start EtherCATConfig\nstart EtherCATConfig/Config\n"
                                "start EtherCATConfig/Config/Name\n");
    transcript.unhook(xml.master);
}

// Stops at the end of attribute x by answering 2. raise_attributes returns at that point, before
// it pops the level or looks at y. Stopping is not a failure: parse answers 2 from then on, with
// no error event.
TEST_F(Xml, PrivateEndHandlerStopsTheDocument)
{
    ASSERT_EQ(xml.create(), TARN_S_OK);
    XmlTranscript broadcast;
    // Hooked to the ordinary events before private mode begins, so its empty transcript shows that
    // they are no longer raised.
    ASSERT_EQ(broadcast.hook(xml.master), TARN_S_OK);
    ASSERT_EQ(service_call(xml.master, SVC_XML_USE_PRIVATE_HANDLERS), TARN_S_OK);
    struct Stop {
        std::vector<std::string> seen;
    } stop;
    // Converts to a plain function pointer because it captures nothing, so its state has to travel
    // through the context.
    auto on_end = [](TARN_ENV*, void* context, const char* path, std::uint32_t) -> TARN_RESULT {
        auto* s = static_cast<Stop*>(context);
        s->seen.emplace_back(path);
        return std::strcmp(path, "r/a#x") == 0 ? 2 : TARN_S_OK;
    };
    ASSERT_EQ(service_call(xml.master, SVC_XML_SET_END_HANDLER,
                           static_cast<TarnXmlPrivateHandler>(on_end), &stop),
              TARN_S_OK);
    EXPECT_EQ(xml.parse("<r><b/><a x='1' y='2'>"), 2u);
    // The remaining input is consumed but reaches no handler: neither "r/a/c" nor the ends of
    // "r/a" and "r" appear in the list.
    EXPECT_EQ(xml.parse("<c/></a></r>"), 2u);
    EXPECT_EQ(xml.parse("", true), 2u);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"r/b", "r/a#x"}));
    // The attribute's level stays open; nothing is broadcast in private mode.
    EXPECT_STREQ(xml.parser()->path.data, "r/a#x");
    EXPECT_EQ(broadcast.lines, "");
    EXPECT_TRUE(xml.raised.empty());
    broadcast.unhook(xml.master);
}

// The formatting hook sits in a chain, so it must fill in the text for its own event code and
// leave the buffer to others for any different one. The length returned does not count a NUL.
TEST_F(Xml, FormatMessageAnswersItsOwnCodeOnly)
{
    const TARN_EVENT event{TARN_EVENT_XML_PARSE_ERROR, 0x8002, 12, 7};
    char buffer[200];
    std::uint32_t length = 0;
    TARN_ENV* root = xml.harness.root;
    EXPECT_EQ(service_call_or_chain(root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                                    std::uint32_t{sizeof buffer}, &length),
              TARN_S_OK);
    const std::string text = "XML parser module: an error 0x8002 occurred while parsing XML data "
                             "at line 12 column 7.";
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(std::string(buffer, length), text);
    // Cut to the size given; the master environment has the hook as well.
    length = 0;
    // Makes writes beyond the given size visible. With a size of 10 all ten bytes hold text, with
    // no NUL among them, and the eleventh must still be a "z"; callers have to go by the length.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(service_call_or_chain(xml.master, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                                    std::uint32_t{10}, &length),
              TARN_S_OK);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(std::string(buffer, 10), text.substr(0, 10));
    EXPECT_EQ(buffer[10], 'z');
    // Another code leaves buffer and length alone.
    const TARN_EVENT other{0x10150001, 1, 2, 3};
    length = 0;
    EXPECT_EQ(service_call_or_chain(root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &other, buffer,
                                    std::uint32_t{sizeof buffer}, &length),
              TARN_S_OK);
    // The call itself succeeds even though no text was produced, so an unchanged length of 0 is
    // what tells the caller that the code was not recognised.
    EXPECT_EQ(length, 0u);
}

} // namespace
