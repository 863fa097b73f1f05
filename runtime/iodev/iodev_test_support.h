// The IO-device server on a master and its SYS environment for tests and benchmarks: a root with
// the registrar and the server's module, a master environment that reads its parameters from a
// map, and a SYS environment polled by a thread of the caller as the SYS executor polls it.
#pragma once

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/tasks/taskqueue_services.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iodev_testing {

// An echo handler the tests make up, under a module number of their own: it replies with the
// values of its request.
inline constexpr IodevRequest<0x7E0001> SVC_TEST_ECHO{};

// The checked request's u32 values, or the error.
inline TARN_RESULT request_values(const std::uint8_t* request, std::uint32_t capacity,
                                  std::vector<std::uint32_t>* values)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < view.count; ++i) {
        std::uint32_t value = 0;
        result = iodev_message_u32(&view, i, &value);
        values->push_back(value);
    }
    return result;
}

// Replies {result, values} through the module's reply buffer.
inline TARN_RESULT reply_values(TARN_ENV* env, std::uint32_t header, TARN_RESULT result,
                                const std::vector<std::uint32_t>& values)
{
    TARN_IODEV_CONTEXT* context = nullptr;
    TARN_RESULT got = service_call(env, SVC_IODEV_GET_CONTEXT, &context);
    if (TARN_FAILED(got)) {
        return got;
    }
    std::uint32_t length = 0;
    got = iodev_message_build_u32(context->reply, context->transaction_size, result, values.data(),
                                  static_cast<std::uint32_t>(values.size()), &length);
    if (TARN_FAILED(got)) {
        return got;
    }
    return service_call(env, SVC_IODEV_SEND_REPLY, header, context->reply, length);
}

inline TARN_RESULT test_echo(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* request,
                             std::uint32_t capacity)
{
    std::vector<std::uint32_t> values;
    const TARN_RESULT result = request_values(request, capacity, &values);
    if (TARN_FAILED(result)) {
        return result;
    }
    return reply_values(env, header, TARN_S_OK, values);
}

inline constexpr std::uint32_t kTestModule = 0x7E;

// The remote requests of the tests' own module: the echo and whatever a test adds before create().
inline std::vector<TARN_MODULE_REGISTRATION>& test_requests()
{
    static std::vector<TARN_MODULE_REGISTRATION> lines;
    return lines;
}

inline TARN_RESULT test_module_entry(TARN_ENV* env, void*)
{
    std::vector<TARN_MODULE_REGISTRATION> lines = {
        registrar_remote<SVC_TEST_ECHO, test_echo>(TARN_ENV_KIND_SYS)};
    lines.insert(lines.end(), test_requests().begin(), test_requests().end());
    return registrar_record_table(env, kTestModule, lines.data(), lines.size());
}

inline constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {TARN_MODULE_IODEV, "IO-device server", iodev_module_entry},
    {kTestModule, "the tests' requests", test_module_entry},
};

struct IodevHarness {
    // The master's section: SVC_INI_ATTACH_VARIABLE writes the values it holds.
    static std::map<std::string, std::string>& ini()
    {
        static std::map<std::string, std::string> section;
        return section;
    }

    TARN_RESULT create()
    {
        TARN_RESULT result = env_create(nullptr, &root);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
              SVC_CREATOR_ON_TEARDOWN.id, SVC_CREATOR_ON_INI_PARSED.id}) {
            env_declare_service(root, id);
        }
        result = env_run_module_entries(root, kModules, std::size(kModules));
        if (TARN_SUCCEEDED(result)) {
            result = service_call(root, SVC_REGISTRAR_INSTALL);
        }
        if (TARN_SUCCEEDED(result)) {
            result = env_create(root, &master);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
              SVC_MASTER_EVT_ENV_DESTROYED.id}) {
            env_declare_service(master, id);
        }
        result = service_broadcast(root, SVC_CREATOR_ON_ENV_CREATED, master);
        if (TARN_SUCCEEDED(result)) {
            result = env_create(master, &sys);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        env_declare_service(sys, SVC_EXECUTOR_ON_ENV_DESTROYED.id);
        return service_broadcast(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, sys,
                                 TARN_EXECUTOR_SYS, 0u);
    }

    // In the library's order: the SYS environment goes first, then the master's.
    void destroy_master()
    {
        if (master == nullptr) {
            return;
        }
        service_broadcast(sys, SVC_EXECUTOR_ON_ENV_DESTROYED, sys);
        env_destroy(sys);
        service_broadcast(master, SVC_MASTER_EVT_ENV_DESTROYED);
        env_destroy(master);
        master = nullptr;
        sys = nullptr;
    }

    void destroy()
    {
        stop_polling();
        destroy_master();
        if (root != nullptr) {
            service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
            env_destroy(root);
            root = nullptr;
        }
    }

    // The master reads its parameters from ini() and the SYS thread starts the server.
    TARN_RESULT read_parameters_and_start()
    {
        env_declare_service(master, SVC_INI_ATTACH_VARIABLE.id);
        env_register_handler(master, SVC_INI_ATTACH_VARIABLE, attach, nullptr,
                             TARN_PRIORITY_NORMAL);
        service_broadcast(master, SVC_MASTER_EVT_READ_PARAMETERS);
        env_unregister_handler(master, SVC_INI_ATTACH_VARIABLE, attach, nullptr);
        env_undeclare_service(master, SVC_INI_ATTACH_VARIABLE.id);
        const TARN_RESULT result = service_call_task(sys, SVC_IODEV_SERVER_START.id, 0, 0);
        if (context() != nullptr && context()->server != nullptr) {
            stream_server_port(context()->server, &port);
        }
        return result;
    }

    TARN_IODEV_CONTEXT* context()
    {
        TARN_IODEV_CONTEXT* out = nullptr;
        service_call(sys, SVC_IODEV_GET_CONTEXT, &out);
        return out;
    }

    // The SYS thread: one poll, then a pause (none for a benchmark), under sys_lock.
    void start_polling(std::chrono::microseconds pause = std::chrono::microseconds(200))
    {
        polling = true;
        poller = std::thread([this, pause] {
            while (polling) {
                {
                    std::lock_guard<std::mutex> guard(sys_lock);
                    service_broadcast(sys, SVC_IODEV_POLL);
                }
                if (pause.count() != 0) {
                    std::this_thread::sleep_for(pause);
                }
            }
        });
    }
    void stop_polling()
    {
        polling = false;
        if (poller.joinable()) {
            poller.join();
        }
    }

    TARN_ENV* root = nullptr;
    TARN_ENV* master = nullptr;
    TARN_ENV* sys = nullptr;
    std::uint16_t port = 0;
    std::thread poller;
    std::atomic<bool> polling{false};
    std::mutex sys_lock;

private:
    static TARN_RESULT attach(TARN_ENV*, void*, const char*, const char* key, TARN_INI_TYPE type,
                              void* storage, std::uint32_t size)
    {
        const auto found = ini().find(key);
        if (found == ini().end()) {
            return TARN_S_OK;
        }
        if (type == TARN_INI_TYPE_STRING) {
            std::snprintf(static_cast<char*>(storage), size, "%s", found->second.c_str());
        } else if (type == TARN_INI_TYPE_INT32 && size == 4) {
            const auto value = static_cast<std::uint32_t>(std::stoul(found->second));
            std::memcpy(storage, &value, 4);
        }
        return TARN_S_OK;
    }
};

} // namespace iodev_testing
