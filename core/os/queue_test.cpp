/*
 * Drives the message queues through small, mostly deterministic steps: first the lock-free queue
 * and the shared pool of free nodes, then the blocking queue, then the blocking queue with
 * descriptor watches. The fixtures build on each other: the base one creates the global free-node
 * queue, the derived ones add a blocking queue and, for watches, an eventfd. Setup runs from the
 * base outwards and teardown the other way, because a queue contributes its nodes to the global
 * one when it is created and takes them back when it is destroyed. Node counts, waiter counts and
 * semaphore counts serve as the evidence that nothing was lost or left behind.
 */
#include "core/log/log_test_support.h"
#include "core/os/os.h"
#include "core/os/queue.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Makes a recognisable pointer out of a number. The tests only compare such payloads and never
// dereference them.
void* payload_of(std::uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// Every test runs between the global free-node queue's creation and its shutdown, and must leave
// no node behind.
class QueueTest : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without the free-node
    // queue.
    void SetUp() override { ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK); }
    void TearDown() override
    {
        TarnMessageQueueLFShutdown();
        // Read after the shutdown, when no queue is entitled to a node any more. A test that keeps
        // a node or leaves a queue undestroyed therefore fails here, even if its own checks
        // passed.
        EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
    }
};

TEST_F(QueueTest, DeliversPayloadsInOrderInOtherNodes)
{
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(3, 0, &queue), TARN_S_OK);
    TARN_MESSAGE* in[3];
    for (std::uintptr_t i = 0; i < 3; ++i) {
        // Capacity 3 contributed exactly the three nodes that this loop takes, so no allocation
        // may fail.
        in[i] = TarnMessageQueueLFAllocMessage(nullptr, payload_of(0xA + i));
        ASSERT_NE(in[i], nullptr);
        EXPECT_EQ(TarnMessageQueueLFGetPayload(in[i]), payload_of(0xA + i));
        ASSERT_EQ(TarnMessageQueueLFEnqueue(queue, in[i]), TARN_S_OK);
    }
    std::uint32_t contributed = 0;
    std::uint32_t items = 0;
    ASSERT_EQ(TarnMessageQueueLFGetCounters(queue, &contributed, &items), TARN_S_OK);
    EXPECT_EQ(contributed, 3u);
    EXPECT_EQ(items, 3u);
    for (std::uintptr_t i = 0; i < 3; ++i) {
        TARN_MESSAGE* out = nullptr;
        ASSERT_EQ(TarnMessageQueueLFDequeue(queue, &out), TARN_S_OK);
        EXPECT_EQ(TarnMessageQueueLFGetPayload(out), payload_of(0xA + i));
        // The node that comes out at position i is not the one that went in there. A caller must
        // free the node it was handed by the dequeue and must not go on using the one it enqueued.
        EXPECT_NE(out, in[i]) << "only the payload travels";
        TarnMessageQueueLFFreeMessage(nullptr, out);
    }
    // Starts as a non-null value so that the check for null below proves that a dequeue from an
    // empty queue clears the out parameter. The old pointer is only compared, never followed.
    TARN_MESSAGE* none = in[0];
    EXPECT_EQ(TarnMessageQueueLFDequeue(queue, &none), TARN_E_BUSY);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(TarnMessageQueueLFGetCounters(queue, nullptr, &items), TARN_S_OK);
    EXPECT_EQ(items, 0u);
    TarnMessageQueueLFDestroy(queue);
}

TEST_F(QueueTest, CapacityZeroContributesNothingAndUsesOthersNodes)
{
    // A capacity is a contribution to the shared free nodes, not a limit on the queue's length:
    // this queue adds none, yet it accepts a message below in a node that the donor contributed.
    TARN_MESSAGE_QUEUE_LF* empty = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(0, 0, &empty), TARN_S_OK);
    EXPECT_EQ(TarnMessageQueueLFAllocMessage(nullptr, payload_of(1)), nullptr) << "no free node";
    TARN_MESSAGE_QUEUE_LF* donor = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(2, 0, &donor), TARN_S_OK);
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(7));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(TarnMessageQueueLFEnqueue(empty, node), TARN_S_OK);
    // Starts at 99, so that reading 0 shows the counter was really written.
    std::uint32_t contributed = 99;
    ASSERT_EQ(TarnMessageQueueLFGetCounters(empty, &contributed, nullptr), TARN_S_OK);
    EXPECT_EQ(contributed, 0u);
    // The queued message is not the empty queue's to free: destroying it returns the node to the
    // free-node queue, where the donor finds it.
    TarnMessageQueueLFDestroy(empty);
    // Capturing starts only now, so the log covers the donor's destroy alone. An empty log means
    // that the donor found both of its nodes, including the one that had been queued elsewhere.
    LogCapture log;
    TarnMessageQueueLFDestroy(donor);
    EXPECT_EQ(log.text(), "");
}

