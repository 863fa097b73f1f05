// Configuration loads by a remote client of the IO-device server on a master of the whole
// library: the client creates a sync queue and a configurator object on it, attaches, sends the
// ENI in portions and detaches, waiting on its queue for each step, all through requests over
// loopback. The server runs on the master's SYS executor thread, which the test's ticks make poll;
// the client is written against the record and message formats
// (core/stream/stream_wire_test_support.h). The master's status comes from a stand-in (the
// master is on no bus), set to that of a connected, stopped master.
#include "lib/tarncore/configurator_remote_test_support.h"
#include "lib/tarncore/configurator_test_support.h"
#include "runtime/tasks/master_hooks_services.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace remote_testing;

std::vector<std::uint8_t> bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

class RemoteConfigurator : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(remote_.start(extra_ini())); }
    void TearDown() override { remote_.stop(); }

    static std::string base()
    {
        static int counter = 0;
        return ::testing::TempDir() + "tarn_cfgremote_" + std::to_string(::getpid()) + "_" +
               std::to_string(counter++);
    }

    wire::Reply call_message(const std::vector<std::uint8_t>& request)
    {
        const auto reply = remote_.call_message(request);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(wire::Reply{0xFFFFFFFFu, {}});
    }

    wire::Reply call(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        return call_message(wire::request(service, values));
    }

    std::uint32_t create_queue()
    {
        const auto id = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0xFFFFFFFFu);
    }

    // A new object on the queue: its id.
    std::uint32_t create_object(std::uint32_t queue)
    {
        const auto id = remote_.create(SVC_CONFIGURATOR_REMOTE_CREATE.id, queue);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0xFFFFFFFFu);
    }

    // Waits on the queue for the next step's end: the id of the object it reports.
    std::uint32_t wait_step(std::uint32_t queue)
    {
        const wire::Reply reply = call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue, 4000});
        EXPECT_EQ(reply.result, TARN_S_STATE_CHANGED);
        return reply.values.size() == 1 ? reply.values[0] : 0xFFFFFFFFu;
    }

    std::vector<std::uint32_t> status(std::uint32_t object)
    {
        const wire::Reply reply = call(SVC_CONFIGURATOR_REMOTE_GET_STATUS.id, {object});
        std::vector<std::uint32_t> out = {reply.result};
        out.insert(out.end(), reply.values.begin(), reply.values.end());
        return out;
    }

    std::uint32_t master_status() const { return remote_.observed.status; }

    // Read under the master lock, under which the SYS thread's load wrote it.
    std::string config_name()
    {
        char name[64] = {};
        std::uint32_t size = sizeof(name);
        service_call(remote_.env, SVC_MASTER_LOCK);
        const TARN_RESULT result =
            service_call(remote_.env, SVC_MASTER_GET_CONFIG_NAME, name, &size);
        service_call(remote_.env, SVC_MASTER_UNLOCK);
        return result == TARN_S_OK ? std::string(name) : std::string();
    }

    // Further lines of the master's section.
    virtual std::string extra_ini() const { return ""; }

    std::string base_ = base();
    RemoteMaster remote_{base_};
};

TEST_F(RemoteConfigurator, AClientLoadsAnEniInRecordSizedPortionsThroughItsQueue)
{
    const std::string eni = tarn_test::generated_eni("Remote", 60, 100);
    ASSERT_GT(eni.size(), 2 * kLongestPortion);
    const std::uint32_t queue = create_queue();
    const std::uint32_t object = create_object(queue);
    EXPECT_EQ(status(object), (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_IDLE, 0}));

    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {object}).result, TARN_S_PENDING);
    EXPECT_EQ(wait_step(queue), object);
    EXPECT_EQ(status(object),
              (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_ATTACHED, TARN_S_OK}));
    EXPECT_NE(master_status() & TARN_MASTERSTATUS_LOADING, 0u);

    for (std::size_t at = 0; at < eni.size(); at += kLongestPortion) {
        const std::string portion = eni.substr(at, kLongestPortion);
        const wire::Reply loaded = call_message(
            message(SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, {u32(object), bytes(portion)}));
        ASSERT_EQ(loaded.result, TARN_S_PENDING) << at;
        EXPECT_EQ(wait_step(queue), object);
        // The first read sees the portion done, and clears it for the next.
        EXPECT_EQ(status(object),
                  (std::vector<std::uint32_t>{
                      TARN_S_OK, TARN_CONFIGURATOR_ATTACHED | TARN_CONFIGURATOR_PORTION_DONE,
                      TARN_S_OK}));
        EXPECT_EQ(status(object)[1], TARN_CONFIGURATOR_ATTACHED);
    }

    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_DETACH.id, {object}).result, TARN_S_PENDING);
    EXPECT_EQ(wait_step(queue), object);
    EXPECT_EQ(status(object), (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_IDLE, 0}));
    EXPECT_EQ(master_status() & (TARN_MASTERSTATUS_LOADING | TARN_MASTERSTATUS_CONFIGURED),
              TARN_MASTERSTATUS_CONFIGURED);
    EXPECT_EQ(config_name(), "Remote");
    EXPECT_EQ(tarn_test::read_file(base_ + "/cfgmqor.xml"), eni);

    // Destroyed, the object leaves the table: its id names nothing any more.
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {object}).result, TARN_S_OK);
    EXPECT_EQ(status(object)[0], TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {object}).result, TARN_E_INVALID_ARGUMENTS);
}

