// The resource-manager client against the stand-in resource manager in-process, and against
// scripted peers for answers the stand-in never gives.
#include "core/env/env.h"
#include "core/log/log_test_support.h"
#include "core/resmgr/resmgr.h"
#include "core/resmgr/resmgr_test_support.h"
#include "resmgr/server.h"
#include "resmgr/test_peer.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace tarn::resmgr;
using namespace tarn::resmgr::testing;
using Clock = std::chrono::steady_clock;

// Drives the resource-manager client over real loopback connections and checks result codes,
// outputs, log lines and the exact requests that arrive. Tests on this fixture talk to an
// in-process server that records what it receives; the scripted tests further down play the peer
// by hand on a raw socket, for silence, broken records and late answers. Both kinds first write
// the peer's endpoint into the library's INI block, because resmgr_connect takes its address from
// there and not from an argument. That block is shared by the whole process, so a test that
// changes it puts it back before it ends. Connections live in an environment's heap, so they are
// disconnected before the environment is destroyed.
class ResmgrClient : public ::testing::Test {
protected:
    // The server comes first because its endpoint is known only once it exists, and the settings
    // must name it before a test connects. The claim of "PerformanceMeasure" starts switched off
    // here, so opening a channel sends a single request; tests that want the claim set
    // disable_performance_measure to 0 themselves.
    void SetUp() override
    {
        // Recording has to be on for requests() to return anything to compare.
        ServerOptions options;
        options.record = true;
        server_ = std::make_unique<Server>(options);
        point_settings_at(server_->endpoint(), 1);
        ASSERT_EQ(env_create(nullptr, &env_), TARN_S_OK);
    }
    // The order matters: connections are freed into env_'s heap, so they go before env_destroy,
    // and the server outlives them so that each disconnect still has a peer for its bye.
    void TearDown() override
    {
        for (TARN_RESMGR_CONNECTION* connection : connections_) {
            resmgr_disconnect(env_, connection);
        }
        env_destroy(env_);
        server_.reset();
        // The settings outlive the fixture; without this a later test would inherit the endpoint
        // of a server that is gone.
        point_settings_at("127.0.0.1:5200", 0);
    }
    // Connects and remembers the connection for TearDown, which owns the disconnect: a test must
    // not disconnect one of these itself, or it would be freed twice. A failure is recorded with
    // EXPECT, since ASSERT cannot be used in a function that returns a value, so callers check for
    // null before going on.
    TARN_RESMGR_CONNECTION* connect()
    {
        TARN_RESMGR_CONNECTION* connection = nullptr;
        EXPECT_EQ(resmgr_connect(env_, &connection), TARN_S_OK);
        if (connection != nullptr) {
            connections_.push_back(connection);
        }
        return connection;
    }
    // The requests of all connections in one list, as the server saw them. A refused request
    // carries its result at the end, as in "set 1 MASTER_CONFIG=x -> 0x8002", so comparing the
    // list checks the order, the arguments and the refusals at once.
    std::vector<std::string> requests() const { return server_->recorded_descriptions(); }

    std::unique_ptr<Server> server_;
    TARN_ENV* env_ = nullptr;
    std::vector<TARN_RESMGR_CONNECTION*> connections_;
};

// Follows one connection through the life of two channels. The list compared at the end holds
// every request since the connect, so an extra request sent by any call would fail the test.
TEST_F(ResmgrClient, ChannelItemsListAndClose)
{
    TARN_RESMGR_CONNECTION* connection = connect();
    ASSERT_NE(connection, nullptr);
    std::uint32_t channel = 0;
    ASSERT_EQ(resmgr_open_channel(connection, 1, &channel), TARN_S_OK);
    EXPECT_EQ(channel, 1u);
    // With "DisablePerformanceMeasure" set, opening sends exactly one request.
    EXPECT_EQ(requests(), std::vector<std::string>{"open 1"});
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 0);

    EXPECT_EQ(resmgr_announce(connection, channel, "MASTER_CONFIG", "QORMaster"), TARN_S_OK);
    char text[256] = "stale";
    EXPECT_EQ(resmgr_get_item(connection, channel, "MASTER_CONFIG", text, sizeof(text)), TARN_S_OK);
    EXPECT_STREQ(text, "QORMaster");
    // The buffer still holds "QORMaster" from the read before, so the empty text proves that a
    // missing item overwrites the caller's buffer and does not merely leave it alone.
    EXPECT_EQ(resmgr_get_item(connection, channel, "MASTER_LIBRARY", text, sizeof(text)),
              TARN_S_OK);
    EXPECT_STREQ(text, "") << "a missing item reads as the empty text";

    // Both channels belong to the same connection and pass the same number argument, yet get
    // different ids: the server picks the id, the argument does not.
    std::uint32_t second = 0;
    ASSERT_EQ(resmgr_open_channel(connection, 1, &second), TARN_S_OK);
    std::uint32_t ids[8] = {};
    // The count goes in as the capacity of ids and comes back as the number copied: 8 in, 2 out.
    std::uint32_t count = 8;
    ASSERT_EQ(resmgr_list_items(connection, ids, &count), TARN_S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], channel);
    EXPECT_EQ(ids[1], second);

    EXPECT_EQ(resmgr_close_channel(connection, channel), TARN_S_OK);
    // Must be set again: the previous call left 2 here, which would now be taken as the capacity.
    count = 8;
    ASSERT_EQ(resmgr_list_items(connection, ids, &count), TARN_S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], second);
    // Unlike the refusal of an overlong text, this 0x8002 comes from the server: the request is
    // sent, and its failure answer's result is handed back. That is why it shows up in the
    // recording below.
    EXPECT_EQ(resmgr_announce(connection, channel, "MASTER_CONFIG", "x"), TARN_E_INVALID_ARGUMENTS)
        << "the closed channel is gone";
    EXPECT_EQ(requests(), (std::vector<std::string>{"open 1", "set 1 MASTER_CONFIG=QORMaster",
                                                    "get 1 MASTER_CONFIG", "get 1 MASTER_LIBRARY",
                                                    "open 1", "list", "close 1", "list",
                                                    "set 1 MASTER_CONFIG=x -> 0x8002"}));
}

