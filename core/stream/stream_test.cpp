/*
 * Checks the socket functions and the stream client over real loopback connections, apart from the
 * endpoint parser, which is called on its own. The socket tests play both ends themselves, on a
 * port the kernel chose. The client tests talk to a ScriptedServer, whose script gets the
 * connected descriptor, reads the hello and then sends or reads what the case needs. Scripts store
 * what they saw in locals of the test, so a test drops the server before it compares them.
 * Timeouts passed to the tested functions are in nanoseconds; those in the scripts are in
 * milliseconds.
 */
#include "core/stream/stream.h"
#include "resmgr/test_peer.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using namespace tarn::resmgr::testing;

// The host and port are compared only when TARN_S_OK is expected, so the failing rows leave them
// empty.
struct EndpointCase {
    const char* endpoint;
    TARN_RESULT expected;
    const char* host;
    const char* port;
};

TEST(SocketParseEndpoint, SplitsAtTheFirstColon)
{
    const EndpointCase cases[] = {
        {"127.0.0.1:5200", TARN_S_OK, "127.0.0.1", "5200"},
        {":5200", TARN_S_OK, "127.0.0.1", "5200"},
        {"host:1:2", TARN_S_OK, "host", "1:2"},
        {"localhost", TARN_E_INVALID_ARGUMENTS, "", ""},
        {"localhost:", TARN_E_INVALID_ARGUMENTS, "", ""},
        {"", TARN_E_INVALID_ARGUMENTS, "", ""},
    };
    for (const EndpointCase& test : cases) {
        char host[TARN_SOCKET_HOST_SIZE] = "";
        char port[TARN_SOCKET_PORT_SIZE] = "";
        EXPECT_EQ(TarnSocketParseEndpoint(test.endpoint, host, sizeof(host), port, sizeof(port)),
                  test.expected)
            << test.endpoint;
        if (test.expected == TARN_S_OK) {
            EXPECT_STREQ(host, test.host);
            EXPECT_STREQ(port, test.port);
        }
    }
    // "toolong" needs 8 bytes with its terminator and only 4 are there, while the port "1" would
    // fit. The call has to fail rather than cut the host short.
    char small[4];
    char port[8];
    EXPECT_EQ(TarnSocketParseEndpoint("toolong:1", small, sizeof(small), port, sizeof(port)),
              TARN_E_INVALID_ARGUMENTS);
    // A null endpoint has its own result, distinct from the one for an empty string.
    EXPECT_EQ(TarnSocketParseEndpoint(nullptr, small, sizeof(small), port, sizeof(port)),
              TARN_E_INVALID_POINTER);
}

// Each test starts with a listener only; client_ and accepted_ stay null until the test fills
// them.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the kernel pick a free port, so tests do not collide on a fixed one. The
        // real number has to be read back before endpoint() can be used.
        ASSERT_EQ(TarnSocketListen("127.0.0.1:0", &listening_), TARN_S_OK);
        ASSERT_EQ(TarnSocketLocalPort(listening_, &port_), TARN_S_OK);
        ASSERT_NE(port_, 0);
    }
    // Runs after a failed assertion too, so any of the three may still be null here. A test that
    // closes a socket itself must set the member to nullptr, or it would be closed a second time.
    void TearDown() override
    {
        TarnSocketClose(client_);
        TarnSocketClose(accepted_);
        TarnSocketClose(listening_);
    }
    // Depends on port_ alone, so it still names the port after the listener is closed.
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    TARN_SOCKET* listening_ = nullptr;
    TARN_SOCKET* client_ = nullptr;
    TARN_SOCKET* accepted_ = nullptr;
    std::uint16_t port_ = 0;
};

