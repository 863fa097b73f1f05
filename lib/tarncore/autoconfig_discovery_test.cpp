// The autoconfigurator's discovery of a simulated segment through the exports: a run started by
// cfg/ScanBusToggle scans the bus, makes the slave nodes, reads every slave's SII header and then
// its whole SII, describes the slave from it and writes its station address and its state,
// EEPROM and master init commands; a second run changes nothing. Slaves with hostile SII images
// (served as they stand, SiiRaw) stand beside a slave of the example ESIs, and the tree of a
// plain segment is compared with a golden dump (TARN_WRITE_GOLDEN=1 rewrites it).
#include "lib/tarncore/autoconfig_discovery_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace discovery_test;
using eeprom_test::Bytes;
using mcmd_test::Datagram;

// ---- a plain segment
// --------------------------------------------------------------------------------

// The dump without its ids: runs whose reads complete in another order give their nodes other
// ids, nothing else.
std::string without_ids(const std::string& dump)
{
    std::string text;
    for (std::size_t at = 0; at < dump.size();) {
        const std::size_t id = dump.find(" Id=\"", at);
        if (id == std::string::npos) {
            text.append(dump, at, std::string::npos);
            break;
        }
        text.append(dump, at, id - at);
        at = dump.find('"', id + 5) + 1;
    }
    return text;
}

// The header reads of one slave: the read commands (by position) of the words below 0x40.
std::vector<std::uint16_t> header_reads(const std::vector<Datagram>& datagrams)
{
    std::vector<std::uint16_t> slaves;
    for (const Datagram& d : datagrams) {
        if (d.command == eeprom_test::kApwr && eeprom_test::is_command(d, 1) &&
            eeprom_test::word_address(d) < 0x40) {
            slaves.push_back(static_cast<std::uint16_t>(0x10000 - d.adp));
        }
    }
    return slaves;
}

class DiscoveryReads : public Discovery, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(MaxConcurrentCommands, DiscoveryReads, ::testing::Values(1, 1024));

