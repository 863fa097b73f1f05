// The router on the whole library: channels attached and detached on adapters of simulated
// segments, seen in the channel table of the master and of every executor environment; the
// default route renumbered with them; a third channel refused with its adapter closed again; a
// change refused by a later environment taken back from the earlier ones; routes and their rules;
// frames numbered, sent, answered, forwarded and finished on the RT executor.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/netns.h"
#include "pktdrv/tests/two_ports.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/taskqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "tarn/tarn_framelogger.h"
#include "tests/master_test_support.h"
#include "transport/commands/commands.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::TwoPortCase;

tarn::resmgr::ServerOptions recording()
{
    tarn::resmgr::ServerOptions options;
    options.record = true;
    return options;
}

// The executor environments of every master made while the probe is installed, with their
// classes.
struct ExecutorProbe {
    std::vector<std::pair<TARN_ENV*, std::uint32_t>> executors;
};
ExecutorProbe* g_probe = nullptr;

TARN_RESULT probe_on_executor_env(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t classes,
                                  std::uint32_t)
{
    if (g_probe != nullptr) {
        g_probe->executors.emplace_back(executor, classes);
    }
    return TARN_S_OK;
}

TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    return env_register_handler(
        master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
        env_generic_handler(SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, probe_on_executor_env), nullptr,
        100);
}

// An environment that refuses every channel change, in front of the router's own apply.
TARN_RESULT refusing_apply(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    return TARN_E_NO_MEMORY;
}

class Router : public ::testing::Test {
protected:
    // Runs before the resource manager and the master are made, in the thread they start from.
    virtual void before_master() {}

    void SetUp() override
    {
        before_master();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resource_manager_ = std::make_unique<tarn::resmgr::Server>(recording());
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_->endpoint(), master_section_));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        TARN_ENV* root = nullptr;
        ASSERT_EQ(library_get_default_env(&root), TARN_S_OK);
        g_probe = &probe_;
        ASSERT_EQ(env_register_handler(
                      root, SVC_CREATOR_ON_ENV_CREATED.id,
                      env_generic_handler(SVC_CREATOR_ON_ENV_CREATED, probe_on_env_created),
                      nullptr, 100),
                  TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Channels", &handle_), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(root, SVC_HANDLE_LOOKUP, handle_, TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        master_ = static_cast<TARN_ENV*>(object);
        ASSERT_FALSE(probe_.executors.empty());
        for (const auto& [env, classes] : probe_.executors) {
            if ((classes & TARN_EXECUTOR_RT) != 0) {
                rt_ = env;
            }
        }
        ASSERT_NE(rt_, nullptr);
        // RT, WORK, SYS and SYNQ are each served by some environment.
        std::uint32_t served = 0;
        for (const auto& executor : probe_.executors) {
            served |= executor.second;
        }
        ASSERT_EQ(served & TARN_EXECUTOR_ALL, TARN_EXECUTOR_ALL);
    }
    void TearDown() override
    {
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
        }
        g_probe = nullptr;
        if (resource_manager_) {
            TarnVoveDestroy();
        }
        fs::remove_all(folder_);
    }

    // An adapter name of a copy of the basic segment.
    std::string segment(const std::string& file)
    {
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", folder_ / file,
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_SEGMENTS_DIR).parent_path() / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        return "sim:" + (folder_ / file).string();
    }

    // Waits for a change the router accepted (7) and gives the request back; its result.
    TARN_RESULT outcome(TARN_RESULT started, TARN_ASYNC_REQUEST* request)
    {
        EXPECT_EQ(started, TARN_S_PENDING);
        if (started != TARN_S_PENDING) {
            return started;
        }
        // The wait leaves the master's lock while the queue is empty, as an export's caller
        // holds it.
        service_call(master_, SVC_MASTER_LOCK);
        const TARN_RESULT result = service_call(master_, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master_, SVC_ASYNCREQ_FIRE, request);
        service_call(master_, SVC_MASTER_UNLOCK);
        return result;
    }
    TARN_RESULT attach(const std::string& name, std::uint32_t* index = nullptr)
    {
        std::uint32_t at = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master_, SVC_ROUTER_ATTACH_ADAPTER, name.c_str(), &at, nullptr, &request);
        if (index != nullptr) {
            *index = at;
        }
        return outcome(started, request);
    }
    TARN_RESULT detach(std::uint32_t index)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master_, SVC_ROUTER_DETACH_CHANNEL, index, nullptr, &request);
        return outcome(started, request);
    }

    std::uint32_t adapter_of(const std::string& name)
    {
        std::uint32_t handle = 0;
        EXPECT_EQ(service_call(master_, SVC_NETDRV_FIND_ADAPTER, name.c_str(), &handle), TARN_S_OK)
            << name;
        return handle;
    }

    // The adapters of the channel table of every environment of the master, the master's first.
    std::vector<std::vector<std::uint32_t>> tables()
    {
        std::vector<TARN_ENV*> envs{master_};
        for (const auto& executor : probe_.executors) {
            envs.push_back(executor.first);
        }
        std::vector<std::vector<std::uint32_t>> seen;
        for (TARN_ENV* env : envs) {
            const TARN_ROUTER* router = router_of(env);
            EXPECT_NE(router, nullptr);
            std::uint32_t count = 0;
            EXPECT_EQ(service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &count), TARN_S_OK);
            std::vector<std::uint32_t> adapters;
            for (std::uint32_t i = 0; router != nullptr && i < router->count; ++i) {
                adapters.push_back(router->channels[i].adapter);
            }
            EXPECT_EQ(count, adapters.size());
            seen.push_back(adapters);
        }
        return seen;
    }
    std::vector<std::vector<std::uint32_t>> everywhere(const std::vector<std::uint32_t>& adapters)
    {
        return std::vector<std::vector<std::uint32_t>>(probe_.executors.size() + 1, adapters);
    }

    // The RT default route as (group, channel) pairs, and its group limit.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> default_route(std::uint32_t* limit)
    {
        TARN_ROUTE* route = nullptr;
        EXPECT_EQ(service_call(rt_, SVC_ROUTER_GET_DEFAULT_ROUTE, &route), TARN_S_OK);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
        if (route == nullptr) {
            return entries;
        }
        for (std::uint32_t i = 0; i < route->entry_count; ++i) {
            entries.emplace_back(route->entries[i].group, route->entries[i].channel);
        }
        *limit = route->group_limit;
        EXPECT_EQ(route->group_count, entries.empty() ? 0u : entries.back().first);
        return entries;
    }

    // The claims and releases of NIC names the resource manager saw.
    std::vector<std::string> nic_requests() const
    {
        std::vector<std::string> seen;
        for (const tarn::resmgr::RecordedRequest& request : resource_manager_->recorded()) {
            if (request.text1.rfind("NIC:", 0) == 0 && (request.code == 3 || request.code == 5)) {
                seen.push_back((request.code == 3 ? "claim " : "release ") +
                               request.text1.substr(request.text1.rfind('/') + 1));
            }
        }
        return seen;
    }

    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    std::string master_section_; // the INI file's lines behind the library's section
    std::unique_ptr<tarn_test::IniFile> ini_;
    ExecutorProbe probe_;
    TARN_HANDLE handle_ = 0;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
    fs::path folder_ = fs::path(::testing::TempDir()) / ("router_" + std::to_string(::getpid()));
};

TEST_F(Router, TwoChannelsAttachAndDetachInEveryEnvironment)
{
    const std::string a = segment("a.xml");
    const std::string b = segment("b.xml");
    std::uint32_t index = 99;
    ASSERT_EQ(attach(a, &index), TARN_S_OK);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(attach(b, &index), TARN_S_OK);
    EXPECT_EQ(index, 1u);
    const std::uint32_t adapter_a = adapter_of(a);
    const std::uint32_t adapter_b = adapter_of(b);
    EXPECT_EQ(tables(), everywhere({adapter_a, adapter_b}));
    std::uint32_t limit = 0;
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(default_route(&limit), (Entries{{1, 0}, {2, 1}}));
    EXPECT_EQ(limit, TARN_ROUTE_UNSET);
    std::uint32_t found = 0;
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_GET_CHANNEL_INDEX, adapter_b, &found), TARN_S_OK);
    EXPECT_EQ(found, 1u);

    // Detaching channel 0 of two: the former channel 1 is channel 0 everywhere.
    ASSERT_EQ(detach(0), TARN_S_OK);
    EXPECT_EQ(tables(), everywhere({adapter_b}));
    EXPECT_EQ(default_route(&limit), (Entries{{1, 0}}));
    EXPECT_EQ(limit, TARN_ROUTE_UNSET);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_GET_CHANNEL_INDEX, adapter_b, &found), TARN_S_OK);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(service_call(master_, SVC_NETDRV_FIND_ADAPTER, a.c_str(), &found),
              TARN_E_INVALID_ARGUMENTS)
        << "the detached adapter is closed";

    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT started =
        service_call(master_, SVC_ROUTER_DETACH_ADAPTER, b.c_str(), nullptr, &request);
    ASSERT_EQ(outcome(started, request), TARN_S_OK);
    EXPECT_EQ(tables(), everywhere({}));
    EXPECT_EQ(default_route(&limit), Entries{});
    EXPECT_EQ(nic_requests(), (std::vector<std::string>{"claim a.xml", "claim b.xml",
                                                        "release a.xml", "release b.xml"}));
}

