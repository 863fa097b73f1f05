/*
 * Drives a real server and its peers through loopback sockets, largely from one thread. The server
 * makes progress only inside a poll or a send, so a test that waits for something a peer causes
 * has to keep polling meanwhile; the fixture's helpers do this by alternating short polls with a
 * check. Peers are wire::Client objects that write raw records, so they can also send what a
 * well-behaved client would not. Where a blocking call has to run beside the polls, one of the two
 * moves to a second thread, and the server itself is touched by one thread at a time. Several
 * tests read the server's own counters to see when a client has come or gone.
 */
#include "core/stream/stream_server.h"
#include "core/stream/stream_wire_test_support.h"
#include "tarn/tarn_result.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::Record;

// A copy of what one successful poll handed out, so it outlives the buffer of that poll. The
// header holds the flags in byte 0, the client id in byte 1 and the sequence in the upper half.
struct Delivered {
    std::uint32_t header = 0;
    std::vector<std::uint8_t> payload;
};

// Gives every test a fresh server with the default limits, on a port the system picks, so tests do
// not compete for a fixed one. A test that needs short limits calls restart first.
class StreamServer : public ::testing::Test {
protected:
    // Zero takes the default of the server: 2 s for a stall, 10 s for idling. ASSERT_EQ returns
    // from the enclosing function, which therefore has to return void.
    void start(std::uint64_t stall_limit_ns = 0, std::uint64_t idle_limit_ns = 0)
    {
        TARN_STREAM_SERVER_PARAMETERS parameters{stall_limit_ns, idle_limit_ns};
        ASSERT_EQ(stream_server_create(&parameters, ":0", &server_), TARN_S_OK);
        ASSERT_EQ(stream_server_port(server_, &port_), TARN_S_OK);
    }
    void SetUp() override { start(); }
    void TearDown() override { stream_server_destroy(server_); }

    // Replaces the server that SetUp made. The old clients are closed and the port is picked anew,
    // so create the peers after this call; the ids begin at 2 again.
    void restart(std::uint64_t stall_limit_ns, std::uint64_t idle_limit_ns = 0)
    {
        stream_server_destroy(server_);
        // If the create in start fails, TearDown then passes null, which destroy ignores, and not
        // the pointer freed above.
        server_ = nullptr;
        start(stall_limit_ns, idle_limit_ns);
    }

    // One poll; the delivered record, if any.
    bool poll_once(Delivered* out, std::uint64_t limit_ns = 10000000)
    {
        std::uint8_t buffer[TARN_STREAM_BUFFER_SIZE];
        std::size_t length = 0;
        std::uint32_t header = 0;
        const TARN_RESULT result =
            stream_server_poll(server_, buffer, sizeof(buffer), &length, &header, limit_ns);
        // A poll without a record is a normal outcome: it may have accepted a client, answered a
        // hello or dropped someone. Any other result marks the test as failed, and the caller sees
        // false with its record unchanged.
        EXPECT_TRUE(result == TARN_S_OK || result == TARN_S_NO_MORE_ITEMS) << result;
        if (result != TARN_S_OK) {
            return false;
        }
        out->header = header;
        out->payload.assign(buffer, buffer + length);
        return true;
    }

    // Polls until a record is delivered or the (generous) limit passes.
    bool poll_for_record(Delivered* out, std::chrono::milliseconds limit = 5000ms)
    {
        // The limit bounds a failing test, since success returns at once. A poll waits up to 10
        // ms, so the loop can overrun the limit by about one poll.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (poll_once(out)) {
                return true;
            }
        }
        return false;
    }

    // Polls while a client is served elsewhere, until the condition holds or the limit passes.
    bool poll_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = 5000ms)
    {
        // Records delivered while waiting are thrown away, so do not use this where a later step
        // expects one. The condition is tested before each poll and once more after the limit, so
        // the effect of the last poll still counts. It may have side effects, as in greet: once it
        // holds, it is not called again.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) {
                return true;
            }
            Delivered ignored;
            poll_once(&ignored);
        }
        return condition();
    }

    // A client that has said hello (the poll answers it); its id.
    std::uint8_t greet(Client& client)
    {
        EXPECT_TRUE(client.send_hello());
        Record record;
        Client::Got got = Client::Got::timeout;
        // The answer needs a poll to be sent, so a receive of 1 ms alternates with the polls.
        // Anything but a timeout ends the wait, a closed connection included; the result is then
        // 0, which is no valid id.
        poll_until([&] {
            got = client.receive(&record, 1ms);
            return got != Client::Got::timeout;
        });
        return got == Client::Got::record && record.flags == 0x12 ? record.client_id : 0;
    }

    TARN_STREAM_SERVER* server_ = nullptr;
    std::uint16_t port_ = 0;
};