TEST_F(RemoteConfigurator, AReplacementEndsTheOtherRemoteLoad)
{
    const std::uint32_t queue = create_queue();
    const std::uint32_t first = create_object(queue);
    const std::uint32_t second = create_object(queue);
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {first}).result, TARN_S_PENDING);
    EXPECT_EQ(wait_step(queue), first);
    // Without the flag the load goes on; an object busy with it cannot be destroyed.
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {second}).result, TARN_E_CONFIG_LOAD_STATE);
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {first}).result, TARN_E_BUSY);
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {second, TARN_CONFIGURATOR_REPLACE}).result,
              TARN_S_PENDING);
    EXPECT_EQ(wait_step(queue), second);
    EXPECT_EQ(status(first),
              (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_IDLE, TARN_E_ABORTED}));
    EXPECT_EQ(status(second),
              (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_ATTACHED, TARN_S_OK}));
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {first}).result, TARN_S_OK);
}

// Every value is the peer's: ids that name nothing, or an object of another kind, and values of
// the wrong size are refused without touching anything.
TEST_F(RemoteConfigurator, RequestsWithBadValuesAreRefused)
{
    const std::uint32_t queue = create_queue();
    const std::uint32_t object = create_object(queue);
    const std::uint32_t unknown = object + 1000;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> request;
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"create without a queue", wire::request(SVC_CONFIGURATOR_REMOTE_CREATE.id, {}),
         TARN_E_INVALID_ARGUMENTS},
        {"create on an unknown id", wire::request(SVC_CONFIGURATOR_REMOTE_CREATE.id, {unknown}),
         TARN_E_INVALID_ARGUMENTS},
        {"create on a configurator's id",
         wire::request(SVC_CONFIGURATOR_REMOTE_CREATE.id, {object}), TARN_E_BAD_OBJECT},
        {"attach without an object", wire::request(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {}),
         TARN_E_INVALID_ARGUMENTS},
        {"attach of a queue's id", wire::request(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {queue}),
         TARN_E_BAD_OBJECT},
        {"attach with two-byte flags",
         message(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {u32(object), {1, 0}}),
         TARN_E_INVALID_ARGUMENTS},
        {"status with an eight-byte id",
         message(SVC_CONFIGURATOR_REMOTE_GET_STATUS.id, {{1, 0, 0, 0, 0, 0, 0, 0}}),
         TARN_E_INVALID_ARGUMENTS},
        {"status of an unknown id", wire::request(SVC_CONFIGURATOR_REMOTE_GET_STATUS.id, {unknown}),
         TARN_E_INVALID_ARGUMENTS},
        {"portion without data", wire::request(SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, {object}),
         TARN_E_INVALID_POINTER},
        {"empty portion", message(SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, {u32(object), {}}),
         TARN_E_INVALID_POINTER},
        {"portion on an idle object",
         message(SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, {u32(object), bytes("<E")}),
         TARN_E_CONFIG_LOAD_STATE},
        {"detach of an idle object", wire::request(SVC_CONFIGURATOR_REMOTE_DETACH.id, {object}),
         TARN_E_NOT_PERMITTED},
        {"destroy of a queue's id", wire::request(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {queue}),
         TARN_E_BAD_OBJECT},
        // The sync queues' own requests take no configurator for a queue either.
        {"queue wait on a configurator's id",
         wire::request(SVC_SYNCQUEUE_REMOTE_WAIT.id, {object, 0}), TARN_E_BAD_OBJECT},
        {"queue destroy of a configurator's id",
         wire::request(SVC_SYNCQUEUE_REMOTE_DESTROY.id, {object}), TARN_E_BAD_OBJECT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_message(c.request).result, c.expected) << c.what;
    }
    // Nothing of that changed the object or the queue.
    EXPECT_EQ(status(object), (std::vector<std::uint32_t>{TARN_S_OK, TARN_CONFIGURATOR_IDLE, 0}));
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {object}).result, TARN_S_PENDING);
    EXPECT_EQ(wait_step(queue), object);
}