TEST_F(Router, RequestsTheRouterRefusesAtOnce)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    EXPECT_EQ(service_call(master_, SVC_ROUTER_DETACH_CHANNEL, 0u, nullptr, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_DETACH_ADAPTER, "sim:nothing", nullptr, &request),
              TARN_E_INVALID_ARGUMENTS);
    std::uint32_t index = 0;
    EXPECT_NE(service_call(master_, SVC_ROUTER_ATTACH_ADAPTER, "sim:/no/such/segment.xml", &index,
                           nullptr, &request),
              TARN_S_PENDING);
    EXPECT_EQ(request, nullptr);
    std::uint32_t adapter = 0;
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(tables(), everywhere({}));
}

TEST_F(Router, AThirdAttachIsRefusedAndItsAdapterClosed)
{
    const std::string a = segment("a.xml");
    const std::string b = segment("b.xml");
    const std::string c = segment("c.xml");
    ASSERT_EQ(attach(a), TARN_S_OK);
    ASSERT_EQ(attach(b), TARN_S_OK);
    std::uint32_t index = 0;
    EXPECT_EQ(attach(c, &index), TARN_E_BAD_OBJECT);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(tables(), everywhere({adapter_of(a), adapter_of(b)}));
    std::uint32_t handle = 0;
    EXPECT_EQ(service_call(master_, SVC_NETDRV_FIND_ADAPTER, c.c_str(), &handle),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(nic_requests(), (std::vector<std::string>{"claim a.xml", "claim b.xml", "claim c.xml",
                                                        "release c.xml"}));
}

// Each executor environment but RT refuses in turn: the environments before it give the change
// back, so every table stays as it was, and the master keeps or loses nothing.
TEST_F(Router, AChangeRefusedInALaterEnvironmentIsTakenBackEverywhere)
{
    const std::string a = segment("a.xml");
    const std::string b = segment("b.xml");
    ASSERT_EQ(attach(a), TARN_S_OK);
    const std::uint32_t adapter_a = adapter_of(a);
    std::uint32_t limit = 0;
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    std::size_t refusers = 0;
    for (const auto& [env, classes] : probe_.executors) {
        if (env == rt_) {
            continue;
        }
        ++refusers;
        SCOPED_TRACE(classes);
        const TARN_SERVICE_HANDLER refuse =
            env_generic_handler(SVC_ROUTER_CHANNEL_APPLY, refusing_apply);
        ASSERT_EQ(env_register_handler(env, SVC_ROUTER_CHANNEL_APPLY.id, refuse, nullptr, 200),
                  TARN_S_OK);

        EXPECT_EQ(attach(b), TARN_E_NO_MEMORY);
        EXPECT_EQ(tables(), everywhere({adapter_a}));
        EXPECT_EQ(default_route(&limit), (Entries{{1, 0}}));
        std::uint32_t handle = 0;
        EXPECT_EQ(service_call(master_, SVC_NETDRV_FIND_ADAPTER, b.c_str(), &handle),
                  TARN_E_INVALID_ARGUMENTS);

        EXPECT_EQ(detach(0), TARN_E_NO_MEMORY);
        EXPECT_EQ(tables(), everywhere({adapter_a}));
        EXPECT_EQ(default_route(&limit), (Entries{{1, 0}}));
        EXPECT_EQ(adapter_of(a), adapter_a) << "a refused detach leaves the adapter open";

        ASSERT_EQ(env_unregister_handler(env, SVC_ROUTER_CHANNEL_APPLY.id, refuse, nullptr),
                  TARN_S_OK);
    }
    EXPECT_GT(refusers, 0u);
    ASSERT_EQ(attach(b), TARN_S_OK);
    EXPECT_EQ(tables(), everywhere({adapter_a, adapter_of(b)}));
}

TEST_F(Router, RoutesOfKindsAndTheirBuffers)
{
    const std::string a = segment("a.xml");
    const std::string b = segment("b.xml");
    ASSERT_EQ(attach(a), TARN_S_OK);
    ASSERT_EQ(attach(b), TARN_S_OK);

    TARN_ROUTE* all = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE_KIND, 2u, &all), TARN_S_OK);
    EXPECT_EQ(all->entry_count, 2u);
    EXPECT_EQ(all->group_count, 1u);
    EXPECT_EQ(all->group_limit, 1u);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_ADD_CHANNEL, all, 0u, std::uint8_t{1},
                           std::uint8_t{0}),
              TARN_E_BAD_OBJECT)
        << "a single group of two takes no new group";
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE_KIND, 1u, &all),
              TARN_E_INVALID_ARGUMENTS)
        << "the default route lives in RT";
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_FREE, all), TARN_S_OK);

    TARN_ROUTE* copy = nullptr;
    ASSERT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_CREATE_KIND, 1u, &copy), TARN_S_OK);
    EXPECT_EQ(copy->entry_count, 2u);
    EXPECT_EQ(copy->source, nullptr);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_RESOLVE, copy), TARN_S_OK);
    EXPECT_EQ(copy->entries[0].adapter, adapter_of(a));
    EXPECT_EQ(copy->entries[1].adapter, adapter_of(b));
    TARN_FRAME_BUFFER* buffer = nullptr;
    ASSERT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_GET_BUFFER, copy, 0u, &buffer), TARN_S_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_RELEASE_BUFFER, copy, buffer), TARN_S_OK);

    TARN_ROUTE* beyond = nullptr;
    ASSERT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_CREATE_KIND, 102u, &beyond), TARN_S_OK);
    EXPECT_EQ(beyond->entries[0].flags, TARN_ROUTE_ENTRY_FORCED);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_RESOLVE, beyond), TARN_E_ARRAY_BOUNDS);
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_GET_BUFFER, beyond, 0u, &buffer),
              TARN_E_FRAME_SEND)
        << "an unresolved entry has no adapter";

    // The default route becomes a copy of a route of channel 1 only; the route stays the caller's.
    TARN_ROUTE* second = nullptr;
    ASSERT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_CREATE_KIND, 101u, &second), TARN_S_OK);
    ASSERT_EQ(service_call(rt_, SVC_ROUTER_SET_DEFAULT_ROUTE, second), TARN_S_OK);
    std::uint32_t limit = 0;
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(default_route(&limit), (Entries{{1, 1}}));
    for (TARN_ROUTE* route : {copy, beyond, second}) {
        EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_FREE, route), TARN_S_OK);
    }
    EXPECT_EQ(service_call(rt_, SVC_ROUTER_ROUTE_FREE, static_cast<TARN_ROUTE*>(nullptr)),
              TARN_S_OK);
}

// The rules of adding entries, as a table of routes built step by step in the master.
TEST_F(Router, AddingEntries)
{
    struct Add {
        std::uint32_t channel;
        std::uint8_t new_group;
        std::uint8_t forced;
        TARN_RESULT result;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::uint32_t groups;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {"two groups", {{0, 1, 0, 0}, {1, 1, 1, 0}}, 2, TARN_ROUTE_UNSET},
        {"two groups take no entry for the current group",
         {{0, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, TARN_E_BAD_OBJECT}},
         2,
         TARN_ROUTE_UNSET},
        {"one group of two takes no new group",
         {{0, 1, 0, 0}, {1, 0, 0, 0}, {2, 1, 0, TARN_E_BAD_OBJECT}},
         1,
         1},
        {"one group takes no third entry", {{0, 1, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0x8027}}, 1, 1},
        {"an empty route has no current group",
         {{0, 0, 0, TARN_E_BAD_OBJECT}},
         0,
         TARN_ROUTE_UNSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TARN_ROUTE* route = nullptr;
        ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE, &route), TARN_S_OK);
        for (const Add& add : c.adds) {
            EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_ADD_CHANNEL, route, add.channel,
                                   add.new_group, add.forced),
                      add.result);
        }
        EXPECT_EQ(route->group_count, c.groups);
        EXPECT_EQ(route->group_limit, c.limit);
        for (std::uint32_t i = 0; i < route->entry_count; ++i) {
            EXPECT_EQ(route->entries[i].adapter, TARN_ROUTE_UNSET);
            EXPECT_EQ(route->entries[i].route, route);
        }
        EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_FREE, route), TARN_S_OK);
    }
}

TEST_F(Router, CopiesKnowTheirSource)
{
    TARN_ROUTE* route = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE_KIND, 100u, &route), TARN_S_OK);
    TARN_ROUTE* copy = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_COPY, route, &copy), TARN_S_OK);
    TARN_ROUTE* copy_of_copy = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_COPY, copy, &copy_of_copy), TARN_S_OK);
    EXPECT_EQ(copy_of_copy->entries[0].flags, TARN_ROUTE_ENTRY_FORCED);
    EXPECT_EQ(copy_of_copy->entries[0].route, copy_of_copy);
    std::uint8_t answer = 9;
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_IS_COPY_OF, route, copy_of_copy, &answer),
              TARN_S_OK);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_IS_COPY_OF, route, route, &answer), TARN_S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_IS_COPY_OF, copy_of_copy, route, &answer),
              TARN_S_OK);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_IS_COPY_OF, route, copy, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(
        service_call(master_, SVC_ROUTER_ROUTE_COPY, static_cast<TARN_ROUTE*>(nullptr), &copy),
        TARN_E_INVALID_POINTER);
    for (TARN_ROUTE* r : {copy_of_copy, copy, route}) {
        EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_FREE, r), TARN_S_OK);
    }
}

