// The router's redundancy extension: its rules case by case (the takeover delay, the driver's role
// answer, another master's frames, the filter by role), and on the whole library the role
// services of a master with and without master redundancy, on an adapter of the simulated segment,
// and the application's control toggle written through process-image requests.
#include "base/byteorder.h"
#include "master/status/masterstatus_services.h"
#include "runtime/events/eventhandler_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "pktdrv/pktdrv.h"
#include "process/image/pi_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_pirequest.h"
#include "tarn/tarn_pivars.h"
#include "tests/master_test_support.h"
#include "transport/router/router_redundancy.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tarn::router;

// Pins how the delay is chosen. A setting other than the unset marker wins whatever the cycle is.
// Otherwise a tenth of the cycle is taken in 64-bit arithmetic and capped to fit the 32-bit
// result.
TEST(RouterRedundancyRules, TakeoverDelayIsTheSettingOrATenthOfTheCycle)
{
    struct Case {
        std::uint32_t setting;
        std::uint64_t cycle;
        std::uint32_t delay;
    };
    // Worked rows: 1000000 / 10 = 100000. A cycle of 9 gives 0, which is a known delay, whereas a
    // cycle of 0 leaves the delay unset. 0x500000000 / 10 = 0x80000000 still fits 32 bits, but
    // 0xFFFFFFFFFF / 10 = 109951162777 does not and is capped one below the marker, so that it
    // cannot be taken for "not set".
    const Case cases[] = {
        {5000, 1000000, 5000},                                        // the setting holds
        {0, 1000000, 0},                                              // also when it is 0
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 0, TARN_ROUTER_TAKEOVER_DELAY_UNSET}, // not known
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 1000000, 100000},
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 9, 0},
        // A cycle of half a second: ten times its low word does not fit 32 bits; no wrap.
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 500000000, 50000000},
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 0x500000000ull, 0x80000000u},
        // A tenth that does not fit stays just below "not set".
        {TARN_ROUTER_TAKEOVER_DELAY_UNSET, 0xFFFFFFFFFFull, TARN_ROUTER_TAKEOVER_DELAY_UNSET - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(takeover_delay(c.setting, c.cycle), c.delay) << c.setting << " " << c.cycle;
    }
}

TEST(RouterRedundancyRules, OnlyAnAnswerOfZeroOrOneChangesTheRoleBits)
{
    // Answer 1 yields bit 31, the value of TARN_MASTERSTATUS_SECONDARY, and answer 0 yields no
    // bit. The change flag has to be tested as well, because bits of 0 with the flag set is an
    // order to become primary.
    EXPECT_TRUE(role_bits(1).change);
    EXPECT_EQ(role_bits(1).bits, 0x80000000u);
    EXPECT_TRUE(role_bits(0).change);
    EXPECT_EQ(role_bits(0).bits, 0u);
    EXPECT_FALSE(role_bits(0xFFFFFFFFu).change); // a driver that left the answer as preset
    EXPECT_FALSE(role_bits(2).change);
    // The mask goes into the high half and the IRQ request into the low half of the one word the
    // sniffer set-up hands to the driver.
    EXPECT_EQ(sniffer_setup_word(0x00FF, 0x0012), 0x00FF0012u);
}

// A frame of 60 bytes whose first datagram carries the IRQ word, cut into buffers at the seams.
struct SplitFrame {
    // Owns the bytes that the buffers point into. The buffers also point at each other, so the
    // frame is used in place: in a copy, data and next would still lead to the original.
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<TARN_FRAME_BUFFER> buffers;

