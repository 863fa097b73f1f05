// The IO-device server on a master and its SYS environment (iodev_test_support.h), reached over
// loopback by a peer written against the record and message formats
// (core/stream/stream_wire_test_support.h), not by the server's own code.
#include "core/stream/stream.h"
#include "core/stream/stream_wire_test_support.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/iodev/iodev_test_support.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::Record;

using namespace iodev_testing;

// Request handlers the test makes up, under the module number of the echo handler.
inline constexpr IodevRequest<0x7E0002> SVC_TEST_FAIL{};     // fails with 0x8047
inline constexpr IodevRequest<0x7E0003> SVC_TEST_SILENT{};   // never replies
inline constexpr IodevRequest<0x7E0004> SVC_TEST_REGISTER{}; // registers its value as object

// Returns its error without sending a reply. The server then answers for it with the 12-byte error
// reply {0x8047, 0, 12}, which the dispatch test reads back as a result with no values.
TARN_RESULT test_fail(TARN_ENV*, void*, std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return TARN_E_BAD_OBJECT;
}

// Returns 0 without calling SVC_IODEV_SEND_REPLY. The server takes 0 as "answered" and sends
// nothing, so the client runs into its own receive limit.
TARN_RESULT test_silent(TARN_ENV*, void*, std::uint32_t, std::uint8_t*, std::uint32_t)
{
    return TARN_S_OK;
}

// Enters the client's value in the object table as if it were a pointer. The table works with the
// address alone, so a made-up value such as 0x1000 will do; it must not be dereferenced. A request
// with no value or with several fails here and gets the error reply.
TARN_RESULT test_register(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    std::vector<std::uint32_t> values;
    TARN_RESULT result = request_values(request, capacity, &values);
    if (TARN_FAILED(result) || values.size() != 1) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t id = 0;
    result = service_call(env, SVC_IODEV_REGISTER_OBJECT,
                          reinterpret_cast<void*>(std::uintptr_t{values[0]}), &id);
    // The registration's result travels inside the reply together with the id, so a refused
    // registration also reaches the client as an ordinary answer.
    return reply_values(env, header, result, {id});
}

// Gives each test a master with its SYS environment from the harness. A test then either polls the
// server itself through hello_by_hand and SVC_IODEV_POLL, or calls start_serving and lets the
// harness's SYS thread poll. In the second case server state is shared with that thread and is
// read under sys_lock_.
class IodevServer : public ::testing::Test {
protected:
    // The ini keys and the request table live outside the fixture object, so both are assigned as
    // a whole here and nothing a previous test put there remains. Port 0 in ":0" lets the system
    // choose a free port, which the tests read from port_. If create fails, gtest skips the test
    // body but still runs TearDown.
    void SetUp() override
    {
        IodevHarness::ini() = {{"iodev.server.config", ":0"}};
        test_requests() = {
            registrar_remote<SVC_TEST_FAIL, test_fail>(TARN_ENV_KIND_SYS),
            registrar_remote<SVC_TEST_SILENT, test_silent>(TARN_ENV_KIND_SYS),
            registrar_remote<SVC_TEST_REGISTER, test_register>(TARN_ENV_KIND_SYS),
        };
        ASSERT_EQ(harness_.create(), TARN_S_OK);
        sys_ = harness_.sys;
        master_ = harness_.master;
    }
    // Also runs after a test that has already destroyed the master through destroy_master, so the
    // harness has to accept both states.
    void TearDown() override { harness_.destroy(); }

    // Copies the port the server got, since with ":0" it is known only after the start. port_ is 0
    // until then, so a Client is constructed after this call.
    TARN_RESULT read_parameters_and_start()
    {
        const TARN_RESULT result = harness_.read_parameters_and_start();
        port_ = harness_.port;
        return result;
    }
    // The context belongs to the SYS thread. After start_polling a test reads it with sys_lock_
    // held; before that, it may touch it directly.
    TARN_IODEV_CONTEXT* context() { return harness_.context(); }
    void start_polling() { harness_.start_polling(); }
    // The server started and polled by the SYS thread of the harness.
    void start_serving()
    {
        // A failing ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on without a server.
        ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
        start_polling();
    }
    void destroy_master() { harness_.destroy_master(); }

