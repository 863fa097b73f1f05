// Executor environments against a scripted stand-in of the task engine.
//
// The stand-in serves, through the registrar like any module, what the executor module asks of
// the threads, master, task, sync-queue and request modules. Its executor threads are FIFOs that
// the test drains one task at a time, and its round queue is one more FIFO drained in the
// "waiting" thread, so the order in which the round passes the environments is exact and
// repeatable. The real engine's routing and hand-over are its own tests' business.
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "master/execenv/execenv.h"
#include "master/execenv/execenv_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_result.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The class bits lie above the low 16 bits (ExecutorClassOrders expects 0x0000FFFF to hold no
// class), so the tables below can join a thread index to a mask with |, as in 1 | WORK.
constexpr std::uint32_t RT = TARN_EXECUTOR_RT;
constexpr std::uint32_t WORK = TARN_EXECUTOR_WORK;
constexpr std::uint32_t SYNQ = TARN_EXECUTOR_SYNQ;
constexpr std::uint32_t SYS = TARN_EXECUTOR_SYS;
constexpr std::uint32_t ALL = TARN_EXECUTOR_ALL;

// Must differ from the ids of the two real modules that SetUp() lists next to it.
constexpr std::uint32_t kFakeModule = 0x7E;

// One queued call. run() invokes desc->service in env and hands it previous, the result of
// whatever the task waited for, or TARN_S_OK when it waited for nothing.
struct Task {
    TARN_ENV* env;
    const TARN_TASK_DESC* desc;
    std::uintptr_t argument;
    TARN_RESULT previous;
};

// A request of the stand-in: the record the executor module sees, and its list of tasks.
struct FakeRequest {
    // The address of this member is the handle that modules hold. fake_of() finds the FakeRequest
    // by comparing that address, so a FakeRequest must not move once it has been handed out.
    TARN_ASYNC_REQUEST record{};
    // Tasks waiting for completion, filled by fake_run_task while the record is pending and moved
    // to the round queue by fake_complete.
    std::vector<Task> tasks;
    bool completed = false;
    // Counts callbacks that really ran. Firing a request without a callback leaves it unchanged,
    // which is why tests set fake_release_callback before they check it.
    int fired = 0;
};

// Everything the stand-in knows and records; one per test.
struct Engine {
    // Threads of the master context: -1 for the polled platform (a context without threads).
    std::vector<std::uint32_t> thread_masks;
    TARN_RESULT thread_count_result = TARN_S_OK;
    // Thread index whose mask query fails. The default -1 matches no index, so nothing fails; the
    // other *_fail_at fields use the same convention.
    int executors_fail_at = -1;
    int create_env_fail_at = -1;      // index of the call to SVC_MASTER_CREATE_EXECUTOR_ENV
    std::uint32_t reject_created = 0; // classes whose creation event a module refuses
    // Answer of the post chosen by post_fail_at. A test sets both, since a chosen post queues
    // nothing and would still report success with the default.
    TARN_RESULT post_result = TARN_S_OK;
    // Zero-based, in one numbering shared by the two services, compared with posts before it is
    // incremented.
    int post_fail_at = -1; // which SVC_TASK_POST or SVC_TASK_POST_NODE fails
    bool leave_on_run_request = false;
    TARN_RESULT on_run_result = TARN_S_OK;
    bool run_task_fails = false;
    bool alloc_node_fails = false;

    // Executor environments as the engine learnt them (class mask, thread key).
    struct Known {
        TARN_ENV* env;
        std::uint32_t classes;
        std::uint32_t key;
    };
    // Kept in the order of announcement. route() takes the first match, so this order decides
    // between environments that serve the same class.
    std::vector<Known> envs;
    // Indexed by the low 16 bits of an environment's thread key. start() sizes it before an
    // environment exists.
    std::vector<std::deque<Task>> threads; // one queue per executor thread
    std::deque<Task> round_queue;          // run by the thread that waits for the round
    std::vector<std::unique_ptr<FakeRequest>> requests;
    // Owns the nodes until the test ends. Posting or freeing a node only changes the count below.
    std::vector<std::unique_ptr<TARN_TASK_NODE>> nodes;
    // Raised when a node is allocated, lowered when it is posted successfully or freed. Zero at
    // the end of a round means that the module gave back or handed over each node it took.
    int nodes_outstanding = 0;
    // Failed attempts count too, so the index in post_fail_at refers to attempts and not to
    // successes.
    int posts = 0; // SVC_TASK_POST and SVC_TASK_POST_NODE
    int create_calls = 0;

    // What the modules saw.
    std::vector<std::uint32_t> created;   // SVC_EXECUTOR_ON_ENV_CREATED, class of the environment
    std::vector<std::uint32_t> announced; // SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, class
    std::vector<std::uint32_t> keys;      // and its thread key
    std::vector<std::uint32_t> steps;     // SVC_EXECUTOR_ON_STEP, class of the environment
    std::vector<std::uint32_t> destroyed; // SVC_EXECUTOR_ON_ENV_DESTROYED, class
    std::vector<TARN_ENV*> destroyed_master_args;
    int started = 0;
    int runs = 0;
    FakeRequest* on_run_request = nullptr;
};

// Handlers are plain functions and reach the current test's engine through this pointer. SetUp()
// sets it before the modules start, and TearDown() clears it only after the last handler can have
// run.
Engine* g_engine = nullptr;

// Returns null for a record that new_request() did not make, a null one included. Callers turn
// that into an error or a no-op.
FakeRequest* fake_of(TARN_ASYNC_REQUEST* record)
{
    for (auto& request : g_engine->requests) {
        if (&request->record == record) {
            return request.get();
        }
    }
    return nullptr;
}

