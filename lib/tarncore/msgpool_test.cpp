// Message pools on a master of the whole library whose one channel is the basic simulated segment:
// the datagram windows a subscribed pool asks for are captured out of the frames that master
// commands send, with header, working counter and receive time, in the role of a primary and of a
// secondary master alike; a frame is asked its receive time once, only when it holds a watched
// datagram, and without it nothing of it is kept; a full FIFO loses the newest message;
// subscription and unsubscription complete with their results, an unsubscription only behind the
// subscriber runs already posted.
#include "base/byteorder.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "master/msgpool/msgpool_services.h"
#include "master/status/masterstatus_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_mastercommand.h"
#include "transport/router/router_services.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using mcmd_test::at;
using mcmd_test::Bytes;

// The subscriber's task, a service of the test's own module number in the RT environment.
inline constexpr TaskService<0x7D0001> SVC_TEST_ON_MESSAGE{};
constexpr TARN_TASK_DESC kOnMessage = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                       SVC_TEST_ON_MESSAGE.id};

// A subscriber of the WORK executor, and a task that holds that executor until the test opens it.
constexpr TARN_TASK_DESC kOnMessageWork = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_TEST_ON_MESSAGE.id};
inline constexpr TaskService<0x7D0002> SVC_TEST_HOLD{};
constexpr TARN_TASK_DESC kHold = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_TEST_HOLD.id};

