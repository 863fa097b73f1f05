// Watchdogs on the real task engine with a clock of the test's own: expiry and recovery with their
// events in order, the defaults that reach the outputs and the inputs (the watchdog's own over
// the ENI's), the state word, a caller's queue, the ENI's default elements and the release.
#include "core/handles/handles_services.h"
#include "master/systime/systime_services.h"
#include "master/xml/xml.h"
#include "process/image/pi.h"
#include "process/update/piupdate.h"
#include "process/vars/pivars.h"
#include "process/watchdog/watchdog.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/task_test_support.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace task_script;

// Carries the address of a Script as its argument; on_rt_task runs that script, which is how a
// lambda of a test gets onto the RT executor.
inline constexpr TaskService<0x7E0040> SVC_TEST_ON_RT{};
// Shared by the body and the barrier of on_rt, so both are posted to the same executor with the
// same settings.
const TARN_TASK_DESC kOnRt = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_TEST_ON_RT.id};

// The fake clock counts nanoseconds while SVC_WATCHDOG_SET_TIMEOUT takes milliseconds: a time-out
// of 10 passes after advance(10 * kMs).
constexpr std::uint64_t kMs = 1000000;
constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;

// The master's local time as the test moves it, and the timers that wait for it (RT only).
struct FakeTime {
    // The address of a Timer is the handle that start gives out and stop takes back, cast through
    // TARN_SYSTIME_TIMER.
    struct Timer {
        TARN_TASK_NODE* node;
        std::uint64_t due;
        bool running;
    };
    // Has no lock. advance changes it on RT, and the test thread waits in on_rt until that is
    // done.
    std::uint64_t now = 0;
    // A deque, because push_back leaves the addresses of its elements valid; a vector could move
    // them and break the handles given out. Entries are never erased, so a stopped timer's handle
    // stays good, and an empty deque means that no timer was ever started.
    std::deque<Timer> timers;

    static FakeTime* of(void* context) { return static_cast<FakeTime*>(context); }
    // The delay is relative: started at 10 ms with a delay of 10 ms, the timer is due at 20 ms.
    // The second 64-bit value is ignored, so each start gives at most one firing.
    static TARN_RESULT start(TARN_ENV*, void* context, TARN_TASK_NODE* node, std::uint64_t delay,
                             std::uint64_t, TARN_SYSTIME_TIMER** timer)
    {
        FakeTime* self = of(context);
        self->timers.push_back({node, self->now + delay, true});
        *timer = reinterpret_cast<TARN_SYSTIME_TIMER*>(&self->timers.back());
        return TARN_S_OK;
    }
    // Completes at once: the queue and the request are ignored, and the answer is TARN_S_OK rather
    // than pending. The entry is marked and kept, so that advance passes over it.
    static TARN_RESULT stop(TARN_ENV*, void*, TARN_SYSTIME_TIMER* timer, TARN_SYNC_QUEUE**,
                            TARN_ASYNC_REQUEST**)
    {
        reinterpret_cast<Timer*>(timer)->running = false;
        return TARN_S_OK;
    }
    // Turns the relative time-out into an absolute expiry on the same clock that local_time
    // reports, so comparing the two makes sense: 10 ms set at 20 ms expires at 30 ms.
    static TARN_RESULT set_deadline(TARN_ENV*, void* context, TARN_DEADLINE* deadline,
                                    std::uint64_t timeout, std::uint32_t, std::uint32_t)
    {
        deadline->timeout = timeout;
        deadline->expiry = of(context)->now + timeout;
        return TARN_S_OK;
    }
    static TARN_RESULT local_time(TARN_ENV*, void* context, std::uint64_t* time)
    {
        *time = of(context)->now;
        return TARN_S_OK;
    }
    // Moves the time on; every timer that is due posts its node once.
    void advance(TARN_ENV* env, std::uint64_t by)
    {
        // Moved before the timers are looked at, so a task posted below that asks for the local
        // time reads the new value.
        now += by;
        for (Timer& t : timers) {
            if (t.running && t.due <= now) {
                // The due time stays in the past, so without this the same entry would post its
                // node again on every later advance. It also means that one long step fires a
                // timer once, however many time-outs it spans.
                t.running = false;
                service_call(env, SVC_TASK_POST_NODE, t.node);
            }
        }
    }
};

