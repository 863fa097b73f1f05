/*
 * Drives a resource-manager server through client peers over loopback connections and checks the
 * bytes of its answers. A test starts a server on a free port, connects peers to it, sends
 * requests as data records and reads fields of the 520-byte answers at fixed offsets: code at 0,
 * value at 4, result or count at 8, second text at 264. Server and peers live in one process but
 * meet through sockets, so a closed connection shows up in the server's counters with a delay, and
 * tests wait for the count before they look at what was freed. Longer conversations are tables of
 * steps played in order, and malformed input is a table of cases run by one parameterised test.
 */
#include "resmgr/server.h"
#include "resmgr/test_peer.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <random>

namespace {

using namespace tarn::resmgr;
using namespace tarn::resmgr::testing;

// Answer codes, compared with the first four bytes of an answer. Code 8 confirms open, set, claim,
// release and close, 11 answers the list request 10, and 13 answers the item request 12.
constexpr std::uint32_t kDone = 8;
constexpr std::uint32_t kFailed = 9;
constexpr std::uint32_t kList = 11;
constexpr std::uint32_t kItem = 13;

// Port 0 stays in force, so servers of tests running side by side do not compete for a port. The
// stall limit drops from the default 5 seconds to 300 ms because the half-sent record case has to
// sit it out before the server hangs up.
ServerOptions quick_options()
{
    ServerOptions options;
    options.record = true;
    options.stall_limit = milliseconds(300);
    return options;
}

// One request of a two-peer conversation and the answer it must get.
struct Step {
    // Index into the array handed to play(), so it must stay within that array.
    int peer; // 0 = A, 1 = B
    std::uint32_t code;
    // Travels in the message's value field. Open and list name no channel and pass 0.
    std::uint32_t channel;
    std::string text1;
    std::string text2;
    std::uint32_t answer_code;
    // Where it is looked up depends on answer_code: offset 8 for a failure, offset 4 for done and
    // item answers. For a list answer it is not compared at all, and the steps pass 0.
    std::uint32_t answer_value; // value field (the failure result for code 9)
    std::string answer_text;    // text 2 of an item answer
    // Channels expected in a list answer, in the order the server sends them. The default lets the
    // other steps leave it out.
    std::vector<std::uint32_t> listed = {};
};

// Sends the steps in order, each from its peer, and checks every answer.
void play(Peer* const* peers, const std::vector<Step>& steps)
{
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        // Adds the step's index to a failure message, as all steps share the same assertion lines.
        // A failed ASSERT below returns from play() alone; the calling test goes on with its next
        // statement.
        SCOPED_TRACE("step " + std::to_string(i));
        Peer& peer = *peers[step.peer];
        // Kept for the comparison below: the echoed word is what ties an answer to its request.
        const std::uint32_t word = peer.next_word();
        peer.send_bytes(
            data_record(word, message(step.code, step.channel, step.text1, step.text2)));
        std::optional<Record> answer = peer.receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->header_word, word) << "the answer carries the request's header word";
        ASSERT_EQ(answer->payload.size(), 520u);
        EXPECT_EQ(get_u32(answer->payload, 0), step.answer_code);
        // Offset 8 holds the result in a failure and the number of channels in a list, so the
        // answer code has to be known before the field can be read.
        if (step.answer_code == kFailed) {
            EXPECT_EQ(get_u32(answer->payload, 8), step.answer_value);
        } else if (step.answer_code == kList) {
            // The count must match before the loop, which runs over the expected channels and
            // would not notice surplus ones. Channel numbers follow as 4-byte fields from offset
            // 12, so the second (k = 1) is read at 16.
            ASSERT_EQ(get_u32(answer->payload, 8), step.listed.size());
            for (std::size_t k = 0; k < step.listed.size(); ++k) {
                EXPECT_EQ(get_u32(answer->payload, 12 + 4 * k), step.listed[k]);
            }
        } else {
            EXPECT_EQ(get_u32(answer->payload, 4), step.answer_value);
        }
        // The second text starts after code and value (8 bytes) and the 256 bytes of the first
        // text: 8 + 256 = 264.
        if (step.answer_code == kItem) {
            EXPECT_EQ(get_text(answer->payload, 264), step.answer_text);
        }
    }
}