// Waits for a latch; beyond 60 s the program ends with a message, since a task still held or
// never run would leave the teardown waiting for ever as well.
void wait_bounded(std::latch& latch, const char* what)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!latch.try_wait()) {
        if (std::chrono::steady_clock::now() > bound) {
            std::fprintf(stderr, "hung: %s did not come within 60 s\n", what);
            std::fflush(nullptr);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Gate {
    std::latch held{1};
    std::latch open{1};
    bool opened = false;

    void let_go()
    {
        if (!opened) {
            opened = true;
            open.count_down();
        }
    }
};

TARN_RESULT hold(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* gate = reinterpret_cast<Gate*>(argument);
    gate->held.count_down();
    wait_bounded(gate->open, "the opening of the gate holding WORK");
    return TARN_S_OK;
}

struct Message {
    Bytes payload;
    std::uint16_t wkc;
    Bytes header;
    std::uint64_t time;
    std::uint32_t argument;
};

struct Messages {
    std::mutex lock;
    std::vector<Message> seen;
    std::uint16_t size = 0;
    TARN_MSG_POOL* pool = nullptr;
    // Subscriber runs (by the task's argument) that found no message.
    int empty = 0;

    std::vector<Message> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

TARN_RESULT on_message(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* messages = static_cast<Messages*>(context);
    const std::uint8_t* payload = nullptr;
    const std::uint8_t* header = nullptr;
    std::uint16_t wkc = 0;
    std::uint64_t time = 0;
    const TARN_RESULT result =
        service_call(env, SVC_MSGPOOL_PEEK_MESSAGE, messages->pool, &payload, &wkc, &header, &time);
    const std::lock_guard<std::mutex> guard(messages->lock);
    if (TARN_FAILED(result)) {
        ++messages->empty;
        return TARN_S_OK;
    }
    messages->seen.push_back({Bytes(payload, payload + messages->size), wkc,
                              Bytes(header, header + 10), time,
                              static_cast<std::uint32_t>(argument)});
    return TARN_S_OK;
}

class MessagePools : public mcmd_test::SegmentMaster {
protected:
    void SetUp() override
    {
        SegmentMaster::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(master_.rt([this](TARN_ENV* rt) {
            env_implement(rt, SVC_TEST_ON_MESSAGE, on_message, &messages_);
        }),
                  TARN_S_OK);
        for (const transport_test::ExecutorEnv& executor : master_.executor_envs()) {
            if ((executor.classes & TARN_EXECUTOR_WORK) != 0) {
                work_ = executor.env;
            }
        }
        ASSERT_NE(work_, nullptr);
        ASSERT_EQ(env_implement(work_, SVC_TEST_ON_MESSAGE, on_message, &messages_), TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_TEST_HOLD, hold, nullptr), TARN_S_OK);
    }
    void TearDown() override
    {
        gate_->let_go();
        if (messages_.pool != nullptr) {
            TARN_ASYNC_REQUEST* request = nullptr;
            TARN_RESULT started =
                service_call(master_.master_env(), SVC_MSGPOOL_UNSUBSCRIBE_THEN_DESTROY,
                             messages_.pool, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
            EXPECT_EQ(wait(started, request), TARN_S_OK);
        }
        for (TARN_HANDLE command : made_) {
            TarnMasterCommandDestroy(handle(), command);
        }
        SegmentMaster::TearDown();
    }

    // The result of a request that a service answered with 7.
    TARN_RESULT wait(TARN_RESULT started, TARN_ASYNC_REQUEST* request)
    {
        if (started != TARN_S_PENDING) {
            return started;
        }
        TARN_ENV* master = master_.master_env();
        service_call(master, SVC_MASTER_LOCK);
        const TARN_RESULT result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master, SVC_ASYNCREQ_FIRE, request);
        service_call(master, SVC_MASTER_UNLOCK);
        return result;
    }
    TARN_RESULT subscribe(std::uint32_t argument = 77, const TARN_TASK_DESC* desc = &kOnMessage)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master_.master_env(), SVC_MSGPOOL_SUBSCRIBE, messages_.pool, desc,
                         argument, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        return wait(started, request);
    }
    TARN_RESULT unsubscribe()
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master_.master_env(), SVC_MSGPOOL_UNSUBSCRIBE, messages_.pool,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        return wait(started, request);
    }
    // A pool of count messages for the window, subscribed.
    void watch(std::uint8_t command, std::uint32_t address, std::uint16_t size, std::uint32_t count,
               const TARN_TASK_DESC* desc = &kOnMessage)
    {
        TARN_ENV* master = master_.master_env();
        ASSERT_EQ(service_call(master, SVC_MSGPOOL_CREATE, &messages_.pool), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_MSGPOOL_SET_COUNT, messages_.pool, count), TARN_S_OK);
        ASSERT_EQ(
            service_call(master, SVC_MSGPOOL_CONFIGURE, messages_.pool, command, address, size),
            TARN_S_OK);
        messages_.size = size;
        ASSERT_EQ(subscribe(77, desc), TARN_S_OK);
    }

    // Sends the commands in one frame; each is (type, address, length, data).
    void send(const std::vector<std::tuple<std::uint8_t, std::uint32_t, Bytes>>& datagrams)
    {
        std::vector<TARN_HANDLE> commands;
        for (const auto& [type, address, data] : datagrams) {
            TARN_HANDLE command = 0;
            ASSERT_EQ(TarnMasterCommandCreate(handle(), address, type,
                                              static_cast<std::uint16_t>(data.size()), 0, &command),
                      TARN_S_OK);
            ASSERT_EQ(TarnMasterCommandSetData(handle(), command, data.data(),
                                               static_cast<std::uint32_t>(data.size()),
                                               TARN_MCMD_SENT | TARN_MCMD_DATA),
                      TARN_S_OK);
            made_.push_back(command);
            commands.push_back(command);
        }
        ASSERT_EQ(TarnMasterCommandsSend(handle(), commands.data(),
                                         static_cast<std::uint16_t>(commands.size())),
                  TARN_S_OK);
    }
    // The messages delivered once the RT executor has run what the frames posted.
    std::vector<Message> delivered()
    {
        master_.rt([](TARN_ENV*) {});
        return messages_.snapshot();
    }

    Messages messages_;
    std::vector<TARN_HANDLE> made_;
    TARN_ENV* work_ = nullptr;
    std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
};

