/*
 * Checks the segment description loader from both sides: what a good description becomes in
 * memory, and which message a bad one earns. Some tests load files by path; the others wrap short
 * XML fragments in a <Segment> and load the text under the name t.xml, so an expected message can
 * quote a line. The good cases compare slaves, port links, mailboxes, SII words and faults, and
 * fetch a fault by its position and type through fault_at. SiiFileTest builds an SII image from an
 * ESI device into a temporary folder, and its tests load that image, spoil it or patch it first.
 * The refusals are mostly tables of a fragment and a piece of the message it must give.
 */
#include "sim/description/description.h"
#include "sim/description/esi.h"
#include "sim/description/sii.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tarn::sim {
namespace {

namespace fs = std::filesystem;

const std::string kExamples = TARN_EXAMPLES_DIR;
// Built from kExamples, so it has to stay below it: objects at namespace scope in one source file
// are initialised in the order of their definition.
const std::string kSegments = kExamples + "/segments";

// Gives null both when the list is too short and when the fault at that position is of another
// type, so callers assert on the pointer before they read through it. The pointer leads into seg
// and lasts only as long as its fault list stays unchanged.
template <typename T> const T* fault_at(const SegmentDescription& seg, std::size_t i)
{
    // The bounds test has to come first, since operator[] does not check the index. std::get_if
    // reports a wrong type as null, where std::get would throw.
    return i < seg.faults.size() ? std::get_if<T>(&seg.faults[i].fault) : nullptr;
}

TEST(SegmentDescription, ExampleFilesLoad)
{
    // The names are compared as a whole vector, so their order counts as well: it is the order in
    // which the loader lists the slaves.
    struct Case {
        const char* file;
        std::vector<std::string> names;
        bool ring;
        std::size_t faults;
    };
    const Case cases[] = {
        {"basic.xml", {"coupler", "di", "do", "ai", "drive"}, false, 0},
        {"ring.xml", {"coupler", "di", "do", "drive1", "drive2"}, true, 0},
        {"junction.xml",
         {"coupler", "di", "junction", "drive_a", "drive_b", "do", "ai", "drive_c"},
         false,
         10},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that slaves, faults or a message of one file can't pass for
        // those of the next.
        SegmentDescription seg;
        std::string error;
        const std::string path = kSegments + "/" + c.file;
        // A file that doesn't load ends the whole test here, because the checks below would only
        // read an unfilled description. The other comparisons let the loop go on.
        ASSERT_TRUE(load_segment_description(path, seg, error)) << error;
        EXPECT_EQ(seg.path, path);
        std::vector<std::string> names;
        for (const auto& s : seg.slaves) {
            names.push_back(s.name);
            // Every slave carries an image whose identity is the slave's and whose checksum holds.
            ASSERT_GE(s.sii.size(), 128u) << s.name;
            // The CRC runs over the first 14 bytes, the seven words ahead of the checksum word.
            // The whole word is compared with an 8-bit result, so its upper byte has to be zero
            // too.
            EXPECT_EQ(sii_word(s.sii, SII_CHECKSUM), sii_crc8(s.sii.data(), 14)) << s.name;
            EXPECT_EQ(sii_word(s.sii, SII_VENDOR_ID), 0x0E7A) << s.name;
            // The serial number is wider than one word, so only its low 16 bits are compared: 5001
            // is 0x1389 and fits, while a serial of 0x00012345 would be compared as 0x2345.
            EXPECT_EQ(sii_word(s.sii, SII_SERIAL), s.identity.serial & 0xFFFF) << s.name;
            EXPECT_EQ(sii_word(s.sii, SII_STATION_ALIAS), s.alias) << s.name;
        }
        EXPECT_EQ(names, c.names) << c.file;
        EXPECT_EQ(seg.ring, c.ring) << c.file;
        EXPECT_EQ(seg.faults.size(), c.faults) << c.file;
    }
}

TEST(SegmentDescription, BasicLineDetails)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_segment_description(kSegments + "/basic.xml", seg, error)) << error;
    ASSERT_EQ(seg.slaves.size(), 5u);
    EXPECT_EQ(seg.name, "basic");
    for (std::size_t i = 0; i < seg.slaves.size(); ++i) {
        const auto& s = seg.slaves[i];
        // In a plain line slave i hangs on slave i - 1. For the first slave this gives -1, which
        // stands for the master.
        EXPECT_EQ(s.upstream_slave, static_cast<int>(i) - 1) << s.name;
        // The first slave has no slave above it whose port could be checked.
        if (i > 0) {
            EXPECT_EQ(s.upstream_port, 1) << s.name;
        }
        // The same links seen from the other end: port 1 of slave i has to point at i + 1, and the
        // last slave's port stays open. The loader keeps both directions, and code that walks the
        // segment relies on their agreement.
        if (i + 1 < seg.slaves.size()) {
            EXPECT_EQ(s.ports[1].link, PortLink::Next) << s.name;
            EXPECT_EQ(s.ports[1].peer_slave, static_cast<int>(i) + 1) << s.name;
        } else {
            EXPECT_EQ(s.ports[1].link, PortLink::None) << s.name;
        }
    }
    const auto& coupler = seg.slaves[0];
    EXPECT_EQ(coupler.device, "TN-EC1100");
    EXPECT_EQ(coupler.ports[1].physical, PortPhysical::EBus);
    // A port can be present without anything plugged into it. Here the coupler has a port 2 that
    // this line leaves unused, and no port 3.
    EXPECT_TRUE(coupler.ports[2].present);
    EXPECT_FALSE(coupler.ports[3].present);
    EXPECT_FALSE(coupler.mailbox.present());

    const auto& di = seg.slaves[1];
    EXPECT_EQ(di.identity.product_code, 0x00002008u);
    EXPECT_EQ(di.identity.serial, 2001u);
    // The inputs of this device sit on SyncManager 0, yet their length is found in sm3_length.
    // That field therefore holds the length of the inputs, whichever SyncManager carries them: one
    // byte for eight input bits.
    EXPECT_EQ(di.process_data.inputs_sm, 0);
    EXPECT_EQ(di.process_data.sm3_length, 1);
    EXPECT_TRUE(di.dictionary.empty());

    const auto& ai = seg.slaves[3];
    // Indexes 2 and 3 are read below, so a shorter list has to stop the test here.
    ASSERT_EQ(ai.sync_managers.size(), 4u);
    EXPECT_EQ(ai.sync_managers[2].enable, 0x00) << "the unused outputs SM stays disabled";
    EXPECT_EQ(ai.sync_managers[3].enable, 0x01);
    // 16 bytes over four channels make 4 bytes a channel.
    EXPECT_EQ(ai.process_data.sm3_length, 16) << "four channels of status and value";

    const auto& drive = seg.slaves[4];
    EXPECT_EQ(drive.identity.product_code, 0x00005001u);
    EXPECT_EQ(drive.alias, 100);
    EXPECT_DOUBLE_EQ(drive.dc_drift_ppm, 12.5);
    // In nanoseconds, so this start offset is a quarter of a second.
    EXPECT_EQ(drive.dc_start_offset_ns, 250000000);
    EXPECT_EQ(drive.forwarding_delay_ns, 300u) << "default";
    // The protocols are a bit mask. Comparing for equality also proves that no further protocol
    // bit is set.
    EXPECT_EQ(drive.mailbox.protocols, MBX_COE | MBX_FOE);
    EXPECT_EQ(drive.dc_assign_activate, 0x0300);
    EXPECT_EQ(drive.process_data.sm2_length, 6);
    EXPECT_EQ(drive.process_data.sm3_length, 6);
    // The CoE identity tells the serial of this instance, as the EEPROM does.
    const auto obj = std::find_if(drive.dictionary.begin(), drive.dictionary.end(),
                                  [](const CoeObject& o) { return o.index == 0x1018; });
    // obj is dereferenced from here on, which is only allowed when the search has found something.
    ASSERT_NE(obj, drive.dictionary.end());
    // Entry 0 holds the count and entries 1 to 4 are vendor, product code, revision and serial, so
    // position and subindex agree for this object.
    ASSERT_EQ(obj->entries.size(), 5u);
    // Object data is little-endian: serial 5001 is 0x00001389 and is stored as 89 13 00 00.
    EXPECT_EQ(obj->entries[4].default_value, (std::vector<std::uint8_t>{0x89, 0x13, 0, 0}));
}