bool completed(TARN_ASYNC_REQUEST* record)
{
    const FakeRequest* request = fake_of(record);
    return request != nullptr && request->completed;
}

// Each request is allocated on its own, so its record keeps its address when the vector grows. It
// starts pending, which makes fake_run_task chain tasks to it rather than run them.
FakeRequest* new_request()
{
    g_engine->requests.push_back(std::make_unique<FakeRequest>());
    FakeRequest* request = g_engine->requests.back().get();
    request->record.pending = 1;
    return request;
}

// Relies on the executor module attaching its TARN_EXECUTOR_ENTRY as the environment's user
// object. The event observers call this, so the entry must be attached before the creation event
// and still be there during the destruction event. Without a user object the result is 0.
std::uint32_t classes_of(TARN_ENV* env)
{
    void* object = nullptr;
    env_get_user_object(env, &object);
    return object != nullptr ? static_cast<TARN_EXECUTOR_ENTRY*>(object)->class_mask : 0;
}

// ---------------------------------------------------------------------------------------------
// Threads and master

TARN_RESULT fake_thread_count(TARN_ENV*, void*, std::uint32_t* count)
{
    *count = static_cast<std::uint32_t>(g_engine->thread_masks.size());
    // The count is filled in even when an error is returned, so the thread_count_error case shows
    // that the module goes by the result and not by the plausible count.
    return g_engine->thread_count_result;
}

TARN_RESULT fake_executors(TARN_ENV*, void*, std::uint32_t index, TARN_EXECUTOR_MASK* mask)
{
    // The cast lets the default -1 compare unequal to every real index. The second test rejects
    // indexes past the layout, and for a layout without threads that is each index.
    if (static_cast<int>(index) == g_engine->executors_fail_at ||
        index >= g_engine->thread_masks.size()) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *mask = g_engine->thread_masks[index];
    return TARN_S_OK;
}

TARN_RESULT fake_create_executor_env(TARN_ENV* env, void*, std::uint32_t, std::uint32_t,
                                     TARN_ENV** out)
{
    // The increment happens on every call, failed or not. With create_env_fail_at = 1, call 0
    // makes the RT environment and call 1 returns TARN_E_NO_MEMORY.
    if (g_engine->create_calls++ == g_engine->create_env_fail_at) {
        return TARN_E_NO_MEMORY;
    }
    // The calling environment becomes the parent, which the layout test checks against master_.
    return env_create(env, out);
}