    // Says hello and polls by hand (as the SYS thread would) until the answer is there.
    bool hello_by_hand(Client& client, Record* answer)
    {
        if (!client.send_hello()) {
            return false;
        }
        // Each round polls once and then gives the answer 1 ms to arrive, so the wait ends after
        // roughly 5 s at the least. Nothing here takes sys_lock_, so this helper is for tests that
        // have not called start_polling.
        for (int i = 0; i < 5000; ++i) {
            EXPECT_EQ(service_call(sys_, SVC_IODEV_POLL), TARN_S_OK);
            if (client.receive(answer, 1ms) == Client::Got::record) {
                // The first record to arrive decides: one with other flags makes the hello fail
                // instead of being skipped.
                return answer->flags == 0x12;
            }
        }
        return false;
    }

    // Sends a request and reads the reply with that sequence number, skipping any other.
    std::optional<wire::Reply> call(Client& client, std::uint8_t id, std::uint16_t sequence,
                                    std::uint32_t service, const std::vector<std::uint32_t>& values,
                                    std::chrono::milliseconds limit = 5000ms)
    {
        if (!client.send_bytes(wire::data_record(id, sequence, wire::request(service, values)))) {
            return std::nullopt;
        }
        // The deadline is set once, before the loop, so records that are skipped use up the same
        // limit and cannot prolong the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        Record record;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A timeout and a closed connection both end as nullopt; a caller that must tell them
            // apart has to use client.receive itself.
            if (client.receive(&record, left) != Client::Got::record) {
                return std::nullopt;
            }
            // Answers are matched by sequence number, so each call on one connection needs a new
            // one. With a reused number, a late answer to the earlier request would be taken for
            // this one.
            if (record.sequence == sequence) {
                return wire::parse_reply(record.payload);
            }
        }
        return std::nullopt;
    }

    IodevHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* sys_ = nullptr;
    std::uint16_t port_ = 0;
    // Bound to a member of harness_, so harness_ has to stay declared above it. Holding the lock
    // keeps the SYS thread from polling, which tests use both to read server state and to hold
    // back answers.
    std::mutex& sys_lock_ = harness_.sys_lock;
};

TEST_F(IodevServer, TheKeysChooseTheEndpointAndTheTransactionSize)
{
    // Replaces the keys from SetUp after the environments have been created; it takes effect
    // because the parameters are read in read_parameters_and_start.
    IodevHarness::ini() = {{"iodev.server.config", ":0"}, {"iodev.server.transactionsize", "4096"}};
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    EXPECT_STREQ(context()->endpoint, ":0");
    std::uint32_t size = 0;
    ASSERT_EQ(service_call(master_, SVC_IODEV_GET_TRANSACTION_SIZE, &size), TARN_S_OK);
    EXPECT_EQ(size, 4096u);
    EXPECT_NE(port_, 0);
    // Stops the server while the master lives on, so TearDown then destroys a harness whose server
    // is already gone.
    ASSERT_EQ(service_call_task(sys_, SVC_IODEV_SERVER_STOP.id, 0, 0), TARN_S_OK);
    EXPECT_EQ(context()->server, nullptr);
}

// Without an endpoint the start itself succeeds but makes no server. The services that need one
// report TARN_E_NOT_INITIALIZED, while the transaction size can still be read and has its default.
TEST_F(IodevServer, AnEmptyEndpointOpensNoSocket)
{
    IodevHarness::ini() = {};
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    EXPECT_EQ(context()->server, nullptr);
    EXPECT_EQ(context()->running, 0);
    EXPECT_EQ(service_call(sys_, SVC_IODEV_POLL), TARN_E_NOT_INITIALIZED);
    // The header word holds the client id in bits 8 to 15 and the sequence number in the upper 16
    // bits, so this one names client 2 and sequence 0.
    EXPECT_EQ(service_call(sys_, SVC_IODEV_ERROR_REPLY, 0x40u | 2u << 8, TARN_E_ABORTED),
              TARN_E_NOT_INITIALIZED);
    std::uint32_t size = 0;
    ASSERT_EQ(service_call(master_, SVC_IODEV_GET_TRANSACTION_SIZE, &size), TARN_S_OK);
    EXPECT_EQ(size, TARN_IODEV_DEFAULT_TRANSACTION_SIZE);
}

