// Handles registered, looked up and removed from several threads at once, from the root and from
// a master environment, while the node array grows underneath; and exports racing the free of
// the master they call into.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/os/os.h"
#include "core/registrar/registrar_test_support.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>
#include <vector>

namespace {

TEST(HandlesStress, ConcurrentRegisterLookupUnregister)
{
    const TARN_MODULE_LIST_ENTRY modules[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
        {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
    };
    RegistrarHarness harness;
    ASSERT_EQ(harness.start(modules, std::size(modules)), TARN_S_OK);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness.create_master(&master), TARN_S_OK);

    // Long-lived entries that every thread keeps resolving while the others churn.
    constexpr int kShared = 16;
    int shared[kShared] = {};
    TARN_HANDLE shared_handles[kShared] = {};
    for (int i = 0; i < kShared; ++i) {
        ASSERT_EQ(service_call(harness.root, SVC_HANDLE_REGISTER, static_cast<void*>(&shared[i]),
                               TARN_HANDLE_KIND_MASTER, static_cast<void*>(&shared[i]), 0u,
                               &shared_handles[i]),
                  TARN_S_OK);
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    constexpr int kBatch = 8; // entries each thread holds at once, so that the nodes grow
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TARN_ENV* env = (t % 2 == 0) ? harness.root : master;
            const auto kind = static_cast<TARN_HANDLE_KIND>(1 + t % (TARN_HANDLE_KIND_COUNT - 1));
            int records[kBatch] = {};
            TARN_HANDLE handles[kBatch] = {};
            TARN_HANDLE stale = 0;
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kBatch; ++i) {
                    if (service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(&records[i]),
                                     kind, static_cast<void*>(&records[i]), std::uint32_t(i),
                                     &handles[i]) != TARN_S_OK) {
                        ++failures;
                    }
                }
                for (int i = 0; i < kBatch; ++i) {
                    void* object = nullptr;
                    std::uint32_t extra = 0xFFFF;
                    if (service_call(env, SVC_HANDLE_LOOKUP_EX, handles[i], kind, &object, &extra,
                                     nullptr) != TARN_S_OK ||
                        object != &records[i] || extra != std::uint32_t(i)) {
                        ++failures;
                    }
                }
                const int s = round % kShared;
                void* object = nullptr;
                if (service_call(env, SVC_HANDLE_LOOKUP, shared_handles[s], TARN_HANDLE_KIND_MASTER,
                                 &object) != TARN_S_OK ||
                    object != &shared[s]) {
                    ++failures;
                }
                // The handle of the previous round's removed entry stays dead, whoever got
                // its node since.
                if (stale != 0 && service_call(env, SVC_HANDLE_LOOKUP, stale, kind, nullptr) !=
                                      TARN_E_BAD_OBJECT) {
                    ++failures;
                }
                for (int i = 0; i < kBatch; ++i) {
                    if (service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(&records[i]),
                                     kind) != TARN_S_OK) {
                        ++failures;
                    }
                }
                stale = handles[round % kBatch];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (std::uint32_t kind = 1; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        TARN_HANDLE handle = 0;
        EXPECT_EQ(service_call(harness.root, SVC_HANDLE_ENUMERATE,
                               static_cast<TARN_HANDLE_KIND>(kind), 0u, &handle),
                  TARN_E_INVALID_ARGUMENTS)
            << "kind " << kind << " still holds entries";
    }
    for (int i = 0; i < kShared; ++i) {
        TARN_HANDLE handle = 0;
        EXPECT_EQ(service_call(harness.root, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_MASTER,
                               std::uint32_t(i), &handle),
                  TARN_S_OK);
        EXPECT_EQ(handle, shared_handles[i]);
    }
    EXPECT_EQ(harness.destroy_master(master), TARN_S_OK);
}

// The object lock of the race below: the master environment's user object is its critical
// section, as the master keeps its lock in its own environment.
TARN_RESULT enter_master_section(TARN_ENV*, void*, TARN_ENV* object)
{
    void* section = nullptr;
    env_get_user_object(object, &section);
    TarnEnterCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(section));
    return TARN_S_OK;
}

