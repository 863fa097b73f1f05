// What the frame logger adds to a frame: the seven stage hooks that the frame scheduler and the
// router call for one command-list transfer, on the RT executor of a real master, with the logger
// off (each hook returns at once) and on (each writes its stage). The ring is emptied between
// batches outside the measured time, so that every measured frame is recorded. Compare the two
// per-frame times: on / off is the logger's cost.
#include "core/os/os.h"
#include "resmgr/server.h"
#include "transport/framelogger/framelogger.h"
#include "transport/router/rt_master_test_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kBatch = 256; // frames per measured batch: the default ring

// Eight transfers in flight at a time, as a cycle's frames are.
constexpr std::uint32_t kInFlight = 8;

void frames(benchmark::State& state, bool logging)
{
    tarn::resmgr::Server resource_manager;
    const std::string ini = "/tmp/framelogger_bench_" + std::to_string(::getpid()) + ".ini";
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << resource_manager.endpoint()
                       << "\n";
    // The master reads the file again when it is created: it stays until the end.
    struct Remove {
        const std::string& path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{ini};
    if (TarnVoveInit(ini.c_str()) != TARN_S_OK) {
        state.SkipWithError("the library did not start");
        return;
    }
    transport_test::RtMaster master;
    const TARN_RESULT created = master.create("Bench");
    if (created != TARN_S_OK) {
        state.SkipWithError(("no master: " + std::to_string(created)).c_str());
        TarnVoveDestroy();
        return;
    }
    std::uint32_t id = 0;
    if (logging && TarnEnableFrameLogger(master.handle(), 1, 0, kBatch, &id) != TARN_S_OK) {
        state.SkipWithError("the logger did not switch on");
    }
    std::vector<std::unique_ptr<transport_test::ListTransfer>> transfers;
    for (std::uint32_t i = 0; i < kInFlight; ++i) {
        transfers.push_back(std::make_unique<transport_test::ListTransfer>(0x16));
    }
    TARN_FRAMELOGGER_STATE* rt_state = framelogger_of(master.rt_env());
    for (auto _ : state) {
        double seconds = 0;
        master.rt([&](TARN_ENV* rt) {
            const auto start = std::chrono::steady_clock::now();
            for (std::uint32_t f = 0; f < kBatch; f += kInFlight) {
                for (auto& t : transfers) {
                    service_call(rt, SVC_FRAMELOGGER_ON_DISPATCH, &t->transfer);
                    service_call(rt, SVC_FRAMELOGGER_ON_SENT, &t->transfer);
                    service_call(rt, SVC_FRAMELOGGER_ON_TRANSMIT, &t->transfer, 60u);
                    service_call(rt, SVC_FRAMELOGGER_ON_TRANSMITTED, &t->transfer, 0u,
                                 TARN_RESULT{0});
                }
                for (auto& t : transfers) {
                    service_call(rt, SVC_FRAMELOGGER_ON_RECEIVED, &t->transfer, 60u, 0u);
                    service_call(rt, SVC_FRAMELOGGER_ON_ANSWER_COPIED, &t->transfer);
                    service_call(rt, SVC_FRAMELOGGER_ON_TRANSFER_DONE, &t->transfer);
                }
            }
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Emptied on the RT executor, the ring's owner, as a read would.
            if (rt_state != nullptr && rt_state->log != nullptr) {
                rt_state->log->read_index = rt_state->log->write_index;
                rt_state->log->count = 0;
            }
        });
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    master.free();
    TarnVoveDestroy();
}

void BM_FrameHooksLoggerOff(benchmark::State& state)
{
    frames(state, false);
}
void BM_FrameHooksLoggerOn(benchmark::State& state)
{
    frames(state, true);
}

BENCHMARK(BM_FrameHooksLoggerOff)->UseManualTime();
BENCHMARK(BM_FrameHooksLoggerOn)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
