// Transfers on the real task engine: a master environment and its executor environments, each
// on its own thread, queueing into the RT executor. The RT side's acceptance is watched through a
// handler put in front of the scheduler's own, which records each job's chain and can answer the
// accepted transfers at once as the frame path would.
#include "core/registrar/registrar.h"
#include "master/status/masterstatus_services.h"
#include "runtime/tasks/task_test_support.h"
#include "transport/commands/commands.h"

#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

inline constexpr TaskService<0x7E0002> SVC_TEST_SCRIPT{};

using namespace task_script;

// Below the scheduler's jobs (0x2000), so that a probe runs after the jobs posted before it.
const TARN_TASK_DESC kProbe = {TARN_EXECUTOR_ANY, 0x1000, 0, SVC_TEST_SCRIPT.id};
const TARN_TASK_DESC kUrgent = {TARN_EXECUTOR_ANY, 0x3000, 0, SVC_TEST_SCRIPT.id};

TARN_SCHEDULER_STATE* state_in(TARN_ENV* env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context);
    return scheduler_state_of(env, context);
}

// The transfers of the RT priority queues, highest priority first, in queue order.
std::vector<TARN_TRANSFER*> queued(TARN_SCHEDULER_STATE* state)
{
    std::vector<TARN_TRANSFER*> found;
    for (std::uint32_t p = TARN_TRANSFER_PRIORITIES; p > 0; --p) {
        for (TARN_TRANSFER* at = state->priority_queues[p - 1].head; at != nullptr; at = at->link) {
            found.push_back(at);
        }
    }
    return found;
}

// Completes every queued transfer with the result, as an answer would.
void answer_all(TARN_ENV* env, TARN_SCHEDULER_STATE* state, TARN_RESULT result)
{
    for (TARN_TRANSFER_LIST& queue : state->priority_queues) {
        while (TARN_TRANSFER* transfer = queue.head) {
            queue.head = transfer->link;
            if (queue.head == nullptr) {
                queue.tail = nullptr;
            }
            transfer->link = nullptr;
            scheduler_transfer_complete(env, state, transfer, result);
        }
    }
}

struct AcceptLog {
    std::mutex mutex;
    int jobs = 0;
    std::vector<void*> carried; // the objects of every chain, in chain order
    std::optional<TARN_RESULT> answer;
};

TARN_RESULT logging_accept(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* log = static_cast<AcceptLog*>(context);
    auto* chain = reinterpret_cast<TARN_TRANSFER*>(argument);
    std::optional<TARN_RESULT> answer;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        ++log->jobs;
        for (TARN_TRANSFER* at = chain; at != nullptr; at = at->link) {
            log->carried.push_back(at->carried);
        }
        answer = log->answer;
    }
    TARN_SCHEDULER_STATE* state = state_in(env);
    scheduler_accept(state, chain);
    if (answer) {
        answer_all(env, state, *answer);
    }
    return TARN_S_OK;
}

// The master status's change event in the executors, which the status module declares in a
// whole master: the scheduler hears the channels come and go through it.
constexpr TARN_MODULE_REGISTRATION kStatusEvent[] = {
    registrar_declare<SVC_MASTERSTATUS_EVT_CHANGED>(TARN_ENV_KIND_EXECUTORS),
};
TARN_RESULT status_event_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, 0x7E, kStatusEvent, std::size(kStatusEvent));
}