TEST_F(QueueTest, DestroyTakesBackExactlyTheContributedNodes)
{
    // The checks use differences from this count, so they do not depend on what the free-node
    // queue allocated for itself.
    const std::uint32_t before = TarnMessageNodesAllocated();
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(5, 0, &queue), TARN_S_OK);
    // The contribution is at first only a promise: one node is allocated with the queue, while the
    // five are counted as unmade until somebody takes them.
    EXPECT_EQ(TarnMessageNodesAllocated(), before + 1) << "the dummy; the five come when taken";
    EXPECT_EQ(TarnMessageNodesUnmade(), 5u);
    // Two messages still queued are discarded and count towards the five.
    for (std::uintptr_t i = 0; i < 2; ++i) {
        TarnMessageQueueLFEnqueue(queue,
                                  TarnMessageQueueLFAllocMessage(nullptr, payload_of(i + 1)));
    }
    // One dummy plus the two nodes made by the allocations above; three of the five are still
    // unmade.
    EXPECT_EQ(TarnMessageNodesAllocated(), before + 3);
    TarnMessageQueueLFDestroy(queue);
    // The five are settled as two queued messages and three nodes that were never made, and the
    // dummy goes too, which brings both counts back to where they started.
    EXPECT_EQ(TarnMessageNodesAllocated(), before);
    EXPECT_EQ(TarnMessageNodesUnmade(), 0u);
    EXPECT_EQ(TarnMessageQueueLFAllocMessage(nullptr, nullptr), nullptr) << "no node left over";
}

// A contributed node is made the first time it is taken, and then circulates: taking as many again
// makes none.
TEST_F(QueueTest, NodesAreMadeWhenFirstTakenAndThenCirculate)
{
    const std::uint32_t before = TarnMessageNodesAllocated();
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(3, 0, &queue), TARN_S_OK);
    // The first round makes the three nodes, the second must get by with the same ones.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TARN_MESSAGE* taken[3] = {};
        for (TARN_MESSAGE*& node : taken) {
            node = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
            ASSERT_NE(node, nullptr);
        }
        EXPECT_EQ(TarnMessageQueueLFAllocMessage(nullptr, nullptr), nullptr) << "three at most";
        // The dummy plus three, in both rounds. A second round that made new nodes would show
        // before + 7.
        EXPECT_EQ(TarnMessageNodesAllocated(), before + 4);
        EXPECT_EQ(TarnMessageNodesUnmade(), 0u);
        for (TARN_MESSAGE* node : taken) {
            TarnMessageQueueLFFreeMessage(nullptr, node);
        }
    }
    TarnMessageQueueLFDestroy(queue);
    EXPECT_EQ(TarnMessageNodesAllocated(), before);
}

TEST_F(QueueTest, DestroyReportsNodesThatAreMissing)
{
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(2, 0, &queue), TARN_S_OK);
    // One of the two contributed nodes stays in the test's hands, so the destroy below can find
    // only the other one.
    TARN_MESSAGE* held = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    {
        LogCapture log;
        TarnMessageQueueLFDestroy(queue);
        // The whole captured text is compared, so a single line is expected for the destroy, not
        // one for each node.
        EXPECT_EQ(log.text(), "TarnMessageQueueLFDestroy msg free error\n");
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {"msg free error"}), 1u);
    }
    // The held node is still the caller's; without a queue it goes back to the store.
    TarnMessageQueueLFShutdown();
    // The free-node queue has to be gone before this call, otherwise the node would go back into
    // circulation. The zero count in TearDown confirms that the node was released.
    TarnMessageQueueLFFreeMessage(nullptr, held);
    // TearDown shuts the free-node queue down again, so the test puts back the state it was given.
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
}

