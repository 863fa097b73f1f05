// The trace module: its tables and line format, and the trace on a master of the whole library
// through the exports, once as the library has it and once with a stand-in for the event
// handler's client side that records what the trace asks of it and delivers events on demand.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "master/creator/creator.h"
#include "master/trace/tracelog.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

TEST(TracelogTables, ModulesFallIntoTheirCategories)
{
    // One module number with the category bit and the name expected for it. Numbers such as 0x06,
    // 0x2F and 0x7F show where a module without a more specific category ends up: 0x2000,
    // External.
    struct Case {
        std::uint32_t module;
        std::uint16_t category;
        const char* name;
    };
    const Case cases[] = {
        {0x00, 0x2000, "External"},     {0x01, 0x0010, "MasterCreator"}, {0x02, 0x0020, "Master"},
        {0x04, 0x0200, "MasterThread"}, {0x06, 0x2000, "External"},      {0x08, 0x0020, "Master"},
        {0x13, 0x0020, "Master"},       {0x14, 0x0002, "XmlParser"},     {0x16, 0x0004, "SendRecv"},
        {0x18, 0x0080, "Frame"},        {0x19, 0x0020, "Master"},        {0x1F, 0x0800, "Mailbox"},
        {0x21, 0x0008, "SendRecvDump"}, {0x22, 0x0001, "General"},       {0x23, 0x2000, "External"},
        {0x27, 0x0040, "Slave"},        {0x2A, 0x0001, "General"},       {0x2C, 0x1000, "CoE"},
        {0x2F, 0x2000, "External"},     {0x31, 0x1000, "CoE"},           {0x32, 0x0800, "Mailbox"},
        {0x37, 0x0001, "General"},      {0x38, 0x2000, "External"},      {0x7F, 0x2000, "External"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(tracelog_module_category(c.module), c.category);
        EXPECT_STREQ(tracelog_category_name(c.category), c.name);
    }
    // These values are not reached through the module table above, so the names are asked for
    // directly. 0x0003 has two bits set and is therefore no single category, which gives the
    // fallback name.
    EXPECT_STREQ(tracelog_category_name(0x0100), "Command");
    EXPECT_STREQ(tracelog_category_name(0x8000), "SoE");
    EXPECT_STREQ(tracelog_category_name(0x0003), "General");
}

TEST(TracelogTables, LevelsComeFromExactlyOneSeverityBit)
{
    struct Case {
        std::uint32_t code;
        std::uint16_t level;
        const char* letter;
    };
    // The severity is the top four bits of the code. 0x4 and 0x8 share level 1, while 0x3 (error
    // and warning together), 0x0 and 0xF are not exactly one bit and give level 0 with an empty
    // letter.
    const Case cases[] = {
        {0x10020001, 4, "E"}, {0x20020001, 2, "W"}, {0x40020001, 1, "T"}, {0x80020001, 1, "T"},
        {0x30020001, 0, ""},  {0x00020001, 0, ""},  {0xF0020001, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(tracelog_event_level(c.code), c.level);
        EXPECT_STREQ(tracelog_level_letter(c.level), c.letter);
    }
    // The way back from a levels mask to severity bits. Level 1 must give 0xC, because it stands
    // for both 0x4 and 0x8; the full mask 7 combines 0x1, 0x2 and 0xC to 0xF.
    EXPECT_EQ(tracelog_severity_nibble(4), 0x1u);
    EXPECT_EQ(tracelog_severity_nibble(2), 0x2u);
    EXPECT_EQ(tracelog_severity_nibble(1), 0xCu);
    EXPECT_EQ(tracelog_severity_nibble(7), 0xFu);
    EXPECT_EQ(tracelog_severity_nibble(0), 0x0u);
}

TEST(TracelogTables, PrefixOfALine)
{
    char line[128];
    // The time has a leading zero digit, which shows that both halves are padded to 8 digits. The
    // prefix is 10 + 3 + 18 + 8 = 39 characters, well inside the buffer, so the returned full
    // length and the length of the written text must agree.
    const int length = tracelog_format_prefix(line, sizeof(line), 1, 0x0020, 0x0123456789ABCDEFull);
    EXPECT_STREQ(line, "[00000000][T][0123456789ABCDEF]Master: ");
    EXPECT_EQ(length, static_cast<int>(std::strlen(line)));
}

// The event handler's client side as far as the trace uses it.
struct FakeClients {
    // The trace's own queue, noted at each create. Since every start makes a new one, it is good
    // for deliveries only while the trace that passed it is running.
    TARN_SYNC_QUEUE* queue = nullptr;
    int created = 0;
    int destroyed = 0;
    int attached = 0;
    int detached = 0;
    std::uint32_t capacity = 0;
    // Code and mask of each filter in the order asked for. Cleared at each create, so it describes
    // the latest start only, unlike the counters, which run on over restarts.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> filters;
    // There is room for one event: with two deliveries before a fetch, both would be read as the
    // later one.
    TARN_EVENT last{};
    // A failing value here makes the next start fail at its first client call.
    TARN_RESULT create_result = TARN_S_OK;
};

// The client's address is the record itself.
TARN_EVENT_CLIENT* as_client(FakeClients* fake)
{
    return reinterpret_cast<TARN_EVENT_CLIENT*>(fake);
}

TARN_RESULT fake_create(TARN_ENV*, void* context, TARN_SYNC_QUEUE* queue,
                        TARN_EVENT_CLIENT** client)
{
    auto* fake = static_cast<FakeClients*>(context);
    // Leaves before anything is counted or stored, so a failed start shows up in none of the
    // counters and the client out argument stays as it was.
    if (TARN_FAILED(fake->create_result)) {
        return fake->create_result;
    }
    fake->queue = queue;
    fake->filters.clear();
    ++fake->created;
    *client = as_client(fake);
    return TARN_S_OK;
}
TARN_RESULT fake_capacity(TARN_ENV*, void* context, TARN_EVENT_CLIENT*, std::uint32_t capacity)
{
    static_cast<FakeClients*>(context)->capacity = capacity;
    return TARN_S_OK;
}
TARN_RESULT fake_filter(TARN_ENV*, void* context, TARN_EVENT_CLIENT*, TARN_EVENT_CODE code,
                        std::uint32_t mask)
{
    static_cast<FakeClients*>(context)->filters.emplace_back(code, mask);
    return TARN_S_OK;
}
// Completes at once: the request out argument is not written, and success is returned without any
// asynchronous work behind it.
TARN_RESULT fake_attach(TARN_ENV*, void* context, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*,
                        TARN_ASYNC_REQUEST**)
{
    ++static_cast<FakeClients*>(context)->attached;
    return TARN_S_OK;
}
TARN_RESULT fake_detach(TARN_ENV*, void* context, TARN_EVENT_CLIENT**, TARN_SYNC_QUEUE*,
                        TARN_ASYNC_REQUEST**)
{
    ++static_cast<FakeClients*>(context)->detached;
    return TARN_S_OK;
}
TARN_RESULT fake_destroy(TARN_ENV*, void* context, TARN_EVENT_CLIENT*)
{
    ++static_cast<FakeClients*>(context)->destroyed;
    return TARN_S_OK;
}
TARN_RESULT fake_last_event(TARN_ENV*, void* context, TARN_EVENT_CLIENT*, TARN_EVENT* event)
{
    *event = static_cast<FakeClients*>(context)->last;
    return TARN_S_OK;
}

// A delivery: the task reports the client on the trace's queue, as the client's own node does.
inline constexpr TaskService<0x7E0010> SVC_TEST_DELIVER{};
// The descriptor names its handler by service id, so a node made from it can run only in an
// environment where install_fake has implemented SVC_TEST_DELIVER.
const TARN_TASK_DESC kDeliver = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                 SVC_TEST_DELIVER.id};
TARN_RESULT fake_deliver(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    // Runs when the trace works through its queue during a fetch, not when the task is posted. The
    // word set on the queue is the same address that fake_create gave out as the client, which is
    // how the delivery is tied to that client.
    auto* fake = static_cast<FakeClients*>(context);
    return service_call_upward(env, SVC_SYNCQUEUE_SET_WORD, fake->queue,
                               reinterpret_cast<std::uintptr_t>(fake));
}

// A message text for the events of module 0x02.
TARN_RESULT format_module_2(TARN_ENV*, void*, const TARN_EVENT* event, char* buffer,
                            std::uint32_t size, std::uint32_t* length)
{
    // The module number is in bits 16 to 26: 0x40020005 shifted right by 16 is 0x4002, and masked
    // with 0x7FF it is 0x002. For other modules buffer and length are left alone and success is
    // still returned, so their lines end after the prefix.
    if (((event->code >> 16) & 0x7FF) == 0x02) {
        *length = static_cast<std::uint32_t>(
            std::snprintf(buffer, size, "master event %u", static_cast<unsigned>(event->p1)));
        // snprintf returns the length the full text would have had, which can exceed the buffer,
        // so the reported length is limited to size.
        if (*length > size) {
            *length = size;
        }
    }
    return TARN_S_OK;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The steps depend on each other: the ini file needs the server's endpoint, the library
        // needs the ini file, and the master needs the library.
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(library_root_env(), SVC_HANDLE_LOOKUP, master_,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        // The object behind a master handle is the master's environment, hence the cast.
        env_ = static_cast<TARN_ENV*>(object);
    }
    void TearDown() override
    {
        // The master goes before the library, the reverse of SetUp. This also ends a trace that is
        // still on because a failed assertion left the test early.
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        TarnVoveDestroy();
    }

    // Puts a stand-in at the head of the slot, ahead of the event handler's own clients (which
    // cannot deliver on demand), declaring the slot where nobody serves it yet.
    template <typename Descriptor>
    void fake_slot(Descriptor descriptor, typename Descriptor::Handler handler)
    {
        // 0x8041: the slot is declared already.
        const TARN_RESULT declared = env_declare_service(env_, Descriptor::id);
        ASSERT_TRUE(declared == TARN_S_OK || declared == TARN_E_ABORTED) << declared;
        // The context is a fixture member, which outlives these registrations because TearDown
        // frees the master before the fixture is destroyed.
        ASSERT_EQ(env_register_handler(env_, descriptor, handler, &fake_, 255), TARN_S_OK);
    }

    // Call this before switching the trace on: the client is created at the start, and a trace
    // already running would keep the client it got from the real event handler.
    void install_fake()
    {
        fake_slot(SVC_EVENTHANDLER_CREATE_CLIENT, fake_create);
        fake_slot(SVC_EVENTHANDLER_SET_CAPACITY, fake_capacity);
        fake_slot(SVC_EVENTHANDLER_ADD_FILTER, fake_filter);
        fake_slot(SVC_EVENTHANDLER_ATTACH_ASYNC, fake_attach);
        fake_slot(SVC_EVENTHANDLER_DETACH_ASYNC, fake_detach);
        fake_slot(SVC_EVENTHANDLER_DESTROY_CLIENT, fake_destroy);
        fake_slot(SVC_EVENTHANDLER_GET_LAST_EVENT, fake_last_event);
        // This service belongs to the test alone, so it is implemented outright and does not have
        // to be placed ahead of an existing handler.
        ASSERT_EQ(env_implement(env_, SVC_TEST_DELIVER, fake_deliver, &fake_), TARN_S_OK);
        ASSERT_EQ(env_register_handler(env_, SVC_EVENTHANDLER_FORMAT_MESSAGE, format_module_2,
                                       nullptr, TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
    }

    // The client receives an event: a delivery task waits on the trace's queue.
    void deliver(TARN_EVENT event)
    {
        // The event is stored before the task is posted, so that it is in place when the fetch
        // runs the delivery and then asks for the last event.
        fake_.last = event;
        TARN_TASK_NODE* node = nullptr;
        ASSERT_EQ(service_call(env_, SVC_SYNCQUEUE_ALLOC_NODE, fake_.queue, &kDeliver,
                               std::uintptr_t{0}, &node),
                  TARN_S_OK);
        ASSERT_EQ(service_call(env_, SVC_TASK_POST_NODE, node), TARN_S_OK);
    }

    // Declared first and therefore destroyed last, so the server is there for the whole life of
    // the library and the master. The port 0 lets the system choose a free one, and SetUp reads
    // the real endpoint back.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    FakeClients fake_;
};

TEST_F(Trace, SettingsHaveTheirDefaultsAndAreKept)
{
    // The starting values differ from the expected defaults, 9 against 0 for the mode, so a getter
    // that wrote nothing would be noticed.
    std::uint16_t mode = 9, count = 0, levels = 0, categories = 0;
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(TarnGetMaxTraceCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 128);
    EXPECT_EQ(TarnGetTraceCategories(master_, &levels, &categories), TARN_S_OK);
    EXPECT_EQ(levels, 4);
    EXPECT_EQ(categories, 0xFFFF);

    EXPECT_EQ(TarnSetMaxTraceCount(master_, 20), TARN_S_OK);
    // Levels 3 is 1 + 2, trace and information plus warnings without errors. The trace is off
    // here, so the setters only store their values and nothing restarts.
    EXPECT_EQ(TarnSetTraceCategories(master_, 3, 0x0020), TARN_S_OK);
    EXPECT_EQ(TarnGetMaxTraceCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 20);
    EXPECT_EQ(TarnGetTraceCategories(master_, &levels, &categories), TARN_S_OK);
    EXPECT_EQ(levels, 3);
    EXPECT_EQ(categories, 0x0020);

    EXPECT_EQ(TarnGetTraceMode(master_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetMaxTraceCount(master_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetTraceCategories(master_, &levels, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnAddTraceMessage(master_, 1, 2), TARN_E_NOT_IMPLEMENTED);
    // One above a live handle is no master, so the call fails at the handle and does not reach the
    // trace.
    EXPECT_EQ(TarnSetTraceMode(master_ + 1, 1, 0), TARN_E_BAD_OBJECT);
}

TEST_F(Trace, WithTheEventHandlersOwnClientsAStartTurnsTheTraceOnWithNoLinesYet)
{
    EXPECT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK);
    std::uint16_t mode = 9;
    // The getter returns the mode itself, so 1 is compared as a value and not as a result code.
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 1);
    EXPECT_EQ(mode, 1);
    char line[64];
    std::uint32_t length = 0;
    // Level and category may be null when the caller wants only the text. An empty trace that is
    // on gives the success code 2, unlike the failure 0x8045 of a trace that is off.
    EXPECT_EQ(TarnGetLastError(master_, nullptr, nullptr, line, sizeof(line), &length),
              TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(TarnSetTraceMode(master_, 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 0);
}

TEST_F(Trace, AStartAsksForOneFilterPerModuleOfTheChosenCategories)
{
    install_fake();
    struct Case {
        std::uint16_t levels;
        std::uint16_t categories;
        std::size_t filters;
        std::uint32_t nibble;
    };
    // All categories give one filter for each module number from 0x00 to 0x7F, thus 128. Category
    // 0x0002 has the single module 0x14, and 0x1000 has 0x2C and 0x31. Levels 0 still asks for all
    // 128 filters, with an empty severity nibble, whereas categories 0 asks for none.
    const Case cases[] = {
        {4, 0xFFFF, 128, 0x1}, {7, 0xFFFF, 128, 0xF}, {0, 0xFFFF, 128, 0x0},
        {2, 0x0002, 1, 0x2},   {1, 0x1000, 2, 0xC},   {4, 0x0000, 0, 0x1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + "/" + std::to_string(c.categories));
        ASSERT_EQ(TarnSetTraceCategories(master_, c.levels, c.categories), TARN_S_OK);
        ASSERT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK);
        ASSERT_EQ(fake_.filters.size(), c.filters);
        for (std::size_t m = 0; m < fake_.filters.size(); ++m) {
            EXPECT_EQ(fake_.filters[m].first >> 28, c.nibble);
            // The mask covers just the module bits, so the event number in the low 16 bits plays
            // no part in the module match.
            EXPECT_EQ(fake_.filters[m].second, 0x07FF0000u);
            EXPECT_NE(
                tracelog_module_category((fake_.filters[m].first >> 16) & 0x7FF) & c.categories, 0);
        }
        // The client's capacity is the maximum count itself; the 100 extra entries belong to the
        // sync queue.
        EXPECT_EQ(fake_.capacity, 128u);
        // Stopping in each round lets the next round change the settings with the trace off.
        // Otherwise the change would restart it, and the start after that would do nothing.
        ASSERT_EQ(TarnSetTraceMode(master_, 0, 0), TARN_S_OK);
    }
    EXPECT_EQ(fake_.created, fake_.destroyed);
    EXPECT_EQ(fake_.attached, fake_.detached);
}

TEST_F(Trace, ModesAndRestarts)
{
    install_fake();
    std::uint16_t mode = 0;
    ASSERT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK);
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 1);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK); // on already: nothing happens
    // A mode other than 0 and 1 succeeds without effect, so the number of created clients stays at
    // 1 after three calls.
    EXPECT_EQ(TarnSetTraceMode(master_, 2, 0), TARN_S_OK);
    EXPECT_EQ(fake_.created, 1);
    // A new count restarts the running trace with it.
    ASSERT_EQ(TarnSetMaxTraceCount(master_, 40), TARN_S_OK);
    // The restart is one stop and one start: the second client is created and the first destroyed,
    // leaving one alive.
    EXPECT_EQ(fake_.created, 2);
    EXPECT_EQ(fake_.destroyed, 1);
    EXPECT_EQ(fake_.capacity, 40u);
    ASSERT_EQ(TarnSetTraceMode(master_, 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 0);
    EXPECT_EQ(fake_.destroyed, 2);
    // A failing start leaves it off.
    fake_.create_result = TARN_E_NO_MEMORY;
    // The client's error comes through unchanged as the result of switching on, and the mode read
    // afterwards must still be 0.
    EXPECT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_E_NO_MEMORY);
    EXPECT_EQ(TarnGetTraceMode(master_, &mode), 0);
}

TEST_F(Trace, LinesOfDeliveredEvents)
{
    install_fake();
    ASSERT_EQ(TarnSetTraceCategories(master_, 7, 0xFFFF), TARN_S_OK);
    ASSERT_EQ(TarnSetTraceMode(master_, 1, 0), TARN_S_OK);
    char line[128];
    std::uint32_t length = 0;
    std::uint16_t level = 0, category = 0;
    EXPECT_EQ(TarnGetLastError(master_, &level, &category, line, sizeof(line), &length),
              TARN_S_NO_MORE_ITEMS);

    // Severity 0x4 gives level 1 and the letter T, module 0x02 gives category 0x0020, and p1 is
    // the 42 that format_module_2 puts in the text.
    deliver({0x40020005, 42, 0, 0}); // information of module 0x02
    ASSERT_EQ(TarnGetLastError(master_, &level, &category, line, sizeof(line), &length),
              TARN_S_STATE_CHANGED);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(category, 0x0020);
    // The time is the wall clock and cannot be predicted, so only its form of 16 uppercase digits
    // is checked.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[00000000\]\[T\]\[[0-9A-F]{16}\]Master: master event 42)")))
        << line;
    EXPECT_EQ(length, std::strlen(line));

    // Module 0x23 falls into External, and format_module_2 ignores it, so the line is the bare
    // prefix with its trailing space.
    deliver({0x10230001, 0, 0, 0}); // error of a module without texts
    ASSERT_EQ(TarnGetLastError(master_, &level, &category, line, sizeof(line), &length),
              TARN_S_STATE_CHANGED);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(category, 0x2000);
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\[00000000\]\[E\]\[[0-9A-F]{16}\]External: )")))
        << line;
    EXPECT_EQ(length, std::strlen(line));

    // Too small for the prefix: the event is taken, the length left alone.
    deliver({0x20020001, 1, 0, 0});
    // A value no line here could have, to show that the length is not written.
    length = 777;
    // Even the shortest prefix starts with 10 + 3 + 18 characters, so 12 bytes cannot hold it.
    char small[12];
    EXPECT_EQ(TarnGetLastError(master_, &level, nullptr, small, sizeof(small), &length),
              TARN_S_STATE_CHANGED);
    // The level is reported even though the text did not fit, so the caller still learns how
    // severe the lost line was.
    EXPECT_EQ(level, 2);
    EXPECT_EQ(length, 777u);
    // A larger buffer does not bring the event back: it was used up by the fetch before, and a
    // caller must offer enough room the first time.
    EXPECT_EQ(TarnGetLastError(master_, &level, nullptr, line, sizeof(line), &length),
              TARN_S_NO_MORE_ITEMS);
    ASSERT_EQ(TarnSetTraceMode(master_, 0, 0), TARN_S_OK);
}

} // namespace
