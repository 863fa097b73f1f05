// Test stand-in for the task engine as the event handler uses it: task nodes, posting, sync
// queues and the platform kind, served by a fake that keeps every posted node in a list until the
// test runs them. A test thus decides when the receiving queues run, sees every post, and can make
// posts or node allocations fail.
#pragma once

#include "core/os/queue.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <cstdint>
#include <deque>
#include <iterator>
#include <vector>

// The service of a consumer's own delivery nodes (mode 3): records what it receives.
inline constexpr TaskService<0x7E0001> kTestConsumerTask{};
inline const TARN_TASK_DESC kTestConsumerDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                                 kTestConsumerTask.id};
inline const TARN_TASK_DESC kTestPersistentConsumerDesc = {
    TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, TARN_TASK_PERSISTENT, kTestConsumerTask.id};

struct FakeSyncQueue {
    std::vector<std::uintptr_t> words; // reported with SVC_SYNCQUEUE_SET_WORD
};

struct FakeTaskEngine {
    std::uint32_t platform = TARN_PLATFORM_THREADS;
    std::deque<TARN_TASK_NODE*> posted;
    // Nodes whose post was refused. A caller that does not take them back loses them; the test
    // that made the refusal frees those.
    std::vector<TARN_TASK_NODE*> refused;
    int nodes_alive = 0;
    int queues_alive = 0;
    bool refuse_posts = false;
    bool refuse_allocs = false;
    int allocs_left = -1;             // sync-queue nodes still granted; -1 without limit
    std::vector<TARN_EVENT> consumed; // events the consumer task saw

    static FakeTaskEngine*& current()
    {
        static FakeTaskEngine* engine = nullptr;
        return engine;
    }

    TARN_TASK_NODE* new_node(TARN_ENV* env, const TARN_TASK_DESC* desc, std::uintptr_t argument)
    {
        auto* node = new TARN_TASK_NODE{};
        node->env = env;
        node->desc = desc;
        node->argument = argument;
        ++nodes_alive;
        return node;
    }
    void delete_node(TARN_TASK_NODE* node)
    {
        delete node;
        --nodes_alive;
    }

    // Runs every posted node, first in first out, including those posted meanwhile.
    void run()
    {
        while (!posted.empty()) {
            TARN_TASK_NODE* node = posted.front();
            posted.pop_front();
            service_call_task(node->env, node->desc->service, TARN_S_OK, node->argument);
            delete_node(node);
        }
    }

    // Posted nodes whose argument is the given buffer (a client's delivery record or a
    // consumer's buffer), or of any client when null.
    std::size_t posted_for(const TARN_EVENT_CLIENT* client) const
    {
        std::size_t n = 0;
        for (const TARN_TASK_NODE* node : posted) {
            if (node->desc->service == kTestConsumerTask.id) {
                continue;
            }
            const auto* record = reinterpret_cast<const TARN_EVENT_DELIVERY*>(node->argument);
            n += record->client == client ? 1 : 0;
        }
        return n;
    }

    // Services