TEST_F(QueueTest, ArgumentErrors)
{
    // The fixture has already initialised the free-node queue, and a second init is refused
    // instead of replacing it.
    EXPECT_EQ(TarnMessageQueueLFInit(), TARN_E_BUSY);
    EXPECT_EQ(TarnMessageQueueLFCreate(1, 0, nullptr), TARN_E_INVALID_POINTER);
    std::uint32_t value = 0;
    EXPECT_EQ(TarnMessageQueueLFGetCounters(nullptr, &value, &value), TARN_E_INVALID_POINTER);
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(1, 0, &queue), TARN_S_OK);
    // Either counter may be left out, as other tests do, but asking for neither is an error.
    EXPECT_EQ(TarnMessageQueueLFGetCounters(queue, nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMessageQueueLFEnqueue(queue, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMessageQueueLFDequeue(queue, nullptr), TARN_E_INVALID_POINTER);
    // Destroying null succeeds and does nothing, unlike the other calls here, which reject null.
    EXPECT_EQ(TarnMessageQueueLFDestroy(nullptr), TARN_S_OK);
    TarnMessageQueueLFDestroy(queue);
}

// A plain TEST instead of the fixture, because the fixture's SetUp would already have created the
// free-node queue.
TEST(QueueBeforeInit, QueuesCreatedBeforeInitContributeNothing)
{
    TARN_MESSAGE_QUEUE_LF* queue = nullptr;
    ASSERT_EQ(TarnMessageQueueLFCreate(4, 0, &queue), TARN_S_OK);
    std::uint32_t contributed = 99;
    TarnMessageQueueLFGetCounters(queue, &contributed, nullptr);
    // The four requested nodes have nowhere to go without a free-node queue, so the contribution
    // is recorded as 0. The destroy then has nothing to take back, and the allocation in between
    // finds nothing.
    EXPECT_EQ(contributed, 0u);
    EXPECT_EQ(TarnMessageQueueLFAllocMessage(nullptr, nullptr), nullptr);
    TarnMessageQueueLFDestroy(queue);
    EXPECT_EQ(TarnMessageNodesAllocated(), 0u);
}

// Allocation hook: counts what goes through it.
std::atomic<int> g_hook_allocations{0};
void* counting_alloc(std::size_t size)
{
    g_hook_allocations.fetch_add(1);
    return std::malloc(size);
}
void counting_free(void* memory)
{
    // Going down on each free makes the counter the number of blocks still live, so zero at the
    // end means that what came from the hook also went back through it.
    g_hook_allocations.fetch_sub(1);
    std::free(memory);
}

TEST(QueueAllocator, RecordsAndNodeBlocksGoThroughTheHook)
{
    // The hook has to be set before the first queue exists. Once there are queues a change is
    // refused, since a block could otherwise be released by a different pair than the one that
    // allocated it.
    ASSERT_EQ(TarnMessageQueueSetAllocator(counting_alloc, counting_free), TARN_S_OK);
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
    EXPECT_EQ(TarnMessageQueueSetAllocator(nullptr, nullptr), TARN_E_BUSY) << "queues exist";
    TARN_BLOCKING_QUEUE* queue = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(10, 0, &queue), TARN_S_OK);
    // A lower bound, so that further internal allocations do not break the test.
    EXPECT_GE(g_hook_allocations.load(), 4) << "two queue records, a blocking queue, a node block";
    TarnBlockingQueueDestroy(queue);
    TarnMessageQueueLFShutdown();
    EXPECT_EQ(g_hook_allocations.load(), 0);
    // The two functions come as a pair: one without the other is rejected, while two nulls are
    // accepted below, which takes the counting hook out again for the tests that follow.
    EXPECT_EQ(TarnMessageQueueSetAllocator(counting_alloc, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMessageQueueSetAllocator(nullptr, nullptr), TARN_S_OK);
}

// ---------------------------------------------------------------------------------------------
// Blocking queue

class BlockingQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        // The base comes first: a queue created before the free-node queue contributes nothing,
        // and post() would then find no node.
        QueueTest::SetUp();
        ASSERT_EQ(TarnBlockingQueueCreate(8, 0x1234, &queue_), TARN_S_OK);
    }
    void TearDown() override
    {
        // Destroyed while the free-node queue still exists, so that the contributed nodes can be
        // collected from it before the base shuts it down.
        TarnBlockingQueueDestroy(queue_);
        QueueTest::TearDown();
    }
    // Returns nothing because gtest's ASSERT macros need a void function. A failure here leaves
    // only this helper; the calling test is marked failed but carries on.
    void post(std::uintptr_t value)
    {
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(value));
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(TarnBlockingQueuePost(queue_, node), TARN_S_OK);
    }
    // No registration and no semaphore count left behind.
    void expect_quiet()
    {
        EXPECT_EQ(TarnBlockingQueueWaiterCount(queue_), 0);
        // A count left over would let some later wait through the semaphore although nothing had
        // been posted for it.
        EXPECT_EQ(TarnBlockingQueueSemaphoreCount(queue_), 0);
    }

    TARN_BLOCKING_QUEUE* queue_ = nullptr;
};

