// Several producers and consumers on one queue: every message arrives exactly once.
#include "core/os/queue.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kMessages = 100000; // ThreadSanitizer runs about twenty times slower
#else
constexpr std::uint32_t kMessages = 1000000;
#endif
constexpr int kProducers = 4;
constexpr int kConsumers = 4;
constexpr std::uint32_t kCapacity = 4096;

class QueueStress : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
        seen_ = std::make_unique<std::atomic<std::uint8_t>[]>(kMessages);
        for (std::uint32_t i = 0; i < kMessages; ++i) {
            seen_[i].store(0, std::memory_order_relaxed);
        }
    }
    void TearDown() override
    {
        TarnMessageQueueLFShutdown();
        EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
    }

    // Producer p sends the ids p, p + kProducers, ...; payload = id + 1 so that none is null.
    template <typename Send> void produce(int producer, Send send)
    {
        for (std::uint32_t id = static_cast<std::uint32_t>(producer); id < kMessages;
             id += kProducers) {
            TARN_MESSAGE* node = nullptr;
            void* payload = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id) + 1);
            while ((node = TarnMessageQueueLFAllocMessage(nullptr, payload)) == nullptr) {
                std::this_thread::yield(); // every node is in flight: let the consumers catch up
            }
            send(node);
        }
    }

    void receive(TARN_MESSAGE* node)
    {
        const auto id = static_cast<std::uint32_t>(
            reinterpret_cast<std::uintptr_t>(TarnMessageQueueLFGetPayload(node)) - 1);
        TarnMessageQueueLFFreeMessage(nullptr, node);
        if (id < kMessages) {
            seen_[id].fetch_add(1, std::memory_order_relaxed);
        } else {
            stray_.fetch_add(1);
        }
        received_.fetch_add(1);
    }

    // The ids 0 .. messages - 1 were sent.
    void expect_each_exactly_once(std::uint32_t messages = kMessages)
    {
        EXPECT_EQ(received_.load(), messages);
        EXPECT_EQ(stray_.load(), 0u);
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < messages; ++i) {
            wrong += seen_[i].load(std::memory_order_relaxed) != 1 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
    }

    std::unique_ptr<std::atomic<std::uint8_t>[]> seen_;
    std::atomic<std::uint32_t> received_{0};
    std::atomic<std::uint32_t> stray_{0};
};

