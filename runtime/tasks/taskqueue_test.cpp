#include "core/memory/heap.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/taskqueue.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Raised {
    std::vector<std::uint32_t> used;
};

TARN_RESULT on_raise(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t capacity,
                     std::uint32_t used, std::uint32_t)
{
    EXPECT_EQ(code, TARN_EVT_TASKQUEUE_LOW);
    EXPECT_EQ(capacity, 16u);
    static_cast<Raised*>(context)->used.push_back(used);
    return TARN_S_OK;
}

const TARN_TASK_DESC kPlain = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, 0x7E0000};
const TARN_TASK_DESC kSkipIfQueued = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 6, 0x7E0000};
const TARN_TASK_DESC kPersistent = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 2, 0x7E0000};

// Queue services driven directly from the test thread, which owns the queue.
class TaskQueueTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        polled = GetParam();
        ASSERT_EQ(engine.start([this](TARN_THREAD_SETTINGS* block) {
            block->thread_count = polled ? 0 : -1;
        }),
                  TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        env = engine.master;
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_CREATE, 16u, 0x10001u, &queue), TARN_S_OK);
    }
    void TearDown() override
    {
        if (queue != nullptr) {
            service_call(env, SVC_TASKQUEUE_DESTROY, queue);
        }
    }

    TARN_TASK_NODE* alloc(const TARN_TASK_DESC* desc, std::uint32_t priority)
    {
        TARN_TASK_NODE* node = nullptr;
        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue, desc, 0, &node), TARN_S_OK);
        if (node != nullptr) {
            node->priority = priority;
        }
        return node;
    }

    TARN_TASK_NODE* take()
    {
        TARN_TASK_NODE* node = nullptr;
        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_TAKE_NEXT, queue, &node, 0u), TARN_S_OK);
        return node;
    }

    bool polled = false;
    TaskEngine engine;
    TARN_ENV* env = nullptr;
    TARN_TASK_QUEUE* queue = nullptr;
};

TEST_P(TaskQueueTest, LowWaterWarningFromTheAllocationThatLeavesAnEighth)
{
    Raised raised;
    env_implement(env, SVC_EVENTHANDLER_RAISE, on_raise, &raised);
    std::vector<TARN_TASK_NODE*> nodes;
    for (int i = 0; i < 13; ++i) {
        nodes.push_back(alloc(&kPlain, 0));
    }
    EXPECT_TRUE(raised.used.empty());
    nodes.push_back(alloc(&kPlain, 0));
    EXPECT_EQ(raised.used, (std::vector<std::uint32_t>{14}));
    // Raised as the queue falls low, not again for the takes while it stays there.
    nodes.push_back(alloc(&kPlain, 0));
    nodes.push_back(alloc(&kPlain, 0));
    EXPECT_EQ(raised.used, (std::vector<std::uint32_t>{14}));
    TARN_TASK_NODE* none = nullptr;
    EXPECT_EQ(service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kPlain, 0, &none),
              TARN_E_QUEUE_NO_RESOURCE);
    if (!polled) {
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_GET_USAGE, queue, &capacity, &used), TARN_S_OK);
        EXPECT_EQ(capacity, 16u);
        EXPECT_EQ(used, 16u);
    }
    const auto give_back_to = [&](std::size_t in_use) {
        while (nodes.size() > in_use) {
            EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue, nodes.back()), TARN_S_OK);
            nodes.pop_back();
        }
    };
    // Back to a quarter free and down again: the queue has not recovered, nothing is raised.
    give_back_to(11);
    while (nodes.size() < 16) {
        nodes.push_back(alloc(&kPlain, 0));
    }
    EXPECT_EQ(raised.used, (std::vector<std::uint32_t>{14}));
    // A take that leaves more than a quarter free arms the warning again for the next fall.
    give_back_to(10);
    while (nodes.size() < 16) {
        nodes.push_back(alloc(&kPlain, 0));
    }
    EXPECT_EQ(raised.used, (std::vector<std::uint32_t>{14, 14}));
    give_back_to(0);
}