// The master hands the RT executor a default route, waiting itself or through the request.
TEST_F(Router, DefaultRoutesSubmittedFromTheMaster)
{
    const std::string a = segment("a.xml");
    const std::string b = segment("b.xml");
    ASSERT_EQ(attach(a), TARN_S_OK);
    ASSERT_EQ(attach(b), TARN_S_OK);
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    std::uint32_t limit = 0;

    TARN_ROUTE* second = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE_KIND, 101u, &second), TARN_S_OK);
    service_call(master_, SVC_MASTER_LOCK);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_SUBMIT, second,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    service_call(master_, SVC_MASTER_UNLOCK);
    EXPECT_EQ(default_route(&limit), (Entries{{1, 1}}));

    TARN_ROUTE* both = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_ROUTE_CREATE_KIND, 2u, &both), TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(master_, SVC_ROUTER_SUBMIT, both, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           &request),
              TARN_S_OK);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(outcome(TARN_S_PENDING, request), TARN_S_OK);
    EXPECT_EQ(default_route(&limit), (Entries{{1, 0}, {1, 1}}));
    EXPECT_EQ(limit, 1u);
    EXPECT_EQ(service_call(master_, SVC_ROUTER_SUBMIT, static_cast<TARN_ROUTE*>(nullptr),
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &request),
              TARN_E_INVALID_POINTER);
    for (TARN_ROUTE* route : {second, both}) {
        EXPECT_EQ(service_call(master_, SVC_ROUTER_ROUTE_FREE, route), TARN_S_OK);
    }
}

// The UTF-16 forms open and find the adapter through the network driver's UTF-16 services.
TEST_F(Router, UnicodeNamesAttachAndDetach)
{
    const std::string a = segment("a.xml");
    const std::u16string wide(a.begin(), a.end()); // the temporary folder's name is ASCII
    std::uint32_t index = 9;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT started =
        service_call(master_, SVC_ROUTER_ATTACH_ADAPTER_W, wide.c_str(), &index, nullptr, &request);
    ASSERT_EQ(outcome(started, request), TARN_S_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(tables(), everywhere({adapter_of(a)}));
    request = nullptr;
    started = service_call(master_, SVC_ROUTER_DETACH_ADAPTER_W, wide.c_str(), nullptr, &request);
    ASSERT_EQ(outcome(started, request), TARN_S_OK);
    EXPECT_EQ(tables(), everywhere({}));
    EXPECT_EQ(nic_requests(), (std::vector<std::string>{"claim a.xml", "release a.xml"}));
}

// ---- the frame path: frames numbered, sent, answered and forwarded
// --------------------------------

constexpr std::uint8_t kSlaves = 5; // examples/segments/basic.xml: each BRD counts every slave

// What the router's frame events and the raised events showed, recorded on the RT thread.
struct FrameSeen {
    char kind;             // 'F' fill, 'R' received, 'D' done, 'E' event
    TARN_TRANSFER* owner;  // null for an event
    std::uint32_t channel; // the event's code for an event
    std::uint32_t value;   // route-complete byte, result, or the event's first parameter
    std::vector<std::uint8_t> frame;
};

struct FrameLog {
    std::mutex lock;
    std::vector<FrameSeen> seen;

    void add(FrameSeen entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::move(entry));
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.clear();
    }
    std::vector<FrameSeen> snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::size_t count(char kind, TARN_TRANSFER* owner = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t n = 0;
        for (const FrameSeen& entry : seen) {
            n += entry.kind == kind && (owner == nullptr || entry.owner == owner) ? 1 : 0;
        }
        return n;
    }
};

std::vector<std::uint8_t> frame_bytes(const TARN_FRAME_BUFFER* chain)
{
    std::vector<std::uint8_t> bytes;
    for (const TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
        bytes.insert(bytes.end(), b->data, b->data + b->length);
        if ((b->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    return bytes;
}

TARN_RESULT log_fill(TARN_ENV*, void* context, TARN_TRANSFER* owner, TARN_FRAME_BUFFER* chain,
                     std::uint32_t channel)
{
    static_cast<FrameLog*>(context)->add({'F', owner, channel, 0, frame_bytes(chain)});
    return TARN_S_OK;
}
TARN_RESULT log_received(TARN_ENV*, void* context, TARN_TRANSFER* owner, TARN_FRAME_BUFFER* chain,
                         std::uint32_t channel, std::uint8_t complete)
{
    static_cast<FrameLog*>(context)->add({'R', owner, channel, complete, frame_bytes(chain)});
    return TARN_S_OK;
}
TARN_RESULT log_done(TARN_ENV*, void* context, TARN_TRANSFER* owner, TARN_FRAME_BUFFER* chain,
                     std::uint32_t channel, TARN_RESULT result)
{
    static_cast<FrameLog*>(context)->add({'D', owner, channel, result, frame_bytes(chain)});
    return TARN_S_OK;
}
TARN_RESULT log_raise(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1, std::uint32_t,
                      std::uint32_t)
{
    static_cast<FrameLog*>(context)->add({'E', nullptr, code, p1, {}});
    return TARN_S_OK;
}

// A task of the test's own: runs a function on the RT executor thread.
inline constexpr TaskService<0x7B0021> SVC_TEST_ON_RT{};
const TARN_TASK_DESC kOnRt = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_ON_RT.id};

struct OnRt {
    std::function<void(TARN_ENV*)> body;
    std::atomic<bool> done{false};
};

TARN_RESULT on_rt_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<OnRt*>(argument);
    job->body(env);
    job->done = true;
    return TARN_S_OK;
}

template <typename Condition> bool within_patience(Condition condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A frame of BRD datagrams of two data bytes each, built in a buffer taken through the route.
TARN_FRAME_BUFFER* brd_frame(TARN_ENV* rt, TARN_ROUTE* route, std::uint32_t datagrams)
{
    TARN_FRAME_BUFFER* buffer = nullptr;
    if (TARN_FAILED(service_call(rt, SVC_ROUTER_ROUTE_GET_BUFFER, route, 0u, &buffer)) ||
        buffer == nullptr) {
        return nullptr;
    }
    constexpr std::uint32_t kDatagram = 14;
    tarn::base::write_frame_header(buffer->data, static_cast<std::uint16_t>(datagrams * kDatagram));
    for (std::uint32_t i = 0; i < datagrams; ++i) {
        std::uint8_t* datagram = buffer->data + 16 + i * kDatagram;
        std::memset(datagram, 0, kDatagram);
        tarn::base::write_datagram_header(datagram, 7, 0x01300000u + i, 2, i + 1 < datagrams);
    }
    buffer->length = 16 + datagrams * kDatagram;
    return buffer;
}

// The frame number the router wrote: the first index byte, and with more than one datagram and
// the default pool the second one as the high byte.
std::uint32_t number_of(const std::vector<std::uint8_t>& frame)
{
    std::uint32_t number = frame.at(17);
    const bool more = (frame.at(23) & 0x80) != 0;
    if (more) {
        const std::uint32_t length = frame.at(22) | (frame.at(23) & 0x07) << 8;
        number |= static_cast<std::uint32_t>(frame.at(16 + length + 12 + 1)) << 8;
    }
    return number;
}

class RouterFrames : public Router {
protected:
    void SetUp() override
    {
        // These tests follow the events of every frame one by one: nothing is counted here.
        const std::string section = "[Channels]\n";
        const std::string uncounted = "eventhandler.count.milliseconds=0\n";
        const std::size_t at = master_section_.find(section);
        if (at == std::string::npos) {
            master_section_ += section + uncounted;
        } else {
            master_section_.insert(at + section.size(), uncounted);
        }
        Router::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(env_implement(rt_, SVC_TEST_ON_RT, on_rt_task, nullptr), TARN_S_OK);
        on_rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_ROUTER_FRAME_FILL, log_fill, &log_, 250);
            env_register_handler(rt, SVC_ROUTER_FRAME_RECEIVED, log_received, &log_, 250);
            env_register_handler(rt, SVC_ROUTER_FRAME_DONE, log_done, &log_, 250);
            env_register_handler(rt, SVC_EVENTHANDLER_RAISE, log_raise, &log_, 250);
        });
    }
    void TearDown() override
    {
        if (rt_ != nullptr && handle_ != 0) {
            on_rt([this](TARN_ENV* rt) {
                for (TARN_TRANSFER& owner : owners_) {
                    service_call(rt, SVC_ROUTER_FORGET_FRAMES, &owner);
                    service_call(rt, SVC_ROUTER_ROUTE_FREE, owner.route);
                }
                env_unregister_handler(rt, SVC_ROUTER_FRAME_FILL, log_fill, &log_);
                env_unregister_handler(rt, SVC_ROUTER_FRAME_RECEIVED, log_received, &log_);
                env_unregister_handler(rt, SVC_ROUTER_FRAME_DONE, log_done, &log_);
                env_unregister_handler(rt, SVC_EVENTHANDLER_RAISE, log_raise, &log_);
            });
        }
        Router::TearDown();
    }

    void on_rt(std::function<void(TARN_ENV*)> body)
    {
        OnRt job;
        job.body = std::move(body);
        ASSERT_EQ(service_call(master_, SVC_TASK_POST, &kOnRt,
                               reinterpret_cast<std::uintptr_t>(&job), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        ASSERT_TRUE(within_patience([&] { return job.done.load(); }));
    }

    // An owner with a route of a kind, resolved on the RT executor.
    TARN_TRANSFER* owner(std::uint32_t kind)
    {
        TARN_TRANSFER& made = owners_.emplace_back();
        on_rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_call(rt, SVC_ROUTER_ROUTE_CREATE_KIND, kind, &made.route), TARN_S_OK);
            EXPECT_EQ(service_call(rt, SVC_ROUTER_ROUTE_RESOLVE, made.route), TARN_S_OK);
        });
        return &made;
    }

    // Transmits a frame of the owner and flushes; the transmit's result.
    TARN_RESULT send(TARN_TRANSFER* from, std::uint32_t datagrams, bool forget_at_once = false)
    {
        TARN_RESULT result = kUnset;
        on_rt([&](TARN_ENV* rt) {
            TARN_FRAME_BUFFER* frame = brd_frame(rt, from->route, datagrams);
            result = frame == nullptr
                         ? TARN_E_NO_MEMORY
                         : service_call(rt, SVC_ROUTER_TRANSMIT, from->route, from, frame);
            if (TARN_FAILED(result) && frame != nullptr) {
                service_call(rt, SVC_ROUTER_ROUTE_RELEASE_BUFFER, from->route, frame);
            }
            if (forget_at_once) {
                service_call(rt, SVC_ROUTER_FORGET_FRAMES, from);
            }
            service_call(rt, SVC_ROUTER_FLUSH);
        });
        return result;
    }

    // Runs a case of both master ports on two channels opened by these names.
    void expect_two_port_case(const TwoPortCase& c, const std::string& port0,
                              const std::string& port1);

    static constexpr TARN_RESULT kUnset = 0xFFFFFFFFu;
    FrameLog log_;
    std::deque<TARN_TRANSFER> owners_;
};

