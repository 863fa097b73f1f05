// Black-box tests of the event exports: event handlers of the application (attach, filters,
// capacity, last event, detach, destroy), the application's events, providers and their module
// numbers, event texts, and every export's argument errors.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class EventExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        TarnFreeMaster(master_);
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

constexpr std::uint32_t kApplication = 0x6FFu << 16;

// A master with a sync queue of the application and one event handler on it.
class EventHandlers : public EventExports {
protected:
    void SetUp() override
    {
        EventExports::SetUp();
        ASSERT_EQ(TarnSyncQueueCreate(512, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerCreate(master_, queue_, &handler_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (handler_ != 0) {
            EXPECT_EQ(TarnMasterEventHandlerDestroy(handler_), TARN_S_OK);
            settle();
        }
        if (queue_ != 0) {
            EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        }
        EventExports::TearDown();
    }

    // Runs the queue until nothing more is there; the number of reports it ran. Everything a
    // raise on the caller's thread delivers is on the queue before the raise returns, so an
    // empty queue means no more is coming.
    int drain()
    {
        int reports = 0;
        std::uintptr_t word = 0;
        while (TarnSyncQueueWait(queue_, 0, &word) == TARN_S_STATE_CHANGED) {
            ++reports;
        }
        return reports;
    }
    // Runs the queue until it has been quiet for a second: the end of a walk on the executor
    // threads has then arrived.
    void settle()
    {
        std::uintptr_t word = 0;
        while (TarnSyncQueueWait(queue_, 1000, &word) == TARN_S_STATE_CHANGED) {
        }
    }
    // Attaches and runs the queue until the attach has completed everywhere.
    void attach()
    {
        ASSERT_EQ(TarnMasterEventHandlerAttach(handler_), TARN_S_PENDING);
        wait_done(TARN_EVENT_HANDLER_ATTACHED);
    }
    void detach()
    {
        ASSERT_EQ(TarnMasterEventHandlerDetach(handler_), TARN_S_PENDING);
        wait_done(TARN_EVENT_HANDLER_IDLE);
    }
    // The walk ends on the application's queue: run it until the state shows the end.
    void wait_done(std::uint32_t state_wanted)
    {
        std::uint32_t state = 0;
        TARN_RESULT result = 1;
        for (int round = 0; round < 100; ++round) {
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue_, 100, &word);
            std::uint32_t now = 0;
            TARN_RESULT last = 0;
            ASSERT_EQ(TarnMasterEventHandlerGetStatus(handler_, &now, &last), TARN_S_OK);
            state = now & ~0x10u;
            result = last;
            if (state == state_wanted && (state_wanted == TARN_EVENT_HANDLER_IDLE || done_)) {
                break;
            }
            done_ = done_ || (state == TARN_EVENT_HANDLER_ATTACHED && word != 0);
        }
        EXPECT_EQ(state, state_wanted);
        EXPECT_EQ(result, TARN_S_OK);
        drain();
    }
    std::uint32_t status()
    {
        std::uint32_t state = 0;
        TARN_RESULT result = 0;
        EXPECT_EQ(TarnMasterEventHandlerGetStatus(handler_, &state, &result), TARN_S_OK);
        return state;
    }
    TARN_EVENT last_event()
    {
        TARN_EVENT event{};
        EXPECT_EQ(TarnMasterEventHandlerGetLastEvent(handler_, &event), TARN_S_OK);
        return event;
    }

    static constexpr std::uint32_t TARN_EVENT_HANDLER_ATTACHED = 2;
    static constexpr std::uint32_t TARN_EVENT_HANDLER_IDLE = 8;
    TARN_HANDLE queue_ = 0;
    TARN_HANDLE handler_ = 0;
    bool done_ = false;
};

TEST_F(EventHandlers, AnAttachedHandlerReceivesOneCopyOfEachMatchingEvent)
{
    // Two filters that both match the errors of the application, added twice: one copy each.
    for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0000000u, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnMasterEventHandlerAddFilter(handler_, 0x10000000u | kApplication, 0x07FF0000u),
            TARN_S_OK);
    }
    ASSERT_EQ(TarnMasterEventHandlerAttach(handler_), TARN_S_PENDING);
    EXPECT_EQ(status() & 0x0Fu, 2u) << "attached at once";
    EXPECT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0x20000000u, 0), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(TarnMasterEventHandlerSetCapacity(handler_, 4), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(TarnMasterEventHandlerAttach(handler_), TARN_E_BUSY);
    wait_done(TARN_EVENT_HANDLER_ATTACHED);

    ASSERT_EQ(TarnMasterEventGenerate(master_, 0x10000000u | kApplication | 5u, 1, 2, 3),
              TARN_S_OK);
    EXPECT_EQ(drain(), 1) << "one copy, whatever the number of matching filters";
    EXPECT_EQ(status(), 2u | 0x10u);
    EXPECT_EQ(status(), 2u) << "the news is cleared by the query";
    const TARN_EVENT event = last_event();
    EXPECT_EQ(event.code, 0x10000000u | kApplication | 5u);
    EXPECT_EQ(event.p1, 1u);
    EXPECT_EQ(event.p2, 2u);
    EXPECT_EQ(event.p3, 3u);
}