TEST_F(StreamServer, HellosGetTheIdsTwoThreeFourAndRecordsInOneSegmentComeOnePerPollInOrder)
{
    Client a(port_), b(port_), c(port_);
    EXPECT_EQ(greet(a), 2);
    EXPECT_EQ(greet(b), 3);
    EXPECT_EQ(greet(c), 4);

    // Sending both records with one call is meant to bring them to the server in a single read.
    std::vector<std::uint8_t> both = wire::data_record(2, 7, {1, 2, 3});
    const std::vector<std::uint8_t> second = wire::data_record(2, 8, {4, 5});
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(a.send_bytes(both));

    Delivered first_record, second_record;
    ASSERT_TRUE(poll_for_record(&first_record));
    EXPECT_EQ(first_record.payload, (std::vector<std::uint8_t>{1, 2, 3}));
    // Shifts bind before the bitwise or: 0x40, 2 << 8 = 0x200 and 7 << 16 = 0x70000 make 0x70240.
    EXPECT_EQ(first_record.header, 0x40u | 2u << 8 | 7u << 16);
    // The second came in the same read; the next poll hands it out without a new read.
    ASSERT_TRUE(poll_once(&second_record, 0));
    EXPECT_EQ(second_record.payload, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(second_record.header >> 16, 8u);
    Delivered none;
    EXPECT_FALSE(poll_once(&none, 0));
}

TEST_F(StreamServer, AReplyReachesThePeerThatAskedWhateverIdItWroteIntoItsRecord)
{
    // All three connect first, but the early one says no hello, so it gets its id with its first
    // data record.
    Client honest(port_), liar(port_), early(port_);
    ASSERT_EQ(greet(honest), 2);
    ASSERT_EQ(greet(liar), 3);
    struct Case {
        Client* sender;
        std::uint8_t written_id;
        std::uint16_t sequence;
    };
    // The liar claims the honest client's id; the early one sends before any hello, with id 0.
    for (const Case& test : {Case{&liar, 2, 11}, Case{&early, 0, 12}, Case{&honest, 2, 13}}) {
        SCOPED_TRACE(test.sequence);
        ASSERT_TRUE(
            test.sender->send_bytes(wire::data_record(test.written_id, test.sequence, {9})));
        Delivered request;
        ASSERT_TRUE(poll_for_record(&request));
        // The early client wrote 0 here, so a non-zero byte shows that the server put in the id of
        // the connection.
        ASSERT_NE(request.header >> 8 & 0xFF, 0u);
        const std::uint8_t reply[] = {0xAB};
        ASSERT_EQ(stream_server_send_to_client(server_, reply, sizeof(reply), request.header),
                  TARN_S_OK);
        // No poll runs between the send and these receives, so the reply has to leave within the
        // send itself. The asker may take 2 s, as its receive ends when the record arrives; a peer
        // that should get nothing costs the full 50 ms.
        for (Client* client : {&honest, &liar, &early}) {
            Record record;
            const Client::Got got = client->receive(&record, client == test.sender ? 2000ms : 50ms);
            if (client == test.sender) {
                ASSERT_EQ(got, Client::Got::record);
                EXPECT_EQ(record.sequence, test.sequence);
                EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{0xAB}));
            } else {
                EXPECT_EQ(got, Client::Got::timeout) << "a reply reached another peer";
            }
        }
    }
}

