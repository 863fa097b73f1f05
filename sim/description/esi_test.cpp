/*
 * Checks the ESI reader against the example files and against small XML texts written into the
 * tests. Text goes through load_esi_file or parse_esi_text into an EsiFile, a device is taken from
 * it by find_esi_device or by position, and its fields and object dictionary are compared with
 * literal values. Two tests go further and turn the device into an SII image and parse that back,
 * so a value lost on either leg shows up. The helpers look up dictionary objects, decode
 * little-endian defaults and wrap XML fragments in a complete device. Pointers and references to
 * devices and objects point into the EsiFile, which therefore has to outlive them.
 */
#include "base/byteorder.h"
#include "sim/description/esi.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace tarn::sim {
namespace {

// The trailing slash belongs here because the tests append bare file names. TARN_EXAMPLES_DIR has
// to be defined by the build.
const std::string kEsiDir = std::string(TARN_EXAMPLES_DIR) + "/esi/";

// Linear search that returns the first object with this index, or null when there is none. It does
// not rely on the dictionary being sorted, so it still works when the sort order itself is what is
// broken. The pointer refers into `dict` and dies with it.
const CoeObject* object(const std::vector<CoeObject>& dict, std::uint16_t index)
{
    const auto it = std::find_if(dict.begin(), dict.end(),
                                 [index](const CoeObject& o) { return o.index == index; });
    return it != dict.end() ? &*it : nullptr;
}

// Reads a default value as a little-endian number, so the bytes 00 16 of a 16-bit entry give
// 0x1600. Only the first four bytes count, and a shorter value is read at its own length instead
// of past its end.
std::uint32_t value_u32(const CoeEntry& e)
{
    // The template argument is needed because size() and the literal 4 have different types, which
    // std::min cannot deduce from.
    return static_cast<std::uint32_t>(base::load_le_bytes(
        e.default_value.data(), std::min<std::size_t>(e.default_value.size(), 4)));
}

// Loads each example file and compares its Type names as a whole vector, so a missing, additional
// or reordered device fails. An example that gains a device needs its Type added to the table at
// the same position.
TEST(Esi, ExampleFilesLoad)
{
    struct Case {
        const char* file;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"tarn-couplers.xml", {"TN-EC1100", "TN-EJ1122"}},
        {"tarn-digital-io.xml", {"TN-DI2008", "TN-DO2108"}},
        {"tarn-analog-in.xml", {"TN-AI3004"}},
        {"tarn-servo.xml", {"TN-SD5001"}},
    };
    for (const auto& c : cases) {
        EsiFile file;
        std::string error;
        // A file that does not load ends the whole test here, since the checks below would only
        // look at an empty result; the files after it are then not tried.
        ASSERT_TRUE(load_esi_file(kEsiDir + c.file, file, error)) << error;
        EXPECT_EQ(file.vendor_id, 0x00000E7Au) << c.file;
        EXPECT_EQ(file.vendor_name, "Tarn Devices");
        std::vector<std::string> types;
        for (const auto& d : file.devices) {
            types.push_back(d.type);
            EXPECT_EQ(d.identity.vendor_id, 0x00000E7Au);
        }
        EXPECT_EQ(types, c.types) << c.file;
    }
}

