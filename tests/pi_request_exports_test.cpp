// Black-box test of the process-image request exports: their answers before the library runs,
// requests on a master whose image has no blocks yet, the data and status queries, the handle
// that destroy invalidates, and requests that their master takes with it.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>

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

} // namespace