TEST_P(TaskQueueTest, EmptyQueueTimesOutAtOnce)
{
    TARN_TASK_NODE* node = nullptr;
    EXPECT_EQ(service_call(env, SVC_TASKQUEUE_TAKE_NEXT, queue, &node, 0u), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(node, nullptr);
}

TEST_P(TaskQueueTest, ClassPartOrdersAndEqualPrioritiesStayFirstInFirstOut)
{
    TARN_TASK_NODE* work1 = alloc(&kPlain, TARN_EXECUTOR_WORK + 0x2000);
    TARN_TASK_NODE* rt = alloc(&kPlain, TARN_EXECUTOR_RT + 0x2000);
    TARN_TASK_NODE* work2 = alloc(&kPlain, TARN_EXECUTOR_WORK + 0x2000);
    for (TARN_TASK_NODE* node : {work1, rt, work2}) {
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_REMOTE, queue, node), TARN_S_OK);
    }
    if (polled) {
        // Taking by class leaves the others queued in their order.
        TARN_TASK_NODE* node = nullptr;
        ASSERT_EQ(
            service_call(engine.root, SVC_TASKQUEUE_TAKE_MATCHING, queue, &node, TARN_EXECUTOR_SYS),
            TARN_E_QUEUE_EMPTY);
        ASSERT_EQ(service_call(engine.root, SVC_TASKQUEUE_TAKE_MATCHING, queue, &node,
                               TARN_EXECUTOR_WORK),
                  TARN_S_OK);
        EXPECT_EQ(node, work1);
        std::uint32_t count = 0;
        service_call(env, SVC_TASKQUEUE_GET_COUNT, queue, &count);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(take(), rt);
        EXPECT_EQ(take(), work2);
        return;
    }
    EXPECT_EQ(take(), rt);
    EXPECT_EQ(take(), work1);
    EXPECT_EQ(take(), work2);
}

TEST_P(TaskQueueTest, PersistentNodesQueueCopies)
{
    TARN_TASK_NODE* skip = alloc(&kSkipIfQueued, 5);
    TARN_TASK_NODE* repeat = alloc(&kPersistent, 3);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, skip), TARN_S_OK);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, skip), TARN_S_OK);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, repeat), TARN_S_OK);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, repeat), TARN_S_OK);
    std::uint32_t count = 0;
    service_call(env, SVC_TASKQUEUE_GET_COUNT, queue, &count);
    EXPECT_EQ(count, 3u); // one copy of the skipping node, two of the other
    TARN_TASK_NODE* copy = take();
    ASSERT_NE(copy, skip);
    EXPECT_EQ(copy->copy, skip);
    EXPECT_EQ(skip->copy, copy);
    // Freeing the copy releases the original for its next post.
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_FREE_LOCAL, queue, copy), TARN_S_OK);
    EXPECT_EQ(skip->copy, nullptr);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, skip), TARN_S_OK);
    service_call(env, SVC_TASKQUEUE_GET_COUNT, queue, &count);
    EXPECT_EQ(count, 3u);
}

// The head goes to a direct run only when the owner's next take would run it for that thread
// object: masters bound to one context of threads share the queue, each with its own object.
TEST_P(TaskQueueTest, TheHeadIsTakenOnlyForItsOwnThreadWithNothingInTheInbox)
{
    if (polled) {
        GTEST_SKIP() << "no direct runs on the polled platform";
    }
    TARN_TASK_THREAD mine{};
    TARN_TASK_THREAD other{};
    TARN_TASK_NODE* head = alloc(&kPlain, TARN_EXECUTOR_RT + 0x2000);
    head->thread = &other;
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_LOCAL, queue, head), TARN_S_OK);
    EXPECT_EQ(taskqueue_take_head(queue, TARN_EXECUTOR_RT, &mine), nullptr)
        << "another master's node on the shared queue";
    head->thread = &mine;
    EXPECT_EQ(taskqueue_take_head(queue, TARN_EXECUTOR_RT + 0x3000, &mine), nullptr)
        << "below the lowest priority asked for";
    TARN_TASK_NODE* arriving = alloc(&kPlain, TARN_EXECUTOR_RT + 0x4000);
    arriving->thread = &mine;
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_POST_REMOTE, queue, arriving), TARN_S_OK);
    EXPECT_EQ(taskqueue_take_head(queue, TARN_EXECUTOR_RT, &mine), nullptr)
        << "a node in the inbox may come first";
    EXPECT_EQ(take(), arriving);
    EXPECT_EQ(taskqueue_take_head(queue, TARN_EXECUTOR_RT, &mine), head);
    EXPECT_EQ(taskqueue_take_head(queue, TARN_EXECUTOR_RT, &mine), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Platforms, TaskQueueTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Polled" : "Threads");
                         });