TARN_RESULT fake_on_executor_env_created(TARN_ENV*, void*, TARN_ENV* executor,
                                         std::uint32_t classes, std::uint32_t key)
{
    // Recording comes before the refusal below, so a refused environment still appears in
    // announced. The module_refuses_work_env case therefore expects {RT, WORK}.
    g_engine->announced.push_back(classes);
    g_engine->keys.push_back(key);
    g_engine->envs.push_back({executor, classes, key});
    return (classes & g_engine->reject_created) != 0 ? TARN_E_GENERAL : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Tasks: a task for a class goes to the first thread serving it, into that thread's environment
// of the class (the task module's routing, reduced to what disjoint classes need).

std::size_t thread_of_key(std::uint32_t key)
{
    // The key 2 | SYNQ | SYS gives thread 2. A key made of class bits alone, such as ALL, gives
    // thread 0, so a layout without threads still needs one queue.
    return key & 0xFFFFu;
}

// Matches on the environment's own classes and not on its key. With a thread serving RT | WORK,
// both of its environments have the key RT | WORK, and a task for WORK must skip the first and
// reach the second. The pointer is good only until another environment is announced.
const Engine::Known* route(TARN_EXECUTOR_MASK mask)
{
    for (const Engine::Known& known : g_engine->envs) {
        if ((known.classes & mask) != 0) {
            return &known;
        }
    }
    return nullptr;
}

TARN_RESULT fake_task_post(TARN_ENV*, void*, const TARN_TASK_DESC* desc, std::uintptr_t argument,
                           TARN_EXECUTOR_MASK mask)
{
    // An attempt chosen to fail returns before routing, so the task is not queued and the caller
    // still holds the token.
    if (g_engine->posts++ == g_engine->post_fail_at) {
        return g_engine->post_result;
    }
    const Engine::Known* known = route(mask);
    if (known == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    g_engine->threads[thread_of_key(known->key)].push_back({known->env, desc, argument, TARN_S_OK});
    return TARN_S_OK;
}

TARN_TASK_NODE* new_node(TARN_ENV* env, const TARN_TASK_DESC* desc, std::uintptr_t argument)
{
    g_engine->nodes.push_back(std::make_unique<TARN_TASK_NODE>());
    TARN_TASK_NODE* made = g_engine->nodes.back().get();
    made->env = env;
    made->desc = desc;
    made->argument = argument;
    ++g_engine->nodes_outstanding;
    return made;
}

TARN_RESULT fake_task_post_node(TARN_ENV*, void*, TARN_TASK_NODE* node)
{
    // On failure the node stays outstanding and belongs to the caller, who has to free it.
    // RoundFailures checks this through nodes_outstanding.
    if (g_engine->posts++ == g_engine->post_fail_at) {
        return g_engine->post_result;
    }
    // Only round-queue nodes are ever posted by the module.
    g_engine->round_queue.push_back({node->env, node->desc, node->argument, node->previous});
    --g_engine->nodes_outstanding;
    return TARN_S_OK;
}

TARN_RESULT fake_alloc_node(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, const TARN_TASK_DESC* desc,
                            std::uintptr_t argument, TARN_TASK_NODE** node)
{
    if (g_engine->alloc_node_fails) {
        return TARN_E_NO_MEMORY;
    }
    *node = new_node(env, desc, argument);
    return TARN_S_OK;
}

TARN_RESULT fake_free_node(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_TASK_NODE*)
{
    --g_engine->nodes_outstanding;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Requests, after the sequencing rules of SVC_ASYNCREQ_RUN_TASK

TARN_RESULT fake_release_callback(TARN_ENV*, std::uintptr_t)
{
    // Does nothing but exist: a request needs a non-null callback for fake_fire to count a firing.
    return TARN_S_OK;
}

TARN_RESULT fake_run_task(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST** handle,
                          const TARN_TASK_DESC* desc, std::uintptr_t argument,
                          TARN_ASYNC_REQUEST** made)
{
    // Read first, because *handle may be replaced below while the choice of how to run the task
    // depends on the request that the caller passed in.
    TARN_ASYNC_REQUEST* current = *handle;
    // Failing before the handle is touched keeps the caller's request in its slot, as
    // RoundThatCannotStartFailsTheCallAndKeepsTheCallersRequest expects.
    if (g_engine->run_task_fails) {
        return TARN_E_NO_MEMORY;
    }
    // Only a caller that passes made gets a new request, and its handle then names that one. This
    // is how round() ends up with the round request in the caller's slot.
    if (made != nullptr) {
        FakeRequest* request = new_request();
        request->record.callback = fake_release_callback;
        *made = &request->record;
        *handle = &request->record;
    }
    // Three outcomes follow: a pending request keeps the task until it completes, a request that
    // is no longer pending runs the task inside this call, and no request at all puts it on the
    // round queue.
    if (current != nullptr && current->pending != 0) {
        FakeRequest* request = fake_of(current);
        if (request == nullptr) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        request->tasks.push_back({env, desc, argument, TARN_S_OK});
        return TARN_S_OK;
    }
    if (current != nullptr) {
        return service_call_task(env, desc->service, TARN_S_OK, argument);
    }
    g_engine->round_queue.push_back({env, desc, argument, TARN_S_OK});
    return TARN_S_OK;
}

// Completion hands the request's list to the round queue, as the completion node would.
TARN_RESULT fake_complete(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* record, TARN_RESULT result)
{
    FakeRequest* request = fake_of(record);
    // Completing an unknown or already completed request succeeds without effect, so the first
    // result stands and the tasks are queued once.
    if (request == nullptr || request->completed) {
        return TARN_S_OK;
    }
    record->result = result;
    record->pending = 0;
    request->completed = true;
    // The waiting tasks receive the request's result as their previous result, which is how an
    // error reaches the next stage of the round. They run in the environment passed to this call
    // and not in the one they were chained from, so a test completing a request by hand passes
    // master_.
    for (const Task& task : request->tasks) {
        g_engine->round_queue.push_back({env, task.desc, task.argument, result});
    }
    request->tasks.clear();
    return TARN_S_OK;
}

TARN_RESULT fake_fire(TARN_ENV* env, void*, TARN_ASYNC_REQUEST* record)
{
    FakeRequest* request = fake_of(record);
    if (request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnAsyncCallback callback = record->callback;
    // Cleared before the call, so firing a second time, even from within the callback, finds
    // nothing to run.
    record->callback = nullptr;
    if (callback == nullptr) {
        return TARN_S_OK;
    }
    ++request->fired;
    return callback(env, record->context);
}

TARN_RESULT fake_get_result(TARN_ENV*, void*, TARN_ASYNC_REQUEST* record, TARN_RESULT* result)
{
    *result = record->result;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Observers of the module's events

TARN_RESULT on_created(TARN_ENV* env, void*)
{
    g_engine->created.push_back(classes_of(env));
    return TARN_S_OK;
}

TARN_RESULT on_step(TARN_ENV* env, void*)
{
    g_engine->steps.push_back(classes_of(env));
    return TARN_S_OK;
}

TARN_RESULT on_destroyed(TARN_ENV* env, void*, TARN_ENV* master)
{
    g_engine->destroyed.push_back(classes_of(env));
    // Kept so that the layout test can check that the event names the environment's own master.
    g_engine->destroyed_master_args.push_back(master);
    return TARN_S_OK;
}

TARN_RESULT on_started(TARN_ENV*, void*)
{
    ++g_engine->started;
    return TARN_S_OK;
}

TARN_RESULT on_run(TARN_ENV*, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST** slot)
{
    ++g_engine->runs;
    // The new request stays pending until a test completes it, which holds the round between its
    // run event and the destruction of the environments.
    if (g_engine->leave_on_run_request) {
        g_engine->on_run_request = new_request();
        *slot = &g_engine->on_run_request->record;
    }
    return g_engine->on_run_result;
}

TARN_RESULT fake_module_entry(TARN_ENV* env, void*)
{
    constexpr TARN_REGISTRATION_KIND impl = TARN_REGISTRATION_IMPLEMENT;
    constexpr TARN_REGISTRATION_KIND hook = TARN_REGISTRATION_HOOK;
    constexpr TARN_ENV_KIND_MASK master = TARN_ENV_KIND_MASTER;
    constexpr TARN_ENV_KIND_MASK executors = TARN_ENV_KIND_EXECUTORS;
    // A step runs inside an executor environment and passes the token on from there, so posting
    // and the request services must be reachable in both kinds. Nodes are allocated and tasks
    // chained only in the master.
    constexpr TARN_ENV_KIND_MASK served = master | executors;
    // Lines of kind hook attach to services that someone else declares: create_master() declares
    // the master's, the executor module its own events. The impl lines supply services that the
    // absent modules would serve.
    const TARN_MODULE_REGISTRATION table[] = {
        registrar_line(impl, master, SVC_THREADS_GET_THREAD_COUNT, fake_thread_count),
        registrar_line(impl, master, SVC_THREADS_GET_EXECUTORS, fake_executors),
        registrar_line(hook, master, SVC_MASTER_CREATE_EXECUTOR_ENV, fake_create_executor_env),
        registrar_line(hook, master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                       fake_on_executor_env_created),
        registrar_line(impl, served, SVC_TASK_POST, fake_task_post),
        registrar_line(impl, served, SVC_TASK_POST_NODE, fake_task_post_node),
        registrar_line(impl, master, SVC_SYNCQUEUE_ALLOC_NODE, fake_alloc_node),
        registrar_line(impl, master, SVC_SYNCQUEUE_FREE_NODE, fake_free_node),
        registrar_line(impl, master, SVC_ASYNCREQ_RUN_TASK, fake_run_task),
        registrar_line(impl, served, SVC_ASYNCREQ_COMPLETE, fake_complete),
        registrar_line(impl, served, SVC_ASYNCREQ_FIRE, fake_fire),
        registrar_line(impl, served, SVC_ASYNCREQ_GET_RESULT, fake_get_result),
        registrar_line(hook, executors, SVC_EXECUTOR_ON_ENV_CREATED, on_created),
        registrar_line(hook, executors, SVC_EXECUTOR_ON_STEP, on_step),
        registrar_line(hook, executors, SVC_EXECUTOR_ON_ENV_DESTROYED, on_destroyed),
        registrar_line(hook, master, SVC_EXECUTOR_ON_STARTED, on_started),
        registrar_line(hook, master, SVC_EXECUTOR_ON_RUN, on_run),
    };
    return registrar_record_table(env, kFakeModule, table, std::size(table));
}

// ---------------------------------------------------------------------------------------------
// Fixture: a root with the registrar, the executor module and the stand-in; one master.

class ExecutorEnvs : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_engine = &engine_;
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
            {TARN_MODULE_EXECENV, "executor environments", execenv_module_entry},
            {kFakeModule, "engine stand-in", fake_module_entry},
        };
        ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
    }

    void TearDown() override
    {
        // Null when the test never made a master or has already destroyed it; such tests reset
        // master_ themselves to prevent a second destruction here.
        if (master_ != nullptr) {
            harness_.destroy_master(master_);
        }
        harness_.stop();
        // Last, because destroying the master can still raise SVC_EXECUTOR_ON_ENV_DESTROYED, whose
        // observer writes to the engine.
        g_engine = nullptr;
    }

    // A master environment with the master's services declared, set up by every module.
    TARN_RESULT create_master()
    {
        TARN_RESULT result = env_create(harness_.root, &master_);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Stands in for what the real master declares on its environment. It precedes the
        // broadcast below, in which the modules set themselves up on the master and expect these
        // services to exist.
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_ENV_DESTROYED.id,
              SVC_MASTER_CREATE_EXECUTOR_ENV.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
              SVC_MASTER_START_EXECUTORS.id, SVC_MASTER_EXECUTOR_ROUND.id}) {
            env_declare_service(master_, id);
        }
        return service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master_);
    }

    // Opens the master with the layout and starts its executor environments.
    TARN_RESULT start(const std::vector<std::uint32_t>& masks)
    {
        engine_.thread_masks = masks;
        // A layout without threads gets one queue all the same, since its environments have the
        // key ALL, which thread_of_key() maps to index 0.
        engine_.threads.assign(masks.empty() ? 1 : masks.size(), {});
        TARN_RESULT result = create_master();
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master_, SVC_MASTER_EVT_OPEN);
        }
        // The first failing step ends the start and its error is returned, so the StartFailures
        // cases do not tell an error of the open event from one of the start service.
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master_, SVC_MASTER_START_EXECUTORS);
        }
        return result;
    }

    // Gives tests the executor module's own record for this master, whose entries they compare
    // with what the events reported.
    TARN_EXECUTOR_STATE* state()
    {
        TARN_MODULE_CONTEXT context = nullptr;
        service_call(master_, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_EXECENV, &context);
        return static_cast<TARN_EXECUTOR_STATE*>(context);
    }

    // Runs queued tasks until none is left: every executor thread first (lowest index first,
    // one task each turn), then the round queue. Returns false when it never settles.
    bool drain()
    {
        // The bound turns an endless exchange of tasks into a test failure. One turn runs at most
        // one task and the last must find nothing, so at most 999 tasks can settle.
        for (int turn = 0; turn < 1000; ++turn) {
            bool ran = false;
            for (auto& queue : engine_.threads) {
                if (!queue.empty()) {
                    run(queue);
                    ran = true;
                    // The next turn begins again at thread 0, so work that a task puts on a lower
                    // thread runs before anything left on a higher one.
                    break;
                }
            }
            // Reached only when no executor thread has work, so a round-queue task never overtakes
            // a step already posted.
            if (!ran && !engine_.round_queue.empty()) {
                run(engine_.round_queue);
                ran = true;
            }
            if (!ran) {
                return true;
            }
        }
        return false;
    }

    static void run(std::deque<Task>& queue)
    {
        // A copy, because pop_front() destroys the queued element. Popping before the call also
        // means that the task sees a queue without itself when it adds to it.
        const Task task = queue.front();
        queue.pop_front();
        // The service's result is dropped, so an error inside a task can show up in a test only
        // through the round request or the recorded events.
        service_call_task(task.env, task.desc->service, task.previous, task.argument);
    }

    // Starts the round with the caller's request slot; the slot then holds the round request.
    TARN_RESULT round(TARN_ASYNC_REQUEST** slot)
    {
        return service_call(master_, SVC_MASTER_EXECUTOR_ROUND, nullptr, slot);
    }

    // GoogleTest builds a new fixture object for each test, so counters and failure switches start
    // from their defaults.
    Engine engine_;
    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Layouts

