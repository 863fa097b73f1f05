// The ENI's process-image section read by both process-image modules: the areas' sizes, the
// variables of a fixture of a few hundred in any split of the document, the zero-size policy,
// missing fields, duplicate names, the extent check and the configuration's blocks.
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;

// A file that cannot be opened gives an empty string, not an error here; the expected count of 320
// variables then fails in the test that uses it.
std::string fixture()
{
    std::ifstream file(std::string(TARN_PI_TESTDATA_DIR) + "/eni_variables.xml");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Only the direction, data type, bit size and bit offset of the info are filled and compared; the
// other fields stay zero.
struct Expected {
    std::string name;
    TARN_PI_VARIABLE_INFO_EX info;
};

// The text between <tag> and </tag> from `from` on, and where it ends; npos when there is none.
std::string between(const std::string& text, const std::string& tag, std::size_t& from)
{
    // Matches the bare tag only, so an element written with attributes would not be found.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const std::size_t start = text.find(open, from);
    // A missing opening tag passes its npos on to the end, so the single test below covers both a
    // missing opening and a missing closing tag.
    const std::size_t end = start == std::string::npos ? start : text.find(close, start);
    if (end == std::string::npos) {
        from = std::string::npos;
        return {};
    }
    // Moves past the closing tag, so that calling again with the same position finds the next
    // element of that name.
    from = end + close.size();
    return text.substr(start + open.size(), end - start - open.size());
}

// Searches from the start of the text on each call, so the order of the fields does not matter. A
// missing field gives an empty string.
std::string field(const std::string& text, const char* tag)
{
    std::size_t from = 0;
    return between(text, tag, from);
}

// The fixture's variables in document order, read by a plain search of our own.
std::vector<Expected> expected_variables(const std::string& document)
{
    std::vector<Expected> out;
    for (const char* section : {"Inputs", "Outputs"}) {
        std::size_t at = 0;
        const std::string body = between(document, section, at);
        const std::uint8_t direction = std::string(section) == "Inputs" ? 1 : 0;
        // The loop ends on the position and not on empty text, since an element may be present and
        // empty.
        for (std::size_t from = 0;;) {
            const std::string text = between(body, "Variable", from);
            if (from == std::string::npos) {
                break;
            }
            std::string name = field(text, "Name");
            // The search sees the raw document, while the table is looked up by the decoded name:
            // "A&amp;B" has to become "A&B" before it can match.
            for (std::size_t amp; (amp = name.find("&amp;")) != std::string::npos;) {
                name.replace(amp, 5, "&");
            }
            TARN_PI_VARIABLE_INFO_EX info{};
            info.direction = direction;
            info.data_type = xml_data_type_code(field(text, "DataType").c_str());
            // std::stoul throws on an empty string, so every variable of the fixture needs a
            // BitSize and a BitOffs.
            info.bit_size = static_cast<std::uint32_t>(std::stoul(field(text, "BitSize")));
            info.bit_offset = static_cast<std::uint32_t>(std::stoul(field(text, "BitOffs")));
            out.push_back({name, info});
        }
    }
    return out;
}

// The fields go in verbatim, so a case leaves one out simply by not passing it. The name is not
// escaped either and must hold no markup.
std::string variable(const char* name, const char* fields)
{
    return std::string("<Variable><Name>") + name + "</Name>" + fields + "</Variable>";
}

// The size arguments are whole elements, not numbers: passing an empty string leaves the ByteSize
// out altogether. Each size stands ahead of its area's variables.
std::string document(const std::string& inputs, const std::string& outputs,
                     const char* inputs_size = "<ByteSize>4</ByteSize>",
                     const char* outputs_size = "<ByteSize>2</ByteSize>")
{
    return std::string("<EtherCATConfig><Config><ProcessImage><Inputs>") + inputs_size + inputs +
           "</Inputs><Outputs>" + outputs_size + outputs +
           "</Outputs></ProcessImage></Config></EtherCATConfig>";
}

// GoogleTest builds a new fixture object for each test, so settings and events do not carry over
// between tests. Within a test they do, which is why the loops over cases clear the events and
// destroy their master before the next round.
class PiEniTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running on a harness that did not
        // start.
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
    }

    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns one. Settings that a test needs are put into the ini before this call.
    TARN_ENV* open_master()
    {
        TARN_ENV* master = nullptr;
        EXPECT_EQ(harness_.create_master(&master), TARN_S_OK);
        EXPECT_EQ(harness_.open(master), TARN_S_OK);
        return master;
    }

    // The result that the XML module reports for an abandoned document, or 0.
    TARN_RESULT abandoned_with()
    {
        // The first parse error decides, so a case has to clear the events of the one before it.
        for (const TARN_EVENT& event : harness_.events()) {
            if (event.code == TARN_EVENT_XML_PARSE_ERROR) {
                return event.p1;
            }
        }
        return TARN_S_OK;
    }

    // Returns copies in the order the harness holds them, so a test can check both how many were
    // raised and what each one carried.
    std::vector<TARN_EVENT> events_of(std::uint32_t code)
    {
        std::vector<TARN_EVENT> out;
        for (const TARN_EVENT& event : harness_.events()) {
            if (event.code == code) {
                out.push_back(event);
            }
        }
        return out;
    }

    std::uint32_t count(TARN_ENV* master)
    {
        std::uint32_t n = 0;
        EXPECT_EQ(service_call(master, SVC_PIVARS_GET_COUNT, &n), TARN_S_OK);
        return n;
    }

    PiHarness harness_;
};

