#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/task_test_support.h"
#include "runtime/tasks/tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Test services live in a module number of their own.
inline constexpr TaskService<0x7E0000> SVC_TEST_RECORD{};
inline constexpr TaskService<0x7E0001> SVC_TEST_GATE{};
inline constexpr TaskService<0x7E0002> SVC_TEST_SCRIPT{};

struct Entry {
    std::uintptr_t id;
    TARN_RESULT previous;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Entry> entries;
    TestLatch* latch = nullptr;
    std::vector<std::uintptr_t> ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::uintptr_t> out;
        for (const Entry& entry : entries) {
            out.push_back(entry.id);
        }
        return out;
    }
};

TARN_RESULT record_task(TARN_RESULT previous, TARN_ENV*, void* context, std::uintptr_t argument)
{
    auto* recorder = static_cast<Recorder*>(context);
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->entries.push_back({argument, previous});
    }
    if (recorder->latch != nullptr) {
        recorder->latch->count_down();
    }
    return static_cast<TARN_RESULT>(0x100 + argument);
}

TARN_RESULT gate_task(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t)
{
    static_cast<TestGate*>(context)->hold();
    return TARN_S_OK;
}

// A task that runs a test's own code on the executor thread.
struct Script {
    virtual ~Script() = default;
    virtual TARN_RESULT run(TARN_ENV* env) = 0;
};

TARN_RESULT script_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return reinterpret_cast<Script*>(argument)->run(env);
}

template <typename F> struct Lambda : Script {
    explicit Lambda(F f) : f_(f) {}
    TARN_RESULT run(TARN_ENV* env) override { return f_(env); }
    F f_;
};
template <typename F> Lambda<F> script(F f)
{
    return Lambda<F>(f);
}

const TARN_TASK_DESC kRecord = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                SVC_TEST_RECORD.id};
const TARN_TASK_DESC kRecordUrgent = {TARN_EXECUTOR_ANY, 0x4000, 0, SVC_TEST_RECORD.id};
const TARN_TASK_DESC kRecordPersistent = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 6,
                                          SVC_TEST_RECORD.id};
const TARN_TASK_DESC kGate = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_TEST_GATE.id};
const TARN_TASK_DESC kScript = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                SVC_TEST_SCRIPT.id};

