// What the scheduler costs on its hot path: laying a command list of 1, 10 and 100
// datagrams out in a driver buffer and filling it from the commands' sources, against a plain
// memcpy of the same bytes into the same buffer. The list is made once, as the master's cyclic
// lists are; each iteration builds and fills its frame as a dispatch does. A stand-in router
// hands out one buffer and raises the fill as the router does once per channel. Then the
// packing of a scheduling run: queued single commands of mixed sizes merged into frames, against
// a plain copy of their bytes.
// Run by hand: build/<preset>/benchmarks/commands_bench.
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "transport/commands/commands.h"
#include "transport/router/router.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr std::uint32_t kRtClass = 0x80000000u;
constexpr std::uint32_t kDataBytes = 2; // per datagram: 100 of them and the header fit one buffer

struct BenchRouter {
    alignas(64) std::array<std::uint8_t, TARN_PKTDRV_BUFFER_CAPACITY> data{};
    TARN_FRAME_BUFFER buffer{};
    TARN_FRAME_BUFFER* transmitted = nullptr;
    std::uint8_t route_storage = 0;
};

BenchRouter g_router;

TARN_RESULT bench_create_kind(TARN_ENV*, void*, std::uint32_t, TARN_ROUTE** route)
{
    *route = reinterpret_cast<TARN_ROUTE*>(&g_router.route_storage);
    return TARN_S_OK;
}

TARN_RESULT bench_get_buffer(TARN_ENV*, void*, TARN_ROUTE*, std::uint32_t flags,
                             TARN_FRAME_BUFFER** out)
{
    g_router.buffer = {};
    g_router.buffer.data = g_router.data.data();
    g_router.buffer.capacity = TARN_PKTDRV_BUFFER_CAPACITY;
    g_router.buffer.flags = flags;
    *out = &g_router.buffer;
    return TARN_S_OK;
}

TARN_RESULT bench_release_buffer(TARN_ENV*, void*, TARN_ROUTE*, TARN_FRAME_BUFFER*)
{
    return TARN_S_OK;
}

TARN_RESULT bench_route_free(TARN_ENV*, void*, TARN_ROUTE*)
{
    return TARN_S_OK;
}

TARN_RESULT bench_transmit(TARN_ENV* env, void*, TARN_ROUTE*, TARN_TRANSFER* owner,
                           TARN_FRAME_BUFFER* chain)
{
    g_router.transmitted = chain;
    return service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, chain, 0u);
}

// The default route: one channel, so that a merged frame costs its bytes once.
TARN_ROUTE g_default_route{};

TARN_RESULT bench_default_route(TARN_ENV*, void*, TARN_ROUTE** route)
{
    g_default_route.entry_count = 1;
    *route = &g_default_route;
    return TARN_S_OK;
}

TARN_RESULT bench_router_entry(TARN_ENV* env, void*)
{
    const TARN_MODULE_REGISTRATION lines[] = {
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_GET_DEFAULT_ROUTE,
                       bench_default_route),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_CREATE_KIND,
                       bench_create_kind),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_GET_BUFFER,
                       bench_get_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT,
                       SVC_ROUTER_ROUTE_RELEASE_BUFFER, bench_release_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_FREE,
                       bench_route_free),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_TRANSMIT,
                       bench_transmit),
        {TARN_REGISTRATION_DECLARE, TARN_ENV_KIND_RT, SVC_ROUTER_FRAME_FILL.id, nullptr, nullptr,
         TARN_PRIORITY_NORMAL},
    };
    return registrar_record_table(env, TARN_MODULE_ROUTER, lines, std::size(lines));
}

constexpr TARN_MODULE_LIST_ENTRY kEntries[] = {
    {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
    {TARN_MODULE_ROUTER, "router stand-in", bench_router_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler", commands_module_entry},
};

// A master with its RT executor environment and one list of `count` FPWR datagrams, each with
// its write source.
class ListBench {
public:
    explicit ListBench(std::uint32_t count) : sources_(count * kDataBytes, 0x5A)
    {
        if (harness_.start(kEntries, std::size(kEntries)) != TARN_S_OK ||
            harness_.create_master(&master_) != TARN_S_OK ||
            harness_.create_executor(master_, kRtClass, &rt_) != TARN_S_OK ||
            service_call(rt_, SVC_SCHEDULER_LIST_CREATE, &list_) != TARN_S_OK) {
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            TARN_COMMAND* command = nullptr;
            const std::uint32_t address = 0x0F00u << 16 | (0x1001u + i);
            if (service_call(rt_, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{5},
                             kDataBytes, &command) != TARN_S_OK ||
                service_call(rt_, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, command,
                             static_cast<const std::uint8_t*>(&sources_[i * kDataBytes])) !=
                    TARN_S_OK ||
                service_call(rt_, SVC_SCHEDULER_LIST_ADD, list_, command) != TARN_S_OK) {
                return;
            }
            commands_.push_back(command);
        }
        scheduler_transfer_reset(&transfer_);
        transfer_.carried = list_;
        ok_ = true;
    }

    ~ListBench()
    {
        if (rt_ != nullptr) {
            harness_.destroy_executor(rt_);
        }
        if (master_ != nullptr) {
            harness_.destroy_master(master_);
        }
        harness_.stop();
    }

    bool ok() const { return ok_; }
    std::uint32_t frame_bytes() const { return list_->size; }

    // One dispatch: the sources armed, the frame laid out and filled.
    bool build_and_fill()
    {
        for (TARN_COMMAND* command : commands_) {
            command->armed = 1;
        }
        return commands_build_frame(rt_, &transfer_) == TARN_S_OK;
    }

private:
    std::vector<std::uint8_t> sources_;
    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
    TARN_COMMAND_LIST* list_ = nullptr;
    std::vector<TARN_COMMAND*> commands_;
    TARN_TRANSFER transfer_{};
    bool ok_ = false;
};

void BM_BuildAndFillList(benchmark::State& state)
{
    ListBench bench(static_cast<std::uint32_t>(state.range(0)));
    if (!bench.ok()) {
        state.SkipWithError("the list could not be made");
        return;
    }
    for (auto _ : state) {
        if (!bench.build_and_fill()) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(g_router.transmitted);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bench.frame_bytes());
    state.counters["frame_bytes"] = bench.frame_bytes();
}
BENCHMARK(BM_BuildAndFillList)->Arg(1)->Arg(10)->Arg(100);

// The same frame's bytes copied as they are: what the layout and fill cost beyond.
void BM_MemcpySameBytes(benchmark::State& state)
{
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t bytes =
        TARN_FRAME_HEADER_BYTES + count * (TARN_DATAGRAM_OVERHEAD_BYTES + kDataBytes);
    std::vector<std::uint8_t> source(bytes, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        std::memcpy(g_router.data.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.counters["frame_bytes"] = bytes;
}
BENCHMARK(BM_MemcpySameBytes)->Arg(1)->Arg(10)->Arg(100);

// N queued single commands of mixed sizes (2, 8, 32 and 100 data bytes in turn) accepted by the
// RT executor, merged into as few frames as the maximum frame size allows, each frame built and
// filled by the scheduling run, then taken out of flight again. Against BM_CopyPackedBytes, a
// plain copy of the bytes those frames hold.
constexpr std::uint32_t kMixedLengths[] = {2, 8, 32, 100};

class PackBench {
public:
    explicit PackBench(std::uint32_t count) : transfers_(count)
    {
        if (harness_.start(kEntries, std::size(kEntries)) != TARN_S_OK ||
            harness_.create_master(&master_) != TARN_S_OK ||
            harness_.create_executor(master_, kRtClass, &rt_) != TARN_S_OK) {
            return;
        }
        void* context = nullptr;
        service_call(rt_, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context);
        state_ = scheduler_state_of(rt_, context);
        for (std::uint32_t i = 0; i < count; ++i) {
            TARN_COMMAND* command = nullptr;
            const std::uint32_t length = kMixedLengths[i % std::size(kMixedLengths)];
            if (state_ == nullptr ||
                service_call(rt_, SVC_SCHEDULER_COMMAND_CREATE, 0x1000u + i, TARN_COMMAND_TYPE{5},
                             length, &command) != TARN_S_OK) {
                return;
            }
            commands_.push_back(command);
            bytes_ += length + TARN_DATAGRAM_OVERHEAD_BYTES;
        }
        ok_ = true;
    }
    ~PackBench()
    {
        if (rt_ != nullptr) {
            harness_.destroy_executor(rt_);
        }
        if (master_ != nullptr) {
            harness_.destroy_master(master_);
        }
        harness_.stop();
    }

    bool ok() const { return ok_; }
    std::uint32_t datagram_bytes() const { return bytes_; }

    // One cycle: the transfers accepted, packed and sent, then failed out of flight.
    bool cycle()
    {
        for (std::size_t i = 0; i < transfers_.size(); ++i) {
            TARN_TRANSFER& transfer = transfers_[i];
            scheduler_transfer_reset(&transfer);
            transfer.carried = commands_[i];
            transfer.link = i + 1 < transfers_.size() ? &transfers_[i + 1] : nullptr;
        }
        scheduler_accept(state_, transfers_.data());
        state_->budget = TARN_SCHEDULER_NO_BUDGET_LIMIT;
        service_call_task(rt_, SVC_SCHEDULER_RUN.id, TARN_S_OK, 0);
        const bool sent = state_->in_flight.head != nullptr;
        service_call_task(rt_, SVC_SCHEDULER_FAIL_IN_FLIGHT.id, TARN_S_OK, 0);
        return sent && state_->priority_queues[TARN_TRANSFER_DEFAULT_PRIORITY].head == nullptr;
    }

private:
    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
    TARN_SCHEDULER_STATE* state_ = nullptr;
    std::vector<TARN_COMMAND*> commands_;
    std::vector<TARN_TRANSFER> transfers_;
    std::uint32_t bytes_ = 0;
    bool ok_ = false;
};

void BM_PackMixedCommands(benchmark::State& state)
{
    PackBench bench(static_cast<std::uint32_t>(state.range(0)));
    if (!bench.ok()) {
        state.SkipWithError("the commands could not be made");
        return;
    }
    for (auto _ : state) {
        if (!bench.cycle()) {
            state.SkipWithError("nothing was packed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bench.datagram_bytes());
}
BENCHMARK(BM_PackMixedCommands)->Arg(4)->Arg(40);

void BM_CopyPackedBytes(benchmark::State& state)
{
    const auto count = static_cast<std::uint32_t>(state.range(0));
    std::uint32_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes += kMixedLengths[i % std::size(kMixedLengths)] + TARN_DATAGRAM_OVERHEAD_BYTES;
    }
    std::vector<std::uint8_t> source(bytes, 0x5A);
    std::vector<std::uint8_t> target(bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_CopyPackedBytes)->Arg(4)->Arg(40);

} // namespace