TEST(TaskQueueText, LowWaterWarningHasItsText)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    const TARN_EVENT event = {TARN_EVT_TASKQUEUE_LOW, 16, 14, 0};
    char text[128] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(service_call_or_chain(engine.root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, text,
                                    std::uint32_t{sizeof(text)}, &length),
              TARN_S_OK);
    EXPECT_STREQ(text, "Taskqueue: a queueLF is about exhausted: total size 16, used 14");
    EXPECT_EQ(length, std::strlen(text));
    const TARN_EVENT other = {0x20180001u, 1, 2, 3};
    length = 0;
    service_call_or_chain(engine.root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &other, text,
                          std::uint32_t{sizeof(text)}, &length);
    EXPECT_EQ(length, 0u);
}

TEST(TaskQueueBlocking, TakeWithoutLimitReturnsWhenANodeArrives)
{
    TaskEngine engine;
    ASSERT_EQ(engine.start(), TARN_S_OK);
    TARN_TASK_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(engine.root, SVC_TASKQUEUE_CREATE, 8u, 0x10001u, &queue), TARN_S_OK);
    TARN_TASK_NODE* sent = nullptr;
    ASSERT_EQ(service_call(engine.root, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kPlain, 9, &sent),
              TARN_S_OK);
    std::thread poster([&] {
        EXPECT_EQ(service_call(engine.root, SVC_TASKQUEUE_POST_REMOTE, queue, sent), TARN_S_OK);
    });
    TARN_TASK_NODE* node = nullptr;
    EXPECT_EQ(service_call(engine.root, SVC_TASKQUEUE_TAKE_NEXT, queue, &node, kTestHangBoundMs),
              TARN_S_OK);
    poster.join();
    EXPECT_EQ(node, sent);
    EXPECT_EQ(node->argument, 9u);
    service_call(engine.root, SVC_TASKQUEUE_DESTROY, queue);
}

// ---------------------------------------------------------------------------------------------
// Node storage that grows with the queue's use, on a memory pool whose statistics show it

std::uint64_t pool_bytes()
{
    TARN_MEMORY_STATS stats{};
    EXPECT_EQ(memory_pool_get_stats(&stats), TARN_S_OK);
    return stats.bytes_in_use;
}

// Low-water warnings of one queue, counted with the figures of the first.
struct LowWater {
    std::uint32_t count = 0;
    std::uint32_t first_used = 0;
    std::uint32_t capacity = 0;
};

TARN_RESULT count_low_water(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t capacity,
                            std::uint32_t used, std::uint32_t)
{
    auto* low = static_cast<LowWater*>(context);
    if (code == TARN_EVT_TASKQUEUE_LOW) {
        if (low->count++ == 0) {
            low->first_used = used;
        }
        low->capacity = capacity;
    }
    return TARN_S_OK;
}

// Far more nodes than a queue's first storage holds: every node of it cannot exist from the start
// without the queue taking three times what a fresh queue may take.
constexpr std::uint32_t kGrowthCapacity = 3000;
constexpr std::uint64_t kAllNodesBytes = std::uint64_t{kGrowthCapacity} * sizeof(TARN_TASK_NODE);

