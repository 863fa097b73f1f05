// The pace of the offline cycle, on a master of the whole library connected to the simulated
// segment: the time between two cycle events as RT sees them, against the offline cycle time of
// 1 ms, over 5 s of cycles; the median and the 99th percentile of each period's error, and the
// share of periods that came more than twice late (a tick dropped because its copy still waited).
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "master/connection/connection_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "transport/router/rt_master_test_support.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Guards both the pointer below and the vector it points to, since the cycle handler appends while
// the benchmark's thread clears and reads.
std::mutex g_mutex;
// While this is null, the handler drops its events; the vector itself is a local of the benchmark
// function.
std::vector<std::chrono::steady_clock::time_point>* g_stamps = nullptr;

TARN_RESULT stamp_cycle(TARN_ENV*, void*, std::uint64_t)
{
    // Taken before the lock, so that a wait for the mutex does not count as lateness of the cycle.
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stamps != nullptr) {
        g_stamps->push_back(now);
    }
    return TARN_S_OK;
}

void BM_OfflineCyclePeriod1ms(benchmark::State& state)
{
    const fs::path folder =
        fs::temp_directory_path() / ("tarn_link_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const fs::directory_entry& esi :
         fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
        fs::copy_file(esi.path(), folder / esi.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
    fs::copy_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml", folder / "basic.xml",
                  fs::copy_options::overwrite_existing);
    // Port 0 lets the system pick a free port, so the ini file can only be written once the server
    // exists and knows its endpoint.
    tarn::resmgr::Server server(tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
    const fs::path ini = folder / "bench.ini";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // TarnVoveInit is given its path.
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server.endpoint() << "\n";
    transport_test::RtMaster master;
    if (TarnVoveInit(ini.c_str()) != TARN_S_OK || master.create("Bench") != TARN_S_OK) {
        state.SkipWithError("no master");
        TarnVoveDestroy();
        return;
    }
    master.rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_MASTER_EVT_CYCLE, stamp_cycle, nullptr, 40);
    });
    const std::string name = "sim:" + (folder / "basic.xml").string();
    const std::u16string adapter(name.begin(), name.end());
    std::vector<std::chrono::steady_clock::time_point> stamps;
    // Five seconds at 1 ms give about 5000 stamps; the spare room keeps the handler from
    // reallocating in the middle of a measurement.
    stamps.reserve(8000);
    std::vector<double> errors_us;
    for (auto _ : state) {
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            stamps.clear();
            g_stamps = &stamps;
        }
        if (TarnConnectMaster(master.handle(), 0, adapter.c_str(), nullptr, 0) != TARN_S_OK) {
            state.SkipWithError("no connection");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        TarnDisconnectMaster(master.handle());
        // Held to the end of the loop body, so that no handler can append while the periods are
        // read.
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_stamps = nullptr;
        // Starting at 1 gives one period fewer than there are stamps, and none for zero or one
        // stamp.
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            const double period_us =
                std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
            errors_us.push_back(std::abs(period_us - 1000.0));
        }
    }
    master.free();
    TarnVoveDestroy();
    fs::remove_all(folder);
    // Without a period, the indexing and the division below would have nothing to work on.
    if (errors_us.empty()) {
        return;
    }
    std::sort(errors_us.begin(), errors_us.end());
    // A period of 2100 us has an error of 1100 and counts; an early one errs by 1000 at most.
    const auto late = std::count_if(errors_us.begin(), errors_us.end(),
                                    [](double error) { return error > 1000.0; });
    state.counters["median_error_us"] = errors_us[errors_us.size() / 2];
    // With 5000 errors this is index 4950; the integer division keeps it below the size.
    state.counters["p99_error_us"] = errors_us[errors_us.size() * 99 / 100];
    state.counters["late_share"] =
        static_cast<double>(late) / static_cast<double>(errors_us.size());
    state.counters["periods"] = static_cast<double>(errors_us.size());
}
BENCHMARK(BM_OfflineCyclePeriod1ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
