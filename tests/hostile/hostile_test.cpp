// The hostile responder's own checks: every mutation of the table on frames in memory (what it
// does to a frame, and that it leaves the rest alone), the tracking behind the SII and mailbox
// hooks, and the responder on the wire between a raw socket and tarn-sim, spoiling for a time and
// answering correctly again. The wire part is skipped where veth is not allowed.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/raw_socket.h"
#include "tests/hostile/hostile.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <thread>

namespace {

using namespace tarn_test::hostile;
namespace base = tarn::base;

// One datagram to lay out. The size of `data` becomes the length field, so a read needs as many
// bytes here as it asks for; in an answer the same bytes stand for what the slave returned.
struct Command {
    std::uint8_t command;
    std::uint16_t adp;
    std::uint16_t ado;
    Bytes data;
};

// A frame as the master lays it out, datagram indices from `index` on.
Bytes frame_of(const std::vector<Command>& commands, std::uint8_t index = 0x10)
{
    // Only the headers' room at first: 14 bytes of Ethernet and 2 of EtherCAT. `resize` fills with
    // zeros, so each working counter starts at 0, as in a frame no slave has touched.
    Bytes frame(base::FRAME_HEADER_SIZE);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        const std::size_t at = frame.size();
        frame.resize(at + base::DATAGRAM_OVERHEAD + c.data.size());
        // The register goes into the upper half of the 32-bit address and the ADP into the lower:
        // ADP 0x1001 with ADO 0x0010 gives 0x00101001. The last datagram alone has no "more
        // follows", which is where `parse` stops.
        base::write_datagram_header(
            frame.data() + at, c.command, static_cast<std::uint32_t>(c.ado) << 16 | c.adp,
            static_cast<std::uint16_t>(c.data.size()), i + 1 < commands.size());
        frame[at + base::DATAGRAM_INDEX_OFFSET] = static_cast<std::uint8_t>(index + i);
        std::copy(c.data.begin(), c.data.end(), frame.begin() + static_cast<long>(at) + 10);
    }
    // The EtherCAT length counts the datagrams without the 16 header bytes. It can be written only
    // here, once the frame has its full size.
    base::write_frame_header(frame.data(),
                             static_cast<std::uint16_t>(frame.size() - base::FRAME_HEADER_SIZE));
    return frame;
}

// `offset` is where the datagram's header starts, counted from the start of the frame. `length` is
// the data alone, so the data lies at offset + 10 and the working counter right behind it.
struct Parsed {
    std::size_t offset;
    std::size_t length;
    bool more;
};

// The datagrams as a receiver that believes the headers reads them: empty when they do not fit.
std::vector<Parsed> parse(const Bytes& frame)
{
    std::vector<Parsed> out;
    if (!base::is_ethercat_frame(frame.data(), frame.size())) {
        return out;
    }
    // The end comes from the length the header claims, not from the buffer's size, so bytes behind
    // the datagrams are ignored and a false claim shows up as a frame that does not fit.
    const std::size_t end = base::FRAME_HEADER_SIZE +
                            (base::load_u16(frame.data() + 14) & base::ECAT_HEADER_LENGTH_MASK);
    if (end > frame.size()) {
        return out;
    }
    base::DatagramSpan span{};
    // The loop has no condition of its own: it ends at a datagram without "more follows" or at one
    // that cannot be read. The step uses the span just read, so `span` has to outlive each pass.
    for (std::size_t at = base::FRAME_HEADER_SIZE;;
         at += base::DATAGRAM_OVERHEAD + span.data_length) {
        if (!base::read_datagram(frame.data(), end, at, &span)) {
            // Drops the datagrams already read as well. The result is all or nothing, and the
            // tests rely on that when they take an empty result as a frame a receiver must refuse.
            return {};
        }
        out.push_back({span.offset, span.data_length, span.more_follows});
        if (!span.more_follows) {
            break;
        }
    }
    return out;
}

std::uint16_t wkc_of(const Bytes& frame, const Parsed& d)
{
    // Looks where `d` says, without checking it against this frame. Offsets taken from the right
    // answer may be used on a spoiled one only if the mutation left the layout alone.
    return base::load_u16(frame.data() + d.offset + base::DATAGRAM_HEADER_SIZE + d.length);
}

