// Black-box tests of the event exports: the application's events, providers and their module
// numbers, event texts, and every export's argument errors.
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

TEST_F(EventExports, ProvidersTakeTheSmallestFreeModuleNumberFromNinetyFour)
{
    TARN_HANDLE first = 0, second = 0, third = 0;
    std::uint32_t number = 0;
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &first, &number), TARN_S_OK);
    EXPECT_EQ(number, 94u);
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &second, &number), TARN_S_OK);
    EXPECT_EQ(number, 95u);
    ASSERT_EQ(TarnMasterEventProviderDestroy(first), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &third, &number), TARN_S_OK);
    EXPECT_EQ(number, 94u);
    // The destroyed provider's handle names nothing any more.
    EXPECT_EQ(TarnMasterEventProviderGenerateEvent(first, 0x10000000u | 94u << 16, 0, 0, 0),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventProviderDestroy(second), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventProviderDestroy(third), TARN_S_OK);
}

TEST_F(EventExports, ACodeMustCarryTheModuleNumberOfItsSource)
{
    TARN_HANDLE provider = 0;
    std::uint32_t number = 0;
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &provider, &number), TARN_S_OK);
    ASSERT_EQ(number, 94u);
    const struct {
        const char* name;
        bool through_provider;
        std::uint32_t code;
        TARN_RESULT result;
    } cases[] = {
        {"provider, its own module", true, 0x10000000u | 94u << 16 | 7u, TARN_S_OK},
        {"provider, another module", true, 0x10000000u | 95u << 16 | 7u, TARN_E_INVALID_ARGUMENTS},
        {"application module", false, 0x10000000u | 0x6FFu << 16 | 1u, TARN_S_OK},
        {"event handler's module", false, 0x10000000u | 6u << 16 | 1u, TARN_E_INVALID_ARGUMENTS},
        {"code 0", false, 0, TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const TARN_RESULT result =
            test.through_provider
                ? TarnMasterEventProviderGenerateEvent(provider, test.code, 1, 2, 3)
                : TarnMasterEventGenerate(master_, test.code, 1, 2, 3);
        EXPECT_EQ(result, test.result);
    }
    EXPECT_EQ(TarnMasterEventProviderDestroy(provider), TARN_S_OK);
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
    TARN_HANDLE provider = 0;
    std::uint32_t number = 0;
    EXPECT_EQ(TarnMasterEventProviderCreate(master_, nullptr, &number), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventProviderCreate(master_, &provider, nullptr), TARN_E_INVALID_POINTER);
    // A master handle is no provider handle and the other way round.
    EXPECT_EQ(TarnMasterEventProviderCreate(0xDEADBEEF, &provider, &number), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventGenerate(0xDEADBEEF, 0x10000000u | 0x6FFu << 16, 0, 0, 0),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventProviderDestroy(master_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventProviderGenerateEvent(master_, 0x10000000u | 94u << 16, 0, 0, 0),
              TARN_E_BAD_OBJECT);
    // Without a library nothing is looked up.
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &provider, &number), TARN_S_OK);
    TarnFreeMaster(master_);
    master_ = 0;
    EXPECT_EQ(TarnMasterEventProviderDestroy(provider), TARN_E_BAD_OBJECT)
        << "went with its master";
    TarnVoveDestroy();
    const TARN_EVENT event = {0x20190001u, 0, 0, 0};
    std::uint32_t length = 0;
    EXPECT_EQ(TarnMasterEventGetEventDescription(0, &event, nullptr, 0, &length),
              TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventGenerate(1, 0x10000000u | 0x6FFu << 16, 0, 0, 0), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventProviderDestroy(provider), TARN_E_BAD_CONTEXT);
}

} // namespace