TEST_F(IodevServer, TwoRequestsInOneSegmentAreAnsweredInTwoPollsInOrder)
{
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    Client client(port_);
    Record answer;
    ASSERT_TRUE(hello_by_hand(client, &answer));
    // The records below are written with client id 2 as a literal, so the id the server gave is
    // checked first.
    ASSERT_EQ(answer.client_id, 2);

    // Both records go out in one send, so the server can receive them together and must keep the
    // second for a later poll.
    std::vector<std::uint8_t> segment =
        wire::data_record(2, 1, wire::request(SVC_TEST_ECHO.id, {11}));
    const std::vector<std::uint8_t> second =
        wire::data_record(2, 2, wire::request(SVC_TEST_ECHO.id, {22}));
    segment.insert(segment.end(), second.begin(), second.end());
    ASSERT_TRUE(client.send_bytes(segment));
    // Polled by hand, each poll answers one request.
    Record record;
    // The receive stands in the loop condition, so once the first answer is in, the loop ends
    // without another poll and the second request is still waiting.
    for (int i = 0; i < 5000 && client.receive(&record, 1ms) == Client::Got::timeout; ++i) {
        ASSERT_EQ(service_call(sys_, SVC_IODEV_POLL), TARN_S_OK);
    }
    EXPECT_EQ(record.sequence, 1);
    EXPECT_EQ(wire::parse_reply(record.payload)->values, (std::vector<std::uint32_t>{11}));
    // Nobody polls during these 50 ms, so an answer arriving now could only have been sent by a
    // poll that served both requests.
    EXPECT_EQ(client.receive(&record, 50ms), Client::Got::timeout) << "answered in the same poll";
    // The client has sent nothing more: one further poll is enough to answer the request that was
    // held back.
    ASSERT_EQ(service_call(sys_, SVC_IODEV_POLL), TARN_S_OK);
    ASSERT_EQ(client.receive(&record, 2000ms), Client::Got::record);
    EXPECT_EQ(record.sequence, 2);
    EXPECT_EQ(wire::parse_reply(record.payload)->values, (std::vector<std::uint32_t>{22}));
}

// One row of the dispatch test: a service id to request and the result its reply must carry. The
// name only labels a failure in the trace.
struct DispatchCase {
    const char* name;
    std::uint32_t service;
    std::uint32_t result;
};

TEST_F(IodevServer, EveryRequestGetsOneReplyFromItsHandlerOrTheErrorReply)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    Client client(port_);
    const std::uint8_t id = client.hello();
    ASSERT_EQ(id, 2);
    // An id is the module number in the upper 16 bits and the index in the lower: 0x7E0080 is
    // index 0x80 = 128 of module 0x7E, and 0x800001 is index 1 of module 0x80 = 128. Both lie
    // outside what the modules here declare and must be answered like any unknown id.
    const DispatchCase cases[] = {
        {"handler answers", SVC_TEST_ECHO.id, TARN_S_OK},
        {"handler fails", SVC_TEST_FAIL.id, TARN_E_BAD_OBJECT},
        {"nothing serves the id", 0x7E0050, TARN_E_NOT_IMPLEMENTED},
        {"index 128", 0x7E0080, TARN_E_NOT_IMPLEMENTED},
        {"module 128", 0x800001, TARN_E_NOT_IMPLEMENTED},
        {"transaction size", SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, TARN_S_OK},
        // Services of the SYS environment that are no remote requests: their handlers take other
        // arguments, and none of them is called for a client.
        {"the server's context", SVC_IODEV_GET_CONTEXT.id, TARN_E_NOT_IMPLEMENTED},
        {"the server's stop", SVC_IODEV_SERVER_STOP.id, TARN_E_NOT_IMPLEMENTED},
        {"the reply service", SVC_IODEV_SEND_REPLY.id, TARN_E_NOT_IMPLEMENTED},
        {"the poll", SVC_IODEV_POLL.id, TARN_E_NOT_IMPLEMENTED},
    };
    std::uint16_t sequence = 0;
    for (const DispatchCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The same value 7 goes to each service, so the transaction size request is also shown to
        // accept a value it has no use for.
        const auto reply = call(client, id, ++sequence, test.service, {7});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, test.result);
        // An error reply has no values, so a value here would mean that a handler had answered
        // after all.
        if (test.result != TARN_S_OK) {
            EXPECT_TRUE(reply->values.empty());
        }
    }
    // The loop checks only the result of this request; here it is sent without values and its
    // answer is compared as well.
    const auto size = call(client, id, ++sequence, SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {});
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->values, (std::vector<std::uint32_t>{TARN_IODEV_DEFAULT_TRANSACTION_SIZE}));
}