    // The seams are byte offsets in ascending order, each below the length. Seam 25 with length 60
    // gives parts of 25 and 35 bytes.
    SplitFrame(std::uint16_t irq, std::vector<std::uint32_t> seams, std::uint32_t length = 60)
    {
        std::vector<std::uint8_t> bytes(length, 0);
        // The IRQ word lies at offset 24: 14 bytes of Ethernet header, 2 of EtherCAT header and 8
        // of the datagram header before it. It therefore needs 26 bytes, and a shorter frame is
        // built without it.
        if (length >= 26) {
            tarn::base::store_u16(bytes.data() + 24, irq);
        }
        std::uint32_t from = 0;
        // The length serves as the last seam, so the loop also cuts the tail, and a frame without
        // seams becomes one part.
        seams.push_back(length);
        for (std::uint32_t seam : seams) {
            parts.emplace_back(bytes.begin() + from, bytes.begin() + seam);
            from = seam;
        }
        // The vector gets its full size before any address is taken, because growing it later
        // would move the elements that the next pointers refer to.
        buffers.resize(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            TARN_FRAME_BUFFER& b = buffers[i];
            b = TARN_FRAME_BUFFER{};
            b.capacity = b.length = static_cast<std::uint32_t>(parts[i].size());
            b.data = parts[i].data();
            b.next = i + 1 < parts.size() ? &buffers[i + 1] : nullptr;
        }
        // The last buffer alone carries the end-of-frame flag.
        buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;
    }
    const TARN_FRAME_BUFFER* chain() const { return buffers.data(); }
};

TEST(RouterRedundancyRules, AnotherMastersFrameIsTheOneWhoseMaskedIrqWordDiffers)
{
    struct Case {
        const char* name;
        std::uint16_t irq;
        std::vector<std::uint32_t> seams;
        std::uint32_t length;
        std::uint32_t mask, request;
        bool alien;
    };
    // The compared value is the IRQ word under the mask: 0xAB12 & 0x00FF = 0x0012 is ours, 0x0034
    // is not. Seam 25 puts byte 24 into the first buffer and byte 25 into the second. Seams 10 and
    // 20 put the word at offset 4 of the third buffer. A frame of 25 bytes ends inside the word
    // and counts as not alien.
    const Case cases[] = {
        {"both settings 0", 0xFFFF, {}, 60, 0, 0, false},
        {"our request", 0x0012, {}, 60, 0x00FF, 0x0012, false},
        {"masked bits outside the mask do not count", 0xAB12, {}, 60, 0x00FF, 0x0012, false},
        {"another request", 0x0034, {}, 60, 0x00FF, 0x0012, true},
        {"the word across two buffers", 0x0034, {25}, 60, 0x00FF, 0x0012, true},
        {"the word in a later buffer", 0x0012, {10, 20}, 60, 0x00FF, 0x0012, false},
        {"too short for the word", 0, {}, 25, 0x00FF, 0x0012, false},
    };
    for (const Case& c : cases) {
        const SplitFrame frame(c.irq, c.seams, c.length);
        EXPECT_EQ(is_alien_frame(frame.chain(), c.mask, c.request), c.alien) << c.name;
    }
    // A null chain is not alien either, although a word read as 0 would differ from the request 1.
    EXPECT_FALSE(is_alien_frame(nullptr, 0xFFFF, 1));
}

TEST(RouterRedundancyRules, TheFilterDropsASecondarysFramesAndFollowsRoleNotes)
{
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::uint8_t first;
        bool secondary;
        TARN_RESULT result;
        bool set_role;
        std::uint32_t bits;
    };
    // TARN_E_FRAME_TYPE is the result that lets the router process the frame, and TARN_S_OK
    // consumes it. A role note is consumed in both roles, but it asks for a role change only when
    // it names the role the master does not have. Without such a change the bits stay 0 and carry
    // no meaning.
    const Case cases[] = {
        {"primary processes a frame", 0, 0, false, TARN_E_FRAME_TYPE, false, 0},
        {"secondary drops it", 0, 0, true, TARN_S_OK, false, 0},
        {"note 1 makes a primary secondary", TARN_FRAME_FLAG_ROLE_NOTE, 1, false, TARN_S_OK, true,
         TARN_MASTERSTATUS_SECONDARY},
        {"note 0 makes a secondary primary", TARN_FRAME_FLAG_ROLE_NOTE, 0, true, TARN_S_OK, true,
         0},
        {"note 1 to a secondary", TARN_FRAME_FLAG_ROLE_NOTE, 1, true, TARN_S_OK, false, 0},
        {"note 0 to a primary", TARN_FRAME_FLAG_ROLE_NOTE, 0, false, TARN_S_OK, false, 0},
    };
    for (const Case& c : cases) {
        const FilterOutcome outcome = filter_outcome(c.flags, c.first, c.secondary);
        EXPECT_EQ(outcome.result, c.result) << c.name;
        EXPECT_EQ(outcome.set_role, c.set_role) << c.name;
        EXPECT_EQ(outcome.bits, c.bits) << c.name;
    }
}

