// Library start-up's failure paths with short module lists of their own: a module list that stops
// part-way leaves nothing of the creator behind, and the modules that ran before the failure give
// back what they took.
#include "core/registrar/registrar_test_support.h"
#include "core/resmgr/resmgr_test_support.h"
#include "master/config/masterconfig.h"
#include "master/creator/creator.h"
#include "resmgr/server.h"
#include "tarn/tarn_ini.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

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

} // namespace
