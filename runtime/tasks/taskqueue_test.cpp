#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/taskqueue.h"

#include <cstring>
#include <gtest/gtest.h>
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
    nodes.push_back(alloc(&kPlain, 0));
    nodes.push_back(alloc(&kPlain, 0));
    EXPECT_EQ(raised.used, (std::vector<std::uint32_t>{14, 15, 16}));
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
    for (TARN_TASK_NODE* node : nodes) {
        EXPECT_EQ(service_call(env, SVC_TASKQUEUE_FREE_REMOTE, queue, node), TARN_S_OK);
    }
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
    EXPECT_EQ(service_call(engine.root, SVC_TASKQUEUE_TAKE_NEXT, queue, &node, 0xFFFFFFFFu),
              TARN_S_OK);
    poster.join();
    EXPECT_EQ(node, sent);
    EXPECT_EQ(node->argument, 9u);
    service_call(engine.root, SVC_TASKQUEUE_DESTROY, queue);
}

} // namespace