TEST_F(StreamServer, IdsSkipZeroAndNeverWrapIntoALiveClient)
{
    // The keeper stays silent through the loop below, so all the rounds together have to fit
    // within the default idle limit of 10 s.
    Client keeper(port_);
    const std::uint8_t kept = greet(keeper);
    ASSERT_EQ(kept, 2);
    // Enough short-lived clients to wrap the byte counter more than once.
    for (int i = 0; i < 600; ++i) {
        Client passing(port_);
        const std::uint8_t id = greet(passing);
        ASSERT_NE(id, 0) << i;
        ASSERT_NE(id, kept) << i;
        ASSERT_TRUE(passing.send_bye(id));
        // Waiting for the bye to take effect leaves the keeper as the one other holder of an id
        // when the next client comes. With ids handed out in turn, the first lap gives 3 to 255 to
        // 253 clients, and the next gives 1 and 3 to 255 to 254 more, so 600 rounds pass the
        // keeper's id twice.
        poll_until([&] { return server_->count == 1; });
        ASSERT_EQ(server_->count, 1u);
    }
}

// The name becomes the last part of the test's name, so it has to be unique within the suite and
// hold only letters, digits and underscores.
struct BadInput {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

// GoogleTest finds this by argument-dependent lookup and shows the name of a case instead of a
// dump of its bytes.
void PrintTo(const BadInput& input, std::ostream* out)
{
    *out << input.name;
}

class StreamServerBadInput : public StreamServer, public ::testing::WithParamInterface<BadInput> {};

// Each of these would leave the client's stream undecodable for good: the client goes, the others
// stay served.
TEST_P(StreamServerBadInput, DropsThatClientAndServesTheOthers)
{
    restart(200000000); // a stall is noticed after 200 ms
    // Both peers are made before the greeting, whose polls accept whatever is pending. So the bad
    // one should be in the table already, and a count of 1 below means that a client has gone, not
    // that one has yet to come.
    Client good(port_), bad(port_);
    ASSERT_EQ(greet(good), 2);
    ASSERT_TRUE(bad.send_bytes(GetParam().bytes));
    EXPECT_TRUE(poll_until([&] { return server_->count == 1; }, 10000ms));
    EXPECT_TRUE(bad.closed_within(2000ms));
    ASSERT_TRUE(good.send_bytes(wire::data_record(2, 1, {5})));
    Delivered record;
    ASSERT_TRUE(poll_for_record(&record));
    EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{5}));
}

// Announces 100000 payload bytes and supplies 100 of them, after a header word and a length of
// four bytes each.
std::vector<std::uint8_t> record_longer_than_the_buffer()
{
    std::vector<std::uint8_t> bytes = {0x40, 0, 1, 0};
    wire::put_u32(bytes, 100000);
    bytes.resize(bytes.size() + 100, 0);
    return bytes;
}

