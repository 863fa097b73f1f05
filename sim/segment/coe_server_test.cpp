// The CoE server as a master meets it on the wire: SDO transfers of every kind with their abort
// codes, SDO information, emergencies from the fault script, and a PDO configuration that decides
// what the slave accepts at PRE-OP to SAFE-OP. The master here is the tests' own, built only on
// the frame format.
#include "sim/description/description.h"
#include "sim/segment/coe_server.h"
#include "sim/segment/segment_test_frames.h"
#include "sim/segment/wire_master_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>

namespace tarn::sim::test {
namespace {

std::vector<std::uint8_t> bytes_u16(std::uint16_t v)
{
    std::vector<std::uint8_t> b(2);
    base::store_u16(b.data(), v);
    return b;
}
std::vector<std::uint8_t> bytes_u32(std::uint32_t v)
{
    std::vector<std::uint8_t> b(4);
    base::store_u32(b.data(), v);
    return b;
}

// A segment of basic.xml (or a description given in code) driven by the wire master.
class CoeTest : public ::testing::Test {
protected:
    void load_basic(std::vector<Fault> faults = {})
    {
        std::string error;
        ASSERT_TRUE(load_segment_description(std::string(TARN_EXAMPLES_DIR) + "/segments/basic.xml",
                                             description_, error))
            << error;
        for (auto& f : faults) {
            description_.faults.push_back({f, "test"});
        }
        build();
    }
    // A segment described in text; ESI files come from the examples.
    void load_text(const std::string& inside)
    {
        std::string error;
        ASSERT_TRUE(load_segment_description_text(
            "<Segment>\n" + inside + "</Segment>\n", std::string(TARN_EXAMPLES_DIR) + "/segments",
            "t.xml", DescriptionOptions{}, description_, error))
            << error;
        build();
    }
    void build()
    {
        std::string error;
        segment_ = Segment::create(description_, error);
        ASSERT_NE(segment_, nullptr) << error;
        segment_->set_time_source([this] { return now_; });
        master_ = std::make_unique<WireMaster>(*segment_, now_);
    }
    std::size_t position(const std::string& name) const
    {
        for (std::size_t i = 0; i < description_.slaves.size(); ++i) {
            if (description_.slaves[i].name == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no slave " << name;
        return 0;
    }
    std::uint16_t station(const std::string& name) const
    {
        return WireMaster::station(position(name));
    }
    // Stations, SII, mailbox SyncManagers as the SII gives them, then PRE-OP for everyone.
    void to_preop()
    {
        count_ = master_->assign_stations();
        ASSERT_EQ(count_, description_.slaves.size());
        sii_.resize(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            std::string error;
            ASSERT_TRUE(
                parse_sii(master_->read_sii(WireMaster::station(i)), sii_[i], nullptr, error))
                << error;
            const auto& m = sii_[i].mailbox;
            if (m.present()) {
                master_->set_mailbox(WireMaster::station(i),
                                     {m.rx_offset, m.rx_size, m.tx_offset, m.tx_size});
            }
        }
        ASSERT_TRUE(master_->request_state(0x02, count_));
    }
    // Process data SyncManagers and FMMUs with these lengths, at consecutive logical addresses
    // from `logical`; returns the working counter an LRW over all of them gives.
    std::uint16_t configure_process_data(std::size_t i, std::uint16_t outputs, std::uint16_t inputs,
                                         std::uint32_t& logical)
    {
        const std::uint16_t st = WireMaster::station(i);
        std::uint16_t wkc = 0;
        std::size_t fmmu = 0;
        const auto& sms = sii_[i].sync_managers;
        for (std::size_t n = 0; n < sms.size(); ++n) {
            const bool out = sms[n].type == SmType::Outputs;
            if (!out && sms[n].type != SmType::Inputs) {
                continue;
            }
            const std::uint16_t length = out ? outputs : inputs;
            std::vector<std::uint8_t> sm(8, 0);
            base::store_u16(sm.data(), sms[n].start);
            base::store_u16(sm.data() + 2, length);
            sm[4] = sms[n].control;
            sm[6] = length != 0 ? 0x01 : 0x00;
            // An enabled SyncManager keeps its settings: off first, then the new ones.
            EXPECT_EQ(master_->fpwr(st, static_cast<std::uint16_t>(0x0806 + 8 * n), {0}), 1);
            EXPECT_EQ(master_->fpwr(st, static_cast<std::uint16_t>(0x0800 + 8 * n), sm), 1);
            if (length == 0) {
                continue;
            }
            std::vector<std::uint8_t> f(16, 0);
            base::store_u32(f.data(), logical);
            base::store_u16(f.data() + 4, length);
            f[7] = 0x07;
            base::store_u16(f.data() + 8, sms[n].start);
            f[11] = out ? 0x02 : 0x01;
            f[12] = 0x01;
            EXPECT_EQ(master_->fpwr(st, static_cast<std::uint16_t>(0x0600 + 16 * fmmu++), f), 1);
            logical += length;
            wkc = static_cast<std::uint16_t>(wkc + (out ? 2 : 1));
        }
        return wkc;
    }
    // The SyncManager lengths the PDO configuration in the dictionary gives, read over CoE.
    std::pair<std::uint16_t, std::uint16_t> lengths_by_coe(std::uint16_t st)
    {
        std::uint16_t lengths[2] = {0, 0};
        for (int direction = 0; direction < 2; ++direction) {
            const auto assign = static_cast<std::uint16_t>(direction == 0 ? 0x1C12 : 0x1C13);
            const auto count = master_->upload(st, assign, 0);
            if (count.abort == SDO_ABORT_NO_OBJECT) {
                continue;
            }
            EXPECT_EQ(count.abort, 0u);
            std::uint32_t bits = 0;
            for (std::uint8_t k = 1; k <= count.data.at(0); ++k) {
                const auto pdo = master_->upload(st, assign, k);
                const std::uint16_t mapping = base::load_u16(pdo.data.data());
                const auto entries = master_->upload(st, mapping, 0);
                for (std::uint8_t m = 1; m <= entries.data.at(0); ++m) {
                    bits += master_->upload(st, mapping, m).data.at(0);
                }
            }
            lengths[direction] = static_cast<std::uint16_t>((bits + 7) / 8);
        }
        return {lengths[0], lengths[1]};
    }
    // Writes a PDO assignment the standard way: subindex 0 to zero, the entries, the count.
    void assign(std::uint16_t st, std::uint16_t index, const std::vector<std::uint16_t>& pdos)
    {
        ASSERT_EQ(master_->download(st, index, 0, {0}, Download::Expedited).abort, 0u);
        for (std::size_t k = 0; k < pdos.size(); ++k) {
            ASSERT_EQ(master_
                          ->download(st, index, static_cast<std::uint8_t>(k + 1),
                                     bytes_u16(pdos[k]), Download::Expedited)
                          .abort,
                      0u);
        }
        ASSERT_EQ(master_
                      ->download(st, index, 0, {static_cast<std::uint8_t>(pdos.size())},
                                 Download::Expedited)
                      .abort,
                  0u);
    }

    // The same in one complete access from subindex 0, as configuration tools write it for a
    // slave that offers it: the count in 16 bits, then the entries.
    void assign_complete(std::uint16_t st, std::uint16_t index,
                         const std::vector<std::uint16_t>& pdos)
    {
        std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(pdos.size()), 0};
        for (const std::uint16_t pdo : pdos) {
            const auto bytes = bytes_u16(pdo);
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        const Download how = data.size() <= 4 ? Download::Expedited : Download::Normal;
        ASSERT_EQ(master_->download(st, index, 0, data, how, true).abort, 0u);
    }

    // AL control of one slave; the request is taken at the end of the frame that wrote it.
    void fpwr_al(std::uint16_t st, std::uint8_t control)
    {
        EXPECT_EQ(master_->fpwr(st, 0x0120, {control, 0}), 1);
    }

    SegmentDescription description_;
    std::unique_ptr<Segment> segment_;
    std::unique_ptr<WireMaster> master_;
    std::uint64_t now_ = 1'000'000'000;
    std::size_t count_ = 0;
    std::vector<SiiContent> sii_;
};

// A CoE slave described in code, with an SII image of its own that tells its mailbox.
SlaveDescription coe_slave(const std::string& name, std::uint8_t details)
{
    SlaveDescription slave = make_slave(name, {.mailbox = true});
    slave.mailbox.coe_details = details;
    SiiContent content;
    content.identity = slave.identity;
    content.mailbox = slave.mailbox;
    content.sync_managers = slave.sync_managers;
    content.order = name;
    std::string error;
    EXPECT_TRUE(build_sii(content, slave.sii, error)) << error;
    return slave;
}

// ---- SDO requests and their answers -----------------------------------------------------------

enum class Op : std::uint8_t { Upload, UploadCa, Expedited, Normal, Segmented, DownloadCa, Raw };

struct SdoCase {
    const char* what;
    const char* slave;
    Op op;
    std::uint16_t index;
    std::uint8_t subindex;
    std::vector<std::uint8_t> data; // written, or the raw request's SDO bytes
    std::uint32_t abort;
    std::vector<std::uint8_t> expected; // what an upload returns afterwards (or returned)
};

TEST_F(CoeTest, SdoRequestsAndTheirAnswers)
{
    load_basic({FaultSdoAbort{4, 0x6060, 0, 0x08000020}});
    ASSERT_EQ(description_.slaves[4].name, "drive");
    to_preop();
    const std::vector<std::uint8_t> identity_ca = [&] {
        std::vector<std::uint8_t> b = {4, 0};
        const auto& id = description_.slaves[position("drive")].identity;
        for (const std::uint32_t v : {id.vendor_id, id.product_code, id.revision, id.serial}) {
            const auto w = bytes_u32(v);
            b.insert(b.end(), w.begin(), w.end());
        }
        return b;
    }();
    // clang-format off
    const SdoCase cases[] = {
        // uploads: expedited, normal, complete access
        {"device type", "drive", Op::Upload, 0x1000, 0, {}, 0, {0x92, 0x01, 0x02, 0x00}},
        {"device name (normal)", "drive", Op::Upload, 0x1008, 0, {}, 0,
         {'T', 'N', '-', 'S', 'D', '5', '0', '0', '1'}},
        {"serial from the description", "drive", Op::Upload, 0x1018, 4, {}, 0, bytes_u32(5001)},
        {"identity, complete access", "drive", Op::UploadCa, 0x1018, 0, {}, 0, identity_ca},
        {"analog status", "ai", Op::Upload, 0x6000, 17, {}, 0, {0, 0}},
        {"analog assignment, complete access", "ai", Op::UploadCa, 0x1C13, 0, {}, 0,
         {4, 0, 0x00, 0x1A, 0x02, 0x1A, 0x04, 0x1A, 0x06, 0x1A}},
        {"record with a gap, complete access from 1", "ai", Op::UploadCa, 0x6000, 1, {}, 0,
         {0, 0, 0, 0}},
        // downloads that go through and read back
        {"expedited download", "drive", Op::Expedited, 0x6081, 0, bytes_u32(250000), 0,
         bytes_u32(250000)},
        {"normal download", "drive", Op::Normal, 0x607A, 0, bytes_u32(0x01020304), 0,
         bytes_u32(0x01020304)},
        {"segmented download", "drive", Op::Segmented, 0x60FF, 0, bytes_u32(0xFFFFFF00), 0,
         bytes_u32(0xFFFFFF00)},
        {"complete access download", "drive", Op::DownloadCa, 0x1A01, 0,
         {1, 0, 0x10, 0x00, 0x41, 0x60}, 0, {1, 0, 0x10, 0x00, 0x41, 0x60}},
        // aborts
        {"no object", "drive", Op::Upload, 0x2000, 0, {}, SDO_ABORT_NO_OBJECT, {}},
        {"no subindex", "drive", Op::Upload, 0x1018, 7, {}, SDO_ABORT_NO_SUBINDEX, {}},
        {"no subindex in a record with gaps", "ai", Op::Upload, 0x6000, 2, {},
         SDO_ABORT_NO_SUBINDEX, {}},
        {"download to a missing object", "ai", Op::Expedited, 0x7000, 1, {1},
         SDO_ABORT_NO_OBJECT, {}},
        {"read only", "drive", Op::Expedited, 0x1000, 0, bytes_u32(1), SDO_ABORT_READ_ONLY,
         {0x92, 0x01, 0x02, 0x00}},
        {"read only, analog identity", "ai", Op::Expedited, 0x1018, 1, bytes_u32(1),
         SDO_ABORT_READ_ONLY, {}},
        {"write only", "drive", Op::Upload, 0x2010, 0, {}, SDO_ABORT_WRITE_ONLY, {}},
        {"write only takes a write", "drive", Op::Expedited, 0x2010, 0, bytes_u32(1), 0, {}},
        {"length too high", "drive", Op::Expedited, 0x6040, 0, bytes_u32(1),
         SDO_ABORT_LENGTH_TOO_HIGH, {0, 0}},
        {"length too low", "drive", Op::Expedited, 0x6081, 0, {1}, SDO_ABORT_LENGTH_TOO_LOW,
         bytes_u32(250000)},
        {"normal download to a read-only string", "drive", Op::Normal, 0x1009, 0,
         {'2', '.', '0', '0', '!'},
         SDO_ABORT_READ_ONLY, {'1', '.', '0', '0'}},
        {"segmented length too high", "drive", Op::Segmented, 0x607A, 0,
         {1, 2, 3, 4, 5, 6, 7, 8}, SDO_ABORT_LENGTH_TOO_HIGH, bytes_u32(0x01020304)},
        {"complete access length", "drive", Op::DownloadCa, 0x1A01, 0, {2, 0, 0x10, 0x00, 0x41},
         SDO_ABORT_LENGTH_TOO_LOW, {1, 0, 0x10, 0x00, 0x41, 0x60}},
        {"complete access on a variable", "drive", Op::UploadCa, 0x1000, 0, {},
         SDO_ABORT_UNSUPPORTED_ACCESS, {}},
        {"subindex 0 counts too many", "drive", Op::Expedited, 0x1C12, 0, {3},
         SDO_ABORT_VALUE_TOO_HIGH, {1}},
        {"assignment entry while subindex 0 is set", "drive", Op::Expedited, 0x1C12, 1,
         bytes_u16(0x1601), SDO_ABORT_SUBINDEX0_NOT_ZERO, bytes_u16(0x1600)},
        {"assignment of a TxPDO to the outputs", "drive", Op::DownloadCa, 0x1C12, 0,
         {1, 0, 0x00, 0x1A}, SDO_ABORT_VALUE_RANGE, {1, 0, 0x00, 0x16}},
        {"mapping of an input into an RxPDO", "drive", Op::DownloadCa, 0x1601, 0,
         {1, 0, 0x10, 0x00, 0x41, 0x60}, SDO_ABORT_NOT_MAPPABLE, {}},
        {"mapping with the wrong bit length", "drive", Op::DownloadCa, 0x1601, 0,
         {1, 0, 0x08, 0x00, 0x40, 0x60}, SDO_ABORT_NOT_MAPPABLE, {}},
        {"aborted by the fault script", "drive", Op::Upload, 0x6060, 0, {}, 0x08000020, {}},
        {"fault script only hits its object", "drive", Op::Upload, 0x6061, 0, {}, 0, {8}},
        {"unknown command specifier", "drive", Op::Raw, 0x1000, 0,
         {0xE0, 0x00, 0x10, 0x00, 0, 0, 0, 0}, SDO_ABORT_COMMAND, {}},
        {"segment without a transfer", "drive", Op::Raw, 0x0000, 0,
         {0x60, 0, 0, 0, 0, 0, 0, 0}, SDO_ABORT_COMMAND, {}},
        {"download segment without a transfer", "ai", Op::Raw, 0x0000, 0,
         {0x01, 1, 2, 3, 4, 5, 6, 7}, SDO_ABORT_COMMAND, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t st = station(c.slave);
        SdoResult r;
        switch (c.op) {
        case Op::Upload:
        case Op::UploadCa:
            r = master_->upload(st, c.index, c.subindex, c.op == Op::UploadCa);
            ASSERT_TRUE(r.answered);
            EXPECT_EQ(r.abort, c.abort) << std::hex << r.abort;
            EXPECT_EQ(r.data, c.expected);
            continue;
        case Op::Expedited:
            r = master_->download(st, c.index, c.subindex, c.data, Download::Expedited);
            break;
        case Op::Normal:
            r = master_->download(st, c.index, c.subindex, c.data, Download::Normal);
            break;
        case Op::Segmented:
            r = master_->download(st, c.index, c.subindex, c.data, Download::Segmented);
            break;
        case Op::DownloadCa:
            r = master_->download(st, c.index, c.subindex, c.data, Download::Normal, true);
            break;
        case Op::Raw: {
            std::vector<std::uint8_t> request = {0x00, 0x20};
            request.insert(request.end(), c.data.begin(), c.data.end());
            ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, request));
            std::vector<std::uint8_t> p;
            master_->sdo_answer(st, p, r);
            break;
        }
        }
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.abort, c.abort) << std::hex << r.abort;
        if (!c.expected.empty()) {
            const bool ca = c.op == Op::DownloadCa;
            EXPECT_EQ(master_->upload(st, c.index, c.subindex, ca).data, c.expected) << "read back";
        }
    }
}

// Transfers in segments of every length around the seven bytes that a short segment carries,
// and longer than one mailbox, both ways; a toggle out of turn aborts and takes nothing.
TEST_F(CoeTest, SegmentedTransfersOfEveryLength)
{
    SlaveDescription slave = coe_slave("store", 0x23);
    const std::size_t sizes[] = {1, 7, 8, 100, 1000};
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        CoeObject o;
        o.index = static_cast<std::uint16_t>(0x2000 + k);
        o.name = "Store " + std::to_string(sizes[k]);
        o.data_type = 0x000A;
        CoeEntry e;
        e.data_type = 0x000A;
        e.bit_length = static_cast<std::uint16_t>(8 * sizes[k]);
        e.access = COE_READ_ALL | COE_WRITE_ALL;
        e.default_value.assign(sizes[k], 0);
        o.entries.push_back(e);
        slave.dictionary.push_back(o);
    }
    description_.slaves = {slave};
    build();
    to_preop();
    const std::uint16_t st = WireMaster::station(0);
    const std::size_t one_reply = MBX_SIZE - 16; // what the first upload response carries
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        const std::size_t size = sizes[k];
        for (const std::size_t segment_bytes : {std::size_t{0}, std::size_t{7}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in segments of " +
                         (segment_bytes == 0 ? std::string("the mailbox") : "7"));
            std::vector<std::uint8_t> data(size);
            for (std::size_t i = 0; i < size; ++i) {
                data[i] = static_cast<std::uint8_t>(i * 7 + size + segment_bytes);
            }
            const auto index = static_cast<std::uint16_t>(0x2000 + k);
            const auto down =
                master_->download(st, index, 0, data, Download::Segmented, false, segment_bytes);
            ASSERT_TRUE(down.answered);
            ASSERT_EQ(down.abort, 0u) << std::hex << down.abort;
            const auto up = master_->upload(st, index, 0);
            ASSERT_EQ(up.abort, 0u);
            EXPECT_EQ(up.data, data);
            const std::size_t segments =
                size <= one_reply ? 0 : (size - one_reply + (MBX_SIZE - 9) - 1) / (MBX_SIZE - 9);
            EXPECT_EQ(up.segments, segments);
        }
    }
    // A second segment with the first one's toggle: aborted, nothing written.
    const auto before = master_->upload(st, 0x2004, 0).data;
    const auto request = WireMaster::sdo(0x21, 0x2004, 0, 1000);
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, request));
    SdoResult r;
    std::vector<std::uint8_t> p;
    ASSERT_TRUE(master_->sdo_answer(st, p, r));
    std::vector<std::uint8_t> segment(3 + 100, 0x55);
    segment[0] = 0x00;
    segment[1] = 0x20;
    segment[2] = 0x00; // toggle 0
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, segment));
    ASSERT_TRUE(master_->sdo_answer(st, p, r));
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, segment)); // toggle 0 again
    EXPECT_FALSE(master_->sdo_answer(st, p, r));
    EXPECT_EQ(r.abort, SDO_ABORT_TOGGLE);
    EXPECT_EQ(base::load_u16(p.data() + 9), 0x2004) << "the abort names the object";
    EXPECT_EQ(master_->upload(st, 0x2004, 0).data, before);
}