// Stands in for the event handler and keeps what was raised in order. Events may come from an
// executor thread while the test thread reads them, hence the mutex.
struct Raised {
    std::mutex mutex;
    std::vector<TARN_EVENT> events;
    static TARN_RESULT raise(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                             std::uint32_t p2, std::uint32_t p3)
    {
        auto* self = static_cast<Raised*>(context);
        std::lock_guard lock(self->mutex);
        self->events.push_back({code, p1, p2, p3});
        return TARN_S_OK;
    }
    // Reduces the record to the p1 values of the watchdog's status event, in the order raised: 1
    // for an expiry, 0 for the recovery. An expiry, a recovery and another expiry read {1, 0, 1}.
    std::vector<std::uint32_t> status()
    {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> out;
        for (const TARN_EVENT& e : events) {
            if (e.code == TARN_EVT_WATCHDOG_STATUS) {
                out.push_back(e.p1);
            }
        }
        return out;
    }
    // Returns copies, so the caller can go through them without holding the mutex.
    std::vector<TARN_EVENT> with(std::uint32_t code)
    {
        std::lock_guard lock(mutex);
        std::vector<TARN_EVENT> out;
        for (const TARN_EVENT& e : events) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }
};

// The argument is the address of a Script on the stack of on_rt, which therefore has to wait until
// the script has run. The result handed to the task is not passed on; the script is started with
// TARN_S_OK.
TARN_RESULT on_rt_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return reinterpret_cast<Script*>(argument)->run(env, TARN_S_OK);
}

const TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_XML, "XML parser", xml_module_entry},
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    {TARN_MODULE_PIUPDATE, "process-image update", piupdate_module_entry},
    {TARN_MODULE_WATCHDOG, "watchdog", watchdog_module_entry},
};

// Two LRW commands of 4 and 2 bytes in one frame image at byte 0 of both areas: their data at
// bytes 26..29 and 42..43. The first carries the ENI's defaults.
std::string document(const std::string& defaults)
{
    // The offsets name the datagrams, not their data. An EtherCAT datagram header is 10 bytes, so
    // offset 16 puts the data at byte 26 and offset 32 puts it at 42. The first datagram ends at
    // 16 + 10 + 4 + 2 (working counter) = 32, where the second begins. Changing a length or an
    // offset means changing the byte numbers used in the tests.
    return "<EtherCATConfig><Config><Cyclic><CycleTime>1000</CycleTime><Frame>"
           "<Cmd><State>OP</State><Cmd>12</Cmd><Addr>65536</Addr><DataLength>4</DataLength>"
           "<Cnt>3</Cnt><InputOffs>16</InputOffs><OutputOffs>16</OutputOffs>" +
           defaults +
           "</Cmd><Cmd><State>OP</State><Cmd>12</Cmd><Addr>65540</Addr><DataLength>2</DataLength>"
           "<Cnt>3</Cnt><InputOffs>32</InputOffs><OutputOffs>32</OutputOffs></Cmd></Frame>"
           "</Cyclic><ProcessImage><Inputs><ByteSize>64</ByteSize></Inputs><Outputs><ByteSize>64"
           "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
}

// The output mask has one byte of FF, so byte 27 becomes 0xA2 ORed with its current value, while
// bytes 26, 28 and 29 are forced to 0xA1, 0xA3 and 0xA4. The inputs have no mask, so all four of
// their bytes are forced.
const std::string kDefaults = "<OutputDefaultData>A1A2A3A4</OutputDefaultData>"
                              "<OutputDefaultDataMask>00FF0000</OutputDefaultDataMask>"
                              "<InputDefaultData>B1B2B3B4</InputDefaultData>";