// The two hellos must be made in this order, since the test expects the numbers 2 and 3 for them;
// a hello that fails gives 0 in the tests below.
TEST(ResmgrServer, ChannelsItemsAndClaimsAcrossTwoConnections)
{
    Server server(quick_options());
    Peer a(server.port());
    Peer b(server.port());
    ASSERT_EQ(a.hello(), 2);
    ASSERT_EQ(b.hello(), 3);
    // The steps build on one another and cannot be reordered freely. Channels are numbered across
    // connections, so A gets 1 and B gets 2. For a change by B, channel 1 gives 0x8045 because it
    // exists but is A's, while 99 gives 0x8002. Once A has closed channel 1, A itself gets 0x8002
    // for it. The last steps send codes that are no requests, among them 8, which is an answer
    // code.
    const std::vector<Step> steps = {
        {0, 1, 0, "", "", kDone, 1, ""},
        {1, 1, 0, "", "", kDone, 2, ""},
        {0, 2, 1, "MASTER_CONFIG", "alpha", kDone, 1, ""},
        {0, 2, 1, "MASTER_CONFIG", "beta", kDone, 1, ""}, // replaces the item
        {1, 12, 1, "MASTER_CONFIG", "", kItem, 1, "beta"},
        {1, 12, 1, "MASTER_LIBRARY", "", kItem, 1, ""},  // missing item: empty text
        {1, 12, 99, "MASTER_CONFIG", "", kItem, 99, ""}, // no such channel: empty text
        {1, 2, 1, "X", "y", kFailed, 0x8045, ""},        // not B's channel
        {1, 2, 99, "X", "y", kFailed, 0x8002, ""},
        {0, 2, 1, "", "y", kFailed, 0x8002, ""}, // empty item name
        {0, 3, 1, "NIC:eth0", "", kDone, 1, ""},
        {1, 3, 2, "NIC:eth0", "", kFailed, 0x803F, ""}, // held by channel 1
        {0, 3, 1, "NIC:eth0", "", kDone, 1, ""},        // claiming again is fine
        {1, 5, 2, "NIC:eth0", "", kFailed, 0x8047, ""}, // B does not hold it
        {1, 3, 1, "DCAdjustment", "", kFailed, 0x8045, ""},
        {0, 5, 1, "NIC:eth0", "", kDone, 1, ""},
        {0, 5, 1, "NIC:eth0", "", kFailed, 0x8047, ""},
        {1, 3, 2, "NIC:eth0", "", kDone, 2, ""},
        {0, 10, 0, "", "", kList, 0, "", {1, 2}},
        {1, 7, 1, "", "", kFailed, 0x8045, ""},
        {0, 7, 1, "", "", kDone, 1, ""},
        {0, 7, 1, "", "", kFailed, 0x8002, ""},
        {0, 2, 1, "MASTER_CONFIG", "x", kFailed, 0x8002, ""},
        {1, 10, 0, "", "", kList, 0, "", {2}},
        {0, 99, 0, "", "", kFailed, 0x8004, ""},
        {0, 0, 0, "", "", kFailed, 0x8004, ""},
        {0, 4, 0, "", "", kFailed, 0x8004, ""},
        {0, 8, 0, "", "", kFailed, 0x8004, ""},
    };
    Peer* peers[2] = {&a, &b};
    play(peers, steps);
}

// A connection that ends, by bye or by simply going away, closes its channels: their items and
// claims are gone for everyone else.
class ResmgrServerEnd : public ::testing::TestWithParam<bool> {};

