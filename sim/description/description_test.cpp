#include "sim/description/description.h"
#include "sim/description/esi.h"
#include "sim/description/sii.h"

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
const std::string kSegments = kExamples + "/segments";

template <typename T> const T* fault_at(const SegmentDescription& seg, std::size_t i)
{
    return i < seg.faults.size() ? std::get_if<T>(&seg.faults[i].fault) : nullptr;
}

TEST(SegmentDescription, ExampleFilesLoad)
{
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
        SegmentDescription seg;
        std::string error;
        const std::string path = kSegments + "/" + c.file;
        ASSERT_TRUE(load_segment_description(path, seg, error)) << error;
        EXPECT_EQ(seg.path, path);
        std::vector<std::string> names;
        for (const auto& s : seg.slaves) {
            names.push_back(s.name);
            // Every slave carries an image whose identity is the slave's and whose checksum holds.
            ASSERT_GE(s.sii.size(), 128u) << s.name;
            EXPECT_EQ(sii_word(s.sii, SII_CHECKSUM), sii_crc8(s.sii.data(), 14)) << s.name;
            EXPECT_EQ(sii_word(s.sii, SII_VENDOR_ID), 0x0E7A) << s.name;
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
        EXPECT_EQ(s.upstream_slave, static_cast<int>(i) - 1) << s.name;
        if (i > 0) {
            EXPECT_EQ(s.upstream_port, 1) << s.name;
        }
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
    EXPECT_TRUE(coupler.ports[2].present);
    EXPECT_FALSE(coupler.ports[3].present);
    EXPECT_FALSE(coupler.mailbox.present());

    const auto& di = seg.slaves[1];
    EXPECT_EQ(di.identity.product_code, 0x00002008u);
    EXPECT_EQ(di.identity.serial, 2001u);
    EXPECT_EQ(di.process_data.inputs_sm, 0);
    EXPECT_EQ(di.process_data.sm3_length, 1);
    EXPECT_TRUE(di.dictionary.empty());

    const auto& ai = seg.slaves[3];
    ASSERT_EQ(ai.sync_managers.size(), 4u);
    EXPECT_EQ(ai.sync_managers[2].enable, 0x00) << "the unused outputs SM stays disabled";
    EXPECT_EQ(ai.sync_managers[3].enable, 0x01);
    EXPECT_EQ(ai.process_data.sm3_length, 16) << "four channels of status and value";

    const auto& drive = seg.slaves[4];
    EXPECT_EQ(drive.identity.product_code, 0x00005001u);
    EXPECT_EQ(drive.alias, 100);
    EXPECT_DOUBLE_EQ(drive.dc_drift_ppm, 12.5);
    EXPECT_EQ(drive.dc_start_offset_ns, 250000000);
    EXPECT_EQ(drive.forwarding_delay_ns, 300u) << "default";
    EXPECT_EQ(drive.mailbox.protocols, MBX_COE | MBX_FOE);
    EXPECT_EQ(drive.dc_assign_activate, 0x0300);
    EXPECT_EQ(drive.process_data.sm2_length, 6);
    EXPECT_EQ(drive.process_data.sm3_length, 6);
    // The CoE identity tells the serial of this instance, as the EEPROM does.
    const auto obj = std::find_if(drive.dictionary.begin(), drive.dictionary.end(),
                                  [](const CoeObject& o) { return o.index == 0x1018; });
    ASSERT_NE(obj, drive.dictionary.end());
    ASSERT_EQ(obj->entries.size(), 5u);
    EXPECT_EQ(obj->entries[4].default_value, (std::vector<std::uint8_t>{0x89, 0x13, 0, 0}));
}

TEST(SegmentDescription, JunctionTopologyAndFaults)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_segment_description(kSegments + "/junction.xml", seg, error)) << error;
    const auto& j = seg.slaves[2];
    EXPECT_EQ(j.ports[3].link, PortLink::Junction);
    EXPECT_EQ(j.ports[3].peer_slave, 3);
    EXPECT_EQ(j.ports[1].link, PortLink::Next);
    EXPECT_EQ(j.ports[1].peer_slave, 5);
    EXPECT_EQ(j.ports[2].link, PortLink::Junction);
    EXPECT_EQ(j.ports[2].peer_slave, 7);
    EXPECT_EQ(seg.slaves[4].upstream_slave, 3);
    EXPECT_EQ(seg.slaves[7].upstream_port, 2);

    const auto& di = seg.slaves[1];
    EXPECT_EQ(di.esc.type, 0x12);
    EXPECT_EQ(di.esc.fmmu_count, 3);
    EXPECT_EQ(di.esc.sm_count, 4);
    EXPECT_EQ(di.esc.ram_size_kb, 1);
    EXPECT_FALSE(di.esc.dc_64bit);
    EXPECT_FALSE(di.esc.eeprom_read_8_bytes);
    EXPECT_EQ(di.esc.eeprom_busy_frames, 2u);

    const auto* drop = fault_at<FaultDropFrame>(seg, 0);
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->frame, 50u);
    EXPECT_EQ(drop->slave, -1);
    EXPECT_NE(seg.faults[0].origin.find("junction.xml:"), std::string::npos);
    const auto* corrupt = fault_at<FaultCorruptFrame>(seg, 1);
    ASSERT_NE(corrupt, nullptr);
    EXPECT_EQ(corrupt->slave, 5);
    const auto* brk = fault_at<FaultLinkBreak>(seg, 2);
    ASSERT_NE(brk, nullptr);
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
    EXPECT_EQ(emergency->data, (std::array<std::uint8_t, 5>{0x0A, 0x0B, 0x0C, 0, 0}));
}