std::uintptr_t arg(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

class TasksTest : public ::testing::Test {
protected:
    void start(
        std::int32_t library_threads = -1,
        void (*layout)(TARN_THREAD_SETTINGS*) = [](TARN_THREAD_SETTINGS*) {})
    {
        ASSERT_EQ(engine.start(
                      [&](TARN_THREAD_SETTINGS* block) { block->thread_count = library_threads; }),
                  TARN_S_OK);
        ASSERT_EQ(engine.create_master(layout), TARN_S_OK);
        engine.implement_everywhere(SVC_TEST_RECORD, record_task, &recorder);
        engine.implement_everywhere(SVC_TEST_GATE, gate_task, &gate);
        engine.implement_everywhere(SVC_TEST_SCRIPT, script_task, nullptr);
    }

    TARN_RESULT post(const TARN_TASK_DESC* desc, std::uintptr_t argument, TARN_EXECUTOR_MASK mask)
    {
        return service_call(engine.master, SVC_TASK_POST, desc, argument, mask);
    }

    TaskEngine engine;
    Recorder recorder;
    TestGate gate;
};

// Two threads: RT with WORK, and SYNQ with SYS.
void two_threads(TARN_THREAD_SETTINGS* settings)
{
    settings->thread_count = 2;
    std::strcpy(settings->threads[0].executors, "rt,work");
    std::strcpy(settings->threads[1].executors, "sync sys");
}

TEST_F(TasksTest, EqualPrioritiesRunInPostingOrderAndHigherPrioritiesFirst)
{
    start();
    TestLatch latch(3);
    recorder.latch = &latch;
    ASSERT_EQ(post(&kGate, 0, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.wait_entered();
    ASSERT_EQ(post(&kRecord, 1, TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 2, TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_EQ(post(&kRecordUrgent, 3, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.open();
    latch.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{3, 1, 2}));
}

TEST_F(TasksTest, RtTaskQueuedAfterTenWorkTasksRunsFirstOnSharedThread)
{
    start(-1, two_threads);
    TestLatch latch(11);
    recorder.latch = &latch;
    ASSERT_EQ(post(&kGate, 0, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.wait_entered();
    for (std::uintptr_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(post(&kRecord, i, TARN_EXECUTOR_WORK), TARN_S_OK);
    }
    ASSERT_EQ(post(&kRecord, 99, TARN_EXECUTOR_RT), TARN_S_OK);
    gate.open();
    latch.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{99, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(TasksTest, LocalPostInheritsTheClassOfTheRunningTask)
{
    start(-1, two_threads);
    TestLatch latch(4);
    recorder.latch = &latch;
    auto rt = script([&](TARN_ENV* env) {
        recorder.latch->count_down();
        return service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 50);
    });
    ASSERT_EQ(post(&kGate, 0, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.wait_entered();
    ASSERT_EQ(post(&kRecord, 1, TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 2, TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_EQ(post(&kScript, arg(&rt), TARN_EXECUTOR_RT), TARN_S_OK);
    gate.open();
    latch.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{50, 1, 2}));
}

TEST_F(TasksTest, PostForAMaskNoThreadServesFails)
{
    start();
    EXPECT_EQ(post(&kRecord, 1, 0x00010000u), TARN_E_INVALID_ARGUMENTS);
    TARN_TASK_NODE* node = nullptr;
    EXPECT_EQ(service_call(engine.master, SVC_TASK_CREATE, &kRecord, 1, &node, 0x00010000u),
              TARN_E_INVALID_ARGUMENTS);
    // Local posting needs an executor thread running a task.
    EXPECT_EQ(service_call(engine.master, SVC_TASK_POST_LOCAL, &kRecord, 1),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(TasksTest, PersistentSkipIfQueuedNodeQueuesOneCopyUntilItRan)
{
    start();
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_CREATE, &kRecordPersistent, 7, &node,
                           TARN_EXECUTOR_WORK),
              TARN_S_OK);
    TestLatch first(2);
    recorder.latch = &first;
    ASSERT_EQ(post(&kGate, 0, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.wait_entered();
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 8, TARN_EXECUTOR_WORK), TARN_S_OK);
    gate.open();
    first.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{7, 8}));
    TestLatch second(2);
    recorder.latch = &second;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 9, TARN_EXECUTOR_WORK), TARN_S_OK);
    second.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{7, 8, 7, 9}));
}

TEST_F(TasksTest, ContinuationsFormAPipelineOfResults)
{
    start();
    TestLatch latch(3);
    recorder.latch = &latch;
    auto first = script([&](TARN_ENV* env) {
        service_call(env, SVC_TASK_CONTINUE_LOCAL, &kRecord, 1);
        service_call(env, SVC_TASK_CONTINUE, &kRecord, 2, TARN_EXECUTOR_SYS);
        recorder.latch->count_down();
        return static_cast<TARN_RESULT>(0x55);
    });
    ASSERT_EQ(post(&kScript, arg(&first), TARN_EXECUTOR_RT), TARN_S_OK);
    latch.wait();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.entries.size(), 2u);
    EXPECT_EQ(recorder.entries[0].id, 1u);
    EXPECT_EQ(recorder.entries[0].previous, 0x55u);
    EXPECT_EQ(recorder.entries[1].id, 2u);
    EXPECT_EQ(recorder.entries[1].previous, 0x101u); // the first continuation's result
}

TEST_F(TasksTest, FollowUpRunsAfterTheTaskOnItsOwnThread)
{
    start();
    TestLatch latch(2);
    recorder.latch = &latch;
    auto task = script([&](TARN_ENV* env) {
        TARN_TASK_NODE* node = nullptr;
        service_call(env, SVC_TASK_CREATE, &kRecord, 2, &node, TARN_EXECUTOR_WORK);
        service_call(env, SVC_TASK_SET_FOLLOW_UP, node);
        service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 1);
        return TARN_S_OK;
    });
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    latch.wait();
    auto ids = recorder.ids();
    EXPECT_EQ(ids.size(), 2u);
}

// A task that may run on its poster: posted by an application thread while RT sleeps, it runs
// before the post returns, on the posting thread, and so does what it posts to its own thread;
// posted by an executor thread, or without the flag, it runs on RT. Whether RT sleeps at the
// moment of a post is the scheduler's business, so the application thread tries until it found
// RT asleep once.
TEST_F(TasksTest, ATaskThatMayRunOnItsPosterRunsThereOnlyFromAnApplicationThread)
{
    start();
    const TARN_TASK_DESC on_poster = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_RUN_ON_POSTER, SVC_TEST_SCRIPT.id};
    std::mutex mutex;
    std::thread::id ran_on;
    auto task = script([&](TARN_ENV* env) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ran_on = std::this_thread::get_id();
        }
        return service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 7);
    });
    auto ran_here = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran_on == std::this_thread::get_id();
    };
    bool borrowed = false;
    for (int attempt = 0; attempt < 200 && !borrowed; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        TestLatch latch(1);
        recorder.latch = &latch;
        ASSERT_EQ(post(&on_poster, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
        if (ran_here()) {
            borrowed = true;
            EXPECT_EQ(recorder.ids().size(), static_cast<std::size_t>(attempt) + 1)
                << "its local post ran before the post returned";
        }
        ASSERT_TRUE(latch.wait_for(std::chrono::seconds(20)));
        recorder.latch = nullptr;
    }
    EXPECT_TRUE(borrowed) << "RT never found asleep";

    // Without the flag: on RT.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    TestLatch plain(1);
    recorder.latch = &plain;
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    ASSERT_TRUE(plain.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(ran_here());

    // Posted by WORK: on RT, not on the posting executor thread.
    std::thread::id work_thread;
    TestLatch from_work(1);
    recorder.latch = &from_work;
    auto poster = script([&](TARN_ENV* env) {
        work_thread = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return service_call(env, SVC_TASK_POST, &on_poster, arg(&task), TARN_EXECUTOR_RT);
    });
    ASSERT_EQ(post(&kScript, arg(&poster), TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_TRUE(from_work.wait_for(std::chrono::seconds(20)));
    recorder.latch = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(ran_on, work_thread);
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

// RT wakes while an application thread runs its tasks: the thread stops after the task at hand
// and leaves the rest to RT, which runs it after what woke it when that comes first by priority.
TEST_F(TasksTest, WhatTheBorrowerLeavesRunsOnRtAfterTheMoreUrgentTaskThatWokeIt)
{
    start();
    TARN_TASK_QUEUE* rt_queue = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_THREADS_GET_THREAD_INFO, 0u, &rt_queue,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    const TARN_TASK_DESC on_poster = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_RUN_ON_POSTER, SVC_TEST_SCRIPT.id};
    std::atomic<bool> borrowed{false};
    std::atomic<bool> wanted{false};
    std::thread::id poster_id;
    auto task = script([&](TARN_ENV* env) {
        service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 2);
        if (std::this_thread::get_id() == poster_id) {
            borrowed.store(true);
            // Until RT, woken by the urgent post, wants its queue back.
            for (int i = 0; i < 10000 && !taskqueue_loan_wanted(rt_queue); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            wanted.store(taskqueue_loan_wanted(rt_queue));
        }
        return TARN_S_OK;
    });
    for (int attempt = 0; attempt < 200 && !borrowed.load(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        TestLatch latch(2);
        recorder.latch = &latch;
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.entries.clear();
        }
        std::thread poster([&] {
            poster_id = std::this_thread::get_id();
            EXPECT_EQ(post(&on_poster, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
        });
        // Once the task runs on its poster, the urgent record wakes RT.
        for (int i = 0; i < 1000 && !borrowed.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (borrowed.load()) {
            ASSERT_EQ(post(&kRecordUrgent, 3, TARN_EXECUTOR_RT), TARN_S_OK);
        } else {
            latch.count_down();
        }
        poster.join();
        ASSERT_TRUE(latch.wait_for(std::chrono::seconds(20)));
        recorder.latch = nullptr;
    }
    ASSERT_TRUE(borrowed.load()) << "RT never found asleep";
    EXPECT_TRUE(wanted.load());
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{3, 2}));
}

// An RT task that waits for its next node inside itself lends RT's queue to an application
// thread meanwhile. What a task of the loan hands on after it, its follow-up here, runs on the
// loan as well: holding it back for after the waiting task, which may be waiting for it, would
// leave it to that task's next wait or end.
TEST_F(TasksTest, ALoansFollowUpRunsWhileTheLendingTaskWaits)
{
    start();
    const TARN_TASK_DESC on_poster = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_RUN_ON_POSTER, SVC_TEST_SCRIPT.id};
    std::atomic<bool> followed{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> on_loan{false};
    const std::thread::id test_thread = std::this_thread::get_id();
    auto follow = script([&](TARN_ENV*) {
        followed.store(true);
        return TARN_S_OK;
    });
    auto lent = script([&](TARN_ENV* env) {
        on_loan.store(std::this_thread::get_id() == test_thread);
        TARN_TASK_NODE* node = nullptr;
        service_call(env, SVC_TASK_CREATE_LOCAL, &kScript, arg(&follow), &node);
        return service_call(env, SVC_TASK_SET_FOLLOW_UP, node);
    });
    auto wake = script([&](TARN_ENV*) {
        stop.store(true);
        return TARN_S_OK;
    });
    TestLatch* finished = nullptr;
    auto waiter = script([&](TARN_ENV* env) {
        waiting.store(true);
        while (!stop.load()) {
            TARN_TASK_NODE* node = nullptr;
            if (service_call(env, SVC_TASK_WAIT_NEXT, &node, kTestHangBoundMs) != TARN_S_OK) {
                test_hung("a node for the waiting task", 1);
            }
            service_call(engine.master, SVC_TASK_RUN_NODE, node);
        }
        finished->count_down();
        return TARN_S_OK;
    });
    bool borrowed = false;
    for (int attempt = 0; attempt < 50 && !borrowed; ++attempt) {
        followed.store(false);
        waiting.store(false);
        stop.store(false);
        TestLatch done(1);
        finished = &done;
        ASSERT_EQ(post(&kScript, arg(&waiter), TARN_EXECUTOR_RT), TARN_S_OK);
        for (int i = 0; i < 10000 && !waiting.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(post(&on_poster, arg(&lent), TARN_EXECUTOR_RT), TARN_S_OK);
        borrowed = on_loan.load();
        if (borrowed) {
            // On the loan the follow-up ran before the post returned; held back, nothing would
            // run it until the waiting task's wait ends.
            for (int i = 0; i < 500 && !followed.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(followed.load()) << "the loan's follow-up waited for the lending task";
        }
        ASSERT_EQ(post(&kScript, arg(&wake), TARN_EXECUTOR_RT), TARN_S_OK);
        ASSERT_TRUE(done.wait_for(std::chrono::seconds(20)));
    }
    EXPECT_TRUE(borrowed) << "RT never found asleep in the task's wait";
}

// Application posts may hold every node of RT's queue while RT is busy; a task of RT then finds
// none for its own post either. The post is refused at once (nothing waits for a node), and
// nothing queued is lost: every task posted runs, and the queue serves again once they have.
// RT's task here takes every node first and the test gives them back as free nodes of the
// queue, so that the application's posts, not RT's, hold them when RT posts.
TEST_F(TasksTest, RtsOwnPostIsRefusedWhileApplicationPostsHoldEveryNodeAndNothingIsLost)
{
    start();
    const TARN_TASK_DESC on_poster = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_RUN_ON_POSTER, SVC_TEST_RECORD.id};
    constexpr auto kBound = std::chrono::seconds(20);
    std::vector<TARN_TASK_NODE*> held;
    TestLatch drained(1);
    TestLatch filled(1);
    TARN_RESULT own_post = TARN_S_OK;
    auto task = script([&](TARN_ENV* env) {
        for (;;) {
            TARN_TASK_NODE* node = nullptr;
            if (service_call(env, SVC_TASK_CREATE_LOCAL, &kRecord, 0, &node) != TARN_S_OK) {
                break;
            }
            held.push_back(node);
        }
        drained.count_down();
        if (filled.wait_for(kBound)) {
            own_post = service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 1);
        }
        return TARN_S_OK;
    });
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    ASSERT_TRUE(drained.wait_for(kBound));
    ASSERT_FALSE(held.empty());
    for (TARN_TASK_NODE* node : held) {
        ASSERT_EQ(service_call(engine.master, SVC_TASK_FREE_NODE, node), TARN_S_OK);
    }
    // RT is awake in its task: posts that may run on their poster go to its queue as well.
    TestLatch ran(held.size());
    recorder.latch = &ran;
    std::uint32_t posted = 0;
    TARN_RESULT refused = TARN_S_OK;
    for (std::size_t i = 0; i < held.size() + 1 && refused == TARN_S_OK; ++i) {
        refused = post(i % 2 == 0 ? &on_poster : &kRecord, 2, TARN_EXECUTOR_RT);
        posted += refused == TARN_S_OK ? 1 : 0;
    }
    EXPECT_EQ(refused, TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_EQ(posted, held.size()) << "the application's posts took every node given back";
    filled.count_down();
    ASSERT_TRUE(ran.wait_for(kBound));
    EXPECT_EQ(own_post, TARN_E_QUEUE_NO_RESOURCE);
    TestLatch again(1);
    recorder.latch = &again;
    ASSERT_EQ(post(&on_poster, 3, TARN_EXECUTOR_RT), TARN_S_OK);
    ASSERT_TRUE(again.wait_for(kBound));
    recorder.latch = nullptr;
    const std::vector<std::uintptr_t> ids = recorder.ids();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(posted) + 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), std::uintptr_t{2}), posted);
    EXPECT_EQ(ids.back(), 3u);
}

// What a task posts to its own thread runs in priority order, equal priorities in the order they
// were posted, wherever the posts come from: the task's own local posts, its follow-up, posts by
// another thread that arrive while it runs, and nodes queued before it. The engine may run a
// task's post at once after the task when that node is the next anyway; each case pins an order
// in which a node run so too early, or queued back in the wrong place, shows.
struct OwnPostCase {
    const char* name;
    // Steps of the task: 'n'/'u'/'l' a local post of a normal, urgent or low record; 'N'/'U' the
    // same posted by another thread while the task runs; 'f' a normal follow-up; 'c' a normal
    // record that itself posts a normal one (id + 50); 'q' a normal record queued before the task.
    const char* steps;
    std::vector<std::uintptr_t> order;
};

const TARN_TASK_DESC kRecordLow = {TARN_EXECUTOR_ANY, 0x1000, 0, SVC_TEST_RECORD.id};

class OwnPosts : public TasksTest, public ::testing::WithParamInterface<OwnPostCase> {};

TEST_P(OwnPosts, RunInPriorityAndPostingOrder)
{
    start();
    const OwnPostCase& c = GetParam();
    const std::string steps = c.steps;
    TestLatch latch(static_cast<std::int32_t>(c.order.size()));
    recorder.latch = &latch;
    // The second generation of 'c': a record task cannot post, so a script posts for it.
    std::vector<std::unique_ptr<Script>> chained;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::uintptr_t id = i + 1;
        chained.push_back(std::make_unique<Lambda<std::function<TARN_RESULT(TARN_ENV*)>>>(
            [this, id](TARN_ENV* env) {
                record_task(TARN_S_OK, env, &recorder, id);
                return service_call(env, SVC_TASK_POST_LOCAL, &kRecord, id + 50);
            }));
    }
    auto task = script([&](TARN_ENV* env) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::uintptr_t id = i + 1;
            switch (steps[i]) {
            case 'n':
                service_call(env, SVC_TASK_POST_LOCAL, &kRecord, id);
                break;
            case 'u':
                service_call(env, SVC_TASK_POST, &kRecordUrgent, id, TARN_EXECUTOR_RT);
                break;
            case 'l':
                service_call(env, SVC_TASK_POST_LOCAL, &kRecordLow, id);
                break;
            case 'N':
            case 'U': {
                const TARN_TASK_DESC* desc = steps[i] == 'N' ? &kRecord : &kRecordUrgent;
                std::thread([&] { post(desc, id, TARN_EXECUTOR_RT); }).join();
                break;
            }
            case 'f': {
                TARN_TASK_NODE* node = nullptr;
                service_call(env, SVC_TASK_CREATE_LOCAL, &kRecord, id, &node);
                service_call(env, SVC_TASK_SET_FOLLOW_UP, node);
                break;
            }
            case 'c':
                service_call(env, SVC_TASK_POST_LOCAL, &kScript, arg(chained[i].get()));
                break;
            default:
                break;
            }
        }
        return TARN_S_OK;
    });
    ASSERT_EQ(post(&kGate, 0, TARN_EXECUTOR_RT), TARN_S_OK);
    gate.wait_entered();
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == 'q') {
            ASSERT_EQ(post(&kRecord, i + 1, TARN_EXECUTOR_RT), TARN_S_OK);
        }
    }
    gate.open();
    latch.wait();
    EXPECT_EQ(recorder.ids(), c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OwnPosts,
    ::testing::Values(OwnPostCase{"TwoEqual", "nn", {1, 2}},
                      OwnPostCase{"UrgentAfterNormal", "nu", {2, 1}},
                      OwnPostCase{"EqualBehindTheUrgentStayBehind", "nun", {2, 1, 3}},
                      OwnPostCase{"LowFirst", "ln", {2, 1}},
                      OwnPostCase{"QueuedBeforeTheTask", "qn", {1, 2}},
                      OwnPostCase{"OtherThreadsUrgentBeforeTheQueued", "qU", {2, 1}},
                      OwnPostCase{"OtherThreadsEqualComesAfter", "nN", {1, 2}},
                      OwnPostCase{"OtherThreadsUrgentComesFirst", "nU", {2, 1}},
                      OwnPostCase{"FollowUpAfterThePost", "fn", {2, 1}},
                      OwnPostCase{"ChainsKeepTheirPlace", "cnc", {1, 2, 3, 51, 53}},
                      OwnPostCase{"ChainAfterAnUrgent", "uccn", {1, 2, 3, 4, 52, 53}}),
    [](const ::testing::TestParamInfo<OwnPostCase>& case_info) {
        return std::string(case_info.param.name);
    });

