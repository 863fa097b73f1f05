// Black-box test of how many masters the library holds at once: with the default memory pool, at
// least sixteen masters with their executor environments are created side by side through the C
// API, each one found under its name, and freed again, one by one or all by the library's stop.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

constexpr int kMasterCount = 16;

class MasterCapacity : public ::testing::Test {
protected:
    void TearDown() override { TarnVoveDestroy(); }

    // The library started without a "MemoryPoolSize" key, so on the default pool.
    void start()
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    }

    static std::string name_of(int index) { return "Capacity" + std::to_string(index); }

    // Creates kMasterCount masters side by side, each found under its configuration name.
    void create_all(std::vector<TARN_HANDLE>& masters)
    {
        masters.assign(kMasterCount, 0);
        for (int i = 0; i < kMasterCount; ++i) {
            ASSERT_EQ(TarnCreateMasterEx(name_of(i).c_str(), &masters[i]), TARN_S_OK)
                << "master " << i;
            ASSERT_NE(masters[i], 0u);
        }
        for (int i = 0; i < kMasterCount; ++i) {
            TARN_HANDLE found = 0;
            EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName(name_of(i).c_str(), &found),
                      TARN_S_OK);
            EXPECT_EQ(found, masters[i]) << "master " << i;
        }
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
};

TEST_F(MasterCapacity, SixteenMastersOnTheDefaultPool)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<TARN_HANDLE> masters;
    // Two rounds, freed in opposite orders: whatever the first round's masters held is back in the
    // pool for the second.
    for (const bool reverse : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(create_all(masters));
        for (int k = 0; k < kMasterCount; ++k) {
            const int i = reverse ? kMasterCount - 1 - k : k;
            ASSERT_EQ(TarnFreeMaster(masters[i]), TARN_S_OK) << "master " << i;
            TARN_HANDLE found = 0;
            EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName(name_of(i).c_str(), &found),
                      TARN_E_MASTER_NAME_NOT_FOUND);
        }
        EXPECT_EQ(resource_manager_.channel_count(), 0u);
    }
}

TEST_F(MasterCapacity, LibraryStopFreesSixteenMasters)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<TARN_HANDLE> masters;
    ASSERT_NO_FATAL_FAILURE(create_all(masters));
    ASSERT_EQ(TarnVoveDestroy(), TARN_S_OK);
    for (const TARN_HANDLE master : masters) {
        EXPECT_EQ(TarnFreeMaster(master), TARN_E_BAD_CONTEXT);
    }
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
    // The library starts again on the same default pool and holds sixteen masters once more.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(create_all(masters));
    for (const TARN_HANDLE master : masters) {
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    }
}

} // namespace
