// The pace of cyclic operation, on a master of the whole library connected to the simulated
// segment with its ENI loaded: the time between two cycle events as RT sees them, against the
// cycle time, over 10 s of cyclic operation at 1 ms and at 250 µs, each with the driver's
// timed-send emulation off (the master cycle timer paces) and on (the transmit stamps pace). The
// median and the 99th percentile of each period's error are the counters; the histogram of the
// errors (10 µs wide buckets) goes to cyclic_period_<cycle>us_<emulation>.txt in the current
// folder and is printed. BM_CyclicPeriodOnTheWire does the same at 1 ms and 250 µs over a veth
// pair to tarn-sim serving the basic segment (the master's cycle timer paces; the emulation is the
// simulated back end's), once with the slaves left in INIT and once with them taken to OP first, so
// that the cyclic frames carry the process data; it is skipped without root or namespaces. Run by
// hand (some 90 s).
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "pktdrv/tests/netns.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_states.h"
#include "transport/router/rt_master_test_support.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::mutex g_mutex;
std::vector<std::chrono::steady_clock::time_point>* g_stamps = nullptr;

TARN_RESULT stamp_cycle(TARN_ENV*, void*, std::uint64_t)
{
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stamps != nullptr) {
        g_stamps->push_back(now);
    }
    return TARN_S_OK;
}

void write_histogram(const std::string& name, const std::vector<double>& errors_us)
{
    std::map<long, long> buckets;
    for (double error : errors_us) {
        ++buckets[static_cast<long>(error / 10.0)];
    }
    std::ofstream file(name);
    file << "# error of each period (us, bucket start) and the periods in the bucket\n";
    std::printf("%s:\n", name.c_str());
    for (const auto& [bucket, count] : buckets) {
        file << bucket * 10 << " " << count << "\n";
        std::printf("  %6ld us  %ld\n", bucket * 10, count);
    }
}

// Waits at most 30 s for the master to reach the state.
bool reach_state(TARN_HANDLE master, std::uint8_t wanted)
{
    if (TarnRequestMasterState(master, wanted) != TARN_S_OK) {
        return false;
    }
    std::uint8_t state = 0;
    for (int i = 0; i < 3000; ++i) {
        if (TarnGetMasterState(master, &state) == TARN_S_OK && state == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Connects a master to the adapter, loads the basic ENI, runs cyclic operation for 10 s (with op,
// once its slaves are in OP) and reports the period errors under the label.
void measure(benchmark::State& state, unsigned cycle_us, bool emulation, const std::string& name,
             const std::string& label, bool op = false)
{
    const fs::path folder =
        fs::temp_directory_path() / ("tarn_cyclic_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    tarn::resmgr::Server server(tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
    const fs::path ini = folder / "bench.ini";
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server.endpoint()
                       << "\n[Bench]\nmaster.timedsend.emulation.enable=" << (emulation ? 1 : 0)
                       << "\n";
    transport_test::RtMaster master;
    if (TarnVoveInit(ini.c_str()) != TARN_S_OK || master.create("Bench") != TARN_S_OK) {
        state.SkipWithError("no master");
        TarnVoveDestroy();
        return;
    }
    master.rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_MASTER_EVT_CYCLE, stamp_cycle, nullptr, 40);
    });
    const std::u16string adapter(name.begin(), name.end());
    const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
    std::vector<std::chrono::steady_clock::time_point> stamps;
    stamps.reserve(50000);
    std::vector<double> errors_us;
    for (auto _ : state) {
        if (TarnConnectMaster(master.handle(), 0, adapter.c_str(), nullptr, 0) != TARN_S_OK ||
            TarnLoadConfigFromFileA(master.handle(), eni.c_str()) != TARN_S_OK ||
            TarnStartCyclicOperation(master.handle(), cycle_us, 0, 0) != TARN_S_OK) {
            state.SkipWithError("no cyclic operation");
            break;
        }
        if (op && !reach_state(master.handle(), 8)) {
            state.SkipWithError("the slaves did not reach OP");
            TarnStopCyclicOperation(master.handle());
            TarnDisconnectMaster(master.handle());
            break;
        }
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            stamps.clear();
            g_stamps = &stamps;
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
        {
            const std::lock_guard<std::mutex> lock(g_mutex);
            g_stamps = nullptr;
        }
        if (op) {
            reach_state(master.handle(), 1);
        }
        TarnStopCyclicOperation(master.handle());
        TarnDisconnectMaster(master.handle());
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            const double period_us =
                std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
            errors_us.push_back(std::abs(period_us - cycle_us));
        }
    }
    master.free();
    TarnVoveDestroy();
    fs::remove_all(folder);
    if (errors_us.empty()) {
        // With the emulation each cycle's scheduler run sends the stamp that paces the next one:
        // a master without cycles here is broken, not slow.
        state.SkipWithError("no cycle came");
        return;
    }
    std::sort(errors_us.begin(), errors_us.end());
    state.counters["median_error_us"] = errors_us[errors_us.size() / 2];
    state.counters["p99_error_us"] = errors_us[errors_us.size() * 99 / 100];
    state.counters["periods"] = static_cast<double>(errors_us.size());
    write_histogram("cyclic_period_" + std::to_string(cycle_us) + "us_" + label + ".txt",
                    errors_us);
}

void BM_CyclicPeriod(benchmark::State& state)
{
    const auto cycle_us = static_cast<unsigned>(state.range(0));
    const bool emulation = state.range(1) != 0;
    measure(state, cycle_us, emulation,
            std::string("sim:") + (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string(),
            emulation ? "emulation" : "timer");
}
BENCHMARK(BM_CyclicPeriod)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({250, 0})
    ->Args({250, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The same over a veth pair: tarn-sim serves the basic segment in one namespace, the master runs
// in the other (its threads and the resource manager's start there) on a Linux interface.
void BM_CyclicPeriodOnTheWire(benchmark::State& state)
{
    std::string why_not;
    auto veth = tarn::pktdrv::test::VethPair::create(why_not);
    if (!veth) {
        state.SkipWithError(("skipped: " + why_not).c_str());
        return;
    }
    tarn::pktdrv::test::ChildProcess sim;
    const std::vector<std::string> prefix = veth->in_namespace(veth->sim_namespace());
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {TARN_SIM_PATH, veth->sim_interface(),
                             (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string()});
    if (tarn::pktdrv::test::run_command("ip -n " + veth->master_namespace() + " link set lo up") !=
            0 ||
        !sim.start(argv, why_not) ||
        !sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(10)) ||
        !veth->enter_master(why_not)) {
        state.SkipWithError(("no wire: " + why_not + sim.output()).c_str());
        return;
    }
    const bool op = state.range(1) != 0;
    measure(state, static_cast<unsigned>(state.range(0)), false, veth->master_interface(),
            op ? "veth_op" : "veth", op);
    veth->leave();
    sim.stop(SIGTERM);
}
BENCHMARK(BM_CyclicPeriodOnTheWire)
    ->Args({1000, 0})
    ->Args({250, 0})
    ->Args({1000, 1})
    ->Args({250, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