// Message nodes come from the pool as well, and their store keeps its blocks while any node
// exists. A queue of a little more than the capacity that was taken full and given back once
// leaves enough nodes made for what follows, so that the pool's figures show the task queue's own
// storage alone.
void warm_message_nodes(TARN_ENV* env)
{
    TARN_TASK_QUEUE* warm = nullptr;
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_CREATE, kGrowthCapacity + 64, 0x10001u, &warm),
              TARN_S_OK);
    std::vector<TARN_TASK_NODE*> nodes;
    TARN_TASK_NODE* node = nullptr;
    while (service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, warm, &kPlain, std::uintptr_t{0},
                        &node) == TARN_S_OK) {
        nodes.push_back(node);
    }
    for (TARN_TASK_NODE* taken : nodes) {
        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, warm, taken), TARN_S_OK);
    }
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_DESTROY, warm), TARN_S_OK);
}

class TaskQueueGrowth : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        polled = GetParam();
        ASSERT_EQ(memory_pool_init(std::size_t{32} << 20), TARN_S_OK);
        ASSERT_EQ(engine.start([this](TARN_THREAD_SETTINGS* block) {
            block->thread_count = polled ? 0 : -1;
        }),
                  TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        env = engine.master;
        ASSERT_NO_FATAL_FAILURE(warm_message_nodes(env));
        ASSERT_EQ(env_implement(env, SVC_EVENTHANDLER_RAISE, count_low_water, &low), TARN_S_OK);
        before_create = pool_bytes();
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_CREATE, kGrowthCapacity, 0x10001u, &queue),
                  TARN_S_OK);
        after_create = pool_bytes();
    }
    void TearDown() override
    {
        for (void* block : filler) {
            memory_free(block);
        }
        if (queue != nullptr) {
            EXPECT_EQ(service_call(env, SVC_TASKQUEUE_DESTROY, queue), TARN_S_OK);
            EXPECT_EQ(pool_bytes(), before_create) << "the queue gives back all of its storage";
        }
        engine.stop();
        memory_pool_release();
    }

    // Nodes taken one by one until the queue refuses one; the refusal's result is kept.
    void alloc_until_refused(std::vector<TARN_TASK_NODE*>& nodes)
    {
        for (;;) {
            TARN_TASK_NODE* node = nullptr;
            refused = service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kPlain,
                                   std::uintptr_t{nodes.size()}, &node);
            if (refused != TARN_S_OK) {
                EXPECT_EQ(node, nullptr);
                return;
            }
            ASSERT_NE(node, nullptr);
            ASSERT_EQ(node->owner_queue, queue);
            ASSERT_EQ(node->argument, nodes.size());
            nodes.push_back(node);
            ASSERT_LE(nodes.size(), kGrowthCapacity) << "more nodes than the capacity";
        }
    }

    void free_all(std::vector<TARN_TASK_NODE*>& nodes)
    {
        for (TARN_TASK_NODE* node : nodes) {
            EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue, node), TARN_S_OK);
        }
        nodes.clear();
    }

    // Takes every free block of the pool, largest first, so that nothing more can be had.
    void exhaust_pool()
    {
        for (std::uint32_t order = TARN_HEAP_ORDER_COUNT; order > 0; --order) {
            while (void* block = memory_alloc(memory_order_capacity(order - 1))) {
                filler.push_back(block);
            }
        }
        ASSERT_EQ(memory_alloc(1), nullptr);
    }

    bool polled = false;
    TaskEngine engine;
    TARN_ENV* env = nullptr;
    TARN_TASK_QUEUE* queue = nullptr;
    LowWater low;
    std::uint64_t before_create = 0;
    std::uint64_t after_create = 0;
    TARN_RESULT refused = TARN_S_OK;
    std::vector<void*> filler;
};

