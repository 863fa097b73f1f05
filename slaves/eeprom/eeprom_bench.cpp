// Reading a slave's whole SII (2 KiB) through an EEPROM request, on a master of the whole library
// connected to a simulated segment of one slave, against the register-access floor: the same
// number of datagrams (a 14-byte read of the EEPROM interface each), sent back to back through
// the packet driver on the same simulated segment, each after the answer of the one before.
// The ratio of the two times is what the engine's pace and its steps cost beyond the bus.
// Run by hand: build/<preset>/benchmarks/eeprom_bench (the release preset for figures).
#include "base/byteorder.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/rt_master_test_support.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSiiBytes = 2048;
// What the read took the last time it ran, by the ESC's busy frames; the floor sends as many
// (769 for an ESC of 8-byte reads that is busy for one frame after each command: a look at the
// interface, then a command and two polls per 8 bytes; 513 for one that is done at once).
std::atomic<std::uint64_t> g_datagrams_per_read[2] = {513, 769};
std::atomic<std::uint64_t> g_datagrams{0};

// A folder with the example devices and a segment of one coupler, whose ESC stays busy for the
// given frames after each EEPROM command.
struct Segment {
    fs::path folder = fs::temp_directory_path() / ("tarn_eeprom_bench_" + std::to_string(::getpid()));
    explicit Segment(int busy_frames)
    {
        fs::create_directories(folder);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        std::ofstream(file()) << "<?xml version=\"1.0\"?>\n<Segment Name=\"bench\">\n"
                                 "<Slave Name=\"coupler\" Esi=\"tarn-couplers.xml\" "
                                 "Device=\"TN-EC1100\" Serial=\"1001\"><Esc EepromBusyFrames=\""
                              << busy_frames << "\"/></Slave>\n</Segment>\n";
    }
    ~Segment() { fs::remove_all(folder); }
    std::string file() const { return (folder / "segment.xml").string(); }
};

TARN_RESULT count_datagrams(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        std::vector<tarn::pktdrv::test::Datagram> datagrams;
        if (tarn::pktdrv::test::parse_frame(buffer->data, buffer->length, datagrams)) {
            g_datagrams += datagrams.size();
        }
    }
    return TARN_S_OK;
}

template <int BusyFrames> void BM_ReadWholeSii(benchmark::State& state)
{
    const Segment segment(BusyFrames);
    tarn::resmgr::Server server(tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
    const fs::path ini = segment.folder / "bench.ini";
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server.endpoint()
                       << "\n[Bench]\nscheduler.oncepercycle=0\n";
    transport_test::RtMaster master;
    TARN_HANDLE queue = 0;
    const std::string name = "sim:" + segment.file();
    const std::u16string adapter(name.begin(), name.end());
    if (TarnVoveInit(ini.c_str()) != TARN_S_OK || master.create("Bench") != TARN_S_OK ||
        TarnConnectMaster(master.handle(), 0, adapter.c_str(), nullptr, 0) != TARN_S_OK ||
        TarnSyncQueueCreate(16, &queue) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        master.free();
        TarnVoveDestroy();
        return;
    }
    master.rt([](TARN_ENV* rt) {
        env_register_handler(rt, SVC_NETDRV_SEND, count_datagrams, nullptr, 250);
    });
    TARN_HANDLE request = 0;
    TarnSlaveEEPROMRequestReadByPositionCreate(master.handle(), 0, 0, kSiiBytes, &request);
    std::uint64_t reads = 0;
    const std::uint64_t before = g_datagrams.load();
    for (auto _ : state) {
        std::uintptr_t word = 0;
        std::uint32_t status = 0;
        if (TarnSlaveEEPROMRequestExecute(request, queue) != TARN_S_PENDING ||
            TarnSyncQueueWait(queue, 30000, &word) != TARN_S_STATE_CHANGED ||
            TarnSlaveEEPROMRequestGetStatus(request, &status) != TARN_S_OK ||
            status != TARN_S_OK) {
            state.SkipWithError(("the read failed: " + std::to_string(status)).c_str());
            break;
        }
        ++reads;
    }
    if (reads > 0) {
        g_datagrams_per_read[BusyFrames] = (g_datagrams.load() - before) / reads;
        state.counters["datagrams"] = static_cast<double>(g_datagrams_per_read[BusyFrames].load());
    }
    master.rt([](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_NETDRV_SEND, count_datagrams, nullptr);
    });
    TarnSlaveEEPROMRequestDestroy(request);
    master.free();
    TarnSyncQueueDestroy(queue);
    TarnVoveDestroy();
}

// The floor: as many datagrams as the read took, one frame each, each sent when the one before
// has come back.
template <int BusyFrames> void BM_RegisterAccessFloor(benchmark::State& state)
{
    using namespace tarn::pktdrv::test;
    const Segment segment(BusyFrames);
    LoadedDriver driver(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0");
    Inbox inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE link =
        driver.ok() ? driver.open("sim:" + segment.file(), &Inbox::on_receive, &inbox) : 0;
    if (link == 0) {
        state.SkipWithError("no driver on the segment");
        return;
    }
    const std::vector<std::uint8_t> frame =
        build_frame({{APRD, 1, position_address(0, 0x0502), std::vector<std::uint8_t>(14)}});
    const std::uint64_t count = g_datagrams_per_read[BusyFrames].load();
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < count; ++i) {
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
    state.counters["datagrams"] = static_cast<double>(count);
    for (TARN_FRAME_BUFFER* left : inbox.drain()) {
        driver.release_chain(left);
    }
    driver.table().close_adapter(driver.context(), link);
}
// Each read before its floor, so that the floor sends what the read took.
BENCHMARK_TEMPLATE(BM_ReadWholeSii, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RegisterAccessFloor, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadWholeSii, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RegisterAccessFloor, 0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