// APRD windows match on the register window whatever slave they address: two of the frame's
// three datagrams cover station address 0x0010 and give its value at slaves 0 and 2; the writes
// that set those values are another command and give nothing. Setting the master's secondary
// bit changes nothing: the pools serve a primary master's users too.
TEST_F(MessagePools, TheWindowsOfMatchingDatagramsAreCaptured)
{
    watch(1, at(0, 0x0010), 2, 8);
    send({{2, at(0, 0x0010), {0x11, 0x11}}, {2, at(0xFFFE, 0x0010), {0x33, 0x33}}});
    EXPECT_TRUE(delivered().empty());

    for (bool secondary : {false, true}) {
        SCOPED_TRACE(secondary ? "secondary" : "primary");
        ASSERT_EQ(master_.rt([secondary](TARN_ENV* rt) {
            service_call(rt, SVC_MASTERSTATUS_SET, secondary ? 0x80000000u : 0u, 0x80000000u,
                         TARN_S_OK, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }),
                  TARN_S_OK);
        std::uint32_t status = 0;
        ASSERT_EQ(master_.rt([&status](TARN_ENV* rt) {
            service_call(rt, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
        }),
                  TARN_S_OK);
        EXPECT_EQ((status & 0x80000000u) != 0, secondary);

        const std::size_t before = messages_.snapshot().size();
        send({{1, at(0, 0x0010), {0, 0}},
              {1, at(0xFFFF, 0x0000), Bytes(4)},
              {1, at(0xFFFE, 0x0008), Bytes(16)}});
        const std::vector<Message> seen = delivered();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].payload, (Bytes{0x11, 0x11}));
        EXPECT_EQ(seen[before + 1].payload, (Bytes{0x33, 0x33}));
        for (std::size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].wkc, 1);
            EXPECT_EQ(seen[i].header[0], 1);
            EXPECT_EQ(seen[i].argument, 77u);
            EXPECT_NE(seen[i].time, 0u);
        }
        // Auto-increment addresses as the frame came back: 0 + 5 and -2 + 5.
        EXPECT_EQ(tarn::base::load_u16(&seen[before].header[2]), mcmd_test::kSlaves);
        EXPECT_EQ(tarn::base::load_u16(&seen[before + 1].header[2]), mcmd_test::kSlaves - 2);
        EXPECT_EQ(tarn::base::load_u16(&seen[before + 1].header[4]), 0x0008);
        EXPECT_EQ(seen[before].time, seen[before + 1].time) << "one frame, one receive time";
    }
    EXPECT_EQ(messages_.empty, 0);
}

// A pool with a status filter captures only while the master status matches: what the other
// role sees takes no element of the fifo and runs no subscriber, and the filter is set before the
// subscription or not at all.
TEST_F(MessagePools, AStatusFilterCapturesOnlyInItsRole)
{
    TARN_ENV* master = master_.master_env();
    ASSERT_EQ(service_call(master, SVC_MSGPOOL_CREATE, &messages_.pool), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_MSGPOOL_SET_COUNT, messages_.pool, 2u), TARN_S_OK);
    ASSERT_EQ(service_call(master, SVC_MSGPOOL_CONFIGURE, messages_.pool, std::uint8_t{1},
                           at(0, 0x0010), std::uint16_t{2}),
              TARN_S_OK);
    messages_.size = 2;
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_SET_STATUS_FILTER,
                           static_cast<TARN_MSG_POOL*>(nullptr), 1u, 1u),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(service_call(master, SVC_MSGPOOL_SET_STATUS_FILTER, messages_.pool, 0x80000000u,
                           0x80000000u),
              TARN_S_OK);
    ASSERT_EQ(subscribe(), TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_SET_STATUS_FILTER, messages_.pool, 0u, 0u),
              TARN_E_ALREADY_INITIALIZED);
    send({{2, at(0, 0x0010), {0x11, 0x11}}});
    const auto set_secondary = [this](bool secondary) {
        return master_.rt([secondary](TARN_ENV* rt) {
            service_call(rt, SVC_MASTERSTATUS_SET, secondary ? 0x80000000u : 0u, 0x80000000u,
                         TARN_S_OK, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        });
    };
    // Primary: three matching datagrams, more than the fifo holds, and nothing is captured.
    ASSERT_EQ(set_secondary(false), TARN_S_OK);
    send({{1, at(0, 0x0010), {0, 0}}, {1, at(0, 0x0010), {0, 0}}, {1, at(0, 0x0010), {0, 0}}});
    EXPECT_TRUE(delivered().empty());
    // Secondary: both elements are free for what comes now.
    ASSERT_EQ(set_secondary(true), TARN_S_OK);
    send({{1, at(0, 0x0010), {0, 0}}, {1, at(0, 0x0010), {0, 0}}});
    const std::vector<Message> seen = delivered();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, (Bytes{0x11, 0x11}));
    EXPECT_EQ(seen[1].payload, (Bytes{0x11, 0x11}));
    EXPECT_EQ(messages_.empty, 0);
    ASSERT_EQ(set_secondary(false), TARN_S_OK);
}

