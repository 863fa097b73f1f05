// What the connection's tests on a master of the whole library share: the master (its RT
// environment running the test's code), the cycle events it raises as RT saw them, broadcast reads
// queued as transfers whose ends are counted, and the master's status and lock.
#pragma once

#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/test_master_ini.h"
#include "master/connection/connection_services.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace connection_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Waits, within a generous bound, until the condition holds: for what another thread makes true.
template <typename Condition> bool eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One cycle event as the RT environment saw it.
struct Seen {
    std::uint64_t time;
    std::uint32_t counter;
};

struct CycleProbe {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<std::size_t> count{0};
};
inline CycleProbe* g_cycles = nullptr;

inline TARN_RESULT note_cycle(TARN_ENV* env, void*, std::uint64_t time)
{
    std::uint32_t counter = 0;
    service_call(env, SVC_MASTER_GET_CYCLE_COUNTER, &counter);
    const std::lock_guard<std::mutex> lock(g_cycles->mutex);
    if (g_cycles->seen.size() < 100000) {
        g_cycles->seen.push_back({time, counter});
    }
    g_cycles->count.store(g_cycles->seen.size());
    return TARN_S_OK;
}

// The end of one transfer of the test, on RT: its result noted, its request fired.
inline constexpr TaskService<0x7C0010> kTransferEnded{};
struct Transfers {
    std::atomic<int> ended{0};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
};
inline Transfers* g_transfers = nullptr;

inline TARN_RESULT transfer_ended(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    ++(TARN_FAILED(result) ? g_transfers->failed : g_transfers->answered);
    ++g_transfers->ended;
    asyncreq_fire_completion(env, request);
    return TARN_S_OK;
}

class LinkedMaster : public ::testing::Test {
protected:
    void SetUp() override { start(""); }

    // Runs before the resource manager and the master are made, in the thread they start from.
    virtual void before_master() {}