const TARN_MODULE_LIST_ENTRY kScheduler[] = {
    {0x7E, "status event", status_event_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler", commands_module_entry},
};

class TransfersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scheduler joins the module list before the registration closes.
        TARN_RESULT entered = TARN_E_GENERAL;
        ASSERT_EQ(engine.start([&](TARN_THREAD_SETTINGS*) {
            entered = env_run_module_entries(engine.root, kScheduler, std::size(kScheduler));
            if (TARN_SUCCEEDED(entered)) {
                entered = service_call(engine.root, SVC_REGISTRAR_INSTALL);
            }
        }),
                  TARN_S_OK);
        ASSERT_EQ(entered, TARN_S_OK);
        ASSERT_EQ(engine.create_master(), TARN_S_OK);
        engine.implement_everywhere(SVC_TEST_SCRIPT, script_task, nullptr);
        rt = engine.executor(TARN_EXECUTOR_RT);
        work = engine.executor(TARN_EXECUTOR_WORK);
        ASSERT_NE(rt, nullptr);
        ASSERT_NE(work, nullptr);
        ASSERT_NE(rt, work);
        ASSERT_EQ(env_register_handler(rt, SVC_SCHEDULER_ACCEPT, logging_accept, &log, 200),
                  TARN_S_OK);
    }

    // Runs f(env) as a task of the class and waits for it.
    template <typename F> void run_on(TARN_EXECUTOR_MASK mask, F f)
    {
        TestLatch done(1);
        auto body = script([&](TARN_ENV* env) {
            f(env);
            done.count_down();
            return TARN_S_OK;
        });
        ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kProbe,
                               reinterpret_cast<std::uintptr_t>(&body), mask),
                  TARN_S_OK);
        ASSERT_TRUE(done.wait_for(30s));
    }

    TARN_COMMAND* command(TARN_ENV* env, std::uint32_t address, std::uint32_t length = 2)
    {
        TARN_COMMAND* made = nullptr;
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_COMMAND_CREATE, address, TARN_COMMAND_TYPE{4},
                               length, &made),
                  TARN_S_OK);
        return made;
    }

    TARN_RESULT queue(TARN_ENV* env, void* object, TARN_ASYNC_REQUEST** handle)
    {
        *handle = nullptr;
        return service_call(env, SVC_SCHEDULER_QUEUE, object, handle);
    }

    // Waits for the transfer's result in the master environment and fires its completion,
    // which releases it.
    TARN_RESULT finish(TARN_ASYNC_REQUEST* handle)
    {
        const TARN_RESULT result = service_call(engine.master, SVC_ASYNCREQ_WAIT, handle, 30000u);
        asyncreq_fire_completion(engine.master, handle);
        return result;
    }

    int jobs()
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.jobs;
    }

    std::vector<void*> carried()
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.carried;
    }

    AcceptLog log;
    TaskEngine engine;
    TARN_ENV* rt = nullptr;
    TARN_ENV* work = nullptr;
};

// ---- hand-over to the RT executor -------------------------------------------------------------

struct BatchCase {
    const char* name;
    bool hold;
    int jobs;
};

class MasterBatch : public TransfersTest, public ::testing::WithParamInterface<BatchCase> {};

// Held, the batch reaches the RT executor in one job; without hold each transfer travels alone.
// Either way they are accepted in queueing order, and each completes once with its answer.
TEST_P(MasterBatch, ReachesTheRtExecutorInQueueingOrder)
{
    const BatchCase& c = GetParam();
    std::array<TARN_COMMAND*, 3> commands{};
    std::array<TARN_ASYNC_REQUEST*, 3> handles{};
    if (c.hold) {
        ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_HOLD), TARN_S_OK);
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        commands[i] = command(engine.master, 0x1001u + static_cast<std::uint32_t>(i));
        ASSERT_EQ(queue(engine.master, commands[i], &handles[i]), TARN_S_OK);
        ASSERT_NE(handles[i], nullptr);
    }
    if (c.hold) {
        EXPECT_EQ(state_in(engine.master)->waiting.head->carried, commands[0]);
        ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_RELEASE), TARN_S_OK);
    }
    EXPECT_EQ(state_in(engine.master)->waiting.head, nullptr);

    std::vector<TARN_TRANSFER*> accepted;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) { accepted = queued(state_in(env)); });
    EXPECT_EQ(jobs(), c.jobs);
    EXPECT_EQ(carried(), std::vector<void*>(commands.begin(), commands.end()));
    ASSERT_EQ(accepted.size(), 3u);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_EQ(accepted[i]->carried, commands[i]);
        EXPECT_EQ(accepted[i]->use_count, 1u);
        EXPECT_EQ(commands[i]->use_count, 1u);
        EXPECT_EQ(commands[i]->armed, 1u);
    }

    run_on(TARN_EXECUTOR_RT,
           [&](TARN_ENV* env) { answer_all(env, state_in(env), TARN_RESULT{0x1230}); });
    for (TARN_ASYNC_REQUEST* handle : handles) {
        EXPECT_EQ(finish(handle), 0x1230u);
    }
    EXPECT_EQ(state_in(engine.master)->live, nullptr);
    for (TARN_COMMAND* made : commands) {
        EXPECT_EQ(made->use_count, 0u);
        EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, made), TARN_S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, MasterBatch,
                         ::testing::Values(BatchCase{"held", true, 1},
                                           BatchCase{"unheld", false, 3}),
                         [](const ::testing::TestParamInfo<BatchCase>& param) {
                             return std::string(param.param.name);
                         });