TEST(SegmentDescription, JunctionTopologyAndFaults)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_segment_description(kSegments + "/junction.xml", seg, error)) << error;
    const auto& j = seg.slaves[2];
    // A frame leaves the ports of an EtherCAT slave in the order 3, 1, 2, and bus order follows
    // it. So the branch on port 3 begins with slave 3, the one on port 1 with slave 5 and the one
    // on port 2 with slave 7.
    EXPECT_EQ(j.ports[3].link, PortLink::Junction);
    EXPECT_EQ(j.ports[3].peer_slave, 3);
    EXPECT_EQ(j.ports[1].link, PortLink::Next);
    EXPECT_EQ(j.ports[1].peer_slave, 5);
    EXPECT_EQ(j.ports[2].link, PortLink::Junction);
    EXPECT_EQ(j.ports[2].peer_slave, 7);
    // drive_b hangs on drive_a and not on the junction: only the first slave of a branch has the
    // junction above it.
    EXPECT_EQ(seg.slaves[4].upstream_slave, 3);
    // The way back from the branch: drive_c names the junction's port 2, the same port that points
    // at slave 7 above.
    EXPECT_EQ(seg.slaves[7].upstream_port, 2);

    const auto& di = seg.slaves[1];
    EXPECT_EQ(di.esc.type, 0x12);
    EXPECT_EQ(di.esc.fmmu_count, 3);
    EXPECT_EQ(di.esc.sm_count, 4);
    EXPECT_EQ(di.esc.ram_size_kb, 1);
    EXPECT_FALSE(di.esc.dc_64bit);
    EXPECT_FALSE(di.esc.eeprom_read_8_bytes);
    EXPECT_EQ(di.esc.eeprom_busy_frames, 2u);

    // The positions used from here on are those of the elements within <Faults>. A fault inserted
    // into junction.xml shifts the numbers after it.
    const auto* drop = fault_at<FaultDropFrame>(seg, 0);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->frame, 50u);
    // No slave is tied to this fault. -1 can mark that because real slaves count from 0, as with
    // slave 5 in the next one.
    EXPECT_EQ(drop->slave, -1);
    // The origin carries the file name and a colon. The folder in front of it depends on the
    // machine, hence a search instead of a comparison.
    EXPECT_NE(seg.faults[0].origin.find("junction.xml:"), std::string::npos);
    const auto* corrupt = fault_at<FaultCorruptFrame>(seg, 1);
    ASSERT_NE(corrupt, nullptr);
    EXPECT_EQ(corrupt->slave, 5);
    const auto* brk = fault_at<FaultLinkBreak>(seg, 2);
    ASSERT_NE(brk, nullptr);
    // Slave names have been turned into indexes: 2 is the junction and 3 is drive_a, joined by the
    // port 3 link checked above.
    EXPECT_EQ(brk->slave_a, 2);
    EXPECT_EQ(brk->slave_b, 3);
    EXPECT_EQ(brk->frame, 200u);
    EXPECT_EQ(brk->heal_frame, 400u);
    const auto* delay = fault_at<FaultDelayStateChange>(seg, 3);
    ASSERT_NE(delay, nullptr);
    EXPECT_EQ(delay->slave, 6);
    EXPECT_EQ(delay->frames, 20u);
    EXPECT_EQ(delay->to, AlState::SafeOp);
    const auto* refuse = fault_at<FaultRefuseTransition>(seg, 4);
    ASSERT_NE(refuse, nullptr);
    EXPECT_EQ(refuse->from, AlState::SafeOp);
    EXPECT_EQ(refuse->to, AlState::Op);
    EXPECT_EQ(refuse->al_status_code, 0x001A);
    const auto* busy = fault_at<FaultEepromBusy>(seg, 5);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->polls, 3u);
    const auto* late = fault_at<FaultMailboxDelay>(seg, 6);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->frames, 5u);
    // A delay without end has a flag of its own instead of a special number of frames, so both
    // kinds of this fault have to be checked for it.
    EXPECT_FALSE(late->never);
    const auto* never = fault_at<FaultMailboxDelay>(seg, 7);
    ASSERT_NE(never, nullptr);
    EXPECT_TRUE(never->never);
    EXPECT_EQ(never->slave, 7);
    const auto* abort = fault_at<FaultSdoAbort>(seg, 8);
    ASSERT_NE(abort, nullptr);
    EXPECT_EQ(abort->index, 0x6060);
    EXPECT_EQ(abort->subindex, 0);
    EXPECT_EQ(abort->abort_code, 0x06090030u);
    const auto* emergency = fault_at<FaultEmergency>(seg, 9);
    ASSERT_NE(emergency, nullptr);
    EXPECT_EQ(emergency->slave, 3);
    EXPECT_EQ(emergency->frame, 300u);
    EXPECT_EQ(emergency->error_code, 0x8110);
    EXPECT_EQ(emergency->error_register, 0x11);
    // The record has a fixed five bytes. Those after 0A 0B 0C are zero, so the comparison also
    // covers the unused tail.
    EXPECT_EQ(emergency->data, (std::array<std::uint8_t, 5>{0x0A, 0x0B, 0x0C, 0, 0}));
}

TEST(SegmentDescription, RingReturnsFromTheLastSlave)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_segment_description(kSegments + "/ring.xml", seg, error)) << error;
    // The second branch starts at the coupler's port 2 with drive1, which is slave 3 because di
    // and do come before it in bus order.
    EXPECT_EQ(seg.slaves[0].ports[2].peer_slave, 3);
    // This is what makes the segment a ring: the last slave's port 1 leads back to the master,
    // where the last slave of basic.xml has an open port.
    EXPECT_EQ(seg.slaves[4].ports[1].link, PortLink::Master);
    EXPECT_EQ(seg.slaves[4].identity.revision, 0x00010002u) << "chosen by product code";
    EXPECT_DOUBLE_EQ(seg.slaves[4].dc_drift_ppm, 35.0);
    // The offset is signed, so a clock may also start behind: here by one millisecond.
    EXPECT_EQ(seg.slaves[4].dc_start_offset_ns, -1000000);
    // Differs from the default of 300 that BasicLineDetails checks, so the value must have come
    // from the file.
    EXPECT_EQ(seg.slaves[3].forwarding_delay_ns, 500u);
}

// A folder of its own with an SII image built from the digital input's ESI.
class SiiFileTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture and leaves images/di.bin, the good image, and
    // images/bad-crc.bin. When one of the assertions fails, GoogleTest skips the test body but
    // still calls TearDown.
    void SetUp() override
    {
        // Process number and test name together keep tests apart that run at the same time in
        // several processes.
        dir_ = fs::temp_directory_path() /
               ("tarn-sim-description-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Creates dir_ on the way, so one call makes both levels.
        fs::create_directories(dir_ / "images");
        EsiFile file;
        std::string error;
        ASSERT_TRUE(load_esi_file(kExamples + "/esi/tarn-digital-io.xml", file, error)) << error;
        const EsiDevice* d = find_esi_device(file, "TN-DI2008", 0, 0, false, error);
        ASSERT_NE(d, nullptr) << error;
        SiiContent content = sii_content_from_esi(*d);
        // No test gives this serial in its XML, so finding 77 in a loaded slave proves that it was
        // read from the image. It has to be set before build_sii turns the content into bytes.
        content.identity.serial = 77;
        ASSERT_TRUE(build_sii(content, image_, error)) << error;
        write("images/di.bin", image_);
        std::vector<std::uint8_t> bad = image_;
        // Flipping one bit gives a value that is certain to differ from the right one, such as
        // 0x2B for 0x2A. The rest of the image stays as it was, so only the checksum can set the
        // two files apart.
        sii_set_word(bad, SII_CHECKSUM,
                     static_cast<std::uint16_t>(sii_word(bad, SII_CHECKSUM) ^ 1));
        write("images/bad-crc.bin", bad);
    }
    void TearDown() override
    {
        // With an error code, remove_all reports a failure instead of throwing, so a folder that
        // can't be removed doesn't fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The name is relative to dir_ and its folder has to exist already. A file of the same name is
    // replaced, which lets a test reuse one name in a loop.
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        // Binary mode keeps a byte 0x0A from being rewritten as a line end on platforms that
        // translate text.
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    bool load(const std::string& slaves, SegmentDescription& seg, std::string& error)
    {
        const std::string text = "<Segment>\n" + slaves + "</Segment>\n";
        return load_segment_description_text(text, dir_.string(), "t.xml", DescriptionOptions{},
                                             seg, error);
    }

    fs::path dir_;
    // The good image of SetUp. Tests that need a damaged one change a copy.
    std::vector<std::uint8_t> image_;
};

TEST_F(SiiFileTest, SlaveFromAnImage)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load("<Slave Name=\"a\" Sii=\"images/di.bin\" Alias=\"0x0102\"/>\n"
                     "<Slave Name=\"b\" Sii=\"images/bad-crc.bin\" Alias=\"7\"/>\n",
                     seg, error))
        << error;
    const auto& a = seg.slaves[0];
    EXPECT_EQ(a.identity.product_code, 0x00002008u);
    // The XML names no serial for this slave, and 77 is the value that SetUp put into the image.
    EXPECT_EQ(a.identity.serial, 77u) << "the image decides the identity";
    EXPECT_EQ(a.device, "TN-DI2008");
    EXPECT_EQ(a.process_data.sm3_length, 1);
    EXPECT_EQ(a.fmmus.size(), 1u);
    EXPECT_EQ(a.ports[1].physical, PortPhysical::EBus);
    EXPECT_EQ(a.alias, 0x0102);
    // The alias from the XML replaces the one in the image, so the bytes served by the EEPROM
    // agree with the slave's alias.
    EXPECT_EQ(sii_word(a.sii, SII_STATION_ALIAS), 0x0102);
    // The alias word lies within the 14 bytes that the CRC covers. Changing the alias without
    // computing the checksum again would leave a good image looking corrupt.
    EXPECT_EQ(sii_word(a.sii, SII_CHECKSUM), sii_crc8(a.sii.data(), 14))
        << "checksum follows alias";
    // The alias is written in place, so the image neither grows nor shrinks.
    EXPECT_EQ(a.sii.size(), image_.size());
    const auto& b = seg.slaves[1];
    // The alias of this slave is changed too, but an image that arrived with a wrong checksum must
    // not be mended by that. Otherwise the case of a corrupt EEPROM could not be simulated with an
    // alias.
    EXPECT_NE(sii_word(b.sii, SII_CHECKSUM), sii_crc8(b.sii.data(), 14))
        << "a deliberately bad checksum stays bad";
}