// ---- on the whole library ---------------------------------------------------------------------

class RouterRedundancy : public ::testing::Test {
protected:
    // The master has to go before the library. A null master_ means that start() did not get as
    // far as making one, or that the test has already taken both down itself, so that nothing is
    // freed twice.
    void TearDown() override
    {
        if (master_ != nullptr) {
            master_->free();
            master_.reset();
            TarnVoveDestroy();
        }
    }

    // The library with these lines in its section, one master and one channel on the simulated
    // segment.
    void start(const std::string& lines)
    {
        // The lines are appended to the library's section. A caller may open a further section in
        // them, and "[Redundancy]" then carries the settings of the master created below under
        // that name.
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), lines));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        master_ = std::make_unique<transport_test::RtMaster>();
        ASSERT_EQ(master_->create("Redundancy"), TARN_S_OK);
        fs::create_directories(folder_);
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        // The device descriptions are placed beside the copied segment file. Those already there
        // from an earlier start in the same process are kept, while the segment file itself is
        // overwritten.
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_SEGMENTS_DIR).parent_path() / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        const std::string name = "sim:" + (folder_ / "basic.xml").string();
        std::uint32_t index = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        TARN_ENV* master = master_->master_env();
        TARN_RESULT result =
            service_call(master, SVC_ROUTER_ATTACH_ADAPTER, name.c_str(), &index,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        // Attaching runs through the executor environments and answers pending at first. The real
        // outcome is the result of the wait, which is made under the master lock, and the request
        // is fired afterwards as the caller's duty.
        if (result == TARN_S_PENDING) {
            service_call(master, SVC_MASTER_LOCK);
            result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
            service_call(master, SVC_ASYNCREQ_FIRE, request);
            service_call(master, SVC_MASTER_UNLOCK);
        }
        ASSERT_EQ(result, TARN_S_OK);
    }

    // Static, so that the lambdas without captures that run on RT can call it. It reads the status
    // word without changing it.
    static std::uint32_t status(TARN_ENV* rt)
    {
        std::uint32_t word = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(service_call(rt, SVC_MASTERSTATUS_PEEK, &word, &stored), TARN_S_OK);
        return word;
    }

    // Declared first and therefore destroyed last among the members. The library is given its
    // endpoint and is shut down in TearDown, while the server still exists.
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    std::unique_ptr<transport_test::RtMaster> master_;
    // The process id keeps test processes that run side by side out of each other's segment files.
    fs::path folder_ = fs::temp_directory_path() /
                       ("tarn-router-redundancy-" + std::to_string(::getpid()));
};

TEST_F(RouterRedundancy, WithoutRedundancyNoMasterBecomesSecondary)
{
    start("");
    master_->rt([](TARN_ENV* rt) {
        // Preset to a value that is neither answer, so that the 0 checked below must have been
        // written by the service.
        std::uint8_t enabled = 0xFF;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_IS_REDUNDANCY_ENABLED, &enabled), TARN_S_OK);
        EXPECT_EQ(enabled, 0);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_IS_REDUNDANCY_ENABLED,
                               static_cast<std::uint8_t*>(nullptr)),
                  TARN_E_INVALID_POINTER);
        // Asking for the secondary role is refused without the extension, while asking for the
        // primary role succeeds because the master has it anyway.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 1u), TARN_E_NOT_PERMITTED);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_S_OK);
        EXPECT_EQ(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        // The rest of the extension is not there at all.
        std::uint32_t delay = 0;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_TAKEOVER_DELAY, &delay), TARN_E_NOT_IMPLEMENTED);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SNIFFER_SETUP, 1u), TARN_E_NOT_IMPLEMENTED);
    });
}