TEST_F(EventHandlers, FiltersChooseTheEvents)
{
    // Warnings of the application with message index 0x12 only, and every trace event.
    ASSERT_EQ(
        TarnMasterEventHandlerAddFilter(handler_, 0x20000000u | kApplication | 0x12u, 0x07FFFFFFu),
        TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0x80000000u, 0), TARN_S_OK);
    attach();
    const struct {
        const char* name;
        std::uint32_t code;
        int copies;
    } cases[] = {
        {"the warning of the filter", 0x20000000u | kApplication | 0x12u, 1},
        {"another index", 0x20000000u | kApplication | 0x13u, 0},
        {"an error of that index", 0x10000000u | kApplication | 0x12u, 0},
        {"an information", 0x40000000u | kApplication | 0x12u, 0},
        {"any trace", 0x80000000u | kApplication | 0x77u, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_EQ(TarnMasterEventGenerate(master_, test.code, 0, 0, 0), TARN_S_OK);
        EXPECT_EQ(drain(), test.copies);
        if (test.copies != 0) {
            EXPECT_EQ(last_event().code, test.code);
        }
    }
}

TEST_F(EventHandlers, EventsBeyondTheCapacityAreLostUntilTheQueueRuns)
{
    ASSERT_EQ(TarnMasterEventHandlerSetCapacity(handler_, 0), TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(TarnMasterEventHandlerSetCapacity(handler_, 3), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0000000u, 0), TARN_S_OK);
    attach();
    for (std::uint32_t n = 1; n <= 5; ++n) {
        ASSERT_EQ(TarnMasterEventGenerate(master_, 0x40000000u | kApplication | n, n, 0, 0),
                  TARN_S_OK);
    }
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(last_event().p1, 3u) << "the first three arrived";
    // Each delivery gave its node back: three more fit again.
    for (std::uint32_t n = 6; n <= 9; ++n) {
        ASSERT_EQ(TarnMasterEventGenerate(master_, 0x40000000u | kApplication | n, n, 0, 0),
                  TARN_S_OK);
    }
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(last_event().p1, 8u);
}

