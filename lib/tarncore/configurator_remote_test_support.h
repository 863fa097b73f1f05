// What the remote configurator's test and fuzzer share: a library with one master on no bus
// (its status a stand-in, that of a connected, stopped master), its IO-device server started on
// the SYS executor thread, and a loopback client written against the record and message formats
// (core/stream/stream_wire_test_support.h) whose calls make the SYS thread poll until the reply
// is there.
#pragma once

#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/stream/stream.h"
#include "core/stream/stream_wire_test_support.h"
#include "lib/tarncore/test_master_ini.h"
#include "master/configurator/configurator.h"
#include "master/connection/connection_services.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "runtime/iodev/iodev.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace remote_testing {

using namespace std::chrono_literals;

// After the registrar has installed the recorded registrations (62) in a new environment.
inline constexpr std::uint8_t kAfterInstall = 50;
inline constexpr std::uint8_t kHeadPriority = 250;
inline constexpr std::uint32_t kReady =
    TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;
// The longest portion one record carries: 8,184 payload bytes less the message's id, count,
// three offsets and the object id.
inline constexpr std::size_t kLongestPortion = TARN_STREAM_SEND_PAYLOAD_SIZE - 24;

// A task of the SYS environment that starts the server there and publishes its port.
inline constexpr TaskService<0x7E0011> SVC_TEST_START_SERVER{};
inline const TARN_TASK_DESC kStartServer = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_TEST_START_SERVER.id};
inline const TARN_TASK_DESC kPollTick = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_IODEV_POLL_TICK.id};

// What the hooks see; one library at a time.
struct Observed {
    std::atomic<TARN_ENV*> master{nullptr};
    std::atomic<TARN_ENV*> sys{nullptr};
    std::atomic<std::uint32_t> status{kReady};
    std::atomic<int> port{0}; // -1: the start failed
};
inline Observed* g_observed = nullptr;

inline TARN_RESULT start_server(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    TARN_IODEV_CONTEXT* iodev = nullptr;
    std::uint16_t port = 0;
    const bool started = service_call_task(env, SVC_IODEV_SERVER_START.id, 0, 0) == TARN_S_OK &&
                         service_call(env, SVC_IODEV_GET_CONTEXT, &iodev) == TARN_S_OK &&
                         iodev->server != nullptr &&
                         stream_server_port(iodev->server, &port) == TARN_S_OK;
    g_observed->port = started ? port : -1;
    return TARN_S_OK;
}

inline TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t mask,
                                    std::uint32_t)
{
    if ((mask & TARN_EXECUTOR_SYS) == 0) {
        return TARN_S_OK;
    }
    g_observed->sys = executor;
    return env_implement(executor, SVC_TEST_START_SERVER, start_server, nullptr);
}

inline TARN_RESULT observe_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_observed->master = master;
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor,
                                nullptr, kAfterInstall);
}

