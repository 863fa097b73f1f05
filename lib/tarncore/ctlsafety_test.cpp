// The control-safety word on a master of the whole library, connected to the simulated segment
// and configured with the basic example's ENI: the transition settings' bits in
// "Master.Control.SafetyStatus" after the load, set and clear with their refusals, the word kept
// across a reload, and a variable of the name that the ENI itself defines (an output is written
// where the ENI puts it; one wider than the word is refused and reported).
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "process/image/pi_services.h"
#include "process/ctlsafety/ctlsafety_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::atomic<TARN_ENV*> g_master{nullptr};

// A task that keeps RT busy for a while, so that what is posted behind it waits there.
constexpr TaskService<0x7D0030> kHoldRt{};
const TARN_TASK_DESC kHoldDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kHoldRt.id};

TARN_RESULT hold_rt(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return TARN_S_OK;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t mask, std::uint32_t)
{
    if ((mask & TARN_EXECUTOR_RT) == 0) {
        return TARN_S_OK;
    }
    env_declare_service(executor, kHoldRt.id);
    return env_register_handler(executor, kHoldRt.id, env_generic_handler(kHoldRt, hold_rt),
                                nullptr, 127);
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

// In front of the process image's own handler: refuses to write bits into a client's buffer.
TARN_RESULT refuse_bits(TARN_ENV*, void*, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t,
                        const void*, void*)
{
    return TARN_E_NOT_PERMITTED;
}

// In front of the task posts: refuses the release's fence to RT while set.
std::atomic<bool> g_refuse_fence{false};

TARN_RESULT refuse_fence(TARN_ENV* env, void*, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                         TARN_EXECUTOR_MASK mask)
{
    if (g_refuse_fence.load() && desc != nullptr && desc->service == SVC_CTLSAFETY_TASK_FENCE.id) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_TASK_POST.id)].next;
    using Handler = decltype(SVC_TASK_POST)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, desc, argument, mask);
}

// The control-safety module's reports of a client it could not have, with their error codes.
std::vector<std::uint32_t> g_refusals;

TARN_RESULT note_event(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                       std::uint32_t)
{
    if (code == 0x102F0002) {
        g_refusals.push_back(p1);
    }
    return TARN_S_OK;
}

using tarn_test::read_file;

// The basic ENI, with a variable of the word's name put first into its outputs when given.
std::string basic_eni(const std::string& variable = "")
{
    std::string eni = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
    if (!variable.empty()) {
        const std::string outputs = "<Outputs>\n        <ByteSize>1024</ByteSize>\n";
        const std::size_t at = eni.find(outputs);
        EXPECT_NE(at, std::string::npos);
        eni.insert(at + outputs.size(), variable);
    }
    return eni;
}

std::string safety_variable(const char* type, unsigned bits, unsigned offset)
{
    return "        <Variable>\n          <Name>Master.Control.SafetyStatus</Name>\n"
           "          <DataType>" +
           std::string(type) + "</DataType>\n          <BitSize>" + std::to_string(bits) +
           "</BitSize>\n          <BitOffs>" + std::to_string(offset) +
           "</BitOffs>\n        </Variable>\n";
}

class ControlSafety : public ::testing::Test {
protected:
    void start(const std::string& master_lines)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_ctlsafety_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("Safety", note_master, "[Safety]\n" + master_lines);
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
    }

    TARN_RESULT load(const std::string& eni)
    {
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                        static_cast<std::uint32_t>(eni.size()), 1, &identifier);
    }

    // The word as the image holds it.
    std::uint32_t word()
    {
        ImageWord image;
        EXPECT_EQ(image.open(master_, TARN_CTLSAFETY_VARIABLE), TARN_S_OK);
        return image.reader != nullptr ? image.read(master_) : 0xDEADBEEFu;
    }

    // Set or clear as an export would, in the master lock.
    template <std::uint32_t Id>
    TARN_RESULT change(Service<Id, std::uint32_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> service,
                       std::uint32_t bits, TARN_ASYNC_REQUEST** request = nullptr)
    {
        service_call(master_, SVC_MASTER_LOCK);
        const TARN_RESULT result =
            service_call(master_, service, bits, static_cast<TARN_SYNC_QUEUE*>(nullptr), request);
        service_call(master_, SVC_MASTER_UNLOCK);
        return result;
    }

    void TearDown() override
    {
        whole_.stop();
        fs::remove_all(folder_);
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
};

