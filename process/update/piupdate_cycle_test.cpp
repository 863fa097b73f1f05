// The cycle's scheduling steps and the ranges' switching of commands on the process-image
// harness: which task starts its update in which step, the pacing entries' refusals, and the
// accepted working counters and datagram headers that claims make.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "core/registrar/lifecycle_services.h"
#include "pktdrv/pktdrv.h"
#include "process/update/piupdate_test_support.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands_services.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
constexpr std::uint8_t kLrw = 12;
constexpr std::uint8_t kLrd = 10;
constexpr std::uint8_t kLwr = 11;
constexpr std::uint8_t kSafeOp = TARN_CYCLIC_STATE_SAFEOP;
constexpr std::uint8_t kOp = TARN_CYCLIC_STATE_OP;
// A code of the update by its message index, whatever the task's number.
constexpr std::uint32_t kAnyCyclicMask = 0xFFFF00FFu;

struct MasterCycle {
    std::uint64_t ns = 1000000;
    std::uint8_t eni = 0;
};

TARN_RESULT cycle_time(TARN_ENV*, void* context, std::uint64_t* time)
{
    *time = static_cast<MasterCycle*>(context)->ns;
    return TARN_S_OK;
}

// What the RT environment raises (the harness records the master's only).
TARN_RESULT record_raise(TARN_ENV*, void* context, TARN_EVENT_CODE code, std::uint32_t p1,
                         std::uint32_t p2, std::uint32_t p3)
{
    static_cast<std::vector<TARN_EVENT>*>(context)->push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

TARN_RESULT eni_cycle(TARN_ENV*, void* context, std::uint8_t* eni)
{
    *eni = static_cast<MasterCycle*>(context)->eni;
    return TARN_S_OK;
}

class PiupdateCycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(h_.start(), TARN_S_OK);
        ASSERT_EQ(env_implement(h_.master, SVC_MASTER_GET_CYCLE_TIME, cycle_time, &cycle_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(h_.master, SVC_MASTER_IS_EXTERNAL_CYCLE_TIME, eni_cycle, &cycle_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(h_.rt(), SVC_EVENTHANDLER_RAISE, record_raise, &rt_events_),
                  TARN_S_OK);
    }

    TARN_RESULT start_cyclic()
    {
        return service_broadcast(h_.master, SVC_MASTER_EVT_CYCLIC_START,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // The update numbers with which each task started its update, by task number.
    std::map<std::uint32_t, std::vector<std::uint32_t>> started()
    {
        std::map<std::uint32_t, std::vector<std::uint32_t>> by_task;
        for (const TARN_EVENT& e : rt_events_) {
            if ((e.code & 0xFFFF00FFu) == TARN_EVT_PIUPDATE_START_UPDATE) {
                by_task[(e.code >> 8) & 0xFFu].push_back(e.p1);
            }
        }
        return by_task;
    }

    // The command's header byte (its code on the wire) in the outputs, and its accepted limits.
    std::uint8_t wire_code(std::uint32_t cyclic, std::uint32_t frame, std::uint32_t command)
    {
        const std::uint32_t offset =
            h_.of_command(SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, cyclic, frame, command);
        return h_.image(kOut, offset - 10, 1)[0];
    }
    std::pair<std::uint16_t, std::uint16_t> limits(std::uint32_t cyclic, std::uint32_t frame,
                                                   std::uint32_t command)
    {
        const std::string name = "Task." + std::to_string(cyclic) + ".Output.Frame." +
                                 std::to_string(frame) + ".Cmd." + std::to_string(command) +
                                 ".WcntMin";
        const std::vector<std::uint8_t> pair = h_.image(kOut, h_.variable(name).bit_offset / 8, 4);
        return {tarn::base::load_u16(pair.data()), tarn::base::load_u16(pair.data() + 2)};
    }
    TARN_PI_RANGE* range(std::uint32_t bit_offset, std::uint32_t bits, std::uint32_t flags)
    {
        TARN_PI_RANGE* made = nullptr;
        EXPECT_EQ(
            service_call(h_.master, SVC_PIUPDATE_RANGE_CREATE, bit_offset, bits, flags, &made),
            TARN_S_OK);
        return made;
    }
    TARN_RESULT access(TARN_PI_RANGE* r, std::uint8_t mask)
    {
        return service_call(h_.rt(), SVC_PIUPDATE_SET_RANGE_ACCESS, r, mask);
    }
    std::uint32_t data_bit(std::uint32_t area, std::uint32_t cyclic, std::uint32_t frame,
                           std::uint32_t command)
    {
        return 8 * (area == kIn ? h_.of_command(SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, cyclic,
                                                frame, command)
                                : h_.of_command(SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, cyclic,
                                                frame, command));
    }

    PiupdateHarness h_;
    MasterCycle cycle_;
    std::vector<TARN_EVENT> rt_events_;
};

TEST_F(PiupdateCycleTest, TasksOfOneAndFourMillisecondsStartInTheirSteps)
{
    ASSERT_EQ(h_.load(eni_document(
                  {{{{{{kLrw, 4, 16, 16}}}}, 1000},
                   {{{{{kLrw, 4, 48, 48}}}}, 4000, "<CycleShiftTime>2000</CycleShiftTime>"}})),
              TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    TARN_ENV* rt = h_.rt();
    for (int step = 0; step < 8; ++step) {
        std::uint64_t time = 0;
        ASSERT_EQ(service_call(rt, SVC_PIUPDATE_RUN_DUE_CYCLICS, std::uint8_t{1}, &time),
                  TARN_S_OK);
        EXPECT_EQ(time, 1000000u);
    }
    const auto by_task = started();
    // The 1 ms task every step; the 4 ms one every fourth, shifted by 2 ms: first at the second.
    EXPECT_EQ(by_task.at(0), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(by_task.at(1), (std::vector<std::uint32_t>{2, 6}));
    std::uint64_t time = 0;
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_CYCLE_TIME, 1u, &time), TARN_S_OK);
    EXPECT_EQ(time, 4000000u);
}

TEST_F(PiupdateCycleTest, ThePacingEntriesRefuseWhatTheStepDoesNotAllow)
{
    ASSERT_EQ(
        h_.load(eni_document({{{{{{kLrw, 4, 16, 16}}}}, 1000}, {{{{{kLrw, 4, 48, 48}}}}, 1000}})),
        TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    TARN_ENV* rt = h_.rt();
    std::uint64_t time = 7;
    // Without SeparateIOUpdate there are no halves.
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_START_INPUTS_UPDATE, &time),
              TARN_E_CONFIG_VERIFICATION);
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_START_OUTPUTS_UPDATE, &time),
              TARN_E_CONFIG_VERIFICATION);
    // A task reports ready; the step starts only once every task due in it has.
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_CYCLIC_READY, 0u, &time), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_CYCLIC_READY, 0u, &time), TARN_E_ALREADY_INITIALIZED);
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_CYCLIC_READY, 9u, &time), TARN_E_INVALID_ARGUMENTS);
    rt_events_.clear();
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_CYCLIC_READY, 1u, &time), TARN_S_OK);
    const auto by_task = started();
    EXPECT_EQ(by_task.at(0).size(), 1u);
    EXPECT_EQ(by_task.at(1).size(), 1u);
}