// Gives each test a running engine with a master whose clock, timers and event handler are
// replaced by time_ and raised_. The tests call the master services from the test thread, where a
// blocking attach, detach or reset may wait for RT, and use on_rt for what has to run on RT
// itself.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module list and the master services have to be in place before start and
        // create_master, which build the environments from them.
        engine_.extra_modules.assign(std::begin(kModules), std::end(kModules));
        engine_.master_services = {SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_CONFIG_LOAD.id,
                                   SVC_MASTER_EVT_CONFIG_UNLOAD.id};
        ASSERT_EQ(engine_.start(), TARN_S_OK);
        ASSERT_EQ(engine_.create_master(), TARN_S_OK);
        master_ = engine_.master;
        rt_ = engine_.executor(TARN_EXECUTOR_RT);
        ASSERT_NE(rt_, nullptr);
        engine_.implement_everywhere(SVC_TEST_ON_RT, on_rt_task, nullptr);
        // The replacements go in before the open event is broadcast, so whatever reacts to it
        // already finds the fake clock and the event record.
        engine_.implement_everywhere(SVC_EVENTHANDLER_RAISE, Raised::raise, &raised_);
        engine_.implement_everywhere(SVC_SYSTIME_TIMER_START, FakeTime::start, &time_);
        engine_.implement_everywhere(SVC_SYSTIME_TIMER_STOP, FakeTime::stop, &time_);
        engine_.implement_everywhere(SVC_SYSTIME_SET_DEADLINE, FakeTime::set_deadline, &time_);
        engine_.implement_everywhere(SVC_SYSTIME_GET_LOCAL_TIME, FakeTime::local_time, &time_);
        ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_OPEN), TARN_S_OK);
    }

    void TearDown() override
    {
        // The fixture owns the area clients that writer made. They go while the engine still runs,
        // since destroying them is itself a service call.
        for (TARN_PI_AREA_CLIENT* client : clients_) {
            service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, client,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        // Besides the configuration this gives back a detached watchdog that a test has left
        // behind, as the test of the inputs does.
        unload();
        // Has to come before the members are destroyed: the handlers registered in SetUp hold the
        // addresses of raised_ and time_.
        engine_.stop();
    }

    // The XML reading and the load, as the configurator raises them, without its request.
    TARN_RESULT load(const std::string& text)
    {
        TARN_RESULT result = service_call_upward(master_, SVC_XML_PARSER_CREATE, 0);
        if (TARN_SUCCEEDED(result)) {
            result = service_call_upward(master_, SVC_XML_PARSE, text.data(),
                                         static_cast<std::uint32_t>(text.size()), std::uint8_t{1});
            // Runs after a failed parse too, and its own result is dropped so that the parse error
            // is what load returns.
            service_call_upward(master_, SVC_XML_PARSER_DESTROY);
        }
        // A document that could not be read is not loaded; the caller gets the error of the
        // parser.
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master_, SVC_MASTER_EVT_CONFIG_LOAD,
                                       static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                       static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        return result;
    }
    // What the reading failed with (the XML module's event says it), else the load's result.
    TARN_RESULT load_error(const std::string& text)
    {
        const TARN_RESULT result = load(text);
        // Returns from its first pass, so the loop just means "the first such event, if there is
        // one". An error recorded by an earlier load would be found as well, so the record has to
        // be cleared between loads.
        for (const TARN_EVENT& e : raised_.with(TARN_EVENT_XML_PARSE_ERROR)) {
            return static_cast<TARN_RESULT>(e.p1);
        }
        return result;
    }
    void unload()
    {
        // The result is dropped because unload is also called with nothing loaded: after a load
        // that failed, and again from TearDown when a test has unloaded already. Without a queue
        // and a request the release is over on return.
        service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD,
                          static_cast<TARN_SYNC_QUEUE*>(nullptr),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // A writer of the area on bytes [first, first + count), as an application's client is (in the
    // inputs above the frame images' writers, whose received data it stands for).
    TARN_PI_AREA_CLIENT* writer(std::uint32_t area, std::uint32_t first, std::uint32_t count)
    {
        TARN_PI_AREA_CLIENT* client = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &client,
                               TARN_PI_CLIENT_WRITER | area, area == kIn ? 72u : 70u),
                  TARN_S_OK);
        // The mapping counts in bits: bytes 26 to 29 are offset 208, size 32. Without a queue it
        // is complete on return, so the client can be attached or written through at once.
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, client, 8 * first, 8 * count,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // Handed to TearDown for destruction; a test must not destroy the client itself.
        clients_.push_back(client);
        return client;
    }
    void put(TARN_PI_AREA_CLIENT* client, std::vector<std::uint8_t> bytes)
    {
        // READ is meant from the image's side: it takes the bytes out of the buffer into the
        // image. No length is passed, so the vector must hold as many bytes as the client maps.
        // Called in the master environment this does not serve as a re-arming exchange, since the
        // watchdog's hooks run on RT; the expiry test relies on that.
        ASSERT_EQ(
            service_call(master_, SVC_PI_READ_ATTACHED, client, static_cast<void*>(bytes.data())),
            TARN_S_OK);
    }
    std::vector<std::uint8_t> image(std::uint32_t area, std::uint32_t first, std::uint32_t count)
    {
        TARN_PI_AREA_CLIENT* reader = nullptr;
        // The calls below are not checked. If one fails, the filler stays in the result and the
        // comparison in the test shows it, where zeros might pass for image data.
        std::vector<std::uint8_t> bytes(count, 0xEE);
        service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &reader, TARN_PI_CLIENT_READER | area);
        service_call(master_, SVC_PI_AREA_CLIENT_MAP, reader, 8 * first, 8 * count,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        // The counterpart of the call in put: WRITE_ATTACHED brings the image's bytes into the
        // buffer. The reader is made for this one look and destroyed again, so it never joins
        // clients_.
        service_call(master_, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(bytes.data()));
        service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, reader,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return bytes;
    }

    // Runs f on RT, then waits until RT has also run whatever f posted there.
    template <typename F> void on_rt(F f)
    {
        // Two latches, because the end of f is not the end of its work: advance, for instance,
        // merely posts the nodes of the due timers. The barrier is posted once f has returned,
        // hence behind those nodes, and its run tells that they are done.
        TestLatch ran(1);
        TestLatch drained(1);
        // Captures by reference, as the barrier does; both scripts and latches live on this stack
        // frame, and the waits below keep it alive while RT uses them.
        auto body = script([&](TARN_ENV* env) {
            f(env);
            ran.count_down();
            return TARN_S_OK;
        });
        auto barrier = script([&](TARN_ENV*) {
            drained.count_down();
            return TARN_S_OK;
        });
        ASSERT_EQ(service_call(master_, SVC_TASK_POST, &kOnRt,
                               reinterpret_cast<std::uintptr_t>(&body), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        ASSERT_TRUE(ran.wait_for(10s));
        ASSERT_EQ(service_call(master_, SVC_TASK_POST, &kOnRt,
                               reinterpret_cast<std::uintptr_t>(&barrier), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        ASSERT_TRUE(drained.wait_for(10s));
    }
    void advance(std::uint64_t ns)
    {
        // Runs on RT because the timers are started and stopped there; on return the expiries that
        // this step caused are over, so a test can compare the image directly.
        on_rt([&](TARN_ENV* env) { time_.advance(env, ns); });
    }

    TARN_WATCHDOG* create(std::uint32_t flags, TARN_SYNC_QUEUE* queue = nullptr)
    {
        TARN_WATCHDOG* made = nullptr;
        EXPECT_EQ(service_call(master_, SVC_WATCHDOG_CREATE, flags, queue, &made), TARN_S_OK);
        return made;
    }
    // Reading changes the state: GET_STATUS clears TARN_WATCHDOG_STATE_RESET_DONE, so two calls in
    // a row can differ. A test that needs the bit has to look at the first answer.
    std::uint32_t state(TARN_WATCHDOG* watchdog)
    {
        std::uint32_t word = 0;
        std::uint32_t result = 0;
        EXPECT_EQ(service_call(master_, SVC_WATCHDOG_GET_STATUS, watchdog, &word, &result),
                  TARN_S_OK);
        return word;
    }

    // Declared first and so destroyed last, after the clock and the event record that its handlers
    // point to; the stop in TearDown is what ends their use in time.
    TaskEngine engine_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* rt_ = nullptr;
    FakeTime time_;
    Raised raised_;
    std::vector<TARN_PI_AREA_CLIENT*> clients_;
};

// The clock in this test: armed at 0, nothing at 9 ms, expiry at 10 and again at 20. The exchange
// at 20 moves the deadline to 30, so 29 is quiet; the reset at 29 moves it to 39, so 38 is quiet.
// After the detach the step to 88 ms changes nothing.
TEST_F(WatchdogTest, ExpiryPutsTheDefaultsIntoTheOutputsAndRecoveryIsReportedInOrder)
{
    // Comes before the attach, which is when the ENI's defaults are taken up.
    ASSERT_EQ(load(document(kDefaults)), TARN_S_OK);
    TARN_PI_AREA_CLIENT* outputs = writer(kOut, 26, 4);
    put(outputs, {0x11, 0x22, 0x33, 0x44});
    TARN_WATCHDOG* watchdog = create(0);
    ASSERT_NE(watchdog, nullptr);
    // The time-out and the own defaults have to be set before the attach; afterwards both are
    // refused with TARN_E_BUSY.
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_SET_TIMEOUT, watchdog, 10u), TARN_S_OK);
    // Its own default of the first byte: 0xC0, the low four bits kept.
    const std::uint8_t value = 0xC0;
    const std::uint8_t mask = 0x0F;
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog, kOut, 8u * 26, 8u,
                           static_cast<const void*>(&value), static_cast<const void*>(&mask)),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, outputs, kOut),
              TARN_S_OK);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_ATTACHED);
    // While attached its defaults stand still.
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog, kOut, 0u, 8u,
                           static_cast<const void*>(&value), static_cast<const void*>(&mask)),
              TARN_E_BUSY);

    advance(9 * kMs);
    EXPECT_EQ(image(kOut, 26, 4), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_TRUE(raised_.status().empty());
    advance(1 * kMs);
    // Own default over the first byte, the ENI's (0xA2 ORed with the kept 0x22, then forced 0xA3
    // and 0xA4) over the others.
    EXPECT_EQ(image(kOut, 26, 4), (std::vector<std::uint8_t>{0xC1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(raised_.status(), (std::vector<std::uint32_t>{1}));

    // Without an exchange the defaults go in again a time-out later: disabled, then enabled.
    put(outputs, {0x11, 0x22, 0x33, 0x44});
    advance(10 * kMs);
    EXPECT_EQ(image(kOut, 26, 4), (std::vector<std::uint8_t>{0xC1, 0xA2, 0xA3, 0xA4}));
    // The second expiry adds two entries, not one: the attachment leaves force, which reports 0,
    // before it is put in force again and reports 1.
    EXPECT_EQ(raised_.status(), (std::vector<std::uint32_t>{1, 0, 1}));

    // An exchange of the client re-arms it, and the recovery is reported.
    on_rt([&](TARN_ENV* env) {
        std::uint8_t bytes[4] = {0x55, 0x66, 0x77, 0x88};
        // Made on RT, unlike put, so that the watchdog's exchange hook sees it. The new bytes also
        // replace the defaults in the image.
        service_call_or_chain(env, SVC_PI_READ_ATTACHED, outputs, static_cast<void*>(bytes));
    });
    EXPECT_EQ(raised_.status(), (std::vector<std::uint32_t>{1, 0, 1, 0}));
    advance(9 * kMs);
    EXPECT_EQ(image(kOut, 26, 4), (std::vector<std::uint8_t>{0x55, 0x66, 0x77, 0x88}));
    // A reset re-arms it as well; then the detach takes the attachment out of force.
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_RESET, watchdog), TARN_S_OK);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_ATTACHED | TARN_WATCHDOG_STATE_RESET_DONE);
    // The same call as above with another answer: the first one has cleared the reset bit.
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_ATTACHED);
    advance(9 * kMs);
    EXPECT_EQ(raised_.status().size(), 4u);
    // A broadcast, since the detach is served as an event whose handlers all run.
    ASSERT_EQ(service_broadcast(master_, SVC_WATCHDOG_DETACH, watchdog), TARN_S_OK);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_DETACHED);
    advance(50 * kMs);
    EXPECT_EQ(image(kOut, 26, 4), (std::vector<std::uint8_t>{0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_DESTROY, watchdog), TARN_S_OK);
}