// What one WORK task queues travels in one job after it; a blocking queue call there is refused
// at once. Detached transfers release themselves once answered.
TEST_F(TransfersTest, WorkTaskQueuesInOneJobAndCannotBlock)
{
    std::array<TARN_COMMAND*, 3> commands{};
    std::array<TARN_RESULT, 3> queued_results{};
    TARN_RESULT blocking = 0;
    std::uint8_t held_during_task = 0;
    run_on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        for (std::size_t i = 0; i < commands.size(); ++i) {
            commands[i] = command(env, 0x2001u + static_cast<std::uint32_t>(i));
            queued_results[i] = service_call(env, SVC_SCHEDULER_QUEUE_DETACHED, commands[i]);
        }
        held_during_task = state_in(env)->hold;
        blocking = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(commands[0]),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    });
    for (TARN_RESULT r : queued_results) {
        EXPECT_EQ(r, TARN_S_OK);
    }
    EXPECT_EQ(blocking, TARN_E_INVALID_POINTER);
    EXPECT_EQ(held_during_task, 1u);

    std::size_t accepted = 0;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        accepted = queued(state_in(env)).size();
        answer_all(env, state_in(env), TARN_S_OK);
    });
    EXPECT_EQ(accepted, 3u);
    EXPECT_EQ(jobs(), 1);
    EXPECT_EQ(carried(), std::vector<void*>(commands.begin(), commands.end()));

    // The completions run as WORK tasks; a probe posted after them sees them done.
    TARN_TRANSFER* live = reinterpret_cast<TARN_TRANSFER*>(1);
    std::uint8_t hold_after = 1;
    for (int attempt = 0; attempt < 100 && live != nullptr; ++attempt) {
        run_on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
            live = state_in(env)->live;
            hold_after = state_in(env)->hold;
        });
    }
    EXPECT_EQ(live, nullptr);
    EXPECT_EQ(hold_after, 0u);
    run_on(TARN_EXECUTOR_WORK, [&](TARN_ENV* env) {
        for (TARN_COMMAND* c : commands) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, c);
        }
    });
}

// A blocking queue call from the master environment returns the transfer's result and leaves
// nothing behind.
TEST_F(TransfersTest, BlockingQueueFromTheMasterReturnsTheResult)
{
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.answer = TARN_RESULT{0x1234};
    }
    TARN_COMMAND* fprd = command(engine.master, 0x01300001u);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_QUEUE, static_cast<void*>(fprd),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              0x1234u);
    EXPECT_EQ(jobs(), 1);
    EXPECT_EQ(state_in(engine.master)->live, nullptr);
    EXPECT_EQ(fprd->use_count, 0u);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, fprd), TARN_S_OK);
}

// ---- sizes and pools --------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    std::vector<std::uint32_t> data_lengths; // of the list's commands
    bool checked;
    TARN_RESULT expected;
};

class QueueSizes : public TransfersTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(QueueSizes, RefuseWhatDoesNotFit)
{
    const SizeCase& c = GetParam();
    TARN_COMMAND_LIST* list = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
    std::vector<TARN_COMMAND*> commands;
    for (std::uint32_t length : c.data_lengths) {
        commands.push_back(command(engine.master, length, length));
        ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_LIST_ADD, list, commands.back()),
                  TARN_S_OK);
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    const TARN_RESULT result = c.checked ? service_call(engine.master, SVC_SCHEDULER_QUEUE_CHECKED,
                                                        static_cast<void*>(list), &handle)
                                         : service_call(engine.master, SVC_SCHEDULER_QUEUE,
                                                        static_cast<void*>(list), &handle);
    EXPECT_EQ(result, c.expected) << "list size " << list->size;
    if (TARN_SUCCEEDED(result)) {
        run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) { answer_all(env, state_in(env), TARN_S_OK); });
        EXPECT_EQ(finish(handle), TARN_S_OK);
    } else {
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(state_in(engine.master)->live, nullptr);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_LIST_FREE, list), TARN_S_OK);
}