TEST_F(ResmgrClient, OpeningClaimsPerformanceMeasureUnlessDisabled)
{
    // Has to be changed before the first open, which is where the client decides whether to claim.
    // SetUp had switched the claim off.
    TarnGetINIParamsEx()->disable_performance_measure = 0;
    TARN_RESMGR_CONNECTION* first = connect();
    TARN_RESMGR_CONNECTION* second = connect();
    ASSERT_TRUE(first && second);
    std::uint32_t one = 0;
    ASSERT_EQ(resmgr_open_channel(first, 1, &one), TARN_S_OK);
    // The flag sits in the library's INI block, not in the connection, so it tells whether the
    // library as a whole is measuring. It follows the granted claim: 1 after the open, 0 after the
    // holder's close.
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 1);
    // The second channel's claim is refused: the channel opens all the same.
    std::uint32_t two = 0;
    EXPECT_EQ(resmgr_open_channel(second, 1, &two), TARN_S_OK);
    // Closing the holder sends two requests, the release and then the close.
    EXPECT_EQ(resmgr_close_channel(first, one), TARN_S_OK);
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 0);
    // The refused claim of channel 2 is visible only here: its 0x803F never reaches the caller of
    // resmgr_open_channel, which got success.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"open 1", "claim 1 PerformanceMeasure", "open 1",
                                        "claim 2 PerformanceMeasure -> 0x803F",
                                        "release 1 PerformanceMeasure", "close 1"}));
}

// Here both channels share one connection, so knowing that the connection is measuring is not
// enough: the client must compare the closing channel with measured_channel. Otherwise closing
// channel 2 would send a release for a claim that channel 1 holds and clear the flag too early.
TEST_F(ResmgrClient, ClosingAnotherChannelKeepsTheClaim)
{
    TarnGetINIParamsEx()->disable_performance_measure = 0;
    TARN_RESMGR_CONNECTION* connection = connect();
    ASSERT_TRUE(connection);
    std::uint32_t holder = 0;
    std::uint32_t other = 0;
    // The holder is opened first so that it wins the claim; the second open's claim is refused and
    // must not replace the remembered holder.
    ASSERT_EQ(resmgr_open_channel(connection, 1, &holder), TARN_S_OK);
    ASSERT_EQ(resmgr_open_channel(connection, 1, &other), TARN_S_OK);
    // Sends "close 2" alone, without a release before it.
    EXPECT_EQ(resmgr_close_channel(connection, other), TARN_S_OK);
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 1);
    EXPECT_EQ(resmgr_close_channel(connection, holder), TARN_S_OK);
    EXPECT_EQ(TarnGetINIParamsEx()->performance_measurement_started, 0);
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"open 1", "claim 1 PerformanceMeasure", "open 1",
                                        "claim 2 PerformanceMeasure -> 0x803F", "close 2",
                                        "release 1 PerformanceMeasure", "close 1"}));
}

enum class Op { Claim, Release };

// One step of a sequence. The expected result depends on the claims left behind by the steps
// before it, so steps cannot be reordered or dropped on their own.
struct ClaimStep {
    int connection; // 0 or 1, each with a channel of its own
    Op op;
    const char* name;
    TARN_RESULT expected;
};