// Both variants run the same body and differ in how the first peer leaves. The same claim is tried
// by the other peer before and after: refused with 0x803F while the name is held, granted once the
// connection has ended.
TEST_P(ResmgrServerEnd, FreesTheChannelsOfTheConnection)
{
    const bool say_bye = GetParam();
    Server server(quick_options());
    Peer other(server.port());
    ASSERT_NE(other.hello(), 0);
    {
        // The inner scope ends this peer's life before the checks below. In the Drop variant that
        // is what ends the connection, with no bye sent.
        Peer leaving(server.port());
        ASSERT_NE(leaving.hello(), 0);
        ASSERT_EQ(get_u32(leaving.ask(message(1, 0)).payload, 4), 1u);
        ASSERT_EQ(get_u32(leaving.ask(message(2, 1, "MASTER_CONFIG", "gone")).payload, 0), kDone);
        ASSERT_EQ(get_u32(leaving.ask(message(3, 1, "DCAdjustment")).payload, 0), kDone);
        ASSERT_EQ(get_u32(other.ask(message(1, 0)).payload, 4), 2u);
        ASSERT_EQ(get_u32(other.ask(message(3, 2, "DCAdjustment")).payload, 8), 0x803Fu);
        if (say_bye) {
            // A bye record is four bytes with no payload. The server reacts by closing its side,
            // which the peer can observe here.
            leaving.send_bytes(Bytes{0x21, 0, 0, 0});
            EXPECT_TRUE(leaving.closed_by_server());
        }
    }
    // The server's thread notices the end in its own time. Without this wait the channel count and
    // the list could still include channel 1.
    ASSERT_TRUE(server.wait_for_connections(1, milliseconds(5000)));
    EXPECT_EQ(server.channel_count(), 1u);
    Record list = other.ask(message(10, 0));
    ASSERT_EQ(get_u32(list.payload, 8), 1u);
    EXPECT_EQ(get_u32(list.payload, 12), 2u);
    EXPECT_EQ(get_text(other.ask(message(12, 1, "MASTER_CONFIG")).payload, 264), "");
    EXPECT_EQ(get_u32(other.ask(message(3, 2, "DCAdjustment")).payload, 0), kDone);
}

// The generator gives the instances the names Bye and Drop in place of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(ByeOrDrop, ResmgrServerEnd, ::testing::Values(true, false),
                         [](const auto& test_info) { return test_info.param ? "Bye" : "Drop"; });

// What the server does with the input: it sends an answer, ends the connection, or keeps the
// connection and sends nothing back.
enum class Outcome { Answered, Disconnected, Ignored };

struct Malformed {
    const char* name;
    Bytes bytes;
    Outcome outcome;
    std::uint32_t result; // failure result of an answered case, 0 for a success answer
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Malformed. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Malformed& test, std::ostream* out)
{
    *out << test.name;
}

// Overwrites one whole text field with 'A', leaving no zero within its 256 bytes. The offset is 8
// for the first text or 264 for the second, where the fill ends exactly at 520. The rest stays a
// valid request on channel 1, so a failure can be put down to that field.
Bytes unterminated(std::uint32_t code, std::size_t offset)
{
    Bytes payload = message(code, 1, "MASTER_CONFIG", "text");
    std::fill(payload.begin() + static_cast<std::ptrdiff_t>(offset),
              payload.begin() + static_cast<std::ptrdiff_t>(offset + 256), 'A');
    return payload;
}

// Announces a payload that is not sent, so the server has to judge the record by its length field
// alone.
Bytes header_only(std::uint32_t word, std::uint32_t length)
{
    Bytes bytes;
    put_u32(bytes, 0, word);
    put_u32(bytes, 4, length);
    return bytes;
}

class ResmgrServerMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(ResmgrServerMalformed, IsAnsweredOrDisconnectedAndNeverHarmsTheServer)
{
    const Malformed& test = GetParam();
    Server server(quick_options());
    Peer peer(server.port());
    ASSERT_NE(peer.hello(), 0);
    // Needed by the cases that name channel 1: with the channel open and owned, a request cannot
    // fail for a missing or foreign channel and its texts decide the result.
    ASSERT_EQ(get_u32(peer.ask(message(1, 0)).payload, 4), 1u); // the peer owns channel 1
    peer.send_bytes(test.bytes);
    switch (test.outcome) {
    case Outcome::Answered: {
        std::optional<Record> answer = peer.receive();
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->payload.size(), 520u);
        if (test.result == 0) {
            EXPECT_EQ(get_u32(answer->payload, 0), kDone);
        } else {
            EXPECT_EQ(get_u32(answer->payload, 0), kFailed);
            EXPECT_EQ(get_u32(answer->payload, 8), test.result);
        }
        break;
    }
    case Outcome::Disconnected:
        EXPECT_TRUE(peer.closed_by_server());
        // The channel opened above must go with the connection, hence zero channels. The half
        // record gets here through the 300 ms stall limit, the others through the record itself.
        ASSERT_TRUE(server.wait_for_connections(0, milliseconds(5000)));
        EXPECT_EQ(server.channel_count(), 0u);
        break;
    case Outcome::Ignored: {
        // Nothing comes back for it: the next record received answers the next request.
        Record list = peer.ask(message(10, 0));
        EXPECT_EQ(get_u32(list.payload, 0), kList);
        break;
    }
    }
    // Whatever that peer did, a fresh client is served.
    Peer fresh(server.port());
    ASSERT_NE(fresh.hello(), 0);
    EXPECT_EQ(get_u32(fresh.ask(message(10, 0)).payload, 0), kList);
}