// With room for two messages and three matching datagrams before the subscriber runs, the third
// is lost and the first two arrive in order; the subscriber's third run finds nothing.
TEST_F(MessagePools, AFullFifoLosesTheNewestMessage)
{
    watch(7, at(0, 0x0010), 2, 2);
    send({{8, at(0, 0x0010), {0x01, 0x00}}});
    // One frame: the RT executor scans it whole before any subscriber task runs.
    send({{7, at(0, 0x0010), {0xA0, 0}},
          {7, at(0, 0x0010), {0xB0, 0}},
          {7, at(0, 0x0010), {0xC0, 0}}});
    const std::vector<Message> seen = delivered();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, (Bytes{0xA1, 0}));
    EXPECT_EQ(seen[1].payload, (Bytes{0xB1, 0}));
    EXPECT_EQ(seen[0].wkc, mcmd_test::kSlaves);
    // The elements are free again for the next frame.
    send({{7, at(0, 0x0010), {0xD0, 0}}});
    ASSERT_EQ(delivered().size(), 3u);
    EXPECT_EQ(messages_.snapshot()[2].payload, (Bytes{0xD1, 0}));
}

// The driver's receive time, asked of the router, refused while `refuse` is set; counts the
// questions.
struct TimeQuestions {
    std::atomic<int> asked{0};
    std::atomic<bool> refuse{true};
};

TARN_RESULT refuse_time(TARN_ENV*, void* context, const void*, std::uint64_t* value)
{
    auto* questions = static_cast<TimeQuestions*>(context);
    ++questions->asked;
    if (questions->refuse) {
        return TARN_E_INVALID_TIME;
    }
    *value = 1234;
    return TARN_S_OK;
}

// A frame is asked for its receive time once, and only when it holds a watched datagram; one
// whose time the driver cannot give is kept by no pool, and the elements its datagrams took are
// free again for the next frame.
TEST_F(MessagePools, AFrameIsAskedItsTimeOnceAndWithoutItNothingOfItIsKept)
{
    watch(1, at(0, 0x0F80), 2, 2);
    TimeQuestions questions;
    ASSERT_EQ(master_.rt([&questions](TARN_ENV* rt) {
        env_register_handler(rt, SVC_ROUTER_GET_DRIVER_STATISTIC, refuse_time, &questions, 250);
    }),
              TARN_S_OK);
    send({{1, at(0, 0x0F90), {0, 0}}});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(questions.asked, 0) << "a frame without a watched datagram needs no time";

    send({{1, at(0, 0x0F80), {0, 0}}, {1, at(0xFFFF, 0x0F80), {0, 0}}});
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(questions.asked, 1);

    questions.refuse = false;
    send({{1, at(0, 0x0F80), {0, 0}}, {1, at(0xFFFF, 0x0F80), {0, 0}}});
    const std::vector<Message> seen = delivered();
    EXPECT_EQ(questions.asked, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].time, 1234u);
    EXPECT_EQ(seen[1].time, 1234u);
    EXPECT_EQ(messages_.empty, 0);
    ASSERT_EQ(master_.rt([&questions](TARN_ENV* rt) {
        env_unregister_handler(rt, SVC_ROUTER_GET_DRIVER_STATISTIC, refuse_time, &questions);
    }),
              TARN_S_OK);
}