// A list's size is 16 + the commands' sizes (data + 12).
INSTANTIATE_TEST_SUITE_P(
    Sizes, QueueSizes,
    ::testing::Values(SizeCase{"list_of_1498", {735, 723}, false, TARN_S_OK},
                      SizeCase{"list_of_1499_plain", {1471}, false, TARN_E_COMMAND_LENGTH},
                      SizeCase{"list_of_1499_checked", {1471}, true, TARN_S_OK},
                      SizeCase{"list_of_1514_checked", {1486}, true, TARN_S_OK},
                      SizeCase{"list_of_1515_checked", {1000, 475}, true, TARN_E_FRAME_SIZE}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// The RT environment's 100 transfers are all there is: the 101st fails, a freed one comes back.
TEST_F(TransfersTest, RtHasAHundredTransfers)
{
    std::vector<TARN_ASYNC_REQUEST*> handles;
    TARN_RESULT hundred_first = 0;
    TARN_RESULT after_free = TARN_E_GENERAL;
    TARN_RESULT queued_in_rt = TARN_E_GENERAL;
    TARN_ASYNC_REQUEST* aborted = nullptr;
    std::uint32_t use_in_rt = 0;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        for (std::uint32_t i = 0; i < TARN_SCHEDULER_RT_POOL_SIZE; ++i) {
            TARN_ASYNC_REQUEST* handle = nullptr;
            if (service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &handle) == TARN_S_OK) {
                handles.push_back(handle);
            }
        }
        TARN_ASYNC_REQUEST* extra = nullptr;
        hundred_first = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &extra);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, handles.back());
        handles.pop_back();
        TARN_ASYNC_REQUEST* again = nullptr;
        after_free = service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &again);
        service_call(env, SVC_SCHEDULER_TRANSFER_FREE, again);
        // Queued in RT, a transfer is accepted at once, in the calling thread.
        TARN_COMMAND* c = nullptr;
        service_call(env, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{7}, 2u, &c);
        aborted = nullptr;
        queued_in_rt = service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(c), &aborted);
        std::vector<TARN_TRANSFER*> held = queued(state_in(env));
        use_in_rt = held.size() == 1 ? held[0]->use_count : 0;
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, aborted, TARN_RESULT{0x8888}),
                  TARN_S_OK);
        EXPECT_EQ(queued(state_in(env)).size(), 0u);
        // Once taken out, it is held nowhere in RT.
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, aborted, TARN_RESULT{0x8888}),
                  TARN_E_INVALID_ARGUMENTS);
        for (TARN_ASYNC_REQUEST* h : handles) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, h);
        }
        service_call(env, SVC_SCHEDULER_COMMAND_FREE, c);
    });
    // The abort's completion has run on the RT thread by now; firing it releases the transfer.
    TARN_RESULT aborted_result = 0;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        asyncreq_get_result(aborted, &aborted_result);
        asyncreq_fire_completion(env, aborted);
        EXPECT_EQ(state_in(env)->live, nullptr);
    });
    EXPECT_EQ(aborted_result, 0x8888u);
    EXPECT_EQ(handles.size(), TARN_SCHEDULER_RT_POOL_SIZE - 1);
    EXPECT_EQ(hundred_first, TARN_E_NO_MEMORY);
    EXPECT_EQ(queued_in_rt, TARN_S_OK);
    EXPECT_EQ(use_in_rt, 1u);
    EXPECT_EQ(after_free, TARN_S_OK);
}

// ---- aborts -----------------------------------------------------------------------------------

// Still waiting under hold, an abort completes the transfer at once and nothing travels.
TEST_F(TransfersTest, AbortOfAWaitingTransferCompletesItAtOnce)
{
    TARN_COMMAND* c = command(engine.master, 1);
    ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_HOLD), TARN_S_OK);
    TARN_ASYNC_REQUEST* handle = nullptr;
    ASSERT_EQ(queue(engine.master, c, &handle), TARN_S_OK);
    EXPECT_EQ(
        service_call(engine.master, SVC_SCHEDULER_TRANSFER_ABORT, handle, TARN_RESULT{0x8888}),
        TARN_S_OK);
    EXPECT_EQ(state_in(engine.master)->waiting.head, nullptr);
    EXPECT_EQ(finish(handle), 0x8888u);
    ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_RELEASE), TARN_S_OK);
    run_on(TARN_EXECUTOR_RT, [](TARN_ENV*) {});
    EXPECT_EQ(jobs(), 0);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
}

