// The autoconfigurator's discovery of a segment of 100 simulated slaves (a run from
// cfg/ScanBusToggle until nothing changes: the scan, every slave's SII header, its whole SII, its
// description, its addresses and init commands) against the SII reads that discovery needs sent
// bare through the EEPROM exports (every slave's header at once, then the rest of every slave's
// EEPROM at once). The ratio of the two is what the autoconfigurator costs beyond the bus work.
//
//   build/release/lib/tarncore/autoconfig_discovery_bench
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_autoconfig.h"
#include "tarn/tarn_eeprom.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The generated segment, the sync queue and the per-slave vectors all take their size from this
// number, so they change together.
constexpr std::uint16_t kSlaves = 100;

// ready is true only when every setup call succeeded; the handles may be used only then, and both
// benchmarks check it first.
struct Bench {
    TARN_HANDLE master = 0;
    TARN_HANDLE queue = 0;
    bool ready = false;
};

// One library, master and segment for the whole run.
Bench& bench()
{
    // Never deleted, so the server outlives the master that is pointed at its endpoint. It must
    // exist before the ini is written, because port 0 leaves the choice of port to the system and
    // endpoint() is asked afterwards.
    static tarn::resmgr::Server* server =
        new tarn::resmgr::Server(tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
    // Runs once, at the first call; its cost falls outside the timed loops, since both benchmarks
    // call bench() before they start.
    static Bench b = [] {
        Bench made;
        const fs::path folder =
            fs::temp_directory_path() / ("tarn_ac_discovery_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            // Overwriting lets a folder left by an earlier process with the same id be used again
            // instead of throwing.
            fs::copy_file(esi.path(), folder / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        std::ofstream segment(folder / "segment.xml");
        segment << "<?xml version=\"1.0\"?>\n<Segment Name=\"bench\">\n";
        for (std::uint16_t i = 0; i < kSlaves; ++i) {
            // Even positions get one device and odd ones the other, so 100 slaves are 50 of each.
            segment << "  <Slave Name=\"s" << i << "\" Esi=\"tarn-digital-io.xml\" Device=\""
                    << (i % 2 == 0 ? "TN-DI2008" : "TN-DO2108") << "\"/>\n";
        }
        segment << "</Segment>\n";
        // Closing flushes the file, which has to be complete before the connect below names it.
        segment.close();
        const fs::path ini = folder / "bench.ini";
        // The temporary stream closes at the end of the statement, so the ini is on disk before
        // TarnVoveInit gets its path.
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << server->endpoint()
                           << "\nthreads.0.affinity=0\n";
        const std::string name = "sim:" + (folder / "segment.xml").string();
        const std::u16string adapter(name.begin(), name.end());
        // The chain stops at the first failure and leaves ready false. The queue has room for 400
        // entries, while read_all has at most 100 requests under way.
        made.ready = TarnVoveInit(ini.c_str()) == TARN_S_OK &&
                     TarnCreateMaster(&made.master) == TARN_S_OK &&
                     TarnConnectMaster(made.master, 0, adapter.c_str(), nullptr, 0) == TARN_S_OK &&
                     TarnSyncQueueCreate(4 * kSlaves, &made.queue) == TARN_S_OK;
        return made;
    }();
    return b;
}

void BM_Discovery(benchmark::State& state)
{
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("no master");
        return;
    }
    for (auto _ : state) {
        TARN_HANDLE ac = 0;
        std::uint32_t flags = 0;
        // Starts nonzero so that a failure before the status is read is not reported as status 0.
        std::uint32_t status = 1;
        if (TarnAutoconfiguratorCreate(b.master, 0, &ac) != TARN_S_OK ||
            TarnAutoconfiguratorSetDword(ac, 0, "cfg/ScanBusToggle", 0, 1, nullptr) != TARN_S_OK ||
            TarnAutoconfiguratorRun(ac, TARN_AUTOCONF_PASSES_UNLIMITED) != TARN_S_OK ||
            TarnAutoconfiguratorGetStatus(ac, &flags, &status) != TARN_S_OK || status != 0) {
            state.SkipWithError(("the run failed: status " + std::to_string(status)).c_str());
            TarnAutoconfiguratorDestroy(ac);
            break;
        }
        TarnAutoconfiguratorDestroy(ac);
    }
}
// Wall-clock time, because CPU time of the calling thread would leave out the time it spends
// waiting.
BENCHMARK(BM_Discovery)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads of (offset, length per slave) of every slave at once; false when one failed. The
// lengths of the second round come from the headers of the first.
bool read_all(Bench& b, std::uint32_t offset, const std::vector<std::uint32_t>& lengths,
              std::vector<std::vector<std::uint8_t>>* data)
{
    // A 0 marks a slave without a request; the completion scan and the cleanup loop both skip it.
    std::vector<TARN_HANDLE> requests(kSlaves, 0);
    bool ok = true;
    std::uint32_t outstanding = 0;
    for (std::uint16_t i = 0; i < kSlaves && ok; ++i) {
        if (lengths[i] == 0) {
            continue;
        }
        ok = TarnSlaveEEPROMRequestReadByPositionCreate(b.master, i, offset, lengths[i],
                                                        &requests[i]) == TARN_S_OK &&
             TarnSlaveEEPROMRequestSetFlags(requests[i],
                                            TARN_EEPROM_IGNORE_PDI | TARN_EEPROM_IGNORE_CHECKSUM |
                                                TARN_EEPROM_IGNORE_LOADING) == TARN_S_OK &&
             TarnSlaveEEPROMRequestExecute(requests[i], b.queue) == TARN_S_PENDING;
        outstanding += ok ? 1 : 0;
    }
    // Each wait yields one word, the handle of a finished request, which lowers the count by one.
    // The 20000 limit applies to each wait, not to the whole round. A failed wait clears ok, so
    // nothing is subtracted and the loop ends.
    while (ok && outstanding > 0) {
        std::uintptr_t word = 0;
        ok = TarnSyncQueueWait(b.queue, 20000, &word) == TARN_S_STATE_CHANGED;
        for (TARN_HANDLE request : requests) {
            outstanding -= (ok && request != 0 && word == request) ? 1 : 0;
        }
    }
    // Runs to the end even after a failure, so that every request that was created is destroyed;
    // only the status and data steps are skipped.
    for (std::uint16_t i = 0; i < kSlaves; ++i) {
        if (requests[i] == 0) {
            continue;
        }
        std::uint32_t status = 1;
        ok = ok && TarnSlaveEEPROMRequestGetStatus(requests[i], &status) == TARN_S_OK &&
             (status & 0x8000u) == 0;
        if (ok && data != nullptr) {
            (*data)[i].resize(lengths[i]);
            std::uint32_t size = lengths[i];
            ok = TarnSlaveEEPROMRequestGetData(requests[i], (*data)[i].data(), &size) == TARN_S_OK;
        }
        TarnSlaveEEPROMRequestDestroy(requests[i]);
    }
    return ok;
}

void BM_BareSiiReads(benchmark::State& state)
{
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("no master");
        return;
    }
    for (auto _ : state) {
        std::vector<std::vector<std::uint8_t>> headers(kSlaves);
        std::vector<std::uint32_t> rest(kSlaves, 0);
        bool ok = read_all(b, 0, std::vector<std::uint32_t>(kSlaves, 128), &headers);
        for (std::uint16_t i = 0; ok && i < kSlaves; ++i) {
            // The size word is little-endian, and (size + 1) * 128 is the whole EEPROM in bytes,
            // of which the first 128 are already read. Bytes 0x0F, 0x00 give 15, so 2048 in total
            // and 1920 left; size 0 leaves nothing and read_all skips that slave.
            const std::uint32_t size = headers[i][0x7C] | (headers[i][0x7D] << 8);
            rest[i] = size == 0 ? 0 : (size + 1) * 128 - 128;
        }
        // With null data the second round waits for the reads and checks their status, but does
        // not copy the bytes out.
        if (!ok || !read_all(b, 128, rest, nullptr)) {
            state.SkipWithError("a read failed");
            break;
        }
    }
}
BENCHMARK(BM_BareSiiReads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