TEST_F(ControlSafety, TheWordShowsTheTransitionSettingsAfterTheLoad)
{
    struct Case {
        const char* lines;
        std::uint32_t word;
    };
    const Case cases[] = {
        {"", TARN_SAFETY_TRANSITION_ATTEMPTS}, // attempts 0: never locks
        {"transition.slavetransitionattempts=1\n", 0},
        {"transition.slavetransitionattempts=1\ntransition.disableslavefollowstate=1\n"
         "transition.disablegroupwait=1\n",
         TARN_SAFETY_NO_SLAVE_FOLLOW_STATE | TARN_SAFETY_NO_GROUP_WAIT},
        {"transition.slavetransitionattempts=3\ntransition.disablegrouptransfer=1\n"
         "transition.enablecommonlock=1\n",
         TARN_SAFETY_TRANSITION_ATTEMPTS | TARN_SAFETY_NO_GROUP_TRANSFER | TARN_SAFETY_COMMON_LOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_NO_FATAL_FAILURE(start(c.lines));
        ASSERT_EQ(load(basic_eni()), TARN_S_OK);
        TARN_PI_VARIABLE_INFO_EX info{};
        ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, TARN_CTLSAFETY_VARIABLE, &info),
                  TARN_S_OK);
        EXPECT_EQ(info.direction, TARN_PI_VARIABLE_INPUT);
        EXPECT_EQ(info.bit_size, 32u);
        EXPECT_EQ(info.data_type, 10u);
        EXPECT_EQ(word(), c.word);
        whole_.stop();
        fs::remove_all(folder_);
    }
}

TEST_F(ControlSafety, SetAndClearWriteTheWordAndRefuseWhatTheyCannotDo)
{
    ASSERT_NO_FATAL_FAILURE(start("transition.slavetransitionattempts=1\n"));
    EXPECT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x100), TARN_E_INVALID_POINTER)
        << "no configuration: nothing bound";
    ASSERT_EQ(load(basic_eni()), TARN_S_OK);
    EXPECT_EQ(word(), 0u) << "the refused set changed nothing";

    EXPECT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x300), TARN_S_OK);
    EXPECT_EQ(word(), 0x300u);
    // A write in flight: a second change is refused and leaves the word.
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(change(SVC_CTLSAFETY_CLEAR_STATUS, 0x100, &request), TARN_S_PENDING);
    EXPECT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x8000), TARN_E_BUSY);
    EXPECT_EQ(WholeMaster::await(master_, request), TARN_S_OK);
    EXPECT_EQ(word(), 0x200u);

    // The word outlives the unload; the next load's set writes it whole.
    ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x40), TARN_S_OK);
    ASSERT_EQ(load(basic_eni()), TARN_S_OK);
    EXPECT_EQ(word(), 0u) << "attempts 1: the load sets nothing, so nothing is written yet";
    ASSERT_EQ(change(SVC_CTLSAFETY_CLEAR_STATUS, 0x200), TARN_S_OK);
    EXPECT_EQ(word(), 0x40u);
}

// A change whose write cannot start leaves the word as it was; an unload that finds a write still
// in flight orders itself behind it on RT before it takes the writer away.
TEST_F(ControlSafety, TheWordChangesOnlyWithItsWriteAndTheUnloadWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(start("transition.slavetransitionattempts=1\n"));
    ASSERT_EQ(load(basic_eni()), TARN_S_OK);
    ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x300), TARN_S_OK);
    ASSERT_EQ(env_register_handler(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, refuse_bits, nullptr,
                                   200),
              TARN_S_OK);
    EXPECT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x4), TARN_E_NOT_PERMITTED);
    env_unregister_handler(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, refuse_bits, nullptr);
    ASSERT_EQ(change(SVC_CTLSAFETY_CLEAR_STATUS, 0x100), TARN_S_OK);
    EXPECT_EQ(word(), 0x200u) << "the refused bit was never written and is not in the word";

    ASSERT_EQ(service_call(master_, SVC_TASK_POST, &kHoldDesc, std::uintptr_t{0},
                           TARN_EXECUTOR_RT),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x8, &request), TARN_S_PENDING);
    ASSERT_EQ(load(basic_eni()), TARN_S_OK); // unloads first, while the write may wait on RT
    WholeMaster::await(master_, request);     // its result depends on what the unload took first
    ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x10), TARN_S_OK);
    EXPECT_EQ(word(), 0x218u) << "the bit posted before the unload is in the word";
}

