// What the tests of the autoconfigurator's discovery share (in-process and over veth): SII images
// of the tests' own, hostile ones among them, and a master of the whole library connected to a
// simulated segment with an autoconfigurator, its runs, dumps, look-ups and events.
#pragma once

#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/sii_image_test_support.h"
#include "base/byteorder.h"
#include "base/sii.h"
#include "lib/tarncore/eeprom_test_support.h"
#include "tarn/tarn_autoconfig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace discovery_test {

using eeprom_test::Bytes;
using mcmd_test::Datagram;

// ---- SII images of the test's own ---------------------------------------------------------------

struct Sii : sii_test::SiiImage {
    // Offsets here are byte offsets, twice the SII's word addresses: 0x10 is word 0x08. The serial
    // number follows from the product code, so two images of one product share it. In the protocol
    // word, 0x0004 announces CoE and 0x000C announces CoE and FoE.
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
    // Hides the base's method so that the chain keeps the type Sii and can end in done(). A words
    // value other than -1 announces a length that the data need not have, as 0x400 words before
    // two bytes.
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
        // Rounds up to the next 128 bytes: 130 becomes 256, while 128 stays as it is. The padding
        // comes after the end marker, or directly after the last category when end is false.
        bytes.resize((bytes.size() + 127) / 128 * 128, 0x00);
        // The size word counts units of 128 bytes less one, so 256 bytes give 1 and a size word of
        // 0 means 128 bytes, the header alone. It must come after the padding, from which it is
        // derived.
        tarn::base::store_u16(
            bytes.data() + 0x7C,
            static_cast<std::uint16_t>(size_word >= 0 ? size_word : bytes.size() / 128 - 1));
        // The checksum covers bytes 0 to 13, so the identity, mailbox and size fields can change
        // without touching it. XOR with 0x5A changes the value whatever it is, which makes the bad
        // checksum certain for any image.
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

// A file that can't be opened gives an empty string, so a comparison with a golden dump fails
// instead of throwing.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// These take the places SM0 and SM1, so a sync manager appended after them is SM2. A PDO that
// names its sync manager by number depends on that order.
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

// The context must outlive the registration: it is the fixture's member, and TearDown withdraws
// the handler while that member still exists.
inline TARN_RESULT record_autoconf_event(TARN_ENV*, void* context, std::uint32_t code,
                                         std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    auto* raised = static_cast<AutoconfEvents*>(context);
    // Compares the eleven bits above the low sixteen and ignores the top five: 0x80500001 gives
    // 0x8050, masked 0x050, and is recorded. Events with another value there are passed over,
    // still with TARN_S_OK.
    if (((code >> 16) & 0x7FF) == 0x50) {
        const std::lock_guard<std::mutex> guard(raised->lock);
        raised->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

// ---- hostile images ----------------------------------------------------------------------------

struct Hostile {
    const char* name;
    Bytes image;
};

// The order is part of the contract: image i has product code 0x7001 + i and becomes slave i, and
// describe_hostile_segment() checks each by its index. A new image belongs at the end, with the
// next product code; the index of the ESI slave behind them then moves too.
inline std::vector<Hostile> hostile_images()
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

// Order of use: write_image() for the files a segment names, then begin(), then discover() or
// run(), then the look-ups. In the look-ups, 0 as a base is the root of the tree and 0 as a result
// means no node.
class Discovery : public eeprom_test::EepromMaster {
protected:
    void TearDown() override
    {
        // The autoconfigurator was created on the master's handle, so it goes before the master.
        // EXPECT rather than ASSERT lets the rest of the teardown run even if this fails.
        if (autoconf_ != 0) {
            EXPECT_EQ(TarnAutoconfiguratorDestroy(autoconf_), TARN_S_OK);
        }
        // There is no environment to unregister from if the master never started.
        if (master_.handle() != 0) {
            env_unregister_handler(master_.master_env(), SVC_EVENTHANDLER_RAISE,
                                   record_autoconf_event, &autoconf_events_);
        }
        EepromMaster::TearDown();
    }

    void write_image(const std::string& name, const Bytes& image)
    {
        std::filesystem::create_directories(folder_);
        // Binary mode keeps a byte 0x0A from being expanded on platforms that translate line ends.
        // The stream closes on return, so the file is complete before a master is started on it.
        std::ofstream out(folder_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }

    // Starts the master on the slaves and makes the autoconfigurator.
    void begin(const std::string& slaves, const std::string& settings = "")
    {
        start(slaves, settings);
        // A fatal failure inside start() returns from start() alone, so it has to be asked for
        // here; callers of begin() ask again for the same reason.
        ASSERT_FALSE(HasFatalFailure());
        // Registered before the autoconfigurator exists, so events raised during its creation are
        // recorded as well.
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
        // Two results are kept apart: the call itself is expected to succeed, while a failure met
        // on the bus is in the status returned below. A failed EEPROM read thus gives TARN_S_OK
        // here and TARN_E_EEPROM_READ as the status.
        EXPECT_EQ(TarnAutoconfiguratorRun(autoconf_, TARN_AUTOCONF_PASSES_UNLIMITED), TARN_S_OK);
        std::uint32_t flags = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(TarnAutoconfiguratorGetStatus(autoconf_, &flags, &status), TARN_S_OK);
        return status;
    }

    // Serializes the whole tree in pieces of up to 4096 bytes. Tests compare two dumps as strings,
    // ids included, to show that a run changed nothing.
    std::string dump()
    {
        EXPECT_EQ(TarnAutoconfiguratorSerializationStart(autoconf_, 0), TARN_S_OK);
        std::string text;
        char buffer[4096];
        for (;;) {
            std::uint32_t written = 0;
            const TARN_RESULT result =
                TarnAutoconfiguratorSerialize(autoconf_, buffer, sizeof(buffer), &written);
            // Appended by the written length, before the result is looked at, so the last piece is
            // kept too.
            text.append(buffer, written);
            // 9 is the one result that continues the loop; success and every error end it, and the
            // termination below follows in either case.
            if (result != 9) {
                EXPECT_EQ(result, TARN_S_OK);
                break;
            }
        }
        TarnAutoconfiguratorSerializationTerminate(autoconf_);
        return text;
    }

    // A missing node and a failed call both give 0. Take care when nesting: if the inner look-up
    // gives 0, the outer one searches from the root. An empty path asks whether the node of an id
    // still exists.
    std::uint32_t find(std::uint32_t base, const char* path, std::uint32_t index = 0)
    {
        std::uint32_t id = 0;
        return TarnAutoconfiguratorFindByPath(autoconf_, base, path, index, &id) == TARN_S_OK ? id
                                                                                              : 0;
    }
    std::uint32_t slave(std::uint32_t index) { return find(0, "cfg/slave", index); }
    // The wider type keeps -1 apart from every stored value: 0xFFFFFFFF comes back as 4294967295.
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
    // The size goes in as the buffer's capacity and comes back as the blob's length. A failed read
    // and an empty blob both give an empty result.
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
    // Probes index after index until one is missing, so the result is also the index at which a
    // further node can be appended.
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
    // Returns a copy made under the handler's lock, so a test can go through it while further
    // events arrive.
    std::vector<AutoconfEvent> events()
    {
        const std::lock_guard<std::mutex> guard(autoconf_events_.lock);
        return autoconf_events_.events;
    }
    // For the SII events checked here, p1 is the index of the slave.
    bool raised(std::uint32_t code, std::uint32_t p1)
    {
        const std::vector<AutoconfEvent> all = events();
        return std::any_of(all.begin(), all.end(),
                           [&](const AutoconfEvent& e) { return e.code == code && e.p1 == p1; });
    }

    // A segment of the hostile images and a slave of the example ESIs behind them, discovered:
    // what each image gives and reports.
    void describe_hostile_segment()
    {
        const std::vector<Hostile> images = hostile_images();
        std::string slaves;
        for (std::size_t i = 0; i < images.size(); ++i) {
            const std::string file = "hostile" + std::to_string(i) + ".bin";
            // The files must exist before begin(), which starts the segment that names them.
            write_image(file, images[i].image);
            slaves += "  <Slave Name=\"h" + std::to_string(i) + "\" Sii=\"" + file +
                      "\" SiiRaw=\"1\"/>\n";
        }
        slaves += "  <Slave Name=\"in\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\"/>\n";
        begin(slaves);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(discover(), TARN_S_OK);
        // Fatal, because the checks below address slaves by index, and a missing slave would turn
        // into look-ups from the root.
        ASSERT_EQ(count(0, "cfg/slave"), images.size() + 1);
        for (std::uint32_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(images[i].name);
            EXPECT_EQ(dword(slave(i), "Info/ProductCode"), 0x7001 + i);
        }

        // The PDO names its sync manager by the SII's number 3; SM2, disabled, was not written.
        const std::uint32_t h0 = slave(0);
        // The image has SM0 to SM3 with SM2 disabled, so three nodes remain and SM3 is the node
        // with index 2. The PDO's number 3 must therefore become 2. FMMU byte 2 gives Inputs on
        // that node, byte 3 gives MBoxState on the second mailbox, index 1.
        EXPECT_EQ(count(h0, "device/sm"), 3u);
        EXPECT_EQ(text(find(h0, "device/sm", 2), "type"), "Inputs");
        EXPECT_EQ(dword(h0, "device/txpdo/sm"), 2);
        EXPECT_EQ(text(h0, "device/txpdo/name"), "Inputs");
        EXPECT_EQ(text(h0, "device/txpdo/entry/datatype"), "UINT");
        EXPECT_EQ(text(find(h0, "device/fmmu", 1), "type"), "MBoxState");
        EXPECT_EQ(dword(find(h0, "device/fmmu", 0), "sm"), 2);
        EXPECT_EQ(dword(find(h0, "device/fmmu", 1), "sm"), 1);

        const std::uint32_t h1 = slave(1);
        // Of the bytes 1, 0xFF, 0xFF, 0xFF only the first makes a node; 0xFF marks an unused FMMU.
        EXPECT_EQ(count(h1, "device/fmmu"), 1u);
        EXPECT_EQ(text(h1, "device/fmmu/type"), "Outputs");

        const std::uint32_t h2 = slave(2);
        // The file holds categories behind the header, but a size word of 0 limits the image to
        // 128 bytes. CoE and FoE come from the header's protocol word 0x000C, so they are still
        // described.
        EXPECT_EQ(blob(h2, "eeprom").size(), 128u);
        EXPECT_NE(find(h2, "device/CoE"), 0u);
        EXPECT_NE(find(h2, "device/FoE"), 0u);
        EXPECT_EQ(find(h2, "device/fmmu"), 0u);
        EXPECT_EQ(find(h2, "device/sm"), 0u);

        const std::uint32_t h3 = slave(3);
        // A bad checksum disables the slave and withholds the SII as a source, so no device is
        // described and the rest of the EEPROM isn't stored.
        EXPECT_EQ(dword(h3, "Disabled"), 1);
        EXPECT_EQ(dword(h3, "Info/ProductCode"), 0x7004) << "the identity is kept";
        EXPECT_EQ(blob(h3, "eeprom").size(), 128u);
        EXPECT_EQ(find(h3, "providers/config"), 0u);
        EXPECT_EQ(find(h3, "device"), 0u);
        EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_CRC, 3));

        const std::uint32_t h4 = slave(4);
        // Nine strings are announced and two are there: the PDO takes string 1 and its first entry
        // string 2. The second entry's string 3 is missing, which costs its name but not the PDO.
        EXPECT_EQ(text(h4, "device/txpdo/name"), "Pdo");
        EXPECT_EQ(text(h4, "device/txpdo/entry/name", 0), "E1");
        EXPECT_EQ(text(h4, "device/txpdo/entry/name", 1), "<none>") << "string 3 was never read";
        EXPECT_EQ(find(h4, "device/txpdo/sm"), 0u) << "no sync manager 0xFF";
        EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 4));

        const std::uint32_t h5 = slave(5);
        // Six entries are announced and one is there; the complete one is kept.
        EXPECT_EQ(count(find(h5, "device/txpdo"), "entry"), 1u);
        EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 5));

        const std::uint32_t h6 = slave(6);
        // The FMMU category announces 0x400 words, so it is dropped whole, including the two bytes
        // that are present.
        EXPECT_NE(find(h6, "device"), 0u);
        EXPECT_EQ(find(h6, "device/fmmu"), 0u);
        EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 6));

        const std::uint32_t h7 = slave(7);
        EXPECT_EQ(count(h7, "device/fmmu"), 1u) << "what came before the missing end is used";
        EXPECT_TRUE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 7));

        // The counter-check: a disabled sync manager is valid content and must not be reported as
        // malformed.
        EXPECT_FALSE(raised(TARN_AUTOCONF_EVENT_SII_MALFORMED, 0));
        EXPECT_NE(find(slave(8), "device/txpdo"), 0u) << "the slaves after them are described";
    }

    // 0 until begin() has created it; TearDown relies on that to know whether there is anything to
    // destroy.
    TARN_HANDLE autoconf_ = 0;
    AutoconfEvents autoconf_events_;
};

// The order and serial numbers are relied on: the test expects serial 11 + i and a fixed product
// code at position i, and the golden dump is of this segment.
const std::string kPlainSegment =
    "  <Slave Name=\"coupler\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" Serial=\"11\"/>\n"
    "  <Slave Name=\"in\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" Serial=\"12\"/>\n"
    "  <Slave Name=\"out\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DO2108\" Serial=\"13\"/>\n"
    "  <Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" Serial=\"14\"/>\n";

} // namespace discovery_test
