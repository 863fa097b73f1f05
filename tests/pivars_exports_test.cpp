// Black-box test of the process-image variable exports on a master without configuration: their
// answers before the library runs, for handles that name no master or no variable, for missing
// out pointers and for an empty table.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class PivarsExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        TarnFreeMaster(master_);
        TarnVoveDestroy();
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST(PivarsExportsWithoutLibrary, AnswerBadContext)
{
    std::uint32_t count = 7;
    TARN_PI_VARIABLE_INFO info{};
    EXPECT_EQ(TarnMasterPiGetVariablesCount(1, &count), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterPiVariableList(1, nullptr, &count, 0), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterPiVariableGetInfo(0x80000000u, &info), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(count, 7u);
}

TEST_F(PivarsExports, AnEmptyTableListsCountsAndFindsNothing)
{
    std::uint32_t count = 7;
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_S_OK);
    EXPECT_EQ(count, 0u);
    for (std::uint32_t flags : {1u, 2u, 4u, 8u, 12u}) {
        count = 7;
        EXPECT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, flags), TARN_S_OK) << flags;
        EXPECT_EQ(count, 0u) << flags;
    }
    count = 7;
    EXPECT_EQ(TarnMasterPiVariableListFilterSlave(master_, nullptr, &count, 1001, 0), TARN_S_OK);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(TarnMasterPiVariableListFilterEntry(master_, nullptr, &count, 0x6000, 1, 0),
              TARN_S_OK);
    EXPECT_EQ(count, 0u);
    std::uint32_t ids[2] = {5, 5};
    count = 0;
    EXPECT_EQ(TarnMasterPiVariableList(master_, ids, &count, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterPiVariableList(master_, ids, nullptr, 0), TARN_E_INVALID_POINTER);
    EXPECT_EQ(ids[0], 5u);

    // A created master is open: its empty table answers the count and the offsets with 0 and a
    // look-up with 0x8002, writing nothing.
    std::uint32_t id = 9;
    const TARN_RESULT find = TarnMasterPiVariableFind(master_, "A.B", &id);
    EXPECT_EQ(find, TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(TarnMasterPiVariableFind(master_, nullptr, &id), TARN_E_INVALID_POINTER);
    TARN_PI_VARIABLE_INFO_EX info_ex;
    std::memset(&info_ex, 0x77, sizeof(info_ex));
    char name[8] = "xxxxxxx";
    const TARN_RESULT by_id = TarnMasterPiGetVariableByIdEx(master_, 0, &info_ex, name, 8);
    EXPECT_EQ(by_id, TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(info_ex.direction, 0x77);
    EXPECT_STREQ(name, "xxxxxxx");
    std::uint16_t io_count = 5;
    const TARN_RESULT inputs = TarnGetInputVariables(master_, 0, 0, nullptr, nullptr, &io_count);
    EXPECT_EQ(inputs, TARN_S_OK);
    EXPECT_EQ(io_count, 0);
    count = 7;
    EXPECT_EQ(TarnMasterPiGetVariablesCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(PivarsExports, HandlesThatNameNoMasterOrNoVariableAreRefused)
{
    std::uint32_t count = 7;
    EXPECT_EQ(TarnMasterPiVariableList(master_ + 1, nullptr, &count, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterPiGetVariablesCount(master_ + 1, &count), TARN_E_BAD_OBJECT);
    // A master handle is no variable id, and no variable has been registered.
    TARN_PI_VARIABLE_INFO info{};
    EXPECT_EQ(TarnMasterPiVariableGetInfo(master_, &info), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterPiVariableGetInfo(0x80000000u, &info), TARN_E_BAD_OBJECT);
    char buffer[4] = "abc";
    std::uint32_t length = 4;
    EXPECT_EQ(TarnMasterPiVariableGetName(0x80000000u, buffer, &length), TARN_E_BAD_OBJECT);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(buffer, "abc");
    std::uint16_t owner = 3;
    EXPECT_EQ(TarnMasterPiVariableGetOwner(0x80000000u, &owner), TARN_E_BAD_OBJECT);
    EXPECT_EQ(owner, 3);
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    EXPECT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_E_BAD_OBJECT);
    master_ = 0;
}

} // namespace
