// Black-box tests of the master lock's setting and of the master configuration module through the
// C API: "lock.enable" on both platforms (with a look beside the exports at the lock the master
// environment holds), and what the resource manager sees of several masters' channels, their
// "PerformanceMeasure" claims and their library item. The modules are linked statically for
// that look.
#include "core/creator/creator.h"
#include "core/handles/handles.h"
#include "core/services/critsect.h"
#include "master/lock/master_lock.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::kNoLimit;
using tarn_test::library_section;

using Requests = std::vector<std::string>;

// Beside the exports: the master's lock as the master environment holds it, null when
// SVC_MASTER_LOCK has no handler there.
TARN_CRITICAL_SECTION* master_lock_of(TARN_HANDLE master)
{
    TARN_ENV* root = nullptr;
    void* object = nullptr;
    if (TARN_FAILED(library_get_default_env(&root)) ||
        TARN_FAILED(
            service_call(root, SVC_HANDLE_LOOKUP, master, TARN_HANDLE_KIND_MASTER, &object))) {
        return nullptr;
    }
    const TARN_SERVICE_SLOT& slot =
        static_cast<TARN_ENV*>(object)->slots[env_slot_number(SVC_MASTER_LOCK.id)];
    return slot.handler == nullptr ? nullptr : *static_cast<TARN_CRITICAL_SECTION**>(slot.context);
}

// Whether another thread can enter the lock now.
bool free_for_other_threads(TARN_HANDLE master, TARN_CRITICAL_SECTION* section)
{
    TARN_ENV* root = nullptr;
    void* object = nullptr;
    library_get_default_env(&root);
    service_call(root, SVC_HANDLE_LOOKUP, master, TARN_HANDLE_KIND_MASTER, &object);
    auto* env = static_cast<TARN_ENV*>(object);
    TARN_RESULT tried = TARN_E_BUSY;
    std::thread other([&] {
        tried = service_call(env, SVC_CRITSECT_TRY_ENTER, section);
        if (tried == TARN_S_OK) {
            service_call(env, SVC_CRITSECT_LEAVE, section);
        }
    });
    other.join();
    return tried == TARN_S_OK;
}

class LockAndConfig : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        TarnVoveDestroy();
    }

    // The library section's lines, then further sections.
    void start(const std::string& library_lines, const std::string& sections)
    {
        ini_ = std::make_unique<IniFile>(
            library_section(resource_manager_.endpoint(), library_lines + sections));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        resource_manager_.clear_recording();
    }

    Requests take_requests()
    {
        Requests requests = resource_manager_.recorded_descriptions();
        resource_manager_.clear_recording();
        return requests;
    }

    // Creates a master on a polled context and runs every task until nothing is left.
    TARN_RESULT create_polled(TARN_HANDLE context, const char* name, TARN_HANDLE* master)
    {
        TARN_RESULT result = TarnMasterCreateMaster(context, name, queue_, master);
        if (result == TARN_S_PENDING) {
            process_all(context);
            result = TARN_S_OK;
        }
        return result;
    }

    void process_all(TARN_HANDLE context)
    {
        for (int round = 0; round < 100000; ++round) {
            std::uintptr_t word = 0;
            const TARN_RESULT result = TarnMasterContextProcessTasks(
                context, TARN_EXECUTOR_CLASS_ALL, 64, kNoLimit, nullptr, queue_, &word);
            if (result == TARN_S_NO_MORE_ITEMS) {
                return;
            }
            ASSERT_FALSE(TARN_FAILED(result) && result != TARN_E_CALL_TIMEOUT)
                << std::hex << result;
        }
        FAIL() << "the polled context never ran out of work";
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE queue_ = 0;
};

TEST_F(LockAndConfig, ExecutorThreadsRefuseAMasterWithoutItsLock)
{
    start("", "[Off]\nlock.enable=0\n[On]\nlock.enable=1\n[Other]\nlock.enable=7\n");
    TARN_HANDLE master = 0x55;
    EXPECT_EQ(TarnCreateMasterEx("Off", &master), TARN_E_BAD_INI_CONTENT);
    EXPECT_EQ(master, 0u);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Off", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    // The refused master was registered, so its channel and claim are given back.
    const Requests requests = take_requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Requests(requests.end() - 2, requests.end()),
              (Requests{"release 1 PerformanceMeasure", "close 1"}));
    EXPECT_EQ(resource_manager_.channel_count(), 0u);

    for (const char* name : {"On", "Other", "NoSection"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(TarnCreateMasterEx(name, &master), TARN_S_OK);
        // Every master has its lock, and the start left it as often as it entered it.
        TARN_CRITICAL_SECTION* section = master_lock_of(master);
        ASSERT_NE(section, nullptr);
        EXPECT_TRUE(free_for_other_threads(master, section));
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    }
}

TEST_F(LockAndConfig, ThePolledPlatformTakesEveryLockSetting)
{
    start("threads.count=0\n", "[Off]\nlock.enable=0\n[On]\nlock.enable=1\n");
    ASSERT_EQ(TarnSyncQueueCreate(150, &queue_), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    std::vector<TARN_HANDLE> masters;
    for (const char* name : {"Off", "On", "NoSection"}) {
        SCOPED_TRACE(name);
        TARN_HANDLE master = 0;
        ASSERT_EQ(create_polled(context, name, &master), TARN_S_OK);
        TARN_HANDLE found = 0;
        EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName(name, &found), TARN_S_OK);
        EXPECT_EQ(found, master);
        // Only "lock.enable" = 1 makes the lock here.
        TARN_CRITICAL_SECTION* section = master_lock_of(master);
        EXPECT_EQ(section != nullptr, std::string(name) == "On");
        if (section != nullptr) {
            EXPECT_TRUE(free_for_other_threads(master, section));
        }
        masters.push_back(master);
    }
    for (TARN_HANDLE master : masters) {
        ASSERT_EQ(TarnMasterDestroyMaster(master, queue_), TARN_S_PENDING);
        process_all(context);
    }
    EXPECT_EQ(resource_manager_.channel_count(), 0u);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

TEST_F(LockAndConfig, FreeingOneMasterNeverReleasesAnotherMastersClaim)
{
    start("", "");
    TARN_HANDLE first = 0;
    TARN_HANDLE second = 0;
    TARN_HANDLE third = 0;
    ASSERT_EQ(TarnCreateMasterEx("Line1", &first), TARN_S_OK);
    ASSERT_EQ(TarnCreateMasterEx("Line2", &second), TARN_S_OK);
    Requests requests = take_requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "claim 2 PerformanceMeasure -> 0x803F"),
              requests.end());
    // The second master never held the claim: freeing it gives back only its channel.
    ASSERT_EQ(TarnFreeMaster(second), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"close 2"}));
    // The first one still holds it ...
    ASSERT_EQ(TarnCreateMasterEx("Line3", &third), TARN_S_OK);
    requests = take_requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "claim 3 PerformanceMeasure -> 0x803F"),
              requests.end());
    // ... and releases it when it is freed.
    ASSERT_EQ(TarnFreeMaster(first), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"release 1 PerformanceMeasure", "close 1"}));
    ASSERT_EQ(TarnFreeMaster(third), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"close 3"}));
}

TEST_F(LockAndConfig, TheLibraryItemComesFromTheMastersSection)
{
    start("DisablePerformanceMeasure=1\n", "[Line1]\nMasterLibraryName=libtarncore.so\n");
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMasterEx("Line1", &master), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"list", "open 1", "set 1 MASTER_CONFIG=Line1",
                                         "set 1 MASTER_LIBRARY=libtarncore.so"}));
    ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"close 1"}));
}

} // namespace