TEST_F(BlockingQueueTest, CreateErrors)
{
    TARN_BLOCKING_QUEUE* queue = nullptr;
    EXPECT_EQ(TarnBlockingQueueCreate(1, 0, nullptr), TARN_E_INVALID_POINTER);
    // Unlike the lock-free queue, a blocking queue must contribute at least one node; the out
    // parameter stays null on this failure.
    EXPECT_EQ(TarnBlockingQueueCreate(0, 0, &queue), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(queue, nullptr);
}

TEST_F(BlockingQueueTest, WaitWithoutLimitZeroOnEmptyQueueTimesOutAtOnce)
{
    TARN_MESSAGE* node = nullptr;
    // A limit of 0 only looks: it neither sleeps nor leaves a registration that a later post would
    // try to wake.
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &node, 0), TARN_E_CALL_TIMEOUT);
    expect_quiet();
    post(5);
    EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 1);
    ASSERT_EQ(TarnBlockingQueueWait(queue_, &node, 0), TARN_S_OK);
    EXPECT_EQ(TarnMessageQueueLFGetPayload(node), payload_of(5));
    EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 0);
    TarnMessageQueueLFFreeMessage(nullptr, node);
}

TEST_F(BlockingQueueTest, TimedWaitTimesOutAndLeavesNothingBehind)
{
    TARN_MESSAGE* node = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &node, 50), TARN_E_CALL_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms of tolerance for clock granularity; the upper one is wide so
    // that a loaded machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(10));
    expect_quiet();
    // A later post neither leaves a count behind nor wakes the consumer that has gone.
    post(9);
    // Had the timed-out consumer stayed registered, this post would have signalled it and the
    // semaphore count would remain at 1.
    expect_quiet();
    ASSERT_EQ(TarnBlockingQueueWait(queue_, &node, 0), TARN_S_OK);
    TarnMessageQueueLFFreeMessage(nullptr, node);
}

TEST_F(BlockingQueueTest, PostWakesAWaiter)
{
    // One finite limit and the value that means no limit, so that both kinds of sleep are woken by
    // a post.
    const std::uint32_t limits[] = {60000, 0xFFFFFFFFu};
    for (const std::uint32_t limit : limits) {
        SCOPED_TRACE(limit);
        TARN_MESSAGE* node = nullptr;
        TARN_RESULT result = TARN_E_GENERAL;
        std::thread consumer([&] { result = TarnBlockingQueueWait(queue_, &node, limit); });
        // Post once the consumer is registered, so that the wake-up path is the one under test.
        while (TarnBlockingQueueWaiterCount(queue_) == 0) {
            std::this_thread::yield();
        }
        post(42);
        consumer.join();
        // The consumer writes result and node without any lock; reading them is sound only after
        // the join.
        ASSERT_EQ(result, TARN_S_OK);
        EXPECT_EQ(TarnMessageQueueLFGetPayload(node), payload_of(42));
        TarnMessageQueueLFFreeMessage(nullptr, node);
        expect_quiet();
    }
}

TEST_F(BlockingQueueTest, ManyWaitersEachTakeOneMessage)
{
    constexpr int kWaiters = 6;
    std::atomic<std::uintptr_t> sum{0};
    std::thread consumers[kWaiters];
    for (std::thread& consumer : consumers) {
        consumer = std::thread([&] {
            TARN_MESSAGE* node = nullptr;
            // Each consumer takes one message and leaves, so the joins below return only if none
            // of the six wake-ups was lost. A post may also come before its consumer waits, so
            // both orders can occur.
            if (TarnBlockingQueueWait(queue_, &node, 0xFFFFFFFFu) == TARN_S_OK) {
                sum.fetch_add(reinterpret_cast<std::uintptr_t>(TarnMessageQueueLFGetPayload(node)));
                TarnMessageQueueLFFreeMessage(nullptr, node);
            }
        });
    }
    // Six messages fit into the eight nodes that the fixture's queue contributed, so post() never
    // runs short even if no consumer has started.
    for (std::uintptr_t i = 1; i <= kWaiters; ++i) {
        post(i);
    }
    for (std::thread& consumer : consumers) {
        consumer.join();
    }
    // 1 + 2 + ... + 6 = 21; a message delivered twice in place of another would change the sum.
    EXPECT_EQ(sum.load(), static_cast<std::uintptr_t>(kWaiters * (kWaiters + 1) / 2));
    expect_quiet();
    EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 0);
}

