// The master status word on the whole library: a table of changes made from the master and from
// the RT executor environment, the word each environment's copy holds afterwards and how many
// change events each executor environment saw; the stored result, the refresh export and the
// direct changes once the shutdown began.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "master/status/masterstatus.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The word once the master has started: its own start step marks it started (0x2), without an
// open channel (0x40) and with cyclic operation stopped (0x1000).
constexpr std::uint32_t kStartedWord = 0x1042;

constexpr TaskService<0x7D0000> kRtSetTask{};
const TARN_TASK_DESC kRtSetDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0, kRtSetTask.id};

struct RtChange {
    std::uint32_t bits;
    std::uint32_t mask;
    TARN_RESULT result = 0;
    std::atomic<bool> done{false};
};

struct Probe {
    std::mutex mutex;
    TARN_ENV* master = nullptr;
    std::vector<std::pair<std::uint32_t, TARN_ENV*>> executors; // class mask, environment
    // Per executor environment: the (old, new) pairs of its change events.
    std::map<TARN_ENV*, std::vector<std::pair<std::uint32_t, std::uint32_t>>> events;
    std::vector<std::uint32_t> at_shutdown; // the master's copy after each change at shutdown
    std::vector<TARN_RESULT> shutdown_results;
};

Probe* g_probe = nullptr;

TARN_RESULT count_change(TARN_ENV* env, void*, std::uint32_t old_status, std::uint32_t new_status)
{
    const std::lock_guard<std::mutex> lock(g_probe->mutex);
    g_probe->events[env].emplace_back(old_status, new_status);
    return TARN_S_OK;
}

TARN_RESULT rt_set(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* change = reinterpret_cast<RtChange*>(argument);
    change->result = service_call(env, SVC_MASTERSTATUS_SET, change->bits, change->mask, TARN_S_OK,
                                  nullptr, nullptr);
    change->done.store(true);
    return TARN_S_OK;
}

// After the registrar installed the executor environment's registrations (priority 62).
TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    {
        const std::lock_guard<std::mutex> lock(g_probe->mutex);
        g_probe->executors.emplace_back(class_mask, executor);
        g_probe->events[executor];
    }
    env_register_handler(executor, SVC_MASTERSTATUS_EVT_CHANGED, count_change, nullptr, 127);
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        env_declare_service(executor, kRtSetTask.id);
        env_register_handler(executor, kRtSetTask, rt_set, nullptr, 127);
    }
    return TARN_S_OK;
}

// Changes made from the master environment once its shutdown began.
TARN_RESULT change_at_shutdown(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST**)
{
    for (const auto& [bits, mask] : {std::pair<std::uint32_t, std::uint32_t>{0x10D0, 0x1FFFFFFF},
                                     std::pair<std::uint32_t, std::uint32_t>{0x20, 0x60}}) {
        g_probe->shutdown_results.push_back(
            service_call(env, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK, queue, nullptr));
        std::uint32_t status = 0;
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
        g_probe->at_shutdown.push_back(status);
    }
    return TARN_S_OK;
}

TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    env_register_handler(master, SVC_MASTER_EVT_SHUTDOWN, change_at_shutdown, nullptr, 90);
    return TARN_S_OK;
}

class MasterStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probe = &probe_;
        ASSERT_NO_FATAL_FAILURE(whole_.start("Status", probe_on_env_created));
        handle_ = whole_.handle();
        ASSERT_NE(probe_.master, nullptr);
        ASSERT_EQ(service_call(probe_.master, SVC_SYNCQUEUE_CREATE, 128u, &queue_), TARN_S_OK);
        // The master's own start step changed the word once everywhere: the tests count the
        // changes from the started word on.
        for (const auto& entry : probe_.executors) {
            TARN_ENV* const env = entry.second;
            wait_for([&] { return events_in(env) >= 1; });
        }
        const std::lock_guard<std::mutex> lock(probe_.mutex);
        probe_.events.clear();
    }

    void TearDown() override
    {
        if (queue_ != nullptr) {
            service_call(probe_.master, SVC_SYNCQUEUE_RELEASE, queue_);
        }
        whole_.stop();
        g_probe = nullptr;
    }

    // A change from the master environment, waited for on the test's queue: its result.
    TARN_RESULT change_from_master(std::uint32_t bits, std::uint32_t mask, TARN_RESULT code = 0)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT set =
            service_call(probe_.master, SVC_MASTERSTATUS_SET, bits, mask, code, queue_, &request);
        if (set != TARN_S_PENDING) {
            return set;
        }
        // The wait gives the request's result.
        return WholeMaster::await(probe_.master, request);
    }

    TARN_RESULT change_from_rt(std::uint32_t bits, std::uint32_t mask)
    {
        RtChange change;
        change.bits = bits;
        change.mask = mask;
        EXPECT_EQ(service_call(probe_.master, SVC_TASK_POST, &kRtSetDesc,
                               reinterpret_cast<std::uintptr_t>(&change), TARN_EXECUTOR_RT),
                  TARN_S_OK);
        wait_for([&] { return change.done.load(); });
        return change.result;
    }

    template <typename Done> void wait_for(Done done) { WholeMaster::wait_for(done); }

    std::uint32_t copy_in(TARN_ENV* env)
    {
        std::uint32_t status = 0;
        EXPECT_EQ(
            service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr)),
            TARN_S_OK);
        return status;
    }

    TARN_ENV* rt_env()
    {
        for (const auto& [mask, env] : probe_.executors) {
            if ((mask & TARN_EXECUTOR_RT) != 0) {
                return env;
            }
        }
        return nullptr;
    }

    std::size_t events_in(TARN_ENV* env)
    {
        const std::lock_guard<std::mutex> lock(probe_.mutex);
        return probe_.events[env].size();
    }

    Probe probe_;
    WholeMaster whole_;
    TARN_HANDLE handle_ = 0;
    TARN_SYNC_QUEUE* queue_ = nullptr;
};

struct Change {
    const char* what;
    bool from_rt;
    std::uint32_t bits;
    std::uint32_t mask;
    TARN_RESULT result;
    std::uint32_t rt_word;     // the word RT and every executor environment hold afterwards
    std::uint32_t master_word; // the master environment's copy afterwards
};

// From the start value 1, one after the other.
const Change kChanges[] = {
    {"configured and connected", false, 0x1152, 0xFFFFFFFF, TARN_S_OK, 0x1152, 0x1152},
    {"load starts", false, 0x80, 0x180, TARN_S_OK, 0x10D2, 0x10D2},
    {"same again", false, 0x80, 0x180, TARN_S_NO_MORE_ITEMS, 0x10D2, 0x10D2},
    {"RT bits from the master", false, 0x80000000, 0x80000000, TARN_S_NO_MORE_ITEMS, 0x10D2,
     0x10D2},
    // RT's own bits reach the master's copy at once, without a change or refresh there.
    {"RT sets its bit", true, 0x80000000, 0xFFFFFFFF, TARN_S_OK, 0x800010D2, 0x800010D2},
    {"master bits from RT", true, 0, 0x1FFFFFFF, TARN_S_NO_MORE_ITEMS, 0x800010D2, 0x800010D2},
    {"master change keeps the RT bit", false, 0x100, 0x180, TARN_S_OK, 0x80001152, 0x80001152},
    {"RT clears its bit", true, 0, 0x80000000, TARN_S_OK, 0x1152, 0x1152},
    {"RT sets two bits", true, 0x60000000, 0xE0000000, TARN_S_OK, 0x60001152, 0x60001152},
    {"a master change between", false, 0x80, 0x180, TARN_S_OK, 0x600010D2, 0x600010D2},
    {"RT clears them again", true, 0, 0xE0000000, TARN_S_OK, 0x10D2, 0x10D2},
};

TEST_F(MasterStatus, ChangesReachEveryEnvironmentOnceEach)
{
    ASSERT_EQ(probe_.executors.size(), 3u); // RT; WORK; SYNQ with SYS
    EXPECT_EQ(copy_in(probe_.master), kStartedWord);
    for (const auto& [mask, env] : probe_.executors) {
        EXPECT_EQ(copy_in(env), kStartedWord) << std::hex << mask;
    }
    std::size_t expected_events = 0;
    std::uint32_t previous = kStartedWord;
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.what);
        const TARN_RESULT result =
            c.from_rt ? change_from_rt(c.bits, c.mask) : change_from_master(c.bits, c.mask);
        EXPECT_EQ(result, c.result);
        if (c.rt_word != previous) {
            ++expected_events;
        }
        for (const auto& entry : probe_.executors) {
            TARN_ENV* const env = entry.second;
            wait_for([&] { return events_in(env) >= expected_events; });
        }
        for (const auto& [mask, env] : probe_.executors) {
            EXPECT_EQ(copy_in(env), c.rt_word) << std::hex << mask;
            EXPECT_EQ(events_in(env), expected_events) << std::hex << mask;
        }
        EXPECT_EQ(copy_in(probe_.master), c.master_word);
        previous = c.rt_word;
    }
    // Every environment saw the same changes, each with the word before it.
    const std::lock_guard<std::mutex> lock(probe_.mutex);
    const auto& reference = probe_.events[rt_env()];
    ASSERT_EQ(reference.size(), expected_events);
    EXPECT_EQ(reference.front(), std::make_pair(kStartedWord, 0x1152u));
    for (std::size_t i = 1; i < reference.size(); ++i) {
        EXPECT_EQ(reference[i].first, reference[i - 1].second);
    }
    for (const auto& [env, events] : probe_.events) {
        EXPECT_EQ(events, reference);
    }
}