// A header takes eight bytes: the word, then the length with its low byte first. So half_a_header
// stops after five of them, and half_a_payload announces 20 bytes and brings 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamServerBadInput,
    ::testing::Values(BadInput{"invalid_flags", {0x00, 0, 0, 0, 1, 2, 3, 4}},
                      BadInput{"invalid_flags_short", {0x80, 0}},
                      BadInput{"longer_than_the_buffer", record_longer_than_the_buffer()},
                      BadInput{"half_a_header", {0x40, 0, 1, 0, 20}},
                      BadInput{"half_a_payload", {0x40, 0, 1, 0, 20, 0, 0, 0, 1, 2}}),
    [](const ::testing::TestParamInfo<BadInput>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(StreamServer, ASlowLorisIsDroppedWhileAWellBehavedClientIsServedThroughout)
{
    restart(300000000);
    Client good(port_), loris(port_);
    ASSERT_EQ(greet(good), 2);
    // Half a record, then a byte now and then: the record never completes.
    ASSERT_TRUE(loris.send_bytes({0x40, 0, 1, 0, 100, 0, 0, 0, 1}));
    const auto start = std::chrono::steady_clock::now();
    bool loris_closed = false;
    // The loris has announced 100 bytes and sent 1; at most 20 more follow here, so its record
    // stays incomplete. The server notes when an incomplete record was first seen, which is what
    // the stall limit is measured from.
    for (std::uint16_t sequence = 1; sequence <= 20 && !loris_closed; ++sequence) {
        // The outcome is not asserted, because the server may have closed this connection already.
        loris.send_bytes({2});
        ASSERT_TRUE(
            good.send_bytes(wire::data_record(2, sequence, {static_cast<std::uint8_t>(sequence)})));
        Delivered record;
        ASSERT_TRUE(poll_for_record(&record, 2000ms)) << "the good client was not served";
        EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(sequence)}));
        loris_closed = server_->count == 1;
    }
    // Twenty rounds can be over before the 300 ms have passed, so the polls go on here until the
    // drop.
    EXPECT_TRUE(poll_until([&] { return server_->count == 1; }, 10000ms));
    EXPECT_TRUE(loris.closed_within(2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_GE(server_->dropped, 1u);
}

TEST_F(StreamServer, ConnectionsBeyondTheTableAreRefusedWithAnAnswerAndClosed)
{
    std::vector<std::unique_ptr<Client>> clients;
    // Nothing polls in this loop: the connections and their hellos wait in the kernel until the
    // poll_until below takes them in.
    for (std::uint32_t i = 0; i < TARN_STREAM_SERVER_CLIENTS; ++i) {
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send_hello());
    }
    ASSERT_TRUE(poll_until([&] { return server_->count == TARN_STREAM_SERVER_CLIENTS; }));
    Client extra(port_);
    ASSERT_TRUE(extra.connected());
    ASSERT_TRUE(extra.send_hello());
    ASSERT_TRUE(poll_until([&] { return server_->refused == 1; }));
    // Not a silent close: the hello answer without an id, its result the refusal.
    Record answer;
    ASSERT_EQ(extra.receive(&answer, 2000ms), Client::Got::record);
    EXPECT_EQ(answer.flags, 0x12);
    EXPECT_EQ(answer.client_id, 0);
    ASSERT_EQ(answer.payload.size(), 4u);
    EXPECT_EQ(wire::get_u32(answer.payload.data()), TARN_E_BUSY);
    EXPECT_TRUE(extra.closed_within(2000ms));
    EXPECT_EQ(server_->count, TARN_STREAM_SERVER_CLIENTS);

    // The library's own client hears the refusal as its connect's error.
    TARN_STREAM_CONNECTION* connection = nullptr;
    char why[128] = "";
    // The connect blocks until it hears the refusal, so the polls that produce it run on a second
    // thread. This thread leaves the server alone until the join.
    std::thread polling([&] { poll_until([&] { return server_->refused == 2; }); });
    const std::string endpoint = ":" + std::to_string(port_);
    EXPECT_EQ(stream_client_connect(endpoint.c_str(), &connection, why, sizeof(why)), TARN_E_BUSY)
        << why;
    polling.join();
    EXPECT_EQ(connection, nullptr);

    // One leaves; the next one is taken and served.
    clients.pop_back();
    ASSERT_TRUE(poll_until([&] { return server_->count == TARN_STREAM_SERVER_CLIENTS - 1; }));
    Client next(port_);
    EXPECT_NE(greet(next), 0);
}