// With SeparateIOUpdate the master starts every step with its input half. A step whose output
// half has not ended is missed: the next input half is refused and said, but the tenth miss in a
// row starts the next step anyway. Here no update ends (the harness runs no posted job), so every
// step is missed until it is forced.
TEST_F(PiupdateCycleTest, TheTenthMissedSeparateIoStepIsForced)
{
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}}}}, 1000}}, 2048, 2048,
                                   "<SeparateIOUpdate>true</SeparateIOUpdate>")),
              TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    TARN_ENV* rt = h_.rt();
    std::uint64_t time = 0;
    ASSERT_EQ(service_call(rt, SVC_PIUPDATE_START_INPUTS_UPDATE, &time), TARN_S_OK);
    for (std::uint32_t step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        rt_events_.clear();
        for (int miss = 1; miss < 10; ++miss) {
            EXPECT_EQ(service_call(rt, SVC_PIUPDATE_START_INPUTS_UPDATE, &time),
                      TARN_E_CALL_TIMEOUT)
                << "miss " << miss;
        }
        EXPECT_TRUE(started().empty());
        EXPECT_EQ(service_call(rt, SVC_PIUPDATE_START_INPUTS_UPDATE, &time), TARN_S_OK);
        EXPECT_EQ(started(),
                  (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {step + 1}}}));
        std::vector<std::uint32_t> missed;
        for (const TARN_EVENT& e : rt_events_) {
            if (e.code == TARN_EVT_PIUPDATE_OUTPUTS_MISSED) {
                missed.push_back(e.p1);
            }
        }
        EXPECT_EQ(missed, std::vector<std::uint32_t>(10, step)) << "each miss is said";
    }
}