TEST(SegmentDescription, RingReturnsFromTheLastSlave)
{
    SegmentDescription seg;
    std::string error;
    ASSERT_TRUE(load_segment_description(kSegments + "/ring.xml", seg, error)) << error;
    EXPECT_EQ(seg.slaves[0].ports[2].peer_slave, 3);
    EXPECT_EQ(seg.slaves[4].ports[1].link, PortLink::Master);
    EXPECT_EQ(seg.slaves[4].identity.revision, 0x00010002u) << "chosen by product code";
    EXPECT_DOUBLE_EQ(seg.slaves[4].dc_drift_ppm, 35.0);
    EXPECT_EQ(seg.slaves[4].dc_start_offset_ns, -1000000);
    EXPECT_EQ(seg.slaves[3].forwarding_delay_ns, 500u);
}

// A folder of its own with an SII image built from the digital input's ESI.
class SiiFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("tarn-sim-description-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_ / "images");
        EsiFile file;
        std::string error;
        ASSERT_TRUE(load_esi_file(kExamples + "/esi/tarn-digital-io.xml", file, error)) << error;
        const EsiDevice* d = find_esi_device(file, "TN-DI2008", 0, 0, false, error);
        ASSERT_NE(d, nullptr) << error;
        SiiContent content = sii_content_from_esi(*d);
        content.identity.serial = 77;
        ASSERT_TRUE(build_sii(content, image_, error)) << error;
        write("images/di.bin", image_);
        std::vector<std::uint8_t> bad = image_;
        sii_set_word(bad, SII_CHECKSUM,
                     static_cast<std::uint16_t>(sii_word(bad, SII_CHECKSUM) ^ 1));
        write("images/bad-crc.bin", bad);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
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
    EXPECT_EQ(a.identity.serial, 77u) << "the image decides the identity";
    EXPECT_EQ(a.device, "TN-DI2008");
    EXPECT_EQ(a.process_data.sm3_length, 1);
    EXPECT_EQ(a.fmmus.size(), 1u);
    EXPECT_EQ(a.ports[1].physical, PortPhysical::EBus);
    EXPECT_EQ(a.alias, 0x0102);
    EXPECT_EQ(sii_word(a.sii, SII_STATION_ALIAS), 0x0102);
    EXPECT_EQ(sii_word(a.sii, SII_CHECKSUM), sii_crc8(a.sii.data(), 14))
        << "checksum follows alias";
    EXPECT_EQ(a.sii.size(), image_.size());
    const auto& b = seg.slaves[1];
    EXPECT_NE(sii_word(b.sii, SII_CHECKSUM), sii_crc8(b.sii.data(), 14))
        << "a deliberately bad checksum stays bad";
}

TEST_F(SiiFileTest, BadInputNamesFileAndLine)
{
    struct Case {
        const char* what;
        std::string slaves;
        const char* message;
    };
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
        std::vector<std::uint8_t> image = image_;
        // A valid standard mailbox, then the word pair of the case.
        sii_set_word(image, SII_STD_RX_MBX_OFFSET, 0x1000);
        sii_set_word(image, SII_STD_RX_MBX_OFFSET + 1, 128);
        sii_set_word(image, SII_STD_TX_MBX_OFFSET, 0x1080);
        sii_set_word(image, SII_STD_TX_MBX_OFFSET + 1, 128);
        sii_set_word(image, c.word, c.offset);
        sii_set_word(image, c.word + 1u, c.size);
        sii_update_checksum(image);
        write("images/mailbox.bin", image);
        SegmentDescription seg;
        std::string error;
        const bool loaded = load("<Slave Sii=\"images/mailbox.bin\"/>\n", seg, error);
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

TEST(SegmentDescriptionErrors, BrokenEsiIsReportedInsideTheSegmentMessage)
{
    const fs::path dir =
        fs::temp_directory_path() / ("tarn-sim-description-esi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "broken.xml");
        out << "<EtherCATInfo>\n<Vendor><Id>#x0E7A</Id>\n</EtherCATInfo>\n";
    }
    SegmentDescription seg;
    std::string error;
    EXPECT_FALSE(load_segment_description_text(
        "<Segment>\n\n<Slave Esi=\"broken.xml\" Device=\"A\"/>\n</Segment>\n", dir.string(),
        "t.xml", DescriptionOptions{}, seg, error));
    EXPECT_NE(error.find("t.xml:3: in ESI: "), std::string::npos) << error;
    EXPECT_NE(error.find("broken.xml:3: malformed XML"), std::string::npos) << error;

    // Extra ESI folders are searched after the description's own.
    SegmentDescription found;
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
    EXPECT_FALSE(load_segment_description(kSegments + "/no-such-file.xml", seg, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos)
        << "the system's reason: " << error;
}

} // namespace
} // namespace tarn::sim