// Once a task has returned, its environment may already be gone: a task that hands the last
// token of a round on lets the waiting thread destroy the executor environments at once. The
// runner must free the node, post the continuation and the follow-up without that environment.
// The task here runs in an environment of its own that serves nothing but the task service and
// that the test destroys as soon as the task has signalled.
class RunnerAfterTheTask : public TasksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunnerAfterTheTask, NeedsNothingOfTheNodesEnvironment)
{
    const bool polled = GetParam();
    start(polled ? 0 : -1);
    TARN_ENV* own = nullptr;
    ASSERT_EQ(env_create(engine.master, &own), TARN_S_OK);
    env_implement(own, SVC_TEST_SCRIPT, script_task, nullptr);
    TestLatch handed(1);
    TestLatch finished(2);
    recorder.latch = &finished;
    TARN_TASK_NODE* follow_up = nullptr;
    ASSERT_EQ(
        service_call(engine.master, SVC_TASK_CREATE, &kRecord, 2, &follow_up, TARN_EXECUTOR_WORK),
        TARN_S_OK);
    auto task = script([&](TARN_ENV*) {
        // The task's own environment has no task services; the master's serve this thread too.
        service_call(engine.master, SVC_TASK_CONTINUE, &kRecord, 1, TARN_EXECUTOR_WORK);
        service_call(engine.master, SVC_TASK_SET_FOLLOW_UP, follow_up);
        handed.count_down();
        return static_cast<TARN_RESULT>(0x66);
    });
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_CREATE, &kScript, arg(&task), &node,
                           TARN_EXECUTOR_WORK),
              TARN_S_OK);
    node->env = own;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    std::uint32_t run = 0;
    std::uintptr_t word = 0;
    const auto process = [&](std::uint32_t maximum) {
        return service_call(engine.root, SVC_THREADS_PROCESS_TASKS, engine.context,
                            TARN_EXECUTOR_ALL, maximum, ~std::uint64_t{0}, &run,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr), &word);
    };
    if (polled) {
        ASSERT_EQ(process(1), TARN_S_OK);
        EXPECT_EQ(run, 1u);
    }
    ASSERT_TRUE(handed.wait_for(std::chrono::seconds(10)));
    env_destroy(own);
    if (polled) {
        EXPECT_EQ(process(10), TARN_S_NO_MORE_ITEMS);
        EXPECT_EQ(run, 2u);
    }
    ASSERT_TRUE(finished.wait_for(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.entries.size(), 2u);
    for (const Entry& entry : recorder.entries) {
        if (entry.id == 1) {
            EXPECT_EQ(entry.previous, 0x66u); // the continuation got the task's result
        } else {
            EXPECT_EQ(entry.id, 2u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, RunnerAfterTheTask, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "polled" : "threads");
                         });

// The join waits for both the request's list and the end of the posting task, whichever of the
// two comes last and on whichever thread.
class PostAfterRequest : public TasksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PostAfterRequest, RunsOnlyAfterRequestAndTaskInEitherOrder)
{
    const bool request_first = GetParam();
    start();
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(request, nullptr, 0, &handle);
    TestLatch joined(1);
    recorder.latch = &joined;
    TestGate inside;
    TestLatch registered(1);
    auto task = script([&](TARN_ENV* env) {
        const TARN_RESULT result =
            service_call(env, SVC_TASK_POST_AFTER_REQUEST, handle, &kRecord, 42);
        registered.count_down();
        if (request_first) {
            inside.hold();
        }
        return result;
    });
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    registered.wait();
    ASSERT_EQ(asyncreq_complete(engine.master, request, 0), TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, kTestHangBoundMs), TARN_S_OK);
    EXPECT_TRUE(recorder.ids().empty() || !request_first);
    if (request_first) {
        inside.open();
    }
    joined.wait();
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{42}));
    service_call(engine.master, SVC_ASYNCREQ_RELEASE, request);
}

