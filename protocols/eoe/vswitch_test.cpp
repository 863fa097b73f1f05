// The virtual switch on a root, a master and a WORK environment: its ports joined, the addresses
// it learns and forgets, the ports each frame reaches with their frame numbers, refused sizes, a
// table that stays bounded under a flood of new addresses, and its frame buffers. Tasks that the
// switch posts to WORK run at once in the WORK environment.
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "protocols/eoe/vswitch.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/params_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace {

// The tests drive the real switch module through its services and replace its neighbours with
// fakes that write into one shared World. Joins and the unload go in at the master; the fake post
// runs their tasks in the WORK environment before it returns, so their effects can be checked on
// the next line. Frames go in at WORK through the fixture's forward, which empties the records
// first, and then reached, count and the records themselves show what that one frame caused.
struct Event {
    std::uint32_t code, p1, p2, p3;
};
// One delivery the switch raised and the handler accepted. The bytes are copied, because the frame
// is valid only during the event.
struct Delivery {
    std::uint16_t station;
    std::uint8_t frame_number;
    std::vector<std::uint8_t> frame;
};

// All that the fakes record or obey during one test. The fixture owns it and the fakes reach it
// through g_world.
struct World {
    TARN_ENV* work = nullptr;
    std::vector<Event> events;
    std::vector<Delivery> deliveries;
    // Points into the switch's own master state, caught by fake_attach, so a test that writes
    // through it changes the limit as the INI loader would.
    std::uint32_t* max_addresses = nullptr;
    std::uint16_t refusing = 0xFFFF; // a station whose delivery fails
};
// The fakes are plain functions that make no use of their context, so they find the running test
// here.
World* g_world = nullptr;

TARN_RESULT fake_post(TARN_ENV*, void*, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                      TARN_EXECUTOR_MASK)
{
    // Runs the task at once and returns the task's own result, so a join that fails inside WORK
    // also fails the caller's check.
    return service_call_task(g_world->work, desc->service, TARN_S_OK, argument);
}

TARN_RESULT fake_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2,
                       std::uint32_t p3)
{
    g_world->events.push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

TARN_RESULT fake_attach(TARN_ENV*, void*, const char*, const char* key, TARN_INI_TYPE,
                        void* storage, std::uint32_t)
{
    if (std::strcmp(key, "virtualswitch.maxaddresses") == 0) {
        g_world->max_addresses = static_cast<std::uint32_t*>(storage);
    }
    return TARN_S_OK;
}

TARN_RESULT on_deliver(TARN_ENV*, void*, std::uint16_t station, std::uint8_t port,
                       std::uint8_t frame_number, const std::uint8_t* frame, std::uint32_t length)
{
    EXPECT_EQ(port, 0);
    // Refuses before recording, so a failed delivery does not show up among the deliveries.
    if (station == g_world->refusing) {
        return TARN_E_BUSY;
    }
    g_world->deliveries.push_back({station, frame_number, {frame, frame + length}});
    return TARN_S_OK;
}

// What the master, the event handler, the INI loader and the task module give the switch.
constexpr TARN_MODULE_REGISTRATION kNeighbours[] = {
    registrar_declare<SVC_MASTER_EVT_READ_PARAMETERS>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_MASTER_EVT_CONFIG_UNLOAD>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_EVENTHANDLER_FORMAT_MESSAGE>(TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_PARAM_ENUM_NAMES>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_GET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_SET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_DESCRIBE>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_TASK_POST, fake_post>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EVENTHANDLER_RAISE, fake_raise>(TARN_ENV_KIND_MASTER |
                                                            TARN_ENV_KIND_WORK),
    registrar_implement<SVC_INI_ATTACH_VARIABLE, fake_attach>(TARN_ENV_KIND_MASTER),
};

TARN_RESULT neighbours_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, 0x7E, kNeighbours, std::size(kNeighbours));
}

