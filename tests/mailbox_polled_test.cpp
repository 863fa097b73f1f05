// Black-box test of the mailbox bridge on the polled platform: only the application's processing
// call runs the master's work there, so no bridge call may wait for it. Init keeps a copy of the
// packet for the next processing call and answers 7 at once, the state answers 9 until then, and
// the end of an exchange is refused while its send has not run.
#include "tarn/tarn.h"
#include "tarn/tarn_config.h"
#include "tarn/tarn_mailbox.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// The drive of the basic example segment, which speaks CoE.
constexpr std::uint16_t kStation = 1005;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one configurator step to its end on the polled context.
TARN_RESULT step(tarn_test::PolledMaster& polled, TARN_HANDLE configurator, TARN_RESULT started)
{
    if (started != TARN_S_PENDING) {
        return started;
    }
    tarn_test::process_all(polled.context, polled.queue);
    std::uint32_t state = 0;
    TARN_RESULT result = 0;
    const TARN_RESULT read = TarnMasterConfiguratorGetStatus(configurator, &state, &result);
    return TARN_FAILED(read) ? read : result;
}

TEST(MailboxBridgePolled, NoCallWaitsForTheWorkOfTheProcessingCall)
{
    namespace fs = std::filesystem;
    const fs::path examples(TARN_EXAMPLES_DIR);
    tarn_test::PolledMaster polled;
    ASSERT_NO_FATAL_FAILURE(polled.start("Polled"));
    const TARN_HANDLE master = polled.master;
    const std::string adapter = "sim:" + (examples / "segments" / "basic.xml").string();
    ASSERT_EQ(TarnAttachMaster(master, adapter.c_str(), polled.queue), TARN_S_PENDING);
    tarn_test::process_all(polled.context, polled.queue);
    const std::string eni = read_file(examples / "eni" / "basic.xml");
    TARN_HANDLE configurator = 0;
    ASSERT_EQ(TarnMasterConfiguratorCreate(master, polled.queue, &configurator), TARN_S_OK);
    ASSERT_EQ(step(polled, configurator, TarnMasterConfiguratorAttach(configurator, 0)), TARN_S_OK);
    ASSERT_EQ(step(polled, configurator,
                   TarnMasterConfiguratorLoadENI(configurator, eni.data(),
                                                 static_cast<std::uint32_t>(eni.size()))),
              TARN_S_OK);
    ASSERT_EQ(step(polled, configurator, TarnMasterConfiguratorDetach(configurator)), TARN_S_OK);
    EXPECT_EQ(TarnMasterConfiguratorDestroy(configurator), TARN_S_OK);

    std::uint16_t state = 99;
    ASSERT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(master, kStation, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);
    // An SDO upload of 0x1000 behind its mailbox header.
    std::uint8_t packet[16] = {
        10, 0, kStation & 0xFF, kStation >> 8, 0, 3, 0x00, 0x20, 0x40, 0x00, 0x10, 0x00};
    EXPECT_EQ(ApiTarnInitSlaveMailBoxBridgeByFixAddr(master, kStation, packet, 16, 0),
              TARN_S_PENDING);
    // The packet is the caller's again once Init has answered.
    std::memset(packet, 0xAA, sizeof(packet));
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(master, kStation, &state),
              TARN_S_TRY_AGAIN);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(ApiTarnSetSlaveMailboxBridgeStateByFixAddr(master, kStation, 0), 0x803F)
        << "the send has not run";
    // The processing call sends it; the slave, still in INIT, has no mailbox to take it, and the
    // request ends with that error, which the answer gives.
    tarn_test::process_all(polled.context, polled.queue);
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(master, kStation, &state), TARN_S_OK);
    EXPECT_EQ(state, 5);
    std::uint8_t answer[1488] = {};
    std::uint16_t length = 99;
    EXPECT_TRUE(TARN_FAILED(ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(
        master, kStation, sizeof(answer), answer, &length)));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ApiTarnSetSlaveMailboxBridgeStateByFixAddr(master, kStation, 0), TARN_S_OK);
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(master, kStation, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);
    ASSERT_NO_FATAL_FAILURE(polled.finish());
}

} // namespace