// A catch-all handler on a queue that its own delivery nodes nearly fill: every delivery it runs
// takes a node of that queue again, and the queue's warning that it runs low ("queueLF is about
// exhausted") is itself an event that the handler receives. The warning comes as the queue falls
// low, not at every take while it stays there, so a handler that drains slowly gets a handful of
// them and its queue falls quiet, instead of one more warning for every delivery it runs.
TEST_F(EventHandlers, ACatchAllHandlerOnALowQueueIsNotFedByItsOwnWarnings)
{
    ASSERT_EQ(TarnMasterEventHandlerDestroy(handler_), TARN_S_OK);
    ASSERT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
    constexpr std::uint32_t kCapacity = 128;
    // An eighth of the queue is more than it has left once the handler's nodes are made.
    ASSERT_EQ(TarnSyncQueueCreate(kCapacity + 8, &queue_), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerCreate(master_, queue_, &handler_), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerSetCapacity(handler_, kCapacity), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0000000u, 0), TARN_S_OK);
    attach();
    constexpr std::uint32_t kLowWater = 0x20190001u;
    constexpr int kRounds = 300;
    int warnings = 0;
    int rounds = 0;
    ASSERT_EQ(TarnMasterEventGenerate(master_, 0x40000000u | kApplication | 1u, 0, 0, 0),
              TARN_S_OK);
    for (; rounds < kRounds; ++rounds) {
        std::uintptr_t word = 0;
        if (TarnSyncQueueWait(queue_, 0, &word) != TARN_S_STATE_CHANGED) {
            break;
        }
        if (last_event().code == kLowWater) {
            ++warnings;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(warnings, 3) << "warnings of the queue received in " << rounds << " deliveries";
    EXPECT_LT(rounds, kRounds) << "the queue never fell quiet";
}

TEST_F(EventHandlers, ADetachedHandlerReceivesNothingUntilItAttachesAgain)
{
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0000000u, 0), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventHandlerDetach(handler_), TARN_S_OK) << "idle";
    attach();
    ASSERT_EQ(TarnMasterEventHandlerDetach(handler_), TARN_S_PENDING);
    EXPECT_EQ(status() & 0x0Fu, 6u);
    EXPECT_EQ(TarnMasterEventHandlerDetach(handler_), TARN_E_BUSY) << "a detach is under way";
    wait_done(TARN_EVENT_HANDLER_IDLE);
    ASSERT_EQ(TarnMasterEventGenerate(master_, 0x10000000u | kApplication | 1u, 0, 0, 0),
              TARN_S_OK);
    EXPECT_EQ(drain(), 0);
    done_ = false;
    attach();
    ASSERT_EQ(TarnMasterEventGenerate(master_, 0x10000000u | kApplication | 2u, 0, 0, 0),
              TARN_S_OK);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(last_event().code, 0x10000000u | kApplication | 2u);
}

TEST_F(EventHandlers, DestroyingFreesTheHandle)
{
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0000000u, 0), TARN_S_OK);
    attach();
    // An attached handler of the application goes once its detach has run on the queue.
    ASSERT_EQ(TarnMasterEventHandlerDestroy(handler_), TARN_S_OK);
    const TARN_HANDLE gone = handler_;
    handler_ = 0;
    EXPECT_EQ(TarnMasterEventHandlerAttach(gone), TARN_E_BAD_OBJECT);
    settle();
    ASSERT_EQ(TarnMasterEventGenerate(master_, 0x10000000u | kApplication | 1u, 0, 0, 0),
              TARN_S_OK);
    EXPECT_EQ(drain(), 0);
    // An idle one goes at once.
    TARN_HANDLE idle = 0;
    ASSERT_EQ(TarnMasterEventHandlerCreate(master_, queue_, &idle), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventHandlerDestroy(idle), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventHandlerDestroy(idle), TARN_E_BAD_OBJECT);
    // The queue has no nodes of either left.
    EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
    queue_ = 0;
}

TEST_F(EventHandlers, AProvidersEventsReachAHandlerOnAnotherThread)
{
    TARN_HANDLE provider = 0;
    std::uint32_t number = 0;
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &provider, &number), TARN_S_OK);
    ASSERT_EQ(number, 94u);
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0x10000000u | number << 16, 0x07FF0000u),
              TARN_S_OK);
    attach();
    constexpr std::uint32_t kEvents = 20;
    std::thread source([&] {
        for (std::uint32_t n = 1; n <= kEvents; ++n) {
            EXPECT_EQ(TarnMasterEventProviderGenerateEvent(provider, 0x10000000u | number << 16 | n,
                                                           n, 0, 0),
                      TARN_S_OK);
        }
    });
    std::uint32_t received = 0;
    std::uintptr_t word = 0;
    while (received < kEvents && TarnSyncQueueWait(queue_, 10000, &word) == TARN_S_STATE_CHANGED) {
        ++received;
    }
    source.join();
    EXPECT_EQ(received, kEvents);
    EXPECT_EQ(last_event().p1, kEvents) << "in order";
    EXPECT_EQ(TarnMasterEventProviderDestroy(provider), TARN_S_OK);
}