// One channel: a frame of one datagram gets a number below 256, one of several datagrams a
// number from 256 up with its high byte in the second datagram; each is filled once, answered
// once with the segment's working counters and route complete, then done with 0. Numbers are
// reused in the order they were freed, so the next frame gets another number.
TEST_F(RouterFrames, FramesAreNumberedAnsweredAndDoneOnOneChannel)
{
    ASSERT_EQ(attach(segment("one.xml")), TARN_S_OK);
    const struct {
        std::uint32_t datagrams;
        bool high_table;
    } cases[] = {{1, false}, {3, true}, {1, false}, {2, true}};
    std::vector<std::uint32_t> numbers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagrams);
        TARN_TRANSFER* from = owner(1);
        ASSERT_EQ(send(from, c.datagrams), TARN_S_OK);
        ASSERT_TRUE(within_patience([&] { return log_.count('D', from) == 1; }));
        std::vector<FrameSeen> mine;
        for (const FrameSeen& entry : log_.snapshot()) {
            if (entry.owner == from) {
                mine.push_back(entry);
            }
        }
        ASSERT_EQ(mine.size(), 3u);
        EXPECT_EQ(mine[0].kind, 'F');
        EXPECT_EQ(mine[1].kind, 'R');
        EXPECT_EQ(mine[1].value, 1u) << "route complete on a one-channel route";
        EXPECT_EQ(mine[2].kind, 'D');
        EXPECT_EQ(mine[2].value, TARN_S_OK);
        const std::uint32_t number = number_of(mine[0].frame);
        EXPECT_EQ(number >= 256, c.high_table) << number;
        EXPECT_EQ(number_of(mine[1].frame), number) << "the answer carries the number";
        for (std::uint32_t i = 0; i < c.datagrams; ++i) {
            EXPECT_EQ(mine[1].frame.at(16 + i * 14 + 12), kSlaves) << "working counter " << i;
        }
        numbers.push_back(number);
        on_rt([&](TARN_ENV* rt) { service_call(rt, SVC_ROUTER_FORGET_FRAMES, from); });
    }
    EXPECT_NE(numbers[0], numbers[2]) << "the number freed first waits behind the others";
    EXPECT_NE(numbers[1], numbers[3]);
    EXPECT_EQ(log_.count('E'), 0u);
}

// An answer to a frame whose owner was forgotten (completed) before it came back raises the late
// frame's event with its number and reaches no owner.
TEST_F(RouterFrames, ALateAnswerRaisesItsEventAndReachesNobody)
{
    ASSERT_EQ(attach(segment("late.xml")), TARN_S_OK);
    TARN_TRANSFER* from = owner(1);
    ASSERT_EQ(send(from, 1, true), TARN_S_OK);
    ASSERT_TRUE(within_patience([&] { return log_.count('E') == 1; }));
    const std::vector<FrameSeen> seen = log_.snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, 'F');
    EXPECT_EQ(seen[1].channel, 0x10110006u);
    EXPECT_EQ(seen[1].value, number_of(seen[0].frame));
    EXPECT_EQ(log_.count('R'), 0u);
    EXPECT_EQ(log_.count('D'), 0u);
}

// The 256 numbers of the first table run out for frames of one datagram: the next transmit
// fails with 0x8001 and sends nothing; once the owner is forgotten the numbers are back.
// A frame too short for its datagram header is refused with 0x8029.
TEST_F(RouterFrames, NumbersRunOutAndComeBackAndShortFramesAreRefused)
{
    ASSERT_EQ(attach(segment("pool.xml")), TARN_S_OK);
    TARN_TRANSFER* many = owner(1);
    TARN_TRANSFER* last = owner(1);
    std::vector<TARN_RESULT> results;
    on_rt([&](TARN_ENV* rt) {
        std::vector<TARN_FRAME_BUFFER*> frames;
        for (int i = 0; i < 257; ++i) {
            many->route->entries[0].flags = 0; // sent again: a fresh entry each time
            TARN_FRAME_BUFFER* frame = brd_frame(rt, many->route, 1);
            const TARN_RESULT result =
                service_call(rt, SVC_ROUTER_TRANSMIT, many->route, many, frame);
            results.push_back(result);
            if (TARN_FAILED(result)) {
                service_call(rt, SVC_ROUTER_ROUTE_RELEASE_BUFFER, many->route, frame);
            }
        }
        service_call(rt, SVC_ROUTER_FORGET_FRAMES, many);
        service_call(rt, SVC_ROUTER_FLUSH);
    });
    // The RT executor takes at most 256 received frames while it is busy: the late answers are
    // let in before the next frame goes.
    ASSERT_TRUE(within_patience([&] { return log_.count('E') == 256; }))
        << "every answer of the forgotten owner is late";
    on_rt([&](TARN_ENV* rt) {
        TARN_FRAME_BUFFER* frame = brd_frame(rt, last->route, 1);
        results.push_back(service_call(rt, SVC_ROUTER_TRANSMIT, last->route, last, frame));
        last->route->entries[0].flags = 0; // the route's buffers come through unsent entries
        TARN_FRAME_BUFFER* shorter = brd_frame(rt, last->route, 1);
        ASSERT_NE(shorter, nullptr);
        shorter->length = 20;
        results.push_back(service_call(rt, SVC_ROUTER_TRANSMIT, last->route, last, shorter));
        service_call(rt, SVC_ROUTER_ROUTE_RELEASE_BUFFER, last->route, shorter);
        service_call(rt, SVC_ROUTER_FLUSH);
    });
    ASSERT_EQ(results.size(), 259u);
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(results[i], TARN_S_OK) << i;
    }
    EXPECT_EQ(results[256], TARN_E_NO_MEMORY);
    EXPECT_EQ(results[257], TARN_S_OK);
    EXPECT_EQ(results[258], TARN_E_BUILD_FRAME);
    ASSERT_TRUE(within_patience([&] { return log_.count('D', last) == 1; }));
    EXPECT_EQ(log_.count('E'), 256u);
    EXPECT_EQ(log_.count('F', many), 256u);
    EXPECT_EQ(log_.count('R', many), 0u);
}

// The driver's wait goes through the master's handle; a handle that names no master is refused.
TEST_F(RouterFrames, TheDriverWaitTakesTheMastersHandle)
{
    EXPECT_EQ(TarnDriverWait(handle_, 0, 0, 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnDriverWait(handle_ + 0x100, 0, 0, 0, 0), TARN_E_BAD_OBJECT);
}

// ---- the whole transport: the scheduler's transfers through the router over the segment ------

struct Counted {
    std::atomic<int> completions{0};
    std::atomic<std::uint32_t> first_byte{0xFFFFFFFFu};
};

void count_completion(TARN_ENV*, void* context, std::uint8_t*, std::uint32_t, std::uint32_t)
{
    ++static_cast<Counted*>(context)->completions;
}

TARN_RESULT count_send(TARN_ENV*, void* context, std::uint32_t, TARN_FRAME_BUFFER*)
{
    ++*static_cast<std::atomic<int>*>(context);
    return TARN_S_OK;
}

// A received frame spoiled before the router sees it, as a hostile or broken peer would send it:
// its second datagram claims one data byte more than the frame has, or has another command.
TARN_RESULT spoil_second_length(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    const std::uint32_t first = chain->data[22] | (chain->data[23] & 0x07) << 8;
    chain->data[16 + first + 12 + 6] += 1;
    return TARN_S_OK;
}
TARN_RESULT spoil_second_command(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    const std::uint32_t first = chain->data[22] | (chain->data[23] & 0x07) << 8;
    chain->data[16 + first + 12] = 8; // BWR for the BRD sent
    return TARN_S_OK;
}

TARN_SCHEDULER_STATE* scheduler_of(TARN_ENV* env)
{
    void* context = nullptr;
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context);
    return scheduler_state_of(env, context);
}

std::atomic<int>* g_polls = nullptr;

TARN_RESULT count_poll(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER**)
{
    ++*g_polls;
    return TARN_S_OK;
}

