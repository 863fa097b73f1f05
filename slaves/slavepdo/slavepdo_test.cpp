// The slave PDO module on the registrar with the XML parser, the process image, its variables and
// the slave module: the events of a refused or accepted mismatch and their texts.
#include "process/vars/pivars_test_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "slaves/slavepdo/slavepdo.h"

#include <gtest/gtest.h>
#include <string>

namespace {

constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    slave_test::kDeliveryModule,
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
    {TARN_MODULE_SLAVEPDO, "slave PDO", slavepdo_module_entry},
};

// Slave 1001 with one TxPDO entry "S.In.Value" (INT, 16 bits at bit 8) and an ENI variable of
// that name at bit 40 (a different offset).
const std::string kDocument =
    "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
    "<Slave><Info><Name>S</Name><PhysAddr>1001</PhysAddr><VendorId>2</VendorId>"
    "<ProductCode>3</ProductCode><RevisionNo>1</RevisionNo><SerialNo>0</SerialNo></Info>"
    "<ProcessData><Recv><BitStart>8</BitStart><BitLength>16</BitLength></Recv>"
    "<TxPdo><Index>#x1a00</Index><Name>In</Name><Entry><Index>#x6000</Index><SubIndex>1</SubIndex>"
    "<BitLen>16</BitLen><Name>Value</Name><DataType>INT</DataType></Entry></TxPdo>"
    "<Sm3><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1a00</Pdo></Sm3></ProcessData></Slave>"
    "<ProcessImage><Inputs><ByteSize>16</ByteSize><Variable><Name>S.In.Value</Name>"
    "<DataType>INT</DataType><BitSize>16</BitSize><BitOffs>40</BitOffs></Variable></Inputs>"
    "<Outputs><ByteSize>16</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";

class SlavePdoModule : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_EQ(harness_.start(kModules, std::size(kModules)), TARN_S_OK); }

    TARN_RESULT load(const char* skip_offset)
    {
        harness_.ini["tarnslavepdo.skipinvalid.offset"] = skip_offset;
        TARN_ENV* master = nullptr;
        TARN_RESULT result = harness_.create_master(&master);
        if (TARN_SUCCEEDED(result)) {
            result = clients_.prepare(master);
        }
        if (TARN_SUCCEEDED(result)) {
            result = harness_.open(master);
        }
        if (TARN_SUCCEEDED(result)) {
            result = harness_.parse(master, kDocument);
        }
        if (TARN_SUCCEEDED(result)) {
            result = harness_.config_load(master);
        }
        harness_.config_unload(master);
        return result;
    }

    slave_test::ClientSupport clients_;
    PiHarness harness_;
};

TEST_P(SlavePdoModule, AnOffsetMismatchIsReportedWhetherOrNotItIsAllowed)
{
    const bool allowed = std::string(GetParam()) == "1";
    EXPECT_EQ(load(GetParam()), allowed ? TARN_S_OK : TARN_E_CONFIG_VERIFICATION);
    const auto raised = harness_.events_with(TARN_EVENT_SLAVEPDO_INVALID_TXPDO);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].p1, 1001u);
    EXPECT_EQ(raised[0].p2, 0x1A00u);
    EXPECT_EQ(raised[0].p3, TARN_SLAVEPDO_REASON_OFFSET);
    EXPECT_EQ(harness_.text_of(raised[0]), "Invalid TxPDO mapping: slave 1001, index 0x1A00.");
    EXPECT_TRUE(harness_.events_with(TARN_EVENT_SLAVEPDO_INVALID_RXPDO).empty());
}

INSTANTIATE_TEST_SUITE_P(SkipKey, SlavePdoModule, ::testing::Values("0", "1"));

// Elements nested below a PDO, a PDO entry or a sync manager, whose parents carry another
// module's level data (a whole document's slave inside each): their values are no PDO's, entry's
// or sync manager's and are ignored, and the outer PDO still reads as without them.
TEST(SlavePdoNesting, ValuesNestedBelowAPdoAreNotReadAsThePdos)
{
    const std::string nested =
        "<EtherCATConfig><Config><Slave><Info><Name>X</Name><PhysAddr>1002</PhysAddr><VendorId>2</VendorId>"
        "<ProductCode>3</ProductCode><RevisionNo>1</RevisionNo><SerialNo>0</SerialNo></Info>"
        "<Name>N</Name><Index>5</Index><Type>Inputs</Type><BitLen>8</BitLen></Slave></Config>"
        "</EtherCATConfig>";
    for (const char* after : {"<Name>In</Name>", "<BitLen>16</BitLen>", "<Enable>1</Enable>"}) {
        SCOPED_TRACE(after);
        std::string document = kDocument;
        const std::size_t at = document.find(after);
        ASSERT_NE(at, std::string::npos);
        document.insert(at + std::string(after).size(), nested);
        slave_test::ClientSupport clients;
        PiHarness harness;
        ASSERT_EQ(harness.start(kModules, std::size(kModules)), TARN_S_OK);
        harness.ini["tarnslavepdo.skipinvalid.offset"] = "1";
        TARN_ENV* master = nullptr;
        ASSERT_EQ(harness.create_master(&master), TARN_S_OK);
        ASSERT_EQ(clients.prepare(master), TARN_S_OK);
        ASSERT_EQ(harness.open(master), TARN_S_OK);
        const TARN_RESULT parsed = harness.parse(master, document);
        if (TARN_SUCCEEDED(parsed)) {
            harness.config_load(master);
        }
        harness.config_unload(master);
        EXPECT_EQ(parsed, TARN_S_OK);
        const auto raised = harness.events_with(TARN_EVENT_SLAVEPDO_INVALID_TXPDO);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].p2, 0x1A00u);
        harness.destroy_master(master);
    }
}

} // namespace