// The segment's answer: every working counter 1 and the data as given.
Bytes answered(Bytes frame)
{
    // The frame is a copy, so the caller keeps the one without working counters to pass to `sent`.
    // A frame that does not parse comes back unchanged.
    for (const Parsed& d : parse(frame)) {
        base::store_u16(frame.data() + d.offset + base::DATAGRAM_HEADER_SIZE + d.length, 1);
    }
    return frame;
}

// An APRD of the AL status and code at position 0, an FPRD of the station address at 0x1001 and
// a BRD of the AL status.
std::vector<Command> three()
{
    // With 12 bytes of overhead each, the datagrams start at 16, 34 and 48 and end at 62. The
    // first reads 6 bytes so that it covers the status at 0x0130 and the code at 0x0134.
    return {{base::APRD, 0x0000, 0x0130, {0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {base::FPRD, 0x1001, 0x0010, {0x01, 0x10}},
            {base::BRD, 0x0000, 0x0130, {0x08, 0x00}}};
}

TEST(HostileMutator, EveryFrameAndDatagramMutationSpoilsTheAnswerAsItsNameSays)
{
    const Bytes sent = frame_of(three());
    const Bytes answer = answered(sent);
    const std::vector<Parsed> right = parse(answer);
    ASSERT_EQ(right.size(), 3u);
    // 48 + 12 + 2 = 62 for the frame of `three()`, the line that the shortened and truncated
    // frames are measured against.
    const std::size_t datagrams_end =
        right.back().offset + base::DATAGRAM_OVERHEAD + right.back().length;

    struct Case {
        Kind kind;
        std::size_t frames; // what goes back to the master
        std::function<void(const std::vector<Bytes>&)> check;
    };
    const unsigned ecat = base::load_u16(answer.data() + 14) & 0x7FFu;
    const auto ecat_of = [](const Bytes& f) { return base::load_u16(f.data() + 14) & 0x7FF; };
    const Case cases[] = {
        {Kind::none, 1, [&](const std::vector<Bytes>& out) { EXPECT_EQ(out[0], answer); }},
        {Kind::ecat_length_larger, 1,
         [&](const std::vector<Bytes>& out) {
             EXPECT_GT(ecat_of(out[0]) + base::FRAME_HEADER_SIZE, out[0].size());
         }},
        {Kind::ecat_length_smaller, 1,
         [&](const std::vector<Bytes>& out) {
             // The claimed end falls before the last datagram's end, so that datagram no longer
             // fits and `parse` gives nothing, though the bytes are all still there.
             EXPECT_LT(ecat_of(out[0]) + base::FRAME_HEADER_SIZE, datagrams_end);
             EXPECT_TRUE(parse(out[0]).empty());
         }},
        {Kind::ecat_length_7ff, 1,
         [&](const std::vector<Bytes>& out) { EXPECT_EQ(ecat_of(out[0]), 0x7FFu); }},
        {Kind::truncated, 1,
         [&](const std::vector<Bytes>& out) {
             // The cut lies inside the last datagram: more than 48 bytes are left and fewer than
             // 62.
             EXPECT_LT(out[0].size(), datagrams_end);
             EXPECT_GT(out[0].size(), right.back().offset);
         }},
        {Kind::junk, 1,
         [&](const std::vector<Bytes>& out) {
             // Still recognised as EtherCAT, so the junk gets past the first check of a receiver
             // and has to be caught further in.
             EXPECT_TRUE(base::is_ethercat_frame(out[0].data(), out[0].size()));
             EXPECT_NE(out[0], answer);
         }},
        {Kind::foreign, 2,
         [&](const std::vector<Bytes>& out) {
             // The right answer follows the foreign frame, which differs from it in the index byte
             // of every datagram.
             EXPECT_EQ(out[1], answer);
             for (const Parsed& d : right) {
                 EXPECT_NE(out[0][d.offset + 1], answer[d.offset + 1]);
             }
         }},
        {Kind::duplicate, 2,
         [&](const std::vector<Bytes>& out) {
             EXPECT_EQ(out[0], answer);
             EXPECT_EQ(out[1], answer);
         }},
        {Kind::flood, 1, [&](const std::vector<Bytes>& out) { EXPECT_EQ(out[0], answer); }},
        {Kind::datagram_past_frame, 1,
         [&](const std::vector<Bytes>& out) {
             // The frame's own length stays right; the lie is inside, in a datagram that reaches
             // past it.
             EXPECT_EQ(ecat_of(out[0]), ecat);
             EXPECT_TRUE(parse(out[0]).empty());
         }},
        {Kind::datagram_short, 1,
         [&](const std::vector<Bytes>& out) {
             const std::vector<Parsed> got = parse(out[0]);
             // The test for empty comes first, as `got[0]` does not exist when the shortened
             // datagram throws the rest out of step.
             EXPECT_TRUE(got.empty() || got[0].length < right[0].length);
             EXPECT_NE(out[0], answer);
         }},
        {Kind::more_follows_on_last, 1,
         [&](const std::vector<Bytes>& out) {
             // Byte 7 is the upper half of the little-endian length field, and 0x80 in it is the
             // "more follows" bit. A receiver that believes it looks for a datagram behind the
             // last one and finds none.
             EXPECT_NE(out[0][right.back().offset + 7] & 0x80, 0);
             EXPECT_TRUE(parse(out[0]).empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(info(c.kind).name);
        // A new mutator for each kind, so that neither the count of spoiled answers nor a
        // remembered frame carries over.
        Mutator mutator;
        Mutation m;
        m.kind = c.kind;
        m.rate = 1000;
        mutator.set(m);
        mutator.sent(sent);
        const std::vector<Bytes> out = mutator.answer(answer);
        ASSERT_EQ(out.size(), c.frames);
        c.check(out);
        // One answer counts once even where two frames go back. A flood leaves the answer itself
        // right and so does not count here.
        EXPECT_EQ(mutator.spoiled(), c.kind == Kind::none || c.kind == Kind::flood ? 0u : 1u);
    }
}

TEST(HostileMutator, RegisterAndWorkingCounterLiesTouchOnlyTheDatagramsTheyMatch)
{
    const Bytes sent = frame_of(three());
    const Bytes answer = answered(sent);
    const std::vector<Parsed> d = parse(answer);
    // Uses the offsets of the right answer, which holds because the kinds run in this test change
    // values and not lengths.
    const auto data = [&](const Bytes& f, std::size_t i) {
        return f.data() + d[i].offset + base::DATAGRAM_HEADER_SIZE;
    };
    // All the answers of one run come from the same mutator, so a kind that alternates or draws
    // anew shows its sequence; separate runs share nothing.
    const auto run = [&](const Mutation& m, int times) {
        Mutator mutator;
        mutator.set(m);
        mutator.sent(sent);
        std::vector<Bytes> got;
        for (int i = 0; i < times; ++i) {
            got.push_back(mutator.answer(answer).at(0));
        }
        return got;
    };

    // The match is command, register, ADP, with -1 for any. Only the BRD is matched here, and the
    // two other counters must keep their 1.
    Mutation fixed{Kind::wkc_fixed, {base::BRD, -1, -1}, 2005, 0};
    Bytes out = run(fixed, 1)[0];
    EXPECT_EQ(wkc_of(out, d[2]), 2005u);
    EXPECT_EQ(wkc_of(out, d[0]), 1u);
    EXPECT_EQ(wkc_of(out, d[1]), 1u);

    std::set<std::uint16_t> randoms;
    for (const Bytes& f : run({Kind::wkc_random, {}, 0, 0}, 8)) {
        randoms.insert(wkc_of(f, d[1]));
    }
    EXPECT_GT(randoms.size(), 4u);

    std::vector<Bytes> counts = run({Kind::slave_count_changes, {}, 0, 0}, 4);
    // One slave fewer, then one more, never the count the segment gave.
    EXPECT_EQ(wkc_of(counts[0], d[2]), 0u);
    // The segment's count is 1, so the lies alternate 0, 2, 0.
    EXPECT_EQ(wkc_of(counts[1], d[2]), 2u);
    EXPECT_EQ(wkc_of(counts[2], d[2]), 0u);
    EXPECT_EQ(wkc_of(counts[0], d[0]), 1u); // not a BRD

    // INIT at position 0 only: the BRD of the same register keeps OP.
    out = run({Kind::al_status_state, {-1, 0x0130, 0x0000}, 0x01, 0}, 1)[0];
    // The BRD in this frame also carries ADP 0, so comparing the number alone would spoil it too;
    // a match by position has to leave broadcasts out.
    EXPECT_EQ(data(out, 0)[0], 0x01);
    EXPECT_EQ(data(out, 2)[0], 0x08);

    out = run({Kind::al_status_error, {}, 0, 0}, 1)[0];
    // OP (0x08) with the error bit (0x10) set. The code that goes with it is at byte 4 of the
    // data, register 0x0134.
    EXPECT_EQ(data(out, 0)[0], 0x18);
    EXPECT_NE(base::load_u16(data(out, 0) + 4), 0u);

    std::vector<Bytes> stations = run({Kind::station_changes, {}, 0, 0}, 2);
    EXPECT_NE(base::load_u16(data(stations[0], 1)), 0x1001u);
    EXPECT_NE(base::load_u16(data(stations[0], 1)), base::load_u16(data(stations[1], 1)));
}

TEST(HostileMutator, SiiAndMailboxAnswersReachTheirHooksWithWhatTheMasterAskedFor)
{
    // One mutator for the whole test: the answers say neither which SII word nor which mailbox
    // request they belong to, so it must have learnt that from the frames sent before.
    Mutator mutator;
    // The SII read of words 8 to 11 at position 0: control (read) and word address.
    mutator.sent(frame_of({{base::APWR, 0x0000, 0x0502, {0x00, 0x01, 0x08, 0x00, 0x00, 0x00}}}));
    // SyncManagers 0 and 1 of the slave at 0x1001, then a mailbox request of 10 bytes.
    mutator.sent(frame_of({{base::FPWR,
                            0x1001,
                            0x0800,
                            {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00, 0x80, 0x10, 0x80, 0x00,
                             0x22, 0x00, 0x01, 0x00}}}));
    // 128 bytes is the 0x0080 length given to SyncManager 0, whose start 0x1000 is the address
    // written below.
    Bytes request(128, 0);
    // 4 bytes behind the 6-byte mailbox header, hence the 10 bytes the hook is to see out of 128.
    request[0] = 4; // length
    request[5] = 0x13;
    mutator.sent(frame_of({{base::FPWR, 0x1001, 0x1000, request}}, 0x20));

    std::vector<SiiAnswer> sii;
    mutator.set_sii_hook([&](SiiAnswer& a) { sii.push_back(a); });
    Bytes seen_request;
    // The hook gets the packet by reference; the byte it changes must turn up in the frame sent
    // back.
    mutator.set_mailbox_hook([&](MailboxAnswer& a) {
        seen_request = a.request;
        a.packet[6] = 0xAB;
    });
    const Bytes identity = {0x7A, 0x0E, 0, 0, 0x01, 0x50, 0, 0};
    const Bytes sii_read = frame_of({{base::APRD, 0x0000, 0x0508, identity}}, 0x30);
    mutator.sent(sii_read);
    mutator.set({Kind::identity_changes, {}, 0, 0});
    Bytes out = mutator.answer(answered(sii_read)).at(0);
    ASSERT_EQ(sii.size(), 1u);
    EXPECT_TRUE(sii[0].by_position);
    EXPECT_EQ(sii[0].word, 0x0008u);
    EXPECT_EQ(sii[0].length, 8u);
    // The data of a first datagram starts at 16 + 10 = 26, and four SII words are 8 bytes.
    const Bytes got(out.begin() + 26, out.begin() + 34);
    EXPECT_NE(got, identity);

    Bytes packet(128, 0);
    packet[0] = 4;
    packet[5] = 0x03; // CoE
    // 0x1080 is the start of SyncManager 1 as configured above, which marks this read as one of
    // the mailbox.
    const Bytes mailbox_read = frame_of({{base::FPRD, 0x1001, 0x1080, packet}}, 0x40);
    mutator.sent(mailbox_read);
    mutator.set({Kind::mailbox_type_0f, {}, 0, 0});
    out = mutator.answer(answered(mailbox_read)).at(0);
    EXPECT_EQ(seen_request.size(), 10u);
    EXPECT_EQ(seen_request[5], 0x13);
    // The type is the lower four bits of byte 5; the upper four hold the counter and are not
    // judged.
    EXPECT_EQ(out[26 + 5] & 0x0F, 0x0F);
    EXPECT_EQ(out[26 + 6], 0xAB);
    // An empty read mailbox (no working counter) is left alone.
    Bytes empty = mailbox_read;
    // Cleared first, or the request kept from the answer before would hide whether the hook ran
    // again.
    seen_request.clear();
    EXPECT_EQ(mutator.answer(empty).at(0), empty);
    EXPECT_TRUE(seen_request.empty());
}

TEST(HostileMutator, TheTableNamesEveryKindOnceInItsOrder)
{
    std::set<std::string> names;
    for (std::size_t i = 0; i < mutations().size(); ++i) {
        // The position in the table must equal the enumerator's value, so a new kind has to go
        // into both at the same place.
        EXPECT_EQ(static_cast<std::size_t>(mutations()[i].kind), i);
        EXPECT_TRUE(names.insert(mutations()[i].name).second) << mutations()[i].name;
        // Compares addresses: the lookup has to return the table's own entry, not a copy.
        EXPECT_EQ(find_mutation(mutations()[i].name), &mutations()[i]);
    }
    EXPECT_EQ(find_mutation("no-such-mutation"), nullptr);
}

// The master's side as a raw socket: sends a frame and takes what comes back within a second.
class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why_not = segment_.start(
            TARN_SIM_PATH,
            (std::filesystem::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string());
        // `start` returns an empty string on success; a text beginning with "skipped" means the
        // machine does not allow the setup, and another text is a failure.
        if (why_not.rfind("skipped", 0) == 0) {
            GTEST_SKIP() << why_not;
        }
        ASSERT_EQ(why_not, "");
        std::string error;
        ASSERT_TRUE(socket_.open(segment_.master_interface(), error)) << error;
    }
    void TearDown() override
    {
        // GoogleTest calls this after a skipped or failed `SetUp` too, when the socket may never
        // have been opened.
        socket_.close();
        segment_.stop();
    }

    // Listens for the whole time instead of returning at the first frame, so a result of one frame
    // also shows that no second one came.
    std::vector<Bytes> exchange(const Bytes& frame, std::chrono::milliseconds listen)
    {
        EXPECT_EQ(socket_.send(frame.data(), frame.size()), 0);
        std::vector<Bytes> got;
        const auto end = std::chrono::steady_clock::now() + listen;
        Bytes buffer(2048);
        while (std::chrono::steady_clock::now() < end) {
            // Waits at most 10 ms at a time, so the deadline is checked even when nothing arrives.
            pollfd entry{socket_.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) {
                continue;
            }
            const long length = socket_.receive(buffer.data(), buffer.size());
            if (length > 0) {
                got.emplace_back(buffer.data(), buffer.data() + length);
            }
        }
        return got;
    }

    HostileSegment segment_;
    tarn::pktdrv::RawSocket socket_;
};

TEST_F(Wire, TheSegmentAnswersThroughTheResponderSpoiledForATimeThenRightAgain)
{
    const Bytes count = frame_of({{base::BRD, 0x0000, 0x0130, {0x00, 0x00}}});
    std::vector<Bytes> got = exchange(count, std::chrono::milliseconds(300));
    // An assertion, as the next line reads `got[0]`.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(wkc_of(got[0], parse(got[0]).at(0)), 5u); // the basic segment's five slaves

    // Spoils for longer than the 300 ms of listening, so the exchange that follows falls within
    // that time.
    segment_.responder().mutate({Kind::wkc_fixed, {base::BRD, -1, -1}, 2005, 0},
                                std::chrono::milliseconds(1500));
    got = exchange(count, std::chrono::milliseconds(300));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(wkc_of(got[0], parse(got[0]).at(0)), 2005u);
    // A bound on the wait: a responder that never stopped would fail the checks below instead of
    // hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (segment_.responder().mutating() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    got = exchange(count, std::chrono::milliseconds(300));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(wkc_of(got[0], parse(got[0]).at(0)), 5u);

    // A flood reaches the master's side beside the answer.
    segment_.responder().mutate({Kind::flood, {}, 0, 20000}, std::chrono::milliseconds(500));
    got = exchange(count, std::chrono::milliseconds(300));
    // Far more than the single answer, yet no exact rate, as how many frames arrive in 300 ms
    // depends on the machine.
    EXPECT_GT(got.size(), 100u);
    EXPECT_GT(segment_.responder().flooded(), 100u);
}

} // namespace