// ---- SDO information --------------------------------------------------------------------------

// The answer to an SDO information request, fragments joined; empty on an error (the code then
// in `error`).
std::vector<std::uint8_t> sdo_info(WireMaster& master, std::uint16_t st, std::uint8_t opcode,
                                   const std::vector<std::uint8_t>& request, std::uint32_t& error,
                                   std::size_t* fragments = nullptr)
{
    std::vector<std::uint8_t> packet = {0x00, 0x80, opcode, 0, 0, 0};
    packet.insert(packet.end(), request.begin(), request.end());
    EXPECT_TRUE(master.mailbox_write(st, MAILBOX_TYPE_COE, packet));
    std::vector<std::uint8_t> payload;
    error = 0;
    std::size_t count = 0;
    for (;;) {
        const auto p = master.coe_read(st);
        if (p.size() < 12 || (p[7] >> 4) != 8) {
            ADD_FAILURE() << "no SDO information answer";
            return {};
        }
        ++count;
        if ((p[8] & 0x7F) == 7) {
            error = base::load_u32(p.data() + 12);
            return {};
        }
        EXPECT_EQ(p[8] & 0x7F, opcode + 1);
        payload.insert(payload.end(), p.begin() + 12, p.end());
        const std::uint16_t left = base::load_u16(p.data() + 10);
        if ((p[8] & 0x80) == 0) {
            EXPECT_EQ(left, 0);
            break;
        }
        EXPECT_GT(left, 0);
    }
    if (fragments != nullptr) {
        *fragments = count;
    }
    return payload;
}