TEST_F(QueueStress, LockFreeQueueDeliversEachMessageOnce)
{
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(kCapacity, 0, &queue), TARN_S_OK);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            produce(p, [&](TARN_MESSAGE* node) { TarnMessageQueueLFEnqueue(queue, node); });
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (received_.load() < kMessages) {
                TARN_MESSAGE* node = nullptr;
                if (TarnMessageQueueLFDequeue(queue, &node) == TARN_S_OK) {
                    receive(node);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    expect_each_exactly_once();
    std::uint32_t items = 1;
    TarnMessageQueueLFGetCounters(queue, nullptr, &items);
    EXPECT_EQ(items, 0u);
    TarnMessageQueueLFDestroy(queue);
}

TEST_F(QueueStress, BlockingQueueDeliversEachMessageOnce)
{
    TARN_BLOCKING_QUEUE* queue = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(kCapacity, 0, &queue), TARN_S_OK);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (received_.load() < kMessages) {
                TARN_MESSAGE* node = nullptr;
                // A limit, so that consumers notice the end; waits that time out are part of the
                // test.
                if (TarnBlockingQueueWait(queue, &node, 20) == TARN_S_OK) {
                    receive(node);
                }
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            produce(p, [&](TARN_MESSAGE* node) { TarnBlockingQueuePost(queue, node); });
        });
    }
    // A run that stops making progress ends with the queue's counters on record instead of
    // waiting for the test runner's time-out, so that a stall can be told from a slow machine.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        std::uint32_t last = received_.load();
        int idle_seconds = 0;
        while (!finished.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::uint32_t now = received_.load();
            idle_seconds = now == last ? idle_seconds + 1 : 0;
            last = now;
            if (idle_seconds == 60) {
                std::printf("stalled: received %u of %u, items %d, waiters %d, semaphore %d, "
                            "nodes %u\n",
                            now, kMessages, TarnBlockingQueueItemCount(queue),
                            TarnBlockingQueueWaiterCount(queue),
                            TarnBlockingQueueSemaphoreCount(queue), TarnMessageNodesAllocated());
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    finished.store(true);
    watchdog.join();
    expect_each_exactly_once();
    EXPECT_EQ(TarnBlockingQueueItemCount(queue), 0);
    EXPECT_EQ(TarnBlockingQueueWaiterCount(queue), 0);
    EXPECT_EQ(TarnBlockingQueueSemaphoreCount(queue), 0);
    TarnBlockingQueueDestroy(queue);
}

// Bursts about as large as the number of waiting consumers, whose waits keep timing out and
// starting over: posters take every registration, and the wake-up that a poster gives for one
// consumer is often taken by another that then finds nothing and registers again. A consumer that
// has a message and finds its registration taken must still return with it; one that waited for
// "its" wake-up would hold the message until some later post, so each burst has to arrive in full
// before the next is posted.
TEST_F(QueueStress, BlockingQueueDeliversEachBurstWithoutALaterPost)
{
    constexpr int kWaiters = 8;
    constexpr std::uint32_t kLimitsMs[] = {1, 3, 0xFFFFFFFFu};
#if defined(__SANITIZE_THREAD__)
    constexpr std::uint32_t kRounds = 8000;
#else
    constexpr std::uint32_t kRounds = 20000;
#endif
    TARN_BLOCKING_QUEUE* queue = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(kCapacity, 0, &queue), TARN_S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> running{kWaiters};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kWaiters; ++c) {
        const std::uint32_t limit = kLimitsMs[c % std::size(kLimitsMs)];
        consumers.emplace_back([&, limit] {
            while (!stop.load()) {
                TARN_MESSAGE* node = nullptr;
                if (TarnBlockingQueueWait(queue, &node, limit) == TARN_S_OK) {
                    receive(node);
                }
            }
            running.fetch_sub(1);
        });
    }
    std::uint32_t posted = 0;
    auto post = [&] {
        void* payload = reinterpret_cast<void*>(static_cast<std::uintptr_t>(posted) + 1);
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(TarnBlockingQueuePost(queue, node), TARN_S_OK);
        ++posted;
    };
    std::uint32_t stalled_round = 0;
    for (std::uint32_t round = 1; round <= kRounds && stalled_round == 0; ++round) {
        const std::uint32_t burst = 1 + round % kWaiters;
        for (std::uint32_t i = 0; i < burst; ++i) {
            post();
        }
        // Generous: a burst normally arrives within microseconds, a held message never does.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received_.load() != posted) {
            if (std::chrono::steady_clock::now() > deadline) {
                stalled_round = round;
                break;
            }
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(stalled_round, 0u) << "received " << received_.load() << " of " << posted
                                 << ", items " << TarnBlockingQueueItemCount(queue) << ", waiters "
                                 << TarnBlockingQueueWaiterCount(queue) << ", semaphore "
                                 << TarnBlockingQueueSemaphoreCount(queue);
    // Consumers waiting without limit, or holding a message, leave on further posts.
    stop.store(true);
    while (running.load() > 0) {
        post();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& consumer : consumers) {
        consumer.join();
    }
    TARN_MESSAGE* node = nullptr;
    while (TarnBlockingQueueWait(queue, &node, 0) == TARN_S_OK) {
        receive(node);
    }
    expect_each_exactly_once(posted);
    EXPECT_EQ(TarnBlockingQueueItemCount(queue), 0);
    EXPECT_EQ(TarnBlockingQueueWaiterCount(queue), 0);
    EXPECT_EQ(TarnBlockingQueueSemaphoreCount(queue), 0);
    TarnBlockingQueueDestroy(queue);
}

// A waiter that takes the only message destroys the queue at once, while its poster may still
// be waking it: the destroy waits for the post, which never touches freed memory (the sanitizer
// builds see any touch). Many rounds, each with a fresh queue and a fresh poster.
TEST_F(QueueStress, ABlockingQueueIsDestroyedRightAfterItsLastMessageIsTaken)
{
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        TARN_BLOCKING_QUEUE* queue = nullptr;
        ASSERT_EQ(TarnBlockingQueueCreate(4, 0, &queue), TARN_S_OK);
        TARN_MESSAGE* message = TarnMessageQueueLFAllocMessage(nullptr, &round);
        ASSERT_NE(message, nullptr);
        std::thread poster([queue, message] { TarnBlockingQueuePost(queue, message); });
        TARN_MESSAGE* taken = nullptr;
        ASSERT_EQ(TarnBlockingQueueWait(queue, &taken, 10000), TARN_S_OK);
        EXPECT_EQ(TarnMessageQueueLFGetPayload(taken), static_cast<void*>(&round));
        TarnMessageQueueLFFreeMessage(nullptr, taken);
        EXPECT_EQ(TarnBlockingQueueDestroy(queue), TARN_S_OK);
        poster.join();
    }
}

} // namespace
