// Black-box tests of the event exports: the application's events, event texts, and every
// export's argument errors.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class EventExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        TarnFreeMaster(master_);
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST_F(EventExports, TheApplicationGeneratesOnlyCodesOfItsOwnModule)
{
    const struct {
        const char* name;
        std::uint32_t code;
        TARN_RESULT result;
    } cases[] = {
        {"application module, error", 0x10000000u | 0x6FFu << 16 | 1u, TARN_S_OK},
        {"application module, information", 0x40000000u | 0x6FFu << 16 | 2u, TARN_S_OK},
        {"event handler's module", 0x10000000u | 6u << 16 | 1u, TARN_E_INVALID_ARGUMENTS},
        {"a provider's module", 0x10000000u | 94u << 16 | 1u, TARN_E_INVALID_ARGUMENTS},
        {"code 0", 0, TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(TarnMasterEventGenerate(master_, test.code, 1, 2, 3), test.result);
    }
}

TEST_F(EventExports, DescriptionsComeFromTheModuleThatOwnsTheCode)
{
    const TARN_EVENT known = {0x20190001u, 300, 290, 0};
    char text[128] = {};
    std::uint32_t length = 0;
    // Any master argument gives the same text.
    for (TARN_HANDLE master : {master_, TARN_HANDLE{0}, TARN_HANDLE{0xDEADBEEF}}) {
        std::memset(text, 0, sizeof(text));
        ASSERT_EQ(TarnMasterEventGetEventDescription(master, &known, text, sizeof(text), &length),
                  TARN_S_OK);
        EXPECT_STREQ(text, "Taskqueue: a queueLF is about exhausted: total size 300, used 290");
        EXPECT_EQ(length, std::strlen(text));
    }
    const TARN_EVENT unknown = {0x10000000u | 0x6FFu << 16 | 1u, 0, 0, 0};
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &unknown, text, sizeof(text), &length),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &known, text, sizeof(text), nullptr),
              TARN_E_INVALID_POINTER);
}

TEST_F(EventExports, EveryExportRefusesBadArguments)
{
    const std::uint32_t code = 0x10000000u | 0x6FFu << 16;
    EXPECT_EQ(TarnMasterEventGenerate(0xDEADBEEF, code, 0, 0, 0), TARN_E_BAD_OBJECT);
    const TARN_EVENT event = {0x20190001u, 0, 0, 0};
    std::uint32_t length = 7;
    char text[8];
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, nullptr, text, sizeof(text), &length),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &event, nullptr, 8, &length),
              TARN_E_INVALID_POINTER);
    // A short buffer takes what fits, terminated.
    ASSERT_EQ(TarnMasterEventGetEventDescription(master_, &event, text, sizeof(text), &length),
              TARN_S_OK);
    EXPECT_STREQ(text, "Taskque");
    EXPECT_EQ(length, 7u);
    // A freed master is looked up no more; without a library nothing is.
    const TARN_HANDLE freed = master_;
    TarnFreeMaster(master_);
    master_ = 0;
    EXPECT_EQ(TarnMasterEventGenerate(freed, code, 0, 0, 0), TARN_E_BAD_OBJECT);
    TarnVoveDestroy();
    EXPECT_EQ(TarnMasterEventGetEventDescription(0, &event, text, sizeof(text), &length),
              TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventGenerate(freed, code, 0, 0, 0), TARN_E_BAD_CONTEXT);
}

} // namespace
