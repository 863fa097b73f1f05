// Black-box test of the process-image variable exports on a master without configuration: their
// answers before the library runs, for handles that name no master or no variable, for missing
// out pointers and for an empty table.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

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

TEST_F(PivarsExports, AFreshMasterListsTheVariablesItPublishesItself)
{
    // A created master publishes its own variables (status, times, task statistics) and nothing
    // of a configuration: every list and count agrees on them, and no slave owns any.
    std::uint32_t total = 0;
    ASSERT_EQ(TarnMasterPiGetVariablesCount(master_, &total), TARN_S_OK);
    ASSERT_GT(total, 0u);
    std::uint32_t count = 7;
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_S_OK);
    EXPECT_EQ(count, total);
    std::vector<std::uint32_t> ids(total + 1, 5);
    count = total;
    ASSERT_EQ(TarnMasterPiVariableList(master_, ids.data(), &count, 0), TARN_S_OK);
    EXPECT_EQ(count, total);
    EXPECT_EQ(ids[total], 5u) << "written past the count";
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &inputs, TARN_PI_LIST_INPUTS), TARN_S_OK);
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &outputs, TARN_PI_LIST_OUTPUTS),
              TARN_S_OK);
    EXPECT_EQ(inputs + outputs, total);
    count = 7;
    EXPECT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, TARN_PI_LIST_PDO_ENTRIES),
              TARN_S_OK);
    EXPECT_EQ(count, 0u) << "no variable of a master's own is a PDO entry";
    count = 7;
    EXPECT_EQ(TarnMasterPiVariableListFilterSlave(master_, nullptr, &count, 1001, 0), TARN_S_OK);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(TarnMasterPiVariableListFilterEntry(master_, nullptr, &count, 0x6000, 1, 0),
              TARN_S_OK);
    EXPECT_EQ(count, 0u);
    std::uint32_t few[2] = {5, 5};
    count = 0;
    EXPECT_EQ(TarnMasterPiVariableList(master_, few, &count, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterPiVariableList(master_, few, nullptr, 0), TARN_E_INVALID_POINTER);
    EXPECT_EQ(few[0], 5u);

    // The status word is found under its name, among the listed ids; an unknown name is refused
    // and writes nothing.
    std::uint32_t id = 9;
    ASSERT_EQ(TarnMasterPiVariableFind(master_, "Master.InfoData.Status", &id), TARN_S_OK);
    EXPECT_NE(std::find(ids.begin(), ids.begin() + total, id), ids.begin() + total);
    id = 9;
    EXPECT_EQ(TarnMasterPiVariableFind(master_, "A.B", &id), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(TarnMasterPiVariableFind(master_, nullptr, &id), TARN_E_INVALID_POINTER);

    // A name buffer too small for the first variable's name: the record is written, the buffer
    // is left alone; a large one gets the name.
    TARN_PI_VARIABLE_INFO_EX info_ex;
    std::memset(&info_ex, 0x77, sizeof(info_ex));
    char small[4] = "xxx";
    EXPECT_EQ(TarnMasterPiGetVariableByIdEx(master_, 0, &info_ex, small, sizeof(small)),
              TARN_E_BUFFER_LIMIT);
    EXPECT_NE(info_ex.direction, 0x77);
    EXPECT_STREQ(small, "xxx");
    char name[128] = {};
    EXPECT_EQ(TarnMasterPiGetVariableByIdEx(master_, 0, &info_ex, name, sizeof(name)), TARN_S_OK);
    EXPECT_GT(std::strlen(name), sizeof(small));

    std::uint16_t io_count = 0;
    EXPECT_EQ(TarnGetInputVariables(master_, 0, 0, nullptr, nullptr, &io_count), TARN_S_OK);
    EXPECT_EQ(io_count, inputs);
}

// Every listed variable answers through the exports that take only its id, with the record and
// name that its number gives through the master.
TEST_F(PivarsExports, EveryListedIdAnswersWithoutTheMasterHandle)
{
    std::uint32_t count = 0;
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_S_OK);
    ASSERT_GT(count, 0u);
    std::vector<std::uint32_t> ids(count);
    ASSERT_EQ(TarnMasterPiVariableList(master_, ids.data(), &count, 0), TARN_S_OK);
    for (const std::uint32_t id : ids) {
        SCOPED_TRACE(id);
        std::uint32_t number = 0;
        ASSERT_EQ(TarnMasterPiVariableGetId(master_, id, &number), TARN_S_OK);
        TARN_PI_VARIABLE_INFO_EX expected{};
        char expected_name[256] = {};
        ASSERT_EQ(TarnMasterPiGetVariableByIdEx(master_, number, &expected, expected_name,
                                                sizeof(expected_name)),
                  TARN_S_OK);

        TARN_PI_VARIABLE_INFO_EX info_ex{};
        ASSERT_EQ(TarnMasterPiVariableGetInfoEx(id, &info_ex), TARN_S_OK);
        EXPECT_EQ(info_ex.direction, expected.direction);
        EXPECT_EQ(info_ex.data_type, expected.data_type);
        EXPECT_EQ(info_ex.bit_size, expected.bit_size);
        EXPECT_EQ(info_ex.bit_offset, expected.bit_offset);
        TARN_PI_VARIABLE_INFO info{};
        ASSERT_EQ(TarnMasterPiVariableGetInfo(id, &info), TARN_S_OK);
        EXPECT_EQ(info.direction, expected.direction);
        EXPECT_EQ(info.bit_size, static_cast<std::uint16_t>(expected.bit_size));
        EXPECT_EQ(info.bit_offset, static_cast<std::uint16_t>(expected.bit_offset));

        char name[256] = {};
        std::uint32_t length = sizeof(name);
        ASSERT_EQ(TarnMasterPiVariableGetName(id, name, &length), TARN_S_OK);
        EXPECT_STREQ(name, expected_name);
        EXPECT_EQ(length, std::strlen(expected_name) + 1);

        // The master's own variables belong to no slave and no PDO entry.
        std::uint16_t owner = 3;
        EXPECT_EQ(TarnMasterPiVariableGetOwner(id, &owner), TARN_S_OK);
        EXPECT_EQ(owner, 0);
        std::uint16_t index = 3;
        std::uint8_t subindex = 3;
        EXPECT_EQ(TarnMasterPiVariableGetEntryInfo(id, &index, &subindex), TARN_S_OK);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(subindex, 0);
    }
}