TEST_F(RouterRedundancy, WithRedundancyTheMasterStartsSecondaryAndFollowsTheDriversRole)
{
    start("master.redundancy.enable=1\n");
    master_->rt([](TARN_ENV* rt) {
        std::uint8_t enabled = 0;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_IS_REDUNDANCY_ENABLED, &enabled), TARN_S_OK);
        EXPECT_EQ(enabled, 1);
        // A channel negotiated with redundancy starts secondary.
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);

        // A zeroed frame without the role-note flag, so the filter judges it by the master's role
        // alone. The same frame is reused below, where its first byte becomes the role of a note.
        std::uint8_t data[60] = {};
        TARN_FRAME_BUFFER frame{};
        frame.capacity = frame.length = sizeof(data);
        frame.flags = TARN_FRAME_FLAG_END_OF_FRAME;
        frame.data = data;
        std::uint8_t role = 0xFF;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_FILTER_INCOMING, &frame, &role), TARN_S_OK);
        EXPECT_EQ(role, 0) << "a secondary drops the frame";

        // Here the adapter of the simulated segment answers the role call itself. Its answer has
        // to clear the secondary bit, or the next filter call would still drop the frame.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_S_OK);
        EXPECT_EQ(status(rt) & (TARN_MASTERSTATUS_SECONDARY | TARN_MASTERSTATUS_FAST_SWITCH), 0u);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_FILTER_INCOMING, &frame, &role), TARN_E_FRAME_TYPE);
        EXPECT_EQ(role, 1) << "a primary processes it";

        // The driver's note of the secondary role, then of the primary one.
        frame.flags = TARN_FRAME_FLAG_END_OF_FRAME | TARN_FRAME_FLAG_ROLE_NOTE;
        // With the note flag set, the first byte is the new role: 1 for secondary, 0 for primary.
        // Both notes are consumed, so TARN_S_OK is expected in either direction, and the status
        // bit shows the effect.
        data[0] = 1;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_FILTER_INCOMING, &frame, &role), TARN_S_OK);
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        data[0] = 0;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_FILTER_INCOMING, &frame, &role), TARN_S_OK);
        EXPECT_EQ(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);

        // No delay is known before cyclic operation starts without the setting.
        std::uint32_t delay = 0;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_GET_TAKEOVER_DELAY, &delay), TARN_E_INVALID_TIME);
        // The last note left the master primary, so there is nothing to send again, and the call
        // still succeeds.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_RESEND_SNIFFER_REQUEST), TARN_S_OK);
    });
}

// A driver in front of the network driver's control calls: it writes down the role, sniffer and
// request calls and answers the role call as told.
struct RoleDriver {
    // The result of the role call, kept apart from that of the fast-switch call so that a test can
    // fail one without the other. The remaining control calls succeed.
    TARN_RESULT role_result = TARN_S_OK;
    TARN_RESULT fast_switch_result = TARN_S_OK;
    bool answer_role = false; // false: the answer is left as the caller preset it
    // One entry for each control call as "code:input size:first word". For example, "51:4:1" is
    // the role call with four bytes of input asking for secondary.
    std::vector<std::string> calls;
    std::vector<std::uint32_t> reported; // control codes of event 0x10110002
    std::vector<std::uint32_t> unread;   // errors of event 0x10110001
};
// The handlers are registered with a null context and reach their driver through this pointer. It
// has to be set before they can be called and stay valid until they are unregistered or the master
// is gone.
RoleDriver* g_driver = nullptr;