TEST_F(MasterStatus, ChangesInQuickSuccessionArriveInOrder)
{
    // Many changes on their way at once: each environment still sees every word once, in order.
    // The first differs from the started word's bits 12 to 19 (0x1000).
    constexpr std::uint32_t kCount = 40;
    std::vector<TARN_ASYNC_REQUEST*> requests(kCount, nullptr);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(service_call(probe_.master, SVC_MASTERSTATUS_SET, (i + 2) << 12, 0x000FF000u,
                               TARN_S_OK, queue_, &requests[i]),
                  TARN_S_PENDING);
    }
    for (TARN_ASYNC_REQUEST* request : requests) {
        EXPECT_EQ(WholeMaster::await(probe_.master, request), TARN_S_OK);
    }
    // Each environment raised its events while this thread waited: the last word is the one
    // every copy holds.
    for (const auto& entry : probe_.executors) {
        TARN_ENV* const env = entry.second;
        wait_for([&] { return events_in(env) >= kCount; });
    }
    const std::lock_guard<std::mutex> lock(probe_.mutex);
    for (const auto& [env, events] : probe_.events) {
        ASSERT_EQ(events.size(), kCount);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(events[i].second, ((i + 2) << 12) | (kStartedWord & ~0x000FF000u));
        }
    }
    std::uint32_t status = 0;
    service_call(probe_.master, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    EXPECT_EQ(status, ((kCount + 1) << 12) | (kStartedWord & ~0x000FF000u));
}

int g_callers_fired = 0;

TARN_RESULT count_fire(TARN_ENV*, std::uintptr_t)
{
    ++g_callers_fired;
    return TARN_S_OK;
}

// The request slot is in and out: a request of the caller there is kept, not overwritten. The
// change runs once that request has ended, the slot then holds the change's request, and the
// change's end fires the caller's.
TEST_F(MasterStatus, AChangeRunsBehindTheRequestInItsSlot)
{
    g_callers_fired = 0;
    TARN_SYNC_QUEUE* on = queue_;
    TARN_ASYNC_REQUEST* record = nullptr;
    ASSERT_EQ(service_call(probe_.master, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &record), TARN_S_OK);
    TARN_ASYNC_REQUEST* callers = nullptr;
    asyncreq_set_completion(record, count_fire, 0, &callers);
    TARN_ASYNC_REQUEST* slot = callers;
    ASSERT_EQ(service_call(probe_.master, SVC_MASTERSTATUS_SET, 0x00300000u, 0x00300000u, TARN_S_OK,
                           queue_, &slot),
              TARN_S_PENDING);
    EXPECT_NE(slot, callers);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(copy_in(rt_env()) & 0x00300000u, 0u) << "the change waits for the caller's request";
    EXPECT_EQ(g_callers_fired, 0);
    asyncreq_complete(probe_.master, record, TARN_S_OK);
    EXPECT_EQ(WholeMaster::await(probe_.master, slot), TARN_S_OK);
    EXPECT_EQ(copy_in(rt_env()) & 0x00300000u, 0x00300000u);
    EXPECT_EQ(copy_in(probe_.master) & 0x00300000u, 0x00300000u);
    EXPECT_EQ(g_callers_fired, 1);
    service_call(probe_.master, SVC_ASYNCREQ_RELEASE, record);
}

