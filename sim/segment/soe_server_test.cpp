// The SoE server as a master meets it on the wire: reads of every element, fragmented answers,
// writes of one packet and of fragments (known and open length), aborts, the refusals with their
// error codes, the procedure command's notification and the slave-info packets. The master here
// is the tests' own, built only on the frame format.
#include "base/soe_wire.h"
#include "sim/description/description.h"
#include "sim/segment/soe_server.h"
#include "sim/segment/wire_master_test_support.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tarn::sim::test {
namespace {

using namespace tarn::base;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kBuffer = SoeServer::kDataBuffer;

// The `idn` argument fills the header field that an incomplete write packet uses for
// FragmentsLeft, so callers that send a fragment with more to follow pass the remaining count
// there and the real IDN only in the last packet.
Bytes header(std::uint8_t opcode, std::uint8_t drive, std::uint16_t idn,
             std::uint8_t elements = SOE_ELEMENT_VALUE, bool error = false, bool incomplete = false)
{
    Bytes h(SOE_HEADER_SIZE);
    soe_set_header(h.data(), soe_header_byte(opcode, drive, error, incomplete), elements, idn);
    return h;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A list value as a write carries it: current length, maximum length, the items.
Bytes list(std::size_t n)
{
    Bytes b(SOE_LIST_HEADER_SIZE);
    // The 16-bit field clips instead of wrapping: 0x10000 items state 0xFFFF, where a plain cast
    // would state 0.
    store_u16(b.data(), static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF)));
    store_u16(b.data() + 2, 0xFFFF);
    for (std::size_t i = 0; i < n; ++i) {
        // The bytes run 5, 18, 31 and so on, and as 13 is odd they repeat only after 256 items.
        // Neighbouring fragments therefore differ, and a swapped or shifted one shows when the
        // value is compared.
        b.push_back(static_cast<std::uint8_t>(i * 13 + 5));
    }
    return b;
}

// Each test calls load before any other helper, since load builds the segment and the master and
// sets room_. Replies are taken strictly in the order they arrive, so a test has to consume every
// packet a request causes before it starts the next exchange, or a leftover packet is taken for
// the new answer.
class SoeTest : public ::testing::Test {
protected:
    // Builds a one-slave segment whose two mailboxes both have the given size and brings the slave
    // to where it answers mailbox requests. It returns void because the ASSERT_ macros leave the
    // function with a plain return; the helpers that return values use EXPECT_ and ADD_FAILURE
    // instead.
    void load(std::uint16_t mailbox)
    {
        const std::string size = std::to_string(mailbox);
        std::string error;
        ASSERT_TRUE(load_segment_description_text(
            "<Segment>\n<Slave Name=\"drive\" Esi=\"tarn-sercos.xml\" Device=\"TN-SS7001\">"
            "<Mailbox Out=\"" +
                size + "\" In=\"" + size + "\"/></Slave>\n</Segment>\n",
            std::string(TARN_EXAMPLES_DIR) + "/segments", "t.xml", DescriptionOptions{},
            description_, error))
            << error;
        segment_ = Segment::create(description_, error);
        ASSERT_NE(segment_, nullptr) << error;
        segment_->set_time_source([this] { return now_; });
        master_ = std::make_unique<WireMaster>(*segment_, now_);
        ASSERT_EQ(master_->assign_stations(), 1u);
        SiiContent sii;
        ASSERT_TRUE(parse_sii(master_->read_sii(WireMaster::station(0)), sii, nullptr, error))
            << error;
        const auto& m = sii.mailbox;
        ASSERT_TRUE((m.protocols & MBX_SOE) != 0);
        // The offsets and sizes come from the slave's own SII rather than from the description
        // text, and they have to be in place before the state request, as EtherCAT mailbox traffic
        // needs its windows configured first.
        master_->set_mailbox(station(), {m.rx_offset, m.rx_size, m.tx_offset, m.tx_size});
        ASSERT_TRUE(master_->request_state(0x02, 1));
        // The 6 bytes are the mailbox header, so a mailbox of 40 bytes leaves 34 for a SoE packet,
        // its own header included.
        room_ = mailbox - 6u;
    }
    static std::uint16_t station() { return WireMaster::station(0); }