TEST_F(IodevServer, ASilentHandlerTimesTheClientOutAndItsStaleAnswersAreSkipped)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    // The library's own client: a receive bounded to 1 s.
    TARN_STREAM_CONNECTION* connection = nullptr;
    const std::string endpoint = ":" + std::to_string(port_);
    ASSERT_EQ(stream_client_connect(endpoint.c_str(), &connection), TARN_S_OK);
    const std::vector<std::uint8_t> silent = wire::request(SVC_TEST_SILENT.id, {});
    std::uint32_t header = 0;
    // The limits of the stream client are in nanoseconds: 1000000000 is 1 s. The header word that
    // comes back identifies the request and is compared with the header of a received answer
    // further down.
    ASSERT_EQ(stream_client_send(connection, silent.data(), silent.size(), &header, 1000000000u),
              TARN_S_OK);
    std::uint8_t buffer[256];
    std::size_t length = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(stream_client_receive(connection, buffer, sizeof(buffer), &length, &got, 1000000000u),
              TARN_E_CALL_TIMEOUT);

    // A request that fails answers late; the answer carries the old sequence number, so the
    // client that moved on skips it and takes the answer to its current request.
    const std::vector<std::uint8_t> fail = wire::request(SVC_TEST_FAIL.id, {});
    std::uint32_t stale = 0;
    {
        // Holding the lock stops the SYS thread from polling until both requests are sent.
        // Otherwise the failing request could be answered before the client has moved on to the
        // next one, and its answer would not be stale.
        std::lock_guard<std::mutex> guard(sys_lock_);
        ASSERT_EQ(stream_client_send(connection, fail.data(), fail.size(), &stale, 1000000000u),
                  TARN_S_OK);
        const std::vector<std::uint8_t> echo = wire::request(SVC_TEST_ECHO.id, {5});
        header = 0;
        ASSERT_EQ(stream_client_send(connection, echo.data(), echo.size(), &header, 1000000000u),
                  TARN_S_OK);
    }
    int skipped = 0;
    // Ends with the answer to the echo request; if none comes within 5 s, the ASSERT ends the
    // test.
    for (;;) {
        ASSERT_EQ(
            stream_client_receive(connection, buffer, sizeof(buffer), &length, &got, 5000000000u),
            TARN_S_OK);
        // Only the upper 16 bits, the sequence number, are compared, since the lower half of a
        // received header need not equal that of the sent one.
        if ((got >> 16) == (header >> 16)) {
            break;
        }
        EXPECT_EQ(got >> 16, stale >> 16);
        ++skipped;
    }
    // Exactly one answer is passed over, the one of the failing request. A late answer to the
    // silent request would have failed the sequence check above or raised this count.
    EXPECT_EQ(skipped, 1);
    const auto reply = wire::parse_reply(std::vector<std::uint8_t>(buffer, buffer + length));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{5}));
    stream_client_disconnect(connection);
}