// A well-formed header word shared by the cases, so that a record built with it is refused for its
// length or its message and not for its word.
const std::uint32_t kWord = data_word(2, 7);

// Wrong message sizes (0, 8 and 600 bytes) still fit a record, so they are answered and the
// connection lives on. A length of 8185 does not: with the 8 header bytes the record would be 8193
// bytes, one more than the 8192 allowed. The half record stops after 6 bytes, inside the header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResmgrServerMalformed,
    ::testing::Values(
        Malformed{"EmptyMessage", data_record(kWord, {}), Outcome::Answered, 0x8002},
        Malformed{"ShortMessage", data_record(kWord, Bytes(8, 0)), Outcome::Answered, 0x8002},
        Malformed{"LongMessage", data_record(kWord, Bytes(600, 0)), Outcome::Answered, 0x8002},
        Malformed{"ItemNameUnterminated", data_record(kWord, unterminated(2, 8)), Outcome::Answered,
                  0x8002},
        Malformed{"ItemTextUnterminated", data_record(kWord, unterminated(2, 264)),
                  Outcome::Answered, 0x8002},
        Malformed{"ClaimNameUnterminated", data_record(kWord, unterminated(3, 8)),
                  Outcome::Answered, 0x8002},
        Malformed{"ReleaseNameUnterminated", data_record(kWord, unterminated(5, 8)),
                  Outcome::Answered, 0x8002},
        Malformed{"GetNameUnterminated", data_record(kWord, unterminated(12, 8)), Outcome::Answered,
                  0x8002},
        // Fields that a code does not use carry no meaning and are not checked.
        Malformed{"ClaimWithGarbageInText2", data_record(kWord, unterminated(3, 264)),
                  Outcome::Answered, 0},
        Malformed{"CloseWithGarbageTexts", data_record(kWord, unterminated(7, 8)),
                  Outcome::Answered, 0},
        Malformed{"LengthAllOnes", header_only(kWord, 0xFFFFFFFFu), Outcome::Disconnected, 0},
        Malformed{"LengthBeyondBuffer", header_only(kWord, 8185), Outcome::Disconnected, 0},
        Malformed{"FlagsZero", Bytes{0, 0, 0, 0}, Outcome::Disconnected, 0},
        Malformed{"FlagsHighBit", Bytes{0x80, 1, 2, 3, 4, 5, 6, 7}, Outcome::Disconnected, 0},
        Malformed{"Bye", Bytes{0x21, 2, 0, 0}, Outcome::Disconnected, 0},
        Malformed{"HalfRecordThenSilence", Bytes{0x40, 2, 1, 0, 8, 2}, Outcome::Disconnected, 0},
        Malformed{"ControlWithoutHelloOrBye", Bytes{0x01, 0, 0, 0}, Outcome::Ignored, 0},
        Malformed{"SecondHello", Bytes{0x11, 0, 0, 0}, Outcome::Ignored, 0}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ResmgrServer, RequestsBeforeHelloAndBackToBackAreServedInOrder)
{
    Server server(quick_options());
    Peer peer(server.port());
    Bytes both = data_record(data_word(0, 1), message(1, 0));
    const Bytes second = data_record(data_word(0, 2), message(10, 0));
    // Both records go out in one buffer, so the server may get them in a single read and must
    // carry on with the second after answering the first. The list then counts 1 channel, which
    // shows that the open took effect before it.
    both.insert(both.end(), second.begin(), second.end());
    peer.send_bytes(both);
    std::optional<Record> first_answer = peer.receive();
    std::optional<Record> second_answer = peer.receive();
    ASSERT_TRUE(first_answer && second_answer);
    EXPECT_EQ(first_answer->header_word, data_word(0, 1));
    EXPECT_EQ(get_u32(first_answer->payload, 0), kDone);
    EXPECT_EQ(second_answer->header_word, data_word(0, 2));
    EXPECT_EQ(get_u32(second_answer->payload, 8), 1u);
}

