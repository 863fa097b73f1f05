/*
 * Exercises mailbox streams between a master endpoint at address 0 and two slave ports, without a
 * real mailbox behind them. A test writes a packet into the requester's end; once the six header
 * bytes are in, the far end is linked to the addressed slave and, if it is the active one there,
 * its exchange is handed to the test engine. The fixture builds environment, router, endpoint and
 * ports, and collects events, engine calls and notifications in members that the callbacks reach
 * through their context pointers. A test then ends the exchange itself and releases the
 * requester's end, since both ends must go before the stream can be used again.
 */
#include "base/mailbox_wire.h"
#include "mailbox/stream/mailbox_engine_test_support.h"
#include "mailbox/stream/mailbox_stream.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSlave = 1001;
constexpr std::uint16_t kClosedSlave = 1002;
// Milliseconds, while a stream's timeout and deadline count in units a million times finer, so
// tests multiply this by 1000000.
constexpr std::uint32_t kCoeMs = 3000;

struct Event {
    std::uint32_t code, p1, p2, p3;
};

// Appends to the vector passed as context and reports success, so raising an event does not change
// the outcome of the call under test.
TARN_RESULT record_event(TARN_ENV*, void* context, TARN_EVENT_CODE code, std::uint32_t p1,
                         std::uint32_t p2, std::uint32_t p3)
{
    static_cast<std::vector<Event>*>(context)->push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

// Returns the engine's answer unchanged; that is how a test makes the attach fail, by setting
// engine_.attach_result. The mailbox type is dropped here because tests read it from the exchange.
TARN_RESULT queue_to_engine(TARN_ENV* env, void* context, TARN_MAILBOX_EXCHANGE* exchange,
                            std::uint16_t station, std::uint8_t channel, TARN_MAILBOX_TYPE,
                            std::uint32_t direction)
{
    return mailbox_test::engine_attach(env, context, exchange, station, channel, direction);
}

// What a requester's end saw of its peer.
struct Requester {
    int notified = 0;
    int room = 0;
};

void requester_notify(TARN_ENV*, void* context, TARN_MAILBOX_STREAM_END*)
{
    ++static_cast<Requester*>(context)->notified;
}

void requester_room(TARN_ENV*, void* context, TARN_MAILBOX_STREAM_END*)
{
    ++static_cast<Requester*>(context)->room;
}

constexpr TARN_MAILBOX_NOTIFY_SET kRequesterActions = {requester_notify, requester_room, nullptr};

// Builds header plus data as a requester writes them. The length field counts the data alone: four
// data bytes give a length of 4 and a packet of 10 bytes.
Bytes packet(std::uint16_t address, std::uint8_t type, const Bytes& data, std::uint8_t priority = 0,
             std::uint8_t channel = 0, std::uint8_t counter = 0)
{
    // Starts from zeros because the setters below fill in one field each.
    std::uint8_t header[tarn::base::MAILBOX_HEADER_SIZE] = {};
    tarn::base::mailbox_set_length(header, static_cast<std::uint16_t>(data.size()));
    tarn::base::mailbox_set_address(header, address);
    tarn::base::mailbox_set_channel(header, channel);
    tarn::base::mailbox_set_priority(header, priority);
    tarn::base::mailbox_set_type(header, type);
    tarn::base::mailbox_set_counter(header, counter);
    Bytes bytes(std::begin(header), std::end(header));
    for (const std::uint8_t byte : data) {
        bytes.push_back(byte);
    }
    return bytes;
}

// The callbacks hold pointers to this object and its members, so the router must be gone before
// the fixture is; TearDown sees to that.
class Streams : public ::testing::Test {
protected:
    void SetUp() override { make(4); }
    void TearDown() override { unmake(); }

    // Also called by tests that need another pool size, after unmake(). A failed ASSERT leaves
    // only this function, so such a test would run on with a half-built fixture; when SetUp makes
    // the call, the test body is skipped instead.
    void make(std::uint32_t max_active)
    {
        ASSERT_EQ(env_create(nullptr, &env_), TARN_S_OK);
        ASSERT_EQ(env_implement(env_, SVC_EVENTHANDLER_RAISE, record_event, &events_), TARN_S_OK);
        ASSERT_EQ(env_implement(env_, SVC_MAILBOX_QUEUE_REQUEST, queue_to_engine, &engine_),
                  TARN_S_OK);
        // The first value is the number of streams that can exist at once. The time-outs do not
        // stand in order of type number: the third entry serves type 3 and the fourth type 2. All
        // differ, so a mixed-up entry shows in the time-out test.
        const TARN_MAILBOX_ROUTER_DESC desc = {max_active,
                                               {60000, 1000, kCoeMs, 2000, 4000, 5000, 0xFFFFFFFF}};
        ASSERT_EQ(mailbox_router_create(env_, &desc, &router_), TARN_S_OK);
        const TARN_MAILBOX_ENDPOINT_DESC master = {1, 0, TARN_MAILBOX_MASTER_CHANNELS,
                                                   TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE};
        ASSERT_EQ(mailbox_endpoint_create(env_, router_, &master, &master_), TARN_S_OK);
        mailbox_endpoint_open(master_, on_master_queued, this);
        ASSERT_EQ(mailbox_port_create(env_, router_, kSlave, 1, &port_), TARN_S_OK);
        // Created but deliberately not opened, so that the router knows the address and must still
        // refuse requests to it.
        ASSERT_EQ(mailbox_port_create(env_, router_, kClosedSlave, 1, &closed_port_), TARN_S_OK);
        mailbox_port_open(port_);
    }

    // Takes things down in the reverse order of their creation: ports need the router, and
    // everything needs the environment. The recorded events, engine calls and notification counts
    // are kept, so they carry over into a following make().
    void unmake()
    {
        mailbox_port_destroy(env_, port_);
        mailbox_port_destroy(env_, closed_port_);
        mailbox_router_destroy(env_, router_);
        env_destroy(env_);
        env_ = nullptr;
    }

    // Called when a stream from a slave is linked to the master; the recorded end is the master's
    // side of that stream.
    static TARN_RESULT on_master_queued(TARN_ENV*, void* context, TARN_MAILBOX_STREAM_END* end)
    {
        auto* self = static_cast<Streams*>(context);
        self->at_master_.push_back(end);
        return self->master_answer_;
    }

    // Creates a stream with the master as sender. It has no destination until a header is written.
    // All streams opened here share requester_, so its counts are sums over them.
    TARN_MAILBOX_STREAM_END* open_stream(std::uint8_t channel = 0)
    {
        TARN_MAILBOX_STREAM_END* end = nullptr;
        EXPECT_EQ(mailbox_transfer_create(env_, router_, 0, channel, &kRequesterActions,
                                          &requester_, &end),
                  TARN_S_OK);
        return end;
    }

    TARN_RESULT write(TARN_MAILBOX_STREAM_END* end, const Bytes& bytes)
    {
        // A write of nothing comes without data.
        std::uint32_t written = 0;
        // A success that took only some of the bytes fails the test here, so callers need to check
        // nothing but the result.
        const TARN_RESULT result =
            mailbox_stream_write(env_, end, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<std::uint32_t>(bytes.size()), &written);
        EXPECT_TRUE(TARN_FAILED(result) || written == bytes.size());
        return result;
    }

    // A request of the master to the slave: its end A.
    TARN_MAILBOX_STREAM_END* request(std::uint8_t priority, const Bytes& data = {0x11, 0x22})
    {
        // Header and data go in with one write, so on return the far end is already active or
        // waiting at the slave.
        TARN_MAILBOX_STREAM_END* end = open_stream();
        EXPECT_EQ(write(end, packet(kSlave, 3, data, priority)), TARN_S_OK);
        return end;
    }

    // Ends the exchange at the head of the port and lets the port retire it.
    void finish_head()
    {
        ASSERT_NE(port_->head, nullptr);
        // Finishing marks the exchange as done; the release that follows takes it off the port and
        // lets the next waiting request become active. Tests of the service order depend on both
        // steps.
        mailbox_exchange_finish(env_, port_->head, TARN_S_OK);
        mailbox_port_release_done(env_, port_);
    }

    Bytes read_all(TARN_MAILBOX_STREAM_END* end, TARN_RESULT* result)
    {
        // As large as the ring, so a single read can take whatever the ring holds. Tests that only
        // want the stream's result ignore the bytes.
        Bytes buffer(TARN_MAILBOX_RING_CAPACITY);
        std::uint32_t read = 0;
        *result = mailbox_stream_read(env_, end, buffer.data(),
                                      static_cast<std::uint32_t>(buffer.size()), &read);
        buffer.resize(read);
        return buffer;
    }

    TARN_ENV* env_ = nullptr;
    std::vector<Event> events_;
    mailbox_test::Engine engine_;
    TARN_MAILBOX_ROUTER* router_ = nullptr;
    TARN_MAILBOX_ENDPOINT* master_ = nullptr;
    TARN_MAILBOX_PORT* port_ = nullptr;
    TARN_MAILBOX_PORT* closed_port_ = nullptr;
    Requester requester_;
    std::vector<TARN_MAILBOX_STREAM_END*> at_master_;
    // What the master's callback answers to a newly queued stream.
    TARN_RESULT master_answer_ = TARN_S_OK;
};

TEST_F(Streams, TheSixthByteOfAPacketParsesItsHeaderAndLinksTheFarEnd)
{
    const Bytes bytes = packet(kSlave, 3, {1, 2, 3, 4}, 2, 0, 5);
    // Each row adds up to the 10 bytes of the packet, cut before, at and after the header's end.
    // The zero pieces check that an empty write neither links the far end nor disturbs the
    // parsing.
    const std::vector<std::vector<std::uint32_t>> splits = {
        {5, 5}, {1, 5, 4}, {6, 4}, {10}, {0, 6, 0, 4}};
    for (const auto& split : splits) {
        TARN_MAILBOX_STREAM_END* end = open_stream();
        std::uint32_t offset = 0;
        for (const std::uint32_t piece : split) {
            // For the split {1, 5, 4} this is true after 1 byte and false after 6 and 10: the far
            // end must be queued exactly from the sixth byte on.
            const bool before = offset + piece < tarn::base::MAILBOX_HEADER_SIZE;
            ASSERT_EQ(write(end, Bytes(bytes.begin() + offset, bytes.begin() + offset + piece)),
                      TARN_S_OK);
            offset += piece;
            EXPECT_EQ(end->peer->queued == TARN_MAILBOX_END_UNQUEUED, before) << offset;
        }
        ASSERT_NE(port_->head, nullptr);
        TARN_MAILBOX_EXCHANGE* exchange = port_->head;
        EXPECT_EQ(exchange->type, 3u);
        EXPECT_EQ(exchange->priority, 2u);
        EXPECT_EQ(exchange->counter, 5u);
        EXPECT_EQ(exchange->direction, TARN_MAILBOX_FROM_MASTER);
        // On the wire the packet is the master's: Address 0, the rest as written.
        EXPECT_EQ(tarn::base::mailbox_address(end->stream->header), 0u);
        EXPECT_EQ(tarn::base::mailbox_length(end->stream->header), 4u);
        // Bytes 2 and 3 are the address, low byte first. It was written as 1001, the destination,
        // and has been replaced by the sender's address.
        EXPECT_EQ(exchange->header[2] | exchange->header[3] << 8, 0);
        // The far end never sees the header, only the data.
        EXPECT_EQ(mailbox_stream_available(end->peer), 4u);
        finish_head();
        // There are five splits but only four streams in the pool, so each round must give its
        // stream back.
        mailbox_stream_release(env_, end);
    }
    EXPECT_EQ(engine_.attached.size(), splits.size());
    EXPECT_EQ(engine_.released, splits.size());
}

TEST_F(Streams, AHeaderThatNamesNoOpenEndpointOfItsChannelIsRefusedAndLinksNothing)
{
    struct Case {
        const char* what;
        std::uint16_t address;
        std::uint8_t channel;
        TARN_RESULT expected;
    };
    // The packets differ only in address and channel, so the expected result depends on the
    // destination alone.
    const Case cases[] = {
        {"the sender's own endpoint", 0, 0, TARN_E_MBX_HEADER_SYNTAX},
        {"a slave whose mailbox never became active", kClosedSlave, 0, TARN_E_INVALID_SLAVE_INDEX},
        {"no endpoint at all", 4711, 0, TARN_E_INVALID_SLAVE_INDEX},
        {"a channel the slave lacks", kSlave, 1, TARN_E_MBX_CHANNEL},
    };
    for (const Case& c : cases) {
        TARN_MAILBOX_STREAM_END* end = open_stream();
        EXPECT_EQ(write(end, packet(c.address, 3, {9}, 0, c.channel)), c.expected) << c.what;
        EXPECT_EQ(end->peer->queued, TARN_MAILBOX_END_UNQUEUED) << c.what;
        // The result is stored in the end itself, which is why the one-byte write below fails in
        // the same way though it carries no header.
        EXPECT_EQ(end->result, c.expected) << c.what;
        // The refusal sticks.
        EXPECT_EQ(write(end, {1}), c.expected) << c.what;
        mailbox_stream_release(env_, end);
    }
    // None of the refused packets got as far as an exchange.
    EXPECT_TRUE(engine_.attached.empty());
}

TEST_F(Streams, AStreamTakesTheDefaultTimeOutOfItsTypeUnlessItHasOne)
{
    struct Case {
        std::uint8_t type;
        std::uint64_t preset;
        std::uint64_t expected;
    };
    // Factor from the router's milliseconds to the stream's unit. It is 64 bits wide because 5000
    // ms already gives 5000000000, more than 32 bits can hold.
    constexpr std::uint64_t ms = 1000000;
    const Case cases[] = {
        {0, 0, 60000 * ms},
        {1, 0, 1000 * ms},
        {2, 0, 2000 * ms},
        {3, 0, kCoeMs * ms},
        {4, 0, 4000 * ms},
        {5, 0, 5000 * ms},
        {15, 0, TARN_MAILBOX_TIMEOUT_INFINITE}, // a default of all ones is infinite
        {7, 0, 0},       // a type that is none of the seven gets none: it waits forever
        {3, 1234, 1234}, // one the creator set stays
    };
    for (const Case& c : cases) {
        TARN_MAILBOX_STREAM_END* end = open_stream();
        // Must be set before the write, since the default is filled in when the header is parsed,
        // and only where the time-out is still 0.
        end->stream->timeout = c.preset;
        (void)write(end, packet(kSlave, c.type, {1}));
        EXPECT_EQ(end->stream->timeout, c.expected) << int{c.type};
        mailbox_stream_release(env_, end);
        // Clears the slave's side, so that the next case finds an idle port and a free stream.
        mailbox_port_abort_all(env_, port_, TARN_E_ABORTED);
    }
}

TEST_F(Streams, RequestsToOneSlaveAreServedOneAtATimeHighestPriorityFirstThenInOrder)
{
    unmake();
    // Five requests are open at the same time here, one more than the usual pool of four.
    make(8);
    // Has the lowest priority of all and still keeps its place: a later request of higher priority
    // does not displace an active one.
    TARN_MAILBOX_STREAM_END* first = request(0, {0xF0});
    // Linked while the first is active: priorities 1, 3, 2 and 2 wait.
    TARN_MAILBOX_STREAM_END* waiting[] = {request(1, {0x01}), request(3, {0x03}),
                                          request(2, {0x21}), request(2, {0x22})};
    ASSERT_EQ(engine_.attached.size(), 1u);
    for (TARN_MAILBOX_STREAM_END* end : waiting) {
        EXPECT_EQ(end->peer->queued, TARN_MAILBOX_END_WAITING);
    }
    // Priority 3 comes first, then the two of priority 2 in the order they were written, then
    // priority 1.
    const std::uint8_t expected_order[] = {0x03, 0x21, 0x22, 0x01};
    for (std::size_t i = 0; i < std::size(expected_order); ++i) {
        finish_head();
        // The first request was attached before the loop, so after round i there are i + 2
        // attachments and the last one is the request just started.
        ASSERT_EQ(engine_.attached.size(), i + 2);
        TARN_MAILBOX_EXCHANGE* exchange = engine_.attached.back().exchange;
        ASSERT_EQ(mailbox_stream_available(exchange->end), 1u);
        std::uint8_t byte = 0;
        std::uint32_t read = 0;
        mailbox_stream_read_any(env_, exchange->end, &byte, 1, &read);
        EXPECT_EQ(byte, expected_order[i]) << i;
    }
    // Each round ended the request before it, so the last one, 0x01, is still active here.
    finish_head();
    mailbox_stream_release(env_, first);
    for (TARN_MAILBOX_STREAM_END* end : waiting) {
        mailbox_stream_release(env_, end);
    }
}

TEST_F(Streams, WithOneActiveOperationASecondStreamFindsNoRoomUntilTheFirstHasGone)
{
    unmake();
    // A pool of one stream, so a second can only be created from the first one's memory.
    make(1);
    TARN_MAILBOX_STREAM_END* first = request(0);
    TARN_MAILBOX_STREAM_END* second = nullptr;
    EXPECT_EQ(mailbox_transfer_create(env_, router_, 0, 0, nullptr, nullptr, &second),
              TARN_E_NO_MEMORY);
    // Both ends of the first go: the stream is back in the pool.
    finish_head();
    mailbox_stream_release(env_, first);
    EXPECT_EQ(mailbox_transfer_create(env_, router_, 0, 0, nullptr, nullptr, &second), TARN_S_OK);
    mailbox_stream_release(env_, second);
}

TEST_F(Streams, ErrorDataOfTheSlaveAreReadApartFromTheAnswer)
{
    TARN_MAILBOX_STREAM_END* end = request(0);
    TARN_MAILBOX_STREAM_END* far = end->peer;
    std::uint32_t read = 0;
    std::uint8_t buffer[8] = {};
    // No error data while the peer has no result.
    EXPECT_EQ(mailbox_stream_read_error_data(env_, end, buffer, 8, &read), TARN_E_GENERAL);

    // Sets the result of the slave's side. With this particular code the end stays writable, and
    // what it writes next counts as error data instead of an answer.
    ASSERT_EQ(mailbox_stream_fail(env_, far, TARN_E_MBX_ERROR_DATA), TARN_S_OK);
    EXPECT_EQ(far->closed, 0) << "an end with error data stays open for them";
    const std::uint8_t error_data[] = {0xE1, 0xE2};
    std::uint32_t written = 0;
    ASSERT_EQ(mailbox_stream_write(env_, far, error_data, 2, &written), TARN_S_OK);
    TARN_RESULT result = TARN_S_OK;
    read_all(end, &result);
    EXPECT_EQ(result, TARN_E_MBX_ERROR_DATA);
    // Both bytes arrive, yet the result is "try again" because the slave's end is still open and
    // could write more. After the close the same call reports the end with TARN_S_OK.
    EXPECT_EQ(mailbox_stream_read_error_data(env_, end, buffer, 8, &read), TARN_S_TRY_AGAIN);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(buffer[0], 0xE1);
    ASSERT_EQ(mailbox_stream_close(env_, far), TARN_S_OK);
    EXPECT_EQ(mailbox_stream_read_error_data(env_, end, buffer, 8, &read), TARN_S_OK);
    // A second result on the same side is refused.
    EXPECT_EQ(mailbox_stream_fail(env_, far, TARN_E_ABORTED), TARN_E_GENERAL);
    // The requester's end has had no failure set, so here it is the value that is refused, not a
    // repetition.
    EXPECT_EQ(mailbox_stream_fail(env_, end, 0x0005), TARN_E_INVALID_ARGUMENTS);
    finish_head();
    mailbox_stream_release(env_, end);
}

TEST_F(Streams, ADeadlineIsArmedAtTheFirstCheckAndExpiresWithAnEvent)
{
    TARN_MAILBOX_STREAM_END* end = request(0);
    const std::uint64_t timeout = std::uint64_t{kCoeMs} * 1000000;
    // No time yet: nothing armed.
    EXPECT_TRUE(mailbox_stream_check_deadline(env_, end, 0));
    EXPECT_EQ(end->stream->deadline, 0u);
    // The first check with a real time starts the clock: 5000 + 3000000000 gives a deadline of
    // 3000005000.
    EXPECT_TRUE(mailbox_stream_check_deadline(env_, end, 5000));
    EXPECT_EQ(end->stream->deadline, 5000 + timeout);
    // The deadline itself is still in time; one unit later the check fails and raises the event.
    // Either end can be checked, as both share the stream's deadline.
    EXPECT_TRUE(mailbox_stream_check_deadline(env_, end->peer, 5000 + timeout));
    ASSERT_TRUE(events_.empty());
    EXPECT_FALSE(mailbox_stream_check_deadline(env_, end->peer, 5001 + timeout));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].code, 0x101F0010u);
    EXPECT_EQ(events_[0].p1, kSlave) << "the end checked";
    // The type sits in the upper 16 bits and the address in the lower: type 3 and the master's 0
    // give 0x00030000.
    EXPECT_EQ(events_[0].p2, 3u << 16 | 0u) << "type and the peer's address";
    // A failed check is followed by this separate call, after which the requester's read returns
    // the time-out.
    mailbox_stream_expire(env_, end->stream);
    TARN_RESULT result = TARN_S_OK;
    read_all(end, &result);
    EXPECT_EQ(result, TARN_E_CALL_TIMEOUT);
    finish_head();
    mailbox_stream_release(env_, end);

    // An infinite stream never expires.
    TARN_MAILBOX_STREAM_END* forever = open_stream();
    // Set before the header is written, otherwise the default of type 3 would take its place.
    forever->stream->timeout = TARN_MAILBOX_TIMEOUT_INFINITE;
    (void)write(forever, packet(kSlave, 3, {1}));
    EXPECT_TRUE(mailbox_stream_check_deadline(env_, forever, 1));
    EXPECT_TRUE(mailbox_stream_check_deadline(env_, forever, ~std::uint64_t{0}));
    finish_head();
    mailbox_stream_release(env_, forever);
}

