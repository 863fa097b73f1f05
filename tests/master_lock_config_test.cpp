// Black-box tests of the master lock's setting and of the master configuration module through the
// C API: "lock.enable" on both platforms, and what the resource manager sees of several masters'
// channels, their "PerformanceMeasure" claims and their library item. The lock each master
// environment holds is looked at beside the exports, in lib/tarncore/library_test.cpp.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

using Requests = std::vector<std::string>;

// Each test starts the library on an INI file of its own, creates and frees masters through the C
// API and compares the requests an in-process resource manager recorded with the expected ones.
// start() must come first, since it writes the INI file and empties the recording; take_requests()
// then hands out what has gathered since the last look. The polled test also fills queue_, which
// its helpers pass on. TearDown() stops the library while the resource manager, a member, still
// exists.
class LockAndConfig : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Only the polled test creates a queue; it goes before the library that made it.
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        TarnVoveDestroy();
    }

    // The library section's lines, then further sections.
    void start(const std::string& library_lines, const std::string& sections)
    {
        // The lines join the library section because no header precedes them, so sections has to
        // follow library_lines: a key placed after "[Off]" would belong to that master.
        ini_ = std::make_unique<IniFile>(
            library_section(resource_manager_.endpoint(), library_lines + sections));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        // Whatever starting the library recorded is dropped, so exact comparisons see only the
        // masters' requests.
        resource_manager_.clear_recording();
    }

    Requests take_requests()
    {
        Requests requests = resource_manager_.recorded_descriptions();
        resource_manager_.clear_recording();
        return requests;
    }

    TARN_RESULT create_polled(TARN_HANDLE context, const char* name, TARN_HANDLE* master)
    {
        return tarn_test::create_polled(context, name, queue_, master);
    }

    void process_all(TARN_HANDLE context) { tarn_test::process_all(context, queue_); }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE queue_ = 0;
};

TEST_F(LockAndConfig, ExecutorThreadsRefuseAMasterWithoutItsLock)
{
    // Only 0 refuses the master: 1, 7 and a missing section all let it be created below.
    start("", "[Off]\nlock.enable=0\n[On]\nlock.enable=1\n[Other]\nlock.enable=7\n");
    // A nonzero start value shows that the failing call itself sets the handle to 0.
    TARN_HANDLE master = 0x55;
    EXPECT_EQ(TarnCreateMasterEx("Off", &master), TARN_E_BAD_INI_CONTENT);
    EXPECT_EQ(master, 0u);
    TARN_HANDLE found = 0;
    EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName("Off", &found),
              TARN_E_MASTER_NAME_NOT_FOUND);
    // The refused master was registered, so its channel and claim are given back.
    const Requests requests = take_requests();
    // Guards the end() - 2 below, which would leave the vector if fewer than two requests were
    // recorded.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Requests(requests.end() - 2, requests.end()),
              (Requests{"release 1 PerformanceMeasure", "close 1"}));
    EXPECT_EQ(resource_manager_.channel_count(), 0u);

    for (const char* name : {"On", "Other", "NoSection"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(TarnCreateMasterEx(name, &master), TARN_S_OK);
        EXPECT_EQ(TarnLookUpMasterHandleByConfigurationName(name, &found), TARN_S_OK);
        EXPECT_EQ(found, master);
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    }
}

TEST_F(LockAndConfig, ThePolledPlatformTakesEveryLockSetting)
{
    // With threads.count=0 no executor thread runs, and even lock.enable=0 is accepted here.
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
        masters.push_back(master);
    }
    for (TARN_HANDLE master : masters) {
        // Destroying only queues the work; process_all() must run it before the channels can be
        // counted as closed.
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
    // Channels are numbered in order of creation, so Line2 is 2. Its claim is answered with 0x803F
    // while channel 1 holds it, yet the master is created.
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
    // Channel 3 was refused while the first master lived and does not gain the claim when that one
    // goes, so no release comes before its close.
    EXPECT_EQ(take_requests(), (Requests{"close 3"}));
}

TEST_F(LockAndConfig, TheLibraryItemComesFromTheMastersSection)
{
    start("DisablePerformanceMeasure=1\n", "[Line1]\nMasterLibraryName=libtarncore.so\n");
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMasterEx("Line1", &master), TARN_S_OK);
    // The whole list is compared, so with DisablePerformanceMeasure=1 a claim anywhere in it would
    // fail the test; likewise the free below shows no release.
    EXPECT_EQ(take_requests(), (Requests{"list", "open 1", "set 1 MASTER_CONFIG=Line1",
                                         "set 1 MASTER_LIBRARY=libtarncore.so"}));
    ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(take_requests(), (Requests{"close 1"}));
}

} // namespace