TEST_F(WatchdogTest, AnExpiryOfTheInputsPatchesTheDataOfTheLastRefresh)
{
    ASSERT_EQ(load(document(kDefaults)), TARN_S_OK);
    TARN_PI_AREA_CLIENT* inputs = writer(kIn, 26, 4);
    // As the cyclic update makes them: no timer, no re-arm by exchanges, no event.
    TARN_WATCHDOG* watchdog =
        create(TARN_WATCHDOG_FLAG_NO_EXCHANGE_REARM | TARN_WATCHDOG_FLAG_NO_EVENT);
    // Value 0 with keep 0xFF gives 0x00 | (0xFF & x) = x: the byte stays as it is. As an own
    // default it also shuts out the ENI's 0xB4 for byte 29.
    const std::uint8_t keep = 0xFF;
    const std::uint8_t none = 0x00;
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog, kIn, 8u * 29, 8u,
                           static_cast<const void*>(&none), static_cast<const void*>(&keep)),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, inputs, kIn),
              TARN_S_OK);
    put(inputs, {0x01, 0x02, 0x03, 0x04});
    on_rt([&](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_WATCHDOG_REFRESH, watchdog), TARN_S_OK);
    });
    // Makes the image differ from the refreshed data. Had the expiry patched the current image,
    // byte 29 would read 0xEE below instead of 0x04.
    put(inputs, {0xEE, 0xEE, 0xEE, 0xEE});
    on_rt([&](TARN_ENV* env) {
        EXPECT_EQ(service_call(env, SVC_WATCHDOG_EXPIRE, watchdog, std::uint8_t{0}), TARN_S_OK);
    });
    // The ENI's input defaults (no mask: forced) and its own byte kept from the last refresh.
    EXPECT_EQ(image(kIn, 26, 4), (std::vector<std::uint8_t>{0xB1, 0xB2, 0xB3, 0x04}));
    EXPECT_TRUE(raised_.status().empty());
    advance(1000 * kMs);
    // Timers are never removed from the record, so empty proves that none was started, not just
    // that none is running.
    EXPECT_TRUE(time_.timers.empty());
    ASSERT_EQ(service_broadcast(master_, SVC_WATCHDOG_DETACH, watchdog), TARN_S_OK);
}