TEST_F(Streams, ReleasingOneEndTellsTheOtherAndTheStreamGoesBackWhenBothHaveGone)
{
    unmake();
    // With two streams, one busy, the create further down can only succeed if the given-up stream
    // really went back.
    make(2);
    TARN_MAILBOX_STREAM_END* busy = request(0);
    // A request that waits behind the first is released by its requester: its far end leaves
    // the slave's queue with it.
    TARN_MAILBOX_STREAM_END* given_up = request(0);
    EXPECT_EQ(given_up->peer->queued, TARN_MAILBOX_END_WAITING);
    mailbox_stream_release(env_, given_up);
    EXPECT_EQ(port_->endpoint->queues[0].waiting_head, nullptr);
    TARN_MAILBOX_STREAM_END* again = nullptr;
    ASSERT_EQ(mailbox_transfer_create(env_, router_, 0, 0, nullptr, nullptr, &again), TARN_S_OK);
    mailbox_stream_release(env_, again);

    // The slave side goes while the requester waits: the requester learns 0x8041.
    const int notified = requester_.notified;
    // Ends the active exchange from the slave's side while the requester still holds its own end.
    mailbox_port_abort_all(env_, port_, TARN_E_ABORTED);
    // Earlier requests may have notified the shared counter too, so only the increase since the
    // abort counts.
    EXPECT_GT(requester_.notified, notified);
    TARN_RESULT result = TARN_S_OK;
    read_all(busy, &result);
    EXPECT_EQ(result, TARN_E_ABORTED);
    mailbox_stream_release(env_, busy);
    // Taking two streams at once shows that the whole pool is free again.
    TARN_MAILBOX_STREAM_END* ends[2] = {};
    EXPECT_EQ(mailbox_transfer_create(env_, router_, 0, 0, nullptr, nullptr, &ends[0]), TARN_S_OK);
    EXPECT_EQ(mailbox_transfer_create(env_, router_, 0, 0, nullptr, nullptr, &ends[1]), TARN_S_OK);
    for (TARN_MAILBOX_STREAM_END* end : ends) {
        mailbox_stream_release(env_, end);
    }
}

TEST_F(Streams, AStreamThatTheSlaveOpenedKeepsTheMastersRequestsWaiting)
{
    TARN_MAILBOX_STREAM_END* from_slave = nullptr;
    EXPECT_EQ(mailbox_transfer_create(env_, router_, kSlave, 1, nullptr, nullptr, &from_slave),
              TARN_E_MBX_CHANNEL)
        << "the slave's endpoint has one channel";
    ASSERT_EQ(mailbox_transfer_create(env_, router_, kSlave, 0, nullptr, nullptr, &from_slave),
              TARN_S_OK);
    // Address 0 sends it to the master, whose callback receives the far end.
    ASSERT_EQ(write(from_slave, packet(0, 3, {0xAB})), TARN_S_OK);
    ASSERT_EQ(at_master_.size(), 1u);
    EXPECT_EQ(at_master_[0], from_slave->peer);
    // As for the master's packets, the destination in the header gives way to the sender's
    // address, here 1001.
    EXPECT_EQ(tarn::base::mailbox_address(from_slave->stream->header), kSlave);

    TARN_MAILBOX_STREAM_END* end = request(0);
    // The slave's own stream occupies the active place of its queue, so the request may not reach
    // the engine yet.
    EXPECT_EQ(end->peer->queued, TARN_MAILBOX_END_WAITING);
    EXPECT_TRUE(engine_.attached.empty());
    // The slave's stream is done: the master's request comes next.
    mailbox_stream_close(env_, from_slave);
    // Takes the slave's end off its endpoint, which frees the place for the waiting request.
    mailbox_endpoint_unlink(env_, port_->endpoint, from_slave);
    mailbox_stream_release(env_, from_slave);
    EXPECT_EQ(end->peer->queued, TARN_MAILBOX_END_ACTIVE);
    EXPECT_EQ(engine_.attached.size(), 1u);
    finish_head();
    mailbox_stream_release(env_, end);
}

TEST_F(Streams, AnExchangeTheMailboxRefusesEndsItsStreamWithTheRefusal)
{
    // Makes the engine refuse the attach, and with it the exchange, as soon as the header has been
    // parsed.
    engine_.attach_result = TARN_E_COE_NOT_SUPPORTED;
    TARN_MAILBOX_STREAM_END* end = request(0);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].code, 0x101F000Au);
    // The slave's address is the lower half: 2 << 16 | 1001 gives 0x000203E9.
    EXPECT_EQ(events_[0].p1, 2u << 16 | kSlave);
    EXPECT_EQ(events_[0].p2, 3u);
    EXPECT_EQ(events_[0].p3, TARN_E_COE_NOT_SUPPORTED);
    TARN_RESULT result = TARN_S_OK;
    read_all(end, &result);
    EXPECT_EQ(result, TARN_E_COE_NOT_SUPPORTED);
    // The refused end has left the slave: the next request is taken.
    engine_.attach_result = TARN_S_OK;
    TARN_MAILBOX_STREAM_END* next = request(0);
    // The refused attempt was not recorded, so the only entry is that of the second request.
    EXPECT_EQ(engine_.attached.size(), 1u);
    mailbox_stream_release(env_, end);
    finish_head();
    mailbox_stream_release(env_, next);
}