    static TARN_RESULT post_node(TARN_ENV*, void*, TARN_TASK_NODE* node)
    {
        FakeTaskEngine* self = current();
        if (self->refuse_posts) {
            self->refused.push_back(node);
            return TARN_E_QUEUE_NO_RESOURCE;
        }
        if ((node->desc->flags & TARN_TASK_PERSISTENT) != 0) {
            // A persistent node stays with its owner; a copy is queued.
            node = self->new_node(node->env, node->desc, node->argument);
        }
        self->posted.push_back(node);
        return TARN_S_OK;
    }
    static TARN_RESULT free_node(TARN_ENV*, void*, TARN_TASK_NODE* node)
    {
        current()->delete_node(node);
        return TARN_S_OK;
    }
    static TARN_RESULT queue_create(TARN_ENV*, void*, std::uint32_t, TARN_SYNC_QUEUE** queue)
    {
        ++current()->queues_alive;
        *queue = reinterpret_cast<TARN_SYNC_QUEUE*>(new FakeSyncQueue{});
        return TARN_S_OK;
    }
    static TARN_RESULT queue_release(TARN_ENV*, void*, TARN_SYNC_QUEUE* queue)
    {
        --current()->queues_alive;
        delete reinterpret_cast<FakeSyncQueue*>(queue);
        return TARN_S_OK;
    }
    static TARN_RESULT queue_alloc_node(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue,
                                        const TARN_TASK_DESC* desc, std::uintptr_t argument,
                                        TARN_TASK_NODE** node)
    {
        FakeTaskEngine* self = current();
        if (queue == nullptr || self->refuse_allocs || self->allocs_left == 0) {
            return TARN_E_QUEUE_NO_RESOURCE;
        }
        if (self->allocs_left > 0) {
            --self->allocs_left;
        }
        *node = self->new_node(env, desc, argument);
        return TARN_S_OK;
    }
    static TARN_RESULT queue_free_node(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_TASK_NODE* node)
    {
        if (node != nullptr) {
            current()->delete_node(node);
        }
        return TARN_S_OK;
    }
    static TARN_RESULT queue_set_word(TARN_ENV*, void*, TARN_SYNC_QUEUE* queue, std::uintptr_t word)
    {
        reinterpret_cast<FakeSyncQueue*>(queue)->words.push_back(word);
        return TARN_S_OK;
    }
    static TARN_RESULT platform_kind(TARN_ENV*, void*, std::uint32_t* kind)
    {
        *kind = current()->platform;
        return TARN_S_OK;
    }
    static TARN_RESULT consumer_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
    {
        current()->consumed.push_back(*reinterpret_cast<const TARN_EVENT*>(argument));
        return TARN_S_OK;
    }

    static TARN_RESULT module_entry(TARN_ENV* env, void*)
    {
        constexpr TARN_REGISTRATION_KIND impl = TARN_REGISTRATION_IMPLEMENT;
        constexpr TARN_ENV_KIND_MASK every =
            TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS;
        constexpr TARN_ENV_KIND_MASK queues = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
        const TARN_MODULE_REGISTRATION table[] = {
            registrar_line(impl, every, SVC_TASK_POST_NODE, post_node),
            registrar_line(impl, every, SVC_TASK_FREE_NODE, free_node),
            registrar_line(impl, TARN_ENV_KIND_MASTER, SVC_SYNCQUEUE_CREATE, queue_create),
            registrar_line(impl, queues, SVC_SYNCQUEUE_RELEASE, queue_release),
            registrar_line(impl, TARN_ENV_KIND_MASTER, SVC_SYNCQUEUE_ALLOC_NODE, queue_alloc_node),
            registrar_line(impl, queues, SVC_SYNCQUEUE_FREE_NODE, queue_free_node),
            registrar_line(impl, queues, SVC_SYNCQUEUE_SET_WORD, queue_set_word),
            registrar_line(impl, TARN_ENV_KIND_ROOT, SVC_THREADS_GET_PLATFORM_KIND, platform_kind),
            registrar_line(impl, every, kTestConsumerTask, consumer_task),
        };
        return registrar_record_table(env, 0x7E, table, std::size(table));
    }
};

