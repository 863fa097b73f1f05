// Black-box test of the PDO mapping: configurations whose slaves list their PDOs, loaded through
// the C API. The variables the master gives every PDO entry (names, places, sizes), the walk
// over two output ranges, repeated entry names, gap entries and disabled sync managers; the
// check of variables the ENI already holds, with and without the "skip invalid" keys; and the
// three PDO exports with their count and buffer rules.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// It has to equal the PhysAddr written into document(), because the PDO exports find the slave by
// this number.
constexpr std::uint16_t kAddress = 1001;

// Pastes its arguments into the XML unescaped, so names must not hold markup characters. Index "0"
// with an empty name and type makes a gap entry, which takes up bits without naming an object.
std::string entry(const char* index, int subindex, int bits, const char* name, const char* type)
{
    return std::string("<Entry><Index>") + index + "</Index><SubIndex>" + std::to_string(subindex) +
           "</SubIndex><BitLen>" + std::to_string(bits) + "</BitLen><Name>" + name +
           "</Name><DataType>" + type + "</DataType></Entry>";
}

// One slave "S" with outputs in two Send ranges (bits 16-31 and 64-95) and inputs from bit 8;
// the ProcessImage variables given stand in front of the defaults.
std::string document(const std::string& input_variables = "",
                     const std::string& output_variables = "", const std::string& extra_sm = "")
{
    // The bit lengths add up exactly: the outputs need 16 + 4 * 8 = 48 bits and the Send ranges
    // offer 16 + 32, the inputs need 16 + 8 = 24 and the Recv range offers 24. Changing an entry's
    // size therefore means changing the ranges and the expected offsets too. Sm1 lists #x1234,
    // which no PDO defines, and the document still loads because that sync manager is disabled.
    // PDO #x1a01 has neither name nor entries, for the empty cases of the exports.
    return "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
           "<Slave><Info><Name>S</Name><PhysAddr>1001</PhysAddr><VendorId>2</VendorId>"
           "<ProductCode>3</ProductCode><RevisionNo>1</RevisionNo><SerialNo>0</SerialNo></Info>"
           "<ProcessData>"
           "<Send><BitStart>16</BitStart><BitLength>16</BitLength></Send>"
           "<Send><BitStart>64</BitStart><BitLength>32</BitLength></Send>"
           "<Recv><BitStart>8</BitStart><BitLength>24</BitLength></Recv>"
           "<RxPdo Fixed=\"true\" Sm=\"2\" PdoOrder=\"5\"><Index>#x1600</Index><Name>Out</Name>" +
           entry("#x7000", 1, 16, "Word", "UINT") +
           "</RxPdo>"
           "<RxPdo Mandatory=\"1\"><Index>#x1601</Index><Name>Out</Name>" +
           entry("#x7010", 1, 8, "Byte", "USINT") + entry("0", 0, 8, "", "") +
           entry("#x7010", 2, 8, "Byte", "USINT") + entry("#x7010", 3, 8, "Byte", "USINT") +
           "</RxPdo>"
           "<TxPdo><Index>#x1a00</Index><Name>In</Name>" +
           entry("#x6000", 1, 16, "Value", "INT") + entry("#x6000", 2, 8, "State", "USINT") +
           "</TxPdo>"
           "<TxPdo><Index>#x1a01</Index></TxPdo>"
           "<Sm2><Type>Outputs</Type><Enable>true</Enable><Pdo>#x1600</Pdo><Pdo>#x1601</Pdo></Sm2>"
           "<Sm3><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1a00</Pdo></Sm3>"
           "<Sm1><Type>Inputs</Type><Enable>false</Enable><Pdo>#x1234</Pdo></Sm1>" +
           extra_sm +
           "</ProcessData></Slave>"
           "<ProcessImage><Inputs><ByteSize>64</ByteSize>" +
           input_variables + "</Inputs><Outputs><ByteSize>64</ByteSize>" + output_variables +
           "</Outputs></ProcessImage></Config></EtherCATConfig>";
}

// The offset counts bits in the process image, on the same scale as the entries' places:
// "S.In.Value" with INT, 16 bits at 8 matches what the mapping in document() gives that entry.
std::string variable(const char* name, const char* type, int bits, int offset)
{
    return std::string("<Variable><Name>") + name + "</Name><DataType>" + type +
           "</DataType><BitSize>" + std::to_string(bits) + "</BitSize><BitOffs>" +
           std::to_string(offset) + "</BitOffs></Variable>";
}