TEST_F(PiEniTest, TheFixtureGivesTheSameTableInAnySplit)
{
    const std::string eni = fixture();
    const std::vector<Expected> expected = expected_variables(eni);
    // Stops the test when the fixture is missing or cut short; otherwise an empty expectation
    // would agree with an empty table.
    ASSERT_EQ(expected.size(), 320u);
    // Portions of 1 cut inside every tag, name and number, while the larger sizes move the cuts to
    // other places. The outcome must be the same for each of them.
    for (const std::size_t portion : {std::size_t{0}, std::size_t{1}, std::size_t{3},
                                      std::size_t{17}, std::size_t{256}, std::size_t{4093}}) {
        SCOPED_TRACE(::testing::Message() << "portions of " << portion);
        harness_.clear_events();
        TARN_ENV* master = open_master();
        ASSERT_EQ(harness_.parse(master, eni, portion), TARN_S_OK);
        // A duplicate name would raise an event, so this also requires the fixture's names to be
        // unique, on which the lookup by name below relies.
        EXPECT_TRUE(harness_.events().empty());
        ASSERT_EQ(count(master), expected.size());
        for (std::uint32_t i = 0; i < expected.size(); ++i) {
            std::uint32_t id = 0;
            ASSERT_EQ(service_call(master, SVC_PIVARS_FIND, expected[i].name.c_str(), &id),
                      TARN_S_OK)
                << expected[i].name;
            // Ids count up from 0x80000000 in document order, inputs first and outputs after them
            // in the same sequence. The variable at index 5, for instance, has id 0x80000005 in
            // every split.
            EXPECT_EQ(id, 0x80000000u + i) << expected[i].name;
            TARN_PI_VARIABLE_INFO_EX info{};
            ASSERT_EQ(service_call(master, SVC_PIVARS_GET_INFO_EX, id, &info), TARN_S_OK);
            EXPECT_EQ(info.direction, expected[i].info.direction) << expected[i].name;
            EXPECT_EQ(info.data_type, expected[i].info.data_type) << expected[i].name;
            EXPECT_EQ(info.bit_size, expected[i].info.bit_size) << expected[i].name;
            EXPECT_EQ(info.bit_offset, expected[i].info.bit_offset) << expected[i].name;
        }
        std::uint32_t inputs = 0;
        std::uint32_t outputs = 0;
        // The sizes can be asked for once the document is read, before the configuration is
        // loaded.
        EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE_EX, &inputs, &outputs), TARN_S_OK);
        EXPECT_EQ(inputs, 480u);
        EXPECT_EQ(outputs, 340u);
        EXPECT_EQ(harness_.config_load(master), TARN_S_OK);
        ASSERT_EQ(harness_.destroy_master(master), TARN_S_OK);
    }
}