INSTANTIATE_TEST_SUITE_P(Orders, PostAfterRequest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "RequestFirst" : "TaskFirst");
                         });

TEST_F(TasksTest, PolledPlatformRunsOnlyWhereTheApplicationProcesses)
{
    start(0);
    std::uint32_t kind = 0;
    ASSERT_EQ(service_call(engine.root, SVC_THREADS_GET_PLATFORM_KIND, &kind), TARN_S_OK);
    EXPECT_EQ(kind, TARN_PLATFORM_POLLED);
    TARN_MASTER_CONTEXT* internal = nullptr;
    EXPECT_EQ(
        service_call(engine.root, SVC_THREADS_CONTEXT_CREATE_INTERNAL, engine.master, &internal),
        TARN_E_MULTI_THREAD_INIT);
    ASSERT_EQ(post(&kRecord, 1, TARN_EXECUTOR_WORK), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 2, TARN_EXECUTOR_RT), TARN_S_OK);
    ASSERT_EQ(post(&kRecord, 3, TARN_EXECUTOR_WORK), TARN_S_OK);
    EXPECT_TRUE(recorder.ids().empty());
    std::uint32_t run = 0;
    std::uintptr_t word = 0;
    EXPECT_EQ(service_call(engine.root, SVC_THREADS_PROCESS_TASKS, engine.context, TARN_EXECUTOR_RT,
                           10u, ~std::uint64_t{0}, &run, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           &word),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(run, 1u);
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{2}));
    // A task posted from a running task is seen by the same call.
    auto chained =
        script([&](TARN_ENV* env) { return service_call(env, SVC_TASK_POST_LOCAL, &kRecord, 4); });
    ASSERT_EQ(post(&kScript, arg(&chained), TARN_EXECUTOR_SYS), TARN_S_OK);
    EXPECT_EQ(service_call(engine.root, SVC_THREADS_PROCESS_TASKS, engine.context,
                           TARN_EXECUTOR_ALL, 10u, ~std::uint64_t{0}, &run,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &word),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(run, 4u);
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{2, 1, 3, 4}));
}

TEST_F(TasksTest, PolledContinuationsAndPersistentNodes)
{
    start(0);
    auto task = script([&](TARN_ENV* env) {
        service_call(env, SVC_TASK_CONTINUE, &kRecord, 1, TARN_EXECUTOR_WORK);
        return static_cast<TARN_RESULT>(0x77);
    });
    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_TASK_CREATE, &kRecordPersistent, 5, &node,
                           TARN_EXECUTOR_SYS),
              TARN_S_OK);
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_OK);
    // Posted again while its copy waits: dropped, which is no error.
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST_NODE, node), TARN_S_NO_MORE_ITEMS);
    ASSERT_EQ(post(&kScript, arg(&task), TARN_EXECUTOR_RT), TARN_S_OK);
    std::uint32_t run = 0;
    std::uintptr_t word = 0;
    service_call(engine.root, SVC_THREADS_PROCESS_TASKS, engine.context, TARN_EXECUTOR_ALL, 10u,
                 ~std::uint64_t{0}, &run, static_cast<TARN_SYNC_QUEUE*>(nullptr), &word);
    EXPECT_EQ(recorder.ids(), (std::vector<std::uintptr_t>{1, 5}));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.entries[0].previous, 0x77u);
}

} // namespace
