// One TarnGetDiagnostics call (the master's record and the records of the five slaves of the
// simulated segment "basic", each read back from the process image) against a plain export of
// the same master (TarnGetMasterState: the handle, the lock, one service), on a master of the
// whole library in cyclic operation at 1 ms.
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t kSlaves = 5;

class Master {
public:
    Master()
    {
        ini_ = "/tmp/tarn_diagnostics_bench_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location=" << server_.endpoint()
                            << "\nthreads.0.affinity=0\n";
        const std::string adapter = "sim:" TARN_EXAMPLES_DIR "/segments/basic.xml";
        const std::u16string name(adapter.begin(), adapter.end());
        ok_ = TarnVoveInit(ini_.c_str()) == TARN_S_OK &&
              TarnCreateMasterEx("Bench", &handle_) == TARN_S_OK &&
              TarnConnectMaster(handle_, 0, name.c_str(), nullptr, 0) == TARN_S_OK &&
              TarnLoadConfigFromFileA(handle_, TARN_EXAMPLES_DIR "/eni/basic.xml") == TARN_S_OK &&
              TarnStartCyclicOperation(handle_, 1000, 0, 0) == TARN_S_OK;
        // Until the first pass has found every slave.
        for (int i = 0; ok_ && i < 5000 && !found(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Master()
    {
        if (handle_ != 0) {
            TarnStopCyclicOperation(handle_);
            TarnDisconnectMaster(handle_);
            TarnFreeMaster(handle_);
        }
        TarnVoveDestroy();
        std::remove(ini_.c_str());
    }
    bool ok() const { return ok_; }
    TARN_HANDLE handle() const { return handle_; }

private:
    bool found()
    {
        const std::uint16_t last = kSlaves - 1;
        TARN_SLAVE_DIAGNOSTICS record{};
        return TarnGetDiagnostics(handle_, nullptr, 1, &last, &record) == TARN_S_OK &&
               record.diagnostics == 0;
    }

    tarn::resmgr::Server server_;
    std::string ini_;
    TARN_HANDLE handle_ = 0;
    bool ok_ = false;
};

Master& master()
{
    static Master instance;
    return instance;
}

void BM_GetDiagnostics(benchmark::State& state)
{
    if (!master().ok()) {
        state.SkipWithError("no master");
        return;
    }
    const std::uint16_t slaves[kSlaves] = {0, 1, 2, 3, 4};
    TARN_MASTER_DIAGNOSTICS record{};
    TARN_SLAVE_DIAGNOSTICS records[kSlaves];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            TarnGetDiagnostics(master().handle(), &record, kSlaves, slaves, records));
    }
}
BENCHMARK(BM_GetDiagnostics);

void BM_PlainExport(benchmark::State& state)
{
    if (!master().ok()) {
        state.SkipWithError("no master");
        return;
    }
    std::uint8_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TarnGetMasterState(master().handle(), &value));
    }
}
BENCHMARK(BM_PlainExport);

} // namespace