// The library with the fake task engine and the event handler, one master and its executor
// environments RT, WORK and SYNQ | SYS (created by create_executors()).
class EventEnv {
public:
    explicit EventEnv(std::uint32_t platform)
    {
        engine.platform = platform;
        FakeTaskEngine::current() = &engine;
        queue_init = TarnMessageQueueLFInit();
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {0x25, "registrar", registrar_module_entry},
            {0x7E, "fake task engine", FakeTaskEngine::module_entry},
            {0x06, "event handler", eventhandler_module_entry},
        };
        started = harness.start(modules, std::size(modules));
        if (TARN_SUCCEEDED(started)) {
            started = create_master();
        }
    }

    // A master environment as the master creation leaves it, with the events of reading its INI
    // section; the section is read once with nothing in it.
    TARN_RESULT create_master()
    {
        TARN_RESULT result = env_create(harness.root, &master);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_PARAMETERS_READ.id,
              SVC_MASTER_EVT_ENV_DESTROYED.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id}) {
            env_declare_service(master, id);
        }
        result = service_broadcast(harness.root, SVC_CREATOR_ON_ENV_CREATED, master);
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master, SVC_MASTER_EVT_READ_PARAMETERS);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master, SVC_MASTER_EVT_PARAMETERS_READ);
        }
        return result;
    }
    EventEnv(const EventEnv&) = delete;
    EventEnv& operator=(const EventEnv&) = delete;
    ~EventEnv()
    {
        for (TARN_TASK_NODE* node : engine.posted) {
            engine.delete_node(node);
        }
        engine.posted.clear();
        for (TARN_ENV* executor : {sys, work, rt}) {
            if (executor != nullptr) {
                harness.destroy_executor(executor);
            }
        }
        if (master != nullptr) {
            harness.destroy_master(master);
        }
        harness.stop();
        if (queue_init == TARN_S_OK) {
            TarnMessageQueueLFShutdown();
        }
        FakeTaskEngine::current() = nullptr;
    }

    TARN_RESULT create_executors()
    {
        TARN_RESULT result = harness.create_executor(master, TARN_EXECUTOR_RT, &rt);
        if (TARN_SUCCEEDED(result)) {
            result = harness.create_executor(master, TARN_EXECUTOR_WORK, &work);
        }
        if (TARN_SUCCEEDED(result)) {
            result = harness.create_executor(master, TARN_EXECUTOR_SYNQ | TARN_EXECUTOR_SYS, &sys);
        }
        return result;
    }

    static TARN_EVENTHANDLER_STATE* state_of(TARN_ENV* env)
    {
        void* context = nullptr;
        service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_EVENTHANDLER, &context);
        return static_cast<TARN_EVENTHANDLER_STATE*>(context);
    }

    // A client of the master's state with the given filters, opened in mode 1 (its own queue)
    // with the given capacity.
    TARN_EVENT_CLIENT*
    open_client(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> filters,
                std::uint32_t capacity = TARN_EVENT_CLIENT_DEFAULT_CAPACITY)
    {
        TARN_EVENTHANDLER_STATE* state = state_of(master);
        TARN_EVENT_CLIENT* client = nullptr;
        if (TARN_FAILED(eventhandler_client_create(state, nullptr, &client))) {
            return nullptr;
        }
        for (const auto& [code, mask] : filters) {
            eventhandler_filter_add(client, code, mask);
        }
        client->capacity = capacity;
        client->mode = TARN_EVENT_CLIENT_OWN_QUEUE;
        if (TARN_FAILED(eventhandler_client_open(state, client))) {
            eventhandler_client_free(client);
            return nullptr;
        }
        return client;
    }

    // What the attach and detach walks do in one environment.
    static void attach(TARN_ENV* env, TARN_EVENT_CLIENT* client)
    {
        TARN_EVENTHANDLER_STATE* state = state_of(env);
        void* link = nullptr;
        elempool_get(env, state->link_pool, &link, nullptr);
        eventhandler_list_add(state, client, static_cast<TARN_EVENT_CLIENT_LINK*>(link));
        client->state_word = TARN_EVENT_CLIENT_ATTACHED;
    }
    static void detach(TARN_ENV* env, TARN_EVENT_CLIENT* client)
    {
        TARN_EVENTHANDLER_STATE* state = state_of(env);
        TARN_EVENT_CLIENT_LINK* link = eventhandler_list_remove(state, client);
        if (link != nullptr) {
            elempool_put(env, state->link_pool, link);
        }
    }

    TARN_RESULT raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
                      std::uint32_t p3 = 0)
    {
        return service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
    }

    FakeTaskEngine engine;
    RegistrarHarness harness;
    TARN_RESULT queue_init = TARN_S_OK;
    TARN_RESULT started = TARN_S_OK;
    TARN_ENV* master = nullptr;
    TARN_ENV* rt = nullptr;
    TARN_ENV* work = nullptr;
    TARN_ENV* sys = nullptr;
};
