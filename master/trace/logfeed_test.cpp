// The log feed on a master of the whole library (executor threads): the library's log lines
// raised as events of the master while it has takers, seen by an event handler of the
// application, their texts, the ring of the last lines, and the sink given back.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/log/log.h"
#include "master/trace/logfeed.h"
#include "master/trace/tracelog_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

class LogFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(library_root_env(), SVC_HANDLE_LOOKUP, master_,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        env_ = static_cast<TARN_ENV*>(object);
        // An event handler of the application for the events of the trace module.
        ASSERT_EQ(TarnSyncQueueCreate(512, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerCreate(master_, queue_, &handler_), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, 0xF0380000u, 0x07FF0000u), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerAttach(handler_), TARN_S_PENDING);
        // The attach's end is the first report on the queue.
        std::uintptr_t word = 0;
        TARN_RESULT waited = TARN_E_CALL_TIMEOUT;
        for (int round = 0; round < 200 && waited != TARN_S_STATE_CHANGED; ++round) {
            waited = TarnSyncQueueWait(queue_, 100, &word);
        }
        ASSERT_EQ(waited, TARN_S_STATE_CHANGED);
    }
    void TearDown() override
    {
        service_call(env_, SVC_TRACELOG_FEED_RELEASE);
        EXPECT_EQ(TarnMasterEventHandlerDestroy(handler_), TARN_S_OK);
        std::uintptr_t word = 0;
        while (TarnSyncQueueWait(queue_, 200, &word) == TARN_S_STATE_CHANGED) {
        }
        EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        TarnVoveDestroy();
    }

    // The next event the handler receives: the pump runs on the master's SYS thread.
    TARN_EVENT next_event()
    {
        std::uintptr_t word = 0;
        EXPECT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
        TARN_EVENT event{};
        EXPECT_EQ(TarnMasterEventHandlerGetLastEvent(handler_, &event), TARN_S_OK);
        return event;
    }

    std::string text_of(const TARN_EVENT& event)
    {
        char text[256];
        std::uint32_t length = 0;
        EXPECT_EQ(TarnMasterEventGetEventDescription(master_, &event, text, sizeof(text), &length),
                  TARN_S_OK);
        EXPECT_EQ(length, std::strlen(text));
        return text;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    TARN_HANDLE queue_ = 0;
    TARN_HANDLE handler_ = 0;
};

TEST_F(LogFeed, LinesOfTheLogAreEventsOfTheMasterWhileItHasTakers)
{
    tarn_log(TARN_LOG_ERROR, "before any taker");
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(queue_, 200, &word), TARN_E_CALL_TIMEOUT);

    ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_ACQUIRE), TARN_S_OK);
    ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_ACQUIRE), TARN_S_OK); // a second taker
    const TarnLogLevel saved = tarn_log_level();
    tarn_log_set_level(TARN_LOG_DEBUG);
    struct Case {
        TarnLogLevel level;
        std::uint32_t code;
    };
    const Case cases[] = {{TARN_LOG_ERROR, 0x10380001u},
                          {TARN_LOG_WARNING, 0x20380001u},
                          {TARN_LOG_INFO, 0x40380001u},
                          {TARN_LOG_DEBUG, 0x80380001u}};
    std::uint32_t previous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(tarn_log_level_name(c.level));
        tarn_log(c.level, "feed line at %s", tarn_log_level_name(c.level));
        const TARN_EVENT event = next_event();
        EXPECT_EQ(event.code, c.code);
        const std::string expected = std::string("feed line at ") + tarn_log_level_name(c.level);
        EXPECT_EQ(event.p2, static_cast<std::uint32_t>(c.level));
        EXPECT_EQ(event.p3, expected.size());
        EXPECT_EQ(text_of(event), expected);
        if (c.level != TARN_LOG_ERROR) {
            EXPECT_EQ(event.p1, previous + 1) << "lines are numbered in order";
        }
        previous = event.p1;
    }
    tarn_log_set_level(saved);

    // One taker goes: the other still has the lines.
    ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_RELEASE), TARN_S_OK);
    tarn_log(TARN_LOG_WARNING, "one taker left");
    EXPECT_EQ(text_of(next_event()), "one taker left");
    // The last one goes: no more events, and the sink is standard error's again.
    ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_RELEASE), TARN_S_OK);
    tarn_log(TARN_LOG_WARNING, "no taker left");
    EXPECT_EQ(TarnSyncQueueWait(queue_, 200, &word), TARN_E_CALL_TIMEOUT);
    auto writer = [](void*, TarnLogLevel, const char*, std::size_t) {};
    EXPECT_TRUE(tarn_log_exchange_writer(nullptr, nullptr, writer, nullptr));
    EXPECT_TRUE(tarn_log_exchange_writer(writer, nullptr, nullptr, nullptr));
}

