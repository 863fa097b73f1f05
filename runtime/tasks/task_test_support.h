// Test stand-in for the library start, the master creation and the executor environments: builds
// root, master and executor environments with env_create and sends the creation and destruction
// events the task engine hooks, so that tasks, threads, requests and sync queues run without the
// rest of the library.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// Names of this process's threads that begin with "E_" (executor threads), sorted.
inline std::vector<std::string> executor_thread_names()
{
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("E_", 0) == 0) {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The creator's and the master's part of an INI load: the INI module's attach event becomes the
// library's or the master's own.
inline TARN_RESULT test_forward_library_attach(TARN_ENV* env, void*)
{
    return service_broadcast(env, SVC_CREATOR_ON_INI_ATTACH);
}
inline TARN_RESULT test_forward_master_attach(TARN_ENV* env, void*)
{
    return service_broadcast(env, SVC_MASTER_EVT_READ_PARAMETERS);
}

// What the library start would bring: the modules of the task engine in module-list order.
inline const TARN_MODULE_LIST_ENTRY kTaskEngineModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {0x47, "threads", threads_module_entry},
    {0x02, "INI access", ini_module_entry},
    {0x0A, "tasks", tasks_module_entry},
    {0x0E, "asynchronous requests", asyncreq_module_entry},
    {0x1A, "synchronous queues", syncqueue_module_entry},
    {0x19, "task queues", taskqueue_module_entry},
    {0x3A, "handle registry", handles_module_entry},
};

class TaskEngine {
public:
    TaskEngine() = default;
    // Modules of the test's own, run after the engine's (set before start).
    std::vector<TARN_MODULE_LIST_ENTRY> extra_modules;
    // Further services the master environment declares before its modules are installed there,
    // as the master declares its own events (set before create_master).
    std::vector<TARN_SERVICE_ID> master_services;
    TaskEngine(const TaskEngine&) = delete;
    TaskEngine& operator=(const TaskEngine&) = delete;
    ~TaskEngine() { stop(); }