TEST(ResmgrServer, AClientThatDoesNotReadIsHeldBackNotAnsweredOutOfOrder)
{
    Server server(quick_options());
    Peer peer(server.port());
    ASSERT_NE(peer.hello(), 0);
    // Far more answers than the server queues before it stops reading; the socket buffers take
    // the requests while the test sends them all before reading any answer.
    constexpr int count = 400;
    Bytes requests;
    for (int i = 1; i <= count; ++i) {
        const Bytes record =
            data_record(data_word(2, static_cast<std::uint16_t>(i)), message(10, 0));
        requests.insert(requests.end(), record.begin(), record.end());
    }
    // Sending has its own thread because the server stops reading while its answers pile up. With
    // 400 records of 528 bytes, 211,200 in all, a single thread could block in the send and never
    // reach the reads that would release it.
    std::thread sender([&] { peer.send_bytes(requests); });
    int answered = 0;
    for (int i = 1; i <= count; ++i) {
        // The loop leaves by break and uses no ASSERT: returning from the test before the join
        // would destroy a running std::thread, which ends the whole process.
        std::optional<Record> answer = peer.receive();
        if (!answer || answer->header_word != data_word(2, static_cast<std::uint16_t>(i))) {
            break;
        }
        ++answered;
    }
    sender.join();
    EXPECT_EQ(answered, count);
}

TEST(ResmgrServer, LimitsPerConnection)
{
    ServerOptions options = quick_options();
    // Limits this small are reached within a few requests. With one item allowed, setting "one"
    // again replaces it and succeeds, while "two" would be a second item and gets 0x8027.
    options.max_channels_per_connection = 2;
    options.max_items_per_channel = 1;
    options.max_claims_per_channel = 1;
    options.max_connections = 2;
    Server server(options);
    Peer a(server.port());
    Peer b(server.port());
    ASSERT_NE(a.hello(), 0);
    ASSERT_NE(b.hello(), 0);
    EXPECT_EQ(get_u32(a.ask(message(1, 0)).payload, 0), kDone);
    EXPECT_EQ(get_u32(a.ask(message(1, 0)).payload, 0), kDone);
    EXPECT_EQ(get_u32(a.ask(message(1, 0)).payload, 8), 0x8027u);
    EXPECT_EQ(get_u32(a.ask(message(2, 1, "one", "1")).payload, 0), kDone);
    EXPECT_EQ(get_u32(a.ask(message(2, 1, "one", "again")).payload, 0), kDone);
    EXPECT_EQ(get_u32(a.ask(message(2, 1, "two", "2")).payload, 8), 0x8027u);
    EXPECT_EQ(get_u32(a.ask(message(3, 1, "first")).payload, 0), kDone);
    EXPECT_EQ(get_u32(a.ask(message(3, 1, "second")).payload, 8), 0x8027u);
    // Another connection has its own allowance of channels.
    EXPECT_EQ(get_u32(b.ask(message(1, 0)).payload, 0), kDone);
    // Two connections are already open, so the third is accepted and closed at once. The peer sees
    // the connection end, not a refused connect.
    Peer third(server.port());
    EXPECT_TRUE(third.closed_by_server());
}