TEST_F(CoeTest, SdoInformationDescribesTheDictionary)
{
    load_basic();
    to_preop();
    for (const char* name : {"ai", "drive"}) {
        SCOPED_TRACE(name);
        const std::uint16_t st = station(name);
        const auto& dict = description_.slaves[position(name)].dictionary;
        std::uint32_t error = 0;
        // every object, then the TxPDO mappable ones
        const auto all = sdo_info(*master_, st, 1, bytes_u16(1), error);
        ASSERT_EQ(all.size(), 2 + 2 * dict.size());
        std::size_t tx_mappable = 0;
        for (std::size_t i = 0; i < dict.size(); ++i) {
            EXPECT_EQ(base::load_u16(all.data() + 2 + 2 * i), dict[i].index);
            tx_mappable +=
                std::any_of(dict[i].entries.begin(), dict[i].entries.end(),
                            [](const CoeEntry& e) { return (e.access & COE_TXPDO_MAPPABLE) != 0; })
                    ? 1
                    : 0;
        }
        const auto counts = sdo_info(*master_, st, 1, bytes_u16(0), error);
        ASSERT_EQ(counts.size(), 12u);
        EXPECT_EQ(base::load_u16(counts.data() + 2), dict.size());
        EXPECT_EQ(base::load_u16(counts.data() + 6), tx_mappable);
        const auto tx = sdo_info(*master_, st, 1, bytes_u16(3), error);
        EXPECT_EQ(tx.size(), 2 + 2 * tx_mappable);

        const auto identity = sdo_info(*master_, st, 3, bytes_u16(0x1018), error);
        ASSERT_GE(identity.size(), 6u);
        EXPECT_EQ(base::load_u16(identity.data()), 0x1018);
        EXPECT_EQ(base::load_u16(identity.data() + 2), 0x0023) << "identity type";
        EXPECT_EQ(identity[4], 4) << "highest subindex";
        EXPECT_EQ(identity[5], 9) << "RECORD";
        EXPECT_EQ(std::string(identity.begin() + 6, identity.end()), "Identity");

        const auto product = sdo_info(*master_, st, 5, {0x18, 0x10, 2, 0x10}, error);
        ASSERT_GE(product.size(), 14u);
        EXPECT_EQ(product[2], 2);
        EXPECT_EQ(product[3], 0x10) << "the default value is given";
        EXPECT_EQ(base::load_u16(product.data() + 4), 0x0007);
        EXPECT_EQ(base::load_u16(product.data() + 6), 32);
        EXPECT_EQ(base::load_u16(product.data() + 8), COE_READ_ALL);
        EXPECT_EQ(base::load_u32(product.data() + 10),
                  description_.slaves[position(name)].identity.product_code);
        EXPECT_EQ(std::string(product.begin() + 14, product.end()), "Product code");

        EXPECT_TRUE(sdo_info(*master_, st, 3, bytes_u16(0x2222), error).empty());
        EXPECT_EQ(error, SDO_ABORT_NO_OBJECT);
        EXPECT_TRUE(sdo_info(*master_, st, 5, {0x18, 0x10, 9, 0}, error).empty());
        EXPECT_EQ(error, SDO_ABORT_NO_SUBINDEX);
    }
}