TEST_F(PiupdateCycleTest, ClaimsSwitchCommandsOnAndMakeTheirAcceptedCounters)
{
    // Task 0: an LRW and an LRD in one frame.
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}, {kLrd, 2, 32, 32}}}}, 1000}})),
              TARN_S_OK);
    EXPECT_EQ(wire_code(0, 0, 0), 0) << "a command starts as a no-operation";
    TARN_PI_RANGE* outputs = range(data_bit(kOut, 0, 0, 0), 8, kOut);
    TARN_PI_RANGE* inputs = range(data_bit(kIn, 0, 0, 0) + 8, 8, kIn);
    TARN_PI_RANGE* lrd = range(data_bit(kIn, 0, 0, 1), 16, kIn);
    ASSERT_NE(outputs, nullptr);

    struct Case {
        TARN_PI_RANGE* range;
        std::uint8_t mask;
        std::uint32_t command;
        std::uint8_t code;
        std::pair<std::uint16_t, std::uint16_t> limits;
    };
    const Case cases[] = {
        {outputs, kOp, 0, kLrw, {2, 2}},       // an LRW claimed for its outputs
        {outputs, 0, 0, 0, {0, 0}},            // and given up again
        {inputs, kOp, 0, kLrw, {1, 1}},        // claimed for its inputs
        {outputs, kSafeOp, 0, kLrw, {3, 3}},   // both claims add up
        {inputs, 0, 0, kLrw, {2, 2}},          // one of two given up: still on
        {outputs, 0, 0, 0, {0, 0}},            // the last given up: off
        {lrd, kSafeOp | kOp, 1, kLrd, {1, 1}}, // an LRD for two states
        {lrd, 0, 1, 0, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mask " << int{c.mask} << " command " << c.command);
        ASSERT_EQ(access(c.range, c.mask), TARN_S_OK);
        EXPECT_EQ(wire_code(0, 0, c.command), c.code);
        EXPECT_EQ(limits(0, 0, c.command), c.limits);
        std::uint8_t enabled = 9;
        EXPECT_EQ(
            service_call(h_.rt(), SVC_PIUPDATE_GET_COMMAND_ENABLED, 0u, 0u, c.command, &enabled),
            TARN_S_OK);
        EXPECT_EQ(enabled, c.code != 0 ? 1 : 0);
    }
    // A range of no bits covers nothing.
    TARN_PI_RANGE* empty = range(data_bit(kOut, 0, 0, 0), 0, kOut);
    ASSERT_EQ(access(empty, kOp), TARN_S_OK);
    EXPECT_EQ(wire_code(0, 0, 0), 0);
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_RANGE_DESTROY, empty), TARN_S_OK);
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_RANGE_DESTROY, empty), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(PiupdateCycleTest, ARangeOverMoreThanSixteenCommandsIsRefused)
{
    EniFrame frame;
    for (std::uint32_t i = 0; i < 17; ++i) {
        const std::uint32_t at = 16 + 13 * i;
        frame.commands.push_back({kLwr, 1, at, at});
    }
    ASSERT_EQ(h_.load(eni_document({{{frame}, 1000}})), TARN_S_OK);
    const std::uint32_t first = data_bit(kOut, 0, 0, 0);
    const std::uint32_t last = data_bit(kOut, 0, 0, 16);
    TARN_PI_RANGE* made = nullptr;
    EXPECT_EQ(
        service_call(h_.master, SVC_PIUPDATE_RANGE_CREATE, first, last + 8 - first, kOut, &made),
        TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(made, nullptr);
    // Sixteen of them fit.
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_RANGE_CREATE, first, last - first, kOut, &made),
              TARN_S_OK);
    ASSERT_EQ(access(made, kOp), TARN_S_OK);
    EXPECT_EQ(wire_code(0, 0, 15), kLwr);
    EXPECT_EQ(wire_code(0, 0, 16), 0);
}