class Transport : public RouterFrames {
protected:
    void SetUp() override
    {
        RouterFrames::SetUp();
        ASSERT_EQ(attach(segment("transport.xml")), TARN_S_OK);
        on_rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, count_send, &sends_, 250);
        });
    }
    void TearDown() override
    {
        if (rt_ != nullptr && handle_ != 0) {
            on_rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, count_send, &sends_);
            });
        }
        for (TARN_COMMAND* command : commands_) {
            service_call(master_, SVC_SCHEDULER_COMMAND_FREE, command);
        }
        for (TARN_COMMAND_LIST* list : lists_) {
            service_call(master_, SVC_SCHEDULER_LIST_FREE, list);
        }
        RouterFrames::TearDown();
    }

    // How often the adapters are polled while the RT environment sees three cycle events.
    int polls_in_three_cycles(std::uint32_t* channels)
    {
        std::atomic<int> polls{0};
        g_polls = &polls;
        on_rt([&](TARN_ENV* rt) {
            EXPECT_EQ(env_register_handler(rt, SVC_NETDRV_POLL, count_poll, nullptr, 250),
                      TARN_S_OK);
            *channels = router_of(rt)->count;
            for (int cycle = 0; cycle < 3; ++cycle) {
                EXPECT_EQ(service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000}),
                          TARN_S_OK);
            }
        });
        // The jobs the events posted have run before this one.
        on_rt([&](TARN_ENV* rt) {
            env_unregister_handler(rt, SVC_NETDRV_POLL, count_poll, nullptr);
        });
        g_polls = nullptr;
        return polls.load();
    }

    // A BRD command of the master environment with a completion counter.
    TARN_COMMAND* brd(std::uint16_t offset, std::uint32_t data_length, Counted* counted)
    {
        TARN_COMMAND* command = nullptr;
        EXPECT_EQ(service_call(master_, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{offset} << 16,
                               TARN_COMMAND_TYPE{7}, data_length, &command),
                  TARN_S_OK);
        service_call(master_, SVC_SCHEDULER_COMMAND_SET_COMPLETION, command, count_completion,
                     static_cast<void*>(counted));
        commands_.push_back(command);
        return command;
    }
    TARN_COMMAND_LIST* list_of(std::initializer_list<TARN_COMMAND*> members)
    {
        TARN_COMMAND_LIST* list = nullptr;
        EXPECT_EQ(service_call(master_, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
        for (TARN_COMMAND* command : members) {
            EXPECT_EQ(service_call(master_, SVC_SCHEDULER_LIST_ADD, list, command), TARN_S_OK);
        }
        lists_.push_back(list);
        return list;
    }
    // Queues a command or list from the master environment at a priority; its request.
    TARN_ASYNC_REQUEST* queue(void* object, std::uint32_t priority = 8)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        EXPECT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_SET_PRIORITY, request, priority),
                  TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_SCHEDULER_QUEUE, object, &request), TARN_S_OK);
        return request;
    }
    TARN_RESULT result_of(TARN_ASYNC_REQUEST* request)
    {
        service_call(master_, SVC_MASTER_LOCK);
        const TARN_RESULT result = service_call(master_, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master_, SVC_ASYNCREQ_FIRE, request);
        service_call(master_, SVC_MASTER_UNLOCK);
        return result;
    }
    // The datagram addresses' offsets of the frames filled, frame by frame.
    std::vector<std::vector<std::uint16_t>> filled_offsets()
    {
        std::vector<std::vector<std::uint16_t>> frames;
        for (const FrameSeen& seen : log_.snapshot()) {
            if (seen.kind != 'F') {
                continue;
            }
            std::vector<std::uint16_t> offsets;
            for (std::size_t at = 16; at + 12 <= seen.frame.size();) {
                offsets.push_back(
                    static_cast<std::uint16_t>(seen.frame[at + 4] | seen.frame[at + 5] << 8));
                const std::size_t length = seen.frame[at + 6] | (seen.frame[at + 7] & 0x07) << 8;
                const bool more = (seen.frame[at + 7] & 0x80) != 0;
                at += length + 12;
                if (!more) {
                    break;
                }
            }
            frames.push_back(offsets);
        }
        return frames;
    }

    std::atomic<int> sends_{0};
    std::vector<TARN_COMMAND*> commands_;
    std::vector<TARN_COMMAND_LIST*> lists_;
};

// Three single commands of 50 bytes on the default route leave merged into one frame of
// 16 + 150 bytes, each answered once with the segment's working counter.
TEST_F(Transport, ThreeSingleCommandsLeaveInOneFrame)
{
    Counted counted[3];
    std::uint16_t wkc[3] = {0, 0, 0};
    std::vector<TARN_ASYNC_REQUEST*> requests;
    for (std::uint16_t i = 0; i < 3; ++i) {
        TARN_COMMAND* command = brd(static_cast<std::uint16_t>(0x100 + i), 38, &counted[i]);
        service_call(master_, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkc[i]);
        requests.push_back(queue(command));
    }
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
              TARN_S_OK);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result_of(requests[i]), TARN_S_OK) << i;
        EXPECT_EQ(counted[i].completions.load(), 1) << i;
        EXPECT_EQ(wkc[i], kSlaves) << i;
    }
    const std::vector<FrameSeen> seen = log_.snapshot();
    std::vector<std::size_t> filled;
    for (const FrameSeen& entry : seen) {
        if (entry.kind == 'F') {
            filled.push_back(entry.frame.size());
        }
    }
    EXPECT_EQ(filled, (std::vector<std::size_t>{166}));
    EXPECT_EQ(filled_offsets(), (std::vector<std::vector<std::uint16_t>>{{0x100, 0x101, 0x102}}));
    EXPECT_EQ(sends_.load(), 1);
}

// Lists queued at priorities 5 and then 12 leave highest first; with all at once one driver
// send carries both, without it each priority is flushed on its own.
TEST_F(Transport, PrioritiesOrderThePackingAndAllAtOnceTheFlushes)
{
    const struct {
        std::uint8_t all_at_once;
        int sends;
    } cases[] = {{1, 1}, {0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.all_at_once});
        log_.clear();
        sends_ = 0;
        on_rt([&](TARN_ENV* rt) { scheduler_of(rt)->all_at_once = c.all_at_once; });
        Counted low_done;
        Counted high_done;
        TARN_ASYNC_REQUEST* low = queue(list_of({brd(0x205, 2, &low_done)}), 5);
        TARN_ASYNC_REQUEST* high = queue(list_of({brd(0x212, 2, &high_done)}), 12);
        ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
                  TARN_S_OK);
        EXPECT_EQ(result_of(low), TARN_S_OK);
        EXPECT_EQ(result_of(high), TARN_S_OK);
        EXPECT_EQ(filled_offsets(), (std::vector<std::vector<std::uint16_t>>{{0x212}, {0x205}}));
        EXPECT_EQ(sends_.load(), c.sends);
        EXPECT_EQ(low_done.completions.load(), 1);
        EXPECT_EQ(high_done.completions.load(), 1);
    }
}

// A frame whose answer fails a check at its second datagram is refused whole: neither command is
// delivered, no answer is reported, it is counted with its reason and raises the parse error, and
// its transfer ends as one that got no answer, when its time is up; it is not sent again.
TEST_F(Transport, AnAnswerThatFailsItsCheckIsRefusedWholeAndCounted)
{
    const struct {
        const char* name;
        decltype(SVC_NETDRV_FRAME_RECEIVED)::Handler spoil;
        TARN_RESULT reason;
        std::uint32_t TARN_ROUTER_RECEIVE_STATISTICS::*count;
    } cases[] = {
        {"a datagram beyond the frame", spoil_second_length, TARN_E_FRAME_SIZE,
         &TARN_ROUTER_RECEIVE_STATISTICS::bad_length},
        {"another command", spoil_second_command, TARN_E_INVALID_COMMAND_TYPE,
         &TARN_ROUTER_RECEIVE_STATISTICS::not_as_sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        TARN_ROUTER_RECEIVE_STATISTICS before{};
        ASSERT_EQ(service_call(master_, SVC_ROUTER_GET_RECEIVE_STATISTICS, &before), TARN_S_OK);
        on_rt([&](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_FRAME_RECEIVED, c.spoil, nullptr, 251);
        });
        Counted first;
        Counted second;
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT, request,
                               std::uint64_t{0}),
                  TARN_S_OK);
        ASSERT_EQ(service_call(
                      master_, SVC_SCHEDULER_QUEUE,
                      static_cast<void*>(list_of({brd(0x300, 2, &first), brd(0x301, 4, &second)})),
                      &request),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
                  TARN_S_OK);
        TARN_ROUTER_RECEIVE_STATISTICS after{};
        ASSERT_TRUE(within_patience([&] {
            service_call(master_, SVC_ROUTER_GET_RECEIVE_STATISTICS, &after);
            return after.refused == before.refused + 1;
        }));
        EXPECT_EQ(after.*c.count, before.*c.count + 1);
        on_rt([&](TARN_ENV* rt) {
            env_unregister_handler(rt, SVC_NETDRV_FRAME_RECEIVED, c.spoil, nullptr);
            // Its transferring deadline, the moment it left, has passed.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            service_call_task(rt, SVC_SCHEDULER_EXPIRE.id, TARN_S_OK, 0);
        });
        EXPECT_EQ(result_of(request), TARN_E_FRAME_WAIT_TIMEOUT);
        EXPECT_EQ(first.completions.load(), 0);
        EXPECT_EQ(second.completions.load(), 0);
        EXPECT_EQ(log_.count('F'), 1u) << "sent once";
        EXPECT_EQ(log_.count('R'), 0u) << "no answer reported";
        std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
        for (const FrameSeen& seen : log_.snapshot()) {
            if (seen.kind == 'E') {
                events.emplace_back(seen.channel, seen.value);
            }
        }
        EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                              {0x1003000Au, c.reason}, {0x10030012u, TARN_E_FRAME_WAIT_TIMEOUT}}));
    }
}