TEST_F(IodevServer, AMessageThatLiesAboutItsLayoutGetsTheErrorReply)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    Client client(port_);
    const std::uint8_t id = client.hello();
    ASSERT_EQ(id, 2);
    // Takes the message by value, so each case damages its own copy and good stays intact for the
    // next. A message too short for the patch comes back unchanged.
    auto with = [](std::vector<std::uint8_t> message, std::size_t at, std::uint32_t value) {
        if (message.size() >= at + 4) {
            std::memcpy(message.data() + at, &value, 4); // little-endian host, as on every target
        }
        return message;
    };
    const std::vector<std::uint8_t> good = wire::request(SVC_TEST_ECHO.id, {1, 2});
    // The request with two values has its id at 0, n at 4, three offsets at 8, 12 and 16, and the
    // values from 20 on. Setting the offset at 12 to 16 puts it below the first offset, 20. With n
    // = 0xFFFFFFFF the count of offsets, n + 1, wraps to 0 in 32 bits, so a size computed that way
    // would look small enough.
    const struct {
        const char* name;
        std::vector<std::uint8_t> message;
    } cases[] = {
        {"shorter than a message", {1, 0, 0x7E, 0}},
        {"n beyond the record", with(good, 4, 1000)},
        {"n that wraps", with(good, 4, 0xFFFFFFFFu)},
        {"first offset wrong", with(good, 8, 4)},
        {"offset beyond the record", with(good, 16, 0x10000)},
        {"offsets going down", with(good, 12, 16)},
    };
    std::uint16_t sequence = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Only the message is wrong; the record around it is well formed, which is why the error
        // reply can still carry the request's sequence number.
        ASSERT_TRUE(client.send_bytes(wire::data_record(id, ++sequence, test.message)));
        Record record;
        ASSERT_EQ(client.receive(&record, 5000ms), Client::Got::record);
        EXPECT_EQ(record.sequence, sequence);
        const auto reply = wire::parse_reply(record.payload);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(record.payload.size(), TARN_IODEV_EMPTY_REPLY_SIZE);
    }
    // The same connection is used again: a bad message costs the client an error reply, not its
    // connection.
    const auto echoed = call(client, id, ++sequence, SVC_TEST_ECHO.id, {1, 2});
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->values, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(IodevServer, ObjectIdsCountUpAndTheTableAnswersItsErrors)
{
    // Only the addresses of these objects matter; the table test does not look at their contents.
    int objects[3];
    std::uint32_t id = 0;
    void* found = nullptr;
    // Not running yet.
    EXPECT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&objects[0]), &id),
              TARN_E_NOT_INITIALIZED);
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    // A table that has just been created hands out ids from 0, so the id equals the loop index.
    // The checks below rely on objects[1] having id 1.
    for (std::uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(
            service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&objects[i]), &id),
            TARN_S_OK);
        EXPECT_EQ(id, i);
    }
    ASSERT_EQ(service_call(sys_, SVC_IODEV_LOOKUP_OBJECT, 1u, &found), TARN_S_OK);
    EXPECT_EQ(found, &objects[1]);
    ASSERT_EQ(service_call(sys_, SVC_IODEV_MARK_OBJECT, static_cast<void*>(&objects[1])),
              TARN_S_OK);
    // Starts at 0 so that the 1 read back must come from the mark set just before.
    std::uint8_t pending = 0;
    ASSERT_EQ(service_call(sys_, SVC_IODEV_FIND_OBJECT_ID, static_cast<void*>(&objects[1]), &id,
                           &pending),
              TARN_S_OK);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(pending, 1);
    ASSERT_EQ(service_call(sys_, SVC_IODEV_UNREGISTER_OBJECT, static_cast<void*>(&objects[1])),
              TARN_S_OK);
    // The two searches report a missing entry differently: by id it is TARN_E_INVALID_ARGUMENTS,
    // by object TARN_E_BAD_OBJECT.
    EXPECT_EQ(service_call(sys_, SVC_IODEV_LOOKUP_OBJECT, 1u, &found), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(sys_, SVC_IODEV_FIND_OBJECT_ID, static_cast<void*>(&objects[1]), &id,
                           static_cast<std::uint8_t*>(nullptr)),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(service_call(sys_, SVC_IODEV_UNREGISTER_OBJECT, static_cast<void*>(&objects[1])),
              TARN_E_INVALID_ARGUMENTS);
    // A null object and a null out pointer are refused with different errors, so each is tried
    // with the other argument valid.
    EXPECT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(nullptr), &id),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&objects[1]),
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
    // Ids are not reused: the freed 1 stays free until the counter comes round.
    ASSERT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&objects[1]), &id),
              TARN_S_OK);
    EXPECT_EQ(id, 3u);
    // After a wrap the counter steps over ids that are still held.
    context()->next_object_id = 2;
    // At this point objects[0] holds id 0, objects[2] holds 2 and objects[1] holds 3. Counting on
    // from 2, the table has to pass over 2 and 3 and give 4.
    int more = 0;
    ASSERT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&more), &id),
              TARN_S_OK);
    EXPECT_EQ(id, 4u);
    // The table holds its limit and refuses one more, until an entry goes.
    std::vector<std::uint8_t> many(TARN_IODEV_MAX_OBJECTS);
    // Four entries are held when the loop starts, so it begins at index 4 and leaves many[0] to
    // many[3] unregistered.
    for (std::uint32_t i = context()->object_count; i < TARN_IODEV_MAX_OBJECTS; ++i) {
        ASSERT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&many[i]), &id),
                  TARN_S_OK);
    }
    // many[0] is not in the table yet, so this refusal comes from the limit and not from a
    // repeated object.
    EXPECT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&many[0]), &id),
              TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(service_call(sys_, SVC_IODEV_UNREGISTER_OBJECT, static_cast<void*>(&more)),
              TARN_S_OK);
    EXPECT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&many[0]), &id),
              TARN_S_OK);
}