using Mac = std::array<std::uint8_t, 6>;
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Puts n into the last four bytes, highest first: mac(700) ends in 00 00 02 BC. The leading 0x02
// marks a locally administered unicast address and keeps even mac(0) apart from the all-zero
// address.
Mac mac(std::uint32_t n)
{
    return {0x02,
            0x00,
            static_cast<std::uint8_t>(n >> 24),
            static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

std::vector<std::uint8_t> frame(const Mac& to, const Mac& from, std::size_t length = 60)
{
    // At least 12 bytes at first, so both copies fit even for a shorter frame: a length of 11 is
    // built with 12 bytes and then cut to 11.
    std::vector<std::uint8_t> f(std::max<std::size_t>(length, 12), 0xA5);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    f.resize(length); // a frame shorter than its addresses keeps what fits
    return f;
}

class Vswitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the modules start, since the fakes look here as soon as the switch calls
        // them.
        g_world = &world_;
        static constexpr TARN_MODULE_LIST_ENTRY entries[] = {
            {0x25, "registrar", registrar_module_entry},
            {0x7E, "neighbours", neighbours_entry},
            {TARN_MODULE_VSWITCH, "virtual switch", vswitch_module_entry},
        };
        ASSERT_EQ(harness_.start(entries, std::size(entries)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.create_executor(master_, TARN_ENV_KIND_WORK, &world_.work), TARN_S_OK);
        // Stands in for the handlers of the ports' owners; without it no delivery would be
        // recorded.
        ASSERT_EQ(
            env_register_handler(world_.work, SVC_VSWITCH_EVT_DELIVER, on_deliver, nullptr, 127),
            TARN_S_OK);
        // Makes the switch attach its setting, which is how max_addresses gets its address; the
        // default must already be in place by then.
        ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_READ_PARAMETERS), TARN_S_OK);
        ASSERT_NE(world_.max_addresses, nullptr);
        EXPECT_EQ(*world_.max_addresses, 512u);
    }
    void TearDown() override
    {
        // The executor goes before the master it was created from. g_world stays set until the
        // harness has stopped, so a fake called on the way down still finds its world.
        EXPECT_EQ(harness_.destroy_executor(world_.work), TARN_S_OK);
        EXPECT_EQ(harness_.destroy_master(master_), TARN_S_OK);
        harness_.stop();
        g_world = nullptr;
    }

    // A failed check ends only this helper, not the test that called it.
    void join(std::initializer_list<std::uint16_t> stations)
    {
        for (std::uint16_t station : stations) {
            ASSERT_EQ(service_call(master_, SVC_VSWITCH_JOIN, station), TARN_S_OK);
        }
    }
    // Clears the events and deliveries first, so the checks after it see this frame alone; a test
    // that wants totals must add them up after each call.
    TARN_RESULT forward(std::uint16_t station, const std::vector<std::uint8_t>& f,
                        std::uint8_t port = 0)
    {
        world_.deliveries.clear();
        world_.events.clear();
        return service_call(world_.work, SVC_VSWITCH_FORWARD, station, port, f.data(),
                            static_cast<std::uint32_t>(f.size()));
    }
    // Sorted, because the switch floods its newest port first and the tests compare sets of
    // stations, not their order.
    std::vector<std::uint16_t> reached() const
    {
        std::vector<std::uint16_t> stations;
        for (const Delivery& d : world_.deliveries) {
            stations.push_back(d.station);
        }
        std::sort(stations.begin(), stations.end());
        return stations;
    }
    std::size_t count(std::uint32_t code) const
    {
        return static_cast<std::size_t>(
            std::count_if(world_.events.begin(), world_.events.end(),
                          [&](const Event& e) { return e.code == code; }));
    }

    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    World world_;
};

TEST_F(Vswitch, RefusesFramesOutsideTwelveTo1514Bytes)
{
    join({0, 1001});
    // The lengths just outside the limits, 11 and 1515; the second loop takes 12 and 1514, the
    // last ones accepted.
    for (std::size_t length : {std::size_t{11}, std::size_t{1515}}) {
        EXPECT_EQ(forward(1001, frame(kBroadcast, mac(1), length), 3), TARN_E_FRAME_SIZE);
        ASSERT_EQ(world_.events.size(), 1u);
        EXPECT_EQ(world_.events[0].code, TARN_EVT_VSWITCH_INVALID_SIZE);
        // The port number 3 sits above the lower 16 bits, which hold the station.
        EXPECT_EQ(world_.events[0].p1, 3u << 16 | 1001u);
        EXPECT_EQ(world_.events[0].p2, length);
        EXPECT_TRUE(world_.deliveries.empty());
    }
    for (std::size_t length : {std::size_t{12}, std::size_t{1514}}) {
        EXPECT_EQ(forward(1001, frame(kBroadcast, mac(1), length)), TARN_S_OK);
        EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0}));
        EXPECT_EQ(world_.deliveries[0].frame.size(), length);
    }
}

TEST_F(Vswitch, ABroadcastTeachesItsSourceAndReachesEveryOtherPortWithItsOwnCounter)
{
    join({0, 1001, 1002, 1003});
    // Moves the counters of 0, 1001 and 1003 to 1 and leaves that of 1002, the sender, at 0.
    ASSERT_EQ(forward(1002, frame(kBroadcast, mac(7))), TARN_S_OK); // counters of 0, 1001, 1003
    ASSERT_EQ(forward(1001, frame(kBroadcast, mac(1), 60), 2), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0, 1002, 1003}));
    for (const Delivery& d : world_.deliveries) {
        // The second frame therefore carries 1 to stations 0 and 1003, but 0 to 1002, which gets
        // its first frame now.
        EXPECT_EQ(d.frame_number, d.station == 1002 ? 0 : 1) << d.station;
    }
    ASSERT_EQ(count(TARN_EVT_VSWITCH_NEW_MAC), 1u);
    const Event& learned = world_.events[0];
    EXPECT_EQ(learned.p1, 2u << 16 | 1001u);
    // The first four bytes of mac(1), 02 00 00 00; the last two, 00 01, fill the upper half of p3.
    EXPECT_EQ(learned.p2, 0x02000000u);
    EXPECT_EQ(learned.p3, 0x00010000u);
}