TEST_F(Streams, AnEndReleasedBeforeItsHeaderLeavesItsEndpointsList)
{
    unmake();
    // With one stream in the pool the next request gets the same memory, so a link left over from
    // the first would show in the list.
    make(1);
    TARN_MAILBOX_STREAM_END* end = open_stream();
    // Three of six header bytes: the sender's end is already in the master's list, but no far end
    // is linked.
    ASSERT_EQ(write(end, {1, 2, 3}), TARN_S_OK);
    mailbox_stream_release(env_, end);
    EXPECT_EQ(master_->queues[0].active_head, nullptr);
    // The stream is taken again for the next request; the list holds that one alone.
    TARN_MAILBOX_STREAM_END* next = open_stream();
    // Head and tail are both the new end, although nothing has been written: creating the stream
    // is enough to enter the list.
    EXPECT_EQ(master_->queues[0].active_head, next);
    EXPECT_EQ(master_->queues[0].active_tail, next);
    mailbox_stream_detach(env_, next);
    EXPECT_EQ(master_->queues[0].active_head, nullptr);
}

TEST_F(Streams, APacketTheReceiverCannotTakeYetIsOfferedAgainWhenThereIsRoom)
{
    TARN_MAILBOX_STREAM_END* end = request(0, {0x42});
    TARN_MAILBOX_EXCHANGE* exchange = port_->head;
    std::uint8_t buffer[16];
    std::uint32_t length = 0;
    // Takes the request out of the stream, as the mailbox would before it answers.
    ASSERT_EQ(exchange->fill(env_, exchange, buffer, sizeof(buffer), &length), TARN_S_OK);
    // The stream back to the requester is nearly full.
    const Bytes filler(TARN_MAILBOX_RING_CAPACITY - 2, 0x55);
    std::uint32_t written = 0;
    ASSERT_EQ(mailbox_stream_write(env_, end->peer, filler.data(),
                                   static_cast<std::uint32_t>(filler.size()), &written),
              TARN_S_OK);
    int delivered = 0;
    // Captures nothing and reaches the counter through the context set on the next line.
    port_->after_delivery = [](TARN_ENV*, void* context) { ++*static_cast<int*>(context); };
    port_->after_delivery_context = &delivered;
    const Bytes answer = {1, 2, 3, 4};
    // The packet does not fit, so the port keeps the exchange as held and the delivery is not yet
    // reported.
    EXPECT_EQ(mailbox_port_deliver(env_, port_, exchange, answer.data(), 32, 4), TARN_S_TRY_AGAIN);
    EXPECT_EQ(port_->held_exchange, exchange);
    EXPECT_EQ(delivered, 0);
    // The requester reads: room is made, the packet goes in.
    TARN_RESULT result = TARN_S_OK;
    // The read itself triggers the second attempt. It returns only the filler, because the answer
    // enters the ring after these bytes have left it.
    EXPECT_EQ(read_all(end, &result).size(), filler.size());
    EXPECT_EQ(port_->held_exchange, nullptr);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(read_all(end, &result), answer);
    EXPECT_EQ(result, TARN_S_OK) << "complete: the engine closed its end";
    // No finish is needed before this, as the delivered answer has already completed the exchange.
    mailbox_port_release_done(env_, port_);
    mailbox_stream_release(env_, end);
}

