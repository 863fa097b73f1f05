// What a round trip and a cycle cost the master against a bare loop of our own that does the same
// work on one thread, over a veth pair to tarn-sim serving the basic segment:
//
//   BM_BareRoundTrip / BM_MasterRoundTrip   one BRD of the AL status (send, wait for the answer
//       on the socket / TarnMasterCommandsSend), with "scheduler.oncepercycle" 1 and 0;
//   BM_BareCycle / BM_MasterCycle           20,000 cycles at 250 us (clock_nanosleep to the next
//       period, send, wait for the answer / cyclic operation with the basic ENI);
//   BM_MasterIdle                           a connected master left alone for 2 s.
//
// Counters: median and 99th percentile of a round trip (us), the process's CPU per round trip or
// per cycle (us), its context switches per round trip or cycle (getrusage, all threads; tarn-sim
// is another process), cycles lost, the idle CPU per millisecond; and for the master's cases the
// ratio to the bare loop measured earlier in the same run. Needs root (namespaces); skipped
// otherwise. Run by hand: build/<preset>/benchmarks/wakeup_bench (some 30 s).
#include "core/registrar/lifecycle_services.h"
#include "pktdrv/raw_socket.h"
#include "pktdrv/tests/netns.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_mastercommand.h"
#include "transport/router/rt_master_test_support.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn::pktdrv::test::ChildProcess;
using tarn::pktdrv::test::VethPair;

constexpr int kRoundTrips = 5000;
constexpr long kCyclePeriodNs = 250000;
constexpr int kCycles = 20000;

// The veth pair and tarn-sim, made once for the whole run; the main thread stays in the master's
// namespace, so that the master's threads start there too.
struct Wire {
    std::unique_ptr<VethPair> veth;
    ChildProcess sim;
    std::string error;
};

Wire& wire()
{
    static Wire* made = [] {
        auto* w = new Wire;
        w->veth = VethPair::create(w->error);
        if (!w->veth) {
            return w;
        }
        std::vector<std::string> argv = w->veth->in_namespace(w->veth->sim_namespace());
        argv.insert(argv.end(),
                    {TARN_SIM_PATH, w->veth->sim_interface(),
                     (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string()});
        if (tarn::pktdrv::test::run_command("ip -n " + w->veth->master_namespace() +
                                            " link set lo up") != 0 ||
            !w->sim.start(argv, w->error) ||
            !w->sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(10)) ||
            !w->veth->enter_master(w->error)) {
            w->error += w->sim.output();
            w->veth.reset();
        }
        return w;
    }();
    return *made;
}

double cpu_us()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

long context_switches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What a run measured, kept by name so that the master's runs can give their ratio to the bare
// loop.
std::map<std::string, double>& bare_figures()
{
    static std::map<std::string, double> figures;
    return figures;
}

void report(benchmark::State& state, const std::string& name, double value, bool bare)
{
    state.counters[name] = value;
    if (bare) {
        bare_figures()[name] = value;
    } else if (auto found = bare_figures().find(name);
               found != bare_figures().end() && found->second > 0) {
        state.counters[name + "_ratio"] = value / found->second;
    }
}

void report_latencies(benchmark::State& state, std::vector<double>& us, bool bare)
{
    std::sort(us.begin(), us.end());
    report(state, "median_us", us[us.size() / 2], bare);
    report(state, "p99_us", us[us.size() * 99 / 100], bare);
}

// A BRD of the AL status register, as a whole Ethernet frame.
std::vector<std::uint8_t> brd_frame(std::uint8_t index)
{
    std::vector<std::uint8_t> frame(14 + 2 + 12 + 2, 0);
    std::memset(frame.data(), 0xFF, 6);
    frame[6] = 0x02;
    frame[12] = 0x88;
    frame[13] = 0xA4;
    const std::uint16_t ecat = static_cast<std::uint16_t>((12 + 2) | (1u << 12));
    frame[14] = static_cast<std::uint8_t>(ecat);
    frame[15] = static_cast<std::uint8_t>(ecat >> 8);
    frame[16] = 7; // BRD
    frame[17] = index;
    frame[20] = 0x30; // ADO 0x0130
    frame[21] = 0x01;
    frame[22] = 2; // length
    return frame;
}