TARN_RESULT driver_control(TARN_ENV*, void*, std::uint32_t, std::uint32_t code, const void* input,
                           std::uint32_t input_size, void* output, std::uint32_t* output_size)
{
    const auto* in = static_cast<const std::uint8_t*>(input);
    // An input of 8 bytes is recorded by its low four, so a time-out of 200000 reads
    // "56:8:200000". The size is recorded beside the word, which keeps a 2-byte input apart from a
    // 4-byte one of the same value.
    const std::uint32_t word = input_size >= 4   ? tarn::base::load_u32(in)
                               : input_size == 2 ? tarn::base::load_u16(in)
                                                 : 0xFFFFFFFFu;
    g_driver->calls.push_back(std::to_string(code) + ":" + std::to_string(input_size) + ":" +
                              std::to_string(word));
    // The answer echoes the role asked for, as a driver does that accepts it. Otherwise output and
    // size stay untouched, and the router finds its own preset there, which changes no role bit.
    if (code == TARN_PKTDRV_CONTROL_SET_ROLE && g_driver->answer_role && output != nullptr) {
        tarn::base::store_u32(static_cast<std::uint8_t*>(output), word);
        *output_size = 4;
    }
    if (code == TARN_PKTDRV_CONTROL_FAST_SWITCH) {
        return g_driver->fast_switch_result;
    }
    return code == TARN_PKTDRV_CONTROL_SET_ROLE ? g_driver->role_result : TARN_S_OK;
}

// Keeps the first parameter of the two router events the tests look at and accepts other events
// without recording them.
TARN_RESULT driver_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                         std::uint32_t)
{
    if (code == 0x10110002) {
        g_driver->reported.push_back(p1);
    }
    if (code == 0x10110001) {
        g_driver->unread.push_back(p1);
    }
    return TARN_S_OK;
}

TEST_F(RouterRedundancy, TheDriversRoleAnswerSetsTheBitsAndTheSnifferGetsTheSettings)
{
    // 65554 is 0x10012, deliberately wider than 16 bits, so the test sees how each sniffer call
    // treats the excess.
    start("master.redundancy.enable=1\n[Redundancy]\ntarnrouter.sniffer.irqmask=255\n"
          "tarnrouter.sniffer.irqrequest=65554\n");
    RoleDriver driver;
    g_driver = &driver;
    master_->rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_NETDRV_CONTROL6, driver_control, nullptr, 200),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(rt, SVC_EVENTHANDLER_RAISE, driver_raise, nullptr, 200),
                  TARN_S_OK);
        ASSERT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        // An answer left untouched changes no bit, and the call succeeds.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_S_OK);
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        // A failing driver: reported and returned.
        g_driver->role_result = TARN_E_INVALID_ARGUMENTS;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_E_INVALID_ARGUMENTS);
        EXPECT_EQ(g_driver->reported, std::vector<std::uint32_t>{TARN_PKTDRV_CONTROL_SET_ROLE});
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        // The answer 0 makes the master primary.
        g_driver->role_result = TARN_S_OK;
        g_driver->answer_role = true;
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SET_ACTIVE_MODE, 0u), TARN_S_OK);
        EXPECT_EQ(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        // A primary sends no sniffer request again; a secondary sends the low 16 bits.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_RESEND_SNIFFER_REQUEST), TARN_S_OK);
        std::uint32_t adapter = 0;
        // The sniffer set-up takes an adapter handle, not a channel index, so the handle of
        // channel 0 is looked up first.
        ASSERT_EQ(service_call(rt, SVC_ROUTER_GET_CHANNEL_ADAPTER, 0u, &adapter), TARN_S_OK);
        // The sniffer set-up makes the adapter secondary first, then programs mask and request.
        EXPECT_EQ(service_call(rt, SVC_ROUTER_SNIFFER_SETUP, adapter), TARN_S_OK);
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        EXPECT_EQ(service_call(rt, SVC_ROUTER_RESEND_SNIFFER_REQUEST), TARN_S_OK);
        // Three role calls for primary come from the three attempts above, including the
        // unanswered and the failed one. The set-up adds role 1 and the mask word: 255 << 16 is
        // 0x00FF0000, and OR with 0x10012 gives 0x00FF0012, since bit 16 is already set. The last
        // call is the resend, 65554 & 0xFFFF = 18 in two bytes. The resend made while primary left
        // no entry.
        const std::vector<std::string> expected = {
            "51:4:0", "51:4:0", "51:4:0", "51:4:1",
            "53:4:" + std::to_string((255u << 16) | 65554u), "52:2:18"};
        EXPECT_EQ(g_driver->calls, expected);
        // The recording driver is a local of this test, so both handlers are removed on RT before
        // it goes out of scope.
        env_unregister_handler(rt, SVC_NETDRV_CONTROL6, driver_control, nullptr);
        env_unregister_handler(rt, SVC_EVENTHANDLER_RAISE, driver_raise, nullptr);
    });
    g_driver = nullptr;
}