TEST_F(Vswitch, ALearnedAddressGetsItsFramesAloneAndAFrameBackToItsPortIsDropped)
{
    join({0, 1001, 1002});
    ASSERT_EQ(forward(0, frame(kBroadcast, mac(100))), TARN_S_OK); // the host's address
    // The destination was learned from the frame before, so 1002 must not see this one.
    ASSERT_EQ(forward(1001, frame(mac(100), mac(1))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0}));
    ASSERT_EQ(forward(0, frame(mac(100), mac(2))), TARN_S_OK); // same port, same port number
    EXPECT_TRUE(world_.deliveries.empty());
    // mac(100) stays learned on port number 0 while this frame comes from number 1, so it is not a
    // frame returning to its origin and station 0 gets it.
    ASSERT_EQ(forward(0, frame(mac(100), mac(2)), 1), TARN_S_OK); // another sub-port
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0}));
}

TEST_F(Vswitch, AnAddressMovesToThePortItWasLastSeenOnWithoutAnEvent)
{
    join({0, 1001, 1002});
    ASSERT_EQ(forward(1001, frame(kBroadcast, mac(1))), TARN_S_OK);
    // The same source on another station changes the existing entry in place, which uses no room
    // in the table and raises no event.
    ASSERT_EQ(forward(1002, frame(kBroadcast, mac(1))), TARN_S_OK);
    EXPECT_EQ(count(TARN_EVT_VSWITCH_NEW_MAC), 0u);
    // Only 1002 may be reached: had the entry kept its old port, the frame would go to 1001.
    ASSERT_EQ(forward(0, frame(mac(1), mac(100))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1002}));
}

TEST_F(Vswitch, WithoutRoomNothingIsLearnedAndUnicastFloods)
{
    *world_.max_addresses = 0;
    join({0, 1001, 1002});
    ASSERT_EQ(forward(1001, frame(kBroadcast, mac(1))), TARN_S_OK);
    ASSERT_EQ(count(TARN_EVT_VSWITCH_TOO_MANY_MACS), 1u);
    EXPECT_EQ(world_.events[0].p1, 1001u);
    // mac(1) was refused, so it counts as unknown and the frame goes to all ports but the
    // sender's. Its own source, mac(100), is refused as well, which gives the one event checked
    // below.
    ASSERT_EQ(forward(0, frame(mac(1), mac(100))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1001, 1002}));
    EXPECT_EQ(count(TARN_EVT_VSWITCH_TOO_MANY_MACS), 1u);
}

TEST_F(Vswitch, AFloodOfNewAddressesKeepsTheTableAtItsLimit)
{
    join({0, 1001});
    std::size_t learned = 0;
    std::size_t refused = 0;
    // The numbers 0 to 511 fill the table, two addresses to each of the 256 last bytes; the
    // remaining 188 must be refused.
    for (std::uint32_t n = 0; n < 700; ++n) {
        ASSERT_EQ(forward(1001, frame(kBroadcast, mac(n))), TARN_S_OK);
        // forward empties the events each time, so the totals are gathered here frame by frame.
        learned += count(TARN_EVT_VSWITCH_NEW_MAC);
        refused += count(TARN_EVT_VSWITCH_TOO_MANY_MACS);
        EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0})); // the frame goes on regardless
    }
    EXPECT_EQ(learned, 512u);
    EXPECT_EQ(refused, 700u - 512u);
    // A learned address is still found, one past the limit floods.
    ASSERT_EQ(forward(0, frame(mac(511), mac(9999))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1001}));
    // mac(600) came after the limit was reached, so it is unknown and floods; with 1001 as the
    // sender only the host port is left.
    ASSERT_EQ(forward(1001, frame(mac(600), mac(511))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0}));
}

TEST_F(Vswitch, DropsAZeroDestinationAndTeachesNothingFromAStrangerOrFromZeroOrBroadcast)
{
    join({0, 1001});
    ASSERT_EQ(forward(1001, frame(Mac{}, mac(1))), TARN_S_OK);
    EXPECT_TRUE(world_.deliveries.empty());
    EXPECT_EQ(count(TARN_EVT_VSWITCH_NEW_MAC), 1u); // the source is still learned
    // Station 2000 never joined: the frame still floods, with no port left out, and its source
    // raises no event.
    ASSERT_EQ(forward(2000, frame(kBroadcast, mac(5))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{0, 1001}));
    EXPECT_TRUE(world_.events.empty());
    ASSERT_EQ(forward(1001, frame(kBroadcast, Mac{})), TARN_S_OK);
    ASSERT_EQ(forward(1001, frame(kBroadcast, kBroadcast)), TARN_S_OK);
    EXPECT_TRUE(world_.events.empty());
}

