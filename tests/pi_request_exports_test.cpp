// Black-box test of the process-image request exports: their answers before the library runs,
// requests on a master whose image has no blocks yet, the data and status queries, the handle
// that destroy invalidates, and requests that their master takes with it.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class PiRequestExports : public ::testing::Test {
protected:
    void TearDown() override { TarnVoveDestroy(); }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
};

TEST_F(PiRequestExports, RequestsRunOnceAndLiveUntilDestroyed)
{
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnPIRequestReadCreate(1, 4, 1, 0, 0, &request), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnPIRequestDestroy(1), TARN_E_BAD_CONTEXT);

    ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);

    // Without a configuration no block covers the range: the request runs and fails.
    ASSERT_EQ(TarnPIRequestReadCreate(master, 4, 2, 0, 0, &request), TARN_S_OK);
    ASSERT_NE(request, 0u);
    uint32_t status = 0;
    TARN_RESULT own = 0;
    EXPECT_EQ(TarnPIRequestGetStatus(request, &status, &own), TARN_S_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(own, TARN_E_REGION_OUTSIDE_PI);
    uint8_t data[2] = {0x77, 0x77};
    uint32_t copied = 9;
    EXPECT_EQ(TarnPIRequestGetData(request, data, nullptr, 2, &copied), TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(data[0], 0x77);
    EXPECT_EQ(copied, 9u);

    const uint8_t bytes[1] = {1};
    TARN_HANDLE writer = 0;
    EXPECT_EQ(TarnPIRequestWriteCreate(master, 0xC, 1, 0, bytes, nullptr, 0, &writer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(writer, 0u);
    // The master publishes variables of its own; an id past all of them names none.
    uint32_t variables = 0;
    ASSERT_EQ(TarnMasterPiGetVariablesCount(master, &variables), TARN_S_OK);
    EXPECT_EQ(
        TarnPIRequestVariableReadCreate(master, 0, 0x80000000u + variables + 1000u, 0, &writer),
        TARN_E_INVALID_ARGUMENTS)
        << "no such variable";
    EXPECT_EQ(TarnPIRequestReadCreate(master + 1, 4, 1, 0, 0, &writer), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPIRequestReadCreate(master, 4, 1, 0, 0, nullptr), TARN_E_INVALID_POINTER);

    EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnPIRequestDestroy(request), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPIRequestGetStatus(request, &status, &own), TARN_E_BAD_OBJECT);

    // A request left alive goes with its master.
    ASSERT_EQ(TarnPIRequestReadCreate(master, 8, 1, 0, 0, &request), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(TarnPIRequestGetStatus(request, &status, &own), TARN_E_BAD_OBJECT);
}

// A request given a sync queue answers 7, and the queue reports the request's own handle once
// the application runs it, however long after the create that is.
TEST_F(PiRequestExports, TheQueueHearsOfTheRequestByItsHandle)
{
    ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    TARN_HANDLE first = 0;
    TARN_HANDLE second = 0;
    ASSERT_EQ(TarnPIRequestReadCreate(master, 4, 1, 0, queue, &first), TARN_S_PENDING);
    const std::uint8_t byte = 1;
    ASSERT_EQ(TarnPIRequestWriteCreate(master, 8, 1, 0, &byte, nullptr, queue, &second),
              TARN_S_PENDING);
    std::vector<std::uintptr_t> words;
    for (int i = 0; i < 2; ++i) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue, 10000, &word), TARN_S_STATE_CHANGED);
        words.push_back(word);
    }
    EXPECT_EQ(words, (std::vector<std::uintptr_t>{first, second}));
    EXPECT_EQ(TarnPIRequestDestroy(first), TARN_S_OK);
    EXPECT_EQ(TarnPIRequestDestroy(second), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

// On the polled platform nobody could wait for a request without a queue: 0x8015; with one the
// request reports there when the application runs its tasks.
TEST_F(PiRequestExports, PolledMastersNeedAQueue)
{
    ini_ = std::make_unique<IniFile>(
        library_section(resource_manager_.endpoint(), "threads.count=0\n"));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(tarn_test::create_polled(context, "Polled", queue, &master), TARN_S_OK);
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnPIRequestReadCreate(master, 4, 1, 0, 0, &request), TARN_E_INVALID_POINTER);
    EXPECT_EQ(request, 0u);
    ASSERT_EQ(TarnPIRequestReadCreate(master, 4, 1, 0, queue, &request), TARN_S_PENDING);
    std::vector<std::uintptr_t> words;
    tarn_test::process_all(context, queue, &words);
    EXPECT_EQ(words, (std::vector<std::uintptr_t>{request}));
    EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue), TARN_S_PENDING);
    tarn_test::process_all(context, queue);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

} // namespace
