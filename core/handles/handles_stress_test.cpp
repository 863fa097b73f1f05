// Handles registered, looked up and removed from several threads at once, from the root and from
// a master environment, while the node array grows underneath.
#include "core/handles/handles.h"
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

} // namespace