// The clock is a 32-bit millisecond count that wraps, so "past" has to be judged by the distance
// modulo 2^32. From 0xFFFFFFF0 to 5 is 16 + 5 = 21 ms forwards, so 5 is past it; the other way
// round the same 21 ms still lie ahead. Equal times are not past.
TEST(BlockingQueueClock, MillisecondsCompareAcrossTheWrap)
{
    EXPECT_TRUE(TarnBlockingQueueMsPast(11, 10));
    EXPECT_FALSE(TarnBlockingQueueMsPast(10, 10));
    EXPECT_FALSE(TarnBlockingQueueMsPast(9, 10));
    EXPECT_TRUE(TarnBlockingQueueMsPast(5, 0xFFFFFFF0u)) << "now wrapped past the deadline";
    EXPECT_FALSE(TarnBlockingQueueMsPast(0xFFFFFFF0u, 5)) << "deadline wrapped ahead of now";
    const std::uint32_t before = TarnBlockingQueueNowMs();
    std::uint64_t ns = 0;
    TarnTimerNsGetCurTimeStamp(&ns);
    const std::uint32_t after = TarnBlockingQueueNowMs();
    EXPECT_FALSE(TarnBlockingQueueMsPast(before, after));
    // The timer's stamp, cut down to 32-bit milliseconds, was taken before the last reading and
    // must not come out later than it, which ties the queue's clock to the timer's time base.
    EXPECT_FALSE(TarnBlockingQueueMsPast(static_cast<std::uint32_t>(ns / 1000000), after));
}

} // namespace

namespace {

// A blocking queue whose consumer waits on its watches too.
class WatchedQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        QueueTest::SetUp();
        ASSERT_EQ(TarnBlockingQueueCreate(8, 0, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnBlockingQueueEnableWatches(queue_), TARN_S_OK);
        // An eventfd is readable as long as its counter is not zero. The tests write to it but
        // never read it, so a single write keeps it readable for the rest of the test.
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        TARN_MESSAGE* node = nullptr;
        // Empties the queue of messages that the watches may still have posted. A test must
        // unwatch a readable descriptor before it ends, since it would otherwise keep feeding this
        // loop.
        while (TarnBlockingQueueWait(queue_, &node, 0) == TARN_S_OK) {
            TarnMessageQueueLFFreeMessage(nullptr, node);
        }
        TarnBlockingQueueDestroy(queue_);
        // Closed only after the queue is gone, so the queue never has a watch on a descriptor
        // number that has been closed and may be reused.
        close(fd_);
        QueueTest::TearDown();
    }
    // The payload of the next message within the limit, or null.
    void* next(std::uint32_t limit_ms)
    {
        TARN_MESSAGE* node = nullptr;
        // Null stands for a time-out or any other failure, so messages read through here need a
        // payload other than null.
        if (TarnBlockingQueueWait(queue_, &node, limit_ms) != TARN_S_OK) {
            return nullptr;
        }
        // Read before the node is freed, because a freed node can be taken and overwritten by
        // somebody else at once.
        void* payload = TarnMessageQueueLFGetPayload(node);
        TarnMessageQueueLFFreeMessage(nullptr, node);
        return payload;
    }

    TARN_BLOCKING_QUEUE* queue_ = nullptr;
    int fd_ = -1;
};

} // namespace

