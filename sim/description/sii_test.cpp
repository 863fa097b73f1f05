/*
 * Tests the SII code from the CRC up to whole images. Most image tests start from sample_content,
 * build an image from it and then inspect it, parse it back or damage it first. The rejection
 * tests match part of the error text as well as the false result, so a case that fails for the
 * wrong reason is noticed. Rewording a message in the builder or parser can therefore break them.
 */
#include "sim/description/sii.h"

#include <gtest/gtest.h>
#include <vector>

namespace tarn::sim {
namespace {

// One CRC vector; what is printed when the comparison fails.
struct CrcCase {
    const char* what;
    std::vector<std::uint8_t> data;
    std::uint8_t crc;
};

// Worked by hand, bit by bit: the register starts at 0xFF, each byte is XORed in and shifted out
// MSB first with polynomial 0x07.
//   {}          -> nothing shifted: 0xFF
//   {00}        -> FF F9 F5 ED DD BD 7D FA F3: 0xF3
//   {00 00}     -> F3 E1 C5 8D 1D 3A 74 E8 D7: 0xD7
//   {FF 00...}  -> FF ^ FF = 00, and zero stays zero: 0x00
TEST(SiiCrc, KnownVectors)
{
    const CrcCase cases[] = {
        {"empty", {}, 0xFF},
        {"one zero byte", {0x00}, 0xF3},
        {"two zero bytes", {0x00, 0x00}, 0xD7},
        {"0xFF cancels the initial value", {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sii_crc8(c.data.data(), c.data.size()), c.crc) << c.what;
    }
}

// A device small enough to check by hand but covering the special cases: an odd number of FMMUs, a
// PDO gap, an unassigned PDO and an unused port between used ones. Its image takes 352 bytes
// before the fill. Several tests hard-code values from here, so a change has to be carried over to
// them.
SiiContent sample_content()
{
    SiiContent c;
    // Bytes in image order, low byte first: 34 12 at offset 8 is word 4, the station alias 0x1234.
    c.config = {0x05, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x34, 0x12, 0, 0, 0, 0};
    c.identity = {0x00000E7A, 0x00005001, 0x00010002, 0xCAFE0001};
    c.mailbox.rx_offset = 0x1000;
    c.mailbox.rx_size = 128;
    c.mailbox.tx_offset = 0x1080;
    c.mailbox.tx_size = 128;
    c.mailbox.protocols = MBX_COE | MBX_FOE;
    c.mailbox.coe_details = 0x23;
    c.foe_details = 1;
    c.ports = {PortPhysical::Mii, PortPhysical::Mii, PortPhysical::NotImplemented,
               PortPhysical::EBus};
    c.order = "TN-TEST";
    c.name = "Test device";
    c.group = "Tests";
    // The position in this list is the number the PDOs below use: 2 for Outputs, 3 for Inputs.
    c.sync_managers = {{0x1000, 128, 0x26, 1, SmType::MailboxOut},
                       {0x1080, 128, 0x22, 1, SmType::MailboxIn},
                       {0x1100, 3, 0x64, 1, SmType::Outputs},
                       {0x1180, 2, 0x20, 1, SmType::Inputs}};
    c.fmmus = {FmmuUsage::Outputs, FmmuUsage::Inputs, FmmuUsage::SyncManagerStatus};
    // The second entry, with index 0 and no name, is 8 bits of padding. It still counts, which
    // makes the outputs 16 + 8 = 24 bits or 3 bytes, the length given to SyncManager 2 above.
    Pdo rx{0x1600, "Outputs", 2, true, true, {{0x7000, 1, 16, 0x0006, "Out 1"}, {0, 0, 8, 0, ""}}};
    Pdo tx{0x1A00, "Inputs", 3, false, false, {{0x6000, 1, 16, 0x0003, "In 1"}}};
    // With sm = -1 this PDO is stored in the image but belongs to no SyncManager, so its 32 bits
    // must not show up in the input length.
    Pdo tx_optional{0x1A01, "More inputs", -1, false, false, {{0x6010, 1, 32, 0x0007, "In 2"}}};
    c.process_data.rx_pdos = {rx};
    c.process_data.tx_pdos = {tx, tx_optional};
    c.eeprom_bytes = 1024;
    return c;
}

TEST(SiiImage, BuildsTheFixedWordsAndChecksum)
{
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(build_sii(sample_content(), image, error)) << error;
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(sii_word(image, SII_PDI_CONTROL), 0x0005);
    EXPECT_EQ(sii_word(image, SII_STATION_ALIAS), 0x1234);
    EXPECT_EQ(sii_word(image, SII_CHECKSUM), sii_crc8(image.data(), 14));
    EXPECT_EQ(sii_word(image, SII_CHECKSUM) >> 8, 0) << "the checksum's high byte is zero";
    // 32-bit values take two words with the low half first; the serial 0xCAFE0001 below shows this
    // with two non-zero halves.
    EXPECT_EQ(sii_word(image, SII_VENDOR_ID), 0x0E7A);
    EXPECT_EQ(sii_word(image, SII_VENDOR_ID + 1), 0x0000);
    EXPECT_EQ(sii_word(image, SII_SERIAL), 0x0001);
    EXPECT_EQ(sii_word(image, SII_SERIAL + 1), 0xCAFE);
    EXPECT_EQ(sii_word(image, SII_STD_RX_MBX_OFFSET), 0x1000);
    EXPECT_EQ(sii_word(image, SII_STD_TX_MBX_SIZE), 128);
    EXPECT_EQ(sii_word(image, SII_MBX_PROTOCOL), MBX_COE | MBX_FOE);
    EXPECT_EQ(sii_word(image, SII_EEPROM_SIZE), 7) << "1 KiB is 8 KiBit, stored minus one";
    EXPECT_EQ(sii_word(image, SII_VERSION), 1);
    EXPECT_EQ(image.back(), 0xFF) << "unwritten EEPROM reads as erased";
}

// Compares the parsed content with the input field by field, and checks the values that the parser
// derives rather than reads.
TEST(SiiImage, RoundTripsThroughTheParser)
{
    const SiiContent in = sample_content();
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(build_sii(in, image, error)) << error;
    SiiContent out;
    std::vector<SiiCategory> cats;
    ASSERT_TRUE(parse_sii(image, out, &cats, error)) << error;

    std::vector<std::uint16_t> types;
    for (const auto& c : cats) {
        types.push_back(c.type);
    }
    // The order in which build_sii appends categories. Each PDO gets a category of its own, so the
    // two TxPDOs appear twice.
    const std::vector<std::uint16_t> expected = {
        SII_CAT_STRINGS, SII_CAT_GENERAL, SII_CAT_FMMU, SII_CAT_SYNC_MANAGER,
        SII_CAT_TXPDO,   SII_CAT_TXPDO,   SII_CAT_RXPDO};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(cats.front().word_offset, SII_FIRST_CATEGORY);

    EXPECT_EQ(out.config, in.config);
    EXPECT_EQ(out.identity.vendor_id, in.identity.vendor_id);
    EXPECT_EQ(out.identity.product_code, in.identity.product_code);
    EXPECT_EQ(out.identity.revision, in.identity.revision);
    EXPECT_EQ(out.identity.serial, in.identity.serial);
    EXPECT_EQ(out.mailbox.rx_offset, 0x1000);
    EXPECT_EQ(out.mailbox.tx_offset, 0x1080);
    EXPECT_EQ(out.mailbox.protocols, MBX_COE | MBX_FOE);
    EXPECT_EQ(out.mailbox.coe_details, 0x23);
    EXPECT_EQ(out.foe_details, 1);
    EXPECT_EQ(out.ports, in.ports);
    EXPECT_EQ(out.order, "TN-TEST");
    EXPECT_EQ(out.name, "Test device");
    EXPECT_EQ(out.group, "Tests");
    EXPECT_EQ(out.eeprom_bytes, 1024u);
    EXPECT_EQ(out.fmmus, in.fmmus) << "the odd FMMU count was padded and the pad dropped";
    // ASSERT rather than EXPECT, since the lines below index into the list and must not run when
    // it is too short.
    ASSERT_EQ(out.sync_managers.size(), 4u);
    EXPECT_EQ(out.sync_managers[2].start, 0x1100);
    EXPECT_EQ(out.sync_managers[2].control, 0x64);
    EXPECT_EQ(out.sync_managers[2].type, SmType::Outputs);
    EXPECT_EQ(out.sync_managers[3].type, SmType::Inputs);

    ASSERT_EQ(out.process_data.rx_pdos.size(), 1u);
    const Pdo& rx = out.process_data.rx_pdos[0];
    EXPECT_EQ(rx.index, 0x1600);
    EXPECT_EQ(rx.name, "Outputs");
    EXPECT_EQ(rx.sm, 2);
    EXPECT_TRUE(rx.fixed);
    EXPECT_TRUE(rx.mandatory);
    ASSERT_EQ(rx.entries.size(), 2u);
    EXPECT_EQ(rx.entries[0].index, 0x7000);
    EXPECT_EQ(rx.entries[0].bit_length, 16);
    EXPECT_EQ(rx.entries[0].name, "Out 1");
    EXPECT_EQ(rx.entries[1].index, 0) << "a gap";
    ASSERT_EQ(out.process_data.tx_pdos.size(), 2u);
    EXPECT_EQ(out.process_data.tx_pdos[1].sm, -1);
    EXPECT_EQ(out.process_data.outputs_sm, 2);
    EXPECT_EQ(out.process_data.inputs_sm, 3);
    EXPECT_EQ(out.process_data.sm2_length, 3) << "16 + 8 bits";
    EXPECT_EQ(out.process_data.sm3_length, 2) << "the unassigned PDO does not count";
}

// Covers the size rules first and then the string limit, which needs a larger EEPROM.
TEST(SiiImage, BuildRejectsWhatDoesNotFit)
{
    struct Case {
        const char* what;
        std::uint32_t eeprom_bytes;
        const char* message;
    };
    // 1000 lies in the range but is no power of two, and 64 is a power of two below the minimum.
    // 128 passes both checks and fails only at the end, because the fixed part alone fills it.
    const Case cases[] = {
        {"not a power of two", 1000, "not a power of two"},
        {"smaller than the fixed part", 64, "not a power of two between 128"},
        {"content larger than the EEPROM", 128, "exceeds the EEPROM of 128 bytes"},
    };
    for (const auto& c : cases) {
        SiiContent content = sample_content();
        content.eeprom_bytes = c.eeprom_bytes;
        std::vector<std::uint8_t> image;
        std::string error;
        EXPECT_FALSE(build_sii(content, image, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    SiiContent many = sample_content();
    // The largest size allowed, so that neither the size check nor the space needed can be the
    // reason for the failure.
    many.eeprom_bytes = 0x20000;
    // Each PDO needs a name of its own, because equal strings share one index. The 300 new names
    // and the sample's 9 strings make 309, above the limit of 255.
    for (int i = 0; i < 300; ++i) {
        many.process_data.tx_pdos.push_back({static_cast<std::uint16_t>(0x1A10 + i),
                                             "PDO " + std::to_string(i),
                                             -1,
                                             false,
                                             false,
                                             {}});
    }
    std::vector<std::uint8_t> image;
    std::string error;
    EXPECT_FALSE(build_sii(many, image, error));
    EXPECT_NE(error.find("more than 255 strings"), std::string::npos) << error;
}

// Each case damages a copy of a valid image in one way, so that the intended check is the one that
// fires.
TEST(SiiImage, ParseRejectsBrokenImages)
{
    std::vector<std::uint8_t> good;
    std::string error;
    ASSERT_TRUE(build_sii(sample_content(), good, error)) << error;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"odd length", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "odd"});
    // 100 bytes is an even length, so this case gets past the parity check and reaches the size
    // check.
    cases.push_back({"truncated fixed part",
                     std::vector<std::uint8_t>(good.begin(), good.begin() + 100),
                     "shorter than its fixed part"});
    std::vector<std::uint8_t> long_cat = good;
    // Overwrites the length word of the first category. 64 + 2 + 32767 words is far beyond the 512
    // words of the image.
    sii_set_word(long_cat, SII_FIRST_CATEGORY + 1, 0x7FFF);
    cases.push_back({"category past the end", long_cat, "runs past the end"});
    // Two empty NOP categories fill the image up to its end without an end marker.
    std::vector<std::uint8_t> no_end(good.begin(), good.begin() + 2 * SII_FIRST_CATEGORY + 8);
    sii_set_word(no_end, SII_FIRST_CATEGORY, SII_CAT_NOP);
    sii_set_word(no_end, SII_FIRST_CATEGORY + 1, 0);
    sii_set_word(no_end, SII_FIRST_CATEGORY + 2, SII_CAT_NOP);
    sii_set_word(no_end, SII_FIRST_CATEGORY + 3, 0);
    cases.push_back({"no end marker", no_end, "no end marker"});
    for (const auto& c : cases) {
        SiiContent out;
        error.clear();
        // Passing nullptr also exercises the call without a category list.
        EXPECT_FALSE(parse_sii(c.image, out, nullptr, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// Changing a configuration word alone leaves the old checksum in place; it becomes valid again
// only through sii_update_checksum.
TEST(SiiImage, ChecksumFollowsTheConfigArea)
{
    std::vector<std::uint8_t> image;
    std::string error;
    ASSERT_TRUE(build_sii(sample_content(), image, error)) << error;
    const std::uint16_t before = sii_word(image, SII_CHECKSUM);
    sii_set_word(image, SII_STATION_ALIAS, 0x0042);
    sii_update_checksum(image);
    // An 8-bit CRC can be equal for different data, so this inequality depends on the two alias
    // values used, 0x1234 and 0x0042. The next check holds for any alias.
    EXPECT_NE(sii_word(image, SII_CHECKSUM), before);
    EXPECT_EQ(sii_word(image, SII_CHECKSUM), sii_crc8(image.data(), 14));
}

} // namespace
} // namespace tarn::sim