// The application's queue outlives a master whose nodes it still holds: freeing that master takes
// them out of the queue, so the queue then runs only what the master that lives on posted, and can
// be destroyed, whatever the freed master's handler was doing when it went.
TEST_F(EventHandlers, AQueueOutlivesAMasterWhoseNodesItStillHolds)
{
    enum class Left { Attach, Detach, Event };
    struct Case {
        const char* name;
        Left left;
    };
    const Case cases[] = {{"attach under way", Left::Attach},
                          {"detach under way", Left::Detach},
                          {"event not yet run", Left::Event}};
    constexpr std::uint32_t kError = 0x10000000u | kApplication;
    ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, kError, 0x07FF0000u), TARN_S_OK);
    attach();
    std::uint32_t survivor_event = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TARN_HANDLE doomed = 0;
        ASSERT_EQ(TarnCreateMasterEx("doomed", &doomed), TARN_S_OK);
        TARN_HANDLE handler = 0;
        ASSERT_EQ(TarnMasterEventHandlerCreate(doomed, queue_, &handler), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler, kError, 0x07FF0000u), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerAttach(handler), TARN_S_PENDING);
        if (c.left != Left::Attach) {
            settle();
        }
        if (c.left == Left::Detach) {
            ASSERT_EQ(TarnMasterEventHandlerDetach(handler), TARN_S_PENDING);
        }
        if (c.left == Left::Event) {
            ASSERT_EQ(TarnMasterEventGenerate(doomed, kError | 1u, 1, 0, 0), TARN_S_OK);
        }
        // Interleaved with the freed master's nodes: one that must stay and run.
        ++survivor_event;
        ASSERT_EQ(TarnMasterEventGenerate(master_, kError | 2u, 100 + survivor_event, 0, 0),
                  TARN_S_OK);
        ASSERT_EQ(TarnFreeMaster(doomed), TARN_S_OK);
        EXPECT_EQ(drain(), 1) << "only the living master's event reports on the queue";
        EXPECT_EQ(last_event().p1, 100 + survivor_event);
    }
    // The handler of the living master still works on the queue after all this.
    ASSERT_EQ(TarnMasterEventGenerate(master_, kError | 3u, 7, 0, 0), TARN_S_OK);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(last_event().p1, 7u);
    detach();
    EXPECT_EQ(TarnMasterEventHandlerDestroy(handler_), TARN_S_OK);
    handler_ = 0;
    // Nothing of any master is left outstanding on it.
    EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
    queue_ = 0;
}

TEST_F(EventExports, ProvidersTakeTheSmallestFreeModuleNumberFromNinetyFour)
{
    TARN_HANDLE first = 0, second = 0, third = 0;
    std::uint32_t number = 0;
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &first, &number), TARN_S_OK);
    EXPECT_EQ(number, 94u);
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &second, &number), TARN_S_OK);
    EXPECT_EQ(number, 95u);
    ASSERT_EQ(TarnMasterEventProviderDestroy(first), TARN_S_OK);
    ASSERT_EQ(TarnMasterEventProviderCreate(master_, &third, &number), TARN_S_OK);
    EXPECT_EQ(number, 94u);
    // The destroyed provider's handle names nothing any more.
    EXPECT_EQ(TarnMasterEventProviderGenerateEvent(first, 0x10000000u | 94u << 16, 0, 0, 0),
              TARN_E_BAD_OBJECT);
    const struct {
        const char* name;
        TARN_HANDLE provider;
        std::uint32_t code;
        TARN_RESULT result;
    } cases[] = {
        {"95, its own module", second, 0x10000000u | 95u << 16 | 7u, TARN_S_OK},
        {"95, another's module", second, 0x10000000u | 94u << 16 | 7u, TARN_E_INVALID_ARGUMENTS},
        {"94, its own module", third, 0x20000000u | 94u << 16 | 7u, TARN_S_OK},
        {"94, the application's", third, 0x20000000u | kApplication, TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(TarnMasterEventProviderGenerateEvent(test.provider, test.code, 0, 0, 0),
                  test.result);
    }
    EXPECT_EQ(TarnMasterEventProviderDestroy(second), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventProviderDestroy(second), TARN_E_BAD_OBJECT);
    // The third goes with its master.
    const TARN_HANDLE master = master_;
    TarnFreeMaster(master_);
    master_ = 0;
    EXPECT_EQ(TarnMasterEventProviderDestroy(third), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventGenerate(master, 0x10000000u | kApplication, 0, 0, 0),
              TARN_E_BAD_OBJECT);
}