// An object list longer than the read mailbox comes in fragments that count down.
TEST_F(CoeTest, SdoInformationFragmentsLongLists)
{
    SlaveDescription slave = coe_slave("many", 0x03);
    for (std::uint16_t i = 0; i < 150; ++i) {
        CoeObject o;
        o.index = static_cast<std::uint16_t>(0x3000 + 3 * i);
        o.entries.push_back({0, 0x0005, 8, COE_READ_ALL, {static_cast<std::uint8_t>(i)}, "v"});
        slave.dictionary.push_back(o);
    }
    description_.slaves = {slave};
    build();
    to_preop();
    std::uint32_t error = 0;
    std::size_t fragments = 0;
    const auto all = sdo_info(*master_, WireMaster::station(0), 1, bytes_u16(1), error, &fragments);
    ASSERT_EQ(all.size(), 2u + 2 * 150);
    const std::size_t room = MBX_SIZE - 12;
    EXPECT_EQ(fragments, (all.size() + room - 1) / room);
    for (std::uint16_t i = 0; i < 150; ++i) {
        EXPECT_EQ(base::load_u16(all.data() + 2 + 2 * i), 0x3000 + 3 * i);
    }
    // Without SDO information in the device's details the service is not there.
    auto dictionary = std::move(description_.slaves[0].dictionary);
    description_.slaves[0] = coe_slave("many", 0x01);
    description_.slaves[0].dictionary = std::move(dictionary);
    build();
    to_preop();
    ASSERT_TRUE(master_->mailbox_write(WireMaster::station(0), MAILBOX_TYPE_COE,
                                       {0x00, 0x80, 1, 0, 0, 0, 1, 0}));
    const auto p = master_->mailbox_read(WireMaster::station(0));
    ASSERT_GE(p.size(), 10u);
    EXPECT_EQ(p[5] & 0x0F, MAILBOX_TYPE_ERROR);
    EXPECT_EQ(base::load_u16(p.data() + 8), 0x0004) << "service not supported";
}

// ---- emergencies ------------------------------------------------------------------------------

TEST_F(CoeTest, EmergenciesComeFromTheFaultScript)
{
    FaultEmergency early{4, 1, 0x8110, 0x11, {1, 2, 3, 4, 5}};
    FaultEmergency late{4, 20000, 0x5530, 0x01, {}};
    load_basic({early, late});
    to_preop();
    const std::uint16_t st = station("drive");
    auto p = master_->mailbox_read(st);
    ASSERT_EQ(p.size(), 6u + 10u);
    EXPECT_EQ(p[5] & 0x0F, MAILBOX_TYPE_COE);
    EXPECT_EQ(p[7] >> 4, 1) << "emergency service";
    EXPECT_EQ(base::load_u16(p.data() + 8), 0x8110);
    EXPECT_EQ(p[10], 0x11);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 11, p.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(master_->mailbox_read(st).empty()) << "sent once";
    EXPECT_TRUE(master_->mailbox_read(station("ai")).empty()) << "only the drive's";
    // The later one waits for its frame, then comes once, between SDO answers.
    ASSERT_LT(segment_->statistics().ethercat_frames, late.frame) << "start-up took too long";
    while (segment_->statistics().ethercat_frames <= late.frame) {
        master_->fprd(st, 0x0130, 1);
    }
    EXPECT_EQ(master_->upload(st, 0x1000, 0).data, (std::vector<std::uint8_t>{0x92, 1, 2, 0}));
    ASSERT_EQ(master_->emergencies.size(), 1u);
    EXPECT_EQ(base::load_u16(master_->emergencies[0].data() + 8), 0x5530);
    EXPECT_TRUE(master_->mailbox_read(st).empty());
}