    // The next SoE packet (behind its mailbox header), empty when none came.
    Bytes next()
    {
        // A reply too short for a mailbox header counts as no packet. A packet of another type
        // fails the expectation but is still returned, and only the low four bits of byte 5 are
        // compared because the type shares that byte with other bits.
        Bytes packet = master_->mailbox_read(station());
        if (packet.size() < 6) {
            return {};
        }
        EXPECT_EQ(packet[5] & 0x0F, MAILBOX_TYPE_SOE);
        return Bytes(packet.begin() + 6, packet.end());
    }
    void send(const Bytes& soe) { ASSERT_TRUE(master_->mailbox_write(station(), 5, soe)); }

    // A read's answer put together from its fragments; fragments counted.
    Bytes read(std::uint8_t drive, std::uint16_t idn, std::uint8_t elements, std::size_t* count,
               std::uint16_t* error = nullptr)
    {
        // One request is sent and packets are then collected until one arrives without the
        // incomplete flag. An error answer ends the loop at once, discards what was collected and
        // returns an empty value, so a caller that must tell a refusal from an empty value passes
        // `error`. That variable is written only on a refusal, and the error packet is included in
        // the count.
        send(header(SOE_OPCODE_READ_REQUEST, drive, idn, elements));
        Bytes value;
        *count = 0;
        for (;;) {
            const Bytes p = next();
            if (p.size() < SOE_HEADER_SIZE) {
                ADD_FAILURE() << "no answer";
                return value;
            }
            ++*count;
            EXPECT_EQ(soe_opcode(p.data()), SOE_OPCODE_READ_RESPONSE);
            EXPECT_EQ(soe_drive(p.data()), drive);
            EXPECT_EQ(soe_elements(p.data()), elements);
            EXPECT_LE(p.size(), room_);
            if (soe_error(p.data())) {
                EXPECT_EQ(p.size(), SOE_ERROR_ANSWER_SIZE);
                if (error != nullptr) {
                    *error = load_u16(p.data() + SOE_HEADER_SIZE);
                }
                return {};
            }
            value.insert(value.end(), p.begin() + SOE_HEADER_SIZE, p.end());
            if (!soe_incomplete(p.data())) {
                // The IDN is compared on the final packet only, because in the earlier ones the
                // same field holds FragmentsLeft.
                EXPECT_EQ(soe_idn(p.data()), idn);
                return value;
            }
        }
    }
    Bytes read(std::uint8_t drive, std::uint16_t idn, std::uint8_t elements = SOE_ELEMENT_VALUE)
    {
        std::size_t count = 0;
        return read(drive, idn, elements, &count);
    }

    // A write in fragments of the mailbox's room, counting down from `first_left` (0 counts the
    // fragments); the drive's error code, 0 for a plain answer.
    std::uint16_t write(std::uint8_t drive, std::uint16_t idn, const Bytes& value,
                        bool streamed = false, std::uint8_t elements = SOE_ELEMENT_VALUE)
    {
        const std::size_t room = room_ - SOE_HEADER_SIZE;
        // An empty value still takes one packet, since the request has to reach the drive; the
        // rounded-up division alone would give 0.
        std::size_t count = value.size() <= room ? 1 : (value.size() + room - 1) / room;
        if (streamed && value.size() % room == 0) {
            // With a value that fills its last fragment exactly, a write of open length ends in a
            // packet that carries only the header.
            ++count; // an empty last fragment
        }
        for (std::size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            // The limit matters for that empty last fragment: its start is held at the end of the
            // value, so n becomes 0 and both iterators stay in range.
            const std::size_t from = std::min(value.size(), i * room);
            const std::size_t n = std::min(room, value.size() - from);
            // `streamed` chooses where the countdown starts. A known length of three fragments
            // sends 2, then 1, then the IDN; an open length sends 0xFFFF, 0xFFFE and so on until
            // the last packet, which carries the IDN and no incomplete flag.
            const auto left = static_cast<std::uint16_t>(streamed ? 0xFFFF - i : count - 1 - i);
            send(join(
                header(SOE_OPCODE_WRITE_REQUEST, drive, last ? idn : left, elements, false, !last),
                Bytes(value.begin() + static_cast<std::ptrdiff_t>(from),
                      value.begin() + static_cast<std::ptrdiff_t>(from + n))));
        }
        return answer(drive, idn, elements);
    }
    // Takes the single answer that a whole write gets, however many fragments it had. The response
    // has to echo drive, IDN and elements; success is a bare header and a refusal adds the 2-byte
    // code.
    std::uint16_t answer(std::uint8_t drive, std::uint16_t idn,
                         std::uint8_t elements = SOE_ELEMENT_VALUE)
    {
        const Bytes p = next();
        if (p.size() < SOE_HEADER_SIZE) {
            ADD_FAILURE() << "no answer";
            // This differs from the 0 of an accepted write, so a silent drive cannot pass as
            // success.
            return 0xFFFF;
        }
        EXPECT_EQ(soe_opcode(p.data()), SOE_OPCODE_WRITE_RESPONSE);
        EXPECT_EQ(soe_drive(p.data()), drive);
        EXPECT_EQ(soe_idn(p.data()), idn);
        EXPECT_EQ(soe_elements(p.data()), elements);
        if (!soe_error(p.data())) {
            EXPECT_EQ(p.size(), SOE_HEADER_SIZE);
            return 0;
        }
        EXPECT_EQ(p.size(), SOE_ERROR_ANSWER_SIZE);
        return load_u16(p.data() + SOE_HEADER_SIZE);
    }