TEST_F(EventExports, TheApplicationGeneratesOnlyCodesOfItsOwnModule)
{
    const struct {
        const char* name;
        std::uint32_t code;
        TARN_RESULT result;
    } cases[] = {
        {"application module, error", 0x10000000u | 0x6FFu << 16 | 1u, TARN_S_OK},
        {"application module, information", 0x40000000u | 0x6FFu << 16 | 2u, TARN_S_OK},
        {"event handler's module", 0x10000000u | 6u << 16 | 1u, TARN_E_INVALID_ARGUMENTS},
        {"a provider's module", 0x10000000u | 94u << 16 | 1u, TARN_E_INVALID_ARGUMENTS},
        {"code 0", 0, TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(TarnMasterEventGenerate(master_, test.code, 1, 2, 3), test.result);
    }
}

TEST_F(EventExports, DescriptionsComeFromTheModuleThatOwnsTheCode)
{
    const TARN_EVENT known = {0x20190001u, 300, 290, 0};
    char text[128] = {};
    std::uint32_t length = 0;
    // Any master argument gives the same text.
    for (TARN_HANDLE master : {master_, TARN_HANDLE{0}, TARN_HANDLE{0xDEADBEEF}}) {
        std::memset(text, 0, sizeof(text));
        ASSERT_EQ(TarnMasterEventGetEventDescription(master, &known, text, sizeof(text), &length),
                  TARN_S_OK);
        EXPECT_STREQ(text, "Taskqueue: a queueLF is about exhausted: total size 300, used 290");
        EXPECT_EQ(length, std::strlen(text));
    }
    const TARN_EVENT unknown = {0x10000000u | 0x6FFu << 16 | 1u, 0, 0, 0};
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &unknown, text, sizeof(text), &length),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &known, text, sizeof(text), nullptr),
              TARN_E_INVALID_POINTER);
}