// A list, and three single commands merged into one frame, each through the whole transport
// with the frame log on: the one record of each has every stage in order, dispatched, sent,
// handed to channel 0 with the frame's size and answered there with it, the answer copied, and
// it is done, so a read hands it out.
// The frame log's record of one transfer, read once it has finished: every stage in order,
// dispatched, sent, handed to channel 0 with the frame's size and answered there with it, the
// answer copied, and done.
void expect_every_stage(TARN_HANDLE master, std::uint16_t size)
{
    std::uint8_t records[2 * TARN_FRAMELOG_RECORD_SIZE] = {};
    std::uint32_t count = 0;
    ASSERT_EQ(TarnGetLastFrames(master, 2, &count, records), TARN_S_OK)
        << "0 with a finished record; 9 while its transfer is open, 2 with none";
    ASSERT_EQ(count, 1u);
    const std::uint8_t* r = records;
    using tarn::base::load_u16;
    using tarn::base::load_u32;
    using tarn::base::load_u64;
    const std::uint64_t dispatched = load_u64(r + 14);
    const std::uint64_t sent = load_u64(r + 6);
    const std::uint64_t transmit = load_u64(r + 22);
    const std::uint64_t received = load_u64(r + 38);
    EXPECT_EQ(load_u16(r + 4), 1u) << "not a process-image frame";
    EXPECT_NE(sent, 0u);
    EXPECT_LE(dispatched, sent);
    EXPECT_LE(sent, transmit);
    EXPECT_LE(transmit, received);
    EXPECT_NE(received, 0u);
    EXPECT_EQ(load_u16(r + 30), 0u) << "transmit channel";
    EXPECT_EQ(load_u16(r + 32), size) << "transmit size";
    EXPECT_EQ(load_u32(r + 34), TARN_S_OK) << "transmit result";
    EXPECT_EQ(load_u16(r + 46), 0u) << "receive channel";
    EXPECT_EQ(load_u16(r + 48), size) << "receive size";
    EXPECT_EQ(load_u32(r + 50), TARN_S_OK) << "receive result";
    EXPECT_NE(load_u64(r + 54), 0u) << "the answer was copied";
    EXPECT_LT(load_u64(r + 54), 30'000'000'000u) << "the copy's time, not a time stamp";
    EXPECT_GE(load_u64(r + 66), transmit) << "last transmit";
    EXPECT_EQ(TarnGetLastFrames(master, 2, &count, records), TARN_S_NO_MORE_ITEMS);
}

TEST_F(Transport, ATransfersFrameLogRecordHasEveryStage)
{
    const struct {
        const char* name;
        bool merged;
        std::uint16_t size; // of the list or of the merged frame's list
    } cases[] = {{"merged single commands", true, 16 + 3 * 50}, {"list", false, 16 + 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t log_id = 0;
        ASSERT_EQ(TarnEnableFrameLogger(handle_, 1, 0, 8, &log_id), TARN_S_OK);
        Counted counted[3];
        std::vector<TARN_ASYNC_REQUEST*> requests;
        if (c.merged) {
            for (std::uint16_t i = 0; i < 3; ++i) {
                requests.push_back(
                    queue(brd(static_cast<std::uint16_t>(0x400 + i), 38, &counted[i])));
            }
        } else {
            requests.push_back(queue(list_of({brd(0x410, 2, &counted[0])})));
        }
        ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
                  TARN_S_OK);
        for (TARN_ASYNC_REQUEST* request : requests) {
            EXPECT_EQ(result_of(request), TARN_S_OK);
        }
        expect_every_stage(handle_, c.size);
        EXPECT_EQ(TarnEnableFrameLogger(handle_, 0, 0, 0, &log_id), TARN_S_OK);
    }
}

// The hardware-scheduled build: the driver's send scheduler hands the answer back in the
// buffers that were sent.
class TransportHardware : public Transport {
protected:
    void SetUp() override
    {
        master_section_ = "master.hwscheduler.enable=1\n";
        Transport::SetUp();
    }
};

// A list's record gets its receive stage and the copy of its answer in this build too.
TEST_F(TransportHardware, AListsFrameLogRecordHasEveryStage)
{
    std::uint32_t log_id = 0;
    ASSERT_EQ(TarnEnableFrameLogger(handle_, 1, 0, 8, &log_id), TARN_S_OK);
    Counted counted;
    TARN_ASYNC_REQUEST* request = queue(list_of({brd(0x410, 2, &counted)}));
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
              TARN_S_OK);
    EXPECT_EQ(result_of(request), TARN_S_OK);
    EXPECT_EQ(counted.completions.load(), 1);
    expect_every_stage(handle_, 16 + 14);
    EXPECT_EQ(TarnEnableFrameLogger(handle_, 0, 0, 0, &log_id), TARN_S_OK);
}

// ---- both master ports of one segment ------------------------------------------------------

// A closed ring and a break after each slave of the five-slave line, the cases the packet
// driver's own two-port tests run: a frame of a route of two groups leaves on channel 0; on the
// ring it arrives on channel 1 (not complete), is forwarded out of channel 1 and comes back on
// channel 0 complete; through a break it comes back on channel 0, is forwarded on channel 1 and
// comes back there complete. Every arrival is reported once, the frame is done once, and the
// working counter counts every slave once in the end.
void RouterFrames::expect_two_port_case(const TwoPortCase& c, const std::string& port0,
                                        const std::string& port1)
{
    log_.clear();
    ASSERT_EQ(attach(port0), TARN_S_OK);
    ASSERT_EQ(attach(port1), TARN_S_OK);
    // Answers in fresh buffers, as from a wire: the simulated driver's send scheduler, which
    // hands every sent frame back on its own adapter and so would double every arrival with
    // two ports, is for the hardware-scheduled build, and the attach has switched it off.
    const std::uint32_t ports[] = {adapter_of(port0), adapter_of(port1)};
    on_rt([&](TARN_ENV* rt) {
        for (const std::uint32_t port : ports) {
            std::uint32_t word = 0;
            std::uint32_t size = sizeof(word);
            EXPECT_EQ(service_call(rt, SVC_NETDRV_CONTROL6, port,
                                   std::uint32_t{TARN_PKTDRV_CONTROL_GET_CAPS},
                                   static_cast<const void*>(nullptr), 0u, static_cast<void*>(&word),
                                   &size),
                      TARN_S_OK);
            EXPECT_EQ(word & TARN_PKTDRV_CAP_SEND_SCHEDULER, 0u) << "port " << port;
        }
    });
    TARN_TRANSFER* from = owner(1);
    ASSERT_EQ(from->route->entry_count, 2u);
    ASSERT_EQ(send(from, 1), TARN_S_OK);
    ASSERT_TRUE(within_patience([&] { return log_.count('D', from) == 1; })) << [&] {
        std::string seen;
        for (const FrameSeen& entry : log_.snapshot()) {
            seen += std::string(1, entry.kind) + std::to_string(entry.channel) + "/" +
                    std::to_string(entry.value) + " ";
        }
        return seen;
    }();
    std::vector<std::tuple<char, std::uint32_t, std::uint32_t>> events;
    std::vector<std::uint8_t> wkc;
    for (const FrameSeen& seen : log_.snapshot()) {
        if (seen.owner == from) {
            events.emplace_back(seen.kind, seen.channel, seen.value);
            if (seen.kind == 'R') {
                wkc.push_back(seen.frame.at(16 + 12));
            }
        }
    }
    const bool ring = c.break_after < 0;
    const std::uint32_t first = ring ? 1 : 0; // the channel the first arrival comes on
    const std::uint32_t last = ring ? 0 : 1;
    const auto first_wkc = static_cast<std::uint8_t>(ring ? kSlaves : c.break_after + 1);
    EXPECT_EQ(
        events,
        (std::vector<std::tuple<char, std::uint32_t, std::uint32_t>>{
            {'F', 0, 0}, {'R', first, 0}, {'F', 1, 0}, {'R', last, 1}, {'D', last, TARN_S_OK}}));
    EXPECT_EQ(wkc, (std::vector<std::uint8_t>{first_wkc, kSlaves}));
    EXPECT_EQ(log_.count('E'), 0u);
    on_rt([&](TARN_ENV* rt) {
        service_call(rt, SVC_ROUTER_FORGET_FRAMES, from);
        service_call(rt, SVC_ROUTER_ROUTE_FREE, from->route);
        from->route = nullptr;
    });
    ASSERT_EQ(detach(1), TARN_S_OK);
    ASSERT_EQ(detach(0), TARN_S_OK);
}

// In process: both ports of the simulated segment, "sim:<file>" and "sim:<file>#1".
TEST_F(RouterFrames, ARingAndALineBreakAtEachPositionFinishTheFrameOnce)
{
    static_assert(kSlaves == tarn::pktdrv::test::kTwoPortSlaves);
    for (const TwoPortCase& c : tarn::pktdrv::test::two_port_cases()) {
        SCOPED_TRACE(c.name);
        const tarn::pktdrv::test::SegmentFolder folder(tarn::pktdrv::test::two_port_devices(),
                                                       tarn::pktdrv::test::two_port_faults(c));
        const std::string name = "sim:" + folder.path();
        expect_two_port_case(c, name, name + "#1");
    }
}

// Over the wire: tarn-sim serves the segment's two ports on two veth pairs, the master's
// AF_PACKET channels sit on the other ends, in a namespace of their own; tshark captures both
// and must decode every frame without a malformed frame or an expert warning.
class RouterOnTheWire : public RouterFrames {
protected:
    void before_master() override
    {
        std::string why_not;
        veth_ = tarn::pktdrv::test::VethPair::create(why_not);
        if (!veth_) {
            GTEST_SKIP() << "skipped: " << why_not;
        }
        if (tarn::pktdrv::test::run_command("command -v tshark") != 0) {
            GTEST_SKIP() << "skipped: tshark is not installed (tools/setup.sh installs it)";
        }
        ASSERT_TRUE(veth_->add_pair(sim_second_, master_second_, why_not)) << why_not;
        // The resource manager is reached over the loopback of the master's namespace.
        ASSERT_EQ(tarn::pktdrv::test::run_command("ip -n " + veth_->master_namespace() +
                                                  " link set lo up"),
                  0);
        // The master's threads and sockets start from here, in the master's namespace.
        ASSERT_TRUE(veth_->enter_master(why_not)) << why_not;
    }
    void TearDown() override
    {
        RouterFrames::TearDown();
        if (veth_) {
            veth_->leave();
        }
        if (sim_ && sim_->running()) {
            sim_->stop(SIGKILL);
        }
        veth_.reset();
    }