// There is no SetUp: each test calls start() itself, since the master's ini lines differ from test
// to test and have to be written before the library is initialised.
class SlavePdoExports : public ::testing::Test {
protected:
    // A failed ASSERT in here only returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(const std::string& master_lines = "")
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_slavepdo_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        // The section carries the name the master is created with below, which is how master_lines
        // reach this master.
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()) + "[Pdo]\n" + master_lines);
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Pdo", &master_), TARN_S_OK);
        // Widens character by character, which is right only as long as the adapter name is plain
        // ASCII.
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
    }

    // Also runs after a start() that stopped halfway, hence the check for a master that was never
    // created. The master is freed before the library is shut down, and the folder goes last.
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    // Hands back the result instead of asserting it, because several tests expect the load to be
    // refused. A test may load repeatedly on the same master.
    TARN_RESULT load(const std::string& text)
    {
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(master_, text.data(),
                                        static_cast<std::uint32_t>(text.size()), 1, &identifier);
    }

    // A name that is not found fails the test but does not stop it; the caller then goes on with
    // id 0.
    std::uint32_t id_of(const char* name)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name, &id), TARN_S_OK) << name;
        return id;
    }

    TARN_PI_VARIABLE_INFO_EX info_of(const char* name)
    {
        TARN_PI_VARIABLE_INFO_EX info{};
        EXPECT_EQ(TarnMasterPiGetVariableEx(master_, name, &info), TARN_S_OK) << name;
        return info;
    }

    // Declared first, so it is destroyed last, after the ini file that names its endpoint.
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
};

TEST_F(SlavePdoExports, EveryEntryGetsItsVariableWhereTheMappingPutsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(load(document()), TARN_S_OK);
    struct Expected {
        const char* name;
        std::uint8_t direction;
        std::uint32_t offset;
        std::uint32_t size;
        TARN_DATA_TYPE type;
    };
    TARN_DATA_TYPE uint_type = 0, usint_type = 0, int_type = 0;
    {
        // The types as the ENI's own variables get them.
        ASSERT_EQ(
            load(document(variable("T.a", "INT", 16, 200),
                          variable("T.b", "UINT", 16, 300) + variable("T.c", "USINT", 8, 400))),
            TARN_S_OK);
        // The type codes are taken from the library rather than written down here. The T variables
        // lie at bits 200, 300 and 400, clear of the PDO data, which ends before bit 96. The check
        // that INT and UINT differ keeps the type comparison below from being empty.
        int_type = info_of("T.a").data_type;
        uint_type = info_of("T.b").data_type;
        usint_type = info_of("T.c").data_type;
        ASSERT_NE(int_type, uint_type);
    }
    // Outputs fill the first Send range (16..31), then continue at the second one's start (64);
    // the gap entry moves the cursor by 8 bits and makes nothing; repeated names get "_1", "_2".
    const Expected expected[] = {
        {"S.Out.Word", 0, 16, 16, uint_type},   {"S.Out.Byte", 0, 64, 8, usint_type},
        {"S.Out.Byte_1", 0, 80, 8, usint_type}, {"S.Out.Byte_2", 0, 88, 8, usint_type},
        {"S.In.Value", 1, 8, 16, int_type},     {"S.In.State", 1, 24, 8, usint_type},
    };
    // The cursor after each output entry: Word takes 16-31, Byte 64-71, the gap 72-79, Byte_1
    // 80-87 and Byte_2 88-95, the last bit of the second range. Direction 0 is an output, 1 an
    // input.
    for (const Expected& e : expected) {
        const TARN_PI_VARIABLE_INFO_EX info = info_of(e.name);
        EXPECT_EQ(info.direction, e.direction) << e.name;
        EXPECT_EQ(info.bit_offset, e.offset) << e.name;
        EXPECT_EQ(info.bit_size, e.size) << e.name;
        EXPECT_EQ(info.data_type, e.type) << e.name;
    }
    TARN_PI_VARIABLE_INFO_EX none{};
    // "S.Out." is the name the gap entry would have had, and "S.Out.Byte_3" would need a fourth
    // entry called Byte.
    EXPECT_NE(TarnMasterPiGetVariableEx(master_, "S.Out.", &none), TARN_S_OK);
    EXPECT_NE(TarnMasterPiGetVariableEx(master_, "S.Out.Byte_3", &none), TARN_S_OK);

    // The owner of a PDO variable is its entry; an ENI variable that no entry owns has none.
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    ASSERT_EQ(TarnMasterPiVariableGetEntryInfo(id_of("S.Out.Byte_2"), &index, &subindex),
              TARN_S_OK);
    EXPECT_EQ(index, 0x7010);
    EXPECT_EQ(subindex, 3);
    ASSERT_EQ(TarnMasterPiVariableGetEntryInfo(id_of("S.In.State"), &index, &subindex), TARN_S_OK);
    EXPECT_EQ(index, 0x6000);
    EXPECT_EQ(subindex, 2);
    // Both variables still hold 0x6000 and 2 from the call before, so the zeros show that the call
    // writes them.
    ASSERT_EQ(TarnMasterPiVariableGetEntryInfo(id_of("T.c"), &index, &subindex), TARN_S_OK);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(subindex, 0);
}

