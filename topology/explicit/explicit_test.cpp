// The explicit device identification module on the registrar with the XML parser, the process
// image, the slave module and the hot-plug groups: what the ENI's identification elements,
// identify commands and aliases must be for the ENI to be taken, and the refusal of equal
// hot-plug groups that cannot be told apart.
#include "core/registrar/registrar.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/params/params_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "topology/explicit/explicit.h"
#include "topology/hotplug/hotplug.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The parameter interface's events, declared in the work executors as the parameters channel
// declares them.
constexpr std::uint32_t kParamsStandIn = 0x7D;
// Declarations alone, with no handler behind them. The retries test broadcasts these four on a
// work executor it creates, which is why the kind is TARN_ENV_KIND_WORK.
constexpr TARN_MODULE_REGISTRATION kParamEvents[] = {
    registrar_declare<SVC_PARAM_ENUM_NAMES>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_GET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_SET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_DESCRIBE>(TARN_ENV_KIND_WORK),
};
TARN_RESULT param_events_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, kParamsStandIn, kParamEvents, std::size(kParamEvents));
}

// The hot-plug module is needed beside the module under test: it turns each GroupMemberCnt into a
// group, and the equal-group cases rest on those groups.
constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {kParamsStandIn, "parameter events", param_events_entry},
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    slave_test::kDeliveryModule,
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
    {TARN_MODULE_HOTPLUG, "hot-plug groups", hotplug_module_entry},
    {TARN_MODULE_EXPLICIT, "explicit device identification", explicit_module_entry},
};

// A Slave element: the attributes of its start tag, its product code, what else it holds.
struct Slave {
    // Pasted straight after "<Slave", so a value that is not empty must begin with a space, as "
    // Alias=\"7\"" does.
    std::string attributes;
    // Vendor, revision and serial number are the same for every slave of a document, so this alone
    // makes two slaves differ in identity.
    int product;
    // Follows the closed Info element. Several pieces can be joined here, as identification(5) +
    // pair does, and identification() thereby adds a second Info to the slave.
    std::string more;
};

// A slave's place in the vector is its configuration index, which the expected events name; its
// station address is 1001 plus that index.
std::string document(const std::vector<Slave>& slaves)
{
    std::string out = "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>";
    int address = 1001;
    for (const Slave& s : slaves) {
        // Physics is 'YY', but a 'Y' first port starts a group only for a slave marked HotPlug. No
        // case sets that mark, so the groups here come from GroupMemberCnt alone.
        out += "<Slave" + s.attributes + "><Info><Name>S" + std::to_string(address) +
               "</Name><PhysAddr>" + std::to_string(address) +
               "</PhysAddr><Physics>YY</Physics><VendorId>2</VendorId><ProductCode>" +
               std::to_string(s.product) +
               "</ProductCode><RevisionNo>1</RevisionNo><SerialNo>0</SerialNo></Info>" + s.more +
               "</Slave>";
        ++address;
    }
    return out + "</Config></EtherCATConfig>";
}

// Without with_ado the Ado element is left out altogether, not written as 0; that is the case
// which is taken but still raises an event.
std::string identification(int value, bool with_ado = true)
{
    return "<Info><Identification Value=\"" + std::to_string(value) + "\">" +
           (with_ado ? "<Ado>#x0134</Ado>" : "") + "</Identification></Info>";
}

// The fields stand in the document in the order given. Order counts: Data after DataLength and
// DataLength after Data are separate cases with different events.
std::string identify_command(const std::string& fields)
{
    return "<HotConnect><IdentifyCmd><Cmd>1</Cmd>" + fields + "</IdentifyCmd></HotConnect>";
}

