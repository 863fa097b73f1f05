// A watchdog on a master of the whole library, connected to the simulated segment with an ENI of
// cyclic tasks loaded: its timer runs on the master's own time, its expiry puts the defaults into
// the outputs and raises the watchdog event, its reset and its detach raise the recovery, and
// nothing expires once it is detached.
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "process/image/pi_services.h"
#include "process/watchdog/watchdog_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue_services.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The hooks are registered without a context pointer, so the master's environment reaches the
// fixture through this global: note_master stores it, SetUp loads it once start() has returned.
std::atomic<TARN_ENV*> g_master{nullptr};
// Guards g_status, which the recorder appends to while the test thread polls it through
// status_events().
std::mutex g_mutex;
std::vector<std::uint32_t> g_status; // p1 of every watchdog event, in order

// Keeps only p1, where 1 stands for an expiry and 0 for a recovery. Other event codes pass through
// with the same TARN_S_OK and leave no trace.
TARN_RESULT record_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                         std::uint32_t)
{
    if (code == TARN_EVT_WATCHDOG_STATUS) {
        const std::lock_guard lock(g_mutex);
        g_status.push_back(p1);
    }
    return TARN_S_OK;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t mask, std::uint32_t)
{
    // The watchdogs raise their event on RT; the recorder stands in front of the event handler.
    if ((mask & TARN_EXECUTOR_RT) == 0) {
        return TARN_S_OK;
    }
    return env_register_handler(executor, SVC_EVENTHANDLER_RAISE, record_raise, nullptr, 250);
}

// Registering for the executors while the master's environment has just been made lets
// note_executor see those that are created afterwards.
TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

// Returns a copy, so the test can index and compare the events while the recorder may still be
// appending.
std::vector<std::uint32_t> status_events()
{
    const std::lock_guard lock(g_mutex);
    return g_status;
}

class WatchdogOnAMaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The list outlives a fixture, so it is emptied before start() makes the master whose
        // executor will fill it.
        g_status.clear();
        folder_ = fs::path(::testing::TempDir()) / ("tarn_watchdog_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        whole_.start("WatchdogM", note_master);
        master_ = g_master.load();
        // A fatal assertion inside start() leaves only start(), not SetUp. The pointer is still
        // null if the creation hook never ran, and the set-up ends here.
        ASSERT_NE(master_, nullptr);
        // Each char is widened by itself, which yields valid UTF-16 only as long as the path is
        // plain ASCII.
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, name.c_str(), nullptr, 0), TARN_S_OK);
        std::ifstream file(TARN_CYCLIC_ENI);
        std::stringstream text;
        text << file.rdbuf();
        const std::string eni = text.str();
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }
    void TearDown() override
    {
        // The client belongs to the master's environment, so it has to go before whole_.stop()
        // frees the master. It is still null when the test ended before creating it.
        if (client_ != nullptr) {
            locked([&] {
                return service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, client_,
                                    static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                    static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            });
        }
        whole_.stop();
        fs::remove_all(folder_);
    }

    // Runs f in the master lock and passes its result on. f runs even if the lock was refused, and
    // the unlock is made only for a lock that was obtained.
    template <typename F> TARN_RESULT locked(F f)
    {
        const bool held = service_call(master_, SVC_MASTER_LOCK) == TARN_S_OK;
        const TARN_RESULT result = f();
        if (held) {
            service_call(master_, SVC_MASTER_UNLOCK);
        }
        return result;
    }

    std::uint8_t output_byte(std::uint32_t offset)
    {
        TARN_HANDLE request = 0;
        // 0xEE is none of the values this test puts into the image (0x11, 0x5A, 0x22), so a read
        // that copied nothing cannot pass for one of them.
        std::uint8_t byte = 0xEE;
        EXPECT_EQ(
            TarnPIRequestReadCreate(whole_.handle(), TARN_PI_AREA_OUTPUTS, 1, offset, 0, &request),
            TARN_S_OK);
        std::uint32_t copied = 0;
        TarnPIRequestGetData(request, &byte, nullptr, 1, &copied);
        TarnPIRequestDestroy(request);
        return byte;
    }

    WholeMaster whole_;
    fs::path folder_;
    TARN_ENV* master_ = nullptr;
    TARN_PI_AREA_CLIENT* client_ = nullptr;
};