// Follows one device through nearly the whole description: identity, mailbox, clocks, process
// data, SyncManagers and the dictionary objects a master reads during start-up. The expected
// values are those of tarn-servo.xml, so an edit to that example has to be repeated here.
TEST(Esi, ServoDriveDescription)
{
    EsiFile file;
    std::string error;
    ASSERT_TRUE(load_esi_file(kEsiDir + "tarn-servo.xml", file, error)) << error;
    // Zero product code and revision, with match_revision false, leave the Type name as the only
    // criterion.
    const EsiDevice* d = find_esi_device(file, "TN-SD5001", 0, 0, false, error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(d->identity.product_code, 0x00005001u);
    EXPECT_EQ(d->identity.revision, 0x00010002u);
    EXPECT_EQ(d->mailbox.rx_offset, 0x1000);
    EXPECT_EQ(d->mailbox.rx_size, 256);
    EXPECT_EQ(d->mailbox.tx_offset, 0x1200);
    EXPECT_EQ(d->mailbox.tx_size, 256);
    EXPECT_EQ(d->mailbox.protocols, MBX_COE | MBX_FOE);
    // The bits add up to 0x2F; 0x10 is the one below 0x20 that has to stay clear.
    EXPECT_EQ(d->mailbox.coe_details, 0x01 | 0x02 | 0x04 | 0x08 | 0x20);
    EXPECT_EQ(d->mailbox.bootstrap_rx_offset, 0x1000);
    // The bootstrap size (244 bytes) and the bootstrap send offset (0x1234) differ from the
    // standard mailbox values 256 and 0x1200, so a reader that copied one set over the other would
    // be caught.
    EXPECT_EQ(d->mailbox.bootstrap_rx_size, 0x00F4);
    EXPECT_EQ(d->mailbox.bootstrap_tx_offset, 0x1234);
    EXPECT_TRUE(d->has_dc);
    EXPECT_EQ(d->dc_assign_activate, 0x0300) << "the first operation mode is the default";
    EXPECT_EQ(d->eeprom_bytes, 4096u);
    EXPECT_EQ(d->process_data.outputs_sm, 2);
    EXPECT_EQ(d->process_data.inputs_sm, 3);
    // 16 bits plus 32 bits make 48 bits, which is 6 bytes; the same widths stand in the mapping
    // object 0x1600 checked below.
    EXPECT_EQ(d->process_data.sm2_length, 6) << "controlword + target position";
    EXPECT_EQ(d->process_data.sm3_length, 6) << "statusword + actual position";
    ASSERT_EQ(d->sync_managers.size(), 4u);
    EXPECT_EQ(d->sync_managers[2].length, 6) << "process data SM takes its default PDOs' length";
    EXPECT_EQ(d->sync_managers[0].control, 0x26);

    const auto& dict = d->dictionary;
    // The comparison is a strict less-than, so this proves ascending order but would let two
    // objects of the same index pass.
    EXPECT_TRUE(
        std::is_sorted(dict.begin(), dict.end(),
                       [](const CoeObject& a, const CoeObject& b) { return a.index < b.index; }));
    const CoeObject* dev_type = object(dict, 0x1000);
    ASSERT_NE(dev_type, nullptr);
    EXPECT_EQ(dev_type->object_code, CoeObjectCode::Var);
    // A plain variable is stored like the other objects, with its value in a single entry at
    // position 0.
    ASSERT_EQ(dev_type->entries.size(), 1u);
    EXPECT_EQ(dev_type->entries[0].data_type, 0x0007);
    EXPECT_EQ(value_u32(dev_type->entries[0]), 0x00020192u);
    EXPECT_EQ(dev_type->entries[0].access, COE_READ_ALL);

    const CoeObject* identity = object(dict, 0x1018);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->object_code, CoeObjectCode::Record);
    // Four identity values plus subindex 0. Subindex 0 holds the highest subindex, hence its
    // default of 4 while the vector has 5 entries.
    ASSERT_EQ(identity->entries.size(), 5u);
    EXPECT_EQ(identity->entries[0].default_value, std::vector<std::uint8_t>{4});
    EXPECT_EQ(identity->entries[1].name, "Vendor ID");
    EXPECT_EQ(value_u32(identity->entries[1]), 0x00000E7Au);
    EXPECT_EQ(value_u32(identity->entries[2]), 0x00005001u);

    const CoeObject* rx_map = object(dict, 0x1600);
    ASSERT_NE(rx_map, nullptr);
    ASSERT_EQ(rx_map->entries.size(), 3u);
    // A mapping value packs index, subindex and bit length as 16, 8 and 8 bits: 0x60400010 is
    // object 0x6040, subindex 0, 0x10 = 16 bits, and 0x607A0020 is object 0x607A with 32 bits.
    EXPECT_EQ(value_u32(rx_map->entries[1]), 0x60400010u);
    EXPECT_EQ(value_u32(rx_map->entries[2]), 0x607A0020u);

    const CoeObject* assign = object(dict, 0x1C12);
    ASSERT_NE(assign, nullptr);
    EXPECT_EQ(assign->object_code, CoeObjectCode::Array);
    // For an array the object carries the data type of its elements, here 0x0006 for a 16-bit
    // unsigned value, not the type of the 8-bit count in subindex 0.
    EXPECT_EQ(assign->data_type, 0x0006);
    ASSERT_EQ(assign->entries.size(), 3u);
    EXPECT_EQ(assign->entries[1].subindex, 1);
    EXPECT_EQ(assign->entries[1].bit_length, 16);
    EXPECT_EQ(value_u32(assign->entries[1]), 0x1600u);
    // The assignment has room for two PDOs but only the first slot is filled by default. The zero
    // in the second slot goes with the 6 bytes of SM2, which cover a single PDO.
    EXPECT_EQ(value_u32(assign->entries[2]), 0u);
    EXPECT_EQ(assign->entries[1].access, COE_READ_ALL | COE_WRITE_PREOP)
        << "the assignment is written in PRE-OP only";

    const CoeObject* sm_types = object(dict, 0x1C00);
    ASSERT_NE(sm_types, nullptr);
    // One entry per SyncManager after the count, so subindex n describes SyncManager n-1. Subindex
    // 4 is SM3, and its value 4 is the code for process data inputs, in agreement with inputs_sm
    // above.
    ASSERT_EQ(sm_types->entries.size(), 5u);
    EXPECT_EQ(sm_types->entries[4].subindex, 4);
    EXPECT_EQ(sm_types->entries[4].default_value, std::vector<std::uint8_t>{4});

    const CoeObject* control = object(dict, 0x6040);
    ASSERT_NE(control, nullptr);
    // The mapping flag follows the direction of the data: the controlword comes from the master
    // and may go into an RxPDO, while the read-only statusword may only go into a TxPDO.
    EXPECT_EQ(control->entries[0].access, COE_READ_ALL | COE_WRITE_ALL | COE_RXPDO_MAPPABLE);
    const CoeObject* status = object(dict, 0x6041);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->entries[0].access, COE_READ_ALL | COE_TXPDO_MAPPABLE);
    const CoeObject* name = object(dict, 0x1008);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->entries[0].data_type, 0x0009);
    // The whole byte vector is compared, so a string default must hold exactly its nine
    // characters, with no terminating zero and no padding.
    EXPECT_EQ(
        std::string(name->entries[0].default_value.begin(), name->entries[0].default_value.end()),
        "TN-SD5001");
    // Only presence is checked for these. The loop variable is an int because the literals are,
    // hence the cast to the 16-bit index.
    for (const int index : {0x1A00, 0x1C13, 0x6064, 0x607A}) {
        EXPECT_NE(object(dict, static_cast<std::uint16_t>(index)), nullptr) << std::hex << index;
    }
}

