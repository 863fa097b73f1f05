#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/ini/priority.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_services.h"
#include "core/registrar/registrar_test_support.h"
#include "core/services/critsect.h"
#include "core/services/critsect_services.h"
#include "core/services/dynlib.h"
#include "core/services/dynlib_services.h"
#include "lib/tarncore/module_list.h"
#include "master/config/masterconfig.h"
#include "master/config/masterconfig_services.h"
#include "master/context/context.h"
#include "resmgr/server.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/threads/threads_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"
#include "transport/commands/commands.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router.h"
#include "transport/router/router_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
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

// The list's rules: the registrar runs first, as every later entry records through it; each
// module has one entry, except the router and the frame scheduler, whose software-scheduled build
// comes before their hardware-scheduled one; one entry only hooks (the process priority class);
// every entry is named and no function stands in two entries.
TEST(ModuleList, StartsWithTheRegistrarAndHoldsEachModuleOnce)
{
    std::size_t count = 0;
    const TARN_MODULE_LIST_ENTRY* list = env_module_list(&count);
    ASSERT_EQ(count, 88u);
    EXPECT_EQ(list[0].module, TARN_MODULE_REGISTRAR);
    EXPECT_EQ(list[0].entry, &registrar_module_entry);
    std::map<std::uint32_t, std::vector<std::size_t>> places;
    std::set<TarnModuleEntry> functions;
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(list[i].name, nullptr);
        EXPECT_NE(list[i].name[0], '\0');
        places[list[i].module].push_back(i);
        if (list[i].entry != nullptr) {
            EXPECT_TRUE(functions.insert(list[i].entry).second) << list[i].name;
        }
    }
    for (const auto& [module, at] : places) {
        const bool two_builds = module == TARN_MODULE_ROUTER || module == TARN_MODULE_SCHEDULER;
        EXPECT_EQ(at.size(), two_builds ? 2u : 1u) << std::hex << module;
    }
    const struct {
        std::uint32_t module;
        TarnModuleEntry software;
        TarnModuleEntry hardware;
    } builds[] = {{TARN_MODULE_ROUTER, &router_module_entry, &router_hw_module_entry},
                  {TARN_MODULE_SCHEDULER, &commands_module_entry, &scheduler_hw_module_entry}};
    for (const auto& b : builds) {
        ASSERT_EQ(places[b.module].size(), 2u);
        EXPECT_EQ(list[places[b.module][0]].entry, b.software);
        EXPECT_EQ(list[places[b.module][1]].entry, b.hardware);
    }
    ASSERT_EQ(places[TARN_MODULE_NONE].size(), 1u);
    EXPECT_EQ(list[places[TARN_MODULE_NONE][0]].entry, &priority_class_module_entry);
    // The modules are found by their numbers, whatever their places.
    const std::pair<std::uint32_t, TarnModuleEntry> by_number[] = {
        {TARN_MODULE_INI, &ini_module_entry},
        {TARN_MODULE_MASTERCONFIG, &masterconfig_module_entry},
        {TARN_MODULE_CRITSECT, &critsect_module_entry},
        {TARN_MODULE_DYNLIB, &dynlib_module_entry},
        {TARN_MODULE_THREADS, &threads_context_module_entry},
        {TARN_MODULE_MASTER_CONTEXT_WORD, &master_context_word_module_entry},
    };
    for (const auto& [module, entry] : by_number) {
        ASSERT_EQ(places[module].size(), 1u) << std::hex << module;
        EXPECT_EQ(list[places[module][0]].entry, entry) << std::hex << module;
    }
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
