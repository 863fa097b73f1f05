// The cost of the cyclic update against its floor, on the simulated segment of 100 slaves whose
// FMMUs map 10 bytes each into one logical image of 1,000 bytes:
// - BM_CyclicUpdateFloor: one thread sends the LRW frame of those 1,000 bytes through the packet
//   driver and waits for its answer, again and again;
// - BM_CyclicUpdateMaster: a master of the whole library with an ENI of that one frame, its
//   command claimed, in cyclic operation at 1 ms: every cycle the frame leaves the process image
//   and its answer is distributed back and judged.
// The counter cpu_us is the process's CPU time (every thread, the simulated segment's included)
// per frame, respectively per cycle; their ratio is the master's cost over the floor. Run by hand.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "process/update/piupdate_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_processtask.h"
#include "tarn/tarn_syncobj.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarn::pktdrv::test;

constexpr int kSlaves = 100;
constexpr std::uint32_t kBytesPerSlave = 10;
constexpr std::uint32_t kImageBytes = kSlaves * kBytesPerSlave;

double process_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The datagrams that give the slaves station addresses 0x1000 + position and their FMMUs.
std::vector<std::vector<Datagram>> set_up_frames()
{
    std::vector<std::vector<Datagram>> frames(1);
    for (int i = 0; i < kSlaves; ++i) {
        std::vector<std::uint8_t> station = {static_cast<std::uint8_t>(i), 0x10};
        frames[0].push_back(
            {APWR, 0, position_address(static_cast<std::int16_t>(-i), 0x0010), station});
    }
    for (int first = 0; first < kSlaves; first += 25) {
        frames.emplace_back();
        for (int i = first; i < first + 25; ++i) {
            const std::uint32_t logical = static_cast<std::uint32_t>(i) * kBytesPerSlave;
            std::vector<std::uint8_t> fmmu = {static_cast<std::uint8_t>(logical),
                                              static_cast<std::uint8_t>(logical >> 8),
                                              0,
                                              0,
                                              kBytesPerSlave,
                                              0,
                                              0,
                                              7,
                                              0x00,
                                              0x10,
                                              0,
                                              0x03,
                                              0x01,
                                              0,
                                              0,
                                              0};
            frames.back().push_back(
                {FPWR, 0, static_cast<std::uint32_t>(0x1000 + i) | (0x0600u << 16), fmmu});
        }
    }
    return frames;
}

void BM_CyclicUpdateFloor(benchmark::State& state)
{
    SegmentFolder folder(std::vector<std::string>(kSlaves, "TN-DI2008"));
    LoadedDriver driver(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0");
    Inbox inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver.ok() ? driver.open("sim:" + folder.path(), &Inbox::on_receive, &inbox) : 0;
    if (adapter == 0) {
        state.SkipWithError("no simulated adapter");
        return;
    }
    auto round_trip = [&](const std::vector<std::uint8_t>& frame) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (driver.table().get_buffer(driver.context(), adapter, &buffer) != 0) {
            return false;
        }
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<std::uint32_t>(frame.size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        if (driver.table().send(driver.context(), buffer, adapter) != 0) {
            driver.release_chain(buffer);
            return false;
        }
        const std::vector<TARN_FRAME_BUFFER*> answers = inbox.take(1, std::chrono::seconds(5));
        for (TARN_FRAME_BUFFER* answer : answers) {
            driver.release_chain(answer);
        }
        return answers.size() == 1;
    };
    for (const std::vector<Datagram>& datagrams : set_up_frames()) {
        round_trip(build_frame(datagrams));
    }
    const std::vector<std::uint8_t> lrw =
        build_frame({{LRW, 1, 0, std::vector<std::uint8_t>(kImageBytes, 0x5A)}});
    const double begun = process_cpu_seconds();
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (!round_trip(lrw)) {
            state.SkipWithError("lost answer");
            break;
        }
        ++frames;
    }
    state.counters["cpu_us"] = (process_cpu_seconds() - begun) * 1e6 / static_cast<double>(frames);
    for (TARN_FRAME_BUFFER* left : inbox.drain()) {
        driver.release_chain(left);
    }
    driver.table().close_adapter(driver.context(), adapter);
}
BENCHMARK(BM_CyclicUpdateFloor)->UseRealTime()->MinTime(2.0);

inline constexpr TaskService<0x7B0033> kRunHere{};
// Every executor runs the benchmark's code.
using Noted = NotedMaster<kRunHere.id>;