    // Root with the creator's events; the library's thread settings as configure() leaves them.
    // thread_count -1 takes the platform's default layout, 0 selects the polled platform.
    template <typename Configure> TARN_RESULT start(Configure configure)
    {
        TARN_RESULT result = env_create(nullptr, &root);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_declare_service(root, SVC_CREATOR_ON_MODULES_REGISTERED.id);
        env_declare_service(root, SVC_CREATOR_ON_ENV_CREATED.id);
        env_declare_service(root, SVC_CREATOR_ON_TEARDOWN.id);
        env_declare_service(root, SVC_CREATOR_ON_INI_ATTACH.id);
        env_declare_service(root, SVC_CREATOR_ON_INI_PARSED.id);
        // The event handler's text chain, which the modules hook.
        env_declare_service(root, SVC_EVENTHANDLER_FORMAT_MESSAGE.id);
        result = env_run_module_entries(root, kTaskEngineModules, std::size(kTaskEngineModules));
        if (TARN_SUCCEEDED(result) && !extra_modules.empty()) {
            result = env_run_module_entries(root, extra_modules.data(), extra_modules.size());
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        service_call(root, SVC_REGISTRAR_INSTALL);
        if (library_ini != nullptr) {
            env_register_handler(root, SVC_INI_ON_ATTACH, test_forward_library_attach, nullptr,
                                 TARN_PRIORITY_NORMAL);
            result = service_call(root, SVC_INI_LOAD, library_ini, "QORMaster");
            env_unregister_handler(root, SVC_INI_ON_ATTACH, test_forward_library_attach, nullptr);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        configure(threads_library_block());
        result = service_broadcast(root, SVC_CREATOR_ON_INI_PARSED);
        if (TARN_FAILED(result)) {
            return result;
        }
        return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
    }
    TARN_RESULT start()
    {
        return start([](TARN_THREAD_SETTINGS*) {});
    }

    // A master environment with its context and executor environments as the executor module
    // builds them: one per class group, RT always alone. configure() may change the master's
    // thread settings before its threads start.
    template <typename Configure> TARN_RESULT create_master(Configure configure)
    {
        TARN_RESULT result = env_create(root, &master);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_declare_service(master, SVC_MASTER_EVT_ENV_DESTROYED.id);
        env_declare_service(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
        env_declare_service(master, SVC_MASTER_EVT_READ_PARAMETERS.id);
        env_declare_service(master, SVC_MASTER_EVT_PARAMETERS_READ.id);
        for (TARN_SERVICE_ID id : master_services) {
            env_declare_service(master, id);
        }
        result = service_broadcast(root, SVC_CREATOR_ON_ENV_CREATED, master);
        if (TARN_FAILED(result)) {
            return result;
        }
        std::uint32_t kind = 0;
        service_call(root, SVC_THREADS_GET_PLATFORM_KIND, &kind);
        if (kind == TARN_PLATFORM_POLLED) {
            result = service_call(root, SVC_THREADS_CONTEXT_CREATE, kind, &context);
            if (TARN_SUCCEEDED(result)) {
                result = service_call(root, SVC_THREADS_CONTEXT_INITIALIZE, context);
            }
            if (TARN_SUCCEEDED(result)) {
                result = service_call(root, SVC_THREADS_BIND_CONTEXT, context, master);
            }
        } else {
            result = service_call(root, SVC_THREADS_CONTEXT_CREATE_INTERNAL, master, &context);
            if (TARN_SUCCEEDED(result) && master_ini != nullptr) {
                env_register_handler(master, SVC_INI_ON_ATTACH, test_forward_master_attach, nullptr,
                                     TARN_PRIORITY_NORMAL);
                result = service_call(master, SVC_INI_LOAD, master_ini, "Master");
                env_unregister_handler(master, SVC_INI_ON_ATTACH, test_forward_master_attach,
                                       nullptr);
            }
            if (TARN_SUCCEEDED(result)) {
                configure(&context->settings);
                result = service_broadcast(master, SVC_MASTER_EVT_PARAMETERS_READ);
            }
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        std::uint32_t count = 0;
        service_call(master, SVC_THREADS_GET_THREAD_COUNT, &count);
        struct Group {
            std::uint32_t mask;
            std::uint32_t key;
        };
        std::vector<Group> groups;
        if (count == 0) {
            groups.push_back({TARN_EXECUTOR_ALL, TARN_EXECUTOR_ALL});
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            TARN_EXECUTOR_MASK mask = 0;
            service_call(master, SVC_THREADS_GET_EXECUTORS, i, &mask);
            groups.push_back({mask, i | mask});
        }
        for (const Group& group : groups) {
            if ((group.mask & TARN_EXECUTOR_RT) != 0 && group.mask != TARN_EXECUTOR_RT) {
                result = create_executor(TARN_EXECUTOR_RT, group.key);
                if (TARN_SUCCEEDED(result)) {
                    result = create_executor(group.mask & ~TARN_EXECUTOR_RT, group.key);
                }
            } else {
                result = create_executor(group.mask, group.key);
            }
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        return TARN_S_OK;
    }
    TARN_RESULT create_master()
    {
        return create_master([](TARN_THREAD_SETTINGS*) {});
    }

    // The executor environment that serves a class.
    TARN_ENV* executor(TARN_EXECUTOR_MASK mask) const
    {
        for (std::size_t i = 0; i < executors.size(); ++i) {
            if ((executor_masks[i] & mask) != 0) {
                return executors[i];
            }
        }
        return nullptr;
    }

    // Declares and implements a test service in the master and every executor environment.
    template <typename Descriptor>
    void implement_everywhere(Descriptor descriptor, typename Descriptor::Handler handler,
                              void* handler_context)
    {
        env_implement(master, descriptor, handler, handler_context);
        for (TARN_ENV* env : executors) {
            env_implement(env, descriptor, handler, handler_context);
        }
    }

    TARN_RESULT destroy_master()
    {
        if (master == nullptr) {
            return TARN_S_OK;
        }
        // An internal context is freed with the master, so whether one is left to destroy here
        // must be read before.
        const bool own_context = context != nullptr && context->internal == 0;
        // The master's destruction stops its executor threads first, so that no executor
        // environment goes away under a running thread.
        const TARN_RESULT result = service_broadcast(master, SVC_MASTER_EVT_ENV_DESTROYED);
        for (std::size_t i = executors.size(); i > 0; --i) {
            service_broadcast(executors[i - 1], SVC_EXECUTOR_ON_ENV_DESTROYED, master);
            env_destroy(executors[i - 1]);
        }
        executors.clear();
        executor_masks.clear();
        env_destroy(master);
        master = nullptr;
        if (own_context) {
            service_call(root, SVC_THREADS_CONTEXT_DESTROY, context);
        }
        context = nullptr;
        return result;
    }

    void stop()
    {
        if (root == nullptr) {
            return;
        }
        destroy_master();
        service_broadcast(root, SVC_CREATOR_ON_TEARDOWN);
        env_destroy(root);
        root = nullptr;
    }

    // INI sources ("embedded://x/<text>" or a file) read at start and at master creation; the
    // master's section is "Master".
    const char* library_ini = nullptr;
    const char* master_ini = nullptr;
    TARN_ENV* root = nullptr;
    TARN_ENV* master = nullptr;
    TARN_MASTER_CONTEXT* context = nullptr;
    std::vector<TARN_ENV*> executors;
    std::vector<std::uint32_t> executor_masks;

private:
    TARN_RESULT create_executor(std::uint32_t mask, std::uint32_t key)
    {
        TARN_ENV* env = nullptr;
        TARN_RESULT result = env_create(master, &env);
        if (TARN_FAILED(result)) {
            return result;
        }
        env_declare_service(env, SVC_EXECUTOR_ON_ENV_DESTROYED.id);
        executors.push_back(env);
        executor_masks.push_back(mask);
        return service_broadcast(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, env, mask, key);
    }
};

// Beyond this a wait of a test is a hang: the wait says what it waited for and ends the
// program, since the executors' teardown would then wait for ever as well (a task still held,
// or one that never ran and still refers to the test's objects).
inline constexpr std::chrono::seconds kTestHangBound{60};
// The same bound for the library's own waits that take milliseconds.
inline constexpr std::uint32_t kTestHangBoundMs = 60000;

[[noreturn]] inline void test_hung(const char* what, std::uint64_t left)
{
    std::fprintf(stderr, "hung: %s did not come within %lld s (%llu still to come)\n", what,
                 static_cast<long long>(kTestHangBound.count()),
                 static_cast<unsigned long long>(left));
    std::fflush(nullptr);
    std::abort();
}

// A latch for tests: wait() returns once count_down() was called n times, and ends the program
// with a message when that has not happened within kTestHangBound.
class TestLatch {
public:
    explicit TestLatch(std::uint64_t n) : left_(n) {}
    void count_down(std::uint64_t n = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left_ -= n;
        if (left_ == 0) {
            done_.notify_all();
        }
    }
    void wait(const char* what = "the latch's count-downs")
    {
        if (!wait_for(kTestHangBound)) {
            test_hung(what, left());
        }
    }
    // For waits that a fault could make endless: false when the bound passed first.
    bool wait_for(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, bound, [this] { return left_ == 0; });
    }
    // What is still to come, for the message of a wait that ran out of time.
    std::uint64_t left()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return left_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t left_;
};

// A gate that holds an executor thread inside a task until the test opens it. Both waits are
// bounded by kTestHangBound: a gate the test never opens (it failed before) or a task that never
// enters it ends the program with a message.
class TestGate {
public:
    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kTestHangBound, [this] { return open_; })) {
            test_hung("the opening of a gate holding an executor", 1);
        }
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kTestHangBound, [this] { return entered_; })) {
            test_hung("a task entering the gate", 1);
        }
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// A task that runs a lambda of the test: post it with the argument pointing at the object that
// script() made, which must outlive the task. The lambda takes the environment, and the previous
// result when it wants it.
namespace task_script {

struct Script {
    virtual ~Script() = default;
    virtual TARN_RESULT run(TARN_ENV* env, TARN_RESULT previous) = 0;
};

template <typename F> struct Lambda : Script {
    explicit Lambda(F f) : f_(f) {}
    TARN_RESULT run(TARN_ENV* env, TARN_RESULT previous) override
    {
        if constexpr (std::is_invocable_v<F&, TARN_ENV*, TARN_RESULT>) {
            return f_(env, previous);
        } else {
            return f_(env);
        }
    }
    F f_;
};

template <typename F> Lambda<F> script(F f)
{
    return Lambda<F>(f);
}

inline TARN_RESULT script_task(TARN_RESULT previous, TARN_ENV* env, void*, std::uintptr_t argument)
{
    return reinterpret_cast<Script*>(argument)->run(env, previous);
}

} // namespace task_script
