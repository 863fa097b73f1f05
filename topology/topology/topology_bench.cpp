// A bus scan of a simulated segment of 100 slaves on a master of the whole library, against its
// floor: the frames that scan sent, replayed back to back through the packet driver on the same
// simulated segment, each after the answer of the one before. Two scans: a full one (every
// scan reads the SII and matches, "topology.forcefullvalidation" 1) and the unchanged path (the
// register reads alone). The ratio of scan to floor is what the scan's steps, its tasks and the
// frame scheduler cost beyond the bus.
// Run by hand: build/<preset>/benchmarks/topology_bench (the release preset for figures).
#include "master/autorecovery/autorecovery_services.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/inbox.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/rt_master_test_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kSlaves = 100;

// The frames the last scan of each kind sent, for its floor.
std::mutex g_lock;
std::vector<std::vector<std::uint8_t>> g_frames[2];
std::vector<std::vector<std::uint8_t>>* g_recording = nullptr;

TARN_RESULT record_frames(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    const std::lock_guard<std::mutex> guard(g_lock);
    if (g_recording == nullptr) {
        return TARN_S_OK;
    }
    std::vector<std::uint8_t> frame;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            g_recording->push_back(frame);
            frame.clear();
        }
    }
    if (!frame.empty()) {
        g_recording->push_back(frame);
    }
    return TARN_S_OK;
}

// A folder with the example devices, a line of digital inputs (100 unless told) and its ENI.
struct Segment {
    int slaves = kSlaves;
    fs::path folder =
        fs::temp_directory_path() / ("tarn_topology_bench_" + std::to_string(::getpid()));
    explicit Segment(int count = kSlaves) : slaves(count)
    {
        fs::create_directories(folder);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        std::ofstream segment(file());
        std::ofstream eni(folder / "eni.xml");
        segment << "<?xml version=\"1.0\"?>\n<Segment Name=\"bench\">\n";
        eni << "<?xml version=\"1.0\"?>\n<EtherCATConfig Version=\"1.3\"><Config><Master><Info>"
               "<Name>bench</Name><Destination>FFFFFFFFFFFF</Destination><Source>020000000001"
               "</Source><EtherType>88A4</EtherType></Info></Master>\n";
        for (int i = 0; i < slaves; ++i) {
            segment << "<Slave Name=\"di" << i
                    << "\" Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\" Serial=\"" << i + 1
                    << "\"/>\n";
            eni << "<Slave><Info><Name>di" << i << "</Name><PhysAddr>" << 1001 + i
                << "</PhysAddr><VendorId>#x00000E7A</VendorId><ProductCode>#x00002008"
                   "</ProductCode><RevisionNo>#x00010000</RevisionNo><SerialNo>"
                << i + 1 << "</SerialNo></Info></Slave>\n";
        }
        segment << "</Segment>\n";
        eni << "</Config></EtherCATConfig>\n";
    }
    ~Segment() { fs::remove_all(folder); }
    std::string file() const { return (folder / "segment.xml").string(); }
};

inline constexpr TaskService<0x7C0011> kRunOnWork{};
inline constexpr TaskService<0x7C0012> kRunEnded{};

struct Call {
    std::function<void(TARN_ENV*)> body;
    std::promise<void> done;
};

TARN_RESULT run_on_work(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<Call*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

struct RunEnd {
    TARN_ASYNC_REQUEST* request = nullptr;
    std::promise<TARN_RESULT> result;
};

TARN_RESULT run_ended(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* end = reinterpret_cast<RunEnd*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(end->request, &result);
    service_call(env, SVC_ASYNCREQ_RELEASE, end->request);
    end->result.set_value(result);
    return TARN_S_OK;
}

// One scan as auto-recovery starts it, waited for; its result.
TARN_RESULT recovery_scan(TARN_ENV* master)
{
    static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_WORK, 0x2000, 0, kRunOnWork.id};
    RunEnd end;
    std::future<TARN_RESULT> ended = end.result.get_future();
    bool waiting = false;
    Call call{[&](TARN_ENV* work) {
                  static constexpr TARN_TASK_DESC kEnd = {TARN_EXECUTOR_WORK, 0x2000, 0,
                                                          kRunEnded.id};
                  TARN_ASYNC_REQUEST* run = nullptr;
                  service_broadcast(work, SVC_AUTORECOVERY_EVT_START, &run);
                  end.request = run;
                  waiting = run != nullptr &&
                            TARN_SUCCEEDED(service_call(work, SVC_TASK_POST_AFTER_REQUEST, run,
                                                        &kEnd,
                                                        reinterpret_cast<std::uintptr_t>(&end)));
              },
              {}};
    std::future<void> done = call.done.get_future();
    if (TARN_FAILED(service_call(master, SVC_TASK_POST, &kTask,
                                 reinterpret_cast<std::uintptr_t>(&call), TARN_EXECUTOR_WORK))) {
        return TARN_E_GENERAL;
    }
    done.wait();
    if (!waiting || ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return TARN_E_ABORTED;
    }
    return ended.get();
}