TEST_F(RouterRedundancy, EveryFastSwitchCallReachesTheDriverAndEachRefusalIsReported)
{
    start("master.redundancy.enable=1\n");
    RoleDriver driver;
    driver.fast_switch_result = TARN_E_NOT_PERMITTED;
    g_driver = &driver;
    master_->rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_NETDRV_CONTROL6, driver_control, nullptr, 200),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(rt, SVC_EVENTHANDLER_RAISE, driver_raise, nullptr, 200),
                  TARN_S_OK);
        const auto arm = [rt](std::uint64_t timeout) {
            return service_call(rt, SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT, timeout);
        };
        // The driver's answer each time, the bit as asked.
        for (int i = 0; i < 3; ++i) {
            // The status bit follows the request and not the driver's result: it is set although
            // the driver refused. Repeating the same time-out must reach the driver each time,
            // since an unchanged value is no reason to skip the call.
            EXPECT_EQ(arm(200000), TARN_E_NOT_PERMITTED) << i;
            EXPECT_NE(status(rt) & TARN_MASTERSTATUS_FAST_SWITCH, 0u) << i;
        }
        g_driver->fast_switch_result = TARN_S_OK;
        EXPECT_EQ(arm(200000), TARN_S_OK);
        EXPECT_EQ(arm(0), TARN_S_OK);
        EXPECT_EQ(status(rt) & TARN_MASTERSTATUS_FAST_SWITCH, 0u);
        const std::vector<std::string> expected = {"56:8:200000", "56:8:200000", "56:8:200000",
                                                   "56:8:200000", "56:8:0"};
        EXPECT_EQ(g_driver->calls, expected);
        // Three of the five calls were refused, and each refusal raised its own event. The
        // parentheses make a vector of three equal elements, where braces would make one of the
        // two values.
        EXPECT_EQ(g_driver->reported, std::vector<std::uint32_t>(3, TARN_PKTDRV_CONTROL_FAST_SWITCH));
        env_unregister_handler(rt, SVC_NETDRV_CONTROL6, driver_control, nullptr);
        env_unregister_handler(rt, SVC_EVENTHANDLER_RAISE, driver_raise, nullptr);
    });
    g_driver = nullptr;
}

// ---- the control toggle -------------------------------------------------------------------------

// A master that stays in the role it is given: no silence makes it take over or step down.
constexpr char kToggleMaster[] = "master.redundancy.enable=1\n[Redundancy]\n"
                                 "tarnrouter.sniffer.irqrequest=18\n"
                                 "master.secondary.timeoutbase=4000000000\n"
                                 "master.secondary.timeoutfactor=0\n";

// Stands in for SVC_PI_WRITE_ATTACHED on RT, through which the toggle task fetches the control
// word. The application's own write does not depend on it and still succeeds.
TARN_RESULT unreadable(TARN_ENV*, void*, TARN_PI_AREA_CLIENT*, void*)
{
    return TARN_E_INVALID_ARGUMENTS;
}