TEST_F(WatchdogTest, TheStateWordFollowsEveryOperationAndRefusesWhatDoesNotFit)
{
    ASSERT_EQ(load(document("")), TARN_S_OK);
    TARN_PI_AREA_CLIENT* outputs = writer(kOut, 26, 4);
    TARN_WATCHDOG* watchdog = create(0);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_DETACHED);
    // A detached watchdog's reset and detach do nothing.
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_RESET, watchdog), TARN_S_OK);
    EXPECT_EQ(service_broadcast(master_, SVC_WATCHDOG_DETACH, watchdog), TARN_S_OK);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_DETACHED);
    const std::uint8_t byte = 0;
    // The services are called while the array is built, in the order written and on a detached
    // watchdog; the loop below just compares. The area flag 1 in the second case names neither
    // inputs nor outputs.
    struct Case {
        const char* what;
        TARN_RESULT result;
        TARN_RESULT expected;
    } cases[] = {
        {"no data",
         service_call(master_, SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog, kOut, 0u, 8u,
                      static_cast<const void*>(nullptr), static_cast<const void*>(&byte)),
         TARN_E_INVALID_POINTER},
        {"no area",
         service_call(master_, SVC_WATCHDOG_SET_DEFAULT_VALUE, watchdog, 1u, 0u, 8u,
                      static_cast<const void*>(&byte), static_cast<const void*>(&byte)),
         TARN_E_INVALID_ARGUMENTS},
        {"no bits", service_call(master_, SVC_WATCHDOG_CLEAR_DEFAULT_VALUE, watchdog, kOut, 0u, 0u),
         TARN_E_INVALID_ARGUMENTS},
        {"no watchdog",
         service_call(master_, SVC_WATCHDOG_RESET, static_cast<TARN_WATCHDOG*>(nullptr)),
         TARN_E_INVALID_POINTER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, outputs, kOut),
              TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, outputs, kOut),
              TARN_E_BUSY);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_SET_TIMEOUT, watchdog, 5u), TARN_E_BUSY);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_DESTROY, watchdog), TARN_E_BUSY);
    // A time-out of 0 starts no timer: a reset only re-arms, nothing ever expires by itself.
    EXPECT_TRUE(time_.timers.empty());
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_RESET, watchdog), TARN_S_OK);
    EXPECT_EQ(state(watchdog) & TARN_WATCHDOG_STATE_RESET_DONE, TARN_WATCHDOG_STATE_RESET_DONE);
    EXPECT_EQ(state(watchdog) & TARN_WATCHDOG_STATE_RESET_DONE, 0u);
    // A configuration release keeps an attached watchdog (without attachments) and destroys a
    // detached one.
    const TARN_HANDLE idle = watchdog_handle(create(0));
    const TARN_HANDLE kept = watchdog_handle(watchdog);
    void* object = nullptr;
    // Shows that the handle is valid beforehand; otherwise the failed lookup after the release
    // would prove nothing.
    ASSERT_EQ(service_call(master_, SVC_HANDLE_LOOKUP, idle, TARN_HANDLE_KIND_WATCHDOG, &object),
              TARN_S_OK);
    unload();
    EXPECT_EQ(service_call(master_, SVC_HANDLE_LOOKUP, idle, TARN_HANDLE_KIND_WATCHDOG, &object),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(service_call(master_, SVC_HANDLE_LOOKUP, kept, TARN_HANDLE_KIND_WATCHDOG, &object),
              TARN_S_OK);
    // The state word does not follow the loss of the attachments, so the watchdog still has to be
    // detached before it can be destroyed.
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_ATTACHED);
    ASSERT_EQ(service_broadcast(master_, SVC_WATCHDOG_DETACH, watchdog), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_DESTROY, watchdog), TARN_S_OK);
}