TEST_F(StreamServer, SilentAndIdleClientsAreDroppedButNotOneThatWaitsForItsAnswer)
{
    restart(200000000, 400000000); // stall 200 ms, idle 400 ms
    // One peer for each rule: mute never sends and falls under the stall limit, idle says hello
    // and no more, waiting has a request open, and busy keeps exchanging records.
    Client mute(port_), idle(port_), waiting(port_), busy(port_);
    ASSERT_TRUE(mute.connected());
    ASSERT_NE(greet(idle), 0);
    const std::uint8_t waiting_id = greet(waiting);
    const std::uint8_t busy_id = greet(busy);
    ASSERT_NE(waiting_id, 0);
    // The waiting client's request stays unanswered: it waits, and is not idle.
    ASSERT_TRUE(waiting.send_bytes(wire::data_record(waiting_id, 1, {9})));
    Delivered request;
    ASSERT_TRUE(poll_for_record(&request));
    // Kept until the end: the late answer needs this word to find its connection.
    const std::uint32_t waiting_header = request.header;
    // The mute one goes after the stall limit, the idle one after the idle limit; the busy one
    // keeps talking and stays.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    std::uint16_t sequence = 0;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(busy.send_bytes(wire::data_record(busy_id, ++sequence, {1})));
        Delivered record;
        ASSERT_TRUE(poll_for_record(&record));
        ASSERT_EQ(stream_server_send_to_client(server_, record.payload.data(),
                                               record.payload.size(), record.header),
                  TARN_S_OK);
        Record echo;
        ASSERT_EQ(busy.receive(&echo, 2000ms), Client::Got::record);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(mute.closed_within(100ms));
    EXPECT_TRUE(idle.closed_within(100ms));
    // The waiting and the busy client remain; the two drops are the mute and the idle one.
    EXPECT_EQ(server_->count, 2u);
    EXPECT_EQ(server_->dropped, 2u);
    // The waiting one still gets its answer.
    const std::uint8_t answer[] = {7};
    ASSERT_EQ(stream_server_send_to_client(server_, answer, sizeof(answer), waiting_header),
              TARN_S_OK);
    Record record;
    ASSERT_EQ(waiting.receive(&record, 2000ms), Client::Got::record);
    EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{7}));
}

