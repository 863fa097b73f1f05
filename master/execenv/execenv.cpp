// Executor environments: class groups, their environments and the executor round.
#include "master/execenv/execenv.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/execenv/execenv_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"

#include <cstring>
#include <iterator>

namespace {

TARN_RESULT execenv_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT execenv_on_open(TARN_ENV* env, void* context);
TARN_RESULT execenv_start_executors(TARN_ENV* env, void* context);
TARN_RESULT execenv_executor_round(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT execenv_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT execenv_start_round(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT execenv_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT execenv_broadcast_run(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT execenv_destroy_envs(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);

// What the module records: the master-environment events it raises and the round's tasks, its
// hooks on the master's life cycle (the head handlers of START_EXECUTORS and EXECUTOR_ROUND are
// this module's). SVC_EXECUTOR_STEP is not recorded: the module binds it in each executor
// environment itself, with that environment's entry as context.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_declare<SVC_EXECUTOR_ON_STARTED>(TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_EXECUTOR_ON_RUN>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EXECUTOR_START_ROUND, execenv_start_round>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EXECUTOR_BROADCAST_RUN, execenv_broadcast_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_EXECUTOR_DESTROY_ENVS, execenv_destroy_envs>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, execenv_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_OPEN, execenv_on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_START_EXECUTORS, execenv_start_executors>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EXECUTOR_ROUND, execenv_executor_round>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, execenv_on_env_destroyed>(TARN_ENV_KIND_MASTER),
};

// What every executor environment declares for the module, in the order they are undeclared.
constexpr TARN_SERVICE_ID kDeclaredInExecutorEnvs[] = {
    SVC_EXECUTOR_STEP.id,
    SVC_EXECUTOR_ON_ENV_DESTROYED.id,
    SVC_EXECUTOR_ON_STEP.id,
    SVC_EXECUTOR_ON_ENV_CREATED.id,
};

TARN_EXECUTOR_STATE* state_of(std::uintptr_t argument)
{
    return reinterpret_cast<TARN_EXECUTOR_STATE*>(argument);
}

std::uintptr_t argument_of(TARN_EXECUTOR_STATE* state)
{
    return reinterpret_cast<std::uintptr_t>(state);
}

TARN_EXECUTOR_MASK first_in_order(std::uint32_t mask, const TARN_EXECUTOR_MASK (&order)[4])
{
    for (TARN_EXECUTOR_MASK which : order) {
        if ((mask & which) != 0) {
            return which;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Entries and environments

TARN_RESULT add_entry(TARN_EXECUTOR_STATE* state, std::uint32_t key, TARN_EXECUTOR_MASK mask)
{
    // Settings that let two threads share a class could ask for more groups than there are
    // classes; refuse them rather than write past the table.
    if (state->entry_count >= TARN_EXECENV_MAX_ENTRIES) {
        return TARN_E_BAD_INI_CONTENT;
    }
    TARN_EXECUTOR_ENTRY& entry = state->entries[state->entry_count++];
    entry.thread_key = key;
    entry.class_mask = mask;
    entry.env = nullptr;
    return TARN_S_OK;
}

// RT always gets an environment of its own, so that RT work never shares its state.
TARN_RESULT add_group(TARN_EXECUTOR_STATE* state, std::uint32_t key, TARN_EXECUTOR_MASK mask)
{
    if ((mask & TARN_EXECUTOR_RT) != 0 && mask != TARN_EXECUTOR_RT) {
        const TARN_RESULT result = add_entry(state, key, TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            return result;
        }
        return add_entry(state, key, mask & ~TARN_EXECUTOR_RT);
    }
    return add_entry(state, key, mask);
}

void undeclare_executor_services(TARN_ENV* env)
{
    for (TARN_SERVICE_ID id : kDeclaredInExecutorEnvs) {
        env_undeclare_service(env, id);
    }
}

// Destruction of one executor environment: the modules free their state in it first.
void dismantle(TARN_EXECUTOR_STATE* state, TARN_EXECUTOR_ENTRY* entry, TARN_ENV* env)
{
    service_broadcast(env, SVC_EXECUTOR_ON_ENV_DESTROYED, state->master_env);
    env_unregister_handler(env, SVC_EXECUTOR_STEP, execenv_step, entry);
    undeclare_executor_services(env);
    env_destroy(env);
}

void dismantle_all(TARN_EXECUTOR_STATE* state)
{
    for (std::uint32_t i = 0; i < state->entry_count; ++i) {
        TARN_EXECUTOR_ENTRY* entry = &state->entries[i];
        if (entry->class_mask == 0 || entry->env == nullptr) {
            continue;
        }
        TARN_ENV* env = entry->env;
        entry->env = nullptr;
        dismantle(state, entry, env);
    }
}

// Steps 2 to 4 of the creation: the environment knows its entry and serves the round's step.
TARN_RESULT prepare_env(TARN_EXECUTOR_ENTRY* entry, TARN_ENV* env)
{
    TARN_RESULT result = env_set_user_object(env, entry);
    for (TARN_SERVICE_ID id : {SVC_EXECUTOR_ON_ENV_CREATED.id, SVC_EXECUTOR_ON_STEP.id,
                               SVC_EXECUTOR_ON_ENV_DESTROYED.id, SVC_EXECUTOR_STEP.id}) {
        if (TARN_FAILED(result)) {
            return result;
        }
        result = env_declare_service(env, id);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    result =
        env_register_handler(env, SVC_EXECUTOR_STEP, execenv_step, entry, TARN_PRIORITY_NORMAL);
    if (TARN_FAILED(result)) {
        env_undeclare_service(env, SVC_EXECUTOR_STEP.id);
    }
    return result;
}

TARN_RESULT create_env(TARN_ENV* master_env, TARN_EXECUTOR_STATE* state, TARN_EXECUTOR_ENTRY* entry)
{
    TARN_ENV* env = nullptr;
    TARN_RESULT result = service_call(master_env, SVC_MASTER_CREATE_EXECUTOR_ENV, entry->class_mask,
                                      entry->thread_key, &env);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (env == nullptr) {
        return TARN_E_GENERAL;
    }
    result = prepare_env(entry, env);
    if (TARN_SUCCEEDED(result)) {
        result = service_broadcast(master_env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, env,
                                   entry->class_mask, entry->thread_key);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_broadcast(env, SVC_EXECUTOR_ON_ENV_CREATED);
    }
    if (TARN_FAILED(result)) {
        // Modules that already set up their state in it get their destruction event; nothing
        // else would ever destroy an environment that is not in its entry.
        dismantle(state, entry, env);
        return result;
    }
    entry->env = env;
    return TARN_S_OK;
}

// Ends the round with result. A broadcast node that was never posted goes back to the round
// queue, which would otherwise keep it outstanding for good.
void finish_round(TARN_ENV* env, TARN_EXECUTOR_STATE* state, TARN_RESULT result)
{
    if (state->broadcast_node != nullptr) {
        service_call(state->master_env, SVC_SYNCQUEUE_FREE_NODE, state->round_queue,
                     state->broadcast_node);
        state->broadcast_node = nullptr;
    }
    TARN_ASYNC_REQUEST* request = state->round_request;
    state->round_request = nullptr;
    if (request != nullptr) {
        service_call(env, SVC_ASYNCREQ_COMPLETE, request, result);
    }
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT execenv_on_env_created(TARN_ENV*, void*, TARN_ENV* master_env)
{
    if (master_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result =
        service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EXECENV, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* block = env_alloc_zeroed(master_env, sizeof(TARN_EXECUTOR_STATE));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* state = static_cast<TARN_EXECUTOR_STATE*>(block);
    state->master_env = master_env;
    result = service_call(master_env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_EXECENV, state);
    if (TARN_FAILED(result)) {
        env_free(master_env, block);
    }
    return result;
}

TARN_RESULT execenv_on_open(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EXECUTOR_STATE*>(context);
    if (state == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    std::uint32_t count = 0;
    TARN_RESULT result = service_call(env, SVC_THREADS_GET_THREAD_COUNT, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    state->entry_count = 0;
    if (count == 0) {
        return add_group(state, TARN_EXECENV_NO_THREADS_KEY, TARN_EXECENV_NO_THREADS_KEY);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        TARN_EXECUTOR_MASK mask = 0;
        result = service_call(env, SVC_THREADS_GET_EXECUTORS, i, &mask);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = add_group(state, i | mask, mask);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT execenv_start_executors(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EXECUTOR_STATE*>(context);
    if (state == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    for (std::uint32_t i = 0; i < state->entry_count; ++i) {
        TARN_EXECUTOR_ENTRY* entry = &state->entries[i];
        if (entry->class_mask == 0) {
            continue;
        }
        const TARN_RESULT result = create_env(env, state, entry);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return service_broadcast(env, SVC_EXECUTOR_ON_STARTED);
}

TARN_RESULT execenv_executor_round(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    auto* state = static_cast<TARN_EXECUTOR_STATE*>(context);
    if (state == nullptr) {
        return TARN_E_MODULE_INIT;
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    state->round_mask = 0;
    for (std::uint32_t i = 0; i < state->entry_count; ++i) {
        if (state->entries[i].env != nullptr) {
            state->round_mask |= state->entries[i].class_mask;
        }
    }
    state->round_queue = queue;
    state->caller_request = *request;
    state->on_run_request = nullptr;
    state->round_request = nullptr;
    state->broadcast_node = nullptr;
    // A node that cannot be had shows when the last step finds none to post.
    service_call(env, SVC_SYNCQUEUE_ALLOC_NODE, queue, &TARN_EXECUTOR_BROADCAST_RUN_DESC,
                 argument_of(state), &state->broadcast_node);
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &TARN_EXECUTOR_START_ROUND_DESC,
                     argument_of(state), &state->round_request);
    if (TARN_FAILED(result)) {
        // No round runs, so the caller must not wait for one; a request the failed call may
        // have made is gone with it.
        state->round_request = nullptr;
        finish_round(env, state, result);
        return result;
    }
    return TARN_S_OK;
}

TARN_RESULT execenv_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_EXECUTOR_STATE*>(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // A master whose start failed after some environments were made never runs the round.
    dismantle_all(state);
    env_free(env, static_cast<void*>(state));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The round

TARN_RESULT execenv_start_round(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EXECUTOR_STATE* state = state_of(argument);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_EXECUTOR_MASK first = execenv_first_class(state->round_mask);
    if (state->caller_request != nullptr) {
        TARN_ASYNC_REQUEST* caller = state->caller_request;
        state->caller_request = nullptr;
        service_call(env, SVC_ASYNCREQ_FIRE, caller);
    }
    TARN_RESULT result = TARN_S_OK;
    if (first != 0) {
        result = service_call(env, SVC_TASK_POST, &TARN_EXECUTOR_STEP_DESC, argument, first);
        if (TARN_SUCCEEDED(result)) {
            return TARN_S_OK;
        }
    }
    finish_round(env, state, result);
    return TARN_S_OK;
}

TARN_RESULT execenv_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* entry = static_cast<TARN_EXECUTOR_ENTRY*>(context);
    TARN_EXECUTOR_STATE* state = state_of(argument);
    if (entry == nullptr || state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    service_broadcast(env, SVC_EXECUTOR_ON_STEP);
    state->round_mask &= ~entry->class_mask;
    // Handing the token on is the last thing the step does with the round: whoever receives it
    // goes on at once, and the receiver of the broadcast node destroys the environments, this
    // one included. So the state is brought up to date before the hand-over and touched again
    // only when the hand-over failed and the token is still here.
    TARN_RESULT result = TARN_S_OK;
    if (state->round_mask != 0) {
        result = service_call(env, SVC_TASK_POST, &TARN_EXECUTOR_STEP_DESC, argument,
                              execenv_next_class(state->round_mask));
    } else if (state->broadcast_node == nullptr) {
        result = TARN_E_BUSY;
    } else {
        TARN_TASK_NODE* node = state->broadcast_node;
        state->broadcast_node = nullptr;
        result = service_call(env, SVC_TASK_POST_NODE, node);
        if (TARN_FAILED(result)) {
            state->broadcast_node = node;
        }
    }
    if (TARN_FAILED(result)) {
        finish_round(env, state, result);
    }
    return TARN_S_OK;
}

TARN_RESULT execenv_broadcast_run(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EXECUTOR_STATE* state = state_of(argument);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result =
        service_broadcast(env, SVC_EXECUTOR_ON_RUN, state->round_queue, &state->on_run_request);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_RUN_TASK, state->round_queue,
                              &state->on_run_request, &TARN_EXECUTOR_DESTROY_ENVS_DESC, argument,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (TARN_FAILED(result)) {
        finish_round(env, state, result);
    }
    return TARN_S_OK;
}

TARN_RESULT execenv_destroy_envs(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    TARN_EXECUTOR_STATE* state = state_of(argument);
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = TARN_S_OK;
    if (state->on_run_request != nullptr) {
        TARN_ASYNC_REQUEST* request = state->on_run_request;
        state->on_run_request = nullptr;
        service_call(env, SVC_ASYNCREQ_GET_RESULT, request, &result);
        service_call(env, SVC_ASYNCREQ_FIRE, request);
    }
    dismantle_all(state);
    finish_round(env, state, result);
    return TARN_S_OK;
}

} // namespace

const TARN_TASK_DESC TARN_EXECUTOR_START_ROUND_DESC = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL,
                                                       0, SVC_EXECUTOR_START_ROUND.id};
const TARN_TASK_DESC TARN_EXECUTOR_STEP_DESC = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                                SVC_EXECUTOR_STEP.id};
const TARN_TASK_DESC TARN_EXECUTOR_BROADCAST_RUN_DESC = {
    TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_EXECUTOR_BROADCAST_RUN.id};
const TARN_TASK_DESC TARN_EXECUTOR_DESTROY_ENVS_DESC = {
    TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0, SVC_EXECUTOR_DESTROY_ENVS.id};

TARN_EXECUTOR_MASK execenv_first_class(std::uint32_t mask)
{
    static constexpr TARN_EXECUTOR_MASK kStartOrder[4] = {TARN_EXECUTOR_RT, TARN_EXECUTOR_WORK,
                                                          TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_SYS};
    return first_in_order(mask, kStartOrder);
}

TARN_EXECUTOR_MASK execenv_next_class(std::uint32_t mask)
{
    static constexpr TARN_EXECUTOR_MASK kStepOrder[4] = {TARN_EXECUTOR_RT, TARN_EXECUTOR_SYS,
                                                         TARN_EXECUTOR_SYNQ, TARN_EXECUTOR_WORK};
    return first_in_order(mask, kStepOrder);
}

TARN_RESULT execenv_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_EXECENV, kRegistrations,
                                  std::size(kRegistrations));
}
