// Library start-up and the master creator: the library state, the creator record and its
// services, creating, starting and freeing masters, and the configuration names of the INI file.
#include "core/creator/creator.h"

#include "core/ini/ini.h"
#include "core/ini/ini_parser.h"
#include "core/ini/settings.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/registrar/registrar.h"
#include "master/instance/master.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

TARN_RESULT creator_lock_enter(TARN_ENV* env, void* context);
TARN_RESULT creator_lock_leave(TARN_ENV* env, void* context);
TARN_RESULT creator_create_env(TARN_ENV* env, void* context, TARN_ENV** out);
TARN_RESULT creator_get_ini_path(TARN_ENV* env, void* context, const char** path);
TARN_RESULT creator_find_by_name(TARN_ENV* env, void* context, const char* name,
                                 TARN_HANDLE* handle);
TARN_RESULT creator_find_by_configuration(TARN_ENV* env, void* context, const char* name,
                                          TARN_HANDLE* handle);
TARN_RESULT creator_free_block(TARN_ENV* env, void* context, void* block);
TARN_RESULT creator_teardown_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT creator_start_done_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT creator_copy_ini_path(TARN_ENV* env, void* context, char* buffer,
                                  std::uint32_t* length);
TARN_RESULT creator_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT creator_on_ini_parsed(TARN_ENV* env, void* context);

const TARN_TASK_DESC kTeardownDesc = {TARN_EXECUTOR_ANY, 0, 0, SVC_CREATOR_TEARDOWN_TASK.id};
const TARN_TASK_DESC kStartDoneDesc = {TARN_EXECUTOR_ANY, 0x2000, 0,
                                       SVC_CREATOR_START_DONE_TASK.id};
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

// The master status module's read of a master's status word and stored result (master
// environment); the bit that says the master has started.
inline constexpr Service<0x560003, std::uint32_t*, TARN_RESULT*> kMasterStatusGet{};
constexpr std::uint32_t kMasterStatusStarted = 0x2;
constexpr std::size_t kNameBuffer = 256;
// Size of the whole "Masters" text and also of one token, so a list that is a single long name
// still fits: 511 characters and the terminator.
constexpr std::size_t kMastersKeySize = 512;

// The creator's events, declared first, and the services it implements, in that order.
constexpr TARN_SERVICE_ID kCreatorEvents[] = {0x10001, 0x10002, 0x10003, 0x10005, 0x10006, 0x10007};

struct CreatorService {
    TARN_SERVICE_ID id;
    TARN_SERVICE_HANDLER handler;
};

// Registration and withdrawal both walk this table, so a service added here is declared,
// registered and removed again without further code. The table is static, so the handler pointers
// used to unregister are the ones that were registered.
const CreatorService* creator_services(std::size_t* count)
{
    static const CreatorService services[] = {
        {SVC_CREATOR_CREATE_ENV.id,
         env_generic_handler(SVC_CREATOR_CREATE_ENV, creator_create_env)},
        {SVC_CREATOR_GET_INI_PATH.id,
         env_generic_handler(SVC_CREATOR_GET_INI_PATH, creator_get_ini_path)},
        {SVC_CREATOR_FIND_MASTER_BY_NAME.id,
         env_generic_handler(SVC_CREATOR_FIND_MASTER_BY_NAME, creator_find_by_name)},
        {SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION.id,
         env_generic_handler(SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION,
                             creator_find_by_configuration)},
        {SVC_CREATOR_FREE_BLOCK.id,
         env_generic_handler(SVC_CREATOR_FREE_BLOCK, creator_free_block)},
        {SVC_CREATOR_TEARDOWN_TASK.id,
         env_generic_handler(SVC_CREATOR_TEARDOWN_TASK, creator_teardown_task)},
        {SVC_CREATOR_START_DONE_TASK.id,
         env_generic_handler(SVC_CREATOR_START_DONE_TASK, creator_start_done_task)},
        {SVC_CREATOR_COPY_INI_PATH.id,
         env_generic_handler(SVC_CREATOR_COPY_INI_PATH, creator_copy_ini_path)},
    };
    *count = std::size(services);
    return services;
}

// The job of one master's teardown, from the creator environment's heap.
struct TeardownJob {
    TARN_ENV* master_env;
    TARN_ASYNC_REQUEST* request; // the master's teardown request
    TARN_SYNC_QUEUE* queue;
    TARN_TASK_NODE* node; // the second run's node until the first run posts it
};

// Library state. Start and stop are serialised by the start lock; exports read the root
// environment without it.
std::atomic<TARN_ENV*> g_root{nullptr};
// The creator that a null creator environment stands for. Set by a setup without an out pointer,
// cleared when that creator is destroyed.
std::atomic<TARN_ENV*> g_default_creator{nullptr};
// Once set it is not cleared again, not even by library_stop; from then on library_init_once does
// not start the library.
std::atomic<bool> g_explicit_start{false};

std::recursive_mutex& start_lock()
{
    // Recursive because library_init_once and library_start_explicit hold the lock while they call
    // library_start, which takes it again. As a function-local static it is built on first use,
    // whatever the order in which static objects of other files are set up.
    static std::recursive_mutex lock;
    return lock;
}

