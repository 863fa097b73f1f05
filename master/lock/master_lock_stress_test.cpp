// Exports through the master lock racing the destruction of their master, on the test stand-in
// of the master's life cycle: the lock is the real one, entered through the registry's object-lock
// contract, and the destruction deletes it with the environment.
#include "core/handles/handles_services.h"
#include "master/lock/master_lock.h"
#include "master/lock/master_stage_test_support.h"
#include "runtime/tasks/master_hooks_services.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MasterLockStress, ExportsRacingTheDestructionOfTheirMaster)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    constexpr int kRounds = 100;
    constexpr int kThreads = 4;
    std::atomic<int> unexpected{0};
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "M" + std::to_string(round);
        MasterStage::Master* master = nullptr;
        ASSERT_EQ(stage.create_and_open(name, "", &master), TARN_S_OK);
        TARN_HANDLE handle = 0;
        ASSERT_EQ(service_call(stage.root(), SVC_HANDLE_REGISTER, static_cast<void*>(master->env),
                               TARN_HANDLE_KIND_MASTER, static_cast<void*>(master->env), 0u,
                               &handle),
                  TARN_S_OK);
        std::atomic<int> started{0};
        std::vector<std::thread> exporters;
        for (int t = 0; t < kThreads; ++t) {
            exporters.emplace_back([&] {
                ++started;
                for (;;) {
                    char text[64] = {};
                    std::uint32_t size = sizeof(text);
                    const TARN_RESULT result =
                        handle_call(stage.root(), handle, TARN_HANDLE_KIND_MASTER,
                                    SVC_MASTER_GET_NAME, text, &size);
                    if (result == TARN_E_BAD_OBJECT) {
                        break;
                    }
                    if (result != TARN_S_OK || name != text) {
                        ++unexpected;
                        break;
                    }
                }
            });
        }
        while (started.load() < kThreads) {
            std::this_thread::yield();
        }
        for (int spin = 0; spin < (round % 8) * 50; ++spin) {
            std::this_thread::yield();
        }
        // As the creator frees a master: the handle first, then the destruction.
        EXPECT_EQ(service_call(stage.root(), SVC_HANDLE_UNREGISTER, static_cast<void*>(master->env),
                               TARN_HANDLE_KIND_MASTER),
                  TARN_S_OK);
        stage.destroy(master);
        for (std::thread& exporter : exporters) {
            exporter.join();
        }
    }
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