TEST_F(RemoteConfigurator, APeersObjectsAndTheBytesOfItsLoadAreHeldToTheLimits)
{
    const std::uint32_t queue = create_queue();
    std::vector<std::uint32_t> objects;
    for (std::uint32_t i = 0; i < TARN_CONFIGURATOR_REMOTE_MAX_OBJECTS; ++i) {
        objects.push_back(create_object(queue));
    }
    const wire::Reply refused = call(SVC_CONFIGURATOR_REMOTE_CREATE.id, {queue});
    EXPECT_EQ(refused.result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(call(SVC_CONFIGURATOR_REMOTE_DESTROY.id, {objects.back()}).result, TARN_S_OK);
    objects.back() = create_object(queue);

    // Portions of comments inside the root, up to the limit of one load; one byte more is refused
    // unparsed, and the next attach starts a new load.
    const std::uint32_t object = objects[0];
    ASSERT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {object}).result, TARN_S_PENDING);
    ASSERT_EQ(wait_step(queue), object);
    std::uint64_t loaded = 0;
    auto load = [&](const std::string& portion) {
        const wire::Reply reply = call_message(
            message(SVC_CONFIGURATOR_REMOTE_LOAD_ENI.id, {u32(object), bytes(portion)}));
        if (reply.result == TARN_S_PENDING) {
            EXPECT_EQ(wait_step(queue), object);
            loaded += portion.size();
        }
        return reply.result;
    };
    // A comment of n bytes (at least 7).
    auto comment = [](std::size_t n) { return "<!--" + std::string(n - 7, 'x') + "-->"; };
    ASSERT_EQ(load("<EtherCATConfig>"), TARN_S_PENDING);
    const std::string filler = comment(kLongestPortion);
    while (loaded + filler.size() + 7 <= TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES) {
        ASSERT_EQ(load(filler), TARN_S_PENDING) << loaded;
    }
    const std::size_t left = TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES - loaded;
    EXPECT_EQ(load(comment(left + 1)), TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(load(comment(left)), TARN_S_PENDING);
    EXPECT_EQ(loaded, TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES);
    EXPECT_EQ(load(" "), TARN_E_BUFFER_LIMIT);
    EXPECT_NE(status(object)[1] & TARN_CONFIGURATOR_ATTACHED, 0u) << "the load goes on";
    // Another object takes the load over, and the first one, attached again, loads anew.
    ASSERT_EQ(
        call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {objects[1], TARN_CONFIGURATOR_REPLACE}).result,
        TARN_S_PENDING);
    ASSERT_EQ(wait_step(queue), objects[1]);
    ASSERT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {object, TARN_CONFIGURATOR_REPLACE}).result,
              TARN_S_PENDING);
    ASSERT_EQ(wait_step(queue), object);
    EXPECT_EQ(load("<EtherCATConfig>"), TARN_S_PENDING);
}

// A server whose transactions hold 24 bytes carries the create's reply (20 bytes) but not the
// status's (28): that request is answered with the error alone.
class RemoteConfiguratorSmallTransactions : public RemoteConfigurator {
protected:
    std::string extra_ini() const override { return "iodev.server.transactionsize=24\n"; }
};

TEST_F(RemoteConfiguratorSmallTransactions, AStatusReplyThatDoesNotFitIsAnsweredWithTheErrorAlone)
{
    const std::uint32_t queue = create_queue();
    const std::uint32_t object = create_object(queue);
    EXPECT_EQ(call(SVC_CONFIGURATOR_REMOTE_ATTACH.id, {object}).result, TARN_S_PENDING);
    // A wait with a time-out would not fit either: this one waits without a limit.
    const wire::Reply waited = call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue});
    EXPECT_EQ(waited.result, TARN_S_STATE_CHANGED);
    EXPECT_EQ(waited.values, (std::vector<std::uint32_t>{object}));
    const wire::Reply refused = call(SVC_CONFIGURATOR_REMOTE_GET_STATUS.id, {object});
    EXPECT_EQ(refused.result, TARN_E_BUFFER_LIMIT);
    EXPECT_TRUE(refused.values.empty());
}

} // namespace
