// Black-box tests of the library start and the master life cycle through the C API: explicit and
// implicit start (by creating a master or a sync queue) with their destroy rules, create/free
// cycles, a library without resource manager, the resource manager's view of create, start and
// free, and the look-up and configuration-name exports. What the memory pool holds after these is
// looked at beside the exports, in lib/tarncore/library_test.cpp.
//
// The explicit-start flag is process-wide and never cleared, so the cases that need an implicit
// start run first in this file; CTest runs every case in a process of its own anyway.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// The endpoint of a resource manager that has gone again.
std::string gone_endpoint()
{
    tarn::resmgr::Server gone;
    return gone.endpoint();
}

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Whatever a case left started is stopped, so that the next case begins from nothing.
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }

    void use_ini(const std::string& body)
    {
        ini_ = std::make_unique<IniFile>(body);
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
};

// Runs first: nothing in this process has used TarnVoveInit yet.
TEST_F(Lifecycle, ImplicitStartRestartsAfterDestroy)
{
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);
    // Without its resource manager the library does not start, and creating fails with the
    // connection's error, leaving neither library nor handle.
    use_ini(library_section(gone_endpoint()));
    TARN_HANDLE master = 0x77;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_FILE_OPEN);
    EXPECT_EQ(master, 0x77u);
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);

    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_NE(master, 0u);
    // The second start is refused and changes nothing.
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_ALREADY_INITIALIZED);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found), TARN_S_OK);
    EXPECT_EQ(found, master);
    // Destroying the library frees its masters.
    EXPECT_EQ(TarnVoveDestroy(), TARN_S_OK);
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnFreeMaster(master), TARN_E_BAD_CONTEXT);
    // After an automatic start and its destroy, creating starts the library again.
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    // Reading an INI parameter starts the library too.
    EXPECT_EQ(TarnVoveDestroy(), TARN_S_OK);
    char location[64] = {};
    ASSERT_EQ(TarnMasterGetInitParameter(nullptr, "QORMaster", "ResourceManager.Location",
                                         TARN_INI_TYPE_STRING, location, sizeof(location)),
              TARN_S_OK);
    EXPECT_EQ(location, resource_manager_.endpoint());
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_ALREADY_INITIALIZED);
}

// Before any explicit start too: an application may make its sync queue before its first master,
// and creating the queue starts the library as creating a master does, or fails as that start.
TEST_F(Lifecycle, CreatingASyncQueueStartsTheLibrary)
{
    use_ini(library_section(gone_endpoint()));
    TARN_HANDLE queue = 0;
    EXPECT_EQ(TarnSyncQueueCreate(8, &queue), TARN_E_FILE_OPEN);
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);

    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnSyncQueueCreate(8, &queue), TARN_S_OK);
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_ALREADY_INITIALIZED);
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(queue, 0, &word), TARN_E_CALL_TIMEOUT);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    EXPECT_EQ(TarnVoveDestroy(), TARN_S_OK);
}

TEST_F(Lifecycle, ExplicitStartIsNeverAutomaticAgain)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_ALREADY_INITIALIZED);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnVoveDestroy(), TARN_S_OK);
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);
    // Explicit start was used: creating no longer starts the library, and writes nothing.
    master = 0x1234;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_NOT_INITIALIZED);
    EXPECT_EQ(master, 0x1234u);
    TARN_HANDLE queue = 0x1234;
    EXPECT_EQ(TarnSyncQueueCreate(8, &queue), TARN_E_NOT_INITIALIZED);
    EXPECT_EQ(queue, 0x1234u);
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

TEST_F(Lifecycle, ArgumentsAndVersion)
{
    EXPECT_EQ(TarnCreateMaster(nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnCreateMasterEx("X", nullptr), TARN_E_INVALID_POINTER);
    std::uint32_t version = 0;
    std::uint32_t build = 0;
    EXPECT_EQ(TarnGetMasterVersion(nullptr, &build), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetMasterVersion(&version, nullptr), TARN_S_OK);
    EXPECT_EQ(version, 0x20005u);
    EXPECT_EQ(TarnGetMasterVersion(&version, &build), TARN_S_OK);
    EXPECT_EQ(build, 0x60420000u);
    TARN_HANDLE master = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByName("QORMaster", &master), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnLookUpMasterHandleByName(nullptr, &master), TARN_E_INVALID_ARGUMENTS);
    std::uint32_t length = 0;
    EXPECT_EQ(TarnMasterGetInitString(nullptr, nullptr, &length), TARN_E_BAD_CONTEXT);
}