// One master serves all documents of a test; load() replaces the configuration from case to case,
// whether the last one was taken or refused.
class Identification : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kModules, std::size(kModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(clients_.prepare(master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
    }

    void TearDown() override { harness_.config_unload(master_); }

    // The document read and loaded: the result, and the module's events (code, p1, p2).
    TARN_RESULT load(const std::vector<Slave>& slaves)
    {
        // The hot-plug module counts slaves and collects groups while it reads, and clears both
        // only at the unload. Left uncleared after a document of two slaves, the count would give
        // the next document's first slave index 2 instead of 0.
        harness_.config_unload(master_);
        // Comes after the unload, so that events() holds nothing raised by the unload or by the
        // case before.
        harness_.clear_events();
        const TARN_RESULT parsed = harness_.parse(master_, document(slaves));
        // A document can be refused while it is read or later at the load; callers get one result
        // for both, and a failed read never reaches the load.
        return TARN_FAILED(parsed) ? parsed : harness_.config_load(master_);
    }

    std::vector<std::vector<std::uint32_t>> events()
    {
        std::vector<std::vector<std::uint32_t>> out;
        for (const TARN_EVENT& e : harness_.events()) {
            // The mask drops the top four bits and the event's own number: 0x102A0004 becomes
            // 0x002A0000, module 0x2A. Events that other modules raise during the same load are
            // left out.
            if ((e.code & 0x0FFF0000u) == 0x002A0000u) {
                out.push_back({e.code, e.p1, e.p2});
            }
        }
        return out;
    }

    // Declared before the harness and so destroyed after it: the support prepared for the master
    // outlives the harness.
    slave_test::ClientSupport clients_;
    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
};

TEST_F(Identification, TheEniValuesAreCheckedWhileTheyAreRead)
{
    using Events = std::vector<std::vector<std::uint32_t>>;
    // Result and events are judged apart, since neither follows from the other: an identification
    // without Ado is taken with an event, and DataLength after Data is refused without one.
    struct Case {
        const char* what;
        std::vector<Slave> slaves;
        bool taken;
        // The complete list in order, each as code, p1, p2. For the duplicate alias, slaves 0 and
        // 2 share 7 and slave 1 has none, which gives {0x102A0004, 0, 2}.
        Events raised;
    } cases[] = {
        {"distinct aliases", {{" Alias=\"7\"", 3, ""}, {" Alias=\"8\"", 3, ""}}, true, {}},
        {"a duplicate alias",
         {{" Alias=\"7\"", 3, ""}, {"", 3, ""}, {" Alias=\"7\"", 3, ""}},
         false,
         {{0x102A0004, 0, 2}}},
        {"an alias beside identify commands takes part in no uniqueness check",
         {{" Alias=\"7\"", 3, ""},
          {" Alias=\"7\"", 3, identify_command("<Ado>#x0012</Ado><DataLength>2</DataLength>")}},
         true,
         {}},
        {"distinct identification values",
         {{"", 3, identification(5)}, {"", 3, identification(6)}},
         true,
         {}},
        {"a duplicate identification value",
         {{"", 3, identification(5)}, {"", 3, identification(5)}},
         false,
         {{0x102A0004, 0, 1}}},
        {"identification value 0", {{"", 3, identification(0)}}, false, {{0x102A0003, 0, 0}}},
        {"identification without Ado is taken with ADO 0",
         {{"", 3, identification(5, false)}},
         true,
         {{0x102A0007, 0, 0}}},
        {"an identify command with Addr and Ado",
         {{"", 3, identify_command("<Addr>#x00120000</Addr><Ado>#x0012</Ado>")}},
         false,
         {{0x102A0006, 0, 0}}},
        {"Data after DataLength",
         {{"", 3, identify_command("<DataLength>2</DataLength><Data>0102</Data>")}},
         false,
         {{0x102A0006, 0, 0}}},
        {"DataLength after Data refused without an event",
         {{"", 3, identify_command("<Data>0102</Data><DataLength>2</DataLength>")}},
         false,
         {}},
        {"validation data of another length",
         {{"", 3,
           identify_command("<DataLength>2</DataLength><Validate><Data>010203</Data></Validate>")}},
         false,
         {{0x102A0006, 0, 0}}},
        // The nested slave's level holds the slave's record, which is no identify command.
        {"an identify command's fields nested in a slave inside its Validate element are not its",
         {{"", 3,
           identify_command("<DataLength>2</DataLength><Validate><Data>0102</Data>"
                            "<EtherCATConfig><Config><Slave><IdentifyCmd><Comment>c</Comment>"
                            "<Ado>5</Ado><DataLength>3</DataLength></IdentifyCmd></Slave>"
                            "</Config></EtherCATConfig></Validate>")}},
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TARN_RESULT result = load(c.slaves);
        // Only success or failure is compared; the code itself is printed in hexadecimal when the
        // check fails.
        EXPECT_EQ(TARN_SUCCEEDED(result), c.taken) << std::hex << result;
        EXPECT_EQ(events(), c.raised);
    }
}

// The events name the first slaves of the two groups. In the first case slaves 0 and 1 form one
// group and 2 and 3 the other, both of products 3 and 4, so the event carries 0 and 2.
TEST_F(Identification, EqualHotPlugGroupsMustBothBeIdentified)
{
    using Events = std::vector<std::vector<std::uint32_t>>;
    // The count includes the slave that carries it, so the next slave joins the group without any
    // mark of its own.
    const std::string pair = "<HotConnect><GroupMemberCnt>2</GroupMemberCnt></HotConnect>";
    const std::string one = "<HotConnect><GroupMemberCnt>1</GroupMemberCnt></HotConnect>";
    struct Case {
        const char* what;
        std::vector<Slave> slaves;
        bool taken;
        Events raised;
    } cases[] = {
        {"the second of two equal groups unidentified",
         {{"", 3, identification(5) + pair}, {"", 4, ""}, {"", 3, pair}, {"", 4, ""}},
         false,
         {{0x102A0002, 0, 2}}},
        {"both identified",
         {{"", 3, identification(5) + pair},
          {"", 4, ""},
          {"", 3, identification(6) + pair},
          {"", 4, ""}},
         true,
         {}},
        {"groups of different slaves",
         {{"", 3, pair}, {"", 4, ""}, {"", 3, pair}, {"", 5, ""}},
         true,
         {}},
        {"groups of different sizes", {{"", 3, pair}, {"", 3, ""}, {"", 3, one}}, true, {}},
        {"A of other slaves, B and C equal, only B identified",
         {{"", 9, one}, {"", 3, identification(5) + one}, {"", 3, one}},
         false,
         {{0x102A0002, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TARN_RESULT result = load(c.slaves);
        EXPECT_EQ(TARN_SUCCEEDED(result), c.taken) << std::hex << result;
        EXPECT_EQ(events(), c.raised);
    }
    // load() clears the events each time, so this sees the last case only, whose groups start at
    // slaves 1 and 2. A case added after it would change the text expected below.
    const std::vector<TARN_EVENT> raised = harness_.events_with(0x102A0002);
    // Must stop the test on failure, because raised[0] is read next.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(harness_.text_of(raised[0]),
              "Explicit identification for equal groups (1 and 2) not exist");
}

// The parameter interface of a work executor: the two retry counts in their order, with their
// values and descriptions; a value set from text changes nothing.
TEST_F(Identification, TheRetriesAreListedReadAndDescribed)
{
    TARN_ENV* work = nullptr;
    ASSERT_EQ(harness_.harness.create_executor(master_, TARN_EXECUTOR_WORK, &work), TARN_S_OK);
    std::vector<std::string> names;
    // The bound has to exceed the number of process image keys plus the two retry counts;
    // positions past the last name are skipped by the result check.
    for (std::int32_t at = 0; at < 16; ++at) {
        // The event gets the address of a copy, so a handler that changes the position cannot
        // disturb the loop.
        std::int32_t position = at;
        char name[64] = {};
        // Starts as an error, so a position that nobody answers is not taken for a name.
        TARN_RESULT result = TARN_E_GENERAL;
        service_broadcast(work, SVC_PARAM_ENUM_NAMES, &position, name, std::uint32_t{sizeof(name)},
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr), &result);
        if (result == TARN_S_OK && std::string(name).starts_with("ss.")) {
            names.emplace_back(name); // the process image's keys come first
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"ss.eeprom.read_retries", "ss.eeprom.write_retries"}));
    struct Case {
        const char* key;
        const char* description;
    };
    for (const Case& c : {Case{"ss.eeprom.read_retries", "EEPROM read retries"},
                          Case{"ss.eeprom.write_retries", "EEPROM write retries"}}) {
        // A generic lambda, because each service is a type of its own. The one buffer carries the
        // text in for a set and the answer out for a get or a description.
        const auto ask = [&](auto service, const char* text_in) {
            char text[64] = {};
            std::snprintf(text, sizeof(text), "%s", text_in);
            // Stays 0 unless a handler claims the key, and the text is then reported as
            // "(unhandled)" whatever the buffer holds.
            std::uint8_t handled = 0;
            TARN_RESULT result = TARN_E_GENERAL;
            service_broadcast(work, service, c.key, text, std::uint32_t{sizeof(text)}, &handled,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr), &result);
            return std::make_pair(std::string(handled != 0 ? text : "(unhandled)"), result);
        };
        // Asked before the get on purpose of order: 9 is offered first, and the 3 read afterwards
        // shows that it was not stored.
        EXPECT_EQ(ask(SVC_PARAM_SET_TEXT, "9").first, "(unhandled)") << c.key;
        EXPECT_EQ(ask(SVC_PARAM_GET_TEXT, ""), std::make_pair(std::string("3"), TARN_S_OK))
            << c.key;
        EXPECT_EQ(ask(SVC_PARAM_DESCRIBE, ""),
                  std::make_pair(std::string(c.description), TARN_S_OK))
            << c.key;
    }
    // The executor was created by the test itself, so it is ended here, before TearDown unloads
    // the master's configuration.
    EXPECT_EQ(harness_.harness.destroy_executor(work), TARN_S_OK);
}

} // namespace