TEST_P(DiscoveryReads, aRunFromTheToggleDescribesEverySlaveAndASecondChangesNothing)
{
    begin(kPlainSegment, "topology.maxconcurrentcmds=" + std::to_string(GetParam()) + "\n");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(discover(), TARN_S_OK);
    EXPECT_EQ(find(0, "cfg/ScanBusToggle"), 0u) << "one touch, one scan";
    EXPECT_EQ(dword(0, "cfg/SlaveCount"), 4);
    ASSERT_EQ(count(0, "cfg/slave"), 4u);
    const std::uint32_t products[] = {0x1100, 0x2008, 0x2108, 0x5001};
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const std::uint32_t s = slave(i);
        EXPECT_EQ(dword(s, "positionindex"), i);
        EXPECT_EQ(dword(s, "Info/VendorId"), 0x0E7A);
        EXPECT_EQ(dword(s, "Info/ProductCode"), products[i]);
        EXPECT_EQ(dword(s, "Info/SerialNo"), 11 + i);
        EXPECT_EQ(dword(s, "Disabled"), 0);
        EXPECT_EQ(dword(s, "Info/PhysAddr"), 1001 + i);
        EXPECT_EQ(dword(s, "Info/AutoIncAddr"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(text(s, "config"), "BusEEPROM");
        EXPECT_EQ(dword(s, "configpriority"), 90);
        EXPECT_EQ(text(s, "providers/config/name"), "BusEEPROM");
        EXPECT_EQ(count(s, "providers/config"), 1u);
        EXPECT_NE(find(s, "device"), 0u);
        EXPECT_GT(blob(s, "eeprom").size(), 128u) << "the whole EEPROM once it was described";
        // Its station address by position, with the address low byte first.
        const std::uint32_t set = command(s, "SetPhysicalAddr");
        ASSERT_NE(set, 0u);
        EXPECT_EQ(dword(set, "Adp"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(dword(set, "Ado"), 0x0010);
        EXPECT_EQ(blob(set, "Data"), (Bytes{static_cast<std::uint8_t>((1001 + i) & 0xFF), 0x03}));
        EXPECT_EQ(dword(s, "control/phaddr"), -1) << "a reference is not a dword";
        // The thirteen state commands: INIT by position, the rest by the station address.
        EXPECT_EQ(dword(command(s, "SetStateI"), "Adp"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(dword(command(s, "CheckStateI"), "Adp"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(dword(command(s, "SetStateO"), "Adp"), 1001 + i);
        EXPECT_EQ(dword(command(s, "CheckStateP"), "Retries"), 3);
        EXPECT_EQ(dword(command(s, "SetStateP"), "Retries"), 3000);
        EXPECT_EQ(text(command(s, "SetStateI"), "Transition", 5), "IB");
        EXPECT_EQ(blob(command(s, "CheckStateP"), "Validate/DataMask"), (Bytes{0x1F, 0x00}));
        // The EEPROM's owner: the PDI's command by the station address.
        EXPECT_EQ(dword(command(s, "assignEE2PDI"), "Adp"), 1001 + i);
        EXPECT_EQ(dword(command(s, "assignEE2backEC"), "Adp"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(count(s, "InitCmds/InitCmd"), 1u + 13u + 4u);
    }
    // The digital inputs: its sync managers and FMMUs from the SII, and its PDO's sync manager.
    const std::uint32_t in = slave(1);
    EXPECT_EQ(text(find(in, "device/sm", 0), "type"), "Inputs");
    EXPECT_EQ(text(find(in, "device/fmmu", 0), "type"), "Inputs");
    EXPECT_EQ(dword(find(in, "device/fmmu", 0), "sm"), 0);
    EXPECT_GE(count(in, "device/txpdo"), 1u);
    EXPECT_EQ(dword(in, "device/txpdo/sm"), 0);
    // The drive speaks CoE and has both mailboxes, with their bootstrap values.
    const std::uint32_t drive = slave(3);
    EXPECT_NE(find(drive, "device/CoE"), 0u);
    EXPECT_EQ(text(find(drive, "device/sm", 0), "type"), "MBoxOut");
    EXPECT_NE(dword(find(drive, "device/sm", 0), "startaddressboot"), -1);
    // The master's seven commands, ClearFMMU on the way back to INIT as well.
    const std::uint32_t master = find(0, "cfg/master");
    EXPECT_EQ(count(master, "InitCmds/InitCmd"), 7u);
    EXPECT_EQ(dword(command(master, "ReadSlaveCount"), "Cmd"), 7);
    EXPECT_EQ(text(command(master, "ClearFMMU"), "Transition", 4), "OI");
    EXPECT_EQ(blob(command(master, "ClearSM"), "Data"), Bytes(256, 0));
    EXPECT_EQ(dword(command(master, "2FixedAddr"), "BeforeSlave"), 1);
    EXPECT_TRUE(events().empty());

    // One slave's header after the other with one read at a time; side by side with many.
    const std::vector<std::uint16_t> reads = header_reads(take_datagrams());
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(std::is_sorted(reads.begin(), reads.end()), GetParam() == 1);

    const std::string first = dump();
    ASSERT_EQ(run(), TARN_S_OK);
    std::uint32_t flags = 0;
    std::uint32_t status = 0;
    ASSERT_EQ(TarnAutoconfiguratorGetStatus(autoconf_, &flags, &status), TARN_S_OK);
    EXPECT_EQ(flags & TARN_AUTOCONF_FLAG_MODIFIED, 0u);
    EXPECT_EQ(dump(), first) << "a second run changes nothing";

    const std::string golden = std::string(TARN_GOLDEN_DIR) + "/autoconfig_discovery.xml";
    if (GetParam() == 1) {
        if (std::getenv("TARN_WRITE_GOLDEN") != nullptr) {
            std::ofstream(golden) << first;
        }
        EXPECT_EQ(first, read_file(golden)) << "the tree differs from " << golden;
    } else {
        EXPECT_EQ(without_ids(first), without_ids(read_file(golden)))
            << "the tree differs from " << golden;
    }
}

TEST_F(Discovery, hostileImagesAreBoundedAndReported)
{
    describe_hostile_segment();
}

// ---- edge cases of the providers
// ------------------------------------------------------------------

const std::string kTwoSlaves =
    "  <Slave Name=\"in\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\"/>\n"
    "  <Slave Name=\"out\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DO2108\"/>\n";

// The EEPROM read commands sent since the last call.
std::size_t eeprom_reads(const std::vector<Datagram>& datagrams)
{
    return static_cast<std::size_t>(
        std::count_if(datagrams.begin(), datagrams.end(),
                      [](const Datagram& d) { return eeprom_test::is_command(d, 1); }));
}

// A count set by hand rebuilds the slave list without a scan; the switches withdraw and offer
// the SII again without reading it; a source chosen again is decoded from the stored image.
TEST_F(Discovery, theSlaveCountTheSwitchesAndADecodingAgain)
{
    begin(kTwoSlaves);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(discover(), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, slave(0), "marker", 0, 1, nullptr),
              TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, 0, "cfg/SlaveCount", 0, 2, nullptr),
              TARN_S_OK);
    take_datagrams();
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(count(0, "cfg/slave"), 2u);
    EXPECT_EQ(find(slave(0), "marker"), 0u) << "the list was made anew";
    EXPECT_EQ(text(slave(1), "config"), "BusEEPROM");
    const std::vector<Datagram> rebuilt = take_datagrams();
    EXPECT_FALSE(std::any_of(rebuilt.begin(), rebuilt.end(), [](const Datagram& d) {
        return d.command == 7 && d.ado == 0x0130; // the scan's count of the slaves
    })) << "no scan";

    // The switch for all slaves: off withdraws every SII source, on offers it again, unread.
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, 0, "cfg/control/sii/enable", 0, 0, nullptr),
              TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(find(slave(0), "providers/config"), 0u);
    EXPECT_EQ(find(slave(1), "providers/config"), 0u);
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, 0, "cfg/control/sii/enable", 0, 1, nullptr),
              TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(text(slave(0), "providers/config/name"), "BusEEPROM");
    EXPECT_EQ(count(slave(1), "providers/config"), 1u);
    // A slave's own switch overrides it.
    ASSERT_EQ(
        TarnAutoconfiguratorSetDword(autoconf_, slave(1), "control/sii/enable", 0, 0, nullptr),
        TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(count(slave(0), "providers/config"), 1u);
    EXPECT_EQ(find(slave(1), "providers/config"), 0u);
    EXPECT_EQ(eeprom_reads(take_datagrams()), 0u) << "the switches read nothing";

    // The source chosen again: the whole image is there, the bus is not read.
    const std::uint32_t device = find(slave(0), "device");
    ASSERT_EQ(TarnAutoconfiguratorSetString(autoconf_, slave(0), "config", 0, "x", nullptr),
              TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetString(autoconf_, slave(0), "config", 0, "BusEEPROM", nullptr),
              TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_NE(find(slave(0), "device"), device) << "described anew";
    EXPECT_NE(find(slave(0), "device/txpdo"), 0u);
    EXPECT_EQ(eeprom_reads(take_datagrams()), 0u);
}

// Init commands on a tree made by hand: the master's list, the station addresses and their
// commands, the state and EEPROM commands following a changed address.
TEST_F(Discovery, initCommandsFollowTheTree)
{
    begin(kTwoSlaves);
    ASSERT_FALSE(HasFatalFailure());
    // An empty master list is the application's.
    ASSERT_EQ(TarnAutoconfiguratorSetNone(autoconf_, 0, "cfg/master/InitCmds", 0, nullptr),
              TARN_S_OK);
    std::uint32_t slaves[3] = {};
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(TarnAutoconfiguratorSetNone(autoconf_, 0, "cfg/slave", i, &slaves[i]), TARN_S_OK);
    }
    // A command without Identify and a stray "SetPhysicalAddr" and "SetStateO" in the third
    // slave's list.
    std::uint32_t plain = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, slaves[2], "InitCmds/InitCmd/Ado", 0, 0x0800,
                                           nullptr),
              TARN_S_OK);
    plain = find(slaves[2], "InitCmds/InitCmd");
    for (const char* stray : {"SetPhysicalAddr", "SetStateO"}) {
        std::uint32_t cmd = 0;
        ASSERT_EQ(TarnAutoconfiguratorSetNone(autoconf_, slaves[2], "InitCmds/InitCmd",
                                              count(slaves[2], "InitCmds/InitCmd"), &cmd),
                  TARN_S_OK);
        ASSERT_EQ(TarnAutoconfiguratorSetString(autoconf_, cmd, "Identify", 0, stray, nullptr),
                  TARN_S_OK);
    }
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(find(find(0, "cfg/master/InitCmds"), "InitCmd"), 0u) << "an empty list stays";
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dword(slaves[i], "Info/PhysAddr"), 1001 + i);
        const std::uint32_t set = command(slaves[i], "SetPhysicalAddr");
        EXPECT_EQ(dword(set, "Adp"), (0x10000 - i) & 0xFFFF);
        EXPECT_EQ(blob(set, "Data"), (Bytes{static_cast<std::uint8_t>(0xE9 + i), 0x03}));
        EXPECT_EQ(dword(command(slaves[i], "assignEE2EC"), "Adp"), (0x10000 - i) & 0xFFFF);
    }
    EXPECT_EQ(dword(command(slaves[2], "assignEE2backEC_II"), "Adp"), 0xFFFE);
    EXPECT_EQ(dword(command(slaves[2], "SetStateI"), "Adp"), 0xFFFE);
    EXPECT_EQ(find(slaves[2], "InitCmds/InitCmd"), plain) << "a command without Identify stays";
    EXPECT_EQ(count(slaves[2], "InitCmds/InitCmd"), 1u + 1u + 13u + 4u)
        << "the strays went, each command once";

    // The master's seven once the list is gone.
    ASSERT_EQ(TarnAutoconfiguratorRemove(autoconf_, find(0, "cfg/master/InitCmds")), TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(count(find(0, "cfg/master"), "InitCmds/InitCmd"), 7u);

    // An address set by hand: the state commands follow it (the INIT ones keep the position),
    // the EEPROM commands are made anew, nothing else is written.
    const std::uint32_t second = slaves[1];
    const std::uint32_t set_before = command(second, "SetPhysicalAddr");
    const std::uint32_t pdi_before = command(second, "assignEE2PDI");
    const std::uint32_t state_before = command(second, "SetStateO");
    ASSERT_EQ(TarnAutoconfiguratorSetDword(autoconf_, second, "Info/PhysAddr", 0, 2000, nullptr),
              TARN_S_OK);
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(command(second, "SetStateO"), state_before);
    EXPECT_EQ(dword(state_before, "Adp"), 2000);
    EXPECT_EQ(dword(command(second, "CheckStateS_PS"), "Adp"), 2000);
    EXPECT_EQ(dword(command(second, "SetStateI"), "Adp"), 0xFFFF);
    EXPECT_EQ(dword(command(second, "CheckStateI"), "Adp"), 0xFFFF);
    EXPECT_NE(command(second, "assignEE2PDI"), pdi_before);
    EXPECT_EQ(find(pdi_before, ""), 0u) << "the old command went with its reference";
    EXPECT_EQ(dword(command(second, "assignEE2PDI"), "Adp"), 2000);
    EXPECT_EQ(count(second, "InitCmds/InitCmd"), 1u + 13u + 4u);
    EXPECT_EQ(command(second, "SetPhysicalAddr"), set_before) << "the slave itself did not change";

    // Once the slave node counts as changed, its address is that of its index again: the
    // command is made anew. An address that is already right keeps its command.
    auto touch = [&](std::uint32_t node) {
        std::uint32_t child = 0;
        ASSERT_EQ(TarnAutoconfiguratorSetNone(autoconf_, node, "touch", 0, &child), TARN_S_OK);
        ASSERT_EQ(TarnAutoconfiguratorRemove(autoconf_, child), TARN_S_OK);
    };
    touch(second);
    touch(slaves[0]);
    const std::uint32_t first_set = command(slaves[0], "SetPhysicalAddr");
    ASSERT_EQ(run(), TARN_S_OK);
    EXPECT_EQ(dword(second, "Info/PhysAddr"), 1002);
    EXPECT_NE(command(second, "SetPhysicalAddr"), set_before);
    EXPECT_EQ(find(set_before, ""), 0u);
    EXPECT_EQ(command(slaves[0], "SetPhysicalAddr"), first_set);
}

// The first failure of a pass is its result: two reads failing with different errors do not
// make a code of their bits (0x8031 | 0x8018 would be 0x8039, a failed write).
TEST_F(Discovery, theFirstFailedReadIsTheResult)
{
    begin("  <Slave Name=\"absent\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\">\n"
          "    <Esc EepromLoad=\"absent\"/>\n  </Slave>\n"
          "  <Slave Name=\"busy\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DO2108\">\n"
          "    <Esc EepromBusyFrames=\"1000000\"/>\n  </Slave>\n",
          "topology.maxconcurrentcmds=1\n");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(discover(), TARN_E_EEPROM_READ);
    EXPECT_EQ(find(slave(0), "Info/VendorId"), 0u);
    EXPECT_EQ(find(slave(1), "Info/VendorId"), 0u);
}

// More slaves than the run's queue has room for reads of at once: the reads wait for room.
TEST_F(Discovery, moreSlavesThanTheQueueHoldsReadsAtOnce)
{
    constexpr std::uint32_t kMany = 70;
    write_image("small.bin",
                Sii(0x7100).category(40, {2}).category(41, sm(0x1100, 2, 0x20, 1, 4)).done());
    std::string slaves;
    for (std::uint32_t i = 0; i < kMany; ++i) {
        slaves += "  <Slave Name=\"s" + std::to_string(i) + "\" Sii=\"small.bin\" SiiRaw=\"1\"/>\n";
    }
    begin(slaves);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(discover(), TARN_S_OK);
    ASSERT_EQ(count(0, "cfg/slave"), kMany);
    for (std::uint32_t i = 0; i < kMany; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dword(slave(i), "Info/ProductCode"), 0x7100);
        EXPECT_EQ(text(find(slave(i), "device/fmmu"), "type"), "Inputs");
    }
}

// A slave whose EEPROM is smaller than its size word says: its read fails, the slaves before it
// are described, those after it are not in that pass, and the run ends with the failure.
TEST_F(Discovery, aFailedReadOfTheWholeEepromStopsTheDescriptions)
{
    const Bytes good = Sii(0x7200).category(40, {2}).category(41, sm(0x1100, 2, 0x20, 1, 4)).done();
    write_image("good.bin", good);
    // Its size word says 256 KiB, its EEPROM holds 256 bytes.
    write_image("short.bin", Sii(0x7201).category(40, {2}).done(true, 0x0800));
    begin("  <Slave Name=\"a\" Sii=\"good.bin\" SiiRaw=\"1\"/>\n"
          "  <Slave Name=\"b\" Sii=\"short.bin\" SiiRaw=\"1\"/>\n"
          "  <Slave Name=\"c\" Sii=\"good.bin\" SiiRaw=\"1\"/>\n");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(discover(), TARN_E_EEPROM_READ);
    EXPECT_NE(find(slave(0), "device/fmmu"), 0u);
    EXPECT_EQ(find(slave(1), "device"), 0u);
    EXPECT_EQ(blob(slave(1), "eeprom").size(), 128u) << "the image keeps its header only";
    EXPECT_EQ(find(slave(2), "device"), 0u);
}

} // namespace
