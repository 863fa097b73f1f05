// Cost of the process image's per-cycle path and of its variable table: the exchange of a 1 KiB
// image through a client of 100 mappings with a higher-priority writer overlaying part of it,
// against one memcpy of 1 KiB; and registering and finding n variables by name, for n from 1,000
// to 10,000 (the per-variable cost tells how it grows).
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kImage = 1024;

class Image {
public:
    Image()
    {
        ok_ = harness_.start(kPiModules, std::size(kPiModules)) == TARN_S_OK &&
              harness_.create_master(&master) == TARN_S_OK && harness_.open(master) == TARN_S_OK;
    }
    bool ok() const { return ok_; }

    TARN_PI_AREA_CLIENT* client(std::uint32_t flags, std::uint32_t priority)
    {
        TARN_PI_AREA_CLIENT* c = nullptr;
        ok_ = ok_ && service_call(master, SVC_PI_AREA_CLIENT_CREATE_PRIO, &c, flags, priority) ==
                         TARN_S_OK;
        return c;
    }
    void map(TARN_PI_AREA_CLIENT* c, std::uint32_t bit_offset, std::uint32_t bit_count)
    {
        ok_ = ok_ && service_call(master, SVC_PI_AREA_CLIENT_MAP, c, bit_offset, bit_count,
                                  static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr)) == TARN_S_OK;
    }

    PiHarness harness_;
    TARN_ENV* master = nullptr;

private:
    bool ok_ = false;
};

// A writer of 100 mappings over the 1 KiB outputs area: 100 runs of 10 bytes, each of 9 whole
// bytes and the low nibble of the tenth, so that no two join; a writer of a higher priority holds
// ten of the runs' first bytes.
struct Exchange {
    Image image;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    TARN_PI_AREA_CLIENT* reader = nullptr;
    std::vector<std::uint8_t> buffer;

    Exchange()
    {
        service_call(image.master, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_OUTPUTS, 0u, kImage,
                     static_cast<std::uint32_t*>(nullptr), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        writer = image.client(TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, 70);
        reader = image.client(TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS, 70);
        TARN_PI_AREA_CLIENT* high = image.client(TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, 90);
        for (std::uint32_t i = 0; i < 100; ++i) {
            image.map(writer, i * 80, 76);
            image.map(reader, i * 80, 76);
            if (i % 10 == 0) {
                image.map(high, i * 80, 8);
            }
        }
        std::uint32_t size = 0;
        service_call(image.master, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, writer, &size);
        buffer.assign(size, 0x5A);
    }
};

void BM_ExchangeCopyIn(benchmark::State& state)
{
    Exchange exchange;
    if (!exchange.image.ok() || exchange.writer->mapping_count != 200) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        service_call(exchange.image.master, SVC_PI_READ_ATTACHED, exchange.writer,
                     static_cast<void*>(exchange.buffer.data()));
        benchmark::DoNotOptimize(exchange.buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_ExchangeCopyIn);

void BM_ExchangeCopyOut(benchmark::State& state)
{
    Exchange exchange;
    if (!exchange.image.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        service_call(exchange.image.master, SVC_PI_WRITE_ATTACHED, exchange.reader,
                     static_cast<void*>(exchange.buffer.data()));
        benchmark::DoNotOptimize(exchange.buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_ExchangeCopyOut);

void BM_MemcpyOneKiB(benchmark::State& state)
{
    std::vector<std::uint8_t> from(kImage, 0x5A);
    std::vector<std::uint8_t> to(kImage, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kImage);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kImage);
}
BENCHMARK(BM_MemcpyOneKiB);

// Registers n variables in a fresh master and finds each by name; the time per variable is
// reported as the rate.
void BM_RegisterAndFind(benchmark::State& state)
{
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < n; ++i) {
        names.push_back("Slave " + std::to_string(i / 32) + ".Channel " + std::to_string(i % 32) +
                        ".Value");
    }
    Image image;
    if (!image.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    TARN_ENV* master = image.master;
    for (auto _ : state) {
        for (std::uint32_t i = 0; i < n; ++i) {
            service_call(master, SVC_PIVARS_ADD, names[i].c_str(), std::uint8_t{1},
                         TARN_DATA_TYPE{TARN_DATA_TYPE_UINT}, 16u, i * 16);
        }
        std::uint32_t id = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            service_call(master, SVC_PIVARS_FIND, names[i].c_str(), &id);
            benchmark::DoNotOptimize(id);
        }
        state.PauseTiming();
        image.harness_.config_unload(master); // drops them all again
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RegisterAndFind)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