// Accepted in RT, an abort from the master travels there and completes the transfer with the
// code, once: an answer afterwards finds nothing.
TEST_F(TransfersTest, AbortFromTheMasterCompletesAnAcceptedTransferOnce)
{
    TARN_COMMAND* c = command(engine.master, 1);
    TARN_ASYNC_REQUEST* handle = nullptr;
    ASSERT_EQ(queue(engine.master, c, &handle), TARN_S_OK);
    run_on(TARN_EXECUTOR_RT, [](TARN_ENV*) {});
    EXPECT_EQ(
        service_call(engine.master, SVC_SCHEDULER_TRANSFER_ABORT, handle, TARN_RESULT{0x8888}),
        TARN_S_OK);
    std::size_t left = 1;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        left = queued(state_in(env)).size();
        answer_all(env, state_in(env), TARN_S_OK);
    });
    EXPECT_EQ(left, 0u);
    ASSERT_NE(state_in(engine.master)->aborts, nullptr);
    EXPECT_EQ(state_in(engine.master)->aborts->answer, TARN_S_OK);
    EXPECT_EQ(finish(handle), 0x8888u);
    EXPECT_EQ(c->use_count, 0u);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
}

// The master's last channel closing ends what waits in RT (no cycle would send or expire it) and
// whatever comes until a channel opens again; afterwards transfers queue as before. Either word
// of it counts: the status word's connection bit, or the router's count of the RT table (the
// only one there is while the master shuts down, when the status word no longer reaches RT).
TEST_F(TransfersTest, TransfersEndWhenTheLastChannelClosesAndUntilOneOpens)
{
    for (const bool by_router : {false, true}) {
        SCOPED_TRACE(by_router ? "the router's table" : "the status word");
        const auto link = [this, by_router](bool open) {
            run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
                if (by_router) {
                    EXPECT_EQ(service_call(env, SVC_SCHEDULER_CHANNELS_CHANGED, open ? 1u : 0u),
                              TARN_S_OK);
                } else {
                    service_broadcast(env, SVC_MASTERSTATUS_EVT_CHANGED, open ? 0x40u : 0x10u,
                                      open ? 0x10u : 0x40u);
                }
            });
            run_on(TARN_EXECUTOR_RT, [](TARN_ENV*) {}); // a job the change posted has run
        };
        TARN_COMMAND* c = command(engine.master, 1);
        TARN_ASYNC_REQUEST* waiting = nullptr;
        ASSERT_EQ(queue(engine.master, c, &waiting), TARN_S_OK);
        std::size_t held = 0;
        run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) { held = queued(state_in(env)).size(); });
        ASSERT_EQ(held, 1u);

        link(false);
        EXPECT_EQ(finish(waiting), TARN_E_NOT_CONNECTED);
        TARN_ASYNC_REQUEST* late = nullptr;
        ASSERT_EQ(queue(engine.master, c, &late), TARN_S_OK);
        EXPECT_EQ(finish(late), TARN_E_NOT_CONNECTED);

        link(true);
        TARN_ASYNC_REQUEST* again = nullptr;
        ASSERT_EQ(queue(engine.master, c, &again), TARN_S_OK);
        run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
            held = queued(state_in(env)).size();
            answer_all(env, state_in(env), TARN_S_OK);
        });
        EXPECT_EQ(held, 1u);
        EXPECT_EQ(finish(again), TARN_S_OK);
        EXPECT_EQ(c->use_count, 0u);
        EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
    }
}

