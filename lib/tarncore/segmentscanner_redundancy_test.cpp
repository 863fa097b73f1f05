// The segment scanner's redundancy check on a master of the whole library: the takeover check of
// the redundancy part runs only while the master is forced primary and another primary's
// keep-alive was seen, and the request it is given completes with the last code. The redundancy
// part's three services are stood in for on RT, in front of its own handlers.
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/redundancy/redundancy_master_services.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/segmentscanner/segmentscanner_services.h"

#include <atomic>
#include <gtest/gtest.h>

namespace {

std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<std::uint8_t> g_forced{0};
std::atomic<std::uint32_t> g_mode{0};
std::atomic<int> g_checks{0};
constexpr TARN_RESULT kTakeover = 0x8003;

TARN_RESULT forced(TARN_ENV*, void*, std::uint8_t* out)
{
    *out = g_forced.load();
    return TARN_S_OK;
}
TARN_RESULT mode(TARN_ENV*, void*, std::uint32_t* out)
{
    *out = g_mode.load();
    return TARN_S_OK;
}
TARN_RESULT check(TARN_ENV*, void*)
{
    g_checks.fetch_add(1);
    return kTakeover;
}

TARN_RESULT note_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t mask, std::uint32_t)
{
    if ((mask & TARN_EXECUTOR_RT) == 0) {
        return TARN_S_OK;
    }
    // Declared here when the redundancy part is not (it is a no-op when it is).
    for (const TARN_SERVICE_ID id :
         {SVC_REDUNDANCY_IS_FORCED_PRIMARY.id, SVC_REDUNDANCY_GET_MODE_VALUE.id,
          SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT.id}) {
        env_declare_service(executor, id);
    }
    TARN_RESULT result =
        env_register_handler(executor, SVC_REDUNDANCY_IS_FORCED_PRIMARY, forced, nullptr, 250);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(executor, SVC_REDUNDANCY_GET_MODE_VALUE, mode, nullptr, 250);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(executor, SVC_REDUNDANCY_CHECK_SECONDARY_TIMEOUT, check,
                                      nullptr, 250);
    }
    return result;
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

TEST(SegmentScannerRedundancy, TheTakeoverCheckRunsOnlyForAForcedPrimaryThatSeesAnother)
{
    WholeMaster whole;
    ASSERT_NO_FATAL_FAILURE(whole.start("ScannerRedundancy", note_master));
    TARN_ENV* master = g_master.load();
    static const TARN_TASK_DESC kCheck = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_SEGMENTSCANNER_CHECK_REDUNDANCY.id};
    const struct {
        std::uint8_t forced;
        std::uint32_t mode;
        bool checks;
    } cases[] = {{0, 64, false}, {1, 16, false}, {1, 64, true}};
    TARN_SYNC_QUEUE* queue = nullptr;
    ASSERT_EQ(service_call(master, SVC_SYNCQUEUE_CREATE, 8u, &queue), TARN_S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.forced} << " " << c.mode);
        g_forced.store(c.forced);
        g_mode.store(c.mode);
        const int before = g_checks.load();
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request), TARN_S_OK);
        ASSERT_EQ(service_call(master, SVC_TASK_POST, &kCheck,
                               reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        EXPECT_EQ(WholeMaster::await(master, request), c.checks ? kTakeover : TARN_S_OK);
        EXPECT_EQ(g_checks.load() - before, c.checks ? 1 : 0);
    }
    service_call(master, SVC_SYNCQUEUE_RELEASE, queue);
    whole.stop();
}

} // namespace