TEST_F(MasterStatus, GetStatusGivesTheStoredResultOnce)
{
    std::uint32_t status = 0;
    TARN_RESULT result = 0;
    EXPECT_EQ(TarnMasterGetStatus(handle_, nullptr, &result), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterGetStatus(handle_, &status, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterGetStatus(handle_ + 1, &status, &result), TARN_E_BAD_OBJECT);
    ASSERT_EQ(change_from_master(0x10, 0x50, 0x8601), TARN_S_OK);
    ASSERT_EQ(TarnMasterGetStatus(handle_, &status, &result), TARN_S_OK);
    EXPECT_EQ(status, 0x1012u);
    EXPECT_EQ(result, 0x8601u);
    ASSERT_EQ(TarnMasterGetStatus(handle_, &status, &result), TARN_S_OK);
    EXPECT_EQ(status, 0x1012u);
    EXPECT_EQ(result, 0u);
}

TEST_F(MasterStatus, OnlyTheMasterAndRtChangeTheWord)
{
    for (const auto& [mask, env] : probe_.executors) {
        if ((mask & TARN_EXECUTOR_RT) == 0) {
            EXPECT_EQ(service_call(env, SVC_MASTERSTATUS_SET, 0x10u, 0x10u, TARN_S_OK,
                                   static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                   static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                      TARN_E_BAD_CONTEXT)
                << std::hex << mask;
            EXPECT_EQ(copy_in(env), kStartedWord);
        }
        EXPECT_EQ(service_call(env, SVC_MASTERSTATUS_PEEK, static_cast<std::uint32_t*>(nullptr),
                               static_cast<TARN_RESULT*>(nullptr)),
                  TARN_E_INVALID_POINTER);
    }
}

// A change of RT's own bits shows in the export at once (a take-over's new role); the refresh
// brings the whole RT word.
TEST_F(MasterStatus, RefreshBringsTheRtWordToTheMaster)
{
    ASSERT_EQ(change_from_rt(0x40000000, 0x40000000), TARN_S_OK);
    std::uint32_t status = 0;
    TARN_RESULT result = 0;
    ASSERT_EQ(TarnMasterGetStatus(handle_, &status, &result), TARN_S_OK);
    EXPECT_EQ(status, 0x40000000u | kStartedWord);

    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(8, &queue), TARN_S_OK);
    EXPECT_EQ(TarnMasterRefreshStatus(handle_, queue + 1), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnMasterRefreshStatus(handle_, queue), TARN_S_PENDING);
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(queue, 10000, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, reinterpret_cast<std::uintptr_t>(probe_.master));
    ASSERT_EQ(TarnMasterGetStatus(handle_, &status, &result), TARN_S_OK);
    EXPECT_EQ(status, 0x40000000u | kStartedWord);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

TEST_F(MasterStatus, TheWordIsPublishedInTheProcessImage)
{
    ImageWord status;
    ASSERT_EQ(status.open(probe_.master, "Master.InfoData.Status"), TARN_S_OK);
    EXPECT_EQ(status.info.direction, TARN_PI_VARIABLE_INPUT);
    EXPECT_EQ(status.info.data_type, 10u);
    EXPECT_EQ(status.info.bit_size, 32u);
    EXPECT_EQ(status.read(probe_.master), kStartedWord);
    ASSERT_EQ(change_from_master(0x1152, 0x1FFFFFFF), TARN_S_OK);
    EXPECT_EQ(status.read(probe_.master), 0x1152u);
    ASSERT_EQ(change_from_rt(0x80000000, 0x80000000), TARN_S_OK);
    EXPECT_EQ(status.read(probe_.master), 0x80001152u);

    // The control word and its toggle bit, in the outputs.
    for (const auto& [name, type, bits] :
         {std::tuple<const char*, std::uint32_t, std::uint32_t>{"Master.Control", 10, 32},
          std::tuple<const char*, std::uint32_t, std::uint32_t>{"Master.Control.Toggle", 1, 1}}) {
        std::uint32_t id = 0;
        ASSERT_EQ(service_call(probe_.master, SVC_PIVARS_FIND, name, &id), TARN_S_OK) << name;
        TARN_PI_VARIABLE_INFO_EX info{};
        ASSERT_EQ(service_call(probe_.master, SVC_PIVARS_GET_INFO_EX, id, &info), TARN_S_OK);
        EXPECT_EQ(info.direction, 0u) << name;
        EXPECT_EQ(info.data_type, type) << name;
        EXPECT_EQ(info.bit_size, bits) << name;
    }
}

TEST_F(MasterStatus, ChangesAtShutdownApplyAtOnce)
{
    queue_ = nullptr; // goes with the master's heap
    ASSERT_EQ(whole_.free_master(), TARN_S_OK);
    EXPECT_EQ(probe_.shutdown_results, (std::vector<TARN_RESULT>{TARN_S_OK, TARN_S_OK}));
    EXPECT_EQ(probe_.at_shutdown, (std::vector<std::uint32_t>{0x10D0, 0x10B0}));
}

} // namespace