TEST_F(SlavePdoExports, TheExportsAnswerThePdoTables)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(load(document()), TARN_S_OK);
    std::uint32_t count = 0;
    // Without a buffer the call only reports how many there are. Selector 3 covers both
    // directions, two RxPdos and two TxPdos; selector 2 below gives the TxPdos alone.
    ASSERT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 3, &count, nullptr), TARN_S_OK);
    EXPECT_EQ(count, 4u);
    std::uint16_t indexes[8] = {};
    // Room for one of four is no error: the call fills what fits and count tells how many were
    // written.
    count = 1;
    ASSERT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 3, &count, indexes), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(indexes[0], 0x1600);
    count = 8;
    ASSERT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 2, &count, indexes), TARN_S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(indexes[0], 0x1A00);
    EXPECT_EQ(indexes[1], 0x1A01);
    // A capacity of zero is refused once a buffer is given, unlike the count query without one.
    count = 0;
    EXPECT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 3, &count, indexes),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 3, nullptr, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSlavePdoGetPDOIndexes(master_, 1002, 3, &count, nullptr),
              TARN_E_INVALID_ARGUMENTS);

    // Information and name: a buffer of exactly the name's length is too short.
    TARN_SLAVE_PDO_INFO info{};
    char name[8] = {};
    // "Out" needs four characters with its terminator. The refused call still fills info and sets
    // length to 4, which the repeated call then uses as its exact capacity.
    std::uint32_t length = 3;
    EXPECT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1600, &info, &length, name),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(info.flags, TARN_SLAVE_PDO_FIXED);
    EXPECT_EQ(info.sm, 2);
    EXPECT_EQ(info.pdo_order, 5);
    // The document gives the PDO neither of these values, and -1 stands for that.
    EXPECT_EQ(info.su, -1);
    EXPECT_EQ(info.os_index_inc, -1);
    ASSERT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1600, &info, &length, name), TARN_S_OK);
    EXPECT_STREQ(name, "Out");
    length = sizeof(name);
    ASSERT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1601, &info, &length, name), TARN_S_OK);
    EXPECT_EQ(info.flags, TARN_SLAVE_PDO_MANDATORY);
    // Sm2 lists this PDO, yet sm stays -1: the field reports the PDO's own Sm attribute, not the
    // sync manager's assignment.
    EXPECT_EQ(info.sm, -1);
    length = sizeof(name);
    ASSERT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1A01, &info, &length, name), TARN_S_OK);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1A01, &info, &length, nullptr),
              TARN_E_BUFFER_LIMIT);
    // 0x1234 occurs only in the list of the disabled Sm1, which does not make it a PDO of the
    // slave.
    EXPECT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1234, &info, &length, name),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSlavePdoGetPDOInfo(master_, kAddress, 0x1600, nullptr, &length, name),
              TARN_E_INVALID_POINTER);

    // Entries: the gap has no variable.
    count = 0;
    ASSERT_EQ(TarnSlavePdoGetPDOEntries(master_, kAddress, 0x1601, &count, nullptr), TARN_S_OK);
    // The PDO has four entries, and the gap is not counted.
    EXPECT_EQ(count, 3u);
    std::uint32_t ids[4] = {};
    count = 4;
    ASSERT_EQ(TarnSlavePdoGetPDOEntries(master_, kAddress, 0x1601, &count, ids), TARN_S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ids[0], id_of("S.Out.Byte"));
    EXPECT_EQ(ids[1], id_of("S.Out.Byte_1"));
    EXPECT_EQ(ids[2], id_of("S.Out.Byte_2"));
    count = 1;
    ASSERT_EQ(TarnSlavePdoGetPDOEntries(master_, kAddress, 0x1A00, &count, ids), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], id_of("S.In.Value"));
    EXPECT_EQ(TarnSlavePdoGetPDOEntries(master_, kAddress, 0x1A00, nullptr, ids),
              TARN_E_INVALID_POINTER);

    // A configuration of the slave without PDOs replaces the tables.
    ASSERT_EQ(load("<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master><Slave>"
                   "<Info><Name>S</Name><PhysAddr>1001</PhysAddr><VendorId>2</VendorId>"
                   "<ProductCode>3</ProductCode><RevisionNo>1</RevisionNo><SerialNo>0</SerialNo>"
                   "</Info></Slave></Config></EtherCATConfig>"),
              TARN_S_OK);
    // A slave left without PDOs gets an error here, not a count of zero.
    EXPECT_EQ(TarnSlavePdoGetPDOIndexes(master_, kAddress, 3, &count, nullptr),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(SlavePdoExports, APdoThatTheSlaveLacksRefusesTheLoad)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The same kind of dangling reference as Sm1's #x1234, but in an enabled sync manager, and
    // that is what gets it refused.
    EXPECT_EQ(load(document("", "",
                            "<Sm0><Type>Inputs</Type><Enable>1</Enable><Pdo>#x1a07</Pdo>"
                            "</Sm0>")),
              TARN_E_XML_CONTENT);
    EXPECT_EQ(load(document("", "", "<Sm0><Type>Mailbox</Type></Sm0>")), TARN_E_XML_CONTENT);
    // Two refused loads leave the master able to take a good configuration.
    EXPECT_EQ(load(document()), TARN_S_OK);
}