TEST_F(WatchedQueueTest, APostWakesTheConsumerInItsEpoll)
{
    EXPECT_EQ(TarnBlockingQueueEnableWatches(queue_), TARN_E_BUSY);
    std::atomic<void*> got{nullptr};
    // Waits without a limit, so a lost wake-up shows as a join that never returns. If the post
    // comes before the sleep, the message is simply found and the test still holds.
    std::thread consumer([&] { got.store(next(0xFFFFFFFFu)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // most likely asleep by now
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(0x51));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(TarnBlockingQueuePost(queue_, node), TARN_S_OK);
    consumer.join();
    EXPECT_EQ(got.load(), payload_of(0x51));
    EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 0);
}

TEST_F(WatchedQueueTest, AReadableDescriptorPostsItsPayloadUntilItIsUnwatched)
{
    std::uint32_t watch = 0;
    // The value 7 is refused as a watch condition, and nothing is registered: the proper watch on
    // the same descriptor succeeds right after.
    EXPECT_EQ(TarnBlockingQueueWatch(queue_, fd_, 7, payload_of(1), &watch),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x52), &watch),
              TARN_S_OK);
    EXPECT_EQ(next(10), nullptr) << "nothing to read, nothing posted";
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    EXPECT_EQ(next(1000), payload_of(0x52));
    // Nothing has read the eventfd, so the watch reports its state, not just the change: a
    // consumer that does not drain its descriptor gets the message again.
    EXPECT_EQ(next(1000), payload_of(0x52)) << "still readable: posted again";
    ASSERT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_S_OK);
    EXPECT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_E_INVALID_POINTER);
    EXPECT_EQ(next(10), nullptr) << "unwatched: readable, but nobody posts";
    // The slot's next watch has another id: the old one names nothing.
    std::uint32_t again = 0;
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x53), &again),
              TARN_S_OK);
    EXPECT_NE(again, watch);
    // The old id must not remove the new watch, even if both used the same slot; the message
    // received next shows that the new one is still in place.
    EXPECT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_E_INVALID_POINTER);
    EXPECT_EQ(next(1000), payload_of(0x53));
    EXPECT_EQ(TarnBlockingQueueUnwatch(queue_, again), TARN_S_OK);
}

// A watch let go of by the queue's address and serial: only while that queue exists. A queue made
// after it (at the same address or not) has a serial of its own, and its watches stay.
TEST_F(WatchedQueueTest, UnwatchIfAliveTouchesOnlyTheQueueOfItsSerial)
{
    const std::uint64_t serial = TarnBlockingQueueWatchSerial(queue_);
    ASSERT_NE(serial, 0u);
    std::uint32_t watch = 0;
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x55), &watch),
              TARN_S_OK);
    // The address is right but the serial is not. The call must leave the watch alone, which the
    // success of the next call confirms.
    EXPECT_EQ(TarnBlockingQueueUnwatchIfAlive(queue_, serial + 1, watch), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnBlockingQueueUnwatchIfAlive(queue_, serial, watch), TARN_S_OK);
    EXPECT_EQ(TarnBlockingQueueUnwatchIfAlive(queue_, serial, watch), TARN_E_INVALID_POINTER);

    // Kept only as an address to hand to UnwatchIfAlive after the queue is destroyed; the test
    // itself never looks through it.
    TARN_BLOCKING_QUEUE* gone = queue_;
    TarnBlockingQueueDestroy(queue_);
    ASSERT_EQ(TarnBlockingQueueCreate(8, 0, &queue_), TARN_S_OK);
    ASSERT_EQ(TarnBlockingQueueEnableWatches(queue_), TARN_S_OK);
    EXPECT_NE(TarnBlockingQueueWatchSerial(queue_), serial);
    // This puts the new queue's id into watch. If the new queue also got the old address, the
    // serial is the only thing that makes the call below fail.
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x56), &watch),
              TARN_S_OK);
    EXPECT_EQ(TarnBlockingQueueUnwatchIfAlive(gone, serial, watch), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_S_OK) << "the new queue's watch stayed";
}