    // The segment reads this clock through the lambda set in load, which captures the fixture.
    // Members are destroyed in reverse order, so the master goes before the segment it was built
    // on, and the clock goes last.
    std::uint64_t now_ = 1'000'000;
    SegmentDescription description_;
    std::unique_ptr<Segment> segment_;
    std::unique_ptr<WireMaster> master_;
    std::size_t room_ = 0;
};

TEST_F(SoeTest, ElementsOfAnIdnComeInTheirOrder)
{
    load(128);
    // Values are little-endian: 1000 is 0x03E8 and arrives as E8 03. Likewise the maximum of 65000
    // is 0xFDE8 and follows the minimum without a gap.
    EXPECT_EQ(read(0, 1), (Bytes{0xE8, 0x03})) << "1000 us";
    EXPECT_EQ(read(0, 1, SOE_ELEMENT_ATTRIBUTE), (Bytes{0, 0, 1, 0}));
    EXPECT_EQ(read(0, 1, SOE_ELEMENT_MINIMUM | SOE_ELEMENT_MAXIMUM), (Bytes{125, 0, 0xE8, 0xFD}));
    // Text comes in the form of a list: current length 2, maximum length 2, then the characters.
    EXPECT_EQ(read(0, 1, SOE_ELEMENT_UNIT), (Bytes{2, 0, 2, 0, 'u', 's'}));
    EXPECT_EQ(read(0, 1, SOE_ELEMENT_DATA_STATE | SOE_ELEMENT_VALUE), (Bytes{0, 0, 0xE8, 0x03}));
    const Bytes idns = read(0, 17);
    ASSERT_GE(idns.size(), 4u);
    EXPECT_EQ(load_u16(idns.data()), idns.size() - 4) << "the IDN list's current length";
    EXPECT_EQ(load_u16(idns.data() + 4), 1) << "S-0-0001 first";
}

