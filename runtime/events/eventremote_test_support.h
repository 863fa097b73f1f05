// A started master of the whole library whose IO-device server listens on a loopback port of its
// INI, and a peer of that server written against the record and message formats: for the tests
// and the fuzzer of the event handler's request handlers.
//
// The server is polled by a system-time timer, and system time advances with the master's cycle
// event; a master that is not connected to a segment has no cycle of its own, so a thread of the
// harness raises one every millisecond on RT.
#pragma once

#include "core/registrar/lifecycle_services.h"
#include "core/stream/stream_wire_test_support.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace remote_events {

inline constexpr std::uint32_t kCreateQueue = 0x1A000A;
inline constexpr std::uint32_t kWaitQueue = 0x1A0005;
inline constexpr std::uint32_t kCreate = 0x60014;
inline constexpr std::uint32_t kSetCapacity = 0x60019;
inline constexpr std::uint32_t kAddFilter = 0x6001A;
inline constexpr std::uint32_t kAttach = 0x6001B;
inline constexpr std::uint32_t kGetStatus = 0x6001C;
inline constexpr std::uint32_t kDetach = 0x6001D;
inline constexpr std::uint32_t kDetachWait = 0x6001E;
inline constexpr std::uint32_t kDestroy = 0x6001F;
inline constexpr std::uint32_t kProviderCreate = 0x60016;
inline constexpr std::uint32_t kProviderDestroy = 0x60017;
inline constexpr std::uint32_t kProviderGenerate = 0x60018;
inline constexpr std::uint32_t kGetLastEvent = 0x6000C;
inline constexpr std::uint32_t kGenerate = 0x6000D;

// The cycle event on RT, raised by a task the harness posts.
inline constexpr TaskService<0x7E0041> SVC_TEST_CYCLE{};
inline const TARN_TASK_DESC kCycleDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_TEST_CYCLE.id};
inline constexpr std::uint64_t kCycleNs = 1000000;

inline std::atomic<TARN_ENV*> g_master{nullptr};

inline TARN_RESULT cycle_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return service_broadcast(env, SVC_MASTER_EVT_CYCLE, std::uint64_t{argument});
}

inline TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                                    std::uint32_t)
{
    if ((class_mask & TARN_EXECUTOR_RT) != 0) {
        env_implement(executor, SVC_TEST_CYCLE, cycle_task, nullptr);
    }
    return TARN_S_OK;
}

inline TARN_RESULT observe_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, 50);
}

class RemoteMaster {
public:
    explicit RemoteMaster(std::string ini_path) : ini_path_(std::move(ini_path)) {}
    RemoteMaster(const RemoteMaster&) = delete;
    RemoteMaster& operator=(const RemoteMaster&) = delete;
    ~RemoteMaster() { stop(); }

    // The library, the master with its server, the cycle, and the peer connected and greeted.
    bool start()
    {
        port_ = wire::free_port();
        std::ofstream(ini_path_) << "[QORMaster]\nResourceManager.Location="
                                 << resource_manager_.endpoint()
                                 << "\niodev.server.config=:" << port_ << "\n";
        const bool created =
            TarnVoveInit(ini_path_.c_str()) == TARN_S_OK &&
            env_register_handler(eventhandler_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                 observe_master, nullptr, 100) == TARN_S_OK &&
            TarnCreateMaster(&master_) == TARN_S_OK;
        std::remove(ini_path_.c_str());
        env_ = g_master.load();
        if (!created || env_ == nullptr) {
            return false;
        }
        cycles_ = std::thread([this] {
            while (!stop_cycles_.load()) {
                service_call(env_, SVC_MASTER_LOCK);
                service_call(env_, SVC_TASK_POST, &kCycleDesc, std::uintptr_t{kCycleNs},
                             TARN_EXECUTOR_RT);
                service_call(env_, SVC_MASTER_UNLOCK);
                std::this_thread::sleep_for(std::chrono::nanoseconds(kCycleNs));
            }
        });
        // The master's start does not wait for its server: the peer tries until it listens.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            peer_ = std::make_unique<wire::Client>(port_);
            if (!peer_->connected()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } while (!peer_->connected() && std::chrono::steady_clock::now() < end);
        id_ = peer_->connected() ? peer_->hello() : 0;
        return id_ != 0;
    }

    // Frees the master (the cycle first) and stops the library.
    void stop()
    {
        peer_.reset();
        free_master();
        if (env_ != nullptr) {
            TarnVoveDestroy();
            env_ = nullptr;
            g_master.store(nullptr);
        }
    }

    TARN_RESULT free_master()
    {
        stop_cycles_.store(true);
        if (cycles_.joinable()) {
            cycles_.join();
        }
        TARN_RESULT result = TARN_S_OK;
        if (master_ != 0) {
            result = TarnFreeMaster(master_);
            master_ = 0;
        }
        return result;
    }

    // Sends the message and reads its reply: the reply, or nothing when none came within the
    // limit or its sequence number is not the request's.
    std::optional<wire::Reply> send(const std::vector<std::uint8_t>& message)
    {
        const std::uint16_t sequence = ++sequence_;
        if (!peer_->send_bytes(wire::data_record(id_, sequence, message))) {
            return std::nullopt;
        }
        wire::Record record;
        if (peer_->receive(&record, std::chrono::seconds(10)) != wire::Client::Got::record ||
            record.sequence != sequence) {
            return std::nullopt;
        }
        return wire::parse_reply(record.payload);
    }

    TARN_HANDLE master() const { return master_; }
    std::uint16_t port() const { return port_; }
    wire::Client& peer() { return *peer_; }

private:
    std::string ini_path_;
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    std::thread cycles_;
    std::atomic<bool> stop_cycles_{false};
    std::uint16_t port_ = 0;
    std::unique_ptr<wire::Client> peer_;
    std::uint8_t id_ = 0;
    std::uint16_t sequence_ = 0;
};

} // namespace remote_events