// Nodes the consumer hands back carry its watches' messages, so that a ready descriptor takes no
// node from the shared free nodes; what the queue keeps is contributed on enable and goes back on
// destroy.
TEST_F(WatchedQueueTest, RecycledNodesCarryTheWatchesMessages)
{
    std::uint32_t watch = 0;
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x54), &watch),
              TARN_S_OK);
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    TARN_MESSAGE* first = nullptr;
    ASSERT_EQ(TarnBlockingQueueWait(queue_, &first, 1000), TARN_S_OK);
    // True means that the queue has taken the node over; the caller must not free or use it
    // afterwards.
    ASSERT_TRUE(TarnBlockingQueueRecycle(queue_, first));
    // With no free node left anywhere, the handed-back one carries the next message.
    std::vector<TARN_MESSAGE*> held;
    // Takes free nodes until there are none, which also makes all those still unmade. From here on
    // only the recycled node can carry a message.
    while (TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, nullptr)) {
        held.push_back(node);
    }
    TARN_MESSAGE* second = nullptr;
    ASSERT_EQ(TarnBlockingQueueWait(queue_, &second, 1000), TARN_S_OK);
    EXPECT_EQ(TarnMessageQueueLFGetPayload(second), payload_of(0x54));
    EXPECT_EQ(TarnBlockingQueueWatchMissed(queue_, watch), 0u);
    // The test now holds second and every free node, so the still readable descriptor has nothing
    // to post with. The wait times out, and the missed count, 0 until now, goes up.
    ASSERT_EQ(TarnBlockingQueueWait(queue_, &first, 20), TARN_E_CALL_TIMEOUT) << "none left";
    EXPECT_GT(TarnBlockingQueueWatchMissed(queue_, watch), 0u);
    for (TARN_MESSAGE* node : held) {
        TarnMessageQueueLFFreeMessage(nullptr, node);
    }
    ASSERT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_S_OK);

    // Sixteen are kept, the caller keeps the seventeenth; the queue's destroy gives them back.
    for (int i = 0; i < 16; ++i) {
        // The message still held from above goes back first, then fifteen fresh nodes, which fills
        // the sixteen places.
        TARN_MESSAGE* node = i == 0 ? second : TarnMessageQueueLFAllocMessage(nullptr, nullptr);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(TarnBlockingQueueRecycle(queue_, node)) << i;
    }
    TARN_MESSAGE* left = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
    ASSERT_NE(left, nullptr);
    // False leaves the node with the caller, who has to free it as usual.
    EXPECT_FALSE(TarnBlockingQueueRecycle(queue_, left));
    TarnMessageQueueLFFreeMessage(nullptr, left);

    TARN_BLOCKING_QUEUE* plain = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(1, 0, &plain), TARN_S_OK);
    // The draining loop above made every earlier node, so the one unmade node is plain's own and
    // this reads 1. Enabling watches then has to give 17, provided that the allocation in between
    // reuses a free node instead of making one.
    const std::uint32_t unmade = TarnMessageNodesUnmade();
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(TarnBlockingQueueRecycle(plain, node)) << "no watches";
    EXPECT_FALSE(TarnBlockingQueueRecycle(nullptr, node));
    TarnMessageQueueLFFreeMessage(nullptr, node);
    ASSERT_EQ(TarnBlockingQueueEnableWatches(plain), TARN_S_OK);
    EXPECT_EQ(TarnMessageNodesUnmade(), unmade + 16) << "what it may keep is contributed";
    TarnBlockingQueueDestroy(plain);
}

// The consumer's waits without time limit 0 between its tasks: what was posted comes out in order
// and is counted off, an empty queue times out at once with no node, and once the last look at
// the watches is older than 50 us such a wait looks again and serves what became ready.
TEST_F(WatchedQueueTest, WaitsWithoutTimeLimitTakeWhatIsQueuedAndLookAtStaleWatches)
{
    for (int i = 1; i <= 3; ++i) {
        TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(0x60 + i));
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(TarnBlockingQueuePost(queue_, node), TARN_S_OK);
    }
    EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 3);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(TarnBlockingQueueHoldsMessages(queue_)) << i;
        EXPECT_EQ(next(0), payload_of(0x60 + i)) << i;
        EXPECT_EQ(TarnBlockingQueueItemCount(queue_), 3 - i);
    }
    EXPECT_FALSE(TarnBlockingQueueHoldsMessages(queue_));
    // A real node, so that the null after the time-out shows that the wait cleared the pointer;
    // held keeps the address so that the node can still be freed.
    TARN_MESSAGE* none = TarnMessageQueueLFAllocMessage(nullptr, nullptr);
    ASSERT_NE(none, nullptr);
    TARN_MESSAGE* held = none;
    EXPECT_EQ(TarnBlockingQueueWait(queue_, &none, 0), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(none, nullptr);
    TarnMessageQueueLFFreeMessage(nullptr, held);

    std::uint32_t watch = 0;
    ASSERT_EQ(TarnBlockingQueueWatch(queue_, fd_, TARN_WATCH_READABLE, payload_of(0x64), &watch),
              TARN_S_OK);
    const std::uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    // 2 ms is far beyond the 50 us after which a look at the watches counts as old, so the next
    // wait with limit 0 has to look again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(next(0), payload_of(0x64)) << "the last look is old: the watches are looked at";
    ASSERT_EQ(TarnBlockingQueueUnwatch(queue_, watch), TARN_S_OK);
}