// An abort from the master that reaches RT only after its transfer was answered, released and
// its record queued again acts on nothing and says so: the new queueing keeps its result, is
// still held in RT, and completes once with its own answer.
TEST_F(TransfersTest, LateAbortNeverTouchesARecycledRecord)
{
    TARN_COMMAND* first = command(engine.master, 1);
    TARN_COMMAND* second = command(engine.master, 2);
    TARN_ASYNC_REQUEST* handle = nullptr;
    ASSERT_EQ(queue(engine.master, first, &handle), TARN_S_OK);
    TARN_TRANSFER* record = nullptr;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) { record = queued(state_in(env)).at(0); });

    // RT answers the transfer, then stays busy while the master goes on.
    TestGate gate;
    auto busy = script([&](TARN_ENV* env) {
        answer_all(env, state_in(env), TARN_S_OK);
        gate.hold();
        return TARN_S_OK;
    });
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &kUrgent,
                           reinterpret_cast<std::uintptr_t>(&busy), TARN_EXECUTOR_RT),
              TARN_S_OK);
    gate.wait_entered();
    EXPECT_EQ(
        service_call(engine.master, SVC_SCHEDULER_TRANSFER_ABORT, handle, TARN_RESULT{0x8888}),
        TARN_S_OK);
    EXPECT_EQ(finish(handle), TARN_S_OK);
    TARN_ASYNC_REQUEST* second_handle = nullptr;
    ASSERT_EQ(queue(engine.master, second, &second_handle), TARN_S_OK);
    gate.open();

    std::vector<TARN_TRANSFER*> held;
    TARN_RESULT held_result = 0;
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        held = queued(state_in(env));
        held_result = held.empty() ? 0 : held[0]->result;
    });
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0], record); // the same record, queued again
    EXPECT_EQ(held[0]->carried, second);
    EXPECT_EQ(held_result, TARN_E_FRAME_GENERAL);
    ASSERT_NE(state_in(engine.master)->aborts, nullptr);
    EXPECT_EQ(state_in(engine.master)->aborts->answer, TARN_E_INVALID_ARGUMENTS);

    // An abort record naming an earlier queueing of a record RT holds is left alone too.
    TARN_TRANSFER_ABORT stale{};
    stale.transfer = record;
    stale.serial = record->serial - 1;
    stale.code = 0x8888;
    const TARN_TASK_DESC abort_desc = {TARN_EXECUTOR_ANY, 0x2000, 0, SVC_SCHEDULER_ABORT_JOB.id};
    ASSERT_EQ(service_call(engine.master, SVC_TASK_POST, &abort_desc,
                           reinterpret_cast<std::uintptr_t>(&stale), TARN_EXECUTOR_RT),
              TARN_S_OK);
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        held = queued(state_in(env));
        held_result = held.empty() ? 0 : held[0]->result;
        answer_all(env, state_in(env), TARN_RESULT{0x1230});
    });
    EXPECT_EQ(std::atomic_ref<std::uint32_t>(stale.done).load(), 1u);
    EXPECT_EQ(stale.answer, TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held_result, TARN_E_FRAME_GENERAL);
    EXPECT_EQ(finish(second_handle), 0x1230u);
    EXPECT_EQ(state_in(engine.master)->live, nullptr);
    for (TARN_COMMAND* c : {first, second}) {
        EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
    }
}

// The handle of a released transfer names nothing any more: an abort with it answers 0x8002 and
// sends nothing to RT.
TEST_F(TransfersTest, AbortWithTheHandleOfAReleasedTransferSaysSo)
{
    TARN_COMMAND* c = command(engine.master, 1);
    TARN_ASYNC_REQUEST* handle = nullptr;
    ASSERT_EQ(queue(engine.master, c, &handle), TARN_S_OK);
    run_on(TARN_EXECUTOR_RT, [](TARN_ENV* env) { answer_all(env, state_in(env), TARN_S_OK); });
    EXPECT_EQ(finish(handle), TARN_S_OK);
    EXPECT_EQ(
        service_call(engine.master, SVC_SCHEDULER_TRANSFER_ABORT, handle, TARN_RESULT{0x8888}),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(state_in(engine.master)->aborts, nullptr);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
}

// ---- transfer settings ------------------------------------------------------------------------

TEST_F(TransfersTest, SettingsAreCheckedAsDocumented)
{
    TARN_ASYNC_REQUEST* handle = nullptr;
    ASSERT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_CREATE, &handle), TARN_S_OK);
    TARN_TRANSFER* transfer = state_in(engine.master)->live;
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->priority, TARN_TRANSFER_DEFAULT_PRIORITY);
    EXPECT_EQ(transfer->result, TARN_E_FRAME_GENERAL);
    EXPECT_EQ(transfer->queueing_timeout, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
    std::uintptr_t user = 0;
    asyncreq_get_user_data(handle, &user);
    EXPECT_EQ(user, reinterpret_cast<std::uintptr_t>(transfer));

    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_PRIORITY, handle, 16u),
              TARN_E_GENERAL);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_PRIORITY, handle, 15u),
              TARN_S_OK);
    EXPECT_EQ(transfer->priority, 15u);
    std::uint8_t route = 0;
    auto* r = reinterpret_cast<TARN_ROUTE*>(&route);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_ROUTE, handle, r), TARN_S_OK);
    EXPECT_EQ(transfer->route_kind, 0u);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_ROUTE, handle, r), TARN_S_OK);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_ROUTE_KIND, handle, 2u),
              TARN_E_GENERAL);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, handle,
                           std::uint64_t{5}),
              TARN_S_OK);
    EXPECT_EQ(transfer->queueing_timeout, 5u);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_FREE, handle), TARN_S_OK);
    EXPECT_EQ(state_in(engine.master)->live, nullptr);
    EXPECT_EQ(service_call(engine.master, SVC_SCHEDULER_TRANSFER_FREE, handle),
              TARN_E_INVALID_ARGUMENTS);
}