// The caps for the whole server hold across channels and connections; replacing an item or
// claiming a held name again takes nothing new, and whatever a closed channel or a dropped
// connection held is free for others.
TEST(ResmgrServer, ItemsAndClaimsHaveCapsForTheWholeServer)
{
    ServerOptions options = quick_options();
    // Far below the limits per channel, so a 0x8027 here comes from the server-wide counts.
    options.max_items = 3;
    options.max_claims = 2;
    Server server(options);
    Peer a(server.port());
    Peer b(server.port());
    ASSERT_NE(a.hello(), 0);
    ASSERT_NE(b.hello(), 0);
    Peer* peers[2] = {&a, &b};
    // Items: one, two and three reach the cap of 3; closing channel 1 frees two of them, four and
    // five fill it again, and six is refused. Claims: eth0 and eth1 reach the cap of 2, the close
    // frees eth0, eth2 takes its place and eth3 is refused.
    play(peers, {
                    {0, 1, 0, "", "", kDone, 1, ""},
                    {1, 1, 0, "", "", kDone, 2, ""},
                    {0, 2, 1, "one", "1", kDone, 1, ""},
                    {0, 2, 1, "two", "2", kDone, 1, ""},
                    {1, 2, 2, "three", "3", kDone, 2, ""},
                    {1, 2, 2, "four", "4", kFailed, 0x8027, ""}, // far below the channel's 256
                    {0, 2, 1, "five", "5", kFailed, 0x8027, ""},
                    {0, 2, 1, "one", "again", kDone, 1, ""}, // a replacement at the cap
                    {1, 12, 1, "one", "", kItem, 1, "again"},
                    {0, 3, 1, "NIC:eth0", "", kDone, 1, ""},
                    {1, 3, 2, "NIC:eth1", "", kDone, 2, ""},
                    {1, 3, 2, "NIC:eth2", "", kFailed, 0x8027, ""},
                    {0, 3, 1, "NIC:eth0", "", kDone, 1, ""}, // already held: nothing new
                    {0, 7, 1, "", "", kDone, 1, ""},         // frees two items and a claim
                    {1, 2, 2, "four", "4", kDone, 2, ""},
                    {1, 2, 2, "five", "5", kDone, 2, ""},
                    {1, 2, 2, "six", "6", kFailed, 0x8027, ""},
                    {1, 3, 2, "NIC:eth2", "", kDone, 2, ""},
                    {1, 3, 2, "NIC:eth3", "", kFailed, 0x8027, ""},
                });
    // Dropping B has to give back three items and two claims. The wait comes first because A's
    // next requests could otherwise meet counts that still include them.
    b.close_now();
    ASSERT_TRUE(server.wait_for_connections(1, milliseconds(5000)));
    // The new channel is 3, as the numbers of closed channels are not handed out again. A can now
    // fill both caps alone, which works if nothing of B's is still counted.
    play(peers, {
                    {0, 1, 0, "", "", kDone, 3, ""},
                    {0, 2, 3, "a", "1", kDone, 3, ""},
                    {0, 2, 3, "b", "2", kDone, 3, ""},
                    {0, 2, 3, "c", "3", kDone, 3, ""},
                    {0, 3, 3, "NIC:eth1", "", kDone, 3, ""},
                    {0, 3, 3, "NIC:eth2", "", kDone, 3, ""},
                });
}