// Takes the servo description through sii_content_from_esi, build_sii and parse_sii and compares
// the result with the values of the ESI file. Since builder and parser could share a mistake, the
// size, the first byte and the checksum are also checked directly in the image.
TEST(Esi, GeneratedSiiReadsBack)
{
    EsiFile file;
    std::string error;
    ASSERT_TRUE(load_esi_file(kEsiDir + "tarn-servo.xml", file, error)) << error;
    // Selection by product code and exact revision, in contrast to the lookup by Type name in the
    // test above.
    const EsiDevice* d = find_esi_device(file, "", 0x00005001, 0x00010002, true, error);
    ASSERT_NE(d, nullptr) << error;
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(build_sii(sii_content_from_esi(*d), image, error)) << error;
    // The image is as long as the EEPROM the description states (eeprom_bytes), not just as long
    // as its categories need.
    EXPECT_EQ(image.size(), 4096u);
    EXPECT_EQ(image[0], 0x08) << "PDI control from ConfigData";
    // The checksum covers the first 14 bytes, which are words 0 to 6, the same words that
    // ConfigData fills. It therefore has to be computed after those bytes are in place.
    EXPECT_EQ(sii_word(image, SII_CHECKSUM), sii_crc8(image.data(), 14));

    SiiContent back;
    std::vector<SiiCategory> cats;
    ASSERT_TRUE(parse_sii(image, back, &cats, error)) << error;
    EXPECT_EQ(back.identity.vendor_id, 0x00000E7Au);
    EXPECT_EQ(back.identity.product_code, 0x00005001u);
    EXPECT_EQ(back.identity.revision, 0x00010002u);
    EXPECT_EQ(back.mailbox.rx_offset, 0x1000);
    EXPECT_EQ(back.mailbox.tx_offset, 0x1200);
    EXPECT_EQ(back.mailbox.rx_size, 256);
    EXPECT_EQ(back.mailbox.protocols, MBX_COE | MBX_FOE);
    EXPECT_EQ(back.mailbox.bootstrap_tx_offset, 0x1234);
    EXPECT_EQ(back.order, "TN-SD5001");
    EXPECT_EQ(back.name, "TN-SD5001 servo drive 48 V, 5 A");
    // Masked to the one bit, so that other general flags can change without breaking this test.
    EXPECT_EQ(back.general_flags & 0x04, 0x04) << "mailbox data link layer";
    EXPECT_EQ(back.ports[0], PortPhysical::Mii);
    EXPECT_EQ(back.ports[2], PortPhysical::NotImplemented);
    std::vector<std::uint16_t> types;
    for (const auto& c : cats) {
        types.push_back(c.type);
    }
    // The order is part of the expectation, because the vectors are compared element by element.
    // Each PDO has a category of its own, so the two transmit and two receive PDOs give four
    // entries, with the transmit ones first.
    const std::vector<std::uint16_t> expected = {
        SII_CAT_STRINGS, SII_CAT_GENERAL, SII_CAT_FMMU,  SII_CAT_SYNC_MANAGER,
        SII_CAT_TXPDO,   SII_CAT_TXPDO,   SII_CAT_RXPDO, SII_CAT_RXPDO};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(back.sync_managers.size(), 4u);
    EXPECT_EQ(back.fmmus.size(), 3u);
    EXPECT_EQ(back.process_data.sm2_length, 6);
    EXPECT_EQ(back.process_data.sm3_length, 6);
    ASSERT_EQ(back.process_data.rx_pdos.size(), 2u);
    // PDO entries in the SII refer to their names by a number into the strings category, so a
    // correct name here shows that the strings and the references to them agree.
    EXPECT_EQ(back.process_data.rx_pdos[0].entries[1].name, "Target position");
    // -1 marks a PDO that no SyncManager carries by default. It is still described in the SII, but
    // it adds nothing to sm2_length, which stays at 6.
    EXPECT_EQ(back.process_data.rx_pdos[1].sm, -1);
}

