// The auto-recovery time-out set by a loopback client of the IO-device server of a master of the
// whole library: the values the service takes and refuses, the request without a value, and
// requests of another shape refused before the master is touched.
#include "lib/tarncore/configurator_remote_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/autorecovery/autorecovery.h"
#include "master/lock/master_lock.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;

class AutoRecoveryRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(remote_.start());
        const TarnMasterLockGuard lock(remote_.env);
        ASSERT_EQ(variable_.open(remote_.env, TARN_AUTORECOVERY_VARIABLE), TARN_S_OK);
    }
    void TearDown() override
    {
        variable_.close(); // before its master goes
        remote_.stop();
    }

    std::uint32_t ask(const std::vector<std::uint8_t>& request)
    {
        const auto reply = remote_.call_message(request);
        EXPECT_TRUE(reply.has_value());
        if (!reply.has_value()) {
            return 0xFFFFFFFFu;
        }
        EXPECT_TRUE(reply->values.empty());
        return reply->result;
    }

    std::uint32_t variable()
    {
        const TarnMasterLockGuard lock(remote_.env);
        return variable_.read(remote_.env);
    }

    RemoteMaster remote_{"/tmp/tarn_arremote_" + std::to_string(::getpid())};
    ImageWord variable_;
};

TEST_F(AutoRecoveryRemote, TheTimeOutIsWrittenOnlyWithinTenToTwoThousand)
{
    ASSERT_EQ(variable(), TARN_AUTORECOVERY_DEFAULT_MS);
    struct Case {
        std::uint32_t timeout;
        TARN_RESULT result;
        std::uint32_t stored;
    };
    const Case cases[] = {{10, TARN_S_OK, 10},
                          {9, TARN_E_INVALID_TIME, 10},
                          {2000, TARN_S_OK, 2000},
                          {2001, TARN_E_INVALID_TIME, 2000},
                          {0, TARN_E_INVALID_TIME, 2000},
                          {250, TARN_S_OK, 250}};
    const std::uint32_t id = SVC_AUTORECOVERY_IODEV_SET_TIMEOUT.id;
    for (const Case& c : cases) {
        EXPECT_EQ(ask(message(id, {u32(c.timeout)})), c.result) << c.timeout;
        EXPECT_EQ(variable(), c.stored) << c.timeout;
    }
    // No value: the time-out reads as 0.
    EXPECT_EQ(ask(message(id, {})), TARN_E_INVALID_TIME);
    EXPECT_EQ(variable(), 250u);
}

TEST_F(AutoRecoveryRemote, RequestsOfAnotherShapeAreRefusedAndChangeNothing)
{
    const std::uint32_t id = SVC_AUTORECOVERY_IODEV_SET_TIMEOUT.id;
    ASSERT_EQ(ask(message(id, {u32(300)})), TARN_S_OK);
    const std::vector<std::vector<std::vector<std::uint8_t>>> shapes = {
        {u32(500), u32(500)},             // two values
        {{0xF4, 0x01}},                   // two bytes
        {{0xF4, 0x01, 0, 0, 0, 0, 0, 0}}, // eight bytes
        {{}},                             // an empty value
    };
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ(ask(message(id, shapes[i])), TARN_E_INVALID_ARGUMENTS) << i;
        EXPECT_EQ(variable(), 300u) << i;
    }
}

} // namespace