// Prepared frames: a timed transfer takes its buffer through its route at once and keeps a
// priority only when it is one; the buffer services refuse a busy transfer.
struct StandInRoute {
    TARN_FRAME_BUFFER buffer{};
    std::uint8_t route = 0;
    std::vector<std::uint32_t> kinds;
    std::vector<std::uint32_t> flags;
    int released = 0;
    int freed = 0;
};

StandInRoute* g_route = nullptr;

TARN_RESULT standin_create_kind(TARN_ENV*, void*, std::uint32_t kind, TARN_ROUTE** route)
{
    g_route->kinds.push_back(kind);
    *route = reinterpret_cast<TARN_ROUTE*>(&g_route->route);
    return TARN_S_OK;
}

TARN_RESULT standin_get_buffer(TARN_ENV*, void*, TARN_ROUTE*, std::uint32_t flags,
                               TARN_FRAME_BUFFER** buffer)
{
    g_route->flags.push_back(flags);
    *buffer = &g_route->buffer;
    return TARN_S_OK;
}

TARN_RESULT standin_release_buffer(TARN_ENV*, void*, TARN_ROUTE*, TARN_FRAME_BUFFER*)
{
    ++g_route->released;
    return TARN_S_OK;
}

TARN_RESULT standin_route_free(TARN_ENV*, void*, TARN_ROUTE*)
{
    ++g_route->freed;
    return TARN_S_OK;
}

// RT's route services answer from the stand-in from now on.
void use_standin_route(TARN_ENV* rt, StandInRoute* route)
{
    g_route = route;
    env_implement(rt, SVC_ROUTER_ROUTE_CREATE_KIND, standin_create_kind, nullptr);
    env_implement(rt, SVC_ROUTER_ROUTE_GET_BUFFER, standin_get_buffer, nullptr);
    env_implement(rt, SVC_ROUTER_ROUTE_RELEASE_BUFFER, standin_release_buffer, nullptr);
    env_implement(rt, SVC_ROUTER_ROUTE_FREE, standin_route_free, nullptr);
}

TEST_F(TransfersTest, TimedTransferCarriesItsPreparedFrame)
{
    StandInRoute route;
    use_standin_route(rt, &route);
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        TARN_ASYNC_REQUEST* handle = nullptr;
        TARN_FRAME_BUFFER* buffer = nullptr;
        ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, std::uint64_t{250000}, 16u,
                               0x100u, &handle, &buffer),
                  TARN_S_OK);
        TARN_TRANSFER* transfer = state_in(env)->live;
        ASSERT_NE(transfer, nullptr);
        EXPECT_EQ(buffer, &route.buffer);
        EXPECT_EQ(transfer->frame_buffer, &route.buffer);
        EXPECT_EQ(transfer->priority, TARN_TRANSFER_DEFAULT_PRIORITY);
        EXPECT_EQ(transfer->queueing_timeout, 250000u);
        EXPECT_EQ(transfer->transferring_timeout, 250000u);
        EXPECT_EQ(route.kinds, std::vector<std::uint32_t>{TARN_TRANSFER_DEFAULT_ROUTE_KIND});
        EXPECT_EQ(route.flags, std::vector<std::uint32_t>{0x100u});

        TARN_ASYNC_REQUEST* second = nullptr;
        ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, std::uint64_t{1}, 12u, 0u,
                               &second, &buffer),
                  TARN_S_OK);
        EXPECT_EQ(state_in(env)->live->priority, 12u);

        TARN_FRAME_BUFFER* more = nullptr;
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_GET_BUFFER, handle, 0u, &more),
                  TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER, handle, more),
                  TARN_S_OK);
        EXPECT_EQ(route.released, 1);
        transfer->use_count = 1; // accepted: busy
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_GET_BUFFER, handle, 0u, &more),
                  TARN_E_BUSY);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER, handle, more),
                  TARN_E_BUSY);
        transfer->use_count = 0;

        // Its route was made from its kind: the release frees it.
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_FREE, handle), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_FREE, second), TARN_S_OK);
        EXPECT_EQ(route.freed, 2);
        EXPECT_EQ(state_in(env)->live, nullptr);
    });
    g_route = nullptr;
}