TARN_CREATOR* creator_record(TARN_ENV* env)
{
    void* object = nullptr;
    if (env == nullptr || TARN_FAILED(env_get_user_object(env, &object))) {
        return nullptr;
    }
    return static_cast<TARN_CREATOR*>(object);
}

TARN_ENV* resolve_creator(TARN_ENV* creator_env)
{
    return creator_env != nullptr ? creator_env : g_default_creator.load();
}

void copy_limited(char* to, const char* from)
{
    // At most 259 characters are copied and snprintf terminates the text; a longer folder or share
    // name is cut without an error, and null becomes an empty text.
    std::snprintf(to, TARN_CREATOR_TEXT_SIZE, "%.259s", from != nullptr ? from : "");
}

// Unregisters and undeclares every implemented service, the lock services and the events.
void creator_withdraw_services(TARN_ENV* env, TARN_CREATOR* record)
{
    // Also runs after a setup that stopped halfway, when some of these were not registered yet, so
    // the results are not looked at. The handlers are unregistered with the context they were
    // registered with, the record, which must therefore be freed afterwards.
    std::size_t count = 0;
    const CreatorService* services = creator_services(&count);
    for (std::size_t i = 0; i < count; ++i) {
        env_unregister_handler(env, services[i].id, services[i].handler, record);
        env_undeclare_service(env, services[i].id);
    }
    env_unregister_handler(env, SVC_CREATOR_LOCK, creator_lock_enter, record);
    env_unregister_handler(env, SVC_CREATOR_UNLOCK, creator_lock_leave, record);
    env_undeclare_service(env, SVC_CREATOR_LOCK.id);
    env_undeclare_service(env, SVC_CREATOR_UNLOCK.id);
    for (TARN_SERVICE_ID id : kCreatorEvents) {
        env_undeclare_service(env, id);
    }
}

// The caller must hold the creator's critical section exactly once, if there is one: it is left
// here and then deleted, as a section must not be deleted while it is owned. The user object is
// cleared first, so that creator_record answers null from then on, and the record goes last
// because its path and lock are read from it.
void creator_free_record(TARN_ENV* env, TARN_CREATOR* record)
{
    env_set_user_object(env, nullptr);
    env_free(env, record->ini_path);
    if (record->lock != nullptr) {
        TarnLeaveCriticalSection(record->lock);
        TarnDeleteCriticalSection(record->lock);
    }
    env_free(env, record);
}