// Covers lookup by product code alone, an unknown Type, and a known Type with a revision it does
// not have. The two failures must give different messages, so that a user can tell a wrong name
// from a wrong revision.
TEST(Esi, DeviceSelection)
{
    EsiFile file;
    std::string error;
    ASSERT_TRUE(load_esi_file(kEsiDir + "tarn-digital-io.xml", file, error)) << error;
    const EsiDevice* d = find_esi_device(file, "", 0x00002108, 0, false, error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(d->type, "TN-DO2108");
    EXPECT_EQ(d->process_data.outputs_sm, 0) << "a plain device carries its outputs in SM0";
    // sm2_length is the length of the outputs whichever SyncManager carries them; here that is
    // SM0, as outputs_sm says.
    EXPECT_EQ(d->process_data.sm2_length, 1);
    EXPECT_EQ(find_esi_device(file, "TN-XX9999", 0, 0, false, error), nullptr);
    EXPECT_NE(error.find("device \"TN-XX9999\" not found in"), std::string::npos) << error;
    // TN-DI2008 is in the file, as the first test shows, so only the demanded revision can make
    // this lookup fail.
    EXPECT_EQ(find_esi_device(file, "TN-DI2008", 0, 0x00020000, true, error), nullptr);
    EXPECT_NE(error.find("with that revision"), std::string::npos) << error;
}

TEST(Esi, RevisionsOfOneTypeNeedTheRevision)
{
    // Both devices agree in Type and product code and differ only in the revision, so nothing but
    // the revision can decide between them.
    const std::string text =
        "<EtherCATInfo><Vendor><Id>#x0E7A</Id></Vendor><Descriptions><Devices>\n"
        "<Device><Type ProductCode=\"#x10\" RevisionNo=\"#x1\">T</Type></Device>\n"
        "<Device><Type ProductCode=\"#x10\" RevisionNo=\"#x2\">T</Type></Device>\n"
        "</Devices></Descriptions></EtherCATInfo>";
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(text, "two.xml", file, error)) << error;
    // An ambiguous name gives null and an error, not the first match; otherwise a simulation could
    // silently run with the wrong revision.
    EXPECT_EQ(find_esi_device(file, "T", 0, 0, false, error), nullptr);
    EXPECT_NE(error.find("device \"T\" is described 2 times in two.xml; name the Revision"),
              std::string::npos)
        << error;
    const EsiDevice* d = find_esi_device(file, "T", 0, 2, true, error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(d->identity.revision, 2u);
    EXPECT_EQ(d->physics, "YY") << "two MII ports unless Physics says otherwise";
}

// Checks how DataTypes, Objects and Info combine into entries: subindices, names, defaults and
// access flags.
TEST(Esi, DictionaryDetails)
{
    // The objects stand in the order 0x8000, 0x2000, 0x2001 so that sorting has something to do.
    // SyncManagers and Mailbox follow the Profile, so the reader must not judge whether the device
    // has CoE before it has read the whole Device element.
    const std::string text = R"(<EtherCATInfo><Vendor><Id>1</Id></Vendor><Descriptions><Devices>
<Device><Type ProductCode="1">T</Type>
<Profile><Dictionary>
  <DataTypes>
    <DataType><Name>ARR3</Name><BaseType>UINT</BaseType><BitSize>48</BitSize>
      <ArrayInfo><LBound>1</LBound><Elements>3</Elements></ArrayInfo></DataType>
    <DataType><Name>DTARR</Name><BitSize>64</BitSize>
      <SubItem><SubIdx>0</SubIdx><Name>Count</Name><Type>USINT</Type><BitSize>8</BitSize></SubItem>
      <SubItem><Name>Elements</Name><Type>ARR3</Type><BitSize>48</BitSize>
        <Flags><Access WriteRestrictions="PreOp">rw</Access></Flags></SubItem>
    </DataType>
    <DataType><Name>DTREC</Name><BitSize>48</BitSize>
      <SubItem><SubIdx>0</SubIdx><Name>Count</Name><Type>USINT</Type><BitSize>8</BitSize></SubItem>
      <SubItem><SubIdx>2</SubIdx><Name>Gain</Name><Type>DINT</Type><BitSize>32</BitSize>
        <Flags><Access>rw</Access><Backup>1</Backup><Setting>1</Setting></Flags></SubItem>
    </DataType>
  </DataTypes>
  <Objects>
    <Object><Index>#x8000</Index><Name>Record</Name><Type>DTREC</Type><BitSize>48</BitSize>
      <Info><SubItem><Info><DefaultData>02</DefaultData></Info></SubItem>
            <SubItem><Info><DefaultValue>-2</DefaultValue></Info></SubItem></Info></Object>
    <Object><Index>#x2000</Index><Name>Offset</Name><Type>INT</Type><BitSize>16</BitSize>
      <Info><DefaultValue>#x1234</DefaultValue></Info>
      <Flags><Access ReadRestrictions="PreOp_SafeOp" WriteRestrictions="SafeOp_Op">rw</Access>
        <PdoMapping>RT</PdoMapping></Flags></Object>
    <Object><Index>#x2001</Index><Name>Array</Name><Type>DTARR</Type><BitSize>64</BitSize>
      <Info><SubItem><Info><DefaultData>03</DefaultData></Info></SubItem>
            <SubItem><Name>First</Name><Info><DefaultData>0100</DefaultData></Info></SubItem>
      </Info></Object>
  </Objects>
</Dictionary></Profile>
<Sm DefaultSize="64" StartAddress="#x1000">MBoxOut</Sm><Sm DefaultSize="64" StartAddress="#x1040">MBoxIn</Sm>
<Mailbox><CoE/></Mailbox>
</Device></Devices></Descriptions></EtherCATInfo>)";
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(text, "dict.xml", file, error)) << error;
    const auto& dict = file.devices.at(0).dictionary;
    ASSERT_EQ(dict.size(), 3u);
    EXPECT_EQ(dict[0].index, 0x2000) << "sorted by index";

    const CoeEntry& offset = dict[0].entries.at(0);
    EXPECT_EQ(offset.data_type, 0x0003);
    // DefaultValue is a number and is stored little-endian, so #x1234 becomes 34 12. DefaultData
    // is already a byte sequence and keeps its order: 0100 further down becomes 1, 0.
    EXPECT_EQ(offset.default_value, (std::vector<std::uint8_t>{0x34, 0x12}));
    // Each Restrictions attribute limits its own direction to the named states, so reading in OP
    // and writing in PRE-OP are missing here. The mapping RT sets both PDO flags.
    EXPECT_EQ(offset.access, COE_READ_PREOP | COE_READ_SAFEOP | COE_WRITE_SAFEOP | COE_WRITE_OP |
                                 COE_RXPDO_MAPPABLE | COE_TXPDO_MAPPABLE);

    const CoeObject& arr = dict[1];
    EXPECT_EQ(arr.object_code, CoeObjectCode::Array);
    // The Elements sub-item has no SubIdx and expands into the three elements of ARR3 at
    // subindices 1 to 3, each 48 / 3 = 16 bits wide; the count at subindex 0 makes four.
    ASSERT_EQ(arr.entries.size(), 4u);
    EXPECT_EQ(arr.entries[0].default_value, std::vector<std::uint8_t>{3});
    EXPECT_EQ(arr.entries[1].subindex, 1);
    EXPECT_EQ(arr.entries[1].name, "First");
    // Only the first element is named in the Info; the others get a generated name with the
    // subindex in three digits.
    EXPECT_EQ(arr.entries[2].name, "SubIndex 002");
    EXPECT_EQ(arr.entries[3].subindex, 3);
    EXPECT_EQ(arr.entries[3].bit_length, 16);
    EXPECT_EQ(arr.entries[1].default_value, (std::vector<std::uint8_t>{1, 0}));
    // An element without a default still gets a value of its full width, here two zero bytes and
    // not an empty vector.
    EXPECT_EQ(arr.entries[3].default_value, (std::vector<std::uint8_t>{0, 0}));
    // The access flags stand once at the Elements sub-item and hold for the elements expanded from
    // it.
    EXPECT_EQ(arr.entries[2].access, COE_READ_ALL | COE_WRITE_PREOP);

    const CoeObject& rec = dict[2];
    EXPECT_EQ(rec.object_code, CoeObjectCode::Record);
    ASSERT_EQ(rec.entries.size(), 2u);
    EXPECT_EQ(rec.entries[1].subindex, 2) << "a record may leave subindices out";
    EXPECT_EQ(rec.entries[1].name, "Gain");
    // The Info items of this object have no names, so they are matched by position: the second
    // belongs to the second entry, which is subindex 2, not 1. -2 fills the 32 bits of the DINT as
    // two's complement, lowest byte first.
    EXPECT_EQ(rec.entries[1].default_value, (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(rec.entries[1].access, COE_READ_ALL | COE_WRITE_ALL | COE_BACKUP | COE_SETTINGS);
}

// Each case is one broken text and the message it must give, including the line, which is the part
// a user needs to find the mistake in a long vendor file.
TEST(Esi, BadInputIsReportedWithItsLine)
{
    const std::string head = "<EtherCATInfo>\n<Vendor><Id>#x0E7A</Id></Vendor>\n"
                             "<Descriptions><Devices>\n";
    const std::string tail = "</Devices></Descriptions></EtherCATInfo>\n";
    auto device = [&](const std::string& inner) {
        return head + "<Device>\n<Type ProductCode=\"#x1\">T</Type>\n" + inner + "</Device>\n" +
               tail;
    };
    const std::string mbx = "<Sm DefaultSize=\"64\" StartAddress=\"#x1000\">MBoxOut</Sm>\n"
                            "<Sm DefaultSize=\"64\" StartAddress=\"#x1040\">MBoxIn</Sm>\n";
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"malformed XML", head + "<Device>\n<Type>\n</Devices>", "x.xml:6: malformed XML"},
        {"wrong root", "<Segment/>", "x.xml:1: root element is <Segment>"},
        {"no product code", head + "<Device>\n<Type>T</Type></Device>" + tail,
         "x.xml:5: <Type> has no ProductCode"},
        {"bad number", head + "<Device>\n<Type ProductCode=\"#xZZ\">T</Type></Device>" + tail,
         "x.xml:5: bad ProductCode \"#xZZ\""},
        {"unknown SM use", device("<Sm StartAddress=\"#x1000\">Mailbox</Sm>\n"),
         "x.xml:6: unknown SyncManager use \"Mailbox\""},
        {"unknown data type",
         device("<TxPdo><Index>#x1a00</Index>\n<Entry><Index>#x6000</Index><BitLen>3</BitLen>"
                "<DataType>FLOAT3</DataType></Entry></TxPdo>\n"),
         "x.xml:7: unknown data type \"FLOAT3\""},
        {"default longer than the entry",
         device(mbx + "<Mailbox><CoE/></Mailbox>\n<Profile><Dictionary><Objects>\n"
                      "<Object><Index>#x2000</Index><Type>USINT</Type><BitSize>8</BitSize>\n"
                      "<Info><DefaultData>0102</DefaultData></Info></Object>\n"
                      "</Objects></Dictionary></Profile>\n"),
         "x.xml:11: DefaultData of 2 bytes is longer than the entry"},
        {"dictionary without CoE",
         device("<Profile><Dictionary><Objects>\n<Object><Index>#x2000</Index><Type>USINT</Type>"
                "<BitSize>8</BitSize></Object>\n</Objects></Dictionary></Profile>\n"),
         "x.xml:4: device \"T\" has an object dictionary but no CoE mailbox"},
        {"mailbox without SMs", device("<Mailbox><CoE/></Mailbox>\n"),
         "x.xml:6: <Mailbox> without MBoxOut and MBoxIn"},
        {"bad access",
         device(mbx + "<Mailbox><CoE/></Mailbox>\n<Profile><Dictionary><Objects>\n"
                      "<Object><Index>#x2000</Index><Type>USINT</Type><BitSize>8"
                      "</BitSize>\n<Flags><Access>rx</Access></Flags></Object>\n"
                      "</Objects></Dictionary></Profile>\n"),
         "x.xml:11: unknown access \"rx\""},
    };
    for (const auto& c : cases) {
        // File and message are new for each case, so a message left from the case before cannot
        // satisfy the search below.
        EsiFile file;
        std::string error;
        EXPECT_FALSE(parse_esi_text(c.text, "x.xml", file, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// ---- faults of the reader found with vendors' files, each with a fixture of its own ------------

// A device with a CoE mailbox around the given DataTypes, Objects and further device content.
std::string coe_device(const std::string& types, const std::string& objects,
                       const std::string& extra = "")
{
    // `extra` goes between Type and Profile, so a PDO passed in it comes before the DataTypes it
    // may refer to. The SyncManagers follow one another without a gap: 0x1000 + 64 = 0x1040 and
    // 0x1040 + 64 = 0x1080. The third one is SM2, the one a PDO with Sm="2" needs.
    return "<EtherCATInfo><Vendor><Id>7</Id></Vendor><Descriptions><Devices>\n"
           "<Device><Type ProductCode=\"#x10\">T</Type>\n" +
           extra +
           "<Profile><Dictionary><DataTypes>\n" + types + "</DataTypes><Objects>\n" + objects +
           "</Objects></Dictionary></Profile>\n"
           "<Sm DefaultSize=\"64\" StartAddress=\"#x1000\">MBoxOut</Sm>"
           "<Sm DefaultSize=\"64\" StartAddress=\"#x1040\">MBoxIn</Sm>\n"
           "<Sm StartAddress=\"#x1080\" ControlByte=\"#x64\" Enable=\"1\">Outputs</Sm>\n"
           "<Mailbox><CoE/></Mailbox>\n</Device></Devices></Descriptions></EtherCATInfo>\n";
}

// Returns the object of the file's first device. A missing object is recorded as a failure, but
// the function must still return a reference, so it hands out a static default object that
// outlives the call; callers check the entry count or use at() before they read an entry.
const CoeObject& only_object(const EsiFile& file, std::uint16_t index)
{
    const CoeObject* o = object(file.devices.at(0).dictionary, index);
    if (o == nullptr) {
        ADD_FAILURE() << "no object " << std::hex << index;
        static const CoeObject none;
        return none;
    }
    return *o;
}

// BITARR8/16/32 are standard base types, and a PDO entry may name a type that the device's own
// DataTypes define (an enumeration, another name for a base type), wherever the Dictionary
// stands in the device.
TEST(EsiReaderFaults, BitArraysAndDeviceTypesInPdoEntries)
{
    // Two kinds of device type: an enumeration that has only a bit size and no base type, and a
    // second name for UINT.
    const std::string types =
        "<DataType><Name>DT0800EN03</Name><BitSize>3</BitSize>"
        "<EnumInfo><Text>off</Text><Enum>0</Enum></EnumInfo></DataType>\n"
        "<DataType><Name>MYWORD</Name><BaseType>UINT</BaseType><BitSize>16</BitSize></DataType>\n";
    const std::string pdo =
        "<RxPdo Sm=\"2\"><Index>#x1600</Index>\n"
        "<Entry><Index>#x7000</Index><SubIndex>1</SubIndex><BitLen>8</BitLen>"
        "<DataType>BITARR8</DataType></Entry>\n"
        "<Entry><Index>#x7000</Index><SubIndex>2</SubIndex><BitLen>16</BitLen>"
        "<DataType>BITARR16</DataType></Entry>\n"
        "<Entry><Index>#x7000</Index><SubIndex>3</SubIndex><BitLen>32</BitLen>"
        "<DataType>BITARR32</DataType></Entry>\n"
        "<Entry><Index>#x7000</Index><SubIndex>4</SubIndex><BitLen>3</BitLen>"
        "<DataType>DT0800EN03</DataType></Entry>\n"
        "<Entry><Index>#x7000</Index><SubIndex>5</SubIndex><BitLen>16</BitLen>"
        "<DataType>MYWORD</DataType></Entry>\n"
        "</RxPdo>\n";
    const std::string objects = "<Object><Index>#x2000</Index><Type>BITARR16</Type>"
                                "<BitSize>16</BitSize></Object>\n";
    // The PDOs before the Profile, as vendors' files have them.
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(coe_device(types, objects, pdo), "bitarr.xml", file, error))
        << error;
    const auto& entries = file.devices.at(0).process_data.rx_pdos.at(0).entries;
    ASSERT_EQ(entries.size(), 5u);
    // The first three are the codes of BITARR8, 16 and 32. The enumeration is given by its width
    // alone and becomes the 3-bit type 0x0032, and MYWORD resolves to the code of UINT, 0x0006.
    const std::uint16_t codes[] = {0x002D, 0x002E, 0x002F, 0x0032, 0x0006};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].data_type, codes[i]) << "entry " << i;
    }
    // The sum is 75 bits, and a partly used byte counts as a whole one: 75 / 8 = 9.4, so 10 bytes.
    EXPECT_EQ(file.devices[0].process_data.sm2_length, 10) << "8+16+32+3+16 bits";
    EXPECT_EQ(only_object(file, 0x2000).entries.at(0).data_type, 0x002E);
}