TEST_F(LogFeed, TheRingKeepsTheLastLines)
{
    ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_ACQUIRE), TARN_S_OK);
    tarn_log(TARN_LOG_WARNING, "the first line");
    const TARN_EVENT first = next_event();
    EXPECT_EQ(text_of(first), "the first line");
    // A long line is kept cut to the line capacity.
    const std::string longer(3 * TARN_LOG_LINE_CAPACITY, 'y');
    tarn_log_text(TARN_LOG_WARNING, longer.data(), longer.size());
    const TARN_EVENT cut = next_event();
    EXPECT_EQ(cut.p3, TARN_LOG_LINE_CAPACITY - 1);
    char text[2 * TARN_LOG_LINE_CAPACITY];
    std::uint32_t length = 0;
    ASSERT_EQ(TarnMasterEventGetEventDescription(master_, &cut, text, sizeof(text), &length),
              TARN_S_OK);
    EXPECT_EQ(std::string(text, length), longer.substr(0, TARN_LOG_LINE_CAPACITY - 1));
    // A buffer shorter than the line gets its start.
    ASSERT_EQ(TarnMasterEventGetEventDescription(master_, &cut, text, 5, &length), TARN_S_OK);
    EXPECT_STREQ(text, "yyyy");

    // The ring goes round: the first line's text is gone, the last one's is there.
    for (std::uint32_t n = 0; n < TARN_LOG_FEED_LINES; ++n) {
        tarn_log(TARN_LOG_INFO, "line %u of the round", n);
    }
    EXPECT_EQ(text_of(first), "Log line " + std::to_string(first.p1) + " is no longer held");
    TARN_EVENT last{};
    std::uintptr_t word = 0;
    while (TarnSyncQueueWait(queue_, 1000, &word) == TARN_S_STATE_CHANGED) {
        ASSERT_EQ(TarnMasterEventHandlerGetLastEvent(handler_, &last), TARN_S_OK);
    }
    EXPECT_EQ(text_of(last), "line " + std::to_string(TARN_LOG_FEED_LINES - 1) + " of the round");
}

// The trace is a taker while it is on: its lines include the library's log.
TEST_F(LogFeed, TheTraceFetchesTheLogsLines)
{
    ASSERT_EQ(TarnSetTraceCategories(master_, 7, 0xFFFF), TARN_S_OK);
    ASSERT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK);
    tarn_log(TARN_LOG_ERROR, "an error for the trace");
    tarn_log(TARN_LOG_WARNING, "a warning for the trace");
    struct Expected {
        std::uint16_t level;
        const char* pattern;
    };
    const Expected expected[] = {
        {4, R"(\[00000000\]\[E\]\[[0-9A-F]{16}\]External: an error for the trace)"},
        {2, R"(\[00000000\]\[W\]\[[0-9A-F]{16}\]External: a warning for the trace)"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.pattern);
        char line[256];
        std::uint32_t length = 0;
        std::uint16_t level = 0;
        std::uint16_t category = 0;
        // The log's line comes from the SYS thread.
        ASSERT_TRUE(tarn_test::eventually([&] {
            return TarnGetLastError(master_, &level, &category, line, sizeof(line), &length) ==
                   TARN_S_STATE_CHANGED;
        }));
        EXPECT_EQ(level, e.level);
        EXPECT_EQ(category, 0x2000);
        EXPECT_TRUE(std::regex_match(line, std::regex(e.pattern))) << line;
        EXPECT_EQ(length, std::strlen(line));
    }
    ASSERT_EQ(TarnSetTraceMode(master_, 0, 0), TARN_S_OK);
    // Off again: the sink is standard error's.
    auto writer = [](void*, TarnLogLevel, const char*, std::size_t) {};
    EXPECT_TRUE(tarn_log_exchange_writer(nullptr, nullptr, writer, nullptr));
    EXPECT_TRUE(tarn_log_exchange_writer(writer, nullptr, nullptr, nullptr));
}

// Threads log while takers come and go: every line that arrives is whole, and the sink is
// standard error's again at the end.
TEST_F(LogFeed, TakersComeAndGoWhileThreadsLog)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop, t] {
            for (int i = 0; i < 300 && !stop.load(); ++i) {
                tarn_log(TARN_LOG_INFO, "thread %d line %d", t, i);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_ACQUIRE), TARN_S_OK);
        std::uintptr_t word = 0;
        while (TarnSyncQueueWait(queue_, 0, &word) == TARN_S_STATE_CHANGED) {
            TARN_EVENT event{};
            ASSERT_EQ(TarnMasterEventHandlerGetLastEvent(handler_, &event), TARN_S_OK);
            ASSERT_EQ(event.code & 0x07FFFFFFu, 0x00380001u);
            char text[128];
            std::uint32_t length = 0;
            ASSERT_EQ(
                TarnMasterEventGetEventDescription(master_, &event, text, sizeof(text), &length),
                TARN_S_OK);
            int thread = -1;
            int line = -1;
            const std::string held(text, length);
            if (held.rfind("Log line", 0) != 0) {
                ASSERT_EQ(std::sscanf(text, "thread %d line %d", &thread, &line), 2) << held;
            }
        }
        ASSERT_EQ(service_call(env_, SVC_TRACELOG_FEED_RELEASE), TARN_S_OK);
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    auto writer = [](void*, TarnLogLevel, const char*, std::size_t) {};
    EXPECT_TRUE(tarn_log_exchange_writer(nullptr, nullptr, writer, nullptr));
    EXPECT_TRUE(tarn_log_exchange_writer(writer, nullptr, nullptr, nullptr));
}

} // namespace