// An emergency due with an SDO request goes into the read mailbox ahead of that request's
// answer, as a slave's application may raise one while a transfer runs.
TEST_F(CoeTest, AnEmergencyDueWithAnSdoRequestComesAheadOfItsAnswer)
{
    FaultEmergency with_second{4, 0, 0x8110, 0x11, {1, 2, 3, 4, 5}, 2, 2};
    load_basic({with_second});
    to_preop();
    const std::uint16_t st = station("drive");
    EXPECT_TRUE(master_->mailbox_read(st).empty()) << "not before its request";
    const std::vector<std::uint8_t> upload = {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, upload));
    auto p = master_->mailbox_read(st);
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p[7] >> 4, 3) << "the first request's answer alone";
    EXPECT_TRUE(master_->mailbox_read(st).empty());
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, upload));
    for (int i = 0; i < 2; ++i) {
        p = master_->mailbox_read(st);
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p[7] >> 4, 1) << "emergency service";
        EXPECT_EQ(base::load_u16(p.data() + 8), 0x8110);
    }
    p = master_->mailbox_read(st);
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p[7] >> 4, 3) << "then the answer";
    EXPECT_TRUE(master_->mailbox_read(st).empty()) << "sent with that request alone";
}

// ---- PDO configuration ------------------------------------------------------------------------

// What the master writes into the assignment and mapping in PRE-OP is what the slave then
// expects in its SyncManager lengths; the old lengths are refused with the AL status code of
// their direction.
TEST_F(CoeTest, PdoConfigurationDecidesTheSyncManagerLengths)
{
    struct Case {
        const char* what;
        std::vector<std::uint16_t> rx; // assignment written to 0x1C12 (empty: left alone)
        std::vector<std::uint16_t> tx; // to 0x1C13
        int tx_map_entries;            // entries left in 0x1A00 (-1: left alone)
        std::uint16_t outputs;
        std::uint16_t inputs;
        bool complete_access = false; // assignment and mapping each in one complete access
    };
    const Case cases[] = {
        {"default", {}, {}, -1, 6, 6},
        {"two TxPDOs", {}, {0x1A00, 0x1A01}, -1, 6, 12},
        {"two RxPDOs", {0x1600, 0x1601}, {}, -1, 12, 6},
        {"shorter mapping", {}, {}, 1, 6, 2},
        {"second RxPDO instead of the first", {0x1601}, {}, -1, 6, 6},
        {"two TxPDOs by complete access", {}, {0x1A00, 0x1A01}, -1, 6, 12, true},
        {"one RxPDO by complete access", {0x1601}, {}, -1, 6, 6, true},
        {"shorter mapping by complete access", {}, {}, 1, 6, 2, true},
        {"both by complete access", {0x1600, 0x1601}, {0x1A00, 0x1A01}, -1, 12, 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_basic();
        to_preop();
        const std::size_t drive = position("drive");
        const std::uint16_t st = station("drive");
        const auto write = [&](std::uint16_t index, const std::vector<std::uint16_t>& pdos) {
            if (c.complete_access) {
                assign_complete(st, index, pdos);
            } else {
                assign(st, index, pdos);
            }
        };
        if (!c.rx.empty()) {
            write(0x1C12, c.rx);
        }
        if (!c.tx.empty()) {
            write(0x1C13, c.tx);
        }
        if (c.tx_map_entries >= 0 && c.complete_access) {
            // Subindex 0 and the entries that stay: Statusword and Position actual value.
            std::vector<std::uint8_t> map = {static_cast<std::uint8_t>(c.tx_map_entries), 0};
            const std::uint8_t entries[2][4] = {{0x10, 0x00, 0x41, 0x60}, {0x20, 0x00, 0x64, 0x60}};
            for (int k = 0; k < c.tx_map_entries; ++k) {
                map.insert(map.end(), entries[k], entries[k] + 4);
            }
            ASSERT_EQ(master_->download(st, 0x1A00, 0, map, Download::Normal, true).abort, 0u);
        } else if (c.tx_map_entries >= 0) {
            ASSERT_EQ(master_
                          ->download(st, 0x1A00, 0, {static_cast<std::uint8_t>(c.tx_map_entries)},
                                     Download::Expedited)
                          .abort,
                      0u);
        }
        EXPECT_EQ(lengths_by_coe(st), std::make_pair(c.outputs, c.inputs));
        const auto& described = description_.slaves[drive].process_data;
        std::uint32_t logical = 0x10000;
        if (c.outputs != described.sm2_length || c.inputs != described.sm3_length) {
            configure_process_data(drive, described.sm2_length, described.sm3_length, logical);
            fpwr_al(st, 0x04);
            EXPECT_EQ(master_->fprd(st, 0x0130, 1)[0], 0x12) << "refused, still PRE-OP";
            EXPECT_EQ(master_->al_status_code(st),
                      c.outputs != described.sm2_length ? 0x001D : 0x001E);
            fpwr_al(st, 0x12); // acknowledge
        }
        logical = 0x10000;
        configure_process_data(drive, c.outputs, c.inputs, logical);
        fpwr_al(st, 0x04);
        EXPECT_EQ(master_->fprd(st, 0x0130, 1)[0], 0x04)
            << "code " << std::hex << master_->al_status_code(st);
        // Outside PRE-OP the configuration stays as it is.
        const auto refused = master_->download(st, 0x1C13, 0, {0}, Download::Expedited);
        EXPECT_EQ(refused.abort, SDO_ABORT_STATE);
        EXPECT_EQ(master_->upload(st, 0x1C13, 0).abort, 0u) << "still readable";
    }
}

// ---- a whole start-up over the wire -----------------------------------------------------------

// basic.xml from INIT to OP: the mailbox slaves get their process data lengths from the PDO
// configuration read (and, for the drive, written) over CoE, the others from the SII; the
// outputs then come back in the inputs through one LRW.
TEST_F(CoeTest, BasicSegmentReachesOpWithPdosMappedByCoe)
{
    load_basic();
    to_preop();
    std::uint32_t logical = 0x10000;
    std::uint16_t expected_wkc = 0;
    struct Area {
        std::uint32_t out = 0, in = 0;
        std::uint16_t out_len = 0, in_len = 0;
    };
    std::vector<Area> areas(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        SCOPED_TRACE(description_.slaves[i].name);
        const std::uint16_t st = WireMaster::station(i);
        std::uint16_t outputs = sii_[i].process_data.sm2_length;
        std::uint16_t inputs = sii_[i].process_data.sm3_length;
        if ((sii_[i].mailbox.protocols & MBX_COE) != 0) {
            if (description_.slaves[i].name == "drive") {
                assign(st, 0x1C13, {0x1A00, 0x1A01}); // position and velocity
            }
            std::tie(outputs, inputs) = lengths_by_coe(st);
        }
        areas[i].out = logical;
        areas[i].out_len = outputs;
        areas[i].in = logical + outputs;
        areas[i].in_len = inputs;
        expected_wkc = static_cast<std::uint16_t>(
            expected_wkc + configure_process_data(i, outputs, inputs, logical));
    }
    EXPECT_EQ(areas[position("drive")].in_len, 12) << "both TxPDOs assigned";
    EXPECT_EQ(areas[position("ai")].in_len, 16);
    ASSERT_TRUE(master_->request_state(0x04, count_));
    std::vector<std::uint8_t> image(logical - 0x10000, 0);
    for (std::size_t i = 0; i < count_; ++i) {
        for (std::uint16_t b = 0; b < areas[i].out_len; ++b) {
            image[areas[i].out - 0x10000 + b] = static_cast<std::uint8_t>(0x10 * i + b + 1);
        }
    }
    auto cycle = [&] {
        std::vector<std::uint8_t> data = image;
        EXPECT_EQ(master_->datagram(base::LRW, 0x10000, data), expected_wkc);
        return data;
    };
    cycle();
    ASSERT_TRUE(master_->request_state(0x08, count_));
    cycle();
    const auto back = cycle();
    for (std::size_t i = 0; i < count_; ++i) {
        SCOPED_TRACE(description_.slaves[i].name);
        EXPECT_EQ(master_->fprd(WireMaster::station(i), 0x0130, 1)[0], 0x08);
        const std::size_t mirrored = std::min(areas[i].out_len, areas[i].in_len);
        for (std::size_t b = 0; b < mirrored; ++b) {
            EXPECT_EQ(back[areas[i].in - 0x10000 + b], image[areas[i].out - 0x10000 + b]);
        }
    }
}

// ---- every size through every mailbox --------------------------------------------------------

// The servo with its mailboxes at 0x1800 (receive) and 0x1E00 (send) of this size, and what else
// the test puts inside.
std::string servo(std::uint16_t mailbox, const std::string& inside, const std::string& faults = "")
{
    return "<Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\">\n<Mailbox Out=\"" +
           std::to_string(mailbox) + "\" In=\"" + std::to_string(mailbox) +
           "\" OutStart=\"0x1800\" InStart=\"0x1E00\"/>\n" + inside + "</Slave>\n" + faults;
}

// The bytes of a pattern repeated to `size` bytes.
std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& pattern, std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = pattern[i % pattern.size()];
    }
    return out;
}

