// Cyclic operation's request handlers, reached by a loopback client of the IO-device server of a
// master of the whole library whose status word is stood in for: the asynchronous start and stop
// on a remote sync queue, the blocking forms refused on the executor thread, queue ids that name
// no queue of the master, the update requests in each state, and requests short of values.
#include "core/stream/stream_wire_test_support.h"
#include "lib/tarncore/configurator_remote_test_support.h"
#include "master/connection/connection_services.h"
#include "master/cyclic/cyclic_services.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using namespace remote_testing;

constexpr std::uint32_t kConfigured = 0x100;
constexpr std::uint32_t kCyclicBits = 0x1E00;

class CyclicRemote : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(remote_.start()); }
    void TearDown() override { remote_.stop(); }

    std::uint32_t ask(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        const auto reply = remote_.call(service, values);
        EXPECT_TRUE(reply.has_value()) << "no reply to 0x" << std::hex << service;
        if (!reply.has_value()) {
            return 0xFFFFFFFFu;
        }
        EXPECT_TRUE(reply->values.empty());
        return reply->result;
    }

    // Runs the remote queue until it reports the master, whose object id is given.
    bool settles(std::uint32_t queue, std::uint32_t master)
    {
        for (int i = 0; i < 200; ++i) {
            const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue, 100u});
            if (!reply.has_value()) {
                return false;
            }
            if (reply->values.size() == 1 && reply->values[0] == master) {
                return true;
            }
        }
        return false;
    }

    RemoteMaster remote_{"/tmp/tarn_cyclicremote_" + std::to_string(::getpid())};
};

TEST_F(CyclicRemote, StartAndStopOnARemoteQueue)
{
    const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
    ASSERT_TRUE(queue.has_value());
    const auto id = remote_.call(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {});
    ASSERT_TRUE(id.has_value() && id->values.size() == 1);
    const std::uint32_t master = id->values[0];

    // Connected, not configured: the checks answer.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {1000, 0, *queue}),
              TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI.id, {}), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_CYCLIC.id, {0}), TARN_E_NOT_STARTED);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_INPUTS.id, {}), TARN_E_NOT_STARTED);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_OUTPUTS.id, {}), TARN_E_NOT_STARTED);
    remote_.observed.status = remote_.observed.status | kConfigured;

    // The executor thread cannot wait for a start or a stop.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC.id, {1000, 0, 0}), TARN_E_NOT_PERMITTED);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_STOP_CYCLIC.id, {}), TARN_E_NOT_PERMITTED);
    // Ids that name no sync queue of the master.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {1000, 0, *queue + 1000}),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {1000, 0, master}), TARN_E_BAD_OBJECT);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {0, 0, *queue}), TARN_E_INVALID_TIME);
    EXPECT_EQ(remote_.observed.status & kCyclicBits, 0x1000u);

    ASSERT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {1000, 0, *queue}), TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(remote_.observed.status & kCyclicBits, 0x400u);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_START_CYCLIC_ASYNC.id, {1000, 0, *queue}),
              TARN_E_ALREADY_STARTED);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI.id, {}), TARN_S_OK);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_CYCLIC.id, {0}), TARN_S_OK);
    // A value the record lacks reads as 0.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_CYCLIC.id, {}), TARN_S_OK);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_UPDATE_PI_INPUTS.id, {}), TARN_E_CONFIG_VERIFICATION);

    EXPECT_EQ(ask(SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC.id, {master}), TARN_E_BAD_OBJECT);
    ASSERT_EQ(ask(SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC.id, {*queue}), TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(remote_.observed.status & kCyclicBits, 0x1000u);
    // Not started: nothing to stop.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_STOP_CYCLIC_ASYNC.id, {*queue}), TARN_S_OK);
}

} // namespace