TEST_F(PivarsExports, HandlesThatNameNoMasterOrNoVariableAreRefused)
{
    std::uint32_t count = 7;
    EXPECT_EQ(TarnMasterPiVariableList(master_ + 1, nullptr, &count, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterPiGetVariablesCount(master_ + 1, &count), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_S_OK);
    std::vector<std::uint32_t> ids(count);
    ASSERT_EQ(TarnMasterPiVariableList(master_, ids.data(), &count, 0), TARN_S_OK);
    ASSERT_FALSE(ids.empty());
    const std::uint32_t known = ids[0];
    // An id past the highest one listed names no variable; neither do 0 and a master handle.
    const std::uint32_t unknown = *std::max_element(ids.begin(), ids.end()) + 1;
    TARN_PI_VARIABLE_INFO info{};
    for (const std::uint32_t id : {unknown, 0u, static_cast<std::uint32_t>(master_)}) {
        EXPECT_EQ(TarnMasterPiVariableGetInfo(id, &info), TARN_E_BAD_OBJECT) << id;
    }
    char buffer[4] = "abc";
    std::uint32_t length = 4;
    EXPECT_EQ(TarnMasterPiVariableGetName(unknown, buffer, &length), TARN_E_BAD_OBJECT);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(buffer, "abc");
    std::uint16_t owner = 3;
    EXPECT_EQ(TarnMasterPiVariableGetOwner(unknown, &owner), TARN_E_BAD_OBJECT);
    EXPECT_EQ(owner, 3);
    // The ids go with their master.
    EXPECT_EQ(TarnMasterPiVariableGetInfo(known, &info), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    EXPECT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterPiVariableGetInfo(known, &info), TARN_E_BAD_OBJECT);
    master_ = 0;
}

} // namespace