class RouterControlToggle : public RouterRedundancy {
protected:
    void SetUp() override
    {
        // A failed assertion inside start() merely returns from start(). This wrapper ends the
        // set-up too, so that the lines below do not use a master that was not made.
        ASSERT_NO_FATAL_FAILURE(start(kToggleMaster));
        // The driver echoes roles in these tests, so a requested step-down really changes the
        // status bit.
        driver_.answer_role = true;
        g_driver = &driver_;
        master_->rt([](TARN_ENV* rt) {
            ASSERT_EQ(env_register_handler(rt, SVC_NETDRV_CONTROL6, driver_control, nullptr, 200),
                      TARN_S_OK);
            ASSERT_EQ(env_register_handler(rt, SVC_EVENTHANDLER_RAISE, driver_raise, nullptr, 200),
                      TARN_S_OK);
        });
        ASSERT_EQ(TarnMasterPiVariableFind(master_->handle(), "Master.Control", &control_),
                  TARN_S_OK);
    }
    void TearDown() override
    {
        // The handlers stay registered until the master is freed and may still be called by then,
        // so the pointer is cleared after the base class has finished.
        RouterRedundancy::TearDown();
        g_driver = nullptr;
    }

    // The application writes the control word; the result of the write.
    TARN_RESULT write_control(std::uint32_t word)
    {
        std::uint8_t bytes[4];
        tarn::base::store_u32(bytes, word);
        TARN_HANDLE request = 0;
        TARN_RESULT result = TarnPIRequestVariableWriteCreate(master_->handle(), 0, control_,
                                                              sizeof(bytes), bytes, 0, &request);
        // Three results can end up here: the failure to create the request, the failure to query
        // it, or the outcome of the write itself. A request that was created is destroyed even
        // when the query fails.
        if (TARN_SUCCEEDED(result)) {
            std::uint32_t status = 0;
            TARN_RESULT outcome = TARN_S_OK;
            result = TarnPIRequestGetStatus(request, &status, &outcome);
            if (TARN_SUCCEEDED(result)) {
                result = outcome;
            }
            TarnPIRequestDestroy(request);
        }
        return result;
    }

