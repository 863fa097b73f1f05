// Throughput of the lock-free message queue against a mutex-protected std::deque, with one or
// several producers and consumers moving a fixed number of messages per iteration.
#include "core/os/queue.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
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

} // namespace
