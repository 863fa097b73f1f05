// The creator's start-up failure paths with short module lists of their own: a module list that
// stops part-way leaves nothing of the creator behind, and the modules that ran before the failure
// give back what they took. And the library as the master layer reaches it: through the hooks
// the library start-up sets, and not at all without them.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar_test_support.h"
#include "core/resmgr/resmgr_test_support.h"
#include "master/config/masterconfig.h"
#include "master/creator/creator.h"
#include "resmgr/server.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_master.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn::resmgr::Server;
using tarn::resmgr::ServerOptions;

TARN_RESULT failing_entry(TARN_ENV*, void*)
{
    return TARN_E_NO_MEMORY;
}

class CreatorStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ServerOptions options;
        options.record = true;
        server_ = std::make_unique<Server>(options);
        point_settings_at(server_->endpoint(), 1);
        ASSERT_EQ(env_create(nullptr, &root_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (root_ != nullptr) {
            env_destroy(root_);
        }
        server_.reset();
        point_settings_at("127.0.0.1:5200", 0);
    }

    std::unique_ptr<Server> server_;
    TARN_ENV* root_ = nullptr;
};

TEST_F(CreatorStart, AModuleFailingAfterTheMasterConfigurationClosesTheConnection)
{
    const std::uint64_t before = env_bytes_in_use(root_);
    const TARN_MODULE_LIST_ENTRY modules[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
        {TARN_MODULE_MASTER_CONFIGURATION, "master configuration", masterconfig_module_entry},
        {0x06, "fails", failing_entry},
    };
    TARN_ENV* creator = nullptr;
    EXPECT_EQ(creator_setup_with_modules(root_, &creator, "", TarnGetINIParamsEx(), modules,
                                         std::size(modules)),
              TARN_E_MODULE_INIT);

    // The resource manager saw the library connect and go again, without a request between.
    EXPECT_TRUE(server_->wait_for_connections(0, std::chrono::seconds(5)));
    EXPECT_TRUE(server_->recorded_descriptions().empty());
    // Not half-started: no creator record, no creator or registrar service, no module context
    // and nothing left of the start-up in the root's heap.
    void* record = nullptr;
    EXPECT_EQ(env_get_user_object(root_, &record), TARN_S_OK);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(env_service_state(root_, SVC_CREATOR_CREATE_ENV.id), 0);
    EXPECT_EQ(env_service_state(root_, SVC_CREATOR_ON_STOPPING.id), 0);
    EXPECT_EQ(env_service_state(root_, SVC_REGISTRAR_GET_MODULE_CONTEXT.id), 0);
    EXPECT_EQ(env_service_state(root_, SVC_REGISTRAR_INSTALL.id), 0);
    EXPECT_EQ(env_bytes_in_use(root_), before);
}

// What the fake library start-up saw and answers.
struct FakeLibrary {
    TARN_ENV* root = nullptr;
    std::vector<std::string> calls;
};
FakeLibrary* g_fake = nullptr;

TARN_RESULT fake_init_once(const char* ini_path)
{
    g_fake->calls.push_back(std::string("once ") + (ini_path != nullptr ? ini_path : "null"));
    return TARN_E_ALREADY_INITIALIZED;
}

TARN_RESULT fake_start_explicit(const char* ini_path)
{
    g_fake->calls.push_back(std::string("explicit ") + (ini_path != nullptr ? ini_path : "null"));
    return TARN_E_NOT_INITIALIZED;
}

TARN_ENV* fake_root()
{
    return g_fake->root;
}

TEST(CreatorLibrary, WithoutTheStartUpTheLibraryIsNotStarted)
{
    library_set_hooks(nullptr);
    TARN_ENV* root = reinterpret_cast<TARN_ENV*>(0x1);
    EXPECT_EQ(library_get_default_env(&root), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(library_root_env(), nullptr);
    EXPECT_EQ(library_init_once(nullptr), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(library_start_explicit(nullptr), TARN_E_BAD_CONTEXT);
    // The exports that start the library on demand find none to start.
    TARN_HANDLE master = 0x77;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_BAD_CONTEXT);
    std::uint32_t count = 5;
    EXPECT_EQ(TarnMasterGetConfigurationsCount(&count), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(count, 5u);
}

TEST(CreatorLibrary, TheHooksOfTheStartUpAreWhatTheExportsReach)
{
    FakeLibrary fake;
    g_fake = &fake;
    const TARN_LIBRARY_HOOKS hooks = {fake_init_once, fake_start_explicit, fake_root};
    library_set_hooks(&hooks);
    ASSERT_EQ(env_create(nullptr, &fake.root), TARN_S_OK);
    TARN_ENV* root = nullptr;
    EXPECT_EQ(library_get_default_env(&root), TARN_S_OK);
    EXPECT_EQ(root, fake.root);
    EXPECT_EQ(library_root_env(), fake.root);
    // Start on demand, once started: "already started" is no error; the creator there is none.
    TARN_HANDLE master = 0x77;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(master, 0u);
    // The configuration names start the library for good; its refusal is the answer.
    std::uint32_t count = 5;
    EXPECT_EQ(TarnMasterGetConfigurationsCount(&count), TARN_E_NOT_INITIALIZED);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"once null", "explicit null"}));
    library_set_hooks(nullptr);
    EXPECT_EQ(library_root_env(), nullptr);
    env_destroy(fake.root);
    g_fake = nullptr;
}

} // namespace