TEST_F(PiEniTest, ZeroSizePolicy)
{
    // The variable without a size stands between two good ones: A shows what was kept before it,
    // and B shows whether reading went on and which id came next.
    const std::string eni =
        document(variable("A", "<BitSize>8</BitSize><BitOffs>0</BitOffs>") +
                     variable("Zero", "<BitSize>0</BitSize><BitOffs>8</BitOffs>") +
                     variable("B", "<BitSize>8</BitSize><BitOffs>8</BitOffs>"),
                 "");
    struct Case {
        const char* text; // null: no key
        TARN_RESULT abandoned;
        std::uint32_t count;
        // 0 means that B is not looked up, because the document was abandoned before it.
        std::uint32_t b_id;
        bool zero_kept;
        bool event;
    };
    // Abandoning at Zero still leaves A in the table, hence the count of 1. Under "skip" B gets
    // 0x80000001, so a skipped variable uses up no id; under "add" Zero takes that id and B gets
    // 0x80000002. "Skip" with a capital is not recognised and acts like "error", as does a missing
    // key.
    const Case cases[] = {
        {nullptr, TARN_E_CONFIG_VERIFICATION, 1, 0, false, true},
        {"error", TARN_E_CONFIG_VERIFICATION, 1, 0, false, true},
        {"skip", TARN_S_OK, 2, 0x80000001u, false, false},
        {"add", TARN_S_OK, 3, 0x80000002u, true, false},
        {"Skip", TARN_E_CONFIG_VERIFICATION, 1, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no key");
        // Removes the key of the case before; the null case depends on there being none.
        harness_.ini.clear();
        if (c.text != nullptr) {
            harness_.ini["pivariables.zerosize"] = c.text;
        }
        harness_.clear_events();
        TARN_ENV* master = open_master();
        const TARN_RESULT parsed = harness_.parse(master, eni, 5);
        // Only success or failure of the parse is compared here. The exact reason is taken from
        // the parse error event on the next line.
        EXPECT_EQ(parsed == TARN_S_OK, c.abandoned == TARN_S_OK);
        EXPECT_EQ(abandoned_with(), c.abandoned);
        EXPECT_EQ(count(master), c.count);
        std::uint32_t id = 0;
        EXPECT_EQ(service_call(master, SVC_PIVARS_FIND, "Zero", &id) == TARN_S_OK, c.zero_kept);
        if (c.b_id != 0) {
            EXPECT_EQ(service_call(master, SVC_PIVARS_FIND, "B", &id), TARN_S_OK);
            EXPECT_EQ(id, c.b_id);
        }
        const std::vector<TARN_EVENT> invalid = events_of(TARN_EVENT_PIVARS_INVALID);
        ASSERT_EQ(invalid.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(invalid[0].p1, TARN_PIVARS_REASON_SIZE);
            EXPECT_EQ(harness_.text_of(invalid[0]),
                      "Invalid variable size, actual = 0, expected = 0");
        }
        ASSERT_EQ(harness_.destroy_master(master), TARN_S_OK);
    }
}

TEST_F(PiEniTest, MissingFieldsFailTheLoadAndDuplicateNamesAreReportedButKept)
{
    struct Case {
        const char* what;
        std::string eni;
        TARN_RESULT abandoned;
        std::uint32_t code; // the module's event, 0 none
        // For a missing field p1 is the area, 1 for inputs and 0 for outputs, and p2 the
        // variable's index. For an invalid variable p1 is the reason instead.
        std::uint32_t p1, p2;
        const char* text;
        std::uint32_t count;
    };
    // In the first case Y is complete but is not counted, since reading stops at X. A repeated
    // name only raises its event: the document goes on and both variables stay, so the count is 2.
    // The last case sets no ini key, so 1048576 bytes are measured against the module's default
    // static offset.
    const Case cases[] = {
        {"no BitOffs",
         document("", variable("X", "<BitSize>1</BitSize>") +
                          variable("Y", "<BitSize>1</BitSize><BitOffs>0</BitOffs>")),
         TARN_E_CONFIG_VERIFICATION, TARN_EVENT_PIVARS_MISSING_FIELD, 0, 0,
         "PI variables module: missing required field in configuration for variable 0 in PI "
         "Outputs",
         0},
        {"no Name", document("<Variable><BitSize>1</BitSize><BitOffs>0</BitOffs></Variable>", ""),
         TARN_E_CONFIG_VERIFICATION, TARN_EVENT_PIVARS_MISSING_FIELD, 1, 0,
         "PI variables module: missing required field in configuration for variable 0 in PI "
         "Inputs",
         0},
        {"a name twice",
         document(variable("Twice", "<BitSize>1</BitSize><BitOffs>0</BitOffs>") +
                      variable("Twice", "<BitSize>1</BitSize><BitOffs>1</BitOffs>"),
                  ""),
         TARN_S_OK, TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME, 0, "Invalid variable name",
         2},
        {"no ByteSize", document("", "", "", "<ByteSize>2</ByteSize>"), TARN_E_CONFIG_VERIFICATION,
         TARN_EVENT_PI_NO_BYTE_SIZE, 1, 0, "PI module: no bytes size for pi inputs", 0},
        {"a size above the static offset",
         document("", "", "<ByteSize>4</ByteSize>", "<ByteSize>1048576</ByteSize>"),
         TARN_E_CONFIG_VERIFICATION, TARN_EVENT_PI_STATIC_INTERSECTS, 0, 0,
         "PI module: static PI outputs intersects with ENI configuration", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.clear_events();
        TARN_ENV* master = open_master();
        // The result is not checked here because the cases differ in it; the parse error event
        // tells them apart.
        harness_.parse(master, c.eni, 9);
        EXPECT_EQ(abandoned_with(), c.abandoned);
        const std::vector<TARN_EVENT> raised = events_of(c.code);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].p1, c.p1);
        EXPECT_EQ(raised[0].p2, c.p2);
        EXPECT_EQ(harness_.text_of(raised[0]), c.text);
        EXPECT_EQ(count(master), c.count);
        // Every variable the reader dropped gave its handle back.
        TARN_HANDLE handle = 0;
        // The index asked for is one past the last expected handle. With two variables kept,
        // indexes 0 and 1 exist and 2 must be refused; with none kept, index 0 must be. The search
        // starts at the root, so the masters of earlier cases have to be gone by now.
        EXPECT_EQ(service_call(harness_.harness.root, SVC_HANDLE_ENUMERATE,
                               TARN_HANDLE_KIND_PI_VARIABLE, c.count, &handle),
                  TARN_E_INVALID_ARGUMENTS);
        ASSERT_EQ(harness_.destroy_master(master), TARN_S_OK);
    }
}

