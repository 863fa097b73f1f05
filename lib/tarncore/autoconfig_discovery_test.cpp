// The autoconfigurator's discovery of a simulated segment through the exports: a run started by
// cfg/ScanBusToggle scans the bus, makes the slave nodes, reads every slave's SII header and then
// its whole SII, describes the slave from it and writes its station address and its state,
// EEPROM and master init commands; a second run changes nothing. Slaves with hostile SII images
// (served as they stand, SiiRaw) stand beside a slave of the example ESIs, and the tree of a
// plain segment is compared with a golden dump (TARN_WRITE_GOLDEN=1 rewrites it).
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/sii_image_test_support.h"
#include "base/byteorder.h"
#include "base/sii.h"
#include "lib/tarncore/eeprom_test_support.h"
#include "tarn/tarn_autoconfig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using eeprom_test::Bytes;
using mcmd_test::Datagram;

// ---- SII images of the test's own ---------------------------------------------------------------

struct Sii : sii_test::SiiImage {
    explicit Sii(std::uint32_t product, std::uint16_t protocols = 0x0004)
    {
        tarn::base::store_u32(bytes.data() + 0x10, 0x0E7A);
        tarn::base::store_u32(bytes.data() + 0x14, product);
        tarn::base::store_u32(bytes.data() + 0x18, 0x10000);
        tarn::base::store_u32(bytes.data() + 0x1C, product * 10);
        tarn::base::store_u16(bytes.data() + 0x28, 0x1000); // bootstrap mailboxes
        tarn::base::store_u16(bytes.data() + 0x2A, 0x80);
        tarn::base::store_u16(bytes.data() + 0x2C, 0x1080);
        tarn::base::store_u16(bytes.data() + 0x2E, 0x80);
        tarn::base::store_u16(bytes.data() + 0x38, protocols);
    }
    Sii& category(std::uint16_t type, const Bytes& data, int words = -1)
    {
        SiiImage::category(type, data, words);
        return *this;
    }
    // The end marker, the image padded to whole 128 bytes, the size word and the checksum;
    // size_word < 0: the size of the image.
    Bytes done(bool end = true, int size_word = -1, bool good_checksum = true)
    {
        if (end) {
            SiiImage::end();
        }
        bytes.resize((bytes.size() + 127) / 128 * 128, 0x00);
        tarn::base::store_u16(
            bytes.data() + 0x7C,
            static_cast<std::uint16_t>(size_word >= 0 ? size_word : bytes.size() / 128 - 1));
        const std::uint8_t crc = tarn::base::sii_crc8(bytes.data(), 14);
        bytes[14] = good_checksum ? crc : static_cast<std::uint8_t>(crc ^ 0x5A);
        bytes[15] = 0;
        return bytes;
    }
};

using sii_test::concat;
using sii_test::pdo;
using sii_test::sm;
using sii_test::strings;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const Bytes kMailboxSms = concat({sm(0x1000, 128, 0x26, 1, 1), sm(0x1080, 128, 0x22, 1, 2)});

// ---- the fixture
// ------------------------------------------------------------------------------------

struct AutoconfEvent {
    std::uint32_t code, p1, p2, p3;
};

struct AutoconfEvents {
    std::mutex lock;
    std::vector<AutoconfEvent> events;
};