TEST_F(WatchdogOnAMaster, ItExpiresOnTheMastersTimeAndRecoversWhenResetOrDetached)
{
    // The do's outputs: byte 26, the first of task 1's LWR.
    ASSERT_EQ(locked([&] {
                  // Create, map and first exchange depend on each other, so each runs only if the
                  // one before succeeded, all within one hold of the lock. Offsets are in bits:
                  // byte 26 starts at bit 208.
                  TARN_RESULT result = service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &client_,
                                                    TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS);
                  if (TARN_SUCCEEDED(result)) {
                      result = service_call(master_, SVC_PI_AREA_CLIENT_MAP, client_, 8u * 26, 8u,
                                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                  }
                  std::uint8_t data = 0x11;
                  if (TARN_SUCCEEDED(result)) {
                      // For this writer client the exchange carries data into the image, so the
                      // byte starts as 0x11 and a later 0x5A can only come from the watchdog's
                      // default.
                      result = service_call(master_, SVC_PI_READ_ATTACHED, client_,
                                            static_cast<void*>(&data));
                  }
                  return result;
              }),
              TARN_S_OK);
    TARN_HANDLE handle = 0;
    ASSERT_EQ(TarnWatchdogCreate(whole_.handle(), 0, 0, &handle), TARN_S_OK);
    ASSERT_EQ(TarnWatchdogSetTimeout(handle, 5), TARN_S_OK);
    const std::uint8_t value = 0x5A;
    // With this mask the test expects the default to replace the whole byte. Had bit 0 of the old
    // 0x11 survived, the byte would read 0x5B instead of 0x5A.
    const std::uint8_t mask = 0x00;
    ASSERT_EQ(TarnWatchdogSetDefaultValue(handle, TARN_PI_AREA_OUTPUTS, 8 * 26, 8, &value, &mask),
              TARN_S_OK);
    void* record = nullptr;
    // The attach service takes the watchdog's record and not its handle, so the handle is resolved
    // first, in the root environment and for the watchdog kind.
    ASSERT_EQ(service_call(library_root_env(), SVC_HANDLE_LOOKUP_EX, handle,
                           TARN_HANDLE_KIND_WATCHDOG, static_cast<void**>(nullptr),
                           static_cast<std::uint32_t*>(nullptr), &record),
              TARN_S_OK);
    auto* watchdog = static_cast<TARN_WATCHDOG*>(record);
    ASSERT_EQ(locked([&] {
                  return service_call(master_, SVC_WATCHDOG_ATTACH_AREA_CLIENT, watchdog, client_,
                                      TARN_PI_AREA_OUTPUTS);
              }),
              TARN_S_OK);

    // Nobody exchanges through the client: the master's offline cycles bring the expiry.
    EXPECT_TRUE(WholeMaster::wait_for([&] { return output_byte(26) == 0x5A; }));
    // The output byte and the event are observed on separate paths, so seeing 0x5A does not yet
    // mean that the recorder has run.
    EXPECT_TRUE(WholeMaster::wait_for([] { return !status_events().empty(); }));
    EXPECT_EQ(status_events().front(), 1u);
    EXPECT_EQ(TarnWatchdogReset(handle), TARN_S_OK);
    ASSERT_EQ(TarnWatchdogDetach(handle), TARN_S_OK);
    // Enabled and disabled alternate, and the detach leaves it disabled.
    const std::vector<std::uint32_t> events = status_events();
    // The number of events is left open because the watchdog may expire again between the reset
    // and the detach: 1, 0 and 1, 0, 1, 0 both pass.
    ASSERT_GE(events.size(), 2u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], i % 2 == 0 ? 1u : 0u) << i;
    }
    EXPECT_EQ(events.back(), 0u);
    ASSERT_EQ(locked([&] {
                  std::uint8_t data = 0x22;
                  return service_call(master_, SVC_PI_READ_ATTACHED, client_,
                                      static_cast<void*>(&data));
              }),
              TARN_S_OK);
    // Leaves a watchdog that was still attached the time to expire, which would put 0x5A over the
    // 0x22 and add an event to the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(output_byte(26), 0x22u);
    EXPECT_EQ(status_events().size(), events.size());
    EXPECT_EQ(TarnWatchdogDestroy(handle), TARN_S_OK);
}

} // namespace
