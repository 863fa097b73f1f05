// Throughput of the lock-free message queue against a mutex-protected std::deque, with one or
// several producers and consumers moving a fixed number of messages per iteration; and the cost
// of one wake of a watched queue's consumer for a ready descriptor.
#include "core/os/queue.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kMessagesPerIteration = 200000;
constexpr std::uint32_t kCapacity = 4096;

class LockFreeChannel {
public:
    LockFreeChannel()
    {
        TarnMessageQueueLFInit();
        TarnMessageQueueLFCreate(kCapacity, 0, &queue_);
    }
    ~LockFreeChannel()
    {
        TarnMessageQueueLFDestroy(queue_);
        TarnMessageQueueLFShutdown();
    }
    void send(void* payload)
    {
        TARN_MESSAGE* node = nullptr;
        while ((node = TarnMessageQueueLFAllocMessage(nullptr, payload)) == nullptr) {
            std::this_thread::yield();
        }
        TarnMessageQueueLFEnqueue(queue_, node);
    }
    bool receive(void** payload)
    {
        TARN_MESSAGE* node = nullptr;
        if (TarnMessageQueueLFDequeue(queue_, &node) != TARN_S_OK) {
            return false;
        }
        *payload = TarnMessageQueueLFGetPayload(node);
        TarnMessageQueueLFFreeMessage(nullptr, node);
        return true;
    }

private:
    TARN_MESSAGE_QUEUE_LF* queue_ = nullptr;
};

// The same bound on messages in flight as the lock-free queue's node count.
class MutexDequeChannel {
public:
    void send(void* payload)
    {
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (items_.size() < kCapacity) {
                    items_.push_back(payload);
                    return;
                }
            }
            std::this_thread::yield();
        }
    }
    bool receive(void** payload)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (items_.empty()) {
            return false;
        }
        *payload = items_.front();
        items_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::deque<void*> items_;
};

template <typename Channel> void transfer(benchmark::State& state)
{
    const auto producers = static_cast<std::uint32_t>(state.range(0));
    const auto consumers = static_cast<std::uint32_t>(state.range(1));
    Channel channel;
    for (auto _ : state) {
        std::atomic<std::uint32_t> received{0};
        std::vector<std::thread> threads;
        for (std::uint32_t p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (std::uint32_t i = p; i < kMessagesPerIteration; i += producers) {
                    channel.send(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i) + 1));
                }
            });
        }
        for (std::uint32_t c = 0; c < consumers; ++c) {
            threads.emplace_back([&] {
                void* payload = nullptr;
                while (received.load(std::memory_order_relaxed) < kMessagesPerIteration) {
                    if (channel.receive(&payload)) {
                        benchmark::DoNotOptimize(payload);
                        received.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessagesPerIteration);
}

void configurations(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"producers", "consumers"});
    benchmark->Args({1, 1})->Args({4, 1})->Args({4, 4});
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(transfer<LockFreeChannel>)->Apply(configurations);
BENCHMARK(transfer<MutexDequeChannel>)->Apply(configurations);

// One wake of a watched queue's consumer: the wait finds a readable descriptor, takes the message
// its watch posts, and ends the drain with a wait without limit 0 that finds nothing. The consumer
// hands the node back to the queue (recycle 1, as executor threads do) or to the shared free
// nodes (recycle 0); with others 1 another thread takes and gives back shared free nodes meanwhile,
// as posting threads do.
void BM_WatchedWake(benchmark::State& state)
{
    const bool recycle = state.range(0) != 0;
    const bool others = state.range(1) != 0;
    TarnMessageQueueLFInit();
    TARN_BLOCKING_QUEUE* queue = nullptr;
    TarnBlockingQueueCreate(kCapacity, 0, &queue);
    TarnBlockingQueueEnableWatches(queue);
    const int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // stays readable
    std::uint32_t watch = 0;
    TarnBlockingQueueWatch(queue, fd, TARN_WATCH_READABLE, nullptr, &watch);
    TARN_MESSAGE_QUEUE_LF* other_nodes = nullptr;
    TarnMessageQueueLFCreate(64, 0, &other_nodes);
    std::atomic<bool> stop{false};
    std::thread other;
    if (others) {
        other = std::thread([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, nullptr)) {
                    TarnMessageQueueLFFreeMessage(nullptr, node);
                }
            }
        });
    }
    for (auto _ : state) {
        TARN_MESSAGE* node = nullptr;
        if (TarnBlockingQueueWait(queue, &node, 0xFFFFFFFFu) != TARN_S_OK) {
            state.SkipWithError("no message");
            break;
        }
        if (!recycle || !TarnBlockingQueueRecycle(queue, node)) {
            TarnMessageQueueLFFreeMessage(nullptr, node);
        }
        benchmark::DoNotOptimize(TarnBlockingQueueWait(queue, &node, 0));
    }
    stop.store(true);
    if (other.joinable()) {
        other.join();
    }
    TarnBlockingQueueUnwatch(queue, watch);
    TARN_MESSAGE* left = nullptr;
    while (TarnBlockingQueueWait(queue, &left, 0) == TARN_S_OK) {
        TarnMessageQueueLFFreeMessage(nullptr, left);
    }
    TarnBlockingQueueDestroy(queue);
    TarnMessageQueueLFDestroy(other_nodes);
    close(fd);
    TarnMessageQueueLFShutdown();
}
BENCHMARK(BM_WatchedWake)
    ->ArgNames({"recycle", "others"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

} // namespace