// Subscribing twice completes with 0x8509, a descriptor of no or several classes or of the master
// environment's answers 0x8002, unsubscribing a pool that is not subscribed with 0x8002; the
// configuration is made once, the count only before it; an unsubscribed pool captures nothing.
TEST_F(MessagePools, SubscriptionsAndConfigurationAnswerWithTheirResults)
{
    watch(7, at(0, 0x0000), 1, 4);
    TARN_ENV* master = master_.master_env();
    EXPECT_EQ(subscribe(), TARN_E_ALREADY_INITIALIZED);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_CONFIGURE, messages_.pool, std::uint8_t{7},
                           at(0, 0x0000), std::uint16_t{1}),
              TARN_E_ALREADY_INITIALIZED);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_SET_COUNT, messages_.pool, 8u),
              TARN_E_ALREADY_INITIALIZED);
    const TARN_TASK_DESC two_classes = {TARN_EXECUTOR_RT | 0x08000000u, 0, 0,
                                        SVC_TEST_ON_MESSAGE.id};
    const TARN_TASK_DESC master_class = {0x20000000u, 0, 0, SVC_TEST_ON_MESSAGE.id};
    const TARN_TASK_DESC no_class = {0, 0, 0, SVC_TEST_ON_MESSAGE.id};
    TARN_ASYNC_REQUEST* request = nullptr;
    for (const TARN_TASK_DESC* desc : {&two_classes, &master_class, &no_class}) {
        EXPECT_EQ(service_call(master, SVC_MSGPOOL_SUBSCRIBE, messages_.pool, desc, 0u,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &request),
                  TARN_E_INVALID_ARGUMENTS);
    }
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_SUBSCRIBE, messages_.pool, &kOnMessage, 0u,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_E_INVALID_POINTER);

    send({{7, at(0, 0x0000), {0}}});
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(unsubscribe(), TARN_S_OK);
    EXPECT_EQ(unsubscribe(), TARN_E_INVALID_ARGUMENTS);
    send({{7, at(0, 0x0000), {0}}});
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_DESTROY, messages_.pool), TARN_S_OK);
    messages_.pool = nullptr;

    TARN_MSG_POOL* unconfigured = nullptr;
    ASSERT_EQ(service_call(master, SVC_MSGPOOL_CREATE, &unconfigured), TARN_S_OK);
    EXPECT_EQ(service_call(
                  master, SVC_MSGPOOL_PEEK_MESSAGE, unconfigured,
                  static_cast<const std::uint8_t**>(nullptr), static_cast<std::uint16_t*>(nullptr),
                  static_cast<const std::uint8_t**>(nullptr), static_cast<std::uint64_t*>(nullptr)),
              TARN_E_NOT_INITIALIZED);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_DESTROY, unconfigured), TARN_S_OK);
    EXPECT_EQ(service_call(master, SVC_MSGPOOL_CREATE, static_cast<TARN_MSG_POOL**>(nullptr)),
              TARN_E_INVALID_POINTER);
}

// A subscriber run the dispatch posted waits behind a task that holds the subscriber's executor
// while the pool is unsubscribed: the unsubscription has left RT, but completes only after the
// subscriber has run and found its message, so that the pool is destroyed (by the caller, or by
// the service that destroys it) after that run and not under it.
TEST_F(MessagePools, UnsubscribingCompletesBehindTheSubscriberRunsAlreadyPosted)
{
    for (bool then_destroy : {false, true}) {
        SCOPED_TRACE(then_destroy ? "unsubscribe then destroy" : "unsubscribe, destroy");
        watch(7, at(0, 0x0010), 2, 4, &kOnMessageWork);
        send({{8, at(0, 0x0010), {0x01, 0x00}}});
        ASSERT_EQ(service_call(master_.master_env(), SVC_TASK_POST, &kHold,
                               reinterpret_cast<std::uintptr_t>(gate_.get()), TARN_EXECUTOR_WORK),
                  TARN_S_OK);
        wait_bounded(gate_->held, "the task holding WORK");
        send({{7, at(0, 0x0010), {0x5A, 0}}});
        ASSERT_EQ(master_.rt([](TARN_ENV*) {}), TARN_S_OK); // the frame was dispatched

        TARN_ASYNC_REQUEST* request = nullptr;
        TARN_ENV* master = master_.master_env();
        const auto none = static_cast<TARN_SYNC_QUEUE*>(nullptr);
        const TARN_RESULT started =
            then_destroy
                ? service_call(master, SVC_MSGPOOL_UNSUBSCRIBE_THEN_DESTROY, messages_.pool, none,
                               &request)
                : service_call(master, SVC_MSGPOOL_UNSUBSCRIBE, messages_.pool, none, &request);
        ASSERT_EQ(started, TARN_S_PENDING);
        // RT runs the removal before this task, which was posted after it.
        ASSERT_EQ(master_.rt([](TARN_ENV*) {}), TARN_S_OK);
        EXPECT_NE(std::atomic_ref<TARN_TASK_NODE*>(request->completion_node).load(), nullptr)
            << "completed before the subscriber ran";
        EXPECT_TRUE(messages_.snapshot().empty());

        gate_->let_go();
        EXPECT_EQ(wait(started, request), TARN_S_OK);
        const std::vector<Message> seen = messages_.snapshot();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload, (Bytes{0x5B, 0}));
        EXPECT_EQ(messages_.empty, 0);
        if (!then_destroy) {
            EXPECT_EQ(service_call(master, SVC_MSGPOOL_DESTROY, messages_.pool), TARN_S_OK);
        }
        messages_.pool = nullptr;
        const std::lock_guard<std::mutex> guard(messages_.lock);
        messages_.seen.clear();
        // The hold task has returned: the drain ran behind it on the same thread.
        gate_ = std::make_unique<Gate>();
    }
}

} // namespace