TEST_F(Vswitch, JoiningTwiceGivesOnePortAndOneEvent)
{
    world_.events.clear();
    // The first join has run to its end before the second is posted, so the second finds the port
    // and leaves it alone.
    join({1001, 1001});
    EXPECT_EQ(count(TARN_EVT_VSWITCH_JOINED), 1u);
    EXPECT_EQ(world_.events[0].p1, 1001u);
    // The host port is not joined here, so station 0 sends as a stranger and 1001 is the only port
    // there is.
    ASSERT_EQ(forward(0, frame(kBroadcast, mac(100))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1001}));
}

TEST_F(Vswitch, AFailedDeliveryKeepsThatPortsCounterAndTheFloodGoesOn)
{
    join({0, 1001, 1002});
    // From here on the handler answers deliveries to 1001 with an error, while forward itself must
    // still succeed.
    world_.refusing = 1001;
    ASSERT_EQ(forward(0, frame(kBroadcast, mac(100))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1002}));
    // Both ports accept again. 1002 has one delivery behind it and shows 1, while 1001 still shows
    // 0, the number its refused frame had.
    world_.refusing = 0xFFFF;
    ASSERT_EQ(forward(0, frame(kBroadcast, mac(100))), TARN_S_OK);
    for (const Delivery& d : world_.deliveries) {
        EXPECT_EQ(d.frame_number, d.station == 1001 ? 0 : 1) << d.station;
    }
}

TEST_F(Vswitch, TheCountersRunFrom0To15)
{
    join({0, 1001});
    // Seventeen frames are one more than the counter has values: the sixteenth carries 15 and the
    // seventeenth 0 again.
    for (int n = 0; n < 17; ++n) {
        ASSERT_EQ(forward(1001, frame(kBroadcast, mac(1))), TARN_S_OK);
        ASSERT_EQ(world_.deliveries.size(), 1u);
        EXPECT_EQ(world_.deliveries[0].frame_number, n % 16);
    }
}

TEST_F(Vswitch, AConfigurationUnloadDropsEveryPortAndAddress)
{
    join({0, 1001});
    ASSERT_EQ(forward(1001, frame(kBroadcast, mac(1))), TARN_S_OK);
    // The fake post runs the clean-up inside this call, so ports and addresses are gone when it
    // returns.
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    ASSERT_EQ(forward(0, frame(kBroadcast, mac(100))), TARN_S_OK);
    EXPECT_TRUE(world_.deliveries.empty());
    join({0, 1001, 1002});
    // Were mac(1) still known, only its old port could get the frame; reaching both stations shows
    // that it floods.
    ASSERT_EQ(forward(0, frame(mac(1), mac(100))), TARN_S_OK);
    EXPECT_EQ(reached(), (std::vector<std::uint16_t>{1001, 1002})); // mac(1) is forgotten
}

TEST_F(Vswitch, LendsFrameBuffersOf1518BytesAndTakesOnlyItsOwnBack)
{
    void* first = nullptr;
    void* second = nullptr;
    std::uint32_t capacity = 0;
    ASSERT_EQ(service_call(world_.work, SVC_VSWITCH_GET_BUFFER, &first, &capacity), TARN_S_OK);
    EXPECT_EQ(capacity, 1518u);
    ASSERT_EQ(service_call(world_.work, SVC_VSWITCH_GET_BUFFER, &second, &capacity), TARN_S_OK);
    EXPECT_NE(first, second);
    // Both buffers are written over their full capacity while both are lent, so returning them
    // below also shows that the pool still knows them afterwards.
    std::memset(first, 0x11, capacity);
    std::memset(second, 0x22, capacity);
    // A buffer of someone else's (with room before it, where the pool looks for its header).
    std::vector<std::uint8_t> foreign(64 + 1518);
    EXPECT_TRUE(TARN_FAILED(service_call(world_.work, SVC_VSWITCH_RELEASE_BUFFER,
                                         static_cast<void*>(foreign.data() + 64))));
    EXPECT_EQ(service_call(world_.work, SVC_VSWITCH_RELEASE_BUFFER, first), TARN_S_OK);
    // The same buffer a second time is refused, so a double return is reported to the caller as an
    // error.
    EXPECT_TRUE(TARN_FAILED(service_call(world_.work, SVC_VSWITCH_RELEASE_BUFFER, first)));
    EXPECT_EQ(service_call(world_.work, SVC_VSWITCH_RELEASE_BUFFER, second), TARN_S_OK);
}

} // namespace