    void start(const std::string& master_section)
    {
        before_master();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        g_cycles = &cycles_;
        g_transfers = &transfers_;
        folder_ = fs::path(::testing::TempDir()) / ("tarn_link_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "files");
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        fs::copy_file(fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        resource_manager_ = std::make_unique<tarn::resmgr::Server>(
            tarn::resmgr::ServerOptions{"127.0.0.1:0", true});
        ini_ = folder_ / "link.ini";
        std::ofstream(ini_) << test_master_ini_head(resource_manager_->endpoint())
                            << "DefaultFolder=" << (folder_ / "files").string() << "\n[Link]\n"
                            << master_section;
        ASSERT_EQ(TarnVoveInit(ini_.c_str()), TARN_S_OK);
        ASSERT_EQ(master_.create("Link"), TARN_S_OK);
        ASSERT_EQ(master_.rt([](TARN_ENV* rt) {
            env_register_handler(rt, SVC_MASTER_EVT_CYCLE, note_cycle, nullptr, 40);
            env_implement(rt, kTransferEnded, transfer_ended, nullptr);
        }),
                  TARN_S_OK);
    }
    void TearDown() override
    {
        master_.free();
        if (resource_manager_) {
            TarnVoveDestroy();
        }
        if (!folder_.empty()) {
            fs::remove_all(folder_);
        }
        g_cycles = nullptr;
        g_transfers = nullptr;
    }

    // The adapter the master connects to: the basic segment on the simulated back end.
    virtual std::string adapter() const { return "sim:" + (folder_ / "basic.xml").string(); }
    TARN_RESULT connect()
    {
        const std::string name = adapter();
        const std::u16string wide(name.begin(), name.end());
        return TarnConnectMaster(master_.handle(), 0, wide.c_str(), nullptr, 0);
    }

    std::vector<Seen> seen()
    {
        const std::lock_guard<std::mutex> lock(cycles_.mutex);
        return cycles_.seen;
    }
    std::size_t cycle_count() const { return cycles_.count.load(); }
    // Whether the cycle events keep coming: more than a few within a generous bound.
    bool cycles_come()
    {
        const std::size_t start = cycle_count();
        return eventually([&] { return cycle_count() >= start + 5; });
    }
    // Whether they have stopped: none for 30 ms once the last one on its way has come.
    bool cycles_stopped()
    {
        std::this_thread::sleep_for(20ms);
        const std::size_t start = cycle_count();
        std::this_thread::sleep_for(30ms);
        return cycle_count() == start;
    }

    // Queues broadcast reads of two bytes as transfers on RT, each with its working counter's
    // place; the master's cycles send them. A transferring time-out other than 0 replaces the
    // scheduler's (a loaded machine's wire may answer later than the offline default allows).
    void queue_broadcast_reads(int count, std::vector<TARN_COMMAND*>* commands,
                               std::vector<std::uint16_t>* wkcs,
                               std::uint64_t transferring_timeout_ns = 0)
    {
        wkcs->assign(static_cast<std::size_t>(count), 0xFFFF);
        ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
            for (int i = 0; i < count; ++i) {
                TARN_COMMAND* command = nullptr;
                ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE,
                                       std::uint32_t{0x0130} << 16, TARN_COMMAND_TYPE{7}, 2u,
                                       &command),
                          TARN_S_OK);
                commands->push_back(command);
                service_call(rt, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command,
                             &(*wkcs)[static_cast<std::size_t>(i)]);
                TARN_ASYNC_REQUEST* request = nullptr;
                ASSERT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_CREATE, &request), TARN_S_OK);
                if (transferring_timeout_ns != 0) {
                    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_SET_TRANSFERRING_TIMEOUT,
                                           request, transferring_timeout_ns),
                              TARN_S_OK);
                }
                ASSERT_EQ(
                    service_call(rt, SVC_SCHEDULER_QUEUE, static_cast<void*>(command), &request),
                    TARN_S_OK);
                static constexpr TARN_TASK_DESC kEnded = {TARN_EXECUTOR_RT, 0x2000, 0,
                                                          kTransferEnded.id};
                ASSERT_EQ(service_call(rt, SVC_ASYNCREQ_ADD_TASK, request, &kEnded,
                                       reinterpret_cast<std::uintptr_t>(request)),
                          TARN_S_OK);
            }
        }),
                  TARN_S_OK);
    }
    void free_commands(const std::vector<TARN_COMMAND*>& commands)
    {
        master_.rt([&](TARN_ENV* rt) {
            for (TARN_COMMAND* command : commands) {
                service_call(rt, SVC_SCHEDULER_COMMAND_FREE, command);
            }
        });
    }

    template <typename Call> TARN_RESULT locked(Call call)
    {
        const TarnMasterLockGuard lock(master_.master_env());
        return call(master_.master_env());
    }
    TARN_RESULT set_status(std::uint32_t bits, std::uint32_t mask)
    {
        return locked([&](TARN_ENV* env) {
            TARN_ASYNC_REQUEST* request = nullptr;
            TARN_RESULT result = service_call(env, SVC_MASTERSTATUS_SET, bits, mask, TARN_S_OK,
                                              static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
            if (result == TARN_S_PENDING) {
                result = service_call(env, SVC_ASYNCREQ_WAIT, request, 10000u);
                asyncreq_fire_completion(env, request);
            }
            return result;
        });
    }
    std::uint32_t status()
    {
        std::uint32_t word = 0;
        TARN_RESULT stored = 0;
        EXPECT_EQ(TarnMasterGetStatus(master_.handle(), &word, &stored), TARN_S_OK);
        return word;
    }
    bool timer_exists()
    {
        bool exists = false;
        locked([&](TARN_ENV* env) {
            exists = master_descriptor(env)->offline_timer != nullptr;
            return TARN_S_OK;
        });
        return exists;
    }

    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    fs::path ini_;
    fs::path folder_;
    transport_test::RtMaster master_;
    CycleProbe cycles_;
    Transfers transfers_;
};

} // namespace connection_testing