TEST_F(IodevServer, RemoteClientsGetObjectIdsThroughARequestHandler)
{
    ASSERT_NO_FATAL_FAILURE(start_serving());
    Client client(port_);
    const std::uint8_t id = client.hello();
    ASSERT_NE(id, 0);
    // The sent values 0x1000 to 0x1002 stand in as object addresses. Nothing else has registered
    // an object, so the replies bring the ids 0, 1 and 2 in order.
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto reply =
            call(client, id, static_cast<std::uint16_t>(i + 1), SVC_TEST_REGISTER.id, {0x1000 + i});
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, TARN_S_OK);
        EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{i}));
    }
}

// Noise, lying lengths, lying offsets and many connections, while one well-behaved client is
// served throughout; the server never holds more clients than its table.
TEST_F(IodevServer, RandomInputNeverStopsTheServerFromServingAWellBehavedClient)
{
    IodevHarness::ini() = {{"iodev.server.config", ":0"}};
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    // Lowers the stall limit to 100 ms so that peers that take nothing are dropped quickly. It is
    // set before start_polling, while no other thread uses the server.
    context()->server->stall_limit_ns = 100000000;
    start_polling();
    Client good(port_);
    const std::uint8_t id = good.hello();
    ASSERT_NE(id, 0);
    // A fixed seed makes each run draw the same numbers, so a failing round can be repeated.
    std::mt19937 random(18);
    std::uint16_t sequence = 0;
    std::uint32_t most_clients = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<Client>> noisy;
        const int connections = 1 + static_cast<int>(random() % 12);
        for (int c = 0; c < connections; ++c) {
            noisy.push_back(std::make_unique<Client>(port_));
            std::vector<std::uint8_t> bytes;
            switch (random() % 4) {
            case 0: // noise
                bytes.resize(random() % 300);
                for (auto& byte : bytes) {
                    byte = static_cast<std::uint8_t>(random());
                }
                break;
            case 1: { // a record whose length lies
                bytes = wire::data_record(0, 1, wire::request(SVC_TEST_ECHO.id, {1}));
                // Overwrites the record's length field, the four bytes after its header word, with
                // any 32-bit value.
                const std::uint32_t lie = static_cast<std::uint32_t>(random());
                std::memcpy(bytes.data() + 4, &lie, 4);
                break;
            }
            case 2: { // a message whose offsets lie
                std::vector<std::uint8_t> message = wire::request(SVC_TEST_ECHO.id, {1, 2, 3});
                // Three values have four offsets, so this picks one of the positions 8, 12, 16 and
                // 20 in the message.
                const std::size_t at = 8 + 4 * (random() % 4);
                const std::uint32_t lie = static_cast<std::uint32_t>(random());
                std::memcpy(message.data() + at, &lie, 4);
                bytes = wire::data_record(0, 1, message);
                break;
            }
            default: // a service id no slot can hold, with a lying n
                bytes = wire::data_record(0, 1,
                                          wire::request(static_cast<std::uint32_t>(random()), {1}));
                // The record's own 8 bytes and the 4 of the service id come first, so byte 12 is
                // the low byte of n, which becomes a value from 0 to 255.
                bytes[12] = static_cast<std::uint8_t>(random());
                break;
            }
            // The result of the send is ignored on purpose: the server may drop such a peer at any
            // time. The connections stay open until the round ends, so the good client is served
            // beside them.
            noisy.back()->send_bytes(bytes);
        }
        const auto reply =
            call(good, id, ++sequence, SVC_TEST_ECHO.id, {static_cast<std::uint32_t>(round)});
        ASSERT_TRUE(reply.has_value()) << "round " << round;
        EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(round)}));
        {
            // The count changes on the SYS thread, so it is read under the lock; this takes one
            // sample a round.
            std::lock_guard<std::mutex> guard(sys_lock_);
            most_clients = std::max(most_clients, context()->server->count);
        }
    }
    EXPECT_LE(most_clients, TARN_STREAM_SERVER_CLIENTS);
    // Once the noisy peers have gone (or were dropped), only the good one is left.
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::uint32_t left = 0;
    do {
        std::this_thread::sleep_for(10ms);
        // Taken after the sleep and released at the end of each pass, so the SYS thread can poll
        // and notice the closed connections in between.
        std::lock_guard<std::mutex> guard(sys_lock_);
        left = context()->server->count;
    } while (left != 1 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(left, 1u);
}