// A prepared frame (its buffer flagged 0x100) waits in the prepared-frame queues: an abort in RT
// finds it there, takes it out and completes it with the code.
TEST_F(TransfersTest, AbortInRtFindsAPreparedFrame)
{
    StandInRoute route;
    use_standin_route(rt, &route);
    run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
        TARN_ASYNC_REQUEST* handle = nullptr;
        TARN_FRAME_BUFFER* buffer = nullptr;
        ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, std::uint64_t{250000}, 8u,
                               std::uint32_t{TARN_FRAME_FLAG_PREPARED}, &handle, &buffer),
                  TARN_S_OK);
        route.buffer.flags |= TARN_FRAME_FLAG_PREPARED;
        TARN_COMMAND* c = command(env, 1);
        ASSERT_EQ(service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(c), &handle),
                  TARN_S_OK);
        TARN_SCHEDULER_STATE* state = state_in(env);
        ASSERT_EQ(state->prepared_queues[8].head, state->live);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, handle, TARN_RESULT{0x8888}),
                  TARN_S_OK);
        EXPECT_EQ(state->prepared_queues[8].head, nullptr);
        TARN_RESULT result = TARN_S_OK;
        asyncreq_get_result(handle, &result);
        EXPECT_EQ(result, 0x8888u);
        asyncreq_fire_completion(env, handle);
        EXPECT_EQ(state->live, nullptr);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_COMMAND_FREE, c), TARN_S_OK);
    });
    g_route = nullptr;
}

// A transfer that waited too long in any of the RT queues, at either end of the priorities or in
// the prepared-frame queues, is found by the expiry task and ends with the send time-out.
struct WaitedCase {
    const char* name;
    bool prepared;
    std::uint32_t priority;
};

TEST_F(TransfersTest, ExpiryFindsATransferThatWaitedTooLongInEveryQueue)
{
    StandInRoute route;
    use_standin_route(rt, &route);
    constexpr WaitedCase kCases[] = {
        {"lowest", false, 0},
        {"highest", false, TARN_TRANSFER_PRIORITIES - 1},
        {"prepared lowest", true, 0},
        {"prepared highest", true, TARN_TRANSFER_PRIORITIES - 1},
    };
    for (const WaitedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        run_on(TARN_EXECUTOR_RT, [&](TARN_ENV* env) {
            TARN_ASYNC_REQUEST* handle = nullptr;
            if (c.prepared) {
                TARN_FRAME_BUFFER* buffer = nullptr;
                ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, std::uint64_t{1},
                                       c.priority, std::uint32_t{TARN_FRAME_FLAG_PREPARED}, &handle,
                                       &buffer),
                          TARN_S_OK);
                route.buffer.flags |= TARN_FRAME_FLAG_PREPARED;
            } else {
                ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_CREATE, &handle), TARN_S_OK);
                ASSERT_EQ(
                    service_call(env, SVC_SCHEDULER_TRANSFER_SET_PRIORITY, handle, c.priority),
                    TARN_S_OK);
                ASSERT_EQ(service_call(env, SVC_SCHEDULER_TRANSFER_SET_QUEUEING_TIMEOUT, handle,
                                       std::uint64_t{0}),
                          TARN_S_OK);
            }
            TARN_COMMAND* made = command(env, 1);
            ASSERT_EQ(service_call(env, SVC_SCHEDULER_QUEUE, static_cast<void*>(made), &handle),
                      TARN_S_OK);
            TARN_SCHEDULER_STATE* state = state_in(env);
            TARN_TRANSFER_LIST& waits_in = c.prepared ? state->prepared_queues[c.priority]
                                                      : state->priority_queues[c.priority];
            ASSERT_EQ(waits_in.head, state->live);
            ASSERT_EQ(state->in_flight.head, nullptr);
            // Past its queueing deadline before the expiry looks (its run comes after this task).
            std::this_thread::sleep_for(2ms);
            service_call_task(env, SVC_SCHEDULER_EXPIRE.id, TARN_S_OK, 0);
            EXPECT_EQ(waits_in.head, nullptr);
            TARN_RESULT result = TARN_S_OK;
            asyncreq_get_result(handle, &result);
            EXPECT_EQ(result, TARN_E_FRAME_SEND_TIMEOUT);
            asyncreq_fire_completion(env, handle);
            EXPECT_EQ(state->live, nullptr);
            EXPECT_EQ(service_call(env, SVC_SCHEDULER_COMMAND_FREE, made), TARN_S_OK);
            route.buffer.flags = 0;
        });
    }
    g_route = nullptr;
}

} // namespace