struct LayoutCase {
    const char* name;
    std::vector<std::uint32_t> threads; // executor mask per thread; empty: no threads
    std::vector<std::uint32_t> classes; // environments in creation order
    std::vector<std::uint32_t> keys;    // their thread keys
    std::vector<std::uint32_t> visits;  // environments in the order the round passes them
};

// Asks the real layout function, while the expectations next to it in kLayouts are fixed. A change
// of the platform's default layout therefore fails the platform_default case. It runs during
// static initialisation, before a fixture exists.
std::vector<std::uint32_t> platform_default_masks()
{
    TarnThreadLayout layout{};
    threads_default_layout(&layout, 4096);
    std::vector<std::uint32_t> masks;
    for (std::int32_t i = 0; i < layout.thread_count; ++i) {
        masks.push_back(layout.threads[i].executor_mask);
    }
    return masks;
}

// Environments follow the thread order, and a thread serving RT with other classes gets two, RT
// first. Both carry the thread's whole mask plus its index as key: {RT | WORK, SYNQ} gives RT |
// WORK twice, then 1 | SYNQ. The round goes by class instead, in the order RT, SYS, SYNQ, WORK,
// and visits a shared environment once, at its earliest class: SYNQ | SYS comes at SYS, before
// WORK.
const LayoutCase kLayouts[] = {
    {"platform_default",
     platform_default_masks(),
     {RT, WORK, SYNQ | SYS},
     {0 | RT, 1 | WORK, 2 | SYNQ | SYS},
     {RT, SYNQ | SYS, WORK}},
    {"polled_no_threads", {}, {RT, WORK | SYNQ | SYS}, {ALL, ALL}, {RT, WORK | SYNQ | SYS}},
    {"one_thread_all", {ALL}, {RT, WORK | SYNQ | SYS}, {ALL, ALL}, {RT, WORK | SYNQ | SYS}},
    {"four_threads",
     {RT, WORK, SYNQ, SYS},
     {RT, WORK, SYNQ, SYS},
     {0 | RT, 1 | WORK, 2 | SYNQ, 3 | SYS},
     {RT, SYS, SYNQ, WORK}},
    {"four_threads_reversed",
     {SYS, SYNQ, WORK, RT},
     {SYS, SYNQ, WORK, RT},
     {0 | SYS, 1 | SYNQ, 2 | WORK, 3 | RT},
     {RT, SYS, SYNQ, WORK}},
    {"rt_with_work_then_synq_sys",
     {RT | WORK, SYNQ, SYS},
     {RT, WORK, SYNQ, SYS},
     {RT | WORK, RT | WORK, 1 | SYNQ, 2 | SYS},
     {RT, SYS, SYNQ, WORK}},
    {"two_threads_paired",
     {RT | WORK, SYNQ | SYS},
     {RT, WORK, SYNQ | SYS},
     {RT | WORK, RT | WORK, 1 | SYNQ | SYS},
     {RT, SYNQ | SYS, WORK}},
    {"rt_alone_rest_shared",
     {RT, WORK | SYNQ | SYS},
     {RT, WORK | SYNQ | SYS},
     {0 | RT, 1 | WORK | SYNQ | SYS},
     {RT, WORK | SYNQ | SYS}},
    {"rt_last_of_two",
     {WORK | SYNQ | SYS, RT},
     {WORK | SYNQ | SYS, RT},
     {WORK | SYNQ | SYS, 1 | RT},
     {RT, WORK | SYNQ | SYS}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within a suite, which binds the name field of each case table.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& param)
{
    return param.param.name;
}

// Cases print as their names, so that test listings stay readable.
template <typename Case> void print_case(const Case& c, std::ostream* out)
{
    *out << c.name;
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type.
void PrintTo(const LayoutCase& c, std::ostream* out)
{
    print_case(c, out);
}

class Layouts : public ExecutorEnvs, public ::testing::WithParamInterface<LayoutCase> {};

// Follows one layout through its whole life: creation, one full round, destruction. It checks the
// orders reported by the events as well as the state kept by the module.
TEST_P(Layouts, EnvironmentsPerClassGroupAndTheRoundVisitOrder)
{
    const LayoutCase& layout = GetParam();
    ASSERT_EQ(start(layout.threads), TARN_S_OK);

    EXPECT_EQ(engine_.announced, layout.classes);
    EXPECT_EQ(engine_.keys, layout.keys);
    EXPECT_EQ(engine_.created, layout.classes);
    EXPECT_EQ(engine_.started, 1);
    TARN_EXECUTOR_STATE* executors = state();
    ASSERT_NE(executors, nullptr);
    // An ASSERT, because the loop below is meaningful only for the expected number of entries.
    ASSERT_EQ(executors->entry_count, layout.classes.size());
    for (std::uint32_t i = 0; i < executors->entry_count; ++i) {
        // A reference on purpose: the user object must be the address of this very entry, so
        // comparing it with a copy would fail.
        const TARN_EXECUTOR_ENTRY& entry = executors->entries[i];
        ASSERT_NE(entry.env, nullptr);
        EXPECT_EQ(entry.env->parent, master_);
        void* user_object = nullptr;
        env_get_user_object(entry.env, &user_object);
        EXPECT_EQ(user_object, &entry);
        // The value 2 is what the tests expect of the module's implemented task services; for
        // events that are merely declared they ask only for a non-zero state.
        EXPECT_EQ(env_service_state(entry.env, SVC_EXECUTOR_STEP.id), 2);
    }

    // With an empty slot there is nothing to wait for, so the start task goes straight to the
    // round queue and the drain below carries the round to its end.
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(round(&slot), TARN_S_OK);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(drain());

    EXPECT_EQ(engine_.steps, layout.visits);
    EXPECT_EQ(engine_.runs, 1);
    // Destruction follows the order of creation and not that of the visits, so on the default
    // layout WORK is destroyed second although it was stepped last.
    EXPECT_EQ(engine_.destroyed, layout.classes);
    for (TARN_ENV* master_arg : engine_.destroyed_master_args) {
        EXPECT_EQ(master_arg, master_);
    }
    for (std::uint32_t i = 0; i < executors->entry_count; ++i) {
        // The round clears the pointers in the module's entries, which keeps the later destruction
        // of the master from destroying the environments again.
        EXPECT_EQ(executors->entries[i].env, nullptr);
    }
    EXPECT_TRUE(completed(slot));
    EXPECT_EQ(slot->result, TARN_S_OK);
    EXPECT_EQ(engine_.nodes_outstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadLayouts, Layouts, ::testing::ValuesIn(kLayouts),
                         case_name<LayoutCase>);

// Creation takes the lowest class in the order RT, WORK, SYNQ, SYS, the round in the order RT,
// SYS, SYNQ, WORK. For WORK | SYNQ | SYS that gives WORK as the first class but SYS as the next
// one. A mask without class bits gives 0, which ends either walk.
TEST(ExecutorClassOrders, StartAndStepOrdersDiffer)
{
    struct Case {
        std::uint32_t mask;
        std::uint32_t first;
        std::uint32_t next;
    };
    const Case cases[] = {
        {ALL, RT, RT},
        {WORK | SYNQ | SYS, WORK, SYS},
        {WORK | SYNQ, WORK, SYNQ},
        {SYNQ | SYS, SYNQ, SYS},
        {WORK, WORK, WORK},
        {0, 0, 0},
        {0x0000FFFFu, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(execenv_first_class(c.mask), c.first) << std::hex << c.mask;
        EXPECT_EQ(execenv_next_class(c.mask), c.next) << std::hex << c.mask;
    }
}

// ---------------------------------------------------------------------------------------------
// The round's edges

TEST_F(ExecutorEnvs, RoundWithoutEnvironmentsCompletesAtOnceWithZero)
{
    // Opened, but the executors were never started.
    engine_.thread_masks = {RT, WORK, SYNQ | SYS};
    // Sized by hand, since this test goes around start() to leave out the call that makes the
    // environments.
    engine_.threads.assign(3, {});
    ASSERT_EQ(create_master(), TARN_S_OK);
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_OPEN), TARN_S_OK);

    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(round(&slot), TARN_S_OK);
    ASSERT_NE(slot, nullptr);
    // The start task, run from the round queue, finds no class and ends the round there.
    ASSERT_EQ(engine_.round_queue.size(), 1u);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(completed(slot));
    EXPECT_EQ(slot->result, TARN_S_OK);
    // With no environment to step, no token is handed to a thread, the run event is not raised,
    // and the request still completes with success.
    EXPECT_EQ(engine_.posts, 0);
    EXPECT_EQ(engine_.runs, 0);
    EXPECT_EQ(engine_.nodes_outstanding, 0);
}

TEST_F(ExecutorEnvs, RoundThatCannotStartFailsTheCallAndKeepsTheCallersRequest)
{
    ASSERT_EQ(start({RT, WORK, SYNQ | SYS}), TARN_S_OK);
    // Switched on only after the start, so that the failure hits the round and not the creation of
    // the environments.
    engine_.run_task_fails = true;
    FakeRequest* caller = new_request();
    TARN_ASYNC_REQUEST* slot = &caller->record;
    EXPECT_EQ(round(&slot), TARN_E_NO_MEMORY);
    EXPECT_EQ(slot, &caller->record);
    EXPECT_EQ(engine_.nodes_outstanding, 0);
    // Draining shows that the failed call left no task behind that could start a round later.
    ASSERT_TRUE(drain());
    EXPECT_TRUE(engine_.steps.empty());
}

TEST_F(ExecutorEnvs, DestructionWaitsForTheRequestAnOnRunHandlerLeft)
{
    engine_.leave_on_run_request = true;
    ASSERT_EQ(start({RT, WORK, SYNQ | SYS}), TARN_S_OK);
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(round(&slot), TARN_S_OK);
    // Settles with the round unfinished: the steps are done and the run event raised, but the task
    // that destroys the environments is chained to the handler's pending request.
    ASSERT_TRUE(drain());

    ASSERT_NE(engine_.on_run_request, nullptr);
    EXPECT_TRUE(engine_.destroyed.empty());
    EXPECT_FALSE(completed(slot));

    // The handler's work ends with an error: the environments go, the round reports it.
    engine_.on_run_request->record.callback = fake_release_callback;
    // Called directly, as the handler's own work would do. It moves the destroy task to the round
    // queue with TARN_E_ABORTED as its previous result, and the next drain runs it.
    fake_complete(master_, nullptr, &engine_.on_run_request->record, TARN_E_ABORTED);
    ASSERT_TRUE(drain());
    EXPECT_EQ(engine_.on_run_request->fired, 1);
    // An error in the awaited request does not stop the destruction, unlike an error returned by
    // the handler itself, which leaves the environments in place (see RoundFailures).
    EXPECT_EQ(engine_.destroyed, (std::vector<std::uint32_t>{RT, WORK, SYNQ | SYS}));
    EXPECT_TRUE(completed(slot));
    EXPECT_EQ(slot->result, TARN_E_ABORTED);
}

TEST_F(ExecutorEnvs, RoundStartsWhenTheCallersRequestCompletesAndFiresIt)
{
    ASSERT_EQ(start({RT, WORK | SYNQ | SYS}), TARN_S_OK);
    FakeRequest* caller = new_request();
    caller->record.callback = fake_release_callback;
    TARN_ASYNC_REQUEST* slot = &caller->record;
    ASSERT_EQ(round(&slot), TARN_S_OK);
    // The slot now names the round's own request. The caller's request is the one waited for, and
    // the module has to fire it when the round starts.
    ASSERT_NE(slot, &caller->record);
    ASSERT_TRUE(drain());
    // The drain found nothing to run, as the start task still sits in the pending request's list.
    EXPECT_TRUE(engine_.steps.empty());
    EXPECT_EQ(caller->fired, 0);

    fake_complete(master_, nullptr, &caller->record, TARN_S_OK);
    ASSERT_TRUE(drain());
    EXPECT_EQ(caller->fired, 1);
    EXPECT_EQ(engine_.steps, (std::vector<std::uint32_t>{RT, WORK | SYNQ | SYS}));
    EXPECT_TRUE(completed(slot));
    EXPECT_EQ(slot->result, TARN_S_OK);
}

struct RoundFailureCase {
    const char* name;
    int post_fail_at;      // which hand-over of the token fails (0: the start's post)
    bool alloc_node_fails; // no broadcast node could be had
    TARN_RESULT on_run;    // what the handler of SVC_EXECUTOR_ON_RUN answers
    TARN_RESULT expected;
    std::vector<std::uint32_t> steps;
};

// On this layout post 0 hands the token to RT, post 1 to SYNQ | SYS, post 2 to WORK, and post 3
// gives the broadcast node to the round queue. An environment records its step before it hands
// over, so a failure at post 1 still shows {RT}. Without a node the steps all run, and the round
// reports TARN_E_BUSY rather than the allocation's own error.
const RoundFailureCase kRoundFailures[] = {
    {"start_post_fails", 0, false, TARN_S_OK, TARN_E_QUEUE_NO_RESOURCE, {}},
    {"first_step_post_fails", 1, false, TARN_S_OK, TARN_E_QUEUE_NO_RESOURCE, {RT}},
    {"broadcast_hand_over_fails",
     3,
     false,
     TARN_S_OK,
     TARN_E_QUEUE_NO_RESOURCE,
     {RT, SYNQ | SYS, WORK}},
    {"no_broadcast_node", -1, true, TARN_S_OK, TARN_E_BUSY, {RT, SYNQ | SYS, WORK}},
    {"on_run_handler_fails", -1, false, TARN_E_ABORTED, TARN_E_ABORTED, {RT, SYNQ | SYS, WORK}},
};

void PrintTo(const RoundFailureCase& c, std::ostream* out)
{
    print_case(c, out);
}

class RoundFailures : public ExecutorEnvs,
                      public ::testing::WithParamInterface<RoundFailureCase> {};

TEST_P(RoundFailures, CompleteTheRoundRequestWithTheError)
{
    const RoundFailureCase& c = GetParam();
    ASSERT_EQ(start({RT, WORK, SYNQ | SYS}), TARN_S_OK);
    // Index 0 means the round's first post only because creating the environments posts nothing;
    // posts is not reset in between.
    engine_.post_fail_at = c.post_fail_at;
    engine_.post_result = TARN_E_QUEUE_NO_RESOURCE;
    engine_.alloc_node_fails = c.alloc_node_fails;
    engine_.on_run_result = c.on_run;
    TARN_ASYNC_REQUEST* slot = nullptr;
    // The call succeeds in each of these cases, because the failures come later, in tasks, and can
    // be reported only through the request.
    ASSERT_EQ(round(&slot), TARN_S_OK);
    ASSERT_TRUE(drain());
    EXPECT_EQ(engine_.steps, c.steps);
    ASSERT_TRUE(completed(slot));
    EXPECT_EQ(slot->result, c.expected);
    // The run event is raised only once the broadcast task runs, so only the case in which its
    // handler fails gets that far.
    EXPECT_EQ(engine_.runs, c.on_run != TARN_S_OK ? 1 : 0);
    EXPECT_TRUE(engine_.destroyed.empty());
    // The unposted broadcast node went back to the round queue.
    EXPECT_EQ(engine_.nodes_outstanding, 0);
    // The environments that the round could not destroy go with the master.
    harness_.destroy_master(master_);
    master_ = nullptr;
    // Destruction of the master takes them in creation order, each once, just as a successful
    // round would.
    EXPECT_EQ(engine_.destroyed, (std::vector<std::uint32_t>{RT, WORK, SYNQ | SYS}));
}

INSTANTIATE_TEST_SUITE_P(Round, RoundFailures, ::testing::ValuesIn(kRoundFailures),
                         case_name<RoundFailureCase>);

// ---------------------------------------------------------------------------------------------
// Creation failures

struct StartFailureCase {
    const char* name;
    std::vector<std::uint32_t> threads;
    TARN_RESULT thread_count_result;
    int executors_fail_at;
    int create_env_fail_at;
    std::uint32_t reject_created;
    TARN_RESULT expected;
    // Compared with announced, which includes an environment that a module refused, but not one
    // whose creation failed.
    std::vector<std::uint32_t> created;           // announced to the modules before the failure
    std::vector<std::uint32_t> destroyed_at_once; // dismantled by the failing start itself
};

// The executors_error case fails at thread 1 and still expects nothing created, so the masks are
// read and checked before the first environment is made. The overlapping case, with RT on two
// threads, stops at the same point. In the last two cases the RT environment already exists: it
// stays until the master goes, and only the refused WORK environment is dismantled at once.
const StartFailureCase kStartFailures[] = {
    {"thread_count_error",
     {RT, WORK, SYNQ | SYS},
     TARN_E_BAD_CONTEXT,
     -1,
     -1,
     0,
     TARN_E_BAD_CONTEXT,
     {},
     {}},
    {"executors_error",
     {RT, WORK, SYNQ | SYS},
     TARN_S_OK,
     1,
     -1,
     0,
     TARN_E_INVALID_ARGUMENTS,
     {},
     {}},
    {"overlapping_classes",
     {RT | WORK, RT | SYNQ, SYS},
     TARN_S_OK,
     -1,
     -1,
     0,
     TARN_E_BAD_INI_CONTENT,
     {},
     {}},
    {"second_env_not_made",
     {RT, WORK, SYNQ | SYS},
     TARN_S_OK,
     -1,
     1,
     0,
     TARN_E_NO_MEMORY,
     {RT},
     {}},
    {"module_refuses_work_env",
     {RT, WORK, SYNQ | SYS},
     TARN_S_OK,
     -1,
     -1,
     WORK,
     TARN_E_GENERAL,
     {RT, WORK},
     {WORK}},
};

void PrintTo(const StartFailureCase& c, std::ostream* out)
{
    print_case(c, out);
}

class StartFailures : public ExecutorEnvs,
                      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailures, ReturnTheErrorAndLeaveNoEnvironmentBehind)
{
    const StartFailureCase& c = GetParam();
    engine_.thread_count_result = c.thread_count_result;
    engine_.executors_fail_at = c.executors_fail_at;
    engine_.create_env_fail_at = c.create_env_fail_at;
    engine_.reject_created = c.reject_created;
    // The switches above must be set first, since this one call runs the whole creation.
    EXPECT_EQ(start(c.threads), c.expected);
    EXPECT_EQ(engine_.started, 0);
    EXPECT_EQ(engine_.announced, c.created);
    EXPECT_EQ(engine_.destroyed, c.destroyed_at_once);

    // The master goes without a round; every environment made goes with it, once.
    harness_.destroy_master(master_);
    master_ = nullptr;
    // Expected order: what the failing start destroyed itself, then the remaining environments as
    // they were created. For module_refuses_work_env that is {WORK} followed by RT, so {WORK, RT}.
    std::vector<std::uint32_t> all = c.destroyed_at_once;
    for (std::uint32_t classes : c.created) {
        // The refused environment is already in the list and must not be expected twice. A
        // reject_created of 0 equals no environment's classes, so the other cases skip nothing.
        if (classes != c.reject_created) {
            all.push_back(classes);
        }
    }
    EXPECT_EQ(engine_.destroyed, all);
}

INSTANTIATE_TEST_SUITE_P(Start, StartFailures, ::testing::ValuesIn(kStartFailures),
                         case_name<StartFailureCase>);

TEST_F(ExecutorEnvs, DestroyedEnvironmentsLoseTheModulesServices)
{
    ASSERT_EQ(start({RT, WORK | SYNQ | SYS}), TARN_S_OK);
    TARN_EXECUTOR_STATE* executors = state();
    // Taken before the round, which sets the entry's pointer to null. Entry 0 is RT because thread
    // 0 serves that class in this layout.
    TARN_ENV* rt = executors->entries[0].env;
    ASSERT_NE(rt, nullptr);
    for (TARN_SERVICE_ID id : {SVC_EXECUTOR_ON_ENV_CREATED.id, SVC_EXECUTOR_ON_STEP.id,
                               SVC_EXECUTOR_ON_ENV_DESTROYED.id, SVC_EXECUTOR_STEP.id}) {
        EXPECT_NE(env_service_state(rt, id), 0) << std::hex << id;
    }
    // The master's own events are declared by the module, the task services implemented.
    EXPECT_NE(env_service_state(master_, SVC_EXECUTOR_ON_STARTED.id), 0);
    EXPECT_NE(env_service_state(master_, SVC_EXECUTOR_ON_RUN.id), 0);
    for (TARN_SERVICE_ID id : {SVC_EXECUTOR_START_ROUND.id, SVC_EXECUTOR_BROADCAST_RUN.id,
                               SVC_EXECUTOR_DESTROY_ENVS.id}) {
        EXPECT_EQ(env_service_state(master_, id), 2) << std::hex << id;
    }
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(round(&slot), TARN_S_OK);
    ASSERT_TRUE(drain());
    EXPECT_EQ(engine_.destroyed, (std::vector<std::uint32_t>{RT, WORK | SYNQ | SYS}));
    // Destroying the master after the round destroys nothing twice.
    harness_.destroy_master(master_);
    master_ = nullptr;
    // Still the two environments that the round destroyed: the master found only cleared entries
    // and raised no further event.
    EXPECT_EQ(engine_.destroyed.size(), 2u);
}

} // namespace
