// What a round trip and a cycle cost the master against a bare loop of our own that does the same
// work on one thread, and against the same loop through the packet driver, over a veth pair to
// tarn-sim serving the basic segment:
//
//   BM_BareRoundTrip / BM_DriverRoundTrip / BM_MasterRoundTrip   one BRD of the AL status (send,
//       wait for the answer on the socket / on the driver's receive descriptor, then receive /
//       TarnMasterCommandsSend), the master's with "scheduler.oncepercycle" 1 and 0;
//   BM_BareCycle / BM_DriverCycle / BM_MasterCycle   20,000 cycles at 250 us (clock_nanosleep to
//       the next period, send the basic ENI's cyclic frame, wait for the answer / cyclic operation
//       with the basic ENI, its task at 250 us, the slaves in OP);
//   BM_OnePlaceCycle   the driver's loop waiting as the RT executor waits: its tick from a
//       periodic timerfd and the answer in one epoll (what that way of waiting costs by itself);
//   BM_MasterSdoUpload   4-byte SDO uploads from the basic example's drive in OP (default
//       settings, "scheduler.oncepercycle" 1 and 0) against two bare round trips;
//   BM_BareIdle / BM_OnePlaceIdle / BM_MasterIdle   a thread waking every millisecond for 2 s
//       (clock_nanosleep / a timerfd in an epoll) / a connected master left alone for 2 s, with
//       "scheduler.offlinecycle.nanoseconds" 1 ms (the default) and 10 ms (one cycle event per
//       offline cycle).
//
// Counters: median and 99th percentile of a round trip (us), the process's CPU per round trip or
// per cycle (us), its context switches per round trip or cycle (getrusage, all threads; tarn-sim
// is another process), cycles lost, the idle CPU per millisecond; and for the master's cases the
// ratios to the bare loop (_ratio), to the driver's loop (_driver_ratio) and to the one-place
// wait (_oneplace_ratio) measured earlier in the same run. A master's cycle is lost when it did not
// come or brought no finished cyclic update (cycles: those that came; updated: those with a
// finished update; lost_ticks and lost_updates split the lost ones), a bare cycle when its answer
// came after the next period had begun. The bare cycles and idle wake run in the RT executor's
// scheduling class, tarn-sim in the real-time class. Needs root (namespaces); skipped otherwise.
// Run by hand: build/<preset>/benchmarks/wakeup_bench (some 40 s).
#include "core/registrar/lifecycle_services.h"
#include "pktdrv/pktdrv.h"
#include "pktdrv/raw_socket.h"
#include "pktdrv/tests/netns.h"
#include "process/update/piupdate_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_syncobj.h"
#include "transport/router/rt_master_test_support.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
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
        // The simulated segment answers in the real-time class, as a segment's slaves answer in
        // hardware: what a loop measures is its own, not the simulator's turns on a busy machine.
        argv.insert(argv.end(),
                    {"chrt", "-f", "70", TARN_SIM_PATH, w->veth->sim_interface(),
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

// The bare loop's and the driver's cycles and the bare idle wake run in the scheduling class of the
// master's RT executor (SCHED_FIFO 80 where permitted), so that each side's cycles have the same
// claim on a CPU; the main thread goes back to its own class afterwards, before it starts any
// master. (The round trips stay in the caller's class, as the master's caller does.)
class RtClass {
public:
    RtClass()
    {
        pthread_getschedparam(pthread_self(), &policy_, &parameter_);
        sched_param fifo{};
        fifo.sched_priority = 80;
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    }
    RtClass(const RtClass&) = delete;
    RtClass& operator=(const RtClass&) = delete;
    ~RtClass()
    {
        if (raised_) {
            pthread_setschedparam(pthread_self(), policy_, &parameter_);
        }
    }

private:
    int policy_ = SCHED_OTHER;
    sched_param parameter_{};
    bool raised_ = false;
};

// Who measured a figure: the bare loop on its own socket, the same loop through the packet driver
// on one thread (the floor of anything that uses the driver), that loop waiting for its timer and
// its frames in one epoll as the RT executor does (the floor of that way of waiting), or the
// master.
enum class Role { kBare, kDriver, kOnePlace, kMaster };

// What the bare loop and the driver's loop measured, kept by name so that the master's runs can
// give their ratios to both (measured earlier in the same run).
std::map<std::string, double>& figures_of(Role role)
{
    static std::map<std::string, double> bare;
    static std::map<std::string, double> driver;
    static std::map<std::string, double> one_place;
    return role == Role::kBare ? bare : role == Role::kDriver ? driver : one_place;
}

void report(benchmark::State& state, const std::string& name, double value, Role role)
{
    state.counters[name] = value;
    if (role != Role::kMaster) {
        figures_of(role)[name] = value;
        return;
    }
    for (const auto& [floor, suffix] :
         {std::pair{Role::kBare, "_ratio"}, std::pair{Role::kDriver, "_driver_ratio"},
          std::pair{Role::kOnePlace, "_oneplace_ratio"}}) {
        const auto& figures = figures_of(floor);
        if (auto found = figures.find(name); found != figures.end() && found->second > 0) {
            state.counters[name + suffix] = value / found->second;
        }
    }
}

void report_latencies(benchmark::State& state, std::vector<double>& us, Role role)
{
    std::sort(us.begin(), us.end());
    report(state, "median_us", us[us.size() / 2], role);
    report(state, "p99_us", us[us.size() * 99 / 100], role);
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

// The basic ENI's cyclic frame, as the master sends it every cycle in OP: an LWR of the 7 output
// bytes, an LRD of the 23 input bytes and a BRD of the AL status, so that the loops measured
// against the master's cycle carry the same datagrams.
std::vector<std::uint8_t> cyclic_frame(std::uint8_t index)
{
    struct Datagram {
        std::uint8_t command;
        std::uint32_t address;
        std::uint16_t length;
    };
    const Datagram datagrams[] = {{11, 0x01000000u, 7}, {10, 0x01000800u, 23}, {7, 0x01300000u, 2}};
    std::vector<std::uint8_t> frame(16, 0);
    std::memset(frame.data(), 0xFF, 6);
    frame[6] = 0x02;
    frame[12] = 0x88;
    frame[13] = 0xA4;
    for (std::size_t i = 0; i < std::size(datagrams); ++i) {
        const Datagram& d = datagrams[i];
        const bool more = i + 1 < std::size(datagrams);
        const std::uint16_t length = static_cast<std::uint16_t>(d.length | (more ? 0x8000u : 0u));
        const std::uint8_t header[10] = {d.command,
                                         index,
                                         static_cast<std::uint8_t>(d.address),
                                         static_cast<std::uint8_t>(d.address >> 8),
                                         static_cast<std::uint8_t>(d.address >> 16),
                                         static_cast<std::uint8_t>(d.address >> 24),
                                         static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(length >> 8),
                                         0,
                                         0};
        frame.insert(frame.end(), std::begin(header), std::end(header));
        frame.insert(frame.end(), d.length + 2u, 0); // data and working counter
    }
    const std::uint16_t ecat = static_cast<std::uint16_t>((frame.size() - 16) | (1u << 12));
    frame[14] = static_cast<std::uint8_t>(ecat);
    frame[15] = static_cast<std::uint8_t>(ecat >> 8);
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

// kRoundTrips round trips of one loop, each timed, with the CPU and context switches they cost.
template <typename RoundTrip>
void measure_round_trips(benchmark::State& state, RoundTrip&& round_trip, Role role)
{
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        for (int i = 0; i < kRoundTrips; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!round_trip()) {
                state.SkipWithError("no answer");
                return;
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kRoundTrips, role);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kRoundTrips, role);
    }
    report_latencies(state, us, role);
}

void BM_BareRoundTrip(benchmark::State& state)
{
    tarn::pktdrv::RawSocket socket;
    if (!open_bare(state, socket)) {
        return;
    }
    const std::vector<std::uint8_t> frame = brd_frame(1);
    measure_round_trips(
        state, [&] { return bare_round_trip(socket, frame); }, Role::kBare);
}
BENCHMARK(BM_BareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same frames through the packet driver's C interface on one thread: the adapter opened
// without receive function, the wait on its receive descriptor (control call 59), receive and
// release_buffer on the same thread. What the master cannot undercut while it uses the driver.
class DriverLoop {
public:
    DriverLoop() = default;
    DriverLoop(const DriverLoop&) = delete;
    DriverLoop& operator=(const DriverLoop&) = delete;
    ~DriverLoop()
    {
        if (adapter_ != 0) {
            driver_.close_adapter(context_, adapter_);
        }
        if (context_ != 0) {
            driver_.close(context_);
        }
    }

    bool open(benchmark::State& state)
    {
        Wire& w = wire();
        if (!w.veth) {
            state.SkipWithError(("skipped: " + w.error).c_str());
            return false;
        }
        if ((driver_.init(0, &context_, "") & 0x8000u) != 0) {
            state.SkipWithError("no driver instance");
            return false;
        }
        const std::string name = w.veth->master_interface();
        const std::u16string wide(name.begin(), name.end());
        adapter_ =
            driver_.open_adapter(context_, wide.c_str(), nullptr, nullptr, TARN_PKTDRV_NAME_WIDE);
        std::uint32_t size = sizeof(fd_);
        if (adapter_ == 0 ||
            driver_.control(context_, adapter_, TARN_PKTDRV_CONTROL_RECEIVE_EVENT, nullptr, 0, &fd_,
                            &size) != 0 ||
            size != sizeof(fd_)) {
            state.SkipWithError("no adapter with a receive descriptor");
            return false;
        }
        return true;
    }

    // One frame out and its answer in: false when none came within a second.
    bool round_trip(const std::vector<std::uint8_t>& frame)
    {
        if (!send(frame)) {
            return false;
        }
        pollfd wait{fd_, POLLIN, 0};
        for (;;) {
            if (::poll(&wait, 1, 1000) <= 0) {
                return false;
            }
            if (take_answers()) {
                return true;
            }
        }
    }

    bool send(const std::vector<std::uint8_t>& frame)
    {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (driver_.get_buffer(context_, adapter_, &buffer) != 0) {
            return false;
        }
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<std::uint32_t>(frame.size());
        buffer->flags = TARN_FRAME_FLAG_END_OF_FRAME;
        if (driver_.send(context_, buffer, adapter_) != 0) {
            driver_.release_buffer(context_, buffer);
            return false;
        }
        return true;
    }

    // Whatever frames have come, received and given back: false when none had.
    bool take_answers()
    {
        TARN_FRAME_BUFFER* chain = nullptr;
        driver_.receive(context_, &chain, adapter_);
        if (chain == nullptr) {
            return false;
        }
        while (chain != nullptr) {
            TARN_FRAME_BUFFER* next = chain->next;
            chain->next = nullptr;
            driver_.release_buffer(context_, chain);
            chain = next;
        }
        return true;
    }

    int receive_descriptor() const { return fd_; }

private:
    const TARN_PKTDRV_EXPORTS& driver_ = vove_driver5_exports;
    TARN_PKTDRV_CONTEXT context_ = 0;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
    int fd_ = -1;
};

void BM_DriverRoundTrip(benchmark::State& state)
{
    DriverLoop driver;
    if (!driver.open(state)) {
        return;
    }
    const std::vector<std::uint8_t> frame = brd_frame(4);
    measure_round_trips(
        state, [&] { return driver.round_trip(frame); }, Role::kDriver);
}
BENCHMARK(BM_DriverRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The library started with an INI of the run's settings and one master on the veth end.
class MasterOnWire {
public:
    // rt_affinity: the RT executor's CPU mask; -1 keeps the built-in layout (its RT thread on
    // CPU 1), 0 lets it run on any CPU, as the bare loop does.
    MasterOnWire(benchmark::State& state, bool once_per_cycle, std::uint64_t offline_cycle_ns = 0,
                 long rt_affinity = -1)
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
                           << "\nscheduler.offlinecycle.nanoseconds=" << offline_cycle_ns << "\n";
        if (rt_affinity >= 0) {
            std::ofstream(ini, std::ios::app)
                << "threads.count=3\nthreads.0.executors=rt\nthreads.0.priority=15\n"
                << "threads.0.affinity=" << rt_affinity << "\nthreads.1.executors=work\n"
                << "threads.1.priority=2\nthreads.2.executors=sync,sys\nthreads.2.priority=15\n";
        }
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
    const fs::path& folder() const { return folder_; }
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
            const TARN_RESULT sent = TarnMasterCommandsSend(master.handle(), &command, 1);
            if (sent != TARN_S_OK ||
                TarnMasterCommandGetResult(master.handle(), command, &outcome) != TARN_S_OK ||
                outcome != TARN_S_OK) {
                char why[80];
                std::snprintf(why, sizeof(why), "round trip %d of %d failed: 0x%X, command 0x%X",
                              i + 1, kRoundTrips, sent, outcome);
                state.SkipWithError(why);
                return;
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kRoundTrips, Role::kMaster);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kRoundTrips,
               Role::kMaster);
    }
    report_latencies(state, us, Role::kMaster);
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

// kCycles cycles of one loop at kCyclePeriodNs: clock_nanosleep to the next period, then one
// round trip. A wake-up late by whole periods loses them; a round trip without answer, or whose
// answer came only after the next period had begun, loses its cycle (as the master loses a cycle
// whose update has not finished when the next one is due).
template <typename RoundTrip>
void measure_cycles(benchmark::State& state, RoundTrip&& round_trip, Role role)
{
    const RtClass rt_class;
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
            if (!round_trip()) {
                ++lost;
                continue;
            }
            timespec answered{};
            clock_gettime(CLOCK_MONOTONIC, &answered);
            timespec due = next;
            add_ns(due, kCyclePeriodNs);
            if (answered.tv_sec > due.tv_sec ||
                (answered.tv_sec == due.tv_sec && answered.tv_nsec > due.tv_nsec)) {
                ++lost;
            }
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kCycles, role);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kCycles, role);
        state.counters["lost"] = static_cast<double>(lost);
    }
}