TEST_F(ResmgrClient, ClaimsAreExclusiveBetweenChannels)
{
    // Two connections stand in for two masters, each acting through its own channel.
    TARN_RESMGR_CONNECTION* connection[2] = {connect(), connect()};
    ASSERT_TRUE(connection[0] && connection[1]);
    std::uint32_t channel[2] = {};
    ASSERT_EQ(resmgr_open_channel(connection[0], 1, &channel[0]), TARN_S_OK);
    ASSERT_EQ(resmgr_open_channel(connection[1], 1, &channel[1]), TARN_S_OK);
    // Traced for "NIC:eth0": connection 0 claims it, 1 is told busy, and 0 may claim it again
    // because it already holds it. A release by 1 fails with a bad object since 1 is not the
    // holder; 0 releases it once, its second release fails the same way, and then 1 can claim it.
    // "DCAdjustment" runs alongside to show that names are held independently of each other.
    const ClaimStep steps[] = {
        {0, Op::Claim, "NIC:eth0", TARN_S_OK},
        {1, Op::Claim, "NIC:eth0", TARN_E_BUSY},
        {0, Op::Claim, "NIC:eth0", TARN_S_OK},
        {1, Op::Claim, "DCAdjustment", TARN_S_OK},
        {0, Op::Claim, "DCAdjustment", TARN_E_BUSY},
        {1, Op::Release, "NIC:eth0", TARN_E_BAD_OBJECT},
        {0, Op::Release, "NIC:eth0", TARN_S_OK},
        {0, Op::Release, "NIC:eth0", TARN_E_BAD_OBJECT},
        {1, Op::Claim, "NIC:eth0", TARN_S_OK},
        {0, Op::Claim, "", TARN_E_INVALID_ARGUMENTS},
        {0, Op::Claim, nullptr, TARN_E_INVALID_ARGUMENTS}, // sent as the empty text
    };
    for (const ClaimStep& step : steps) {
        // Names the step in a failure message. The null name needs its own text because a
        // std::string must not be built from a null pointer.
        SCOPED_TRACE(std::string(step.op == Op::Claim ? "claim " : "release ") +
                     (step.name ? step.name : "(null)") + " by " + std::to_string(step.connection));
        TARN_RESMGR_CONNECTION* c = connection[step.connection];
        const std::uint32_t ch = channel[step.connection];
        EXPECT_EQ(step.op == Op::Claim ? resmgr_claim_name(c, ch, step.name)
                                       : resmgr_release_name(c, ch, step.name),
                  step.expected);
    }
}