// Stops at the first failure and undoes just the declaration whose handler could not be
// registered; what was registered before it is left to the caller, which clears it with
// creator_withdraw_services.
TARN_RESULT creator_register_services(TARN_ENV* env, TARN_CREATOR* record)
{
    for (TARN_SERVICE_ID id : kCreatorEvents) {
        const TARN_RESULT result = env_declare_service(env, id);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    std::size_t count = 0;
    const CreatorService* services = creator_services(&count);
    for (std::size_t i = 0; i < count; ++i) {
        TARN_RESULT result = env_declare_service(env, services[i].id);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = env_register_handler(env, services[i].id, services[i].handler, record,
                                      TARN_PRIORITY_NORMAL);
        if (TARN_FAILED(result)) {
            env_undeclare_service(env, services[i].id);
            return result;
        }
    }
    return TARN_S_OK;
}

// Runs the module entries, installs the hooks they recorded and loads the INI file after that, so
// the modules' handlers are in place when the load announces its steps. The two INI handlers pass
// the loader's events on as the creator's own broadcasts and are registered for this one load.
TARN_RESULT creator_register_modules(TARN_ENV* root, const TARN_MODULE_LIST_ENTRY* modules,
                                     std::size_t count, const char* ini_path)
{
    TARN_RESULT result = env_run_module_entries(root, modules, count);
    if (TARN_FAILED(result)) {
        // The modules that ran before the failing one may already hold what only their stopping
        // and teardown hooks give back (the master configuration module its resource-manager
        // connection). Those hooks are merely recorded so far: installing them lets the
        // creator's destruction that follows reach every module that ran.
        service_call(root, SVC_REGISTRAR_INSTALL);
        return result;
    }
    service_call(root, SVC_REGISTRAR_INSTALL);
    result = env_register_handler(root, SVC_INI_ON_ATTACH, creator_on_ini_attach, root,
                                  TARN_PRIORITY_NORMAL);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(root, SVC_INI_ON_PARSED, creator_on_ini_parsed, root,
                                      TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(root, SVC_INI_LOAD, ini_path, TARN_CREATOR_DEFAULT_SECTION);
    }
    env_unregister_handler(root, SVC_INI_ON_ATTACH, creator_on_ini_attach, root);
    env_unregister_handler(root, SVC_INI_ON_PARSED, creator_on_ini_parsed, root);
    if (TARN_FAILED(result)) {
        return result;
    }
    return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
}

// Runs the master's queue in this thread until the teardown reports the master environment.
TARN_RESULT wait_for_word(TARN_ENV* creator_env, TARN_SYNC_QUEUE* queue, std::uintptr_t awaited)
{
    // A word other than the awaited one is taken and dropped; the loop ends with the awaited word
    // or with a failed wait.
    for (;;) {
        std::uintptr_t word = 0;
        const TARN_RESULT result =
            service_call(creator_env, SVC_SYNCQUEUE_WAIT_HANDLE, queue, kForever, &word);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (word == awaited) {
            return TARN_S_OK;
        }
    }
}

// Starts the teardown of one master. With a queue from the caller it returns TARN_S_PENDING, and
// the work is finished while the caller runs that queue; with a null queue it runs the master's
// own queue here until the master is gone. creator_teardown_task runs twice along the way, sharing
// the job allocated here.
TARN_RESULT creator_post_master_teardown(TARN_ENV* creator_env, TARN_ENV* master_env,
                                         TARN_SYNC_QUEUE* queue)
{
    auto* job = static_cast<TeardownJob*>(env_alloc_zeroed(creator_env, sizeof(TeardownJob)));
    if (job == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // What is needed of the descriptor is read now, because the master is already destroyed when
    // the wait below succeeds.
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    TARN_SYNC_QUEUE* const own_queue = master != nullptr ? master->message_queue : nullptr;
    const bool destroy_queue = master != nullptr && master->owns_message_queue != 0;
    TARN_SYNC_QUEUE* run_queue = queue;
    TARN_SYNC_QUEUE* previous_redirect = nullptr;
    if (run_queue == nullptr) {
        run_queue = own_queue;
        // Makes the queue that this thread is about to run the redirect queue for the duration of
        // the teardown. The former one is kept, and both the failure path and the end of the wait
        // put it back.
        service_call(master_env, SVC_TASK_SWAP_SYNCQUEUE, run_queue, &previous_redirect);
    }
    job->master_env = master_env;
    job->queue = run_queue;
    TARN_RESULT result = master_begin_teardown(master_env, run_queue, &job->request);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master_env, SVC_SYNCQUEUE_ALLOC_NODE, run_queue, &kTeardownDesc,
                              reinterpret_cast<std::uintptr_t>(job), &job->node);
    }
    if (TARN_FAILED(result)) {
        if (queue == nullptr) {
            service_call(master_env, SVC_TASK_SWAP_SYNCQUEUE, previous_redirect,
                         static_cast<TARN_SYNC_QUEUE**>(nullptr));
        }
        env_free(creator_env, job);
        return result;
    }
    // Moves the second run out of the master's environment: it destroys that environment, so it
    // has to execute in the creator's.
    job->node->env = creator_env;
    result = service_call(master_env, SVC_ASYNCREQ_RUN_TASK, run_queue, &job->request,
                          &kTeardownDesc, reinterpret_cast<std::uintptr_t>(job),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (queue != nullptr) {
        return TARN_FAILED(result) ? result : TARN_S_PENDING;
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            wait_for_word(creator_env, run_queue, reinterpret_cast<std::uintptr_t>(master_env));
    }
    // The redirect queue must not outlive the queue it names.
    service_call(creator_env, SVC_TASK_SWAP_SYNCQUEUE, previous_redirect,
                 static_cast<TARN_SYNC_QUEUE**>(nullptr));
    // A queue the application gave stays the application's.
    if (TARN_SUCCEEDED(result) && destroy_queue) {
        service_call(creator_env, SVC_SYNCQUEUE_DESTROY_HANDLE, own_queue);
    }
    return result;
}

// Frees a master whose creation failed after its handle was registered, waiting here on the
// master's message queue.
void creator_undo_master(TARN_ENV* creator_env, TARN_ENV* master_env)
{
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    // The null queue makes the teardown wait on the master's message queue, also when that queue
    // belongs to the application. A teardown that succeeds has already removed the handle and
    // destroyed the master.
    if (master != nullptr && master->message_queue != nullptr &&
        TARN_SUCCEEDED(creator_post_master_teardown(creator_env, master_env, nullptr))) {
        return;
    }
    // No queue to run the teardown on: remove the handle and destroy the master directly.
    service_call(creator_env, SVC_HANDLE_UNREGISTER, static_cast<void*>(master_env),
                 TARN_HANDLE_KIND_MASTER);
    TARN_SYNC_QUEUE* const queue = master != nullptr ? master->message_queue : nullptr;
    const bool owned = master != nullptr && master->owns_message_queue != 0;
    master_destroy_instance(master_env);
    if (queue != nullptr && owned) {
        service_call(creator_env, SVC_SYNCQUEUE_DESTROY_HANDLE, queue);
    }
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT creator_lock_enter(TARN_ENV*, void* context)
{
    // No check for a missing lock: this handler is implemented only when the setup created one,
    // that is, when threads_count is not 0.
    TarnEnterCriticalSection(static_cast<TARN_CREATOR*>(context)->lock);
    return TARN_S_OK;
}

TARN_RESULT creator_lock_leave(TARN_ENV*, void* context)
{
    TarnLeaveCriticalSection(static_cast<TARN_CREATOR*>(context)->lock);
    return TARN_S_OK;
}

TARN_RESULT creator_create_env(TARN_ENV* env, void*, TARN_ENV** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return env_create(env, out);
}

TARN_RESULT creator_get_ini_path(TARN_ENV*, void* context, const char** path)
{
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *path = static_cast<TARN_CREATOR*>(context)->ini_path;
    return TARN_S_OK;
}

template <typename NameService>
TARN_RESULT creator_find(TARN_ENV* env, NameService name_service, const char* name,
                         TARN_HANDLE* handle)
{
    if (name == nullptr || handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Held over the whole walk, so that a master found here is not unregistered and destroyed
    // before its name is read: the second teardown run takes the same lock first.
    creator_lock(env);
    TARN_RESULT result = TARN_E_MASTER_NAME_NOT_FOUND;
    // Positions count up until the enumeration fails, which marks the end. A candidate that cannot
    // be looked up or asked for its name is skipped without ending the search; the first exact,
    // case-sensitive match wins.
    for (std::uint32_t position = 0;; ++position) {
        TARN_HANDLE candidate = 0;
        if (TARN_FAILED(service_call(env, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_MASTER, position,
                                     &candidate))) {
            break;
        }
        void* object = nullptr;
        if (TARN_FAILED(service_call(env, SVC_HANDLE_LOOKUP, candidate, TARN_HANDLE_KIND_MASTER,
                                     &object))) {
            continue;
        }
        char text[kNameBuffer] = {};
        std::uint32_t size = sizeof(text);
        if (TARN_FAILED(service_call(static_cast<TARN_ENV*>(object), name_service, text, &size))) {
            continue;
        }
        if (std::strcmp(text, name) == 0) {
            *handle = candidate;
            result = TARN_S_OK;
            break;
        }
    }
    creator_unlock(env);
    return result;
}

TARN_RESULT creator_find_by_name(TARN_ENV* env, void*, const char* name, TARN_HANDLE* handle)
{
    return creator_find(env, SVC_MASTER_GET_CONFIG_NAME, name, handle);
}

TARN_RESULT creator_find_by_configuration(TARN_ENV* env, void*, const char* name,
                                          TARN_HANDLE* handle)
{
    return creator_find(env, SVC_MASTER_GET_NAME, name, handle);
}

TARN_RESULT creator_free_block(TARN_ENV*, void*, void* block)
{
    if (block != nullptr) {
        std::memset(block, 0, 8);
        memory_free(block);
    }
    return TARN_S_OK;
}

// First run (from the master's teardown request, in the master environment): posts the node
// that runs it again in the creator environment. Second run (in the thread that runs the
// master's queue, outside every master lock): removes the master handle, reports the master and
// destroys it.
TARN_RESULT creator_teardown_task(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* job = reinterpret_cast<TeardownJob*>(argument);
    if (job->node != nullptr) {
        TARN_TASK_NODE* node = job->node;
        // Cleared before the posting, because the thread that runs the queue may start the second
        // run at once, and that run recognises itself by the null node.
        job->node = nullptr;
        return service_call(env, SVC_TASK_POST_NODE, node);
    }
    // The handle goes first, so that nobody reaches the master any more once it is destroyed.
    creator_lock(env);
    service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(job->master_env),
                 TARN_HANDLE_KIND_MASTER);
    creator_unlock(env);
    if (job->queue != nullptr) {
        // When the free waits, the same thread runs this task and reads the word, so wait_for_word
        // returns after the destruction below is finished too. The address is compared there as a
        // number and not followed.
        service_call(env, SVC_SYNCQUEUE_SET_WORD, job->queue,
                     reinterpret_cast<std::uintptr_t>(job->master_env));
    }
    // The job came from the creator's heap, not the master's, so it outlives this call and is
    // freed afterwards through env, the creator's environment in this run.
    master_destroy_instance(job->master_env);
    env_free(env, job);
    return TARN_S_OK;
}

// Runs when the start request that creator_create_master attached it to is done. The context is
// the creator's record, although the task runs for a master, and the outcome reaches the waiting
// creator through start_result, a word in the queue and the cleared current_queue.
TARN_RESULT creator_start_done_task(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    auto* record = static_cast<TARN_CREATOR*>(context);
    auto* request = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    // Stored before current_queue is cleared, because creator_create_master reads start_result as
    // soon as it finds current_queue null.
    record->start_result = result;
    asyncreq_fire_completion(env, request);
    service_call(env, SVC_SYNCQUEUE_SET_WORD, record->current_queue,
                 reinterpret_cast<std::uintptr_t>(env));
    record->current_queue = nullptr;
    return TARN_S_OK;
}

TARN_RESULT creator_copy_ini_path(TARN_ENV*, void* context, char* buffer, std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const char* path = static_cast<TARN_CREATOR*>(context)->ini_path;
    const auto path_length = static_cast<std::uint32_t>(std::strlen(path));
    if (*length == 0) {
        *length = path_length;
        return TARN_S_OK;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A short buffer gets the beginning of the path and still TARN_S_OK; a returned length larger
    // than the one passed in is the sign of the cut. For a path of 20 characters and a length of
    // 8, 8 are copied and *length becomes 20. No terminator is copied or counted.
    std::memcpy(buffer, path, *length < path_length ? *length : path_length);
    *length = path_length;
    return TARN_S_OK;
}

TARN_RESULT creator_on_ini_attach(TARN_ENV*, void* context)
{
    return service_broadcast(static_cast<TARN_ENV*>(context), SVC_CREATOR_ON_INI_ATTACH);
}

TARN_RESULT creator_on_ini_parsed(TARN_ENV*, void* context)
{
    return service_broadcast(static_cast<TARN_ENV*>(context), SVC_CREATOR_ON_INI_PARSED);
}

// Reads "Masters" of the section "QORMaster" anew.
TARN_RESULT read_masters_key(TARN_CREATOR* record, char* text, std::size_t size)
{
    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Leaves an empty list should the load succeed without storing anything; creator_next_token
    // then finds no token and the count is 0.
    text[0] = '\0';
    TARN_RESULT result = TarnIniParserExAttachLookUpVariable(parser, TARN_CREATOR_DEFAULT_SECTION,
                                                             "Masters", TARN_INI_TYPE_STRING, text,
                                                             static_cast<std::uint32_t>(size));
    if (TARN_SUCCEEDED(result)) {
        result = ini_select_source(record->ini_path, parser);
    }
    TarnIniParserExDestroy(parser);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Library state

TARN_ENV* library_root_env()
{
    return g_root.load();
}

TARN_RESULT library_get_default_env(TARN_ENV** env)
{
    // Loaded once, so the pointer handed out and the result agree even if another thread starts or
    // stops the library in between. A null env is allowed and asks just for the result.
    TARN_ENV* root = g_root.load();
    if (env != nullptr) {
        *env = root;
    }
    return root != nullptr ? TARN_S_OK : TARN_E_BAD_CONTEXT;
}

TARN_RESULT library_create_root_env(TARN_INI_PARAMS* parameters, TARN_ENV** env)
{
    if (parameters == nullptr || env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (g_root.load() != nullptr) {
        *env = g_root.load();
        return TARN_S_OK;
    }
    TARN_RESULT result = library_settings_check_pool_size(parameters);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The pool is set up before the environment, and a failed env_create releases it again, so a
    // failed call leaves neither behind.
    result = memory_pool_init(parameters->memory_pool_size);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* root = nullptr;
    result = env_create(nullptr, &root);
    if (TARN_FAILED(result)) {
        memory_pool_release();
        return result;
    }
    g_root.store(root);
    *env = root;
    return TARN_S_OK;
}

TARN_RESULT library_destroy_root_env(TARN_ENV* env)
{
    if (env != nullptr) {
        env_destroy(env);
    }
    g_root.store(nullptr);
    memory_pool_release();
    return TARN_S_OK;
}

// Reads the settings, creates the root environment and sets up the default creator in it. A
// failing creator_setup has already cleaned up its own record, so just the root environment and
// the pool are taken back here.
TARN_RESULT library_start(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    TARN_INI_PARAMS* parameters = TarnGetINIParamsEx();
    const char* path = library_ini_path(ini_path);
    TARN_RESULT result = library_settings_read(path);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* root = nullptr;
    result = library_create_root_env(parameters, &root);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = creator_setup(root, nullptr, path, parameters);
    if (TARN_FAILED(result)) {
        library_destroy_root_env(root);
        return result;
    }
    return TARN_S_OK;
}

TARN_RESULT library_init_once(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    // After an explicit start and a stop the root is null but the flag is still set, so this call
    // answers TARN_E_NOT_INITIALIZED and does not bring the library back.
    if (g_explicit_start.load()) {
        return TARN_E_NOT_INITIALIZED;
    }
    return library_start(ini_path);
}

TARN_RESULT library_start_explicit(const char* ini_path)
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    if (g_root.load() != nullptr) {
        return TARN_E_ALREADY_INITIALIZED;
    }
    // Set before the start is tried, so it holds even if that start fails.
    g_explicit_start.store(true);
    return library_start(ini_path);
}

TARN_RESULT library_stop()
{
    const std::lock_guard<std::recursive_mutex> guard(start_lock());
    TARN_ENV* root = g_root.load();
    if (root == nullptr) {
        return TARN_E_NOT_INITIALIZED;
    }
    // The creator goes first, while the root environment that holds its record and services still
    // exists; null stands for the default creator that library_start set up.
    creator_destroy(nullptr);
    library_destroy_root_env(root);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The creator

TARN_RESULT creator_setup(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                          TARN_INI_PARAMS* parameters)
{
    std::size_t count = 0;
    const TARN_MODULE_LIST_ENTRY* modules = env_module_list(&count);
    return creator_setup_with_modules(env, out, ini_path, parameters, modules, count);
}

// Builds the creator in stages: record, lock, settings, services, then the modules. Up to the
// services a failure withdraws and frees on the spot; once modules have run creator_destroy is
// needed, because they may hold things that only their stopping and teardown hooks release. A null
// out asks for the default creator.
TARN_RESULT creator_setup_with_modules(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                                       TARN_INI_PARAMS* parameters,
                                       const TARN_MODULE_LIST_ENTRY* modules, std::size_t count)
{
    if (env == nullptr || parameters == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Zeroed, so that a null lock means no critical section was made and the cleanup can tell at
    // each stage.
    auto* record = static_cast<TARN_CREATOR*>(env_alloc_zeroed(env, sizeof(TARN_CREATOR)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->env = env;
    TARN_RESULT result = env_set_user_object(env, record);
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    if (parameters->threads_count != 0) {
        TarnInitializeCriticalSection(&record->lock, "TARN_CREATOR_CRIT_SECTION");
        if (record->lock == nullptr) {
            creator_free_record(env, record);
            return TARN_E_NO_MEMORY;
        }
        // Held while the record is being filled, which is also the state that creator_free_record
        // expects on the failure paths up to the release below.
        TarnEnterCriticalSection(record->lock);
        result = env_implement(env, SVC_CREATOR_LOCK, creator_lock_enter, record);
        if (TARN_SUCCEEDED(result)) {
            result = env_implement(env, SVC_CREATOR_UNLOCK, creator_lock_leave, record);
        }
        if (TARN_FAILED(result)) {
            creator_withdraw_services(env, record);
            creator_free_record(env, record);
            return result;
        }
    }
    record->parameters = parameters;
    // A null path becomes an empty one, so ini_path is a valid string after the setup and
    // creator_copy_ini_path can take its length without a check.
    const char* path = ini_path != nullptr ? ini_path : "";
    const std::size_t path_size = std::strlen(path) + 1;
    record->ini_path = static_cast<char*>(env_alloc_zeroed(env, path_size));
    if (record->ini_path == nullptr) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(record->ini_path, path, path_size);
    copy_limited(record->default_folder, parameters->default_folder);
    copy_limited(record->share_name, parameters->share_name);

    // There can be one default creator. A second setup without an out pointer is refused before
    // its services are registered, since storing it would displace the first, which null creator
    // environments still stand for.
    if (out == nullptr && g_default_creator.load() != nullptr) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return TARN_E_INVALID_POINTER;
    }
    result = creator_register_services(env, record);
    if (TARN_FAILED(result)) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return result;
    }
    if (out != nullptr) {
        *out = env;
    } else {
        g_default_creator.store(env);
    }
    // Left before the modules run: if one fails, creator_destroy enters the section itself and
    // creator_free_record leaves it just once, so a hold kept from here would still be owned at
    // its deletion.
    if (record->lock != nullptr) {
        TarnLeaveCriticalSection(record->lock);
    }
    result = creator_register_modules(env, modules, count, record->ini_path);
    if (TARN_FAILED(result)) {
        creator_destroy(env);
        return result;
    }
    return TARN_S_OK;
}

// Creates a master in an environment of its own, registers a handle for it and starts it. With a
// null queue the master gets its own queue and the call waits for the end of the start; with the
// caller's queue it can return TARN_S_PENDING with *handle already set. On failure *handle is 0
// and the caller has nothing to free.
TARN_RESULT creator_create_master(TARN_ENV* creator_env, TARN_MASTER_CONTEXT* context,
                                  const char* name, TARN_SYNC_QUEUE* queue, TARN_HANDLE* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *handle = 0;
    creator_env = resolve_creator(creator_env);
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    creator_lock(creator_env);
    if (name == nullptr || name[0] == '\0') {
        name = TARN_MASTER_DEFAULT_NAME;
    }
    TARN_ENV* master_env = nullptr;
    TARN_RESULT result = service_call(creator_env, SVC_CREATOR_CREATE_ENV, &master_env);
    if (TARN_FAILED(result)) {
        creator_unlock(creator_env);
        return result;
    }
    result = master_create_instance(master_env, name, record->default_folder, record->share_name);
    if (TARN_SUCCEEDED(result)) {
        // The creator's task services are implemented in the master's environment too, because the
        // first teardown run and the start-done task are launched there. Both get the creator's
        // record as their context.
        result =
            env_implement(master_env, SVC_CREATOR_TEARDOWN_TASK, creator_teardown_task, record);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            env_implement(master_env, SVC_CREATOR_START_DONE_TASK, creator_start_done_task, record);
    }
    if (TARN_SUCCEEDED(result)) {
        if (context != nullptr) {
            result = service_call(creator_env, SVC_THREADS_BIND_CONTEXT, context, master_env);
        } else {
            TARN_MASTER_CONTEXT* internal = nullptr;
            result = service_call(creator_env, SVC_THREADS_CONTEXT_CREATE_INTERNAL, master_env,
                                  &internal);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // Comes before the handle exists, so modules can prepare their state before the new master
        // is reachable by handle, and a failure here still ends in the simple cleanup below.
        result = service_broadcast(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, master_env);
    }
    TARN_HANDLE registered = 0;
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(creator_env, SVC_HANDLE_REGISTER, static_cast<void*>(master_env),
                         TARN_HANDLE_KIND_MASTER, static_cast<void*>(master_env), 0u, &registered);
    }
    if (TARN_FAILED(result)) {
        // Not registered: nothing but the instance and the modules' state exists.
        master_destroy_instance(master_env);
        creator_unlock(creator_env);
        return result;
    }

    TARN_SYNC_QUEUE* master_queue = queue;
    if (master_queue == nullptr) {
        // From here on the handle exists, so failures go through creator_undo_master, which
        // removes it as well.
        result = service_call(creator_env, SVC_SYNCQUEUE_CREATE_HANDLE, TARN_CREATOR_QUEUE_CAPACITY,
                              &master_queue);
        if (TARN_FAILED(result)) {
            creator_undo_master(creator_env, master_env);
            creator_unlock(creator_env);
            return result;
        }
    }
    // Set before the start, because the start-done task reports into this queue and then clears
    // the field; the waiting loop takes the null as the sign that the task has run.
    record->current_queue = master_queue;
    TARN_MASTER_DESCRIPTOR* master = master_descriptor(master_env);
    master->message_queue = master_queue;
    // Decides who destroys the queue: with 1 the teardown does it, with 0 the queue stays with the
    // caller.
    master->owns_message_queue = queue == nullptr ? 1 : 0;
    master_env->message_queue = master_queue->handle;
    *handle = registered;

    TARN_ASYNC_REQUEST* start_request = nullptr;
    result = master_start_instance(master_env, master_queue, &start_request);
    if (result == TARN_S_PENDING) {
        const TARN_RESULT added =
            service_call(master_env, SVC_ASYNCREQ_ADD_TASK, start_request, &kStartDoneDesc,
                         reinterpret_cast<std::uintptr_t>(start_request));
        if (TARN_FAILED(added)) {
            result = added;
        } else if (queue != nullptr) {
            // The caller runs its queue; the start-done task clears the current queue.
            creator_unlock(creator_env);
            return TARN_S_PENDING;
        } else {
            TARN_RESULT status_result = TARN_S_OK;
            result = TARN_S_OK;
            // Two signs end the wait: the status module shows the master as started or failed, or
            // the start-done task has cleared current_queue and left its result in start_result.
            // The second is checked after each word, whoever sent it. The creator's lock stays
            // held throughout.
            for (;;) {
                std::uintptr_t word = 0;
                const TARN_RESULT waited = service_call(creator_env, SVC_SYNCQUEUE_WAIT_HANDLE,
                                                        master_queue, kForever, &word);
                if (TARN_FAILED(waited)) {
                    result = status_result;
                    break;
                }
                if (word == reinterpret_cast<std::uintptr_t>(master_env)) {
                    std::uint32_t status = 0;
                    // A word for this master is not enough by itself: while the started bit is
                    // clear and the stored result is no failure, the loop goes on. A status of 0x3
                    // has bit 0x2 set and ends it.
                    if (TARN_SUCCEEDED(
                            service_call(master_env, kMasterStatusGet, &status, &status_result)) &&
                        ((status & kMasterStatusStarted) != 0 || TARN_FAILED(status_result))) {
                        result = status_result;
                        break;
                    }
                }
                if (record->current_queue == nullptr) {
                    result = record->start_result;
                    break;
                }
            }
        }
    }
    record->current_queue = nullptr;
    if (TARN_FAILED(result)) {
        // A master that did not start is freed completely, so the caller holds nothing.
        *handle = 0;
        // Runs under the creator's lock and waits here even if the caller supplied the queue. The
        // caller receives the error of the start, not the outcome of this cleanup.
        creator_undo_master(creator_env, master_env);
    }
    creator_unlock(creator_env);
    return result;
}

TARN_RESULT creator_free_master(TARN_ENV* creator_env, TARN_HANDLE handle, TARN_SYNC_QUEUE* queue)
{
    if (handle == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    creator_env = resolve_creator(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // From inside an export on this master the master would be gone under the export. Asked
    // before the creator's lock, which a free of the same master holds while it waits for the
    // export.
    if (service_call(creator_env, SVC_HANDLE_CHECK_FREE, handle) == TARN_E_BUSY) {
        return TARN_E_BUSY;
    }
    creator_lock(creator_env);
    void* object = nullptr;
    // Looked up under the lock, because another thread may have freed the master since the check
    // above; its handle is then gone and the lookup fails instead of yielding a destroyed
    // environment.
    TARN_RESULT result =
        service_call(creator_env, SVC_HANDLE_LOOKUP, handle, TARN_HANDLE_KIND_MASTER, &object);
    if (TARN_SUCCEEDED(result)) {
        result = creator_post_master_teardown(creator_env, static_cast<TARN_ENV*>(object), queue);
    }
    creator_unlock(creator_env);
    return result;
}

TARN_RESULT creator_free_all_masters(TARN_ENV* creator_env)
{
    creator_env = resolve_creator(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // creator_free_master takes this lock again, and so does the teardown task while the wait runs
    // it in this thread, so the lock must be re-entrant, as a critical section is.
    creator_lock(creator_env);
    for (;;) {
        // Position 0 is asked for each time, because a successful free removes that handle and the
        // remaining ones move up. Counting positions up, as creator_find does, would skip masters
        // here.
        TARN_HANDLE handle = 0;
        if (TARN_FAILED(service_call(creator_env, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_MASTER, 0u,
                                     &handle))) {
            break;
        }
        // A master that cannot be freed keeps its handle; stop rather than loop on it.
        if (TARN_FAILED(creator_free_master(creator_env, handle, nullptr))) {
            break;
        }
    }
    creator_unlock(creator_env);
    return TARN_S_OK;
}

TARN_RESULT creator_destroy(TARN_ENV* creator_env)
{
    creator_env = resolve_creator(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_S_OK;
    }
    // The order matters: the masters go while the creator's services still work, then the modules
    // are told to stop and to tear down, and the services are withdrawn last.
    creator_free_all_masters(creator_env);
    service_broadcast(creator_env, SVC_CREATOR_ON_STOPPING);
    service_broadcast(creator_env, SVC_CREATOR_ON_TEARDOWN);
    if (record->lock != nullptr) {
        // Entered directly and not through the lock service, which is about to be withdrawn;
        // creator_free_record then leaves and deletes the section.
        TarnEnterCriticalSection(record->lock);
    }
    if (g_default_creator.load() == creator_env) {
        g_default_creator.store(nullptr);
    }
    creator_withdraw_services(creator_env, record);
    creator_free_record(creator_env, record);
    return TARN_S_OK;
}

// Takes the next token of a list and sets *rest behind it, so repeated calls walk the text. Blanks
// are dropped everywhere, also inside a token, and empty items are passed over: " A 1,,B" gives
// "A1", then "B", then TARN_E_NOT_CONFIGURED at the end. Null separators mean a comma, null blanks
// the usual white space.
TARN_RESULT creator_next_token(const char* text, char* buffer, std::size_t length,
                               const char** rest, const char* separators, const char* blanks)
{
    if (text == nullptr || buffer == nullptr || length == 0) {
        return TARN_E_INVALID_POINTER;
    }
    if (separators == nullptr) {
        separators = ",";
    }
    if (blanks == nullptr) {
        blanks = " \t\n\r";
    }
    std::size_t used = 0;
    const char* at = text;
    for (; *at != '\0'; ++at) {
        if (std::strchr(blanks, *at) != nullptr) {
            continue;
        }
        if (std::strchr(separators, *at) != nullptr) {
            if (used > 0) {
                ++at;
                break;
            }
            continue;
        }
        // Keeps one place for the terminator: a length of 3 takes two characters and fails on a
        // third. *rest is not set then and the buffer is not terminated, so neither may be used.
        if (used + 1 >= length) {
            return TARN_E_BUFFER_LIMIT;
        }
        buffer[used++] = *at;
    }
    buffer[used] = '\0';
    if (rest != nullptr) {
        *rest = at;
    }
    return used > 0 ? TARN_S_OK : TARN_E_NOT_CONFIGURED;
}

namespace {

// Reads the masters key under the creator's lock and walks the configuration names in it: how
// many there are and, when name is not null, the one at index (name holds kMastersKeySize).
TARN_RESULT walk_configurations(TARN_ENV* creator_env, std::uint32_t index, char* name,
                                std::uint32_t* count)
{
    creator_env = resolve_creator(creator_env);
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    creator_lock(creator_env);
    char text[kMastersKeySize];
    const TARN_RESULT result = read_masters_key(record, text, sizeof(text));
    creator_unlock(creator_env);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t found = 0;
    char token[kMastersKeySize];
    const char* at = text;
    // Ends at the first call that yields no token. A token cannot outgrow its buffer, which is as
    // large as the whole text. The loop goes on after a match, since the total is wanted too.
    while (TARN_SUCCEEDED(creator_next_token(at, token, sizeof(token), &at, nullptr, nullptr))) {
        if (name != nullptr && found == index) {
            std::memcpy(name, token, sizeof(token));
        }
        ++found;
    }
    *count = found;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT creator_get_configurations_count(TARN_ENV* creator_env, std::uint32_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return walk_configurations(creator_env, 0, nullptr, count);
}

// Meant for two calls: a null buffer yields the size with the terminator, and a buffer of that
// size then yields the name. For "Main" the size is 5. Indexes start at 0, and a name listed twice
// counts twice. Both calls read the file anew, so the size can change in between.
TARN_RESULT creator_get_configuration_name(TARN_ENV* creator_env, std::uint32_t index, char* buffer,
                                           std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    char name[kMastersKeySize];
    std::uint32_t count = 0;
    const TARN_RESULT result = walk_configurations(creator_env, index, name, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Must come before name is used, because the walk fills it only when it reaches the index.
    if (index >= count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const auto needed = static_cast<std::uint32_t>(std::strlen(name) + 1);
    if (buffer == nullptr) {
        *length = needed;
        return TARN_S_OK;
    }
    if (*length < needed) {
        *length = needed;
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, name, needed);
    *length = needed;
    return TARN_S_OK;
}