TARN_RESULT leave_master_section(TARN_ENV*, void*, TARN_ENV* object)
{
    void* section = nullptr;
    env_get_user_object(object, &section);
    TarnLeaveCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(section));
    return TARN_S_OK;
}

inline constexpr Service<0x7F0010, std::uint32_t*> SVC_TEST_TOUCH{};

// The export's service writes into a block of the master's own heap.
TARN_RESULT touch_master(TARN_ENV*, void* context, std::uint32_t* calls)
{
    ++*static_cast<std::uint32_t*>(context);
    ++*calls;
    return TARN_S_OK;
}

TEST(HandlesStress, ExportsRacingTheFreeOfTheirMaster)
{
    // Every round makes a master with its lock, lets several threads call exports on its handle
    // and frees it under them as the creator does: the handle first, then the lock, then the
    // environment with its heap. An export never touches a master that is gone: each ends with
    // 0x8047 once the handle is freed, and none sees anything else.
    const TARN_MODULE_LIST_ENTRY modules[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
        {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
    };
    RegistrarHarness harness;
    ASSERT_EQ(harness.start(modules, std::size(modules)), TARN_S_OK);
    ASSERT_EQ(env_implement(harness.root, SVC_HANDLE_OBJECT_LOCK, enter_master_section, nullptr),
              TARN_S_OK);
    ASSERT_EQ(env_implement(harness.root, SVC_HANDLE_OBJECT_UNLOCK, leave_master_section, nullptr),
              TARN_S_OK);

    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    std::atomic<int> unexpected{0};
    std::uint64_t calls_before_free = 0;
    for (int round = 0; round < kRounds; ++round) {
        TARN_ENV* master = nullptr;
        ASSERT_EQ(harness.create_master(&master), TARN_S_OK);
        TARN_CRITICAL_SECTION* section = nullptr;
        TarnInitializeCriticalSection(&section, "race master lock");
        ASSERT_NE(section, nullptr);
        env_set_user_object(master, section);
        void* block = env_alloc_zeroed(master, sizeof(std::uint32_t));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(env_implement(master, SVC_TEST_TOUCH, touch_master, block), TARN_S_OK);
        TARN_HANDLE handle = 0;
        ASSERT_EQ(service_call(harness.root, SVC_HANDLE_REGISTER, static_cast<void*>(master),
                               TARN_HANDLE_KIND_MASTER, static_cast<void*>(master), 0u, &handle),
                  TARN_S_OK);

        std::atomic<int> started{0};
        std::atomic<std::uint32_t> total{0};
        std::vector<std::thread> exporters;
        for (int t = 0; t < kThreads; ++t) {
            exporters.emplace_back([&] {
                std::uint32_t calls = 0;
                ++started;
                for (;;) {
                    const TARN_RESULT result = handle_call(
                        harness.root, handle, TARN_HANDLE_KIND_MASTER, SVC_TEST_TOUCH, &calls);
                    if (result == TARN_E_BAD_OBJECT) {
                        break;
                    }
                    if (result != TARN_S_OK) {
                        ++unexpected;
                        break;
                    }
                }
                total += calls;
            });
        }
        while (started.load() < kThreads) {
            std::this_thread::yield();
        }
        // Vary the moment of the free over the rounds: at once, or after some calls.
        for (int spin = 0; spin < (round % 8) * 50; ++spin) {
            std::this_thread::yield();
        }
        EXPECT_EQ(service_call(harness.root, SVC_HANDLE_UNREGISTER, static_cast<void*>(master),
                               TARN_HANDLE_KIND_MASTER),
                  TARN_S_OK);
        calls_before_free += *static_cast<std::uint32_t*>(block);
        TarnDeleteCriticalSection(section);
        env_set_user_object(master, nullptr);
        EXPECT_EQ(harness.destroy_master(master), TARN_S_OK);
        for (std::thread& exporter : exporters) {
            exporter.join();
        }
        // Every call that succeeded ran in the master before it was freed.
        ASSERT_EQ(total.load(), calls_before_free) << "round " << round;
        calls_before_free = 0;
    }
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