TEST_F(PiEniTest, TheExtentCheckFailsALoadWithAVariableOutsideItsArea)
{
    struct Case {
        const char* what;
        const char* offset; // of an output variable of 8 bits in an area of 2 bytes
        bool is_static;
        TARN_RESULT result;
    };
    // The area has 2 * 8 = 16 bits. A variable of 8 bits at offset 8 ends exactly at 16 and
    // passes; at offset 9 it ends at 17 and fails.
    const Case cases[] = {
        {"ends at the area's end", "<BitOffs>8</BitOffs>", false, TARN_S_OK},
        {"one bit past it", "<BitOffs>9</BitOffs>", false, TARN_E_CONFIG_VERIFICATION},
        {"a static variable past it", nullptr, true, TARN_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.clear_events();
        TARN_ENV* master = open_master();
        // In the static case V sits at offset 0 and fits, so the static variable is the only one
        // outside the area.
        const std::string fields = std::string("<BitSize>8</BitSize>") +
                                   (c.offset != nullptr ? c.offset : "<BitOffs>0</BitOffs>");
        // The parse succeeds even for the variable that lies outside: the extent is checked when
        // the configuration is loaded, not while the document is read.
        ASSERT_EQ(harness_.parse(master, document("", variable("V", fields.c_str()))), TARN_S_OK);
        if (c.is_static) {
            // An output of 8 bits at bit 4000, far past the 16 bits of the area. Being added by a
            // call and not by the document, it does not fail the load.
            ASSERT_EQ(service_call(master, SVC_PIVARS_ADD_B, "Static.Far", std::uint8_t{0},
                                   TARN_DATA_TYPE{0}, 8u, 4000u),
                      TARN_S_OK);
        }
        EXPECT_EQ(harness_.config_load(master), c.result);
        const std::vector<TARN_EVENT> invalid = events_of(TARN_EVENT_PIVARS_INVALID);
        ASSERT_EQ(invalid.size(), c.result == TARN_S_OK ? 0u : 1u);
        if (!invalid.empty()) {
            EXPECT_EQ(invalid[0].p1, TARN_PIVARS_REASON_REGISTRATION_DATA);
            EXPECT_EQ(harness_.text_of(invalid[0]), "Invalid variable registration data");
        }
        ASSERT_EQ(harness_.destroy_master(master), TARN_S_OK);
    }
}

TEST_F(PiEniTest, AnExtendableSizeGrowsToCoverTheConfigurationsVariables)
{
    // Set before the master is created, like the other settings in these tests.
    harness_.ini["processimage.extendable"] = "1";
    TARN_ENV* master = open_master();
    ASSERT_EQ(harness_.parse(
                  master, document(variable("Far", "<BitSize>16</BitSize><BitOffs>800</BitOffs>"),
                                   variable("Out", "<BitSize>1</BitSize><BitOffs>0</BitOffs>"),
                                   "<ByteSize>100</ByteSize>", "<ByteSize>2</ByteSize>")),
              TARN_S_OK);
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    ASSERT_EQ(service_call(master, SVC_PI_GET_SIZE_EX, &inputs, &outputs), TARN_S_OK);
    // Far ends at bit 800 + 16 = 816, which is byte 102, so the 100 bytes grow to 102. Out needs a
    // single byte, and the outputs keep their 2: the size grows but does not shrink to fit.
    EXPECT_EQ(inputs, 102u);
    EXPECT_EQ(outputs, 2u);
    EXPECT_EQ(harness_.config_load(master), TARN_S_OK);
}

// A document abandoned inside its Inputs leaves no size to place: the load fails at once instead
// of placing a block of the unread size.
TEST_F(PiEniTest, ADocumentAbandonedInsideItsProcessImageLoadsNothing)
{
    TARN_ENV* master = open_master();
    // Its ByteSize was read, but the element never ended: the size was never checked.
    EXPECT_NE(harness_.parse(master, "<EtherCATConfig><Config><ProcessImage><Inputs><ByteSize>4"
                                     "</ByteSize><Bad></Inputs></ProcessImage></Config>"
                                     "</EtherCATConfig>"),
              TARN_S_OK);
    EXPECT_EQ(harness_.config_load(master), TARN_E_CONFIG_VERIFICATION);
    std::uint32_t inputs = 0;
    EXPECT_EQ(
        service_call(master, SVC_PI_GET_SIZE_EX, &inputs, static_cast<std::uint32_t*>(nullptr)),
        TARN_E_NOT_CONFIGURED);
    // A start value that differs from the expected 0, so the check below proves that the call
    // wrote the offset.
    std::uint32_t offset = 0xDEAD;
    // Had the load placed the 4 bytes of the unfinished Inputs, they would occupy the start of the
    // area and this block could not get offset 0.
    EXPECT_EQ(service_call(master, SVC_PI_BLOCK_ALLOC, kIn, 0u, 16u, &offset,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(offset, 0u); // no block of the configuration was placed
    // The unload drops that non-static block; the next document reads and loads afresh.
    ASSERT_EQ(harness_.config_unload(master), TARN_S_OK);
    // The same master is used again on purpose: nothing of the abandoned document may be left to
    // disturb the next one.
    ASSERT_EQ(harness_.parse(master, document("", "")), TARN_S_OK);
    EXPECT_EQ(harness_.config_load(master), TARN_S_OK);
    EXPECT_EQ(
        service_call(master, SVC_PI_GET_SIZE_EX, &inputs, static_cast<std::uint32_t*>(nullptr)),
        TARN_S_OK);
    EXPECT_EQ(inputs, 4u);
}

TEST_F(PiEniTest, SizesFollowTheConfigurationAndItsUnloadKeepsTheStaticPart)
{
    TARN_ENV* master = open_master();
    std::uint16_t in16 = 0;
    std::uint16_t out16 = 0;
    EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE, &in16, &out16), TARN_E_NOT_CONFIGURED);
    // With both pointers null the pointer error comes first, although the master is not configured
    // either. A single null pointer is accepted, as the calls with one null show.
    EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE, static_cast<std::uint16_t*>(nullptr),
                           static_cast<std::uint16_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(harness_.parse(master, document("", "", "<ByteSize>70000</ByteSize>",
                                              "<ByteSize>16</ByteSize>")),
              TARN_S_OK);
    ASSERT_EQ(harness_.config_load(master), TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE, &in16, &out16), TARN_S_OK);
    // The 16-bit service cuts the size off and still succeeds: 70000 - 65536 = 4464. A caller that
    // may meet larger areas has to use the 32-bit service.
    EXPECT_EQ(in16, static_cast<std::uint16_t>(70000));
    EXPECT_EQ(out16, 16);
    std::uint32_t in32 = 0;
    EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE_EX, &in32, static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(in32, 70000u);

    std::uint32_t static_at = 0;
    // Allocated after the load, next to the configuration's 16 output bytes, so that the unload
    // below has one block to drop and one to keep in the same area.
    ASSERT_EQ(service_call(master, SVC_PI_BLOCK_ALLOC, kOut | TARN_PI_BLOCK_STATIC, 0u, 8u,
                           &static_at, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    TARN_PI_AREA_CLIENT* on_eni = nullptr;
    TARN_PI_AREA_CLIENT* on_static = nullptr;
    // One client covers the first 8 bytes of the configuration's outputs and the other the whole
    // static block. Offsets are in bytes but mapping takes bits, hence the factor of 8 and the
    // length of 64.
    for (auto [client, offset] : {std::pair{&on_eni, 0u}, std::pair{&on_static, static_at}}) {
        ASSERT_EQ(
            service_call(master, SVC_PI_AREA_CLIENT_CREATE, client, TARN_PI_CLIENT_WRITER | kOut),
            TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_PI_AREA_CLIENT_MAP, *client, offset * 8, 64u,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
    }
    // The start value 9 is neither of the expected states, so an unwritten result would show. The
    // client on the configuration's block reports 1, the one on the static block 0.
    std::uint8_t state = 9;
    EXPECT_EQ(service_call(master, SVC_PI_AREA_CLIENT_GET_STATE, on_eni, &state), TARN_S_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(service_call(master, SVC_PI_AREA_CLIENT_GET_STATE, on_static, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);

    ASSERT_EQ(harness_.config_unload(master), TARN_S_OK);
    std::uint8_t buffer[8] = {};
    // The unload takes the block away but not the client: it still exists, and its reads are
    // refused from now on.
    EXPECT_EQ(service_call(master, SVC_PI_READ_ATTACHED, on_eni, static_cast<void*>(buffer)),
              TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(service_call(master, SVC_PI_READ_ATTACHED, on_static, static_cast<void*>(buffer)),
              TARN_S_OK);
    // The static block also keeps its place, so an offset handed out before the unload stays
    // valid.
    EXPECT_EQ(on_static->mappings->block->offset, static_at);
    EXPECT_EQ(service_call(master, SVC_PI_GET_SIZE_EX, &in32, static_cast<std::uint32_t*>(nullptr)),
              TARN_E_NOT_CONFIGURED);
    std::uint32_t size = 9;
    // The area's own size can still be asked for without a configuration. It is 0 for the inputs
    // because their only block belonged to the configuration; the static one lies in the outputs.
    EXPECT_EQ(service_call(master, SVC_PI_GET_AREA_SIZE, kIn, &size), TARN_S_OK);
    EXPECT_EQ(size, 0u);
    // The client whose region is gone must be destroyed like the other one, and that has to
    // succeed.
    for (TARN_PI_AREA_CLIENT* client : {on_eni, on_static}) {
        EXPECT_EQ(service_call(master, SVC_PI_AREA_CLIENT_DESTROY, client,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
    }
}

// The master's events hand their hooks the raiser's own request, and a client's destruction may
// be given the caller's: the image, done at once, leaves that request where it is, or its owner
// could neither complete nor release it any more.
TEST_F(PiEniTest, TheCallersRequestStaysInItsSlot)
{
    TARN_ENV* master = open_master();
    ASSERT_EQ(harness_.parse(master, document("", "")), TARN_S_OK);
    int owner = 0; // stands for the caller's request, which the image must never look into
    // Only the address is used, as a recognisable value that is not null. Reading a request
    // through it would read an int, so nothing may follow it.
    auto* const callers = reinterpret_cast<TARN_ASYNC_REQUEST*>(&owner);
    const auto queue = static_cast<TARN_SYNC_QUEUE*>(nullptr);
    std::uint32_t inputs = 0;

    // The services get the address of this slot and could clear or replace the pointer in it,
    // which is why it is compared after each call.
    TARN_ASYNC_REQUEST* slot = callers;
    // The event is raised directly, not through the harness, so that the test holds the slot the
    // hooks are given.
    EXPECT_EQ(service_broadcast(master, SVC_MASTER_EVT_CONFIG_LOAD, queue, &slot), TARN_S_OK);
    EXPECT_EQ(slot, callers) << "configuration load";
    // Shows that the load really took place: a hook that did nothing would leave the slot alone as
    // well.
    EXPECT_EQ(
        service_call(master, SVC_PI_GET_SIZE_EX, &inputs, static_cast<std::uint32_t*>(nullptr)),
        TARN_S_OK);
    EXPECT_EQ(inputs, 4u);

    TARN_PI_AREA_CLIENT* client = nullptr;
    ASSERT_EQ(service_call(master, SVC_PI_AREA_CLIENT_CREATE, &client, TARN_PI_CLIENT_READER | kIn),
              TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_PI_AREA_CLIENT_DESTROY, client, queue, &slot), TARN_S_OK);
    EXPECT_EQ(slot, callers) << "client destruction";

    // The same slot is passed on from step to step, and the size query after this one confirms
    // that the unload had its effect.
    EXPECT_EQ(service_broadcast(master, SVC_MASTER_EVT_CONFIG_UNLOAD, queue, &slot), TARN_S_OK);
    EXPECT_EQ(slot, callers) << "configuration unload";
    EXPECT_EQ(
        service_call(master, SVC_PI_GET_SIZE_EX, &inputs, static_cast<std::uint32_t*>(nullptr)),
        TARN_E_NOT_CONFIGURED);

    // Shutdown comes last, after the configuration has been unloaded and the client destroyed, and
    // must leave the slot alone as well.
    EXPECT_EQ(service_broadcast(master, SVC_MASTER_EVT_SHUTDOWN, queue, &slot), TARN_S_OK);
    EXPECT_EQ(slot, callers) << "shutdown";
}

} // namespace
