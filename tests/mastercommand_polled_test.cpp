// Black-box test of the master commands on the polled platform: no thread of the library could
// serve a blocking send there, so TarnMasterCommandsSend answers 0x8004, while the asynchronous
// send queues its frame, and the frame still on its way when the master is freed is aborted and
// reported to the application's queue.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

TEST(MasterCommandsPolled, OnlyTheAsynchronousSendExists)
{
    tarn_test::PolledMaster polled;
    ASSERT_NO_FATAL_FAILURE(polled.start("Polled"));
    const TARN_HANDLE master = polled.master;
    const TARN_HANDLE queue = polled.queue;

    TARN_HANDLE command = 0;
    ASSERT_EQ(TarnMasterCommandCreate(master, 0, 7, 2, TARN_MCMD_FLAG_RECEIVE_BUFFER, &command),
              TARN_S_OK);
    EXPECT_EQ(TarnMasterCommandsSend(master, &command, 1), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnMasterCommandsSend(master, &command, 0), TARN_E_NOT_IMPLEMENTED);

    ASSERT_EQ(TarnMasterCommandsSendAsync(master, &command, 1, queue), TARN_S_PENDING);
    TARN_RESULT result = 0;
    EXPECT_EQ(TarnMasterCommandGetResult(master, command, &result), TARN_E_BUSY);
    // Without a channel the frame cannot leave; freeing the master aborts it, and the queue
    // hears of its command before the master is gone.
    std::vector<std::uintptr_t> words;
    polled.finish(&words);
    EXPECT_NE(std::find(words.begin(), words.end(), std::uintptr_t{command}), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), std::uintptr_t{master}), words.end());
}

} // namespace