TEST_F(SocketPair, ConnectAcceptSelectSendReceiveClose)
{
    // With no connection pending, accept returns at once with a code of its own instead of
    // waiting. That is why the test selects on the listener before the next accept.
    EXPECT_EQ(TarnSocketAccept(listening_, &accepted_), TARN_S_NO_MORE_ITEMS);
    ASSERT_EQ(TarnSocketConnect(endpoint().c_str(), 1000000000u, &client_), TARN_S_OK);
    // The byte carries the request in its high bits and the answer in its low four, hence the 0x0F
    // mask in the checks.
    std::uint8_t flags = TARN_SOCKET_WAIT_READABLE;
    ASSERT_EQ(TarnSocketSelect(&listening_, 1, &flags, 1000000000u), TARN_S_OK);
    EXPECT_EQ(flags & 0x0F, TARN_SOCKET_READABLE);
    ASSERT_EQ(TarnSocketAccept(listening_, &accepted_), TARN_S_OK);

    // Nothing to read yet: the wait ends with a time-out; writable at once.
    TARN_SOCKET* both[2] = {accepted_, client_};
    // The low bits start out set, to show that select clears them even when it ends with a
    // time-out.
    std::uint8_t both_flags[2] = {TARN_SOCKET_WAIT_READABLE | 0x0F, TARN_SOCKET_WAIT_READABLE};
    EXPECT_EQ(TarnSocketSelect(both, 2, both_flags, 20000000u), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(both_flags[0], TARN_SOCKET_WAIT_READABLE) << "the low bits are cleared";
    // A timeout of 0 only polls. The idle connection has room in its send buffer, so it is
    // writable without waiting.
    flags = TARN_SOCKET_WAIT_WRITABLE;
    ASSERT_EQ(TarnSocketSelect(&client_, 1, &flags, 0), TARN_S_OK);
    EXPECT_EQ(flags & 0x0F, TARN_SOCKET_WRITABLE);

    std::size_t count = 0;
    ASSERT_EQ(TarnSocketSend(client_, "ping", 4, &count), TARN_S_OK);
    EXPECT_EQ(count, 4u);
    both_flags[0] = TARN_SOCKET_WAIT_READABLE;
    both_flags[1] = TARN_SOCKET_WAIT_READABLE;
    // The ping went from client_ to accepted_, so only the first entry may report readable; the
    // answers are kept per socket.
    ASSERT_EQ(TarnSocketSelect(both, 2, both_flags, 1000000000u), TARN_S_OK);
    EXPECT_EQ(both_flags[0] & 0x0F, TARN_SOCKET_READABLE);
    EXPECT_EQ(both_flags[1] & 0x0F, 0);
    char buffer[8] = {};
    ASSERT_EQ(TarnSocketReceive(accepted_, buffer, sizeof(buffer), &count), TARN_S_OK);
    EXPECT_EQ(std::string(buffer, count), "ping");
    // Nothing more: spurious readiness reads nothing and is no error.
    EXPECT_EQ(TarnSocketReceive(accepted_, buffer, sizeof(buffer), &count), TARN_S_OK);
    EXPECT_EQ(count, 0u);

    TarnSocketClose(client_);
    // Keeps TearDown from closing the same socket again.
    client_ = nullptr;
    // The peer's close also counts as readable. The receive then tells the two cases apart:
    // TARN_E_ABORTED for a closed peer, TARN_S_OK with a count of 0 when there is merely nothing
    // to read.
    flags = TARN_SOCKET_WAIT_READABLE;
    ASSERT_EQ(TarnSocketSelect(&accepted_, 1, &flags, 1000000000u), TARN_S_OK);
    EXPECT_EQ(TarnSocketReceive(accepted_, buffer, sizeof(buffer), &count), TARN_E_ABORTED);
    // The first send after the peer's close can still succeed, because the kernel accepts the byte
    // before the peer's reset arrives. The second operand tries again only in that case.
    EXPECT_EQ(TarnSocketSend(accepted_, "x", 1, &count) == TARN_E_ABORTED ||
                  TarnSocketSend(accepted_, "x", 1, &count) == TARN_E_ABORTED,
              true)
        << "sending to a closed peer fails without SIGPIPE";
}

TEST_F(SocketPair, ConnectFailuresAndBadSelects)
{
    // With the listener gone, endpoint() names a port on which nobody listens, so the connect is
    // refused.
    TarnSocketClose(listening_);
    listening_ = nullptr;
    int error = 0;
    EXPECT_EQ(TarnSocketConnect(endpoint().c_str(), 1000000000u, &client_, &error),
              TARN_E_FILE_OPEN);
    EXPECT_EQ(error, ECONNREFUSED) << "the reason comes with the failure";
    EXPECT_EQ(TarnSocketConnect("127.0.0.1", 1000000000u, &client_, &error),
              TARN_E_INVALID_ARGUMENTS);
    // The malformed address fails before any system call has an error to report, and the
    // ECONNREFUSED left by the previous call must be overwritten with 0.
    EXPECT_EQ(error, 0);
    EXPECT_EQ(TarnSocketListen("127.0.0.1:", &listening_), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(client_, nullptr);
    std::uint8_t flags = TARN_SOCKET_WAIT_READABLE;
    // Select must refuse an entry holding descriptor -1, and also a count of 0, instead of waiting
    // on nothing.
    TARN_SOCKET none{-1};
    TARN_SOCKET* sockets[1] = {&none};
    EXPECT_EQ(TarnSocketSelect(sockets, 1, &flags, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSocketSelect(sockets, 0, &flags, 0), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(SocketPair, ListeningTwiceOnOnePortFails)
{
    TARN_SOCKET* second = nullptr;
    // The listener from SetUp still holds the port. The output pointer must stay null on failure.
    EXPECT_EQ(TarnSocketListen(endpoint().c_str(), &second), TARN_E_FILE_OPEN);
    EXPECT_EQ(second, nullptr);
}

// The client side against a scripted server that answers the hello with id 5 and then runs the
// rest of the script.
class StreamClient : public ::testing::Test {
protected:
    // Starts the server first, then connects and checks that the id from the hello answer was
    // taken over. rest is moved into the script because the script goes on running after start
    // returns.
    void start(std::function<void(int)> rest)
    {
        server_ = std::make_unique<ScriptedServer>([rest = std::move(rest)](int fd) {
            // On a missing or wrong hello the script ends without an answer, so the connect in
            // start fails instead of the test going on.
            std::optional<Record> hello = read_record(fd, milliseconds(5000));
            if (!hello || hello->header_word != 0x11) {
                return;
            }
            send_all(fd, hello_answer(5));
            rest(fd);
        });
        ASSERT_EQ(stream_client_connect(server_->endpoint().c_str(), &connection_), TARN_S_OK);
        EXPECT_EQ(connection_->client_id, 5);
    }
    void TearDown() override
    {
        // Disconnecting first lets a script that is still waiting for the client to close, for up
        // to 5000 ms, end early. The pointer is null here if the test has already disconnected.
        stream_client_disconnect(connection_);
        server_.reset();
    }
    std::unique_ptr<ScriptedServer> server_;
    TARN_STREAM_CONNECTION* connection_ = nullptr;
};

TEST_F(StreamClient, NewRecordsCountTheirSequenceAndSkipZero)
{
    std::vector<std::uint32_t> seen;
    start([&seen](int fd) {
        // Four records match the four sends below; a send added there needs this count raised, or
        // the bye is taken for a record.
        for (int i = 0; i < 4; ++i) {
            std::optional<Record> record = read_record(fd, milliseconds(5000));
            if (!record) {
                return;
            }
            seen.push_back(record->header_word);
        }
        // The bye with the client id ends the connection.
        std::optional<Record> bye = read_record(fd, milliseconds(5000));
        if (bye) {
            seen.push_back(bye->header_word);
        }
    });
    const char payload[] = "abc";
    std::uint32_t word = 0;
    // A word of 0 asks for a new header word, built from the client id and the next sequence
    // number and written back through the pointer. It is therefore set to 0 again before each such
    // send.
    ASSERT_EQ(stream_client_send(connection_, payload, 3, &word, 1000000000u), TARN_S_OK);
    EXPECT_EQ(word, data_word(5, 1));
    // Moves the counter close to its end: the next record gets 0xFFFF, and the one after would
    // wrap to 0 but gets 1.
    connection_->sequence = 0xFFFE;
    word = 0;
    ASSERT_EQ(stream_client_send(connection_, payload, 3, &word, 1000000000u), TARN_S_OK);
    EXPECT_EQ(word, data_word(5, 0xFFFF));
    word = 0;
    ASSERT_EQ(stream_client_send(connection_, payload, 3, &word, 1000000000u), TARN_S_OK);
    EXPECT_EQ(word, data_word(5, 1)) << "0 is skipped";
    word = 0x12345640u; // a given header word is sent as it is
    ASSERT_EQ(stream_client_send(connection_, payload, 0, &word, 1000000000u), TARN_S_OK);
    EXPECT_EQ(word, 0x12345640u);
    stream_client_disconnect(connection_);
    connection_ = nullptr;
    // The script writes to seen, so the server has to be gone before the vector is read.
    server_.reset();
    // The last word is the bye: 0x21 in the low byte and client id 5 in the next.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{data_word(5, 1), data_word(5, 0xFFFF),
                                                data_word(5, 1), 0x12345640u, 0x0521u}));
}

TEST_F(StreamClient, ALongRecordLeavesInTwoSendsAndArrivesWhole)
{
    Bytes received;
    start([&received](int fd) {
        std::optional<Record> record = read_record(fd, milliseconds(5000));
        if (record) {
            received = record->payload;
        }
    });
    Bytes payload(9000);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Neighbouring bytes differ, and the pattern repeats only every 256 bytes (byte 36 is 252,
        // byte 37 is 3), so a piece that is lost or shifted by a few bytes shows up.
        payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::uint32_t word = 0;
    ASSERT_EQ(stream_client_send(connection_, payload.data(), payload.size(), &word, 1000000000u),
              TARN_S_OK);
    server_.reset();
    EXPECT_EQ(received, payload);
}

TEST_F(StreamClient, RecordsInOneSegmentAreDeliveredOneByOne)
{
    start([](int fd) {
        // All three records go out in one send of 11 + 4 + 28 = 43 bytes, so the client has to
        // keep what it read beyond the first record for the later receives.
        Bytes both = data_record(data_word(9, 1), Bytes{1, 2, 3});
        // A control record is just its 4-byte header word, with no length field. Read with the low
        // byte first it is 0x0902.
        const Bytes control{0x02, 9, 0, 0};
        const Bytes second = data_record(data_word(9, 2), Bytes(20, 0xAB));
        both.insert(both.end(), control.begin(), control.end());
        both.insert(both.end(), second.begin(), second.end());
        send_all(fd, both);
        // Holds the connection open, so that the last receive ends with a time-out and not with
        // TARN_E_ABORTED.
        closed_within(fd, milliseconds(5000));
    });
    // Smaller than the 20-byte payload of the last record on purpose.
    std::uint8_t buffer[16];
    std::size_t length = 0;
    std::uint32_t word = 0;
    ASSERT_EQ(
        stream_client_receive(connection_, buffer, sizeof(buffer), &length, &word, 1000000000u),
        TARN_S_OK);
    EXPECT_EQ(word, data_word(9, 1));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(connection_->client_id, 9) << "the client id is refreshed from the record";
    ASSERT_EQ(
        stream_client_receive(connection_, buffer, sizeof(buffer), &length, &word, 1000000000u),
        TARN_S_OK);
    EXPECT_EQ(word, 0x0902u);
    EXPECT_EQ(length, 0u);
    // Only the capacity is copied; the record is consumed whole.
    ASSERT_EQ(
        stream_client_receive(connection_, buffer, sizeof(buffer), &length, &word, 1000000000u),
        TARN_S_OK);
    // The length is what was copied, 16, not the record's 20. The time-out of the next receive
    // shows that the other 4 bytes were dropped and not taken for a new record.
    EXPECT_EQ(length, sizeof(buffer));
    EXPECT_EQ(buffer[15], 0xAB);
    EXPECT_EQ(stream_client_receive(connection_, buffer, sizeof(buffer), &length, &word, 20000000u),
              TARN_E_CALL_TIMEOUT);
}

// Bytes to send after the hello, and the result the receive must give. With then_close false the
// server stays silent but connected, so the client has to fail without help from a close.
struct BadRecord {
    const char* name;
    Bytes bytes;
    bool then_close;
    TARN_RESULT expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadRecord. It makes a failure print the case name instead of the raw bytes.
void PrintTo(const BadRecord& test, std::ostream* out)
{
    *out << test.name;
}

// StreamClient already derives from testing::Test, so only the parameter interface is added.
class StreamClientBadRecord : public StreamClient,
                              public ::testing::WithParamInterface<BadRecord> {};

TEST_P(StreamClientBadRecord, FailsTheReceiveInTime)
{
    const BadRecord& test = GetParam();
    start([&test](int fd) {
        send_all(fd, test.bytes);
        if (!test.then_close) {
            closed_within(fd, milliseconds(5000));
        }
    });
    std::uint8_t buffer[64];
    std::size_t length = 0;
    std::uint32_t word = 0;
    // The receive may wait 200 ms. The bound of 3 seconds leaves room for a slow machine, yet
    // stays below the 5000 ms for which the script holds the connection.
    const auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(
        stream_client_receive(connection_, buffer, sizeof(buffer), &length, &word, 200000000u),
        test.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(3));
}

// Only the 8 header bytes: they announce a payload of the given length that never follows.
Bytes header(std::uint32_t length)
{
    Bytes bytes;
    put_u32(bytes, 0, data_word(5, 1));
    put_u32(bytes, 4, length);
    return bytes;
}

// The two oversized lengths must be refused from the header alone, since waiting for the payload
// would end in a time-out. 8185 + 8 header bytes is 8193, one past 8192; 0xFFFFFFFF + 8 would wrap
// to 7 in 32 bits and look short. A length of 100 is acceptable, so there the outcome depends on
// whether the server stays silent or closes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamClientBadRecord,
    ::testing::Values(BadRecord{"InvalidFlags", Bytes{0x80, 0, 0, 0}, false,
                                TARN_E_FRAME_INTERNAL_DATA},
                      BadRecord{"LongerThanTheBuffer", header(8185), false, TARN_E_ABORTED},
                      BadRecord{"LengthAllOnes", header(0xFFFFFFFFu), false, TARN_E_ABORTED},
                      BadRecord{"CutShortAndSilent", header(100), false, TARN_E_CALL_TIMEOUT},
                      BadRecord{"CutShortAndClosed", header(100), true, TARN_E_ABORTED}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(StreamClientConnect, ConnectFailuresSayWhy)
{
    // A loopback port that was free a moment ago and has nobody listening on it.
    std::string gone;
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The address was bound with port 0, so the number the kernel chose has to be read back
        // before the descriptor is closed.
        socklen_t size = sizeof(address);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        gone = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        close(fd);
    }
    const struct {
        std::string endpoint;
        TARN_RESULT expected;
        const char* why;
    } cases[] = {
        {gone, TARN_E_FILE_OPEN, "connection refused: nothing listens there"},
        {"127.0.0.1", TARN_E_INVALID_ARGUMENTS, "the address is not host:port"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.endpoint);
        TARN_STREAM_CONNECTION* connection = nullptr;
        // Prefilled, so that a failure which leaves the text untouched is noticed.
        char why[160] = "stale";
        EXPECT_EQ(stream_client_connect(test.endpoint.c_str(), &connection, why, sizeof(why)),
                  test.expected);
        // rfind with position 0 matches only at the start, which makes this a prefix test; the
        // message may go on after the expected words.
        EXPECT_EQ(std::string(why).rfind(test.why, 0), 0u) << why;
        EXPECT_EQ(connection, nullptr);
    }
}

TEST(StreamClientConnect, HelloFailures)
{
    // The scripts are plain function pointers, so these lambdas cannot capture anything. Except
    // for "Closed", they hold the connection open at the end, so that the client's result comes
    // from the answer or its own time limit and not from a close.
    const struct {
        const char* name;
        void (*script)(int fd);
        TARN_RESULT expected;
        const char* why; // what the failure says, in words
    } cases[] = {
        {"Silent", [](int fd) { closed_within(fd, milliseconds(5000)); }, TARN_E_ABORTED,
         "timed out: no answer to the hello within 1000 ms"},
        {"Closed", [](int fd) { read_record(fd, milliseconds(5000)); }, TARN_E_ABORTED,
         "closed the connection after 0 of the 8 bytes of the hello answer"},
        {"Refused",
         [](int fd) {
             read_record(fd, milliseconds(5000));
             // The result word in the answer is handed to the caller unchanged, and no connection
             // is created although the answer carries an id.
             send_all(fd, hello_answer(3, TARN_E_BUSY));
             closed_within(fd, milliseconds(5000));
         },
         TARN_E_BUSY, "refused the hello with 0x803F ("},
        {"AnsweredWrongly",
         [](int fd) {
             read_record(fd, milliseconds(5000));
             // As long as a real answer, 8 bytes, so it is rejected for its content and not for
             // being short. The message quotes the first four bytes, "HTTP", in hex.
             send_all(fd, Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1'});
             closed_within(fd, milliseconds(5000));
         },
         TARN_E_FRAME_INTERNAL_DATA,
         "answered wrongly: the answer to the hello is no hello answer (it begins 48 54 54 50)"},
        {"AnswerInPieces",
         [](int fd) {
             read_record(fd, milliseconds(5000));
             const Bytes answer = hello_answer(7);
             // Three bytes do not even complete the 4-byte header word, so the client has to go on
             // reading until all 8 are there.
             send_all(fd, Bytes(answer.begin(), answer.begin() + 3));
             std::this_thread::sleep_for(milliseconds(20)); // let the pieces travel apart
             send_all(fd, Bytes(answer.begin() + 3, answer.end()));
             closed_within(fd, milliseconds(5000));
         },
         TARN_S_OK, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ScriptedServer server(test.script);
        TARN_STREAM_CONNECTION* connection = nullptr;
        const auto start_time = std::chrono::steady_clock::now();
        char why[160] = "stale";
        EXPECT_EQ(stream_client_connect(server.endpoint().c_str(), &connection, why, sizeof(why)),
                  test.expected);
        EXPECT_EQ(std::string(why).rfind(test.why, 0), 0u) << why;
        // Lies between the client's 1000 ms hello limit and the 5000 ms of the scripts, so a
        // client that merely waits for the server to close fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(3));
        if (test.expected == TARN_S_OK) {
            ASSERT_NE(connection, nullptr);
            EXPECT_EQ(connection->client_id, 7);
        } else {
            EXPECT_EQ(connection, nullptr);
        }
        // Null for the failing rows. On success it closes the client's end before the server is
        // destroyed at the end of the loop body, so the waiting script can finish.
        stream_client_disconnect(connection);
    }
}

} // namespace