// A raw image is served as the EEPROM holds it, categories that run past its end included, as a
// real ESC does not read them; without SiiRaw such an image is refused.
TEST_F(SiiFileTest, RawImageIsServedAsItStands)
{
    std::vector<std::uint8_t> broken = image_;
    // The fixed part takes 128 bytes, and 8 more leave room for one category header of type and
    // length and four bytes of data. That makes 136 bytes, far less than the header will claim.
    broken.resize(2 * SII_FIRST_CATEGORY + 8, 0);
    sii_set_word(broken, SII_FIRST_CATEGORY, SII_CAT_FMMU);
    sii_set_word(broken, SII_FIRST_CATEGORY + 1, 0x0400); // 2 KiB of data in a 136-byte image
    write("images/broken.bin", broken);
    SegmentDescription seg;
    std::string error;
    // The same file is loaded twice and SiiRaw is the only attribute that matters between the two,
    // so the refusal is due to the reading of the categories.
    EXPECT_FALSE(load("<Slave Sii=\"images/broken.bin\"/>\n", seg, error));
    ASSERT_TRUE(load("<Slave Name=\"r\" Sii=\"images/broken.bin\" SiiRaw=\"1\"/>\n", seg, error))
        << error;
    const auto& r = seg.slaves[0];
    // Compared byte for byte: raw means that nothing is rebuilt or put right.
    EXPECT_EQ(r.sii, broken);
    // Identity lies in the fixed part ahead of the categories, so it can still be read from an
    // image whose categories are unusable.
    EXPECT_EQ(r.identity.product_code, 0x00002008u);
    EXPECT_EQ(r.identity.serial, 77u);
    // Even with such an image the slave has ports 0 and 1, which it needs to stand in a line.
    EXPECT_TRUE(r.ports[0].present);
    EXPECT_TRUE(r.ports[1].present);
    // The attribute takes 1 and not a word such as yes. The file is the one that has just loaded,
    // so the message can only concern the value.
    EXPECT_FALSE(load("<Slave Sii=\"images/broken.bin\" SiiRaw=\"yes\"/>\n", seg, error));
    EXPECT_NE(error.find("bad SiiRaw"), std::string::npos) << error;
}