TEST_F(EventExports, EveryExportRefusesBadArguments)
{
    const std::uint32_t code = 0x10000000u | 0x6FFu << 16;
    EXPECT_EQ(TarnMasterEventGenerate(0xDEADBEEF, code, 0, 0, 0), TARN_E_BAD_OBJECT);
    const TARN_EVENT event = {0x20190001u, 0, 0, 0};
    std::uint32_t length = 7;
    char text[8];
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, nullptr, text, sizeof(text), &length),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &event, nullptr, 8, &length),
              TARN_E_INVALID_POINTER);
    // A short buffer takes what fits, terminated.
    ASSERT_EQ(TarnMasterEventGetEventDescription(master_, &event, text, sizeof(text), &length),
              TARN_S_OK);
    EXPECT_STREQ(text, "Taskque");
    EXPECT_EQ(length, 7u);
    // Handles of the wrong kind, and missing out arguments.
    TARN_HANDLE queue = 0, handler = 0, provider = 0;
    std::uint32_t number = 0, state = 0;
    TARN_RESULT last = 0;
    TARN_EVENT received{};
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventHandlerCreate(master_, 0, &handler), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterEventHandlerCreate(master_, queue, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventHandlerCreate(master_, master_, &handler), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventHandlerCreate(queue, queue, &handler), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventProviderCreate(master_, nullptr, &number), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventProviderCreate(master_, &provider, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventProviderCreate(0xDEADBEEF, &provider, &number), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnMasterEventHandlerCreate(master_, queue, &handler), TARN_S_OK);
    EXPECT_EQ(TarnMasterEventHandlerGetStatus(handler, nullptr, &last), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventHandlerGetStatus(handler, &state, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterEventHandlerGetLastEvent(handler, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnMasterEventHandlerGetStatus(handler, &state, &last), TARN_S_OK);
    EXPECT_EQ(state, 8u);
    // A queue with room for fewer nodes than the capacity and the attach's two: 0x8070, the
    // handler stays idle and nothing of it stays on the queue.
    const struct {
        std::uint32_t queue_size;
        std::uint32_t capacity;
    } too_small[] = {{16, 15}, {16, 16}, {4096, 4096}};
    for (const auto& test : too_small) {
        SCOPED_TRACE(test.capacity);
        TARN_HANDLE small_queue = 0, refused = 0;
        ASSERT_EQ(TarnSyncQueueCreate(test.queue_size, &small_queue), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerCreate(master_, small_queue, &refused), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerSetCapacity(refused, test.capacity), TARN_S_OK);
        EXPECT_EQ(TarnMasterEventHandlerAttach(refused), TARN_E_QUEUE_NO_RESOURCE);
        ASSERT_EQ(TarnMasterEventHandlerGetStatus(refused, &state, &last), TARN_S_OK);
        EXPECT_EQ(state, 8u);
        EXPECT_EQ(TarnMasterEventHandlerDestroy(refused), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(small_queue), TARN_S_OK);
    }
    const struct {
        const char* name;
        TARN_RESULT (*call)(TARN_HANDLE);
    } wrong_kind[] = {
        {"add filter", [](TARN_HANDLE h) { return TarnMasterEventHandlerAddFilter(h, 0, 0); }},
        {"capacity", [](TARN_HANDLE h) { return TarnMasterEventHandlerSetCapacity(h, 1); }},
        {"attach", [](TARN_HANDLE h) { return TarnMasterEventHandlerAttach(h); }},
        {"status",
         [](TARN_HANDLE h) {
             std::uint32_t s = 0;
             TARN_RESULT r = 0;
             return TarnMasterEventHandlerGetStatus(h, &s, &r);
         }},
        {"last event",
         [](TARN_HANDLE h) {
             TARN_EVENT e{};
             return TarnMasterEventHandlerGetLastEvent(h, &e);
         }},
        {"detach", [](TARN_HANDLE h) { return TarnMasterEventHandlerDetach(h); }},
        {"destroy", [](TARN_HANDLE h) { return TarnMasterEventHandlerDestroy(h); }},
        {"provider destroy", [](TARN_HANDLE h) { return TarnMasterEventProviderDestroy(h); }},
        {"provider generate",
         [](TARN_HANDLE h) {
             return TarnMasterEventProviderGenerateEvent(h, 0x10000000u | 94u << 16, 0, 0, 0);
         }},
    };
    for (const auto& test : wrong_kind) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.call(queue), TARN_E_BAD_OBJECT);
        EXPECT_EQ(test.call(0), TARN_E_BAD_OBJECT);
    }
    EXPECT_EQ(TarnMasterEventHandlerDestroy(master_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventProviderGenerateEvent(handler, 0x10000000u | 94u << 16, 0, 0, 0),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventHandlerGetLastEvent(handler, &received), TARN_S_OK);
    EXPECT_EQ(received.code, 0u) << "nothing was delivered";
    // A freed master takes its handlers with it; without a library nothing is looked up.
    const TARN_HANDLE freed = master_;
    TarnFreeMaster(master_);
    master_ = 0;
    EXPECT_EQ(TarnMasterEventGenerate(freed, code, 0, 0, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterEventHandlerAttach(handler), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    TarnVoveDestroy();
    EXPECT_EQ(TarnMasterEventHandlerAttach(handler), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventProviderCreate(freed, &provider, &number), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventGetEventDescription(0, &event, text, sizeof(text), &length),
              TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnMasterEventGenerate(freed, code, 0, 0, 0), TARN_E_BAD_CONTEXT);
}

} // namespace