TEST_F(Lifecycle, FreeReturnsOnlyOnceTheHandleIsGone)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    TARN_HANDLE first = 0;
    TARN_HANDLE second = 0;
    ASSERT_EQ(TarnCreateMasterEx("First", &first), TARN_S_OK);
    ASSERT_EQ(TarnCreateMasterEx("Second", &second), TARN_S_OK);
    EXPECT_NE(first, second);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Second", &found), TARN_S_OK);
    EXPECT_EQ(found, second);
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("second", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    // No ENI is loaded, so no master has an ENI name to be found by.
    EXPECT_EQ(TarnLookUpMasterHandleByName("First", &found), TARN_E_MASTER_NAME_NOT_FOUND);

    EXPECT_EQ(TarnFreeMaster(first), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(first), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("First", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    EXPECT_EQ(TarnFreeMaster(0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnFreeMaster(second), TARN_S_OK);
}

TEST_F(Lifecycle, InstanceNameLength)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    TARN_HANDLE master = 0;
    const std::string longest(255, 'n');
    ASSERT_EQ(TarnCreateMasterEx(longest.c_str(), &master), TARN_S_OK);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName(longest.c_str(), &found), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    const std::string too_long(256, 'n');
    master = 0x55;
    EXPECT_EQ(TarnCreateMasterEx(too_long.c_str(), &master), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(master, 0u);
    // An empty name is the default name.
    ASSERT_EQ(TarnCreateMasterEx("", &master), TARN_S_OK);
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found), TARN_S_OK);
    EXPECT_EQ(found, master);
}

TEST_F(Lifecycle, HundredCyclesLeaveNoChannelBehind)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    TARN_HANDLE master = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK) << "cycle " << cycle;
        ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK) << "cycle " << cycle;
    }
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
}

TEST_F(Lifecycle, WithoutResourceManagerNothingIsLeft)
{
    use_ini(library_section(gone_endpoint()));
    TARN_HANDLE master = 0x77;
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_FILE_OPEN);
    EXPECT_EQ(master, 0x77u);
    // No root environment is left behind.
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);
    // With the resource manager the same library starts.
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

TEST_F(Lifecycle, InvalidMemoryPoolSizeRefusesTheStart)
{
    use_ini(library_section(resource_manager_.endpoint(), "MemoryPoolSize=1000\n"));
    EXPECT_EQ(TarnVoveInit(nullptr), TARN_E_INVALID_MEMORY_POOL_SIZE);
    EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);
    // 0 runs on the run-time library's heap.
    use_ini(library_section(resource_manager_.endpoint(), "MemoryPoolSize=0\n"));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

// On the polled platform the library runs no executor threads of its own: a master needs an
// application's context, and TarnCreateMaster is refused without leaving anything behind.
TEST_F(Lifecycle, PolledPlatformRefusesMastersWithoutContext)
{
    use_ini(library_section(resource_manager_.endpoint(), "threads.count=0\n"));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    resource_manager_.clear_recording();
    TARN_HANDLE master = 0x42;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_MULTI_THREAD_INIT);
    EXPECT_EQ(master, 0u);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    EXPECT_TRUE(resource_manager_.recorded_descriptions().empty());
}

// What the resource manager sees of a master's creation, start and free, and of a second master
// of the same name.
TEST_F(Lifecycle, ResourceManagerSeesCreateStartAndFree)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    resource_manager_.clear_recording();
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMasterEx("Line1", &master), TARN_S_OK);
    // Creation registers the master under its channel; the start publishes its library once
    // the master's INI section was read.
    EXPECT_EQ(resource_manager_.recorded_descriptions(),
              (std::vector<std::string>{"list", "open 1", "claim 1 PerformanceMeasure",
                                        "set 1 MASTER_CONFIG=Line1",
                                        "set 1 MASTER_LIBRARY=tarncore.dll"}));

    resource_manager_.clear_recording();
    TARN_HANDLE twin = 0x99;
    EXPECT_EQ(TarnCreateMasterEx("Line1", &twin), TARN_E_BUSY);
    EXPECT_EQ(twin, 0u);
    // Refused before any channel was opened for it.
    EXPECT_EQ(resource_manager_.recorded_descriptions(),
              (std::vector<std::string>{"list", "get 1 MASTER_CONFIG"}));

    resource_manager_.clear_recording();
    ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(resource_manager_.recorded_descriptions(),
              (std::vector<std::string>{"release 1 PerformanceMeasure", "close 1"}));
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
}

