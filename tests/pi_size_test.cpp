// Black-box test of the process image's size exports: their answers before the library runs, for
// a handle that names no master, for a master without configuration, and without any out pointer.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class PiSize : public ::testing::Test {
protected:
    void TearDown() override { TarnVoveDestroy(); }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
};

TEST_F(PiSize, AnswersWithoutConfigurationWithoutOutAndForOtherHandles)
{
    std::uint16_t in16 = 7;
    std::uint16_t out16 = 7;
    std::uint32_t in32 = 7;
    std::uint32_t out32 = 7;
    EXPECT_EQ(TarnGetProcessImageSize(1, &in16, &out16), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnGetProcessImageSizeEx(1, &in32, &out32), TARN_E_BAD_CONTEXT);

    ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);

    EXPECT_EQ(TarnGetProcessImageSize(master, &in16, &out16), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, &in32, nullptr), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnGetProcessImageSize(master, nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(in16, 7);
    EXPECT_EQ(in32, 7u);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master + 1, &in32, &out32), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, &in32, &out32), TARN_E_BAD_OBJECT);
}

} // namespace