// Kind 0: every scan is a full one; kind 1: the unchanged path; on a line of Slaves.
template <int Kind, int Slaves = kSlaves> void BM_Scan(benchmark::State& state)
{
    const Segment segment(Slaves);
    tarn::resmgr::Server server(tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
    const fs::path ini = segment.folder / "bench.ini";
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server.endpoint()
                       << "\n[Bench]\nscheduler.oncepercycle=0\ntopology.forcefullvalidation="
                       << (Kind == 0 ? 1 : 0) << "\n";
    transport_test::RtMaster master;
    const std::string name = "sim:" + segment.file();
    const std::u16string adapter(name.begin(), name.end());
    TARN_ENV* work = nullptr;
    if (TarnVoveInit(ini.c_str()) == TARN_S_OK && master.create("Bench") == TARN_S_OK) {
        for (const transport_test::ExecutorEnv& executor : master.executor_envs()) {
            if ((executor.classes & TARN_EXECUTOR_WORK) != 0) {
                work = executor.env;
            }
        }
    }
    const std::string eni = (segment.folder / "eni.xml").string();
    if (work == nullptr || env_implement(work, kRunOnWork, run_on_work, nullptr) != TARN_S_OK ||
        env_implement(work, kRunEnded, run_ended, nullptr) != TARN_S_OK ||
        TarnConnectMaster(master.handle(), 0, adapter.c_str(), nullptr, 0) != TARN_S_OK ||
        TarnLoadConfigFromFileA(master.handle(), eni.c_str()) != TARN_S_OK ||
        recovery_scan(master.master_env()) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        master.free();
        TarnVoveDestroy();
        return;
    }
    master.rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_NETDRV_SEND, record_frames, nullptr, 250);
    });
    for (auto _ : state) {
        {
            const std::lock_guard<std::mutex> guard(g_lock);
            g_frames[Kind].clear();
            g_recording = &g_frames[Kind];
        }
        if (recovery_scan(master.master_env()) != TARN_S_OK) {
            state.SkipWithError("the scan failed");
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> guard(g_lock);
        g_recording = nullptr;
        state.counters["frames"] = static_cast<double>(g_frames[Kind].size());
    }
    master.rt([](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_NETDRV_SEND, record_frames, nullptr);
    });
    master.free();
    TarnVoveDestroy();
}

// The floor: the frames of the scan's last run, one after the other, each when the one before has
// come back.
template <int Kind> void BM_Floor(benchmark::State& state)
{
    using namespace tarn::pktdrv::test;
    const Segment segment;
    LoadedDriver driver(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0");
    Inbox inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE link =
        driver.ok() ? driver.open("sim:" + segment.file(), &Inbox::on_receive, &inbox) : 0;
    std::vector<std::vector<std::uint8_t>> frames;
    {
        const std::lock_guard<std::mutex> guard(g_lock);
        frames = g_frames[Kind];
    }
    if (link == 0 || frames.empty()) {
        state.SkipWithError("no driver on the segment, or no scan ran before");
        return;
    }
    for (auto _ : state) {
        for (const std::vector<std::uint8_t>& frame : frames) {
            TARN_FRAME_BUFFER* buffer = nullptr;
            if (driver.table().get_buffer(driver.context(), link, &buffer) != 0) {
                state.SkipWithError("no buffer");
                break;
            }
            std::memcpy(buffer->data, frame.data(), frame.size());
            buffer->length = static_cast<std::uint32_t>(frame.size());
            buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
            if (driver.table().send(driver.context(), buffer, link) != 0) {
                driver.release_chain(buffer);
                state.SkipWithError("not sent");
                break;
            }
            for (TARN_FRAME_BUFFER* answer : inbox.take(1, std::chrono::seconds(5))) {
                driver.release_chain(answer);
            }
        }
    }
    state.counters["frames"] = static_cast<double>(frames.size());
    for (TARN_FRAME_BUFFER* left : inbox.drain()) {
        driver.release_chain(left);
    }
    driver.table().close_adapter(driver.context(), link);
}

// Each scan before its floor, so that the floor replays what the scan sent.
BENCHMARK_TEMPLATE(BM_Scan, 0)->Name("FullScan100")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Floor, 0)->Name("FullScan100Floor")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Scan, 1)->Name("UnchangedScan100")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Floor, 1)
    ->Name("UnchangedScan100Floor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// How a scan's cost grows with the line (after the floors, which replay the 100-slave scans).
BENCHMARK_TEMPLATE(BM_Scan, 1, 5)->Name("UnchangedScan5")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Scan, 1, 200)
    ->Name("UnchangedScan200")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