TEST_F(Streams, TheRingsKeepTheBytesInOrderWhenTheirCountsWouldWrap)
{
    TARN_MAILBOX_STREAM_END* end = request(0, {});
    // The ring from the slave back to the requester; read_all(end) takes its bytes from there.
    TARN_MAILBOX_RING* ring = end->peer->send_ring;
    // Counts just below the 32-bit end, 100 bytes held.
    ring->read_count = 0xFFFFFF00u;
    ring->write_count = 0xFFFFFF00u;
    // Nothing is read between the two writes, so the ring must have room for all 1200 bytes.
    Bytes data(1200);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Steps of 7 run through all 256 byte values before repeating, so lost or swapped bytes
        // show in the comparison.
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::uint32_t written = 0;
    ASSERT_EQ(mailbox_stream_write(env_, end->peer, data.data(), 100, &written), TARN_S_OK);
    // The write count stands at 0xFFFFFF64, 156 below the 32-bit end; adding 1100 would pass that
    // end by 944. This is the write that has to bring the counts down without losing the 100 bytes
    // already held.
    ASSERT_EQ(mailbox_stream_write(env_, end->peer, data.data() + 100, 1100, &written), TARN_S_OK);
    EXPECT_EQ(written, 1100u);
    EXPECT_LT(ring->write_count, 0xFFFFFF00u) << "both counts came down";
    TARN_RESULT result = TARN_S_OK;
    EXPECT_EQ(read_all(end, &result), data);
    finish_head();
    mailbox_stream_release(env_, end);
}

} // namespace