// One round trip on the bare socket: false when no answer came within a second.
bool bare_round_trip(tarn::pktdrv::RawSocket& socket, const std::vector<std::uint8_t>& frame)
{
    if (socket.send(frame.data(), frame.size()) != 0) {
        return false;
    }
    std::uint8_t answer[1536];
    pollfd wait{socket.fd(), POLLIN, 0};
    for (;;) {
        if (::poll(&wait, 1, 1000) <= 0) {
            return false;
        }
        if (socket.receive(answer, sizeof(answer)) > 0) {
            return true;
        }
    }
}

bool open_bare(benchmark::State& state, tarn::pktdrv::RawSocket& socket)
{
    Wire& w = wire();
    if (!w.veth) {
        state.SkipWithError(("skipped: " + w.error).c_str());
        return false;
    }
    std::string error;
    if (!socket.open(w.veth->master_interface(), error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    return true;
}

void BM_BareRoundTrip(benchmark::State& state)
{
    tarn::pktdrv::RawSocket socket;
    if (!open_bare(state, socket)) {
        return;
    }
    const std::vector<std::uint8_t> frame = brd_frame(1);
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!bare_round_trip(socket, frame)) {
                state.SkipWithError("no answer");
                return;
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kRoundTrips, true);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kRoundTrips, true);
    }
    report_latencies(state, us, true);
}
BENCHMARK(BM_BareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library started with an INI of the run's settings and one master on the veth end.
class MasterOnWire {
public:
    MasterOnWire(benchmark::State& state, bool once_per_cycle)
        : wired_(wire().veth != nullptr),
          folder_(fs::temp_directory_path() / ("tarn_wakeup_bench_" + std::to_string(::getpid()))),
          server_(tarn::resmgr::ServerOptions{"127.0.0.1:0", true})
    {
        Wire& w = wire();
        if (!wired_) {
            state.SkipWithError(("skipped: " + w.error).c_str());
            return;
        }
        fs::create_directories(folder_);
        const fs::path ini = folder_ / "bench.ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server_.endpoint()
                           << "\n[Bench]\nscheduler.oncepercycle=" << (once_per_cycle ? 1 : 0)
                           << "\n";
        if (TarnVoveInit(ini.c_str()) != TARN_S_OK || master_.create("Bench") != TARN_S_OK) {
            state.SkipWithError("no master");
            return;
        }
        const std::string name = w.veth->master_interface();
        const std::u16string adapter(name.begin(), name.end());
        if (TarnConnectMaster(master_.handle(), 0, adapter.c_str(), nullptr, 0) != TARN_S_OK) {
            state.SkipWithError("no connection");
            return;
        }
        ok_ = true;
    }
    ~MasterOnWire()
    {
        if (master_.handle() != 0) {
            TarnDisconnectMaster(master_.handle());
        }
        master_.free();
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }
    bool ok() const { return ok_; }
    TARN_HANDLE handle() { return master_.handle(); }
    transport_test::RtMaster& master() { return master_; }

private:
    bool wired_; // first: the resource manager listens in the master's namespace
    fs::path folder_;
    tarn::resmgr::Server server_;
    transport_test::RtMaster master_;
    bool ok_ = false;
};

void BM_MasterRoundTrip(benchmark::State& state)
{
    const bool once_per_cycle = state.range(0) != 0;
    MasterOnWire master(state, once_per_cycle);
    if (!master.ok()) {
        return;
    }
    TARN_HANDLE command = 0;
    if (TarnMasterCommandCreate(master.handle(), 0x01300000u, 7, 2, 0, &command) != TARN_S_OK) {
        state.SkipWithError("no command");
        return;
    }
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = std::chrono::steady_clock::now();
            TARN_RESULT outcome = 0;
            if (TarnMasterCommandsSend(master.handle(), &command, 1) != TARN_S_OK ||
                TarnMasterCommandGetResult(master.handle(), command, &outcome) != TARN_S_OK ||
                outcome != TARN_S_OK) {
                state.SkipWithError("round trip failed");
                return;
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kRoundTrips, false);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kRoundTrips, false);
    }
    report_latencies(state, us, false);
    TarnMasterCommandDestroy(master.handle(), command);
}
BENCHMARK(BM_MasterRoundTrip)
    ->ArgName("oncepercycle")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void add_ns(timespec& at, long ns)
{
    at.tv_nsec += ns;
    while (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
}

void BM_BareCycle(benchmark::State& state)
{
    tarn::pktdrv::RawSocket socket;
    if (!open_bare(state, socket)) {
        return;
    }
    const std::vector<std::uint8_t> frame = brd_frame(2);
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        long lost = 0;
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < kCycles; ++i) {
            add_ns(next, kCyclePeriodNs);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec woke{};
            clock_gettime(CLOCK_MONOTONIC, &woke);
            const long late =
                (woke.tv_sec - next.tv_sec) * 1000000000L + woke.tv_nsec - next.tv_nsec;
            if (late >= kCyclePeriodNs) {
                // Those periods had no cycle; the next one is due on the grid again.
                const long missed = late / kCyclePeriodNs;
                lost += missed;
                add_ns(next, missed * kCyclePeriodNs);
            }
            if (!bare_round_trip(socket, frame)) {
                ++lost;
            }
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kCycles, true);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kCycles, true);
        state.counters["lost"] = static_cast<double>(lost);
    }
}
BENCHMARK(BM_BareCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

std::atomic<long> g_cycles{0};

TARN_RESULT count_cycle(TARN_ENV*, void*, std::uint64_t)
{
    g_cycles.fetch_add(1, std::memory_order_relaxed);
    return TARN_S_OK;
}

void BM_MasterCycle(benchmark::State& state)
{
    MasterOnWire master(state, true);
    if (!master.ok()) {
        return;
    }
    master.master().rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_MASTER_EVT_CYCLE, count_cycle, nullptr, 40);
    });
    const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
    for (auto _ : state) {
        if (TarnLoadConfigFromFileA(master.handle(), eni.c_str()) != TARN_S_OK ||
            TarnStartCyclicOperation(master.handle(), kCyclePeriodNs / 1000, 0, 0) != TARN_S_OK) {
            state.SkipWithError("no cyclic operation");
            return;
        }
        // Settle, then count over exactly as long as the bare loop's cycles take.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long cycles_start = g_cycles.load();
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::nanoseconds(kCyclePeriodNs * kCycles));
        const double elapsed_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        const long cycles = g_cycles.load() - cycles_start;
        const double cpu = cpu_us() - cpu_start;
        const long switches = context_switches() - switches_start;
        TarnStopCyclicOperation(master.handle());
        if (cycles <= 0) {
            state.SkipWithError("no cycle came");
            return;
        }
        report(state, "cpu_us", cpu / static_cast<double>(cycles), false);
        report(state, "switches", static_cast<double>(switches) / static_cast<double>(cycles),
               false);
        const long expected = static_cast<long>(elapsed_ns / kCyclePeriodNs);
        state.counters["lost"] = static_cast<double>(std::max(0L, expected - cycles));
    }
}
BENCHMARK(BM_MasterCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_MasterIdle(benchmark::State& state)
{
    MasterOnWire master(state, true);
    if (!master.ok()) {
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.counters["cpu_us_per_ms"] = (cpu_us() - cpu_start) / 2000.0;
        state.counters["switches_per_ms"] =
            static_cast<double>(context_switches() - switches_start) / 2000.0;
    }
}
BENCHMARK(BM_MasterIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