// A connection that sends nothing is dropped after the idle limit, so that connections which
// only sit there cannot take every place; one that said hello stays however quiet it is, as the
// library's connection does between its start and its first master.
TEST(ResmgrServer, IdleConnectionsCannotLockEveryClientOut)
{
    ServerOptions options = quick_options();
    // Long enough for all the connections below to be made and counted before the first silent one
    // expires, since the late peer must find the server full.
    options.idle_limit = milliseconds(2000);
    Server server(options);
    // Ties the test to the default of 256. Both ends of the connections are in this process, so it
    // needs over 512 descriptors at the peak.
    ASSERT_EQ(options.max_connections, 256u);
    Peer greeted(server.port());
    ASSERT_NE(greeted.hello(), 0);
    std::vector<std::unique_ptr<Peer>> silent;
    // Starts at 1 because the greeted peer already takes a place: 255 silent peers and that one
    // make 256.
    for (std::size_t i = 1; i < options.max_connections; ++i) {
        silent.push_back(std::make_unique<Peer>(server.port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    // A connect succeeds as soon as the system has queued it, before the server accepts it. The
    // count tells when the places are really taken.
    ASSERT_TRUE(server.wait_for_connections(options.max_connections, milliseconds(5000)));
    {
        Peer late(server.port());
        EXPECT_EQ(late.hello(), 0) << "every place is taken while the idle limit runs";
    }
    for (std::unique_ptr<Peer>& peer : silent) {
        ASSERT_TRUE(peer->closed_by_server(milliseconds(10000)));
    }
    // Exactly one connection is left, and the list request shows that it is the greeted one, quiet
    // for longer than the idle limit.
    ASSERT_TRUE(server.wait_for_connections(1, milliseconds(5000)));
    EXPECT_EQ(get_u32(greeted.ask(message(10, 0)).payload, 0), kList);
    Peer fresh(server.port());
    ASSERT_NE(fresh.hello(), 0);
    EXPECT_EQ(get_u32(fresh.ask(message(1, 0)).payload, 0), kDone);
}

TEST(ResmgrServer, RecordsTheExactRequestSequence)
{
    Server server(quick_options());
    Peer peer(server.port());
    ASSERT_NE(peer.hello(), 0);
    Bytes open_one = message(1, 0);
    // The number argument of an open request sits at offset 8, where other requests have their
    // first text. It shows up in the record as "open 1" and "open 2".
    put_u32(open_one, 8, 1);
    peer.ask(open_one);
    Bytes open_two = message(1, 0);
    put_u32(open_two, 8, 2);
    peer.ask(open_two);
    peer.ask(message(2, 1, "MASTER_CONFIG", "QORMaster"));
    peer.ask(message(3, 1, "PerformanceMeasure"));
    peer.ask(message(12, 2, "MASTER_CONFIG"));
    peer.ask(message(10, 0));
    // This peer owns channel 2 as well, so ownership is no obstacle; the release fails because
    // channel 1 holds the name.
    peer.ask(message(5, 2, "PerformanceMeasure"));
    peer.ask(message(7, 1));
    peer.ask(message(42, 3));
    peer.ask(Bytes(16, 0));
    // Read straight after the last answer with no wait, so the test relies on a request being
    // recorded before its answer is sent.
    EXPECT_EQ(server.recorded_descriptions(),
              (std::vector<std::string>{"open 1", "open 2", "set 1 MASTER_CONFIG=QORMaster",
                                        "claim 1 PerformanceMeasure", "get 2 MASTER_CONFIG", "list",
                                        "release 2 PerformanceMeasure -> 0x8047", "close 1",
                                        "code 42 3 -> 0x8004", "record of 16 bytes -> 0x8002"}));
    const std::vector<RecordedRequest> recorded = server.recorded();
    ASSERT_EQ(recorded.size(), 10u);
    EXPECT_EQ(recorded[0].connection, 1u);
    EXPECT_EQ(recorded[0].number, 1u);
    EXPECT_EQ(recorded[1].number, 2u);
    EXPECT_EQ(recorded[2].answer_code, kDone);
    server.clear_recording();
    EXPECT_TRUE(server.recorded().empty());
}

TEST(ResmgrServer, WithoutRecordingNothingIsKept)
{
    ServerOptions options = quick_options();
    options.record = false;
    Server server(options);
    Peer peer(server.port());
    ASSERT_NE(peer.hello(), 0);
    EXPECT_EQ(get_u32(peer.ask(message(1, 0)).payload, 0), kDone);
    EXPECT_TRUE(server.recorded().empty());
}

// Random bytes, random framings and random messages from many connections: the server must
// survive all of it, free everything those connections opened, and still serve a good client.
TEST(ResmgrServer, SurvivesRandomInput)
{
    ServerOptions options = quick_options();
    options.record = false;
    Server server(options);
    // The fixed seed repeats the same random sequence, so a failure can be reproduced with the
    // same build. Another compiler may evaluate the arguments of data_word() below in a different
    // order and so send other bytes.
    std::mt19937 random(20261226);
    auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
    for (int round = 0; round < 150; ++round) {
        Peer peer(server.port());
        ASSERT_TRUE(peer.connected());
        // Odd rounds skip the hello, so requests are tried on connections in both states.
        if (round % 2 == 0) {
            peer.hello();
        }
        for (int burst = 0; burst < 6; ++burst) {
            Bytes bytes;
            // Values 2 and 3 both go to the default branch, so about half of the bursts are
            // well-framed messages that reach the request handling.
            switch (random() % 4) {
            case 0: // pure noise
                bytes.resize(random() % 600);
                for (auto& b : bytes) {
                    b = byte();
                }
                break;
            case 1: { // a data record around random bytes, its length sometimes a lie
                Bytes payload(random() % 700);
                for (auto& b : payload) {
                    b = byte();
                }
                bytes =
                    data_record(data_word(byte(), static_cast<std::uint16_t>(random())), payload);
                // In about a third of these records the length field at offset 4 no longer matches
                // the payload, so the server may wait for more bytes, take the rest for a new
                // record or refuse it.
                if (random() % 3 == 0) {
                    put_u32(bytes, 4, static_cast<std::uint32_t>(random()));
                }
                break;
            }
            default: { // a well-framed message with a likely code and random fields
                Bytes payload(520);
                for (auto& b : payload) {
                    b = byte();
                }
                static constexpr std::uint32_t codes[] = {1, 2, 3, 5, 7, 10, 12, 9, 13};
                // Codes 9 and 13 belong to answers and count as unknown in a request. The channel,
                // 0 to 3, may or may not exist.
                put_u32(payload, 0, codes[random() % 9]);
                put_u32(payload, 4, random() % 4);
                // Half of the messages get a zero in each text: positions 8 to 263 for the first
                // and 264 to 519 for the second. The others are terminated only if a random byte
                // happens to be zero.
                if (random() % 2 == 0) {
                    payload[8 + random() % 256] = 0;
                    payload[264 + random() % 256] = 0;
                }
                bytes = data_record(data_word(2, static_cast<std::uint16_t>(random())), payload);
                break;
            }
            }
            peer.send_bytes(bytes);
        }
        // Drain what came back without waiting for answers that will not come.
        while (peer.receive(milliseconds(2))) {
        }
    }
    ASSERT_TRUE(server.wait_for_connections(0, milliseconds(10000)));
    EXPECT_EQ(server.channel_count(), 0u);
    Peer good(server.port());
    ASSERT_NE(good.hello(), 0);
    EXPECT_EQ(get_u32(good.ask(message(1, 0)).payload, 0), kDone);
    // The count of 1 is the good peer's own channel; one left over from the random peers would
    // raise it.
    EXPECT_EQ(get_u32(good.ask(message(10, 0)).payload, 8), 1u);
}

TEST(ResmgrServer, StartsOnAFreePortAndRejectsBadListenTexts)
{
    Server first;
    Server second;
    EXPECT_NE(first.port(), 0);
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.endpoint(), "127.0.0.1:" + std::to_string(first.port()));
    ServerOptions taken;
    taken.listen = "127.0.0.1:" + std::to_string(first.port());
    // Binding a port in use fails (address reuse does not allow two listeners).
    EXPECT_THROW(Server{taken}, std::system_error);
    for (const char* bad : {"no-colon", "127.0.0.1:", "127.0.0.1:notaport"}) {
        ServerOptions options;
        options.listen = bad;
        EXPECT_THROW(Server{options}, std::invalid_argument) << bad;
    }
    // Ports beyond 16 bits are refused, not cut to their low bits (70000 would be 4464).
    for (const char* bad : {"127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:4294967297",
                            "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:80x"}) {
        // These texts catch lenient parsing. Cut to 16 bits, 65536 would become 0, the request for
        // a free port; cut to 32 bits, 4294967297 would become 1. A sign or a leading space is
        // accepted by common number parsers, and "80x" has a valid start.
        ServerOptions options;
        options.listen = bad;
        // EXPECT_THROW would not give access to the message, which must state the port range and
        // quote the refused text.
        try {
            Server refused{options};
            ADD_FAILURE() << bad << " is taken, on port " << refused.port();
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("port must be a number from 1 to 65535"),
                      std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find(bad), std::string::npos) << error.what();
        }
    }
    first.stop();
    // A second stop must do nothing, and the destructor will stop once more. The port number stays
    // readable afterwards, and a negative result from the connect shows that nobody listens there
    // now.
    first.stop();
    EXPECT_LT(connect_loopback(first.port()), 0);
}

} // namespace
