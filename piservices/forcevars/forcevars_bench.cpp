// The per-write cost that forced variables add: the application's writer (priority 10) copies a
// 1 KiB outputs area into the image, with no forced range and with 40 forced ranges of 8 bits
// each (writers of the force priority, 90, as the module makes them), whose bits the copy keeps.
#include "piservices/forcevars/forcevars_services.h"
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

constexpr std::uint32_t kImage = 1024;
constexpr std::uint32_t kApplicationPriority = 10;

void BM_ApplicationWriteWithForcedRanges(benchmark::State& state)
{
    const auto forced = static_cast<std::uint32_t>(state.range(0));
    PiHarness harness;
    TARN_ENV* master = nullptr;
    bool ok = harness.start(kPiModules, std::size(kPiModules)) == TARN_S_OK &&
              harness.create_master(&master) == TARN_S_OK && harness.open(master) == TARN_S_OK;
    ok = ok &&
         service_call(master, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_OUTPUTS, 0u, kImage,
                      static_cast<std::uint32_t*>(nullptr), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                      static_cast<TARN_ASYNC_REQUEST**>(nullptr)) == TARN_S_OK;
    const auto map = [&](TARN_PI_AREA_CLIENT* client, std::uint32_t bit, std::uint32_t count) {
        return service_call(master, SVC_PI_AREA_CLIENT_MAP, client, bit, count,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr)) == TARN_S_OK;
    };
    TARN_PI_AREA_CLIENT* writer = nullptr;
    ok = ok && service_call(master, SVC_PI_AREA_CLIENT_CREATE_PRIO, &writer,
                            TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS,
                            kApplicationPriority) == TARN_S_OK;
    ok = ok && map(writer, 0, kImage * 8);
    // The forced ranges spread over the area, one byte each, every 25 bytes.
    for (std::uint32_t i = 0; ok && i < forced; ++i) {
        TARN_PI_AREA_CLIENT* range = nullptr;
        ok = service_call(master, SVC_PI_AREA_CLIENT_CREATE_PRIO, &range,
                          TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS,
                          TARN_FORCE_DEFAULT_PRIORITY) == TARN_S_OK &&
             map(range, i * 25 * 8, 8);
    }
    std::vector<std::uint8_t> buffer(kImage, 0x5A);
    if (!ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        service_call(master, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(buffer.data()));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_ApplicationWriteWithForcedRanges)->Arg(0)->Arg(40);

} // namespace