TEST_F(PiupdateCycleTest, AfterAReleaseRangesAreRefused)
{
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}}}}, 1000}})), TARN_S_OK);
    TARN_PI_RANGE* r = range(data_bit(kOut, 0, 0, 0), 8, kOut);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    // The release ended the range: its owner's destroy finds nothing, and changes are refused.
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_RANGE_DESTROY, r), TARN_E_INVALID_ARGUMENTS);
    TARN_PI_RANGE* late = range(0, 8, kOut);
    EXPECT_EQ(access(late, kOp), TARN_E_ABORTED);
    EXPECT_EQ(service_call(h_.rt(), SVC_PIUPDATE_REFRESH_COMMAND_STATES), TARN_E_ABORTED);
    // The next configuration's templates end the refusal.
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}}}}, 1000}})), TARN_S_OK);
    TARN_PI_RANGE* again = range(data_bit(kOut, 0, 0, 0), 8, kOut);
    EXPECT_EQ(access(again, kOp), TARN_S_OK);
    EXPECT_EQ(wire_code(0, 0, 0), kLrw);
}

TEST_F(PiupdateCycleTest, TheCyclesEventsHaveTheirTexts)
{
    struct Case {
        std::uint32_t code;
        std::uint32_t p1, p2, p3;
        const char* text;
    };
    const Case cases[] = {
        {0x48160302, 7, 0, 0, "Start update cyclic 3. Update No.7"},
        {0x10160203, 5, 0, 0x8011, "Done update cyclic 2. Update No.5. Error code 0x8011"},
        {0x48160103, 5, 0, 0, "Done update cyclic 1. Update No.5"},
        {0x48160024, 9, 0, 0, "Done update cyclic 0 inputs. Update No.9"},
        {0x10160115, 2, 3, 0, "Wrong working counter received: cyclic 1 frame 2 command 3"},
        {0x18160025, 4, 0, 0, "Previous outputs was not send for cyclic update No.4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h_.pi.text_of({c.code, c.p1, c.p2, c.p3}), c.text);
    }
}

// A frame scheduler of the test: lists and commands are tokens, a transfer hands out a buffer too
// small for the frame, and the RT executor runs what is posted to it at once.
struct SmallBuffers {
    std::uint8_t backing[64];
    TARN_FRAME_BUFFER buffer{};
    int released = 0;
    int freed = 0;
};
SmallBuffers* g_small = nullptr;
char g_token = 0;

TARN_RESULT list_create(TARN_ENV*, void*, TARN_COMMAND_LIST** list)
{
    *list = reinterpret_cast<TARN_COMMAND_LIST*>(&g_token);
    return TARN_S_OK;
}
TARN_RESULT command_create(TARN_ENV*, void*, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t,
                           TARN_COMMAND** command)
{
    *command = reinterpret_cast<TARN_COMMAND*>(&g_token);
    return TARN_S_OK;
}
template <typename... Args> TARN_RESULT accept(TARN_ENV*, void*, Args...)
{
    return TARN_S_OK;
}
TARN_RESULT transfer_create(TARN_ENV*, void*, std::uint64_t, std::uint32_t, std::uint32_t,
                            TARN_ASYNC_REQUEST** handle, TARN_FRAME_BUFFER** buffer)
{
    *handle = reinterpret_cast<TARN_ASYNC_REQUEST*>(&g_token);
    *buffer = &g_small->buffer;
    return TARN_S_OK;
}
TARN_RESULT release_buffer(TARN_ENV*, void*, TARN_ASYNC_REQUEST*, TARN_FRAME_BUFFER*)
{
    ++g_small->released;
    return TARN_S_OK;
}
TARN_RESULT transfer_free(TARN_ENV*, void*, TARN_ASYNC_REQUEST*)
{
    ++g_small->freed;
    return TARN_S_OK;
}
TARN_RESULT run_now(TARN_ENV* env, void*, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                    TARN_EXECUTOR_MASK)
{
    return service_call_task(env, desc->service, TARN_S_OK, argument);
}

// The frame scheduler's command lists and commands as tokens of the test, their answers given to
// the callback's keeper.
void command_lists_of_tokens(TARN_ENV* m, TARN_ENV* rt,
                             TARN_RESULT (*keep)(TARN_ENV*, void*, TARN_COMMAND_LIST*,
                                                 TARN_FRAME_CALLBACK, void*))
{
    ASSERT_EQ(env_implement(m, SVC_SCHEDULER_LIST_CREATE, list_create, nullptr), TARN_S_OK);
    env_implement(m, SVC_SCHEDULER_LIST_SET_OWNER, accept<TARN_COMMAND_LIST*, std::uint32_t>,
                  nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_SET_ANSWER_CALLBACK, keep, nullptr);
    env_implement(m, SVC_SCHEDULER_COMMAND_CREATE, command_create, nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_ADD, accept<TARN_COMMAND_LIST*, TARN_COMMAND*>, nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_FREE, accept<TARN_COMMAND_LIST*>, nullptr);
    env_implement(m, SVC_SCHEDULER_COMMAND_FREE, accept<TARN_COMMAND*>, nullptr);
    env_implement(rt, SVC_SCHEDULER_COMMAND_INIT,
                  accept<TARN_COMMAND*, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t>, nullptr);
}

TEST_F(PiupdateCycleTest, AFrameIsCopiedOnlyIntoABufferThatHoldsIt)
{
    SmallBuffers small;
    std::memset(small.backing, 0xCC, sizeof(small.backing));
    small.buffer.capacity = 20; // the frame is 32 bytes
    small.buffer.data = small.backing;
    g_small = &small;
    TARN_ENV* rt = h_.rt();
    ASSERT_NO_FATAL_FAILURE(command_lists_of_tokens(
        h_.master, rt, accept<TARN_COMMAND_LIST*, TARN_FRAME_CALLBACK, void*>));
    env_implement(rt, SVC_SCHEDULER_TRANSFER_CREATE_TIMED, transfer_create, nullptr);
    env_implement(rt, SVC_SCHEDULER_TRANSFER_RELEASE_BUFFER, release_buffer, nullptr);
    env_implement(rt, SVC_SCHEDULER_TRANSFER_FREE, transfer_free, nullptr);
    env_implement(rt, SVC_TASK_POST, run_now, nullptr);

    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}}}}, 1000}})), TARN_S_OK);
    TARN_PI_RANGE* claim = range(data_bit(kOut, 0, 0, 0), 8, kOut);
    ASSERT_EQ(access(claim, kOp), TARN_S_OK);
    ASSERT_EQ(start_cyclic(), TARN_S_OK);
    rt_events_.clear();
    std::uint64_t time = 0;
    ASSERT_EQ(service_call(rt, SVC_PIUPDATE_RUN_DUE_CYCLICS, std::uint8_t{1}, &time), TARN_S_OK);
    // Refused before a byte was copied: the buffer and the transfer go back.
    for (const std::uint8_t byte : small.backing) {
        ASSERT_EQ(byte, 0xCC);
    }
    EXPECT_EQ(small.released, 1);
    EXPECT_EQ(small.freed, 1);
    bool reported = false;
    for (const TARN_EVENT& e : rt_events_) {
        reported =
            reported || (e.code == TARN_EVT_PIUPDATE_SEND_FAILED && e.p2 == TARN_E_FRAME_SIZE);
    }
    EXPECT_TRUE(reported);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    g_small = nullptr;
}