// One task of 1 ms, one frame of one LRW over the whole logical image.
std::string eni()
{
    return "<EtherCATConfig><Config><Master><Info><Name>bench</Name></Info><MaxFrameSize>1514</"
           "MaxFrameSize>"
           "</Master>"
           "<Cyclic><CycleTime>1000</CycleTime><Frame><Cmd>"
           "<State>OP</State><Cmd>12</Cmd><Addr>0</Addr><DataLength>" +
           std::to_string(kImageBytes) +
           "</DataLength><Cnt>300</Cnt><InputOffs>16</InputOffs><OutputOffs>16</OutputOffs>"
           "</Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>1100</ByteSize></Inputs>"
           "<Outputs><ByteSize>1100</ByteSize></Outputs></ProcessImage></Config>"
           "</EtherCATConfig>";
}

bool send(TARN_HANDLE master, const std::vector<Datagram>& datagrams)
{
    std::vector<TARN_HANDLE> commands;
    for (const Datagram& d : datagrams) {
        TARN_HANDLE command = 0;
        if (TarnMasterCommandCreate(master, d.address, d.command,
                                    static_cast<std::uint16_t>(d.data.size()), 0,
                                    &command) != TARN_S_OK ||
            TarnMasterCommandSetData(master, command, d.data.data(),
                                     static_cast<std::uint32_t>(d.data.size()),
                                     TARN_MCMD_SENT | TARN_MCMD_DATA) != TARN_S_OK) {
            return false;
        }
        commands.push_back(command);
    }
    const bool sent =
        TarnMasterCommandsSend(master, commands.data(),
                               static_cast<std::uint16_t>(commands.size())) == TARN_S_OK;
    for (TARN_HANDLE command : commands) {
        TarnMasterCommandDestroy(master, command);
    }
    return sent;
}

// The master of the whole library on the segment, its command claimed, in cyclic operation at
// 1 ms, with a sync object that each cycle signals.
class BenchMaster {
public:
    BenchMaster()
        : folder_(std::vector<std::string>(kSlaves, "TN-DI2008")),
          resource_manager_(tarn::resmgr::ServerOptions{"127.0.0.1:0", true})
    {
        const std::string ini = folder_.folder() + "/bench.ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location="
                           << resource_manager_.endpoint() << "\n";
        bool ready = TarnVoveInit(ini.c_str()) == TARN_S_OK &&
                     env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                          Noted::note_master, nullptr, 100) == TARN_S_OK &&
                     TarnCreateMasterEx("Bench", &master_) == TARN_S_OK;
        const std::string adapter = "sim:" + folder_.path();
        const std::u16string wide(adapter.begin(), adapter.end());
        ready = ready && TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0) == TARN_S_OK;
        const std::string text = eni();
        std::uint32_t identifier = 0;
        ready = ready && TarnLoadConfigFromString(master_, text.data(),
                                                  static_cast<std::uint32_t>(text.size()), 1,
                                                  &identifier) == TARN_S_OK;
        for (const std::vector<Datagram>& datagrams : set_up_frames()) {
            ready = ready && send(master_, datagrams);
        }
        // Every slave's claim of its outputs and of its inputs: the counter the LRW expects is
        // 300.
        TARN_ENV* env = Noted::master.load();
        for (int i = 0; ready && i < kSlaves; ++i) {
            for (std::uint32_t area : {8u, 4u}) {
                TARN_PI_RANGE* range = nullptr;
                ready = service_call(env, SVC_PIUPDATE_RANGE_CREATE,
                                     8u * (26u + static_cast<std::uint32_t>(i) * kBytesPerSlave),
                                     8u, area, &range) == TARN_S_OK;
                ready = ready &&
                        run_on_executor(env, kRunHere, TARN_EXECUTOR_WORK, [&](TARN_ENV* work) {
                            service_call(work, SVC_PIUPDATE_RANGE_ENABLE, range,
                                         std::uint8_t{TARN_CYCLIC_STATE_OP});
                        }) == TARN_S_OK;
            }
        }
        ready_ = ready && TarnSyncCreate(master_, 0, &sync_) == TARN_S_OK &&
                 TarnStartCyclicOperation(master_, 1000, 0, 0) == TARN_S_OK &&
                 TarnSyncWait(sync_, 1000000000ull) == TARN_S_OK;
    }
    ~BenchMaster()
    {
        if (ready_) {
            TarnStopCyclicOperation(master_);
        }
        if (master_ != 0) {
            TarnFreeMaster(master_);
        }
        TarnVoveDestroy();
    }
    BenchMaster(const BenchMaster&) = delete;
    BenchMaster& operator=(const BenchMaster&) = delete;

    bool ready() const { return ready_; }
    TARN_HANDLE master() const { return master_; }
    TARN_HANDLE sync() const { return sync_; }

private:
    SegmentFolder folder_;
    tarn::resmgr::Server resource_manager_;
    TARN_HANDLE master_ = 0;
    TARN_HANDLE sync_ = 0;
    bool ready_ = false;
};