TEST_F(SoeTest, RefusalsAnswerWithTheirErrorCodes)
{
    load(128);
    // `write` selects the direction, and `value` is used by the write cases only. Each write value
    // is meant to break one rule: {100, 0} lies under the minimum of 125, 0xFFFF is above 65000,
    // and {5, 0, 5, 0, 1} states five bytes but brings one.
    struct Case {
        const char* name;
        bool write;
        std::uint16_t idn;
        std::uint8_t elements;
        Bytes value;
        std::uint16_t code;
    };
    const Case cases[] = {
        {"no such IDN", false, 0x0FFF, SOE_ELEMENT_VALUE, {}, SOE_ERROR_NO_IDN},
        {"no element", false, 1, 0, {}, SOE_ERROR_NO_ELEMENT},
        {"no unit", false, kBuffer, SOE_ELEMENT_UNIT, {}, SOE_ERROR_NO_UNIT},
        {"no minimum", false, 36, SOE_ELEMENT_MINIMUM, {}, SOE_ERROR_NO_MINIMUM},
        {"write of no IDN", true, 0x0FFF, SOE_ELEMENT_VALUE, {1, 0}, SOE_ERROR_NO_IDN},
        {"write of the name", true, 1, SOE_ELEMENT_NAME, {1, 0}, SOE_ERROR_NAME_READ_ONLY},
        {"read-only value", true, 17, SOE_ELEMENT_VALUE, {0, 0, 0, 0}, SOE_ERROR_DATA_READ_ONLY},
        {"too short", true, 1, SOE_ELEMENT_VALUE, {1}, SOE_ERROR_DATA_TOO_SHORT},
        {"empty", true, 1, SOE_ELEMENT_VALUE, {}, SOE_ERROR_DATA_TOO_SHORT},
        {"too long", true, 1, SOE_ELEMENT_VALUE, {1, 0, 0}, SOE_ERROR_DATA_TOO_LONG},
        {"below the minimum", true, 1, SOE_ELEMENT_VALUE, {100, 0}, SOE_ERROR_DATA_BELOW_MINIMUM},
        {"above the maximum",
         true,
         1,
         SOE_ELEMENT_VALUE,
         {0xFF, 0xFF},
         SOE_ERROR_DATA_ABOVE_MAXIMUM},
        {"list without its lengths",
         true,
         kBuffer,
         SOE_ELEMENT_VALUE,
         {1, 2, 3},
         SOE_ERROR_DATA_TOO_SHORT},
        {"list of another length",
         true,
         kBuffer,
         SOE_ELEMENT_VALUE,
         {5, 0, 5, 0, 1},
         SOE_ERROR_INVALID_DATA},
        {"bad procedure command", true, 99, SOE_ELEMENT_VALUE, {7, 0}, SOE_ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write) {
            EXPECT_EQ(write(0, c.idn, c.value, false, c.elements), c.code);
        } else {
            std::size_t count = 0;
            // Starting from 0 makes a read that is wrongly accepted fail the comparison, since
            // read leaves the variable alone on success.
            std::uint16_t code = 0;
            read(0, c.idn, c.elements, &count, &code);
            EXPECT_EQ(code, c.code);
        }
    }
    EXPECT_EQ(read(0, 1), (Bytes{0xE8, 0x03})) << "nothing refused was taken";
}

TEST_F(SoeTest, ValuesTravelInFragmentsBothWays)
{
    for (const std::uint16_t mailbox : {std::uint16_t{40}, std::uint16_t{512}}) {
        load(mailbox);
        const std::size_t room = room_ - SOE_HEADER_SIZE; // value bytes per fragment
        // The four length bytes count towards the room, so the sizes around room - 4 give values
        // one byte short of a packet, exactly full and one byte over. 3 * room - 4 fills three
        // fragments exactly, and 0x10000 items exceed what the 16-bit current length can state.
        for (const std::size_t items :
             {std::size_t{0}, room - 5, room - 4, room - 3, 3 * room - 4, std::size_t{0x10000}}) {
            if (mailbox < 100 && items > 4000) {
                continue; // some 2,000 fragments each way: the large mailbox does it
            }
            SCOPED_TRACE(std::to_string(mailbox) + " byte mailbox, " + std::to_string(items) +
                         " items");
            const Bytes value = list(items);
            // The 0x10000 items make 65540 bytes with their lengths, which is past 0xFFFE, so that
            // write goes out with open length.
            const bool streamed = value.size() > 0xFFFE;
            EXPECT_EQ(write(3, kBuffer, value, streamed), 0);
            std::size_t count = 0;
            Bytes back = read(3, kBuffer, SOE_ELEMENT_VALUE, &count);
            ASSERT_GE(back.size(), 4u);
            EXPECT_EQ(load_u16(back.data() + 2), 0xFFFF) << "the buffer's capacity, clipped";
            store_u16(back.data() + 2, 0xFFFF);
            EXPECT_EQ(back, value);
            EXPECT_EQ(count, value.size() <= room ? 1 : (value.size() + room - 1) / room);
        }
    }
}

TEST_F(SoeTest, EachDriveKeepsItsOwnValues)
{
    load(128);
    // All drives are written before any is read back. Storage shared between them would then show
    // the last drive's value everywhere.
    for (std::uint8_t drive = 0; drive <= SOE_DRIVE_MAX; ++drive) {
        EXPECT_EQ(write(drive, 47, {drive, 0, 0, 0x80}), 0);
    }
    for (std::uint8_t drive = 0; drive <= SOE_DRIVE_MAX; ++drive) {
        EXPECT_EQ(read(drive, 47), (Bytes{drive, 0, 0, 0x80}));
    }
}

TEST_F(SoeTest, AnAbortDropsTheWriteBeingCollected)
{
    load(40);
    const std::size_t room = room_ - SOE_HEADER_SIZE;
    // This first fragment announces two more and gets no answer of its own, so the next packet
    // read is the answer to the abort.
    send(join(header(SOE_OPCODE_WRITE_REQUEST, 0, 2, SOE_ELEMENT_VALUE, false, true),
              Bytes(room, 0x11)));
    send(join(header(SOE_OPCODE_WRITE_REQUEST, 0, kBuffer, SOE_ELEMENT_VALUE, true), {0, 0}));
    EXPECT_EQ(answer(0, kBuffer), 0);
    // Bytes kept from the aborted write would precede this list and spoil its length fields, so
    // the exact comparison below shows that the collection started empty.
    EXPECT_EQ(write(0, kBuffer, list(3)), 0) << "a fresh write after the abort";
    Bytes back = read(0, kBuffer);
    store_u16(back.data() + 2, 0xFFFF);
    EXPECT_EQ(back, list(3));
}

TEST_F(SoeTest, FragmentsOutOfOrderAreRefused)
{
    load(40);
    const std::size_t room = room_ - SOE_HEADER_SIZE;
    ASSERT_EQ(write(0, kBuffer, list(8)), 0);
    const Bytes value = list(3 * room);
    // Fragments left 3, then 1: one went missing.
    for (const std::uint16_t left : {std::uint16_t{3}, std::uint16_t{1}}) {
        send(join(header(SOE_OPCODE_WRITE_REQUEST, 0, left, SOE_ELEMENT_VALUE, false, true),
                  Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(room))));
    }
    // The last packet has no data and is needed all the same: a break in the countdown is reported
    // only once the write ends, with one error answer for the whole chain.
    send(header(SOE_OPCODE_WRITE_REQUEST, 0, kBuffer));
    EXPECT_EQ(answer(0, kBuffer), SOE_ERROR_GENERAL);
    Bytes back = read(0, kBuffer);
    store_u16(back.data() + 2, 0xFFFF);
    EXPECT_EQ(back, list(8)) << "the value stays";
}

TEST_F(SoeTest, AProcedureCommandNotifiesItsExecution)
{
    load(128);
    EXPECT_EQ(write(5, 99, {3, 0}), 0);
    // The write helper has already consumed the plain response, so the notification must come
    // after it and not before.
    const Bytes n = next();
    ASSERT_EQ(n.size(), SOE_NOTIFICATION_SIZE);
    EXPECT_EQ(soe_opcode(n.data()), SOE_OPCODE_NOTIFICATION);
    EXPECT_EQ(soe_drive(n.data()), 5);
    EXPECT_EQ(soe_elements(n.data()), SOE_ELEMENT_DATA_STATE);
    EXPECT_EQ(soe_idn(n.data()), 99);
    EXPECT_EQ(load_u16(n.data() + SOE_HEADER_SIZE), 3);
    EXPECT_EQ(read(5, 99, SOE_ELEMENT_DATA_STATE), (Bytes{3, 0}));
    EXPECT_TRUE(next().empty()) << "one notification";
}

TEST_F(SoeTest, TheSlaveInfoTestSendsItsPackets)
{
    load(128);
    EXPECT_EQ(write(2, SoeServer::kSlaveInfoTest, {3, 0}), 0);
    std::vector<Bytes> infos;
    for (int i = 0; i < 3; ++i) {
        infos.push_back(next());
    }
    // The queue has to be empty here, because the read below takes the next packet as its answer
    // and would trip over a surplus slave-info packet.
    EXPECT_TRUE(next().empty());
    const Bytes diagnostic = read(2, 95);
    ASSERT_FALSE(diagnostic.empty());
    for (const Bytes& p : infos) {
        ASSERT_GT(p.size(), SOE_HEADER_SIZE);
        EXPECT_EQ(soe_opcode(p.data()), SOE_OPCODE_SLAVE_INFO);
        EXPECT_EQ(soe_drive(p.data()), 2);
        EXPECT_EQ(soe_idn(p.data()), 95);
        EXPECT_EQ(Bytes(p.begin() + SOE_HEADER_SIZE, p.end()), diagnostic);
    }
    EXPECT_TRUE(next().empty());
}

} // namespace
} // namespace tarn::sim::test