// A variable of the ENI under an entry's name that differs in one respect: refused unless that
// respect's key allows it, and then the entry takes the ENI's variable. (The configurator answers
// every refused build with 0x8006.)
struct Mismatch {
    // The last part of the ini key, appended to "tarnslavepdo.skipinvalid." by the test.
    const char* key;
    bool input; // where the ENI variable stands
    const char* type;
    int bits;
    int offset;
};

class SlavePdoMismatch : public SlavePdoExports,
                         public ::testing::WithParamInterface<std::tuple<Mismatch, int>> {};

TEST_P(SlavePdoMismatch, IsRefusedUnlessItsKeyAllowsIt)
{
    const auto& [mismatch, allowed] = GetParam();
    // Only this one key is set in each run, so a load that succeeds shows that it is enough for
    // its mismatch.
    ASSERT_NO_FATAL_FAILURE(start(std::string("tarnslavepdo.skipinvalid.") + mismatch.key + "=" +
                                  std::to_string(allowed) + "\n"));
    const std::string eni_variable =
        variable("S.In.Value", mismatch.type, mismatch.bits, mismatch.offset);
    // For the storage case the variable goes into the output image, although the entry that bears
    // its name is an input.
    const std::string text = mismatch.input ? document(eni_variable) : document("", eni_variable);
    if (allowed == 0) {
        EXPECT_EQ(load(text), TARN_E_XML_CONTENT);
        return;
    }
    ASSERT_EQ(load(text), TARN_S_OK);
    std::uint32_t ids[2] = {};
    std::uint32_t count = 2;
    ASSERT_EQ(TarnSlavePdoGetPDOEntries(master_, kAddress, 0x1A00, &count, ids), TARN_S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], id_of("S.In.Value"));
    const TARN_PI_VARIABLE_INFO_EX info = info_of("S.In.Value");
    // The ENI's place and size win over the mapping's: the offset case reports bit 40 instead of
    // 8, the size case 8 bits instead of 16.
    EXPECT_EQ(info.bit_offset, static_cast<std::uint32_t>(mismatch.offset));
    EXPECT_EQ(info.bit_size, static_cast<std::uint32_t>(mismatch.bits));
}

// The entry is an INT of 16 bits at input bit 8, and each row departs from that in one respect.
// With 0 and 1 for the key, four rows give eight runs.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SlavePdoMismatch,
    ::testing::Combine(::testing::Values(Mismatch{"offset", true, "INT", 16, 40},
                                         Mismatch{"size", true, "INT", 8, 8},
                                         Mismatch{"type", true, "UINT", 16, 8},
                                         Mismatch{"storage", false, "INT", 16, 8}),
                       ::testing::Values(0, 1)));

TEST_F(SlavePdoExports, AnEniVariableThatAgreesIsKept)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // No skip key is set, so this load succeeds only because name, type, size, offset and
    // direction all agree with the entry.
    ASSERT_EQ(load(document(variable("S.In.Value", "INT", 16, 8))), TARN_S_OK);
    std::uint32_t count = 0;
    ASSERT_EQ(TarnMasterPiGetVariablesCount(master_, &count), TARN_S_OK);
    const std::uint32_t with_eni_variable = count;
    ASSERT_EQ(load(document()), TARN_S_OK);
    ASSERT_EQ(TarnMasterPiGetVariablesCount(master_, &count), TARN_S_OK);
    // Had the entry made a variable of its own beside the ENI's, the first count would be higher
    // than this one.
    EXPECT_EQ(count, with_eni_variable); // the same variables, one from the ENI
}

} // namespace