// Every unload that finds the writer orders itself behind RT, whether or not its caller still
// waits for a write: one whose fence cannot be posted ends, with the failure, and leaves the
// module ready for the next load and unload.
TEST_F(ControlSafety, AnUnloadWhoseFenceIsRefusedEndsAndTheNextOnesWork)
{
    ASSERT_NO_FATAL_FAILURE(start("transition.slavetransitionattempts=1\n"));
    ASSERT_EQ(load(basic_eni()), TARN_S_OK);
    ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x4), TARN_S_OK);
    ASSERT_EQ(env_register_handler(master_, SVC_TASK_POST, refuse_fence, nullptr, 250), TARN_S_OK);
    for (const bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "a write in flight" : "no write in flight");
        TARN_ASYNC_REQUEST* request = nullptr;
        if (in_flight) {
            ASSERT_EQ(service_call(master_, SVC_TASK_POST, &kHoldDesc, std::uintptr_t{0},
                                   TARN_EXECUTOR_RT),
                      TARN_S_OK);
            ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x8, &request), TARN_S_PENDING);
        }
        g_refuse_fence.store(true);
        const TARN_RESULT refused = load(basic_eni()); // unloads first: the fence is refused
        g_refuse_fence.store(false);
        EXPECT_EQ(refused, TARN_E_NO_MEMORY);
        if (request != nullptr) {
            // The writer and its buffer stayed for the write; the block may have gone before it.
            WholeMaster::await(master_, request);
        }
        ASSERT_EQ(load(basic_eni()), TARN_S_OK) << "the failed unload has ended";
        ASSERT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x20), TARN_S_OK);
        EXPECT_EQ(word(), in_flight ? 0x2Cu : 0x24u);
    }
    EXPECT_EQ(load(basic_eni()), TARN_S_OK);
    env_unregister_handler(master_, SVC_TASK_POST, refuse_fence, nullptr);
}

TEST_F(ControlSafety, AnEniVariableIsWrittenWhereItStandsAndAWiderOneIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start(""));
    ASSERT_EQ(load(basic_eni(safety_variable("UDINT", 32, 64))), TARN_S_OK);
    ImageWord image;
    ASSERT_EQ(image.open(master_, TARN_CTLSAFETY_VARIABLE), TARN_S_OK);
    EXPECT_EQ(image.info.direction, TARN_PI_VARIABLE_OUTPUT);
    EXPECT_EQ(image.info.bit_offset, 64u);
    EXPECT_EQ(image.read(master_), TARN_SAFETY_TRANSITION_ATTEMPTS);

    // 64 bits would be filled from beyond the word: the variable is refused, reported, and
    // nothing writes it.
    ASSERT_EQ(env_register_handler(master_, SVC_EVENTHANDLER_RAISE, note_event, nullptr, 200),
              TARN_S_OK);
    EXPECT_NE(load(basic_eni(safety_variable("ULINT", 64, 64))), TARN_S_OK) << "the load is refused";
    env_unregister_handler(master_, SVC_EVENTHANDLER_RAISE, note_event, nullptr);
    EXPECT_EQ(g_refusals, (std::vector<std::uint32_t>{TARN_E_INVALID_ARGUMENTS}));
    EXPECT_EQ(change(SVC_CTLSAFETY_SET_STATUS, 0x2), TARN_E_INVALID_POINTER);
    g_refusals.clear();
}

} // namespace
