// Exports on the masters of the whole library, through the export helpers with the real master
// lock: exports racing TarnFreeMaster from several threads, and TarnFreeMaster called from inside
// an export on the same master. The modules are linked statically, so that the test can call the
// export helpers beside the C API.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "resmgr/server.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class MasterExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(library_get_default_env(&root_), TARN_S_OK);
    }
    void TearDown() override { TarnVoveDestroy(); }

    TARN_ENV* master_env(TARN_HANDLE master)
    {
        void* object = nullptr;
        service_call(root_, SVC_HANDLE_LOOKUP, master, TARN_HANDLE_KIND_MASTER, &object);
        return static_cast<TARN_ENV*>(object);
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_ENV* root_ = nullptr;
};

// An export as the master's exports are: its name, through the master's own service.
TARN_RESULT get_name(TARN_ENV* root, TARN_HANDLE master, char (&name)[64])
{
    std::uint32_t size = sizeof(name);
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, SVC_MASTER_GET_NAME, name, &size);
}

// The master lock entered late: in front of the master lock's own handler of the contract, a
// handler that lets a moment pass between the export's look-up and its lock, long enough for a
// free to run through. The lock entered is still the master's.
TARN_RESULT enter_master_lock_late(TARN_ENV*, void* context, TARN_ENV* object)
{
    auto* calls = static_cast<std::atomic<std::uint32_t>*>(context);
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (calls->fetch_add(1) % 4)));
    return service_call(object, SVC_MASTER_LOCK);
}

TEST_F(MasterExports, ExportsRacingTheFreeOfTheirMasterEndWithAStaleHandle)
{
    std::atomic<std::uint32_t> lock_calls{0};
    ASSERT_EQ(env_register_handler(root_, SVC_HANDLE_OBJECT_LOCK, enter_master_lock_late,
                                   &lock_calls, 200),
              TARN_S_OK);
    constexpr int kRounds = 100;
    constexpr int kThreads = 4;
    std::atomic<int> unexpected{0};
    for (int round = 0; round < kRounds; ++round) {
        TARN_HANDLE master = 0;
        ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK) << "round " << round;
        std::atomic<int> started{0};
        std::vector<std::thread> exporters;
        for (int t = 0; t < kThreads; ++t) {
            exporters.emplace_back([&] {
                ++started;
                for (;;) {
                    char name[64] = {};
                    const TARN_RESULT result = get_name(root_, master, name);
                    if (result == TARN_E_BAD_OBJECT) {
                        break;
                    }
                    if (result != TARN_S_OK || std::strcmp(name, TARN_MASTER_DEFAULT_NAME) != 0) {
                        ++unexpected;
                        break;
                    }
                }
            });
        }
        while (started.load() < kThreads) {
            std::this_thread::yield();
        }
        for (int spin = 0; spin < (round % 4) * 100; ++spin) {
            std::this_thread::yield();
        }
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK) << "round " << round;
        for (std::thread& exporter : exporters) {
            exporter.join();
        }
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
    env_unregister_handler(root_, SVC_HANDLE_OBJECT_LOCK, enter_master_lock_late, &lock_calls);
}

// A service of the master that frees the master from inside the export that called it.
struct FreeInside {
    TARN_HANDLE master = 0;
    TARN_RESULT freed = 0;
    TARN_RESULT name_after = 0;
};

inline constexpr Service<0x7E0010, FreeInside*> kFreeInside{};

TARN_RESULT free_inside(TARN_ENV* env, void*, FreeInside* inside)
{
    inside->freed = TarnFreeMaster(inside->master);
    char name[64] = {};
    std::uint32_t size = sizeof(name);
    inside->name_after = service_call(env, SVC_MASTER_GET_NAME, name, &size);
    return TARN_S_OK;
}

TEST_F(MasterExports, AFreeFromInsideAnExportOnTheMasterIsRefused)
{
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    ASSERT_EQ(env_implement(master_env(master), kFreeInside, free_inside, nullptr), TARN_S_OK);
    FreeInside inside;
    inside.master = master;
    EXPECT_EQ(handle_call(root_, master, TARN_HANDLE_KIND_MASTER, kFreeInside, &inside), TARN_S_OK);
    EXPECT_EQ(inside.freed, TARN_E_BUSY);
    // Refused before anything began: the master works on, and frees once the export is over.
    EXPECT_EQ(inside.name_after, TARN_S_OK);
    char name[64] = {};
    EXPECT_EQ(get_name(root_, master, name), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(get_name(root_, master, name), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnFreeMaster(master), TARN_E_BAD_OBJECT);
}

} // namespace