TEST_P(TaskQueueGrowth, FreshQueueHoldsAPartOfItsNodesAndGrowsToItsCapacity)
{
    EXPECT_LT(after_create - before_create, kAllNodesBytes / 3);
    std::vector<TARN_TASK_NODE*> nodes;
    ASSERT_NO_FATAL_FAILURE(alloc_until_refused(nodes));
    // Exactly the capacity, each node once, then the refusal of an exhausted queue.
    EXPECT_EQ(nodes.size(), kGrowthCapacity);
    EXPECT_EQ(std::set<TARN_TASK_NODE*>(nodes.begin(), nodes.end()).size(), nodes.size());
    EXPECT_EQ(refused, TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_GE(pool_bytes() - before_create, kAllNodesBytes);
    // Nodes not made yet count as free: the warning comes from the allocation that leaves an
    // eighth, as for a queue made whole at once, and once only.
    EXPECT_EQ(low.count, 1u);
    EXPECT_EQ(low.first_used, kGrowthCapacity - kGrowthCapacity / 8);
    EXPECT_EQ(low.capacity, kGrowthCapacity);
    if (!polled) {
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_GET_USAGE, queue, &capacity, &used), TARN_S_OK);
        EXPECT_EQ(capacity, kGrowthCapacity);
        EXPECT_EQ(used, kGrowthCapacity);
    }
    // Given back, the nodes serve again without further storage, up to the same limit.
    const std::uint64_t grown = pool_bytes();
    free_all(nodes);
    if (!polled) {
        std::uint32_t capacity = 0;
        std::uint32_t used = 1;
        ASSERT_EQ(service_call(env, SVC_TASKQUEUE_GET_USAGE, queue, &capacity, &used), TARN_S_OK);
        EXPECT_EQ(used, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(alloc_until_refused(nodes));
    EXPECT_EQ(nodes.size(), kGrowthCapacity);
    EXPECT_EQ(refused, TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_EQ(pool_bytes(), grown);
    free_all(nodes);
}

TEST_P(TaskQueueGrowth, StorageThatCannotBeHadRefusesLikeAnExhaustedQueue)
{
    ASSERT_NO_FATAL_FAILURE(exhaust_pool());
    // The storage made at creation serves without the pool; then the queue refuses as when full.
    std::vector<TARN_TASK_NODE*> nodes;
    ASSERT_NO_FATAL_FAILURE(alloc_until_refused(nodes));
    EXPECT_EQ(refused, TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_GT(nodes.size(), 0u);
    EXPECT_LT(nodes.size(), kGrowthCapacity);
    // With memory again the queue grows on, to its capacity and no further.
    for (void* block : filler) {
        memory_free(block);
    }
    filler.clear();
    ASSERT_NO_FATAL_FAILURE(alloc_until_refused(nodes));
    EXPECT_EQ(nodes.size(), kGrowthCapacity);
    EXPECT_EQ(refused, TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_EQ(std::set<TARN_TASK_NODE*>(nodes.begin(), nodes.end()).size(), nodes.size());
    free_all(nodes);
}

TEST_P(TaskQueueGrowth, DestroyGivesBackAllStorageWithNodesStillTaken)
{
    std::vector<TARN_TASK_NODE*> nodes;
    ASSERT_NO_FATAL_FAILURE(alloc_until_refused(nodes));
    ASSERT_EQ(nodes.size(), kGrowthCapacity);
    ASSERT_EQ(service_call(env, SVC_TASKQUEUE_DESTROY, queue), TARN_S_OK);
    queue = nullptr;
    EXPECT_EQ(pool_bytes(), before_create);
}

INSTANTIATE_TEST_SUITE_P(Platforms, TaskQueueGrowth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Polled" : "Threads");
                         });

// Several threads take nodes at once while the free list runs dry again and again: the owner
// through its local allocation, the others remotely, some giving a node back now and then so that
// a grower finds freed nodes. Each round takes exactly the capacity, every node once, and gives
// its storage back with the queue.
TEST(TaskQueueGrowthThreads, ConcurrentAllocationAcrossSegmentBoundaries)
{
    ASSERT_EQ(memory_pool_init(std::size_t{32} << 20), TARN_S_OK);
    {
        TaskEngine engine;
        ASSERT_EQ(engine.start(), TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        TARN_ENV* env = engine.master;
        ASSERT_NO_FATAL_FAILURE(warm_message_nodes(env));
        constexpr int kRemoteThreads = 4;
        for (int round = 0; round < 4; ++round) {
            const std::uint64_t before = pool_bytes();
            TARN_TASK_QUEUE* queue = nullptr;
            ASSERT_EQ(service_call(env, SVC_TASKQUEUE_CREATE, kGrowthCapacity, 0x10001u, &queue),
                      TARN_S_OK);
            std::atomic<bool> go{false};
            std::vector<std::vector<TARN_TASK_NODE*>> held(kRemoteThreads + 1);
            std::vector<TARN_RESULT> last(kRemoteThreads + 1, TARN_S_OK);
            // Takes until refused; every seventh node of a remote taker goes back at once.
            auto take_all = [&](int who, bool owner) {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                for (std::uint32_t n = 1;; ++n) {
                    TARN_TASK_NODE* node = nullptr;
                    const TARN_RESULT result =
                        owner ? service_call(env, SVC_TASKQUEUE_ALLOC_LOCAL, queue, &kPlain,
                                             std::uintptr_t{0}, &node)
                              : service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kPlain,
                                             std::uintptr_t{0}, &node);
                    if (result != TARN_S_OK) {
                        last[who] = result;
                        return;
                    }
                    node->argument = static_cast<std::uintptr_t>(who);
                    if (!owner && n % 7 == 0) {
                        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue, node),
                                  TARN_S_OK);
                        continue;
                    }
                    held[who].push_back(node);
                }
            };
            std::vector<std::thread> takers;
            for (int who = 1; who <= kRemoteThreads; ++who) {
                takers.emplace_back(take_all, who, false);
            }
            go.store(true, std::memory_order_release);
            take_all(0, true);
            for (std::thread& taker : takers) {
                taker.join();
            }
            std::set<TARN_TASK_NODE*> distinct;
            std::size_t total = 0;
            for (int who = 0; who <= kRemoteThreads; ++who) {
                EXPECT_EQ(last[who], TARN_E_QUEUE_NO_RESOURCE) << "taker " << who;
                for (TARN_TASK_NODE* node : held[who]) {
                    EXPECT_EQ(node->owner_queue, queue);
                    EXPECT_EQ(node->argument, static_cast<std::uintptr_t>(who));
                    distinct.insert(node);
                }
                total += held[who].size();
            }
            EXPECT_EQ(total, kGrowthCapacity) << "round " << round;
            EXPECT_EQ(distinct.size(), total) << "round " << round;
            TARN_TASK_NODE* none = nullptr;
            EXPECT_EQ(service_call(env, SVC_TASKQUEUE_ALLOC_REMOTE, queue, &kPlain,
                                   std::uintptr_t{0}, &none),
                      TARN_E_QUEUE_NO_RESOURCE);
            // Given back at once by their takers, the owner's through its local free.
            go.store(false);
            std::vector<std::thread> givers;
            for (int who = 1; who <= kRemoteThreads; ++who) {
                givers.emplace_back([&, who] {
                    for (TARN_TASK_NODE* node : held[who]) {
                        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue, node),
                                  TARN_S_OK);
                    }
                });
            }
            for (TARN_TASK_NODE* node : held[0]) {
                EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_LOCAL, queue, node), TARN_S_OK);
            }
            for (std::thread& giver : givers) {
                giver.join();
            }
            std::uint32_t capacity = 0;
            std::uint32_t used = 1;
            ASSERT_EQ(service_call(env, SVC_TASKQUEUE_GET_USAGE, queue, &capacity, &used),
                      TARN_S_OK);
            EXPECT_EQ(used, 0u);
            ASSERT_EQ(service_call(env, SVC_TASKQUEUE_DESTROY, queue), TARN_S_OK);
            EXPECT_EQ(pool_bytes(), before) << "round " << round;
        }
    }
    memory_pool_release();
}

} // namespace