TEST_F(IodevServer, ARemoteReplyBeyondOneRecordIsRefusedWithAClearError)
{
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    Client client(port_);
    Record answer;
    ASSERT_TRUE(hello_by_hand(client, &answer));
    // Four bytes more than one record carries: 8,184 + 4 = 8,188. The length must also stay within
    // the default transaction size, or the service would answer TARN_E_INVALID_ARGUMENTS instead
    // of the limit error.
    std::vector<std::uint8_t> big(TARN_STREAM_SEND_PAYLOAD_SIZE + 4, 0);
    const std::uint32_t header = 0x40u | std::uint32_t{answer.client_id} << 8 | 1u << 16;
    EXPECT_EQ(service_call(sys_, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(big.data()),
                           static_cast<std::uint32_t>(big.size())),
              TARN_E_BUFFER_LIMIT);
    // Here and in the next call just one argument is wrong, a zero length and then a null message,
    // so each error can be traced to its cause.
    EXPECT_EQ(
        service_call(sys_, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(big.data()), 0u),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(
        service_call(sys_, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(nullptr), 4u),
        TARN_E_INVALID_POINTER);
}

// The helpers a request handler answers with: the room of one reply, the few values built aside,
// the list built in place within the request's capacity, and an object id read back as a handle.
TEST_F(IodevServer, TheReplyHelpersKeepToTheRoomOfOneReply)
{
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    std::uint8_t* buffer = nullptr;
    std::uint32_t room = 0;
    // The room is the smallest of the request's capacity, the transaction size and the payload of
    // one record: a capacity of 100 decides here, while 0xFFFFFFFF below leaves it to the other
    // two.
    ASSERT_EQ(iodev_reply_room(sys_, 100, &buffer, &room), TARN_S_OK);
    EXPECT_EQ(buffer, context()->reply);
    EXPECT_EQ(room, 100u);
    ASSERT_EQ(iodev_reply_room(sys_, 0xFFFFFFFFu, &buffer, &room), TARN_S_OK);
    EXPECT_EQ(room, std::min(context()->transaction_size, TARN_IODEV_REPLY_PAYLOAD_LIMIT));
    EXPECT_EQ(TARN_IODEV_REPLY_PAYLOAD_LIMIT, TARN_STREAM_SEND_PAYLOAD_SIZE);

    Client client(port_);
    Record answer;
    ASSERT_TRUE(hello_by_hand(client, &answer));
    const auto header = [&](std::uint32_t sequence) {
        return 0x40u | std::uint32_t{answer.client_id} << 8 | sequence << 16;
    };
    // Has one element more than the short form takes, so the refused call still passes a count
    // that the array covers.
    const std::uint32_t values[TARN_IODEV_REPLY_U32_MAX + 1] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Refused before anything is sent: too many values for the short form, a list beyond the
    // request's capacity (12 bytes and 8 a value).
    EXPECT_EQ(iodev_reply_u32(sys_, header(1), TARN_S_OK, values, TARN_IODEV_REPLY_U32_MAX + 1),
              TARN_E_BUFFER_LIMIT);
    // Two values need 12 + 2 * 8 = 28 bytes, so 27 is refused and the same count passes with 28
    // below.
    EXPECT_EQ(iodev_reply_u32_in_place(sys_, header(1), 27, TARN_S_OK, values, 2),
              TARN_E_BUFFER_LIMIT);
    // Sent: the short form and the list, each as {result, values}.
    ASSERT_EQ(iodev_reply_u32(sys_, header(2), 0x8047u, values, 2), TARN_S_OK);
    ASSERT_EQ(iodev_reply_u32_in_place(sys_, header(3), 28, TARN_S_OK, values + 2, 2), TARN_S_OK);
    // The first records to arrive have the sequence numbers 2 and 3, so the two refused calls with
    // sequence 1 sent nothing. The first reply also shows that values travel along with a failing
    // result such as 0x8047.
    for (const auto& [sequence, result, first] :
         {std::tuple{2u, 0x8047u, 1u}, std::tuple{3u, 0u, 3u}}) {
        Record record;
        ASSERT_EQ(client.receive(&record, 2000ms), Client::Got::record);
        EXPECT_EQ(record.sequence, sequence);
        const auto reply = wire::parse_reply(record.payload);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, result);
        EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{first, first + 1}));
    }

    // The table's entry of a handle is its value; a pointer of another module is no handle.
    std::uint32_t id = 0;
    TARN_HANDLE handle = 0;
    ASSERT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT,
                           reinterpret_cast<void*>(std::uintptr_t{0x01020304}), &id),
              TARN_S_OK);
    EXPECT_EQ(iodev_object_handle(sys_, id, &handle), TARN_S_OK);
    EXPECT_EQ(handle, 0x01020304u);
    int object = 0;
    ASSERT_EQ(service_call(sys_, SVC_IODEV_REGISTER_OBJECT, static_cast<void*>(&object), &id),
              TARN_S_OK);
    // The entry exists but its value does not pass as a handle, which gives TARN_E_BAD_OBJECT; an
    // id without an entry gives the lookup's own error instead.
    EXPECT_EQ(iodev_object_handle(sys_, id, &handle), TARN_E_BAD_OBJECT);
    EXPECT_EQ(iodev_object_handle(sys_, id + 100, &handle), TARN_E_INVALID_ARGUMENTS);
}

// The server is not stopped first: destroying the master has to end it and close its connections,
// which the client sees as a close within 2 s.
TEST_F(IodevServer, AServerStillRunningGoesWithItsMaster)
{
    ASSERT_EQ(read_parameters_and_start(), TARN_S_OK);
    Client client(port_);
    Record answer;
    ASSERT_TRUE(hello_by_hand(client, &answer));
    destroy_master();
    EXPECT_TRUE(client.closed_within(2000ms));
}

} // namespace