class CoeMailboxSizeTest : public CoeTest, public ::testing::WithParamInterface<std::uint16_t> {};

// Sizes around what one packet carries (the mailbox's data room less ten bytes of CoE and SDO
// headers) and far beyond it, in every way a master may move them: uploads the server answers
// expedited, normal or in segments, downloads expedited, normal and segmented, with and without
// complete access.
TEST_P(CoeMailboxSizeTest, TransfersOfEverySizeBothWays)
{
    const std::uint16_t mailbox = GetParam();
    const std::size_t capacity = mailbox - 6u; // data room of one mailbox packet
    std::vector<std::size_t> sizes = {1, 4, 5, capacity - 10, capacity - 9, 2 * capacity, 65536};
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    sizes.erase(std::remove(sizes.begin(), sizes.end(), std::size_t{0}), sizes.end());
    std::string objects;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        for (const char* entries : {"", " Entries=\"1\""}) {
            const std::size_t index = (*entries != 0 ? 0x2100 : 0x2000) + k;
            objects += "<Object Index=\"" + std::to_string(index) +
                       "\" Type=\"OCTET_STRING\" Bytes=\"" + std::to_string(sizes[k]) + "\"" +
                       entries + " Default=\"A1B2C3\"/>\n";
        }
    }
    load_text(servo(mailbox, objects));
    to_preop();
    ASSERT_EQ(master_->mailbox(station("drive")).out_size, mailbox) << "the SII tells the size";
    const std::uint16_t st = station("drive");
    // What the first answer of an upload carries, then each segment.
    const std::size_t first = capacity - 10;
    const std::size_t per_segment = mailbox - 9u;
    auto segments_for = [&](std::size_t size) -> std::size_t {
        return size <= 4 || size <= first ? 0 : (size - first + per_segment - 1) / per_segment;
    };
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const std::size_t size = sizes[k];
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const auto var = static_cast<std::uint16_t>(0x2000 + k);
        const auto array = static_cast<std::uint16_t>(0x2100 + k);
        const auto initial = repeated({0xA1, 0xB2, 0xC3}, size);

        // 64 KiB through 16-byte mailboxes takes almost ten thousand segments: once each way.
        const bool every_way = size < 4096 || mailbox > 16;
        auto up = master_->upload(st, var, 0);
        ASSERT_EQ(up.abort, 0u) << std::hex << up.abort;
        EXPECT_EQ(up.data, initial);
        EXPECT_EQ(up.segments, segments_for(size));
        if (!every_way) {
            const auto data = repeated({0x5A, 0x0F, 0x77, 0x01}, size);
            ASSERT_EQ(master_->download(st, var, 0, data, Download::Segmented).abort, 0u);
            EXPECT_EQ(master_->upload(st, var, 0).data, data) << "read back";
            continue;
        }
        up = master_->upload(st, array, 1, true);
        ASSERT_EQ(up.abort, 0u) << std::hex << up.abort;
        EXPECT_EQ(up.data, initial) << "complete access from subindex 1";
        EXPECT_EQ(up.segments, segments_for(size));
        up = master_->upload(st, array, 0, true);
        ASSERT_EQ(up.abort, 0u) << std::hex << up.abort;
        ASSERT_EQ(up.data.size(), size + 2) << "complete access from subindex 0";
        EXPECT_EQ(up.data[0], 1);
        EXPECT_EQ(up.segments, segments_for(size + 2));

        std::vector<Download> ways = {Download::Segmented};
        if (size <= 4) {
            ways.push_back(Download::Expedited);
        }
        if (size <= first) {
            ways.push_back(Download::Normal);
        }
        for (const Download how : ways) {
            for (const bool ca : {false, true}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(how)) + (ca ? " complete" : ""));
                if (ca && how == Download::Expedited) {
                    continue;
                }
                const auto data = repeated(
                    {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(how), ca, 0x5A, 7},
                    size);
                const std::uint16_t index = ca ? array : var;
                const auto down = master_->download(st, index, ca ? 1 : 0, data, how, ca);
                ASSERT_TRUE(down.answered);
                ASSERT_EQ(down.abort, 0u) << std::hex << down.abort;
                if (how == Download::Segmented) {
                    EXPECT_EQ(down.segments, (size + per_segment - 1) / per_segment);
                }
                EXPECT_EQ(master_->upload(st, index, ca ? 1 : 0, ca).data, data) << "read back";
            }
        }
    }
}