    // The role, and the calls of the driver forgotten; on RT, where the calls are made.
    void be(bool secondary)
    {
        // The role bit is set directly in the master status, under a mask that leaves the other
        // bits alone. The router's role service is not involved, so no control call results. The
        // lists are cleared on RT because the handlers fill them there.
        master_->rt([secondary](TARN_ENV* rt) {
            service_call(rt, SVC_MASTERSTATUS_SET, secondary ? TARN_MASTERSTATUS_SECONDARY : 0u,
                         TARN_MASTERSTATUS_SECONDARY, TARN_S_OK,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            g_driver->calls.clear();
            g_driver->unread.clear();
        });
    }

    // What the driver saw once the toggle task that the write posted has run (it runs on RT
    // before a task posted after it).
    std::vector<std::string> calls()
    {
        std::vector<std::string> seen;
        master_->rt([&seen](TARN_ENV*) { seen = g_driver->calls; });
        return seen;
    }

    RoleDriver driver_;
    std::uint32_t control_ = 0;
};

TEST_F(RouterControlToggle, AFlippedToggleWithBitOneStepsAPrimaryDownOrHasASecondaryAskAgain)
{
    struct Case {
        const char* name;
        bool secondary;
        std::uint32_t word;
        std::vector<std::string> calls;
    };
    // The rows depend on each other, since the kept toggle bit carries over from row to row. It
    // starts at 0: 0x2 is no flip, 0x1 keeps 1, 0x3 is no flip, 0x2 flips to 0 and steps down, 0x3
    // flips to 1 and asks again, 0x0 flips to 0 silently, and the second 0x0 is no flip. Inserting
    // or reordering rows changes what the later ones expect.
    const std::vector<Case> cases = {
        {"bit 0 as it was, with bit 1: nothing", false, 0x2, {}},
        {"bit 0 flipped, bit 1 clear: only kept", false, 0x1, {}},
        {"bit 0 as it was kept, with bit 1: nothing", false, 0x3, {}},
        {"flipped with bit 1 while primary: steps down", false, 0x2, {"51:4:1"}},
        {"flipped with bit 1 while secondary: asks again", true, 0x3, {"52:2:18"}},
        {"flipped, bit 1 clear, while secondary: only kept", true, 0x0, {}},
        {"the same word again: nothing", true, 0x0, {}},
    };
    for (const Case& c : cases) {
        // Sets the role afresh for every row, because the step-down row leaves the master
        // secondary, and drops the calls recorded by the row before.
        be(c.secondary);
        ASSERT_EQ(write_control(c.word), TARN_S_OK) << c.name;
        EXPECT_EQ(calls(), c.calls) << c.name;
    }
    // The step-down took the driver's answer: the master is secondary now.
    master_->rt([](TARN_ENV* rt) {
        EXPECT_NE(status(rt) & TARN_MASTERSTATUS_SECONDARY, 0u);
        EXPECT_TRUE(g_driver->unread.empty());
    });
}

TEST_F(RouterControlToggle, AControlWordThatCannotBeReadIsReportedAndIgnored)
{
    be(true);
    master_->rt([](TARN_ENV* rt) {
        ASSERT_EQ(env_register_handler(rt, SVC_PI_WRITE_ATTACHED, unreadable, nullptr, 200),
                  TARN_S_OK);
    });
    ASSERT_EQ(write_control(0x3), TARN_S_OK);
    // This task is posted after the write, so the toggle task has already run and failed when the
    // lists are looked at.
    master_->rt([](TARN_ENV* rt) {
        EXPECT_EQ(g_driver->unread, std::vector<std::uint32_t>{TARN_E_INVALID_ARGUMENTS});
        EXPECT_TRUE(g_driver->calls.empty());
        env_unregister_handler(rt, SVC_PI_WRITE_ATTACHED, unreadable, nullptr);
    });
    // Nothing was kept of the word: the same one, read now, is a flip.
    ASSERT_EQ(write_control(0x3), TARN_S_OK);
    // The kept bit is still 0, so bit 0 of 0x3 counts as flipped, and with bit 1 set the secondary
    // asks again. Had the failed read stored the bit, no call would appear.
    EXPECT_EQ(calls(), std::vector<std::string>{"52:2:18"});
}

// The master goes while the application keeps flipping the toggle: the shutdown removes the
// trigger before RT lets go of the node and the reader, and no toggle task runs into what is
// gone (the sanitizer presets see it). The writes end once the master handle is gone.
TEST_F(RouterControlToggle, AMasterFreedWhileTheToggleFlipsLeavesNothingBehind)
{
    be(true);
    // This first write leaves the kept bit at 1, so the thread's opening 0x2 is a flip as well.
    ASSERT_EQ(write_control(0x3), TARN_S_OK);
    ASSERT_EQ(calls(), std::vector<std::string>{"52:2:18"}) << "the toggle is watched";
    std::atomic<int> writes{0};
    std::atomic<TARN_RESULT> last{TARN_S_OK};
    std::thread application([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Bit 0 alternates while bit 1 stays set: 0x2, 0x3, 0x2 and so on. Each write is thus a
        // flip that gives the toggle task a sniffer request to send. The time limit ends the
        // thread if no write ever fails.
        for (std::uint32_t word = 0x2; std::chrono::steady_clock::now() < limit; word ^= 1) {
            const TARN_RESULT result = write_control(word);
            if (TARN_FAILED(result)) {
                last.store(result);
                return;
            }
            writes.fetch_add(1);
        }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writes.load() < 20 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An expectation rather than an assertion: returning here would destroy a thread that has not
    // been joined, which terminates the process.
    EXPECT_GE(writes.load(), 20) << "the toggle is written while the master goes";
    // Frees the master while the thread is still writing. The RtMaster object itself stays until
    // after the join, because write_control() reads the handle from it.
    master_->free();
    application.join();
    EXPECT_EQ(last.load(), TARN_E_BAD_OBJECT) << "the writes ended with the master";
    // Resetting master_ tells TearDown that master and library are already gone, so it does not
    // take them down a second time.
    master_.reset();
    TarnVoveDestroy();
}

} // namespace
