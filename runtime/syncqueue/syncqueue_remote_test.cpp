// Sync queues for remote clients of the IO-device server: create, wait and destroy through
// requests over loopback, the waits polled by the server's poll. The master runs on the polled
// platform, so the test's thread is its only thread, and the peer is written against the record
// and message formats (core/stream/stream_wire_test_support.h).
#include "core/registrar/registrar.h"
#include "core/stream/stream_wire_test_support.h"
#include "runtime/iodev/iodev.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "tarn/tarn_result.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::Record;

// A task that reports its own queue as the word: the queue is the object a remote wait names.
inline constexpr TaskService<0x7E0005> SVC_TEST_REPORT_QUEUE{};
const TARN_TASK_DESC kReportQueue = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_TEST_REPORT_QUEUE.id};

TARN_RESULT report_queue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* queue = reinterpret_cast<TARN_SYNC_QUEUE*>(argument);
    return service_call(env, SVC_SYNCQUEUE_SET_WORD, queue, argument);
}

class RemoteSyncQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.extra_modules = {{TARN_MODULE_IODEV, "IO-device server", iodev_module_entry}};
        ASSERT_EQ(engine.start([](TARN_THREAD_SETTINGS* block) { block->thread_count = 0; }),
                  TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        env_implement(engine.master, SVC_TEST_REPORT_QUEUE, report_queue, nullptr);
        sys = engine.executor(TARN_EXECUTOR_SYS);
        ASSERT_NE(sys, nullptr);
        void* context = nullptr;
        service_call(engine.master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_IODEV, &context);
        iodev = static_cast<TARN_IODEV_CONTEXT*>(context);
        ASSERT_NE(iodev, nullptr);
        std::strcpy(iodev->endpoint, ":0");
        ASSERT_EQ(service_call_task(sys, SVC_IODEV_SERVER_START.id, 0, 0), TARN_S_OK);
        std::uint16_t port = 0;
        ASSERT_EQ(stream_server_port(iodev->server, &port), TARN_S_OK);
        client = std::make_unique<Client>(port);
        ASSERT_TRUE(client->send_hello());
        Record answer;
        ASSERT_TRUE(poll_until_record(&answer));
        id = answer.client_id;
    }

    void TearDown() override
    {
        client.reset();
        engine.stop();
    }

    // One poll of the SYS thread.
    void poll() { ASSERT_EQ(service_broadcast(sys, SVC_IODEV_POLL), TARN_S_OK); }

    // Polls until a record arrives for the client (at most a generous number of polls).
    bool poll_until_record(Record* record)
    {
        for (int i = 0; i < 5000; ++i) {
            poll();
            if (client->receive(record, 1ms) == Client::Got::record) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::uint8_t> request(std::uint16_t sequence, std::uint32_t service,
                                      const std::vector<std::uint32_t>& values)
    {
        return wire::data_record(id, sequence, wire::request(service, values));
    }

    // Sends a request and polls until its reply is there.
    wire::Reply call(std::uint16_t sequence, std::uint32_t service,
                     const std::vector<std::uint32_t>& values)
    {
        EXPECT_TRUE(client->send_bytes(request(sequence, service, values)));
        Record record;
        EXPECT_TRUE(poll_until_record(&record));
        EXPECT_EQ(record.sequence, sequence);
        return wire::parse_reply(record.payload).value_or(wire::Reply{0xFFFFFFFFu, {}});
    }

    // Creates a queue and sends a wait on it in the same segment; once the create is answered the
    // wait lies in the server's buffer and the next poll serves it. The queue's object id.
    // The wait's values are the queue's id (the first object of the table, 0) and the time-out,
    // when one is given.
    std::uint32_t create_and_send_wait(bool limited, std::uint32_t timeout_ms = 0)
    {
        std::vector<std::uint8_t> both = request(1, SVC_SYNCQUEUE_REMOTE_CREATE.id, {64});
        const std::uint32_t queue_id = 0;
        const std::vector<std::uint8_t> wait =
            limited ? request(2, SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_id, timeout_ms})
                    : request(2, SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_id});
        both.insert(both.end(), wait.begin(), wait.end());
        EXPECT_TRUE(client->send_bytes(both));
        Record record;
        EXPECT_TRUE(poll_until_record(&record));
        const auto reply = wire::parse_reply(record.payload);
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, TARN_S_OK);
        EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{queue_id}));
        return queue_id;
    }

    TARN_SYNC_QUEUE* queue_of(std::uint32_t object_id)
    {
        void* object = nullptr;
        EXPECT_EQ(service_call(sys, SVC_IODEV_LOOKUP_OBJECT, object_id, &object), TARN_S_OK);
        return static_cast<TARN_SYNC_QUEUE*>(object);
    }

    TaskEngine engine;
    TARN_ENV* sys = nullptr;
    TARN_IODEV_CONTEXT* iodev = nullptr;
    std::unique_ptr<Client> client;
    std::uint8_t id = 0;
};