// The Info of an object names the sub-items it gives defaults for; one it leaves out keeps the
// type's name and a zero default, and the later ones keep theirs.
TEST(EsiReaderFaults, InfoSubItemsBelongToTheEntryOfTheirName)
{
    const std::string types =
        "<DataType><Name>DTID</Name><BitSize>144</BitSize>\n"
        "<SubItem><SubIdx>0</SubIdx><Name>SubIndex 000</Name><Type>USINT</Type>"
        "<BitSize>8</BitSize></SubItem>\n"
        "<SubItem><SubIdx>1</SubIdx><Name>Vendor ID</Name><Type>UDINT</Type>"
        "<BitSize>32</BitSize></SubItem>\n"
        "<SubItem><SubIdx>2</SubIdx><Name>Product code</Name><Type>UDINT</Type>"
        "<BitSize>32</BitSize></SubItem>\n"
        "<SubItem><SubIdx>3</SubIdx><Name>Label</Name><Type>STRING(2)</Type>"
        "<BitSize>16</BitSize></SubItem>\n"
        "</DataType>\n";
    // The Info leaves out Vendor ID. Matching by position would give the default of Product code
    // to the vendor ID, and the string to Product code.
    const std::string objects =
        "<Object><Index>#x1018</Index><Name>Identity</Name><Type>DTID</Type>"
        "<BitSize>144</BitSize><Info>\n"
        "<SubItem><Name>SubIndex 000</Name><Info><DefaultData>03</DefaultData></Info></SubItem>\n"
        "<SubItem><Name>Product code</Name><Info><DefaultData>44332211</DefaultData></Info>"
        "</SubItem>\n"
        "<SubItem><Name>Label</Name><Info><DefaultString>ok</DefaultString></Info></SubItem>\n"
        "</Info></Object>\n";
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(coe_device(types, objects), "info.xml", file, error)) << error;
    const CoeObject& id = only_object(file, 0x1018);
    ASSERT_EQ(id.entries.size(), 4u);
    EXPECT_EQ(id.entries[1].name, "Vendor ID");
    EXPECT_EQ(value_u32(id.entries[1]), 0u) << "left out: no default";
    EXPECT_EQ(id.entries[2].name, "Product code");
    // The bytes 44 33 22 11 are in stored order, lowest first, and so read as 0x11223344.
    EXPECT_EQ(value_u32(id.entries[2]), 0x11223344u);
    // DefaultString is text, not hex digits, and fills the 16 bits of STRING(2) exactly.
    EXPECT_EQ(id.entries[3].default_value, (std::vector<std::uint8_t>{'o', 'k'}));

    // More defaults than entries are still refused.
    const std::string extra =
        "<Object><Index>#x1018</Index><Type>DTID</Type><BitSize>144</BitSize><Info>\n"
        "<SubItem/><SubItem/><SubItem/><SubItem/><SubItem><Name>Fifth</Name></SubItem>\n"
        "</Info></Object>\n";
    // The four empty sub-items use up the four entries of DTID, so the fifth has nowhere to go.
    // The message names it, since the mistake is otherwise hard to find in a long Info.
    EXPECT_FALSE(parse_esi_text(coe_device(types, extra), "info.xml", file, error));
    EXPECT_NE(error.find("\"Fifth\" of the Info has no entry"), std::string::npos) << error;
}

