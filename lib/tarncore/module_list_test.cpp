#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/ini/priority.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "core/services/critsect.h"
#include "core/services/dynlib.h"
#include "lib/tarncore/module_list.h"
#include "master/config/masterconfig.h"
#include "master/context/context.h"
#include "resmgr/server.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vector>

namespace {

// What the master instance gives every master before the modules set it up: its life-cycle
// events (the master lock hooks them) and its name service, which the master configuration
// module asks when it registers the master with the resource manager.

TARN_RESULT get_name(TARN_ENV*, void*, char* buffer, std::uint32_t* size)
{
    std::snprintf(buffer, *size, "%s", "QORMaster");
    return TARN_S_OK;
}

TARN_RESULT name_master(TARN_ENV*, void*, TARN_ENV* master)
{
    for (TARN_SERVICE_ID id :
         {SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_PARAMETERS_READ.id,
          SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_OPEN_LATE.id, SVC_MASTER_EVT_CLOSE.id}) {
        env_declare_service(master, id);
    }
    return env_implement(master, SVC_MASTER_GET_NAME, get_name, nullptr);
}

TEST(ModuleList, HoldsEveryModuleInCallingOrder)
{
    const std::vector<std::uint32_t> expected = {
        0x25, 0x47, 0x03, 0x56, 0x0C, 0x04, 0x02, 0x05, 0x06,
        0x52, 0x0A, 0x0D, 0x0E, 0x0F, 0x11, 0x10, 0x11, 0x10,
        0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1A, 0x19,
        0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x46, 0x2B, 0x2E, 0x2C,
        0x45, 0x40, 0x3F, 0x44, 0x3C, 0x43, 0x32, 0x31, 0x49,
        0x4A, 0x20, 0x21, 0x22, 0x37, 0x36, 0x23, 0x24, TARN_MODULE_NONE,
        0x26, 0x27, 0x28, 0x29, 0x2A, 0x2D, 0x2F, 0x33, 0x34,
        0x38, 0x39, 0x3A, 0x3B, 0x3E, 0x41, 0x42, 0x48, 0x4B,
        0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x53, 0x54, 0x55,
        0x57, 0x58, 0x59, 0x5A, 0x5C};
    std::size_t count = 0;
    const TARN_MODULE_LIST_ENTRY* list = env_module_list(&count);
    ASSERT_EQ(count, 86u);
    std::vector<std::uint32_t> modules;
    for (std::size_t i = 0; i < count; ++i) {
        modules.push_back(list[i].module);
        EXPECT_NE(list[i].name, nullptr);
    }
    EXPECT_EQ(modules, expected);
    EXPECT_EQ(list[0].entry, &registrar_module_entry);
    EXPECT_EQ(list[6].entry, &ini_module_entry);
    EXPECT_EQ(list[53].entry, &priority_class_module_entry);
    EXPECT_EQ(list[21].entry, &critsect_module_entry);
    EXPECT_EQ(list[64].entry, &dynlib_module_entry);
    EXPECT_EQ(list[7].entry, &masterconfig_module_entry);
    EXPECT_EQ(list[1].entry, &threads_context_module_entry);
    EXPECT_EQ(list[82].entry, &master_context_word_module_entry);
}

TEST(ModuleList, RunsOnTheRootAndInstallsPerKind)
{
    std::size_t count = 0;
    const TARN_MODULE_LIST_ENTRY* list = env_module_list(&count);
    // The library starts only with its resource manager.
    tarn::resmgr::Server resource_manager;
    TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    std::snprintf(settings->resource_manager_location, sizeof(settings->resource_manager_location),
                  "%s", resource_manager.endpoint().c_str());
    // Without "master.priorityclass" the priority module leaves the process as it is.
    errno = 0;
    const int nice_before = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    RegistrarHarness harness;
    ASSERT_EQ(harness.start(list, count), TARN_S_OK);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before);
    ASSERT_EQ(
        env_register_handler(harness.root, SVC_CREATOR_ON_ENV_CREATED, name_master, nullptr, 150),
        TARN_S_OK);
    // Entry 54 hooks the creator's INI event directly: it ran.
    EXPECT_EQ(env_service_state(harness.root, SVC_CREATOR_ON_INI_ATTACH.id), 2);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness.create_master(&master), TARN_S_OK);
    EXPECT_EQ(env_service_state(harness.root, SVC_CRITSECT_CREATE.id), 2);
    EXPECT_EQ(env_service_state(master, SVC_CRITSECT_CREATE.id), 2);
    EXPECT_EQ(env_service_state(harness.root, SVC_DYNLIB_LOAD.id), 0);
    EXPECT_EQ(env_service_state(master, SVC_DYNLIB_LOAD.id), 2);
    EXPECT_EQ(env_service_state(harness.root, SVC_INI_LOAD.id), 2);
    EXPECT_EQ(env_service_state(master, SVC_INI_LOAD.id), 2);
    EXPECT_EQ(harness.destroy_master(master), TARN_S_OK);
    // The creator's stopping event: the master configuration module disconnects.
    service_broadcast(harness.root, SVC_CREATOR_ON_STOPPING);
    harness.stop();
    std::snprintf(settings->resource_manager_location, sizeof(settings->resource_manager_location),
                  "%s", "127.0.0.1:5200");
}

} // namespace