TEST_F(RemoteSyncQueues, AWaitOfThreeMillisecondsTimesOutOnTheFourthPoll)
{
    create_and_send_wait(true, 3);
    Record record;
    for (int poll_number = 1; poll_number <= 3; ++poll_number) {
        poll();
        EXPECT_EQ(client->receive(&record, 20ms), Client::Got::timeout) << poll_number;
    }
    poll();
    ASSERT_EQ(client->receive(&record, 2000ms), Client::Got::record);
    EXPECT_EQ(record.sequence, 2);
    const auto reply = wire::parse_reply(record.payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{0}));
}

TEST_F(RemoteSyncQueues, AWaitEndsWhenATaskReportsARegisteredObject)
{
    const std::uint32_t queue_id = create_and_send_wait(false); // no limit
    Record record;
    poll(); // the wait is served and makes its first pass: nothing there
    for (int i = 0; i < 5; ++i) {
        poll();
    }
    EXPECT_EQ(client->receive(&record, 20ms), Client::Got::timeout);
    TARN_SYNC_QUEUE* queue = queue_of(queue_id);
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SYNCQUEUE_ALLOC_NODE, queue, &kReportQueue,
                           reinterpret_cast<std::uintptr_t>(queue), &node),
              TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    poll();
    ASSERT_EQ(client->receive(&record, 2000ms), Client::Got::record);
    const auto reply = wire::parse_reply(record.payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, TARN_S_STATE_CHANGED);
    EXPECT_EQ(reply->values, (std::vector<std::uint32_t>{queue_id}));
}