TARN_RESULT record_autoconf_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                                  std::uint32_t p2, std::uint32_t p3)
{
    auto* raised = static_cast<AutoconfEvents*>(context);
    if (((code >> 16) & 0x7FF) == 0x50) {
        const std::lock_guard<std::mutex> guard(raised->lock);
        raised->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

class Discovery : public eeprom_test::EepromMaster {
protected:
    void TearDown() override
    {
        if (autoconf_ != 0) {
            EXPECT_EQ(TarnAutoconfiguratorDestroy(autoconf_), TARN_S_OK);
        }
        if (master_.handle() != 0) {
            env_unregister_handler(master_.master_env(), SVC_EVENTHANDLER_RAISE,
                                   record_autoconf_event, &autoconf_events_);
        }
        EepromMaster::TearDown();
    }

    void write_image(const std::string& name, const Bytes& image)
    {
        std::filesystem::create_directories(folder_);
        std::ofstream out(folder_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }

    // Starts the master on the slaves and makes the autoconfigurator.
    void begin(const std::string& slaves, const std::string& settings = "")
    {
        start(slaves, settings);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(env_register_handler(master_.master_env(), SVC_EVENTHANDLER_RAISE,
                                       record_autoconf_event, &autoconf_events_, 250),
                  TARN_S_OK);
        ASSERT_EQ(TarnAutoconfiguratorCreate(handle(), 0, &autoconf_), TARN_S_OK);
    }

    // A run from the toggle until nothing changes; its status.
    std::uint32_t discover()
    {
        EXPECT_EQ(TarnAutoconfiguratorSetDword(autoconf_, 0, "cfg/ScanBusToggle", 0, 1, nullptr),
                  TARN_S_OK);
        return run();
    }
    std::uint32_t run()
    {
        EXPECT_EQ(TarnAutoconfiguratorRun(autoconf_, TARN_AUTOCONF_PASSES_UNLIMITED), TARN_S_OK);
        std::uint32_t flags = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(TarnAutoconfiguratorGetStatus(autoconf_, &flags, &status), TARN_S_OK);
        return status;
    }

    std::string dump()
    {
        EXPECT_EQ(TarnAutoconfiguratorSerializationStart(autoconf_, 0), TARN_S_OK);
        std::string text;
        char buffer[4096];
        for (;;) {
            std::uint32_t written = 0;
            const TARN_RESULT result =
                TarnAutoconfiguratorSerialize(autoconf_, buffer, sizeof(buffer), &written);
            text.append(buffer, written);
            if (result != 9) {
                EXPECT_EQ(result, TARN_S_OK);
                break;
            }
        }
        TarnAutoconfiguratorSerializationTerminate(autoconf_);
        return text;
    }

    std::uint32_t find(std::uint32_t base, const char* path, std::uint32_t index = 0)
    {
        std::uint32_t id = 0;
        return TarnAutoconfiguratorFindByPath(autoconf_, base, path, index, &id) == TARN_S_OK ? id
                                                                                              : 0;
    }
    std::uint32_t slave(std::uint32_t index) { return find(0, "cfg/slave", index); }
    std::int64_t dword(std::uint32_t base, const char* path, std::uint32_t index = 0)
    {
        std::uint32_t value = 0;
        return TarnAutoconfiguratorGetDword(autoconf_, base, path, index, &value, nullptr) ==
                       TARN_S_OK
                   ? static_cast<std::int64_t>(value)
                   : -1;
    }
    std::string text(std::uint32_t base, const char* path, std::uint32_t index = 0)
    {
        char buffer[512] = {};
        std::uint32_t size = sizeof(buffer);
        return TarnAutoconfiguratorGetString(autoconf_, base, path, index, buffer, &size,
                                             nullptr) == TARN_S_OK
                   ? std::string(buffer)
                   : std::string("<none>");
    }
    Bytes blob(std::uint32_t base, const char* path)
    {
        Bytes data(70000);
        std::uint32_t size = static_cast<std::uint32_t>(data.size());
        if (TarnAutoconfiguratorGetBlob(autoconf_, base, path, 0, data.data(), &size, nullptr) !=
            TARN_S_OK) {
            return {};
        }
        data.resize(size);
        return data;
    }
    std::uint32_t count(std::uint32_t base, const char* path)
    {
        std::uint32_t n = 0;
        while (find(base, path, n) != 0) {
            ++n;
        }
        return n;
    }
    // The init command of the slave (or master) with that Identify, or 0.
    std::uint32_t command(std::uint32_t owner, const char* identify)
    {
        for (std::uint32_t i = 0;; ++i) {
            const std::uint32_t id = find(owner, "InitCmds/InitCmd", i);
            if (id == 0 || text(id, "Identify") == identify) {
                return id;
            }
        }
    }
    std::vector<AutoconfEvent> events()
    {
        const std::lock_guard<std::mutex> guard(autoconf_events_.lock);
        return autoconf_events_.events;
    }
    bool raised(std::uint32_t code, std::uint32_t p1)
    {
        const std::vector<AutoconfEvent> all = events();
        return std::any_of(all.begin(), all.end(),
                           [&](const AutoconfEvent& e) { return e.code == code && e.p1 == p1; });
    }

    TARN_HANDLE autoconf_ = 0;
    AutoconfEvents autoconf_events_;
};

const std::string kPlainSegment =
    "  <Slave Name=\"coupler\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" Serial=\"11\"/>\n"
    "  <Slave Name=\"in\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" Serial=\"12\"/>\n"
    "  <Slave Name=\"out\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DO2108\" Serial=\"13\"/>\n"
    "  <Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" Serial=\"14\"/>\n";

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

// ---- hostile images ----------------------------------------------------------------------------

struct Hostile {
    const char* name;
    Bytes image;
};

std::vector<Hostile> hostile_images()
{
    return {
        {"a disabled sync manager before a used one",
         Sii(0x7001)
             .category(10, strings({"Inputs"}))
             .category(40, {2, 3})
             .category(41,
                       concat({kMailboxSms, sm(0x1100, 0, 0x64, 0, 3), sm(0x1180, 2, 0x20, 1, 4)}))
             .category(50, pdo(0x1A00, 3, 1, 1))
             .done()},
        {"FMMU bytes of 0xFF", Sii(0x7002)
                                   .category(40, {1, 0xFF, 0xFF, 0xFF})
                                   .category(41, sm(0x1100, 2, 0x64, 1, 3))
                                   .done()},
        {"a size word of 0", Sii(0x7003, 0x000C)
                                 .category(40, {1, 2})
                                 .category(41, sm(0x1100, 2, 0x64, 1, 3))
                                 .done(true, 0)},
        {"a bad checksum", Sii(0x7004).category(40, {1}).done(true, -1, false)},
        {"more strings announced than the category holds",
         Sii(0x7005)
             .category(10, strings({"Pdo", "E1"}, 9))
             .category(50, pdo(0x1A00, 0xFF, 1, 2))
             .done()},
        {"more PDO entries announced than the category holds",
         Sii(0x7006).category(50, pdo(0x1A00, 0xFF, 0, 1, 6)).done()},
        {"a category longer than the image",
         Sii(0x7007).category(10, strings({"x"})).category(40, {1, 2}, 0x400).done(false)},
        {"no end marker", Sii(0x7008).category(40, {2}).done(false)},
    };
}

TEST_F(Discovery, hostileImagesAreBoundedAndReported)
{
    const std::vector<Hostile> images = hostile_images();
    std::string slaves;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string file = "hostile" + std::to_string(i) + ".bin";
        write_image(file, images[i].image);
        slaves +=
            "  <Slave Name=\"h" + std::to_string(i) + "\" Sii=\"" + file + "\" SiiRaw=\"1\"/>\n";
    }
    slaves += "  <Slave Name=\"in\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\"/>\n";
    begin(slaves);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(discover(), TARN_S_OK);
    ASSERT_EQ(count(0, "cfg/slave"), images.size() + 1);
    for (std::uint32_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i].name);
        EXPECT_EQ(dword(slave(i), "Info/ProductCode"), 0x7001 + i);
    }

    // The PDO names its sync manager by the SII's number 3; SM2, disabled, was not written.
    const std::uint32_t h0 = slave(0);
    EXPECT_EQ(count(h0, "device/sm"), 3u);
    EXPECT_EQ(text(find(h0, "device/sm", 2), "type"), "Inputs");
    EXPECT_EQ(dword(h0, "device/txpdo/sm"), 2);
    EXPECT_EQ(text(h0, "device/txpdo/name"), "Inputs");
    EXPECT_EQ(text(h0, "device/txpdo/entry/datatype"), "UINT");
    EXPECT_EQ(text(find(h0, "device/fmmu", 1), "type"), "MBoxState");
    EXPECT_EQ(dword(find(h0, "device/fmmu", 0), "sm"), 2);
    EXPECT_EQ(dword(find(h0, "device/fmmu", 1), "sm"), 1);

    const std::uint32_t h1 = slave(1);
    EXPECT_EQ(count(h1, "device/fmmu"), 1u);
    EXPECT_EQ(text(h1, "device/fmmu/type"), "Outputs");

    const std::uint32_t h2 = slave(2);
    EXPECT_EQ(blob(h2, "eeprom").size(), 128u);
    EXPECT_NE(find(h2, "device/CoE"), 0u);
    EXPECT_NE(find(h2, "device/FoE"), 0u);
    EXPECT_EQ(find(h2, "device/fmmu"), 0u);
    EXPECT_EQ(find(h2, "device/sm"), 0u);

    const std::uint32_t h3 = slave(3);
    EXPECT_EQ(dword(h3, "Disabled"), 1);
    EXPECT_EQ(dword(h3, "Info/ProductCode"), 0x7004) << "the identity is kept";
    EXPECT_EQ(blob(h3, "eeprom").size(), 128u);
    EXPECT_EQ(find(h3, "providers/config"), 0u);
    EXPECT_EQ(find(h3, "device"), 0u);
    EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_CRC, 3));

    const std::uint32_t h4 = slave(4);
    EXPECT_EQ(text(h4, "device/txpdo/name"), "Pdo");
    EXPECT_EQ(text(h4, "device/txpdo/entry/name", 0), "E1");
    EXPECT_EQ(text(h4, "device/txpdo/entry/name", 1), "<none>") << "string 3 was never read";
    EXPECT_EQ(find(h4, "device/txpdo/sm"), 0u) << "no sync manager 0xFF";
    EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 4));

    const std::uint32_t h5 = slave(5);
    EXPECT_EQ(count(find(h5, "device/txpdo"), "entry"), 1u);
    EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 5));

    const std::uint32_t h6 = slave(6);
    EXPECT_NE(find(h6, "device"), 0u);
    EXPECT_EQ(find(h6, "device/fmmu"), 0u);
    EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 6));

    const std::uint32_t h7 = slave(7);
    EXPECT_EQ(count(h7, "device/fmmu"), 1u) << "what came before the missing end is used";
    EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 7));

    EXPECT_FALSE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 0));
    EXPECT_NE(find(slave(8), "device/txpdo"), 0u) << "the slaves after them are described";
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

} // namespace