// Sets the queue up by hand, because the fixture would already have enabled watches on it.
TEST(WatchedQueue, WatchesNeedAnEnabledQueue)
{
    ASSERT_EQ(TarnMessageQueueLFInit(), TARN_S_OK);
    TARN_BLOCKING_QUEUE* queue = nullptr;
    ASSERT_EQ(TarnBlockingQueueCreate(2, 0, &queue), TARN_S_OK);
    std::uint32_t watch = 0;
    EXPECT_FALSE(TarnBlockingQueueHasWatches(queue));
    EXPECT_EQ(TarnBlockingQueueWatch(queue, 0, TARN_WATCH_READABLE, nullptr, &watch),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnBlockingQueueEnableWatches(nullptr), TARN_E_INVALID_POINTER);
    TarnBlockingQueueDestroy(queue);
    TarnMessageQueueLFShutdown();
}

// The consumer's place is lent only while the consumer sleeps in its epoll with nothing queued
// for it; a consumer woken while it is lent waits until the borrower gives it back.
TEST_F(WatchedQueueTest, TheSleepingConsumersPlaceIsLentAndTheConsumerWaitsForItsReturn)
{
    EXPECT_FALSE(TarnBlockingQueueBorrow(queue_)) << "no consumer has entered";
    std::atomic<bool> lent{false};
    std::atomic<int> taken_while_lent{0};
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        // Entering marks this thread as the queue's consumer, and it can be done only once until
        // the consumer leaves.
        ASSERT_EQ(TarnBlockingQueueConsumerEnter(queue_), TARN_S_OK);
        EXPECT_EQ(TarnBlockingQueueConsumerEnter(queue_), TARN_E_BUSY);
        for (;;) {
            void* payload = next(0xFFFFFFFFu);
            // The flag is raised after the loan has begun and lowered before it ends, so seeing it
            // set after a wait means that the consumer ran while its place was lent.
            if (lent.load()) {
                taken_while_lent.fetch_add(1);
            }
            taken.fetch_add(1);
            if (payload == payload_of(0x99)) {
                break;
            }
        }
        TarnBlockingQueueConsumerLeave(queue_);
    });
    bool borrowed = false;
    // The loan is granted only once the consumer sleeps in its epoll, which the test cannot
    // observe directly, so it retries for about five seconds.
    for (int i = 0; i < 5000 && !borrowed; ++i) {
        borrowed = TarnBlockingQueueBorrow(queue_);
        if (!borrowed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(borrowed) << "the consumer never slept";
    EXPECT_FALSE(TarnBlockingQueueBorrow(queue_)) << "lent once at a time";
    lent.store(true);
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(0x61));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(TarnBlockingQueuePost(queue_, node), TARN_S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(taken.load(), 0) << "woken, the consumer waits for its place";
    // Lowered before the place is given back. In the other order the consumer could return at
    // once, still see the flag set and be counted wrongly.
    lent.store(false);
    TarnBlockingQueueGiveBack(queue_, false);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.load() == 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
    }
    ASSERT_NE(taken.load(), 0) << "the consumer never took its place back";
    // A message queued for the consumer is not overtaken by a borrower: queued, it refuses the
    // loan; taken, the consumer holds its place until it leaves.
    node = TarnMessageQueueLFAllocMessage(nullptr, payload_of(0x99));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(TarnBlockingQueuePost(queue_, node), TARN_S_OK);
    // Refused however the race goes: the message is still queued, the consumer is awake with it,
    // or the consumer has already left.
    EXPECT_FALSE(TarnBlockingQueueBorrow(queue_));
    consumer.join();
    EXPECT_EQ(taken_while_lent.load(), 0);
    // The messages 0x61 and 0x99; the second one ends the consumer's loop.
    EXPECT_EQ(taken.load(), 2);
    EXPECT_FALSE(TarnBlockingQueueBorrow(queue_)) << "the consumer has left";
}

TEST_F(WatchedQueueTest, AnAwakeConsumerDoesNotLendItsPlace)
{
    ASSERT_EQ(TarnBlockingQueueConsumerEnter(queue_), TARN_S_OK);
    bool borrowed = true;
    // Borrowed from another thread, since this one is the consumer. It has entered but is not
    // asleep in a wait, so there is no loan. The join comes before borrowed is read.
    std::thread([&] { borrowed = TarnBlockingQueueBorrow(queue_); }).join();
    EXPECT_FALSE(borrowed);
    TarnBlockingQueueConsumerLeave(queue_);
    // Leaving does not free the place for a borrower either: without a consumer there is nothing
    // to lend.
    std::thread([&] { borrowed = TarnBlockingQueueBorrow(queue_); }).join();
    EXPECT_FALSE(borrowed);
}
