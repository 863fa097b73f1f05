// The hot-plug groups module on the registrar with the XML parser, the process image and the
// slave module: the groups an ENI's Slave elements make, the marks of their members, the group
// sizes and the load refused when the groups hold more slaves than the configuration.
#include "process/vars/pivars_test_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "topology/hotplug/hotplug.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The hot-plug module marks group members through the slave module's service, so both modules have
// to be in this list for the marks to be readable by the tests.
constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    slave_test::kDeliveryModule,
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
    {TARN_MODULE_HOTPLUG, "hot-plug groups", hotplug_module_entry},
};

// A Slave element: its HotPlug attribute (empty: none), its physics and what else it holds.
struct Slave {
    // None of the three may be null: document() dereferences this one and appends the other two.
    // An empty string leaves the attribute or the extra markup out.
    const char* hotplug;
    const char* physics;
    const char* more;
};

// Builds the smallest ENI text the tests need. Slaves differ only in name, address and the three
// fields of Slave: the second one is S1002 at address 1002. The strings go in unescaped, so `more`
// must be well-formed XML; it lands after Info, inside the Slave element.
std::string document(const std::vector<Slave>& slaves)
{
    std::string out = "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>";
    int address = 1001;
    for (const Slave& s : slaves) {
        out += std::string("<Slave") +
               (*s.hotplug != '\0' ? std::string(" HotPlug=\"") + s.hotplug + "\"" : "") +
               "><Info><Name>S" + std::to_string(address) + "</Name><PhysAddr>" +
               std::to_string(address) + "</PhysAddr><Physics>" + s.physics +
               "</Physics><VendorId>2</VendorId><ProductCode>3</ProductCode><RevisionNo>1"
               "</RevisionNo><SerialNo>0</SerialNo></Info>" +
               s.more + "</Slave>";
        ++address;
    }
    return out + "</Config></EtherCATConfig>";
}

class HotplugGroups : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kModules, std::size(kModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(clients_.prepare(master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
    }

    void TearDown() override { harness_.config_unload(master_); }

    // Unloads first, so that one test can load several configurations on the same master, and
    // drops old events, so that those found afterwards belong to this load. A parse failure is
    // returned without trying the load, so a caller can't tell from the result alone which of the
    // two steps refused.
    TARN_RESULT load(const std::vector<Slave>& slaves)
    {
        harness_.config_unload(master_);
        harness_.clear_events();
        const TARN_RESULT parsed = harness_.parse(master_, document(slaves));
        return TARN_FAILED(parsed) ? parsed : harness_.config_load(master_);
    }

    std::vector<int> marks(std::uint16_t count)
    {
        std::vector<int> out;
        for (std::uint16_t i = 0; i < count; ++i) {
            // Starts at a value that is neither mark, so a call that succeeds without writing
            // shows up as 9.
            std::uint8_t mark = 9;
            EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_HOTPLUG_FLAG, i, &mark), TARN_S_OK);
            out.push_back(mark);
        }
        return out;
    }

    // The size of the group each slave starts, 0 for one that starts none.
    std::vector<int> sizes(std::uint16_t count)
    {
        std::vector<int> out;
        for (std::uint16_t i = 0; i < count; ++i) {
            std::uint16_t size = 0;
            const TARN_RESULT result = service_call(master_, SVC_HOTPLUG_GET_GROUP_SIZE, i, &size);
            // An invalid-arguments result is the normal answer for a slave that starts no group
            // and becomes 0 below; other failures fail the test.
            EXPECT_TRUE(result == TARN_S_OK || result == TARN_E_INVALID_ARGUMENTS) << result;
            out.push_back(result == TARN_S_OK ? size : 0);
        }
        return out;
    }

    // Declared before the harness and so destroyed after it.
    slave_test::ClientSupport clients_;
    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
};