    // Serves a case's segment until the next call or the end.
    void serve(const tarn::pktdrv::test::SegmentFolder& folder)
    {
        if (sim_ && sim_->running()) {
            sim_->stop(SIGTERM);
        }
        sim_ = std::make_unique<tarn::pktdrv::test::ChildProcess>();
        std::vector<std::string> argv = veth_->in_namespace(veth_->sim_namespace());
        argv.insert(argv.end(), {TARN_SIM_PATH, "--secondary", sim_second_, veth_->sim_interface(),
                                 folder.path()});
        std::string error;
        ASSERT_TRUE(sim_->start(argv, error)) << error;
        ASSERT_TRUE(sim_->wait_for_output("tarn-sim: serving", tarn::pktdrv::test::kPatience))
            << sim_->output();
    }

    std::unique_ptr<tarn::pktdrv::test::VethPair> veth_;
    std::unique_ptr<tarn::pktdrv::test::ChildProcess> sim_;
    std::string sim_second_;
    std::string master_second_;
};

TEST_F(RouterOnTheWire, ARingAndALineBreakAtEachPositionFinishTheFrameOnce)
{
    const std::string capture =
        (fs::temp_directory_path() / ("tarn-router-e2e-" + std::to_string(getpid()) + ".pcapng"))
            .string();
    tarn::pktdrv::test::ChildProcess tshark;
    std::vector<std::string> argv = veth_->in_namespace(veth_->master_namespace());
    argv.insert(argv.end(), {"tshark", "-n", "-i", veth_->master_interface(), "-i", master_second_,
                             "-f", "ether proto 0x88a4", "-w", capture});
    std::string error;
    ASSERT_TRUE(tshark.start(argv, error)) << error;
    ASSERT_TRUE(tshark.wait_for_output("Capture started", tarn::pktdrv::test::kPatience))
        << tshark.output();
    for (const TwoPortCase& c : tarn::pktdrv::test::two_port_cases()) {
        SCOPED_TRACE(c.name);
        const tarn::pktdrv::test::SegmentFolder folder(tarn::pktdrv::test::two_port_devices(),
                                                       tarn::pktdrv::test::two_port_faults(c));
        serve(folder);
        expect_two_port_case(c, veth_->master_interface(), master_second_);
    }
    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tshark.stop(SIGINT), 0) << tshark.output();
    std::string count;
    ASSERT_EQ(tarn::pktdrv::test::run_command(
                  "tshark -n -r " + capture + " -Y ecat 2>/dev/null | wc -l", &count),
              0);
    // Four frames on the wire per case: sent, back, forwarded, back.
    EXPECT_GE(std::stoi(count), 4 * static_cast<int>(tarn::pktdrv::test::two_port_cases().size()))
        << count;
    std::string flagged;
    ASSERT_EQ(tarn::pktdrv::test::run_command("tshark -n -r " + capture +
                                                  " -Y '_ws.malformed || _ws.expert' 2>/dev/null",
                                              &flagged),
              0);
    EXPECT_EQ(flagged, "") << "frames with a malformed part or an expert warning";
    std::remove(capture.c_str());
}

// The frames handed to the driver, each with its adapter and bytes.
struct SentFrames {
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames;
};

TARN_RESULT record_sent(TARN_ENV*, void* context, std::uint32_t adapter, TARN_FRAME_BUFFER* chain)
{
    auto* sent = static_cast<SentFrames*>(context);
    const std::lock_guard<std::mutex> guard(sent->lock);
    for (const TARN_FRAME_BUFFER* at = chain; at != nullptr;) {
        sent->frames.emplace_back(adapter, frame_bytes(at));
        while (at != nullptr && (at->flags & TARN_FRAME_FLAG_END_OF_FRAME) == 0) {
            at = at->next;
        }
        at = at != nullptr ? at->next : nullptr;
    }
    return TARN_S_OK;
}

// A route of one group of both ports of a closed ring: the frame leaves on both channels at once,
// each copy with the data the owner filled in (not the zeroed buffer it was copied from before
// the fill), and each copy's answer comes back on the other channel. Neither answer has an entry
// left to be forwarded to: none is sent out again (which would run its datagrams once more), and
// the frame is done once both have come back.
TEST_F(Transport, AGroupOfTwoChannelsSendsTheFilledFrameOnBothAndNoAnswerAgain)
{
    ASSERT_EQ(attach(segment("transport.xml") + "#1"), TARN_S_OK);
    SentFrames sent;
    on_rt(
        [&](TARN_ENV* rt) { env_register_handler(rt, SVC_NETDRV_SEND, record_sent, &sent, 251); });
    static const std::uint8_t kData[] = {0xA5, 0x5A};
    TARN_COMMAND* write = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x1800} << 16,
                           TARN_COMMAND_TYPE{8}, 2u, &write),
              TARN_S_OK);
    commands_.push_back(write);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, write,
                           static_cast<const std::uint8_t*>(kData)),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, request, 2u), TARN_S_OK);
    ASSERT_EQ(
        service_call(master_, SVC_SCHEDULER_QUEUE, static_cast<void*>(list_of({write})), &request),
        TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
              TARN_S_OK);
    EXPECT_EQ(result_of(request), TARN_S_OK);
    // Late copies would come within the cycle's time; give them room.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_rt([&](TARN_ENV* rt) { env_unregister_handler(rt, SVC_NETDRV_SEND, record_sent, &sent); });
    const std::lock_guard<std::mutex> guard(sent.lock);
    ASSERT_GE(sent.frames.size(), 2u);
    EXPECT_NE(sent.frames[0].first, sent.frames[1].first);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [adapter, frame] = sent.frames[i];
        ASSERT_GE(frame.size(), 16u + 12u + 2u);
        EXPECT_EQ(frame[16], 8u) << "BWR on adapter " << adapter;
        EXPECT_EQ(frame[16 + 10], 0xA5) << "adapter " << adapter;
        EXPECT_EQ(frame[16 + 11], 0x5A) << "adapter " << adapter;
    }
    EXPECT_EQ(sent.frames.size(), 2u) << "an answer was sent out again";
    // Both copies came back, and the frame was done once.
    EXPECT_EQ(log_.count('R'), 2u);
    EXPECT_EQ(log_.count('D'), 1u);
}

// A driver that refuses every list it is handed, taking none of its buffers.
TARN_RESULT refuse_send(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER*)
{
    return TARN_E_INVALID_ARGUMENTS;
}

// A list the driver refuses ends its transfer at once with the driver's error, not after the
// transferring time-out (0x8605) for an answer that cannot come.
TEST_F(Transport, ASendTheDriverRefusesEndsItsTransfersAtOnceWithItsError)
{
    // The send event's hooks make way for a driver that refuses.
    std::vector<std::tuple<TARN_SERVICE_HANDLER, void*, std::uint8_t>> hooks;
    on_rt([&](TARN_ENV* rt) {
        const TARN_SERVICE_SLOT& slot = rt->slots[env_slot_number(SVC_NETDRV_SEND.id)];
        for (const TARN_SERVICE_SLOT* at = slot.handler != nullptr ? &slot : nullptr; at != nullptr;
             at = at->next) {
            hooks.emplace_back(at->handler, at->context, at->priority);
        }
        for (const auto& [handler, context, priority] : hooks) {
            env_unregister_handler(rt, SVC_NETDRV_SEND.id, handler, context);
        }
        env_register_handler(rt, SVC_NETDRV_SEND, refuse_send, nullptr, 127);
    });
    // A transferring time-out far longer than the test: only the refusal can end the transfer.
    Counted done;
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT, request,
                           std::uint64_t{3600} * 1000000000u),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_QUEUE,
                           static_cast<void*>(list_of({brd(0x400, 2, &done)})), &request),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
              TARN_S_OK);
    EXPECT_EQ(result_of(request), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(done.completions.load(), 0);
    on_rt([&](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_NETDRV_SEND, refuse_send, nullptr);
        for (const auto& [handler, context, priority] : hooks) {
            env_register_handler(rt, SVC_NETDRV_SEND.id, handler, context, priority);
        }
    });
}