TEST_F(StreamServer, AReplyLongerThanOneRecordIsRefusedAtTheSender)
{
    Client client(port_);
    ASSERT_EQ(greet(client), 2);
    // No request came before this: a send needs just the id of a connected client in byte 1.
    const std::uint32_t header = 0x40u | 2u << 8 | 1u << 16;
    // One byte above the largest payload, so it is refused; the pop_back below brings it to
    // exactly the limit, which has to pass.
    std::vector<std::uint8_t> payload(TARN_STREAM_SEND_PAYLOAD_SIZE + 1, 0x5A);
    EXPECT_EQ(stream_server_send_to_client(server_, payload.data(), payload.size(), header),
              TARN_E_BUFFER_LIMIT);
    payload.pop_back();
    ASSERT_EQ(stream_server_send_to_client(server_, payload.data(), payload.size(), header),
              TARN_S_OK);
    Record record;
    ASSERT_EQ(client.receive(&record, 2000ms), Client::Got::record);
    EXPECT_EQ(record.payload, payload);
    // The refused one left nothing behind on the stream.
    EXPECT_EQ(client.receive(&record, 50ms), Client::Got::timeout);
    // Nobody holds id 9, so there is no client to send to.
    EXPECT_EQ(stream_server_send_to_client(server_, payload.data(), 1, 0x40u | 9u << 8),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(StreamServer, APeerThatStopsReadingIsDroppedWithoutASendThatWaits)
{
    Client reader(port_), sleeper(port_);
    ASSERT_EQ(greet(reader), 2);
    ASSERT_EQ(greet(sleeper), 3);
    const std::vector<std::uint8_t> payload(TARN_STREAM_SEND_PAYLOAD_SIZE, 1);
    TARN_RESULT result = TARN_S_OK;
    // Counts attempts just to end the loop should the server never give up on the peer.
    int sent = 0;
    // The kernel's buffers take some megabytes; then the rest of one record waits in the
    // server, and the next record, finding no room behind it, drops the peer. No send waits.
    while (result == TARN_S_OK && sent < 100000) {
        result =
            stream_server_send_to_client(server_, payload.data(), payload.size(), 0x40u | 3u << 8);
        ++sent;
    }
    EXPECT_EQ(result, TARN_E_ABORTED);
    // No poll ran since the failure, so the send itself took the sleeper out of the table.
    EXPECT_EQ(server_->count, 1u);
    EXPECT_EQ(server_->dropped, 1u);
    ASSERT_TRUE(reader.send_bytes(wire::data_record(2, 1, {3})));
    Delivered record;
    ASSERT_TRUE(poll_for_record(&record));
    EXPECT_EQ(record.header >> 8 & 0xFF, 2u);
}

TEST_F(StreamServer, TheRestOfAReplyLeavesWithThePollsAndItsClientWaitsForIt)
{
    // A long stall limit, since the slow client leaves its reply untaken for a while and must not
    // be dropped for it.
    restart(5000000000u);
    Client slow(port_), other(port_);
    const std::uint8_t id = greet(slow);
    ASSERT_EQ(greet(other), 3);
    // Sends until a record had to leave its rest behind in the server.
    const std::vector<std::uint8_t> payload(TARN_STREAM_SEND_PAYLOAD_SIZE, 0x33);
    const std::uint32_t header = 0x40u | std::uint32_t{id} << 8;
    int records = 0;
    // Clients stand in the order they came, and slow connected first, so it is entry 0. The two
    // offsets differ as soon as its socket leaves part of a record behind.
    while (server_->clients[0]->unsent_end == server_->clients[0]->unsent_start) {
        ASSERT_EQ(stream_server_send_to_client(server_, payload.data(), payload.size(), header),
                  TARN_S_OK);
        // The count includes the last record, whose rest is still in the server; the reading
        // thread expects exactly this many.
        ASSERT_LT(++records, 100000);
    }
    // Its next request waits for the reply to have left; the other client is served meanwhile.
    ASSERT_TRUE(slow.send_bytes(wire::data_record(id, 1, {1})));
    ASSERT_TRUE(other.send_bytes(wire::data_record(3, 1, {2})));
    Delivered record;
    ASSERT_TRUE(poll_for_record(&record));
    EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{2}));
    // The slow client reads everything: every record arrives whole, and then its request is
    // served.
    std::thread reading([&] {
        for (int i = 0; i < records; ++i) {
            Record got;
            ASSERT_EQ(slow.receive(&got, 10000ms), Client::Got::record);
            ASSERT_EQ(got.payload, payload);
        }
    });
    // These polls push out the rest of the reply while the other thread makes room by reading;
    // after that the held request can be delivered.
    ASSERT_TRUE(poll_for_record(&record, 10000ms));
    EXPECT_EQ(record.payload, (std::vector<std::uint8_t>{1}));
    // The thread uses locals of this test by reference, so it has to end before they do.
    reading.join();
    EXPECT_EQ(server_->dropped, 0u);
}

TEST_F(StreamServer, AByeOrACloseDropsTheClient)
{
    Client leaving(port_), closing(port_);
    const std::uint8_t id = greet(leaving);
    ASSERT_EQ(id, 2);
    ASSERT_EQ(greet(closing), 3);
    ASSERT_TRUE(leaving.send_bye(id));
    EXPECT_TRUE(poll_until([&] { return server_->count == 1; }));
    EXPECT_TRUE(leaving.closed_within(2000ms));
    // Shuts the connection down without a bye but leaves the descriptor open, as it still belongs
    // to the Client object.
    shutdown(closing.fd(), SHUT_RDWR);
    EXPECT_TRUE(poll_until([&] { return server_->count == 0; }));
}

// Needs no fixture, because no server comes into being here: the endpoints lack a colon, lack a
// port or are null, and the pointer has to stay null through all three.
TEST(StreamServerCreate, RejectsBadEndpointsAndNullPointers)
{
    TARN_STREAM_SERVER* server = nullptr;
    EXPECT_EQ(stream_server_create(nullptr, "no-colon", &server), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(stream_server_create(nullptr, "127.0.0.1:", &server), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(stream_server_create(nullptr, nullptr, &server), TARN_E_INVALID_POINTER);
    EXPECT_EQ(server, nullptr);
    std::size_t length = 0;
    std::uint32_t header = 0;
    EXPECT_EQ(stream_server_poll(nullptr, nullptr, 0, &length, &header, 0), TARN_E_INVALID_POINTER);
}

} // namespace