// A record sub-item with a SubIdx of its own and an ARRAY type is one sub-index holding the
// whole array; only the sub-item that stands for the elements of an ARRAY expands.
TEST(EsiReaderFaults, ArrayTypedRecordSubItemIsOneSubindex)
{
    // The record mixes an array of bytes, an array of words with a lower bound of 0, and an array
    // at the highest subindex, 255.
    const std::string types =
        "<DataType><Name>ARR4</Name><BaseType>USINT</BaseType><BitSize>32</BitSize>"
        "<ArrayInfo><LBound>1</LBound><Elements>4</Elements></ArrayInfo></DataType>\n"
        "<DataType><Name>ARR2W</Name><BaseType>UINT</BaseType><BitSize>32</BitSize>"
        "<ArrayInfo><LBound>0</LBound><Elements>2</Elements></ArrayInfo></DataType>\n"
        "<DataType><Name>DTREC</Name><BitSize>96</BitSize>\n"
        "<SubItem><SubIdx>0</SubIdx><Name>SubIndex 000</Name><Type>USINT</Type>"
        "<BitSize>8</BitSize></SubItem>\n"
        "<SubItem><SubIdx>1</SubIdx><Name>Serial</Name><Type>ARR4</Type><BitSize>32</BitSize>"
        "</SubItem>\n"
        "<SubItem><SubIdx>2</SubIdx><Name>Limits</Name><Type>ARR2W</Type><BitSize>32</BitSize>"
        "</SubItem>\n"
        "<SubItem><SubIdx>255</SubIdx><Name>Tail</Name><Type>ARR4</Type><BitSize>32</BitSize>"
        "</SubItem>\n"
        "</DataType>\n";
    const std::string objects =
        "<Object><Index>#x2100</Index><Type>DTREC</Type><BitSize>112</BitSize><Info>\n"
        "<SubItem><Name>SubIndex 000</Name><Info><DefaultData>02</DefaultData></Info></SubItem>\n"
        "<SubItem><Name>Serial</Name><Info><DefaultData>0A0B0C0D</DefaultData></Info></SubItem>\n"
        "</Info></Object>\n";
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(coe_device(types, objects), "rec.xml", file, error)) << error;
    const CoeObject& rec = only_object(file, 0x2100);
    EXPECT_EQ(rec.object_code, CoeObjectCode::Record);
    // Three sub-items plus the count. If Serial were expanded, its four bytes would take
    // subindices 1 to 4 and collide with Limits at subindex 2.
    ASSERT_EQ(rec.entries.size(), 4u);
    EXPECT_EQ(rec.entries[1].subindex, 1);
    EXPECT_EQ(rec.entries[1].bit_length, 32);
    EXPECT_EQ(rec.entries[1].data_type, 0x000A) << "bytes travel as an octet string";
    EXPECT_EQ(rec.entries[1].default_value, (std::vector<std::uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(rec.entries[2].subindex, 2);
    // Unlike the byte array, an array of words keeps the type code of its elements.
    EXPECT_EQ(rec.entries[2].data_type, 0x0006);
    // The subindex is the SubIdx from the file and not the position in the vector, which is 3
    // here.
    EXPECT_EQ(rec.entries[3].subindex, 255);
}

// An object typed by an ARRAY data type itself is an ARRAY whose subindex 0 counts the elements.
TEST(EsiReaderFaults, ObjectOfAnArrayTypeIsAnArray)
{
    const std::string types =
        "<DataType><Name>ARR3D</Name><BaseType>UDINT</BaseType><BitSize>96</BitSize>"
        "<ArrayInfo><LBound>1</LBound><Elements>3</Elements></ArrayInfo></DataType>\n";
    // The only Info item is for subindex 2 and uses the generated element name "SubIndex 002", so
    // generated names have to exist before the Info is matched against them.
    const std::string objects =
        "<Object><Index>#x8010</Index><Name>Thresholds</Name><Type>ARR3D</Type>"
        "<BitSize>96</BitSize><Flags><Access>rw</Access></Flags><Info>\n"
        "<SubItem><Name>SubIndex 002</Name><Info><DefaultValue>500</DefaultValue></Info>"
        "</SubItem>\n"
        "</Info></Object>\n";
    EsiFile file;
    std::string error;
    ASSERT_TRUE(parse_esi_text(coe_device(types, objects), "arr.xml", file, error)) << error;
    const CoeObject& arr = only_object(file, 0x8010);
    EXPECT_EQ(arr.object_code, CoeObjectCode::Array);
    EXPECT_EQ(arr.data_type, 0x0007);
    ASSERT_EQ(arr.entries.size(), 4u);
    // Neither the type nor the Info gives a subindex 0; the reader makes this entry from Elements.
    EXPECT_EQ(arr.entries[0].default_value, std::vector<std::uint8_t>{3});
    // The rw of the object applies to the elements only. The count stays read-only, while element
    // 1 below is writable.
    EXPECT_EQ(arr.entries[0].access, COE_READ_ALL);
    EXPECT_EQ(arr.entries[3].subindex, 3);
    EXPECT_EQ(arr.entries[3].bit_length, 32);
    EXPECT_EQ(arr.entries[1].access, COE_READ_ALL | COE_WRITE_ALL);
    EXPECT_EQ(value_u32(arr.entries[1]), 0u);
    // The default reaches the named element and not the first one, although it is the first item
    // in the Info; element 1 stays zero.
    EXPECT_EQ(value_u32(arr.entries[2]), 500u);
}

// Access restrictions as real files spell them ("PreOP", "SafeOP", "OP"), as others do, in any
// case; an unknown state is an error, not an entry that nobody may write.
TEST(EsiReaderFaults, AccessRestrictionsInEverySpelling)
{
    // `access` is a complete Access element that is put into the object's Flags as it stands.
    struct Case {
        const char* access;
        std::uint16_t expected;
    };
    // A direction without a restriction is allowed in the three states, and ro gives no write
    // flag. State names have to be compared whole after splitting at the underscore: "PreOP" and
    // "SafeOP" both end in "OP", so a search for "OP" inside the text would wrongly allow OP in
    // the first two rows.
    const Case cases[] = {
        {R"(<Access WriteRestrictions="PreOP">rw</Access>)", COE_READ_ALL | COE_WRITE_PREOP},
        {R"(<Access WriteRestrictions="PreOP_SafeOP">rw</Access>)",
         COE_READ_ALL | COE_WRITE_PREOP | COE_WRITE_SAFEOP},
        {R"(<Access WriteRestrictions="SafeOP_OP">rw</Access>)",
         COE_READ_ALL | COE_WRITE_SAFEOP | COE_WRITE_OP},
        {R"(<Access WriteRestrictions="OP">rw</Access>)", COE_READ_ALL | COE_WRITE_OP},
        {R"(<Access WriteRestrictions="preop_safeop_op">rw</Access>)",
         COE_READ_ALL | COE_WRITE_ALL},
        {R"(<Access WriteRestrictions="PreOp_SafeOp">rw</Access>)",
         COE_READ_ALL | COE_WRITE_PREOP | COE_WRITE_SAFEOP},
        {R"(<Access ReadRestrictions="PreOP_SafeOP">ro</Access>)",
         COE_READ_PREOP | COE_READ_SAFEOP},
        {R"(<Access ReadRestrictions="OP" WriteRestrictions="PreOP">rw</Access>)",
         COE_READ_OP | COE_WRITE_PREOP},
    };
    for (const auto& c : cases) {
        const std::string objects = "<Object><Index>#x2000</Index><Type>UINT</Type><BitSize>16"
                                    "</BitSize><Flags>" +
                                    std::string(c.access) + "</Flags></Object>\n";
        EsiFile file;
        std::string error;
        ASSERT_TRUE(parse_esi_text(coe_device("", objects), "acc.xml", file, error)) << error;
        EXPECT_EQ(only_object(file, 0x2000).entries.at(0).access, c.expected) << c.access;
    }
    // PreOP is valid and Boot is not, so one unknown name must refuse the whole list, not just
    // drop out of it.
    const std::string bad = "<Object><Index>#x2000</Index><Type>UINT</Type><BitSize>16</BitSize>"
                            "<Flags><Access WriteRestrictions=\"PreOP_Boot\">rw</Access>"
                            "</Flags></Object>\n";
    EsiFile file;
    std::string error;
    EXPECT_FALSE(parse_esi_text(coe_device("", bad), "acc.xml", file, error));
    // The message has "boot" in lower case although the file says "Boot", because the names are
    // put into lower case before they are compared.
    EXPECT_NE(error.find("unknown state \"boot\""), std::string::npos) << error;
}

// The E-Bus current of the device goes into the SII general category.
TEST(EsiReaderFaults, EBusCurrentReachesTheGeneralCategory)
{
    // The negative value stands for a device that feeds the bus and shows that the sign survives
    // the 16-bit field: -1500 is stored as 0xFA24, which would read back as 64036 if taken as
    // unsigned.
    for (const int ma : {200, -1500}) {
        const std::string info = "<Info><Electrical><EBusCurrent>" + std::to_string(ma) +
                                 "</EBusCurrent></Electrical></Info>\n";
        EsiFile file;
        std::string error;
        ASSERT_TRUE(parse_esi_text(coe_device("", "", info), "ebus.xml", file, error)) << error;
        std::vector<std::uint8_t> image;
        ASSERT_TRUE(build_sii(sii_content_from_esi(file.devices.at(0)), image, error)) << error;
        SiiContent back;
        // Null in place of the category list, which the caller may leave out when it needs only
        // the content.
        ASSERT_TRUE(parse_sii(image, back, nullptr, error)) << error;
        EXPECT_EQ(back.current_on_ebus_ma, ma);
    }
}

// A file in an encoding that the XML reader lacks says which encoding it is.
TEST(EsiReaderFaults, UnsupportedEncodingIsNamed)
{
    // The byte FC is the u umlaut in windows-1252. The hex escape ends at the letter l, which is
    // no hex digit, so the rest of the name can follow directly.
    const std::string text = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
                             "<EtherCATInfo><Vendor><Id>1</Id><Name>M\xFCller</Name></Vendor>"
                             "</EtherCATInfo>\n";
    EsiFile file;
    std::string error;
    EXPECT_FALSE(parse_esi_text(text, "cp.xml", file, error));
    EXPECT_EQ(error.rfind("cp.xml:1: encoding \"windows-1252\" is not supported", 0), 0u)
        << error;
    // An encoding Expat knows loads as before.
    const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" +
                              coe_device("", "").substr(0);
    EXPECT_TRUE(parse_esi_text(latin, "latin.xml", file, error)) << error;
}

} // namespace
} // namespace tarn::sim