// TarnCreateMaster names every master "QORMaster", and two masters of one name would collide at
// the resource manager: a second one while the first lives is refused, and freeing the first
// makes room for the next.
TEST_F(Lifecycle, TheDefaultNameServesOneMasterAtATime)
{
    use_ini(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    TARN_HANDLE first = 0;
    ASSERT_EQ(TarnCreateMaster(&first), TARN_S_OK);
    resource_manager_.clear_recording();
    TARN_HANDLE second = 0x99;
    EXPECT_EQ(TarnCreateMaster(&second), TARN_E_BUSY);
    EXPECT_EQ(second, 0u);
    // Refused on the name, before a channel was opened for the second master.
    EXPECT_EQ(resource_manager_.recorded_descriptions(),
              (std::vector<std::string>{"list", "get 1 MASTER_CONFIG"}));
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("QORMaster", &found), TARN_S_OK);
    EXPECT_EQ(found, first);
    EXPECT_EQ(resource_manager_.channel_count(), 1u);
    ASSERT_EQ(TarnFreeMaster(first), TARN_S_OK);
    ASSERT_EQ(TarnCreateMaster(&second), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(second), TARN_S_OK);
}

TEST_F(Lifecycle, ConfigurationNamesFromTheIniFile)
{
    use_ini(library_section(resource_manager_.endpoint(), "Masters= Alpha , Beta,Ga mma\n"));
    std::uint32_t count = 0;
    // Reading the names starts the library explicitly.
    ASSERT_EQ(TarnMasterGetConfigurationsCount(&count), TARN_S_OK);
    EXPECT_EQ(count, 3u);
    const char* expected[] = {"Alpha", "Beta", "Gamma"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::uint32_t length = 0;
        EXPECT_EQ(TarnMasterGetConfigurationName(i, nullptr, &length), TARN_S_OK);
        EXPECT_EQ(length, std::string(expected[i]).size() + 1);
        char name[16] = {};
        std::uint32_t short_length = 2;
        EXPECT_EQ(TarnMasterGetConfigurationName(i, name, &short_length), TARN_E_BUFFER_LIMIT);
        EXPECT_EQ(short_length, length);
        length = sizeof(name);
        EXPECT_EQ(TarnMasterGetConfigurationName(i, name, &length), TARN_S_OK);
        EXPECT_STREQ(name, expected[i]);
    }
    std::uint32_t length = 16;
    char name[16] = {};
    EXPECT_EQ(TarnMasterGetConfigurationName(3, name, &length), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterGetConfigurationName(0, name, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterGetConfigurationsCount(nullptr), TARN_E_INVALID_POINTER);
}

TEST_F(Lifecycle, InitStringAndParameter)
{
    use_ini(library_section(resource_manager_.endpoint(), "Custom=42\n"));
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    std::uint32_t value = 0;
    ASSERT_EQ(TarnMasterGetInitParameter(nullptr, nullptr, "Custom", TARN_INI_TYPE_INT32, &value,
                                         sizeof(value)),
              TARN_S_OK);
    EXPECT_EQ(value, 42u);
    const std::string path = ini_->path();
    std::uint32_t length = 0;
    ASSERT_EQ(TarnMasterGetInitString(nullptr, nullptr, &length), TARN_S_OK);
    EXPECT_EQ(length, path.size());
    std::vector<char> buffer(path.size() + 4, 'x');
    length = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(TarnMasterGetInitString(nullptr, buffer.data(), &length), TARN_S_OK);
    EXPECT_EQ(std::string(buffer.data(), length), path);
    // A short buffer gets the path's beginning without terminator.
    length = 3;
    std::vector<char> short_buffer(4, 'x');
    ASSERT_EQ(TarnMasterGetInitString(nullptr, short_buffer.data(), &length), TARN_S_OK);
    EXPECT_EQ(std::string(short_buffer.data(), 4), path.substr(0, 3) + "x");
    EXPECT_EQ(length, path.size());
    int reserved = 0;
    EXPECT_EQ(TarnMasterGetInitString(&reserved, buffer.data(), &length), TARN_E_INVALID_POINTER);
    length = 5;
    EXPECT_EQ(TarnMasterGetInitString(nullptr, nullptr, &length), TARN_E_INVALID_POINTER);
}

} // namespace