void BM_BareCycle(benchmark::State& state)
{
    tarn::pktdrv::RawSocket socket;
    if (!open_bare(state, socket)) {
        return;
    }
    const std::vector<std::uint8_t> frame = cyclic_frame(2);
    measure_cycles(
        state, [&] { return bare_round_trip(socket, frame); }, Role::kBare);
}
BENCHMARK(BM_BareCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_DriverCycle(benchmark::State& state)
{
    DriverLoop driver;
    if (!driver.open(state)) {
        return;
    }
    const std::vector<std::uint8_t> frame = cyclic_frame(3);
    measure_cycles(
        state, [&] { return driver.round_trip(frame); }, Role::kDriver);
}
BENCHMARK(BM_DriverCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One epoll over a periodic timerfd and, when given, the driver's receive descriptor: the way the
// RT executor waits for its cycle timer and its adapters' frames in one place.
class OnePlaceWait {
public:
    static constexpr std::uint64_t kTick = 1;
    static constexpr std::uint64_t kFrames = 2;

    OnePlaceWait(long period_ns, int receive_descriptor)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (epoll_ < 0 || timer_ < 0 || !watch(timer_, kTick) ||
            (receive_descriptor >= 0 && !watch(receive_descriptor, kFrames))) {
            return;
        }
        itimerspec every{};
        every.it_interval.tv_nsec = period_ns;
        every.it_value.tv_nsec = period_ns;
        ok_ = timerfd_settime(timer_, 0, &every, nullptr) == 0;
    }
    OnePlaceWait(const OnePlaceWait&) = delete;
    OnePlaceWait& operator=(const OnePlaceWait&) = delete;
    ~OnePlaceWait()
    {
        for (const int fd : {timer_, epoll_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool ok() const { return ok_; }

    // What woke the wait (kTick, kFrames or both, as a mask); 0 when nothing came within a second.
    std::uint64_t wait()
    {
        epoll_event events[2];
        const int got = epoll_wait(epoll_, events, 2, 1000);
        std::uint64_t woke = 0;
        for (int i = 0; i < got; ++i) {
            woke |= events[i].data.u64;
        }
        return woke;
    }

    // The periods that have begun since the last read (the read re-arms the timer's readiness).
    std::uint64_t expirations()
    {
        std::uint64_t count = 0;
        return ::read(timer_, &count, sizeof(count)) == sizeof(count) ? count : 0;
    }

private:
    bool watch(int fd, std::uint64_t tag)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    int epoll_ = -1;
    int timer_ = -1;
    bool ok_ = false;
};

// The driver's loop waiting as the RT executor waits: each period's tick and the frame's answer
// come through one epoll, the tick read from its timerfd. Late ticks and answers lose their
// cycles as in the loops above.
void BM_OnePlaceCycle(benchmark::State& state)
{
    DriverLoop driver;
    if (!driver.open(state)) {
        return;
    }
    const std::vector<std::uint8_t> frame = cyclic_frame(5);
    const RtClass rt_class;
    OnePlaceWait one_place(kCyclePeriodNs, driver.receive_descriptor());
    if (!one_place.ok()) {
        state.SkipWithError("no timerfd or epoll");
        return;
    }
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        long lost = 0;
        for (int i = 0; i < kCycles; ++i) {
            std::uint64_t woke = 0;
            while ((woke & OnePlaceWait::kTick) == 0) {
                woke = one_place.wait();
                if (woke == 0) {
                    state.SkipWithError("no tick");
                    return;
                }
                if ((woke & OnePlaceWait::kFrames) != 0) {
                    driver.take_answers(); // a late answer of a lost cycle
                }
            }
            const std::uint64_t periods = one_place.expirations();
            if (periods > 1) {
                lost += static_cast<long>(periods - 1);
            }
            if (!driver.send(frame)) {
                ++lost;
                continue;
            }
            bool answered = false;
            bool late = false;
            while (!answered) {
                woke = one_place.wait();
                if (woke == 0) {
                    break;
                }
                late = late || (woke & OnePlaceWait::kTick) != 0;
                answered = (woke & OnePlaceWait::kFrames) != 0 && driver.take_answers();
            }
            if (!answered || late) {
                ++lost;
            }
        }
        report(state, "cpu_us", (cpu_us() - cpu_start) / kCycles, Role::kOnePlace);
        report(state, "switches",
               static_cast<double>(context_switches() - switches_start) / kCycles, Role::kOnePlace);
        state.counters["lost"] = static_cast<double>(lost);
    }
}
BENCHMARK(BM_OnePlaceCycle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

std::atomic<long> g_cycles{0};

TARN_RESULT count_cycle(TARN_ENV*, void*, std::uint64_t)
{
    g_cycles.fetch_add(1, std::memory_order_relaxed);
    return TARN_S_OK;
}

// Cycles in which a cyclic update of the process image was answered and done (RT only).
std::atomic<long> g_updated{0};
long g_last_updated_cycle = -1;

TARN_RESULT count_update(TARN_ENV*, void*, std::uint32_t)
{
    const long cycle = g_cycles.load(std::memory_order_relaxed);
    if (cycle != g_last_updated_cycle) {
        g_last_updated_cycle = cycle;
        g_updated.fetch_add(1, std::memory_order_relaxed);
    }
    return TARN_S_OK;
}

// The basic ENI with its task at the bare loop's period, so that every master cycle carries its
// cyclic frames.
std::string eni_at_the_period(const fs::path& folder)
{
    std::ifstream file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    std::stringstream read;
    read << file.rdbuf();
    std::string text = read.str();
    const std::string from = "<CycleTime>1000</CycleTime>";
    if (const auto at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(),
                     "<CycleTime>" + std::to_string(kCyclePeriodNs / 1000) + "</CycleTime>");
    }
    const fs::path path = folder / "basic_250us.xml";
    std::ofstream(path) << text;
    return path.string();
}

// The master state, asked for and waited on for at most 10 s.
bool reach_state(TARN_HANDLE master, std::uint8_t wanted)
{
    if (TARN_FAILED(TarnRequestMasterState(master, wanted))) {
        return false;
    }
    std::uint8_t state = 0;
    for (int i = 0; i < 200; ++i) {
        if (TarnGetMasterState(master, &state) == TARN_S_OK && state == wanted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The ENI loaded, cyclic operation at the cycle given and the slaves in OP; false (the benchmark
// skipped with the reason) when any of it fails.
bool run_in_op(benchmark::State& state, TARN_HANDLE master, const std::string& eni,
               std::uint32_t cycle_us)
{
    if (TarnLoadConfigFromFileA(master, eni.c_str()) != TARN_S_OK ||
        TarnStartCyclicOperation(master, cycle_us, 0, 0) != TARN_S_OK) {
        state.SkipWithError("no cyclic operation");
        return false;
    }
    if (!reach_state(master, 8)) {
        TarnStopCyclicOperation(master);
        state.SkipWithError("the slaves did not reach OP");
        return false;
    }
    return true;
}

void BM_MasterCycle(benchmark::State& state)
{
    MasterOnWire master(state, true, 0, state.range(0));
    if (!master.ok()) {
        return;
    }
    master.master().rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_MASTER_EVT_CYCLE, count_cycle, nullptr, 40);
        env_register_handler(rt, SVC_PIUPDATE_EVT_CYCLIC_DONE, count_update, nullptr, 40);
    });
    const std::string eni = eni_at_the_period(master.folder());
    for (auto _ : state) {
        // The cyclic frames carry the process data once the slaves are in OP.
        if (!run_in_op(state, master.handle(), eni, kCyclePeriodNs / 1000)) {
            return;
        }
        // Settle, then count over exactly as long as the bare loop's cycles take.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long cycles_start = g_cycles.load();
        const long updated_start = g_updated.load();
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::nanoseconds(kCyclePeriodNs * kCycles));
        const double elapsed_ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        const long cycles = g_cycles.load() - cycles_start;
        const long updated = g_updated.load() - updated_start;
        const double cpu = cpu_us() - cpu_start;
        const long switches = context_switches() - switches_start;
        // No slave is left running when the cycles stop.
        reach_state(master.handle(), 1);
        TarnStopCyclicOperation(master.handle());
        if (cycles <= 0) {
            state.SkipWithError("no cycle came");
            return;
        }
        report(state, "cpu_us", cpu / static_cast<double>(cycles), Role::kMaster);
        report(state, "switches", static_cast<double>(switches) / static_cast<double>(cycles),
               Role::kMaster);
        // A cycle is lost when it did not come, or brought no finished update of the image.
        const long expected = static_cast<long>(elapsed_ns / kCyclePeriodNs);
        state.counters["lost"] = static_cast<double>(std::max(0L, expected - updated));
        // Of those: ticks that never came (RT woke late by whole periods), and ticks whose update
        // had not finished when the next was due (its answer came late).
        state.counters["lost_ticks"] = static_cast<double>(std::max(0L, expected - cycles));
        state.counters["lost_updates"] = static_cast<double>(std::max(0L, cycles - updated));
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["updated"] = static_cast<double>(updated);
    }
}
// rtaffinity -1: the built-in thread layout, whose RT thread is bound to CPU 1 (where every other
// master of the machine puts its RT thread too); 0: the same layout on any CPU.
BENCHMARK(BM_MasterCycle)
    ->ArgName("rtaffinity")
    ->Arg(-1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// SDO uploads of the drive's device type (0x1000:0, 4 bytes) from the basic example in OP, the
// ENI's 1 ms task and the default settings but "scheduler.oncepercycle" (1, the default, and 0),
// each timed from TarnAddCoEObject to its event. The floor is what the standard needs of one such
// upload: the request written into the drive's receive mailbox and the answer read out of its send
// mailbox, two frames, each one bare round trip (BM_BareRoundTrip earlier in the run): floor_ratio.
// With one frame of the scheduler per cycle the floor is two cycles: cycles gives the median in
// the ENI's cycles.
void BM_MasterSdoUpload(benchmark::State& state)
{
    constexpr int kUploads = 300;
    constexpr double kCycleUs = 1000.0;
    constexpr std::uint16_t kDrive = 4; // configuration index of the example's drive
    const bool once_per_cycle = state.range(0) != 0;
    MasterOnWire master(state, once_per_cycle);
    if (!master.ok()) {
        return;
    }
    const std::string eni = (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string();
    if (!run_in_op(state, master.handle(), eni, 1000)) {
        return;
    }
    TARN_WAIT_EVENT_HANDLE event = TarnCreateEvent();
    std::vector<double> us;
    us.reserve(kUploads);
    for (auto _ : state) {
        for (int i = 0; i < kUploads; ++i) {
            std::uint8_t data[4] = {};
            std::uint32_t size = 0;
            TARN_COE_OBJECT object{};
            object.slave = kDrive;
            object.index = 0x1000;
            object.flags = TARN_COE_OBJECT_UPLOAD;
            object.size = &size;
            object.data = data;
            object.capacity = sizeof(data);
            object.timeout = 5000;
            object.event = event;
            const auto start = std::chrono::steady_clock::now();
            const TARN_RESULT started = TarnAddCoEObject(master.handle(), &object);
            if ((started != TARN_S_PENDING && started != TARN_S_OK) ||
                (started == TARN_S_PENDING && TarnWaitEvent(event, 10000) != TARN_S_OK) ||
                object.result != TARN_S_OK || size != 4) {
                state.SkipWithError("an upload failed");
                break;
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count());
        }
    }
    TarnDestroyEvent(event);
    reach_state(master.handle(), 1);
    TarnStopCyclicOperation(master.handle());
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["cycles"] = median / kCycleUs;
    const auto& bare = figures_of(Role::kBare);
    if (auto found = bare.find("median_us"); found != bare.end() && found->second > 0) {
        state.counters["floor_us"] = 2 * found->second;
        state.counters["floor_ratio"] = median / (2 * found->second);
    }
}
BENCHMARK(BM_MasterSdoUpload)
    ->ArgName("oncepercycle")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a master that keeps a 1 ms cycle going while idle: one thread that only wakes
// every millisecond (clock_nanosleep on the grid) for 2 s.
void BM_BareIdle(benchmark::State& state)
{
    constexpr long kTickNs = 1000000;
    constexpr int kTicks = 2000;
    const RtClass rt_class;
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < kTicks; ++i) {
            add_ns(next, kTickNs);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        report(state, "cpu_us_per_ms", (cpu_us() - cpu_start) / kTicks, Role::kBare);
        report(state, "switches_per_ms",
               static_cast<double>(context_switches() - switches_start) / kTicks, Role::kBare);
    }
}
BENCHMARK(BM_BareIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same wake as the RT executor waits for it: a 1 ms timerfd in an epoll, read at each tick.
void BM_OnePlaceIdle(benchmark::State& state)
{
    constexpr long kTickNs = 1000000;
    constexpr int kTicks = 2000;
    const RtClass rt_class;
    OnePlaceWait one_place(kTickNs, -1);
    if (!one_place.ok()) {
        state.SkipWithError("no timerfd or epoll");
        return;
    }
    for (auto _ : state) {
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        for (int i = 0; i < kTicks; ++i) {
            if (one_place.wait() == 0) {
                state.SkipWithError("no tick");
                return;
            }
            one_place.expirations();
        }
        report(state, "cpu_us_per_ms", (cpu_us() - cpu_start) / kTicks, Role::kOnePlace);
        report(state, "switches_per_ms",
               static_cast<double>(context_switches() - switches_start) / kTicks, Role::kOnePlace);
    }
}
BENCHMARK(BM_OnePlaceIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_MasterIdle(benchmark::State& state)
{
    MasterOnWire master(state, true, static_cast<std::uint64_t>(state.range(0)) * 1000000u);
    if (!master.ok()) {
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double cpu_start = cpu_us();
        const long switches_start = context_switches();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        report(state, "cpu_us_per_ms", (cpu_us() - cpu_start) / 2000.0, Role::kMaster);
        report(state, "switches_per_ms",
               static_cast<double>(context_switches() - switches_start) / 2000.0, Role::kMaster);
    }
}
BENCHMARK(BM_MasterIdle)
    ->ArgName("offlinecycle_ms")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace
