// Figures of a process-image client's delivery on a master of the whole library: a reader's
// update of 64 bytes and of 4 KiB, from the owner's post to the RT executor, the RT copy out of
// the process image and the completion back on the owner's queue, where the owner takes the
// buffer over. Against it the floor: the same bytes copied by a second thread that a futex wakes,
// which wakes the first again through a futex (the same two wake-ups a delivery has, and nothing
// else). The ratio of the two medians is the delivery's cost over the floor.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "resmgr/server.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <climits>
#include <cstring>
#include <fstream>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kForever = 0xFFFFFFFFu;
constexpr std::uint32_t kMost = 4096;

TARN_ENV* g_master = nullptr;

TARN_RESULT on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master = master;
    return TARN_S_OK;
}

// One library with one master and a static block of the inputs for the whole run.
class Library {
public:
    Library()
    {
        ini_ = "/tmp/tarn_pidelivery_bench_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location=" << server_.endpoint()
                            << "\n";
        std::uint32_t offset = 0;
        ok_ = TarnVoveInit(ini_.c_str()) == TARN_S_OK &&
              env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, on_env_created,
                                   nullptr, 100) == TARN_S_OK &&
              TarnCreateMasterEx("Bench", &handle_) == TARN_S_OK &&
              service_call(g_master, SVC_SYNCQUEUE_CREATE, 64u, &queue_) == TARN_S_OK &&
              service_call(g_master, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS | TARN_PI_BLOCK_STATIC,
                           0u, kMost, &offset, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)) == TARN_S_OK;
        bit_ = offset * 8;
    }
    ~Library()
    {
        if (queue_ != nullptr) {
            service_call(g_master, SVC_SYNCQUEUE_RELEASE, queue_);
        }
        if (handle_ != 0) {
            TarnFreeMaster(handle_);
        }
        TarnVoveDestroy();
        std::remove(ini_.c_str());
    }
    bool ok() const { return ok_; }
    TARN_SYNC_QUEUE* queue() const { return queue_; }
    std::uint32_t bit() const { return bit_; }

private:
    tarn::resmgr::Server server_;
    std::string ini_;
    TARN_HANDLE handle_ = 0;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    std::uint32_t bit_ = 0;
    bool ok_ = false;
};

Library& library()
{
    static Library instance;
    return instance;
}

void BM_ReaderDelivery(benchmark::State& state)
{
    if (!library().ok()) {
        state.SkipWithError("no master");
        return;
    }
    const auto bytes = static_cast<std::uint32_t>(state.range(0));
    TARN_PI_CLIENT* c = nullptr;
    if (service_call(g_master, SVC_PI_CLIENT_CREATE, TARN_PI_CLIENT_FLAG_READER, library().queue(),
                     &c) != TARN_S_OK ||
        service_call(g_master, SVC_PI_CLIENT_MAP, c, TARN_PI_AREA_INPUTS, library().bit(),
                     bytes * 8) != TARN_S_OK ||
        service_call(g_master, SVC_PI_CLIENT_ATTACH, c) != TARN_S_OK) {
        state.SkipWithError("no client");
        return;
    }
    const bool locked = service_call(g_master, SVC_MASTER_LOCK) == TARN_S_OK;
    for (auto _ : state) {
        if (service_call(g_master, SVC_PI_CLIENT_UPDATE, c) != TARN_S_PENDING ||
            service_call(g_master, SVC_SYNCQUEUE_WAIT, library().queue(), kForever,
                         reinterpret_cast<std::uintptr_t>(c),
                         static_cast<std::uint32_t*>(nullptr)) != TARN_S_OK) {
            state.SkipWithError("delivery failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    service_call(g_master, SVC_PI_CLIENT_DETACH, c);
    for (int i = 0; i < 100 && service_call(g_master, SVC_PI_CLIENT_DESTROY, c) != TARN_S_OK; ++i) {
        service_call(g_master, SVC_SYNCQUEUE_WAIT, library().queue(), 10u,
                     reinterpret_cast<std::uintptr_t>(c), static_cast<std::uint32_t*>(nullptr));
    }
    // The waits leave the master lock while they sleep and take it again: held around them.
    if (locked) {
        service_call(g_master, SVC_MASTER_UNLOCK);
    }
}
BENCHMARK(BM_ReaderDelivery)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(0.5);

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                   0);
}

// Waits until the word is no longer 0 and takes its value.
std::uint32_t take(std::atomic<std::uint32_t>& word)
{
    std::uint32_t value = 0;
    while ((value = word.exchange(0)) == 0) {
        futex(&word, FUTEX_WAIT_PRIVATE, 0);
    }
    return value;
}

void give(std::atomic<std::uint32_t>& word, std::uint32_t value)
{
    word.store(value);
    futex(&word, FUTEX_WAKE_PRIVATE, 1);
}

// The floor: a second thread, woken through a futex, copies the bytes and wakes the first again.
void BM_FutexCopyFloor(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> source(kMost, 0x5A);
    std::vector<std::uint8_t> target(kMost);
    std::atomic<std::uint32_t> ask{0};
    std::atomic<std::uint32_t> done{0};
    std::thread copier([&] {
        while (take(ask) == 1) {
            std::memcpy(target.data(), source.data(), bytes);
            give(done, 1);
        }
    });
    for (auto _ : state) {
        give(ask, 1);
        take(done);
        benchmark::DoNotOptimize(target.data());
    }
    give(ask, 2);
    copier.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FutexCopyFloor)->Arg(64)->Arg(4096)->UseRealTime()->MinTime(0.5);

} // namespace