TEST_F(RemoteSyncQueues, CreateAndDestroyGoThroughTheObjectTableAndAnswerTheirErrors)
{
    const wire::Reply created = call(1, SVC_SYNCQUEUE_REMOTE_CREATE.id, {64});
    ASSERT_EQ(created.result, TARN_S_OK);
    ASSERT_EQ(created.values.size(), 1u);
    const std::uint32_t queue_id = created.values[0];
    TARN_SYNC_QUEUE* queue = queue_of(queue_id);
    ASSERT_NE(queue, nullptr);
    EXPECT_NE(queue->handle, 0u) << "registered as an API handle";

    const wire::Reply zero = call(2, SVC_SYNCQUEUE_REMOTE_CREATE.id, {0});
    EXPECT_EQ(zero.result, TARN_E_INVALID_ARGUMENTS);

    const wire::Reply waited = call(3, SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue_id + 100});
    EXPECT_EQ(waited.result, TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(waited.values, (std::vector<std::uint32_t>{0xFFFFFFFFu}));

    EXPECT_EQ(call(4, SVC_SYNCQUEUE_REMOTE_DESTROY.id, {queue_id}).result, TARN_S_OK);
    void* object = nullptr;
    EXPECT_EQ(service_call(sys, SVC_IODEV_LOOKUP_OBJECT, queue_id, &object),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(call(5, SVC_SYNCQUEUE_REMOTE_DESTROY.id, {queue_id}).result,
              TARN_E_INVALID_ARGUMENTS);
    // A request without its value gets the error reply.
    EXPECT_EQ(call(6, SVC_SYNCQUEUE_REMOTE_DESTROY.id, {}).result, TARN_E_INVALID_ARGUMENTS);
}

TEST_F(RemoteSyncQueues, APeersCapacitiesAndCountsAreHeldToTheLimitsBeforeAnythingIsMade)
{
    std::uint16_t sequence = 0;
    // Capacities beyond the limit are refused at once, the largest a 32-bit value holds too.
    for (const std::uint32_t capacity :
         {TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        const wire::Reply refused = call(++sequence, SVC_SYNCQUEUE_REMOTE_CREATE.id, {capacity});
        EXPECT_EQ(refused.result, TARN_E_INVALID_ARGUMENTS) << capacity;
    }
    EXPECT_EQ(iodev->object_count, 0u);
    // As many queues as the limit, then one more is refused until one of them goes.
    std::vector<std::uint32_t> queues;
    for (std::uint32_t i = 0; i < TARN_SYNCQUEUE_REMOTE_MAX_QUEUES; ++i) {
        const wire::Reply made = call(++sequence, SVC_SYNCQUEUE_REMOTE_CREATE.id,
                                      {i == 0 ? TARN_SYNCQUEUE_REMOTE_MAX_CAPACITY : 4u});
        ASSERT_EQ(made.result, TARN_S_OK) << i;
        queues.push_back(made.values.at(0));
    }
    EXPECT_EQ(call(++sequence, SVC_SYNCQUEUE_REMOTE_CREATE.id, {4}).result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(call(++sequence, SVC_SYNCQUEUE_REMOTE_DESTROY.id, {queues.back()}).result, TARN_S_OK);
    queues.pop_back();
    const wire::Reply again = call(++sequence, SVC_SYNCQUEUE_REMOTE_CREATE.id, {4});
    ASSERT_EQ(again.result, TARN_S_OK);
    queues.push_back(again.values.at(0));

    // Waits without a time-out stay pending up to the limit; one more is answered at once.
    std::vector<std::uint8_t> waits;
    for (std::uint32_t i = 0; i < TARN_SYNCQUEUE_REMOTE_MAX_WAITS; ++i) {
        const std::vector<std::uint8_t> wait =
            request(++sequence, SVC_SYNCQUEUE_REMOTE_WAIT.id, {queues[i % queues.size()]});
        waits.insert(waits.end(), wait.begin(), wait.end());
    }
    ASSERT_TRUE(client->send_bytes(waits));
    for (std::uint32_t i = 0; i < TARN_SYNCQUEUE_REMOTE_MAX_WAITS; ++i) {
        poll();
    }
    Record record;
    EXPECT_EQ(client->receive(&record, 20ms), Client::Got::timeout);
    const wire::Reply over = call(++sequence, SVC_SYNCQUEUE_REMOTE_WAIT.id, {queues[0], 0});
    EXPECT_EQ(over.result, TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(over.values, (std::vector<std::uint32_t>{0xFFFFFFFFu}));
}

TEST_F(RemoteSyncQueues, APendingWaitIsAnsweredWhenTheSysEnvironmentGoes)
{
    create_and_send_wait(false);
    poll();
    Record record;
    EXPECT_EQ(client->receive(&record, 20ms), Client::Got::timeout);
    engine.destroy_master();
    ASSERT_EQ(client->receive(&record, 2000ms), Client::Got::record);
    EXPECT_EQ(record.sequence, 2);
    const auto reply = wire::parse_reply(record.payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, TARN_E_BAD_OBJECT);
}

} // namespace