// SDO information answers of every length come in as many fragments as the read mailbox needs,
// counting down: object lists, and names longer than a whole mailbox.
TEST_P(CoeMailboxSizeTest, SdoInformationInFragments)
{
    const std::uint16_t mailbox = GetParam();
    std::string name;
    for (int i = 0; name.size() < 2u * mailbox + 3u; ++i) {
        name += "Name part " + std::to_string(i) + ", ";
    }
    load_text(servo(mailbox, "<Object Index=\"0x2000\" Type=\"UDINT\" Name=\"" + name +
                                 "\" Default=\"04030201\"/>\n"));
    to_preop();
    const std::uint16_t st = station("drive");
    const std::size_t room = mailbox - 12u; // after the mailbox, CoE and information headers
    auto fragments_for = [&](std::size_t payload) { return (payload + room - 1) / room; };
    std::uint32_t error = 0;
    std::size_t fragments = 0;

    const auto object = sdo_info(*master_, st, 3, bytes_u16(0x2000), error, &fragments);
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(object.size(), 6 + name.size());
    EXPECT_EQ(std::string(object.begin() + 6, object.end()), name);
    EXPECT_EQ(object[5], 7) << "VAR";
    EXPECT_EQ(fragments, fragments_for(object.size()));

    const auto entry = sdo_info(*master_, st, 5, {0x00, 0x20, 0, 0x10}, error, &fragments);
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(entry.size(), 14 + name.size());
    EXPECT_EQ(base::load_u32(entry.data() + 10), 0x01020304u) << "default value";
    EXPECT_EQ(std::string(entry.begin() + 14, entry.end()), name);
    EXPECT_EQ(fragments, fragments_for(entry.size()));

    const auto& dict = description_.slaves[0].dictionary;
    const auto all = sdo_info(*master_, st, 1, bytes_u16(1), error, &fragments);
    ASSERT_EQ(all.size(), 2 + 2 * dict.size());
    for (std::size_t i = 0; i < dict.size(); ++i) {
        EXPECT_EQ(base::load_u16(all.data() + 2 + 2 * i), dict[i].index);
    }
    EXPECT_EQ(fragments, fragments_for(all.size()));
}

INSTANTIATE_TEST_SUITE_P(Mailboxes, CoeMailboxSizeTest, ::testing::Values(16, 128, 1486));

// ---- scripted aborts at every phase ------------------------------------------------------------

// An abort from the fault script where it names: the initiate, a segment by its number or the
// last one, of uploads, downloads or both. An aborted download takes nothing, and after any abort
// the transfer is over.
TEST_F(CoeTest, ScriptedAbortsStrikeWhereTheyAreAimed)
{
    // 400 bytes through 128-byte mailboxes: uploads answer 112 bytes, then three segments of up to
    // 119; downloads send four segments of up to 119.
    struct Case {
        const char* what;
        const char* fault; // attributes beyond Slave, Index and Code
        int upload;        // segments answered before the abort; -1: no abort
        int download;
    };
    const Case cases[] = {
        {"initiate", "", 0, 0},
        {"initiate of downloads", "Direction=\"Download\"", -1, 0},
        {"initiate of uploads", "Phase=\"Initiate\" Direction=\"Upload\"", 0, -1},
        {"first upload segment", "Segment=\"1\" Direction=\"Upload\"", 0, -1},
        {"second download segment", "Segment=\"2\" Direction=\"Download\"", -1, 1},
        {"third segment", "Segment=\"3\"", 2, 2},
        {"last segment", "Phase=\"Last\"", 2, 3},
        {"a segment past the end", "Segment=\"9\"", -1, -1},
        {"another subindex", "Subindex=\"1\"", -1, -1},
    };
    const auto initial = repeated({0x11, 0x22}, 400);
    const auto other = repeated({0x33}, 400);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load_text(servo(128,
                        "<Object Index=\"0x2000\" Type=\"OCTET_STRING\" Bytes=\"400\" "
                        "Default=\"1122\"/>\n",
                        "<Faults><SdoAbort Slave=\"drive\" Index=\"0x2000\" Code=\"0x08000021\" " +
                            std::string(c.fault) + "/></Faults>\n"));
        to_preop();
        const std::uint16_t st = station("drive");
        const auto up = master_->upload(st, 0x2000, 0);
        ASSERT_TRUE(up.answered);
        EXPECT_EQ(up.abort, c.upload < 0 ? 0u : 0x08000021u) << std::hex << up.abort;
        if (c.upload >= 0) {
            EXPECT_EQ(up.segments, static_cast<std::size_t>(c.upload));
            // The transfer is over: a further segment request has nothing to answer.
            ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, WireMaster::sdo(0x60, 0, 0)));
            SdoResult after;
            std::vector<std::uint8_t> p;
            master_->sdo_answer(st, p, after);
            EXPECT_EQ(after.abort, SDO_ABORT_COMMAND);
        } else {
            EXPECT_EQ(up.data, initial);
        }
        const auto down = master_->download(st, 0x2000, 0, other, Download::Segmented);
        ASSERT_TRUE(down.answered);
        EXPECT_EQ(down.abort, c.download < 0 ? 0u : 0x08000021u) << std::hex << down.abort;
        if (c.download >= 0) {
            EXPECT_EQ(down.segments, static_cast<std::size_t>(c.download));
        }
        const auto back = master_->upload(st, 0x2000, 0, false);
        if (back.abort == 0) {
            EXPECT_EQ(back.data, c.download < 0 ? other : initial) << "aborted: nothing taken";
        }
    }
    // A segment request with the toggle out of turn ends an upload with the toggle abort.
    load_text(servo(128, "<Object Index=\"0x2000\" Type=\"OCTET_STRING\" Bytes=\"400\"/>\n"));
    to_preop();
    const std::uint16_t st = station("drive");
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, WireMaster::sdo(0x40, 0x2000, 0)));
    SdoResult r;
    std::vector<std::uint8_t> p;
    ASSERT_TRUE(master_->sdo_answer(st, p, r));
    ASSERT_TRUE(master_->mailbox_write(st, MAILBOX_TYPE_COE, WireMaster::sdo(0x70, 0, 0)));
    EXPECT_FALSE(master_->sdo_answer(st, p, r));
    EXPECT_EQ(r.abort, SDO_ABORT_TOGGLE);
    EXPECT_EQ(base::load_u16(p.data() + 9), 0x2000) << "the abort names the object";
}

// ---- emergencies: when, how many, and not in BOOT -----------------------------------------------