inline TARN_RESULT stand_in_peek(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT* result)
{
    if (status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *status = g_observed->status;
    if (result != nullptr) {
        *result = TARN_S_OK;
    }
    return TARN_S_OK;
}

inline TARN_RESULT stand_in_set(TARN_ENV*, void*, std::uint32_t bits, std::uint32_t mask,
                                TARN_RESULT, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    const std::uint32_t old = g_observed->status;
    g_observed->status = (old & ~mask) | (bits & mask);
    return TARN_S_OK;
}

// A request message of byte values.
inline std::vector<std::uint8_t> message(std::uint32_t service,
                                         const std::vector<std::vector<std::uint8_t>>& values)
{
    std::vector<std::uint8_t> out;
    wire::put_u32(out, service);
    const auto n = static_cast<std::uint32_t>(values.size());
    wire::put_u32(out, n);
    std::uint32_t offset = 8 + 4 * (n + 1);
    wire::put_u32(out, offset);
    for (const auto& value : values) {
        offset += static_cast<std::uint32_t>(value.size());
        wire::put_u32(out, offset);
    }
    for (const auto& value : values) {
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

inline std::vector<std::uint8_t> u32(std::uint32_t value)
{
    std::vector<std::uint8_t> out;
    wire::put_u32(out, value);
    return out;
}

// The library, the master and the client. start() gives false when any of it fails.
class RemoteMaster {
public:
    explicit RemoteMaster(std::string base) : base_(std::move(base)) {}

    // extra: further lines of the master's section.
    bool start(const std::string& extra = "")
    {
        g_observed = &observed;
        ::mkdir(base_.c_str(), 0700);
        const std::string ini = base_ + ".ini";
        std::ofstream(ini) << test_master_ini_head(resource_manager_.endpoint())
                           << "DefaultFolder=" << base_ << "\niodev.server.config=:0\n"
                           << extra;
        const bool created =
            TarnVoveInit(ini.c_str()) == TARN_S_OK &&
            env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                 observe_env_created, nullptr, kAfterInstall) == TARN_S_OK &&
            TarnCreateMaster(&master) == TARN_S_OK;
        std::remove(ini.c_str());
        env = observed.master;
        if (!created || env == nullptr || observed.sys == nullptr) {
            return false;
        }
        for (TARN_SERVICE_ID id : {SVC_MASTERSTATUS_PEEK.id, SVC_MASTERSTATUS_SET.id}) {
            env_declare_service(env, id);
        }
        if (env_register_handler(env, SVC_MASTERSTATUS_PEEK, stand_in_peek, nullptr,
                                 kHeadPriority) != TARN_S_OK ||
            env_register_handler(env, SVC_MASTERSTATUS_SET, stand_in_set, nullptr, kHeadPriority) !=
                TARN_S_OK ||
            service_call(env, SVC_TASK_POST, &kStartServer, std::uintptr_t{0}, TARN_EXECUTOR_SYS) !=
                TARN_S_OK) {
            return false;
        }
        for (int i = 0; i < 10000 && observed.port == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        if (observed.port <= 0) {
            return false;
        }
        client = std::make_unique<wire::Client>(static_cast<std::uint16_t>(observed.port.load()));
        if (!client->send_hello()) {
            return false;
        }
        wire::Record answer;
        if (!tick_until_record(&answer)) {
            return false;
        }
        id_ = answer.client_id;
        return true;
    }

    void stop()
    {
        client.reset();
        if (master != 0) {
            TarnFreeMaster(master);
            master = 0;
        }
        TarnVoveDestroy();
        std::remove((base_ + "/cfgmqor.xml").c_str());
        ::rmdir(base_.c_str());
        g_observed = nullptr;
    }

    // Makes the SYS thread poll until a record arrives (a generous number of polls).
    bool tick_until_record(wire::Record* record)
    {
        for (int i = 0; i < 10000; ++i) {
            service_call(env, SVC_TASK_POST, &kPollTick, std::uintptr_t{0}, TARN_EXECUTOR_SYS);
            const wire::Client::Got got = client->receive(record, 1ms);
            if (got == wire::Client::Got::record) {
                return true;
            }
            if (got == wire::Client::Got::closed) {
                return false;
            }
        }
        return false;
    }

    // The reply to the request, or none when it does not come, is not the request's or cannot
    // be read.
    std::optional<wire::Reply> call_message(const std::vector<std::uint8_t>& request)
    {
        const auto payload = call_raw(request);
        return payload.has_value() ? wire::parse_reply(*payload) : std::nullopt;
    }

    // The reply's bytes as they came, or none when they do not come or are not the request's.
    std::optional<std::vector<std::uint8_t>> call_raw(const std::vector<std::uint8_t>& request)
    {
        const std::uint16_t sequence = ++sequence_;
        wire::Record record;
        if (!client->send_bytes(wire::data_record(id_, sequence, request)) ||
            !tick_until_record(&record) || record.sequence != sequence) {
            return std::nullopt;
        }
        return record.payload;
    }

    // Sends a request without waiting for its reply (a wait that stays pending): the next calls'
    // polls serve it before them.
    bool send_only(const std::vector<std::uint8_t>& request)
    {
        return client->send_bytes(wire::data_record(id_, ++sequence_, request));
    }

    std::optional<wire::Reply> call(std::uint32_t service, const std::vector<std::uint32_t>& values)
    {
        return call_message(wire::request(service, values));
    }

    // The id the reply's single value names, when the call succeeded.
    std::optional<std::uint32_t> create(std::uint32_t service, std::uint32_t value)
    {
        const auto reply = call(service, {value});
        if (!reply.has_value() || reply->result != TARN_S_OK || reply->values.size() != 1) {
            return std::nullopt;
        }
        return reply->values[0];
    }

    Observed observed;
    TARN_HANDLE master = 0;
    TARN_ENV* env = nullptr;
    std::unique_ptr<wire::Client> client;

private:
    tarn::resmgr::Server resource_manager_;
    std::string base_;
    std::uint8_t id_ = 0;
    std::uint16_t sequence_ = 0;
};

// The name of an adapter that a fuzz input gives, put under a folder that does not exist, so
// that no input opens a real interface: as bytes, or as UTF-16 code units when wide.
inline std::vector<std::uint8_t> harmless_adapter_name(const std::uint8_t* bytes,
                                                       std::size_t length, bool wide)
{
    std::vector<std::uint8_t> name;
    for (char c : std::string("sim:/nonexistent-folder/")) {
        name.push_back(static_cast<std::uint8_t>(c));
        if (wide) {
            name.push_back(0);
        }
    }
    name.insert(name.end(), bytes, bytes + length);
    return name;
}

// For a fuzz run: one library, master and client for every input, with the client's sync queue and
// the master's object id. Aborts when any of it cannot be set up, since no input could then run.
struct FuzzMasterPeer {
    explicit FuzzMasterPeer(std::string base) : remote(std::move(base)) {}
    RemoteMaster remote;
    std::uint32_t queue = 0;
    std::uint32_t master = 0;
};

inline FuzzMasterPeer*& fuzz_master_peer_made()
{
    static FuzzMasterPeer* made = nullptr;
    return made;
}

// The master and the library go before the process ends, ahead of the library's own exit
// handler, which was registered before this one.
inline void fuzz_master_peer_stop()
{
    if (FuzzMasterPeer* p = fuzz_master_peer_made()) {
        p->remote.stop();
    }
}

inline FuzzMasterPeer& fuzz_master_peer(const std::string& base)
{
    static FuzzMasterPeer* made = [&] {
        auto* p = new FuzzMasterPeer(base + std::to_string(::getpid()));
        if (!p->remote.start()) {
            std::abort();
        }
        fuzz_master_peer_made() = p;
        std::atexit(fuzz_master_peer_stop);
        const auto queue = p->remote.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
        const auto master = p->remote.call(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {});
        if (!queue.has_value() || !master.has_value() || master->values.size() != 1) {
            std::abort();
        }
        p->queue = *queue;
        p->master = master->values[0];
        return p;
    }();
    return *made;
}

} // namespace remote_testing
