// Black-box test of the configuration load with ENI files in the forms configuration tools write
// them: the example ENI of the basic segment in unusual but legal forms loads as the original
// does (the same slaves and process image), and malformed files are refused with an XML error.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarn_test::IniFile;
using tarn_test::library_section;

// Binary mode keeps the bytes as they are, line ends included, since the tests build their
// variants on exact text. A file that cannot be opened gives an empty string, not an error, so the
// caller has to check for it, as SetUp does.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes behind the inserted text, so a replacement may contain the text it replaces:
// "\n" to "\r\n" would otherwise find its own line feed again and never end. Matches do not
// overlap, so four spaces become two tabs when "  " is replaced by "\t". An empty `from` matches
// everywhere and would loop without end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Uses the default ECMAScript grammar: `$1` in `to` stands for the first captured group, and `.`
// does not match a line end, so a pattern such as `.*?` stays within one line. Text without a
// match comes back unchanged.
std::string replace_re(const std::string& text, const std::string& pattern, const std::string& to)
{
    return std::regex_replace(text, std::regex(pattern), to);
}

// The counts stay 0 unless the load succeeded, so a refused load cannot be mistaken for one that
// matches an original with slaves.
struct Loaded {
    TARN_RESULT result = 0xFFFFFFFFu;
    std::uint16_t slaves = 0;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
};

// Gives each test its own resource manager, ini file, library instance and a master connected to a
// copy of the example segment. The tests alter the text in `basic_` and pass it to load(), often
// many times on the same master, so a load also has to work after earlier ones, accepted or
// refused.
class EniForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time apart; tests within one
        // process use the same folder in turn, which works because TearDown removes it.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_eni_forms_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<IniFile>(library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + folder_.string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        basic_ = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        ASSERT_FALSE(basic_.empty());
    }

    // Runs even when an assertion in SetUp failed, hence the check for a master that was never
    // created. The master is freed while the library is still initialised, and the folder goes
    // last.
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    Loaded load(const std::string& eni)
    {
        Loaded loaded;
        std::uint32_t identifier = 0;
        loaded.result = TarnLoadConfigFromString(
            master_, eni.data(), static_cast<std::uint32_t>(eni.size()), 1, &identifier);
        // After a refused load the sizes are not asked for, so the only thing a caller can judge
        // is `result`.
        if (loaded.result == TARN_S_OK) {
            EXPECT_EQ(TarnGetSlaveCount(master_, &loaded.slaves), TARN_S_OK);
            EXPECT_EQ(TarnGetProcessImageSizeEx(master_, &loaded.inputs, &loaded.outputs),
                      TARN_S_OK);
        }
        return loaded;
    }

    // Declared first, so it exists before SetUp asks for its endpoint and is destroyed after the
    // other members.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    std::string basic_;
};