// Two single commands merged into one frame with retry counts 3 and 0: each time the frame times
// out (0x8605) the first is queued again with one retry less and the second completes with the
// time-out at the first. The third frame is answered and completes the first command; the
// answers of the two timed-out frames come late and reach nobody.
TEST_F(Transport, TimedOutMergedFramesRetryTheirCommandsAndTheirLateAnswersChangeNothing)
{
    Counted retried;
    Counted once;
    std::uint16_t wkc = 0;
    TARN_RESULT once_result = 0;
    std::vector<TARN_COMMAND*> made;
    on_rt([&](TARN_ENV* rt) {
        TARN_SCHEDULER_STATE* state = scheduler_of(rt);
        const struct {
            std::uint16_t offset;
            std::uint32_t retries;
            Counted* counted;
        } commands[] = {{0x400, 3, &retried}, {0x401, 0, &once}};
        TARN_ASYNC_REQUEST* requests[2] = {};
        for (std::size_t i = 0; i < 2; ++i) {
            TARN_COMMAND* command = nullptr;
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE,
                                   std::uint32_t{commands[i].offset} << 16, TARN_COMMAND_TYPE{7},
                                   2u, &command),
                      TARN_S_OK);
            made.push_back(command);
            service_call(rt, SVC_SCHEDULER_COMMAND_SET_MODE, command, commands[i].retries);
            service_call(rt, SVC_SCHEDULER_COMMAND_SET_COMPLETION, command, count_completion,
                         static_cast<void*>(commands[i].counted));
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_CREATE, &requests[i]), TARN_S_OK);
            service_call(rt, SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT, requests[i],
                         std::uint64_t{0});
            ASSERT_EQ(
                service_call(rt, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &requests[i]),
                TARN_S_OK);
        }
        service_call(rt, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, made[0], &wkc);
        std::uintptr_t once_transfer = 0;
        service_call(rt, SVC_ASYNCREQ_GET_USER_DATA, requests[1], &once_transfer);
        for (int round = 0; round < 2; ++round) {
            state->budget = 12000;
            service_call_task(rt, SVC_SCHEDULER_RUN.id, TARN_S_OK, 0);
            // Past the transferring deadline, which is the moment the frame left.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            service_call_task(rt, SVC_SCHEDULER_EXPIRE.id, TARN_S_OK, 0);
            if (round == 0) {
                once_result = reinterpret_cast<TARN_TRANSFER*>(once_transfer)->result;
            }
        }
        // The next cycle sends the first command a third time.
        service_call(rt, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000});
    });
    ASSERT_TRUE(within_patience([&] { return retried.completions.load() == 1; }));
    ASSERT_TRUE(within_patience([&] { return log_.count('E') == 6; }));
    EXPECT_EQ(once_result, TARN_E_FRAME_WAIT_TIMEOUT);
    EXPECT_EQ(once.completions.load(), 0);
    EXPECT_EQ(wkc, kSlaves);
    EXPECT_EQ(log_.count('F'), 3u);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
    std::size_t late = 0;
    for (const FrameSeen& seen : log_.snapshot()) {
        if (seen.kind == 'E' && seen.channel == 0x10110006u) {
            ++late;
        } else if (seen.kind == 'E') {
            events.emplace_back(seen.channel, seen.value);
        }
    }
    EXPECT_EQ(late, 2u);
    EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {0x10030012u, TARN_E_FRAME_WAIT_TIMEOUT},
                          {0x20030018u, 2},
                          {0x10030012u, TARN_E_FRAME_WAIT_TIMEOUT},
                          {0x20030018u, 1}}));
    on_rt([&](TARN_ENV* rt) {
        for (TARN_COMMAND* command : made) {
            service_call(rt, SVC_SCHEDULER_COMMAND_FREE, command);
        }
    });
}

// The master's section sets the packing: without once per cycle a queued list leaves without
// waiting for a cycle time; the executor environments' states take the master's settings.
class TransportSettings : public Transport {
protected:
    void SetUp() override
    {
        master_section_ = "[Channels]\nscheduler.oncepercycle=0\nscheduler.allatonce=0\n"
                          "sendscheduler.retries=5\n";
        Transport::SetUp();
    }
};

TEST_F(TransportSettings, TheMastersSectionSetsThePacking)
{
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint32_t>> settings;
    for (const auto& executor : probe_.executors) {
        const TARN_SCHEDULER_STATE* state = scheduler_of(executor.first);
        ASSERT_NE(state, nullptr);
        settings.emplace_back(state->once_per_cycle, state->all_at_once, state->retries);
    }
    EXPECT_EQ(settings, (std::vector<std::tuple<std::uint8_t, std::uint8_t, std::uint32_t>>(
                            probe_.executors.size(), {0, 0, 5})));
    Counted done;
    TARN_ASYNC_REQUEST* request = queue(list_of({brd(0x500, 2, &done)}));
    EXPECT_EQ(result_of(request), TARN_S_OK) << "sent with no cycle time given";
    EXPECT_EQ(done.completions.load(), 1);
}

// The master's cycle event drives the expiry: a transfer past its queueing deadline stays queued
// until the next cycle event, which completes it with the send time-out and its event.
// As primary the expiry raises the send error; a secondary master (status bit 31) sends nothing
// and says nothing of it, and its transfer expires all the same.
TEST_F(Transport, ACycleEventExpiresATransferThatWaitedTooLong)
{
    for (const bool secondary : {false, true}) {
        SCOPED_TRACE(secondary ? "secondary" : "primary");
        log_.clear();
        Counted done;
        TARN_COMMAND* command = nullptr;
        TARN_ASYNC_REQUEST* request = nullptr;
        std::uintptr_t transfer = 0;
        TARN_RESULT before_cycle = 0;
        on_rt([&](TARN_ENV* rt) {
            TARN_ASYNC_REQUEST* changed = nullptr;
            service_call(rt, SVC_MASTERSTATUS_SET, secondary ? TARN_MASTERSTATUS_SECONDARY : 0u,
                         TARN_MASTERSTATUS_SECONDARY, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &changed);
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0x402} << 16,
                                   TARN_COMMAND_TYPE{7}, 2u, &command),
                      TARN_S_OK);
            service_call(rt, SVC_SCHEDULER_COMMAND_SET_COMPLETION, command, count_completion,
                         static_cast<void*>(&done));
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
            service_call(rt, SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, request,
                         std::uint64_t{0});
            service_call(rt, SVC_ASYNCREQ_GET_USER_DATA, request, &transfer);
            // No cycle time was given: the scheduling run waits, the transfer stays queued.
            ASSERT_EQ(service_call(rt, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request),
                      TARN_S_OK);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        on_rt(
            [&](TARN_ENV*) { before_cycle = reinterpret_cast<TARN_TRANSFER*>(transfer)->result; });
        EXPECT_NE(before_cycle, TARN_E_FRAME_SEND_TIMEOUT) << "nothing expires without a cycle";
        on_rt([&](TARN_ENV* rt) {
            EXPECT_EQ(service_broadcast(rt, SVC_MASTER_EVT_CYCLE, std::uint64_t{1000000}),
                      TARN_S_OK);
        });
        TARN_RESULT after_cycle = 0;
        ASSERT_TRUE(within_patience([&] {
            on_rt([&](TARN_ENV*) {
                after_cycle = reinterpret_cast<TARN_TRANSFER*>(transfer)->result;
            });
            return after_cycle == TARN_E_FRAME_SEND_TIMEOUT;
        }));
        on_rt([](TARN_ENV*) {}); // what the expiry raised has been raised
        std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
        for (const FrameSeen& seen : log_.snapshot()) {
            if (seen.kind == 'E') {
                events.emplace_back(seen.channel, seen.value);
            }
        }
        using Events = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
        const Events expected =
            secondary ? Events{} : Events{{0x10030011u, TARN_E_FRAME_SEND_TIMEOUT}};
        EXPECT_EQ(events, expected);
        EXPECT_EQ(done.completions.load(), 0) << "an expired command is not answered";
        on_rt([&](TARN_ENV* rt) {
            service_call(rt, SVC_ASYNCREQ_FIRE, request);
            service_call(rt, SVC_SCHEDULER_COMMAND_FREE, command);
            TARN_ASYNC_REQUEST* changed = nullptr;
            service_call(rt, SVC_MASTERSTATUS_SET, 0u, TARN_MASTERSTATUS_SECONDARY, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &changed);
        });
    }
}

TEST_F(Transport, WithoutPollingTheCycleEventPollsNoAdapter)
{
    std::uint32_t channels = 0;
    EXPECT_EQ(polls_in_three_cycles(&channels), 0);
    EXPECT_GE(channels, 1u);
}

// "tarnrouter.polling" set: every cycle event polls each channel's adapter once.
class TransportPolling : public Transport {
protected:
    void SetUp() override
    {
        master_section_ = "[Channels]\ntarnrouter.polling=1\n";
        Transport::SetUp();
    }
};

TEST_F(TransportPolling, EveryCycleEventPollsEachAdapterOnce)
{
    std::uint32_t channels = 0;
    const int polls = polls_in_three_cycles(&channels);
    ASSERT_GE(channels, 1u);
    EXPECT_EQ(polls, 3 * static_cast<int>(channels));
}

// A frame lost on the segment leaves its transfer in flight; detaching one of two channels fails
// it with 0x8605 at once.
TEST_F(Transport, DetachingOneOfTwoChannelsFailsWhatIsInFlight)
{
    const tarn::pktdrv::test::SegmentFolder folder(tarn::pktdrv::test::two_port_devices(),
                                                   "    <DropFrame Frame=\"1\"/>\n");
    const std::string name = "sim:" + folder.path();
    ASSERT_EQ(detach(0), TARN_S_OK); // the fixture's channel
    ASSERT_EQ(attach(name), TARN_S_OK);
    ASSERT_EQ(attach(name + "#1"), TARN_S_OK);
    Counted done;
    TARN_ASYNC_REQUEST* request = queue(list_of({brd(0x600, 2, &done)}));
    ASSERT_EQ(service_call(master_, SVC_SCHEDULER_SET_CYCLE_TIME, std::uint64_t{1000000}),
              TARN_S_OK);
    ASSERT_TRUE(within_patience([&] { return log_.count('F') == 1; }));
    ASSERT_EQ(detach(1), TARN_S_OK);
    EXPECT_EQ(result_of(request), TARN_E_FRAME_WAIT_TIMEOUT);
    EXPECT_EQ(done.completions.load(), 0);
    EXPECT_EQ(log_.count('R'), 0u);
}

} // namespace