TEST_F(CoeTest, EmergenciesComeAtTheirFrameInBurstsButNotInBoot)
{
    const std::uint64_t frame = 400;
    const std::string at = std::to_string(frame);
    load_text("<Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\"/>\n"
              "<Faults>\n"
              "<Emergency Slave=\"drive\" Frame=\"" +
              at +
              "\" Code=\"0xFF01\" Count=\"5\"/>\n"
              "<Emergency Slave=\"drive\" Frame=\"" +
              at +
              "\" Code=\"0xFF02\"/>\n"
              "<Emergency Slave=\"drive\" Frame=\"" +
              at +
              "\" Code=\"0xFF03\" Data=\"0102\"/>\n"
              "<Emergency Slave=\"drive\" Frame=\"1\" Code=\"0x1000\"/>\n"
              "</Faults>\n");
    ASSERT_EQ(master_->assign_stations(), 1u);
    const std::uint16_t st = WireMaster::station(0);
    // BOOT, with the bootstrap mailbox: CoE does not run, so no emergency comes.
    master_->set_mailbox(st, {0x1000, 244, 0x1234, 244});
    ASSERT_TRUE(master_->request_state(0x03, 1));
    EXPECT_TRUE(master_->mailbox_read(st).empty()) << "no emergency in BOOT";
    ASSERT_TRUE(master_->request_state(0x01, 1));
    ASSERT_EQ(master_->fpwr(st, 0x0806, {0}), 1); // off first: an enabled one keeps its settings
    ASSERT_EQ(master_->fpwr(st, 0x080E, {0}), 1);
    master_->set_mailbox(st, {0x1000, 256, 0x1200, 256});
    ASSERT_TRUE(master_->request_state(0x02, 1));
    auto p = master_->mailbox_read(st);
    ASSERT_EQ(p.size(), 16u) << "the emergency of frame 1 comes in PRE-OP";
    EXPECT_EQ(base::load_u16(p.data() + 8), 0x1000);

    // Frame by frame up to the burst: it shows in the read mailbox right after its frame.
    ASSERT_LT(segment_->statistics().ethercat_frames, frame);
    std::uint16_t wkc = 0;
    while (segment_->statistics().ethercat_frames < frame) {
        master_->fprd(st, 0x1200, 256, &wkc);
        ASSERT_EQ(wkc, 0);
    }
    std::vector<std::uint16_t> codes;
    for (;;) {
        p = master_->mailbox_read(st, 1);
        if (p.empty()) {
            break;
        }
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p[7] >> 4, 1) << "emergency service";
        codes.push_back(base::load_u16(p.data() + 8));
    }
    EXPECT_EQ(codes,
              (std::vector<std::uint16_t>{0xFF01, 0xFF01, 0xFF01, 0xFF01, 0xFF01, 0xFF02, 0xFF03}));
    EXPECT_TRUE(master_->mailbox_read(st).empty()) << "each sent once";
}

// ---- process data through the PDO mapping ------------------------------------------------------

// The master reassigns and remaps the drive's PDOs in PRE-OP; in OP the outputs reach the objects
// the new RxPDO maps, and the inputs are laid out as the new TxPDO maps them, each input object
// taking the value of the output entry at its place.
TEST_F(CoeTest, ReassignedPdosCarryTheirObjects)
{
    load_text("<Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\"/>\n");
    to_preop();
    const std::uint16_t st = station("drive");
    assign(st, 0x1C12, {0x1601}); // controlword, target velocity
    ASSERT_EQ(master_->download(st, 0x1A01, 0, {0}, Download::Expedited).abort, 0u);
    ASSERT_EQ(master_->download(st, 0x1A01, 1, bytes_u32(0x60610008), Download::Expedited).abort,
              0u);
    ASSERT_EQ(master_->download(st, 0x1A01, 2, bytes_u32(0x606C0020), Download::Expedited).abort,
              0u);
    ASSERT_EQ(master_->download(st, 0x1A01, 0, {2}, Download::Expedited).abort, 0u);
    assign(st, 0x1C13, {0x1A01}); // modes of operation display, velocity actual value
    EXPECT_EQ(lengths_by_coe(st), std::make_pair(std::uint16_t{6}, std::uint16_t{5}));
    std::uint32_t logical = 0x10000;
    EXPECT_EQ(configure_process_data(0, 6, 5, logical), 3);
    ASSERT_TRUE(master_->request_state(0x04, 1)) << std::hex << master_->al_status_code(st);
    ASSERT_TRUE(master_->request_state(0x08, 1));
    std::vector<std::uint8_t> image = {0x34, 0x12, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
    for (int cycle = 0; cycle < 2; ++cycle) {
        std::vector<std::uint8_t> data = image;
        EXPECT_EQ(master_->datagram(base::LRW, 0x10000, data), 3);
        image.resize(6);
        image.insert(image.end(), data.begin() + 6, data.end());
    }
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 6, image.end()),
              (std::vector<std::uint8_t>{0x34, 0x44, 0x33, 0x22, 0x11}))
        << "0x6061 from the controlword's low byte, 0x606C from the target velocity";
    EXPECT_EQ(master_->upload(st, 0x6040, 0).data, bytes_u16(0x1234)) << "outputs reach objects";
    EXPECT_EQ(master_->upload(st, 0x60FF, 0).data, bytes_u32(0x11223344));
    EXPECT_EQ(master_->upload(st, 0x606C, 0).data, bytes_u32(0x11223344)) << "so do inputs";
    EXPECT_EQ(master_->upload(st, 0x6061, 0).data, std::vector<std::uint8_t>{0x34});
    EXPECT_EQ(master_->upload(st, 0x607A, 0).data, bytes_u32(0)) << "not mapped: untouched";
}

// A slave whose description lists its PDOs but no dictionary (an ESI without one) gets the PDO
// objects from them, which a configuration tool's commands then write in PRE-OP.
TEST_F(CoeTest, PdoObjectsOfADescriptionWithoutDictionary)
{
    std::string error;
    ASSERT_TRUE(load_segment_description_text(
        "<Segment><Slave Name=\"drive\" Esi=\"tarn-servo.xml\" Device=\"TN-SD5001\"/></Segment>\n",
        std::string(TARN_EXAMPLES_DIR) + "/segments", "t.xml", DescriptionOptions{}, description_,
        error))
        << error;
    description_.slaves[0].dictionary.clear();
    build();
    to_preop();
    const std::uint16_t st = station("drive");
    // The default assignment and mapping, as the description gives them.
    EXPECT_EQ(master_->upload(st, 0x1C12, 0).data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(master_->upload(st, 0x1C12, 1).data, bytes_u16(0x1600));
    EXPECT_EQ(master_->upload(st, 0x1C12, 2).data, bytes_u16(0)) << "a slot for the other";
    EXPECT_EQ(master_->upload(st, 0x1C13, 1).data, bytes_u16(0x1A00));
    EXPECT_EQ(master_->upload(st, 0x1A01, 0).data, std::vector<std::uint8_t>{2});
    EXPECT_EQ(master_->upload(st, 0x1600, 2).data, bytes_u32(0x607A0020));
    EXPECT_EQ(lengths_by_coe(st), std::make_pair(std::uint16_t{6}, std::uint16_t{6}));
    // Both TxPDOs, the second cut to its statusword: 6 + 2 bytes of inputs.
    assign_complete(st, 0x1C13, {0x1A00, 0x1A01});
    ASSERT_EQ(
        master_->download(st, 0x1A01, 0, {1, 0, 0x10, 0x00, 0x41, 0x60}, Download::Normal, true)
            .abort,
        0u);
    // Only what a PDO of the direction maps may be mapped.
    EXPECT_EQ(
        master_->download(st, 0x1A01, 0, {1, 0, 0x10, 0x00, 0x40, 0x60}, Download::Normal, true)
            .abort,
        SDO_ABORT_NOT_MAPPABLE)
        << "the controlword is an output";
    EXPECT_EQ(lengths_by_coe(st), std::make_pair(std::uint16_t{6}, std::uint16_t{8}));
    std::uint32_t logical = 0x10000;
    EXPECT_EQ(configure_process_data(0, 6, 8, logical), 3);
    ASSERT_TRUE(master_->request_state(0x04, 1)) << std::hex << master_->al_status_code(st);
    EXPECT_EQ(master_->download(st, 0x1C13, 0, {0}, Download::Expedited).abort, SDO_ABORT_STATE)
        << "in PRE-OP only";
}

} // namespace
} // namespace tarn::sim::test