TEST_F(EniForms, LegalFormsLoadAsTheOriginal)
{
    const Loaded original = load(basic_);
    ASSERT_EQ(original.result, TARN_S_OK);
    // With 0 slaves the comparisons below could hold without proving anything.
    ASSERT_GT(original.slaves, 0);
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> form;
    };
    // Each form starts from the unchanged `basic_`; the forms do not add up. `what` names the case
    // in a failure message.
    const Case cases[] = {
        {"a UTF-8 byte-order mark", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
        {"CRLF line ends", [](const std::string& t) { return replace_all(t, "\n", "\r\n"); }},
        {"no XML declaration", [](const std::string& t) { return t.substr(t.find('\n') + 1); }},
        {"an ISO-8859-1 declaration and a Latin-1 comment",
         [](const std::string& t) {
             // The new declaration takes the place of the first line, because XML allows a
             // declaration only at the very start. The byte E4 is a letter in ISO-8859-1 but is
             // not valid UTF-8 before a "t", so the declared encoding has to be honoured.
             return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- Ger\xE4t -->\n" +
                    t.substr(t.find('\n') + 1);
         }},
        {"schema attributes of the xsi namespace on the root",
         [](const std::string& t) {
             return replace_all(
                 t, "<EtherCATConfig Version=\"1.3\">",
                 "<EtherCATConfig xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                 "xsi:noNamespaceSchemaLocation=\"EtherCATConfig.xsd\" Version=\"1.3\">");
         }},
        {"attributes in another order and in single quotes",
         [](const std::string& t) {
             std::string out = replace_all(t, "<RxPdo Fixed=\"true\" Mandatory=\"true\" Sm=\"0\">",
                                           "<RxPdo Sm='0' Mandatory='true' Fixed='true'>");
             return replace_all(out, "<TxPdo Fixed=\"true\" Mandatory=\"true\" Sm=\"3\">",
                                "<TxPdo Sm=\"3\" Fixed=\"true\" Mandatory=\"true\">");
         }},
        {"comments and processing instructions between elements",
         [](const std::string& t) {
             // Puts nodes that are not elements between siblings and in front of a slave's first
             // child, where code that takes the next node for an element would stumble.
             std::string out = replace_all(t, "</InitCmd>", "</InitCmd><!-- next -->");
             return replace_all(out, "<Slave>", "<?tool note?><Slave><!-- a slave -->");
         }},
        {"numbers in CDATA sections",
         [](const std::string& t) {
             // For example, <Cmd>2</Cmd> becomes <Cmd><![CDATA[2]]></Cmd>, which has the same
             // character content.
             return replace_re(t, "<Cmd>([0-9]+)</Cmd>", "<Cmd><![CDATA[$1]]></Cmd>");
         }},
        {"numbers as #x hex, lower and upper case",
         [](const std::string& t) {
             // 1536 is hex 600 and 2048 is hex 800; the first is written with a leading zero, the
             // second without.
             std::string out = replace_all(t, "<Ado>1536</Ado>", "<Ado>#x0600</Ado>");
             return replace_all(out, "<Ado>2048</Ado>", "<Ado>#x800</Ado>");
         }},
        {"numbers with white space around them",
         [](const std::string& t) {
             return replace_re(t, "<Cmd>([0-9]+)</Cmd>", "<Cmd>\n  $1\n</Cmd>");
         }},
        {"comments without text and empty elements",
         [](const std::string& t) {
             return replace_re(t, "<Comment><!\\[CDATA\\[[^\\]]*\\]\\]></Comment>", "<Comment/>");
         }},
        {"no comments at all",
         [](const std::string& t) { return replace_re(t, "\\s*<Comment>.*?</Comment>", ""); }},
        {"no retries",
         [](const std::string& t) { return replace_re(t, "\\s*<Retries>[0-9]+</Retries>", ""); }},
        {"tabs for indentation", [](const std::string& t) { return replace_all(t, "  ", "\t"); }},
        {"booleans as 1 and 0",
         [](const std::string& t) {
             // The Mandatory attributes keep "true", so both spellings occur in the same file.
             std::string out =
                 replace_all(t, "<BeforeSlave>true</BeforeSlave>", "<BeforeSlave>1</BeforeSlave>");
             out = replace_all(out, "Fixed=\"true\"", "Fixed=\"1\"");
             return replace_all(out, "<Enable>true</Enable>", "<Enable>1</Enable>");
         }},
        {"the image sizes in hex and with leading zeros",
         [](const std::string& t) {
             // Only the first size becomes hex (1024 is hex 400); it must be changed before
             // replace_all turns the remaining ones into 01024. That form has to be read as
             // decimal: as octal it would be 532. The 25 is the length of the text searched for.
             const std::size_t inputs = t.find("<ByteSize>1024</ByteSize>");
             std::string out = t;
             out.replace(inputs, 25, "<ByteSize>#x400</ByteSize>");
             return replace_all(out, "<ByteSize>1024</ByteSize>", "<ByteSize>01024</ByteSize>");
         }},
        {"slave names in UTF-8",
         [](const std::string& t) {
             return replace_all(t, "coupler (TN-EC1100)", "Koppler f\xC3\xBCr Ger\xC3\xA4te");
         }},
        {"character references and entities in names",
         [](const std::string& t) {
             // The reference &#97; is the letter "a", so the name reads "basic & co" once parsed.
             return replace_all(t, "<Name>basic</Name>", "<Name>b&#97;sic &amp; co</Name>");
         }},
        // What configuration tools add beside what this master reads: elements and attributes
        // of their own, at every level, empty or with children.
        {"unknown elements in the master, every slave and around the cyclic frames",
         [](const std::string& t) {
             // These patterns include the line break and indentation of the example file, so
             // reformatting that file makes them miss.
             std::string out = replace_all(t, "<Master>\n      <Info>",
                                           "<Master>\n      <VendorData Tool=\"x\"><Project "
                                           "Id=\"7\">p</Project></VendorData>\n      <Info>");
             out = replace_all(out, "<Slave>\n      <Info>",
                               "<Slave>\n      <ToolState Expanded=\"1\"/>\n      <Info>");
             return replace_all(out, "<Cyclic>",
                                "<CyclicNote>about the frames</CyclicNote>\n    <Cyclic>");
         }},
        {"unknown attributes on known elements",
         [](const std::string& t) {
             // The prefix in Tool:Guid is declared nowhere, so the load must not insist on
             // resolving namespaces.
             std::string out =
                 replace_all(t, "<Slave>", "<Slave Tool:Guid=\"{1234}\" Hidden=\"0\">");
             out = replace_all(out, "<InitCmds>", "<InitCmds Generated=\"true\">");
             return replace_all(out, "<Name>basic</Name>", "<Name Lang=\"en\">basic</Name>");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string eni = c.form(basic_);
        // Catches a pattern that no longer matches the example file. It shows that at least one
        // replacement took effect, not that every step of a form did.
        ASSERT_NE(eni, basic_) << "the form changed nothing";
        const Loaded loaded = load(eni);
        EXPECT_EQ(loaded.result, TARN_S_OK) << std::hex << loaded.result;
        EXPECT_EQ(loaded.slaves, original.slaves);
        EXPECT_EQ(loaded.inputs, original.inputs);
        EXPECT_EQ(loaded.outputs, original.outputs);
    }
}

// The file as a tool on another system saves it: a byte-order mark and CRLF line ends.
TEST_F(EniForms, AFileWithByteOrderMarkAndCrlfLoadsFromItsPath)
{
    const Loaded original = load(basic_);
    ASSERT_EQ(original.result, TARN_S_OK);
    const fs::path file = folder_ / "tool.xml";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is loaded. Binary mode keeps the CRLF pairs as written.
    std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF" << replace_all(basic_, "\n", "\r\n");
    ASSERT_EQ(TarnLoadConfigFromFileA(master_, file.c_str()), TARN_S_OK);
    std::uint16_t slaves = 0;
    EXPECT_EQ(TarnGetSlaveCount(master_, &slaves), TARN_S_OK);
    EXPECT_EQ(slaves, original.slaves);
    // Opening the file again truncates it, so nothing of the longer text remains behind the first
    // third.
    std::ofstream(file, std::ios::binary) << basic_.substr(0, basic_.size() / 3);
    EXPECT_EQ(TarnLoadConfigFromFileA(master_, file.c_str()), TARN_E_XML_CONTENT);
}

// No check that a form changed the text is needed here: an unchanged file would load and so fail
// the expected error.
TEST_F(EniForms, MalformedFilesAreRefused)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> form;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) { return std::string(); }},
        {"cut in the middle", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        {"cut before the last closing tag",
         [](const std::string& t) { return t.substr(0, t.rfind("</EtherCATConfig>")); }},
        {"a closing tag that does not match",
         [](const std::string& t) { return replace_all(t, "</Cmd>", "</Cnd>"); }},
        {"text that is no XML", [](const std::string&) { return std::string("hello, world\n"); }},
        {"another root element",
         [](const std::string& t) {
             // Both tags are renamed, so the text stays well formed and the root's name is the
             // only reason to refuse it.
             return replace_all(replace_all(t, "<EtherCATConfig ", "<EtherCATInfo "),
                                "</EtherCATConfig>", "</EtherCATInfo>");
         }},
        {"a number that is none",
         [](const std::string& t) {
             return replace_all(t, "<Ado>1536</Ado>", "<Ado>eight</Ado>");
         }},
        {"a number too large for its field",
         [](const std::string& t) {
             // The value is beyond 32 bits, whose largest unsigned number is 4294967295.
             return replace_all(t, "<Ado>1536</Ado>", "<Ado>99999999999</Ado>");
         }},
        {"an unterminated comment",
         [](const std::string& t) { return replace_all(t, "<Slave>", "<!-- <Slave>"); }},
        {"two root elements",
         [](const std::string& t) { return t + t.substr(t.find("<EtherCATConfig")); }},
        {"an undefined entity",
         [](const std::string& t) {
             // HTML defines nbsp, but XML itself predefines only amp, lt, gt, apos and quot.
             return replace_all(t, "<Name>basic</Name>", "<Name>&nbsp;</Name>");
         }},
        {"a UTF-16 byte-order mark before UTF-8 text",
         [](const std::string& t) { return "\xFF\xFE" + t; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded loaded = load(c.form(basic_));
        EXPECT_EQ(loaded.result, TARN_E_XML_CONTENT) << std::hex << loaded.result;
    }
    // The master still loads a good file afterwards.
    EXPECT_EQ(load(basic_).result, TARN_S_OK);
}

} // namespace