// The answer callback that the update gives the frame's command list.
TARN_FRAME_CALLBACK g_answer = nullptr;
void* g_answer_context = nullptr;
TARN_RESULT keep_answer(TARN_ENV*, void*, TARN_COMMAND_LIST*, TARN_FRAME_CALLBACK callback,
                        void* context)
{
    g_answer = callback;
    g_answer_context = context;
    return TARN_S_OK;
}

TEST_F(PiupdateCycleTest, ACounterShortOnlyBySlavesBetweenStatesIsNoWrongCounter)
{
    TARN_ENV* rt = h_.rt();
    ASSERT_NO_FATAL_FAILURE(command_lists_of_tokens(h_.master, rt, keep_answer));
    // One LRD of three slaves' inputs, in the states SAFEOP and OP, laid out behind the frame
    // header: its counter follows its header and its two bytes of data.
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrd, 2, std::nullopt, std::nullopt}}}}, 1000}})),
              TARN_S_OK);
    ASSERT_NE(g_answer, nullptr);
    constexpr std::uint32_t kCounterAt =
        tarn::base::FRAME_HEADER_SIZE + tarn::base::DATAGRAM_HEADER_SIZE + 2;
    TARN_PI_RANGE* slaves[3] = {};
    for (TARN_PI_RANGE*& r : slaves) {
        r = range(data_bit(kIn, 0, 0, 0), 16, kIn);
        ASSERT_EQ(access(r, TARN_CYCLIC_STATE_PREOP), TARN_S_OK);
    }
    // The wrong-counter events of an answer with the counter.
    const auto wrong_after = [&](std::uint16_t counter) {
        std::uint8_t frame[64] = {};
        tarn::base::store_u16(frame + kCounterAt, counter);
        TARN_FRAME_BUFFER buffer{};
        buffer.capacity = sizeof(frame);
        buffer.length = sizeof(frame);
        buffer.data = frame;
        rt_events_.clear();
        g_answer(rt, g_answer_context, &buffer, 0, 1);
        int wrong = 0;
        for (const TARN_EVENT& e : rt_events_) {
            wrong += (e.code & kAnyCyclicMask) == TARN_EVT_PIUPDATE_WRONG_WKC ? 1 : 0;
        }
        return wrong;
    };
    constexpr std::uint8_t kPreToSafe = TARN_CYCLIC_STATE_PREOP | kSafeOp;
    constexpr std::uint8_t kOpToInit = TARN_CYCLIC_STATE_INIT | kOp;
    struct Case {
        std::uint8_t masks[3]; // of the three slaves
        std::uint16_t counter;
        int wrong; // events
    };
    const Case cases[] = {
        // All three on their way up: none, some or all of them may answer already.
        {{kPreToSafe, kPreToSafe, kPreToSafe}, 0, 0},
        {{kPreToSafe, kPreToSafe, kPreToSafe}, 2, 0},
        {{kPreToSafe, kPreToSafe, kPreToSafe}, 3, 0},
        {{kPreToSafe, kPreToSafe, kPreToSafe}, 4, 1}, // more than there are is wrong at any time
        // One has arrived: it must answer.
        {{kSafeOp, kPreToSafe, kPreToSafe}, 1, 0},
        {{kSafeOp, kPreToSafe, kPreToSafe}, 0, 1},
        // All have arrived: a short counter is wrong.
        {{kSafeOp, kSafeOp, kSafeOp}, 3, 0},
        {{kSafeOp, kSafeOp, kSafeOp}, 2, 1},
        {{kOp, kOp, kOp}, 2, 1},
        // On their way down from OP, as at a stop.
        {{kOpToInit, kOpToInit, kOp}, 1, 0},
        {{kOpToInit, kOpToInit, kOp}, 0, 1},
        {{kOpToInit, kOpToInit, kOpToInit}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "masks " << int{c.masks[0]} << " " << int{c.masks[1]}
                                          << " " << int{c.masks[2]} << " counter " << c.counter);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(access(slaves[i], c.masks[i]), TARN_S_OK);
        }
        EXPECT_EQ(wrong_after(c.counter), c.wrong);
    }
    // The recomputation of every claim comes to the same.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(access(slaves[i], i == 0 ? kSafeOp : kPreToSafe), TARN_S_OK);
    }
    ASSERT_EQ(service_call(rt, SVC_PIUPDATE_REFRESH_COMMAND_STATES), TARN_S_OK);
    EXPECT_EQ(wrong_after(0), 1);
    EXPECT_EQ(wrong_after(2), 0);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    g_answer = nullptr;
}