void BM_CyclicUpdateMaster(benchmark::State& state)
{
    BenchMaster bench;
    if (!bench.ready()) {
        state.SkipWithError("the master did not come up");
        return;
    }
    const double begun = process_cpu_seconds();
    std::int64_t cycles = 0;
    for (auto _ : state) {
        if (TarnSyncWait(bench.sync(), 1000000000ull) != TARN_S_OK) {
            state.SkipWithError("no cycle");
            break;
        }
        ++cycles;
    }
    state.counters["cpu_us"] = (process_cpu_seconds() - begun) * 1e6 / static_cast<double>(cycles);
}
BENCHMARK(BM_CyclicUpdateMaster)->UseRealTime()->MinTime(3.0);

// The application's accesses from its per-cycle function against their floor:
// - BM_PiAccessFloor: one byte copied into an image of the same size under a mutex, and one
//   copied out of it under the mutex, on one thread;
// - BM_PiAccessPerCycle: a 1-byte TarnSetOutputs and a 1-byte TarnGetInputs (bytes of the LRW
//   that no slave's claim covers), made kAccesses times each in one call of the per-cycle
//   function of the master above.
// The time is per pair (one write and one read), one batch a cycle for a thousand cycles; set_ns
// and get_ns give the two calls apart.
constexpr std::uint16_t kFreeByte = 17;
constexpr int kAccesses = 200;

void BM_PiAccessFloor(benchmark::State& state)
{
    std::mutex lock;
    std::vector<std::uint8_t> image(1100);
    std::uint8_t value = 0;
    std::uint8_t read = 0;
    for (auto _ : state) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            std::memcpy(image.data() + kFreeByte, &value, 1);
        }
        {
            const std::lock_guard<std::mutex> guard(lock);
            std::memcpy(&read, image.data() + kFreeByte, 1);
        }
        benchmark::DoNotOptimize(read);
        benchmark::ClobberMemory();
        ++value;
    }
}
BENCHMARK(BM_PiAccessFloor);

struct AccessBatch {
    TARN_HANDLE master = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool wanted = false;
    bool failed = false;
    double set_seconds = 0;
    double get_seconds = 0;
};

void timed_accesses(void* user, std::uint8_t*, std::uint8_t*)
{
    auto* batch = static_cast<AccessBatch*>(user);
    {
        const std::lock_guard<std::mutex> guard(batch->lock);
        if (!batch->wanted) {
            return;
        }
    }
    using Clock = std::chrono::steady_clock;
    bool failed = false;
    const Clock::time_point begun = Clock::now();
    for (int i = 0; i < kAccesses; ++i) {
        const auto value = static_cast<std::uint8_t>(i);
        failed |= TarnSetOutputs(batch->master, kFreeByte, &value, nullptr, 1) != TARN_S_OK;
    }
    const Clock::time_point written = Clock::now();
    for (int i = 0; i < kAccesses; ++i) {
        std::uint8_t value = 0;
        failed |= TarnGetInputs(batch->master, kFreeByte, &value, 1) != TARN_S_OK;
        benchmark::DoNotOptimize(value);
    }
    const Clock::time_point read = Clock::now();
    {
        const std::lock_guard<std::mutex> guard(batch->lock);
        batch->set_seconds = std::chrono::duration<double>(written - begun).count();
        batch->get_seconds = std::chrono::duration<double>(read - written).count();
        batch->failed = failed;
        batch->wanted = false;
    }
    batch->changed.notify_all();
}

void BM_PiAccessPerCycle(benchmark::State& state)
{
    BenchMaster bench;
    AccessBatch batch;
    batch.master = bench.master();
    if (!bench.ready() ||
        TarnSetExtCtrlTaskHandler(bench.master(), timed_accesses, &batch) != TARN_S_OK) {
        state.SkipWithError("the master did not come up");
        return;
    }
    double set_seconds = 0;
    double get_seconds = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> guard(batch.lock);
        batch.wanted = true;
        if (!batch.changed.wait_for(guard, std::chrono::seconds(5),
                                    [&] { return !batch.wanted; }) ||
            batch.failed) {
            state.SkipWithError("no cycle, or an access failed");
            break;
        }
        set_seconds += batch.set_seconds;
        get_seconds += batch.get_seconds;
        state.SetIterationTime((batch.set_seconds + batch.get_seconds) / kAccesses);
    }
    TarnResetExtCtrlTaskHandler(bench.master());
    const double calls = static_cast<double>(state.iterations()) * kAccesses;
    if (calls > 0) {
        state.counters["set_ns"] = set_seconds * 1e9 / calls;
        state.counters["get_ns"] = get_seconds * 1e9 / calls;
    }
}
BENCHMARK(BM_PiAccessPerCycle)->UseManualTime()->Iterations(1000);

} // namespace
