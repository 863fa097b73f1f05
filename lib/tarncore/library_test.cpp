// The library start-up with every module of the fixed list, looked at beside the exports: what
// the global memory pool holds after starts that fail, after a refused master and after create
// and free cycles, the master lock that "lock.enable" gives each master on both platforms, and the
// environment memory that timer entries take.
// The black-box tests under tests/ run the same life cycles through the C API alone.
//
// The explicit-start flag is process-wide and never cleared, so the one case that needs an
// implicit start does it first; CTest runs every case in a process of its own anyway.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/memory/heap.h"
#include "core/os/timer.h"
#include "core/registrar/lifecycle_services.h"
#include "core/services/critsect_services.h"
#include "master/systime/systime.h"
#include "resmgr/server.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarn_test::IniFile;

std::uint64_t pool_bytes_in_use()
{
    TARN_MEMORY_STATS stats{};
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    return stats.bytes_in_use;
}

// The endpoint of a resource manager that has gone again.
std::string gone_endpoint()
{
    tarn::resmgr::Server gone;
    return gone.endpoint();
}

// The master's lock as its environment holds it, null when SVC_MASTER_LOCK has no handler there.
TARN_CRITICAL_SECTION* master_lock_of(TARN_HANDLE master, TARN_ENV** env)
{
    TARN_ENV* root = nullptr;
    void* object = nullptr;
    if (TARN_FAILED(library_get_default_env(&root)) ||
        TARN_FAILED(
            service_call(root, SVC_HANDLE_LOOKUP, master, TARN_HANDLE_KIND_MASTER, &object))) {
        return nullptr;
    }
    *env = static_cast<TARN_ENV*>(object);
    const TARN_SERVICE_SLOT& slot = (*env)->slots[env_slot_number(SVC_MASTER_LOCK.id)];
    return slot.handler == nullptr ? nullptr : *static_cast<TARN_CRITICAL_SECTION**>(slot.context);
}

// Whether another thread can enter the lock now.
bool free_for_other_threads(TARN_ENV* env, TARN_CRITICAL_SECTION* section)
{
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

class LibraryBesideTheExports : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }

    // The INI file of the next start, explicit or implicit.
    const char* use_ini(const std::string& endpoint, const std::string& extra = "")
    {
        ini_ = std::make_unique<IniFile>(tarn_test::library_section(endpoint, extra));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
        return ini_->path();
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

using LibraryBesideTheExportsDeathTest = LibraryBesideTheExports;

TEST_F(LibraryBesideTheExports, StartsThatFailLeaveNoPool)
{
    // Implicit first: creating a master without the resource manager.
    use_ini(gone_endpoint());
    TARN_HANDLE master = 0;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_FILE_OPEN);
    EXPECT_EQ(memory_pool_get_heap(), nullptr);
    struct Case {
        const char* what;
        std::string endpoint;
        const char* extra;
        TARN_RESULT start;
    };
    const Case cases[] = {
        {"without the resource manager", gone_endpoint(), "", TARN_E_FILE_OPEN},
        {"with an invalid pool size", resource_manager_.endpoint(), "MemoryPoolSize=1000\n",
         TARN_E_INVALID_MEMORY_POOL_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TarnVoveInit(use_ini(c.endpoint, c.extra)), c.start);
        EXPECT_EQ(memory_pool_get_heap(), nullptr);
        EXPECT_EQ(TarnVoveDestroy(), TARN_E_NOT_INITIALIZED);
    }
}

TEST_F(LibraryBesideTheExports, PoolSizeZeroRunsOnTheRunTimeHeap)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint(), "MemoryPoolSize=0\n")), TARN_S_OK);
    EXPECT_EQ(memory_pool_get_heap(), nullptr);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
}

TEST_F(LibraryBesideTheExports, HundredCyclesReturnThePoolToItsBaseline)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint())), TARN_S_OK);
    ASSERT_NE(memory_pool_get_heap(), nullptr);
    // One cycle first: caches the library keeps across masters are filled then.
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK);
    const std::uint64_t baseline = pool_bytes_in_use();
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK) << "cycle " << cycle;
        ASSERT_EQ(TarnFreeMaster(master), TARN_S_OK) << "cycle " << cycle;
    }
    EXPECT_EQ(pool_bytes_in_use(), baseline);
}

// On the polled platform a master without context is refused, and takes nothing of the pool.
TEST_F(LibraryBesideTheExports, ARefusedMasterLeavesThePoolAtItsBaseline)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint(), "threads.count=0\n")), TARN_S_OK);
    const std::uint64_t baseline = pool_bytes_in_use();
    TARN_HANDLE master = 0x42;
    EXPECT_EQ(TarnCreateMaster(&master), TARN_E_MULTI_THREAD_INIT);
    EXPECT_EQ(pool_bytes_in_use(), baseline);
}

// The loaded library points the timer thread at the environments' heaps: an entry lives in the
// heap of the environment that adds the timer, and the functions stay while an entry exists.
TEST_F(LibraryBesideTheExports, TimerEntriesLiveInTheAddingEnvironmentsHeap)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint())), TARN_S_OK);
    TARN_ENV* root = nullptr;
    ASSERT_EQ(library_get_default_env(&root), TARN_S_OK);
    TARN_HEAP* heap = nullptr;
    ASSERT_EQ(env_get_heap(root, &heap), TARN_S_OK);
    const auto heap_bytes = [heap] {
        TARN_MEMORY_STATS stats{};
        memory_heap_get_stats(heap, &stats);
        return stats.bytes_in_use;
    };
    TARN_BLOCKING_QUEUE* ticks = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(4, 0, &ticks), TARN_S_OK);
    // The library runs its timer thread from its start on.
    TARN_TIMER* second = nullptr;
    EXPECT_EQ(TarnTimerStart(root, &second), TARN_E_BUSY);
    TARN_TIMER* timer = systime_library_timer(root);
    ASSERT_NE(timer, nullptr);
    const std::uint64_t before = heap_bytes();
    TARN_TIMER_ENTRY* entry = nullptr;
    ASSERT_EQ(TarnTimerAddPeriodic(root, timer, ticks, nullptr, 3600000000000ull, &entry),
              TARN_S_OK);
    EXPECT_GT(heap_bytes(), before);
    EXPECT_EQ(TarnTimerSetEntryAllocator(nullptr, nullptr), TARN_E_BUSY);
    EXPECT_EQ(TarnTimerCancel(root, timer, entry), TARN_S_OK);
    EXPECT_EQ(heap_bytes(), before);
    TarnBlockingQueueDestroy(ticks);
}

TEST_F(LibraryBesideTheExports, EveryMasterOfTheThreadPlatformHasItsLock)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint(),
                                   "[On]\nlock.enable=1\n[Other]\nlock.enable=7\n")),
              TARN_S_OK);
    for (const char* name : {"On", "Other", "NoSection"}) {
        SCOPED_TRACE(name);
        TARN_HANDLE master = 0;
        ASSERT_EQ(TarnCreateMasterEx(name, &master), TARN_S_OK);
        // The start left the lock as often as it entered it.
        TARN_ENV* env = nullptr;
        TARN_CRITICAL_SECTION* section = master_lock_of(master, &env);
        ASSERT_NE(section, nullptr);
        EXPECT_TRUE(free_for_other_threads(env, section));
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    }
}

TEST_F(LibraryBesideTheExports, ThePolledPlatformMakesTheLockOnlyWhenAsked)
{
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint(),
                                   "threads.count=0\n[Off]\nlock.enable=0\n[On]\nlock.enable=1\n")),
              TARN_S_OK);
    ASSERT_EQ(TarnSyncQueueCreate(150, &queue_), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    std::vector<TARN_HANDLE> masters;
    for (const char* name : {"Off", "On", "NoSection"}) {
        SCOPED_TRACE(name);
        TARN_HANDLE master = 0;
        ASSERT_EQ(create_polled(context, name, &master), TARN_S_OK);
        TARN_ENV* env = nullptr;
        TARN_CRITICAL_SECTION* section = master_lock_of(master, &env);
        EXPECT_EQ(section != nullptr, std::string(name) == "On");
        if (section != nullptr) {
            EXPECT_TRUE(free_for_other_threads(env, section));
        }
        masters.push_back(master);
    }
    for (TARN_HANDLE master : masters) {
        ASSERT_EQ(TarnMasterDestroyMaster(master, queue_), TARN_S_PENDING);
        process_all(context);
    }
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
}

// The limits that the handles' layout sets, as the public header states them: 262,144 live
// handles of all kinds, and a stale handle that is refused until its slot has been reused 16,383
// times. Filling the registry leaves exactly one slot to reuse.
TEST_F(LibraryBesideTheExports, TheHandleRegistryKeepsTheLimitsItsHeaderStates)
{
    constexpr std::uint32_t kLiveHandles = 262144;
    constexpr std::uint32_t kReusesUntilAStaleHandleMatches = 16383;
    ASSERT_EQ(TarnVoveInit(use_ini(resource_manager_.endpoint(), "MemoryPoolSize=0\n")), TARN_S_OK);
    TARN_ENV* root = library_root_env();
    std::uint32_t live = 0;
    for (std::uint32_t kind = 0; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        TARN_HANDLE handle = 0;
        while (TARN_SUCCEEDED(service_call(root, SVC_HANDLE_ENUMERATE,
                                           static_cast<TARN_HANDLE_KIND>(kind), live, &handle))) {
            ++live;
        }
    }
    int filler = 0;
    TARN_HANDLE stale = 0;
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        TARN_HANDLE handle = 0;
        result =
            service_call(root, SVC_HANDLE_REGISTER, static_cast<void*>(&filler),
                         TARN_HANDLE_KIND_ASYNC_REQUEST, static_cast<void*>(&filler), 0u, &handle);
        if (TARN_FAILED(result)) {
            break;
        }
        if (stale == 0) {
            stale = handle;
        }
        ++live;
    }
    EXPECT_EQ(result, TARN_E_NO_MEMORY);
    EXPECT_EQ(live, kLiveHandles);

    // The oldest filler goes: its handle is stale, and its slot the only free one. The slots serve
    // every kind; the reuses take a kind of their own, whose table holds nothing else.
    ASSERT_EQ(service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(&filler),
                           TARN_HANDLE_KIND_ASYNC_REQUEST),
              TARN_S_OK);
    int reuser = 0;
    for (std::uint32_t reuse = 1; reuse <= kReusesUntilAStaleHandleMatches; ++reuse) {
        TARN_HANDLE handle = 0;
        ASSERT_EQ(service_call(root, SVC_HANDLE_REGISTER, static_cast<void*>(&reuser),
                               TARN_HANDLE_KIND_SYNC_OBJECT, static_cast<void*>(&reuser), 0u,
                               &handle),
                  TARN_S_OK);
        void* object = nullptr;
        const TARN_RESULT found =
            service_call(root, SVC_HANDLE_LOOKUP, stale, TARN_HANDLE_KIND_SYNC_OBJECT, &object);
        if (reuse < kReusesUntilAStaleHandleMatches) {
            ASSERT_NE(handle, stale) << "reuse " << reuse;
            ASSERT_EQ(found, TARN_E_BAD_OBJECT) << "reuse " << reuse;
            ASSERT_EQ(service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(&reuser),
                                   TARN_HANDLE_KIND_SYNC_OBJECT),
                      TARN_S_OK);
        } else {
            // The generation has come round: the stale value names the newest object.
            EXPECT_EQ(handle, stale);
            EXPECT_EQ(found, TARN_S_OK);
            EXPECT_EQ(object, static_cast<void*>(&reuser));
        }
    }
}

// A stop at process exit that cannot finish (here a hook of the stop that never returns) is given
// up after its bound: the process ends with the status it was given, and the log says so.
TARN_RESULT never_returns(TARN_ENV*, void*)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

TEST_F(LibraryBesideTheExportsDeathTest, AStopAtExitThatCannotFinishIsGivenUpAfterItsBound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (TarnVoveInit(use_ini(resource_manager_.endpoint())) == TARN_S_OK &&
                env_register_handler(library_root_env(), SVC_CREATOR_ON_STOPPING, never_returns,
                                     nullptr, TARN_PRIORITY_NORMAL) == TARN_S_OK) {
                std::exit(0);
            }
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "has not stopped within 10000 ms while the process ends");
}

} // namespace