// In the first case YK starts a group and the KK after it joins, giving size 2; YY then starts
// another of size 1, and the slave without the attribute stays unmarked. Only a group's first
// index reports a size.
TEST_F(HotplugGroups, SlavesMakeTheGroupsTheirMarksSay)
{
    // Placed on index 1 in the second case, this claims indexes 1 to 3 although none has the
    // HotPlug attribute; index 4 stays out.
    const char* count3 = "<HotConnect><GroupMemberCnt>3</GroupMemberCnt></HotConnect>";
    struct Case {
        const char* what;
        std::vector<Slave> slaves;
        std::vector<int> marks;
        std::vector<int> sizes;
    } cases[] = {
        {"A and B, then C; D in none",
         {{"1", "YK", ""}, {"1", "KK", ""}, {"1", "YY", ""}, {"", "KK", ""}},
         {1, 1, 1, 0},
         {2, 0, 1, 0}},
        {"GroupMemberCnt takes the slaves after it, whatever their marks",
         {{"", "KK", ""}, {"", "KK", count3}, {"", "KK", ""}, {"", "KK", ""}, {"", "KK", ""}},
         {0, 1, 1, 1, 0},
         {0, 3, 0, 0, 0}},
        {"a fixed-size group takes no hot-plug slave past its size",
         {{"1", "KK", "<HotConnect><GroupMemberCnt>1</GroupMemberCnt></HotConnect>"},
          {"1", "KK", ""}},
         {1, 0},
         {1, 0}},
        {"HotPlug other than 1 is none", {{"2", "YY", ""}, {"0", "YY", ""}}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(c.slaves), TARN_S_OK);
        const auto count = static_cast<std::uint16_t>(c.slaves.size());
        EXPECT_EQ(marks(count), c.marks);
        EXPECT_EQ(sizes(count), c.sizes);
    }
    // The last case left two slaves loaded and no groups. Index 0 therefore starts none, yet the
    // null pointer is what gets reported; index 9 lies past the slaves.
    std::uint16_t size = 0;
    EXPECT_EQ(service_call(master_, SVC_HOTPLUG_GET_GROUP_SIZE, std::uint16_t{0},
                           static_cast<std::uint16_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call(master_, SVC_HOTPLUG_GET_GROUP_SIZE, std::uint16_t{9}, &size),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(HotplugGroups, AFirstHotPlugSlaveWithoutAYPortRefusesTheEni)
{
    // Accepts any result but success, since load() may return it from either the parse or the
    // load.
    EXPECT_NE(load({{"1", "KK", ""}, {"1", "YK", ""}}), TARN_S_OK);
    // Its group is read by nobody: a later configuration starts afresh.
    ASSERT_EQ(load({{"1", "YK", ""}}), TARN_S_OK);
    EXPECT_EQ(sizes(1), std::vector<int>{1});
}

TEST_F(HotplugGroups, GroupsOfMoreSlavesThanConfiguredRefuseTheLoad)
{
    const char* count3 = "<HotConnect><GroupMemberCnt>3</GroupMemberCnt></HotConnect>";
    const char* count2 = "<HotConnect><GroupMemberCnt>2</GroupMemberCnt></HotConnect>";
    // The first group takes indexes 0 to 2 and the second, starting at index 3, wants two slaves
    // where one is left: 3 + 2 = 5 against 4 configured.
    EXPECT_EQ(load({{"", "KK", count3}, {"", "KK", ""}, {"", "KK", ""}, {"", "KK", count2}}),
              TARN_E_CONFIG_VERIFICATION);
    const auto raised = harness_.events_with(TARN_EVENT_HOTPLUG_GROUPS);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].p1, 5u);
    EXPECT_EQ(raised[0].p2, 4u);
    // The text is compared character for character, so any change to the event's wording has to be
    // made here too.
    EXPECT_EQ(harness_.text_of(raised[0]),
              "Sum of hotplug slaves (5) is greater then total sum of slaves (4)");
}

} // namespace