TEST_F(SiiFileTest, BadInputNamesFileAndLine)
{
    // The message is searched for within the error, so an entry may stop short where the rest
    // would depend on the machine.
    struct Case {
        const char* what;
        std::string slaves;
        const char* message;
    };
    // This folder really holds tarn-servo.xml, so the case with the absolute ESI path is refused
    // for being absolute and not because the file can't be found.
    const std::string esi_dir = kExamples + "/esi";
    const Case cases[] = {
        {"missing SII file", "<Slave Sii=\"images/none.bin\"/>\n",
         "t.xml:2: SII file \"images/none.bin\" not found"},
        {"SII path climbs out", "<Slave Sii=\"../di.bin\"/>\n",
         "t.xml:2: path \"../di.bin\" climbs out of the description's folder"},
        {"SII path climbs out midway", "<Slave Sii=\"images/../../x.bin\"/>\n",
         "t.xml:2: path \"images/../../x.bin\" climbs out"},
        {"absolute SII path", "<Slave Sii=\"/etc/passwd\"/>\n",
         "t.xml:2: absolute path \"/etc/passwd\" is not allowed"},
        {"absolute ESI path",
         "<Slave Esi=\"" + esi_dir + "/tarn-servo.xml\" Device=\"TN-SD5001\"/>\n",
         "t.xml:2: absolute path"},
        {"ESI not found", "<Slave Esi=\"nothing.xml\" Device=\"X\"/>\n",
         "t.xml:2: ESI file \"nothing.xml\" not found"},
        {"no source", "<Slave Name=\"x\"/>\n", "t.xml:2: slave \"x\" needs an Esi"},
        {"unknown attribute", "<Slave Sii=\"images/di.bin\" Serail=\"1\"/>\n",
         "t.xml:2: unknown attribute Serail of <Slave>"},
        {"duplicate name",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n",
         "t.xml:3: slave name \"a\" used twice"},
        {"unknown upstream",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Slave Sii=\"images/di.bin\" "
         "Upstream=\"zz\"/>\n",
         "t.xml:3: Upstream names unknown slave \"zz\""},
        {"missing upstream port",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Slave Sii=\"images/di.bin\" "
         "Upstream=\"a:3\"/>\n",
         "t.xml:3: port 3 of \"a\" does not exist"},
        {"port taken twice",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Slave Name=\"b\" Sii=\"images/di.bin\"/>\n"
         "<Slave Sii=\"images/di.bin\" Upstream=\"a\"/>\n",
         "t.xml:4: port 1 of \"a\" already connects \"b\""},
        {"ring port used by a slave",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"><Port Number=\"1\" Link=\"master\"/></Slave>\n"
         "<Slave Sii=\"images/di.bin\"/>\n",
         "t.xml:3: port 1 of \"a\" already returns to the master"},
        {"bad ESC", "<Slave Sii=\"images/di.bin\">\n<Esc Fmmus=\"17\"/></Slave>\n",
         "t.xml:3: an ESC has at most 16 FMMUs"},
        {"device needs more SMs",
         "<Slave Sii=\"images/di.bin\">\n<Esc SyncManagers=\"0\"/></Slave>\n",
         "t.xml:2: device needs 1 SyncManagers but the ESC has 0"},
        {"unknown child", "<Slave Sii=\"images/di.bin\">\n<Modules/></Slave>\n",
         "t.xml:3: unknown element <Modules> in <Slave>"},
        {"malformed XML", "<Slave Sii=\"images/di.bin\">\n", "t.xml:3: malformed XML"},
        {"unknown fault type",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults>\n<ExplodeFrame "
         "Frame=\"3\"/>\n</Faults>\n",
         "t.xml:4: unknown fault type <ExplodeFrame>"},
        {"fault names unknown slave",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults>\n<EepromBusy Slave=\"b\" "
         "Polls=\"2\"/>\n</Faults>\n",
         "t.xml:4: <EepromBusy> names unknown slave \"b\""},
        {"frame zero",
         "<Slave Sii=\"images/di.bin\"/>\n<Faults><DropFrame Frame=\"0\"/></Faults>\n",
         "t.xml:3: Frame counts frames from 1"},
        {"bad state",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><RefuseTransition Slave=\"a\" "
         "To=\"RUN\" "
         "Code=\"0x11\"/></Faults>\n",
         "t.xml:3: bad state \"RUN\""},
        {"missing fault attribute",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><RefuseTransition Slave=\"a\" "
         "To=\"OP\"/>"
         "</Faults>\n",
         "t.xml:3: <RefuseTransition> needs the attribute Code"},
        {"link break between strangers",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Slave Name=\"b\" Sii=\"images/di.bin\"/>\n"
         "<Slave Name=\"c\" Sii=\"images/di.bin\"/>\n"
         "<Faults><LinkBreak Slave=\"a\" Peer=\"c\" Frame=\"5\"/></Faults>\n",
         "t.xml:5: \"a\" and \"c\" are not neighbours"},
        {"refusal without a code",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><RefuseTransition Slave=\"a\" "
         "To=\"OP\" "
         "Code=\"0\"/></Faults>\n",
         "t.xml:3: Code 0 means no error"},
        {"SDO abort without CoE",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><SdoAbort Slave=\"a\" "
         "Index=\"0x1000\" "
         "Code=\"0x06020000\"/></Faults>\n",
         "t.xml:3: slave \"a\" has no CoE"},
        {"emergency without CoE",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><Emergency Slave=\"a\" "
         "Frame=\"3\" Code=\"0x8110\"/></Faults>\n",
         "t.xml:3: slave \"a\" has no CoE"},
        {"emergency data too long",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><Emergency Slave=\"a\" "
         "Frame=\"3\" Code=\"0x8110\" Data=\"010203040506\"/></Faults>\n",
         "t.xml:3: Data \"010203040506\" is not up to five bytes"},
        {"emergency data not hex",
         "<Slave Name=\"a\" Sii=\"images/di.bin\"/>\n<Faults><Emergency Slave=\"a\" "
         "Frame=\"3\" Code=\"0x8110\" Data=\"0G\"/></Faults>\n",
         "t.xml:3: Data \"0G\" is not up to five bytes"},
    };
    for (const auto& c : cases) {
        SegmentDescription seg;
        std::string error;
        // Not an assertion, so one wrong case doesn't hide those after it. The text of c.what
        // tells which one failed.
        EXPECT_FALSE(load(c.slaves, seg, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// The mailbox words of an image are checked against the ESC's process memory (default 8 KiB
// from 0x1000) as the SyncManagers are: a master configures its mailbox SyncManagers from them.
TEST_F(SiiFileTest, SiiMailboxWordsMustLieInTheProcessMemory)
{
    struct Case {
        const char* what;
        std::size_t word; // first of the offset and size words
        std::uint16_t offset;
        std::uint16_t size;
        const char* message; // nullptr: loads
    };
    // 8 KiB from 0x1000 end before 0x3000. A mailbox of 128 bytes at 0x2F80 ends exactly there and
    // loads; one byte higher it is refused. 0xFFF0 plus 0xDDFF is 0x1DDEF, a sum that no longer
    // fits in 16 bits and still has to be recognised as outside.
    const Case cases[] = {
        {"inside", SII_STD_RX_MBX_OFFSET, 0x1000, 128, nullptr},
        {"up to the last byte", SII_STD_TX_MBX_OFFSET, 0x2F80, 128, nullptr},
        {"receive below the memory", SII_STD_RX_MBX_OFFSET, 0x0F80, 128,
         "t.xml:2: SII receive mailbox at 0x0F80 (128 bytes) lies outside the process memory"},
        {"send past its end", SII_STD_TX_MBX_OFFSET, 0x2F81, 128,
         "t.xml:2: SII send mailbox at 0x2F81 (128 bytes) lies outside"},
        {"send past the address space", SII_STD_TX_MBX_OFFSET, 0xFFF0, 0xDDFF,
         "t.xml:2: SII send mailbox at 0xFFF0 (56831 bytes) lies outside"},
        {"bootstrap receive", SII_BOOT_RX_MBX_OFFSET, 0x7FEF, 64,
         "t.xml:2: SII bootstrap receive mailbox at 0x7FEF (64 bytes) lies outside"},
        {"bootstrap send", SII_BOOT_TX_MBX_OFFSET, 0x0000, 64,
         "t.xml:2: SII bootstrap send mailbox at 0x0000 (64 bytes) lies outside"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so a bad pair of words doesn't stay behind for the next one.
        std::vector<std::uint8_t> image = image_;
        // A valid standard mailbox, then the word pair of the case.
        sii_set_word(image, SII_STD_RX_MBX_OFFSET, 0x1000);
        // The size is the word right after the offset, which is why a case needs to name only the
        // first of the two.
        sii_set_word(image, SII_STD_RX_MBX_OFFSET + 1, 128);
        sii_set_word(image, SII_STD_TX_MBX_OFFSET, 0x1080);
        sii_set_word(image, SII_STD_TX_MBX_OFFSET + 1, 128);
        // Written last, over one of the valid pairs or over a bootstrap pair. The other standard
        // mailbox stays good, so the message has to name the mailbox of the case.
        sii_set_word(image, c.word, c.offset);
        sii_set_word(image, c.word + 1u, c.size);
        sii_update_checksum(image);
        write("images/mailbox.bin", image);
        SegmentDescription seg;
        std::string error;
        const bool loaded = load("<Slave Sii=\"images/mailbox.bin\"/>\n", seg, error);
        // Loading cases belong to the same table: they show that the limit itself is still allowed
        // and not just that something beyond it is refused.
        if (c.message == nullptr) {
            EXPECT_TRUE(loaded) << c.what << ": " << error;
        } else {
            EXPECT_FALSE(loaded) << c.what;
            EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        }
    }
}

TEST(SegmentDescriptionErrors, EsiProblemsNameTheirPlace)
{
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // In "out of bus order" x2 hangs on the coupler's port 2 and e on its port 1. The walk takes
    // port 1 first and meets e as slave 1, though it is listed after x2. In "no device named" the
    // slave has no Name either, and the message calls it slave0 after its position, counted from
    // 0.
    const Case cases[] = {
        {"unknown device name",
         "<Segment>\n<Slave Esi=\"tarn-servo.xml\" Device=\"TN-SD9999\"/>\n</Segment>\n",
         "t.xml:2: device \"TN-SD9999\" not found in"},
        {"unknown product code",
         "<Segment>\n<Slave Esi=\"tarn-servo.xml\" ProductCode=\"0x1234\"/>\n</Segment>\n",
         "t.xml:2: product code 0x00001234 not found in"},
        {"device and product code disagree",
         "<Segment>\n<Slave Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" ProductCode=\"5\"/>\n"
         "</Segment>\n",
         "t.xml:2: device \"TN-SD5001\" has product code 0x00005001, not 0x00000005"},
        {"no device named", "<Segment>\n<Slave Esi=\"tarn-servo.xml\"/>\n</Segment>\n",
         "t.xml:2: slave \"slave0\" needs a Device or ProductCode"},
        {"wrong root", "<Segments/>\n", "t.xml:1: root element is <Segments>"},
        {"no slaves", "<Segment Name=\"x\">\n</Segment>\n", "t.xml:1: segment has no <Slave>"},
        {"out of bus order",
         "<Segment>\n<Slave Name=\"c\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\"/>\n"
         "<Slave Name=\"x2\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" Upstream=\"c:2\"/>\n"
         "<Slave Name=\"e\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" Upstream=\"c:1\"/>\n"
         "</Segment>\n",
         "t.xml:4: slaves are not listed in bus order: \"e\" is met as slave 1"},
        {"slave beyond the ring's return",
         "<Segment>\n<Slave Name=\"c\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\">\n"
         "<Port Number=\"1\" Link=\"master\"/></Slave>\n"
         "<Slave Name=\"x2\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\" Upstream=\"c:2\"/>\n"
         "</Segment>\n",
         "t.xml:4: slave \"x2\" lies beyond the ring's return"},
        {"first slave with upstream",
         "<Segment>\n<Slave Name=\"c\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\" "
         "Upstream=\"c\"/>\n</Segment>\n",
         "t.xml:2: the first slave is plugged into the master"},
    };
    // With the segments folder as base, a bare name such as tarn-servo.xml is found as it is for
    // the example files. Otherwise the cases would end at an ESI file that can't be found.
    const std::string base = kSegments;
    for (const auto& c : cases) {
        SegmentDescription seg;
        std::string error;
        EXPECT_FALSE(
            load_segment_description_text(c.text, base, "t.xml", DescriptionOptions{}, seg, error))
            << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// A description copied into a folder of its own names the folder of its ESI files, relative to
// itself (climbing out of it) or absolute; without it the files are not found.
TEST(SegmentDescription, ACopiedDescriptionNamesItsEsiFolder)
{
    // Two levels deep, so that removing the parent at the end takes away all that the test has
    // made.
    const fs::path own =
        fs::path(::testing::TempDir()) / ("tarn_esifolder_" + std::to_string(::getpid())) / "mine";
    fs::create_directories(own);
    // Absolute and without dot segments, so the same path serves both as an absolute EsiFolder and
    // as the start for the relative one.
    const fs::path esi = fs::absolute(fs::path(kExamples) / "esi").lexically_normal();
    // fs::relative resolves symbolic links of the part that exists, so the folder is created
    // before this call. The result begins with .. because the two folders lie apart.
    const std::string relative = fs::relative(esi, own).string();
    struct Case {
        std::string attribute;
        bool loads;
    };
    // The first and the last case fail in the same way, once for want of an attribute and once
    // because the named folder doesn't exist.
    const Case cases[] = {
        {"", false},
        {" EsiFolder=\"" + relative + "\"", true},
        {" EsiFolder=\"" + esi.string() + "\"", true},
        {" EsiFolder=\"" + relative + "/nothing\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        // The stream is a temporary that ends with this statement. The file is therefore flushed
        // and closed before the loader opens it, and the next case replaces it.
        std::ofstream(own / "copy.xml")
            << "<Segment Name=\"copy\"" << c.attribute
            << ">\n<Slave Name=\"c\" Esi=\"tarn-couplers.xml\" Device=\"TN-EC1100\"/>\n"
               "</Segment>\n";
        SegmentDescription seg;
        std::string error;
        EXPECT_EQ(load_segment_description((own / "copy.xml").string(), seg, error), c.loads)
            << error;
        if (!c.loads) {
            EXPECT_NE(error.find("ESI file \"tarn-couplers.xml\" not found"), std::string::npos)
                << error;
        }
    }
    SegmentDescription seg;
    std::string error;
    // This segment has no slaves either, so the message also shows that the folder attribute is
    // checked ahead of the slaves.
    EXPECT_FALSE(load_segment_description_text("<Segment EsiFolder=\"\">\n</Segment>\n",
                                               own.string(), "t.xml", DescriptionOptions{}, seg,
                                               error));
    EXPECT_NE(error.find("t.xml:1: EsiFolder is empty"), std::string::npos) << error;
    fs::remove_all(own.parent_path());
}

// What the test benches of the master describe: inputs wired to sources, EEPROM and
// identification details, a second line on the secondary port, and their faults.
TEST(SegmentDescription, TestBenchDetails)
{
    // Two lines of slaves: coupler, di, do and ai on the main port, then x and y. Upstream="#1"
    // plugs x into the master's secondary port, and y, which names no Upstream, follows x as the
    // slave listed before it.
    const std::string text = R"(<Segment>
<Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100"/>
<Slave Name="di" Esi="tarn-digital-io.xml" Device="TN-DI2008">
  <Input Bit="2" Bits="4" From="do" FromBit="3"/>
</Slave>
<Slave Name="do" Esi="tarn-digital-io.xml" Device="TN-DO2108" AliasRegister="0x55"
       DeviceId="none"/>
<Slave Name="ai" Esi="tarn-analog-in.xml" Device="TN-AI3004" Alias="9" DeviceId="0x1234"
       DeviceIdDelay="5" SiiChecksum="bad">
  <Esc EepromLoad="error" EepromPdi="5"/>
  <Input Bits="16" Counter="0x10"/>
  <Input Bit="64" Bits="8" Value="0xA5"/>
</Slave>
<Slave Name="x" Esi="tarn-couplers.xml" Device="TN-EC1100" Upstream="#1">
  <Esc EepromLoad="absent" EepromPdi="keep"/>
</Slave>
<Slave Name="y" Esi="tarn-digital-io.xml" Device="TN-DI2008"/>
<Faults>
  <IgnoreRegister Slave="di" Address="0x0110" Length="2" Access="read" Frame="3" Until="9"/>
  <IgnoreRegister Address="0x0500"/>
  <Unplug Slave="ai" Frame="20"/>
  <Plug Slave="ai" Frame="30"/>
  <AlError Slave="ai" Frame="40" Code="0x002C" To="SAFEOP"/>
</Faults>
</Segment>
)";
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(
        load_segment_description_text(text, kSegments, "t.xml", DescriptionOptions{}, seg, error))
        << error;
    ASSERT_EQ(seg.slaves.size(), 6u);
    const auto& di = seg.slaves[1];
    ASSERT_EQ(di.input_sources.size(), 1u);
    EXPECT_EQ(di.input_sources[0].kind, InputSourceKind::Wire);
    EXPECT_EQ(di.input_sources[0].bit, 2u);
    EXPECT_EQ(di.input_sources[0].bits, 4u);
    // do is listed after di, so a name can only be turned into an index once the slaves have been
    // read. The wire takes bits 3..6 of do into bits 2..5 of di.
    EXPECT_EQ(di.input_sources[0].from_slave, 2) << "a slave named after it";
    EXPECT_EQ(di.input_sources[0].from_bit, 3u);
    EXPECT_TRUE(di.id_request_supported);
    // -1 says that no ID was given in the XML; a given one, as for ai below, stands here as a
    // number.
    EXPECT_EQ(di.device_id, -1) << "the alias register by default";
    EXPECT_EQ(di.esc.eeprom_load, EepromLoad::Ok);
    // Without an <Esc> element the EEPROM loads properly and has the value for never here, which
    // differs from the one that "keep" gives to x.
    EXPECT_EQ(di.esc.eeprom_pdi_frames, kEepromPdiNever);

    const auto& out = seg.slaves[2];
    EXPECT_EQ(out.alias_register, 0x55);
    // "none" switches the answering of ID requests off, where leaving DeviceId out keeps it on, as
    // di shows.
    EXPECT_FALSE(out.id_request_supported);

    const auto& ai = seg.slaves[3];
    EXPECT_EQ(ai.device_id, 0x1234);
    EXPECT_EQ(ai.device_id_delay_frames, 5u);
    EXPECT_EQ(sii_word(ai.sii, SII_STATION_ALIAS), 9);
    // The alias 9 was written into the same image, so the checksum must be wrong after that change
    // and not only before it.
    EXPECT_NE(sii_word(ai.sii, SII_CHECKSUM), sii_crc8(ai.sii.data(), 14)) << "spoilt on purpose";
    EXPECT_EQ(ai.esc.eeprom_load, EepromLoad::Error);
    EXPECT_EQ(ai.esc.eeprom_pdi_frames, 5u);
    ASSERT_EQ(ai.input_sources.size(), 2u);
    EXPECT_EQ(ai.input_sources[0].kind, InputSourceKind::Counter);
    // An <Input> without Bit starts at bit 0. The second one names bit 64, and the two lie side by
    // side without touching: 0..15 and 64..71.
    EXPECT_EQ(ai.input_sources[0].bit, 0u);
    // One field serves both kinds: it takes the number from Counter here and the one from Value in
    // the next source, and kind tells which it was.
    EXPECT_EQ(ai.input_sources[0].value, 0x10u);
    EXPECT_EQ(ai.input_sources[1].kind, InputSourceKind::Pattern);
    EXPECT_EQ(ai.input_sources[1].value, 0xA5u);

    const auto& x = seg.slaves[4];
    // The first slave also has -1 as its upstream, so this flag is what tells the two lines apart.
    EXPECT_TRUE(x.on_secondary_port);
    EXPECT_EQ(x.upstream_slave, -1);
    EXPECT_EQ(x.esc.eeprom_load, EepromLoad::Absent);
    EXPECT_EQ(x.esc.eeprom_pdi_frames, kEepromPdiKeeps);
    // x is listed right after ai but plugs in elsewhere, so ai's port 1 stays open. Linking by
    // position in the list alone would join the lines.
    EXPECT_EQ(seg.slaves[3].ports[1].link, PortLink::None) << "the first line ends at ai";
    EXPECT_EQ(seg.slaves[5].upstream_slave, 4) << "the second line goes on from x";
    // Using both ports of the master doesn't make a ring: that takes a slave port that leads back
    // to the master.
    EXPECT_FALSE(seg.ring);

    const auto* ignore = fault_at<FaultIgnoreRegister>(seg, 0);
    ASSERT_NE(ignore, nullptr);
    EXPECT_EQ(ignore->slave, 1);
    EXPECT_EQ(ignore->address, 0x0110);
    EXPECT_EQ(ignore->length, 2u);
    EXPECT_EQ(ignore->access, AccessKind::Read);
    EXPECT_EQ(ignore->frame, 3u);
    EXPECT_EQ(ignore->until, 9u);
    // Only Address was given, so these are the defaults: no particular slave, one byte, reading
    // and writing alike, from the first frame on.
    const auto* every = fault_at<FaultIgnoreRegister>(seg, 1);
    ASSERT_NE(every, nullptr);
    EXPECT_EQ(every->slave, -1);
    EXPECT_EQ(every->length, 1u);
    EXPECT_EQ(every->access, AccessKind::Any);
    EXPECT_EQ(every->frame, 1u);
    // What an omitted Until leaves. Frames are counted from 1, so 0 can't be mistaken for a frame.
    EXPECT_EQ(every->until, 0u);
    // <Unplug> and <Plug> end up in one type and differ in the plugged flag alone. The order of
    // the two faults is kept from the text.
    const auto* unplug = fault_at<FaultPlug>(seg, 2);
    ASSERT_NE(unplug, nullptr);
    EXPECT_EQ(unplug->slave, 3);
    EXPECT_EQ(unplug->frame, 20u);
    EXPECT_FALSE(unplug->plugged);
    const auto* plug = fault_at<FaultPlug>(seg, 3);
    ASSERT_NE(plug, nullptr);
    EXPECT_TRUE(plug->plugged);
    const auto* raise = fault_at<FaultAlError>(seg, 4);
    ASSERT_NE(raise, nullptr);
    EXPECT_EQ(raise->frame, 40u);
    EXPECT_EQ(raise->al_status_code, 0x002C);
    EXPECT_EQ(raise->to, AlState::SafeOp);
}

TEST(SegmentDescriptionErrors, TestBenchMistakesNameTheirPlace)
{
    struct Case {
        const char* what;
        std::string slaves;
        const char* message;
    };
    // The tag is left open, so a case can add attributes, close it at once or put children into
    // it.
    const std::string di = "<Slave Name=\"di\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\"";
    const std::string out = "<Slave Name=\"do\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DO2108\"";
    const std::string faults = di + "/>\n<Faults>\n";
    const Case cases[] = {
        {"input without a source", di + ">\n<Input Bit=\"0\"/></Slave>\n",
         "t.xml:3: <Input> needs one of From, Counter and Value"},
        {"input of two sources", di + ">\n<Input Counter=\"1\" Value=\"2\"/></Slave>\n",
         "t.xml:3: <Input> needs one of From, Counter and Value"},
        {"input beyond the inputs", di + ">\n<Input Bit=\"4\" Bits=\"5\" Value=\"0\"/></Slave>\n",
         "t.xml:3: <Input> bits 4..8 lie beyond the 8 input bits of \"di\""},
        {"input from nowhere", di + ">\n<Input From=\"nobody\"/></Slave>\n",
         "t.xml:3: <Input> From names unknown slave \"nobody\""},
        {"wire beyond the outputs",
         di + ">\n<Input Bits=\"2\" From=\"do\" FromBit=\"7\"/></Slave>\n" + out + "/>\n",
         "t.xml:3: <Input> FromBit 7 and 2 Bits lie beyond the 8 output bits of \"do\""},
        {"wire from a slave without outputs", di + ">\n<Input From=\"di\"/></Slave>\n",
         "t.xml:3: <Input> FromBit 0 and 1 Bits lie beyond the 0 output bits of \"di\""},
        {"FromBit without From", di + ">\n<Input FromBit=\"1\" Value=\"1\"/></Slave>\n",
         "t.xml:3: FromBit belongs to an <Input> with From"},
        {"no bits", di + ">\n<Input Bits=\"0\" Value=\"1\"/></Slave>\n",
         "t.xml:3: an <Input> of 0 Bits"},
        {"a name like the secondary port",
         "<Slave Name=\"#1\" Esi=\"tarn-digital-io.xml\" "
         "Device=\"TN-DI2008\"/>\n",
         "t.xml:2: slave Name \"#1\" may not start with '#'"},
        {"first slave on the secondary port", di + " Upstream=\"#1\"/>\n",
         "t.xml:2: the first slave is plugged into the master"},
        {"two slaves on the secondary port",
         di + "/>\n" + out + " Upstream=\"#1\"/>\n" +
             "<Slave Name=\"x\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" "
             "Upstream=\"#1\"/>\n",
         "t.xml:4: the master's secondary port takes one slave; \"do\" is plugged in there"},
        {"a ring and a second line",
         di + "><Port Number=\"1\" Link=\"master\"/></Slave>\n" + out + " Upstream=\"#1\"/>\n",
         "t.xml:2: the master's secondary port has the second line of \"do\""},
        {"bad EepromLoad", di + ">\n<Esc EepromLoad=\"late\"/></Slave>\n",
         "t.xml:3: bad EepromLoad \"late\" of <Esc> (ok, error or absent)"},
        {"bad EepromPdi", di + ">\n<Esc EepromPdi=\"0\"/></Slave>\n",
         "t.xml:3: bad EepromPdi \"0\" of <Esc> (never, keep or frames)"},
        {"bad SiiChecksum", di + " SiiChecksum=\"maybe\"/>\n",
         "t.xml:2: bad SiiChecksum \"maybe\" (good or bad)"},
        {"bad DeviceId", di + " DeviceId=\"0x10000\"/>\n", "t.xml:2: bad DeviceId \"0x10000\""},
        {"delay without an ID", di + " DeviceId=\"none\" DeviceIdDelay=\"3\"/>\n",
         "t.xml:2: DeviceIdDelay needs a slave that answers ID requests"},
        {"ignored range of nothing",
         faults + "<IgnoreRegister Address=\"0x110\" Length=\"0\"/>\n</Faults>\n",
         "t.xml:4: Length must be 1..65264 from Address 0x0110"},
        {"ignored range past the end",
         faults + "<IgnoreRegister Address=\"0xFFFF\" Length=\"2\"/>\n</Faults>\n",
         "t.xml:4: Length must be 1..1 from Address 0xFFFF"},
        {"ignored until before it starts",
         faults + "<IgnoreRegister Address=\"0\" Frame=\"5\" Until=\"5\"/>\n</Faults>\n",
         "t.xml:4: Until must come after Frame"},
        {"bad access", faults + "<IgnoreRegister Address=\"0\" Access=\"rw\"/>\n</Faults>\n",
         "t.xml:4: bad Access \"rw\" (read, write or any)"},
        {"plug without a frame", faults + "<Plug Slave=\"di\"/>\n</Faults>\n",
         "t.xml:4: <Plug> needs the attribute Frame"},
        {"AL error without a code",
         faults + "<AlError Slave=\"di\" Frame=\"2\" Code=\"0\"/>\n</Faults>\n",
         "t.xml:4: Code 0 means no error"},
    };
    for (const auto& c : cases) {
        SegmentDescription seg;
        std::string error;
        // No case gives an EsiFolder, so the base folder has to be the one from which the example
        // ESI files are found.
        EXPECT_FALSE(load_segment_description_text("<Segment>\n" + c.slaves + "</Segment>\n",
                                                   kSegments, "t.xml", DescriptionOptions{}, seg,
                                                   error))
            << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

TEST(SegmentDescriptionErrors, BrokenEsiIsReportedInsideTheSegmentMessage)
{
    const fs::path dir =
        fs::temp_directory_path() / ("tarn-sim-description-esi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The block ends the stream's life, so the text is on disk before the loader reads it.
        std::ofstream out(dir / "broken.xml");
        out << "<EtherCATInfo>\n<Vendor><Id>#x0E7A</Id>\n</EtherCATInfo>\n";
    }
    SegmentDescription seg;
    std::string error;
    EXPECT_FALSE(load_segment_description_text(
        "<Segment>\n\n<Slave Esi=\"broken.xml\" Device=\"A\"/>\n</Segment>\n", dir.string(),
        "t.xml", DescriptionOptions{}, seg, error));
    // One message holds two places: first the slave that asked for the ESI, then the spot within
    // the ESI file itself.
    EXPECT_NE(error.find("t.xml:3: in ESI: "), std::string::npos) << error;
    EXPECT_NE(error.find("broken.xml:3: malformed XML"), std::string::npos) << error;

    // Extra ESI folders are searched after the description's own.
    SegmentDescription found;
    // dir holds only broken.xml, so this device can only come from the extra folder.
    const DescriptionOptions options{{kExamples + "/esi"}};
    EXPECT_TRUE(load_segment_description_text(
        "<Segment><Slave Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\"/></Segment>", dir.string(),
        "t.xml", options, found, error))
        << error;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(SegmentDescriptionErrors, MissingFile)
{
    SegmentDescription seg;
    std::string error;
    // kSegments exists and only the file doesn't, so the system's reason is ENOENT.
    EXPECT_FALSE(load_segment_description(kSegments + "/no-such-file.xml", seg, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    // The wording is taken from the C library at run time, as it differs between systems.
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos)
        << "the system's reason: " << error;
}

// ---- mailboxes, test objects and CoE faults ---------------------------------------------------

bool load_servo(const std::string& inside, const std::string& faults, SegmentDescription& seg,
                std::string& error)
{
    const std::string text = "<Segment>\n<Slave Name=\"s\" Esi=\"tarn-servo.xml\" "
                             "Device=\"TN-SD5001\">\n" +
                             inside + "</Slave>\n" + faults + "</Segment>\n";
    return load_segment_description_text(text, kSegments, "t.xml", DescriptionOptions{}, seg,
                                         error);
}

// What <Mailbox> says reaches every place a master or the ESC looks: the slave's mailbox, its
// mailbox SyncManagers, and the mailbox words and SyncManager category of the SII image.
TEST(SegmentDescription, MailboxSizesReachTheSyncManagersAndTheSii)
{
    // Expected values come in the order receive offset and size, send offset and size, then the
    // same four for bootstrap. Out is meant from the master, so it sets the slave's receive
    // mailbox.
    struct Case {
        const char* element;
        MailboxDescription expected; // offsets and sizes
    };
    // What an element doesn't name keeps the servo's own value, as in the last case: 256 bytes
    // each at 0x1000 and 0x1200. Several cases place one mailbox right behind the other, which is
    // allowed: 0x1000 + 128 = 0x1080, and 0x2000 + 16 = 0x2010.
    const Case cases[] = {
        // the servo's bootstrap mailbox: 244 bytes each at 0x1000 and 0x1234
        {"<Mailbox Out=\"16\" In=\"16\"/>", {0x1000, 16, 0x1200, 16, 0x1000, 244, 0x1234, 244}},
        {"<Mailbox Out=\"128\" In=\"128\" InStart=\"0x1080\"/>",
         {0x1000, 128, 0x1080, 128, 0x1000, 244, 0x1234, 244}},
        {"<Mailbox Out=\"1486\" In=\"1486\" OutStart=\"0x1800\" InStart=\"0x1E00\"/>",
         {0x1800, 1486, 0x1E00, 1486, 0x1000, 244, 0x1234, 244}},
        {"<Mailbox BootOut=\"16\" BootIn=\"1486\" BootOutStart=\"0x2000\" BootInStart=\"0x2010\"/>",
         {0x1000, 256, 0x1200, 256, 0x2000, 16, 0x2010, 1486}},
        // a slave that keeps no counter
        {"<Mailbox Counter=\"0\"/>",
         {0x1000, 256, 0x1200, 256, 0x1000, 244, 0x1234, 244, 0, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        SegmentDescription seg;
        std::string error;
        ASSERT_TRUE(load_servo(std::string(c.element) + "\n", "", seg, error)) << error;
        const SlaveDescription& s = seg.slaves[0];
        const MailboxDescription& e = c.expected;
        const MailboxDescription& m = s.mailbox;
        EXPECT_EQ(m.rx_offset, e.rx_offset);
        EXPECT_EQ(m.rx_size, e.rx_size);
        EXPECT_EQ(m.tx_offset, e.tx_offset);
        EXPECT_EQ(m.tx_size, e.tx_size);
        EXPECT_EQ(m.bootstrap_rx_offset, e.bootstrap_rx_offset);
        EXPECT_EQ(m.bootstrap_rx_size, e.bootstrap_rx_size);
        EXPECT_EQ(m.bootstrap_tx_offset, e.bootstrap_tx_offset);
        EXPECT_EQ(m.bootstrap_tx_size, e.bootstrap_tx_size);
        // Cases that don't list this member compare with the default of the type. Counter="0" has
        // to turn it off.
        EXPECT_EQ(m.counts, e.counts);
        ASSERT_GE(s.sync_managers.size(), 2u);
        // SyncManager 0 belongs to the receive mailbox and 1 to the send mailbox. If they kept the
        // old start, the ESC would guard another area than the one the mailbox names.
        EXPECT_EQ(s.sync_managers[0].start, e.rx_offset);
        EXPECT_EQ(s.sync_managers[0].length, e.rx_size);
        EXPECT_EQ(s.sync_managers[1].start, e.tx_offset);
        EXPECT_EQ(s.sync_managers[1].length, e.tx_size);
        SiiContent sii;
        // The image is parsed again instead of comparing bytes, so the check follows what a master
        // would read from it.
        ASSERT_TRUE(parse_sii(s.sii, sii, nullptr, error)) << error;
        EXPECT_EQ(sii.mailbox.rx_offset, e.rx_offset);
        EXPECT_EQ(sii.mailbox.rx_size, e.rx_size);
        EXPECT_EQ(sii.mailbox.tx_offset, e.tx_offset);
        EXPECT_EQ(sii.mailbox.tx_size, e.tx_size);
        EXPECT_EQ(sii.mailbox.bootstrap_rx_size, e.bootstrap_rx_size);
        EXPECT_EQ(sii.mailbox.bootstrap_tx_offset, e.bootstrap_tx_offset);
        ASSERT_GE(sii.sync_managers.size(), 2u);
        // The image states the mailbox twice, in its fixed words and in its SyncManager category,
        // and both have to follow the change.
        EXPECT_EQ(sii.sync_managers[0].start, e.rx_offset);
        EXPECT_EQ(sii.sync_managers[0].length, e.rx_size);
        EXPECT_EQ(sii.sync_managers[1].start, e.tx_offset);
        EXPECT_EQ(sii.sync_managers[1].length, e.tx_size);
        EXPECT_EQ(sii.sync_managers[2].start, 0x1400) << "the process data stay where they are";
    }
}

TEST(SegmentDescription, TestObjectsJoinTheDictionary)
{
    SegmentDescription seg;
    std::string error;
    // The objects are given as 0x2001, 0x2000, 0x5FFF, out of order on purpose: otherwise the
    // check for sorting below would pass without any sorting.
    ASSERT_TRUE(
        load_servo("<Object Index=\"0x2001\" Type=\"UDINT\" Entries=\"3\" Access=\"ro\" "
                   "Default=\"78563412\"/>\n"
                   "<Object Index=\"0x2000\" Name=\"Store\" Type=\"OCTET_STRING\" Bytes=\"70000\" "
                   "Default=\"010203\"/>\n"
                   "<Object Index=\"0x5FFF\" Type=\"VISIBLE_STRING\" Bytes=\"5\" Access=\"wo\"/>\n",
                   "", seg, error))
        << error;
    const auto& dict = seg.slaves[0].dictionary;
    ASSERT_TRUE(
        std::is_sorted(dict.begin(), dict.end(),
                       [](const CoeObject& a, const CoeObject& b) { return a.index < b.index; }))
        << "lookups rely on the order";
    // Looks an object up by index. A lambda that returns a value can't use ASSERT, so an unknown
    // index is recorded as a failure and the first object is returned to keep the reference valid.
    auto object = [&](std::uint16_t index) -> const CoeObject& {
        const auto it = std::find_if(dict.begin(), dict.end(),
                                     [index](const CoeObject& o) { return o.index == index; });
        EXPECT_NE(it, dict.end()) << std::hex << index;
        return it != dict.end() ? *it : dict.front();
    };
    const CoeObject& store = object(0x2000);
    EXPECT_EQ(store.name, "Store");
    EXPECT_EQ(store.object_code, CoeObjectCode::Var);
    ASSERT_EQ(store.entries.size(), 1u);
    EXPECT_EQ(store.entries[0].data_type, 0x000A);
    // 70000 bytes times 8 bits.
    EXPECT_EQ(store.entries[0].bit_length, 560000u) << "longer than 16 bits can say";
    // No Access was given, so the object may be read and written.
    EXPECT_EQ(store.entries[0].access, COE_READ_ALL | COE_WRITE_ALL);
    ASSERT_EQ(store.entries[0].default_value.size(), 70000u);
    // Three bytes of Default fill the whole length in turn: 69999 % 3 = 0 gives the first byte,
    // 0x01, and 4 % 3 = 1 gives the second, 0x02.
    EXPECT_EQ(store.entries[0].default_value[69999], 0x01) << "the pattern repeats to the end";
    EXPECT_EQ(store.entries[0].default_value[4], 0x02);

    const CoeObject& array = object(0x2001);
    // An object without a Name is named after its index.
    EXPECT_EQ(array.name, "Object 0x2001");
    EXPECT_EQ(array.object_code, CoeObjectCode::Array);
    // Entries="3" gives four entries, because subindex 0 comes on top and holds the number 3.
    // Position and subindex therefore agree.
    ASSERT_EQ(array.entries.size(), 4u);
    EXPECT_EQ(array.entries[0].default_value, std::vector<std::uint8_t>{3});
    EXPECT_EQ(array.entries[3].subindex, 3);
    EXPECT_EQ(array.entries[3].name, "SubIndex 003");
    EXPECT_EQ(array.entries[3].bit_length, 32u);
    EXPECT_EQ(array.entries[3].access, COE_READ_ALL);
    // Default lists the bytes as they are stored, lowest first, so 78563412 is the number
    // 0x12345678.
    EXPECT_EQ(array.entries[3].default_value, (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12}));

    const CoeObject& name = object(0x5FFF);
    EXPECT_EQ(name.entries[0].data_type, 0x0009);
    EXPECT_EQ(name.entries[0].access, COE_WRITE_ALL);
}

TEST(SegmentDescription, SdoAbortsByPhaseAndEmergencyBursts)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_servo("",
                           "<Faults>\n"
                           "<SdoAbort Slave=\"s\" Index=\"0x1008\" Code=\"0x08000020\"/>\n"
                           "<SdoAbort Slave=\"s\" Index=\"0x1008\" Segment=\"3\" "
                           "Direction=\"Upload\" Code=\"0x06060000\"/>\n"
                           "<SdoAbort Slave=\"s\" Index=\"0x1008\" Phase=\"last\" "
                           "Direction=\"download\" Code=\"0x08000021\"/>\n"
                           "<Emergency Slave=\"s\" Frame=\"9\" Code=\"0xFF00\" Count=\"40\"/>\n"
                           "<Emergency Slave=\"s\" Sdo=\"3\" Code=\"0xFF01\"/>\n"
                           "</Faults>\n",
                           seg, error))
        << error;
    const auto* initiate = fault_at<FaultSdoAbort>(seg, 0);
    ASSERT_NE(initiate, nullptr);
    // The first fault names neither Phase nor Direction: it takes effect at the start of a
    // transfer, in both directions.
    EXPECT_EQ(initiate->phase, SdoPhase::Initiate);
    EXPECT_EQ(initiate->direction, SdoDirection::Both);
    const auto* segment = fault_at<FaultSdoAbort>(seg, 1);
    ASSERT_NE(segment, nullptr);
    // Only the Segment number was given, and it is enough to choose this phase.
    EXPECT_EQ(segment->phase, SdoPhase::Segment);
    EXPECT_EQ(segment->segment, 3u);
    // The XML writes Upload here and download in the next fault, so the case of the first letter
    // doesn't matter.
    EXPECT_EQ(segment->direction, SdoDirection::Upload);
    const auto* last = fault_at<FaultSdoAbort>(seg, 2);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->phase, SdoPhase::Last);
    EXPECT_EQ(last->direction, SdoDirection::Download);
    const auto* burst = fault_at<FaultEmergency>(seg, 3);
    ASSERT_NE(burst, nullptr);
    EXPECT_EQ(burst->count, 40u);
    // 0 says that the emergency hangs on a frame and not on an SDO request. Requests are counted
    // from 1, so the value is free for that.
    EXPECT_EQ(burst->sdo, 0u);
    const auto* with_request = fault_at<FaultEmergency>(seg, 4);
    ASSERT_NE(with_request, nullptr);
    EXPECT_EQ(with_request->sdo, 3u);
    EXPECT_EQ(with_request->error_code, 0xFF01);
}

TEST(SegmentDescriptionErrors, MailboxObjectAndFaultMistakes)
{
    // inside goes into the servo's <Slave> and faults after it, so a case fills one of the two and
    // leaves the other empty.
    struct Case {
        const char* what;
        std::string inside;
        std::string faults;
        const char* message;
    };
    // 1486 bytes are 0x5CE. From 0x1000 they reach 0x15CE, beyond the send mailbox at 0x1200; from
    // 0x1300 they run over SyncManager 2 at 0x1400; from 0x2C00 they would end at 0x31CE, past the
    // memory's end at 0x3000. 1048577 is one byte more than 1 MiB, and 256 entries are one more
    // than an 8-bit subindex can number after 0.
    const Case cases[] = {
        {"mailbox too small", "<Mailbox Out=\"15\"/>\n", "", "t.xml:3: Out must be at least 16"},
        {"mailbox counter", "<Mailbox Counter=\"1\"/>\n", "", "Counter \"1\": 0"},
        {"mailboxes overlap", "<Mailbox Out=\"1486\" In=\"1486\"/>\n", "",
         "t.xml:3: SM0 at 0x1000 (1486 bytes) overlaps SM1 at 0x1200"},
        {"mailbox over the process data", "<Mailbox In=\"1486\" InStart=\"0x1300\"/>\n", "",
         "overlaps SM2 at 0x1400"},
        {"mailbox past the memory", "<Mailbox In=\"1486\" InStart=\"0x2C00\"/>\n", "",
         "SM1 at 0x2C00 (1486 bytes) lies outside the process memory"},
        {"unknown mailbox attribute", "<Mailbox Size=\"16\"/>\n", "",
         "unknown attribute Size of <Mailbox>"},
        {"object type unknown", "<Object Index=\"0x2000\" Type=\"STRING\"/>\n", "",
         "t.xml:3: bad Type \"STRING\""},
        {"string without length", "<Object Index=\"0x2000\" Type=\"OCTET_STRING\"/>\n", "",
         "a string <Object> needs Bytes"},
        {"string too long", "<Object Index=\"0x2000\" Type=\"OCTET_STRING\" Bytes=\"1048577\"/>\n",
         "", "a string <Object> needs Bytes"},
        {"length of a number", "<Object Index=\"0x2000\" Type=\"UINT\" Bytes=\"4\"/>\n", "",
         "Bytes sets the length of a string; UINT has its own"},
        {"too many entries", "<Object Index=\"0x2000\" Type=\"UINT\" Entries=\"256\"/>\n", "",
         "Entries must be 1..255"},
        {"object there already", "<Object Index=\"0x6040\" Type=\"UINT\"/>\n", "",
         "object 0x6040 is in the dictionary already"},
        {"bad access", "<Object Index=\"0x2000\" Type=\"UINT\" Access=\"rx\"/>\n", "",
         "bad Access \"rx\""},
        {"bad default", "<Object Index=\"0x2000\" Type=\"UINT\" Default=\"123\"/>\n", "",
         "Default \"123\" is not hex digits in pairs"},
        {"segment without its number", "",
         "<Faults><SdoAbort Slave=\"s\" Index=\"0x1008\" Phase=\"Segment\" Code=\"1\"/></Faults>\n",
         "Phase Segment goes with a Segment number"},
        {"segment number with another phase", "",
         "<Faults><SdoAbort Slave=\"s\" Index=\"0x1008\" Phase=\"Last\" Segment=\"2\" "
         "Code=\"1\"/></Faults>\n",
         "Phase Segment goes with a Segment number"},
        {"segment 0", "",
         "<Faults><SdoAbort Slave=\"s\" Index=\"0x1008\" Segment=\"0\" Code=\"1\"/></Faults>\n",
         "Segment counts the segments of a transfer from 1"},
        {"bad phase", "",
         "<Faults><SdoAbort Slave=\"s\" Index=\"0x1008\" Phase=\"End\" Code=\"1\"/></Faults>\n",
         "bad Phase \"End\""},
        {"bad direction", "",
         "<Faults><SdoAbort Slave=\"s\" Index=\"0x1008\" Direction=\"Up\" Code=\"1\"/></Faults>\n",
         "bad Direction \"Up\""},
        {"burst of none", "",
         "<Faults><Emergency Slave=\"s\" Frame=\"1\" Code=\"1\" Count=\"0\"/></Faults>\n",
         "Count must be 1..1000"},
        {"emergency at the SDO request numbered 0", "",
         "<Faults><Emergency Slave=\"s\" Sdo=\"0\" Code=\"1\"/></Faults>\n",
         "Sdo counts SDO requests from 1"},
        {"emergency by SDO request and by frame", "",
         "<Faults><Emergency Slave=\"s\" Sdo=\"2\" Frame=\"1\" Code=\"1\"/></Faults>\n",
         "stands instead of Frame"},
        {"emergency without its moment", "",
         "<Faults><Emergency Slave=\"s\" Code=\"1\"/></Faults>\n", "Frame"},
    };
    for (const auto& c : cases) {
        SegmentDescription seg;
        std::string error;
        // A description that wrongly loads leaves error empty, so the search below fails as well
        // and names the case a second time.
        EXPECT_FALSE(load_servo(c.inside, c.faults, seg, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// A mailbox moved in an image of a device's own reaches its words and its SyncManager category;
// a slave without a mailbox or without CoE has no place for either element.
TEST_F(SiiFileTest, MailboxOfAnImageAndElementsThatNeedAMailbox)
{
    EsiFile file;
    std::string error;
    ASSERT_TRUE(load_esi_file(kExamples + "/esi/tarn-servo.xml", file, error)) << error;
    const EsiDevice* servo = find_esi_device(file, "TN-SD5001", 0, 0, false, error);
    ASSERT_NE(servo, nullptr) << error;
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(build_sii(sii_content_from_esi(*servo), image, error)) << error;
    write("images/servo.bin", image);
    SegmentDescription seg;
    // Out and In differ so that swapped directions would show. The send mailbox moves to 0x1080,
    // exactly where the 128 bytes from 0x1000 end.
    ASSERT_TRUE(load("<Slave Sii=\"images/servo.bin\"><Mailbox Out=\"128\" In=\"16\" "
                     "InStart=\"0x1080\"/></Slave>\n",
                     seg, error))
        << error;
    SiiContent sii;
    ASSERT_TRUE(parse_sii(seg.slaves[0].sii, sii, nullptr, error)) << error;
    EXPECT_EQ(sii.mailbox.rx_size, 128);
    EXPECT_EQ(sii.mailbox.tx_offset, 0x1080);
    EXPECT_EQ(sii.mailbox.tx_size, 16);
    // at() throws on a list that is too short, where operator[] would read past its end.
    EXPECT_EQ(sii.sync_managers.at(1).start, 0x1080);
    EXPECT_EQ(sii.sync_managers.at(1).length, 16);
    // Words and category are overwritten where they stand, so the image keeps its length.
    EXPECT_EQ(seg.slaves[0].sii.size(), image.size());

    // The digital input has neither mailbox nor CoE, so moving the one or adding an object to the
    // other is refused on the slave's line instead of being ignored.
    EXPECT_FALSE(load("<Slave Sii=\"images/di.bin\"><Mailbox Out=\"16\"/></Slave>\n", seg, error));
    EXPECT_NE(error.find("t.xml:2: slave \"slave0\" has no mailbox"), std::string::npos) << error;
    EXPECT_FALSE(load("<Slave Sii=\"images/di.bin\"><Object Index=\"0x2000\" Type=\"UINT\"/>"
                      "</Slave>\n",
                      seg, error));
    EXPECT_NE(error.find("t.xml:2: slave \"slave0\" has no CoE"), std::string::npos) << error;
}

} // namespace
} // namespace tarn::sim