TEST_F(WatchdogTest, WithTheCallersQueueTheOperationsFinishWhenTheCallerRunsIt)
{
    ASSERT_EQ(load(document("")), TARN_S_OK);
    TARN_PI_AREA_CLIENT* outputs = writer(kOut, 26, 4);
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(master_, SVC_SYNCQUEUE_CREATE, 4u, &queue), TARN_S_OK);
    TARN_WATCHDOG* watchdog = create(0, queue);
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, outputs, kOut),
              TARN_S_PENDING);
    // Holds however fast RT is: the completion is a task on the caller's queue, and nobody has run
    // that queue yet.
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_ATTACHING);
    // The completion reports the watchdog's handle on the queue.
    ASSERT_EQ(service_call(master_, SVC_SYNCQUEUE_WAIT, queue, 10000u,
                           std::uintptr_t{watchdog_handle(watchdog)},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    std::uint32_t word = 0;
    // Starts as a value that is not TARN_S_OK, so the comparison below shows that the service has
    // written it.
    std::uint32_t result = 0xFFFF;
    ASSERT_EQ(service_call(master_, SVC_WATCHDOG_GET_STATUS, watchdog, &word, &result), TARN_S_OK);
    EXPECT_EQ(word, TARN_WATCHDOG_STATE_ATTACHED);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(service_broadcast(master_, SVC_WATCHDOG_DETACH, watchdog), TARN_S_PENDING);
    ASSERT_EQ(service_call(master_, SVC_SYNCQUEUE_WAIT, queue, 10000u,
                           std::uintptr_t{watchdog_handle(watchdog)},
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(state(watchdog), TARN_WATCHDOG_STATE_DETACHED);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_DESTROY, watchdog), TARN_S_OK);
    // Released after the watchdog, which was given the queue at creation and completes its
    // operations on it.
    service_call(master_, SVC_SYNCQUEUE_RELEASE, queue);
}

TEST_F(WatchdogTest, TheEnisDefaultElementsAreCheckedAsTheyAreRead)
{
    struct Case {
        const char* what;
        std::string defaults;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"default data of another length", "<InputDefaultData>0102</InputDefaultData>",
         TARN_E_CONFIG_VERIFICATION},
        {"Data and default data", "<Data>01020304</Data>", TARN_E_CONFIG_VERIFICATION},
        {"a mask alone adds nothing", "<OutputDefaultDataMask>FFFFFFFF</OutputDefaultDataMask>",
         TARN_S_OK},
        {"default data without its mask", "<OutputDefaultData>01020304</OutputDefaultData>",
         TARN_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // load_error returns the first parse error on record, so one left from the case before
        // would be taken for this case's result.
        raised_.events.clear();
        EXPECT_EQ(load_error(document(c.defaults)), c.result);
        unload();
    }
}

TEST_F(WatchdogTest, AWatchdogWhoseHandleCannotBeRegisteredIsNotMade)
{
    static auto refuse = [](TARN_ENV*, void*, void*, TARN_HANDLE_KIND, void*, std::uint32_t,
                            TARN_HANDLE*) -> TARN_RESULT { return TARN_E_NO_MEMORY; };
    // Kept in a variable because unregistering has to name the same function pointer as
    // registering. The lambda captures nothing, which is what allows the conversion.
    TARN_RESULT(*handler)
    (TARN_ENV*, void*, void*, TARN_HANDLE_KIND, void*, std::uint32_t, TARN_HANDLE*) = refuse;
    ASSERT_EQ(env_register_handler(master_, SVC_HANDLE_REGISTER, handler, nullptr, 200), TARN_S_OK);
    TARN_WATCHDOG* made = nullptr;
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_CREATE, 0u, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           &made),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(made, nullptr);
    // Removed before the next create, which needs a registration that succeeds.
    env_unregister_handler(master_, SVC_HANDLE_REGISTER, handler, nullptr);
    // The pool took it back: the next one is made from the same record.
    TARN_WATCHDOG* next = create(0);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(watchdog_handle(next), 0u);
    EXPECT_EQ(service_call(master_, SVC_WATCHDOG_DESTROY, next), TARN_S_OK);
}

} // namespace

namespace {

TEST_F(WatchdogTest, TheModulesEventsHaveTheirTexts)
{
    // The parameters 1, 2 and 3 are all different, so the expected text also checks that cyclic,
    // frame and command are not swapped.
    const TARN_EVENT event = {TARN_EVT_WATCHDOG_INPUT_OFFSET, 1, 2, 3};
    char text[160] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(service_call_or_chain(engine_.root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, text,
                                    std::uint32_t{sizeof(text)}, &length),
              TARN_S_OK);
    EXPECT_STREQ(text, "Watchdog module: failed to get command offset in pi inputs, cyclic 1 "
                       "frame 2 command 3");
    // The reported length leaves out the terminating null.
    EXPECT_EQ(length, std::strlen(text));
}

} // namespace