// A text field has 256 bytes including its terminator, so 255 characters are the most that fit.
// Each call that takes a text is tried with 256, then the limit itself is shown to work.
TEST_F(ResmgrClient, TextsOfTwoHundredFiftySixCharactersAreRefusedBeforeSending)
{
    TARN_RESMGR_CONNECTION* connection = connect();
    ASSERT_NE(connection, nullptr);
    std::uint32_t channel = 0;
    ASSERT_EQ(resmgr_open_channel(connection, 1, &channel), TARN_S_OK);
    const std::string longest(255, 'n');
    const std::string too_long(256, 'n');
    // Drops the recorded open, so that an empty recording afterwards means that none of the
    // refused calls reached the server.
    server_->clear_recording();
    EXPECT_EQ(resmgr_claim_name(connection, channel, too_long.c_str()), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(resmgr_release_name(connection, channel, too_long.c_str()), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(resmgr_announce(connection, channel, too_long.c_str(), "x"),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(resmgr_announce(connection, channel, "x", too_long.c_str()),
              TARN_E_INVALID_ARGUMENTS);
    // Larger than a whole text field, so the refusal of the read below can only come from the
    // name's length and not from a lack of room for the answer.
    char text[300];
    EXPECT_EQ(resmgr_get_item(connection, channel, too_long.c_str(), text, sizeof(text)),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_TRUE(requests().empty()) << "nothing was sent";

    // Name and text both fill their fields completely; reading the item back checks that neither
    // ran into the other or lost its last character.
    EXPECT_EQ(resmgr_announce(connection, channel, longest.c_str(), longest.c_str()), TARN_S_OK);
    EXPECT_EQ(resmgr_get_item(connection, channel, longest.c_str(), text, sizeof(text)), TARN_S_OK);
    EXPECT_EQ(std::string(text), longest);
    EXPECT_EQ(resmgr_claim_name(connection, channel, longest.c_str()), TARN_S_OK);
    // A null item text is accepted and stored as the empty text.
    EXPECT_EQ(resmgr_announce(connection, channel, "empty", nullptr), TARN_S_OK);
    EXPECT_EQ(resmgr_get_item(connection, channel, "empty", text, sizeof(text)), TARN_S_OK);
    EXPECT_STREQ(text, "");
}

TEST_F(ResmgrClient, CopiesNeverMoreThanTheCallerHasRoomFor)
{
    TARN_RESMGR_CONNECTION* connection = connect();
    ASSERT_NE(connection, nullptr);
    std::uint32_t channel = 0;
    // Opens channels 1, 2 and 3; channel keeps the last id, 3, which the item calls below use.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(resmgr_open_channel(connection, 1, &channel), TARN_S_OK);
    }
    // The third element is a sentinel behind the capacity of 2 that is passed in. Three channels
    // are open, so a client that copied the whole answer would overwrite it with 3.
    std::uint32_t ids[3] = {0, 0, 0xDEAD};
    std::uint32_t count = 2;
    ASSERT_EQ(resmgr_list_items(connection, ids, &count), TARN_S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], 0xDEADu);
    // With a capacity of 0 nothing is copied, so a null array is allowed.
    count = 0;
    EXPECT_EQ(resmgr_list_items(connection, nullptr, &count), TARN_S_OK);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(resmgr_announce(connection, channel, "NAME", "abcdef"), TARN_S_OK);
    // "abcdef" needs 7 bytes with its terminator. Given 6, the read fails rather than returning a
    // cut text; given 7, it fits exactly.
    char text[7] = "";
    EXPECT_EQ(resmgr_get_item(connection, channel, "NAME", text, 6), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(resmgr_get_item(connection, channel, "NAME", text, 7), TARN_S_OK);
    EXPECT_STREQ(text, "abcdef");
}

// Covers the server's cleanup as the other connection sees it: the dropped connection's channel,
// item and claim must all vanish although none was closed or released.
TEST_F(ResmgrClient, ADroppedConnectionFreesItsChannelsItemsAndClaims)
{
    TARN_RESMGR_CONNECTION* dropped = connect();
    TARN_RESMGR_CONNECTION* staying = connect();
    ASSERT_TRUE(dropped && staying);
    std::uint32_t gone = 0;
    std::uint32_t kept = 0;
    ASSERT_EQ(resmgr_open_channel(dropped, 1, &gone), TARN_S_OK);
    ASSERT_EQ(resmgr_announce(dropped, gone, "MASTER_CONFIG", "first"), TARN_S_OK);
    ASSERT_EQ(resmgr_claim_name(dropped, gone, "NIC:eth0"), TARN_S_OK);
    ASSERT_EQ(resmgr_open_channel(staying, 1, &kept), TARN_S_OK);
    // Shows that the claim is really held before the drop; otherwise the successful claim at the
    // end would prove nothing.
    ASSERT_EQ(resmgr_claim_name(staying, kept, "NIC:eth0"), TARN_E_BUSY);
    // The connection breaks without a bye, as when its process dies.
    shutdown(dropped->stream->socket->handle, SHUT_RDWR);
    // The server notices the drop on its own time. Waiting until only one connection is left keeps
    // the checks below from running before its cleanup.
    ASSERT_TRUE(server_->wait_for_connections(1, std::chrono::seconds(5)));
    // The dropped connection stays allocated and may still be called; it answers 0x8041 until
    // TearDown frees it.
    EXPECT_EQ(resmgr_announce(dropped, gone, "MASTER_CONFIG", "x"), TARN_E_ABORTED);

    std::uint32_t ids[4] = {};
    std::uint32_t count = 4;
    ASSERT_EQ(resmgr_list_items(staying, ids, &count), TARN_S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], kept);
    // Filled beforehand so that the empty result must have been written by the call.
    char text[256] = "x";
    // Reading from a channel that no longer exists succeeds with the empty text, whereas setting
    // an item on one is refused, as the first test shows. A reader therefore cannot tell a gone
    // channel from a missing item by the result.
    EXPECT_EQ(resmgr_get_item(staying, gone, "MASTER_CONFIG", text, sizeof(text)), TARN_S_OK);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(resmgr_claim_name(staying, kept, "NIC:eth0"), TARN_S_OK);
}

// Needs no server: the checks come before anything is sent.
TEST(ResmgrClientArguments, MissingConnectionOrBuffers)
{
    std::uint32_t value = 0;
    char text[8];
    EXPECT_EQ(resmgr_connect(nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_transact(nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_open_channel(nullptr, 1, &value), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_close_channel(nullptr, 1), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_announce(nullptr, 1, "a", "b"), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_claim_name(nullptr, 1, "a"), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_release_name(nullptr, 1, "a"), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_list_items(nullptr, &value, &value), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_get_item(nullptr, 1, "a", text, sizeof(text)), TARN_E_INVALID_POINTER);
    // All members are zero, so the stream is null. A connection without a stream is treated like a
    // missing one, both by resmgr_transact itself and by the calls built on it.
    TARN_RESMGR_CONNECTION empty{};
    EXPECT_EQ(resmgr_transact(&empty), TARN_E_INVALID_POINTER);
    EXPECT_EQ(resmgr_claim_name(&empty, 1, "a"), TARN_E_INVALID_POINTER);
}

TEST(ResmgrClientConnect, FailsWhenNobodyListensOrTheEndpointIsBad)
{
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    std::uint16_t free_port = 0;
    {
        // The server takes a port, and leaving the block closes it again, so that a connect to
        // that port is refused.
        Server probe; // a port that was free a moment ago and is closed again
        free_port = probe.port();
    }
    // The first endpoint is well formed but has no listener, which gives 0x8050. The other two
    // fail on their form, one without a colon and one with nothing after it, and give 0x8002.
    const struct {
        std::string endpoint;
        TARN_RESULT expected;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(free_port), TARN_E_FILE_OPEN},
        {"127.0.0.1", TARN_E_INVALID_ARGUMENTS},
        {"127.0.0.1:", TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& test : cases) {
        point_settings_at(test.endpoint, 1);
        TARN_RESMGR_CONNECTION* connection = nullptr;
        // Made anew for each case, so that the counts of 1 below belong to this endpoint alone.
        LogCapture log;
        EXPECT_EQ(resmgr_connect(env, &connection), test.expected) << test.endpoint;
        EXPECT_EQ(connection, nullptr);
        // The log names the address it tried and what happened there.
        const std::string where = "Resource manager at " + test.endpoint + " (";
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {where.c_str(), "ResourceManager.Location"}), 1u)
            << log.text();
        EXPECT_EQ(log.count(TARN_LOG_ERROR,
                            {test.expected == TARN_E_FILE_OPEN ? "connection refused"
                                                               : "the address is not host:port"}),
                  1u)
            << log.text();
    }
    env_destroy(env);
    point_settings_at("127.0.0.1:5200", 0);
}

// What a scripted resource manager does after accepting the connection.
struct Scripted {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Runs on the accepted socket; requests are read with read_record.
    void (*script)(int fd);
    // What the client does: connect only, or connect and send one request.
    bool request;
    // The result of the connect when request is false, otherwise the result of the open request
    // that follows a successful connect.
    TARN_RESULT expected;
    // The client must give up within this bound (and not much earlier than min_ms).
    long min_ms;
    // For a failing connect: what the log says happened.
    const char* said = nullptr;
    // For a failing request: how the client describes it, and whether the connection is lost
    // (said once as a warning; a further request then fails at once, without another line).
    const char* failure = nullptr;
    bool lost = false;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of Scripted.
// Failures then show the case's name and not the bytes of the struct.
void PrintTo(const Scripted& test, std::ostream* out)
{
    *out << test.name;
}

void answer_hello(int fd)
{
    // The hello must be taken off the socket before the answer goes out; the script's next
    // read_record then returns the request and not the hello.
    read_record(fd, milliseconds(5000));
    send_all(fd, hello_answer(2));
}

// Reads the request and answers it with a message built from the request's header word.
void answer_with(int fd, const Bytes& answer_payload)
{
    // Empty when no record came in time; then nothing is sent.
    std::optional<Record> request = read_record(fd, milliseconds(5000));
    if (request) {
        // The client pairs answers with requests by the header word, so it is copied from the
        // request; with another one the client would skip the answer and time out.
        send_all(fd, data_record(request->header_word, answer_payload));
    }
}

// Holds the connection open until the client closes it. A script that simply returned would end
// the connection and turn its case into a lost one, as "ClosedAfterHello" does on purpose. The 10
// s lie well beyond the 4 s the test allows the client.
void wait_for_close(int fd)
{
    closed_within(fd, milliseconds(10000));
}

// The first three cases fail in the connect and are judged by the log line in said; the others
// connect and are judged by the open request. Cases that must run into the 1 s limit demand at
// least 900 ms, which leaves a little slack for the clocks; 0 means there is no lower bound.
const Scripted kScripted[] = {
    {"HelloNeverAnswered", [](int fd) { wait_for_close(fd); }, false, TARN_E_ABORTED, 900,
     "timed out: no answer to the hello within 1000 ms"},
    {"HelloRefused",
     [](int fd) {
         read_record(fd, milliseconds(5000));
         // A well-formed hello answer that carries an error: the connect must return that very
         // code.
         send_all(fd, hello_answer(0, TARN_E_NOT_PERMITTED));
         wait_for_close(fd);
     },
     false, TARN_E_NOT_PERMITTED, 0, "refused the hello with 0x8045"},
    {"HelloAnsweredWithSomethingElse",
     [](int fd) {
         read_record(fd, milliseconds(5000));
         // Bytes of another protocol, as when the setting names the port of some other service.
         send_all(fd, Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1'});
         wait_for_close(fd);
     },
     false, TARN_E_FRAME_INTERNAL_DATA, 0, "answered wrongly"},
    {"ClosedAfterHello",
     [](int fd) {
         read_record(fd, milliseconds(5000));
         send_all(fd, hello_answer(2));
         // Takes the request first and then returns without an answer, so the connection ends
         // after the request has been received.
         read_record(fd, milliseconds(5000));
     },
     true, TARN_E_ABORTED, 0, nullptr, "the connection to the resource manager is lost", true},
    {"RequestNeverAnswered",
     [](int fd) {
         answer_hello(fd);
         // The connection stays up, so only the time limit ends the wait. A timeout does not make
         // the connection lost, which is why this case expects no warning.
         wait_for_close(fd);
     },
     true, TARN_E_CALL_TIMEOUT, 900, nullptr, "gave no answer in time"},
    {"UnexpectedAnswerCode",
     [](int fd) {
         answer_hello(fd);
         // Code 13 is an item answer, which is valid in itself but does not answer an open
         // request.
         answer_with(fd, message(13, 1));
         wait_for_close(fd);
     },
     true, TARN_E_INVALID_ARGUMENTS, 0, nullptr, "answer does not fit the request"},
    {"FailureAnswer",
     [](int fd) {
         answer_hello(fd);
         // Code 9 is the failure answer; its result goes to offset 8, where the client reads it.
         Bytes failure = message(9, 0);
         put_u32(failure, 8, TARN_E_NOT_PERMITTED);
         answer_with(fd, failure);
         wait_for_close(fd);
     },
     true, TARN_E_NOT_PERMITTED, 0, nullptr, "the resource manager refuses it (0x8045)"},
    {"FailureAnswerWithoutErrorCode",
     [](int fd) {
         answer_hello(fd);
         answer_with(fd, message(9, 0)); // result 0 must not read as success
         wait_for_close(fd);
     },
     true, TARN_E_GENERAL, 0, nullptr, "the resource manager refuses it (0x8003)"},
    {"ShortAnswer",
     [](int fd) {
         answer_hello(fd);
         // Eight bytes instead of 520, yet they hold code 8 and channel 5, which would pass for a
         // successful open if the length were not checked first.
         Bytes short_answer(8, 0);
         put_u32(short_answer, 0, 8);
         put_u32(short_answer, 4, 5);
         answer_with(fd, short_answer);
         wait_for_close(fd);
     },
     true, TARN_E_INVALID_ARGUMENTS, 0, nullptr, "answer is cut short"},
    {"OversizedAnswerRecord",
     [](int fd) {
         answer_hello(fd);
         std::optional<Record> request = read_record(fd, milliseconds(5000));
         Bytes header;
         put_u32(header, 0, request ? request->header_word : 0);
         // Announces a payload of almost 4 GiB, of which nothing follows. The client has to give
         // up on the size alone; waiting for the bytes would end in a timeout and not in the
         // expected 0x8041.
         put_u32(header, 4, 0xFFFFFFF0u);
         send_all(fd, header);
         wait_for_close(fd);
     },
     true, TARN_E_ABORTED, 0, nullptr, "the connection to the resource manager is lost", true},
    {"StaleAnswersAreSkipped",
     [](int fd) {
         answer_hello(fd);
         std::optional<Record> request = read_record(fd, milliseconds(5000));
         if (!request) {
             return;
         }
         // Two answers to other requests first, then the real one.
         Bytes other = message(8, 77);
         // These header words differ from the request's by 0x10000 either way, so their low 16
         // bits are the same and comparing only those would accept them. Both carry channel 77.
         send_all(fd, data_record(request->header_word + 0x10000, other));
         send_all(fd, data_record(request->header_word - 0x10000, other));
         // Carries channel 3, which the test checks; a result of 77 would mean that a stale answer
         // was taken.
         send_all(fd, data_record(request->header_word, message(8, 3)));
         wait_for_close(fd);
     },
     true, TARN_S_OK, 0},
};

// Has no shared set-up, because each case needs a peer with a script of its own.
class ResmgrClientScripted : public ::testing::TestWithParam<Scripted> {};

TEST_P(ResmgrClientScripted, GivesUpInTimeWithTheRightCode)
{
    const Scripted& test = GetParam();
    ScriptedServer server(test.script);
    point_settings_at(server.endpoint(), 1);
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    // Started before the connect, as some cases spend their waiting time there and others in the
    // request.
    const Clock::time_point start = Clock::now();
    TARN_RESMGR_CONNECTION* connection = nullptr;
    LogCapture log;
    TARN_RESULT result = resmgr_connect(env, &connection);
    // Cases without an expected line are those whose connect must succeed, and these may log
    // nothing at all.
    if (test.said != nullptr) {
        const std::string where = "Resource manager at " + server.endpoint() + " (";
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {where.c_str(), test.said}), 1u) << log.text();
    } else {
        EXPECT_EQ(log.text(), "") << "a connect that succeeds says nothing";
    }
    std::uint32_t channel = 0;
    if (test.request) {
        ASSERT_EQ(result, TARN_S_OK);
        result = resmgr_open_channel(connection, 1, &channel);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(result, test.expected);
    EXPECT_GE(elapsed, test.min_ms);
    EXPECT_LT(elapsed, 4000) << "a silent or broken resource manager must not hold the client";
    if (test.expected == TARN_S_OK) {
        EXPECT_EQ(channel, 3u);
    }
    if (test.failure != nullptr) {
        char why[160];
        // Reads what the connection remembers of its last request, so it has to come before the
        // further claim below, which replaces it.
        resmgr_describe_failure(connection, why, sizeof(why));
        EXPECT_NE(std::string(why).find(test.failure), std::string::npos) << why;
    }
    if (test.request) {
        // The watcher that notices the drop says so from its own thread: wait for its line.
        std::size_t lost_lines = log.count(TARN_LOG_WARNING, {"the connection is lost"});
        // Only cases that lose the connection wait here; the others fall through at once. The 10 s
        // limit keeps a warning that never comes from hanging the test.
        for (const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
             test.lost && lost_lines == 0 && Clock::now() < until;) {
            std::this_thread::sleep_for(milliseconds(5));
            lost_lines = log.count(TARN_LOG_WARNING, {"the connection is lost"});
        }
        // The request and the watcher can both notice the same drop, but only one of them may log
        // it. Refusals, timeouts and malformed answers must not be reported as a lost connection.
        EXPECT_EQ(lost_lines, test.lost ? 1u : 0u) << log.text();
        if (test.lost) {
            // The connection is already known to be lost, so this fails without a second warning.
            EXPECT_EQ(resmgr_claim_name(connection, 1, "NIC:eth0"), TARN_E_ABORTED);
            EXPECT_EQ(log.count(TARN_LOG_WARNING, {"the connection is lost"}), 1u)
                << "said once: " << log.text();
        }
    }
    if (!test.request) {
        EXPECT_EQ(connection, nullptr);
    }
    // Null after a failed connect, which resmgr_disconnect ignores.
    resmgr_disconnect(env, connection);
    env_destroy(env);
    point_settings_at("127.0.0.1:5200", 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, ResmgrClientScripted, ::testing::ValuesIn(kScripted),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// An answer that arrives only after its request timed out is skipped by the next request.
TEST(ResmgrClientStale, ALateAnswerIsSkippedByTheNextRequest)
{
    // Reads both requests before it answers the first. The client sends its second only after
    // giving up on the first, so the first answer is late by construction and not by a delay that
    // happens to be long enough.
    ScriptedServer server([](int fd) {
        answer_hello(fd);
        std::optional<Record> first = read_record(fd, milliseconds(5000));
        std::optional<Record> second = read_record(fd, milliseconds(5000));
        if (!first || !second) {
            return;
        }
        send_all(fd, data_record(first->header_word, message(8, 1)));
        // A list answer with the count 1 at offset 8 and the single channel id 42 at offset 12.
        Bytes list = message(11, 0);
        put_u32(list, 8, 1);
        put_u32(list, 12, 42);
        send_all(fd, data_record(second->header_word, list));
        wait_for_close(fd);
    });
    point_settings_at(server.endpoint(), 1);
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    TARN_RESMGR_CONNECTION* connection = nullptr;
    ASSERT_EQ(resmgr_connect(env, &connection), TARN_S_OK);
    std::uint32_t channel = 0;
    EXPECT_EQ(resmgr_open_channel(connection, 1, &channel), TARN_E_CALL_TIMEOUT);
    std::uint32_t ids[4] = {};
    std::uint32_t count = 4;
    // The late open answer is first in the stream. Taken for this request's answer, it would give
    // 0x8002, since it is not a list; skipped by its header word, it leaves the list with channel
    // 42.
    EXPECT_EQ(resmgr_list_items(connection, ids, &count), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 42u);
    resmgr_disconnect(env, connection);
    env_destroy(env);
    point_settings_at("127.0.0.1:5200", 0);
}

// A series of requests ends together: each request waits at most until the series' end, one
// asked after it is not sent at all, and the connection remembers the slowest and the last.
TEST(ResmgrClientSeries, RequestsOfASeriesEndByItsEnd)
{
    // The script runs apart from the test's own thread and fills seen, which the test reads at the
    // end, so both take the lock.
    std::mutex mutex;
    std::vector<std::uint32_t> seen; // codes, in the order they arrived
    ScriptedServer server([&](int fd) {
        answer_hello(fd);
        for (;;) {
            std::optional<Record> request = read_record(fd, milliseconds(10000));
            // Ends the script when no record comes, or when one comes without the bit 0x40; such a
            // record is not counted as a request.
            if (!request || (request->header_word & 0x40) == 0) {
                return;
            }
            const std::uint32_t code = get_u32(request->payload, 0);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(code);
            }
            // The close after the series is answered at once, so that only the stale answer
            // before it stands between the close and its own second, however loaded the
            // machine is.
            if (code != TARN_RESMGR_CLOSE_CHANNEL) {
                std::this_thread::sleep_for(milliseconds(600));
            }
            send_all(fd, data_record(request->header_word, message(8, 1)));
        }
    });
    point_settings_at(server.endpoint(), 1);
    TARN_ENV* env = nullptr;
    ASSERT_EQ(env_create(nullptr, &env), TARN_S_OK);
    TARN_RESMGR_CONNECTION* connection = nullptr;
    ASSERT_EQ(resmgr_connect(env, &connection), TARN_S_OK);

    // 900 ms leave room for one answer that takes 600 ms but not for two, and they are less than a
    // request's own 1 s, so the cut can only come from the series. The claim ends at about 600 ms;
    // the announce would be answered at about 1200 ms and is given up at 900 ms.
    resmgr_begin_series(connection, 900000000u);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(resmgr_claim_name(connection, 4, "NIC:eth0"), TARN_S_OK);
    // Answered after 600 ms, but the series ends 300 ms after this request began.
    EXPECT_EQ(resmgr_announce(connection, 4, "MASTER_CONFIG", "M1"), TARN_E_CALL_TIMEOUT);
    const auto cut_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower bound shows that the announce used the time that was left instead of failing at
    // once.
    EXPECT_GE(cut_ms, 850);
    EXPECT_LT(cut_ms, 1500) << "the request waited beyond the series' end";
    // After the end nothing is sent.
    EXPECT_EQ(resmgr_release_name(connection, 4, "NIC:eth0"), TARN_E_CALL_TIMEOUT);
    char text[96];
    // A request that was refused for being too late is still remembered as the last one, with its
    // result, although it was never sent.
    resmgr_describe_request(&connection->last, text, sizeof(text));
    EXPECT_STREQ(text, "release NIC:eth0 of channel 4");
    EXPECT_EQ(connection->last.result, TARN_E_CALL_TIMEOUT);
    // The claim took about 600 ms and the announce was cut after about 300 ms, so the claim stays
    // the slowest. The bound of 500 ms leaves some slack below the server's delay.
    resmgr_describe_request(&connection->slowest, text, sizeof(text));
    EXPECT_STREQ(text, "claim NIC:eth0 for channel 4");
    EXPECT_GE(connection->slowest.elapsed_ns, 500000000u);

    // Without a series, a request has its own second again (the stale answer is skipped).
    resmgr_end_series(connection);
    // The answer to the abandoned announce arrives before this one and has to be skipped. If the
    // ended series still applied, the close would fail with 0x8018 without being sent.
    EXPECT_EQ(resmgr_close_channel(connection, 4), TARN_S_OK);
    resmgr_disconnect(env, connection);
    env_destroy(env);
    const std::lock_guard<std::mutex> lock(mutex);
    // The release is missing because it was asked after the series' end; the announce is there
    // because it was sent, though its answer came too late.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{TARN_RESMGR_CLAIM, TARN_RESMGR_SET_ITEM,
                                                TARN_RESMGR_CLOSE_CHANNEL}));
    point_settings_at("127.0.0.1:5200", 0);
}

TEST(ResmgrClientSeries, RequestsAreDescribedInWords)
{
    // Each request lists code, channel, name, time, result and outcome; only the first three
    // differ between cases, as the words depend on them. The last case shows that an unknown code,
    // 99, still gets a usable text.
    const struct {
        TARN_RESMGR_REQUEST_TIME request;
        const char* text;
    } cases[] = {
        {{TARN_RESMGR_OPEN_CHANNEL, 0, "", 0, 0, TarnResmgrOutcome::answered}, "open a channel"},
        {{TARN_RESMGR_SET_ITEM, 3, "MASTER_CONFIG", 0, 0, TarnResmgrOutcome::answered},
         "set MASTER_CONFIG of channel 3"},
        {{TARN_RESMGR_CLAIM, 2, "DCAdjustment", 0, 0, TarnResmgrOutcome::answered},
         "claim DCAdjustment for channel 2"},
        {{TARN_RESMGR_RELEASE, 2, "DCAdjustment", 0, 0, TarnResmgrOutcome::answered},
         "release DCAdjustment of channel 2"},
        {{TARN_RESMGR_CLOSE_CHANNEL, 7, "", 0, 0, TarnResmgrOutcome::answered}, "close channel 7"},
        {{TARN_RESMGR_LIST_CHANNELS, 0, "", 0, 0, TarnResmgrOutcome::answered},
         "list the channels"},
        {{TARN_RESMGR_GET_ITEM, 9, "MASTER_CONFIG", 0, 0, TarnResmgrOutcome::answered},
         "get MASTER_CONFIG of channel 9"},
        {{99, 1, "", 0, 0, TarnResmgrOutcome::answered}, "request 99 for channel 1"},
    };
    for (const auto& c : cases) {
        char text[64];
        resmgr_describe_request(&c.request, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
    }
    // Cut to the room given, and terminated.
    char tiny[5] = "xxxx";
    // Index 5 is the "list the channels" case, so inserting a case before it would break this
    // check. Five bytes hold four characters and the terminator, which leaves "list".
    resmgr_describe_request(&cases[5].request, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "list");
}

} // namespace