// Two LRD commands of four bytes in one frame: the first of a slave on the near side of the
// break, the second of a slave on the far side. Where their data and counters lie in the frame.
constexpr std::uint32_t kFrameBytes = 48;
constexpr std::uint32_t kData[] = {26, 42};
constexpr std::uint32_t kWkc[] = {30, 46};

struct Copy {
    std::uint8_t data[2]; // the byte each command's four data bytes hold
    std::uint16_t wkc[2];
};

std::vector<std::uint8_t> frame_of(const Copy& copy)
{
    std::vector<std::uint8_t> frame(kFrameBytes, 0);
    for (int k = 0; k < 2; ++k) {
        std::memset(frame.data() + kData[k], copy.data[k], 4);
        tarn::base::store_u16(frame.data() + kWkc[k], copy.wkc[k]);
    }
    return frame;
}

TEST_F(PiupdateCycleTest, TheCopiesOfARingAreMergedAndTheInputsPublishedOnceTheRouteIsDone)
{
    TARN_ENV* rt = h_.rt();
    ASSERT_NO_FATAL_FAILURE(command_lists_of_tokens(h_.master, rt, keep_answer));
    g_answer = nullptr;
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrd, 4, 16, 16}, {kLrd, 4, 32, 32}}}}, 1000}})),
              TARN_S_OK);
    ASSERT_NE(g_answer, nullptr);
    std::uint32_t inputs[2] = {};
    for (std::uint32_t k = 0; k < 2; ++k) {
        inputs[k] = data_bit(kIn, 0, 0, k) / 8;
        ASSERT_EQ(access(range(8 * inputs[k], 8, kIn), kOp), TARN_S_OK);
    }
    auto arrive = [&](const Copy& copy, std::uint8_t complete) {
        std::vector<std::uint8_t> frame = frame_of(copy);
        TARN_FRAME_BUFFER buffer{};
        buffer.capacity = buffer.length = kFrameBytes;
        buffer.data = frame.data();
        g_answer(rt, g_answer_context, &buffer, complete != 0 ? 1u : 0u, complete);
    };
    auto image = [&] {
        return std::vector<std::uint8_t>{h_.image(kIn, inputs[0], 1)[0],
                                         h_.image(kIn, inputs[1], 1)[0]};
    };

    struct Case {
        const char* name;
        std::vector<Copy> before; // copies that come back before the route is done
        Copy last;                // the copy that ends the route
        std::vector<std::uint8_t> inputs;
    };
    const Case cases[] = {
        {"one adapter", {}, {{0x11, 0x22}, {1, 1}}, {0x11, 0x22}},
        {"closed ring: the second copy passed no slave", {{{0x11, 0x22}, {1, 1}}},
         {{0x11, 0x22}, {1, 1}}, {0x11, 0x22}},
        {"broken ring: the far side's copy follows the near side's",
         {{{0x11, 0x00}, {1, 0}}},
         {{0x11, 0x22}, {1, 1}},
         {0x11, 0x22}},
        {"each side's copy carries its own datagram", {{{0x11, 0x00}, {1, 0}}},
         {{0x00, 0x22}, {0, 1}}, {0x11, 0x22}},
        {"a later copy that passed fewer slaves takes nothing", {{{0x11, 0x22}, {1, 1}}},
         {{0x00, 0x00}, {0, 0}}, {0x11, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cycle before: every input 0x5A.
        arrive({{0x5A, 0x5A}, {1, 1}}, 1);
        ASSERT_EQ(image(), (std::vector<std::uint8_t>{0x5A, 0x5A}));
        rt_events_.clear();
        for (const Copy& copy : c.before) {
            arrive(copy, 0);
            // No copy before the last one reaches the inputs, and no counter is judged yet.
            EXPECT_EQ(image(), (std::vector<std::uint8_t>{0x5A, 0x5A}));
        }
        arrive(c.last, 1);
        EXPECT_EQ(image(), c.inputs);
        for (const TARN_EVENT& e : rt_events_) {
            EXPECT_NE(e.code & kAnyCyclicMask, TARN_EVT_PIUPDATE_WRONG_WKC) << std::hex << e.code;
        }
    }
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    g_answer = nullptr;
}

} // namespace
